// Whole image files: the copy of one over another and their comparison.
#include "mirror/copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "block/header.h"
#include "check/file_compare.h"

namespace {

// Start-up's progress function (set_copy_progress): written only while start-up runs alone,
// before the daemon serves; every copy afterwards sees it null.
copy_progress_fn copy_progress = nullptr;

// The bytes a copy has made so far, of the source's length, for the progress function.
struct copy_count {
  uint64_t done = 0, total = 0;
  void add(uint64_t n) {
    done += n;
    if (copy_progress) copy_progress(done, total);
  }
};

// perror's report, errno kept for the caller.
void report(const char* what) {
  int e = errno;
  perror(what);
  errno = e;
}

// Copies up to limit bytes from src's position on to byte *at of dst on, moving both on: 1
// when limit bytes or the whole rest of the source were copied (*ended tells which), 0 after a
// report.  The kernel copies between the files without passing the bytes through this
// process; where it cannot (other filesystems, a pipe), or on any error, the buffered copy
// carries on from where it stopped and reports what failed.
int copy_run(int dst, int src, off_t* at, uint64_t limit, bool* ended, copy_count& count) {
  std::vector<uint8_t> buf;
  *ended = false;
  // Pieces small enough for progress to move when it is shown.
  const uint64_t piece = copy_progress ? uint64_t(16) << 20 : uint64_t(1) << 30;
  while (limit > 0) {
    ssize_t n = -1;
    if (buf.empty()) {
      loff_t out = *at;
      size_t want = size_t(std::min(limit, piece));
      n = copy_file_range(src, nullptr, dst, &out, want, 0);
      if (n < 0) {
        buf.resize(size_t(1) << 20);  // the buffered copy from here on
        continue;
      }
    } else {
      size_t want = size_t(std::min<uint64_t>(limit, buf.size()));
      n = pread_full(src, buf.data(), want, -1);
      if (n < 0) {
        report("[fix] read");
        return 0;
      }
      if (n > 0 && !pwrite_full(dst, buf.data(), size_t(n), *at)) {
        report("[fix] write");
        return 0;
      }
    }
    if (n == 0) {
      *ended = true;
      return 1;
    }
    *at += off_t(n);
    limit -= uint64_t(n);
    count.add(uint64_t(n));
  }
  return 1;
}

// copy_run over the source's data alone: its holes are skipped and stay holes in dst (which
// holds nothing there yet: fix truncated it), since an image of the large format is mostly
// holes.  A source that cannot tell its holes (a pipe, a filesystem without SEEK_DATA) has every
// byte copied.
int copy_span(int dst, int src, off_t* at, uint64_t limit, bool* ended, copy_count& count) {
  *ended = false;
  off_t pos = lseek(src, 0, SEEK_CUR);
  if (pos < 0) return copy_run(dst, src, at, limit, ended, count);
  while (limit > 0) {
    struct stat st {};
    if (fstat(src, &st) != 0) return copy_run(dst, src, at, limit, ended, count);
    if (pos >= st.st_size) {
      *ended = true;
      return 1;
    }
    off_t data = lseek(src, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) data = st.st_size;  // a hole to the end
    if (data < 0) {
      if (lseek(src, pos, SEEK_SET) < 0) return 0;
      return copy_run(dst, src, at, limit, ended, count);
    }
    if (data > pos) {
      uint64_t skip = std::min<uint64_t>(uint64_t(data - pos), limit);
      pos += off_t(skip);
      *at += off_t(skip);
      limit -= skip;
      count.add(skip);
      if (lseek(src, pos, SEEK_SET) < 0) return 0;
      continue;
    }
    off_t hole = lseek(src, pos, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    if (lseek(src, pos, SEEK_SET) < 0) return 0;
    uint64_t run = std::min<uint64_t>(uint64_t(std::max<off_t>(hole - pos, 1)), limit);
    if (!copy_run(dst, src, at, run, ended, count)) return 0;
    if (*ended) return 1;
    pos += off_t(run);
    limit -= run;
  }
  return 1;
}

}  // namespace

int fix(int dst, int src) {
  if (ftruncate(dst, 0) != 0) {
    report("[fix] ftruncate");
    return 0;
  }
  copy_count count;
  struct stat st {};
  if (fstat(src, &st) == 0) count.total = uint64_t(st.st_size);
  bool ended = false;
  off_t at = 0;  // in dst; src is read from its position on (it may be a pipe)
  lseek(src, 0, SEEK_SET);
  if (!copy_span(dst, src, &at, uint64_t(header_offset), &ended, count)) return 0;
  if (ended) return 1;
  // Block 0 is held back and written last: until then the destination holds no header.
  uint8_t block0[header_bytes];
  ssize_t got = pread_full(src, block0, sizeof block0, -1);
  if (got < 0) {
    report("[fix] read");
    return 0;
  }
  count.add(uint64_t(got));  // counted now, written last
  if (size_t(got) == sizeof block0) {
    at += off_t(got);
    if (!copy_span(dst, src, &at, UINT64_MAX, &ended, count)) return 0;
  }
  // A source that ends in a hole: the destination gets its length.
  struct stat now {}, d {};
  if (fstat(src, &now) == 0 && S_ISREG(now.st_mode) && fstat(dst, &d) == 0 &&
      d.st_size < now.st_size && ftruncate(dst, now.st_size) != 0) {
    report("[fix] write");
    return 0;
  }
  if (!pwrite_full(dst, block0, size_t(got), header_offset)) {
    report("[fix] write");
    return 0;
  }
  return 1;
}

void set_copy_progress(copy_progress_fn f) { copy_progress = f; }

bool images_differ(int a, int b, bool skip_header) {
  off_t from = skip_header ? header_offset : 0;
  off_t to = skip_header ? header_offset + off_t(header_bytes) : 0;
  return first_file_difference(a, b, from, to).what != file_difference::kind::none;
}

void compare_name_images(compare_report& c, const std::string& a, const std::string& b) {
  // The longer name first: one may begin with the other ("/proc/self/fd/1", ".../12").
  std::pair<std::string, const char*> names[2] = {{a, "the first image"}, {b, "the second image"}};
  if (a.size() < b.size()) std::swap(names[0], names[1]);
  auto rename = [&](std::string& s) {
    for (const auto& [from, to] : names)
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at))
        s.replace(at, from.size(), to);
  };
  rename(c.tree_difference);
  for (path_difference& d : c.differences) rename(d.what);
}

