// Content and attribute changes on one replica: write, truncate, fallocate, chmod, chown.
#include "ops/ops.h"
#include "ops/format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "dir/dir.h"
#include "file/file.h"
#include "ops/internal.h"
#include "resolv/resolv.h"

using namespace ops_internal;

// Content and attribute changes.

int small_write(const replica& r, const char* path, const char* buf, uint32_t len, int64_t offset) {
  return guarded(r, [&] {
    int err = 0;
    inode_rec* rec = resolve_rec(r, path, -EIO, &err);
    if (!rec) return err;
    // A negative offset names no byte of any content: an invalid argument, not damage.
    if (offset < 0) return -EINVAL;
    if (len > uint32_t(INT_MAX)) return -EINVAL;  // the count must fit the answer
    // A size the record cannot hold is too large, whatever the free space; the whole write is
    // refused (not cut short at the limit) and nothing changes.
    if (uint64_t(offset) + len > size_max) return -EFBIG;
    if (mode_is_special(rec->mode)) return -EINVAL;  // no content to write
    file_ref f = ref_of(*rec);
    int64_t got = file_write(*r.blocks, f, offset, len, reinterpret_cast<const uint8_t*>(buf));
    // A failed write took nothing: the record keeps its size and times.
    if (got == file_nospace) return -ENOSPC;
    if (got != int64_t(len)) return -EIO;
    rec->size = f.size;
    uint32_t now = ops_now();
    if (got > 0) rec->mtime = now;
    rec->ctime = now;
    return int(got);
  });
}

int small_truncate(const replica& r, const char* path, int64_t size, int32_t* ino) {
  return guarded(r, [&] {
    int err = 0;
    inode_rec* rec = resolve_rec(r, path, -EIO, &err, ino);
    if (!rec) return err;
    if (size < 0) return -EINVAL;
    if (uint64_t(size) > size_max) return -EFBIG;  // nothing changes
    if (mode_is_special(rec->mode)) return -EINVAL;  // no content to truncate
    file_ref f = ref_of(*rec);
    uint32_t old = rec->size;
    int done = file_truncate(*r.blocks, f, size);
    // A growth that failed took nothing and changes nothing.  A shrink that met a damaged chain
    // released positions: the record then takes the size that covers none of them.
    if (done == 1 || f.size != old) {
      rec->size = f.size;
      rec->mtime = rec->ctime = ops_now();
    }
    if (done == 1) return 0;
    return done == int(file_nospace) ? -ENOSPC : -EIO;
  });
}

int small_fallocate(const replica& r, const char* path, int mode, int64_t offset, int64_t length,
                 int32_t* ino) {
  return guarded(r, [&] {
    int err = 0;
    inode_rec* rec = resolve_rec(r, path, -EIO, &err, ino);
    if (!rec) return err;
    // Every byte within a size has its block in this format: there is nothing to reserve
    // without growing, nor a way to hold blocks past the size or to give some back.
    if (mode != 0) return -EOPNOTSUPP;
    if (offset < 0 || length <= 0) return -EINVAL;
    if (type_of(*rec) == mode_dir) return -EISDIR;
    if (type_of(*rec) != mode_reg) return -ENODEV;  // as the kernel answers for other files
    // A size the record cannot hold is too large, whatever the free space: nothing changes.
    if (length > int64_t(size_max) || offset > int64_t(size_max) - length) return -EFBIG;
    uint32_t end = uint32_t(offset + length);
    if (end > rec->size) {
      // Past the end: a growing truncate, all or nothing.
      file_ref f = ref_of(*rec);
      int done = file_truncate(*r.blocks, f, end);
      if (done != 1) return done == int(file_nospace) ? -ENOSPC : -EIO;
      rec->size = f.size;
    }
    // Linux filesystems move both times at every fallocate that succeeds, within the size too.
    rec->mtime = rec->ctime = ops_now();
    return 0;
  });
}

int small_chmod(const replica& r, const char* path, mode_t mode) {
  return guarded(r, [&] {
    int err = 0;
    inode_rec* rec = resolve_rec(r, path, -EIO, &err);
    if (!rec) return err;
    // A mode that would make a file with content a special file, or the reverse, would have
    // its chain (or its device number) misread: refused.  The kernel always passes the type
    // the inode has.
    if (mode_is_special(uint32_t(mode)) != mode_is_special(rec->mode)) return -EINVAL;
    rec->mode = uint32_t(mode);  // the whole word, type bits included
    rec->ctime = ops_now();
    return 0;
  });
}

int small_chown(const replica& r, const char* path, uid_t uid, gid_t gid) {
  return guarded(r, [&] {
    int err = 0;
    inode_rec* rec = resolve_rec(r, path, -EIO, &err);
    if (!rec) return err;
    // All ones is how chown and chgrp say "leave this one as it is".
    if (uid != uid_t(-1)) rec->uid = uint32_t(uid);
    if (gid != gid_t(-1)) rec->gid = uint32_t(gid);
    rec->ctime = ops_now();
    return 0;
  });
}

int small_touch_atime(const replica& r, const char* path, uint32_t t) {
  return guarded(r, [&] {
    int err = 0;
    inode_rec* rec = resolve_rec(r, path, -ENOENT, &err);
    if (!rec) return err;
    rec->atime = t;
    return 0;
  });
}
