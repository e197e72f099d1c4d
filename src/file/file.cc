#include "file/file.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

uint64_t entry_get(const uint8_t* addr, uint32_t i) {
  uint64_t v;
  std::memcpy(&v, addr + 8 * i, 8);
  return v;
}

void entry_set(uint8_t* addr, uint32_t i, uint64_t v) { std::memcpy(addr + 8 * i, &v, 8); }

// The block an entry names, or 0 when it is empty.  A non-empty entry names its low four bytes.
uint32_t entry_block(const uint8_t* addr, uint32_t i) {
  uint64_t v = entry_get(addr, i);
  return v == 0 ? 0 : uint32_t(v);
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
  uint64_t cur = m ? m->addr.back() : f.faddrblck;
  uint8_t* a = chain_block(h, cur);
  if (!a) return 0;
  for (; at < j; at++) {
    cur = entry_block(a, addr_entries);
    a = chain_block(h, cur);
    if (!a) return 0;
    if (m) {
      try {
        m->addr.push_back(cur);
      } catch (const std::bad_alloc&) {
        m = nullptr;  // the map stays as far as it got
      }
    }
  }
  return cur;
}

// The image file's byte offset of block b.
int64_t block_file_offset(const block_store& s, uint32_t b) {
  return s.area_offset + int64_t(b / blocks_per_group) * group_bytes + block_bytes +
         int64_t(b % blocks_per_group) * block_bytes;
}

// Reads or writes n bytes of the image file at offset at; false when the file ends first or
// the transfer fails.
template <bool to_content>
bool image_io(int fd, int64_t at, uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t r = to_content ? pwrite(fd, buf, n, at) : pread(fd, buf, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    at += r;
    n -= size_t(r);
  }
  return true;
}

// Copies len bytes between buf and the content from offset p on, walking the chain once.
// Gives the count copied; fewer than len means a damaged chain (or an image file that could
// not be read or written).  Large transfers take runs of blocks that lie one after the other
// in the image file with one read or write of the file: the kernel sees the reading pattern
// and reads ahead, and written pages are never mapped into this process, so that neither
// faults them in one at a time nor has to unmap them when they are flushed.  Small transfers
// copy through the mapping, which costs no system call.
constexpr uint32_t transfer_by_file_from = 16384;

template <bool to_content>
uint32_t transfer(block_handle& h, const file_ref& f, int64_t p, uint32_t n, uint8_t* buf) {
  const bool by_file = n >= transfer_by_file_from;
  uint32_t done = 0;
  uint64_t j = ~uint64_t(0);
  uint8_t* addr = nullptr;
  // The pending run: bytes from run_at in the file, from or to buf + run_done.
  int64_t run_at = 0, run_end = 0;
  uint32_t run_done = 0;
  auto flush_run = [&] {
    if (run_end == run_at) return true;
    bool ok = image_io<to_content>(h.store->fd, run_at, buf + run_done, size_t(run_end - run_at));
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
      if constexpr (to_content)
        std::memcpy(data + o, buf + done, c);
      else
        std::memcpy(buf + done, data + o, c);
    } else {
      int64_t at = block_file_offset(*h.store, b) + o;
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
  // Bounded by the number of blocks, so a chain that loops back on itself ends too.
  for (uint32_t steps = 0; a != 0 && steps < block_count; steps++) {
    uint8_t* addr = chain_block(h, a);
    if (!addr) return 0;
    uint64_t next = entry_block(addr, addr_entries);
    // Every data block the address block names is released, also those behind an empty entry
    // (a truncation leaves such gaps).  Releasing touches only the bitmap, so the entries stay
    // readable.
    for (uint32_t i = 0; i < addr_entries; i++) {
      uint32_t b = entry_block(addr, i);
      if (b != 0 && chain_block(h, b)) block_free(*h.store, b);
    }
    block_free(*h.store, uint32_t(a));
    a = next;
  }
  return 1;
}

namespace {

// grow, where the caller writes the bytes from `from` to `to` next: the positions those bytes
// cover whole get blocks that are not cleared first (the write gives every byte of them).
int64_t grow_for(block_handle& h, file_ref& f, uint32_t target, uint64_t from, uint64_t to) {
  // Positions whole_from .. whole_to - 1 are covered whole by the coming write.
  uint64_t whole_from = (from + block_bytes - 1) / block_bytes, whole_to = to / block_bytes;
  auto written_whole = [&](uint64_t k) { return k >= whole_from && k < whole_to; };
  uint64_t r = (uint64_t(f.size) + block_bytes - 1) / block_bytes * block_bytes;
  // What grows in reads as zeros.  Bytes past the size are zero as long as every request ran to
  // its end, but a process that stopped in a write (after its bytes were copied, before the
  // size was recorded) leaves them behind: the rest of the last position is cleared, and so is
  // every block left beyond the size that is taken again below.
  if (r > f.size) {
    if (uint8_t* data = chain_block(h, get_blocknmbrbyoffset(h, f, f.size)))
      std::memset(data + f.size % block_bytes, 0, size_t(r - f.size));
  }
  if (r > target) {  // the last position already covers the target
    f.size = target;
    return target;
  }
  f.size = uint32_t(r);
  // Address block covering position r / 512, chained on when the chain ends exactly before it.
  uint64_t j = r / addr_bytes_covered;
  uint64_t a = walk(h, f, j);
  if (a == 0 && j > 0) {
    uint64_t prev = walk(h, f, j - 1);
    uint8_t* p = chain_block(h, prev);
    if (!p) return file_damaged;
    a = entry_block(p, addr_entries);
    if (a == 0) {
      // Only a chain that ends right before position r / 512 is chained on; one that ends
      // inside the size has lost positions.
      if (r % addr_bytes_covered != 0) return file_damaged;
      int32_t nb = block_alloc(*h.store);
      if (nb < 0) return file_nospace;
      entry_set(p, addr_entries, uint64_t(nb));
      a = uint64_t(nb);
    }
  }
  // Every position from r / 512 up to and including target / 512 gets a block; entries that
  // already hold blocks (left beyond an earlier size) are kept.
  uint64_t k = r / block_bytes;
  uint64_t last = uint64_t(target) / block_bytes;
  while (true) {
    uint8_t* addr = chain_block(h, a);
    if (!addr) return file_damaged;
    for (uint32_t e = uint32_t(k % addr_entries); e < addr_entries && k <= last; e++, k++) {
      uint32_t b = entry_block(addr, e);
      if (b != 0) {
        uint8_t* data = chain_block(h, b);
        if (!data) return file_damaged;
        if (!written_whole(k)) std::memset(data, 0, block_bytes);
      } else {
        int32_t nb = written_whole(k) ? block_take(*h.store) : block_alloc(*h.store);
        if (nb < 0) return file_nospace;
        entry_set(addr, e, uint64_t(nb));
      }
      // Every position below the size holds a block at every step.
      uint64_t covered = (k + 1) * block_bytes;
      f.size = uint32_t(covered < target ? covered : target);
    }
    if (k > last) break;
    // Positions remain: go on in the next address block, chaining one when there is none.
    uint64_t next = entry_block(addr, addr_entries);
    if (next == 0) {
      int32_t nb = block_alloc(*h.store);
      if (nb < 0) return file_nospace;
      entry_set(addr, addr_entries, uint64_t(nb));
      next = uint64_t(nb);
    }
    a = next;
  }
  f.size = target;
  return target;
}

}  // namespace

int64_t grow(block_handle& h, file_ref& f, uint32_t target) { return grow_for(h, f, target, 0, 0); }

int64_t shrink(block_handle& h, file_ref& f, uint32_t n) {
  uint32_t s0 = f.size;
  uint64_t p = (uint64_t(n) + block_bytes - 1) / block_bytes * block_bytes;
  // The bytes from n to the end of the last kept block read as zeros when the content grows
  // again.
  if (p > n) {
    uint8_t* data = chain_block(h, get_blocknmbrbyoffset(h, f, n));
    if (!data) return file_damaged;  // nothing changed
    std::memset(data + n % block_bytes, 0, size_t(p - n));
  }
  uint64_t j = ~uint64_t(0);
  uint8_t* addr = nullptr;
  for (; p < s0; p += block_bytes) {
    uint64_t k = p / block_bytes;
    if (k / addr_entries != j) {
      j = k / addr_entries;
      addr = chain_block(h, walk(h, f, j));
    }
    uint32_t e = uint32_t(k % addr_entries);
    uint32_t b = addr ? entry_block(addr, e) : 0;
    if (b == 0 || !chain_block(h, b)) {
      // Damaged past this point.  The size drops to n, so that it covers no released
      // position, and the damage is reported.
      f.size = n;
      return file_damaged;
    }
    block_free(*h.store, b);
    entry_set(addr, e, 0);
  }
  f.size = n;
  return n;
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

uint32_t file_read(block_handle& h, const file_ref& f, int64_t offset, uint32_t len,
                   uint8_t* buf) {
  if (offset < 0 || offset >= int64_t(f.size)) return 0;
  uint64_t left = f.size - uint64_t(offset);
  if (len >= left) len = uint32_t(left);
  return transfer<false>(h, f, offset, len, buf);
}

int64_t file_write(block_handle& h, file_ref& f, int64_t offset, uint32_t len,
                   const uint8_t* buf) {
  if (offset < 0) return file_damaged;
  // Taken before the end is summed, so that an offset near the largest one cannot overflow.
  if (offset >= (int64_t(1) << 32)) return file_nospace;
  int64_t end = offset + int64_t(len);
  if (end >= int64_t(f.size)) {
    if (end >= (int64_t(1) << 32)) return file_nospace;
    int64_t r = grow_for(h, f, uint32_t(end), uint64_t(offset), uint64_t(end));
    if (r != end) return r < 0 ? r : file_damaged;
  }
  return transfer<true>(h, f, offset, len, const_cast<uint8_t*>(buf));
}
