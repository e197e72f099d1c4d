// The large format (version 3): its geometry and super block, allocators, index trees, hashed
// directories, attributes, and the operations of ops.h on it.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block/header.h"
#include "block/large_store.h"
#include "check/check.h"
#include "check/large_check.h"
#include "dir/large_dir.h"
#include "file/large_file.h"
#include "mirror/replica.h"
#include "ops/large_ops.h"
#include "ops/ops.h"
#include "support/image.h"
#include "support/large_damage.h"

namespace {

// A new image of the large format in a temporary folder, open.
struct large_image {
  // Members are built in this order and destroyed in reverse: the folder must exist before the
  // path is formed and the file opened, and the store, which works through the descriptor, goes
  // before the descriptor is closed and the folder is dropped.
  temp_dir dir;
  std::string path = dir.file("image.z5");
  scoped_fd fd{path};
  std::unique_ptr<large_store> store;
  // The defaults give 65536 blocks of 4 KiB, an image of 256 MiB at most. The checks here are
  // EXPECT because an ASSERT returns from its function and cannot be used in a constructor, so a
  // failure lets the body run on to *g: callers must pass a geometry that can be made.
  explicit large_image(uint64_t blocks = 1 << 16, uint64_t inodes = 4096) {
    auto g = large_geometry_for(blocks, inodes, nullptr);
    EXPECT_TRUE(g);
    std::string why;
    // A fixed identity, so that two images set up by the same calls do not differ by it.
    image_identity id{};
    id[0] = 7;
    EXPECT_EQ(large_make(fd.fd, *g, id, 0, 0, &why), 1) << why;
    store = large_open(fd.fd, &why);
    EXPECT_TRUE(store) << why;
  }
  // The replica borrows the store through a plain pointer. After reopen() the old store is gone,
  // so a view taken earlier must not be used again.
  replica view() { return replica{nullptr, nullptr, store.get()}; }
  // Bytes the image file takes on its disk.
  uint64_t allocated() {
    struct stat st {};
    fstat(fd.fd, &st);
    // st_blocks counts units of 512 bytes whatever the block size of the disk, so holes are left
    // out, unlike in st_size.
    return uint64_t(st.st_blocks) * 512;
  }
  // The new store is read from the file before the assignment destroys the old one, so changes
  // held in memory must have been written with large_sync first if they are to be seen. An ASSERT
  // that fails here ends this method, not the test that called it.
  void reopen() {
    std::string why;
    store = large_open(fd.fd, &why);
    ASSERT_TRUE(store) << why;
  }
};

// The table stands on both sides of each limit. Blocks are 4 KiB, so 2^32 of them are 16 TiB and
// 64 are 256 KiB. In the last row 1024 inodes at 16 to a block need 64 blocks, which is the whole
// image.
TEST(LargeGeometry, WhatCanBeMade) {
  struct {
    uint64_t blocks, inodes;
    const char* why;  // null: made
  } cases[] = {
      {uint64_t(1) << 32, uint64_t(1) << 31, nullptr},  // 16 TiB, 2^31 inodes
      {(uint64_t(1) << 32) + 1, 16, "the size must be at most 16 TiB"},
      {63, 16, "the size must be at least 256 KiB"},
      {64, 16, nullptr},
      {1 << 20, (uint64_t(1) << 31) + 16, "there can be at most 2147483648 inodes"},
      {1 << 20, 8, "there must be at least 16 inodes"},
      {1 << 20, 100, "the inode count must be a multiple of 16"},
      {64, 1024, "the size leaves no room for content beside 1024 inodes"},
  };
  for (auto& c : cases) {
    std::string why;
    auto g = large_geometry_for(c.blocks, c.inodes, &why);
    if (!c.why) {
      ASSERT_TRUE(g) << c.blocks << " " << why;
      // At least one block must be left for content.
      EXPECT_LT(g->data_start, c.blocks);
      // The inode table is the last region before the content and holds 16 records to a block,
      // which is why the inode count must be a multiple of 16.
      EXPECT_EQ(g->itable_start + c.inodes / 16, g->data_start);
    } else {
      EXPECT_FALSE(g) << c.blocks;
      EXPECT_EQ(why, c.why);
    }
  }
  // The largest: 131072 block groups, 65536 inode groups, regions in order.
  auto g = *large_geometry_for(uint64_t(1) << 32, uint64_t(1) << 31, nullptr);
  // A group is 32768 blocks or inodes, the bits of one 4 KiB bitmap block: 2^32 / 32768 = 131072
  // and 2^31 / 32768 = 65536. The descriptor regions fit 255 descriptors to a block: 131072 / 255
  // rounds up to 515 blocks and 65536 / 255 to 258.
  EXPECT_EQ(g.groups, 131072u);
  EXPECT_EQ(g.igroups, 65536u);
  EXPECT_EQ(g.bgd_start, 4u);
  EXPECT_EQ(g.igd_start, 4u + 515);
  EXPECT_EQ(g.bbitmap_start, g.igd_start + 258);
}

// Encodes one valid super block, then damages a fresh copy of it for each row. The decoder must
// name the damage itself, so a row fails if another check answers before the one it is meant for.
TEST(LargeSuper, RoundTripAndRefusals) {
  large_super s;
  s.g = *large_geometry_for(1 << 20, 1 << 16, nullptr);
  s.clean = true;
  large_block b = large_super_encode(s);
  std::string why;
  auto d = large_super_decode(b.data(), &why);
  ASSERT_TRUE(d) << why;
  EXPECT_EQ(d->g, s.g);
  EXPECT_TRUE(d->clean);
  // Each damage, with the checksum made right again where it is not the damage itself.
  auto resign = [](large_block& x) {
    // The checksum covers bytes 0 to 4091 and is stored in the last four. Without renewing it, the
    // rows that damage a field could be refused for the checksum instead of for that field. The
    // row at byte 200 leaves it stale on purpose.
    store_le32(x.data() + 4092, image_crc32(x.data(), 4092));
  };
  struct {
    size_t at;
    uint32_t value;
    bool resign;
    const char* why;
  } cases[] = {
      {0, 0, true, "its super block has no large format signature"},
      {200, 1, false, "its super block's checksum is wrong"},
      {8, 4, true, "its super block has version 4, not 3"},
      {12, 512, true, "its super block has a block size or group size this z5fs does not read"},
      {80, 12345, true, "its super block's regions do not follow from its geometry"},
      {100, 1, true, "its super block asks for features this z5fs does not have"},
      {96, 2, true, "its super block names compatible features this z5fs does not know"},
      {104, 2, true, "its super block's clean mark is garbled"},
      {300, 1, true, "its super block holds bytes where zeros belong"},
  };
  for (auto& c : cases) {
    large_block x = b;
    // Four bytes are overwritten, little-endian. At byte 104 the valid image holds 1 for the clean
    // mark, and 2 is neither of the two values a mark can have.
    store_le32(x.data() + c.at, c.value);
    if (c.resign) resign(x);
    EXPECT_FALSE(large_super_decode(x.data(), &why)) << c.at;
    EXPECT_EQ(why, c.why) << c.at;
  }
}

TEST(LargeImage, NewPairIsSmallAndOlderReadersRefuseIt) {
  // The largest geometry shows best that making an image leaves its regions as holes: the inode
  // table alone spans 2^31 / 16 = 2^27 blocks, or 512 GiB, yet the file may take less than 4 MiB
  // on disk.
  large_image img(uint64_t(1) << 32, uint64_t(1) << 31);
  // A few blocks: the super block, the header, the descriptors, bitmaps and root written.
  EXPECT_LT(img.allocated(), uint64_t(4) << 20);
  header_read_result h = header_read(img.fd.fd);
  ASSERT_EQ(h.state, header_state::valid);
  EXPECT_EQ(h.header.version, 3u);
  EXPECT_EQ(h.header.generation, 0u);
  // A z5fs that reads versions 1 and 2 only (header_version_max) refuses the image by its
  // version; this one takes it as the large format.
  EXPECT_GT(h.header.version, header_version_max);
  image_look look = look_at_image(img.fd.fd);
  EXPECT_EQ(look.kind, image_kind::with_header);
  EXPECT_TRUE(look.large);
  struct statvfs st {};
  ASSERT_EQ(fs_statfs(img.view(), &st), 0);
  EXPECT_EQ(st.f_files, uint64_t(1) << 31);
  // One inode is in use in a new image, the root directory, which is number 0.
  EXPECT_EQ(st.f_ffree, (uint64_t(1) << 31) - 1);
  // With 512 GiB gone to the inode table and less than 1 GiB to bitmaps, more than 15 of the 16
  // TiB must still be reported. The product is formed in 64 bits because it passes 2^43.
  EXPECT_GT(uint64_t(st.f_blocks) * st.f_frsize, uint64_t(15) << 40);
  EXPECT_EQ(st.f_namemax, 255u);
}

TEST(LargeAllocator, TakesEveryBlockOnceAndGivesThemBack) {
  // 70000 blocks are two full groups of 32768 and a third of 4464, so the allocator has to stop at
  // the end of the image inside a group and not at the end of that group's bitmap.
  large_image img(70000, 64);  // three block groups, the last one short
  large_store& s = *img.store;
  // The free count is taken before the loop as the number of blocks it must yield. The total is
  // kept to compare with the store opened again later.
  uint64_t total = s.blocks.count, free0 = large_blocks_free(s);
  std::set<int64_t> taken;
  for (;;) {
    int64_t b = large_alloc_block(s);
    // Any negative answer ends the loop, so the error number checked after it must be 0 for the
    // end to mean that the blocks ran out and not that the file could not be read or written.
    if (b < 0) break;
    ASSERT_GE(uint64_t(b), s.super.g.data_start);
    ASSERT_LT(uint64_t(b), s.super.g.block_count);
    ASSERT_TRUE(taken.insert(b).second) << b;
  }
  EXPECT_EQ(taken.size(), free0);
  EXPECT_EQ(large_blocks_free(s), 0u);
  EXPECT_EQ(s.file_errno, 0);
  // Every third one back, written, and read again from the file.
  std::vector<int64_t> back;
  for (int64_t b : taken)
    if (b % 3 == 0) back.push_back(b);
  for (int64_t b : back) large_free_block(s, uint64_t(b));
  // Frees change the store's bitmaps in memory. Without this write the reopened store would still
  // find the blocks taken.
  ASSERT_EQ(large_sync(s), 1);
  img.reopen();
  large_store& t = *img.store;
  EXPECT_EQ(large_blocks_free(t), back.size());
  std::set<int64_t> again;
  for (size_t i = 0; i < back.size(); i++) again.insert(large_alloc_block(t));
  // Sets are compared because the order in which blocks come back is not promised here. A block
  // handed out twice would also show, since the set would be smaller than the list given back.
  EXPECT_EQ(again, std::set<int64_t>(back.begin(), back.end()));
  EXPECT_EQ(large_alloc_block(t), -1);
  EXPECT_EQ(total, t.blocks.count);
}

// Writes three bytes just past 2 GiB and checks that size, block count and disk use agree with a
// sparse file, then tries the largest size and gives everything back by a truncation.
TEST(LargeFile, SparseFarWritesTakeAlmostNothing) {
  large_image img;
  replica r = img.view();
  ASSERT_EQ(fs_create(r, "/f", 0644), 0);
  const uint64_t at = (uint64_t(2) << 30) + 1;  // 2 GiB + 1
  ASSERT_EQ(fs_write(r, "/f", "xyz", 3, int64_t(at)), 3);
  struct stat st {};
  ASSERT_EQ(fs_getattr(r, "/f", &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), at + 3);
  // st_blocks counts 512-byte units, eight to a block of the image, so at most four blocks may be
  // in use for these three bytes.
  EXPECT_LE(st.st_blocks, 4 * 8);  // a data block and the index blocks above it
  EXPECT_LT(img.allocated(), uint64_t(1) << 20);
  char buf[8] = {};
  // Starts one byte before the data, in the hole, and asks for five bytes. The file ends at `at` +
  // 3, so four come back: a zero and "xyz".
  EXPECT_EQ(fs_read(r, "/f", buf, 5, int64_t(at - 1)), 4);
  // The length is given because the expected text begins with a zero byte, which would otherwise
  // end it at once.
  EXPECT_EQ(std::string(buf, 4), std::string("\0xyz", 4));
  EXPECT_EQ(fs_read(r, "/f", buf, 8, 1 << 20), 8);  // a hole reads as zeros
  EXPECT_EQ(std::count(buf, buf + 8, 0), 8);
  // The last byte a file holds, and the first it cannot.
  EXPECT_EQ(fs_write(r, "/f", "e", 1, int64_t(large_size_max - 1)), 1);
  EXPECT_EQ(fs_write(r, "/f", "e", 1, int64_t(large_size_max)), -EFBIG);
  ASSERT_EQ(fs_getattr(r, "/f", &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), large_size_max);
  // Truncation gives every block back.
  uint64_t before = large_blocks_free(*img.store);
  ASSERT_EQ(fs_truncate(r, "/f", 0), 0);
  EXPECT_GT(large_blocks_free(*img.store), before);
  ASSERT_EQ(fs_getattr(r, "/f", &st), 0);
  EXPECT_EQ(st.st_blocks, 0);
}

// Random writes, truncations and punched holes against a model held in memory.
TEST(LargeFile, MatchesAModel) {
  // The model keeps just the bytes written and not since cut off or punched out; a position
  // missing from it must read as zero. This works because the data are letters, which are not
  // zero.
  large_image img;
  replica r = img.view();
  ASSERT_EQ(fs_create(r, "/m", 0644), 0);
  std::map<uint64_t, char> model;  // bytes not zero
  uint64_t size = 0;
  // A fixed seed makes the run repeat exactly, so the step number in a failure message can be
  // reached again.
  std::mt19937_64 rng(32);
  const uint64_t span = uint64_t(1) << 34;  // reaches depth 3
  // Taken after the create, so what the name itself needed is already counted and the unlink at
  // the end has to bring back precisely the file's own blocks.
  uint64_t free0 = large_blocks_free(*img.store);
  for (int step = 0; step < 400; step++) {
    int what = int(rng() % 10);
    if (what < 6) {
      // Positions are drawn from 16 GiB, but about half are drawn again from the first 300000
      // bytes. Writes of up to 9000 bytes then overlap there and meet the truncations and holes,
      // which scattered ones would rarely do.
      uint64_t at = rng() % span;
      if (rng() % 2) at = rng() % 300000;
      std::string data(1 + rng() % 9000, char('a' + rng() % 26));
      ASSERT_EQ(fs_write(r, "/m", data.data(), uint32_t(data.size()), int64_t(at)),
                int(data.size()));
      for (size_t i = 0; i < data.size(); i++) model[at + i] = data[i];
      size = std::max(size, at + data.size());
    } else if (what < 8) {
      // The new size may lie up to 9999 bytes past the old one, so a truncation can also grow the
      // file. Nothing enters the model then, as the added part must read as zeros.
      uint64_t to = rng() % (size + 10000);
      ASSERT_EQ(fs_truncate(r, "/m", int64_t(to)), 0);
      model.erase(model.lower_bound(to), model.end());
      size = to;
    } else {
      // size + 1 keeps the divisor from being zero for an empty file. The hole may run past the
      // end of the file; with KEEP_SIZE the size must stay as it was, so the model's size is left
      // alone.
      uint64_t at = rng() % (size + 1), len = 1 + rng() % 20000;
      ASSERT_EQ(fs_fallocate(r, "/m", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, int64_t(at),
                             int64_t(len)),
                0);
      model.erase(model.lower_bound(at), model.lower_bound(at + len));
    }
    struct stat st {};
    ASSERT_EQ(fs_getattr(r, "/m", &st), 0);
    ASSERT_EQ(uint64_t(st.st_size), size);
    // Every byte the model holds, and a few zeros beside them.
    for (int probe = 0; probe < 20 && !model.empty(); probe++) {
      auto it = model.lower_bound(rng() % size);
      if (it == model.end()) it = model.begin();
      // Reading starts up to 100 bytes before the byte found, so the edge between a hole and data
      // is looked at as well.
      uint64_t at = it->first > 100 ? it->first - 100 : 0;
      char buf[300];
      int got = fs_read(r, "/m", buf, sizeof buf, int64_t(at));
      ASSERT_EQ(got, int(std::min<uint64_t>(sizeof buf, size - at)));
      for (int i = 0; i < got; i++) {
        auto m = model.find(at + uint64_t(i));
        ASSERT_EQ(buf[i], m == model.end() ? 0 : m->second) << "step " << step << " at " << at + i;
      }
    }
  }
  ASSERT_EQ(fs_unlink(r, "/m"), 0);
  EXPECT_EQ(large_blocks_free(*img.store), free0);  // nothing leaked
}

TEST(LargeDir, ManyNamesFoundListedAndRemoved) {
  // The default 4096 inodes would not hold 6000 files, hence 16384.
  large_image img(1 << 16, 1 << 14);
  replica r = img.view();
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  const int count = 6000;
  auto name = [](int i) {
    std::string n = "entry-" + std::to_string(i);
    // Every fiftieth name is padded to the longest length allowed. Their numbers are even, so
    // these long names are among those removed in the first round.
    if (i % 50 == 0) n += std::string(255 - n.size(), 'L');  // names of 255 bytes
    return n;
  };
  for (int i = 0; i < count; i++) ASSERT_EQ(fs_create(r, ("/d/" + name(i)).c_str(), 0644), 0) << i;
  EXPECT_EQ(fs_create(r, ("/d/" + name(17)).c_str(), 0644), -EEXIST);
  EXPECT_EQ(fs_create(r, ("/d/" + std::string(256, 'x')).c_str(), 0644), -ENAMETOOLONG);
  struct stat st {};
  // A lookup of a name too long must say so too, and not answer that the name is absent.
  EXPECT_EQ(fs_getattr(r, ("/d/" + std::string(256, 'x')).c_str(), &st), -ENAMETOOLONG);
  for (int i = 0; i < count; i += 7) ASSERT_EQ(fs_getattr(r, ("/d/" + name(i)).c_str(), &st), 0) << i;
  for (int i = 0; i < count; i += 2) ASSERT_EQ(fs_unlink(r, ("/d/" + name(i)).c_str()), 0) << i;
  std::set<std::string> listed;
  // The listing callback has no captures, so it converts to the plain function pointer fs_readdir
  // takes; the set travels through buf. Returning 0 asks for the next entry.
  auto fill = [](void* buf, const char* n, const struct stat*, off_t) {
    static_cast<std::set<std::string>*>(buf)->insert(n);
    return 0;
  };
  ASSERT_EQ(fs_readdir(r, "/d", &listed, fill), 0);
  // The 3000 odd-numbered names remain, with "." and ".." beside them, which makes 3002. A name
  // listed twice would not show in a set, but one lost or kept wrongly would.
  EXPECT_EQ(listed.size(), size_t(count / 2 + 2));
  for (int i = 0; i < count; i++) {
    EXPECT_EQ(listed.count(name(i)), size_t(i % 2)) << i;
    EXPECT_EQ(fs_getattr(r, ("/d/" + name(i)).c_str(), &st), i % 2 ? 0 : -ENOENT) << i;
  }
  EXPECT_EQ(fs_rmdir(r, "/d"), -ENOTEMPTY);
  for (int i = 1; i < count; i += 2) ASSERT_EQ(fs_unlink(r, ("/d/" + name(i)).c_str()), 0);
  EXPECT_EQ(fs_rmdir(r, "/d"), 0);
  // The root alone is left in use, so the 6000 files and /d have all given their inodes back.
  EXPECT_EQ(large_inodes_free(*img.store), img.store->inodes.count - 1);
}

TEST(LargeOps, NamesLinksAndRename) {
  large_image img;
  replica r = img.view();
  struct stat st {};
  ASSERT_EQ(fs_mkdir(r, "/a", 0755), 0);
  ASSERT_EQ(fs_mkdir(r, "/b", 0755), 0);
  ASSERT_EQ(fs_create(r, "/a/f", 0600), 0);
  ASSERT_EQ(fs_write(r, "/a/f", "one", 3, 0), 3);
  ASSERT_EQ(fs_create(r, "/a/g", 0600), 0);
  ASSERT_EQ(fs_write(r, "/a/g", "two", 3, 0), 3);
  ASSERT_EQ(fs_link(r, "/a/f", "/b/hard"), 0);
  ASSERT_EQ(fs_getattr(r, "/a/f", &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(fs_symlink(r, "../a/f", "/b/sym"), 0);
  char target[64];
  // Success is 0 and not a length, and the target is ended by a zero byte, so it can be compared
  // as a C string.
  ASSERT_EQ(fs_readlink(r, "/b/sym", target, sizeof target), 0);
  EXPECT_STREQ(target, "../a/f");
  ASSERT_EQ(fs_mknod(r, "/b/fifo", S_IFIFO | 0644, 0), 0);
  ASSERT_EQ(fs_mknod(r, "/b/chr", S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(fs_getattr(r, "/b/chr", &st), 0);
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  // rename(2) without any option: over an existing file, and of a directory.
  struct {
    const char *from, *to;
    int answer;
  } renames[] = {
      {"/a/g", "/a/f", 0},  // replaces f (whose other link stays)
      {"/a", "/a/inner", -EINVAL},
      {"/b", "/a", -ENOTEMPTY},
      {"/a/f", "/b", -EISDIR},
      {"/b", "/b/fifo", -EINVAL},  // into itself comes first, as on Linux
      {"/a", "/b/fifo", -ENOTDIR},
      {"/missing", "/x", -ENOENT},
      {"/b/hard", "/b/hard", 0},
      {"/a", "/b/moved", 0},
  };
  // The rows run in order on one tree, and later ones rest on earlier ones. After the first, /a
  // still holds f, so /b cannot replace it (-ENOTEMPTY); the refused rows must change nothing, or
  // the last, which moves /a into /b, and the checks after it would fail.
  for (auto& c : renames) EXPECT_EQ(fs_rename(r, c.from, c.to), c.answer) << c.from << " " << c.to;
  char buf[8] = {};
  ASSERT_EQ(fs_read(r, "/b/moved/f", buf, 8, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "two");
  ASSERT_EQ(fs_getattr(r, "/b/hard", &st), 0);
  // /a/f and /b/hard were one inode with two links. The first rename took the name /a/f from it,
  // leaving one.
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(fs_getattr(r, "/b", &st), 0);
  EXPECT_EQ(st.st_nlink, 3u);  // "." , its entry, and moved's ".."
  ASSERT_EQ(fs_getattr(r, "/", &st), 0);
  // Two links of its own and the ".." of /b. /a no longer counts here since it moved into /b.
  EXPECT_EQ(st.st_nlink, 3u);
  // A directory renamed over an empty one.
  ASSERT_EQ(fs_mkdir(r, "/empty", 0755), 0);
  ASSERT_EQ(fs_rename(r, "/b/moved", "/empty"), 0);
  ASSERT_EQ(fs_getattr(r, "/empty/f", &st), 0);
  ASSERT_EQ(fs_getattr(r, "/b", &st), 0);
  // The moved directory's ".." now points to the root, so /b falls back from 3 to 2.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(fs_unlink(r, "/empty"), -EISDIR);
  EXPECT_EQ(fs_rmdir(r, "/"), -EBUSY);
}

TEST(LargeOps, TimesWithNanosecondsAndPast2106) {
  large_image img;
  replica r = img.view();
  ASSERT_EQ(fs_create(r, "/t", 0644), 0);
  struct {
    int64_t sec;
    long nsec;
  } times[] = {{1, 123456789}, {int64_t(1) << 33, 999999999}, {-86400, 5}, {4102444800, 0}};
  // The modification time is set one second after the access time, so a mix-up of the two would
  // show. The rows include a time before 1970, kept as a negative number, and 2^33, which 32 bits
  // cannot hold.
  for (auto& t : times) {
    struct timespec tv[2] = {{time_t(t.sec), t.nsec}, {time_t(t.sec + 1), t.nsec}};
    ASSERT_EQ(fs_utimens(r, "/t", tv), 0);
    struct stat st {};
    ASSERT_EQ(fs_getattr(r, "/t", &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, t.sec);
    EXPECT_EQ(st.st_atim.tv_nsec, t.nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, t.sec + 1);
    EXPECT_EQ(st.st_mtim.tv_nsec, t.nsec);
  }
  // 1000000000 nanoseconds is one more than the largest valid part of a second.
  struct timespec bad[2] = {{0, 1000000000}, {0, 0}};
  EXPECT_EQ(fs_utimens(r, "/t", bad), -EINVAL);
  // A change records the request's time with its nanoseconds.
  ops_set_context(ops_context{2000000000, 0, 0, nullptr, 42});
  ASSERT_EQ(fs_write(r, "/t", "x", 1, 0), 1);
  // The context stays in force for the operations that follow until it is replaced, so it is taken
  // away again to keep the fixed time out of later calls.
  ops_set_context(std::nullopt);
  struct stat st {};
  ASSERT_EQ(fs_getattr(r, "/t", &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 42);
}

TEST(LargeOps, ExtendedAttributes) {
  large_image img;
  replica r = img.view();
  ASSERT_EQ(fs_create(r, "/x", 0644), 0);
  ASSERT_EQ(fs_symlink(r, "x", "/l"), 0);
  struct {
    const char* name;
    const char* value;
    int flags;
    int answer;
  } sets[] = {
      {"user.one", "1", 0, 0},
      {"trusted.two", "22", 0, 0},
      {"security.selinux", "ctx", 0, 0},
      {"user.one", "111", XATTR_CREATE, -EEXIST},
      {"user.absent", "v", XATTR_REPLACE, -ENODATA},
      {"user.one", "one", XATTR_REPLACE, 0},
      {"system.posix_acl_access", "\2\0\0\0", 0, -EOPNOTSUPP},  // ACLs are refused
      {"other.name", "v", 0, -EOPNOTSUPP},
      {"user.", "v", 0, -ERANGE},
  };
  // The rows build on each other: user.one exists when XATTR_CREATE is tried, so it is refused,
  // and XATTR_REPLACE then succeeds and leaves "one", which is read back below.
  for (auto& c : sets)
    EXPECT_EQ(fs_setxattr(r, "/x", c.name, c.value, strlen(c.value), c.flags), c.answer) << c.name;
  // User attributes are refused on a symbolic link, while the trusted namespace is accepted there.
  // Both calls act on the link itself, not on /x.
  EXPECT_EQ(fs_setxattr(r, "/l", "user.one", "1", 1, 0), -EPERM);  // not on a link
  EXPECT_EQ(fs_setxattr(r, "/l", "trusted.t", "1", 1, 0), 0);
  char buf[256];
  // A size of 0 asks for the length and writes nothing. A buffer that is too small, as in the next
  // call, gets -ERANGE and not a shortened value.
  EXPECT_EQ(fs_getxattr(r, "/x", "user.one", buf, 0), 3);
  EXPECT_EQ(fs_getxattr(r, "/x", "user.one", buf, 2), -ERANGE);
  ASSERT_EQ(fs_getxattr(r, "/x", "user.one", buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "one");
  EXPECT_EQ(fs_getxattr(r, "/x", "user.absent", buf, sizeof buf), -ENODATA);
  EXPECT_EQ(fs_getxattr(r, "/x", "system.posix_acl_access", buf, sizeof buf), -EOPNOTSUPP);
  int n = fs_listxattr(r, "/x", buf, sizeof buf);
  // A failed call gives a negative number, which as a size would be enormous; taking at least 0
  // turns it into an empty text and a plain mismatch. The names come with their ending zeros: 9 +
  // 12 + 17 = 38 bytes.
  EXPECT_EQ(std::string(buf, size_t(std::max(n, 0))),
            std::string("user.one\0trusted.two\0security.selinux\0", 38));
  EXPECT_EQ(fs_listxattr(r, "/x", buf, 0), 38);
  EXPECT_EQ(fs_removexattr(r, "/x", "trusted.two"), 0);
  EXPECT_EQ(fs_removexattr(r, "/x", "trusted.two"), -ENODATA);
  // What one file's attributes may take together.
  std::string big(4050, 'v');
  // The attributes of a file share one block of 4096 bytes, and user.one and security.selinux are
  // already in it. 4050 bytes more do not fit beside them, 3900 do.
  EXPECT_EQ(fs_setxattr(r, "/x", "user.big", big.data(), big.size(), 0), -ENOSPC);
  EXPECT_EQ(fs_setxattr(r, "/x", "user.big", big.data(), 3900, 0), 0);
  ASSERT_EQ(fs_getxattr(r, "/x", "user.big", buf, 0), 3900);
  // The attribute block goes with the file.
  uint64_t before = large_blocks_free(*img.store);
  ASSERT_EQ(fs_unlink(r, "/x"), 0);
  // /x has no content, so the one block that comes back is its attribute block.
  EXPECT_EQ(large_blocks_free(*img.store), before + 1);
}

TEST(LargeOps, FallocateAndDamage) {
  // A small image of 1024 blocks, so that running out of space needs no large allocation.
  large_image img(1024, 64);
  replica r = img.view();
  ASSERT_EQ(fs_create(r, "/f", 0644), 0);
  struct stat st {};
  ASSERT_EQ(fs_fallocate(r, "/f", 0, 0, 10000), 0);
  ASSERT_EQ(fs_getattr(r, "/f", &st), 0);
  EXPECT_EQ(st.st_size, 10000);
  // 10000 bytes reach into a third block, and 3 blocks are 24 units of 512 bytes.
  EXPECT_EQ(st.st_blocks, 3 * 8);
  ASSERT_EQ(fs_fallocate(r, "/f", FALLOC_FL_KEEP_SIZE, 10000, 8192), 0);
  ASSERT_EQ(fs_getattr(r, "/f", &st), 0);
  EXPECT_EQ(st.st_size, 10000);
  // The range 10000 to 18191 touches blocks 2, 3 and 4. Block 2 is there already, so two are
  // added, while KEEP_SIZE leaves the size at 10000.
  EXPECT_EQ(st.st_blocks, 5 * 8);
  EXPECT_EQ(fs_fallocate(r, "/f", FALLOC_FL_ZERO_RANGE, 0, 10), -EOPNOTSUPP);
  // Punching a hole is accepted only together with FALLOC_FL_KEEP_SIZE.
  EXPECT_EQ(fs_fallocate(r, "/f", FALLOC_FL_PUNCH_HOLE, 0, 10), -EOPNOTSUPP);
  EXPECT_EQ(fs_fallocate(r, "/f", 0, 0, 0), -EINVAL);
  // Out of blocks: a far too large allocation answers ENOSPC.
  EXPECT_EQ(fs_fallocate(r, "/f", 0, 0, int64_t(1) << 30), -ENOSPC);
  // Clears the file whatever the refused allocation left in it, so the next write finds room and
  // builds a new index tree.
  EXPECT_EQ(fs_truncate(r, "/f", 0), 0);
  // An index block of the wrong kind is damage: -5, never a crash.
  ASSERT_EQ(fs_write(r, "/f", "abc", 3, int64_t(1) << 20), 3);
  large_inode n;
  int32_t ino;
  ASSERT_EQ(fs_inode_of(r, "/f", &ino), 0);
  ASSERT_TRUE(large_inode_get(*img.store, uint64_t(ino), n));
  // The write at 1 MiB lies in block 256 of the file, past what the record names directly. Were
  // the depth 0, root[0] would be a content block and overwriting it would damage no index.
  ASSERT_GE(n.depth, 1u);
  large_block junk{};
  ASSERT_TRUE(large_write(*img.store, n.root[0], junk.data()));
  char buf[4];
  EXPECT_EQ(fs_read(r, "/f", buf, 3, int64_t(1) << 20), -EIO);
}

// The checker of the format: a clean image, then each kind of damage (support/large_damage.h,
// which the damage suite makes through a mount too) and what it says.
TEST(LargeCheck, EachDamageIsTold) {
  for (const large_damage_kind& c : large_damage_kinds()) {
    SCOPED_TRACE(c.name);
    // Every damage gets an image of its own, so none can hide or cause the problems of another.
    large_image img;
    replica r = img.view();
    ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
    ASSERT_EQ(fs_create(r, "/d/f", 0644), 0);
    ASSERT_EQ(fs_write(r, "/d/f", "abc", 3, int64_t(1) << 30), 3);
    ASSERT_EQ(fs_link(r, "/d/f", "/g"), 0);
    ASSERT_EQ(fs_setxattr(r, "/g", "user.a", "b", 1, 0), 0);
    ASSERT_EQ(fs_symlink(r, "d/f", "/l"), 0);
    ASSERT_EQ(fs_mknod(r, "/p", S_IFIFO | 0644, 0), 0);
    // The checker opens the file by its path while the store is still open, so this also depends
    // on the operations having written their changes. A clean result first means that what is told
    // later comes from the damage.
    check_report clean = check_large_image(img.path);
    ASSERT_EQ(clean.status, 0) << (clean.problems.empty() ? clean.error : clean.problems[0]);
    EXPECT_EQ(clean.inodes_used, 5u);  // the root, d, f (named twice), l, p
    EXPECT_EQ(clean.special_files, 1u);
    int32_t f;
    ASSERT_EQ(fs_inode_of(r, "/d/f", &f), 0);
    large_inode n;
    ASSERT_TRUE(large_inode_get(*img.store, uint64_t(f), n));
    c.make(*img.store, uint64_t(f), n);
    check_report got = check_large_image(img.path);
    // No text means that the damage leaves the file no longer recognizable as an image, so there
    // is no list of problems to search.
    if (!c.says) {
      EXPECT_EQ(got.status, check_not_image);
      continue;
    }
    EXPECT_EQ(got.status, check_inconsistent);
    bool found = false;
    // One damage may lead to several problems, so the expected text may stand in any of them.
    for (auto& p : got.problems) found = found || p.find(c.says) != std::string::npos;
    EXPECT_TRUE(found) << (got.problems.empty() ? "no problem told" : got.problems[0]);
  }
}

// Two images' trees compared: alike, then a content, a name, an attribute and a link target
// that differ.  A directory whose entries differ has its own line (its listing is disputed), and
// a link's target differs whole (a readlink reads no byte range), as in the seed's comparison.
TEST(LargeCheck, TreesCompared) {
  large_image one, two;
  for (large_image* i : {&one, &two}) {
    replica r = i->view();
    // Both images get the same fixed time, so times taken from the clock cannot make the trees
    // differ.
    ops_set_context(ops_context{1000, 0, 0, nullptr, 5});
    ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
    ASSERT_EQ(fs_create(r, "/d/f", 0644), 0);
    ASSERT_EQ(fs_write(r, "/d/f", "abcdef", 6, 9000), 6);
    ASSERT_EQ(fs_create(r, "/g", 0644), 0);
    ASSERT_EQ(fs_symlink(r, i == &one ? "d/f" : "d/x", "/l"), 0);
    ops_set_context(std::nullopt);
  }
  compare_report first_link = compare_large_images(one.path, two.path);
  ASSERT_EQ(first_link.differences.size(), 1u) << first_link.tree_difference;
  EXPECT_EQ(first_link.differences[0].kind, difference_kind::whole);
  EXPECT_EQ(first_link.tree_difference, "/l: the link targets differ");
  {
    replica r = two.view();
    ASSERT_EQ(fs_unlink(r, "/l"), 0);
    ops_set_context(ops_context{1000, 0, 0, nullptr, 5});
    ASSERT_EQ(fs_symlink(r, "d/f", "/l"), 0);
    ops_set_context(std::nullopt);
  }
  compare_report same = compare_large_images(one.path, two.path);
  EXPECT_EQ(same.status, check_clean) << same.tree_difference;
  EXPECT_TRUE(same.same_tree);
  replica r = two.view();
  ops_set_context(ops_context{1000, 0, 0, nullptr, 5});
  // Changes byte 9002 of a file of 9006 bytes. The comparison tells differences by block, cut at
  // the file's end: byte 9002 lies in the block starting at 8192, hence "bytes 8192-9005" below.
  ASSERT_EQ(fs_write(r, "/d/f", "X", 1, 9002), 1);
  ASSERT_EQ(fs_create(r, "/d/new", 0644), 0);
  ASSERT_EQ(fs_setxattr(r, "/g", "user.a", "1", 1, 0), 0);
  ops_set_context(std::nullopt);
  compare_report c = compare_large_images(one.path, two.path);
  EXPECT_EQ(c.status, check_inconsistent);
  std::vector<std::string> texts;
  for (auto& d : c.differences) texts.push_back(difference_text(d));
  // The lines come in the order of the paths. The added name gives two of them: one for the
  // listing of /d and one for the entry itself.
  EXPECT_EQ(texts, (std::vector<std::string>{"/d: its entries differ (\"new\")",
                                             "/d/f: bytes 8192-9005",
                                             "/d/new: only in the second image",
                                             "/g: extended attributes differ"}));
  EXPECT_FALSE(c.same_bytes);
}

// The tree every repair case starts from: /d/f (far content, so an index tree) linked as /g
// with an attribute, /l a symbolic link, /p a FIFO, /e an empty directory.
void repair_base(const replica& r) {
  // A fixed time and owner let an image repaired in one place be compared with a reference built
  // by separate calls.
  ops_set_context(ops_context{1000, 0, 0, nullptr, 5});
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  ASSERT_EQ(fs_create(r, "/d/f", 0644), 0);
  ASSERT_EQ(fs_write(r, "/d/f", "abc", 3, int64_t(1) << 30), 3);
  ASSERT_EQ(fs_link(r, "/d/f", "/g"), 0);
  ASSERT_EQ(fs_setxattr(r, "/g", "user.a", "b", 1, 0), 0);
  ASSERT_EQ(fs_symlink(r, "d/f", "/l"), 0);
  ASSERT_EQ(fs_mknod(r, "/p", S_IFIFO | 0644, 0), 0);
  ASSERT_EQ(fs_mkdir(r, "/e", 0755), 0);
  ops_set_context(std::nullopt);
}

// Sets the header's mark, as the first write of a change does.
void mark_header(int fd) {
  // The header is read, changed and written back, so its other fields, the generation among them,
  // stay as they were.
  header_read_result h = header_read(fd);
  ASSERT_EQ(h.state, header_state::valid);
  h.header.marked = true;
  h.header.marked_from = h.header.generation;
  ASSERT_EQ(header_write_fd(fd, h.header), 0);
}

// An ASSERT cannot be used in a function that returns a value, so a failed lookup is recorded and
// the test goes on with a number that is of no use, 2^64 - 1 if n was not set.
uint64_t inode_at(const replica& r, const char* path) {
  int32_t n = -1;
  EXPECT_EQ(fs_inode_of(r, path, &n), 0) << path;
  return uint64_t(n);
}

// Gives a copy of the record. Changes to it reach the image when the caller passes it to
// large_inode_put, and a caller that wants a cut before the record simply leaves that out.
large_inode record_of(large_store& s, uint64_t ino) {
  large_inode n;
  EXPECT_TRUE(large_inode_get(s, ino, n));
  return n;
}

// Adds an entry to directory dir and writes its record, nothing else (the first writes of a
// change that names something).
void add_entry(large_store& s, uint64_t dir, const char* name, uint64_t ino, uint32_t mode) {
  large_inode d = record_of(s, dir);
  // The entry stores the type bits of the mode moved down by 12: 8 for a regular file, 4 for a
  // directory. The call updates the copy of the directory's record, which is why it is put back
  // afterwards.
  ASSERT_EQ(large_dir_add(s, d, name, large_dir_entry{ino, uint8_t((mode & mode_type_mask) >> 12)}), 0);
  ASSERT_TRUE(large_inode_put(s, dir, d));
}

// Takes the name away and nothing more: the inode it named keeps its record, link count, blocks
// and bitmap bit, as in an unlink that got no further.
void remove_entry(large_store& s, uint64_t dir, const char* name) {
  large_inode d = record_of(s, dir);
  ASSERT_EQ(large_dir_remove(s, d, name), 0);
  ASSERT_TRUE(large_inode_put(s, dir, d));
}

// Each state a change cut short leaves, made by hand as the change's writes up to the cut (its
// bitmaps are written at its end: a cut before them drops what the store kept, large_reload),
// is mended to a clean image holding the tree of the change undone or done, as the change got;
// with the header marked where the state is only a cut change's then.
TEST(LargeRepair, EachCutStateIsMended) {
  struct cut_case {
    const char* name;
    bool marked;
    void (*cut)(large_store& s, const replica& r);
    void (*done)(const replica& r);  // the change on the reference, or none: it is undone
    const char* mend;                // a line the repair gives
  } cases[] = {
      {"a create cut before its bitmaps", true,
       [](large_store& s, const replica&) {
         // The inode's bit is set in the store's memory alone. The entry and the record are
         // written, then large_reload drops the bit, which leaves a name for an inode that is free
         // on disk.
         int64_t ino = large_alloc_inode(s);
         ASSERT_GT(ino, 0);
         large_inode n;
         n.mode = mode_reg | 0644;
         n.nlink = 1;
         add_entry(s, 0, "new", uint64_t(ino), n.mode);
         ASSERT_TRUE(large_inode_put(s, uint64_t(ino), n));
         ASSERT_TRUE(large_reload(s));
       },
       nullptr, ", which is not in use (a create cut short): the entry is removed"},
      {"a mkdir cut between the block bitmaps and the inode bitmap", true,
       [](large_store& s, const replica& r) {
         // The mkdir runs to its end and the inode's bit is then taken back and written. The
         // entry, the record and the parent's raised link count remain, so undoing it brings /e
         // from 3 links to 2.
         ASSERT_EQ(fs_mkdir(r, "/e/new", 0755), 0);
         large_free_inode(s, inode_at(r, "/e/new"));
         ASSERT_TRUE(large_sync(s));
       },
       nullptr, "link count 3 made 2"},
      {"an unlink cut before its bitmaps", false,
       [](large_store& s, const replica& r) {
         // /l must own a block, so that the cut unlink leaves both an inode and a block in use
         // without a name.
         ASSERT_GT(record_of(s, inode_at(r, "/l")).blocks, 0u);
         remove_entry(s, 0, "l");
       },
       [](const replica& r) { ASSERT_EQ(fs_unlink(r, "/l"), 0); },
       "was in use, but no entry named it: freed"},
      {"an unlink of one of two names cut before the record", false,
       [](large_store& s, const replica&) { remove_entry(s, 0, "g"); },
       [](const replica& r) { ASSERT_EQ(fs_unlink(r, "/g"), 0); }, "link count 2 made 1"},
      {"a link cut before the record", false,
       [](large_store& s, const replica& r) {
         // The new entry is the third name of the inode while its record still says 2. The repair
         // counts the names and completes the link.
         add_entry(s, inode_at(r, "/e"), "h", inode_at(r, "/d/f"), mode_reg);
       },
       [](const replica& r) { ASSERT_EQ(fs_link(r, "/d/f", "/e/h"), 0); }, "link count 2 made 3"},
      {"a directory's move cut after its new entry", false,
       [](large_store& s, const replica& r) {
         // /d is now named from the root and from /e. A directory may have one name, and the
         // root's entry is reached first, so /e/m is the one to go and the move is undone.
         add_entry(s, inode_at(r, "/e"), "m", inode_at(r, "/d"), mode_dir);
       },
       nullptr, "(a move cut short; the entry reached first is kept): the entry is removed"},
      {"a write cut before its record and bitmaps", true,
       [](large_store& s, const replica& r) {
         // The changed record stays in this copy and is not put back, and the reload drops the
         // block's bit. What remains is an index block naming a block that is free. It lies past
         // the end of the file, so the tree still equals the one before the write.
         uint64_t f = inode_at(r, "/d/f");
         large_inode n = record_of(s, f);
         large_block b;
         b.fill(9);
         // The position after the last: its index block is written, naming the new block.
         ASSERT_EQ(large_file_write(s, n, (uint64_t(1) << 30) + 4096, 4096, b.data()), 4096);
         ASSERT_TRUE(large_reload(s));
       },
       nullptr, "was named, but free in its bitmap: taken"},
      {"an addition cut between its page and the head", true,
       [](large_store& s, const replica& r) {
         ASSERT_EQ(fs_create(r, "/e/x", 0644), 0);
         large_inode e = record_of(s, inode_at(r, "/e"));
         // The create is complete, then the head alone is set back to 0 entries. The page still
         // holds x, and as the entry counts, the reference gets the create too.
         ASSERT_EQ(large_dir_set_entries(s, e, 0), 0);
         ASSERT_TRUE(large_inode_put(s, inode_at(r, "/e"), e));
       },
       [](const replica& r) { ASSERT_EQ(fs_create(r, "/e/x", 0644), 0); },
       ": its head's count 0 made 1, the entries its pages hold"},
      {"bitmaps written, not yet their descriptors", true,
       [](large_store& s, const replica&) {
         // The bitmaps are untouched and the counts beside them are shifted, by 3 too few blocks
         // and 1 inode too many. The dirty marks make large_sync write these descriptors.
         s.blocks.used[0] -= 3;
         s.blocks.desc_dirty[0] = 1;
         s.inodes.used[0] += 1;
         s.inodes.desc_dirty[0] = 1;
         ASSERT_TRUE(large_sync(s));
       },
       nullptr, ", what its bitmap holds"},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    large_image img;
    repair_base(img.view());
    large_image ref;
    repair_base(ref.view());
    ASSERT_EQ(check_large_image(img.path).status, check_clean);
    ops_set_context(ops_context{1000, 0, 0, nullptr, 5});
    // The cut change goes to one image and, if it should end up done, the whole change goes to the
    // reference under the same fixed time, so the two trees can be equal after the repair.
    c.cut(*img.store, img.view());
    if (c.done) c.done(ref.view());
    ops_set_context(std::nullopt);
    if (c.marked) mark_header(img.fd.fd);
    check_options o;
    // The option is taken from the header itself, so a case without the mark is judged by the
    // stricter rules and must be mendable even then.
    o.after_cut_change = check_header_marked(img.path);
    EXPECT_EQ(o.after_cut_change, c.marked);
    check_report before = check_large_image(img.path, o);
    EXPECT_EQ(before.status, check_inconsistent);
    // The problems must be found mendable by the check before the repair is asked, since a refusal
    // is decided from the same report.
    EXPECT_TRUE(check_mendable(before)) << before.problems.size() << " " << before.mendable_lines;
    repair_report r = check_repair(img.path, o);
    EXPECT_EQ(r.status, check_clean) << (r.after.problems.empty() ? r.refused + r.error
                                                                  : r.after.problems[0]);
    EXPECT_TRUE(r.refused.empty()) << r.refused;
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_TRUE(r.changed);
    bool said = false;
    for (const std::string& m : r.mends) said = said || m.find(c.mend) != std::string::npos;
    EXPECT_TRUE(said) << (r.mends.empty() ? "nothing mended" : r.mends[0]);
    compare_report same = compare_large_images(img.path, ref.path);
    EXPECT_TRUE(same.same_tree) << same.tree_difference;
    // The mended image serves: its files read, and new ones take no block twice.
    img.reopen();
    // A new view over the store opened again: the repair wrote to the file by its path, and the
    // first store's bitmaps would be out of date.
    replica v = img.view();
    char buf[4] = {};
    EXPECT_EQ(fs_read(v, "/d/f", buf, 3, int64_t(1) << 30), 3);
    EXPECT_STREQ(buf, "abc");
    ASSERT_EQ(fs_create(v, "/after", 0644), 0);
    // Takes new blocks from the repaired bitmaps. If a block in use had been left marked free it
    // could be handed out here, and the last check would find it named twice.
    ASSERT_EQ(fs_write(v, "/after", "xyz", 3, 70000), 3);
    EXPECT_EQ(check_large_image(img.path).status, check_clean);
  }
}

// What a cut change cannot leave is left as it is, nothing written: damage to a tree or an
// attribute block, a block named twice, a named file with no link; and the states that are a
// cut change's only with the mark, in an image without it.  A clean image is not written.
TEST(LargeRepair, OtherDamageIsLeftAndACleanImageIsNotWritten) {
  struct damage_case {
    const char* name;
    bool marked;
    void (*make)(large_store& s, const replica& r);
  } cases[] = {
      {"an index block of another kind", true,
       [](large_store& s, const replica& r) {
         // The block gets a proper tail of the directory page kind, so what is wrong is that it
         // stands where the file's tree needs an index block.
         large_block junk{};
         large_tail_set(junk.data(), large_kind_dir_page);
         ASSERT_TRUE(large_write(s, large_top_block(record_of(s, inode_at(r, "/d/f"))), junk.data()));
       }},
      {"a damaged attribute block", true,
       [](large_store& s, const replica& r) {
         large_block junk{};
         large_tail_set(junk.data(), large_kind_xattr);
         store_le32(junk.data(), 9 | 4000u << 16);
         ASSERT_TRUE(large_write(s, record_of(s, inode_at(r, "/g")).xattr, junk.data()));
       }},
      {"a block named twice", true,
       [](large_store& s, const replica& r) {
         uint64_t l = inode_at(r, "/l");
         large_inode n = record_of(s, l);
         // The second pointer repeats the first. The block count is raised to match the two
         // pointers, so that the double naming is the damage and not a wrong count as well.
         n.root[1] = n.root[0];
         n.blocks++;
         ASSERT_TRUE(large_inode_put(s, l, n));
       }},
      {"a named file with a link count of 0", true,
       [](large_store& s, const replica& r) {
         uint64_t p = inode_at(r, "/p");
         large_inode n = record_of(s, p);
         n.nlink = 0;
         ASSERT_TRUE(large_inode_put(s, p, n));
       }},
      {"a name standing twice in a directory", true,
       [](large_store& s, const replica&) {
         // The root's first entry copied behind its last, in its one bucket's page.
         large_inode root = record_of(s, 0);
         // Position 0 of the directory is its head; position 1 is the page that holds the entries.
         int64_t at = large_map(s, root, 1);
         ASSERT_GT(at, 0);
         large_block b;
         ASSERT_TRUE(large_read(s, uint64_t(at), b.data()));
         // The page starts with the number of entries and the bytes they take, two bytes each,
         // little-endian. The entries follow from byte 16.
         uint32_t count = b[0] | uint32_t(b[1]) << 8, used = b[2] | uint32_t(b[3]) << 8;
         // An entry is a fixed head and its name, whose length is byte 8 of the entry. This gives
         // the number of bytes to copy behind the last entry.
         uint32_t first = large_dir_entry_head + b[16 + 8];
         std::memmove(b.data() + 16 + used, b.data() + 16, first);
         count++;
         used += first;
         b[0] = uint8_t(count);
         b[1] = uint8_t(count >> 8);
         b[2] = uint8_t(used);
         b[3] = uint8_t(used >> 8);
         ASSERT_TRUE(large_write(s, uint64_t(at), b.data()));
         // The count in the head is raised along with the page's own. Otherwise the two would
         // disagree, which is a state a cut addition leaves and the repair mends.
         large_dir_set_entries(s, root, count);
         ASSERT_TRUE(large_inode_put(s, 0, root));
       }},
      {"a named inode free, without the mark", false,
       [](large_store& s, const replica& r) {
         // The name and record of /p stay while its bit is cleared on disk. With the mark this
         // would pass for a cut create; without it the repair must not remove the name.
         large_free_inode(s, inode_at(r, "/p"));
         ASSERT_TRUE(large_sync(s));
       }},
      {"a named block free, without the mark", false,
       [](large_store& s, const replica& r) {
         large_free_block(s, large_top_block(record_of(s, inode_at(r, "/l"))));
         ASSERT_TRUE(large_sync(s));
       }},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.name);
    large_image img;
    repair_base(img.view());
    // A leak beside the damage: mendable alone, left with it.
    ASSERT_GT(large_alloc_block(*img.store), 0);
    // Writes the bit of the block taken above, so the leak is in the file and not just in memory.
    ASSERT_TRUE(large_sync(*img.store));
    c.make(*img.store, img.view());
    if (c.marked) mark_header(img.fd.fd);
    check_options o;
    o.after_cut_change = c.marked;
    check_report before = check_large_image(img.path, o);
    ASSERT_EQ(before.status, check_inconsistent);
    EXPECT_FALSE(check_mendable(before));
    std::vector<uint8_t> bytes = read_file_bytes(img.path);
    repair_report r = check_repair(img.path, o);
    EXPECT_EQ(r.status, check_inconsistent);
    EXPECT_NE(r.refused.find("damage that the repair does not mend"), std::string::npos)
        << r.refused;
    EXPECT_TRUE(r.mends.empty());
    EXPECT_FALSE(r.changed);
    // The problems are compared whole: the leak, which could be mended alone, must still be told
    // after the refusal, since one problem that cannot be mended holds back the rest.
    EXPECT_EQ(r.after.problems, before.problems);
    EXPECT_TRUE(read_file_bytes(img.path) == bytes);
  }
  large_image img;
  repair_base(img.view());
  mark_header(img.fd.fd);
  std::vector<uint8_t> bytes = read_file_bytes(img.path);
  // The bytes would look alike even if the repair wrote the same content again, so the
  // modification time is compared as well.
  struct stat was {};
  ASSERT_EQ(stat(img.path.c_str(), &was), 0);
  check_options o;
  o.after_cut_change = true;
  repair_report r = check_repair(img.path, o);
  EXPECT_EQ(r.status, check_clean);
  EXPECT_TRUE(r.mends.empty());
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(read_file_bytes(img.path) == bytes);
  struct stat now {};
  ASSERT_EQ(stat(img.path.c_str(), &now), 0);
  EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
  EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
}

// z5fs-check --repair on a pair of the format, both holding one cut create and one cut unlink
// (image 2 a copy of image 1): both mended alike, byte for byte, to the tree without them.
TEST(LargeRepair, ProgramMendsAPairAlike) {
  large_image img;
  repair_base(img.view());
  large_image ref;
  repair_base(ref.view());
  large_store& s = *img.store;
  replica v = img.view();
  // The number is looked up before the name is removed, as the path leads nowhere afterwards.
  uint64_t link = inode_at(v, "/l");
  remove_entry(s, 0, "l");
  int64_t ino = large_alloc_inode(s);
  ASSERT_GT(ino, 0);
  add_entry(s, inode_at(v, "/e"), "new", uint64_t(ino), mode_reg);
  // Drops the bit of the inode just taken, which makes the create a cut one. The removed entry is
  // already in the file, so the unlink stays cut as well.
  ASSERT_TRUE(large_reload(s));
  mark_header(img.fd.fd);
  ASSERT_EQ(fs_unlink(ref.view(), "/l"), 0);
  std::string other = img.dir.file("image2.z5");
  // Copied after the mark is set, so image 2 carries both the damage and the mark.
  write_file_bytes(other, read_file_bytes(img.path));
  std::string out = img.dir.file("out.txt");
  auto run = [&](const std::string& args) {
    std::string command = std::string(Z5FS_CHECK_BINARY) + " " + args + " >" + out + " 2>&1";
    int rc = std::system(command.c_str());
    // The exit code is taken out of the status system() gives. A program ended by a signal gives
    // -1, which equals none of the expected codes.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  auto output = [&] {
    // Each run overwrites the output file, so this shows the last run alone.
    std::vector<uint8_t> b = read_file_bytes(out);
    return std::string(b.begin(), b.end());
  };
  // Without --repair the pair is checked and its problems are answered with 1. The repair after it
  // must therefore still find them.
  EXPECT_EQ(run(img.path + " " + other), 1) << output();
  EXPECT_EQ(run("--repair " + img.path + " " + other), 0) << output();
  for (const std::string& p : {img.path, other}) {
    EXPECT_NE(output().find(p + ": directory " + std::to_string(inode_at(v, "/e")) +
                            ", entry \"new\": named inode " + std::to_string(ino) +
                            ", which is not in use (a create cut short): the entry is removed\n"),
              std::string::npos)
        << output();
    EXPECT_NE(output().find(p + ": inode " + std::to_string(link) +
                            " was in use, but no entry named it: freed\n"),
              std::string::npos)
        << output();
    EXPECT_NE(output().find(p + ": 3 mends; clean;"), std::string::npos) << output();
    EXPECT_TRUE(check_header_marked(p));  // the next start clears the mark
  }
  EXPECT_NE(output().find("same bytes\n"), std::string::npos) << output();
  EXPECT_TRUE(read_file_bytes(img.path) == read_file_bytes(other));
  EXPECT_TRUE(compare_large_images(img.path, ref.path).same_tree);
  // Repairing again must find nothing to do, which shows that the first run left no work behind.
  EXPECT_EQ(run("--repair " + img.path + " " + other), 0) << output();
  EXPECT_NE(output().find(other + ": nothing mended; clean;"), std::string::npos) << output();
}

// z5fs-mkfs: both images made alike, what it refuses.
TEST(LargeMkfs, MakesAPairAndRefusesContent) {
  temp_dir d;
  std::string conf = d.file("z.conf");
  write_file_bytes(conf, std::vector<uint8_t>{});
  std::string text = "file1=" + d.file("one.z5") + "\nfile2=" + d.file("two.z5") + "\n";
  write_file_bytes(conf, std::vector<uint8_t>(text.begin(), text.end()));
  auto run = [&](const std::string& args) {
    std::string cmd = std::string(Z5FS_MKFS_BINARY) + " " + args + " >" + d.file("out") + " 2>&1";
    int st = system(cmd.c_str());
    auto out = read_file_bytes(d.file("out"));
    // Gives the exit code and the output, normal and error text together.
    return std::make_pair(WIFEXITED(st) ? WEXITSTATUS(st) : -1, std::string(out.begin(), out.end()));
  };
  auto [code, out] = run("--size 1T --inodes 65536 " + conf);
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("format version 3, 1 TiB each at most, 65536 inodes"), std::string::npos) << out;
  EXPECT_EQ(read_file_bytes(d.file("one.z5")), read_file_bytes(d.file("two.z5")));
  {
    scoped_fd fd(d.file("one.z5"));
    std::string why;
    auto s = large_open(fd.fd, &why);
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->super.g.inode_count, 65536u);
    // 1 TiB in blocks of 4 KiB is 2^40 / 2^12 = 2^28 blocks.
    EXPECT_EQ(s->super.g.block_count, uint64_t(1) << 28);
  }
  // Made once: a second run refuses and changes nothing.
  auto before = read_file_bytes(d.file("one.z5"));
  std::tie(code, out) = run(conf);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("is not empty: z5fs-mkfs makes new images only"), std::string::npos) << out;
  EXPECT_EQ(read_file_bytes(d.file("one.z5")), before);
  // One image of the pair there, the other missing: refused, the missing one not made.
  unlink(d.file("two.z5").c_str());
  std::tie(code, out) = run(conf);
  EXPECT_EQ(code, 1);
  EXPECT_NE(access(d.file("two.z5").c_str(), F_OK), 0);
  struct {
    const char* args;
    int code;
    const char* says;
  } bad[] = {
      {"--size 17T", 2, "the size must be at most 16 TiB"},
      {"--size 5000", 2, "the size must be a multiple of 4 KiB"},
      {"--inodes 100", 2, "the inode count must be a multiple of 16"},
      {"--inodes lots", 2, "is not a count"},
      {"--frobnicate", 2, "unknown option --frobnicate"},
      {"--help", 0, "Usage: z5fs-mkfs [--inodes N] [--size S] CONFIGFILE"},
  };
  // one.z5 is still there without its partner, a state that was refused with 1 above. The answer 2
  // therefore also shows that the options are judged before the images are looked at.
  for (auto& c : bad) {
    std::tie(code, out) = run(std::string(c.args) + " " + conf);
    EXPECT_EQ(code, c.code) << c.args;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }
}

}  // namespace
