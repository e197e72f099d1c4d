/*
 * Sizes a vector from fstat, fills it with positioned reads until full, end of file or an error,
 * then trims it to the bytes that arrived.
 */
#include "support/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::vector<uint8_t> whole_file(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (fstat(fd, &st) == 0) out.resize(size_t(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = pread(fd, out.data() + done, out.size() - done, off_t(done));
    if (n <= 0) break;
    done += size_t(n);
  }
  out.resize(done);
  close(fd);
  return out;
}
