// Damage to image 1, made from the host while the daemon runs and between two of its runs, as
// bit rot and bad sectors make it: the image file keeps its modification time.  The daemon
// never fails; every path shows what it held, or the damage is of a kind the design cannot
// see (plausible bytes, or a name that reads as absent), and that is what the case states;
// after the repairs both images check clean and hold the same bytes.
//
// The large format (version 3) has its own fixture and case table (large_populated, below):
// its super block, header, descriptors, bitmaps, inode records, index blocks, directory heads,
// pages and entries, attribute blocks and the file's length, and the kinds its checker's own
// test makes (support/large_damage.h).  A few of them run in every run, all of them (and the
// seed format's fixture not at all) with Z5FS_TEST_FORMAT=3.
//
// The mounts run with attr_timeout=0 and entry_timeout=0, so that every stat and every lookup
// of a walk reaches the daemon instead of the kernel's caches; reads reach it anyway (FUSE
// drops a file's cached pages when it is opened).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/xattr.h>

#include "block/block.h"
#include "block/header.h"
#include "block/large_store.h"
#include "check/check.h"
#include "check/large_check.h"
#include "dir/large_dir.h"
#include "file/large_file.h"
#include "file/file.h"
#include "inode/inode.h"
#include "support/fixtures.h"
#include "support/image.h"
#include "support/large_damage.h"
#include "support/mount.h"
#include "support/tree.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::vector<std::string> no_cache = {"-o", "attr_timeout=0,entry_timeout=0"};


bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

bytes le64(uint64_t v) {
  bytes b(8);
  for (int i = 0; i < 8; i++) b[size_t(i)] = uint8_t(v >> (8 * i));
  return b;
}

uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

std::string lines(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& l : v) s += "  " + l + "\n";
  return s;
}

// ---- finding things in an image -------------------------------------------------------------

// An image read into memory, with the format's arithmetic, to tell where damage goes.  It is
// read from a sound image only.
struct image_view {
  bytes b;

  static uint64_t rec_at(int n, int word) {
    return inode_bitmap_bytes + inode_rec_bytes * n + 4 * word;
  }
  static uint64_t block_at(uint32_t blk) {
    return block_area_offset + uint64_t(blk / blocks_per_group) * group_bytes + block_bytes +
           uint64_t(blk % blocks_per_group) * block_bytes;
  }
  // The byte of the group bitmap that holds block blk's bit, and the bit within it.
  static uint64_t bit_byte(uint32_t blk) {
    uint32_t p = blk % blocks_per_group + 1;
    return block_area_offset + uint64_t(blk / blocks_per_group) * group_bytes + p / 8;
  }
  static uint8_t bit_mask(uint32_t blk) {
    return uint8_t(1u << ((blk % blocks_per_group + 1) % 8));
  }

  uint32_t word(int n, int w) const { return load32(&b[rec_at(n, w)]); }
  uint32_t size(int n) const { return word(n, 4); }
  std::vector<uint32_t> addr_blocks(int n) const {
    std::vector<uint32_t> out;
    for (uint32_t a = word(n, 8); a != 0 && out.size() < 1000; a = load32(&b[block_at(a) + 504]))
      out.push_back(a);
    return out;
  }
  // The data blocks of the positions below the size.
  std::vector<uint32_t> data_blocks(int n) const {
    std::vector<uint32_t> out;
    size_t want = (size(n) + block_bytes - 1) / block_bytes;
    for (uint32_t a : addr_blocks(n))
      for (uint32_t i = 0; i < addr_entries && out.size() < want; i++)
        out.push_back(load32(&b[block_at(a) + 8 * i]));
    return out;
  }
  // Where byte o of inode n's content lies in the file.
  uint64_t content_at(int n, uint64_t o) const {
    return block_at(data_blocks(n).at(o / block_bytes)) + o % block_bytes;
  }
  bytes content(int n) const {
    bytes out;
    for (uint32_t blk : data_blocks(n))
      out.insert(out.end(), &b[block_at(blk)], &b[block_at(blk)] + block_bytes);
    out.resize(size(n));
    return out;
  }
  // Offset within directory n's content of the entry named name (its inode number comes first).
  uint64_t entry_offset(int n, const std::string& name) const {
    bytes c = content(n);
    uint64_t at = 4;
    for (uint32_t i = 0; i < load32(&c[0]); i++) {
      std::string e(reinterpret_cast<const char*>(&c[at + 4]));
      if (e == name) return at;
      at += 4 + e.size() + 1;
    }
    ADD_FAILURE() << "no entry " << name;
    return 0;
  }
  int inode_of(const std::string& path) const {
    int n = 0;
    size_t at = 1;
    while (at < path.size()) {
      size_t end = std::min(path.find('/', at), path.size());
      n = int(load32(&content(n)[entry_offset(n, path.substr(at, end - at))]));
      at = end + 1;
    }
    return n;
  }
  uint32_t last_used_block() const {
    uint32_t last = 0;
    for (uint32_t blk = 1; blk < blocks_per_group; blk++)
      if (b[bit_byte(blk)] & bit_mask(blk)) last = blk;
    return last;
  }
};

// ---- damage ---------------------------------------------------------------------------------

struct damage {
  std::vector<std::pair<uint64_t, bytes>> writes;
  int64_t truncate_to = -1;  // the file is cut to this length first, when not -1
};

damage poke(uint64_t at, bytes with) { return damage{{{at, std::move(with)}}}; }
damage set_word(int n, int w, uint32_t v) { return poke(image_view::rec_at(n, w), le32(v)); }
damage clear_bit(const image_view& v, uint64_t at, uint8_t mask) {
  return poke(at, {uint8_t(v.b[at] & ~mask)});
}

// Makes the damage and gives the file back the access and modification times it had.
void inflict(const std::string& path, const damage& d) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  if (d.truncate_to >= 0) {
    ASSERT_EQ(truncate(path.c_str(), off_t(d.truncate_to)), 0);
  }
  for (const auto& [at, with] : d.writes) write_at(path, at, with);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Whether two files hold the same bytes; the first difference when not.
::testing::AssertionResult same_bytes(const std::string& a, const std::string& b) {
  bytes x = read_file_bytes(a), y = read_file_bytes(b);
  if (x == y) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < x.size() && i < y.size() && x[i] == y[i]) i++;
  return ::testing::AssertionFailure() << a << " (" << x.size() << " bytes) and " << b << " ("
                                       << y.size() << " bytes) first differ at byte " << i;
}

// ---- the populated filesystem ---------------------------------------------------------------

// The tree, made through the mount: directories two deep, files of sizes around the block and
// address block edges (32256 bytes is one whole address block), a hard link, two symbolic
// links; the last file made holds the last blocks of the image.
struct populated : ::testing::Test {
  static inline tree model;
  static inline bytes pristine[2];
  static inline timespec pristine_mtime{};
  static inline image_view view;

  static void make(z5_mount& m) {
    auto put = [&](const std::string& rel, const bytes& b, mode_t mode = 0644) {
      int fd = open(m.path(rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
      ASSERT_GE(fd, 0) << rel << ": " << strerror(errno);
      ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size())) << rel;
      close(fd);
    };
    ASSERT_EQ(mkdir(m.path("docs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(m.path("docs/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(m.path("docs/empty").c_str(), 0755), 0);
    put("docs/a.txt", pattern(1000, 1));
    put("docs/sub/deep", {'d', 'e', 'e', 'p', '\n'});
    put("big", pattern(100000, 2));  // four address blocks
    put("exact", pattern(32256, 3));
    put("mid", pattern(40000, 4));
    put("zero", {}, 0600);
    ASSERT_EQ(link(m.path("big").c_str(), m.path("docs/hard").c_str()), 0);
    ASSERT_EQ(symlink("docs/a.txt", m.path("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", m.path("dangling").c_str()), 0);
    put("tail", pattern(20000, 5));
  }

  static void SetUpTestSuite() {
    if (test_format() == 3) return;  // the seed format's arithmetic: large_populated below
    temp_dir tmp;
    z5_mount m(tmp);
    m.options = no_cache;
    ASSERT_TRUE(m.start());
    make(m);
    model = walk_tree(m.path());
    ASSERT_EQ(m.unmount(), 0);
    ASSERT_EQ(model.size(), 14u);
    ASSERT_EQ(model["/big"].content, pattern(100000, 2));
    ASSERT_EQ(model["/docs/hard"].nlink, 2u);
    ASSERT_EQ(model["/link"].target, "docs/a.txt");
    for (int i = 0; i < 2; i++) pristine[i] = read_file_bytes(i ? m.image2 : m.image1);
    ASSERT_TRUE(pristine[0] == pristine[1]);
    pristine_mtime = mtime_of(m.image1);
    view.b = pristine[0];
    ASSERT_TRUE(checks_clean(m.image1)) << check_text(m.image1);
  }
  void SetUp() override {
    if (test_format() == 3) GTEST_SKIP() << "the seed format's damage (large_populated: version 3)";
  }
  temp_dir dir;

  // Both images as they were made, with one modification time.
  void restore(const z5_mount& m) {
    write_file_bytes(m.image1, pristine[0]);
    write_file_bytes(m.image2, pristine[1]);
    set_mtime(m.image1, pristine_mtime.tv_sec, pristine_mtime.tv_nsec);
    set_mtime(m.image2, pristine_mtime.tv_sec, pristine_mtime.tv_nsec);
  }
  tree walk(const z5_mount& m) { return walk_paths(m.path(), paths_of(model)); }
};

// What a case expects.
enum class outcome {
  served,        // every path shows what it held; the damage is repaired
  served_later,  // a first answer shows the damage, a later request repairs it
  unseen,        // the daemon cannot see the damage: it stays, and `shows` says what it shows
  carried,       // as unseen, and start-up made image 2 a copy of image 1, damage and all
};

struct damage_case {
  const char* name;
  std::function<damage(const image_view&)> make;
  outcome mounted;    // what a request that meets the damage makes of it by itself (damage made
                      // while mounted is now settled before the next request: see below)
  bool checker_sees;  // whether image 1 checks inconsistent once damaged
  std::function<void(const tree& model, const tree& seen)> shows = nullptr;
};

// The paths that show something else than they held are exactly these.
void only(const tree& model, const tree& seen, std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(differing_paths(model, seen), paths) << lines(tree_differences(model, seen));
}

auto absent(std::vector<std::string> paths, int err = ENOENT) {
  return [paths, err](const tree& model, const tree& seen) {
    only(model, seen, paths);
    for (const std::string& p : paths) EXPECT_EQ(seen.at(p).err, err) << p;
  };
}

auto alike = [](const tree& model, const tree& seen) { only(model, seen, {}); };

const damage_case cases[] = {
    // The inode table.
    {"inode bitmap: a file's bit cleared",
     [](const image_view& v) {
       int n = v.inode_of("/docs/a.txt");
       return clear_bit(v, uint64_t(n / 8), uint8_t(1u << (n % 8)));
     },
     outcome::unseen, true, absent({"/docs/a.txt"})},
    {"inode bitmap: the root's bit cleared", [](const image_view& v) { return clear_bit(v, 0, 1); },
     outcome::served, true},
    {"inode table zeroed", [](const image_view&) { return poke(0, bytes(inode_table_bytes, 0)); },
     outcome::served, true},
    {"inode record: a directory's type made a regular file",
     [](const image_view& v) { return set_word(v.inode_of("/docs/sub"), 0, mode_reg | 0700); },
     outcome::unseen, true,
     [](const tree& model, const tree& seen) {
       only(model, seen, {"/docs/sub", "/docs/sub/deep"});
       EXPECT_EQ(seen.at("/docs/sub").mode, mode_reg | 0700);
       EXPECT_EQ(seen.at("/docs/sub/deep").err, ENOTDIR);
     }},
    {"inode record: a regular file's type made a directory",
     [](const image_view& v) { return set_word(v.inode_of("/mid"), 0, mode_dir | 0644); },
     outcome::served, true},
    {"inode record: other permission bits",
     [](const image_view& v) { return set_word(v.inode_of("/docs/a.txt"), 0, mode_reg | 0640); },
     outcome::unseen, false,
     [](const tree& model, const tree& seen) {
       only(model, seen, {"/docs/a.txt"});
       EXPECT_EQ(seen.at("/docs/a.txt").mode, mode_reg | 0640);
     }},
    {"inode record: a directory's type made a FIFO, its chain kept",
     [](const image_view& v) { return set_word(v.inode_of("/docs/sub"), 0, mode_fifo | 0700); },
     outcome::served, true},
    {"inode record: a regular file's type made a device node, its chain kept",
     [](const image_view& v) { return set_word(v.inode_of("/mid"), 0, mode_chr | 0644); },
     outcome::served, true},
    {"inode record: the unused type 0x3000",
     [](const image_view& v) { return set_word(v.inode_of("/exact"), 0, 0x3000 | 0644); },
     outcome::unseen, true, absent({"/exact"})},
    {"inode record: a mode of no known type",
     [](const image_view& v) { return set_word(v.inode_of("/exact"), 0, 0x12345678); },
     outcome::unseen, true, absent({"/exact"})},
    {"inode record: a size past the end of the chain",
     [](const image_view& v) { return set_word(v.inode_of("/docs/a.txt"), 4, 1600); },
     outcome::served_later, true,
     [](const tree& model, const tree& seen) {
       only(model, seen, {"/docs/a.txt"});
       EXPECT_EQ(seen.at("/docs/a.txt").size, 1600u);  // the first stat; the read was repaired
       EXPECT_EQ(seen.at("/docs/a.txt").content, model.at("/docs/a.txt").content);
     }},
    {"inode record: a size cut short",
     [](const image_view& v) { return set_word(v.inode_of("/big"), 4, 70000); }, outcome::unseen,
     false,
     [](const tree& model, const tree& seen) {
       only(model, seen, {"/big", "/docs/hard"});
       const bytes& was = model.at("/big").content;
       EXPECT_EQ(seen.at("/big").content, bytes(was.begin(), was.begin() + 70000));
     }},
    {"inode record: a link count off by one",
     [](const image_view& v) { return set_word(v.inode_of("/mid"), 1, 2); }, outcome::unseen, true,
     [](const tree& model, const tree& seen) {
       only(model, seen, {"/mid"});
       EXPECT_EQ(seen.at("/mid").nlink, 2u);
     }},
    {"inode record: another owner",
     [](const image_view& v) { return set_word(v.inode_of("/mid"), 2, 4242); }, outcome::unseen,
     false,
     [](const tree& model, const tree& seen) {
       only(model, seen, {"/mid"});
       EXPECT_EQ(seen.at("/mid").uid, 4242u);
     }},
    {"inode record: a directory's first address block out of range",
     [](const image_view& v) { return set_word(v.inode_of("/docs"), 8, 0x7fffffff); },
     outcome::served, true},
    {"inode record: a file's first address block zeroed",
     [](const image_view& v) { return set_word(v.inode_of("/big"), 8, 0); }, outcome::served, true},
    {"inode record: a link's first address block names a free block",
     [](const image_view& v) { return set_word(v.inode_of("/link"), 8, v.last_used_block() + 10); },
     outcome::served, true},

    // The group bitmap.
    {"group bitmap: an address block's bit cleared",
     [](const image_view& v) {
       uint32_t blk = v.addr_blocks(v.inode_of("/big"))[1];
       return clear_bit(v, image_view::bit_byte(blk), image_view::bit_mask(blk));
     },
     outcome::served, true},
    {"group bitmap: a data block's bit cleared",
     [](const image_view& v) {
       uint32_t blk = v.data_blocks(v.inode_of("/mid"))[70];
       return clear_bit(v, image_view::bit_byte(blk), image_view::bit_mask(blk));
     },
     outcome::served, true},
    {"group bitmap: a directory block's bit cleared",
     [](const image_view& v) {
       uint32_t blk = v.data_blocks(v.inode_of("/docs"))[0];
       return clear_bit(v, image_view::bit_byte(blk), image_view::bit_mask(blk));
     },
     outcome::served, true},
    {"group bitmap: the group's full flag set",
     [](const image_view& v) {
       return poke(block_area_offset, {uint8_t(v.b[block_area_offset] | 1)});
     },
     outcome::unseen, true, alike},
    {"group bitmap: free blocks marked in use",
     [](const image_view& v) {
       return poke(image_view::bit_byte(v.last_used_block() + 64), bytes(4, 0xff));
     },
     outcome::unseen, true, alike},
    {"group bitmap zeroed",
     [](const image_view&) { return poke(block_area_offset, bytes(block_bytes, 0)); },
     outcome::served, true},

    // Address blocks.
    {"address block: an entry names a free block",
     [](const image_view& v) {
       return poke(image_view::block_at(v.addr_blocks(v.inode_of("/big"))[0]) + 8 * 5,
                   le64(v.last_used_block() + 10));
     },
     outcome::served, true},
    {"address block: the next link names a free block",
     [](const image_view& v) {
       return poke(image_view::block_at(v.addr_blocks(v.inode_of("/big"))[0]) + 504,
                   le64(v.last_used_block() + 10));
     },
     outcome::served, true},
    {"address block: the chain cut short",
     [](const image_view& v) {
       return poke(image_view::block_at(v.addr_blocks(v.inode_of("/big"))[0]) + 504, le64(0));
     },
     outcome::served, true},
    {"address block: an entry zeroed",
     [](const image_view& v) {
       return poke(image_view::block_at(v.addr_blocks(v.inode_of("/mid"))[1]) + 8, le64(0));
     },
     outcome::served, true},
    {"address block: an entry's high four bytes set",
     [](const image_view& v) {
       return poke(image_view::block_at(v.addr_blocks(v.inode_of("/big"))[0]) + 8 * 5 + 4, le32(1));
     },
     outcome::unseen, true, alike},
    {"address block: an entry names another file's data block",
     [](const image_view& v) {
       return poke(image_view::block_at(v.addr_blocks(v.inode_of("/mid"))[0]),
                   le64(v.data_blocks(v.inode_of("/exact"))[0]));
     },
     outcome::unseen, true,
     [](const tree& model, const tree& seen) {
       only(model, seen, {"/mid"});
       const bytes& got = seen.at("/mid").content;
       const bytes& exact = model.at("/exact").content;
       ASSERT_EQ(got.size(), 40000u);
       EXPECT_TRUE(std::equal(got.begin(), got.begin() + 512, exact.begin()));
     }},

    // Directory content.
    {"directory: content zeroed",
     [](const image_view& v) {
       return poke(v.content_at(v.inode_of("/docs"), 0), bytes(v.size(v.inode_of("/docs")), 0));
     },
     outcome::served, true},
    {"directory: emptied to a valid empty one",
     [](const image_view& v) {
       int n = v.inode_of("/docs/sub");
       damage d = set_word(n, 4, 4);
       d.writes.push_back({v.content_at(n, 0), le32(0)});
       return d;
     },
     outcome::unseen, true,
     [](const tree& model, const tree& seen) {
       only(model, seen, {"/docs/sub", "/docs/sub/deep"});
       EXPECT_EQ(seen.at("/docs/sub").names, std::vector<std::string>{});
       EXPECT_EQ(seen.at("/docs/sub/deep").err, ENOENT);
     }},
    {"directory: entry count too small",
     [](const image_view& v) { return poke(v.content_at(v.inode_of("/docs"), 0), le32(2)); },
     outcome::served, true},
    {"directory: entry count too large",
     [](const image_view& v) {
       return poke(v.content_at(v.inode_of("/docs"), 0), le32(0x7fffffff));
     },
     outcome::served, true},
    {"directory: a byte of a name changed",
     [](const image_view& v) {
       int n = v.inode_of("/docs");
       return poke(v.content_at(n, v.entry_offset(n, "a.txt") + 4), {'b'});
     },
     outcome::unseen, false,
     [](const tree& model, const tree& seen) {
       only(model, seen, {"/docs", "/docs/a.txt"});
       EXPECT_EQ(std::count(seen.at("/docs").names.begin(), seen.at("/docs").names.end(), "b.txt"),
                 1);
       EXPECT_EQ(seen.at("/docs/a.txt").err, ENOENT);
     }},
    {"directory: a byte of a name zeroed",
     [](const image_view& v) {
       int n = v.inode_of("/docs");
       return poke(v.content_at(n, v.entry_offset(n, "a.txt") + 5), {0});
     },
     outcome::served, true},
    {"directory: an entry's inode number out of range",
     [](const image_view& v) {
       int n = v.inode_of("/docs");
       return poke(v.content_at(n, v.entry_offset(n, "sub")), le32(300));
     },
     outcome::unseen, true, absent({"/docs/sub", "/docs/sub/deep"})},
    {"directory: an entry names another inode in use",
     [](const image_view& v) {
       int n = v.inode_of("/docs");
       return poke(v.content_at(n, v.entry_offset(n, "sub")), le32(uint32_t(v.inode_of("/mid"))));
     },
     outcome::unseen, true,
     [](const tree& model, const tree& seen) {
       only(model, seen, {"/docs/sub", "/docs/sub/deep"});
       EXPECT_EQ(seen.at("/docs/sub").content, model.at("/mid").content);
       EXPECT_EQ(seen.at("/docs/sub/deep").err, ENOTDIR);
     }},
    {"directory: the root's content overwritten",
     [](const image_view& v) { return poke(v.content_at(0, 0), bytes(40, 0xff)); }, outcome::served,
     true},

    // Content.
    {"data block: bytes changed",
     [](const image_view& v) {
       return poke(v.content_at(v.inode_of("/big"), 3 * 512 + 10), {'R', 'O', 'T'});
     },
     outcome::unseen, false,
     [](const tree& model, const tree& seen) {
       only(model, seen, {"/big", "/docs/hard"});
       EXPECT_EQ(seen.at("/big").content.size(), 100000u);
     }},
    {"symbolic link: target bytes changed",
     [](const image_view& v) {
       return poke(v.content_at(v.inode_of("/link"), 0), {'z', 'z'});
     },
     outcome::unseen, false,
     [](const tree& model, const tree& seen) {
       only(model, seen, {"/link"});
       EXPECT_EQ(seen.at("/link").target, "zzcs/a.txt");
     }},

    // The image file's length.
    {"image truncated to half its first group",
     [](const image_view&) {
       return damage{{}, int64_t(block_area_offset + group_bytes / 2)};
     },
     outcome::served, true},
    {"image truncated inside the last file's data",
     [](const image_view& v) {
       return damage{{}, int64_t(v.content_at(v.inode_of("/tail"), 15000))};
     },
     outcome::served, true},
    {"image truncated inside the inode table",
     [](const image_view&) {
       return damage{{}, 5000};
     },
     outcome::served, true},
    {"image truncated to nothing",
     [](const image_view&) {
       return damage{{}, 0};
     },
     outcome::served, true},
};

// What the walks showed and the images hold after one case, against its expectation.
void judge(const damage_case& c, outcome expected, const tree& model, const tree& first,
           const tree& second, const z5_mount& m, const std::string& pristine2) {
  switch (expected) {
    case outcome::served:
      EXPECT_EQ(tree_differences(model, first), std::vector<std::string>{});
      break;
    case outcome::served_later:
      c.shows(model, first);
      EXPECT_EQ(tree_differences(model, second), std::vector<std::string>{});
      break;
    case outcome::unseen:
    case outcome::carried:
      EXPECT_EQ(tree_differences(first, second), std::vector<std::string>{})
          << "the damage shows alike";
      c.shows(model, second);
      break;
  }
  // Damage carried into image 2 (leaked blocks, or what the checker cannot see) checks there as
  // it checked in image 1.
  bool carried_seen = expected == outcome::carried && c.checker_sees;
  EXPECT_EQ(checks_clean(m.image2), !carried_seen) << check_text(m.image2);
  // Image 2 keeps its tree unless damage that shows in the tree was copied into it.
  bool tree_carried = expected == outcome::carried && !tree_differences(model, second).empty();
  EXPECT_EQ(compare_images(m.image2, pristine2).same_tree, !tree_carried)
      << "image 2 keeps its tree unless image 1's changed tree was copied over it";
  if (expected == outcome::unseen) {
    EXPECT_FALSE(same_bytes(m.image1, m.image2)) << "the damage stays in image 1";
    EXPECT_EQ(checks_clean(m.image1), !c.checker_sees) << check_text(m.image1);
  } else {
    EXPECT_EQ(checks_clean(m.image1), !carried_seen) << check_text(m.image1);
    EXPECT_TRUE(same_bytes(m.image1, m.image2));
  }
}

// Whether damage in an image makes it lose a comparison: content it makes unreadable, not
// leaked blocks alone.
bool loses(const std::string& image) { return check_damaged(check_image(image)); }

// What a walk shows where image 1 and image 2 (pristine) differ and z5fs cannot tell which is
// right: every path whose inode the comparison disputes, and every path beneath a disputed
// name or file, answers EIO; a directory whose entries differ answers EIO to its listing;
// everything else shows what it held.  Nothing is copied: image 2 keeps its tree.
void judge_disputed(const image_view& view, const compare_report& c, const tree& model,
                    const tree& first, const tree& second, const z5_mount& m,
                    const std::string& pristine2) {
  ASSERT_FALSE(c.differences.empty());
  std::map<int, difference_kind> disputed;  // by image 2's inode: the pristine tree's numbers
  for (const path_difference& d : c.differences)
    if (d.inode[1] >= 0) {
      auto [it, fresh] = disputed.emplace(d.inode[1], d.kind);
      if (!fresh && it->second == difference_kind::listing) it->second = d.kind;
    }
  EXPECT_EQ(tree_differences(first, second), std::vector<std::string>{}) << "alike each time";
  size_t refused = 0;
  for (const auto& [path, want] : model) {
    SCOPED_TRACE(path);
    bool eio = false, listing = false;
    // The path itself and every directory above it, as the kernel looks each one up.
    for (size_t end = path.size(); !eio && end != std::string::npos && end > 0;
         end = path.rfind('/', end - 1)) {
      std::string at = path.substr(0, end);
      auto it = disputed.find(view.inode_of(at));
      if (it == disputed.end()) continue;
      if (it->second != difference_kind::listing)
        eio = true;
      else if (at == path)
        listing = true;
    }
    auto it = disputed.find(0);
    if (path == "/" && it != disputed.end()) (it->second == difference_kind::listing ? listing : eio) = true;
    const tree_node& seen = second.at(path);
    if (eio) {
      EXPECT_EQ(seen.err, EIO);
      refused++;
    } else if (listing) {
      EXPECT_EQ(seen.err, EIO);
      EXPECT_EQ(seen.names, std::vector<std::string>{});
      EXPECT_EQ(seen.mode, want.mode);
      refused++;
    } else {
      EXPECT_EQ(tree_differences(tree{{path, want}}, tree{{path, seen}}),
                std::vector<std::string>{});
    }
  }
  EXPECT_GT(refused, 0u) << "the fault shows";
  std::string log = m.log();
  EXPECT_NE(log.find("The images differ (both have generation "), std::string::npos) << log;
  EXPECT_NE(log.find("The images differ at " + c.differences[0].path + ": "), std::string::npos)
      << log;
  EXPECT_EQ(m.copies(), 0);
  EXPECT_TRUE(checks_clean(m.image2)) << check_text(m.image2);
  EXPECT_TRUE(compare_images(m.image2, pristine2).same_tree) << "image 2 keeps its tree";
  EXPECT_FALSE(compare_images(m.image1, m.image2).same_tree) << "image 1 keeps its own";
}

// Damage made while mounted changes image 1 behind the daemon: the next request finds it
// changed, and image 2, which only z5fs wrote, is copied over it whatever the generations
// say (one cut short is repaired as soon as it is seen).  Every case is served.
TEST_F(populated, damage_made_while_mounted) {
  std::string pristine2 = dir.file("pristine2.img");
  write_file_bytes(pristine2, pristine[1]);
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.name);
    z5_mount m(dir);
    m.options = no_cache;
    restore(m);
    ASSERT_TRUE(m.start());
    EXPECT_EQ(tree_differences(model, walk(m)), std::vector<std::string>{});
    inflict(m.image1, c.make(view));
    tree first = walk(m);
    tree second = walk(m);
    ASSERT_EQ(m.unmount(), 0) << m.log();
    judge(c, outcome::served, model, first, second, m, pristine2);
    std::string log = m.log();
    EXPECT_TRUE(log.find("Image 1 (" + m.image1 + ") was changed by another program: image 2, "
                         "which only z5fs wrote, is copied over it") != std::string::npos ||
                log.find("is back in service: image 2 was copied over it") != std::string::npos)
        << log;
  }
}

// Between two runs, start-up compares the images and makes them alike where it can tell which
// is right: a damaged one beside one that checks clean is overwritten.  Damage that the checker
// cannot see leaves both sound at one generation: where the trees then differ, nothing is
// copied and what differs answers EIO (judge_disputed); where only bytes outside the tree
// differ (lost free space), image 1 wins and image 2 holds it too.
TEST_F(populated, damage_made_between_mounts) {
  std::string pristine2 = dir.file("pristine2.img");
  write_file_bytes(pristine2, pristine[1]);
  int disputed = 0;
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.name);
    z5_mount m(dir);
    m.options = no_cache;
    restore(m);
    inflict(m.image1, c.make(view));
    EXPECT_EQ(checks_clean(m.image1), !c.checker_sees) << check_text(m.image1);
    if (!c.checker_sees) {
      ASSERT_EQ(c.mounted, outcome::unseen) << "the daemon sees no more than the checker";
    }
    bool damaged = loses(m.image1);
    compare_report compared = compare_images(m.image1, m.image2);
    ASSERT_TRUE(m.start());
    tree first = walk(m);
    tree second = walk(m);
    ASSERT_EQ(m.unmount(), 0) << m.log();
    if (!damaged && !compared.same_tree) {
      judge_disputed(view, compared, model, first, second, m, pristine2);
      disputed++;
      continue;
    }
    judge(c, damaged ? outcome::served : outcome::carried, model, first, second, m, pristine2);
    if (!damaged) {
      EXPECT_NE(
          m.log().find("the first image is copied over the second (both have generation"),
          std::string::npos)
          << m.log();
    }
  }
  // Permission bits, an owner, a size cut short, a name's byte, a file's and a link's bytes.
  EXPECT_EQ(disputed, 6);
}

// A missing image 1: while mounted the daemon keeps its open file and serves from it; at the
// next start the image is made anew and filled from image 2.
TEST_F(populated, missing_image_is_made_anew_from_the_other) {
  for (bool mounted : {true, false}) {
    SCOPED_TRACE(mounted ? "removed while mounted" : "removed between mounts");
    z5_mount m(dir);
    m.options = no_cache;
    restore(m);
    if (mounted) {
      ASSERT_TRUE(m.start());
      ASSERT_EQ(unlink(m.image1.c_str()), 0);
      EXPECT_EQ(tree_differences(model, walk(m)), std::vector<std::string>{});
      ASSERT_EQ(m.unmount(), 0) << m.log();
    } else {
      ASSERT_EQ(unlink(m.image1.c_str()), 0);
    }
    ASSERT_TRUE(m.start());
    EXPECT_EQ(tree_differences(model, walk(m)), std::vector<std::string>{});
    ASSERT_EQ(m.unmount(), 0) << m.log();
    EXPECT_TRUE(checks_clean(m.image1)) << check_text(m.image1);
    EXPECT_TRUE(same_bytes(m.image1, m.image2));
  }
}

// A group bitmap in image 1 that marks its free blocks in use while mounted: the next request
// finds image 1 changed behind the daemon and copies image 2 over it, before the request takes
// a block.  The damage (lost free space) never spreads, and image 1 never grows by a group.
TEST_F(populated, bitmap_damage_made_while_mounted_is_undone_before_it_spreads) {
  z5_mount m(dir);
  m.options = no_cache;
  restore(m);
  ASSERT_TRUE(m.start());
  inflict(m.image1, poke(block_area_offset, {uint8_t(view.b[block_area_offset] | 1)}));
  { std::ofstream(m.path("new")) << "new\n"; }
  tree seen = walk_tree(m.path());
  std::vector<std::string> names = model["/"].names;
  names.push_back("new");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(seen["/"].names, names);
  EXPECT_EQ(seen["/new"].content, (bytes{'n', 'e', 'w', '\n'}));
  tree want = model;
  want["/"] = seen["/"];  // its size grew with the entry
  want["/new"] = seen["/new"];
  EXPECT_EQ(tree_differences(want, seen), std::vector<std::string>{});
  ASSERT_EQ(m.unmount(), 0) << m.log();
  EXPECT_TRUE(same_bytes(m.image1, m.image2));
  EXPECT_EQ(file_length(m.image2), pristine[1].size());
  EXPECT_TRUE(checks_clean(m.image2)) << check_text(m.image2);
  EXPECT_NE(m.log().find("Image 1 (" + m.image1 + ") was changed by another program"),
            std::string::npos)
      << m.log();
}

// ---- seeded random damage -------------------------------------------------------------------

// The metadata of the populated image, by kind: byte ranges that damage may hit.
struct region {
  std::string kind;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // first byte, length
};

std::vector<region> metadata_regions(const image_view& v) {
  region bitmap{"inode bitmap", {{0, inode_bitmap_bytes}}};
  region records{"inode records", {}}, groups{"group bitmap", {}}, addrs{"address blocks", {}},
      dirs{"directory content", {}}, links{"symbolic link content", {}};
  for (int n = 0; n < inode_count; n++) {
    if (!(v.b[size_t(n / 8)] & (1u << (n % 8)))) continue;
    records.ranges.push_back({image_view::rec_at(n, 0), inode_rec_bytes});
    for (uint32_t a : v.addr_blocks(n))
      addrs.ranges.push_back({image_view::block_at(a), block_bytes});
    uint32_t type = v.word(n, 0) & mode_type_mask;
    region* content = type == mode_dir ? &dirs : type == mode_lnk ? &links : nullptr;
    if (!content) continue;
    std::vector<uint32_t> data = v.data_blocks(n);
    for (size_t k = 0; k < data.size(); k++)
      content->ranges.push_back({image_view::block_at(data[k]),
                                 std::min<uint64_t>(block_bytes, v.size(n) - k * block_bytes)});
  }
  // The bitmap bytes of the blocks in use and a few beyond.
  groups.ranges.push_back(
      {block_area_offset, image_view::bit_byte(v.last_used_block()) - block_area_offset + 8});
  return {bitmap, records, groups, addrs, dirs, links};
}

// One random damage in a random kind of metadata: a flipped bit, a few random bytes, or a few
// zeroed bytes, within one range.
damage random_damage(std::mt19937_64& rng, const std::vector<region>& regions, const image_view& v,
                     std::string* kind) {
  const region& r = regions[rng() % regions.size()];
  *kind = r.kind;
  auto [first, length] = r.ranges[rng() % r.ranges.size()];
  uint64_t at = first + rng() % length;
  uint64_t room = first + length - at;
  switch (rng() % 3) {
    case 0:
      return poke(at, {uint8_t(v.b[at] ^ (1u << (rng() % 8)))});
    case 1: {
      bytes b(std::min<uint64_t>(room, 1 + rng() % 4));
      for (uint8_t& x : b) x = uint8_t(rng());
      return poke(at, b);
    }
    default:
      return poke(at, bytes(std::min<uint64_t>(room, 1 + rng() % 16), 0));
  }
}

// Rounds of a few random damages each, made while mounted or between mounts, each followed by
// a full walk.  Whatever the damage, the daemon goes on, image 2 keeps its tree and checks
// clean, and a round that ends with both images alike shows the original tree.  A round whose
// damage the design cannot see ends with the images still different (image 1 is then made a
// copy of image 2 again for the next round; where their trees differ, what differs answered
// EIO and every other path what it held), or, when neither check saw it between mounts and the
// trees are alike, with image 2 a copy of image 1 (both are then made anew).  Z5FS_DAMAGE_SEED and
// Z5FS_DAMAGE_ROUNDS change the seed and the number of rounds (six damages each).
TEST_F(populated, random_damage_in_metadata) {
  const uint64_t seed = env_number("Z5FS_DAMAGE_SEED", 6);
  const uint64_t rounds = env_number("Z5FS_DAMAGE_ROUNDS", 50);
  const int per_round = 6;
  SCOPED_TRACE("Z5FS_DAMAGE_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::string pristine2 = dir.file("pristine2.img");
  write_file_bytes(pristine2, pristine[1]);
  const std::vector<region> regions = metadata_regions(view);
  std::map<std::string, int> per_kind;
  int at_start_up = 0, by_daemon = 0, unseen_clean = 0, unseen_checked = 0, carried = 0,
      disputed = 0;
  {
    z5_mount m(dir);
    restore(m);
  }
  for (uint64_t round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    z5_mount m(dir);
    m.options = no_cache;
    m.life = std::chrono::seconds(60);
    bool mounted = rng() % 2 == 0;
    if (mounted) {
      ASSERT_TRUE(m.start());
      walk(m);
    }
    std::vector<std::string> kinds;
    for (int i = 0; i < per_round; i++) {
      std::string kind;
      inflict(m.image1, random_damage(rng, regions, view, &kind));
      per_kind[kind]++;
      kinds.push_back(kind);
    }
    SCOPED_TRACE("damage in: " + lines(kinds));
    if (!mounted) {
      ASSERT_TRUE(m.start());
    }
    tree first = walk(m);
    tree second = walk(m);
    ASSERT_EQ(m.unmount(), 0) << m.log();
    std::string log = m.log();
    if (log.find("the first image is copied over the second (both have generation") !=
        std::string::npos) {
      // Damage that neither check sees, found between mounts or while mounted: image 2 took it
      // over.  What the checker reports there is no damage (a block in use that nothing names
      // never makes an image lose).
      EXPECT_FALSE(check_damaged(check_image(m.image2))) << check_text(m.image2);
      EXPECT_TRUE(same_bytes(m.image1, m.image2));
      EXPECT_EQ(tree_differences(first, second), std::vector<std::string>{});
      carried++;
      restore(m);
      continue;
    }
    if (log.find("The images differ (both have generation ") != std::string::npos) {
      // Sound at one generation with trees that differ: nothing was copied, and every path
      // shows what it held or answers EIO.
      for (const auto& [path, want] : model) {
        const tree_node& seen = second.at(path);
        if (seen.err != EIO) {
          EXPECT_EQ(tree_differences(tree{{path, want}}, tree{{path, seen}}),
                    std::vector<std::string>{});
        }
      }
      EXPECT_EQ(m.copies(), 0);
      disputed++;
    }
    ASSERT_TRUE(checks_clean(m.image2)) << check_text(m.image2);
    ASSERT_TRUE(compare_images(m.image2, pristine2).same_tree) << "image 2 keeps its tree";
    if (same_bytes(m.image1, m.image2)) {
      EXPECT_EQ(tree_differences(model, second), std::vector<std::string>{});
      EXPECT_TRUE(checks_clean(m.image1)) << check_text(m.image1);
      (log.find("The images differ") != std::string::npos ? at_start_up : by_daemon)++;
    } else {
      (checks_clean(m.image1) ? unseen_clean : unseen_checked)++;
      write_file_bytes(m.image1, read_file_bytes(m.image2));
      timespec t = mtime_of(m.image2);
      set_mtime(m.image1, t.tv_sec, t.tv_nsec);
    }
  }
  z5_mount m(dir);
  m.options = no_cache;
  ASSERT_TRUE(m.start());
  EXPECT_EQ(tree_differences(model, walk(m)), std::vector<std::string>{});
  ASSERT_EQ(m.unmount(), 0) << m.log();
  EXPECT_TRUE(checks_clean(m.image1)) << check_text(m.image1);
  EXPECT_TRUE(checks_clean(m.image2)) << check_text(m.image2);
  EXPECT_TRUE(same_bytes(m.image1, m.image2));

  std::cout << rounds * per_round << " damages (";
  for (const auto& [kind, n] : per_kind) std::cout << kind << " " << n << "; ";
  std::cout << ") in " << rounds << " rounds: repaired at start-up " << at_start_up
            << ", by the daemon " << by_daemon << "; left unseen: checking clean " << unseen_clean
            << ", checking inconsistent " << unseen_checked << " (of them disputed, nothing "
            << "copied: " << disputed << "); copied into image 2 at start-up " << carried << "\n";
}


// ---- the large format (version 3) -----------------------------------------------------------

// An image of the large format read into memory and opened read-only, with its layout's
// arithmetic, to tell where damage goes.  It is opened on a copy of a sound image only.
struct large_view {
  std::string path;
  bytes b;
  std::unique_ptr<scoped_fd> fd;
  std::unique_ptr<large_store> s;

  void open(const std::string& p) {
    path = p;
    b = read_file_bytes(p);
    fd = std::make_unique<scoped_fd>(p);
    std::string why;
    s = large_open(fd->fd, &why);
    ASSERT_TRUE(s) << why;
  }
  const large_geometry& g() const { return s->super.g; }
  large_inode rec(uint64_t n) const {
    large_inode r;
    EXPECT_TRUE(large_inode_get(*s, n, r)) << "inode " << n;
    return r;
  }
  uint64_t inode_of(const std::string& p) const {
    uint64_t n = 0;
    size_t at = 1;
    while (at < p.size()) {
      size_t end = std::min(p.find('/', at), p.size());
      int err = 0;
      auto e = large_dir_find(*s, rec(n), p.substr(at, end - at), &err);
      if (!e) {
        ADD_FAILURE() << "no " << p << " (" << err << ")";
        return 0;
      }
      n = e->inodenb;
      at = end + 1;
    }
    return n;
  }
  // The byte at offset off of inode n's record.
  uint64_t rec_at(uint64_t n, uint32_t off) const {
    return g().itable_start * large_block_bytes + n * large_inode_bytes + off;
  }
  uint64_t rec_at(const std::string& p, uint32_t off) const { return rec_at(inode_of(p), off); }
  static uint64_t block_at(uint64_t blk) { return blk * large_block_bytes; }
  // The block of position k of p's content.
  uint64_t block_of(const std::string& p, uint64_t k) const {
    int64_t blk = large_map(*s, rec(inode_of(p)), k);
    EXPECT_GT(blk, 0) << p << " position " << k;
    return uint64_t(std::max<int64_t>(blk, 0));
  }
  uint64_t content_at(const std::string& p, uint64_t o) const {
    return block_at(block_of(p, o / large_block_bytes)) + o % large_block_bytes;
  }
  // The blocks of p's content tree of one level (0: data), in tree order.
  std::vector<uint64_t> tree_blocks(const std::string& p, uint32_t level) const {
    std::vector<uint64_t> out;
    EXPECT_EQ(large_file_blocks(*s, rec(inode_of(p)),
                                [&](uint64_t blk, uint32_t l, uint64_t) {
                                  if (l == level) out.push_back(blk);
                                  return true;
                                }),
              0);
    EXPECT_FALSE(out.empty()) << p << " has no block of level " << level;
    return out;
  }
  // The byte of a bitmap that holds item i's bit (a data block or an inode), and its mask.
  uint64_t block_bit_at(uint64_t blk) const {
    uint64_t i = blk - g().data_start;
    return (g().bbitmap_start + i / large_group_bits) * large_block_bytes +
           i % large_group_bits / 8;
  }
  uint8_t block_mask(uint64_t blk) const { return uint8_t(1u << ((blk - g().data_start) % 8)); }
  uint64_t inode_bit_at(uint64_t n) const { return g().ibitmap_start * large_block_bytes + n / 8; }
  static uint8_t inode_mask(uint64_t n) { return uint8_t(1u << (n % 8)); }
  // Where the entry of name lies in directory dir's pages: the byte of its inode number.
  uint64_t entry_at(const std::string& dir, const std::string& name) const {
    uint64_t found = 0;
    for (uint64_t blk : tree_blocks(dir, 0)) {
      const uint8_t* p = &b[block_at(blk)];
      if (large_tail_kind(p) != large_kind_dir_page) continue;
      uint32_t count = uint32_t(p[0]) | uint32_t(p[1]) << 8, at = 16;
      for (uint32_t i = 0; i < count; i++) {
        uint32_t len = p[at + 8];
        if (std::string(reinterpret_cast<const char*>(p + at + 10), len) == name)
          found = block_at(blk) + at;
        at += large_dir_entry_head + len;
      }
    }
    EXPECT_NE(found, 0u) << "no entry " << name << " in " << dir;
    return found;
  }
  // A directory's head block, and the first page of its first bucket.
  uint64_t head_at(const std::string& dir) const { return block_at(block_of(dir, 0)); }
  uint64_t page_at(const std::string& dir, uint64_t pos) const {
    return block_at(block_of(dir, pos));
  }
  // The highest data block in use.
  uint64_t last_used_block() const {
    uint64_t last = 0;
    for (uint64_t blk = g().data_start; blk < g().block_count; blk++)
      if (b[block_bit_at(blk)] & block_mask(blk)) last = blk;
    return last;
  }
};

// What a walk of a large format mount shows: the tree, and the extended attributes of the paths
// that hold some.
struct large_seen {
  tree t;
  std::map<std::string, std::string> attrs;  // "name=value\n..." in listed order, or "error N"
};

const std::vector<std::string> attr_paths = {"/big", "/docs/hard", "/docs"};

std::string attrs_at(const std::string& path) {
  char names[4096];
  ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  if (n < 0) return "error " + std::to_string(errno);
  std::string out;
  for (ssize_t at = 0; at < n; at += ssize_t(strlen(names + at)) + 1) {
    char value[4096];
    ssize_t v = lgetxattr(path.c_str(), names + at, value, sizeof value);
    out += std::string(names + at) + "=" +
           (v < 0 ? "error " + std::to_string(errno) : std::string(value, size_t(v))) + "\n";
  }
  return out;
}

std::vector<std::string> seen_differences(const large_seen& want, const large_seen& seen) {
  std::vector<std::string> out = tree_differences(want.t, seen.t);
  for (const auto& [p, a] : want.attrs) {
    auto it = seen.attrs.find(p);
    if (it == seen.attrs.end() || it->second != a)
      out.push_back(p + ": extended attributes " + (it == seen.attrs.end() ? "?" : it->second));
  }
  return out;
}

// A damage case of the large format: bytes written into image 1 (make), or one of the kinds its
// checker reports (kind, support/large_damage.h) made through a store on /big.
struct large_case {
  const char* name;
  std::function<damage(const large_view&)> make;
  const large_damage_kind* kind = nullptr;
  bool always = false;  // run in every run; the others with Z5FS_TEST_FORMAT=3
  // What the damage shows where nothing undoes it (it is served as image 1 holds it); null:
  // the checker sees it.
  std::function<void(const large_seen& model, const large_seen& seen)> shows = nullptr;
  // Start-up leaves image 1 as it is and runs on image 2 alone: its super block or header is
  // refused, so that its bring-up fails before any comparison.
  bool refused_at_start = false;
  // Lost space only (a block in use that nothing names): no damage to the comparison, which
  // lets image 1 win at one generation and carry it into image 2.
  bool lost_space = false;
};

damage le_at(uint64_t at, uint64_t v, int width) {
  return poke(at, width == 8 ? le64(v) : le32(uint32_t(v)));
}
damage and_bits(const large_view& v, uint64_t at, uint8_t mask) {
  return poke(at, {uint8_t(v.b[at] & ~mask)});
}
// A super block with one field changed and its checksum made right.
damage resigned_super(const large_view& v, uint64_t at, uint32_t value) {
  bytes blk(v.b.begin(), v.b.begin() + large_block_bytes);
  store_le32(&blk[at], value);
  store_le32(&blk[large_block_bytes - 4], image_crc32(blk.data(), large_block_bytes - 4));
  return poke(0, blk);
}

std::vector<large_case> large_cases() {
  std::vector<large_case> c = {
      // The super block and the header.
      {"super block: its signature changed", [](const large_view&) { return poke(0, {'Z'}); },
       nullptr, true, nullptr, true},
      {"super block: zeroed",
       [](const large_view&) { return poke(0, bytes(large_block_bytes, 0)); }, nullptr, false,
       nullptr, true},
      {"super block: its clean mark garbled, the checksum made right",
       [](const large_view& v) { return resigned_super(v, 104, 2); }, nullptr, false, nullptr,
       true},
      {"super block: another inode count, the checksum made right",
       [](const large_view& v) { return resigned_super(v, 24, 512); }, nullptr, false, nullptr,
       true},
      {"header: garbled",
       [](const large_view&) { return poke(header_offset + 8, {0xEE, 0xEE}); }, nullptr, false,
       nullptr, true},
      {"header: the mark of a change cut short set",
       [](const large_view& v) {
         image_header h = header_decode(&v.b[header_offset], header_bytes).header;
         h.marked = true;
         h.marked_from = h.generation;
         auto out = header_encode(h);
         return poke(header_offset, bytes(out.begin(), out.end()));
       },
       nullptr, true},
      // Descriptors and bitmaps.
      {"block descriptor: counts more than its group holds",
       [](const large_view& v) {
         return le_at(v.g().bgd_start * large_block_bytes, large_group_bits + 1, 4);
       }},
      {"block descriptor block: its tail's kind garbled",
       [](const large_view& v) {
         return le_at(v.g().bgd_start * large_block_bytes + large_tail_at, 0x12345678, 4);
       }},
      {"inode descriptor: counts one more",
       [](const large_view& v) {
         uint64_t at = v.g().igd_start * large_block_bytes;
         return le_at(at, load32(&v.b[at]) + 1, 4);
       }},
      {"block bitmap: a directory page's bit cleared",
       [](const large_view& v) {
         uint64_t blk = v.block_of("/docs", 1);
         return and_bits(v, v.block_bit_at(blk), v.block_mask(blk));
       }},
      {"block bitmap: a data block's bit cleared",
       [](const large_view& v) {
         uint64_t blk = v.block_of("/mid", 5);
         return and_bits(v, v.block_bit_at(blk), v.block_mask(blk));
       },
       nullptr, true},
      {"block bitmap: free blocks marked in use",
       [](const large_view& v) {
         return poke(v.block_bit_at(v.last_used_block() + 64), bytes(4, 0xff));
       }},
      {"block bitmap: zeroed",
       [](const large_view& v) {
         return poke(v.g().bbitmap_start * large_block_bytes, bytes(large_block_bytes, 0));
       }},
      {"inode bitmap: a file's bit cleared",
       [](const large_view& v) {
         uint64_t n = v.inode_of("/docs/a.txt");
         return and_bits(v, v.inode_bit_at(n), large_view::inode_mask(n));
       }},
      {"inode bitmap: the root's bit cleared",
       [](const large_view& v) { return and_bits(v, v.inode_bit_at(0), 1); }},
      // Inode records.
      {"inode record: a directory's type made a regular file",
       [](const large_view& v) { return le_at(v.rec_at("/docs/sub", 0), mode_reg | 0700, 4); },
       nullptr, true},
      {"inode record: a mode of no known type",
       [](const large_view& v) { return le_at(v.rec_at("/mid", 0), 0x12345678, 4); }},
      {"inode record: other permission bits",
       [](const large_view& v) { return le_at(v.rec_at("/docs/a.txt", 0), mode_reg | 0640, 4); },
       nullptr, false,
       [](const large_seen& model, const large_seen& seen) {
         only(model.t, seen.t, {"/docs/a.txt"});
         EXPECT_EQ(seen.t.at("/docs/a.txt").mode, mode_reg | 0640);
       }},
      {"inode record: another owner",
       [](const large_view& v) { return le_at(v.rec_at("/mid", 8), 4242, 4); }, nullptr, false,
       [](const large_seen& model, const large_seen& seen) {
         only(model.t, seen.t, {"/mid"});
         EXPECT_EQ(seen.t.at("/mid").uid, 4242u);
       }},
      {"inode record: a link count off by one",
       [](const large_view& v) { return le_at(v.rec_at("/mid", 4), 2, 4); }},
      {"inode record: a size cut short",
       [](const large_view& v) { return le_at(v.rec_at("/big", 16), 70000, 8); }, nullptr, false,
       [](const large_seen& model, const large_seen& seen) {
         only(model.t, seen.t, {"/big", "/docs/hard"});
         const bytes& was = model.t.at("/big").content;
         EXPECT_EQ(seen.t.at("/big").content, bytes(was.begin(), was.begin() + 70000));
       }},
      {"inode record: a size past the content (a hole at its end)",
       [](const large_view& v) { return le_at(v.rec_at("/docs/a.txt", 16), 9000, 8); }, nullptr,
       false,
       [](const large_seen& model, const large_seen& seen) {
         only(model.t, seen.t, {"/docs/a.txt"});
         bytes want = model.t.at("/docs/a.txt").content;
         want.resize(9000, 0);
         EXPECT_EQ(seen.t.at("/docs/a.txt").content, want);
       }},
      {"inode record: a time's nanoseconds past 999999999",
       [](const large_view& v) { return le_at(v.rec_at("/mid", 52), 2000000000, 4); }},
      {"inode record: a depth past the deepest",
       [](const large_view& v) { return le_at(v.rec_at("/big", 88), 9, 4); }, nullptr, true},
      {"inode record: a depth of 0 for a tree of index blocks",
       [](const large_view& v) { return le_at(v.rec_at("/big", 88), 0, 4); }},
      {"inode record: the first root entry zeroed",
       [](const large_view& v) { return le_at(v.rec_at("/mid", 96), 0, 8); }},
      {"inode record: a root entry past the last block",
       [](const large_view& v) { return le_at(v.rec_at("/mid", 96 + 8), uint64_t(1) << 40, 8); }},
      {"inode record: its attribute block zeroed",
       [](const large_view& v) { return le_at(v.rec_at("/big", 80), 0, 8); }},
      {"inode record: its attribute block names a data block",
       [](const large_view& v) { return le_at(v.rec_at("/big", 80), v.block_of("/mid", 0), 8); }},
      // Index blocks.
      {"index block: its level changed",
       [](const large_view& v) {
         return le_at(large_view::block_at(v.tree_blocks("/big", 1)[0]) + large_tail_at + 12, 2, 4);
       }},
      {"index block: an entry zeroed",
       [](const large_view& v) {
         return le_at(large_view::block_at(v.tree_blocks("/big", 1)[0]) + 8 * 3, 0, 8);
       }},
      {"index block: an entry names another file's data block",
       [](const large_view& v) {
         return le_at(large_view::block_at(v.tree_blocks("/big", 1)[0]) + 8 * 3,
                      v.block_of("/mid", 0), 8);
       }},
      {"index block: an entry past the last block",
       [](const large_view& v) {
         return le_at(large_view::block_at(v.tree_blocks("/sparse", 1)[0]) + 8 * 256,
                      uint64_t(1) << 33, 8);
       }},
      // Directories.
      {"directory head: its kind garbled",
       [](const large_view& v) { return le_at(v.head_at("/docs") + large_tail_at, 0, 4); }},
      {"directory head: its entry count off",
       [](const large_view& v) { return le_at(v.head_at("/docs"), 2, 8); }},
      {"directory head: a level past the largest",
       [](const large_view& v) { return le_at(v.head_at("/many") + 8, 30, 4); }},
      {"directory page: its count too large",
       [](const large_view& v) { return le_at(v.page_at("/docs", 1), 0xffff, 4); }, nullptr, true},
      {"directory page: an overflow link below the overflow pages",
       [](const large_view& v) {
         for (uint64_t blk : v.tree_blocks("/many", 0)) {
           const uint8_t* p = &v.b[large_view::block_at(blk)];
           if (large_tail_kind(p) == large_kind_dir_page && load32(p + 4) != 0)
             return le_at(large_view::block_at(blk) + 4, 5, 4);
         }
         ADD_FAILURE() << "/many has no overflow page";
         return damage{};
       }},
      // Its stored hash is the old name's: the page reads as damaged (it would be listed, but
      // found under neither name).
      {"directory entry: a byte of a name changed",
       [](const large_view& v) { return poke(v.entry_at("/docs", "a.txt") + 10, {'b'}); }},
      {"directory entry: its inode number past the table",
       [](const large_view& v) { return le_at(v.entry_at("/docs", "sub"), 5000, 4); }},
      {"directory entry: names another inode in use",
       [](const large_view& v) {
         return le_at(v.entry_at("/docs", "sub"), v.inode_of("/mid"), 4);
       }},
      {"directory entry: another type",
       [](const large_view& v) { return poke(v.entry_at("/", "zero") + 9, {mode_dir >> 12}); }},
      // Attribute blocks.
      {"attribute block: its count garbled",
       [](const large_view& v) {
         return le_at(large_view::block_at(v.rec(v.inode_of("/big")).xattr), 7, 4);
       }},
      {"attribute block: a byte of a value changed",
       [](const large_view& v) {
         uint64_t at = large_view::block_at(v.rec(v.inode_of("/big")).xattr);
         std::string blk(v.b.begin() + long(at), v.b.begin() + long(at) + large_block_bytes);
         return poke(at + blk.find("blue"), {'g'});
       },
       nullptr, false,
       [](const large_seen& model, const large_seen& seen) {
         only(model.t, seen.t, {});
         EXPECT_NE(seen.attrs.at("/big").find("user.tag=glue\n"), std::string::npos)
             << seen.attrs.at("/big");
         EXPECT_EQ(seen.attrs.at("/docs"), model.attrs.at("/docs"));
       }},
      {"attribute block: its kind garbled",
       [](const large_view& v) {
         return le_at(large_view::block_at(v.rec(v.inode_of("/docs")).xattr) + large_tail_at, 0,
                      4);
       }},
      // Content.
      {"data block: bytes changed",
       [](const large_view& v) { return poke(v.content_at("/big", 3 * 4096 + 10), {'R', 'O', 'T'}); },
       nullptr, false,
       [](const large_seen& model, const large_seen& seen) {
         only(model.t, seen.t, {"/big", "/docs/hard"});
         EXPECT_EQ(seen.t.at("/big").content.size(), 100000u);
       }},
      {"symbolic link: target bytes changed",
       [](const large_view& v) { return poke(v.content_at("/link", 0), {'z', 'z'}); }, nullptr,
       false,
       [](const large_seen& model, const large_seen& seen) {
         only(model.t, seen.t, {"/link"});
         EXPECT_EQ(seen.t.at("/link").target, "zzcs/a.txt");
       }},
      // The image file's length.
      {"image truncated to nothing", [](const large_view&) { return damage{{}, 0}; }},
      {"image truncated inside the inode table",
       [](const large_view& v) {
         return damage{{}, int64_t(v.g().itable_start * large_block_bytes + 300)};
       }},
      {"image truncated inside the last file's data",
       [](const large_view& v) { return damage{{}, int64_t(v.content_at("/tail", 15000))}; }},
  };
  for (const large_damage_kind& k : large_damage_kinds()) {
    std::string name = k.name;
    large_case kc{k.name, nullptr, &k,
                  name == "a named block free in its bitmap" ||
                      name == "an entry whose stored hash is not its name's"};
    kc.refused_at_start = !k.says;
    kc.lost_space = name == "a block in use that nothing names";
    c.push_back(kc);
  }
  return c;
}

// Makes case c in image 1.
void inflict_large(const std::string& image1, const large_case& c, const large_view& v) {
  if (c.kind) {
    ASSERT_TRUE(large_damage_file(image1, v.inode_of("/big"), *c.kind));
  } else {
    inflict(image1, c.make(v));
  }
}

// Whether case c runs in this run: every case with Z5FS_TEST_FORMAT=3, the few marked always
// otherwise.
bool large_case_runs(const large_case& c) { return c.always || test_format() == 3; }

// The tree of the seed's populated test in the large format, with what the format adds: a file
// with a hole and an index block, extended attributes on a file (with two names) and a
// directory, and a directory of long names whose buckets overflow into more pages.
struct large_populated : ::testing::Test {
  static inline large_seen model;
  static inline bytes pristine[2];
  static inline timespec pristine_mtime{};
  static inline temp_dir* keep = nullptr;  // the copy of pristine image 1 that view reads
  static inline large_view view;

  static void make(z5_mount& m) {
    populated::make(m);
    if (::testing::Test::HasFatalFailure()) return;
    int fd = open(m.path("sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "xyz", 3, 1 << 20), 3);
    close(fd);
    bytes note = pattern(100, 9);
    ASSERT_EQ(lsetxattr(m.path("big").c_str(), "user.tag", "blue", 4, 0), 0) << strerror(errno);
    ASSERT_EQ(lsetxattr(m.path("big").c_str(), "user.note", note.data(), note.size(), 0), 0);
    ASSERT_EQ(lsetxattr(m.path("docs").c_str(), "user.dir", "d", 1, 0), 0);
    ASSERT_EQ(mkdir(m.path("many").c_str(), 0755), 0);
    for (int i = 0; i < 40; i++) {
      std::string name = "many/n" + std::to_string(100 + i) + std::string(196, 'x');
      int f = open(m.path(name).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(f, 0) << strerror(errno);
      close(f);
    }
  }

  static large_seen look(const z5_mount& m, const tree& paths_from) {
    large_seen s;
    s.t = walk_paths(m.path(), paths_of(paths_from));
    for (const std::string& p : attr_paths) s.attrs[p] = attrs_at(m.path(p.substr(1)));
    return s;
  }

  static void SetUpTestSuite() {
    keep = new temp_dir;
    temp_dir tmp;
    z5_mount m(tmp);
    m.options = no_cache;
    m.config = write_config(tmp, m.image1, m.image2);
    std::string out;
    ASSERT_EQ(shell(shell_quoted(Z5FS_MKFS_BINARY) + " --size 64M --inodes 1024 " +
                        shell_quoted(m.config),
                    &out),
              0)
        << out;
    ASSERT_TRUE(m.start());
    make(m);
    model.t = walk_tree(m.path());
    model = look(m, model.t);
    ASSERT_EQ(m.unmount(), 0) << m.log();
    ASSERT_EQ(model.t.size(), 56u);
    ASSERT_EQ(model.t["/docs/hard"].nlink, 2u);
    ASSERT_NE(model.attrs["/big"].find("user.tag=blue\n"), std::string::npos) << model.attrs["/big"];
    for (int i = 0; i < 2; i++) pristine[i] = read_file_bytes(i ? m.image2 : m.image1);
    ASSERT_TRUE(pristine[0] == pristine[1]);
    pristine_mtime = mtime_of(m.image1);
    ASSERT_TRUE(large_image_at(m.image1));
    ASSERT_TRUE(checks_clean(m.image1)) << check_text(m.image1);
    write_file_bytes(keep->file("view.img"), pristine[0]);
    view.open(keep->file("view.img"));
    ASSERT_GE(view.rec(view.inode_of("/big")).depth, 1u);
    ASSERT_GE(view.rec(view.inode_of("/sparse")).depth, 1u);
    ASSERT_GT(view.rec(view.inode_of("/many")).size, 3u * large_block_bytes) << "overflow pages";
  }
  static void TearDownTestSuite() {
    view = large_view{};
    delete keep;
    keep = nullptr;
  }

  temp_dir dir;
  void restore(const z5_mount& m) {
    write_file_bytes(m.image1, pristine[0]);
    write_file_bytes(m.image2, pristine[1]);
    set_mtime(m.image1, pristine_mtime.tv_sec, pristine_mtime.tv_nsec);
    set_mtime(m.image2, pristine_mtime.tv_sec, pristine_mtime.tv_nsec);
  }
  // Both images as they were made, their clean marks cleared (as a pair that was not unmounted
  // cleanly together has them): start-up then compares them.
  void restore_unmarked(const z5_mount& m) {
    restore(m);
    std::string why;
    auto sup = large_super_decode(pristine[0].data(), &why);
    ASSERT_TRUE(sup) << why;
    sup->clean = false;
    large_block b = large_super_encode(*sup);
    for (const std::string& image : {m.image1, m.image2})
      inflict(image, poke(0, bytes(b.begin(), b.end())));
  }
  large_seen walk(const z5_mount& m) { return look(m, model.t); }
};

// Damage made while mounted changes image 1 behind the daemon: the next request finds it
// changed, and image 2, which only z5fs wrote, is copied over it (a large image whose super
// block or header alone is damaged is still recognised as the pair's).  Every case is served:
// every path and attribute shows what it held, and both images end clean and alike.
TEST_F(large_populated, damage_made_while_mounted) {
  std::string pristine2 = dir.file("pristine2.img");
  write_file_bytes(pristine2, pristine[1]);
  int ran = 0;
  for (const large_case& c : large_cases()) {
    if (!large_case_runs(c)) continue;
    SCOPED_TRACE(c.name);
    ran++;
    z5_mount m(dir);
    m.options = no_cache;
    m.config = write_config(dir, m.image1, m.image2);
    restore(m);
    ASSERT_TRUE(m.start());
    EXPECT_EQ(seen_differences(model, walk(m)), std::vector<std::string>{});
    settle_images(m);
    inflict_large(m.image1, c, view);
    large_seen first = walk(m);
    large_seen second = walk(m);
    ASSERT_EQ(m.unmount(), 0) << m.log();
    EXPECT_EQ(seen_differences(model, first), std::vector<std::string>{});
    EXPECT_EQ(seen_differences(model, second), std::vector<std::string>{});
    EXPECT_TRUE(same_bytes(m.image1, m.image2));
    EXPECT_TRUE(checks_clean(m.image1)) << check_text(m.image1);
    EXPECT_TRUE(checks_clean(m.image2)) << check_text(m.image2);
    EXPECT_TRUE(compare_images(m.image2, pristine2).same_tree) << "image 2 keeps its tree";
    std::string log = m.log();
    EXPECT_TRUE(log.find("Image 1 (" + m.image1 + ") was changed by another program: image 2, "
                         "which only z5fs wrote, is copied over it") != std::string::npos ||
                log.find("is back in service: image 2 was copied over it") != std::string::npos)
        << log;
    EXPECT_EQ(log.find("is left as it is"), std::string::npos) << log;
  }
  EXPECT_GE(ran, 7);
}

// What a walk shows where image 1 and image 2 (pristine) differ and z5fs cannot tell which is
// right, as judge_disputed has it for the seed's format: every path whose inode the comparison
// disputes, and every path beneath it, answers EIO; a directory whose entries differ answers
// EIO to its listing; everything else shows what it held.  Nothing is copied.
void judge_disputed_large(const large_view& view, const compare_report& c, const large_seen& model,
                          const large_seen& first, const large_seen& second, const z5_mount& m,
                          const std::string& pristine2) {
  ASSERT_FALSE(c.differences.empty());
  std::map<uint64_t, difference_kind> disputed;  // by image 2's inode: the pristine numbers
  for (const path_difference& d : c.differences)
    if (d.inode[1] >= 0) {
      auto [it, fresh] = disputed.emplace(uint64_t(d.inode[1]), d.kind);
      if (!fresh && it->second == difference_kind::listing) it->second = d.kind;
    }
  EXPECT_EQ(seen_differences(first, second), std::vector<std::string>{}) << "alike each time";
  size_t refused = 0;
  for (const auto& [path, want] : model.t) {
    SCOPED_TRACE(path);
    bool eio = false, listing = false;
    for (size_t end = path.size(); !eio && end != std::string::npos;
         end = end ? path.rfind('/', end - 1) : std::string::npos) {
      std::string at = end ? path.substr(0, end) : "/";
      auto it = disputed.find(at == "/" ? 0 : view.inode_of(at));
      if (it != disputed.end()) {
        if (it->second != difference_kind::listing)
          eio = true;
        else if (at == path)
          listing = true;
      }
      if (end == 0) break;
    }
    const tree_node& seen = second.t.at(path);
    if (eio || listing) {
      EXPECT_EQ(seen.err, EIO);
      refused++;
    } else {
      EXPECT_EQ(tree_differences(tree{{path, want}}, tree{{path, seen}}),
                std::vector<std::string>{});
      if (model.attrs.count(path)) {
        EXPECT_EQ(second.attrs.at(path), model.attrs.at(path));
      }
    }
  }
  EXPECT_GT(refused, 0u) << "the fault shows";
  std::string log = m.log();
  EXPECT_NE(log.find("The images differ (both have generation "), std::string::npos) << log;
  EXPECT_EQ(m.copies(), 0);
  EXPECT_TRUE(checks_clean(m.image2)) << check_text(m.image2);
  EXPECT_TRUE(compare_images(m.image2, pristine2).same_tree) << "image 2 keeps its tree";
  EXPECT_FALSE(compare_images(m.image1, m.image2).same_tree) << "image 1 keeps its own";
}

// Between two runs, with the clean marks cleared (the pair was not unmounted cleanly together,
// so start-up reads both images): damage the checker sees makes image 1 lose, and image 2 is
// copied over it; damage it cannot see that changes the tree is disputed (nothing copied, what
// differs answers EIO); a block in use that nothing names is lost space, not damage, and image
// 1 wins, carrying it.  An image 1 whose super block or header is refused is left as it is,
// and z5fs runs on image 2 alone.
TEST_F(large_populated, damage_made_between_mounts) {
  std::string pristine2 = dir.file("pristine2.img");
  write_file_bytes(pristine2, pristine[1]);
  std::map<std::string, int> outcomes;
  for (const large_case& c : large_cases()) {
    if (!large_case_runs(c)) continue;
    SCOPED_TRACE(c.name);
    z5_mount m(dir);
    m.options = no_cache;
    m.config = write_config(dir, m.image1, m.image2);
    restore_unmarked(m);
    inflict_large(m.image1, c, view);
    const bytes damaged_bytes = read_file_bytes(m.image1);
    check_report checked = check_image(m.image1);
    // A change cut short (the header's mark) at image 2's generation loses to image 2 too,
    // which holds every change image 1 completed.
    bool marked = check_header_marked(m.image1);
    bool damaged = check_damaged(checked) || marked;
    EXPECT_EQ(damaged, !c.shows && !c.lost_space) << check_text(m.image1);
    compare_report compared = compare_images(m.image1, m.image2);
    ASSERT_TRUE(m.start());
    large_seen first = walk(m);
    large_seen second = walk(m);
    ASSERT_EQ(m.unmount(), 0) << m.log();
    std::string log = m.log();
    EXPECT_EQ(checks_clean(m.image2), !c.lost_space) << check_text(m.image2);
    EXPECT_TRUE(compare_images(m.image2, pristine2).same_tree) << "image 2 keeps its tree";
    if (c.refused_at_start) {
      outcomes["left as it is"]++;
      EXPECT_NE(log.find("Running on one image only: the first image is not available"),
                std::string::npos)
          << log;
      EXPECT_EQ(seen_differences(model, first), std::vector<std::string>{});
      EXPECT_EQ(read_file_bytes(m.image1), damaged_bytes) << "image 1 is left as it is";
    } else if (damaged) {
      outcomes["image 2 copied over image 1"]++;
      EXPECT_TRUE(log.find("The images differ: the second image is copied over the first (the "
                           "first image is damaged)") != std::string::npos ||
                  (marked && log.find("The images differ: the second image is copied over the "
                                      "first (the first image holds a change cut short") !=
                                 std::string::npos) ||
                  log.find("Image file " + m.image1 + " is empty: making it an image, filled "
                           "from image file " + m.image2) != std::string::npos)
          << log;
      EXPECT_EQ(seen_differences(model, first), std::vector<std::string>{});
      EXPECT_TRUE(same_bytes(m.image1, m.image2));
      EXPECT_TRUE(checks_clean(m.image1)) << check_text(m.image1);
    } else if (!compared.same_tree) {
      outcomes["disputed"]++;
      judge_disputed_large(view, compared, model, first, second, m, pristine2);
    } else {
      // Lost space only: image 1 wins at one generation, and image 2 holds it too.
      outcomes["image 1 copied over image 2"]++;
      EXPECT_TRUE(c.lost_space);
      EXPECT_FALSE(checks_clean(m.image1)) << "what it carries checks as it did";
      EXPECT_NE(log.find("the first image is copied over the second (both have generation"),
                std::string::npos)
          << log;
      EXPECT_EQ(seen_differences(model, first), std::vector<std::string>{});
      EXPECT_TRUE(same_bytes(m.image1, m.image2));
      EXPECT_FALSE(check_damaged(check_image(m.image2))) << check_text(m.image2);
    }
    if (c.shows && !c.refused_at_start) {
      // What the checker cannot see but the comparison does is disputed, never copied.
      EXPECT_FALSE(compared.same_tree) << "the trees differ";
    }
  }
  for (const auto& [what, n] : outcomes) std::cout << what << ": " << n << "\n";
  if (test_format() == 3) {
    EXPECT_EQ(outcomes["disputed"], 7);
    EXPECT_EQ(outcomes["image 1 copied over image 2"], 1);
    EXPECT_EQ(outcomes["left as it is"], 6);
  }
}

// Between two runs with the clean marks that the last unmount left: start-up trusts them and
// reads nothing but the first blocks, so damage made meanwhile is met only by the requests.
// One that a request meets as damage (an index block of another level) is answered from image 2,
// which is copied over image 1; one that no request meets (a named block made free) stays in
// image 1 and is marked clean again at unmount; one that reads as plausible bytes is served as
// image 1 holds it.  A limit of the large format's cheap start-up, not of the damage suite.
TEST_F(large_populated, clean_marks_trust_the_images_between_mounts) {
  struct row {
    const char* name;
    bool repaired;  // image 1 ends alike image 2
    bool shows;     // a walk shows the damage
  } rows[] = {
      {"index block: its level changed", true, false},
      {"block bitmap: a data block's bit cleared", false, false},
      {"data block: bytes changed", false, true},
  };
  std::vector<large_case> all = large_cases();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = std::find_if(all.begin(), all.end(),
                          [&](const large_case& x) { return std::string(x.name) == r.name; });
    ASSERT_NE(c, all.end());
    z5_mount m(dir);
    m.options = no_cache;
    m.config = write_config(dir, m.image1, m.image2);
    restore(m);
    inflict_large(m.image1, *c, view);
    bool checker_sees = !checks_clean(m.image1);
    ASSERT_TRUE(m.start());
    large_seen first = walk(m);
    large_seen second = walk(m);
    ASSERT_EQ(m.unmount(), 0) << m.log();
    EXPECT_EQ(m.log().find("The images differ"), std::string::npos) << m.log();
    EXPECT_EQ(same_bytes(m.image1, m.image2), r.repaired);
    EXPECT_TRUE(checks_clean(m.image2)) << check_text(m.image2);
    if (r.shows) {
      c->shows(model, first);
      c->shows(model, second);
    } else {
      EXPECT_EQ(seen_differences(model, first), std::vector<std::string>{});
    }
    EXPECT_EQ(checks_clean(m.image1), r.repaired || !checker_sees) << check_text(m.image1);
    if (!r.repaired) {
      // Both marked clean again: the next start trusts them once more.
      for (const std::string& image : {m.image1, m.image2}) {
        auto sup = large_super_decode(read_file_bytes(image).data(), nullptr);
        ASSERT_TRUE(sup);
        EXPECT_TRUE(sup->clean) << image;
      }
    }
  }
}

// The metadata of the populated large image, by kind: byte ranges that damage may hit (the
// bytes each structure's readers look at).
std::vector<region> large_regions(const large_view& v) {
  const large_geometry& g = v.g();
  auto blk = [](uint64_t b) { return large_view::block_at(b); };
  region super{"super block", {{0, 108}}};
  region descs{"descriptors",
               {{blk(g.bgd_start), 16}, {blk(g.bgd_start) + large_tail_at, 16},
                {blk(g.igd_start), 16}, {blk(g.igd_start) + large_tail_at, 16}}};
  region bitmaps{"bitmaps",
                 {{v.block_bit_at(g.data_start), v.block_bit_at(v.last_used_block()) -
                                                     v.block_bit_at(g.data_start) + 8},
                  {v.inode_bit_at(0), 16}}};
  region records{"inode records", {}}, index{"index blocks", {}}, dirs{"directory blocks", {}},
      attrs{"attribute blocks", {}};
  for (uint64_t n = 0; n < g.inode_count; n++) {
    if (!(v.b[v.inode_bit_at(n)] & large_view::inode_mask(n))) continue;
    records.ranges.push_back({v.rec_at(n, 0), large_inode_bytes});
    large_inode r = v.rec(n);
    if (r.xattr) {
      uint32_t used = load32(&v.b[blk(r.xattr)]) >> 16;
      attrs.ranges.push_back({blk(r.xattr), 16 + used});
      attrs.ranges.push_back({blk(r.xattr) + large_tail_at, 16});
    }
    large_file_blocks(*v.s, r, [&](uint64_t b, uint32_t level, uint64_t) {
      if (level > 0) {
        index.ranges.push_back({blk(b), large_tail_at + 16});
      } else if ((r.mode & mode_type_mask) == mode_dir) {
        const uint8_t* p = &v.b[blk(b)];
        uint64_t used = large_tail_kind(p) == large_kind_dir_page ? 16 + (p[2] | p[3] << 8) : 28;
        dirs.ranges.push_back({blk(b), used});
        dirs.ranges.push_back({blk(b) + large_tail_at, 16});
      }
      return true;
    });
  }
  return {super, descs, bitmaps, records, index, dirs, attrs};
}

// Rounds of a few random damages each in image 1's metadata, made while mounted or between
// mounts (the clean marks kept or cleared), each followed by two walks, as the seed format's
// random_damage_in_metadata has them: the daemon goes on, image 2 keeps its tree and checks
// clean, a round that ends with both images alike shows the original tree; one that ends with
// them different had damage that nothing saw (start-up trusting the clean marks, or the checker
// blind to it), and image 1 is made a copy of image 2 again.  Z5FS_DAMAGE_SEED and
// Z5FS_DAMAGE_ROUNDS change the seed and the number of rounds (50 with Z5FS_TEST_FORMAT=3,
// else 6; six damages each).
TEST_F(large_populated, random_damage_in_metadata) {
  const uint64_t seed = env_number("Z5FS_DAMAGE_SEED", 6);
  const uint64_t rounds = env_number("Z5FS_DAMAGE_ROUNDS", test_format() == 3 ? 50 : 6);
  const int per_round = 6;
  SCOPED_TRACE("Z5FS_DAMAGE_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed + 3000);
  std::string pristine2 = dir.file("pristine2.img");
  write_file_bytes(pristine2, pristine[1]);
  const std::vector<region> regions = large_regions(view);
  for (const region& r : regions) ASSERT_FALSE(r.ranges.empty()) << r.kind;
  std::map<std::string, int> per_kind;
  int alike = 0, unseen = 0, carried = 0, disputed = 0, left = 0;
  z5_mount first_mount(dir);
  first_mount.config = write_config(dir, first_mount.image1, first_mount.image2);
  restore(first_mount);
  // Damage needs the bytes of a sound image 1: the view's, which every round starts from.
  const image_view bytes_of{view.b};
  for (uint64_t round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    z5_mount m(dir);
    m.options = no_cache;
    m.life = std::chrono::seconds(60);
    m.config = write_config(dir, m.image1, m.image2);
    bool mounted = rng() % 2 == 0;
    bool unmarked = !mounted && rng() % 2 == 0;
    if (unmarked) restore_unmarked(m);
    if (mounted) {
      ASSERT_TRUE(m.start());
      walk(m);
      settle_images(m);
    }
    std::vector<std::string> kinds;
    for (int i = 0; i < per_round; i++) {
      std::string kind;
      inflict(m.image1, random_damage(rng, regions, bytes_of, &kind));
      per_kind[kind]++;
      kinds.push_back(kind);
    }
    SCOPED_TRACE(std::string(mounted ? "mounted" : unmarked ? "between, marks cleared"
                                                            : "between, marks kept") +
                 "; damage in: " + lines(kinds));
    if (!mounted) {
      ASSERT_TRUE(m.start());
    }
    large_seen first = walk(m);
    large_seen second = walk(m);
    ASSERT_EQ(m.unmount(), 0) << m.log();
    std::string log = m.log();
    ASSERT_TRUE(checks_clean(m.image2)) << check_text(m.image2);
    ASSERT_TRUE(compare_images(m.image2, pristine2).same_tree) << "image 2 keeps its tree";
    if (log.find("the first image is copied over the second (both have generation") !=
        std::string::npos) {
      // Damage that the checker does not count (lost space, or bytes no reader looks at) and
      // that leaves the tree alike: image 2 took it over.
      EXPECT_FALSE(check_damaged(check_image(m.image2))) << check_text(m.image2);
      EXPECT_TRUE(same_bytes(m.image1, m.image2));
      EXPECT_EQ(seen_differences(model, second), std::vector<std::string>{});
      carried++;
      restore(m);
      continue;
    }
    if (log.find("The images differ (both have generation ") != std::string::npos) {
      for (const auto& [path, want] : model.t) {
        const tree_node& seen = second.t.at(path);
        if (seen.err != EIO) {
          EXPECT_EQ(tree_differences(tree{{path, want}}, tree{{path, seen}}),
                    std::vector<std::string>{});
        }
      }
      EXPECT_EQ(m.copies(), 0);
      disputed++;
    }
    if (log.find("Running on one image only: the first image is not available") !=
        std::string::npos) {
      EXPECT_EQ(seen_differences(model, second), std::vector<std::string>{});
      left++;
    }
    if (same_bytes(m.image1, m.image2)) {
      EXPECT_EQ(seen_differences(model, second), std::vector<std::string>{});
      EXPECT_TRUE(checks_clean(m.image1)) << check_text(m.image1);
      alike++;
    } else {
      EXPECT_FALSE(mounted) << "damage made while mounted is undone";
      unseen++;
      restore(m);
    }
  }
  z5_mount m(dir);
  m.options = no_cache;
  m.config = write_config(dir, m.image1, m.image2);
  ASSERT_TRUE(m.start());
  EXPECT_EQ(seen_differences(model, walk(m)), std::vector<std::string>{});
  ASSERT_EQ(m.unmount(), 0) << m.log();
  EXPECT_TRUE(checks_clean(m.image1)) << check_text(m.image1);
  EXPECT_TRUE(same_bytes(m.image1, m.image2));
  std::cout << rounds * per_round << " damages (";
  for (const auto& [kind, n] : per_kind) std::cout << kind << " " << n << "; ";
  std::cout << ") in " << rounds << " rounds: ended alike " << alike << "; ended different "
            << unseen << " (of them disputed, nothing copied: " << disputed
            << "; image 1 left as it is: " << left << "); copied into image 2 at start-up "
            << carried << "\n";
}
}  // namespace
