// The table of one image format's operations: ops.h's fs_* functions give every call to the
// table of the format of the replica's store, so that the callers (the mirror, the tests)
// never ask which format they serve.  The seed's format (versions 1 and 2) is served by
// queries.cc, names.cc, content.cc and statfs_utime_fsync.cc (small_ops), the large format
// (version 3) by large_ops.cc (large_ops).
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ops/ops.h"

// Lets two image formats serve the same calls through one set of function pointers. A caller uses
// an fs_* function, which picks small_ops or large_ops by the replica and calls the matching entry
// with its arguments unchanged. The table holds no state: each entry gets the replica it works on
// as its first argument. The tables are filled by position, so a new operation has to be added at
// the same place here and in both tables.
struct replica_format {
  int (*getattr)(const replica&, const char*, struct stat*);
  // The number is handed out through the pointer, while the return value is kept for the error
  // code.
  int (*inode_of)(const replica&, const char*, int32_t*);
  // Takes an inode number, not a path, so it can be asked without resolving a name again.
  std::optional<uint64_t> (*inode_size)(const replica&, int32_t);
  int (*readlink)(const replica&, const char*, char*, size_t);
  int (*open)(const replica&, const char*, int32_t*);
  // The length is unsigned but the result is an int, which has to hold both a byte count and a
  // negative error.
  int (*read)(const replica&, const char*, char*, uint32_t, int64_t);
  int (*opendir)(const replica&, const char*);
  int (*readdir)(const replica&, const char*, void*, dir_filler);
  int (*create)(const replica&, const char*, mode_t, int32_t*);
  int (*mkdir)(const replica&, const char*, mode_t);
  int (*symlink)(const replica&, const char*, const char*);
  int (*mknod)(const replica&, const char*, mode_t, dev_t);
  int (*link)(const replica&, const char*, const char*);
  int (*unlink)(const replica&, const char*);
  // The rules are passed by value, so the entry works on its own copy.
  int (*rename)(const replica&, const char*, const char*, rename_rules);
  int (*rmdir)(const replica&, const char*);
  int (*write)(const replica&, const char*, const char*, uint32_t, int64_t);
  int (*truncate)(const replica&, const char*, int64_t, int32_t*);
  // The three integers are mode, offset and length in that order; the last two share a type, so
  // the compiler will not notice them swapped.
  int (*fallocate)(const replica&, const char*, int, int64_t, int64_t, int32_t*);
  int (*chmod)(const replica&, const char*, mode_t);
  int (*chown)(const replica&, const char*, uid_t, gid_t);
  int (*touch_atime)(const replica&, const char*, uint32_t);
  // The pointer leads to two timespec values; the declarations written with tv[2] have this same
  // type, since an array parameter is a pointer.
  int (*utimens)(const replica&, const char*, const struct timespec*);
  int (*statfs)(const replica&, struct statvfs*);
  int (*fsync)(const replica&);
  // The value comes with an explicit size, so it need not end in a zero byte and may contain some.
  int (*setxattr)(const replica&, const char*, const char*, const char*, size_t, int);
  int (*getxattr)(const replica&, const char*, const char*, char*, size_t);
  int (*listxattr)(const replica&, const char*, char*, size_t);
  int (*removexattr)(const replica&, const char*, const char*);
};

// A const object at namespace scope is local to its source file by default; this extern
// declaration, seen before the definition, is what lets other files link to the table.
extern const replica_format small_ops;
// The seed format's operations, as ops.h describes them (its table's entries).
int small_getattr(const replica& r, const char* path, struct stat* st);
int small_inode_of(const replica& r, const char* path, int32_t* ino);
std::optional<uint64_t> small_inode_size(const replica& r, int32_t n);
int small_readlink(const replica& r, const char* path, char* buf, size_t size);
int small_open(const replica& r, const char* path, int32_t* ino);
int small_read(const replica& r, const char* path, char* buf, uint32_t len, int64_t offset);
int small_opendir(const replica& r, const char* path);
int small_readdir(const replica& r, const char* path, void* buf, dir_filler filler);
int small_create(const replica& r, const char* path, mode_t mode, int32_t* ino);
int small_mkdir(const replica& r, const char* path, mode_t mode);
int small_symlink(const replica& r, const char* target, const char* path);
int small_mknod(const replica& r, const char* path, mode_t mode, dev_t rdev);
int small_link(const replica& r, const char* from, const char* to);
int small_unlink(const replica& r, const char* path);
int small_rename(const replica& r, const char* from, const char* to, rename_rules rules);
int small_rmdir(const replica& r, const char* path);
// Returns the number of bytes written or a negative errno. A write that would pass the size limit
// is refused whole with -EFBIG, not cut short.
int small_write(const replica& r, const char* path, const char* buf, uint32_t len, int64_t offset);
// A negative size gives -EINVAL and one above the record's limit -EFBIG, both before anything
// changes.
int small_truncate(const replica& r, const char* path, int64_t size, int32_t* ino);
// Only mode 0 is accepted, and only for regular files: a directory gives -EISDIR, other types
// -ENODEV.
int small_fallocate(const replica& r, const char* path, int mode, int64_t offset, int64_t length,
                    int32_t* ino);
int small_chmod(const replica& r, const char* path, mode_t mode);
int small_chown(const replica& r, const char* path, uid_t uid, gid_t gid);
// Sets the access time alone; the change time stays, unlike with small_chmod and small_chown.
int small_touch_atime(const replica& r, const char* path, uint32_t t);
int small_utimens(const replica& r, const char* path, const struct timespec tv[2]);
int small_statfs(const replica& r, struct statvfs* st);
int small_fsync(const replica& r);
// Needs entries for the attribute calls too: fs_* calls through the table without testing for
// null.
extern const replica_format large_ops;
