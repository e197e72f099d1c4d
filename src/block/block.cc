// The block store: the mapping of the block area, the group bitmaps and the image file's writes.
#include "block/block.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <mutex>
#include <new>
#include <vector>

#include "block/header.h"
#include "block/large_store.h"

namespace {

// ---------------------------------------------------------------------------------------------
// SIGBUS: a read through the mapping past the end of a file that was cut shorter.  The handler
// looks the address up in a fixed table of the stores' mappings (read with atomics only, so
// that it never takes a lock), maps a page of zeros over the faulting page and marks the
// store; the faulting read then runs again and sees zeros.  An address outside every mapping
// of the table is not ours: the handling that was there before (or the default, which ends the
// process) takes over.

constexpr int fault_slots = 64;
struct fault_slot {
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> faulted{false};
};
fault_slot slots[fault_slots];
std::mutex slots_lock;  // taken to claim and give back slots, never by the handler
struct sigaction previous_sigbus {};
bool handler_installed = false;

void on_sigbus(int sig, siginfo_t* info, void* ctx) {
  uintptr_t a = reinterpret_cast<uintptr_t>(info->si_addr);
  for (fault_slot& f : slots) {
    uintptr_t start = f.start.load(std::memory_order_acquire);
    if (start == 0 || a < start || a >= f.end.load(std::memory_order_acquire)) continue;
    uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    void* at = reinterpret_cast<void*>(a & ~(page - 1));
    if (mmap(at, page, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
        MAP_FAILED)
      break;  // nothing to read there: the default handling ends the process
    f.faulted.store(true, std::memory_order_release);
    return;
  }
  if (previous_sigbus.sa_flags & SA_SIGINFO) {
    if (previous_sigbus.sa_sigaction) {
      previous_sigbus.sa_sigaction(sig, info, ctx);
      return;
    }
  } else if (previous_sigbus.sa_handler != SIG_DFL && previous_sigbus.sa_handler != SIG_IGN) {
    previous_sigbus.sa_handler(sig);
    return;
  }
  // The default action: the faulting access runs again and ends the process.
  signal(SIGBUS, SIG_DFL);
}

int claim_slot(uint8_t* base, size_t len) {
  std::lock_guard<std::mutex> g(slots_lock);
  if (!handler_installed) {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGBUS, &sa, &previous_sigbus) != 0) return -1;
    handler_installed = true;
  }
  for (int i = 0; i < fault_slots; i++) {
    if (slots[i].start.load() != 0) continue;
    slots[i].faulted.store(false);
    slots[i].end.store(reinterpret_cast<uintptr_t>(base) + len);
    slots[i].start.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    return i;
  }
  return -1;
}

void release_slot(int i) {
  if (i < 0) return;
  std::lock_guard<std::mutex> g(slots_lock);
  slots[i].start.store(0);
  slots[i].end.store(0);
  slots[i].faulted.store(false);
}

uint8_t* map_area(int fd, int64_t area_offset, int64_t page_delta, void* at) {
  void* m = mmap(at, block_map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | (at ? MAP_FIXED : 0), fd,
                 off_t(area_offset - page_delta));
  return m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
}

// ---------------------------------------------------------------------------------------------

// Group g may be scanned and addressed only when the file covers it whole.
bool group_present(const block_store& s, uint32_t g) {
  return uint64_t(group_offset(g + 1, s.area_offset)) <= s.known_length;
}

block_store::pending_bitmap* pending_of(block_store& s, uint32_t g) {
  for (block_store::pending_bitmap& p : s.pending)
    if (p.group == g) return &p;
  return nullptr;
}

// Group g's bitmap as the store sees it: its kept changes, else the file's bytes.
const uint8_t* bitmap_view(block_store& s, uint32_t g) {
  if (block_store::pending_bitmap* p = pending_of(s, g)) return p->bytes;
  return s.area_start + group_offset(g, 0);
}

// Group g's bitmap to change; null when memory is short.
block_store::pending_bitmap* bitmap_edit(block_store& s, uint32_t g) {
  if (block_store::pending_bitmap* p = pending_of(s, g)) return p;
  if (s.pending.empty()) s.saved_alloc_from = s.alloc_from;
  try {
    s.pending.emplace_back();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  block_store::pending_bitmap& p = s.pending.back();
  p.group = g;
  p.saved_word_from = s.word_from[g];
  std::memcpy(p.bytes, s.area_start + group_offset(g, 0), block_bytes);
  return &p;
}

void mark(block_store::pending_bitmap& p, uint32_t byte) {
  if (byte < p.lo) p.lo = uint16_t(byte);
  if (byte + 1 > p.hi) p.hi = uint16_t(byte + 1);
}

void note_failure(block_store& s) {
  if (s.file_errno == 0) s.file_errno = errno ? errno : EIO;
}

}  // namespace

block_store::~block_store() {
  release_slot(fault_slot);
  if (!area_start) return;
  uint8_t* base = area_start - page_delta;
  if (munmap(base, block_map_bytes) != 0) perror("block: munmap");
}

std::unique_ptr<block_store> block_open(int fd, int64_t area_offset) {
  long page = sysconf(_SC_PAGESIZE);
  std::unique_ptr<block_store> s(new (std::nothrow) block_store);
  if (!s) {
    errno = ENOMEM;
    perror("block: malloc");
    return nullptr;
  }
  s->fd = fd;
  s->area_offset = area_offset;
  s->page_delta = area_offset % page;
  uint8_t* m = map_area(fd, area_offset, s->page_delta, nullptr);
  if (!m) {
    perror("block: mmap");
    return nullptr;
  }
  s->area_start = m + s->page_delta;
  s->fault_slot = claim_slot(m, block_map_bytes);
  // An unreadable status says nothing about the content: the replica is not brought up
  // rather than erased.
  if (!block_refresh(*s)) return nullptr;
  return s;
}

void block_close(std::unique_ptr<block_store> s) { s.reset(); }

int block_refresh(block_store& s) {
  if (s.large_owner) large_refresh(*s.large_owner);
  s.generation++;
  s.content_epoch++;
  s.header_kept = false;
  s.alloc_from = 0;
  s.pending.clear();
  std::memset(s.word_from, 0, sizeof s.word_from);
  struct stat st {};
  if (fstat(s.fd, &st) != 0) {
    perror("block: fstat");
    s.known_length = 0;
    return 0;
  }
  // Lengths past the largest image are never reached by the store.
  s.known_length = uint32_t(st.st_size > int64_t(image_max_bytes) ? image_max_bytes : st.st_size);
  return 1;
}

bool block_fault_taken(block_store& s) {
  if (s.fault_slot < 0 || !slots[s.fault_slot].faulted.exchange(false)) return false;
  s.file_errno = EIO;
  // The pages of zeros go: the mapping shows the file again (and faults again where it ends).
  uint8_t* base = s.area_start - s.page_delta;
  if (!map_area(s.fd, s.area_offset, s.page_delta, base)) perror("block: mmap");
  block_refresh(s);
  return true;
}

int64_t block_file_offset(const block_store& s, uint32_t b) {
  return block_offset(b, s.area_offset);
}

uint64_t block_store_serial() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

namespace {

// Whether bytes [at, at + n) of the image file reach a block other than block 0, past the
// inode table and group 0's bitmap, and not only into one group's bitmap.
bool reaches_blocks(const block_store& s, int64_t at, size_t n) {
  int64_t first = block_offset(1, s.area_offset);
  if (at + int64_t(n) <= first) return false;
  if (at < first) return true;
  int64_t in_group = (at - s.area_offset) % int64_t(group_bytes);
  return in_group + int64_t(n) > int64_t(block_bytes);
}

// Before a write of the operation under way that is not its joint last one: the header's
// mark, when one is armed (block_mark_arm).  false with file_errno
// set when the mark could not be written: the write must not go ahead unmarked.
bool mark_before(block_store& s) {
  if (!s.mark_before_write || s.in_joint_write) return true;
  s.mark_before_write = false;
  int r = header_mark_change(s);
  s.marks_written += r > 0;
  if (r >= 0) return true;
  if (s.file_errno == 0) s.file_errno = -r;
  return false;
}

}  // namespace

int image_writev(block_store& s, const struct iovec* iov, int count, int64_t at) {
  size_t n = 0;
  for (int i = 0; i < count; i++) n += iov[i].iov_len;
  // The store never lengthens the file but through zero_fill: a write past the length it knows
  // would leave a hole where the file was cut.
  if (at < 0 || uint64_t(at) + n > s.known_length) {
    if (s.file_errno == 0) s.file_errno = EIO;
    return 0;
  }
  if (!mark_before(s)) return 0;
  s.unflushed = true;
  s.writes++;
  if (reaches_blocks(s, at, n)) s.content_epoch++;
  // A short write goes on from where the host stopped, within the piece it stopped in.
  std::vector<struct iovec> rest;
  while (n > 0) {
    ssize_t w = pwritev(s.fd, iov, count > IOV_MAX ? IOV_MAX : count, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      note_failure(s);
      return 0;
    }
    at += w;
    n -= size_t(w);
    while (count > 0 && size_t(w) >= iov[0].iov_len) {
      w -= ssize_t(iov[0].iov_len);
      iov++;
      count--;
    }
    if (count > 0 && w > 0) {
      rest.assign(iov, iov + count);
      rest[0].iov_base = static_cast<uint8_t*>(rest[0].iov_base) + w;
      rest[0].iov_len -= size_t(w);
      iov = rest.data();
    }
  }
  return 1;
}

int image_write(block_store& s, const void* buf, size_t n, int64_t at) {
  struct iovec one = {const_cast<void*>(buf), n};
  return image_writev(s, &one, 1, at);
}

int image_zero(block_store& s, size_t n, int64_t at) {
  static const std::vector<uint8_t> zeros(size_t(1) << 16, 0);
  while (n > 0) {
    size_t step = n < zeros.size() ? n : zeros.size();
    if (!image_write(s, zeros.data(), step, at)) return 0;
    n -= step;
    at += int64_t(step);
  }
  return 1;
}

uint32_t group_blocks_in_use(const uint8_t* bitmap) {
  if (bitmap[0] & 1) return blocks_per_group;
  uint32_t used = 0;
  for (uint32_t i = 0; i < block_bytes; i += 8) {  // the flag bit is clear here
    uint64_t w;
    std::memcpy(&w, bitmap + i, 8);
    used += uint32_t(__builtin_popcountll(w));
  }
  return used;
}

uint64_t blocks_in_use(block_store& s) {
  uint64_t used = 0;
  for (uint32_t g = 0; g < group_count && group_present(s, g); g++)
    used += group_blocks_in_use(bitmap_view(s, g));
  return used;
}

uint64_t blocks_available(uint64_t used) {
  constexpr uint64_t capacity = block_count - 1;
  uint64_t in_use = used > 0 ? used - 1 : 0;
  return capacity - std::min(in_use, capacity);
}

int zero_fill(int fd, int32_t from, int32_t to) {
  // Zeros are written ahead rather than left as a hole: every later write into the group then
  // lands on space the host file system has already given, so a full host disk shows here, as
  // the failure to add a group, and never in the middle of a request that has changed
  // bitmaps and records already.  (Measured against a hole: the zeros are in the page cache
  // when the data overwrite them, so the disk sees the bytes once.  Measured against reserving
  // the group with fallocate, which keeps the same rule: dd of 64 MiB with fdatasync ran 1.3x
  // as fast at 4 KiB and 1.13x at 128 KiB with zeros ahead, since every first write into a
  // page of space reserved but never written costs the host more; fio's random 4 KiB writes ran
  // 0.9x, as the 2 MiB of zeros leave the group in large page-cache folios.  Steps of 64 KiB
  // and 256 KiB gave fio 1.08x and 1.05x but dd at 128 KiB 0.79x and 0.91x.)
  if (lseek(fd, from, SEEK_SET) != from) {
    perror("block: lseek");
    return 0;
  }
  // Written in steps of a fixed buffer; a group is 2 MiB.
  static const std::vector<uint8_t> zeros(group_bytes, 0);
  int64_t left = int64_t(to) - from;
  while (left > 0) {
    size_t step = size_t(left < int64_t(zeros.size()) ? left : int64_t(zeros.size()));
    ssize_t n = write(fd, zeros.data(), step);
    if (n < 0 && errno == EINTR) continue;
    if (n != ssize_t(step)) {
      if (n >= 0) errno = ENOSPC;
      int saved = errno;
      perror("block: write");
      // No part of a group stays behind.
      if (ftruncate(fd, from) != 0) perror("block: ftruncate");
      errno = saved;
      return 0;
    }
    left -= n;
  }
  return 1;
}

namespace {

// First fit from word `from` on, eight bytes at a time; the flag bit counts as taken.  Every
// word before `from` is all taken, so the result is the first fit of the whole bitmap; `from`
// moves to the word the search stopped in.  *changed gets the byte that changed (or 0 when
// the full flag was set).
int group_alloc_from(uint8_t* bitmap, uint8_t& from, uint32_t* changed = nullptr) {
  if (bitmap[0] & 1) return -1;
  for (uint32_t i = uint32_t(from) * 8; i < block_bytes; i += 8) {
    uint64_t w;
    std::memcpy(&w, bitmap + i, 8);
    if (i == 0) w |= 1;
    if (w == ~uint64_t(0)) continue;
    int bit = __builtin_ctzll(~w);  // bitmap bytes are little-endian in the word
    bitmap[i + uint32_t(bit) / 8] |= uint8_t(1u << (bit % 8));
    if (changed) *changed = i + uint32_t(bit) / 8;
    from = uint8_t(i / 8);
    return int(8 * i) + bit - 1;
  }
  bitmap[0] |= 1;
  if (changed) *changed = 0;
  from = 0;
  return -1;
}

}  // namespace

int group_alloc(uint8_t* bitmap) {
  uint8_t from = 0;
  return group_alloc_from(bitmap, from);
}

int blockinuse(const uint8_t* bitmap, int index) {
  if (bitmap[0] == 0xFF) return 1;
  size_t n = size_t(index) + 1;  // the block's bit position
  assert(n > 0 && n <= (sizeof(data_block) * 8 - 1));
  return (bitmap[n / 8] >> (n % 8)) & 1;
}

int32_t block_take_kept(block_store& s) {
  // A store that does not know its file's length (its status could not be read) must not
  // lengthen the file from a guess: that would write zeros over the inode table.
  if (s.known_length < uint64_t(s.area_offset)) return -1;
  for (uint32_t g = s.alloc_from; g < group_count; g++) {
    uint32_t end = uint32_t(group_offset(g + 1, s.area_offset));
    if (s.known_length < end) {
      // A group the file could not be lengthened over is neither scanned nor handed out.
      if (!mark_before(s)) return -1;
      if (!zero_fill(s.fd, int32_t(s.known_length), int32_t(end))) {
        note_failure(s);
        return -1;
      }
      s.known_length = end;
      s.unflushed = true;
      s.writes++;
    }
    if (bitmap_view(s, g)[0] & 1) {  // flagged full: nothing to scan
      if (g == s.alloc_from) s.alloc_from = g + 1;
      continue;
    }
    block_store::pending_bitmap* p = bitmap_edit(s, g);
    if (!p) return -1;
    uint32_t changed = 0;
    int k = group_alloc_from(p->bytes, s.word_from[g], &changed);
    mark(*p, changed);
    // Block 0 stays reserved also when a damaged bitmap shows it free (or a file cut short and
    // lengthened again zeroed it): the allocation marked it again, and the next block is taken.
    if (g == 0 && k == 0) {
      k = group_alloc_from(p->bytes, s.word_from[g], &changed);
      mark(*p, changed);
    }
    if (k < 0) {
      if (g == s.alloc_from) s.alloc_from = g + 1;
      continue;
    }
    return int32_t(blocks_per_group * g + uint32_t(k));
  }
  return -1;
}

void block_free_kept(block_store& s, uint32_t b) {
  if (b >= block_count) return;
  uint32_t g = b / blocks_per_group;
  if (!group_present(s, g)) return;
  block_store::pending_bitmap* pb = bitmap_edit(s, g);
  if (!pb) return;  // memory short: the block stays in use (a leak, never a double use)
  uint32_t p = b % blocks_per_group + 1;
  pb->bytes[p / 8] &= uint8_t(~(1u << (p % 8)));
  mark(*pb, p / 8);
  if (p / 64 < s.word_from[g]) s.word_from[g] = uint8_t(p / 64);
  // A freed block makes its group worth scanning again.
  pb->bytes[0] &= uint8_t(~1u);
  mark(*pb, 0);
  if (g < s.alloc_from) s.alloc_from = g;
  s.generation++;
}

int block_sync_with_head(block_store& s, const uint8_t* head, int64_t from,
                         const uint8_t* block0) {
  int ok = 1;
  bool with_head = head && from < s.area_offset;
  block_store::pending_bitmap* first = nullptr;  // group 0's, when it goes in the joint write
  for (block_store::pending_bitmap& p : s.pending) {
    if (p.hi <= p.lo) continue;
    if (p.group == 0 && (with_head || block0)) {
      first = &p;
      continue;
    }
    int64_t at = group_offset(p.group, s.area_offset) + p.lo;
    if (ok && !image_write(s, p.bytes + p.lo, size_t(p.hi - p.lo), at)) ok = 0;
  }
  bool merged = false;
  if (ok && (first || block0)) {
    // One write: from the changed end of the inode table (or group 0's first changed bitmap
    // byte) to group 0's last changed bitmap byte, or on to the end of block 0.
    const int64_t bitmap_at = s.area_offset, block0_at = s.area_offset + block_bytes;
    int64_t start = with_head ? from : first ? bitmap_at + first->lo : block0_at;
    int64_t end = block0 ? block0_at + block_bytes : bitmap_at + first->hi;
    // The pieces go straight from where they lie, with no copy into one buffer.
    struct iovec iov[3];
    int pieces = 0;
    auto piece = [&](const uint8_t* p, int64_t n) {
      iov[pieces++] = iovec{const_cast<uint8_t*>(p), size_t(n)};
    };
    if (start < bitmap_at) piece(head + start, bitmap_at - start);
    int64_t lo = std::max(start, bitmap_at), hi = std::min(end, block0_at);
    if (lo < hi) {
      const uint8_t* bitmap = first ? first->bytes : bitmap_view(s, 0);
      piece(bitmap + (lo - bitmap_at), hi - lo);
    }
    if (block0) piece(block0, block_bytes);
    // The write that carries block 0 (the raise, which clears the mark) sets no mark.
    s.in_joint_write = block0 != nullptr;
    if (!image_writev(s, iov, pieces, start)) ok = 0;
    s.in_joint_write = false;
    merged = with_head;
  }
  if (!ok) {
    block_discard(s);
    return 0;
  }
  s.pending.clear();
  return merged ? 2 : 1;
}

void block_clear_failure(block_store& s) { s.file_errno = 0; }
void block_batch_begin(block_store& s) {
  s.in_operation = true;
  s.writes_seen = s.writes;
}
void block_batch_end(block_store& s) { s.in_operation = false; }
void block_mark_arm(block_store& s) { s.mark_before_write = true; }
bool block_mark_disarm(block_store& s) { return std::exchange(s.mark_before_write, false); }

int block_sync(block_store& s) {
  if (s.in_operation) return 1;
  return block_sync_with_head(s, nullptr, 0) != 0;
}

void block_discard(block_store& s) {
  if (s.pending.empty()) return;
  for (block_store::pending_bitmap& p : s.pending) s.word_from[p.group] = p.saved_word_from;
  s.alloc_from = s.saved_alloc_from;
  s.pending.clear();
  s.generation++;
  s.content_epoch++;
}

int32_t block_alloc(block_store& s) {
  int32_t b = block_take_kept(s);
  if (b < 0) {
    block_sync(s);  // a group flagged full on the way is written too
    return -1;
  }
  // A block that reads as zeros already (a group added reads as zeros)
  // needs no write.
  const uint8_t* p = block_get(s, uint32_t(b));
  bool zero = true;
  for (uint32_t i = 0; p && i < block_bytes && zero; i++) zero = p[i] == 0;
  if (!zero && !image_zero(s, block_bytes, block_file_offset(s, uint32_t(b)))) {
    block_free_kept(s, uint32_t(b));
    block_sync(s);
    return -1;
  }
  return block_sync(s) ? b : -1;
}

void block_free(block_store& s, uint32_t b) {
  block_free_kept(s, b);
  block_sync(s);
}

uint8_t* block_get(block_store& s, uint32_t b) {
  if (b >= block_count) return nullptr;
  uint32_t g = b / blocks_per_group;
  if (!group_present(s, g)) return nullptr;
  uint32_t k = b % blocks_per_group;
  if (!blockinuse(bitmap_view(s, g), int(k))) return nullptr;
  return s.area_start + block_offset(b, 0);  // the mapping starts at the area
}

uint8_t* block_run_get(block_store& s, uint32_t b, uint32_t n) {
  if (n == 0 || b >= block_count || n > blocks_per_group - b % blocks_per_group) return nullptr;
  uint32_t g = b / blocks_per_group;
  if (!group_present(s, g)) return nullptr;
  const uint8_t* bitmap = bitmap_view(s, g);
  if (bitmap[0] != 0xFF) {  // (blockinuse: such a first byte counts the whole group in use)
    // Bit positions p .. e - 1, a word at a time.
    uint32_t p = b % blocks_per_group + 1, e = p + n;
    while (p < e) {
      uint32_t word = p / 64, lo = p % 64, hi = e - 64 * word < 64 ? e - 64 * word : 64;
      uint64_t w;
      std::memcpy(&w, bitmap + 8 * word, 8);
      uint64_t want = (hi == 64 ? ~uint64_t(0) : (uint64_t(1) << hi) - 1) & ~((uint64_t(1) << lo) - 1);
      if ((w & want) != want) return nullptr;
      p = 64 * word + hi;
    }
  }
  return s.area_start + block_offset(b, 0);
}

std::unique_ptr<block_handle> file_init(int fd, int64_t area_offset) {
  std::unique_ptr<block_handle> h(new (std::nothrow) block_handle);
  if (!h) return nullptr;
  h->store = block_open(fd, area_offset);
  if (!h->store) return nullptr;
  block_store& s = *h->store;
  // An image whose block 0 is reserved is not written: bring-up needs no free block.  On a new
  // image (group 0 not in the file yet) or one whose bitmap lost the bit, block 0 is marked.
  if (group_present(s, 0) && blockinuse(bitmap_view(s, 0), 0)) return h;
  uint32_t end = uint32_t(group_offset(1, s.area_offset));
  if (s.known_length < uint64_t(s.area_offset)) return nullptr;
  if (s.known_length < end) {
    if (!zero_fill(s.fd, int32_t(s.known_length), int32_t(end))) return nullptr;
    s.known_length = end;
  }
  block_store::pending_bitmap* p = bitmap_edit(s, 0);
  if (!p) return nullptr;
  p->bytes[0] |= 2;  // block 0's bit
  mark(*p, 0);
  if (!block_sync(s)) return nullptr;
  return h;
}

void file_close(std::unique_ptr<block_handle> h) { h.reset(); }
