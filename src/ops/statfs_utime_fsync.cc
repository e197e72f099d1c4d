// Time setting, free space and durable flushes.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "ops/ops.h"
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

int fs_utimens(const replica& r, const char* path, const struct timespec tv[2]) {
  static const timespec both_now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  if (!tv) tv = both_now;
  if (!valid_time(tv[0]) || !valid_time(tv[1])) return -EINVAL;
  try {
    int32_t n = resolv(*r.blocks, *r.inodes, path);
    if (n < 0) {
      if (n == resolv_none) return -ENOENT;
      if (n == resolv_file) return -ENOTDIR;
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
}

int fs_statfs(const replica& r, struct statvfs* st) {
  uint64_t used = blocks_in_use(*r.blocks->store);
  uint64_t free_inodes = 0;
  for (int n = 0; n < inode_count; n++) free_inodes += inode_isused(*r.inodes, n) ? 0 : 1;
  *st = {};
  st->f_bsize = block_bytes;
  st->f_frsize = block_bytes;
  st->f_blocks = block_count - 1;
  // Block 0 is reserved and counted in the bitmap: it is not part of the capacity.
  uint64_t in_use = used > 0 ? used - 1 : 0;
  st->f_bfree = st->f_bavail = st->f_blocks - (in_use < st->f_blocks ? in_use : st->f_blocks);
  st->f_files = inode_count;
  st->f_ffree = st->f_favail = free_inodes;
  // New names are taken up to this length (older images may hold longer ones).
  st->f_namemax = name_max;
  return 0;
}

int fs_fsync(const replica& r) {
  // Pages written through the shared mappings are the file's own page-cache pages, marked
  // dirty when first written: on Linux one fsync of the descriptor writes them as it writes
  // those of pwrite, and waits for the disk once (an msync per mapping before it made two more
  // journal commits and disk flushes for nothing).
  if (fsync(r.inodes->fd) != 0) return -EIO;
  flushes++;
  return 0;
}

unsigned long fsyncs_done() { return flushes; }
