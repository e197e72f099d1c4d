#include "block/block.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

uint8_t* group_bitmap(block_store& s, uint32_t g) {
  return s.area_start + uint64_t(group_bytes) * g;
}

// Group g may be scanned and addressed only when the file covers it whole.
bool group_present(const block_store& s, uint32_t g) {
  return uint64_t(s.area_offset) + uint64_t(group_bytes) * (g + 1) <= s.known_length;
}

}  // namespace

block_store::~block_store() {
  if (!area_start) return;
  uint8_t* base = area_start - page_delta;
  if (msync(base, block_map_bytes, MS_SYNC) != 0) perror("block: msync");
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
  void* m = mmap(nullptr, block_map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                 off_t(area_offset - s->page_delta));
  if (m == MAP_FAILED) {
    perror("block: mmap");
    return nullptr;
  }
  s->area_start = static_cast<uint8_t*>(m) + s->page_delta;
  // An unreadable status says nothing about the content: the replica is not brought up
  // rather than erased.
  if (!block_refresh(*s)) return nullptr;
  return s;
}

void block_close(std::unique_ptr<block_store> s) { s.reset(); }

int block_refresh(block_store& s) {
  s.generation++;
  s.alloc_from = 0;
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

uint64_t blocks_in_use(block_store& s) {
  uint64_t used = 0;
  for (uint32_t g = 0; g < group_count && group_present(s, g); g++) {
    const uint8_t* bitmap = group_bitmap(s, g);
    if (bitmap[0] & 1) {
      used += blocks_per_group;
      continue;
    }
    for (uint32_t i = 0; i < block_bytes; i += 8) {  // the flag bit is clear here
      uint64_t w;
      std::memcpy(&w, bitmap + i, 8);
      used += uint64_t(__builtin_popcountll(w));
    }
  }
  return used;
}

int zero_fill(int fd, int32_t from, int32_t to) {
  // Zeros are written rather than space reserved with fallocate: the written pages are only
  // in the page cache when the data blocks overwrite them, so the disk sees the bytes once,
  // while reserved (unwritten) extents made flushing the data later about 1.3x slower.  Either
  // way writes through the mapping into the new part cannot run out of space.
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
    if (n != ssize_t(step)) {
      if (n >= 0) errno = ENOSPC;
      perror("block: write");
      return 0;
    }
    left -= n;
  }
  return 1;
}

namespace {

// First fit from word `from` on, eight bytes at a time; the flag bit counts as taken.  Every
// word before `from` is all taken, so the result is the first fit of the whole bitmap; `from`
// moves to the word the search stopped in.
int group_alloc_from(uint8_t* bitmap, uint8_t& from) {
  if (bitmap[0] & 1) return -1;
  for (uint32_t i = uint32_t(from) * 8; i < block_bytes; i += 8) {
    uint64_t w;
    std::memcpy(&w, bitmap + i, 8);
    if (i == 0) w |= 1;
    if (w == ~uint64_t(0)) continue;
    int bit = __builtin_ctzll(~w);  // bitmap bytes are little-endian in the word
    bitmap[i + uint32_t(bit) / 8] |= uint8_t(1u << (bit % 8));
    from = uint8_t(i / 8);
    return int(8 * i) + bit - 1;
  }
  bitmap[0] |= 1;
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
  assert(n > 0 && n <= (sizeof(data_block)*8-1));
  return (bitmap[n / 8] >> (n % 8)) & 1;
}

int32_t block_take(block_store& s) {
  // A store that does not know its file's length (its status could not be read) must not
  // lengthen the file from a guess: that would write zeros over the inode table.
  if (s.known_length < uint64_t(s.area_offset)) return -1;
  for (uint32_t g = s.alloc_from; g < group_count; g++) {
    uint32_t end = uint32_t(s.area_offset) + group_bytes * (g + 1);
    if (s.known_length < end) {
      // A group the file could not be lengthened over is neither scanned nor handed out.
      if (!zero_fill(s.fd, int32_t(s.known_length), int32_t(end))) return -1;
      s.known_length = end;
    }
    int k = group_alloc_from(group_bitmap(s, g), s.word_from[g]);
    // Block 0 stays reserved also when a damaged bitmap shows it free (or a file cut short and
    // lengthened again zeroed it): the allocation marked it again, and the next block is taken.
    if (g == 0 && k == 0) k = group_alloc_from(group_bitmap(s, g), s.word_from[g]);
    if (k < 0) {
      if (g == s.alloc_from) s.alloc_from = g + 1;
      continue;
    }
    return int32_t(blocks_per_group * g + uint32_t(k));
  }
  return -1;
}

int32_t block_alloc(block_store& s) {
  int32_t b = block_take(s);
  if (b >= 0) std::memset(block_get(s, uint32_t(b)), 0, block_bytes);
  return b;
}

void block_free(block_store& s, uint32_t b) {
  if (b >= block_count) return;
  uint32_t g = b / blocks_per_group;
  if (!group_present(s, g)) return;
  uint8_t* bitmap = group_bitmap(s, g);
  uint32_t p = b % blocks_per_group + 1;
  bitmap[p / 8] &= uint8_t(~(1u << (p % 8)));
  if (p / 64 < s.word_from[g]) s.word_from[g] = uint8_t(p / 64);
  // A freed block makes its group worth scanning again.
  bitmap[0] &= uint8_t(~1u);
  if (g < s.alloc_from) s.alloc_from = g;
  s.generation++;
}

uint8_t* block_get(block_store& s, uint32_t b) {
  if (b >= block_count) return nullptr;
  uint32_t g = b / blocks_per_group;
  if (!group_present(s, g)) return nullptr;
  uint8_t* bitmap = group_bitmap(s, g);
  uint32_t k = b % blocks_per_group;
  if (!blockinuse(bitmap, int(k))) return nullptr;
  return bitmap + block_bytes + block_bytes * k;
}

std::unique_ptr<block_handle> file_init(int fd, int64_t area_offset) {
  std::unique_ptr<block_handle> h(new (std::nothrow) block_handle);
  if (!h) return nullptr;
  h->store = block_open(fd, area_offset);
  if (!h->store) return nullptr;
  block_store& s = *h->store;
  // Block 0 is free on a new image (whose group 0 is not in the file yet); the allocation
  // below then reserves it, and the block it hands out is given back.
  bool zero_free = !group_present(s, 0) || !blockinuse(group_bitmap(s, 0), 0);
  int32_t b = block_alloc(s);
  if (b > 0) block_free(s, uint32_t(b));
  bool zero_reserved = group_present(s, 0) && blockinuse(group_bitmap(s, 0), 0);
  if (b < 0 && !(zero_free && zero_reserved)) return nullptr;
  return h;
}

void file_close(std::unique_ptr<block_handle> h) { h.reset(); }
