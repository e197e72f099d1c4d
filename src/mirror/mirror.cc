#include "mirror/mirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "mirror/kept_pages.h"

namespace {

unsigned long copies = 0;
copy_progress_fn copy_progress = nullptr;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Writes all n bytes, going on after a short write.
bool write_all(int fd, const uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    buf += w;
    n -= size_t(w);
  }
  return true;
}

// The copy through a buffer, from both files' current positions on; done counts the bytes
// copied of total.
int copy_by_buffer(int dst, int src, uint64_t& done, uint64_t total) {
  static uint8_t buf[1 << 20];
  while (true) {
    ssize_t n = read(src, buf, sizeof buf);
    if (n == 0) return 1;
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("[fix] read");
      return 0;
    }
    if (!write_all(dst, buf, size_t(n))) {
      perror("[fix] write");
      return 0;
    }
    done += uint64_t(n);
    if (copy_progress) copy_progress(done, total);
  }
}

}  // namespace

int fix(int dst, int src) {
  if (ftruncate(dst, 0) != 0) {
    perror("[fix] ftruncate");
    return 0;
  }
  lseek(dst, 0, SEEK_SET);
  lseek(src, 0, SEEK_SET);
  struct stat st {};
  uint64_t total = fstat(src, &st) == 0 ? uint64_t(st.st_size) : 0, done = 0;
  // Pieces small enough for progress to move when it is shown.
  size_t piece = copy_progress ? size_t(16) << 20 : size_t(1) << 30;
  // The kernel copies between the files without passing the bytes through this process; where
  // it cannot (other filesystems, old kernels), or on any error, the buffered copy carries on
  // from where it stopped and reports what failed.
  while (true) {
    ssize_t n = copy_file_range(src, nullptr, dst, nullptr, piece, 0);
    if (n == 0) return 1;
    if (n < 0) break;
    done += uint64_t(n);
    if (copy_progress) copy_progress(done, total);
  }
  return copy_by_buffer(dst, src, done, total);
}

void set_copy_progress(copy_progress_fn f) { copy_progress = f; }

unsigned long copies_made() { return copies; }

int fix_replica(replica_pair& p, int dst, int src, bool counted) {
  replica_entry& d = p.r[dst];
  replica_entry& s = p.r[src];
  if (!d.up || !s.up || !s.in_service) return 0;
  if (counted) copies++;
  kept_images_changed();
  int ok = fix(d.fd, s.fd);
  // The destination's store learns the new length; a replica whose copy failed part-way is
  // out of service (nothing may touch its mappings past the end of its file) until a later
  // copy onto it succeeds.
  if (!block_refresh(*d.blocks->store)) ok = 0;
  d.in_service = ok != 0;
  return ok;
}

void sync_times(replica_pair& p) {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {{0, UTIME_OMIT}, now};
  for (replica_entry& e : p.r) {
    if (!e.in_service) continue;
    futimens(e.fd, times);
    struct stat st {};
    if (fstat(e.fd, &st) == 0) e.seen_ctime = st.st_ctim;
  }
}

// Notices an image file changed by anyone but this process since it last left it (its change
// time moved): the store learns the file's length afresh and drops what it remembered about
// chains.  A file too short to hold the inode table is taken out of service, to be repaired
// by the next comparison.
void check_external(replica_pair& p, struct stat st[2], bool ok[2]) {
  for (int i = 0; i < 2; i++) {
    replica_entry& e = p.r[i];
    ok[i] = e.up && fstat(e.fd, &st[i]) == 0;
    if (!ok[i] || !e.in_service || same_time(st[i].st_ctim, e.seen_ctime)) continue;
    e.seen_ctime = st[i].st_ctim;
    kept_images_changed();
    if (!block_refresh(*e.blocks->store) || st[i].st_size < int64_t(inode_table_bytes))
      e.in_service = false;
  }
}

void test(replica_pair& p) {
  struct stat st[2];
  bool ok[2];
  check_external(p, st, ok);
  if (!p.r[0].up || !p.r[1].up) return;  // a replica that is not up takes no part
  if (!ok[0] || !ok[1]) {
    fprintf(stderr, "Could not verify filesystem integrity !");
    perror("[test] fstat");
    return;
  }
  // A replica out of service is brought back by copying the other over it.
  if (!p.r[0].in_service || !p.r[1].in_service) {
    if (p.r[0].in_service) fix_replica(p, 1, 0);
    else if (p.r[1].in_service) fix_replica(p, 0, 1);
    if (p.r[0].in_service && p.r[1].in_service) sync_times(p);
    return;
  }
  // The shorter, then the older, image is overwritten.  After one copy both images hold the
  // same bytes, so a second copy between them would change nothing but a time: it is left out
  // and both times are set alike instead.
  int dst = -1;
  if (st[0].st_size < st[1].st_size) dst = 0;
  else if (st[0].st_size > st[1].st_size) dst = 1;
  else if (st[0].st_mtim.tv_sec < st[1].st_mtim.tv_sec) dst = 0;
  else if (st[0].st_mtim.tv_sec > st[1].st_mtim.tv_sec) dst = 1;
  if (dst < 0) return;
  fix_replica(p, dst, 1 - dst);
  sync_times(p);
}

void check_only(replica_pair& p) {
  struct stat st[2];
  bool ok[2];
  check_external(p, st, ok);
}
