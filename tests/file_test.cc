// Content chains: positions held after growth and shrinking, address-block layout in the image
// file, reads and writes across blocks and address blocks, release without leaks, size limits,
// running out of blocks, and damaged chains.
#include "file/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "inode/inode.h"
#include "support/fixtures.h"
#include "support/image.h"

namespace {

uint64_t block_offset(uint32_t b) {
  return 9248 + uint64_t(2097152) * (b / 4095) + 512 + 512 * uint64_t(b % 4095);
}

uint64_t le64(const std::vector<uint8_t>& v, size_t at) {
  uint64_t x = 0;
  for (int i = 7; i >= 0; i--) x = (x << 8) | v[at + size_t(i)];
  return x;
}

std::vector<uint8_t> le64_bytes(uint64_t x) {
  std::vector<uint8_t> v(8);
  for (int i = 0; i < 8; i++) v[size_t(i)] = uint8_t(x >> (8 * i));
  return v;
}

// What a chain holds, read from the image file: its address blocks in chain order and the
// positions whose entries name a block.
struct chain_layout {
  std::vector<uint32_t> addr;
  std::vector<uint32_t> positions;
  std::vector<uint32_t> data;  // the block each of those positions names
};

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> v;
  for (uint32_t k = first; k <= last; k++) v.push_back(k);
  return v;
}

class FileTest : public storage_fixture {
 protected:
  uint32_t baseline = 0;  // blocks in use before the test's chains

  void SetUp() override { bring_up(); }

  void bring_up() {
    storage_fixture::bring_up();
    if (HasFatalFailure()) return;
    baseline = used_blocks();
  }

  // Blocks marked in use in the group bitmaps of the image file.
  uint32_t used_blocks() {
    uint64_t groups = (file_length(image) - 9248) / 2097152;
    uint32_t n = 0;
    for (uint64_t g = 0; g < groups; g++) {
      std::vector<uint8_t> bm = read_at(image, 9248 + 2097152 * g, 512);
      for (uint32_t p = 1; p < 4096; p++) n += (bm[p / 8] >> (p % 8)) & 1;
    }
    return n;
  }

  chain_layout layout(const file_ref& f) {
    chain_layout c;
    uint64_t a = f.faddrblck;
    for (uint32_t j = 0; a != 0 && j < 100; j++) {
      c.addr.push_back(uint32_t(a));
      std::vector<uint8_t> ab = read_at(image, block_offset(uint32_t(a)), 512);
      for (uint32_t i = 0; i < 63; i++) {
        uint64_t e = le64(ab, 8 * i);
        if (e == 0) continue;
        EXPECT_EQ(e >> 32, 0u) << "entry " << i << " of address block " << a;
        c.positions.push_back(63 * j + i);
        c.data.push_back(uint32_t(e));
      }
      a = le64(ab, 504);
    }
    return c;
  }

  // Writes bytes into the image file behind the store, which then learns of the change as it
  // does after a whole-image copy.
  void damage(uint64_t offset, const std::vector<uint8_t>& bytes) {
    write_at(image, offset, bytes);
    ASSERT_EQ(block_refresh(*h->store), 1);
  }
  void set_entry(uint32_t addr_block, uint32_t i, uint64_t value) {
    damage(block_offset(addr_block) + 8 * i, le64_bytes(value));
  }

  std::vector<uint8_t> read_all(const file_ref& f) {
    std::vector<uint8_t> buf(f.size);
    EXPECT_EQ(file_read(*h, f, 0, f.size, buf.data()), f.size);
    return buf;
  }

  // A new content as a record names it: its first address block's entries are written after
  // the data.
  file_ref new_content() {
    auto f = file_alloc(*h);
    EXPECT_TRUE(f);
    if (!f) return file_ref{0, 0};
    file_ref named = *f;
    named.unnamed = false;
    return named;
  }
};

// One step of a scenario: a write (len bytes at `at`) or a truncation (to `at`), its result,
// and the content's state after it.
struct step {
  enum { write, trunc } kind;
  int64_t at;
  uint32_t len;
  int64_t result;
  uint32_t size;
  std::vector<uint32_t> held;
  uint32_t addr_blocks;
};

step W(int64_t at, uint32_t len, uint32_t size, std::vector<uint32_t> held, uint32_t addr = 1) {
  return {step::write, at, len, len, size, std::move(held), addr};
}
step T(int64_t to, std::vector<uint32_t> held, uint32_t addr = 1) {
  return {step::trunc, to, 0, 1, uint32_t(to), std::move(held), addr};
}

std::vector<uint32_t> join(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<step> appends_512() {
  return {W(0, 512, 512, {0}), W(512, 512, 1024, range(0, 1)),
          W(1024, 512, 1536, range(0, 2)), W(1536, 512, 2048, range(0, 3))};
}

std::vector<step> appends_4096() {
  std::vector<step> s;
  for (uint32_t i = 1; i <= 10; i++)
    s.push_back(W(4096 * (i - 1), 4096, 4096 * i, range(0, 8 * i - 1), 8 * i > 63 ? 2 : 1));
  return s;
}

std::vector<step> then(std::vector<step> a, std::vector<step> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct scenario {
  const char* name;
  std::vector<step> steps;
};

TEST_F(FileTest, GrowAndShrinkScenarios) {
  const scenario scenarios[] = {
      {"512 bytes at 0", {W(0, 512, 512, {0})}},
      {"grown to 100", {T(100, {0})}},
      {"empty write at 0", {W(0, 0, 0, {})}},
      {"512-byte appends, then a write and a truncation ending at the size",
       then(appends_512(), {W(1948, 100, 2048, range(0, 3)), T(2048, range(0, 3))})},
      {"700 bytes",
       {W(0, 700, 700, range(0, 1)), W(600, 100, 700, range(0, 1)), T(800, range(0, 1)),
        W(1400, 100, 1500, range(0, 2))}},
      {"empty write past the size", {W(0, 1000, 1000, range(0, 1)), W(3000, 0, 3000, range(0, 5))}},
      {"4096-byte appends", appends_4096()},
      {"32256 in one call", {T(32256, range(0, 62))}},
      {"31744, then 40000", {T(31744, range(0, 61)), T(40000, range(0, 78), 2)}},
      {"64512 in one call", {T(64512, range(0, 125), 2)}},
      {"32000, then writes at and past the end of the first address block",
       {T(32000, range(0, 62)), W(31000, 1000, 32000, range(0, 62)),
        W(32256, 1, 32257, range(0, 63), 2)}},
      {"32000, then truncated to 32256", {T(32000, range(0, 62)), T(32256, range(0, 62))}},
      {"32256, then one byte more", {T(32256, range(0, 62)), T(32257, range(0, 63), 2)}},
      {"64000, then a write past 64512",
       {T(64000, range(0, 124), 2), W(64512, 10, 64522, range(0, 126), 3)}},
      {"1000 truncated to 0", {W(0, 1000, 1000, range(0, 1)), T(0, {})}},
      {"1030 truncated to 1020, then extended",
       {W(0, 1030, 1030, range(0, 2)), T(1020, range(0, 1)), T(1030, range(0, 2))}},
      {"2048 truncated to 600", then(appends_512(), {T(600, {0, 1})})},
      {"2048 truncated to 600, then written at 1900",
       then(appends_512(), {T(600, {0, 1}), W(1900, 100, 2000, range(0, 3))})},
      {"40960 truncated to 0 and back",
       then(appends_4096(), {T(0, {}, 2), T(40960, range(0, 79), 2)})},
      {"100000 truncated to 0 and rewritten twice",
       {W(0, 100000, 100000, range(0, 195), 4), T(0, {}, 4),
        W(0, 100000, 100000, range(0, 195), 4), T(0, {}, 4),
        W(0, 100000, 100000, range(0, 195), 4)}},
  };
  for (const scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    file_ref f = new_content();
    std::vector<uint8_t> model;  // what the content must read as
    uint32_t seed = 0;
    for (const step& st : sc.steps) {
      SCOPED_TRACE(testing::Message() << (st.kind == step::write ? "write " : "truncate ")
                                      << st.at << " " << st.len);
      if (st.kind == step::write) {
        std::vector<uint8_t> data = pattern(st.len, ++seed);
        ASSERT_EQ(file_write(*h, f, st.at, st.len, data.data()), st.result);
        if (model.size() < size_t(st.at) + st.len) model.resize(size_t(st.at) + st.len, 0);
        std::copy(data.begin(), data.end(), model.begin() + st.at);
      } else {
        ASSERT_EQ(file_truncate(*h, f, st.at), st.result);
        model.resize(size_t(st.at), 0);
      }
      EXPECT_EQ(f.size, st.size);
      chain_layout c = layout(f);
      EXPECT_EQ(c.positions, st.held);
      EXPECT_EQ(c.addr.size(), st.addr_blocks);
      // Nothing is in use but the chain's blocks.
      EXPECT_EQ(used_blocks(), baseline + c.positions.size() + c.addr.size());
      EXPECT_EQ(read_all(f), model);
    }
    EXPECT_EQ(file_free(*h, f.faddrblck), 1);
    EXPECT_EQ(used_blocks(), baseline);
  }
}

TEST_F(FileTest, FreeReleasesEveryBlockOfA40000ByteContent) {
  file_ref f = new_content();
  ASSERT_EQ(file_truncate(*h, f, 40000), 1);
  EXPECT_EQ(used_blocks(), baseline + 81);  // 79 data blocks, 2 address blocks
  chain_layout c = layout(f);
  EXPECT_EQ(file_free(*h, f.faddrblck), 1);
  EXPECT_EQ(used_blocks(), baseline);
  for (uint32_t b : join(c.addr, c.data)) EXPECT_EQ(block_get(*h->store, b), nullptr) << b;
  // Released: a second release meets a block that is not in use.
  EXPECT_EQ(file_free(*h, f.faddrblck), 0);
  EXPECT_EQ(used_blocks(), baseline);
}

TEST_F(FileTest, AddressBlocksInTheImageFile) {
  file_ref f = new_content();
  std::vector<uint8_t> data = pattern(40001, 9);
  ASSERT_EQ(file_write(*h, f, 0, 40001, data.data()), 40001);
  chain_layout c = layout(f);
  ASSERT_EQ(c.addr.size(), 2u);
  std::vector<uint8_t> first = read_at(image, block_offset(c.addr[0]), 512);
  std::vector<uint8_t> second = read_at(image, block_offset(c.addr[1]), 512);
  // Entry 63 links the second address block, which ends the chain.
  EXPECT_EQ(le64(first, 504), c.addr[1]);
  EXPECT_EQ(le64(second, 504), 0u);
  // Offset 40000 lies in position 78: entry 15 of the second address block, byte 64.
  uint32_t b = uint32_t(le64(second, 8 * 15));
  ASSERT_NE(b, 0u);
  EXPECT_EQ(read_at(image, block_offset(b) + 64, 1)[0], data[40000]);
  // Position 0 is entry 0 of the first address block.
  EXPECT_EQ(read_at(image, block_offset(uint32_t(le64(first, 0))), 512),
            std::vector<uint8_t>(data.begin(), data.begin() + 512));
  // Entries past position 78 are empty.
  EXPECT_EQ(le64(second, 8 * 16), 0u);
}

// A growth takes its new address blocks before its data blocks, so that the data of one write
// lie one after the other in the image file (one pwrite for them), whether the write is large,
// ends inside a block or appends in 4 KiB steps across an address block's last entry.
TEST_F(FileTest, DataOfOneWriteLieOneAfterTheOther) {
  struct shape {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // at, len
  } shapes[] = {
      {"128 KiB at 0", {{0, 131072}}},
      {"100000 bytes at 0, then 70001 after them", {{0, 100000}, {100000, 70001}}},
      {"4 KiB appends", {{0, 4096}, {4096, 4096}, {8192, 4096}, {12288, 4096}, {16384, 4096},
                         {20480, 4096}, {24576, 4096}, {28672, 4096}, {32768, 4096}}},
  };
  for (const shape& sh : shapes) {
    SCOPED_TRACE(sh.name);
    file_ref f = new_content();
    std::vector<uint8_t> model;
    for (auto [at, len] : sh.writes) {
      uint32_t before = uint32_t(layout(f).data.size());
      std::vector<uint8_t> data = pattern(len, uint8_t(at + len));
      ASSERT_EQ(file_write(*h, f, at, len, data.data()), int64_t(len));
      model.resize(at + len);
      std::copy(data.begin(), data.end(), model.begin() + at);
      chain_layout c = layout(f);
      // The positions this write gave blocks: one after the other in one group.
      for (size_t i = before + 1; i < c.data.size(); i++)
        EXPECT_EQ(c.data[i], c.data[i - 1] + 1) << "position " << c.positions[i];
    }
    EXPECT_EQ(read_all(f), model);
    ASSERT_EQ(file_free(*h, f.faddrblck), 1);
  }
  EXPECT_EQ(used_blocks(), baseline);
}

// A content nothing names yet (a directory being made, a link's target) has its first address
// block written whole with the data of its first write, in one piece where they lie side by
// side; a named one gets its entries after the data, one write more.  Both read back alike and
// name the same blocks.
TEST_F(FileTest, AnUnnamedContentsFirstWriteTakesItsAddressBlockAlong) {
  for (uint32_t len : {4u, 1000u, 4096u, 40000u}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> data = pattern(len, uint8_t(len));
    uint64_t writes[2];
    std::vector<uint32_t> blocks[2];
    for (int named = 0; named < 2; named++) {
      std::unique_ptr<file_ref> f = file_alloc(*h);
      ASSERT_TRUE(f);
      ASSERT_TRUE(f->unnamed);
      f->unnamed = named == 0;
      uint64_t before = h->store->writes;
      ASSERT_EQ(file_write(*h, *f, 0, len, data.data()), int64_t(len));
      writes[named] = h->store->writes - before;
      EXPECT_EQ(read_all(*f), data);
      chain_layout c = layout(*f);  // as the image file holds it
      blocks[named] = c.data;
      // Address blocks, then data, end to end: one run of the file.
      std::vector<uint32_t> run = c.addr;
      run.insert(run.end(), c.data.begin(), c.data.end());
      for (size_t i = 1; i < run.size(); i++) EXPECT_EQ(run[i], run[i - 1] + 1);
      ASSERT_EQ(file_free(*h, f->faddrblck), 1);
    }
    EXPECT_EQ(writes[0] + 1, writes[1]);
    EXPECT_EQ(blocks[0], blocks[1]);  // the same blocks again, once released
  }
  EXPECT_EQ(used_blocks(), baseline);
}

TEST_F(FileTest, ReadsAreCutToTheSize) {
  file_ref f = new_content();
  std::vector<uint8_t> buf(4096, 0xEE);
  EXPECT_EQ(file_read(*h, f, 0, 4096, buf.data()), 0u);

  std::vector<uint8_t> data = pattern(1000, 3);
  ASSERT_EQ(file_write(*h, f, 0, 1000, data.data()), 1000);
  EXPECT_EQ(file_read(*h, f, 0, 4096, buf.data()), 1000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  std::fill(buf.begin(), buf.end(), 0xEE);
  for (int64_t at : {int64_t(1000), int64_t(1001), int64_t(5000), int64_t(1) << 40}) {
    EXPECT_EQ(file_read(*h, f, at, 4096, buf.data()), 0u) << at;
  }
  EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xEE));

  // 100 bytes at 500: 12 from position 0, 88 from position 1.
  chain_layout c = layout(f);
  ASSERT_EQ(c.data.size(), 2u);
  EXPECT_EQ(file_read(*h, f, 500, 100, buf.data()), 100u);
  std::vector<uint8_t> expected = read_at(image, block_offset(c.data[0]) + 500, 12);
  std::vector<uint8_t> tail = read_at(image, block_offset(c.data[1]), 88);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), expected);
  EXPECT_EQ(expected, std::vector<uint8_t>(data.begin() + 500, data.begin() + 600));
}

TEST_F(FileTest, TransfersCrossBlocksAndAddressBlocks) {
  file_ref f = new_content();
  std::vector<uint8_t> model = pattern(100000, 5);
  // Written in uneven pieces, each ending past the size.
  for (uint32_t at = 0; at < model.size(); at += 7001) {
    uint32_t n = std::min<uint32_t>(7001, uint32_t(model.size()) - at);
    ASSERT_EQ(file_write(*h, f, at, n, model.data() + at), n);
  }
  ASSERT_EQ(f.size, 100000u);
  // Overwritten inside the size across the first and second address-block boundaries.
  for (uint32_t at : {31000u, 63000u}) {
    std::vector<uint8_t> piece = pattern(3000, at);
    ASSERT_EQ(file_write(*h, f, at, 3000, piece.data()), 3000);
    std::copy(piece.begin(), piece.end(), model.begin() + at);
  }
  EXPECT_EQ(f.size, 100000u);
  // Read back whole, in uneven pieces, and backwards.
  EXPECT_EQ(read_all(f), model);
  std::vector<uint8_t> got(model.size());
  for (uint32_t at = 0; at < model.size(); at += 3333)
    ASSERT_EQ(file_read(*h, f, at, 3333, got.data() + at),
              std::min<uint32_t>(3333, uint32_t(model.size()) - at));
  EXPECT_EQ(got, model);
  std::fill(got.begin(), got.end(), 0);
  for (int64_t at = 194 * 512; at >= 0; at -= 512)
    ASSERT_EQ(file_read(*h, f, at, 512, got.data() + at), 512u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 195 * 512),
            std::vector<uint8_t>(model.begin(), model.begin() + 195 * 512));
}

// Requests of 1 MiB, the largest the kernel sends: each spans several groups' worth of
// address entries and, past the first group, more than one group of the image.  Written as
// growths, as an overwrite inside the size and as one that starts inside and ends past it;
// read back in 1 MiB pieces; freed to the last block.
TEST_F(FileTest, TransfersOf1MiBAcrossGroups) {
  constexpr uint32_t mib = 1 << 20;
  file_ref f = new_content();
  std::vector<uint8_t> model = pattern(5 * mib + 777, 11);
  for (uint32_t at = 0; at < model.size(); at += mib) {
    uint32_t n = std::min<uint32_t>(mib, uint32_t(model.size()) - at);
    ASSERT_EQ(file_write(*h, f, at, n, model.data() + at), n);
  }
  for (uint32_t at : {mib + mib / 2 + 333, uint32_t(model.size()) - 1000}) {
    std::vector<uint8_t> piece = pattern(mib, at);
    ASSERT_EQ(file_write(*h, f, at, mib, piece.data()), int64_t(mib));
    if (at + mib > model.size()) model.resize(at + mib);
    std::copy(piece.begin(), piece.end(), model.begin() + at);
  }
  ASSERT_EQ(f.size, model.size());
  std::vector<uint8_t> got(model.size());
  for (uint32_t at = 0; at < model.size(); at += mib)
    ASSERT_EQ(file_read(*h, f, at, mib, got.data() + at),
              std::min<uint32_t>(mib, uint32_t(model.size()) - at));
  EXPECT_TRUE(got == model);
  ASSERT_EQ(file_free(*h, f.faddrblck), 1);
  EXPECT_EQ(used_blocks(), baseline);
}

TEST_F(FileTest, ChainsReleasedAndMadeAgainAreReadAfresh) {
  // A new chain may begin at the block that began a released one.
  file_ref a = new_content();
  std::vector<uint8_t> da = pattern(70000, 1);
  ASSERT_EQ(file_write(*h, a, 0, 70000, da.data()), 70000);
  std::vector<uint8_t> buf(100);
  ASSERT_EQ(file_read(*h, a, 69000, 100, buf.data()), 100u);
  ASSERT_EQ(file_free(*h, a.faddrblck), 1);

  file_ref b = new_content();
  EXPECT_EQ(b.faddrblck, a.faddrblck);
  file_ref spare = new_content();  // so that b's other blocks are not where a's were
  ASSERT_EQ(file_truncate(*h, b, 70000), 1);
  std::vector<uint8_t> model(70000, 0);
  std::vector<uint8_t> piece = pattern(1000, 2);
  ASSERT_EQ(file_write(*h, b, 69000, 1000, piece.data()), 1000);
  std::copy(piece.begin(), piece.end(), model.begin() + 69000);
  EXPECT_EQ(read_all(b), model);
  EXPECT_EQ(layout(spare).positions, std::vector<uint32_t>{});
}

TEST_F(FileTest, WritesIntoBlocksTakenAgainLeaveNoOldBytes) {
  // Blocks filled and released, so that every content below takes blocks holding old bytes.
  {
    file_ref old = new_content();
    std::vector<uint8_t> junk(200000, 0xAB);
    ASSERT_EQ(file_write(*h, old, 0, uint32_t(junk.size()), junk.data()), int64_t(junk.size()));
    ASSERT_EQ(file_free(*h, old.faddrblck), 1);
  }
  struct piece {
    uint32_t at, len;
  };
  struct sequence {
    const char* name;
    std::vector<piece> writes;
    bool forget_size;  // the size is put back after each write, as a write cut short leaves it
  };
  const sequence cases[] = {
      {"one large write from 0", {{0, 60000}}, false},
      {"large writes starting and ending inside blocks", {{1000, 20000}, {40513, 17000}}, false},
      {"small writes past the size", {{700, 100}, {5000, 3000}}, false},
      {"writes whose size was not kept, then one beyond them",
       {{0, 30000}, {2000, 100}, {20000, 40000}}, true},
  };
  for (const sequence& c : cases) {
    SCOPED_TRACE(c.name);
    file_ref f = new_content();
    std::vector<uint8_t> model;
    for (const piece& w : c.writes) {
      uint32_t kept = f.size;
      std::vector<uint8_t> data = pattern(w.len, uint8_t(w.at));
      ASSERT_EQ(file_write(*h, f, w.at, w.len, data.data()), int64_t(w.len));
      if (c.forget_size && &w != &c.writes.back()) {
        f.size = kept;  // the blocks stay in the chain beyond the size
        continue;
      }
      if (model.size() < size_t(w.at) + w.len) model.resize(size_t(w.at) + w.len, 0);
      std::copy(data.begin(), data.end(), model.begin() + w.at);
    }
    // Grown further by a truncation: zeros again.
    ASSERT_EQ(file_truncate(*h, f, int64_t(model.size()) + 3000), 1);
    model.resize(model.size() + 3000, 0);
    EXPECT_EQ(read_all(f), model);
    ASSERT_EQ(file_free(*h, f.faddrblck), 1);
  }
}

TEST_F(FileTest, EndsAt2To32AreNoSpace) {
  file_ref f = new_content();
  std::vector<uint8_t> data = pattern(256, 1);
  EXPECT_EQ(file_write(*h, f, 4294967295, 1, data.data()), file_nospace);
  EXPECT_EQ(file_write(*h, f, 0xFFFFFF00, 0x100, data.data()), file_nospace);
  EXPECT_EQ(f.size, 0u);
  EXPECT_EQ(file_truncate(*h, f, int64_t(1) << 32), file_nospace);
  EXPECT_EQ(file_truncate(*h, f, int64_t(1) << 40), file_nospace);
  EXPECT_EQ(f.size, 0u);
  EXPECT_EQ(used_blocks(), baseline + 1);
  EXPECT_EQ(layout(f).positions, std::vector<uint32_t>{});
}

class FullImageTest : public FileTest {
 protected:
  // The largest image (sparse), every group flagged full but group 0, where only blocks 0 to 3
  // are free; block 0 is reserved at bring-up.
  void SetUp() override {
    {
      scoped_fd f(image);
      ASSERT_EQ(ftruncate(f.fd, off_t(image_max_bytes)), 0);
    }
    for (uint32_t g = 1; g < group_count; g++) write_at(image, 9248 + uint64_t(2097152) * g, {0x01});
    std::vector<uint8_t> g0(512, 0xFF);
    g0[0] = 0xE0;
    write_at(image, 9248, g0);
    bring_up();
  }
};

TEST_F(FullImageTest, OutOfBlocks) {
  file_ref f = new_content();  // block 1
  std::vector<uint8_t> data = pattern(2000, 4);
  const size_t used = used_blocks();
  // Blocks 2 and 3 are left; a write or a growth that needs more takes nothing.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(file_write(*h, f, 0, 2000, data.data()), file_nospace);
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(file_truncate(*h, f, 5000), file_nospace);
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(layout(f).positions, std::vector<uint32_t>{});
    EXPECT_EQ(used_blocks(), used);
  }
  // What fits goes in and takes the last two blocks.
  ASSERT_EQ(file_write(*h, f, 0, 1000, data.data()), 1000);
  EXPECT_EQ(layout(f).positions, range(0, 1));
  EXPECT_FALSE(file_alloc(*h));
  std::vector<uint8_t> buf(1000);
  EXPECT_EQ(file_read(*h, f, 0, 1000, buf.data()), 1000u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));

  EXPECT_EQ(file_free(*h, f.faddrblck), 1);
  EXPECT_TRUE(file_alloc(*h));
}

TEST_F(FileTest, EntryNamingAFreeBlock) {
  file_ref f = new_content();
  std::vector<uint8_t> data = pattern(1000, 6);
  ASSERT_EQ(file_write(*h, f, 0, 1000, data.data()), 1000);
  chain_layout c = layout(f);
  block_free(*h->store, c.data[1]);
  std::vector<uint8_t> buf(1000);
  EXPECT_EQ(file_read(*h, f, 0, 1000, buf.data()), 512u);
  EXPECT_EQ(file_read(*h, f, 600, 10, buf.data()), 0u);
  EXPECT_EQ(file_write(*h, f, 600, 10, data.data()), 0);
  EXPECT_EQ(file_truncate(*h, f, 100), 0);
  EXPECT_EQ(f.size, 100u);
  EXPECT_EQ(file_free(*h, f.faddrblck), 1);
  EXPECT_EQ(used_blocks(), baseline);
}

TEST_F(FileTest, EntriesNamingBlocksOutsideTheStore) {
  for (uint64_t bad : {uint64_t(2096640), uint64_t(0xFFFFFFFF), uint64_t(5000)}) {
    SCOPED_TRACE(bad);
    uint32_t start = used_blocks();
    file_ref f = new_content();
    std::vector<uint8_t> data = pattern(1000, 7);
    ASSERT_EQ(file_write(*h, f, 0, 1000, data.data()), 1000);
    // Beyond the size: growing over it meets the damage.
    uint32_t used = used_blocks();
    set_entry(uint32_t(f.faddrblck), 2, bad);
    EXPECT_EQ(file_truncate(*h, f, 1500), 0);
    EXPECT_EQ(file_write(*h, f, 1000, 100, data.data()), file_damaged);
    EXPECT_EQ(used_blocks(), used);
    // Inside the size.
    set_entry(uint32_t(f.faddrblck), 1, bad);
    std::vector<uint8_t> buf(1000);
    EXPECT_EQ(file_read(*h, f, 0, 1000, buf.data()), 512u);
    EXPECT_EQ(file_write(*h, f, 0, 1000, data.data()), 512);
    EXPECT_EQ(file_truncate(*h, f, 0), 0);
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(file_free(*h, f.faddrblck), 1);
    EXPECT_EQ(used_blocks(), start + 1);  // the block entry 1 named before the damage
  }
}

TEST_F(FileTest, PositionInsideTheSizeWithoutABlock) {
  file_ref f = new_content();
  std::vector<uint8_t> data = pattern(1000, 8);
  ASSERT_EQ(file_write(*h, f, 0, 1000, data.data()), 1000);
  uint32_t lost = layout(f).data[1];
  set_entry(uint32_t(f.faddrblck), 1, 0);
  std::vector<uint8_t> buf(1000);
  EXPECT_EQ(file_read(*h, f, 0, 1000, buf.data()), 512u);
  EXPECT_EQ(file_write(*h, f, 600, 10, data.data()), 0);
  EXPECT_EQ(file_truncate(*h, f, 100), 0);
  EXPECT_EQ(f.size, 100u);
  EXPECT_EQ(file_free(*h, f.faddrblck), 1);
  EXPECT_EQ(used_blocks(), baseline + 1);  // the block no entry names any more
  EXPECT_NE(block_get(*h->store, lost), nullptr);
}

TEST_F(FileTest, LinkNamingAFreeBlock) {
  file_ref f = new_content();
  ASSERT_EQ(file_truncate(*h, f, 40000), 1);
  chain_layout c = layout(f);
  block_free(*h->store, c.addr[1]);
  std::vector<uint8_t> buf(40000);
  EXPECT_EQ(file_read(*h, f, 0, 40000, buf.data()), 32256u);
  EXPECT_EQ(file_write(*h, f, 35000, 10, buf.data()), 0);
  EXPECT_EQ(file_write(*h, f, 40448, 10, buf.data()), file_damaged);
  EXPECT_EQ(file_truncate(*h, f, 50000), 0);
  // The first address block and its data blocks are released, then the walk stops.
  EXPECT_EQ(file_free(*h, f.faddrblck), 0);
  EXPECT_EQ(used_blocks(), baseline + 16);
}

TEST_F(FileTest, ChainEndingEarly) {
  file_ref f = new_content();
  ASSERT_EQ(file_truncate(*h, f, 40000), 1);
  set_entry(uint32_t(f.faddrblck), 63, 0);
  uint32_t used = used_blocks();
  std::vector<uint8_t> buf(40000);
  EXPECT_EQ(file_read(*h, f, 0, 40000, buf.data()), 32256u);
  EXPECT_EQ(file_write(*h, f, 35000, 10, buf.data()), 0);
  EXPECT_EQ(file_write(*h, f, 40448, 10, buf.data()), file_damaged);
  EXPECT_EQ(file_truncate(*h, f, 50000), 0);
  EXPECT_EQ(used_blocks(), used);
}

TEST_F(FileTest, ChainLoopingBackOnItself) {
  file_ref f = new_content();
  ASSERT_EQ(file_truncate(*h, f, 40000), 1);
  chain_layout c = layout(f);
  set_entry(c.addr[1], 63, c.addr[0]);
  file_ref big = f;
  big.size = 200000;  // a size the chain only seems to cover by going round
  std::vector<uint8_t> buf(200000);
  EXPECT_LT(file_read(*h, big, 0, 200000, buf.data()), 200000u);
  EXPECT_EQ(file_free(*h, f.faddrblck), 0);
  EXPECT_EQ(used_blocks(), baseline);
}

TEST_F(FileTest, FirstAddressBlockNotInUse) {
  file_ref f = new_content();
  std::vector<uint8_t> data = pattern(1000, 9);
  ASSERT_EQ(file_write(*h, f, 0, 1000, data.data()), 1000);
  ASSERT_EQ(file_free(*h, f.faddrblck), 1);
  for (uint64_t first : {f.faddrblck, uint64_t(0), uint64_t(2096640), uint64_t(1) << 40}) {
    SCOPED_TRACE(first);
    file_ref g{first, 1000};
    std::vector<uint8_t> buf(1000);
    EXPECT_EQ(file_read(*h, g, 0, 1000, buf.data()), 0u);
    EXPECT_EQ(file_write(*h, g, 0, 10, data.data()), 0);
    EXPECT_EQ(file_write(*h, g, 0, 2000, data.data()), file_damaged);
    EXPECT_EQ(file_truncate(*h, g, 3000), 0);
    EXPECT_EQ(file_truncate(*h, g, 10), 0);
    EXPECT_EQ(file_free(*h, first), 0);
    EXPECT_EQ(used_blocks(), baseline);
  }
}

}  // namespace

namespace {

uint64_t group0_end() { return 9248 + 2097152; }

// A file cut shorter by another process while the store still knows its old length: reads
// below the cut go on, a read past it fails the image for the request (file_errno EIO, the
// fault reported once) and never stops the process, whether it reads through the mapping
// (small) or with pread (large).  Writes past the known length are refused.
TEST_F(FileTest, ACutImageFailsTheRequestAndTheProcessLivesOn) {
  const uint32_t sizes[] = {600, 40000};  // read through the mapping, read by pread
  for (uint32_t n : sizes) {
    SCOPED_TRACE(n);
    // Another content first, so that the cut lies well past the group's bitmap.
    file_ref before = new_content();
    std::vector<uint8_t> filler = pattern(20000, 8);
    ASSERT_EQ(file_write(*h, before, 0, 20000, filler.data()), 20000);
    file_ref f = new_content();
    std::vector<uint8_t> data = pattern(n, 9);
    ASSERT_EQ(file_write(*h, f, 0, n, data.data()), int64_t(n));
    block_store& s = *h->store;
    s.file_errno = 0;
    uint32_t last = uint32_t(get_blocknmbrbyoffset(*h, f, n - 1));
    // The cut lies below the content's last block, inside the page it starts in.
    off_t cut = off_t(block_offset(last) & ~uint64_t(4095));
    ASSERT_EQ(truncate(image.c_str(), cut), 0);
    std::vector<uint8_t> buf(n);
    uint32_t got = file_read(*h, f, 0, n, buf.data());
    // Through the mapping the read runs on zeros and the fault is reported; by pread it stops
    // short.  Either way the image's file has failed.
    bool faulted = block_fault_taken(s);
    EXPECT_TRUE(faulted || got < n);
    EXPECT_EQ(s.file_errno, EIO);
    EXPECT_FALSE(block_fault_taken(s));  // reported once
    // The store knows the new length now: the blocks past the cut are not in use.
    EXPECT_EQ(block_get(s, last), nullptr);
    s.file_errno = 0;
    EXPECT_EQ(image_write(s, "x", 1, int64_t(s.known_length)), 0);
    EXPECT_EQ(s.file_errno, EIO);
    EXPECT_EQ(file_length(image), uint64_t(cut));
    // Lengthened again, the file shows through the mapping once more: no page of zeros is left
    // over it.
    ASSERT_EQ(truncate(image.c_str(), off_t(group0_end())), 0);
    write_at(image, block_offset(last), std::vector<uint8_t>(512, 0x77));
    ASSERT_EQ(block_refresh(s), 1);
    const uint8_t* p = block_get(s, last);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 512), std::vector<uint8_t>(512, 0x77));
    // A fresh image for the next size.
    h.reset();
    inodes.reset();
    fd.reset();
    ASSERT_EQ(unlink(image.c_str()), 0);
    bring_up();
  }
}

// A growth that needs a new group on a host disk that has no room for it takes nothing: no
// block, no part of a group, the size as it was; the image's file is marked failed with ENOSPC.
TEST_F(FileTest, AHostDiskFullInTheMiddleOfAGrowthKeepsNothing) {
  file_ref f = new_content();
  std::vector<uint8_t> data = pattern(5000, 3);
  ASSERT_EQ(file_write(*h, f, 0, 5000, data.data()), 5000);
  uint64_t length = file_length(image);
  uint32_t used = used_blocks();
  h->store->file_errno = 0;
  {
    file_size_cap cap(length + 4096);  // the host refuses to lengthen the file by a group
    std::vector<uint8_t> big = pattern(3 << 20, 4);
    EXPECT_EQ(file_write(*h, f, 1000, uint32_t(big.size()), big.data()), file_nospace);
    EXPECT_EQ(file_truncate(*h, f, 3 << 20), file_nospace);
  }
  EXPECT_NE(h->store->file_errno, 0);
  EXPECT_EQ(f.size, 5000u);
  EXPECT_EQ(file_length(image), length);
  EXPECT_EQ(used_blocks(), used);
  EXPECT_EQ(read_all(f), data);
  // With room again the same growth goes through.
  EXPECT_EQ(file_truncate(*h, f, 3 << 20), 1);
}

}  // namespace
