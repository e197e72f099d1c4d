// The large format's costs as the tree grows, measured on one image through the operations of
// ops.h (no mount, so that no cache of the kernel's hides a cost): each row gives the time and
// the blocks read per operation in a small and a large case, and their ratios.
//   large_costs DIR [--quick]
// makes its images in DIR (removed at the end).  Rows:
//   dir      creating, then looking up, fresh names in a directory of 100 entries against one of
//            100,000
//   rand4k   4 KiB reads and writes at random places of a 64 MiB file against a 16 GiB sparse
//            file written at 100,000 random places
//   alloc    taking and releasing blocks in an empty 16 GiB image against one 90% full and
//            fragmented (files made and removed at random)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "block/header.h"
#include "block/large_store.h"
#include "file/large_file.h"
#include "ops/large_ops.h"
#include "ops/ops.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct image {
  std::string path;
  int fd = -1;
  std::unique_ptr<large_store> s;
  image(const std::string& dir, const char* name, uint64_t bytes, uint64_t inodes) {
    path = dir + "/" + name;
    unlink(path.c_str());
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    auto g = large_geometry_for(bytes / large_block_bytes, inodes, nullptr);
    std::string why;
    if (fd < 0 || !g || !large_make(fd, *g, header_new_identity(), 0, 0, &why)) {
      fprintf(stderr, "large_costs: cannot make %s: %s\n", path.c_str(), why.c_str());
      exit(1);
    }
    s = large_open(fd, &why);
  }
  ~image() {
    s.reset();
    close(fd);
    unlink(path.c_str());
  }
  replica view() { return replica{nullptr, nullptr, s.get()}; }
};

struct cost {
  double us = 0;      // microseconds per operation
  double reads = 0;   // blocks read per operation
};

template <class F>
cost measure(large_store& s, int n, F&& op) {
  uint64_t r0 = s.reads;
  auto t0 = clock_type::now();
  for (int i = 0; i < n; i++) op(i);
  auto t1 = clock_type::now();
  return cost{std::chrono::duration<double, std::micro>(t1 - t0).count() / n,
              double(s.reads - r0) / n};
}

void row(const char* name, const char* small_case, cost a, const char* large_case, cost b) {
  printf("%-22s %-22s %8.1f us %6.1f reads | %-30s %8.1f us %6.1f reads | x%.2f time, x%.2f reads\n",
         name, small_case, a.us, a.reads, large_case, b.us, b.reads, b.us / a.us,
         a.reads > 0 ? b.reads / a.reads : 0.0);
}

void dir_rows(const std::string& dir, int big) {
  image img(dir, "dir.z5", uint64_t(64) << 30, 1 << 20);
  replica r = img.view();
  fs_mkdir(r, "/small", 0755);
  fs_mkdir(r, "/big", 0755);
  for (int i = 0; i < 100; i++) fs_create(r, ("/small/f" + std::to_string(i)).c_str(), 0644);
  for (int i = 0; i < big; i++) fs_create(r, ("/big/f" + std::to_string(i)).c_str(), 0644);
  const int n = 2000;
  auto create = [&](const char* d) {
    return measure(*img.s, n, [&](int i) { fs_create(r, (std::string(d) + "/new" + std::to_string(i)).c_str(), 0644); });
  };
  cost cs = create("/small"), cb = create("/big");
  row("dir create", "in 100 entries", cs, ("in " + std::to_string(big) + " entries").c_str(), cb);
  std::mt19937 rng(1);
  auto look = [&](const char* d, int count) {
    struct stat st {};
    return measure(*img.s, n, [&](int) {
      fs_getattr(r, (std::string(d) + "/f" + std::to_string(rng() % count)).c_str(), &st);
    });
  };
  cost ls = look("/small", 100), lb = look("/big", big);
  row("dir lookup", "in 100 entries", ls, ("in " + std::to_string(big) + " entries").c_str(), lb);
}

void rand_rows(const std::string& dir, int places) {
  image img(dir, "rand.z5", uint64_t(64) << 30, 1 << 16);
  replica r = img.view();
  fs_create(r, "/small", 0644);
  fs_create(r, "/big", 0644);
  std::vector<char> buf(4096, 'r');
  const uint64_t small_size = uint64_t(64) << 20, big_size = uint64_t(16) << 30;
  for (uint64_t at = 0; at < small_size; at += buf.size())
    fs_write(r, "/small", buf.data(), uint32_t(buf.size()), int64_t(at));
  std::mt19937_64 rng(2);
  for (int i = 0; i < places; i++)
    fs_write(r, "/big", buf.data(), uint32_t(buf.size()), int64_t(rng() % (big_size / 4096) * 4096));
  fs_write(r, "/big", buf.data(), 1, int64_t(big_size - 1));
  const int n = 5000;
  auto rw = [&](const char* f, uint64_t size, bool write) {
    return measure(*img.s, n, [&](int) {
      int64_t at = int64_t(rng() % (size / 4096) * 4096);
      if (write) fs_write(r, f, buf.data(), uint32_t(buf.size()), at);
      else fs_read(r, f, buf.data(), uint32_t(buf.size()), at);
    });
  };
  row("random 4K read", "in 64 MiB", rw("/small", small_size, false), "in 16 GiB sparse", rw("/big", big_size, false));
  row("random 4K write", "in 64 MiB", rw("/small", small_size, true), "in 16 GiB sparse", rw("/big", big_size, true));
}

void alloc_rows(const std::string& dir) {
  const uint64_t bytes = uint64_t(16) << 30;
  image empty(dir, "empty.z5", bytes, 1 << 16), full(dir, "full.z5", bytes, 1 << 16);
  // 90% of the blocks taken, then a third of them released at random, then taken again to 90%:
  // the free blocks lie scattered over every group.
  large_store& f = *full.s;
  uint64_t target = f.blocks.count * 9 / 10;
  std::vector<int64_t> taken;
  taken.reserve(target);
  for (uint64_t i = 0; i < target; i++) taken.push_back(large_alloc_block(f));
  std::mt19937_64 rng(3);
  for (size_t i = 0; i < taken.size(); i++)
    if (rng() % 3 == 0) {
      large_free_block(f, uint64_t(taken[i]));
      taken[i] = -1;
    }
  large_sync(f);
  while (f.blocks.used_total < target) large_alloc_block(f);
  large_sync(f);
  f.released.clear();
  auto churn = [&](large_store& s) {
    std::vector<int64_t> got;
    return measure(s, 20000, [&](int i) {
      got.push_back(large_alloc_block(s));
      if (i % 2) {
        large_free_block(s, uint64_t(got[got.size() / 2]));
        got.erase(got.begin() + long(got.size() / 2));
      }
      if (i % 64 == 63) {
        large_sync(s);
      }
    });
  };
  cost ce = churn(*empty.s), cf = churn(f);
  char used[64];
  snprintf(used, sizeof used, "%.0f%% full, fragmented", 100.0 * double(f.blocks.used_total) / double(f.blocks.count));
  row("alloc and release", "empty 16 GiB", ce, used, cf);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: large_costs DIR [--quick]\n");
    return 2;
  }
  bool quick = argc > 2 && std::string(argv[2]) == "--quick";
  std::string dir = argv[1];
  dir_rows(dir, quick ? 10000 : 100000);
  rand_rows(dir, quick ? 10000 : 100000);
  alloc_rows(dir);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  printf("peak memory of this process: %ld KiB\n", ru.ru_maxrss);
  return 0;
}
