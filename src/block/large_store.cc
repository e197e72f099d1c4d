// The large format's super block, allocators and block I/O (block/large_store.h).
#include "block/large_store.h"
#include "coding/full_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "block/block.h"
#include "block/header.h"
#include "coding/coding.h"

namespace {

// large_super_signed compares just these eight bytes, so it tells the format but not whether the
// block is sound; large_super_decode goes on to check the checksum and every field.
constexpr uint8_t signature[8] = {'z', '5', 'f', 's', '-', 'l', 'r', 'g'};
// The checksum takes the last four bytes of the block and covers everything before them, the zero
// filling included.
constexpr size_t super_crc_at = large_block_bytes - 4;
// The limit is applied in sync_pool only. Within a request the cache may grow past it, because a
// bitmap with changes must stay until it is written.
constexpr size_t bitmaps_kept = 8;  // bitmap blocks kept between requests

// Rounds up: 65 groups at 64 to a word give (65 + 63) / 64 = 2 words. A count of 0 gives 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Keeps the first error of the store, so that a later failure that follows from it does not hide
// the cause. An error number of 0 becomes EIO, so a failure is never recorded as success. The
// result is false, which callers returning int pass on as 0.
bool fail(large_store& s, int e) {
  if (s.file_errno == 0) s.file_errno = e ? e : EIO;
  return false;
}

int write_whole(int fd, const uint8_t* buf, size_t n, uint64_t at, int* err);

// Before the first write after a clean unmount, the super block's clean mark is cleared; before
// the first write of a change the mirror raises, the header's mark is set.
bool mark_first(large_store& s) {
  // The in-memory flag makes this a single extra write: once it is clear, later calls skip the
  // step until large_set_clean sets it again. The super block goes straight through write_whole,
  // since large_write would call back into this function.
  if (s.super.clean) {
    s.super.clean = false;
    large_block b = large_super_encode(s.super);
    int err = 0;
    if (!write_whole(s.fd, b.data(), b.size(), 0, &err)) return fail(s, err);
    s.writes++;
  }
  if (!s.books || !s.books->mark_before_write) return true;
  // Cleared before the attempt, so the later writes of the same change do not ask for the mark
  // again; whoever starts a change sets it anew.
  s.books->mark_before_write = false;
  // The result has three cases: negative is an error and stops the write that was to follow, 1
  // means the mark was written and is counted, and 0 means there was nothing to write, which is no
  // failure.
  int m = header_mark_change(*s.books);
  if (m < 0) return fail(s, -m);
  if (m > 0) s.books->marks_written++;
  return true;
}

// Gives 1 or 0, with the errno in *err, and never a short count: a read that meets the end of the
// file succeeds with the rest zeroed. The image file can therefore be shorter than its block count
// says.
int read_whole(int fd, uint8_t* buf, size_t n, uint64_t at, int* err) {
  ssize_t got = pread_full(fd, buf, n, off_t(at));
  if (got < 0) {
    *err = errno;
    return 0;
  }
  std::memset(buf + got, 0, n - size_t(got));  // past the end of the file: a hole
  return 1;
}

int write_whole(int fd, const uint8_t* buf, size_t n, uint64_t at, int* err) {
  if (pwrite_full(fd, buf, n, off_t(at))) return 1;
  *err = errno;
  return 0;
}

// Every group holds large_group_bits items except perhaps the last, which holds what is left. With
// 2.5 groups' worth of items, group 2 has half a group. g must be below p.groups, or the
// subtraction wraps.
uint32_t capacity(const large_pool& p, uint32_t g) {
  uint64_t left = p.count - uint64_t(g) * large_group_bits;
  return left < large_group_bits ? uint32_t(left) : large_group_bits;
}

// Keeps two levels in step: a bit in room for each group with a free item, and a bit in room_top
// for each word of room that is not zero. Group 4100 is bit 4 of room[64], and that word is bit 0
// of room_top[1].
void set_room(large_pool& p, uint32_t g, bool on) {
  uint64_t& w = p.room[g / 64];
  if (on) {
    w |= uint64_t(1) << (g % 64);
    p.room_top[g / 4096] |= uint64_t(1) << ((g / 64) % 64);
  } else {
    w &= ~(uint64_t(1) << (g % 64));
    // The upper bit may go only when the whole word is empty, as up to 63 other groups share it.
    if (w == 0) p.room_top[g / 4096] &= ~(uint64_t(1) << ((g / 64) % 64));
  }
}

// The first group at or after g with a free bit, or -1.
int64_t room_from(const large_pool& p, uint64_t g) {
  uint64_t w = g / 64;
  if (w >= p.room.size()) return -1;
  // The shift drops the groups before g within its own word: for g = 70 the word is 1 and its
  // lowest 6 bits are masked off.
  uint64_t m = p.room[w] & (~uint64_t(0) << (g % 64));
  if (m) return int64_t(w * 64 + uint64_t(std::countr_zero(m)));
  // From the next word on, the search goes through room_top, where one word stands for 4096
  // groups, so long full stretches are skipped. The mask matters only for the first step; after it
  // tw is a multiple of 64.
  for (uint64_t tw = w + 1; tw < p.room.size();) {
    uint64_t t = tw / 64;
    uint64_t tm = p.room_top[t] & (~uint64_t(0) << (tw % 64));
    if (tm) {
      uint64_t ww = t * 64 + uint64_t(std::countr_zero(tm));
      // countr_zero finds a set bit here only because set_room never leaves an upper bit set over
      // an empty word.
      return int64_t(ww * 64 + uint64_t(std::countr_zero(p.room[ww])));
    }
    tw = (t + 1) * 64;
  }
  return -1;
}

// Rebuilds all of a pool's memory state from its group descriptors alone; bitmaps are read later,
// when bitmap_of first needs them. count, desc_start and the super block's geometry must be set
// before, since large_read checks block numbers against that geometry. Cached bitmaps are dropped,
// with any changes in them not yet written.
int load_pool(large_store& s, large_pool& p, std::string* why) {
  p.groups = uint32_t(ceil_div(p.count, large_group_bits));
  p.used.assign(p.groups, 0);
  p.room.assign(ceil_div(p.groups, 64), 0);
  p.room_top.assign(ceil_div(p.room.size(), 64), 0);
  uint64_t desc_blocks = ceil_div(p.groups, large_descs_per_block);
  p.desc_dirty.assign(desc_blocks, 0);
  p.bitmaps.clear();
  p.used_total = 0;
  large_block b;
  for (uint64_t d = 0; d < desc_blocks; d++) {
    if (!large_read(s, p.desc_start + d, b.data())) {
      if (why) *why = std::string("cannot read its group descriptors: ") + strerror(s.file_errno);
      return 0;
    }
    uint32_t kind = large_tail_kind(b.data());
    // Kind 0 is accepted because a descriptor block never written reads as zeros, which means that
    // all its groups are empty. sync_pool sets the real kind when it first writes the block.
    if (kind != 0 && kind != large_kind_descs) {
      if (why) *why = "group descriptor block " + std::to_string(p.desc_start + d) + " is damaged";
      return 0;
    }
    for (uint32_t i = 0; i < large_descs_per_block; i++) {
      uint64_t g = d * large_descs_per_block + i;
      if (g >= p.groups) break;
      uint32_t u = load_le32(b.data() + large_desc_bytes * i);
      // Later code subtracts the count from the capacity in unsigned arithmetic, so a larger count
      // would wrap into a huge number of free items.
      if (u > capacity(p, uint32_t(g))) {
        if (why) *why = "group descriptor " + std::to_string(g) + " counts more than its group holds";
        return 0;
      }
      p.used[g] = u;
      p.used_total += u;
      if (u < capacity(p, uint32_t(g))) set_room(p, uint32_t(g), true);
    }
  }
  return 1;
}

// Gives the cached bitmap of group g, reading it on first use, or nullptr with the store's error
// set when the read fails. Callers use the pointer before they load another bitmap, as the cache
// may grow on the next call and is trimmed in sync_pool.
large_pool::cached_bitmap* bitmap_of(large_store& s, large_pool& p, uint32_t g) {
  for (auto& c : p.bitmaps)
    if (c.group == g) return &c;
  large_pool::cached_bitmap c{g, false, {}};
  if (!large_read(s, p.bitmap_start + g, c.bytes.data())) return nullptr;
  p.bitmaps.push_back(c);
  return &p.bitmaps.back();
}

// Takes an item in memory only; sync_pool writes the bitmap and the descriptor later. Gives -1
// both when the pool is full and when a bitmap could not be read; only the second sets file_errno.
int64_t pool_alloc(large_store& s, large_pool& p) {
  // The lowest free item: what is taken is a function of the bitmaps alone, so that two images
  // alike byte for byte take the same blocks for the same request, whatever each store kept.
  int64_t g = room_from(p, 0);
  if (g < 0) return -1;
  auto* c = bitmap_of(s, p, uint32_t(g));
  if (!c) return -1;
  uint32_t cap = capacity(p, uint32_t(g));
  for (uint32_t w = 0; w * 64 < cap; w++) {
    uint64_t word = load_le64(c->bytes.data() + 8 * w);
    if (word == ~uint64_t(0)) continue;
    // countr_one gives the position of the lowest clear bit: a word ending in binary 0111 at w = 2
    // gives k = 128 + 3 = 131. The little-endian load makes this the same bit that pool_bit finds
    // as byte k / 8, bit k % 8.
    uint32_t k = w * 64 + uint32_t(std::countr_one(word));
    // In a last group that is not full size, the bits past its capacity stand for no item, so a
    // clear bit there is not free room.
    if (k >= cap) break;
    store_le64(c->bytes.data() + 8 * w, word | uint64_t(1) << (k % 64));
    c->dirty = true;
    p.used[g]++;
    p.used_total++;
    // Group g leaves the room index with its last free item, so the next search does not stop at
    // it.
    if (p.used[g] == cap) set_room(p, uint32_t(g), false);
    p.desc_dirty[g / large_descs_per_block] = 1;
    return int64_t(p.first_item + uint64_t(g) * large_group_bits + k);
  }
  // The descriptor counted room that the bitmap does not have: trust the bitmap.
  p.used_total += cap - p.used[g];
  p.used[g] = cap;
  set_room(p, uint32_t(g), false);
  p.desc_dirty[g / large_descs_per_block] = 1;
  // The retry ends, because each round takes one more group out of the room index until one has a
  // free bit or room_from finds none.
  return pool_alloc(s, p);
}

// Reads one item's bit and, with change above 0, sets it, or below 0, clears it; 0 only looks.
// *value gets the bit as it was before, which is how callers tell a real change from one that was
// already made. False means the item lies outside the pool or its bitmap could not be read, and
// *value is then untouched.
bool pool_bit(large_store& s, large_pool& p, uint64_t item, bool* value, int change) {
  if (item < p.first_item || item - p.first_item >= p.count) return false;
  uint64_t i = item - p.first_item;
  uint32_t g = uint32_t(i / large_group_bits), k = uint32_t(i % large_group_bits);
  auto* c = bitmap_of(s, p, g);
  if (!c) return false;
  // Item k = 13 of a group is byte 1, mask 0x20.
  uint8_t& byte = c->bytes[k / 8];
  uint8_t bit = uint8_t(1u << (k % 8));
  *value = byte & bit;
  if (change > 0 && !*value) {
    byte |= bit;
    p.used[g]++;
    p.used_total++;
    if (p.used[g] == capacity(p, g)) set_room(p, g, false);
  } else if (change < 0 && *value) {
    byte &= uint8_t(~bit);
    p.used[g]--;
    p.used_total--;
    // No test is needed: a group that just lost an item has room, whether or not it was full
    // before.
    set_room(p, g, true);
  } else {
    // The bit already had the wanted value or was only asked for, so nothing becomes dirty and no
    // write follows.
    return true;
  }
  c->dirty = true;
  p.desc_dirty[g / large_descs_per_block] = 1;
  return true;
}

// Writes a pool's changed bitmaps, then its changed descriptor blocks. Each dirty flag is cleared
// only after its own write succeeded, so after a failure the next call takes up what is left.
int sync_pool(large_store& s, large_pool& p) {
  int err = 0;
  bool any = std::any_of(p.bitmaps.begin(), p.bitmaps.end(), [](auto& c) { return c.dirty; }) ||
             std::any_of(p.desc_dirty.begin(), p.desc_dirty.end(), [](uint8_t d) { return d; });
  // Done once ahead of both loops, and only when there is something to write, so a sync without
  // changes leaves the clean mark alone.
  if (any && !mark_first(s)) return 0;
  for (auto& c : p.bitmaps) {
    if (!c.dirty) continue;
    if (!write_whole(s.fd, c.bytes.data(), large_block_bytes,
                     (p.bitmap_start + c.group) * large_block_bytes, &err))
      return fail(s, err);
    c.dirty = false;
    s.writes++;
  }
  // At this point every cached bitmap is clean, since a failed write has already returned, so
  // dropping the ones loaded first loses nothing.
  if (p.bitmaps.size() > bitmaps_kept)
    p.bitmaps.erase(p.bitmaps.begin(), p.bitmaps.end() - bitmaps_kept);
  large_block b;
  for (uint64_t d = 0; d < p.desc_dirty.size(); d++) {
    if (!p.desc_dirty[d]) continue;
    // The block is built anew from p.used, not read back; entries past the last group stay zero.
    b.fill(0);
    for (uint32_t i = 0; i < large_descs_per_block; i++) {
      uint64_t g = d * large_descs_per_block + i;
      if (g >= p.groups) break;
      store_le32(b.data() + large_desc_bytes * i, p.used[g]);
    }
    large_tail_set(b.data(), large_kind_descs);
    if (!write_whole(s.fd, b.data(), large_block_bytes, (p.desc_start + d) * large_block_bytes, &err))
      return fail(s, err);
    p.desc_dirty[d] = 0;
    s.writes++;
  }
  return 1;
}

// The block pool covers only the blocks from data_start on, so the metadata regions can be neither
// allocated nor freed through it. Inode numbers start at 0.
void init_pools(large_store& s) {
  const large_geometry& g = s.super.g;
  s.blocks.count = g.block_count - g.data_start;
  s.blocks.first_item = g.data_start;
  s.blocks.desc_start = g.bgd_start;
  s.blocks.bitmap_start = g.bbitmap_start;
  s.inodes.count = g.inode_count;
  s.inodes.first_item = 0;
  s.inodes.desc_start = g.igd_start;
  s.inodes.bitmap_start = g.ibitmap_start;
}

}  // namespace

// Lays the regions out one after another: block descriptors, inode descriptors, block bitmaps,
// inode bitmaps, inode table, data. Each start follows from the two counts alone, which lets
// large_super_decode compute a layout again and compare it.
std::optional<large_geometry> large_geometry_for(uint64_t block_count, uint64_t inode_count,
                                                 std::string* why) {
  auto no = [&](const std::string& w) -> std::optional<large_geometry> {
    if (why) *why = w;
    return std::nullopt;
  };
  if (block_count > large_block_count_max) return no("the size must be at most 16 TiB");
  if (block_count < large_block_count_min) return no("the size must be at least 256 KiB");
  if (inode_count > large_inode_count_max) return no("there can be at most 2147483648 inodes");
  if (inode_count < large_inode_count_min) return no("there must be at least 16 inodes");
  if (inode_count % large_inodes_per_block) return no("the inode count must be a multiple of 16");
  large_geometry g;
  g.block_count = block_count;
  g.inode_count = inode_count;
  // Groups are counted over all blocks, while init_pools counts the pool from data_start, so the
  // pool may use fewer groups than the regions have space for.
  g.groups = uint32_t(ceil_div(block_count, large_group_bits));
  g.igroups = uint32_t(ceil_div(inode_count, large_group_bits));
  g.bgd_start = large_first_region;
  g.igd_start = g.bgd_start + ceil_div(g.groups, large_descs_per_block);
  g.bbitmap_start = g.igd_start + ceil_div(g.igroups, large_descs_per_block);
  g.ibitmap_start = g.bbitmap_start + g.groups;
  g.itable_start = g.ibitmap_start + g.igroups;
  g.data_start = g.itable_start + inode_count / large_inodes_per_block;
  // At least 16 data blocks must remain after the metadata, or the layout is refused.
  if (g.data_start + 16 > block_count)
    return no("the size leaves no room for content beside " + std::to_string(inode_count) +
              " inodes");
  return g;
}

void large_tail_set(uint8_t* block, uint32_t kind, uint32_t extra) {
  store_le32(block + large_tail_at, kind);
  store_le32(block + large_tail_at + 4, 0);
  store_le32(block + large_tail_at + 8, 0);
  store_le32(block + large_tail_at + 12, extra);
}
uint32_t large_tail_kind(const uint8_t* block) { return load_le32(block + large_tail_at); }
uint32_t large_tail_extra(const uint8_t* block) { return load_le32(block + large_tail_at + 12); }

// The block starts as zeros, so bytes 108 up to the checksum are zero as large_super_decode
// demands. The checksum must be stored last, as it covers all the fields.
large_block large_super_encode(const large_super& s) {
  large_block b{};
  std::memcpy(b.data(), signature, sizeof signature);
  store_le32(b.data() + 8, large_version);
  store_le32(b.data() + 12, large_block_bytes);
  store_le64(b.data() + 16, s.g.block_count);
  store_le64(b.data() + 24, s.g.inode_count);
  store_le32(b.data() + 32, large_group_bits);
  store_le32(b.data() + 36, large_descs_per_block);
  store_le64(b.data() + 40, s.g.bgd_start);
  store_le64(b.data() + 48, s.g.igd_start);
  store_le64(b.data() + 56, s.g.bbitmap_start);
  store_le64(b.data() + 64, s.g.ibitmap_start);
  store_le64(b.data() + 72, s.g.itable_start);
  store_le64(b.data() + 80, s.g.data_start);
  store_le32(b.data() + 88, s.g.groups);
  store_le32(b.data() + 92, s.g.igroups);
  store_le32(b.data() + 96, s.compat);
  store_le32(b.data() + 100, s.incompat);
  store_le32(b.data() + 104, s.clean ? 1 : 0);
  store_le32(b.data() + super_crc_at, image_crc32(b.data(), super_crc_at));
  return b;
}

bool large_super_signed(const uint8_t* block0) {
  return std::memcmp(block0, signature, sizeof signature) == 0;
}

// Refuses on the first thing that does not fit and puts the reason in *why, if given. The checksum
// is tested before any field is used, so a damaged block is reported as such and not as an odd
// version or size.
std::optional<large_super> large_super_decode(const uint8_t* b, std::string* why) {
  auto no = [&](const std::string& w) -> std::optional<large_super> {
    if (why) *why = w;
    return std::nullopt;
  };
  if (!large_super_signed(b)) return no("its super block has no large format signature");
  if (load_le32(b + super_crc_at) != image_crc32(b, super_crc_at))
    return no("its super block's checksum is wrong");
  if (load_le32(b + 8) != large_version)
    return no("its super block has version " + std::to_string(load_le32(b + 8)) + ", not 3");
  if (load_le32(b + 12) != large_block_bytes || load_le32(b + 32) != large_group_bits ||
      load_le32(b + 36) != large_descs_per_block)
    return no("its super block has a block size or group size this z5fs does not read");
  large_super s;
  std::string g_why;
  auto g = large_geometry_for(load_le64(b + 16), load_le64(b + 24), &g_why);
  if (!g) return no("its super block's geometry is refused: " + g_why);
  s.g = *g;
  large_geometry stored = *g;
  stored.bgd_start = load_le64(b + 40);
  stored.igd_start = load_le64(b + 48);
  stored.bbitmap_start = load_le64(b + 56);
  stored.ibitmap_start = load_le64(b + 64);
  stored.itable_start = load_le64(b + 72);
  stored.data_start = load_le64(b + 80);
  stored.groups = load_le32(b + 88);
  stored.igroups = load_le32(b + 92);
  // large_geometry_for has already applied the limits to the counts; here the stored region starts
  // must equal the computed ones, so the rest of the code can rely on regions that do not overlap.
  if (!(stored == *g)) return no("its super block's regions do not follow from its geometry");
  s.compat = load_le32(b + 96);
  s.incompat = load_le32(b + 100);
  if (s.incompat != 0) return no("its super block asks for features this z5fs does not have");
  // Even compatible features are refused when unknown; the checksum feature is the only bit
  // accepted.
  if (s.compat & ~large_feature_checksums)
    return no("its super block names compatible features this z5fs does not know");
  uint32_t clean = load_le32(b + 104);
  if (clean > 1) return no("its super block's clean mark is garbled");
  s.clean = clean == 1;
  for (size_t i = 108; i < super_crc_at; i++)
    if (b[i]) return no("its super block holds bytes where zeros belong");
  return s;
}

// Builds a store in the order its parts depend on: super block, pool bounds from its geometry,
// then the descriptors. Gives nullptr with the reason in *why, if given, when any of them cannot
// be read or is refused.
std::unique_ptr<large_store> large_open(int fd, std::string* why) {
  auto s = std::make_unique<large_store>();
  s->fd = fd;
  large_block b;
  int err = 0;
  if (!read_whole(fd, b.data(), b.size(), 0, &err)) {
    if (why) *why = std::string("cannot read its super block: ") + strerror(err);
    return nullptr;
  }
  auto sup = large_super_decode(b.data(), why);
  if (!sup) return nullptr;
  s->super = *sup;
  init_pools(*s);
  if (!load_pool(*s, s->blocks, why) || !load_pool(*s, s->inodes, why)) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    s->seen_ctime = st.st_ctim;
    s->seen_size = st.st_size;
    s->seen_known = true;
  }
  return s;
}

// Reads block b whole. A number past the image's block count is EIO and never reaches the file; a
// block the file does not reach yet reads as zeros.
int large_read(large_store& s, uint64_t b, uint8_t* buf) {
  if (b >= s.super.g.block_count) return fail(s, EIO);
  s.reads++;
  int err = 0;
  if (!read_whole(s.fd, buf, large_block_bytes, b * large_block_bytes, &err)) return fail(s, err);
  return 1;
}

int large_write(large_store& s, uint64_t b, const uint8_t* buf) {
  if (b >= s.super.g.block_count) return fail(s, EIO);
  // Must come before the write: if the process stopped between the two in the other order, changed
  // content would lie under a super block that still says clean.
  if (!mark_first(s)) return 0;
  int err = 0;
  if (!write_whole(s.fd, buf, large_block_bytes, b * large_block_bytes, &err)) return fail(s, err);
  s.writes++;
  return 1;
}

int large_pread(large_store& s, void* buf, size_t n, uint64_t at) {
  s.reads++;
  int err = 0;
  if (!read_whole(s.fd, static_cast<uint8_t*>(buf), n, at, &err)) return fail(s, err);
  return 1;
}

int large_pwrite(large_store& s, const void* buf, size_t n, uint64_t at) {
  if (!mark_first(s)) return 0;
  int err = 0;
  if (!write_whole(s.fd, static_cast<const uint8_t*>(buf), n, at, &err)) return fail(s, err);
  s.writes++;
  return 1;
}

int64_t large_alloc_block(large_store& s) { return pool_alloc(s, s.blocks); }

void large_free_block(large_store& s, uint64_t b) {
  bool was = false;
  if (pool_bit(s, s.blocks, b, &was, -1) && was) s.released.push_back(b);
}

bool large_block_used(large_store& s, uint64_t b) {
  bool v = false;
  return pool_bit(s, s.blocks, b, &v, 0) && v;
}

int64_t large_alloc_inode(large_store& s) { return pool_alloc(s, s.inodes); }

void large_free_inode(large_store& s, uint64_t n) {
  bool was = false;
  pool_bit(s, s.inodes, n, &was, -1);
}

bool large_inode_used(large_store& s, uint64_t n) {
  bool v = false;
  return pool_bit(s, s.inodes, n, &v, 0) && v;
}

// True only when this call took the inode; false when it was in use already, is out of range or
// its bitmap could not be read.
bool large_take_inode(large_store& s, uint64_t n) {
  bool was = true;
  return pool_bit(s, s.inodes, n, &was, 1) && !was;
}

bool large_take_block(large_store& s, uint64_t b) {
  bool was = true;
  return pool_bit(s, s.blocks, b, &was, 1) && !was;
}

// Makes a group's count agree with its bitmap, of which only the bits within the group's capacity
// count. The bitmap itself is not changed; a corrected descriptor waits for the next sync.
int large_recount(large_store& s, bool inodes, uint32_t g) {
  large_pool& p = inodes ? s.inodes : s.blocks;
  if (g >= p.groups) return fail(s, EINVAL);
  auto* c = bitmap_of(s, p, g);
  if (!c) return 0;
  uint32_t cap = capacity(p, g), bits = 0;
  for (uint32_t k = 0; k < cap; k++) bits += (c->bytes[k / 8] >> (k % 8)) & 1;
  if (bits == p.used[g]) return 1;
  // The total is corrected before p.used[g] is overwritten, because it needs the old count: 100 in
  // all with 7 here and 5 bits found gives 98.
  p.used_total = p.used_total - p.used[g] + bits;
  p.used[g] = bits;
  set_room(p, g, bits < cap);
  p.desc_dirty[g / large_descs_per_block] = 1;
  return 1;
}

int large_sync(large_store& s) {
  // A failure here returns before the released list is touched, so no block's content leaves the
  // file while its freeing is not yet written.
  if (!sync_pool(s, s.blocks) || !sync_pool(s, s.inodes)) return 0;
  // Released blocks leave the file, in runs; a host that cannot punch keeps them allocated
  // (they read as whatever they held, and are written whole before they are used again).
  std::sort(s.released.begin(), s.released.end());
  // Neighbouring numbers share one call: 5, 6, 7, 9 become a run of three blocks from 5 and a run
  // of one at 9.
  for (size_t i = 0; i < s.released.size();) {
    size_t j = i + 1;
    while (j < s.released.size() && s.released[j] == s.released[j - 1] + 1) j++;
    fallocate(s.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
              off_t(s.released[i] * large_block_bytes), off_t((j - i) * large_block_bytes));
    i = j;
  }
  s.released.clear();
  return 1;
}

// Goes back to the allocation state in the file, dropping unwritten changes in both pools. The
// super block in memory is kept, unlike in large_refresh.
int large_reload(large_store& s) {
  s.released.clear();
  return load_pool(s, s.blocks, nullptr) && load_pool(s, s.inodes, nullptr);
}

int large_refresh(large_store& s) {
  std::string why;
  // A second store is opened on the same descriptor and its parts are moved over only when all of
  // it was accepted, so a failure leaves the old state in place apart from the recorded error.
  auto fresh = large_open(s.fd, &why);
  if (!fresh) return fail(s, EIO);
  s.super = fresh->super;
  s.blocks = std::move(fresh->blocks);
  s.inodes = std::move(fresh->inodes);
  s.released.clear();
  s.seen_ctime = fresh->seen_ctime;
  s.seen_size = fresh->seen_size;
  s.seen_known = fresh->seen_known;
  return 1;
}

// Writes without mark_first, which would see the mark just set and clear it again. For the same
// reason large_sync must run before the mark is set: a sync with changes left to write would take
// it away.
int large_set_clean(large_store& s, bool clean) {
  s.super.clean = clean;
  large_block b = large_super_encode(s.super);
  int err = 0;
  if (!write_whole(s.fd, b.data(), b.size(), 0, &err)) return fail(s, err);
  s.writes++;
  return 1;
}

uint64_t large_blocks_free(const large_store& s) { return s.blocks.count - s.blocks.used_total; }
uint64_t large_inodes_free(const large_store& s) { return s.inodes.count - s.inodes.used_total; }

// Unlike the other calls here, gives 0 for success and an errno otherwise. Descriptors and bitmaps
// are not written: where the file has no bytes they read as zeros, which load_pool takes as empty
// groups.
int large_format_image(int fd, const large_geometry& g, const std::array<uint8_t, 16>& identity) {
  large_super sup;
  sup.g = g;
  large_block b = large_super_encode(sup);
  int err = 0;
  if (!write_whole(fd, b.data(), b.size(), 0, &err)) return err;
  image_header h;
  h.version = large_version;
  h.identity = identity;
  h.generation = 0;
  if (int e = header_write_fd(fd, h)) return e;
  // The file spans the whole block of the header, so that every region lies behind it.
  if (ftruncate(fd, off_t((large_header_block + 2) * large_block_bytes)) != 0) return errno;
  return 0;
}
