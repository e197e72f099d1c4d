// Time setting, free space and durable flushes.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "ops/ops.h"
#include "resolv/resolv.h"

namespace {
unsigned long flushes = 0;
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
  block_store& s = *r.blocks->store;
  uint64_t used = 0;
  for (uint32_t g = 0; g < group_count; g++) {
    // Groups not yet in the image file are wholly free.
    if (uint64_t(s.area_offset) + uint64_t(group_bytes) * (g + 1) > s.known_length) break;
    const uint8_t* bitmap = s.area_start + uint64_t(group_bytes) * g;
    // A flagged group is not handed out from: all of it counts as in use.
    if (bitmap[0] & 1) {
      used += blocks_per_group;
      continue;
    }
    uint64_t bits = 0;
    for (uint32_t i = 0; i < block_bytes; i += 8) {
      uint64_t w;
      __builtin_memcpy(&w, bitmap + i, 8);
      bits += uint64_t(__builtin_popcountll(w));
    }
    used += bits;  // the flag bit is clear here
  }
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
  block_store& s = *r.blocks->store;
  bool ok = msync(r.inodes->map, inode_table_bytes, MS_SYNC) == 0;
  // Only the part of the mapping the image file covers holds pages.
  size_t covered = s.known_length > s.area_offset ? size_t(s.known_length - s.area_offset) : 0;
  if (covered > 0 && msync(s.area_start - s.page_delta, covered + size_t(s.page_delta), MS_SYNC) != 0)
    ok = false;
  if (fsync(r.inodes->fd) != 0) ok = false;
  if (!ok) return -EIO;
  flushes++;
  return 0;
}

unsigned long fsyncs_done() { return flushes; }
