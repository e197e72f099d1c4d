// The steps of bench/run's large format rows, run in a mounted folder: the set-up (many files,
// a sparse file written at random places, a filesystem filled and thinned at random) and the
// timed loops, each a loop of single calls in this process so that no process start is timed.
//
//   mounted_costs dirs DIR COUNT ENTRIES         COUNT directories DIR/dK of ENTRIES empty files eK
//   mounted_costs create DIR COUNT PREFIX N       N fresh names PREFIXi made, spread over DIR/d0..
//   mounted_costs lookup DIR COUNT ENTRIES N SEED stat of N distinct names eK, picked at random
//   mounted_costs miss DIR COUNT PREFIX N         look-ups of N names that are not there
//   mounted_costs sparse FILE SIZE PLACES SEED    FILE of SIZE bytes, 4 KiB written at PLACES
//   mounted_costs rand FILE N read|write SEED     4 KiB at N distinct random places of FILE
//   mounted_costs fill DIR PERCENT SEED           files of 4 KiB to 1 MiB until PERCENT used
//   mounted_costs thin DIR PERCENT SEED           files of fill removed at random down to PERCENT
//   mounted_costs write DIR PREFIX N BYTES        N new files of BYTES each
//   mounted_costs tree DIR COUNT ENTRIES BYTES    COUNT directories of ENTRIES files, one of them
//                                                 BYTES long
//
// The timed steps print "us N" (microseconds per name, place or file); fill and thin print
// "files N" and "used PERCENT".  Names and places are distinct within a run, so that no cache of
// the kernel's answers one twice.  Every call is checked: one that fails ends the program with
// status 1 and says which.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

double now_us() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "mounted_costs: %s: %s\n", what.c_str(), strerror(errno));
  exit(1);
}

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: mounted_costs dirs|create|lookup|miss|sparse|rand|fill|thin|write|tree ARGS "
          "(see bench/mounted_costs.cc)\n");
  exit(2);
}

uint64_t number(const char* s) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno || end == s || *end) {
    fprintf(stderr, "mounted_costs: %s is not a number\n", s);
    exit(2);
  }
  return v;
}

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

void write_all(int fd, const char* buf, size_t n, const std::string& what) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w <= 0) fail("write " + what);
    buf += w;
    n -= size_t(w);
  }
}

// A file of bytes bytes, written in pieces of up to 1 MiB.
void put_file(int dirfd, const std::string& name, uint64_t bytes, const std::string& where) {
  static std::vector<char> buf(1 << 20, 'z');
  int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) fail("create " + where + "/" + name);
  fd_closer c{fd};
  for (uint64_t at = 0; at < bytes;) {
    size_t n = size_t(std::min<uint64_t>(buf.size(), bytes - at));
    write_all(fd, buf.data(), n, where + "/" + name);
    at += n;
  }
  if (close(fd) != 0) fail("close " + where + "/" + name);
  c.fd = -1;
}

std::vector<int> open_dirs(const std::string& dir, uint64_t count) {
  std::vector<int> fds;
  for (uint64_t k = 0; k < count; k++) {
    std::string d = dir + "/d" + std::to_string(k);
    int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) fail("open " + d);
    fds.push_back(fd);
  }
  return fds;
}

void make_dirs(const std::string& dir, uint64_t count, uint64_t entries, uint64_t big) {
  for (uint64_t k = 0; k < count; k++) {
    std::string d = dir + "/d" + std::to_string(k);
    if (mkdir(d.c_str(), 0755) != 0) fail("mkdir " + d);
    int dfd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0) fail("open " + d);
    fd_closer c{dfd};
    for (uint64_t i = 0; i < entries; i++) {
      std::string name = "e" + std::to_string(i);
      if (i == 0 && big > 0) {
        put_file(dfd, name, big, d);
        continue;
      }
      int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) fail("create " + d + "/" + name);
      close(fd);
    }
  }
}

double used_percent(const std::string& dir) {
  struct statvfs v {};
  if (statvfs(dir.c_str(), &v) != 0) fail("statvfs " + dir);
  if (v.f_blocks == 0) return 100;
  return 100.0 * double(v.f_blocks - v.f_bfree) / double(v.f_blocks);
}

// n distinct numbers below limit, in random order.
std::vector<uint64_t> distinct(uint64_t n, uint64_t limit, std::mt19937_64& rng) {
  if (n > limit) {
    fprintf(stderr, "mounted_costs: %llu distinct places asked for among %llu\n",
            (unsigned long long)n, (unsigned long long)limit);
    exit(2);
  }
  std::unordered_set<uint64_t> seen;
  std::vector<uint64_t> out;
  while (out.size() < n) {
    uint64_t v = rng() % limit;
    if (seen.insert(v).second) out.push_back(v);
  }
  return out;
}

int run(const std::vector<std::string>& a) {
  const std::string& step = a[0];
  auto need = [&](size_t n) {
    if (a.size() != n + 1) usage();
  };
  if (step == "dirs") {
    need(3);
    make_dirs(a[1], number(a[2].c_str()), number(a[3].c_str()), 0);
    return 0;
  }
  if (step == "tree") {
    need(4);
    make_dirs(a[1], number(a[2].c_str()), number(a[3].c_str()), number(a[4].c_str()));
    return 0;
  }
  if (step == "create" || step == "miss") {
    need(4);
    uint64_t count = number(a[2].c_str()), n = number(a[4].c_str());
    std::vector<int> fds = open_dirs(a[1], count);
    std::vector<std::string> names;
    for (uint64_t i = 0; i < n; i++) names.push_back(a[3] + std::to_string(i));
    double t0 = now_us();
    for (uint64_t i = 0; i < n; i++) {
      int dfd = fds[i % count];
      if (step == "create") {
        int fd = openat(dfd, names[i].c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) fail("create " + names[i]);
        close(fd);
      } else {
        struct stat st {};
        if (fstatat(dfd, names[i].c_str(), &st, 0) == 0 || errno != ENOENT)
          fail("look-up of the missing " + names[i]);
      }
    }
    double t1 = now_us();
    for (int fd : fds) close(fd);
    printf("us %.2f\n", (t1 - t0) / double(n));
    return 0;
  }
  if (step == "lookup") {
    need(5);
    uint64_t count = number(a[2].c_str()), entries = number(a[3].c_str()), n = number(a[4].c_str());
    std::mt19937_64 rng(number(a[5].c_str()));
    std::vector<int> fds = open_dirs(a[1], count);
    std::vector<uint64_t> pick = distinct(n, count * entries, rng);
    std::vector<std::string> names;
    for (uint64_t p : pick) names.push_back("e" + std::to_string(p % entries));
    double t0 = now_us();
    for (uint64_t i = 0; i < n; i++) {
      struct stat st {};
      if (fstatat(fds[pick[i] / entries], names[i].c_str(), &st, 0) != 0)
        fail("stat d" + std::to_string(pick[i] / entries) + "/" + names[i]);
    }
    double t1 = now_us();
    for (int fd : fds) close(fd);
    printf("us %.2f\n", (t1 - t0) / double(n));
    return 0;
  }
  if (step == "sparse") {
    need(4);
    uint64_t size = number(a[2].c_str()), places = number(a[3].c_str());
    std::mt19937_64 rng(number(a[4].c_str()));
    int fd = open(a[1].c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) fail("create " + a[1]);
    fd_closer c{fd};
    if (ftruncate(fd, off_t(size)) != 0) fail("truncate " + a[1]);
    std::vector<char> buf(4096, 's');
    for (uint64_t p : distinct(places, size / 4096, rng))
      if (pwrite(fd, buf.data(), buf.size(), off_t(p * 4096)) != ssize_t(buf.size()))
        fail("write " + a[1]);
    if (close(fd) != 0) fail("close " + a[1]);
    c.fd = -1;
    return 0;
  }
  if (step == "rand") {
    need(4);
    uint64_t n = number(a[2].c_str());
    bool writing = a[3] == "write";
    if (!writing && a[3] != "read") usage();
    std::mt19937_64 rng(number(a[4].c_str()));
    int fd = open(a[1].c_str(), writing ? O_WRONLY : O_RDONLY);
    if (fd < 0) fail("open " + a[1]);
    fd_closer c{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) fail("stat " + a[1]);
    // No read-ahead: each read asks for its own 4 KiB.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::vector<uint64_t> at = distinct(n, uint64_t(st.st_size) / 4096, rng);
    std::vector<char> buf(4096, 'w');
    double t0 = now_us();
    for (uint64_t p : at) {
      ssize_t r = writing ? pwrite(fd, buf.data(), buf.size(), off_t(p * 4096))
                          : pread(fd, buf.data(), buf.size(), off_t(p * 4096));
      if (r != ssize_t(buf.size())) fail((writing ? "write " : "read ") + a[1]);
    }
    double t1 = now_us();
    printf("us %.2f\n", (t1 - t0) / double(n));
    return 0;
  }
  if (step == "fill") {
    need(3);
    double target = double(number(a[2].c_str()));
    std::mt19937_64 rng(number(a[3].c_str()));
    int dfd = open(a[1].c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0) fail("open " + a[1]);
    fd_closer c{dfd};
    uint64_t files = 0;
    double used = used_percent(a[1]);
    while (used < target) {
      // 4 KiB to 1 MiB, in whole blocks; statfs looked at every 64 files.
      for (int k = 0; k < 64; k++, files++)
        put_file(dfd, "f" + std::to_string(files), (rng() % 256 + 1) * 4096, a[1]);
      used = used_percent(a[1]);
    }
    printf("files %llu\nused %.2f\n", (unsigned long long)files, used);
    return 0;
  }
  if (step == "thin") {
    need(3);
    double target = double(number(a[2].c_str()));
    std::mt19937_64 rng(number(a[3].c_str()));
    std::vector<std::string> names;
    DIR* d = opendir(a[1].c_str());
    if (!d) fail("opendir " + a[1]);
    while (dirent* e = readdir(d))
      if (e->d_name[0] == 'f') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    std::shuffle(names.begin(), names.end(), rng);
    uint64_t removed = 0;
    double used = used_percent(a[1]);
    for (const std::string& n : names) {
      if (used <= target) break;
      std::string p = a[1] + "/" + n;
      if (unlink(p.c_str()) != 0) fail("unlink " + p);
      if (++removed % 16 == 0) used = used_percent(a[1]);
    }
    used = used_percent(a[1]);
    printf("files %llu\nused %.2f\n", (unsigned long long)removed, used);
    return used <= target ? 0 : 1;
  }
  if (step == "write") {
    need(4);
    uint64_t n = number(a[3].c_str()), bytes = number(a[4].c_str());
    int dfd = open(a[1].c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0) fail("open " + a[1]);
    fd_closer c{dfd};
    double t0 = now_us();
    for (uint64_t i = 0; i < n; i++) put_file(dfd, a[2] + std::to_string(i), bytes, a[1]);
    double t1 = now_us();
    printf("us %.2f\n", (t1 - t0) / double(n));
    return 0;
  }
  usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
