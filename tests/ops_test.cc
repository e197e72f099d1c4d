// Per-replica operations: queries and the stat record, name operations, content and
// attribute changes, and their answers on damaged images.
#include "ops/ops.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block/block.h"
#include "dir/dir.h"
#include "file/file.h"
#include "inode/inode.h"
#include "resolv/resolv.h"
#include "support/fixtures.h"
#include "support/image.h"

namespace {

using bytes = std::vector<uint8_t>;
using op_fn = std::function<int(const char*)>;

constexpr uint32_t t0 = 1700000000;  // "now" of the requests made by the fixture
constexpr uid_t caller_uid = 1234;
constexpr gid_t caller_gid = 5678;
constexpr uint32_t free_block = 4000;  // a block of group 0 that a small image never hands out

// Names and inode numbers (-1 for no stat record) that a listing offered.
struct listing {
  // The two vectors run in parallel: names[i] and inos[i] come from the same callback call, so
  // they stay the same length and can be compared entry by entry.
  std::vector<std::string> names;
  std::vector<int64_t> inos;
};

// The callback handed to fs_readdir, with buf pointing at the listing to fill. It keeps st_ino as
// reported, which is one more than the inode number, so the root shows as 1. A null st is recorded
// as -1, a value no stat record here gives. The offset is ignored.
int collect(void* buf, const char* name, const struct stat* st, off_t) {
  auto* l = static_cast<listing*>(buf);
  l->names.push_back(name);
  l->inos.push_back(st ? int64_t(st->st_ino) : -1);
  return 0;
}


// One replica on a fresh image, brought up as start-up does, with a fixed request context.
struct ops_test : ::testing::Test {
  temp_dir tmp;
  int fd = -1;
  // inodes and blocks own the two open handles, while r holds only plain pointers into them. r
  // must therefore not be used once TearDown has reset either one.
  std::unique_ptr<inode_table> inodes;
  std::unique_ptr<block_handle> blocks;
  replica r{};

  // A fatal failure in here makes the test framework skip the test body but still run TearDown,
  // which therefore has to cope with a descriptor of -1 and with empty pointers.
  void SetUp() override {
    fd = open(tmp.file("image").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_TRUE(bring_up_replica(fd, inodes, blocks));
    r = replica{blocks.get(), inodes.get()};
    at(t0);
  }
  void TearDown() override {
    // The request context is shared by the whole process and outlives the fixture. Clearing it
    // keeps a later test from running with this test's time and identity.
    ops_set_context(std::nullopt);
    // The handles are released before the descriptor they were brought up on is closed.
    blocks.reset();
    inodes.reset();
    if (fd >= 0) close(fd);
  }

  // Changes only the time and keeps the caller's uid and gid. Tests move the clock forward before
  // an operation so that a time it writes differs from those written while setting up.
  void at(uint32_t now) { ops_set_context(ops_context{now, caller_uid, caller_gid}); }
  // Gives the table's own number, counted from 0 for the root, and not the st_ino that callers
  // see. A name that does not exist gives resolv_none, and failures are negative, so tests that
  // expect a missing name compare the result directly.
  int32_t ino(const char* path) { return resolv(*blocks, *inodes, path); }
  // Returns a reference into the live inode table, so a test can both damage a record through it
  // and watch it change across later operations. A path that names no inode records a failure and
  // yields a shared dummy, which keeps the reference valid. Copy the record if its old values are
  // needed later.
  inode_rec& rec(const char* path) {
    inode_rec* p = inode_get(*inodes, ino(path));
    EXPECT_NE(p, nullptr) << path;
    static inode_rec none{};
    return p ? *p : none;
  }
  // A regular file holding b.
  void put(const char* path, const bytes& b) {
    // A failed ASSERT leaves only this helper and not the calling test, which then carries on with
    // an absent or empty file.
    ASSERT_EQ(fs_create(r, path, S_IFREG | 0644), 0) << path;
    // An empty file is left exactly as creation made it. Even a write of no bytes would move its
    // change time.
    if (b.empty()) return;
    ASSERT_EQ(fs_write(r, path, reinterpret_cast<const char*>(b.data()), uint32_t(b.size()), 0),
              int(b.size()));
  }
  // Asks for 16 bytes more than the recorded size, so a read that ran past the end would give a
  // longer vector and fail the caller's comparison. A read that returns bytes also sets the access
  // time, so calling this disturbs atime.
  bytes read_all(const char* path) {
    bytes b(rec(path).size + 16);
    int n = fs_read(r, path, reinterpret_cast<char*>(b.data()), uint32_t(b.size()), 0);
    EXPECT_GE(n, 0) << path;
    b.resize(n < 0 ? 0 : size_t(n));
    return b;
  }
  // The count includes the root. Tests take it before and after an operation to prove that a
  // refused request left no inode behind, or that a removal gave one back.
  int inodes_in_use() {
    int n = 0;
    for (int i = 0; i < inode_count; i++) n += inode_isused(*inodes, i) ? 1 : 0;
    return n;
  }
  // Counts the numbers for which block_get gives a pointer, since a block not in use gives null.
  // The range comes from the store's known length, so groups added when the image grows are
  // scanned as well.
  int blocks_in_use() {
    const block_store& s = *blocks->store;
    uint32_t groups = uint32_t((s.known_length - block_area_offset) / group_bytes);
    int n = 0;
    for (uint32_t b = 0; b < groups * blocks_per_group; b++)
      n += block_get(*blocks->store, b) ? 1 : 0;
    return n;
  }
  // The address block of what path names; entry i is set to v.
  void set_addr_entry(const char* path, uint32_t i, uint64_t v) {
    // An address block is an array of 8-byte entries, of which entry i leads to the file's bytes
    // from 512 * i on; entry 1 covers bytes 512 to 1023. The index is not checked, so callers must
    // stay inside the block.
    uint8_t* a = block_get(*blocks->store, rec(path).faddrblck);
    ASSERT_NE(a, nullptr);
    std::memcpy(a + 8 * i, &v, 8);
  }
  // Overwrites the stored entry count of directory path.
  void set_dir_count(const char* path, int32_t count) {
    // Goes from the directory's record to its address block, from there to the first data block,
    // and overwrites the 4-byte count at its start. The record's size and the entries stay as they
    // are, so only the count disagrees with the content.
    uint8_t* a = block_get(*blocks->store, rec(path).faddrblck);
    ASSERT_NE(a, nullptr);
    uint32_t data;
    // Reads the low half of the 8-byte entry, which on a little-endian machine is the whole number
    // for any block below 2^32.
    std::memcpy(&data, a, 4);
    uint8_t* d = block_get(*blocks->store, data);
    ASSERT_NE(d, nullptr);
    std::memcpy(d, &count, 4);
  }
  // Leaves exactly `leave` blocks free: the image is lengthened (sparsely) to its largest
  // size, every group but the first is flagged full, and all but the lowest `leave` free
  // blocks of the first are marked in use.
  void exhaust_blocks(uint32_t leave) {
    // May be called again in the same test with an equal or smaller count, because it only ever
    // marks blocks in use. A larger count fails the check on free_blocks below.
    ASSERT_EQ(ftruncate(fd, off_t(image_max_bytes)), 0);
    // The store has to take in the new length before the free counts mean anything. The result is
    // expected to be 1 even on a repeated call, when the file already has its largest size.
    ASSERT_EQ(block_refresh(*blocks->store), 1);
    // Through the descriptor: faults on the mapping would read ahead over the holes.
    const uint8_t full = 1;
    // Writes 1 to the first byte of each later group, which sets bit 0, the group's full flag.
    // Without it an allocation could move on to another group and the first group's free count
    // would limit nothing.
    for (uint32_t g = 1; g < group_count; g++)
      ASSERT_EQ(pwrite(fd, &full, 1, off_t(block_area_offset + int64_t(g) * group_bytes)), 1);
    uint8_t* area = blocks->store->area_start;
    ASSERT_GE(free_blocks(), leave);
    uint32_t skip = leave;
    // Bit 0 is the group's flag, so the blocks have bits 1 to blocks_per_group. With leave = 2 and
    // bits 5, 9 and 12 clear, 5 and 9 are skipped and stay free, while 12 is marked by setting bit
    // 4 of byte 1.
    for (uint32_t p = 1; p <= blocks_per_group; p++) {
      if (area[p / 8] & (1u << (p % 8))) continue;
      if (skip > 0)
        skip--;
      else
        area[p / 8] |= uint8_t(1u << (p % 8));
    }
    ASSERT_EQ(free_blocks(), leave);
  }
  // Looks at the first group's bitmap only. It is the free count of the whole image only after
  // exhaust_blocks has flagged the other groups full.
  uint32_t free_blocks() {
    const uint8_t* area = blocks->store->area_start;
    uint32_t n = 0;
    for (uint32_t p = 1; p <= blocks_per_group; p++) n += (area[p / 8] >> (p % 8)) & 1 ? 0 : 1;
    return n;
  }
};

// Needs no replica, so it does not use the fixture. Without a context, the time asked for is
// bracketed by two clock readings rather than compared with one, because the second may change
// between the calls. The last step clears the context again for the tests that follow.
TEST(ops_context, set_context_or_clock_and_process_identity) {
  ops_set_context(std::nullopt);
  uint32_t before = uint32_t(time(nullptr));
  uint32_t now = ops_now();
  uint32_t after = uint32_t(time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_EQ(ops_uid(), getuid());
  EXPECT_EQ(ops_gid(), getgid());
  ops_set_context(ops_context{42, 7, 9});
  EXPECT_EQ(ops_now(), 42u);
  EXPECT_EQ(ops_uid(), 7u);
  EXPECT_EQ(ops_gid(), 9u);
  ops_set_context(std::nullopt);
  EXPECT_EQ(ops_uid(), getuid());
}

// Queries.

TEST_F(ops_test, stat_record_fields_and_blocks) {
  put("/f", pattern(5));
  int32_t n = ino("/f");
  // The two times get different values, so a stat record that mixed them up would not pass.
  rec("/f").atime = 11;
  rec("/f").mtime = 22;
  std::optional<struct stat> st = inode_stat(*inodes, n);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_dev, 0u);
  EXPECT_EQ(st->st_ino, ino_t(n) + 1);
  EXPECT_EQ(st->st_mode, mode_t(S_IFREG | 0644));
  EXPECT_EQ(st->st_nlink, 1u);
  EXPECT_EQ(st->st_uid, caller_uid);
  EXPECT_EQ(st->st_gid, caller_gid);
  EXPECT_EQ(st->st_rdev, 0u);
  EXPECT_EQ(st->st_size, 5);
  EXPECT_EQ(st->st_blksize, 512);
  EXPECT_EQ(st->st_atim.tv_sec, 11);
  EXPECT_EQ(st->st_mtim.tv_sec, 22);
  EXPECT_EQ(st->st_ctim.tv_sec, time_t(t0));
  EXPECT_EQ(st->st_atim.tv_nsec, 0);

  // Only the record's size word is changed, so the count must come from the size and not from the
  // blocks really held. Whole blocks of 512 bytes are counted: 511 gives 0 and 1023 gives 1.
  // Longer files report more than their data: 32256 bytes are 63 blocks and give 64, and 65024
  // bytes are 127 and give 129.
  struct { uint32_t size; blkcnt_t blocks; } rows[] = {
      {0, 0},      {511, 0},    {512, 1},    {1023, 1},   {31744, 62},
      {32255, 62}, {32256, 64}, {32767, 64}, {65024, 129},
  };
  for (auto& row : rows) {
    rec("/f").size = row.size;
    EXPECT_EQ(inode_stat(*inodes, n)->st_blocks, row.blocks) << row.size;
  }
  // No inode is in use under these numbers, as only the root and /f exist so far. The answer is an
  // empty optional, not a zeroed record.
  for (int32_t bad : {-1, 200, 256}) EXPECT_FALSE(inode_stat(*inodes, bad)) << bad;

  // A symbolic link shows lrwxrwxrwx whatever its stored bits, which stay as they are.
  ASSERT_EQ(fs_symlink(r, "f", "/l"), 0);
  // The stored word is the link type 0xA000 with 0x309 in the low bits, which is 777 in decimal
  // and not octal 0777 (0x1FF). The octal value appears only in the stat record, so code that
  // reads the table directly sees different bits from code that calls fs_getattr.
  EXPECT_EQ(rec("/l").mode, 0xA309u);
  struct stat link {};
  ASSERT_EQ(fs_getattr(r, "/l", &link), 0);
  EXPECT_EQ(link.st_mode, mode_t(S_IFLNK | 0777));
  // Its size is the target's length, as readlink gives it; the stored size counts the zero byte.
  EXPECT_EQ(link.st_size, 1);
  EXPECT_EQ(rec("/l").size, 2u);
  rec("/l").mode = 0xA000;
  EXPECT_EQ(inode_stat(*inodes, ino("/l"))->st_mode, mode_t(S_IFLNK | 0777));
  EXPECT_EQ(rec("/l").mode, 0xA000u);
  rec("/f").mode = 0x8000 | 07777;  // other types show their stored bits
  EXPECT_EQ(inode_stat(*inodes, n)->st_mode, mode_t(S_IFREG | 07777));

  struct stat root {};
  ASSERT_EQ(fs_getattr(r, "/", &root), 0);
  EXPECT_EQ(root.st_ino, 1u);  // never 0, which callers read as no file
  EXPECT_EQ(root.st_mode & S_IFMT, mode_t(S_IFDIR));
}

// Every operation's answer for a missing name, for a path through a regular file and for a
// path through a directory whose content is damaged.
TEST_F(ops_test, answers_for_missing_through_file_and_damaged_paths) {
  put("/f", pattern(10));
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  ASSERT_EQ(fs_create(r, "/d/x", S_IFREG | 0644), 0);
  // Has to come after /d/x is made, because nothing in /d can be reached once its count is wrong.
  // /d itself still resolves, as its own entry is stored in the root.
  set_dir_count("/d", 1000);
  char buf[64];
  listing l;
  struct stat st;
  // Each operation is wrapped to take just a path, so one loop can run them all over the same five
  // paths. getattr and open tell a missing name from a path through a file, readdir and
  // touch_atime answer -ENOENT to both, and the rest answer -EIO to all three kinds.
  struct row {
    const char* name;
    int missing, through_file, damaged;
    op_fn op;
  } rows[] = {
      {"getattr", -ENOENT, -ENOTDIR, -EIO, [&](const char* p) { return fs_getattr(r, p, &st); }},
      {"open", -ENOENT, -ENOTDIR, -EIO, [&](const char* p) { return fs_open(r, p); }},
      {"read", -EIO, -EIO, -EIO, [&](const char* p) { return fs_read(r, p, buf, 64, 0); }},
      {"readlink", -EIO, -EIO, -EIO, [&](const char* p) { return fs_readlink(r, p, buf, 64); }},
      {"opendir", -EIO, -EIO, -EIO, [&](const char* p) { return fs_opendir(r, p); }},
      {"readdir", -ENOENT, -ENOENT, -EIO,
       [&](const char* p) { return fs_readdir(r, p, &l, collect); }},
      {"touch_atime", -ENOENT, -ENOENT, -EIO,
       [&](const char* p) { return fs_touch_atime(r, p, 5); }},
      {"write", -EIO, -EIO, -EIO, [&](const char* p) { return fs_write(r, p, "ab", 2, 0); }},
      {"truncate", -EIO, -EIO, -EIO, [&](const char* p) { return fs_truncate(r, p, 3); }},
      {"chmod", -EIO, -EIO, -EIO, [&](const char* p) { return fs_chmod(r, p, 0600); }},
      {"chown", -EIO, -EIO, -EIO, [&](const char* p) { return fs_chown(r, p, 1, 2); }},
  };
  // A missing name longer than name_max is too long, wherever it stands, for every operation.
  const std::string too_long = "/" + std::string(name_max + 1, 'n');
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.op("/nope"), row.missing);
    EXPECT_EQ(row.op("/f/x"), row.through_file);
    EXPECT_EQ(row.op("/d/x"), row.damaged);
    EXPECT_EQ(row.op(too_long.c_str()), -ENAMETOOLONG);
    // Here the long name is a directory in the middle of the path. Its length decides the answer
    // even for operations that otherwise turn any failed lookup into -EIO.
    EXPECT_EQ(row.op((too_long + "/x").c_str()), -ENAMETOOLONG);
  }
  // None of the failed listings may have handed a name to the callback before noticing the
  // failure.
  EXPECT_TRUE(l.names.empty());
  const timespec now2[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  // These operations are kept apart from the first table because only their answers to long names
  // are checked here. Their other answers belong to the tests of the single operations.
  struct name_row {
    const char* name;
    op_fn op;
  } names[] = {
      {"utimens", [&](const char* p) { return fs_utimens(r, p, now2); }},
      {"unlink", [&](const char* p) { return fs_unlink(r, p); }},
      {"rmdir", [&](const char* p) { return fs_rmdir(r, p); }},
      {"rename from", [&](const char* p) { return fs_rename(r, p, "/r"); }},
      {"posix rename from", [&](const char* p) {
         return fs_rename(r, p, "/r", rename_rules::posix);
       }},
      {"link from", [&](const char* p) { return fs_link(r, p, "/k"); }},
  };
  for (auto& row : names) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.op(too_long.c_str()), -ENAMETOOLONG);
    EXPECT_EQ(row.op((too_long + "/x").c_str()), -ENAMETOOLONG);
  }
  // New names inside a too-long missing directory.
  const std::string inside = too_long + "/x";
  int used = inodes_in_use();
  EXPECT_EQ(fs_create(r, inside.c_str(), S_IFREG | 0644), -ENAMETOOLONG);
  EXPECT_EQ(fs_mkdir(r, inside.c_str(), 0755), -ENAMETOOLONG);
  EXPECT_EQ(fs_symlink(r, "t", inside.c_str()), -ENAMETOOLONG);
  EXPECT_EQ(fs_mknod(r, inside.c_str(), S_IFIFO | 0644, 0), -ENAMETOOLONG);
  // The source /f exists here and in the rename below, so the answer can only come from the target
  // path.
  EXPECT_EQ(fs_link(r, "/f", inside.c_str()), -ENAMETOOLONG);
  EXPECT_EQ(fs_rename(r, "/f", inside.c_str(), rename_rules::posix), -ENAMETOOLONG);
  EXPECT_EQ(inodes_in_use(), used);
  // One of name_max bytes is a name like any other: absent.
  const std::string longest = "/" + std::string(name_max, 'n');
  EXPECT_EQ(fs_getattr(r, longest.c_str(), &st), -ENOENT);
  EXPECT_EQ(fs_getattr(r, (longest + "/x").c_str(), &st), -ENOENT);
}

TEST_F(ops_test, open_and_readlink_by_type) {
  put("/f", pattern(10));
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  ASSERT_EQ(fs_symlink(r, "a/b", "/l"), 0);
  EXPECT_EQ(fs_open(r, "/f"), 0);
  // Opening is for regular files only. A symbolic link gets the same -EISDIR as a directory,
  // although it is none, and special files get it too in the mknod test.
  for (const char* p : {"/", "/d", "/l"}) EXPECT_EQ(fs_open(r, p), -EISDIR) << p;

  char buf[16];
  EXPECT_EQ(fs_readlink(r, "/f", buf, sizeof buf), -EINVAL);
  EXPECT_EQ(fs_readlink(r, "/d", buf, sizeof buf), -EINVAL);
  rec("/l").atime = 1;
  memset(buf, 'x', sizeof buf);
  // Success is 0 and not the length of the text, so a caller finds the end of the target by its
  // zero byte. Following a link counts as an access and sets its time.
  ASSERT_EQ(fs_readlink(r, "/l", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "a/b");
  EXPECT_EQ(rec("/l").atime, t0);
  // A buffer shorter than the text gets the text cut and still zero-terminated.
  memset(buf, 'x', sizeof buf);
  // A size of 3 leaves room for two characters and the zero byte, so "a/b" comes back as "a/".
  ASSERT_EQ(fs_readlink(r, "/l", buf, 3), 0);
  EXPECT_STREQ(buf, "a/");
}

TEST_F(ops_test, read_clamps_to_size_and_sets_access_time) {
  bytes b = pattern(1000);
  put("/f", b);
  char buf[4096];
  // Set to a value no request would write, so that a change of the access time, or its absence,
  // can be seen.
  rec("/f").atime = 1;
  ASSERT_EQ(fs_read(r, "/f", buf, 4096, 0), 1000);
  EXPECT_EQ(bytes(buf, buf + 1000), b);
  EXPECT_EQ(rec("/f").atime, t0);

  rec("/f").atime = 1;
  // Reading at the end or beyond it is an ordinary end of file: the answer is 0 and the access
  // time stays. Only a negative offset is an error.
  EXPECT_EQ(fs_read(r, "/f", buf, 4096, 1000), 0);
  EXPECT_EQ(fs_read(r, "/f", buf, 4096, 5000), 0);
  EXPECT_EQ(rec("/f").atime, 1u);
  // 100 bytes are asked for at 950 in a file of 1000, so the count is cut to 1000 - 950 = 50.
  ASSERT_EQ(fs_read(r, "/f", buf, 100, 950), 50);
  EXPECT_EQ(bytes(buf, buf + 50), bytes(b.begin() + 950, b.end()));
  EXPECT_EQ(fs_read(r, "/f", buf, 10, -1), -EINVAL);
}

TEST_F(ops_test, readdir_lists_entries_in_order_with_stat_records) {
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  listing empty;
  ASSERT_EQ(fs_readdir(r, "/d", &empty, collect), 0);
  EXPECT_EQ(empty.names, (std::vector<std::string>{".", ".."}));
  // Every listed name carries its inode's own number (one more than the inode number), ".."
  // the parent's.
  EXPECT_EQ(empty.inos, (std::vector<int64_t>{ino("/d") + 1, 1}));

  ASSERT_EQ(fs_create(r, "/d/c", S_IFREG | 0644), 0);
  ASSERT_EQ(fs_mkdir(r, "/d/a", 0755), 0);
  ASSERT_EQ(fs_symlink(r, "t", "/d/b"), 0);
  rec("/d").atime = 1;
  at(t0 + 5);
  listing l;
  ASSERT_EQ(fs_readdir(r, "/d", &l, collect), 0);
  // Entries come in the order they were added, c, a, b, after the two dot entries, and are not
  // sorted.
  EXPECT_EQ(l.names, (std::vector<std::string>{".", "..", "c", "a", "b"}));
  EXPECT_EQ(l.inos, (std::vector<int64_t>{ino("/d") + 1, 1, ino("/d/c") + 1, ino("/d/a") + 1,
                                          ino("/d/b") + 1}));
  EXPECT_EQ(rec("/d").atime, t0 + 5);
  listing sub, root;
  ASSERT_EQ(fs_readdir(r, "/d/a", &sub, collect), 0);
  EXPECT_EQ(sub.inos, (std::vector<int64_t>{ino("/d/a") + 1, ino("/d") + 1}));
  ASSERT_EQ(fs_readdir(r, "/", &root, collect), 0);
  // The root is its own parent, so both dot entries carry 1, which is inode 0 plus one.
  EXPECT_EQ(root.inos, (std::vector<int64_t>{1, 1, ino("/d") + 1}));
}

TEST_F(ops_test, query_messages) {
  put("/f", pattern(10));
  listing l;
  struct stat st;
  // The rows must keep their order: the fourth frees the root's inode and the fifth relies on it,
  // after which no path resolves. The message with the number of /f is built together with the
  // table, while that name can still be looked up.
  struct row {
    std::function<int()> op;
    int answer;
    std::string message;
  } rows[] = {
      {[&] { return fs_create(r, "/f/x", S_IFREG | 0644); }, -ENOENT,
       "Could not retrieve directory /f/x\n"},
      {[&] { return fs_symlink(r, "t", "/f/x"); }, -ENOENT,
       "Could not retrieve directory /f/x\n"},
      {[&] { return fs_readdir(r, "/f", &l, collect); }, -ENOENT,
       "Could not retrieve directory /f for inode " + std::to_string(ino("/f")) + "\n"},
      {[&] {
         inode_free(*inodes, 0);  // a root not in use
         return fs_getattr(r, "/", &st);
       },
       -EIO, "Could not retrieve 0 inode for directory /\n"},
      {[&] { return fs_readdir(r, "/", &l, collect); }, -EIO,
       "Could not retrieve 0 inode for directory /\n"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.message);
    // The captured text is compared as a whole, so an operation that prints anything beyond its
    // one message fails. It is taken back before the answer is checked, since capturing must end
    // before the next row starts.
    testing::internal::CaptureStderr();
    int a = row.op();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message);
    EXPECT_EQ(a, row.answer);
  }
}

// Name operations.

TEST_F(ops_test, create_makes_the_record_and_keeps_existing_names) {
  ASSERT_EQ(fs_create(r, "/f", S_IFREG | 0644), 0);
  inode_rec& f = rec("/f");
  EXPECT_EQ(f.mode, uint32_t(S_IFREG | 0644));
  EXPECT_EQ(f.nlink, 1u);
  EXPECT_EQ(f.uid, caller_uid);
  EXPECT_EQ(f.gid, caller_gid);
  EXPECT_EQ(f.size, 0u);
  EXPECT_EQ(f.atime, t0);
  EXPECT_EQ(f.mtime, t0);
  EXPECT_EQ(f.ctime, t0);
  ASSERT_EQ(fs_write(r, "/f", "keep", 4, 0), 4);

  int used = inodes_in_use(), blocks_used = blocks_in_use();
  EXPECT_EQ(fs_create(r, "/f", S_IFREG | 0644), -EEXIST);
  // Creating an existing name with mode 0444 answers 0 where 0644 gets -EEXIST, yet it makes
  // nothing: content, mode and both counts stay. The exception belongs to fs_create; fs_mknod
  // answers -EEXIST for the same mode.
  EXPECT_EQ(fs_create(r, "/f", S_IFREG | 0444), 0);
  EXPECT_EQ(inodes_in_use(), used);
  EXPECT_EQ(blocks_in_use(), blocks_used);
  EXPECT_EQ(read_all("/f"), (bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(rec("/f").mode, uint32_t(S_IFREG | 0644));
}

TEST_F(ops_test, making_in_missing_or_file_parents) {
  put("/f", {});
  // mkdir reports a parent that cannot be reached as -EIO, while create and symlink pass on the
  // reason. In "/f/x/y" the lookup of the parent itself runs through a file. A direct child such
  // as "/f/x" is another case, which create answers with -ENOENT.
  struct { const char* path; int create, symlink, mkdir; } rows[] = {
      {"/nope/x", -ENOENT, -ENOENT, -EIO},
      {"/f/x/y", -ENOTDIR, -ENOTDIR, -EIO},
  };
  int used = inodes_in_use();
  for (auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(fs_create(r, row.path, S_IFREG | 0644), row.create);
    EXPECT_EQ(fs_symlink(r, "t", row.path), row.symlink);
    EXPECT_EQ(fs_mkdir(r, row.path, 0755), row.mkdir);
  }
  EXPECT_EQ(inodes_in_use(), used);
}

// A last component that cannot be an entry is refused before anything is taken, and the
// path as passed stays as it was.
TEST_F(ops_test, names_that_cannot_be_entries_are_refused) {
  const std::string too_long = "/d/" + std::string(256, 'n');  // Linux takes up to 255 bytes
  put("/f", {});
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  struct { const char* path; int answer; } rows[] = {
      {"/", -EEXIST}, {"//", -EEXIST}, {"/.", -EINVAL}, {"/..", -EINVAL},
      {"/d/.", -EINVAL}, {"/d/..", -EINVAL}, {"", -EINVAL},
      {too_long.c_str(), -ENAMETOOLONG},
  };
  int used = inodes_in_use(), blocks_used = blocks_in_use();
  for (auto& row : rows) {
    SCOPED_TRACE(row.path);
    // The operations are given the buffer of a writable copy. Comparing it afterwards catches code
    // that splits the path in place at a slash and does not put it back.
    std::string path = row.path;
    EXPECT_EQ(fs_create(r, path.data(), S_IFREG | 0644), row.answer);
    EXPECT_EQ(fs_mkdir(r, path.data(), 0755), row.answer);
    EXPECT_EQ(fs_symlink(r, "t", path.data()), row.answer);
    EXPECT_EQ(fs_link(r, "/f", path.data()), row.answer);
    EXPECT_EQ(fs_rename(r, "/f", path.data()), row.answer);
    EXPECT_EQ(path, row.path);
  }
  EXPECT_EQ(inodes_in_use(), used);
  EXPECT_EQ(blocks_in_use(), blocks_used);
  EXPECT_EQ(rec("/f").nlink, 1u);
  // 255 bytes are a name like any other.
  const std::string longest = "/d/" + std::string(255, 'n');
  EXPECT_EQ(fs_create(r, longest.c_str(), S_IFREG | 0644), 0);
  // The long name has to work as the source of a rename as well, which proves that the entry was
  // stored whole and can be found again.
  EXPECT_EQ(fs_rename(r, longest.c_str(), "/d/short"), 0);
}

TEST_F(ops_test, mkdir_and_rmdir) {
  int used0 = inodes_in_use(), blocks0 = blocks_in_use();
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  inode_rec& d = rec("/d");
  // 0x41ED is S_IFDIR, 0x4000, with octal 0755, which is 0x1ED.
  EXPECT_EQ(d.mode, 0x41EDu);
  EXPECT_EQ(d.nlink, 2u);
  // An empty directory holds nothing but its 4-byte entry count. The two dot entries are not
  // stored, although fs_readdir lists them.
  EXPECT_EQ(d.size, 4u);
  EXPECT_EQ(d.uid, caller_uid);
  EXPECT_EQ(d.gid, caller_gid);
  EXPECT_EQ(d.atime, t0);
  EXPECT_EQ(d.mtime, t0);
  EXPECT_EQ(d.ctime, t0);
  // A directory has two links of its own and one more for each subdirectory, so the root goes from
  // 2 to 3 here and back to 2 after the rmdir.
  EXPECT_EQ(rec("/").nlink, 3u);

  int used = inodes_in_use(), blocks_used = blocks_in_use();
  EXPECT_EQ(fs_mkdir(r, "/d", 0755), -EEXIST);
  EXPECT_EQ(inodes_in_use(), used);
  EXPECT_EQ(blocks_in_use(), blocks_used);

  put("/f", {});
  ASSERT_EQ(fs_create(r, "/d/x", S_IFREG | 0644), 0);
  EXPECT_EQ(fs_rmdir(r, "/d"), -ENOTEMPTY);
  EXPECT_EQ(fs_rmdir(r, "/f"), -EIO);
  EXPECT_EQ(fs_rmdir(r, "/nope"), -EIO);
  // The root is refused before anything is released. Freeing inode 0 would make every path
  // unreachable.
  EXPECT_EQ(fs_rmdir(r, "/"), -EBUSY);
  EXPECT_TRUE(inode_isused(*inodes, 0));
  struct stat st;
  EXPECT_EQ(fs_getattr(r, "/", &st), 0);

  ASSERT_EQ(fs_unlink(r, "/d/x"), 0);
  ASSERT_EQ(fs_unlink(r, "/f"), 0);
  // The number is taken while the path still resolves, because after the removal only the number
  // can show that the inode was freed.
  int32_t n = ino("/d");
  ASSERT_EQ(fs_rmdir(r, "/d"), 0);
  EXPECT_FALSE(inode_isused(*inodes, n));
  EXPECT_EQ(ino("/d"), resolv_none);
  EXPECT_EQ(rec("/").nlink, 2u);
  // Both counts are back at their values from before the mkdir, so neither the inode nor any block
  // of the removed entries has leaked, and the root needed no lasting growth.
  EXPECT_EQ(inodes_in_use(), used0);
  EXPECT_EQ(blocks_in_use(), blocks0);
}

TEST_F(ops_test, symlink_content_and_existing_name) {
  ASSERT_EQ(fs_symlink(r, "a/b", "/l"), 0);
  // Looks below the operations, at the directory entry and the raw content, so that the stored
  // form is checked independently of fs_readlink.
  std::unique_ptr<directory> root = dir_open(*blocks, *inodes, 0);
  ASSERT_TRUE(root);
  int32_t n = dir_find(*root, "l");
  ASSERT_GT(n, 0);
  inode_rec* l = inode_get(*inodes, n);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->mode, 0xA309u);
  EXPECT_EQ(l->size, 4u);
  EXPECT_EQ(l->nlink, 1u);
  EXPECT_EQ(l->uid, caller_uid);
  EXPECT_EQ(l->ctime, t0);
  uint8_t content[8];
  // Eight bytes are asked for and four come back, because the read is cut to the size given in the
  // file_ref. The four are "a/b" and the zero byte that the size includes.
  ASSERT_EQ(file_read(*blocks, file_ref{l->faddrblck, l->size}, 0, 8, content), 4u);
  EXPECT_EQ(bytes(content, content + 4), (bytes{'a', '/', 'b', 0}));

  int used = inodes_in_use(), blocks_used = blocks_in_use();
  EXPECT_EQ(fs_symlink(r, "other", "/l"), -EEXIST);
  EXPECT_EQ(inodes_in_use(), used);
  EXPECT_EQ(blocks_in_use(), blocks_used);
  char buf[16];
  ASSERT_EQ(fs_readlink(r, "/l", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "a/b");
}

TEST_F(ops_test, hard_link_keeps_content_and_last_unlink_frees) {
  // Taken before the first file exists, so the comparison at the end covers the file, the
  // directory and both names.
  int used = inodes_in_use(), blocks_used = blocks_in_use();
  bytes b = pattern(3000);
  put("/f", b);
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  ASSERT_EQ(fs_link(r, "/f", "/d/g"), 0);
  EXPECT_EQ(ino("/d/g"), ino("/f"));
  EXPECT_EQ(rec("/f").nlink, 2u);

  EXPECT_EQ(fs_link(r, "/d", "/e"), -EPERM);
  EXPECT_EQ(fs_link(r, "/nope", "/e"), -EIO);
  EXPECT_EQ(fs_link(r, "/f", "/d/g"), -EEXIST);
  // A missing parent of the new name gives -ENOTDIR here, where fs_create gives -ENOENT. A missing
  // source gives -EIO.
  EXPECT_EQ(fs_link(r, "/f", "/nope/g"), -ENOTDIR);
  EXPECT_EQ(fs_unlink(r, "/nope"), -EIO);
  EXPECT_EQ(fs_unlink(r, "/d"), -EISDIR);
  EXPECT_EQ(rec("/f").nlink, 2u);

  // The inode and its content belong to the names together. Removing one name only lowers the
  // count from 2 to 1, and the blocks go with the last name.
  ASSERT_EQ(fs_unlink(r, "/f"), 0);
  EXPECT_EQ(ino("/f"), resolv_none);
  EXPECT_EQ(rec("/d/g").nlink, 1u);
  EXPECT_EQ(read_all("/d/g"), b);

  int32_t n = ino("/d/g");
  ASSERT_EQ(fs_unlink(r, "/d/g"), 0);
  EXPECT_FALSE(inode_isused(*inodes, n));
  ASSERT_EQ(fs_rmdir(r, "/d"), 0);
  EXPECT_EQ(inodes_in_use(), used);
  EXPECT_EQ(blocks_in_use(), blocks_used);
}

TEST_F(ops_test, rename_moves_without_replacing) {
  put("/f", pattern(100));
  put("/g", pattern(7));
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  int32_t n = ino("/f");
  ASSERT_EQ(fs_rename(r, "/f", "/d/h"), 0);
  EXPECT_EQ(ino("/f"), resolv_none);
  EXPECT_EQ(ino("/d/h"), n);
  EXPECT_EQ(rec("/d/h").nlink, 1u);
  EXPECT_EQ(read_all("/d/h"), pattern(100));

  // Under the default rules an existing target is never replaced and a directory is never moved.
  // Both happen only with rename_rules::posix.
  EXPECT_EQ(fs_rename(r, "/d/h", "/g"), -EEXIST);
  EXPECT_EQ(ino("/d/h"), n);
  EXPECT_EQ(read_all("/g"), pattern(7));
  EXPECT_EQ(rec("/d/h").nlink, 1u);
  EXPECT_EQ(fs_rename(r, "/d", "/e"), -EPERM);
  EXPECT_EQ(ino("/e"), resolv_none);
}

// Which times a name operation moves, as on Linux: each directory that gains or loses an
// entry takes the request's time as its modification and change time, a file that gains or
// loses a name (or is truncated) as its change time; nothing else moves, and a refused
// request moves nothing.  "m" and "c" mark a moved modification and change time.
TEST_F(ops_test, name_operations_move_directory_and_change_times) {
  ASSERT_EQ(fs_mkdir(r, "/a", 0755), 0);
  ASSERT_EQ(fs_mkdir(r, "/b", 0755), 0);
  ASSERT_EQ(fs_mkdir(r, "/a/m", 0755), 0);
  put("/a/f", pattern(3000));
  put("/a/g", pattern(10));
  const uint32_t t1 = t0 + 100;
  // Describes what a request did to one inode by comparing its times with t1. A path that no
  // longer resolves gives "gone" instead of failing the test, which the row that removes a last
  // name needs.
  auto moved = [&](const char* path) -> std::string {
    int32_t n = ino(path);
    inode_rec* p = n < 0 ? nullptr : inode_get(*inodes, n);
    if (!p) return "gone";
    return std::string(p->mtime == t1 ? "m" : "") + (p->ctime == t1 ? "c" : "");
  };
  // The rows run one after another on the same tree and build on each other: /b/f2 must be linked
  // before it is unlinked, /b/g arrives by the rename and is later removed, and the refusals at
  // the end need the names made at the start.
  struct row {
    const char* what;
    std::function<int()> op;
    int answer;
    std::vector<std::pair<const char*, const char*>> want;  // path, moved times
  } rows[] = {
      {"create", [&] { return fs_create(r, "/a/n", S_IFREG | 0644); }, 0,
       {{"/", ""}, {"/a", "mc"}, {"/b", ""}, {"/a/f", ""}}},
      {"mkdir", [&] { return fs_mkdir(r, "/b/d", 0755); }, 0,
       {{"/", ""}, {"/a", ""}, {"/b", "mc"}}},
      {"symlink", [&] { return fs_symlink(r, "t", "/b/l"); }, 0, {{"/a", ""}, {"/b", "mc"}}},
      {"link", [&] { return fs_link(r, "/a/f", "/b/f2"); }, 0,
       {{"/a", ""}, {"/b", "mc"}, {"/a/f", "c"}}},
      {"unlink of one name", [&] { return fs_unlink(r, "/b/f2"); }, 0,
       {{"/a", ""}, {"/b", "mc"}, {"/a/f", "c"}}},
      {"rename", [&] { return fs_rename(r, "/a/g", "/b/g"); }, 0,
       {{"/", ""}, {"/a", "mc"}, {"/b", "mc"}, {"/b/g", "c"}}},
      {"rmdir", [&] { return fs_rmdir(r, "/a/m"); }, 0, {{"/", ""}, {"/a", "mc"}, {"/b", ""}}},
      {"truncate", [&] { return fs_truncate(r, "/a/f", 10); }, 0, {{"/a", ""}, {"/a/f", "mc"}}},
      {"unlink of the last name", [&] { return fs_unlink(r, "/b/g"); }, 0,
       {{"/a", ""}, {"/b", "mc"}, {"/b/g", "gone"}}},
      {"create of an existing name", [&] { return fs_create(r, "/a/f", S_IFREG | 0644); },
       -EEXIST, {{"/a", ""}, {"/a/f", ""}}},
      {"mkdir of an existing name", [&] { return fs_mkdir(r, "/b/d", 0755); }, -EEXIST,
       {{"/b", ""}, {"/b/d", ""}}},
      {"link onto an existing name", [&] { return fs_link(r, "/a/f", "/a/n"); }, -EEXIST,
       {{"/a", ""}, {"/a/f", ""}, {"/a/n", ""}}},
      {"rmdir of a full directory", [&] { return fs_rmdir(r, "/b"); }, -ENOTEMPTY,
       {{"/", ""}, {"/b", ""}}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    at(t0 + 50);
    // Puts both times of every inode in use back to a value other than t1 before each row. A time
    // equal to t1 afterwards can then only come from this row's request, even for a directory that
    // an earlier row changed.
    for (int n = 0; n < inode_count; n++)
      if (inode_rec* p = inode_get(*inodes, n)) p->mtime = p->ctime = t0 + 50;
    at(t1);
    EXPECT_EQ(w.op(), w.answer);
    for (const auto& [path, times] : w.want) EXPECT_EQ(moved(path), times) << path;
  }
}

// FIFOs, sockets and device nodes: the type in the mode, no chain, a device's number in the
// size word and in st_rdev; nothing reads that number as a block.
TEST_F(ops_test, mknod_makes_special_files_without_content) {
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  // Taken after the mkdir, which needs blocks itself. From here on the special files must add
  // none.
  const int blocks = blocks_in_use();
  // makedev(1, 3) is 1 << 8 | 3 = 0x103. With major 259 and minor 70000 the upper bits of the
  // minor are placed above the major, giving 0x11110370, which still fits the 32-bit size word.
  struct row {
    const char* path;
    mode_t mode;
    dev_t rdev;
    uint32_t size;  // the record's size word
  } rows[] = {
      {"/d/fifo", S_IFIFO | 0644, 0, 0},
      {"/d/sock", S_IFSOCK | 0755, 0, 0},
      {"/d/null", S_IFCHR | 0666, makedev(1, 3), 0x103},
      {"/d/disk", S_IFBLK | 0660, makedev(259, 70000), uint32_t(makedev(259, 70000))},
      {"/d/fifo-rdev", S_IFIFO | 0600, makedev(8, 1), 0},  // a FIFO keeps no number
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.path);
    ASSERT_EQ(fs_mknod(r, w.path, w.mode, w.rdev), 0);
    const inode_rec& f = rec(w.path);
    EXPECT_EQ(f.mode, uint32_t(w.mode));
    EXPECT_EQ(f.nlink, 1u);
    EXPECT_EQ(f.size, w.size);
    EXPECT_EQ(f.faddrblck, 0u);
    EXPECT_EQ(f.uid, caller_uid);
    EXPECT_EQ(f.mtime, t0);
    struct stat st {};
    ASSERT_EQ(fs_getattr(r, w.path, &st), 0);
    EXPECT_EQ(st.st_mode, w.mode);
    EXPECT_EQ(st.st_rdev, S_ISCHR(w.mode) || S_ISBLK(w.mode) ? w.rdev : 0);
    // The size word holds the device number, but it must not show up as a length; only st_rdev
    // reports it.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ(fs_mknod(r, w.path, w.mode, w.rdev), -EEXIST);
    // No content to read, write or truncate, and no chain for a mode to make one of.
    char buf[4];
    EXPECT_EQ(fs_read(r, w.path, buf, 4, 0), -EINVAL);
    EXPECT_EQ(fs_write(r, w.path, "abc", 3, 0), -EINVAL);
    EXPECT_EQ(fs_truncate(r, w.path, 0), -EINVAL);
    EXPECT_EQ(fs_open(r, w.path), -EISDIR);
    EXPECT_EQ(fs_readlink(r, w.path, buf, 4), -EINVAL);
    EXPECT_EQ(fs_chmod(r, w.path, S_IFREG | 0644), -EINVAL);
    // A mode that keeps the type is accepted, and it leaves all of these files with permission
    // bits 0600. The check on /null further down relies on that.
    EXPECT_EQ(fs_chmod(r, w.path, (w.mode & S_IFMT) | 0600), 0);
  }
  EXPECT_EQ(blocks_in_use(), blocks);  // the parent's content still fits its block

  // Names come and go as for any file; the last one frees the inode and no block.
  const int used = inodes_in_use();
  ASSERT_EQ(fs_link(r, "/d/disk", "/disk2"), 0);
  EXPECT_EQ(rec("/disk2").nlink, 2u);
  ASSERT_EQ(fs_rename(r, "/d/null", "/null"), 0);
  EXPECT_EQ(rec("/null").size, 0x103u);
  // A rename over a special file takes its inode with it, and nothing reads its number.
  ASSERT_EQ(fs_rename(r, "/d/sock", "/d/fifo-rdev", rename_rules::posix), 0);
  ASSERT_EQ(fs_rename(r, "/d/fifo-rdev", "/null", rename_rules::posix), 0);
  EXPECT_EQ(rec("/null").mode, uint32_t(S_IFSOCK | 0600));
  // The socket replaces the FIFO and is then moved over the character device, so two inodes are
  // released and the socket's own remains as /null.
  EXPECT_EQ(inodes_in_use(), used - 2);
  for (const char* p : {"/d/fifo", "/null", "/d/disk", "/disk2"})
    EXPECT_EQ(fs_unlink(r, p), 0) << p;
  // Four names are removed but only three inodes go, because /d/disk and /disk2 are names of the
  // same one. With the two released by the renames that makes five.
  EXPECT_EQ(inodes_in_use(), used - 5);
  EXPECT_EQ(blocks_in_use(), blocks);

  // Regular files through mknod, as create makes them; other types are refused.
  ASSERT_EQ(fs_mknod(r, "/reg", S_IFREG | 0444, 0), 0);
  EXPECT_EQ(rec("/reg").mode, uint32_t(S_IFREG | 0444));
  EXPECT_NE(rec("/reg").faddrblck, 0u);
  EXPECT_EQ(fs_mknod(r, "/reg", S_IFREG | 0444, 0), -EEXIST);
  // A mode without type bits means a regular file here and is stored with the type added. fs_chmod
  // differs and stores such a mode as it is.
  EXPECT_EQ(fs_mknod(r, "/plain", 0644, 0), 0);
  EXPECT_EQ(rec("/plain").mode, uint32_t(S_IFREG | 0644));
  EXPECT_EQ(fs_mknod(r, "/dir", S_IFDIR | 0755, 0), -EPERM);
  EXPECT_EQ(fs_mknod(r, "/odd", 0x3000 | 0644, 0), -EINVAL);
  EXPECT_EQ(fs_mknod(r, "/missing/x", S_IFIFO | 0644, 0), -ENOENT);
  // The two answers are compared with each other, since the rule is that both calls treat such a
  // parent alike. Neither call makes anything, so the order in which they run does not matter.
  EXPECT_EQ(fs_mknod(r, "/reg/x", S_IFIFO | 0644, 0),
            fs_create(r, "/reg/x", S_IFREG | 0644));  // a parent that is no directory
  EXPECT_EQ(fs_mknod(r, ("/" + std::string(256, 'n')).c_str(), S_IFIFO | 0644, 0),
            -ENAMETOOLONG);
  EXPECT_EQ(fs_create(r, "/c", S_IFIFO | 0644), -EINVAL);
  EXPECT_EQ(fs_chmod(r, "/reg", S_IFCHR | 0644), -EINVAL);
  EXPECT_EQ(rec("/reg").mode, uint32_t(S_IFREG | 0444));
}

TEST_F(ops_test, posix_rename_replaces_and_moves_directories) {
  auto posix = [&](const char* a, const char* b) {
    return fs_rename(r, a, b, rename_rules::posix);
  };
  put("/f", pattern(100));
  put("/g", pattern(7));
  ASSERT_EQ(fs_link(r, "/g", "/g2"), 0);
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  ASSERT_EQ(fs_mkdir(r, "/d/sub", 0755), 0);
  // This file goes along with its directory through every move below, from /d/sub/x to /e/moved/x
  // and at last /d/m2/x. Reading it at its new place proves that the moved directory kept its
  // content.
  put("/d/sub/x", pattern(3));
  ASSERT_EQ(fs_mkdir(r, "/e", 0755), 0);
  ASSERT_EQ(fs_mkdir(r, "/full", 0755), 0);
  put("/full/y", pattern(1));
  ASSERT_EQ(fs_symlink(r, "f", "/l"), 0);
  int used = inodes_in_use(), blocks_used = blocks_in_use();
  // The numbers are kept because a rename moves an inode to another name. Later checks compare
  // numbers to tell which inode a name stands for.
  int32_t f = ino("/f"), g = ino("/g"), d = ino("/d");

  // Refusals change nothing.
  struct refusal {
    const char* from;
    const char* to;
    int answer;
  } refusals[] = {
      {"/missing", "/z", -ENOENT},     {"/f", "/missing/z", -ENOENT},
      {"/f/x", "/z", -ENOTDIR},        {"/f", "/f/z", -ENOTDIR},
      {"/f", "/d", -EISDIR},           {"/d", "/f", -ENOTDIR},
      {"/d", "/full", -ENOTEMPTY},     {"/d", "/d/sub/d", -EINVAL},
      {"/d", "/d/z", -EINVAL},         {"/", "/z", -EBUSY},
      {"/d/sub", "/", -EBUSY},         {"/e", "/d/sub/x/..", -EINVAL},
  };
  for (const refusal& w : refusals) {
    EXPECT_EQ(posix(w.from, w.to), w.answer) << w.from << " -> " << w.to;
    EXPECT_EQ(inodes_in_use(), used) << w.from << " -> " << w.to;
  }
  EXPECT_EQ(ino("/f"), f);
  EXPECT_EQ(ino("/d"), d);
  EXPECT_EQ(rec("/").nlink, 5u);  // ., .., d, e, full
  EXPECT_EQ(blocks_in_use(), blocks_used);

  // Two names of one inode: nothing changes.
  EXPECT_EQ(posix("/g", "/g2"), 0);
  EXPECT_EQ(ino("/g"), g);
  EXPECT_EQ(rec("/g").nlink, 2u);

  // A file replaces a file with two names: the target's inode keeps the other name.
  at(t0 + 5);
  // /g now stands for the inode of /f. The replaced inode still has the name /g2, so its count
  // drops from 2 to 1, its change time moves, and no inode is released.
  ASSERT_EQ(posix("/f", "/g"), 0);
  EXPECT_EQ(ino("/f"), resolv_none);
  EXPECT_EQ(ino("/g"), f);
  EXPECT_EQ(read_all("/g"), pattern(100));
  EXPECT_EQ(ino("/g2"), g);
  EXPECT_EQ(rec("/g2").nlink, 1u);
  EXPECT_EQ(rec("/g2").ctime, t0 + 5);
  EXPECT_EQ(rec("/").mtime, t0 + 5);
  EXPECT_EQ(inodes_in_use(), used);

  // A link replaces the last name of a file: its inode and chain are released.
  ASSERT_EQ(posix("/l", "/g2"), 0);
  EXPECT_EQ(inodes_in_use(), used - 1);
  EXPECT_EQ(rec("/g2").mode & S_IFMT, unsigned(S_IFLNK));
  EXPECT_FALSE(inode_isused(*inodes, g));

  // A directory moves to another parent: the parents' counts follow.
  ASSERT_EQ(posix("/d/sub", "/e/moved"), 0);
  EXPECT_EQ(ino("/d/sub"), resolv_none);
  EXPECT_EQ(read_all("/e/moved/x"), pattern(3));
  // The subdirectory counted as a link of its parent, so /d drops from 3 to 2 while /e rises from
  // 2 to 3. A rename inside the same parent must leave the count alone.
  EXPECT_EQ(rec("/d").nlink, 2u);
  EXPECT_EQ(rec("/e").nlink, 3u);
  // Renamed in place, and onto an empty directory, which is released.
  ASSERT_EQ(posix("/e/moved", "/e/m2"), 0);
  EXPECT_EQ(rec("/e").nlink, 3u);
  int before = inodes_in_use();
  // This works only because /d was emptied when its subdirectory moved away. The old inode of /d
  // is released, and the root loses one subdirectory, from 5 links to 4.
  ASSERT_EQ(posix("/e", "/d"), 0);
  EXPECT_EQ(inodes_in_use(), before - 1);
  EXPECT_EQ(read_all("/d/m2/x"), pattern(3));
  EXPECT_EQ(rec("/").nlink, 4u);  // ., .., d, full
  // Without the option nothing of this is allowed.
  EXPECT_EQ(fs_rename(r, "/d", "/d3"), -EPERM);
  EXPECT_EQ(fs_rename(r, "/g", "/g2"), -EEXIST);
}

TEST_F(ops_test, posix_rename_into_a_full_directory_answers_enospc) {
  put("/f", pattern(10));
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  // Two entries of 205 bytes: a third does not fit the directory's block.
  put(("/d/" + std::string(200, 'a')).c_str(), {});
  put(("/d/" + std::string(200, 'b')).c_str(), {});
  exhaust_blocks(0);
  std::string to = "/d/" + std::string(200, 'n');
  // An entry takes its name, a zero byte and 4 more bytes, here 205. With the 4-byte count the
  // directory holds 4 + 2 * 205 = 414 bytes, and another 205 would pass 512. The entry for "g"
  // takes 6 bytes and still fits, which is why the last rename succeeds with no block free.
  EXPECT_EQ(fs_rename(r, "/f", to.c_str(), rename_rules::posix), -ENOSPC);
  EXPECT_EQ(read_all("/f"), pattern(10));
  // A short name fits the directory's block.
  EXPECT_EQ(fs_rename(r, "/f", "/d/g", rename_rules::posix), 0);
  EXPECT_EQ(read_all("/d/g"), pattern(10));
}

TEST_F(ops_test, the_257th_inode_cannot_be_made) {
  // Starts at 1 because the root already holds one inode, so this loop fills the table exactly.
  for (int i = 1; i < inode_count; i++) {
    std::string p = "/f" + std::to_string(i);
    ASSERT_EQ(fs_create(r, p.c_str(), S_IFREG | 0644), 0) << p;
  }
  ASSERT_EQ(inodes_in_use(), inode_count);
  int blocks_used = blocks_in_use();
  EXPECT_EQ(fs_create(r, "/x", S_IFREG | 0644), -ENOSPC);
  EXPECT_EQ(fs_mkdir(r, "/x", 0755), -ENOSPC);
  EXPECT_EQ(fs_symlink(r, "t", "/x"), -ENOSPC);
  // With no inode to be had, the three requests must not keep a block they may have taken on the
  // way.
  EXPECT_EQ(blocks_in_use(), blocks_used);
  EXPECT_EQ(ino("/x"), resolv_none);
}

// Content and attribute changes.

TEST_F(ops_test, write_past_end_reads_zeros_before) {
  put("/f", {});
  bytes b = pattern(10);
  ASSERT_EQ(fs_write(r, "/f", reinterpret_cast<const char*>(b.data()), 10, 10000), 10);
  EXPECT_EQ(rec("/f").size, 10010u);
  bytes want(10000, 0);
  // The file should be 10000 zeros followed by the 10 bytes written. Old content of the blocks
  // taken for the gap must not show through.
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(read_all("/f"), want);
  EXPECT_EQ(fs_write(r, "/f", "x", 1, -1), -EINVAL);
  EXPECT_EQ(rec("/f").size, 10010u);
}

TEST_F(ops_test, write_inside_and_empty_write) {
  bytes b = pattern(1000);
  put("/f", b);
  at(t0 + 10);
  ASSERT_EQ(fs_write(r, "/f", "0123456789", 10, 50), 10);
  EXPECT_EQ(rec("/f").size, 1000u);
  std::memcpy(b.data() + 50, "0123456789", 10);
  EXPECT_EQ(read_all("/f"), b);
  EXPECT_EQ(rec("/f").mtime, t0 + 10);

  at(t0 + 20);
  // A write of no bytes moves the change time but not the modification time. The three different
  // request times let the two be told apart.
  EXPECT_EQ(fs_write(r, "/f", "", 0, 10), 0);
  EXPECT_EQ(rec("/f").mtime, t0 + 10);
  EXPECT_EQ(rec("/f").ctime, t0 + 20);
  EXPECT_EQ(rec("/f").size, 1000u);
}

TEST_F(ops_test, truncate_down_then_up_reads_zeros) {
  bytes b = pattern(2000);
  put("/f", b);
  int blocks_used = blocks_in_use();
  ASSERT_EQ(fs_truncate(r, "/f", 100), 0);
  EXPECT_EQ(rec("/f").size, 100u);
  EXPECT_LT(blocks_in_use(), blocks_used);
  // The first truncation keeps the block that holds bytes 0 to 511, and with it the old bytes from
  // 100 on. They have to read as zeros after the file grows again, so it matters that one of the
  // two steps clears them.
  ASSERT_EQ(fs_truncate(r, "/f", 3000), 0);
  bytes want(b.begin(), b.begin() + 100);
  want.resize(3000, 0);
  EXPECT_EQ(read_all("/f"), want);

  at(t0 + 30);
  // Truncating to the present size changes no content but still counts as a modification. A
  // negative size is refused and moves nothing.
  EXPECT_EQ(fs_truncate(r, "/f", 3000), 0);
  EXPECT_EQ(rec("/f").mtime, t0 + 30);
  at(t0 + 40);
  EXPECT_EQ(fs_truncate(r, "/f", -1), -EINVAL);
  EXPECT_EQ(rec("/f").size, 3000u);
  EXPECT_EQ(rec("/f").mtime, t0 + 30);
}

// fallocate with mode 0: past the end a growing truncate (zeros, both times now), within the
// size nothing but the times; every refusal changes nothing, the times included.
TEST_F(ops_test, fallocate_grows_as_truncate_and_refuses_what_it_cannot_do) {
  bytes b = pattern(700);
  put("/f", b);
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  ASSERT_EQ(fs_symlink(r, "f", "/l"), 0);
  ASSERT_EQ(fs_mknod(r, "/p", S_IFIFO | 0644, 0), 0);
  // Hides the fixture's ino() in this test, which is why the method is called through this->
  // below. The operation stores the inode number here; the argument may also be left out, as the
  // later calls show.
  int32_t ino = -1;
  at(t0 + 10);
  // The new size is offset plus length, 100 + 3000 = 3100, and not the length alone. The first 700
  // bytes stay and the rest read as zeros.
  ASSERT_EQ(fs_fallocate(r, "/f", 0, 100, 3000, &ino), 0);
  EXPECT_EQ(ino, this->ino("/f"));
  EXPECT_EQ(rec("/f").size, 3100u);
  EXPECT_EQ(rec("/f").mtime, t0 + 10);
  EXPECT_EQ(rec("/f").ctime, t0 + 10);
  bytes want = b;
  want.resize(3100, 0);
  EXPECT_EQ(read_all("/f"), want);
  // Within the size: the blocks are there already.
  int blocks = blocks_in_use();
  at(t0 + 20);
  ASSERT_EQ(fs_fallocate(r, "/f", 0, 0, 3100), 0);
  ASSERT_EQ(fs_fallocate(r, "/f", 0, 1000, 1), 0);
  EXPECT_EQ(rec("/f").size, 3100u);
  EXPECT_EQ(blocks_in_use(), blocks);
  EXPECT_EQ(rec("/f").mtime, t0 + 20);
  EXPECT_EQ(rec("/f").ctime, t0 + 20);
  EXPECT_EQ(read_all("/f"), want);

  // The first size that the 32-bit size word cannot hold. A range that ends exactly here is
  // already refused. In the last of these rows offset and length are each close to INT64_MAX, so
  // their sum would overflow if they were added without a check.
  const int64_t limit = int64_t(1) << 32;
  struct row {
    const char* what;
    const char* path;
    int mode;
    int64_t offset, length;
    int answer;
  } rows[] = {
      {"keep size within", "/f", FALLOC_FL_KEEP_SIZE, 0, 100, -EOPNOTSUPP},
      {"keep size past the end", "/f", FALLOC_FL_KEEP_SIZE, 0, 10000, -EOPNOTSUPP},
      {"punch hole", "/f", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 512, -EOPNOTSUPP},
      {"zero range", "/f", FALLOC_FL_ZERO_RANGE, 0, 512, -EOPNOTSUPP},
      {"collapse range", "/f", FALLOC_FL_COLLAPSE_RANGE, 0, 512, -EOPNOTSUPP},
      {"insert range", "/f", FALLOC_FL_INSERT_RANGE, 0, 512, -EOPNOTSUPP},
      {"negative offset", "/f", 0, -1, 10, -EINVAL},
      {"zero length", "/f", 0, 0, 0, -EINVAL},
      {"negative length", "/f", 0, 0, -5, -EINVAL},
      {"ending at 2^32", "/f", 0, limit - 10, 10, -EFBIG},
      {"starting at 2^32", "/f", 0, limit, 1, -EFBIG},
      {"far past", "/f", 0, INT64_MAX - 1, INT64_MAX - 1, -EFBIG},
      {"a directory", "/d", 0, 0, 10, -EISDIR},
      {"a symbolic link", "/l", 0, 0, 10, -ENODEV},
      {"a FIFO", "/p", 0, 0, 10, -ENODEV},
      {"a missing name", "/nope", 0, 0, 10, -EIO},
      {"through a file", "/f/x", 0, 0, 10, -EIO},
  };
  // The clock moves on before the refusals, so a refused request that touched a time would leave
  // t0 + 30 where t0 + 20 is expected.
  at(t0 + 30);
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    int before_blocks = blocks_in_use();
    EXPECT_EQ(fs_fallocate(r, w.path, w.mode, w.offset, w.length), w.answer);
    EXPECT_EQ(blocks_in_use(), before_blocks);
    EXPECT_EQ(rec("/f").size, 3100u);
    EXPECT_EQ(rec("/f").mtime, t0 + 20);
    EXPECT_EQ(rec("/f").ctime, t0 + 20);
    EXPECT_EQ(rec("/d").mtime, t0);
  }
  EXPECT_EQ(read_all("/f"), want);

  // Out of blocks part-way: nothing is taken and nothing changes.
  exhaust_blocks(3);
  // 3100 bytes lie in 7 blocks and 8220 bytes need 17, so at least ten more are wanted with only
  // three free. Those taken before the shortage shows have to be given back.
  EXPECT_EQ(fs_fallocate(r, "/f", 0, 0, 3100 + 10 * 512), -ENOSPC);
  EXPECT_EQ(free_blocks(), 3u);
  EXPECT_EQ(rec("/f").size, 3100u);
  EXPECT_EQ(rec("/f").mtime, t0 + 20);
  // What fits goes in.
  EXPECT_EQ(fs_fallocate(r, "/f", 0, 3100, 512), 0);
  EXPECT_EQ(rec("/f").size, 3612u);
  EXPECT_EQ(rec("/f").mtime, t0 + 30);
}

TEST_F(ops_test, chmod_stores_the_whole_mode) {
  put("/f", {});
  inode_rec& f = rec("/f");
  at(t0 + 5);
  ASSERT_EQ(fs_chmod(r, "/f", S_IFREG | 0600), 0);
  EXPECT_EQ(f.mode, uint32_t(S_IFREG | 0600));
  EXPECT_EQ(f.ctime, t0 + 5);
  EXPECT_EQ(f.mtime, t0);
  // A mode without type bits is stored as passed: the inode is then of no type.
  ASSERT_EQ(fs_chmod(r, "/f", 0600), 0);
  EXPECT_EQ(f.mode, 0600u);
}

TEST_F(ops_test, chown_applies_to_every_type_and_all_ones_leaves_a_field) {
  put("/f", {});
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  ASSERT_EQ(fs_symlink(r, "t", "/l"), 0);
  // The rows build on each other: each starts from the owner the previous one left. After 10:20, a
  // uid of all ones with gid 30 gives 10:30. Zero is an ordinary value and is stored.
  struct { uid_t uid; gid_t gid; uint32_t want_uid, want_gid; } rows[] = {
      {10, 20, 10, 20},
      {uid_t(-1), 30, 10, 30},
      {40, gid_t(-1), 40, 30},
      {uid_t(-1), gid_t(-1), 40, 30},
      {0, 0, 0, 0},
  };
  uint32_t now = t0;
  for (const char* p : {"/f", "/d", "/l"}) {
    uint32_t nlink = rec(p).nlink;
    for (auto& row : rows) {
      SCOPED_TRACE(std::string(p) + " " + std::to_string(row.uid) + ":" + std::to_string(row.gid));
      // Each call gets a time of its own, so the change time is seen to move in every row, even
      // when both fields are left alone.
      at(++now);
      ASSERT_EQ(fs_chown(r, p, row.uid, row.gid), 0);
      EXPECT_EQ(rec(p).uid, row.want_uid);
      EXPECT_EQ(rec(p).gid, row.want_gid);
      EXPECT_EQ(rec(p).ctime, now);
      EXPECT_EQ(rec(p).mtime, t0);
      EXPECT_EQ(rec(p).atime, t0);
      EXPECT_EQ(rec(p).nlink, nlink);
    }
  }
}

TEST_F(ops_test, touch_atime_records_the_given_time) {
  put("/f", {});
  // The time comes from the argument and not from the request context, which still says t0 here.
  ASSERT_EQ(fs_touch_atime(r, "/f", 77), 0);
  EXPECT_EQ(rec("/f").atime, 77u);
  EXPECT_EQ(rec("/f").mtime, t0);
  ASSERT_EQ(fs_touch_atime(r, "/", 78), 0);
  EXPECT_EQ(rec("/").atime, 78u);
}

// Out of blocks: -28 for every operation that needs one, nothing half made, and a new inode
// released again when its entry cannot be added to a full parent.
TEST_F(ops_test, utimens_sets_what_it_is_given) {
  put("/f", pattern(3));
  constexpr uint32_t a0 = 1000, m0 = 2000, later = t0 + 50;
  const timespec now{0, UTIME_NOW}, omit{0, UTIME_OMIT};
  // The last three columns are the times expected after the row. A refused row, or one that omits
  // both times, must leave all three at their starting values. Times are kept in unsigned 32-bit
  // seconds, so -5 becomes 0 and 2^33 becomes UINT32_MAX.
  struct row {
    const char* name;
    timespec tv[2];
    int answer;
    uint32_t atime, mtime, ctime;  // afterwards
  } rows[] = {
      {"both given, fraction dropped", {{5, 999999999}, {7, 1}}, 0, 5, 7, later},
      {"access now, modification kept", {now, omit}, 0, later, m0, later},
      {"access kept, modification now", {omit, now}, 0, a0, later, later},
      {"access kept, modification given", {omit, {123, 0}}, 0, a0, 123, later},
      {"both omitted: nothing changes", {omit, omit}, 0, a0, m0, t0},
      {"before 1970 and past 2106 are clamped", {{-5, 0}, {int64_t(1) << 33, 0}}, 0, 0,
       UINT32_MAX, later},
      {"nanoseconds out of range", {{1, 1000000000}, omit}, -EINVAL, a0, m0, t0},
      {"negative nanoseconds", {omit, {1, -3}}, -EINVAL, a0, m0, t0},
  };
  for (const row& w : rows) {
    at(t0);
    timespec start[2] = {{a0, 0}, {m0, 0}};
    ASSERT_EQ(fs_utimens(r, "/f", start), 0);
    // Setting the two starting times has itself moved the change time, so it is put back by hand.
    // Each row thus starts from the same three known values.
    rec("/f").ctime = t0;
    at(later);
    EXPECT_EQ(fs_utimens(r, "/f", w.tv), w.answer) << w.name;
    EXPECT_EQ(rec("/f").atime, w.atime) << w.name;
    EXPECT_EQ(rec("/f").mtime, w.mtime) << w.name;
    EXPECT_EQ(rec("/f").ctime, w.ctime) << w.name;
  }
  at(t0 + 9);
  // Without an array both times are set to the request's time.
  EXPECT_EQ(fs_utimens(r, "/f", nullptr), 0);
  EXPECT_EQ(rec("/f").atime, t0 + 9);
  EXPECT_EQ(rec("/f").mtime, t0 + 9);
  EXPECT_EQ(fs_utimens(r, "/nothing", nullptr), -ENOENT);
  EXPECT_EQ(fs_utimens(r, "/f/x", nullptr), -ENOTDIR);
}

TEST_F(ops_test, running_out_of_blocks) {
  // The root's content ends 12 bytes before its first block does, so the next entry needs a
  // second block.
  for (char c : {'m', 'n'}) {
    std::string big = "/" + std::string(243, c);
    // An entry with a name of 243 bytes takes 248, so two of them and the 4-byte count make 500.
    // The entry for "f" adds 6 and leaves 6 bytes in the block.
    ASSERT_EQ(fs_create(r, big.c_str(), S_IFREG | 0644), 0);
  }
  ASSERT_EQ(rec("/").size, 500u);
  put("/f", {});
  ASSERT_EQ(rec("/").size, 506u);
  int used = inodes_in_use();

  // The new inode and its blocks are taken; the parent's save then finds no block.
  struct { const char* name; uint32_t leave; std::function<int()> op; int answer; } rows[] = {
      {"symlink", 2, [&] { return fs_symlink(r, "a/b", "/symlink-name-too-long"); }, -EIO},
      {"mkdir", 2, [&] { return fs_mkdir(r, "/mkdir-name-too-long", 0755); }, -EIO},
      {"create", 1, [&] { return fs_create(r, "/create-name-too-long", S_IFREG | 0644); }, -ENOMEM},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The free count can only go down from row to row, hence the order 2, 2, 1. It works because
    // each failed request gives back the blocks it took, as the check on free_blocks confirms. The
    // names are long enough not to fit into the 6 bytes left in the root's block.
    exhaust_blocks(row.leave);
    EXPECT_EQ(row.op(), row.answer);
    EXPECT_EQ(inodes_in_use(), used);
    EXPECT_EQ(free_blocks(), row.leave);
    EXPECT_EQ(rec("/").size, 506u);
  }

  exhaust_blocks(0);
  EXPECT_EQ(fs_write(r, "/f", "abc", 3, 0), -ENOSPC);
  EXPECT_EQ(rec("/f").size, 0u);
  EXPECT_EQ(fs_truncate(r, "/f", 5000), -ENOSPC);
  EXPECT_EQ(rec("/f").size, 0u);
  // The entry for "x" would still fit the root's block, since 506 + 6 = 512. These three fail
  // earlier, because the new inode finds no block for itself, and so they answer -ENOSPC and not
  // the codes in the table above.
  EXPECT_EQ(fs_create(r, "/x", S_IFREG | 0644), -ENOSPC);
  EXPECT_EQ(fs_mkdir(r, "/x", 0755), -ENOSPC);
  EXPECT_EQ(fs_symlink(r, "t", "/x"), -ENOSPC);
  EXPECT_EQ(inodes_in_use(), used);
  // Ends at or past 2^32 cannot be stored at all: too large, not out of space.
  EXPECT_EQ(fs_write(r, "/f", "abc", 3, (int64_t(1) << 32) - 2), -EFBIG);
  EXPECT_EQ(fs_truncate(r, "/f", int64_t(1) << 32), -EFBIG);
}

// A size of 2^32 bytes or more is too large for the record, whatever the free space, and the
// refused request changes nothing.
TEST_F(ops_test, sizes_the_record_cannot_hold_are_too_large) {
  put("/f", pattern(700));
  // Both times start at 7, so a sum of 14 later is a short check that neither has moved to the
  // request's time.
  rec("/f").mtime = rec("/f").ctime = 7;
  const int64_t limit = int64_t(1) << 32;
  struct row {
    const char* what;
    std::function<int()> op;
    int answer;
  } rows[] = {
      {"write ending at 2^32", [&] { return fs_write(r, "/f", "abc", 3, limit - 3); }, -EFBIG},
      {"write of one byte at 2^32", [&] { return fs_write(r, "/f", "a", 1, limit); }, -EFBIG},
      {"write far past", [&] { return fs_write(r, "/f", "a", 1, INT64_MAX - 1); }, -EFBIG},
      {"truncate to 2^32", [&] { return fs_truncate(r, "/f", limit); }, -EFBIG},
      {"truncate far past", [&] { return fs_truncate(r, "/f", INT64_MAX); }, -EFBIG},
      {"write ending below 2^32 within the space", [&] { return fs_write(r, "/f", "a", 1, 9); }, 1},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    int blocks = blocks_in_use();
    EXPECT_EQ(w.op(), w.answer);
    // The one row that succeeds changes the times, so the checks for an unchanged file do not
    // apply to it. It has to stay last, because the rows before it expect the values set at the
    // start.
    if (w.answer > 0) continue;
    EXPECT_EQ(rec("/f").size, 700u);
    EXPECT_EQ(rec("/f").mtime + rec("/f").ctime, 14u);
    EXPECT_EQ(blocks_in_use(), blocks);
  }
}

// Damaged content answers -5 and never stops the process.
TEST_F(ops_test, damaged_directory_answers_eio) {
  put("/f", {});
  ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
  ASSERT_EQ(fs_mkdir(r, "/d/e", 0755), 0);
  // The entry for /d/e is made first and is still present in the block. The operations must
  // nevertheless refuse the directory as a whole, and not use the entries that look readable.
  set_dir_count("/d", -1);
  char buf[8];
  listing l;
  struct { const char* name; std::function<int()> op; } rows[] = {
      {"create", [&] { return fs_create(r, "/d/x", S_IFREG | 0644); }},
      {"mkdir", [&] { return fs_mkdir(r, "/d/x", 0755); }},
      {"symlink", [&] { return fs_symlink(r, "t", "/d/x"); }},
      {"link", [&] { return fs_link(r, "/f", "/d/x"); }},
      {"rename", [&] { return fs_rename(r, "/f", "/d/x"); }},
      {"unlink", [&] { return fs_unlink(r, "/d/e"); }},
      {"rmdir", [&] { return fs_rmdir(r, "/d"); }},
      {"rmdir inside", [&] { return fs_rmdir(r, "/d/e"); }},
      {"opendir", [&] { return fs_opendir(r, "/d"); }},
      {"readdir", [&] { return fs_readdir(r, "/d", &l, collect); }},
      {"read", [&] { return fs_read(r, "/d", buf, 8, 0); }},
  };
  int used = inodes_in_use();
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.op(), -EIO);
  }
  EXPECT_EQ(inodes_in_use(), used);
  // The link and the rename had /f as a valid source. Its count must not stay raised when adding
  // the second name fails.
  EXPECT_EQ(rec("/f").nlink, 1u);

  // A damaged root: "/" itself is answered without its content.
  set_dir_count("/", 1 << 30);
  struct stat st;
  EXPECT_EQ(fs_getattr(r, "/", &st), 0);
  EXPECT_EQ(fs_getattr(r, "/f", &st), -EIO);
  EXPECT_EQ(fs_create(r, "/x", S_IFREG | 0644), -EIO);
  EXPECT_EQ(fs_readdir(r, "/", &l, collect), -EIO);
  EXPECT_EQ(fs_rmdir(r, "/"), -EBUSY);
  EXPECT_TRUE(l.names.empty());
}

TEST_F(ops_test, damaged_chain_answers_eio) {
  put("/f", pattern(2000));
  ASSERT_EQ(fs_symlink(r, "a/b", "/l"), 0);
  // The damage consists of an entry that leads to a block not in use. If this image ever used that
  // block, the entry would look valid and the test would prove nothing.
  ASSERT_EQ(block_get(*blocks->store, free_block), nullptr);
  set_addr_entry("/f", 1, free_block);  // bytes 512 to 1023
  set_addr_entry("/l", 0, free_block);
  char buf[4096];
  EXPECT_EQ(fs_read(r, "/f", buf, 4096, 0), -EIO);
  // Only requests that need the damaged block fail. Bytes 0 to 99 lie in the first block and bytes
  // 1500 to 1599 in the third and fourth, while the write at 600 below falls into the second.
  EXPECT_EQ(fs_read(r, "/f", buf, 100, 0), 100);
  EXPECT_EQ(fs_read(r, "/f", buf, 100, 1500), 100);
  EXPECT_EQ(fs_readlink(r, "/l", buf, sizeof buf), -EIO);
  EXPECT_EQ(fs_write(r, "/f", "xy", 2, 600), -EIO);
  EXPECT_EQ(rec("/f").size, 2000u);
  // A truncation that stops at the damage still records the size reached and the time.
  at(t0 + 9);
  EXPECT_EQ(fs_truncate(r, "/f", 100), -EIO);
  EXPECT_EQ(rec("/f").size, 100u);
  EXPECT_EQ(rec("/f").mtime, t0 + 9);
}

}  // namespace

namespace {

// A write or growing truncation that runs out of blocks part-way keeps nothing: the file's
// content, size and times and the free count are as they were, and what fits still goes in.
TEST_F(ops_test, failed_write_and_truncate_keep_nothing) {
  bytes content(3000);
  for (size_t i = 0; i < content.size(); i++) content[i] = uint8_t(i * 13 + 1);
  put("/f", content);
  exhaust_blocks(10);
  // A copy and not a reference: rec gives the live record, which would change along with whatever
  // a failed request did.
  const inode_rec before = rec("/f");
  at(t0 + 100);
  bytes big(20 * 512, 'b');
  struct {
    const char* name;
    std::function<int()> op;
  } rows[] = {
      {"one byte at 2 GiB", [&] { return fs_write(r, "/f", "X", 1, int64_t(1) << 31); }},
      {"20 blocks past the end",
       [&] { return fs_write(r, "/f", reinterpret_cast<const char*>(big.data()), 10240, 3000); }},
      {"growing truncate", [&] { return fs_truncate(r, "/f", 1 << 20); }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.op(), -ENOSPC);
    EXPECT_EQ(free_blocks(), 10u);
    struct statvfs st {};
    ASSERT_EQ(fs_statfs(r, &st), 0);
    // The count reported to callers must agree with the bitmap. It can equal the first group's
    // count because exhaust_blocks has flagged all the others full.
    EXPECT_EQ(st.f_bfree, 10u);
    EXPECT_EQ(rec("/f").size, before.size);
    EXPECT_EQ(rec("/f").mtime, before.mtime);
    EXPECT_EQ(rec("/f").ctime, before.ctime);
    EXPECT_EQ(read_all("/f"), content);
  }
  // Ten blocks take 5120 bytes more.
  EXPECT_EQ(fs_truncate(r, "/f", 3000 + 4 * 512), 0);
  EXPECT_EQ(free_blocks(), 6u);
}

// An image file cut shorter between requests: the next request that reaches it answers -5 and
// marks the image's file as failed, and nothing is written past the cut.
TEST_F(ops_test, an_image_cut_shorter_fails_the_next_request) {
  bytes content(5000, 'c');
  put("/f", content);
  uint64_t cut = block_area_offset + group_bytes / 2;
  struct {
    const char* name;
    std::function<int()> op;
  } rows[] = {
      {"read", [&] {
         char buf[100];
         return fs_read(r, "/f", buf, sizeof buf, 0);
       }},
      {"write", [&] { return fs_write(r, "/f", "abc", 3, 0); }},
      {"getattr", [&] {
         struct stat st {};
         return fs_getattr(r, "/f", &st);
       }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row first restores the file to a whole group and lets the store take in that length,
    // then cuts it without telling the store. The request thus starts out with a known length that
    // is no longer true. Without the restoring step the later rows would begin with an image
    // already cut.
    ASSERT_EQ(ftruncate(fd, off_t(block_area_offset + group_bytes)), 0);
    ASSERT_EQ(block_refresh(*blocks->store), 1);
    ASSERT_EQ(ftruncate(fd, off_t(cut)), 0);
    // The error stays recorded in the store after a failure, so it is cleared here; otherwise the
    // check after the request could be met by what the previous row left.
    blocks->store->file_errno = 0;
    EXPECT_EQ(row.op(), -EIO);
    EXPECT_EQ(blocks->store->file_errno, EIO);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // The length of the file is still the cut one, so the failed request has not made it longer
    // again.
    EXPECT_EQ(uint64_t(st.st_size), cut);
  }
}

}  // namespace
