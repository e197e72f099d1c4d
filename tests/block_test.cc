// Block store: group bitmaps and block offsets in the image file, the allocator's order, group
// growth, the full flag, blocks outside the file, and learning the file's length afresh.
#include "block/block.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "block/header.h"
#include "inode/inode.h"
#include "support/fixtures.h"
#include "support/image.h"

namespace {

constexpr uint64_t group0_end = 2106400;  // 9248 + 2097152
constexpr uint64_t group1_end = 4203552;

// Byte offset of block b in the image file.
uint64_t block_offset(uint32_t b) {
  return 9248 + uint64_t(2097152) * (b / 4095) + 512 + 512 * uint64_t(b % 4095);
}

// A new image: the inode table, then the block store, as bring-up makes them (bring_up).
class BlockTest : public storage_fixture {
 protected:
  block_store& s() { return *h->store; }
  std::vector<uint8_t> group_bitmap(uint32_t g) {
    return read_at(image, 9248 + uint64_t(2097152) * g, 512);
  }
  // Takes every free block of group 0 (after block 0), in order.
  void fill_group0() {
    for (int32_t b = 1; b < 4095; b++) ASSERT_EQ(block_alloc(s()), b);
  }
};

TEST_F(BlockTest, NewImageHasGroupZeroWithBlockZeroReserved) {
  bring_up();
  EXPECT_EQ(file_length(image), group0_end);
  std::vector<uint8_t> expected(512, 0);
  expected[0] = 0x02;
  EXPECT_EQ(group_bitmap(0), expected);
  EXPECT_NE(block_get(s(), 0), nullptr);
  EXPECT_EQ(block_get(s(), 1), nullptr);
  EXPECT_EQ(block_alloc(s()), 1);
  EXPECT_EQ(group_bitmap(0)[0], 0x06);
  EXPECT_EQ(file_length(image), group0_end);
}

TEST_F(BlockTest, BlocksLieAtTheirOffsetsInTheFile) {
  bring_up();
  fill_group0();
  ASSERT_EQ(block_alloc(s()), 4095);
  ASSERT_EQ(block_alloc(s()), 4096);
  struct row {
    uint32_t b;
    uint64_t offset;
  } rows[] = {{0, 9760}, {1, 10272}, {4094, 2105888}, {4095, 2106912}, {4096, 2107424}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.b);
    ASSERT_EQ(block_offset(r.b), r.offset);
    uint8_t* p = block_get(s(), r.b);
    ASSERT_NE(p, nullptr);
    for (uint32_t i = 0; i < 512; i++) p[i] = uint8_t(r.b + i);
    std::vector<uint8_t> expected(512);
    for (uint32_t i = 0; i < 512; i++) expected[i] = uint8_t(r.b + i);
    EXPECT_EQ(read_at(image, r.offset, 512), expected);
  }
  // Block 4094 ends right before group 1's bitmap, whose block 4095 bit is 0x02 of byte 0.
  std::vector<uint8_t> g1(512, 0);
  g1[0] = 0x06;
  EXPECT_EQ(group_bitmap(1), g1);
}

TEST_F(BlockTest, GroupBitmapBitsOfSingleBlocks) {
  bring_up();
  fill_group0();
  std::vector<uint8_t> full = group_bitmap(0);
  EXPECT_EQ(full[0], 0xFE);  // the flag is clear until a scan finds no free block
  EXPECT_EQ(full, [] {
    std::vector<uint8_t> v(512, 0xFF);
    v[0] = 0xFE;
    return v;
  }());
  struct row {
    uint32_t b;
    size_t byte;
    uint8_t value;
  } rows[] = {{1, 0, 0x04}, {6, 0, 0x80}, {7, 1, 0x01}, {4094, 511, 0x80}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.b);
    block_free(s(), r.b);
    std::vector<uint8_t> expected = full;
    expected[r.byte] &= uint8_t(~r.value);
    EXPECT_EQ(group_bitmap(0), expected);
    EXPECT_EQ(block_get(s(), r.b), nullptr);
    EXPECT_EQ(block_alloc(s()), int32_t(r.b));
    EXPECT_EQ(group_bitmap(0), full);
  }
}

TEST_F(BlockTest, FullGroupZeroIsFlaggedAndGroupOneIsAdded) {
  bring_up();
  fill_group0();
  EXPECT_EQ(file_length(image), group0_end);
  EXPECT_EQ(block_alloc(s()), 4095);
  EXPECT_EQ(group_bitmap(0)[0], 0xFF);
  EXPECT_EQ(file_length(image), group1_end);
  EXPECT_EQ(block_alloc(s()), 4096);
  EXPECT_EQ(group_bitmap(1)[0], 0x06);
  EXPECT_EQ(file_length(image), group1_end);
}

TEST_F(BlockTest, FreeingInAFlaggedGroupMakesTheBlockReusable) {
  bring_up();
  fill_group0();
  ASSERT_EQ(block_alloc(s()), 4095);
  ASSERT_EQ(group_bitmap(0)[0], 0xFF);
  block_free(s(), 100);
  // Its bit and the full flag are cleared, so group 0 is scanned again.
  std::vector<uint8_t> g0 = group_bitmap(0);
  EXPECT_EQ(g0[0], 0xFE);
  EXPECT_EQ(g0[101 / 8], uint8_t(~(1u << (101 % 8))));
  EXPECT_EQ(block_alloc(s()), 100);
  EXPECT_EQ(block_alloc(s()), 4096);
}

TEST_F(BlockTest, FreedBlockKeepsItsBytesAndIsHandedOutAgainZeroed) {
  bring_up();
  for (int32_t b = 1; b <= 5; b++) ASSERT_EQ(block_alloc(s()), b);
  uint8_t* p = block_get(s(), 3);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAA, 512);
  block_free(s(), 3);
  EXPECT_EQ(block_get(s(), 3), nullptr);
  EXPECT_NE(block_get(s(), 2), nullptr);
  EXPECT_NE(block_get(s(), 4), nullptr);
  EXPECT_EQ(read_at(image, block_offset(3), 512), std::vector<uint8_t>(512, 0xAA));
  EXPECT_EQ(block_alloc(s()), 3);
  EXPECT_EQ(read_at(image, block_offset(3), 512), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(block_alloc(s()), 6);
}

TEST_F(BlockTest, BlockinuseReadsByteZeroWholeWhenItIsFF) {
  std::vector<uint8_t> bitmap(512, 0);
  bitmap[0] = 0xFE;  // blocks 0..6 in use, flag clear
  EXPECT_EQ(blockinuse(bitmap.data(), 6), 1);
  EXPECT_EQ(blockinuse(bitmap.data(), 7), 0);
  EXPECT_EQ(blockinuse(bitmap.data(), 4094), 0);
  bitmap[0] = 0xFF;  // flag set too: every block of the group counts as in use
  EXPECT_EQ(blockinuse(bitmap.data(), 7), 1);
  EXPECT_EQ(blockinuse(bitmap.data(), 4094), 1);
  bitmap[0] = 0x01;  // flag alone: the bits decide
  bitmap[511] = 0x80;
  EXPECT_EQ(blockinuse(bitmap.data(), 0), 0);
  EXPECT_EQ(blockinuse(bitmap.data(), 4094), 1);
}

TEST_F(BlockTest, GroupAllocFirstFitAndFlag) {
  std::vector<uint8_t> bitmap(512, 0xFF);
  bitmap[0] = 0xFE;
  bitmap[511] = 0x7F;  // only the last block (index 4094) free
  EXPECT_EQ(group_alloc(bitmap.data()), 4094);
  EXPECT_EQ(bitmap[511], 0xFF);
  EXPECT_EQ(bitmap[0], 0xFE);
  EXPECT_EQ(group_alloc(bitmap.data()), -1);
  EXPECT_EQ(bitmap[0], 0xFF);
  bitmap[3] = 0xEF;  // block 30 free, but the group is flagged: not scanned
  EXPECT_EQ(group_alloc(bitmap.data()), -1);
  EXPECT_EQ(bitmap[3], 0xEF);

  std::vector<uint8_t> empty(512, 0);
  EXPECT_EQ(group_alloc(empty.data()), 0);
  EXPECT_EQ(group_alloc(empty.data()), 1);
  EXPECT_EQ(empty[0], 0x06);
}

TEST_F(BlockTest, BlocksOutsideTheFileAreNotInUse) {
  bring_up();
  // Group 1 lies past the file: its blocks are not in use, and freeing them touches nothing
  // (a touch past the end of the file would stop the process).
  for (uint32_t b : {4095u, 4096u, 8189u, 2096639u, 2096640u, 2096641u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(block_get(s(), b), nullptr);
    block_free(s(), b);
  }
  EXPECT_EQ(file_length(image), group0_end);
  EXPECT_NE(block_get(s(), 0), nullptr);
  EXPECT_EQ(block_alloc(s()), 1);
}

TEST_F(BlockTest, ExistingImageKeepsItsBitmapAtOpen) {
  bring_up();
  h.reset();
  // Blocks 0..4 in use, block 5 free but holding bytes.
  write_at(image, 9248, {0x3E});
  write_at(image, block_offset(5), std::vector<uint8_t>(512, 0x55));
  h = file_init(fd->fd, block_area_offset);
  ASSERT_TRUE(h);
  std::vector<uint8_t> expected(512, 0);
  expected[0] = 0x3E;
  EXPECT_EQ(group_bitmap(0), expected);
  // Bring-up of an existing image writes nothing.
  EXPECT_EQ(read_at(image, block_offset(5), 512), std::vector<uint8_t>(512, 0x55));
  EXPECT_FALSE(s().unflushed);
  EXPECT_EQ(file_length(image), group0_end);
  EXPECT_EQ(block_alloc(s()), 5);
  EXPECT_EQ(read_at(image, block_offset(5), 512), std::vector<uint8_t>(512, 0));
  EXPECT_TRUE(s().unflushed);
}

TEST_F(BlockTest, NoFreeBlockAnywhereGivesMinusOne) {
  // Every group of the largest image is present and flagged full; the file is sparse.  A full
  // image opens, and opening it writes nothing.
  fd = std::make_unique<scoped_fd>(image);
  ASSERT_EQ(ftruncate(fd->fd, off_t(image_max_bytes)), 0);
  for (uint32_t g = 0; g < group_count; g++) write_at(image, 9248 + uint64_t(2097152) * g, {0x03});
  struct stat before {};
  ASSERT_EQ(fstat(fd->fd, &before), 0);
  testing::internal::CaptureStderr();
  h = file_init(fd->fd, block_area_offset);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(h);
  EXPECT_EQ(block_alloc(s()), -1);
  struct stat after {};
  ASSERT_EQ(fstat(fd->fd, &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  h.reset();

  // Block 0 free in group 0 only: it is reserved and nothing else is left.
  std::vector<uint8_t> g0(512, 0xFF);
  g0[0] = 0xFC;
  write_at(image, 9248, g0);
  h = file_init(fd->fd, block_area_offset);
  ASSERT_TRUE(h);
  EXPECT_EQ(block_alloc(s()), -1);
  EXPECT_EQ(file_length(image), image_max_bytes);
  EXPECT_EQ(group_bitmap(0)[0], 0xFF);
}

TEST_F(BlockTest, FailedLengtheningHandsOutNothing) {
  bring_up();
  fill_group0();
  {
    file_size_cap cap(group0_end);
    testing::internal::CaptureStderr();
    EXPECT_EQ(block_alloc(s()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("block: write: ", 0), 0u) << err;
    EXPECT_EQ(block_get(s(), 4095), nullptr);
    block_free(s(), 4095);
  }
  EXPECT_EQ(block_alloc(s()), 4095);
  EXPECT_EQ(file_length(image), group1_end);
}

TEST_F(BlockTest, ZeroFillWritesZerosOverTheRange) {
  write_file_bytes(image, std::vector<uint8_t>(3000, 0x77));
  scoped_fd f(image);
  EXPECT_EQ(zero_fill(f.fd, 1000, 2000), 1);
  EXPECT_EQ(zero_fill(f.fd, 2900, 5000), 1);
  // From the file's end: the file grows by the range.
  EXPECT_EQ(zero_fill(f.fd, 5000, 5000 + 2097152), 1);
  std::vector<uint8_t> expected(5000 + 2097152, 0);
  std::fill(expected.begin(), expected.begin() + 1000, 0x77);
  std::fill(expected.begin() + 2000, expected.begin() + 2900, 0x77);
  EXPECT_EQ(read_file_bytes(image), expected);
}

TEST_F(BlockTest, AllocationIsFirstFitThroughFreesAndRefreshes) {
  bring_up();
  // The model: which blocks of groups 0 and 1 are taken; the allocator must give the lowest
  // free one every time, whatever was freed before or changed behind the store.
  std::vector<bool> taken(2 * 4095, false);
  taken[0] = true;
  auto first_free = [&] {
    for (size_t b = 0; b < taken.size(); b++)
      if (!taken[b]) return int32_t(b);
    return int32_t(-1);
  };
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
  for (int step = 0; step < 20000; step++) {
    uint32_t r = next();
    if (r < 600 || first_free() < 0) {
      int32_t want = first_free();
      if (want < 0) break;
      ASSERT_EQ(block_alloc(s()), want) << "step " << step;
      taken[size_t(want)] = true;
    } else if (r < 990) {
      uint32_t b = 1 + next() * 8 % (uint32_t(taken.size()) - 1);
      if (b < 4095 || file_length(image) >= group1_end) {
        block_free(s(), b);
        taken[b] = false;
      }
    } else {
      // A bit cleared behind the store's back, which it learns of by a refresh.
      uint32_t b = 1 + next() % 4094;
      uint32_t p = b + 1;
      std::vector<uint8_t> byte = read_at(image, 9248 + p / 8, 1);
      write_at(image, 9248 + p / 8, {uint8_t(byte[0] & ~(1u << (p % 8)))});
      std::vector<uint8_t> flag = read_at(image, 9248, 1);
      write_at(image, 9248, {uint8_t(flag[0] & ~1u)});
      taken[b] = false;
      ASSERT_EQ(block_refresh(s()), 1);
    }
  }
}

TEST_F(BlockTest, RefreshLearnsATruncatedFile) {
  bring_up();
  fill_group0();
  ASSERT_EQ(block_alloc(s()), 4095);
  // The file is rewritten behind the store, one group shorter.
  ASSERT_EQ(ftruncate(fd->fd, off_t(group0_end)), 0);
  EXPECT_EQ(block_refresh(s()), 1);
  EXPECT_EQ(block_get(s(), 4095), nullptr);
  block_free(s(), 4095);
  EXPECT_NE(block_get(s(), 4094), nullptr);
  // Group 1 is added again, all zero.
  EXPECT_EQ(block_alloc(s()), 4095);
  EXPECT_EQ(file_length(image), group1_end);
  std::vector<uint8_t> g1(512, 0);
  g1[0] = 0x02;
  EXPECT_EQ(group_bitmap(1), g1);
}

TEST_F(BlockTest, RefreshLearnsALengthenedFile) {
  bring_up();
  fill_group0();
  // Group 0 full, flag set; the file is lengthened behind the store by a group whose blocks
  // 4095 and 4096 are in use and hold bytes.
  std::vector<uint8_t> g1(2097152, 0);
  g1[0] = 0x06;
  std::fill(g1.begin() + 512, g1.begin() + 1024, 0x11);
  std::fill(g1.begin() + 1024, g1.begin() + 1536, 0x22);
  write_at(image, 9248, {0xFF});
  write_at(image, group0_end, g1);
  EXPECT_EQ(block_refresh(s()), 1);
  uint8_t* p = block_get(s(), 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0x22);
  EXPECT_EQ(block_alloc(s()), 4097);
  EXPECT_EQ(file_length(image), group1_end);
  EXPECT_EQ(read_at(image, block_offset(4095), 512), std::vector<uint8_t>(512, 0x11));
  EXPECT_EQ(read_at(image, block_offset(4096), 512), std::vector<uint8_t>(512, 0x22));
}

}  // namespace

namespace {

// A run of blocks counts as in use only when every block of it is, the way block_get counts
// each one; runs that cross bitmap words, reach the group's last block, pass the group's end
// or lie in a group the file does not hold are checked as block_get would check them one by one.
TEST_F(BlockTest, RunsCountAsInUseExactlyWhenEveryBlockDoes) {
  bring_up();
  fill_group0();
  for (uint32_t b : {70u, 200u, 4000u}) block_free(s(), b);
  struct row {
    uint32_t b, n;
  } rows[] = {{1, 1},    {1, 62},   {1, 63},   {60, 10},  {63, 64},  {71, 129}, {65, 10},
              {195, 10}, {200, 1},  {201, 600}, {3990, 20}, {4001, 94}, {4090, 5}, {4090, 6},
              {4094, 1}, {4095, 1}, {0, 3},    {2096639, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.b) + "+" + std::to_string(r.n));
    bool each = r.b % 4095 + r.n <= 4095;
    for (uint32_t i = 0; i < r.n && each; i++) each = block_get(s(), r.b + i) != nullptr;
    uint8_t* run = block_run_get(s(), r.b, r.n);
    EXPECT_EQ(run != nullptr, each);
    if (run) {
      EXPECT_EQ(run, block_get(s(), r.b));
    }
  }
  EXPECT_EQ(block_run_get(s(), 5, 0), nullptr);
}

// The header's mark (block/header.h): a clear mark is the zeros of a header from before it, a
// set one reads back with its generation, and any other bytes in its fields are a garbled
// header, as every older z5fs reads a set one.
TEST(header, the_mark_in_bytes_40_to_55) {
  image_header clear{1, header_new_identity(), 7};
  auto b = header_encode(clear);
  for (size_t i = 40; i < header_bytes - 4; i++) EXPECT_EQ(b[i], 0) << "byte " << i;
  image_header set = clear;
  set.marked = true;
  set.marked_from = 7;
  auto m = header_encode(set);
  header_read_result r = header_decode(m.data(), m.size());
  EXPECT_EQ(r.state, header_state::valid);
  EXPECT_EQ(r.header, set);
  EXPECT_EQ(m[40], 1);
  EXPECT_EQ(m[48], 7);
  // Fields changed by hand, the checksum made right again: the header is garbled.
  struct row {
    const char* name;
    size_t at;
    uint8_t value;
    bool marked;  // start from the set mark
  } rows[] = {
      {"a mark word of 2", 40, 2, true},
      {"a high byte of the mark word", 43, 1, true},
      {"bytes 44-47 not zero", 45, 1, true},
      {"a generation under a clear mark", 48, 3, false},
      {"a byte after the mark's fields", 56, 1, true},
  };
  // The checksum of bytes 0-507 (CRC-32, bit by bit) written over the header's own.
  auto with_crc = [](std::array<uint8_t, header_bytes> x) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < header_bytes - 4; i++) {
      c ^= x[i];
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    c ^= 0xFFFFFFFFu;
    for (int i = 0; i < 4; i++) x[header_bytes - 4 + size_t(i)] = uint8_t(c >> (8 * i));
    return x;
  };
  ASSERT_TRUE(with_crc(m) == m) << "the checksum is the header's own";
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto x = header_encode(w.marked ? set : clear);
    x[w.at] = w.value;
    x = with_crc(x);
    EXPECT_EQ(header_decode(x.data(), x.size()).state, header_state::garbled);
  }
}

}  // namespace
