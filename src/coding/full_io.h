// Whole reads and writes of an image file: the one loop every layer uses, going on after a
// short transfer and after EINTR.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Reads n bytes at offset at (at < 0: from the file's position, which moves, for a pipe): the
// bytes read, fewer only where the file ends, or -1 with errno.
[[nodiscard]] inline ssize_t pread_full(int fd, void* buf, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    char* to = static_cast<char*>(buf) + got;
    ssize_t r = at < 0 ? read(fd, to, n - got) : pread(fd, to, n - got, at + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

// Writes n bytes at offset at: false with errno (ENOSPC where the host wrote nothing).
[[nodiscard]] inline bool pwrite_full(int fd, const void* buf, size_t n, off_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(fd, static_cast<const char*>(buf) + done, n - done, at + off_t(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    done += size_t(w);
  }
  return true;
}
