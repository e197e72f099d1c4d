// The inode table: its mapping, its bitmap and the records, written through the descriptor.
#include "inode/inode.h"
#include "coding/full_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

std::unique_ptr<inode_table> inode_open(int fd) {
  std::unique_ptr<inode_table> t(new (std::nothrow) inode_table);
  if (!t) {
    errno = ENOMEM;
    perror("inode: malloc");
    return nullptr;
  }
  t->map = t->buffer;
  t->fd = fd;

  struct stat st {};
  if (fstat(fd, &st) != 0) {
    perror("inode: fstat");
    return nullptr;
  }
  if (st.st_size < inode_table_bytes) {
    // Whatever a shorter file held is overwritten.  A table whose zeroing failed is never
    // used.
    if (lseek(fd, 0, SEEK_SET) != 0) {
      perror("inode: lseek");
      return nullptr;
    }
    static const uint8_t zeros[inode_table_bytes] = {};
    if (write(fd, zeros, inode_table_bytes) != inode_table_bytes) {
      perror("inode: write");
      return nullptr;
    }
  }
  if (!inode_reload(*t)) {
    perror("inode: read");
    return nullptr;
  }
  return t;
}

void inode_close(std::unique_ptr<inode_table> t) { t.reset(); }

namespace {

constexpr int bitmap_unit = inode_count;  // the touched bit of the bitmap

void touch(inode_table& t, int u) { t.touched[u / 64] |= uint64_t(1) << (u % 64); }
bool touched(const inode_table& t, int u) { return (t.touched[u / 64] >> (u % 64)) & 1; }
void untouch(inode_table& t, int u) { t.touched[u / 64] &= ~(uint64_t(1) << (u % 64)); }
void untouch_all(inode_table& t) { std::memset(t.touched, 0, sizeof t.touched); }

// Hands each touched part to f(part, offset, length), in the order of their offsets.
template <class F>
void for_each_touched(const inode_table& t, F&& f) {
  if (touched(t, bitmap_unit)) f(bitmap_unit, 0, inode_bitmap_bytes);
  for (int w = 0; w < inode_count / 64; w++) {
    for (uint64_t bits = t.touched[w]; bits != 0; bits &= bits - 1) {
      int n = 64 * w + std::countr_zero(bits);
      f(n, inode_bitmap_bytes + inode_rec_bytes * n, inode_rec_bytes);
    }
  }
}

#ifdef Z5FS_CHECK_TABLE
// The test builds verify the promise the comparisons rest on: no byte outside a touched part
// differs from the file.  A change made through an address kept too long is caught here
// instead of being silently left unwritten.
void check_untouched(const inode_table& t) {
  auto differs = [&](int off, int len) {
    return std::memcmp(t.map + off, t.stored + off, size_t(len)) != 0;
  };
  bool bad = !touched(t, bitmap_unit) && differs(0, inode_bitmap_bytes);
  for (int n = 0; n < inode_count && !bad; n++)
    bad = !touched(t, n) && differs(inode_bitmap_bytes + inode_rec_bytes * n, inode_rec_bytes);
  if (bad) {
    fprintf(stderr, "inode: the table changed where it handed nothing out\n");
    abort();
  }
}
#else
void check_untouched(const inode_table&) {}
#endif

// The first and one past the last byte that differ from the file, or {9248, 9248}.
std::pair<int, int> changed_span(const inode_table& t) {
  check_untouched(t);
  int lo = inode_table_bytes, hi = inode_table_bytes;
  for_each_touched(t, [&](int, int off, int len) {
    const uint8_t *m = t.map + off, *st = t.stored + off;
    if (std::memcmp(m, st, size_t(len)) == 0) return;
    int a = 0, b = len;
    while (m[a] == st[a]) a++;
    while (m[b - 1] == st[b - 1]) b--;
    if (lo == inode_table_bytes) lo = off + a;
    hi = off + b;
  });
  return {lo, hi};
}

}  // namespace

int inode_changed_from(const inode_table& t) { return changed_span(t).first; }

int inode_sync(inode_table& t) {
  auto [lo, hi] = changed_span(t);
  if (lo == inode_table_bytes) {
    untouch_all(t);
    return 0;
  }
  if (!pwrite_full(t.fd, t.map + lo, size_t(hi - lo), lo)) return -1;
  // Outside the span nothing differs: the memory matches the file again.
  std::memcpy(t.stored + lo, t.map + lo, size_t(hi - lo));
  untouch_all(t);
  return 1;
}

void inode_mark_written(inode_table& t, int from) {
  if (from < 0 || from >= inode_table_bytes) return;
  // Only touched parts can differ; a part wholly written is settled.
  for_each_touched(t, [&](int u, int off, int len) {
    int a = std::max(off, from), b = off + len;
    if (a >= b) return;
    std::memcpy(t.stored + a, t.map + a, size_t(b - a));
    if (a == off) untouch(t, u);
  });
}

int inode_reload(inode_table& t) {
  static std::atomic<uint64_t> loads{0};
  t.load_serial = ++loads;  // a failed read too: the file may hold anything now
  untouch_all(t);
  ssize_t got = pread_full(t.fd, t.stored, sizeof t.stored, 0);
  if (got != ssize_t(sizeof t.stored)) {
    if (got >= 0) errno = EIO;  // the file ends inside the table
    return 0;
  }
  std::memcpy(t.map, t.stored, sizeof t.stored);
  return 1;
}

int inode_isused(const inode_table& t, int n) {
  if (n < 0 || n >= inode_count) return 0;
  return inode_bit(t.map, n);
}

inode_rec* inode_get(inode_table& t, int n) {
  if (!inode_isused(t, n)) return nullptr;
  touch(t, n);
  return reinterpret_cast<inode_rec*>(t.map + inode_bitmap_bytes + inode_rec_bytes * n);
}

int inode_alloc(inode_table& t) {
  for (int i = 0; i < inode_bitmap_bytes; i++) {
    if (t.map[i] == 0xFF) continue;
    for (int j = 0; j < 8; j++) {
      if (t.map[i] & (1u << j)) continue;
      int n = 8 * i + j;
      touch(t, bitmap_unit);
      touch(t, n);
      t.map[i] |= uint8_t(1u << j);
      std::memset(t.map + inode_bitmap_bytes + inode_rec_bytes * n, 0, inode_rec_bytes);
      return n;
    }
  }
  return -1;
}

void inode_free(inode_table& t, int n) {
  if (n < 0 || n >= inode_count) return;
  touch(t, bitmap_unit);
  t.map[n / 8] &= uint8_t(~(1u << (n % 8)));
}
