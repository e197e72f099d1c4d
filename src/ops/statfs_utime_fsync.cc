// Time setting, free space and durable flushes.
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "ops/ops.h"
#include "resolv/resolv.h"

namespace {
std::atomic<unsigned long> flushes{0};  // both replicas flush at once
}

int fs_utime(const replica& r, const char* path, const struct utimbuf* times) {
  int32_t n = resolv(*r.blocks, *r.inodes, path);
  if (n == resolv_nomem) return -ENOMEM;
  inode_rec* rec = n < 0 ? nullptr : inode_get(*r.inodes, n);
  if (!rec) return -EIO;
  uint32_t now = ops_now();
  rec->atime = times ? uint32_t(times->actime) : now;
  rec->mtime = times ? uint32_t(times->modtime) : now;
  rec->ctime = now;
  return 0;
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
  // Directory entries take names of any length; the kernel's FUSE client takes up to 1024 bytes.
  st->f_namemax = 1024;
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
