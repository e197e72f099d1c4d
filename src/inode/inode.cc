#include "inode/inode.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

inode_table::~inode_table() {
  if (map && munmap(map, inode_table_bytes) != 0) perror("munmap");
}

std::unique_ptr<inode_table> inode_open(int fd) {
  std::unique_ptr<inode_table> t(new (std::nothrow) inode_table);
  if (!t) {
    errno = ENOMEM;
    perror("inode: malloc");
    return nullptr;
  }
  void* m = mmap(nullptr, inode_table_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    perror("inode: mmap");
    return nullptr;
  }
  t->map = static_cast<uint8_t*>(m);
  t->fd = fd;

  struct stat st {};
  if (fstat(fd, &st) != 0) {
    perror("inode: fstat");
    return nullptr;
  }
  if (st.st_size < inode_table_bytes) {
    // Whatever a shorter file held is overwritten.  A table whose zeroing failed is never
    // used: bytes of the mapping past the end of the file cannot be touched.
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
  return t;
}

void inode_close(std::unique_ptr<inode_table> t) { t.reset(); }

int inode_isused(const inode_table& t, int n) {
  if (n < 0 || n >= inode_count) return 0;
  return (t.map[n / 8] >> (n % 8)) & 1;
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
