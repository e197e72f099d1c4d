// LD_PRELOAD=request_times.so z5fs ...: how long the daemon takes over each kind of request.
//
// Times every FUSE request from the return of the daemon's read of it from /dev/fuse to the
// write of its answer, by opcode, and at exit writes "OPCODE COUNT MEAN_US" lines to the file
// that REQUEST_TIMES names (standard error without it).  The daemon handles one request at a
// time (-s), so the read that last returned a request is the one an answer belongs to.
// Requests answered without a write (FORGET) are not counted.
#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t opcodes = 64;
constexpr ssize_t in_header_bytes = 40;
constexpr size_t request_buffer_bytes = 135168;  // libfuse's: a header and the largest write

double since_read_us = 0;
uint32_t opcode_read = 0;
int fuse_fd = -1;
double total_us[opcodes];
long count[opcodes];

double now_us() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void answered(int fd) {
  if (fd != fuse_fd || since_read_us == 0) return;
  uint32_t op = opcode_read < opcodes ? opcode_read : opcodes - 1;
  total_us[op] += now_us() - since_read_us;
  count[op]++;
  since_read_us = 0;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char* name_of(uint32_t op) {
  switch (op) {
    case 1: return "LOOKUP";
    case 3: return "GETATTR";
    case 4: return "SETATTR";
    case 5: return "READLINK";
    case 6: return "SYMLINK";
    case 8: return "MKNOD";
    case 9: return "MKDIR";
    case 10: return "UNLINK";
    case 11: return "RMDIR";
    case 12: return "RENAME";
    case 13: return "LINK";
    case 14: return "OPEN";
    case 15: return "READ";
    case 16: return "WRITE";
    case 17: return "STATFS";
    case 18: return "RELEASE";
    case 20: return "FSYNC";
    case 25: return "FLUSH";
    case 26: return "INIT";
    case 27: return "OPENDIR";
    case 28: return "READDIR";
    case 29: return "RELEASEDIR";
    case 30: return "FSYNCDIR";
    case 34: return "ACCESS";
    case 35: return "CREATE";
    default: return "OTHER";
  }
}

struct reporter {
  ~reporter() {
    const char* path = getenv("REQUEST_TIMES");
    FILE* f = path ? fopen(path, "w") : nullptr;
    for (uint32_t i = 0; i < opcodes; i++)
      if (count[i]) fprintf(f ? f : stderr, "%s %ld %.2f\n", name_of(i), count[i], total_us[i] / count[i]);
    if (f) fclose(f);
  }
} at_exit;

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  ssize_t r = real(fd, buf, n);
  if (n >= request_buffer_bytes && r >= in_header_bytes) {
    fuse_fd = fd;
    std::memcpy(&opcode_read, static_cast<const char*>(buf) + 4, 4);
    since_read_us = now_us();
  }
  return r;
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int c) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  answered(fd);
  return real(fd, iov, c);
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  answered(fd);
  return real(fd, buf, n);
}
