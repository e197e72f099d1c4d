// The daemon through a real mount: start-up and its refusals, a prepared tree seen through the
// mount, repair of a damaged image, degraded start, the filling of a new image, swapped
// images, the page cache, and changes made behind the daemon while it holds its leases.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inode/inode.h"
#include "mirror/lease.h"
#include "mirror/replica.h"
#include "ops/ops.h"
#include "resolv/resolv.h"
#include "support/fixtures.h"
#include "support/image.h"
#include "support/mount.h"
#include "support/tree.h"

namespace {

using bytes = std::vector<uint8_t>;
using names = std::vector<std::string>;

constexpr uint64_t fresh_length = block_area_offset + group_bytes;
static_assert(fresh_length == 2106400);
constexpr uint32_t t_built = 1700000000;


const bytes a_txt = pattern(1000, 1);
const bytes big = pattern(100000, 2);  // four address blocks
const std::string deep = "deep\n";

uint64_t block_offset(uint64_t b) {
  return block_area_offset + (b / blocks_per_group) * group_bytes + block_bytes +
         (b % blocks_per_group) * block_bytes;
}

// Where damage is made in image 1: a file's first chain entry and a directory's entry count.
struct damage_spots {
  uint64_t a_txt_entry = 0;
  uint64_t sub_count = 0;
};

// Builds the same tree in two images through the per-replica operations, so that both hold
// the same bytes and the same time, as two images kept by the daemon do.
void make_images(const std::string& p1, const std::string& p2, damage_spots* spots = nullptr) {
  {
    replica_entry e;
    ASSERT_EQ(replica_open(p1.c_str(), e), 1);
  }
  write_file_bytes(p2, read_file_bytes(p1));  // the root's times are those of image 1
  ops_set_context(ops_context{t_built, getuid(), getgid()});
  for (const std::string& p : {p1, p2}) {
    replica_entry e;
    ASSERT_EQ(replica_open(p.c_str(), e), 1);
    replica r = e.view();
    auto write = [&](const char* path, const bytes& b) {
      ASSERT_EQ(fs_create(r, path, S_IFREG | 0644), 0) << path;
      ASSERT_EQ(fs_write(r, path, reinterpret_cast<const char*>(b.data()), uint32_t(b.size()), 0),
                int(b.size()))
          << path;
    };
    ASSERT_EQ(fs_mkdir(r, "/docs", 0755), 0);
    ASSERT_EQ(fs_mkdir(r, "/docs/sub", 0700), 0);
    write("/docs/a.txt", a_txt);
    write("/big", big);
    write("/docs/sub/deep.txt", bytes(deep.begin(), deep.end()));
    ASSERT_EQ(fs_create(r, "/empty", S_IFREG | 0600), 0);
    ASSERT_EQ(fs_link(r, "/docs/a.txt", "/docs/hard"), 0);
    ASSERT_EQ(fs_symlink(r, "docs/a.txt", "/link"), 0);
    ASSERT_EQ(fs_symlink(r, "nowhere", "/dangling"), 0);
    if (spots && p == p1) {
      inode_rec* f = inode_get(*e.inodes, resolv(*e.blocks, *e.inodes, "/docs/a.txt"));
      inode_rec* d = inode_get(*e.inodes, resolv(*e.blocks, *e.inodes, "/docs/sub"));
      ASSERT_TRUE(f && d);
      spots->a_txt_entry = block_offset(f->faddrblck);
      uint64_t first = 0;
      std::memcpy(&first, block_get(*e.blocks->store, d->faddrblck), 4);
      spots->sub_count = block_offset(first);
    }
  }
  ops_set_context(std::nullopt);
  ASSERT_EQ(read_file_bytes(p1), read_file_bytes(p2));
  set_mtime(p1, t_built, 0);
  set_mtime(p2, t_built, 0);
}

names list(const std::string& dir) {
  int err = 0;
  names out = dir_names(dir, &err);
  if (err != 0) ADD_FAILURE() << "listing " << dir << ": " << strerror(err);
  return out;
}

std::string link_text(const std::string& path) {
  char buf[256];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "(" + std::string(strerror(errno)) + ")" : std::string(buf, size_t(n));
}

// Bytes n from offset through the mount; fewer when the file ends first.
bytes read_range(const std::string& path, off_t offset, size_t n) {
  bytes b(n);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return {};
  }
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, b.data() + got, n - got, offset + off_t(got));
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fd);
  b.resize(got);
  return b;
}

bytes slice(const bytes& b, size_t from, size_t n) {
  from = std::min(from, b.size());
  return bytes(b.begin() + long(from), b.begin() + long(std::min(b.size(), from + n)));
}

// The tree make_images builds, checked through the mount.
void check_tree(const z5_mount& m) {
  EXPECT_EQ(list(m.path()), (names{"big", "dangling", "docs", "empty", "link"}));
  EXPECT_EQ(list(m.path("docs")), (names{"a.txt", "hard", "sub"}));
  EXPECT_EQ(list(m.path("docs/sub")), (names{"deep.txt"}));

  struct stat root {}, docs {}, sub {}, a {}, hard {}, bg {}, empty {}, link {}, followed {};
  ASSERT_EQ(lstat(m.path().c_str(), &root), 0);
  ASSERT_EQ(lstat(m.path("docs").c_str(), &docs), 0);
  ASSERT_EQ(lstat(m.path("docs/sub").c_str(), &sub), 0);
  ASSERT_EQ(lstat(m.path("docs/a.txt").c_str(), &a), 0);
  ASSERT_EQ(lstat(m.path("docs/hard").c_str(), &hard), 0);
  ASSERT_EQ(lstat(m.path("big").c_str(), &bg), 0);
  ASSERT_EQ(lstat(m.path("empty").c_str(), &empty), 0);
  ASSERT_EQ(lstat(m.path("link").c_str(), &link), 0);
  ASSERT_EQ(stat(m.path("link").c_str(), &followed), 0);
  EXPECT_TRUE(S_ISDIR(root.st_mode));
  EXPECT_EQ(docs.st_mode, S_IFDIR | 0755);
  EXPECT_EQ(sub.st_mode, S_IFDIR | 0700);
  EXPECT_EQ(a.st_mode, S_IFREG | 0644);
  EXPECT_EQ(empty.st_mode, S_IFREG | 0600);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(a.st_size, 1000);
  EXPECT_EQ(bg.st_size, 100000);
  EXPECT_EQ(empty.st_size, 0);
  // Inode numbers are FUSE's own (no use_ino): a hard link shows in its count and content.
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(hard.st_nlink, 2u);
  EXPECT_EQ(hard.st_size, 1000);
  EXPECT_EQ(followed.st_size, 1000);
  EXPECT_TRUE(S_ISREG(followed.st_mode));
  EXPECT_EQ(a.st_uid, getuid());
  EXPECT_EQ(a.st_mtime, time_t(t_built));

  EXPECT_EQ(link_text(m.path("link")), "docs/a.txt");
  EXPECT_EQ(link_text(m.path("dangling")), "nowhere");
  EXPECT_EQ(link_text(m.path("docs/a.txt")), "(Invalid argument)");
  EXPECT_EQ(read_range(m.path("docs/a.txt"), 0, 5000), a_txt);
  EXPECT_EQ(read_range(m.path("docs/hard"), 0, 5000), a_txt);
  EXPECT_EQ(read_range(m.path("link"), 0, 5000), a_txt);
  EXPECT_EQ(read_range(m.path("docs/sub/deep.txt"), 0, 100), bytes(deep.begin(), deep.end()));
  EXPECT_EQ(read_range(m.path("empty"), 0, 100), bytes());
  EXPECT_EQ(read_range(m.path("big"), 0, 200000), big);
  for (off_t off : {1, 511, 512, 32255, 32256, 64513, 99999, 100000, 150000}) {
    SCOPED_TRACE(testing::Message() << "offset " << off);
    EXPECT_EQ(read_range(m.path("big"), off, 777), slice(big, size_t(off), 777));
  }
  EXPECT_EQ(open(m.path("dangling").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(open(m.path("docs/nothing").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- start-up ------------------------------------------------------------------------------

TEST(start_up, too_few_words_give_the_usage_text) {
  temp_dir tmp;
  std::string config = write_config(tmp, tmp.file("1.img"), tmp.file("2.img"));
  const std::vector<std::vector<std::string>> cases = {{"z5fs"}, {"./some/z5", config}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    run_result r = run_z5fs(args, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage : " + args[0] + " <configfile> <mountpoint> [FUSE options...]\n");
  }
  EXPECT_EQ(access(tmp.file("1.img").c_str(), F_OK), -1);  // the configuration was not read
  EXPECT_EQ(access(tmp.file("2.img").c_str(), F_OK), -1);
}

TEST(start_up, refusals_end_with_status_1_before_mounting) {
  struct refusal {
    const char* name;
    std::string file1, file2;  // file1 empty: no configuration file at all
    std::string err;           // the whole report, or a part of it when not exact
    bool exact;
  };
  temp_dir tmp;
  mkdir(tmp.file("mnt").c_str(), 0755);
  const std::string same = tmp.file("same.img");
  const refusal cases[] = {
      {"missing configuration", "", "",
       "Configuration file " + tmp.file("missing.conf") +
           " cannot be opened: No such file or directory\nUnable to parse configuration file\n",
       true},
      {"one file named twice", same, same, "name the same image file", false},
      {"neither image can be opened", tmp.file("no/1.img"), "",
       "No filesystem could be brought up: nothing to mount\n", false},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = c.file1.empty() ? tmp.file("missing.conf")
                                         : write_config(tmp, c.file1, c.file2);
    run_result r = run_z5fs({"z5fs", config, tmp.file("mnt")}, tmp.file("mnt"));
    EXPECT_EQ(r.status, 1);
    if (c.exact)
      EXPECT_EQ(r.err, c.err);
    else
      EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_FALSE(is_fuse_mount(tmp.file("mnt")));
  }
  EXPECT_EQ(list(tmp.path), (names{"mnt", "z5fs.conf"}));  // nothing made, nothing left
}

TEST(mount, two_new_images_are_made_alike_and_unmount_ends_the_daemon) {
  temp_dir tmp;
  z5_mount m(tmp);
  ASSERT_TRUE(m.start());
  EXPECT_EQ(file_length(m.image1), fresh_length);
  EXPECT_EQ(file_length(m.image2), fresh_length);
  EXPECT_EQ(list(m.path()), names{});
  struct stat st {};
  EXPECT_EQ(stat(m.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_FALSE(is_fuse_mount(m.mount_point));
  EXPECT_FALSE(contains(m.log(), "one image only")) << m.log();
  EXPECT_EQ(read_file_bytes(m.image1), read_file_bytes(m.image2));
}

// ---- a prepared tree ---------------------------------------------------------------------

TEST(mount, prepared_tree_is_listed_stated_read_and_its_links_followed) {
  temp_dir tmp;
  z5_mount m(tmp);
  make_images(m.image1, m.image2);
  ASSERT_TRUE(m.start());
  check_tree(m);
  EXPECT_EQ(m.unmount(), 0);
  // Queries kept both images alike, access times included: nothing had to be copied.
  EXPECT_EQ(m.copies(), 0);
  EXPECT_EQ(read_file_bytes(m.image1), read_file_bytes(m.image2));
}

TEST(mount, swapped_images_show_the_same_tree) {
  temp_dir tmp;
  z5_mount m(tmp);
  make_images(m.image1, m.image2);
  m.config = write_config(tmp, m.image2, m.image1, "swapped.conf");
  ASSERT_TRUE(m.start());
  check_tree(m);
  EXPECT_EQ(m.unmount(), 0);
}

TEST(mount, query_that_image_1_fails_is_answered_by_image_2_which_repairs_it) {
  struct damage {
    const char* name;
    uint64_t damage_spots::*at;
    bytes with;
    std::function<void(const z5_mount&)> query;
  };
  const damage cases[] = {
      {"file chain entry zeroed", &damage_spots::a_txt_entry, bytes(8, 0),
       [](const z5_mount& m) { EXPECT_EQ(read_range(m.path("docs/a.txt"), 0, 5000), a_txt); }},
      {"directory count too large", &damage_spots::sub_count, {0xff, 0xff, 0xff, 0x7f},
       [](const z5_mount& m) { EXPECT_EQ(list(m.path("docs/sub")), names{"deep.txt"}); }},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir tmp;
    z5_mount m(tmp);
    damage_spots spots;
    make_images(m.image1, m.image2, &spots);
    ASSERT_TRUE(m.start());
    // Damage made behind the daemon's back; the image keeps its modification time, so the
    // comparison before the request sees nothing to copy.
    timespec before = mtime_of(m.image1);
    write_at(m.image1, spots.*c.at, c.with);
    set_mtime(m.image1, before.tv_sec, before.tv_nsec);
    ASSERT_NE(read_file_bytes(m.image1), read_file_bytes(m.image2));
    c.query(m);
    // Image 2 records the query's access time on its worker: an fsync waits for it.
    settle_images(m);
    EXPECT_EQ(read_file_bytes(m.image1), read_file_bytes(m.image2));
    check_tree(m);
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(m.copies(), 1);
    EXPECT_EQ(read_file_bytes(m.image1), read_file_bytes(m.image2));
  }
}

// ---- one image --------------------------------------------------------------------------------

TEST(mount, start_on_one_image_serves_the_other) {
  struct degraded {
    const char* name;
    int lost;          // 0: image 1, 1: image 2
    bool not_image;    // a file that is not an image; else a path that cannot be opened
  };
  const degraded cases[] = {
      {"image 1 cannot be opened", 0, false},
      {"image 2 cannot be opened", 1, false},
      {"image 1 is not an image", 0, true},
      {"image 2 is not an image", 1, true},
  };
  for (const degraded& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir tmp;
    z5_mount m(tmp);
    make_images(m.image1, m.image2);
    std::string& lost = c.lost == 0 ? m.image1 : m.image2;
    bytes junk;
    if (c.not_image) {
      write_not_an_image(lost);
      junk = read_file_bytes(lost);
    } else {
      lost = tmp.file("no/such/folder/x.img");
    }
    ASSERT_TRUE(m.start());
    check_tree(m);
    // Changes go to the image that is up, and stay readable.
    EXPECT_EQ(shell("printf hello > " + m.path("new.txt")), 0);
    EXPECT_EQ(read_range(m.path("new.txt"), 0, 100), (bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(m.unmount(), 0);
    std::string log = m.log();
    EXPECT_TRUE(contains(log, c.not_image ? lost + " (the " + (c.lost == 0 ? "first" : "second") +
                                                " image) is not a z5fs image"
                                          : std::string("Unable to initialize ") +
                                                (c.lost == 0 ? "first" : "second") +
                                                " filesystem\n"))
        << log;
    EXPECT_TRUE(contains(log, std::string("Running on one image only: the ") +
                                  (c.lost == 0 ? "first" : "second") + " image"))
        << log;
    EXPECT_EQ(m.copies(), 0);
    if (c.not_image)
      EXPECT_EQ(read_file_bytes(lost), junk);
    else
      EXPECT_EQ(access(tmp.file("no").c_str(), F_OK), -1);
  }
}

TEST(mount, new_image_is_filled_from_the_existing_one) {
  for (int lost = 0; lost < 2; lost++) {
    SCOPED_TRACE(testing::Message() << "image " << lost + 1 << " made anew");
    temp_dir tmp;
    z5_mount m(tmp);
    make_images(m.image1, m.image2);
    // The surviving image stays one group long, as long as a new one: the length rule alone
    // would not protect it.
    ASSERT_EQ(file_length(m.image1), fresh_length);
    unlink((lost == 0 ? m.image1 : m.image2).c_str());
    ASSERT_TRUE(m.start());
    check_tree(m);
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(read_file_bytes(m.image1), read_file_bytes(m.image2));
    EXPECT_FALSE(contains(m.log(), "one image only")) << m.log();
  }
}

// ---- pages kept across opens ----------------------------------------------------------------

// How many of the file's pages the kernel holds right after an open (the open made here decides
// whether the pages held before it are kept).
size_t resident_pages(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return 0;
  }
  struct stat st {};
  fstat(fd, &st);
  size_t page = size_t(sysconf(_SC_PAGESIZE)), n = (size_t(st.st_size) + page - 1) / page;
  size_t held = 0;
  void* map = n ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (map != MAP_FAILED) {
    std::vector<unsigned char> in(n);
    if (mincore(map, size_t(st.st_size), in.data()) == 0)
      for (unsigned char c : in) held += c & 1;
    else
      ADD_FAILURE() << "mincore: " << strerror(errno);
    munmap(map, size_t(st.st_size));
  } else if (n) {
    ADD_FAILURE() << "mmap " << path << ": " << strerror(errno);
  }
  close(fd);
  return held;
}

bool put_file(const std::string& path, const bytes& b) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, b.data(), b.size()) == ssize_t(b.size());
  return close(fd) == 0 && ok;
}

// A 4 KiB content of 16-byte markers, so that its bytes can be found in an image file.
const std::string marker = "z5-cache-marker!", changed = "z5-cache-CHANGED";
const bytes marked = [] {
  bytes b;
  for (int i = 0; i < 256; i++) b.insert(b.end(), marker.begin(), marker.end());
  return b;
}();
const bytes marked_changed = [] {
  bytes b;
  for (int i = 0; i < 256; i++) b.insert(b.end(), changed.begin(), changed.end());
  return b;
}();

// Rewrites every marker in an image file, as a change made behind the daemon's back.
void rewrite_markers(const std::string& image) {
  bytes b = read_file_bytes(image);
  size_t found = 0;
  for (auto it = b.begin();
       (it = std::search(it, b.end(), marker.begin(), marker.end())) != b.end(); found++)
    it = std::copy(changed.begin(), changed.end(), it);
  EXPECT_EQ(found, 256u) << image;
  write_file_bytes(image, b);
}

// Both images' markers rewritten behind the daemon, with one time on both, as two images
// changed alike hold: nothing to copy.
void rewrite_both_images(const z5_mount& m) {
  rewrite_markers(m.image1);
  rewrite_markers(m.image2);
  timespec t = mtime_of(m.image1);
  set_mtime(m.image2, t.tv_sec, t.tv_nsec);
}

TEST(page_cache, unchanged_file_keeps_its_pages_across_opens) {
  temp_dir tmp;
  z5_mount m(tmp);
  ASSERT_TRUE(m.start());
  const bytes b = pattern(64 * 1024, 5);
  ASSERT_TRUE(put_file(m.path("f"), b));
  EXPECT_EQ(read_range(m.path("f"), 0, b.size()), b);  // the open after the write drops pages
  EXPECT_EQ(read_range(m.path("f"), 0, b.size()), b);
  EXPECT_EQ(resident_pages(m.path("f")), b.size() / size_t(sysconf(_SC_PAGESIZE)));
  // Writes through the name itself go into the pages it holds.
  ASSERT_TRUE(put_file(m.path("f"), marked));
  EXPECT_EQ(read_range(m.path("f"), 0, 100000), marked);
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(m.copies(), 0);
}

TEST(page_cache, change_the_name_did_not_see_drops_its_pages) {
  struct change {
    const char* name;
    std::function<void(const z5_mount&)> make;
    long copies;
  };
  const change cases[] = {
      {"write through another name of the inode",
       [](const z5_mount& m) {
         int fd = open(m.path("b").c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(pwrite(fd, marked_changed.data(), marked_changed.size(), 0),
                   ssize_t(marked_changed.size()));
         close(fd);
       },
       0},
      {"truncation and write through another name",
       [](const z5_mount& m) { ASSERT_TRUE(put_file(m.path("b"), marked_changed)); }, 0},
      {"both images changed behind the daemon", rewrite_both_images, 0},
      {"image 1 lost and repaired from a changed image 2",
       [](const z5_mount& m) {
         rewrite_markers(m.image2);
         ASSERT_EQ(truncate(m.image1.c_str(), 0), 0);
       },
       1},
  };
  for (const change& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir tmp;
    z5_mount m(tmp);
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(put_file(m.path("a"), marked));
    ASSERT_EQ(link(m.path("a").c_str(), m.path("b").c_str()), 0);
    EXPECT_EQ(read_range(m.path("a"), 0, 8192), marked);
    EXPECT_EQ(read_range(m.path("a"), 0, 8192), marked);
    ASSERT_EQ(resident_pages(m.path("a")), 1u);  // held, and kept by an open
    settle_images(m);  // image 2 holds the writes before it is changed behind the daemon
    c.make(m);
    EXPECT_EQ(read_range(m.path("a"), 0, 8192), marked_changed);
    EXPECT_EQ(read_range(m.path("b"), 0, 8192), marked_changed);
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(m.copies(), c.copies);
    EXPECT_EQ(read_file_bytes(m.image1), read_file_bytes(m.image2));
  }
}

// Whether the daemon holds a lease on the file at path: /proc/locks lists it with its pid and
// the file's inode number.
bool lease_on(pid_t daemon, const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::string pid = " " + std::to_string(daemon) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find(" LEASE ") != std::string::npos && line.find(pid) != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  return false;
}

// Whether the daemon takes leases on files in the folder at path.
bool leases_taken_in(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool taken = lease_fs(fd);
  close(fd);
  return taken;
}

TEST(leases, changes_made_while_the_daemon_holds_its_leases_are_seen) {
  struct change {
    const char* name;
    std::function<void(const z5_mount&)> make;
    const bytes& after;  // what the file reads after the change
    long copies;
  };
  const change cases[] = {
      {"both images rewritten through outside opens", rewrite_both_images, marked_changed, 0},
      {"image 1 cut to nothing by its path",
       [](const z5_mount& m) { ASSERT_EQ(truncate(m.image1.c_str(), 0), 0); }, marked, 1},
      {"image 1 deleted",
       [](const z5_mount& m) { ASSERT_EQ(unlink(m.image1.c_str()), 0); }, marked, 1},
      {"image 2 given other bits (no byte changed)",
       [](const z5_mount& m) { ASSERT_EQ(chmod(m.image2.c_str(), 0600), 0); }, marked, 0},
      {"image 1 opened without blocking, then read",
       [](const z5_mount& m) {
         // The open is refused while the lease is let go; a blocking open then goes through
         // at once instead of waiting for the kernel's 45 s.
         int fd = open(m.image1.c_str(), O_RDONLY | O_NONBLOCK);
         if (fd >= 0) close(fd);
         EXPECT_TRUE(fd < 0 && errno == EWOULDBLOCK) << fd;
         auto begun = std::chrono::steady_clock::now();
         EXPECT_EQ(read_file_bytes(m.image1), read_file_bytes(m.image2));
         EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
       },
       marked, 0},
  };
  for (const change& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir tmp;
    z5_mount m(tmp);
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(put_file(m.path("a"), marked));
    EXPECT_EQ(read_range(m.path("a"), 0, 8192), marked);
    if (!leases_taken_in(tmp.path)) GTEST_SKIP() << "leases are taken only on local filesystems";
    // Image 2 holds the writes before it is changed behind the daemon, and its worker, which
    // takes its lease as it carries them out, has done so.
    settle_images(m);
    ASSERT_TRUE(lease_on(m.daemon_pid(), m.image1));
    ASSERT_TRUE(lease_on(m.daemon_pid(), m.image2));
    c.make(m);
    EXPECT_EQ(read_range(m.path("a"), 0, 100000), c.after);
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(m.copies(), c.copies);
    EXPECT_EQ(read_file_bytes(m.image1), read_file_bytes(m.image2));
  }
}

}  // namespace
