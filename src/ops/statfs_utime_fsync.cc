// Time setting, free space and durable flushes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "ops/ops.h"
#include "ops/format.h"
#include "resolv/resolv.h"

namespace {
std::atomic<unsigned long> flushes{0};  // both replicas flush at once
}

namespace {

uint32_t stored_seconds(time_t t) {
  if (t < 0) return 0;
  if (uint64_t(t) > UINT32_MAX) return UINT32_MAX;
  return uint32_t(t);
}

bool valid_time(const timespec& t) {
  return t.tv_nsec == UTIME_NOW || t.tv_nsec == UTIME_OMIT ||
         (t.tv_nsec >= 0 && t.tv_nsec < 1000000000);
}

}  // namespace

int small_utimens(const replica& r, const char* path, const struct timespec tv[2]) {
  static const timespec both_now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  if (!tv) tv = both_now;
  if (!valid_time(tv[0]) || !valid_time(tv[1])) return -EINVAL;
  if (!op_begin(r)) return -EIO;
  return op_end(r, [&] {
    try {
      int32_t n = resolv(*r.blocks, *r.inodes, path);
      if (n < 0) {
        if (n == resolv_none) return -ENOENT;
        if (n == resolv_file) return -ENOTDIR;
        if (n == resolv_too_long) return -ENAMETOOLONG;
        return n == resolv_nomem ? -ENOMEM : -EIO;
      }
      inode_rec* rec = inode_isused(*r.inodes, n) ? inode_get(*r.inodes, n) : nullptr;
      if (!rec) return -EIO;
      if (tv[0].tv_nsec == UTIME_OMIT && tv[1].tv_nsec == UTIME_OMIT) return 0;
      uint32_t now = ops_now();
      auto value = [&](const timespec& t) {
        return t.tv_nsec == UTIME_NOW ? now : stored_seconds(t.tv_sec);
      };
      if (tv[0].tv_nsec != UTIME_OMIT) rec->atime = value(tv[0]);
      if (tv[1].tv_nsec != UTIME_OMIT) rec->mtime = value(tv[1]);
      rec->ctime = now;
      return 0;
    } catch (const std::bad_alloc&) {
      return -ENOMEM;
    }
  }());
}

int small_statfs(const replica& r, struct statvfs* st) {
  if (!op_begin(r)) return -EIO;
  uint64_t used = blocks_in_use(*r.blocks->store);
  uint64_t free_inodes = 0;
  for (int n = 0; n < inode_count; n++) free_inodes += inode_isused(*r.inodes, n) ? 0 : 1;
  *st = {};
  st->f_bsize = block_bytes;
  st->f_frsize = block_bytes;
  // Block 0 is reserved: it is not part of the capacity.  The checker gives the same count.
  st->f_blocks = block_count - 1;
  st->f_bfree = st->f_bavail = blocks_available(used);
  st->f_files = inode_count;
  st->f_ffree = st->f_favail = free_inodes;
  // New names are taken up to this length (older images may hold longer ones).
  st->f_namemax = name_max;
  return op_end(r, 0);
}

int small_fsync(const replica& r) {
  block_store& s = *r.blocks->store;
  // Nothing was written to the image file since its last flush: nothing to make durable.
  if (!s.unflushed) return 0;
  // Every store goes through the descriptor, so one flush of it makes the image durable (no
  // page is changed through a mapping).  fdatasync leaves out only the file's times when its
  // length is what the last flush made durable.  That is safe: both images are flushed by the
  // same request, so whatever was made durable is in both, and whichever of the two the next
  // start keeps (by what they hold, or by length and time where they differ otherwise) holds
  // it; the times only ever choose between images that both hold every flushed change.
  // The length alone is asked for: a reading of the file's times would make the host give the
  // next write fine-grained ones, and dirty the inode for each.
  struct statx st {};
  bool known = statx(s.fd, "", AT_EMPTY_PATH, STATX_SIZE, &st) == 0 && (st.stx_mask & STATX_SIZE);
  bool same_length = known && int64_t(st.stx_size) == s.flushed_length;
  s.unflushed = false;
  if ((same_length ? fdatasync(s.fd) : fsync(s.fd)) != 0) {
    if (s.file_errno == 0) s.file_errno = errno ? errno : EIO;
    s.unflushed = true;
    return -EIO;
  }
  s.flushed_length = known ? int64_t(st.stx_size) : -1;
  flushes++;
  return 0;
}

unsigned long fsyncs_done() { return flushes; }

namespace {

// The flusher: one thread for the life of the process, started by the first flush that needs
// it, running one job at a time.
struct flusher {
  std::mutex lock;
  std::condition_variable wake, done;
  const std::function<void()>* job = nullptr;
  bool finished = false;
  bool started = false;
  bool failed = false;

  void loop() {
    std::unique_lock<std::mutex> g(lock);
    while (true) {
      wake.wait(g, [&] { return job != nullptr; });
      const std::function<void()>* j = job;
      g.unlock();
      (*j)();
      g.lock();
      job = nullptr;
      finished = true;
      done.notify_all();
    }
  }
};

flusher& the_flusher() {
  static flusher* f = new flusher;  // lives, with its thread, until the process exits
  return *f;
}

std::mutex beside_lock;  // one caller at a time hands the flusher a job

}  // namespace

void run_beside(const std::function<void()>& there, const std::function<void()>& here) {
  std::lock_guard<std::mutex> one(beside_lock);
  flusher& f = the_flusher();
  {
    std::lock_guard<std::mutex> g(f.lock);
    if (!f.started && !f.failed) {
      try {
        std::thread([&f] { f.loop(); }).detach();
        f.started = true;
      } catch (const std::system_error&) {
        f.failed = true;
      }
    }
    if (!f.started) {
      there();
      here();
      return;
    }
    f.finished = false;
    f.job = &there;
  }
  f.wake.notify_one();
  here();
  std::unique_lock<std::mutex> g(f.lock);
  f.done.wait(g, [&] { return f.finished; });
}
