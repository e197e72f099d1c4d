// Queries on one replica: getattr, readlink, open, read, opendir, readdir.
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

// Queries.

int small_getattr(const replica& r, const char* path, struct stat* st) {
  return guarded(r, [&] {
    int32_t n = resolv(*r.blocks, *r.inodes, path);
    if (n < 0) return resolv_error(n, -ENOENT, -ENOTDIR);
    if (!inode_isused(*r.inodes, n)) {
      fprintf(stderr, "Could not retrieve %d inode for directory %s\n", n, path);
      // Every image holds a root: one not in use is damage, which the other image answers.
      return n == 0 ? -EIO : -ENOENT;
    }
    std::optional<struct stat> s = inode_stat(*r.inodes, n);
    if (!s) return -EIO;
    *st = *s;
    return 0;
  });
}

int small_inode_of(const replica& r, const char* path, int32_t* ino) {
  return guarded(r, [&] {
    int32_t n = resolv(*r.blocks, *r.inodes, path);
    if (n < 0) return resolv_error(n, -ENOENT, -ENOTDIR);
    if (!inode_isused(*r.inodes, n)) return -ENOENT;
    *ino = n;
    return 0;
  });
}

std::optional<uint64_t> small_inode_size(const replica& r, int32_t n) {
  if (!inode_isused(*r.inodes, n)) return std::nullopt;
  const inode_rec* rec = inode_get(*r.inodes, n);
  if (!rec) return std::nullopt;
  return rec->size;
}

int small_readlink(const replica& r, const char* path, char* buf, size_t size) {
  return guarded(r, [&] {
    int32_t n = resolv(*r.blocks, *r.inodes, path);
    if (n < 0) return resolv_error(n, -EIO, -EIO);
    inode_rec* rec = used_rec(*r.inodes, n);
    if (!rec) return -EIO;
    if (type_of(*rec) != mode_lnk) return -EINVAL;
    uint32_t want = size < rec->size ? uint32_t(size) : rec->size;
    uint32_t got = file_read(*r.blocks, ref_of(*rec), 0, want, reinterpret_cast<uint8_t*>(buf));
    if (got < want) return -EIO;  // the chain ends inside the content
    // The stored text carries its zero byte; a text cut to the buffer, or content that lost
    // it, is still handed back zero-terminated.
    if (size > 0) buf[got < size ? got : size - 1] = '\0';
    if (got > 0) touch(*rec);
    return 0;
  });
}

int small_open(const replica& r, const char* path, int32_t* ino) {
  return guarded(r, [&] {
    int32_t n = resolv(*r.blocks, *r.inodes, path);
    if (n < 0) return resolv_error(n, -ENOENT, -ENOTDIR);
    if (ino) *ino = n;
    const inode_rec* rec = used_rec(*r.inodes, n);
    if (!rec) return -ENOMEM;
    return type_of(*rec) == mode_reg ? 0 : -EISDIR;
  });
}

int small_read(const replica& r, const char* path, char* buf, uint32_t len, int64_t offset) {
  return guarded(r, [&] {
    int32_t n = resolv(*r.blocks, *r.inodes, path);
    if (n < 0) return resolv_error(n, -EIO, -EIO);
    inode_rec* rec = used_rec(*r.inodes, n);
    if (!rec) return -EIO;
    // A negative offset names no byte of any content: an invalid argument, not damage.
    if (offset < 0) return -EINVAL;
    if (mode_is_special(rec->mode)) return -EINVAL;  // no content to read
    if (len > uint32_t(INT_MAX)) len = uint32_t(INT_MAX);  // the count must fit the answer
    uint32_t want = 0;
    if (offset < int64_t(rec->size)) {
      uint64_t left = rec->size - uint64_t(offset);
      want = len < left ? len : uint32_t(left);
    }
    uint32_t got = file_read(*r.blocks, ref_of(*rec), offset, len, reinterpret_cast<uint8_t*>(buf));
    if (got < want) return -EIO;  // the chain ends inside the content
    if (got > 0) touch(*rec);
    return int(got);
  });
}

int small_opendir(const replica& r, const char* path) {
  return guarded(r, [&] {
    int32_t n = resolv(*r.blocks, *r.inodes, path);
    if (n < 0) return resolv_error(n, -EIO, -EIO);
    const inode_rec* rec = used_rec(*r.inodes, n);
    if (!rec) return -EIO;
    return type_of(*rec) == mode_dir ? 0 : -ENOTDIR;
  });
}

int small_readdir(const replica& r, const char* path, void* buf, dir_filler filler) {
  return guarded(r, [&] {
    int32_t n = resolv(*r.blocks, *r.inodes, path);
    if (n < 0) return resolv_error(n, -ENOENT, -ENOENT);
    if (!inode_isused(*r.inodes, n)) {
      fprintf(stderr, "Could not retrieve %d inode for directory %s\n", n, path);
      // Every image holds a root: one not in use is damage, which the other image answers.
      return n == 0 ? -EIO : -ENOENT;
    }
    dir_status why = dir_status::ok;
    std::unique_ptr<directory> d = dir_open(*r.blocks, *r.inodes, n, &why);
    if (!d) {
      fprintf(stderr, "Could not retrieve directory %s for inode %d\n", path, n);
      return open_error(why, -ENOENT);
    }
    // The filler's answers are not looked at: every entry is offered in one call.
    std::optional<struct stat> self = inode_stat(*r.inodes, n);
    filler(buf, ".", self ? &*self : nullptr, 0);
    // ".." carries its directory's number too (the root is its own parent); a parent that
    // cannot be resolved is offered without one.
    std::optional<struct stat> up;
    if (n == 0) {
      up = self;
    } else {
      int32_t p = resolv(*r.blocks, *r.inodes, split(path).parent.c_str());
      if (p >= 0) up = inode_stat(*r.inodes, p);
    }
    filler(buf, "..", up ? &*up : nullptr, 0);
    for (const dir_entry& e : d->entries) {
      std::optional<struct stat> s = inode_stat(*r.inodes, e.inodenb);
      filler(buf, e.name.c_str(), s ? &*s : nullptr, 0);
    }
    touch(*d->rec);
    dir_close(std::move(d));
    return 0;
  });
}
