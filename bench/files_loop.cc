// files_loop DIR BATCHES [split]: what small files cost, steadily, in a mounted folder.
//
// Each batch creates 200 files of 4 KiB in DIR, stats them, reads them and unlinks them.  A
// file's 4 KiB go in one write, or with `split` as 512 + 3584 bytes, the two writes of a stdio
// stream whose buffer is z5fs's 512-byte st_blksize (bash's printf into a file).  Prints, per
// phase, the median microseconds per file over every batch but the first, which pays for the
// mount's first requests.  200 files stay below the 256 inodes of a z5fs image.  Every call is
// checked, and one that fails ends the program with status 1: a loop that ran on past a full
// inode table would time error answers instead of files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int files = 200;

double now_us() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void fail(const std::string& what) {
  perror(what.c_str());
  exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::string(argv[3]) != "split")) {
    fprintf(stderr, "usage: files_loop DIR BATCHES [split]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int batches = atoi(argv[2]);
  const bool split = argc == 4;
  if (batches < 2) {
    fprintf(stderr, "files_loop: BATCHES must be 2 or more\n");
    return 2;
  }
  std::vector<std::string> names;
  for (int i = 0; i < files; i++) names.push_back(dir + "/f" + std::to_string(i));
  static char buf[4096];
  std::fill(std::begin(buf), std::end(buf), 'x');
  const char* phase[4] = {"create", "stat", "read", "unlink"};
  std::vector<double> us[4];
  for (int b = 0; b < batches; b++) {
    double t[5];
    t[0] = now_us();
    for (const std::string& n : names) {
      int fd = open(n.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) fail("create " + n);
      bool ok = split ? write(fd, buf, 512) == 512 && write(fd, buf + 512, 3584) == 3584
                      : write(fd, buf, 4096) == 4096;
      if (!ok) fail("write " + n);
      if (close(fd) != 0) fail("close " + n);
    }
    t[1] = now_us();
    for (const std::string& n : names) {
      struct stat st {};
      if (stat(n.c_str(), &st) != 0) fail("stat " + n);
      if (st.st_size != 4096) {
        fprintf(stderr, "files_loop: %s holds %lld bytes\n", n.c_str(), (long long)st.st_size);
        return 1;
      }
    }
    t[2] = now_us();
    for (const std::string& n : names) {
      int fd = open(n.c_str(), O_RDONLY);
      if (fd < 0) fail("open " + n);
      if (read(fd, buf, sizeof buf) != ssize_t(sizeof buf)) fail("read " + n);
      close(fd);
    }
    t[3] = now_us();
    for (const std::string& n : names)
      if (unlink(n.c_str()) != 0) fail("unlink " + n);
    t[4] = now_us();
    if (b == 0) continue;
    for (int k = 0; k < 4; k++) us[k].push_back((t[k + 1] - t[k]) / files);
  }
  for (int k = 0; k < 4; k++) {
    std::sort(us[k].begin(), us[k].end());
    printf("%s %.1f\n", phase[k], us[k][us[k].size() / 2]);
  }
  return 0;
}
