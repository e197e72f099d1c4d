// Inode table: layout of the bitmap and records in the image file, opening short and long
// files, and the allocator's order.
#include "inode/inode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "support/image.h"

namespace {

class InodeTest : public ::testing::Test {
 protected:
  temp_dir dir;
  std::string image = dir.file("a.img");

  // Opens the table over the image, which holds `initial` beforehand.
  std::unique_ptr<inode_table> open_with(const std::vector<uint8_t>& initial) {
    write_file_bytes(image, initial);
    fd = std::make_unique<scoped_fd>(image);
    auto t = inode_open(fd->fd);
    last = t.get();
    return t;
  }
  std::unique_ptr<inode_table> open_new() { return open_with({}); }

  // The file's bytes, after the table's changes were written to it.
  std::vector<uint8_t> bitmap() { return stored(0, inode_bitmap_bytes); }
  std::vector<uint8_t> stored(uint64_t at, size_t n) {
    if (last) {
      EXPECT_GE(inode_sync(*last), 0);
    }
    return read_at(image, at, n);
  }

  inode_table* last = nullptr;

  std::unique_ptr<scoped_fd> fd;
};

TEST_F(InodeTest, OpenZeroesAFileShorterThanTheTable) {
  struct row {
    const char* name;
    size_t length;
  } rows[] = {{"empty", 0}, {"100 bytes", 100}, {"one byte short", 9247}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto t = open_with(std::vector<uint8_t>(r.length, 0xAB));
    ASSERT_TRUE(t);
    EXPECT_EQ(file_length(image), 9248u);
    EXPECT_EQ(read_file_bytes(image), std::vector<uint8_t>(9248, 0));
    for (int n = 0; n < inode_count; n++) EXPECT_EQ(inode_isused(*t, n), 0) << n;
    EXPECT_EQ(inode_alloc(*t), 0);
  }
}

TEST_F(InodeTest, OpenLeavesAFileOfTableLengthOrLongerAlone) {
  for (size_t length : {size_t(9248), size_t(20000)}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> content(length);
    for (size_t i = 0; i < length; i++) content[i] = uint8_t(i * 7 + 3);
    auto t = open_with(content);
    ASSERT_TRUE(t);
    EXPECT_EQ(read_file_bytes(image), content);
    // The mapping shows the file's bytes: byte 0 is 3 = inodes 0 and 1 in use.
    EXPECT_NE(inode_isused(*t, 0), 0);
    EXPECT_NE(inode_isused(*t, 1), 0);
    EXPECT_EQ(inode_isused(*t, 2), 0);
  }
}

TEST_F(InodeTest, OpenGivesNoneWhenTheZeroingFails) {
  file_size_cap cap(4096);
  testing::internal::CaptureStderr();
  auto t = open_new();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(t);
  EXPECT_EQ(err.rfind("inode: write: ", 0), 0u) << err;
}

TEST_F(InodeTest, ChangesThatCannotBeWrittenAreKeptAndReported) {
  write_file_bytes(image, std::vector<uint8_t>(9248, 0));
  int ro = open(image.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  auto t = inode_open(ro);
  ASSERT_TRUE(t);
  EXPECT_EQ(inode_sync(*t), 0);  // nothing changed: nothing to write
  EXPECT_EQ(inode_alloc(*t), 0);
  EXPECT_EQ(inode_sync(*t), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(inode_isused(*t, 0), 0);  // the change stays in the table
  close(ro);
  EXPECT_EQ(read_at(image, 0, 1), std::vector<uint8_t>(1, 0));
}

TEST_F(InodeTest, ReloadReadsTheFileAfreshAndFailsOnAShortFile) {
  auto t = open_new();
  ASSERT_TRUE(t);
  // Another writer (a whole-image copy) changes the file: the table sees it after a reload,
  // and a change not written is dropped.
  EXPECT_EQ(inode_alloc(*t), 0);
  write_file_bytes(image, [] {
    std::vector<uint8_t> b(9248, 0);
    b[0] = 0x04;
    return b;
  }());
  ASSERT_EQ(inode_reload(*t), 1);
  EXPECT_EQ(inode_isused(*t, 0), 0);
  EXPECT_NE(inode_isused(*t, 2), 0);
  EXPECT_EQ(inode_sync(*t), 0);
  ASSERT_EQ(truncate(image.c_str(), 9000), 0);
  EXPECT_EQ(inode_reload(*t), 0);
  EXPECT_EQ(errno, EIO);
}

TEST_F(InodeTest, AllocGivesTheLowestFreeNumber) {
  auto t = open_new();
  ASSERT_TRUE(t);
  EXPECT_EQ(inode_alloc(*t), 0);
  EXPECT_EQ(inode_alloc(*t), 1);
  EXPECT_EQ(inode_alloc(*t), 2);
  EXPECT_EQ(bitmap()[0], 0x07);
  inode_free(*t, 1);
  EXPECT_EQ(bitmap()[0], 0x05);
  EXPECT_EQ(inode_alloc(*t), 1);
  EXPECT_EQ(inode_alloc(*t), 3);
}

TEST_F(InodeTest, AllocSkipsFullBitmapBytes) {
  std::vector<uint8_t> image_bytes(9248, 0);
  image_bytes[0] = 0xFF;
  image_bytes[1] = 0x01;
  auto t = open_with(image_bytes);
  ASSERT_TRUE(t);
  EXPECT_EQ(inode_alloc(*t), 9);
  EXPECT_EQ(bitmap()[1], 0x03);
}

TEST_F(InodeTest, FullTableGivesMinusOneUntilAnInodeIsFreed) {
  auto t = open_new();
  ASSERT_TRUE(t);
  for (int n = 0; n < inode_count; n++) ASSERT_EQ(inode_alloc(*t), n);
  EXPECT_EQ(bitmap(), std::vector<uint8_t>(32, 0xFF));
  EXPECT_EQ(inode_alloc(*t), -1);
  EXPECT_EQ(bitmap(), std::vector<uint8_t>(32, 0xFF));

  inode_free(*t, 200);  // byte 25, bit 0
  std::vector<uint8_t> expected(32, 0xFF);
  expected[25] = 0xFE;
  EXPECT_EQ(bitmap(), expected);
  EXPECT_EQ(inode_isused(*t, 200), 0);
  EXPECT_NE(inode_isused(*t, 199), 0);
  EXPECT_NE(inode_isused(*t, 201), 0);
  EXPECT_EQ(inode_alloc(*t), 200);
  EXPECT_EQ(inode_alloc(*t), -1);
}

TEST_F(InodeTest, BitmapBitsOfSingleInodes) {
  struct row {
    int n;
    size_t byte;
    uint8_t value;
  } rows[] = {{0, 0, 0x01}, {7, 0, 0x80}, {9, 1, 0x02}, {255, 31, 0x80}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.n);
    std::vector<uint8_t> image_bytes(9248, 0xFF);
    image_bytes[r.byte] = uint8_t(~r.value);  // every inode but n in use
    auto t = open_with(image_bytes);
    ASSERT_TRUE(t);
    EXPECT_EQ(inode_isused(*t, r.n), 0);
    EXPECT_EQ(inode_get(*t, r.n), nullptr);
    EXPECT_EQ(inode_alloc(*t), r.n);
    EXPECT_EQ(bitmap(), std::vector<uint8_t>(32, 0xFF));
    inode_free(*t, r.n);
    EXPECT_EQ(bitmap()[r.byte], uint8_t(~r.value));
    t.reset();
    fd.reset();
  }
}

TEST_F(InodeTest, RecordsLieAt32Plus36N) {
  auto t = open_new();
  ASSERT_TRUE(t);
  for (int n = 0; n < inode_count; n++) ASSERT_EQ(inode_alloc(*t), n);
  for (int n : {0, 1, 100, 255}) {
    SCOPED_TRACE(n);
    inode_rec* r = inode_get(*t, n);
    ASSERT_NE(r, nullptr);
    uint32_t words[9];
    for (uint32_t w = 0; w < 9; w++) words[w] = 0x01020304u * (w + 1) + uint32_t(n);
    r->mode = words[0];
    r->nlink = words[1];
    r->uid = words[2];
    r->gid = words[3];
    r->size = words[4];
    r->atime = words[5];
    r->mtime = words[6];
    r->ctime = words[7];
    r->faddrblck = words[8];
    std::vector<uint8_t> expected;
    for (uint32_t v : words)
      for (int b = 0; b < 4; b++) expected.push_back(uint8_t(v >> (8 * b)));
    EXPECT_EQ(stored(32 + 36 * uint64_t(n), 36), expected);
  }
}

// The table compares only the parts it handed out: changes scattered over the bitmap and
// far-apart records all reach the file, a part written by the caller (inode_mark_written) is
// not written again, and a record taken afresh after a write is compared again.
TEST_F(InodeTest, EveryChangeHandedOutIsWrittenAndOnlyOnce) {
  auto t = open_new();
  ASSERT_TRUE(t);
  for (int n = 0; n < 201; n++) ASSERT_EQ(inode_alloc(*t), n);
  ASSERT_EQ(inode_sync(*t), 1);
  EXPECT_EQ(inode_sync(*t), 0);
  inode_get(*t, 3)->size = 33;
  inode_get(*t, 200)->uid = 2000;
  inode_free(*t, 100);
  ASSERT_EQ(inode_sync(*t), 1);
  EXPECT_EQ(read_at(image, 32 + 36 * 3 + 16, 1), std::vector<uint8_t>{33});
  EXPECT_EQ(read_at(image, 32 + 36 * 200 + 8, 2), (std::vector<uint8_t>{0xD0, 0x07}));
  EXPECT_EQ(read_at(image, 100 / 8, 1), std::vector<uint8_t>{0xEF});
  // The caller wrote record 200's bytes itself; only record 3 is left to write.
  inode_get(*t, 3)->size = 44;
  inode_get(*t, 200)->uid = 3000;
  inode_mark_written(*t, 32 + 36 * 200);
  EXPECT_EQ(inode_changed_from(*t), 32 + 36 * 3 + 16);
  ASSERT_EQ(inode_sync(*t), 1);
  EXPECT_EQ(read_at(image, 32 + 36 * 3 + 16, 1), std::vector<uint8_t>{44});
  EXPECT_EQ(read_at(image, 32 + 36 * 200 + 8, 2), (std::vector<uint8_t>{0xD0, 0x07}));
  EXPECT_EQ(inode_sync(*t), 0);
  EXPECT_EQ(inode_changed_from(*t), inode_table_bytes);
}

#ifdef Z5FS_CHECK_TABLE
// A change made through an address kept past a write would never reach the file; the test
// builds stop on it instead.
TEST_F(InodeTest, AChangeThroughAnAddressKeptPastAWriteStopsTheTestBuild) {
  auto t = open_new();
  ASSERT_TRUE(t);
  ASSERT_EQ(inode_alloc(*t), 0);
  inode_rec* kept = inode_get(*t, 0);
  ASSERT_EQ(inode_sync(*t), 1);
  kept->size = 5;
  EXPECT_DEATH(inode_sync(*t), "changed where it handed nothing out");
}
#endif

TEST_F(InodeTest, ARecordHandedOutAgainReadsAsZeros) {
  auto t = open_new();
  ASSERT_TRUE(t);
  for (int n = 0; n < 4; n++) ASSERT_EQ(inode_alloc(*t), n);
  inode_rec* r = inode_get(*t, 2);
  ASSERT_NE(r, nullptr);
  std::memset(r, 0xEE, sizeof *r);
  inode_free(*t, 2);
  // Freed: not handed out, though its bytes are still in the file.
  EXPECT_EQ(inode_get(*t, 2), nullptr);
  EXPECT_EQ(stored(32 + 36 * 2, 36), std::vector<uint8_t>(36, 0xEE));
  EXPECT_NE(inode_isused(*t, 1), 0);
  EXPECT_NE(inode_isused(*t, 3), 0);

  EXPECT_EQ(inode_alloc(*t), 2);
  EXPECT_EQ(stored(32 + 36 * 2, 36), std::vector<uint8_t>(36, 0));
  r = inode_get(*t, 2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mode, 0u);
  EXPECT_EQ(r->faddrblck, 0u);
}

TEST_F(InodeTest, NumbersOutsideTheTableAreNotInUse) {
  auto t = open_with(std::vector<uint8_t>(9248, 0xFF));  // every inode in use
  ASSERT_TRUE(t);
  for (int n : {-1, 256, 257, 1000, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(inode_isused(*t, n), 0);
    EXPECT_EQ(inode_get(*t, n), nullptr);
    inode_free(*t, n);
  }
  EXPECT_EQ(bitmap(), std::vector<uint8_t>(32, 0xFF));
  EXPECT_NE(inode_get(*t, 0), nullptr);
  EXPECT_NE(inode_get(*t, 255), nullptr);
}

}  // namespace
