// Content chains: reading, writing, growing and shrinking a file through its address blocks.
#include "file/file.h"
#include "coding/full_io.h"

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
  ssize_t r = pread_full(s.fd, buf, n, at);
  if (r == ssize_t(n)) return true;
  if (s.file_errno == 0) s.file_errno = r < 0 ? errno : EIO;
  // The file ends before a block the store took as present: the store learns its length.
  if (r >= 0) block_refresh(s);
  return false;
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// The run of positions from k on that the address block `addr` names one after the other in
// the file: consecutive blocks of one group, up to position `last` and the address block's
// last entry.  Gives the first block (0 when the entry is empty) and the run's length.
struct block_run {
  uint32_t first;
  uint32_t count;
};
block_run run_at(const uint8_t* addr, uint64_t k, uint64_t last) {
  uint32_t e = uint32_t(k % addr_entries);
  uint32_t b = entry_block(addr, e);
  uint32_t m = 1;
  if (b == 0) return {0, 0};
  while (e + m < addr_entries && k + m <= last && (b + m) % blocks_per_group != 0 &&
         entry_block(addr, e + m) == b + m)
    m++;
  return {b, m};
}

// The blocks of a run that count: its first `count` blocks when all are in use, else as many
// as are in use from its first on (one at a time), 0 when its first is not.
uint32_t run_in_use(block_handle& h, block_run r) {
  if (r.first == 0) return 0;
  if (block_run_get(*h.store, r.first, r.count)) return r.count;
  uint32_t m = 0;
  while (m < r.count && chain_block(h, r.first + m)) m++;
  return m;
}

// Steps along the content from byte `from` to byte `to`, walking the chain once and checking
// block use once per run of blocks that lie one after the other in the file: piece(file offset,
// bytes stepped so far, count) for each run's part, false from it stops.  Gives the bytes
// stepped; fewer than to - from means a damaged chain (or a piece that stopped).
template <class F>
uint64_t for_each_run(block_handle& h, const file_ref& f, uint64_t from, uint64_t to,
                      F&& piece) {
  const uint64_t last = (to - 1) / block_bytes;
  uint64_t done = 0;
  uint64_t j = ~uint64_t(0);
  const uint8_t* addr = nullptr;
  while (from + done < to) {
    uint64_t pos = from + done;
    uint64_t k = pos / block_bytes;
    if (k / addr_entries != j) {
      uint64_t next = k / addr_entries;
      addr = chain_block(h, walk(h, f, next));
      if (!addr) break;
      j = next;
    }
    block_run r = run_at(addr, k, last);
    r.count = run_in_use(h, r);
    if (r.count == 0) break;
    uint32_t o = uint32_t(pos % block_bytes);
    uint64_t avail = uint64_t(r.count) * block_bytes - o;
    uint32_t c = avail < to - pos ? uint32_t(avail) : uint32_t(to - pos);
    if (!piece(block_file_offset(*h.store, r.first) + o, done, c)) break;
    done += c;
  }
  return done;
}

// Copies n bytes of the content from offset p into buf, by runs (for_each_run).  Gives the
// count copied; fewer than n means a damaged chain (or an image file that could not be read).  Large
// reads take each such run with one pread (the kernel sees the pattern and reads ahead, and no
// page is faulted in one at a time); small reads copy from the mapping, which costs no system
// call.
constexpr uint32_t read_by_file_from = 16384;

uint32_t read_content(block_handle& h, const file_ref& f, int64_t p, uint32_t n, uint8_t* buf) {
  block_store& s = *h.store;
  const bool by_file = n >= read_by_file_from;
  // The pending pread: bytes from run_from in the file, to buf + run_done.
  int64_t run_from = 0, run_end = 0;
  uint32_t run_done = 0;
  auto flush_run = [&] {
    if (run_end == run_from) return true;
    bool ok = image_read(s, run_from, buf + run_done, size_t(run_end - run_from));
    run_from = run_end = 0;
    return ok;
  };
  bool read_failed = false;
  uint32_t done = uint32_t(for_each_run(
      h, f, uint64_t(p), uint64_t(p) + n, [&](int64_t at, uint64_t stepped, uint32_t c) {
        if (!by_file) {
          std::memcpy(buf + stepped, s.area_start + (at - s.area_offset), c);
          return true;
        }
        if (at != run_end) {
          if (!flush_run()) {
            read_failed = true;
            return false;
          }
          run_from = run_end = at;
          run_done = uint32_t(stepped);
        }
        run_end += c;
        return true;
      }));
  if (read_failed || !flush_run()) return run_done;
  return done;
}

// The pieces of one change to the image file, in the order given: each run of pieces that lie
// end to end in the file goes with one pwritev, and pieces that also lie end to end in memory
// are one piece of it.  Nothing is copied.
struct piece_list {
  block_store& s;
  std::vector<struct iovec> iov;
  int64_t run_from = 0, run_end = 0;

  // Writes the pending run: true, or false with the store's file_errno set.
  bool flush() {
    if (iov.empty()) return true;
    bool ok = image_writev(s, iov.data(), int(iov.size()), run_from) != 0;
    iov.clear();
    run_from = run_end = 0;
    return ok;
  }
  bool add(int64_t at, const uint8_t* p, size_t n) {
    if (n == 0) return true;
    if (iov.empty() || at != run_end) {
      if (!flush()) return false;
      run_from = run_end = at;
    }
    struct iovec* back = iov.empty() ? nullptr : &iov.back();
    if (back && static_cast<const uint8_t*>(back->iov_base) + back->iov_len == p)
      back->iov_len += n;
    else
      iov.push_back({const_cast<uint8_t*>(p), n});
    run_end += int64_t(n);
    return true;
  }
};

const uint8_t zero_block[block_bytes] = {};

// An address block being changed by one operation: the bytes it is to hold.  One that the
// chain held already is written at the end with one pwrite of the changed entries; a fresh one
// (taken by the operation) is written whole, beside the data.
struct addr_copy {
  uint32_t block = 0;
  bool fresh = false;
  uint32_t lo = block_bytes, hi = 0;  // changed bytes, [lo, hi)
  uint8_t bytes[block_bytes];

  void set(uint32_t i, uint64_t v) {
    entry_set(bytes, i, v);
    if (8 * i < lo) lo = 8 * i;
    if (8 * i + 8 > hi) hi = 8 * i + 8;
  }
};

// Writes the changed entries of every address block the chain held already: true, or false
// with the store's file_errno set.
bool write_copies(block_store& s, const std::vector<addr_copy>& copies) {
  for (const addr_copy& c : copies) {
    if (c.fresh || c.hi <= c.lo) continue;
    if (!image_write(s, c.bytes + c.lo, c.hi - c.lo, block_file_offset(s, c.block) + c.lo))
      return false;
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
  std::unique_ptr<file_ref> f(new (std::nothrow) file_ref{0, 0, true});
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

// What a growth took, to be written by put: the address blocks it changes in chain order
// (copies[i] has chain index j_first + i) and every block it took.
struct growth {
  uint64_t first = 0, need = 0;  // positions first .. need - 1 get blocks
  uint64_t j_first = 0;
  std::vector<addr_copy> copies;
  std::vector<uint32_t> taken;
};

// Gives every block taken back, with one write per bitmap.
void give_back(block_store& s, const growth& g) {
  for (uint32_t b : g.taken) block_free_kept(s, b);
  block_sync(s);
}

// One growth's taking of blocks (plan_growth): every block taken and every address block
// changed is noted in g.
struct growth_plan {
  block_handle& h;
  block_store& s;
  growth& g;

  // Gives every block taken back: why, plan_growth's answer.
  int64_t fail(int64_t why) {
    give_back(s, g);
    g.taken.clear();
    g.copies.clear();
    return why;
  }
  // A host call that failed is the image file's fault, not a full filesystem, unless the host
  // disk is full.
  int64_t out_of_blocks() {
    return fail(s.file_errno && s.file_errno != ENOSPC ? file_damaged : file_nospace);
  }
  bool take(uint32_t& nb) {
    int32_t b = block_take_kept(s);
    if (b < 0) return false;
    g.taken.push_back(uint32_t(b));
    nb = uint32_t(b);
    return true;
  }
  void copy_of(uint64_t b, const uint8_t* bytes) {
    g.copies.emplace_back();
    addr_copy& c = g.copies.back();
    c.block = uint32_t(b);
    if (bytes) {
      std::memcpy(c.bytes, bytes, block_bytes);
    } else {  // a new address block is written whole
      std::memset(c.bytes, 0, block_bytes);
      c.fresh = true;
    }
  }
  int64_t address_blocks(const file_ref& f, uint64_t k);
  int64_t data_blocks(uint64_t k);
};

// The address blocks first: the one covering position k, chained on when the chain ends
// exactly before it, then the rest, the chain's own where it goes on, new ones where it ends.
// 0, or the failure.
int64_t growth_plan::address_blocks(const file_ref& f, uint64_t k) {
  const uint64_t j0 = k / addr_entries, j_last = (g.need - 1) / addr_entries;
  g.copies.reserve(size_t(j_last - j0 + 2));
  uint64_t a = walk(h, f, j0);
  g.j_first = j0;
  if (a == 0) {
    if (j0 == 0) return fail(file_damaged);
    uint64_t pb = walk(h, f, j0 - 1);
    uint8_t* p = chain_block(h, pb);
    // Only a chain that ends right before position k is chained on; one that ends inside the
    // size has lost positions, and a link to a block not in use is damage.
    if (!p || entry_block(p, addr_entries) != 0 || k % addr_entries != 0) return fail(file_damaged);
    uint32_t nb;
    if (!take(nb)) return out_of_blocks();
    copy_of(pb, p);
    g.copies.back().set(addr_entries, nb);
    copy_of(nb, nullptr);
    g.j_first = j0 - 1;
  } else {
    uint8_t* p = chain_block(h, a);
    if (!p) return fail(file_damaged);
    copy_of(a, p);
    // Nothing names an unnamed chain's first block: it goes whole, beside the data.
    if (f.unnamed && a == f.faddrblck) g.copies.back().fresh = true;
  }
  for (uint64_t j = j0 + 1; j <= j_last; j++) {
    uint64_t next = entry_block(g.copies.back().bytes, addr_entries);
    if (next == 0) {
      uint32_t nb;
      if (!take(nb)) return out_of_blocks();
      g.copies.back().set(addr_entries, nb);
      copy_of(nb, nullptr);
    } else {
      uint8_t* p = chain_block(h, next);
      if (!p) return fail(file_damaged);
      copy_of(next, p);
    }
  }
  return 0;
}

// Then every position from k below need gets a block; entries that already hold blocks (left
// beyond an earlier size) are kept.  0, or the failure.
int64_t growth_plan::data_blocks(uint64_t k) {
  for (; k < g.need; k++) {
    addr_copy& c = g.copies[size_t(k / addr_entries - g.j_first)];
    uint32_t e = uint32_t(k % addr_entries);
    uint32_t b = entry_block(c.bytes, e);
    if (b != 0) {
      if (!chain_block(h, b)) return fail(file_damaged);
      continue;
    }
    if (!take(b)) return out_of_blocks();
    c.set(e, b);
  }
  return 0;
}

// Takes the blocks that make every position below ceil(target / 512) hold one (target > size)
// and notes them in g, with the address blocks that come to name them; writes nothing but the
// bitmaps (and the clearing of the last position's bytes past the size).  Gives the target,
// file_nospace or file_damaged; on failure every block taken is free again.  The new address
// blocks are taken before the data blocks, so that the data of one growth lie one after the
// other in the file, with no address block between them.
int64_t plan_growth(block_handle& h, const file_ref& f, uint32_t target, growth& g) {
  block_store& s = *h.store;
  const uint32_t old = f.size;
  uint64_t r = (uint64_t(old) + block_bytes - 1) / block_bytes * block_bytes;
  // What grows in reads as zeros.  Bytes past the size are zero as long as every request ran to
  // its end, but a process that stopped in a write (after its bytes were written, before the
  // size was recorded) leaves them behind: the rest of the last position is cleared, and so is
  // every block left beyond the size that is taken again (put clears those).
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
  g.need = (uint64_t(target) + block_bytes - 1) / block_bytes;
  g.first = r / block_bytes;
  uint64_t k = g.first;
  if (k >= g.need) return target;  // the last position already covers the target
  growth_plan plan{h, s, g};
  if (int64_t e = plan.address_blocks(f, k)) return e;
  if (int64_t e = plan.data_blocks(k)) return e;
  // The bitmaps first, also within an operation that keeps its other bitmap changes for its
  // end: a process stopped from here on leaves blocks in use that nothing names, never an entry
  // naming a free block.
  if (!block_sync_with_head(s, nullptr, 0)) return plan.fail(file_damaged);
  return target;
}

// Writes len bytes from buf at offset `from` into the content (none for a growth alone), grown
// first to the target when that lies past the size (target >= from + len).  Gives len, fewer on
// a damaged chain, file_nospace or file_damaged; a write that fails leaves the size and the
// free blocks as they were.
//
// The order makes a stopped process leave no entry naming a block that holds other bytes than
// the content's: the bitmaps (plan_growth), then the data, the zeros and the new address blocks
// (nothing names them yet; nor an unnamed chain's first one), each run of them that lies end to
// end in the file with one pwritev, then the changed entries of the address blocks the chain
// held already.  The caller records the size last.
int64_t put(block_handle& h, file_ref& f, uint32_t target, int64_t from, uint32_t len,
            const uint8_t* buf) {
  block_store& s = *h.store;
  const uint32_t old = f.size;
  const uint64_t to = uint64_t(from) + len;
  growth g;
  if (target > old) {
    int64_t r = plan_growth(h, f, target, g);
    if (r != target) return r;
  }
  // Bytes below held_end lie in positions the content held before; the growth gives the rest.
  const uint64_t held_end = (uint64_t(old) + block_bytes - 1) / block_bytes * block_bytes;
  piece_list w{s, {}};
  uint32_t done = 0;
  auto failed = [&](int64_t why) {
    give_back(s, g);
    return why;
  };
  // The bytes the content held before, where its chain names their blocks.
  const uint64_t held_to = to < held_end ? to : held_end;
  if (uint64_t(from) < held_to) {
    bool write_failed = false;
    done = uint32_t(for_each_run(h, f, uint64_t(from), held_to,
                                 [&](int64_t at, uint64_t stepped, uint32_t c) {
                                   write_failed = !w.add(at, buf + stepped, c);
                                   return !write_failed;
                                 }));
    if (write_failed) return failed(file_damaged);
    if (uint64_t(from) + done < held_to) {
      // Damaged: what lies before the damage is written, the growth (all of it past the damage)
      // is given back.
      if (!w.flush()) return failed(file_damaged);
      give_back(s, g);
      return done;
    }
  }
  // The new address blocks, whole, then the new positions: the write's bytes with zeros around
  // them in a position it covers in part, zeros in one it does not cover that does not read as
  // zeros already.
  for (const addr_copy& c : g.copies)
    if (c.fresh && !w.add(block_file_offset(s, c.block), c.bytes, block_bytes))
      return failed(file_damaged);
  auto block_of = [&](uint64_t k) {
    return entry_block(g.copies[size_t(k / addr_entries - g.j_first)].bytes,
                       uint32_t(k % addr_entries));
  };
  for (uint64_t k = g.first; k < g.need; k++) {
    uint32_t b = block_of(k);
    int64_t at = block_file_offset(s, b);
    uint64_t start = k * block_bytes;
    uint64_t lo = uint64_t(from) > start ? uint64_t(from) : start;
    uint64_t hi = to < start + block_bytes ? to : start + block_bytes;
    bool ok = true;
    if (lo == start && hi == start + block_bytes) {
      // Covered whole, and so are the positions after it whose blocks follow it in its group:
      // one piece of the write's bytes.
      uint32_t m = 1;
      while (k + m < g.need && start + uint64_t(m + 1) * block_bytes <= to &&
             (b + m) % blocks_per_group != 0 && block_of(k + m) == b + m)
        m++;
      ok = w.add(at, buf + (start - uint64_t(from)), size_t(m) * block_bytes);
      done += m * block_bytes;
      k += m - 1;
    } else if (lo < hi) {
      ok = w.add(at, zero_block, size_t(lo - start)) &&
           w.add(at + int64_t(lo - start), buf + (lo - uint64_t(from)), size_t(hi - lo)) &&
           w.add(at + int64_t(hi - start), zero_block, size_t(start + block_bytes - hi));
      done += uint32_t(hi - lo);
    } else {
      const uint8_t* p = block_get(s, b);
      if (!p || !all_zero(p, block_bytes)) ok = w.add(at, zero_block, block_bytes);
    }
    if (!ok) return failed(file_damaged);
  }
  if (!w.flush() || !write_copies(s, g.copies)) return failed(file_damaged);
  if (target > old) f.size = target;
  return done;
}

}  // namespace

int64_t grow(block_handle& h, file_ref& f, uint32_t target) {
  if (target <= f.size) return target == f.size ? target : file_damaged;
  int64_t r = put(h, f, target, target, 0, nullptr);
  return r < 0 ? r : int64_t(target);
}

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
  if (len == 0) return 0;
  return read_content(h, f, offset, len, buf);
}

int64_t file_write(block_handle& h, file_ref& f, int64_t offset, uint32_t len, const uint8_t* buf) {
  if (offset < 0) return file_damaged;
  // Taken before the end is summed, so that an offset near the largest one cannot overflow.
  if (offset >= (int64_t(1) << 32)) return file_nospace;
  int64_t end = offset + int64_t(len);
  if (end >= (int64_t(1) << 32)) return file_nospace;
  uint32_t target = end > int64_t(f.size) ? uint32_t(end) : f.size;
  return put(h, f, target, offset, len, buf);
}
