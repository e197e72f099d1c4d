#include "file/file.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

void entry_set(uint8_t* addr, uint32_t i, uint64_t v) { store_le64(addr + 8 * i, v); }

// The block entry i names, or 0 when it is empty.
uint32_t entry_block(const uint8_t* addr, uint32_t i) {
  return addr_entry_block(addr_entry(addr, i));
}

// A block named by a chain counts only when it is in use and is not the reserved block 0.
uint8_t* chain_block(block_handle& h, uint64_t b) {
  if (b == 0 || b >= block_count) return nullptr;
  return block_get(*h.store, uint32_t(b));
}

// The map of f's chain in the current generation, made (empty but for index 0) when there is
// none; null when memory is short.
block_store::chain_map* map_of(block_handle& h, const file_ref& f) {
  block_store& s = *h.store;
  for (block_store::chain_map& m : s.maps)
    if (m.generation == s.generation && m.faddrblck == f.faddrblck) return &m;
  block_store::chain_map& m = s.maps[s.next_map++ % block_store::chain_map_count];
  try {
    m.addr.assign(1, f.faddrblck);
  } catch (const std::bad_alloc&) {
    m.generation = 0;
    return nullptr;
  }
  m.generation = s.generation;
  m.faddrblck = f.faddrblck;
  return &m;
}

// Walks a chain to its address block of index j, from the furthest block the chain's map
// knows at or below j, and records the blocks it passes.  Gives the block number, or 0 when a
// block on the way is not in use or the chain ends early.
uint64_t walk(block_handle& h, const file_ref& f, uint64_t j) {
  block_store::chain_map* m = map_of(h, f);
  if (m && j < m->addr.size()) return m->addr[j];
  uint64_t at = m ? m->addr.size() - 1 : 0;
  uint64_t from = m ? m->addr.back() : f.faddrblck;
  chain_walk_end end = chain_walk(
      from, at, [&](uint64_t b) { return chain_block(h, b); },
      [&](uint64_t k, uint64_t b, const uint8_t*) {
        if (m && k > at) {
          try {
            m->addr.push_back(b);
          } catch (const std::bad_alloc&) {
            m = nullptr;  // the map stays as far as it got
          }
        }
        return k < j;
      });
  return end.why == chain_stop::asked ? end.block : 0;
}

// Reads n bytes of the image file at offset at; false, with the store's file_errno set, when
// the file ends first (EIO) or the read fails.
bool image_read(block_store& s, int64_t at, uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t r = pread(s.fd, buf, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (s.file_errno == 0) s.file_errno = r == 0 ? EIO : errno;
      // The file ends before a block the store took as present: the store learns its length.
      if (r == 0) block_refresh(s);
      return false;
    }
    buf += r;
    at += r;
    n -= size_t(r);
  }
  return true;
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Copies len bytes between buf and the content from offset p on, walking the chain once.
// Gives the count copied; fewer than len means a damaged chain (or an image file that could
// not be read or written).  Writes always go to the file, one pwrite per run of blocks that lie
// one after the other in it.  Large reads take such runs with one pread each (the kernel sees
// the pattern and reads ahead, and no page is faulted in one at a time); small reads copy from
// the mapping, which costs no system call.
constexpr uint32_t read_by_file_from = 16384;

template <bool to_content>
uint32_t transfer(block_handle& h, const file_ref& f, int64_t p, uint32_t n, uint8_t* buf) {
  block_store& s = *h.store;
  const bool by_file = to_content || n >= read_by_file_from;
  uint32_t done = 0;
  uint64_t j = ~uint64_t(0);
  uint8_t* addr = nullptr;
  // The pending run: bytes from run_at in the file, from or to buf + run_done.
  int64_t run_at = 0, run_end = 0;
  uint32_t run_done = 0;
  auto flush_run = [&] {
    if (run_end == run_at) return true;
    size_t len = size_t(run_end - run_at);
    bool ok = to_content ? image_write(s, buf + run_done, len, run_at) != 0
                         : image_read(s, run_at, buf + run_done, len);
    run_at = run_end = 0;
    return ok;
  };
  while (done < n) {
    uint64_t pos = uint64_t(p + done);
    uint64_t k = pos / block_bytes;
    if (k / addr_entries != j) {
      uint64_t next = k / addr_entries;
      uint64_t ab = walk(h, f, next);
      addr = chain_block(h, ab);
      if (!addr) break;
      j = next;
    }
    uint32_t b = entry_block(addr, uint32_t(k % addr_entries));
    uint8_t* data = chain_block(h, b);
    if (!data) break;
    uint32_t o = uint32_t(pos % block_bytes);
    uint32_t c = block_bytes - o < n - done ? block_bytes - o : n - done;
    if (!by_file) {
      std::memcpy(buf + done, data + o, c);
    } else {
      int64_t at = block_file_offset(s, b) + o;
      if (at != run_end) {
        if (!flush_run()) return run_done;
        run_at = run_end = at;
        run_done = done;
      }
      run_end += c;
    }
    done += c;
  }
  if (!flush_run()) return run_done;
  return done;
}

// An address block being changed by one operation: the bytes it is to hold, written at the
// end with one pwrite of the changed entries.
struct addr_copy {
  uint32_t block = 0;
  uint32_t lo = block_bytes, hi = 0;  // changed bytes, [lo, hi)
  uint8_t bytes[block_bytes];

  void set(uint32_t i, uint64_t v) {
    entry_set(bytes, i, v);
    if (8 * i < lo) lo = 8 * i;
    if (8 * i + 8 > hi) hi = 8 * i + 8;
  }
};

// Writes the changed entries of every copy: true, or false with the store's file_errno set.
bool write_copies(block_store& s, const std::vector<addr_copy>& copies) {
  for (const addr_copy& c : copies) {
    if (c.hi <= c.lo) continue;
    if (!image_write(s, c.bytes + c.lo, c.hi - c.lo, block_file_offset(s, c.block) + c.lo))
      return false;
  }
  return true;
}

// Writes zeros over every block of the list that does not read as zeros already (groups are
// written with zeros when they are added), one pwrite per run of adjacent blocks.
bool zero_blocks(block_store& s, std::vector<uint32_t> blocks) {
  std::erase_if(blocks, [&](uint32_t b) {
    const uint8_t* p = block_get(s, b);
    return p && all_zero(p, block_bytes);
  });
  size_t i = 0;
  while (i < blocks.size()) {
    size_t e = i + 1;
    while (e < blocks.size() && blocks[e] == blocks[e - 1] + 1 &&
           blocks[e] / blocks_per_group == blocks[i] / blocks_per_group)
      e++;
    if (!image_zero(s, (e - i) * block_bytes, block_file_offset(s, blocks[i]))) return false;
    i = e;
  }
  return true;
}

}  // namespace

uint64_t get_addrblcknbrbyoffset(block_handle& h, const file_ref& f, int64_t offset) {
  assert(offset <= f.size);
  return walk(h, f, uint64_t(offset) / addr_bytes_covered);
}

uint64_t get_blocknmbrbyoffset(block_handle& h, const file_ref& f, int64_t offset) {
  assert(offset <= f.size);
  uint64_t k = uint64_t(offset) / block_bytes;
  uint8_t* a = chain_block(h, walk(h, f, k / addr_entries));
  if (!a) return 0;
  uint32_t b = entry_block(a, uint32_t(k % addr_entries));
  return chain_block(h, b) ? b : 0;
}

std::unique_ptr<file_ref> file_alloc(block_handle& h) {
  std::unique_ptr<file_ref> f(new (std::nothrow) file_ref{0, 0});
  if (!f) return nullptr;
  int32_t b = block_alloc(*h.store);
  if (b < 0) return nullptr;
  f->faddrblck = uint64_t(b);
  assert(f->faddrblck != 0);
  return f;
}

int file_free(block_handle& h, uint64_t a) {
  if (a == 0) return 0;  // no chain begins at the reserved block
  block_store& s = *h.store;
  // Bounded by the number of blocks, so a chain that loops back on itself ends too; a link
  // naming block 0 ends it as an empty one does.
  chain_walk_end end = chain_walk(
      a, 0, [&](uint64_t b) { return chain_block(h, b); },
      [&](uint64_t steps, uint64_t b, const uint8_t* addr) {
        // Every data block the address block names is released, also those behind an empty
        // entry (a truncation leaves such gaps).  Releasing touches only the bitmap, so the
        // entries stay readable.
        for (uint32_t i = 0; i < addr_entries; i++) {
          uint32_t d = entry_block(addr, i);
          if (d != 0 && chain_block(h, d)) block_free_kept(s, d);
        }
        block_free_kept(s, uint32_t(b));
        return entry_block(addr, addr_link) != 0 && steps + 1 < block_count;
      });
  int ok = end.why == chain_stop::unreadable ? 0 : 1;
  // What was released so far stays released, also when the chain is damaged further on.
  if (!block_sync(s)) return 0;
  return ok;
}

namespace {

// grow, where the caller writes the bytes from `from` to `to` next: the positions those bytes
// cover whole get blocks that are not cleared first (the write gives every byte of them).
// Nothing is written to the image until every block is taken, so that a growth that fails
// (no free block, the host file cannot be lengthened) leaves the content, the size and the
// free blocks as they were.
int64_t grow_for(block_handle& h, file_ref& f, uint32_t target, uint64_t from, uint64_t to) {
  block_store& s = *h.store;
  // Positions whole_from .. whole_to - 1 are covered whole by the coming write.
  uint64_t whole_from = (from + block_bytes - 1) / block_bytes, whole_to = to / block_bytes;
  auto written_whole = [&](uint64_t k) { return k >= whole_from && k < whole_to; };
  const uint32_t old = f.size;
  uint64_t r = (uint64_t(old) + block_bytes - 1) / block_bytes * block_bytes;
  // What grows in reads as zeros.  Bytes past the size are zero as long as every request ran to
  // its end, but a process that stopped in a write (after its bytes were written, before the
  // size was recorded) leaves them behind: the rest of the last position is cleared, and so is
  // every block left beyond the size that is taken again below.
  if (r > old) {
    uint32_t b = uint32_t(get_blocknmbrbyoffset(h, f, old));
    if (uint8_t* data = chain_block(h, b)) {
      uint32_t o = old % block_bytes;
      if (!all_zero(data + o, size_t(r - old)) &&
          !image_zero(s, size_t(r - old), block_file_offset(s, b) + o))
        return file_damaged;
    }
  }
  // Positions 0 .. need - 1 hold the content.
  const uint64_t need = (uint64_t(target) + block_bytes - 1) / block_bytes;
  uint64_t k = r / block_bytes;
  if (k >= need) {  // the last position already covers the target
    f.size = target;
    return target;
  }
  std::vector<addr_copy> copies;
  std::vector<uint32_t> zero;
  std::vector<uint32_t> taken;
  // Giving back exactly what this growth took leaves every other kept change of the operation.
  auto fail = [&](int64_t why) {
    for (uint32_t b : taken) block_free_kept(s, b);
    block_sync(s);
    f.size = old;
    return why;
  };
  auto out_of_blocks = [&] {
    // A host call that failed is the image file's fault, not a full filesystem, unless the
    // host disk is full.
    return fail(s.file_errno && s.file_errno != ENOSPC ? file_damaged : file_nospace);
  };
  auto take = [&](int32_t& nb) {
    nb = block_take_kept(s);
    if (nb < 0) return false;
    taken.push_back(uint32_t(nb));
    return true;
  };
  auto copy_of = [&](uint64_t b) {
    copies.emplace_back();
    copies.back().block = uint32_t(b);
    return &copies.back();
  };
  copies.reserve(size_t((need - k) / addr_entries + 3));
  // Address block covering position k, chained on when the chain ends exactly before it.
  uint64_t j = k / addr_entries;
  uint64_t a = walk(h, f, j);
  addr_copy* c = nullptr;
  if (a == 0) {
    if (j == 0) return fail(file_damaged);
    uint8_t* p = chain_block(h, walk(h, f, j - 1));
    // Only a chain that ends right before position k is chained on; one that ends inside the
    // size has lost positions, and a link to a block not in use is damage.
    if (!p || entry_block(p, addr_entries) != 0 || k % addr_entries != 0) return fail(file_damaged);
    int32_t nb;
    if (!take(nb)) return out_of_blocks();
    addr_copy* prev = copy_of(walk(h, f, j - 1));
    std::memcpy(prev->bytes, p, block_bytes);
    prev->set(addr_entries, uint64_t(nb));
    c = copy_of(uint64_t(nb));
    std::memset(c->bytes, 0, block_bytes);
    c->lo = 0;
    c->hi = block_bytes;  // a new address block is written whole
  } else {
    uint8_t* p = chain_block(h, a);
    if (!p) return fail(file_damaged);
    c = copy_of(a);
    std::memcpy(c->bytes, p, block_bytes);
  }
  // Every position from r / 512 below need gets a block; entries that already hold blocks
  // (left beyond an earlier size) are kept.
  while (true) {
    for (uint32_t e = uint32_t(k % addr_entries); e < addr_entries && k < need; e++, k++) {
      uint32_t b = entry_block(c->bytes, e);
      if (b != 0) {
        if (!chain_block(h, b)) return fail(file_damaged);
      } else {
        int32_t nb;
        if (!take(nb)) return out_of_blocks();
        b = uint32_t(nb);
        c->set(e, b);
      }
      if (!written_whole(k)) zero.push_back(b);
    }
    if (k >= need) break;
    // Positions remain: go on in the next address block, chaining one when there is none.
    uint64_t next = entry_block(c->bytes, addr_entries);
    if (next == 0) {
      int32_t nb;
      if (!take(nb)) return out_of_blocks();
      c->set(addr_entries, uint64_t(nb));
      c = copy_of(uint64_t(nb));
      std::memset(c->bytes, 0, block_bytes);
      c->lo = 0;
      c->hi = block_bytes;
    } else {
      uint8_t* p = chain_block(h, next);
      if (!p) return fail(file_damaged);
      c = copy_of(next);
      std::memcpy(c->bytes, p, block_bytes);
    }
  }
  // The bitmaps first, also within an operation that keeps its other bitmap changes for its
  // end: a process stopped from here on leaves blocks in use that nothing names, never an entry
  // naming a free block.  The blocks are cleared before entries name them.
  if (!block_sync_with_head(s, nullptr, 0)) return fail(file_damaged);
  if (!zero_blocks(s, zero) || !write_copies(s, copies)) {
    // The image file failed (file_errno is set); the blocks are given back as far as it lets.
    for (uint32_t b : taken) block_free_kept(s, b);
    block_sync(s);
    f.size = old;
    return file_damaged;
  }
  f.size = target;
  return target;
}

}  // namespace

int64_t grow(block_handle& h, file_ref& f, uint32_t target) { return grow_for(h, f, target, 0, 0); }

int64_t shrink(block_handle& h, file_ref& f, uint32_t n) {
  block_store& s = *h.store;
  uint32_t s0 = f.size;
  uint64_t p = (uint64_t(n) + block_bytes - 1) / block_bytes * block_bytes;
  // The bytes from n to the end of the last kept block are left as they are: reads stop at the
  // size, and a growth clears them before they are part of the content again.
  if (p > n && !chain_block(h, get_blocknmbrbyoffset(h, f, n))) return file_damaged;  // nothing changed
  std::vector<addr_copy> copies;
  bool damaged = false;
  uint64_t j = ~uint64_t(0);
  addr_copy* c = nullptr;
  uint64_t end = (uint64_t(s0) + block_bytes - 1) / block_bytes;
  for (uint64_t k = p / block_bytes; k < end; k++) {
    if (k / addr_entries != j) {
      // The next address block is read from the one before, not walked to from the start.
      uint64_t a = c ? entry_block(c->bytes, addr_entries) : walk(h, f, k / addr_entries);
      uint8_t* addr = chain_block(h, a);
      if (!addr) {
        damaged = true;
        break;
      }
      j = k / addr_entries;
      copies.emplace_back();
      c = &copies.back();
      c->block = uint32_t(a);
      std::memcpy(c->bytes, addr, block_bytes);
    }
    uint32_t e = uint32_t(k % addr_entries);
    uint32_t b = entry_block(c->bytes, e);
    if (b == 0 || !chain_block(h, b)) {
      damaged = true;
      break;
    }
    block_free_kept(s, b);
    c->set(e, 0);
  }
  // Entries are emptied before their blocks are marked free: a process stopped in between
  // leaves blocks in use that nothing names, never an entry naming a free block.  Damaged past
  // some point, the size drops to n all the same, so that it covers no released position, and
  // the damage is reported.
  if (!write_copies(s, copies)) {
    block_discard(s);
    return file_damaged;
  }
  if (!block_sync(s)) damaged = true;
  f.size = n;
  return damaged ? file_damaged : n;
}

int file_truncate(block_handle& h, file_ref& f, int64_t new_size) {
  if (new_size < 0) return 0;
  if (new_size > int64_t(f.size)) {
    if (new_size >= (int64_t(1) << 32)) return int(file_nospace);
    int64_t r = grow(h, f, uint32_t(new_size));
    if (r == new_size) return 1;
    return r == file_nospace ? int(file_nospace) : 0;
  }
  if (new_size < int64_t(f.size)) return shrink(h, f, uint32_t(new_size)) == new_size ? 1 : 0;
  return 1;
}

uint32_t file_read(block_handle& h, const file_ref& f, int64_t offset, uint32_t len, uint8_t* buf) {
  if (offset < 0 || offset >= int64_t(f.size)) return 0;
  uint64_t left = f.size - uint64_t(offset);
  if (len >= left) len = uint32_t(left);
  return transfer<false>(h, f, offset, len, buf);
}

int64_t file_write(block_handle& h, file_ref& f, int64_t offset, uint32_t len, const uint8_t* buf) {
  if (offset < 0) return file_damaged;
  // Taken before the end is summed, so that an offset near the largest one cannot overflow.
  if (offset >= (int64_t(1) << 32)) return file_nospace;
  int64_t end = offset + int64_t(len);
  const uint32_t old = f.size;
  if (end >= int64_t(f.size)) {
    if (end >= (int64_t(1) << 32)) return file_nospace;
    int64_t r = grow_for(h, f, uint32_t(end), uint64_t(offset), uint64_t(end));
    if (r != end) return r < 0 ? r : file_damaged;
  }
  uint32_t done = transfer<true>(h, f, offset, len, const_cast<uint8_t*>(buf));
  // A write that could not be made whole gives back what its growth took.
  if (done != len && f.size > old) shrink(h, f, old);
  return done;
}
