// The large format's hashed directories (dir/large_dir.h).
#include "dir/large_dir.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "coding/coding.h"
#include "file/large_file.h"

namespace {

// Entries live between bytes 16 and 4080, so a page holds at most 4064 bytes of them.
constexpr uint32_t page_first = 16;
constexpr uint32_t page_end = large_tail_at;

// The defaults describe a new directory: level 0 and split 0 give one bucket, with no overflow
// page taken and an empty free list.
struct head {
  uint64_t entries = 0;
  uint32_t level = 0;
  uint32_t split = 0;
  uint32_t next_page = uint32_t(large_dir_overflow_base);
  uint32_t free_page = 0;
  uint32_t pages = 0;
  uint64_t buckets() const { return (uint64_t(1) << level) + split; }
};

struct entry_rec {
  uint64_t inodenb;
  uint32_t hash;
  uint8_t type;
  std::string name;
};

// A page in memory. The same `next` field links a bucket's chain and, once a page is given back,
// the free list; 0 ends both, since position 0 is the head.
struct page {
  uint32_t next = 0;
  std::vector<entry_rec> entries;
  uint32_t bytes() const {
    uint32_t b = 0;
    for (auto& e : entries) b += large_dir_entry_head + uint32_t(e.name.size());
    return b;
  }
};

// A hole and a failed mapping both come back as -EIO.
int read_pos(large_store& s, const large_inode& n, uint64_t k, uint8_t* b) {
  int64_t p = large_map(s, n, k);
  if (p <= 0) return -EIO;  // every position a directory names has its block
  return large_read(s, uint64_t(p), b) ? 0 : -EIO;
}

// The inode's size is put back whatever the write did to it: overflow positions start at 2^21, so
// an end-of-file size would not be the block count that set_size keeps. A short write counts as
// -EIO.
int write_pos(large_store& s, large_inode& n, uint64_t k, const uint8_t* b) {
  uint64_t size = n.size;
  int64_t r = large_file_write(s, n, k * large_block_bytes, large_block_bytes, b);
  n.size = size;
  return r == large_block_bytes ? 0 : r < 0 ? int(r) : -EIO;
}

int load_head(large_store& s, const large_inode& n, head& h) {
  large_block b;
  if (int r = read_pos(s, n, 0, b.data())) return r;
  if (large_tail_kind(b.data()) != large_kind_dir_head) return -EIO;
  h.entries = load_le64(b.data());
  h.level = load_le32(b.data() + 8);
  h.split = load_le32(b.data() + 12);
  h.next_page = load_le32(b.data() + 16);
  h.free_page = load_le32(b.data() + 20);
  h.pages = load_le32(b.data() + 24);
  // Level is tested first so that the shift is defined. Within these limits there are at most 2^20
  // + 2^20 - 1 buckets, so the last bucket page sits at 2^21 - 1, just below the overflow
  // positions.
  if (h.level > 20 || h.split >= (uint32_t(1) << h.level) || h.next_page < large_dir_overflow_base)
    return -EIO;
  return 0;
}

// Counts blocks, not the highest position: a new directory has 1 + 1 + 0 blocks, size 8192.
void set_size(large_inode& n, const head& h) {
  n.size = (1 + h.buckets() + h.pages) * large_block_bytes;
}

// Changes to a head stay in memory until this runs, so operations that alter the counts or the
// free list end with it. The size is set after write_pos, which would otherwise restore the old
// one.
int save_head(large_store& s, large_inode& n, const head& h) {
  large_block b{};
  store_le64(b.data(), h.entries);
  store_le32(b.data() + 8, h.level);
  store_le32(b.data() + 12, h.split);
  store_le32(b.data() + 16, h.next_page);
  store_le32(b.data() + 20, h.free_page);
  store_le32(b.data() + 24, h.pages);
  large_tail_set(b.data(), large_kind_dir_head);
  int r = write_pos(s, n, 0, b.data());
  set_size(n, h);
  return r;
}

int load_page(large_store& s, const large_inode& n, uint64_t k, page& pg) {
  large_block b;
  if (int r = read_pos(s, n, k, b.data())) return r;
  if (large_tail_kind(b.data()) != large_kind_dir_page) return -EIO;
  uint32_t count = uint32_t(b[0]) | uint32_t(b[1]) << 8;
  uint32_t used = uint32_t(b[2]) | uint32_t(b[3]) << 8;
  pg.next = load_le32(b.data() + 4);
  pg.entries.clear();
  // With `used` bounded here, the loop's checks against `end` also keep every read below the tail.
  if (page_first + used > page_end) return -EIO;
  uint32_t at = page_first, end = page_first + used;
  for (uint32_t i = 0; i < count; i++) {
    if (at + large_dir_entry_head > end) return -EIO;
    uint32_t len = b[at + 8];
    if (len == 0 || at + large_dir_entry_head + len > end) return -EIO;
    pg.entries.push_back({load_le32(b.data() + at), load_le32(b.data() + at + 4), b[at + 9],
                          std::string(reinterpret_cast<const char*>(b.data() + at + 10), len)});
    // An entry whose hash is not its name's could be listed but never found by its name.
    if (pg.entries.back().hash != large_name_hash(pg.entries.back().name)) return -EIO;
    at += large_dir_entry_head + len;
  }
  // The counted entries must fill exactly the bytes the page claims; leftover bytes mean damage.
  return at == end ? 0 : -EIO;
}

// The caller makes sure the entries fit before the tail and that names are at most 255 bytes, as
// the length takes one byte.
int save_page(large_store& s, large_inode& n, uint64_t k, const page& pg) {
  large_block b{};
  uint32_t used = pg.bytes();
  b[0] = uint8_t(pg.entries.size());
  b[1] = uint8_t(pg.entries.size() >> 8);
  b[2] = uint8_t(used);
  b[3] = uint8_t(used >> 8);
  store_le32(b.data() + 4, pg.next);
  uint32_t at = page_first;
  for (auto& e : pg.entries) {
    store_le32(b.data() + at, uint32_t(e.inodenb));
    store_le32(b.data() + at + 4, e.hash);
    b[at + 8] = uint8_t(e.name.size());
    b[at + 9] = e.type;
    std::memcpy(b.data() + at + 10, e.name.data(), e.name.size());
    at += large_dir_entry_head + uint32_t(e.name.size());
  }
  large_tail_set(b.data(), large_kind_dir_page);
  return write_pos(s, n, k, b.data());
}

// With level 2 and split 1, hash 5 gives 5 mod 4 = 1, not below split, so bucket 1. Hash 4 gives
// 0, which is already split, so 4 mod 8 = 4 picks the new bucket.
uint64_t bucket_of(const head& h, uint32_t hash) {
  uint64_t b = hash & ((uint64_t(1) << h.level) - 1);
  if (b < h.split) b = hash & ((uint64_t(1) << (h.level + 1)) - 1);
  return b;
}

// An overflow position for a new page: from the free list or never used.
int take_page(large_store& s, const large_inode& n, head& h, uint64_t* k) {
  if (h.free_page) {
    page pg;
    if (int r = load_page(s, n, h.free_page, pg)) return r;
    *k = h.free_page;
    // The free page's own link becomes the new list start. The page on disk keeps its old content
    // until the caller writes it.
    h.free_page = pg.next;
  } else {
    // Stopping here keeps next_page from wrapping round to 0.
    if (h.next_page == UINT32_MAX) return -ENOSPC;
    *k = h.next_page++;
  }
  h.pages++;
  return 0;
}

// Pushes the page on the front of the free list, emptied. The head in memory changes only once the
// page is written.
int give_page(large_store& s, large_inode& n, head& h, uint64_t k) {
  page pg;
  pg.next = h.free_page;
  if (int r = save_page(s, n, k, pg)) return r;
  h.free_page = uint32_t(k);
  h.pages--;
  return 0;
}

// Writes the entries as the chain of bucket b, reusing the overflow positions given (in chain
// order) and taking or giving back the rest.
int write_chain(large_store& s, large_inode& n, head& h, uint64_t b,
                const std::vector<entry_rec>& es, std::vector<uint64_t> overflow) {
  // Starting with one page means an empty bucket still gets its first page written, which later
  // loads of that bucket need.
  std::vector<page> pages(1);
  for (auto& e : es) {
    uint32_t need = large_dir_entry_head + uint32_t(e.name.size());
    if (page_first + pages.back().bytes() + need > page_end) pages.emplace_back();
    pages.back().entries.push_back(e);
  }
  std::vector<uint64_t> pos{1 + b};
  for (size_t i = 1; i < pages.size(); i++) {
    if (i - 1 < overflow.size()) {
      pos.push_back(overflow[i - 1]);
    } else {
      uint64_t k;
      if (int r = take_page(s, n, h, &k)) return r;
      pos.push_back(k);
    }
  }
  // The first pages.size() - 1 old positions were reused. With two pages now and three old
  // overflow positions, the first is kept and the other two are freed.
  for (size_t i = pages.size() - 1; i < overflow.size(); i++)
    if (int r = give_page(s, n, h, overflow[i])) return r;
  for (size_t i = 0; i < pages.size(); i++) {
    pages[i].next = i + 1 < pages.size() ? uint32_t(pos[i + 1]) : 0;
    if (int r = save_page(s, n, pos[i], pages[i])) return r;
  }
  return 0;
}

// Appends to both vectors, and lists overflow positions in chain order, as write_chain expects
// them.
int read_chain(large_store& s, const large_inode& n, uint64_t b, std::vector<entry_rec>& es,
               std::vector<uint64_t>& overflow) {
  uint64_t k = 1 + b;
  for (uint32_t guard = 0; k != 0; guard++) {
    if (guard > (1u << 22)) return -EIO;  // a chain that loops
    page pg;
    if (int r = load_page(s, n, k, pg)) return r;
    for (auto& e : pg.entries) es.push_back(std::move(e));
    // A link must lead to an overflow position; otherwise the chain could run into the head or
    // another bucket's page.
    if (pg.next && pg.next < large_dir_overflow_base) return -EIO;
    k = pg.next;
    if (k) overflow.push_back(k);
  }
  return 0;
}

int split_one(large_store& s, large_inode& n, head& h) {
  // From here on the bucket count stays fixed and further entries only lengthen the chains.
  if (1 + h.buckets() >= large_dir_overflow_base) return 0;  // the table stops growing
  uint64_t old_b = h.split, new_b = (uint64_t(1) << h.level) + h.split;
  std::vector<entry_rec> es;
  std::vector<uint64_t> overflow;
  if (int r = read_chain(s, n, old_b, es, overflow)) return r;
  std::vector<entry_rec> stay, move;
  // Uses the level from before the split moves on. At level 2 with split 1, bucket 1 holds hashes
  // such as 1, 5, 9 and 13: bit 2 is set in 5 and 13, which go to bucket 5, while 1 and 9 stay.
  for (auto& e : es) ((e.hash >> h.level) & 1 ? move : stay).push_back(std::move(e));
  if (++h.split == (uint32_t(1) << h.level)) {
    h.level++;
    h.split = 0;
  }
  // The new bucket first, then the head that counts it, then the old bucket without what
  // moved: a change cut short between them leaves the moved entries in both buckets (a name
  // standing twice, which the checker tells), never in neither (files no entry names).
  if (int r = write_chain(s, n, h, new_b, move, {})) return r;
  if (int r = save_head(s, n, h)) return r;
  // This can take or free overflow pages after the head was saved, so large_dir_add saves the head
  // once more.
  return write_chain(s, n, h, old_b, stay, overflow);
}

// The page and index of a name's entry, searching its bucket's chain.
struct found {
  uint64_t pos = 0;
  size_t index = 0;
  page pg;
  uint64_t prev = 0;  // the page before it in the chain, 0 for the bucket's first
};

// An absent name is not an error: the result is 0 with *present false. `f` may be null when only
// presence matters.
int find_entry(large_store& s, const large_inode& n, const head& h, std::string_view name,
               uint32_t hash, found* f, bool* present) {
  *present = false;
  uint64_t k = 1 + bucket_of(h, hash), prev = 0;
  for (uint32_t guard = 0; k != 0; guard++) {
    if (guard > (1u << 22)) return -EIO;
    page pg;
    if (int r = load_page(s, n, k, pg)) return r;
    for (size_t i = 0; i < pg.entries.size(); i++) {
      if (pg.entries[i].hash == hash && pg.entries[i].name == name) {
        *present = true;
        if (f) *f = found{k, i, std::move(pg), prev};
        return 0;
      }
    }
    if (pg.next && pg.next < large_dir_overflow_base) return -EIO;
    prev = k;
    k = pg.next;
  }
  return 0;
}

}  // namespace

// Hashes are stored in entries and checked by load_page, so any change here makes existing
// directories unreadable. The final mixing matters because bucket_of uses only the low bits.
uint32_t large_name_hash(std::string_view name) {
  uint32_t h = 2166136261u;
  // Unsigned, so bytes from 0x80 up hash alike whether or not plain char is signed.
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

int large_dir_init(large_store& s, large_inode& n) {
  head h;
  page pg;
  if (int r = save_page(s, n, 1, pg)) return r;
  return save_head(s, n, h);
}

std::optional<large_dir_entry> large_dir_find(large_store& s, const large_inode& n,
                                              std::string_view name, int* err) {
  *err = 0;
  head h;
  if ((*err = load_head(s, n, h))) return std::nullopt;
  found f;
  bool present = false;
  if ((*err = find_entry(s, n, h, name, large_name_hash(name), &f, &present)) || !present)
    return std::nullopt;
  const entry_rec& e = f.pg.entries[f.index];
  return large_dir_entry{e.inodenb, e.type};
}

int large_dir_add(large_store& s, large_inode& n, std::string_view name, large_dir_entry e) {
  head h;
  if (int r = load_head(s, n, h)) return r;
  uint32_t hash = large_name_hash(name);
  bool present = false;
  // The whole chain is searched first, because the loop below stops at the first page with room,
  // which may come before the page holding the same name.
  if (int r = find_entry(s, n, h, name, hash, nullptr, &present)) return r;
  if (present) return -EEXIST;
  entry_rec rec{e.inodenb, hash, e.type, std::string(name)};
  uint32_t need = large_dir_entry_head + uint32_t(name.size());
  // The first page of the chain with room takes it; a new overflow page ends the chain else.
  uint64_t k = 1 + bucket_of(h, hash);
  for (;;) {
    page pg;
    if (int r = load_page(s, n, k, pg)) return r;
    // An exact fit is allowed: a 20-byte name needs 30 bytes, so it goes in while the page's
    // entries take at most 4034.
    if (page_first + pg.bytes() + need <= page_end) {
      pg.entries.push_back(std::move(rec));
      if (int r = save_page(s, n, k, pg)) return r;
      break;
    }
    if (pg.next == 0) {
      uint64_t nk;
      if (int r = take_page(s, n, h, &nk)) return r;
      page np;
      np.entries.push_back(std::move(rec));
      // The new page is written before the old last page links to it, so the chain never points at
      // a page without its content.
      if (int r = save_page(s, n, nk, np)) return r;
      pg.next = uint32_t(nk);
      if (int r = save_page(s, n, k, pg)) return r;
      break;
    }
    k = pg.next;
  }
  h.entries++;
  // One bucket holds 32 entries without splitting; the 33rd brings the second bucket.
  if (h.entries > large_dir_split_load * h.buckets())
    if (int r = split_one(s, n, h)) return r;
  return save_head(s, n, h);
}

int large_dir_remove(large_store& s, large_inode& n, std::string_view name) {
  head h;
  if (int r = load_head(s, n, h)) return r;
  found f;
  bool present = false;
  if (int r = find_entry(s, n, h, name, large_name_hash(name), &f, &present)) return r;
  if (!present) return -ENOENT;
  f.pg.entries.erase(f.pg.entries.begin() + long(f.index));
  // A bucket's first page stays even when empty, since its position is fixed by the bucket number.
  if (f.pg.entries.empty() && f.prev != 0) {
    // An empty overflow page leaves the chain for the free list.
    page prev;
    if (int r = load_page(s, n, f.prev, prev)) return r;
    prev.next = f.pg.next;
    // Unlinking comes before give_page, which overwrites the page's link: a chain still leading
    // there would run on into the free list.
    if (int r = save_page(s, n, f.prev, prev)) return r;
    if (int r = give_page(s, n, h, f.pos)) return r;
  } else if (int r = save_page(s, n, f.pos, f.pg)) {
    return r;
  }
  h.entries--;
  return save_head(s, n, h);
}

int large_dir_replace(large_store& s, large_inode& n, std::string_view name, large_dir_entry e) {
  head h;
  if (int r = load_head(s, n, h)) return r;
  found f;
  bool present = false;
  if (int r = find_entry(s, n, h, name, large_name_hash(name), &f, &present)) return r;
  if (!present) return -ENOENT;
  f.pg.entries[f.index].inodenb = e.inodenb;
  f.pg.entries[f.index].type = e.type;
  // Name and hash are unchanged, so the entry keeps its place and length, and the head needs no
  // save.
  return save_page(s, n, f.pos, f.pg);
}

// A stop asked for by `f` also returns 0. The name passed points into the page being walked, so
// `f` must copy it to keep it.
int large_dir_list(large_store& s, const large_inode& n,
                   const std::function<bool(std::string_view, large_dir_entry)>& f) {
  head h;
  if (int r = load_head(s, n, h)) return r;
  for (uint64_t b = 0; b < h.buckets(); b++) {
    uint64_t k = 1 + b;
    for (uint32_t guard = 0; k != 0; guard++) {
      if (guard > (1u << 22)) return -EIO;
      page pg;
      if (int r = load_page(s, n, k, pg)) return r;
      for (auto& e : pg.entries) {
        // Nor one in another bucket's chain than its hash's.
        if (bucket_of(h, e.hash) != b) return -EIO;
        if (!f(e.name, large_dir_entry{e.inodenb, e.type})) return 0;
      }
      if (pg.next && pg.next < large_dir_overflow_base) return -EIO;
      k = pg.next;
    }
  }
  return 0;
}

int64_t large_dir_entries(large_store& s, const large_inode& n) {
  head h;
  if (int r = load_head(s, n, h)) return r;
  return int64_t(h.entries);
}

// The count is taken as given, without comparing it with the pages.
int large_dir_set_entries(large_store& s, large_inode& n, uint64_t count) {
  head h;
  if (int r = load_head(s, n, h)) return r;
  h.entries = count;
  return save_head(s, n, h);
}
