#include "inode/inode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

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

int inode_changed_from(const inode_table& t) {
  if (std::memcmp(t.map, t.stored, inode_table_bytes) == 0) return inode_table_bytes;
  // Eight bytes at a time, then byte by byte.
  int lo = 0;
  while (lo + 8 <= inode_table_bytes && std::memcmp(t.map + lo, t.stored + lo, 8) == 0) lo += 8;
  while (t.map[lo] == t.stored[lo]) lo++;
  return lo;
}

int inode_sync(inode_table& t) {
  int lo = inode_changed_from(t), hi = inode_table_bytes;
  if (lo == hi) return 0;
  // The changed span's end, found the same way from the table's end.
  while (hi - 8 >= lo && std::memcmp(t.map + hi - 8, t.stored + hi - 8, 8) == 0) hi -= 8;
  while (t.map[hi - 1] == t.stored[hi - 1]) hi--;
  const uint8_t* p = t.map + lo;
  size_t n = size_t(hi - lo);
  off_t at = lo;
  while (n > 0) {
    ssize_t w = pwrite(t.fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return -1;
    }
    p += w;
    at += w;
    n -= size_t(w);
  }
  std::memcpy(t.stored + lo, t.map + lo, size_t(hi - lo));
  return 1;
}

void inode_mark_written(inode_table& t, int from) {
  if (from < 0 || from >= inode_table_bytes) return;
  std::memcpy(t.stored + from, t.map + from, size_t(inode_table_bytes - from));
}

int inode_reload(inode_table& t) {
  size_t got = 0;
  while (got < sizeof t.stored) {
    ssize_t r = pread(t.fd, t.stored + got, sizeof t.stored - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;  // the file ends inside the table
      return 0;
    }
    got += size_t(r);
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
  return reinterpret_cast<inode_rec*>(t.map + inode_bitmap_bytes + inode_rec_bytes * n);
}

int inode_alloc(inode_table& t) {
  for (int i = 0; i < inode_bitmap_bytes; i++) {
    if (t.map[i] == 0xFF) continue;
    for (int j = 0; j < 8; j++) {
      if (t.map[i] & (1u << j)) continue;
      t.map[i] |= uint8_t(1u << j);
      int n = 8 * i + j;
      std::memset(t.map + inode_bitmap_bytes + inode_rec_bytes * n, 0, inode_rec_bytes);
      return n;
    }
  }
  return -1;
}

void inode_free(inode_table& t, int n) {
  if (n < 0 || n >= inode_count) return;
  t.map[n / 8] &= uint8_t(~(1u << (n % 8)));
}
