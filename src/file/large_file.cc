// The large format's index trees, content transfers, inode records and attribute blocks
// (file/large_file.h).
#include "file/large_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "coding/coding.h"

namespace {

// Maps positions of a file's content to blocks through a tree rooted in the inode, and keeps the
// file's attributes in one separate block. Reads go down the tree with large_map, while writes and
// allocation go down with map_make, which adds the missing blocks; truncation, punching and
// release cut ranges out with prune_range. These functions change the caller's large_inode (root,
// depth, size, blocks, xattr) in memory only, so the caller must store it afterwards with
// large_inode_put. The blocks field counts data blocks, index blocks and the attribute block, so
// each allocation or release here must adjust it.
constexpr uint64_t all = ~uint64_t(0);

uint64_t entry(const uint8_t* b, uint32_t i) { return load_le64(b + 8 * i); }
void set_entry(uint8_t* b, uint32_t i, uint64_t v) { store_le64(b + 8 * i, v); }

// Reads index block p of level L: 1, or 0 when it cannot be read or is no such block.
int read_index(large_store& s, uint64_t p, uint32_t level, uint8_t* b) {
  if (!large_read(s, p, b)) return 0;
  // The level must match as well as the kind, so each descent goes down exactly one level per
  // block and ends even when a damaged entry points back up the tree.
  return large_tail_kind(b) == large_kind_index && large_tail_extra(b) == level;
}

// Takes and counts a block but only fills b: the caller must write b before another block or the
// root names it.
int64_t new_index(large_store& s, large_inode& n, uint32_t level, uint8_t* b) {
  int64_t p = large_alloc_block(s);
  // A set file_errno marks a failed transfer; without it, the allocator simply had no block to
  // give.
  if (p < 0) return s.file_errno ? -EIO : -ENOSPC;
  std::memset(b, 0, large_block_bytes);
  large_tail_set(b, large_kind_index, level);
  n.blocks++;
  return p;
}

// Raises the depth until position k is covered.  0, -ENOSPC or -EIO.
int deepen(large_store& s, large_inode& n, uint64_t k) {
  // At depth 0 the root covers 16 positions, so k = 16 raises the depth to 1, which covers 16 x
  // 510 = 8160.
  while (k >= large_root_entries * large_cover(n.depth)) {
    if (n.depth >= large_depth_max) return -EFBIG;
    bool empty = std::all_of(std::begin(n.root), std::end(n.root), [](uint64_t r) { return r == 0; });
    // An empty root needs no index block: the depth alone rises, and map_make adds the top block
    // when it is first needed.
    if (!empty) {
      large_block b;
      int64_t p = new_index(s, n, n.depth + 1, b.data());
      if (p < 0) return int(p);
      // Each old root entry keeps its position, because entries of a level depth + 1 block cover
      // just what root entries covered at the old depth. The other 494 entries stay zero, as
      // holes.
      for (uint32_t i = 0; i < large_root_entries; i++) set_entry(b.data(), i, n.root[i]);
      if (!large_write(s, uint64_t(p), b.data())) return -EIO;
      // The root changes only after the new block holding its old entries has been written.
      std::fill(std::begin(n.root), std::end(n.root), 0);
      n.root[0] = uint64_t(p);
    }
    n.depth++;
  }
  return 0;
}

// The data block of position k, made (with every index block on the way) when missing.
// *fresh tells a block taken now, whose bytes the caller must write whole.
int64_t map_make(large_store& s, large_inode& n, uint64_t k, bool* fresh) {
  *fresh = false;
  // This must come first: it may change both depth and root, from which the cover and the slot
  // below are worked out.
  if (int e = deepen(s, n, k)) return e;
  uint64_t c = large_cover(n.depth);
  uint64_t* slot = &n.root[k / c];
  uint64_t rem = k % c;
  large_block b;
  // At depth 0 the root entry names the data block itself, so there is no index block to read or
  // write.
  if (n.depth == 0) {
    if (*slot == 0) {
      int64_t p = large_alloc_block(s);
      if (p < 0) return s.file_errno ? -EIO : -ENOSPC;
      n.blocks++;
      *slot = uint64_t(p);
      *fresh = true;
    }
    return int64_t(*slot);
  }
  if (*slot == 0) {
    int64_t p = new_index(s, n, n.depth, b.data());
    if (p < 0) return p;
    if (!large_write(s, uint64_t(p), b.data())) return -EIO;
    *slot = uint64_t(p);
  }
  uint64_t cur = *slot;
  // Example at depth 2 with k = 10000: root[0] is used and rem is 10000. At level 2 each entry
  // covers 510, giving entry 19 and rem 310; at level 1 entry 310 names the data block.
  for (uint32_t level = n.depth; level >= 1; level--) {
    if (!read_index(s, cur, level, b.data())) return -EIO;
    uint64_t below = large_cover(level - 1);
    uint32_t i = uint32_t(rem / below);
    rem %= below;
    uint64_t next = entry(b.data(), i);
    if (next == 0) {
      large_block nb;
      int64_t p;
      if (level > 1) {
        p = new_index(s, n, level - 1, nb.data());
        if (p < 0) return p;
        // The empty child is written before its parent names it, so the parent never points to a
        // block without a valid index tail.
        if (!large_write(s, uint64_t(p), nb.data())) return -EIO;
      } else {
        p = large_alloc_block(s);
        if (p < 0) return s.file_errno ? -EIO : -ENOSPC;
        n.blocks++;
        *fresh = true;
      }
      set_entry(b.data(), i, uint64_t(p));
      // b still holds the parent here, which is why the new child is built in a buffer of its own.
      if (!large_write(s, cur, b.data())) return -EIO;
      next = uint64_t(p);
    }
    cur = next;
  }
  return int64_t(cur);
}

// Releases the positions of [lo, hi) under block p of level L covering positions from base:
// 1 when p itself was released (the caller clears its entry), 0 when kept, -EIO.
int prune(large_store& s, large_inode& n, uint64_t p, uint32_t level, uint64_t base,
          uint64_t lo, uint64_t hi) {
  // A data block is reached only when its position lies in [lo, hi), since the callers' loops skip
  // the others; it can go without being read.
  if (level == 0) {
    large_free_block(s, p);
    n.blocks--;
    return 1;
  }
  large_block b;
  if (!read_index(s, p, level, b.data())) return -EIO;
  uint64_t c = large_cover(level - 1);
  // Skips the entries that end at or before lo. With base 0, level 2 and lo = 1000, c is 510 and
  // first is 1; the child at base 510 then starts at its entry 490.
  uint64_t first = lo > base ? (lo - base) / c : 0;
  bool changed = false;
  for (uint64_t e = first; e < large_index_entries; e++) {
    uint64_t start = base + e * c;
    if (start >= hi) break;
    uint64_t child = entry(b.data(), uint32_t(e));
    if (child == 0) continue;
    int r = prune(s, n, child, level - 1, start, lo, hi);
    if (r < 0) return r;
    if (r == 1) {
      set_entry(b.data(), uint32_t(e), 0);
      changed = true;
    }
  }
  bool empty = true;
  // All 510 entries are checked, since those outside the range may still be in use. A block that
  // was already empty is released too.
  for (uint32_t e = 0; e < large_index_entries && empty; e++) empty = entry(b.data(), e) == 0;
  if (empty) {
    large_free_block(s, p);
    n.blocks--;
    return 1;
  }
  // Only a block that stays is written back, and only when one of its entries was cleared.
  if (changed && !large_write(s, p, b.data())) return -EIO;
  return 0;
}

int prune_range(large_store& s, large_inode& n, uint64_t lo, uint64_t hi) {
  uint64_t c = large_cover(n.depth);
  for (uint32_t i = 0; i < large_root_entries; i++) {
    uint64_t base = uint64_t(i) * c;
    // Skips root entries that are holes or lie wholly outside the range; those that overlap it
    // partly are left for prune to sort out.
    if (n.root[i] == 0 || base >= hi || base + c <= lo) continue;
    int r = prune(s, n, n.root[i], n.depth, base, lo, hi);
    if (r < 0) return r;
    if (r == 1) n.root[i] = 0;
  }
  return 0;
}

// Zeroes bytes [from, to) of position k's block, when it has one.
int zero_part(large_store& s, const large_inode& n, uint64_t k, uint32_t from, uint32_t to) {
  int64_t p = large_map(s, n, k);
  if (p < 0) return int(p);
  // A hole already reads as zeros, so no block is taken for it.
  if (p == 0 || from >= to) return 0;
  large_block b;
  if (!large_read(s, uint64_t(p), b.data())) return -EIO;
  std::memset(b.data() + from, 0, to - from);
  return large_write(s, uint64_t(p), b.data()) ? 0 : -EIO;
}

// Visits a block before those below it. A false from f clears *go, which ends the loops at every
// level while the result stays 0, so stopping early is not an error.
int walk(large_store& s, uint64_t p, uint32_t level, uint64_t base,
         const std::function<bool(uint64_t, uint32_t, uint64_t)>& f, bool* go) {
  if (!*go) return 0;
  if (!f(p, level, base)) {
    *go = false;
    return 0;
  }
  if (level == 0) return 0;
  large_block b;
  if (!read_index(s, p, level, b.data())) return -EIO;
  uint64_t c = large_cover(level - 1);
  for (uint32_t e = 0; e < large_index_entries && *go; e++) {
    uint64_t child = entry(b.data(), e);
    if (child == 0) continue;
    if (int r = walk(s, child, level - 1, base + e * c, f, go)) return r;
  }
  return 0;
}

}  // namespace

// The power 510^d: 1 at depth 0, 510 at depth 1 and 260100 at depth 2.
uint64_t large_cover(uint32_t d) {
  uint64_t c = 1;
  for (uint32_t i = 0; i < d; i++) c *= large_index_entries;
  return c;
}

int large_inode_get(large_store& s, uint64_t n, large_inode& out) {
  // This bound keeps the access inside the inode table; the 0 it gives does not come with
  // file_errno set.
  if (n >= s.super.g.inode_count) return 0;
  uint8_t r[large_inode_record_bytes];
  if (!large_pread(s, r, sizeof r,
                   s.super.g.itable_start * large_block_bytes + n * large_inode_record_bytes))
    return 0;
  out = large_inode_decode(r);
  return 1;
}

int large_inode_put(large_store& s, uint64_t n, const large_inode& in) {
  if (n >= s.super.g.inode_count) return 0;
  uint8_t r[large_inode_record_bytes];
  large_inode_encode(in, r);
  return large_pwrite(s, r, sizeof r,
                      s.super.g.itable_start * large_block_bytes + n * large_inode_record_bytes);
}

int64_t large_map(large_store& s, const large_inode& n, uint64_t k) {
  // The depth comes from the inode record, so it is checked before it is used to compute a cover
  // or to descend.
  if (n.depth > large_depth_max) return -EIO;
  uint64_t c = large_cover(n.depth);
  // A position past what the tree covers is a hole, not an error; dividing first also keeps the
  // root index within its 16 entries.
  if (k / c >= large_root_entries) return 0;
  uint64_t cur = n.root[k / c];
  uint64_t rem = k % c;
  large_block b;
  // A zero entry at any level ends the descent, and that zero is returned as the hole.
  for (uint32_t level = n.depth; level >= 1 && cur != 0; level--) {
    if (!read_index(s, cur, level, b.data())) return -EIO;
    uint64_t below = large_cover(level - 1);
    cur = entry(b.data(), uint32_t(rem / below));
    rem %= below;
  }
  // Catches a data block number outside the store before a caller reads or writes it.
  if (cur >= s.super.g.block_count) return -EIO;
  return int64_t(cur);
}

int64_t large_file_read(large_store& s, const large_inode& n, uint64_t off, uint64_t len,
                        uint8_t* buf) {
  if (off >= n.size) return 0;
  // Cut by subtraction, so a huge len cannot overflow off + len.
  len = std::min(len, n.size - off);
  large_block b;
  uint64_t done = 0;
  while (done < len) {
    uint64_t at = off + done;
    uint64_t k = at / large_block_bytes;
    uint32_t in = uint32_t(at % large_block_bytes);
    // Each piece stops at a block's end. Reading 5000 bytes from offset 5000 starts at byte 904 of
    // position 1 with 3192 bytes, then takes 1808 from position 2.
    uint64_t piece = std::min<uint64_t>(large_block_bytes - in, len - done);
    int64_t p = large_map(s, n, k);
    if (p < 0) return -EIO;
    if (p == 0) {
      std::memset(buf + done, 0, piece);
    } else {
      if (!large_read(s, uint64_t(p), b.data())) return -EIO;
      std::memcpy(buf + done, b.data() + in, piece);
    }
    done += piece;
  }
  return int64_t(len);
}

int64_t large_file_write(large_store& s, large_inode& n, uint64_t off, uint64_t len,
                         const uint8_t* buf) {
  // The second test subtracts rather than adds, so a len near the top of its range cannot wrap
  // round and pass.
  if (off > large_size_max || len > large_size_max - off) return -EFBIG;
  large_block b;
  uint64_t done = 0;
  while (done < len) {
    uint64_t at = off + done;
    uint64_t k = at / large_block_bytes;
    uint32_t in = uint32_t(at % large_block_bytes);
    uint64_t piece = std::min<uint64_t>(large_block_bytes - in, len - done);
    bool fresh = false;
    int64_t p = map_make(s, n, k, &fresh);
    if (p < 0) {
      // Running out of blocks after some progress gives a short count, and the size below then
      // covers just the bytes written. Other errors are returned even after progress.
      if (done > 0 && p == -ENOSPC) break;
      return p;
    }
    // A piece that fills its block replaces every byte, so the old content need not be read,
    // whether or not the block is fresh.
    if (piece == large_block_bytes) {
      if (!large_write(s, uint64_t(p), buf + done)) return -EIO;
    } else {
      // A block just taken may hold bytes of an earlier use, so it starts from zeros; an existing
      // one is read to keep the bytes around the piece.
      if (fresh)
        b.fill(0);
      else if (!large_read(s, uint64_t(p), b.data()))
        return -EIO;
      std::memcpy(b.data() + in, buf + done, piece);
      if (!large_write(s, uint64_t(p), b.data())) return -EIO;
    }
    done += piece;
  }
  n.size = std::max(n.size, off + done);
  return int64_t(done);
}

int large_file_truncate(large_store& s, large_inode& n, uint64_t size) {
  if (size > large_size_max) return -EFBIG;
  // The block count is tested too because a file that grows or keeps its size may hold blocks
  // allocated past its end, which must go if they lie past the new size.
  if (size < n.size || n.blocks > 0) {
    // Rounded up, so a partly used last block stays: size 5000 keeps positions 0 and 1.
    uint64_t keep = (size + large_block_bytes - 1) / large_block_bytes;
    // The largest uint64_t serves as the upper end, so every position from keep on is released.
    if (int r = prune_range(s, n, keep, all)) return r;
    // The cut-off tail of the last block is zeroed, otherwise old bytes would reappear when the
    // file grows again.
    if (size % large_block_bytes && size < n.size)
      if (int r = zero_part(s, n, size / large_block_bytes, uint32_t(size % large_block_bytes),
                            large_block_bytes))
        return r;
  }
  n.size = size;
  return 0;
}

int large_file_allocate(large_store& s, large_inode& n, uint64_t off, uint64_t len, bool keep_size) {
  if (off > large_size_max || len > large_size_max - off) return -EFBIG;
  // Needed before the loop: with off and len both 0, off + len - 1 would wrap round to the largest
  // value.
  if (len == 0) return 0;
  large_block zero{};
  for (uint64_t k = off / large_block_bytes; k <= (off + len - 1) / large_block_bytes; k++) {
    bool fresh = false;
    int64_t p = map_make(s, n, k, &fresh);
    if (p < 0) return int(p);
    // Only blocks taken now are zeroed; those already there keep their data.
    if (fresh && !large_write(s, uint64_t(p), zero.data())) return -EIO;
  }
  if (!keep_size) n.size = std::max(n.size, off + len);
  return 0;
}

int large_file_punch(large_store& s, large_inode& n, uint64_t off, uint64_t len) {
  if (len == 0 || off >= large_size_max) return 0;
  uint64_t end = std::min(off + len, large_size_max);
  // Rounding the start up and the end down leaves just the blocks wholly inside the range. For off
  // 1000 and len 10000 the end is 11000: bytes 1000 to 4095 of position 0 and 0 to 2807 of
  // position 2 are zeroed, and position 1 is released.
  uint64_t first_whole = (off + large_block_bytes - 1) / large_block_bytes;
  uint64_t end_whole = end / large_block_bytes;
  if (first_whole > end_whole) {  // inside one block
    return zero_part(s, n, off / large_block_bytes, uint32_t(off % large_block_bytes),
                     uint32_t(end % large_block_bytes ? end % large_block_bytes : large_block_bytes));
  }
  if (off % large_block_bytes)
    if (int r = zero_part(s, n, off / large_block_bytes, uint32_t(off % large_block_bytes),
                          large_block_bytes))
      return r;
  if (end % large_block_bytes)
    if (int r = zero_part(s, n, end_whole, 0, uint32_t(end % large_block_bytes))) return r;
  return prune_range(s, n, first_whole, end_whole);
}

int large_file_release(large_store& s, large_inode& n) {
  if (int r = prune_range(s, n, 0, all)) return r;
  // prune_range sees only the content tree, so the attribute block is released and uncounted
  // separately.
  if (n.xattr) {
    large_free_block(s, n.xattr);
    n.blocks--;
    n.xattr = 0;
  }
  n.size = 0;
  return 0;
}

int large_file_blocks(large_store& s, const large_inode& n,
                      const std::function<bool(uint64_t, uint32_t, uint64_t)>& f) {
  if (n.depth > large_depth_max) return -EIO;
  bool go = true;
  uint64_t c = large_cover(n.depth);
  for (uint32_t i = 0; i < large_root_entries && go; i++) {
    if (n.root[i] == 0) continue;
    if (int r = walk(s, n.root[i], n.depth, uint64_t(i) * c, f, &go)) return r;
  }
  return 0;
}

// ---- Extended attributes ----

namespace {

struct xattr_entry {
  uint8_t ns;
  std::string name;
  std::string value;
};

// Decodes the whole block and checks it strictly, so callers work on a complete list or get -EIO.
int xattr_load(large_store& s, const large_inode& n, std::vector<xattr_entry>& out) {
  out.clear();
  if (n.xattr == 0) return 0;
  large_block b;
  if (!large_read(s, n.xattr, b.data()) || large_tail_kind(b.data()) != large_kind_xattr)
    return -EIO;
  // One little-endian word holds both fields: two entries taking 20 bytes are stored as 2 + 20 x
  // 65536.
  uint32_t count = load_le32(b.data()) & 0xFFFF, used = load_le32(b.data()) >> 16;
  // With this limit, end is at most 4080, so entries cannot run into the tail.
  if (used > large_xattr_room) return -EIO;
  uint32_t at = 16, end = 16 + used;
  for (uint32_t i = 0; i < count; i++) {
    // The 4 header bytes must fit before the lengths in them are read.
    if (at + 4 > end) return -EIO;
    uint8_t ns = b[at], nl = b[at + 1];
    uint32_t vl = uint32_t(b[at + 2]) | uint32_t(b[at + 3]) << 8;
    if (ns < 1 || ns > 3 || nl == 0 || at + 4 + nl + vl > end) return -EIO;
    out.push_back({ns, std::string(reinterpret_cast<const char*>(b.data() + at + 4), nl),
                   std::string(reinterpret_cast<const char*>(b.data() + at + 4 + nl), vl)});
    at += 4 + nl + vl;
  }
  // The entries must fill exactly the stated number of bytes; left-over bytes count as damage.
  return at == end ? 0 : -EIO;
}

// Rewrites the whole attribute block from the list, taking a block for the first attribute and
// giving it back once the list is empty.
int xattr_store(large_store& s, large_inode& n, const std::vector<xattr_entry>& es) {
  uint32_t used = 0;
  for (auto& e : es) used += 4 + uint32_t(e.name.size() + e.value.size());
  // Checked before anything is changed, so a list that does not fit leaves the stored attributes
  // as they were. It also keeps used within its 16 bits.
  if (used > large_xattr_room) return -ENOSPC;
  if (es.empty()) {
    if (n.xattr) {
      large_free_block(s, n.xattr);
      n.blocks--;
      n.xattr = 0;
    }
    return 0;
  }
  large_block b{};
  store_le32(b.data(), uint32_t(es.size()) | used << 16);
  uint32_t at = 16;
  for (auto& e : es) {
    b[at] = e.ns;
    b[at + 1] = uint8_t(e.name.size());
    b[at + 2] = uint8_t(e.value.size());
    b[at + 3] = uint8_t(e.value.size() >> 8);
    std::memcpy(b.data() + at + 4, e.name.data(), e.name.size());
    std::memcpy(b.data() + at + 4 + e.name.size(), e.value.data(), e.value.size());
    at += 4 + uint32_t(e.name.size() + e.value.size());
  }
  large_tail_set(b.data(), large_kind_xattr);
  if (n.xattr == 0) {
    int64_t p = large_alloc_block(s);
    if (p < 0) return s.file_errno ? -EIO : -ENOSPC;
    n.xattr = uint64_t(p);
    n.blocks++;
  }
  return large_write(s, n.xattr, b.data()) ? 0 : -EIO;
}

}  // namespace

std::optional<std::string> large_xattr_get(large_store& s, const large_inode& n, uint8_t ns,
                                           std::string_view name, int* err) {
  std::vector<xattr_entry> es;
  if (int r = xattr_load(s, n, es)) {
    *err = r;
    return std::nullopt;
  }
  for (auto& e : es)
    if (e.ns == ns && e.name == name) return e.value;
  *err = -ENODATA;
  return std::nullopt;
}

int large_xattr_set(large_store& s, large_inode& n, uint8_t ns, std::string_view name,
                    std::string_view value, xattr_set_mode mode) {
  // The stored name length is a single byte and xattr_load refuses 0, hence the limits 1 to 255.
  if (name.empty() || name.size() > 255) return -ERANGE;
  // Refusing an oversized value here keeps the 32-bit sum in xattr_store from overflowing; whether
  // it fits beside the other attributes is decided there.
  if (value.size() > large_xattr_room) return -ENOSPC;
  std::vector<xattr_entry> es;
  if (int r = xattr_load(s, n, es)) return r;
  auto it = std::find_if(es.begin(), es.end(),
                         [&](const xattr_entry& e) { return e.ns == ns && e.name == name; });
  if (it != es.end()) {
    if (mode == xattr_set_mode::create) return -EEXIST;
    // A replaced value keeps its place in the stored order, while a new attribute goes to the end.
    it->value = std::string(value);
  } else {
    if (mode == xattr_set_mode::replace) return -ENODATA;
    es.push_back({ns, std::string(name), std::string(value)});
  }
  return xattr_store(s, n, es);
}

int large_xattr_remove(large_store& s, large_inode& n, uint8_t ns, std::string_view name) {
  std::vector<xattr_entry> es;
  if (int r = xattr_load(s, n, es)) return r;
  auto it = std::find_if(es.begin(), es.end(),
                         [&](const xattr_entry& e) { return e.ns == ns && e.name == name; });
  if (it == es.end()) return -ENODATA;
  es.erase(it);
  // Removing the last attribute passes an empty list, which makes xattr_store release the block.
  return xattr_store(s, n, es);
}

int large_xattr_list(large_store& s, const large_inode& n,
                     const std::function<void(uint8_t, std::string_view)>& f) {
  std::vector<xattr_entry> es;
  // The block is fully decoded before the first call of f, so a damaged one gives -EIO and no
  // partial listing.
  if (int r = xattr_load(s, n, es)) return r;
  for (auto& e : es) f(e.ns, e.name);
  return 0;
}
