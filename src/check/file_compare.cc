// The byte comparison of two open files, holes skipped where both have one.
#include "check/file_compare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coding/full_io.h"

namespace {

// The first offset at or after at that holds data in fd (len when none does).
off_t next_data(int fd, off_t at, off_t len) {
  off_t d = lseek(fd, at, SEEK_DATA);
  if (d < 0 && errno == ENXIO) return len;
  return d < 0 ? at : d;  // not told: read from here
}

}  // namespace

file_difference first_file_difference(int a, int b, off_t ignore_from, off_t ignore_to) {
  file_difference r;
  struct stat sa {
  }, sb{};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) {
    r.what = file_difference::kind::unreadable;
    return r;
  }
  if (sa.st_size != sb.st_size) {
    r.what = file_difference::kind::length;
    r.lengths[0] = sa.st_size;
    r.lengths[1] = sb.st_size;
    return r;
  }
  const off_t len = sa.st_size;
  constexpr off_t chunk = off_t(1) << 20;
  std::vector<uint8_t> x(chunk), y(chunk);
  for (off_t at = 0; at < len;) {
    // What is a hole in both reads alike: the comparison goes on where either holds data.
    off_t data = std::min(next_data(a, at, len), next_data(b, at, len));
    if (data > at) {
      at = data;
      continue;
    }
    size_t want = size_t(std::min(chunk, len - at));
    if (pread_full(a, x.data(), want, at) != ssize_t(want) ||
        pread_full(b, y.data(), want, at) != ssize_t(want)) {
      r.what = file_difference::kind::unreadable;
      r.at = at;
      return r;
    }
    off_t from = std::clamp(ignore_from - at, off_t(0), off_t(want));
    off_t to = std::clamp(ignore_to - at, off_t(0), off_t(want));
    if (from < to) {
      std::fill(x.begin() + from, x.begin() + to, 0);
      std::fill(y.begin() + from, y.begin() + to, 0);
    }
    if (std::memcmp(x.data(), y.data(), want) != 0) {
      auto m = std::mismatch(x.begin(), x.begin() + ptrdiff_t(want), y.begin());
      r.what = file_difference::kind::byte;
      r.at = at + off_t(m.first - x.begin());
      return r;
    }
    at += off_t(want);
  }
  return r;
}
