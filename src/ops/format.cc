// The operations of ops.h, each given to the table of its replica's format (ops/format.h).
#include "ops/format.h"

#include <cerrno>

namespace {

// The seed's format keeps no extended attributes.
int no_setxattr(const replica&, const char*, const char*, const char*, size_t, int) {
  // The path is not looked up, so a missing file gets this same answer.
  return -EOPNOTSUPP;
}
// A call with size 0, the usual way to ask for a value's length, is refused as well.
int no_getxattr(const replica&, const char*, const char*, char*, size_t) { return -EOPNOTSUPP; }
// An error, not 0, which would claim that the file has an empty list.
int no_listxattr(const replica&, const char*, char*, size_t) { return -EOPNOTSUPP; }
int no_removexattr(const replica&, const char*, const char*) { return -EOPNOTSUPP; }

// Decided anew on each call from the replica alone: one with a large store gets large_ops, any
// other gets small_ops.
const replica_format& format_of(const replica& r) { return r.large ? large_ops : small_ops; }

}  // namespace

// Entries are matched to replica_format by position. Neighbours with equal signatures, such as
// chmod and mkdir or unlink and rmdir, could be swapped without a compile error, and an entry left
// off the end would become a null pointer.
const replica_format small_ops = {
    small_getattr, small_inode_of, small_inode_size, small_readlink,  small_open,
    small_read,    small_opendir,  small_readdir,    small_create,    small_mkdir,
    small_symlink, small_mknod,    small_link,       small_unlink,    small_rename,
    small_rmdir,   small_write,    small_truncate,   small_fallocate, small_chmod,
    small_chown,   small_touch_atime, small_utimens, small_statfs,    small_fsync,
    no_setxattr,   no_getxattr,    no_listxattr,     no_removexattr,
};

int fs_getattr(const replica& r, const char* path, struct stat* st) {
  return format_of(r).getattr(r, path, st);
}
int fs_inode_of(const replica& r, const char* path, int32_t* ino) {
  return format_of(r).inode_of(r, path, ino);
}
// An empty optional is distinct from a size of 0, so callers must test it before using the number.
std::optional<uint64_t> fs_inode_size(const replica& r, int32_t n) {
  return format_of(r).inode_size(r, n);
}
int fs_readlink(const replica& r, const char* path, char* buf, size_t size) {
  return format_of(r).readlink(r, path, buf, size);
}
int fs_open(const replica& r, const char* path, int32_t* ino) {
  return format_of(r).open(r, path, ino);
}
int fs_read(const replica& r, const char* path, char* buf, uint32_t len, int64_t offset) {
  return format_of(r).read(r, path, buf, len, offset);
}
int fs_opendir(const replica& r, const char* path) { return format_of(r).opendir(r, path); }
int fs_readdir(const replica& r, const char* path, void* buf, dir_filler filler) {
  return format_of(r).readdir(r, path, buf, filler);
}
int fs_create(const replica& r, const char* path, mode_t mode, int32_t* ino) {
  return format_of(r).create(r, path, mode, ino);
}
int fs_mkdir(const replica& r, const char* path, mode_t mode) {
  return format_of(r).mkdir(r, path, mode);
}
// Both arguments are plain strings, so a swap would compile: the link's text comes first and the
// new name second, as in symlink(2).
int fs_symlink(const replica& r, const char* target, const char* path) {
  return format_of(r).symlink(r, target, path);
}
int fs_mknod(const replica& r, const char* path, mode_t mode, dev_t rdev) {
  return format_of(r).mknod(r, path, mode, rdev);
}
int fs_link(const replica& r, const char* from, const char* to) {
  return format_of(r).link(r, from, to);
}
int fs_unlink(const replica& r, const char* path) { return format_of(r).unlink(r, path); }
int fs_rename(const replica& r, const char* from, const char* to, rename_rules rules) {
  return format_of(r).rename(r, from, to, rules);
}
int fs_rmdir(const replica& r, const char* path) { return format_of(r).rmdir(r, path); }
// The count comes back as an int, so small_write answers -EINVAL to a len above INT_MAX, for
// example 3000000000.
int fs_write(const replica& r, const char* path, const char* buf, uint32_t len, int64_t offset) {
  return format_of(r).write(r, path, buf, len, offset);
}
// In the small format an error does not prove the size unchanged: a shrink that meets a damaged
// chain can lower it and still return -EIO.
int fs_truncate(const replica& r, const char* path, int64_t size, int32_t* ino) {
  return format_of(r).truncate(r, path, size, ino);
}
// In the small format, offset 100 and length 50 grow a 120-byte file to 150 bytes; a 200-byte file
// keeps its size and only its times move.
int fs_fallocate(const replica& r, const char* path, int mode, int64_t offset, int64_t length,
                 int32_t* ino) {
  return format_of(r).fallocate(r, path, mode, offset, length, ino);
}
// small_chmod stores the whole word, so the caller must pass the type bits along with the
// permissions.
int fs_chmod(const replica& r, const char* path, mode_t mode) {
  return format_of(r).chmod(r, path, mode);
}
// In the small format an id of all ones leaves that owner or group as it is, yet the change time
// still moves.
int fs_chown(const replica& r, const char* path, uid_t uid, gid_t gid) {
  return format_of(r).chown(r, path, uid, gid);
}
int fs_touch_atime(const replica& r, const char* path, uint32_t t) {
  return format_of(r).touch_atime(r, path, t);
}
int fs_utimens(const replica& r, const char* path, const struct timespec tv[2]) {
  return format_of(r).utimens(r, path, tv);
}
int fs_statfs(const replica& r, struct statvfs* st) { return format_of(r).statfs(r, st); }
int fs_fsync(const replica& r) { return format_of(r).fsync(r); }
// The four attribute calls return -EOPNOTSUPP for a replica of the small format.
int fs_setxattr(const replica& r, const char* path, const char* name, const char* value,
                size_t size, int flags) {
  return format_of(r).setxattr(r, path, name, value, size, flags);
}
int fs_getxattr(const replica& r, const char* path, const char* name, char* buf, size_t size) {
  return format_of(r).getxattr(r, path, name, buf, size);
}
int fs_listxattr(const replica& r, const char* path, char* buf, size_t size) {
  return format_of(r).listxattr(r, path, buf, size);
}
int fs_removexattr(const replica& r, const char* path, const char* name) {
  return format_of(r).removexattr(r, path, name);
}
