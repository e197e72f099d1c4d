// Operations on one replica: each FUSE operation carried out against a single replica.
// Every operation resolves its path afresh and gives 0 (read and write: the byte count) on
// success and a negated errno on failure.  Not thread-safe on one replica: one operation at a
// time on each; two replicas may be worked on by two threads at once.
// Queries are in queries.cc, name operations in names.cc, content and attribute changes in
// content.cc; what they share (the frame and the rules below) in ops.cc and ops/internal.h.
//
// The rules every operation's answers follow:
//   -5  (EIO) is the answer the mirror takes to the other replica: a query answered -5 is
//       asked of the other image, and a change that only this image answered -5 has the other
//       image copied over this one.  An operation answers -5 for damage (a record, chain or
//       directory of this image that does not read back whole, a root not in use) and for an
//       image file that failed (op_end); but also, so that the other image is asked, where a
//       name is missing, names an inode not in use or has a regular file in its path, for the
//       operations the kernel sends only for a name it has just looked up: readlink, read,
//       opendir, write, truncate, chmod, chown, link (its source), unlink, rmdir, the plain
//       rename (its link and unlink) and mkdir (its parent).  Their -5 is no proof of damage:
//       both images answer -5 for a name neither holds.
//   -2  (ENOENT) and -20 (ENOTDIR, a regular file in the path) are the answers to a missing
//       name of getattr, open, readdir (-2 for both), create, symlink, mknod, utimens,
//       touch_atime (-2 for both) and the posix rename; link answers -20 for a missing parent.
//   -36 (ENAMETOOLONG) is every operation's answer where a component of its path that no
//       entry holds is longer than name_max, as a Linux filesystem's look-up answers it (the
//       -5 and -2 above are for shorter names).
//   -12 (ENOMEM) when memory runs out anywhere.
//   A new name is checked before anything is read: -17 (EEXIST) for the root itself, -22
//       (EINVAL) for "", "." and "..", -36 (ENAMETOOLONG) for more than name_max bytes.
//   -28 (ENOSPC) when no inode or no block is free for what a new name needs.
//   When the parent directory cannot take the new entry (its content could not be saved),
//       create answers -12, mkdir, symlink, mknod and link -5, the posix rename -28 when the
//       block area is full and -5 otherwise.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>

#include "block/block.h"
#include "inode/inode.h"
#include "resolv/resolv.h"

// Takes one directory entry for fs_readdir: FUSE's fuse_fill_dir_t without its flags (the
// FUSE table adapts it), so that this layer needs no FUSE header.
using dir_filler = int (*)(void* buf, const char* name, const struct stat* st, off_t off);

// name_max, the longest new name an entry takes, comes with the resolution (resolv/resolv.h).
// The largest size an inode record holds: a size of 2^32 bytes or more answers EFBIG.
constexpr uint64_t size_max = UINT32_MAX;

// One request's frame on one replica: what the mirror hands the request's operation, and what
// the operation hands back.  The mirror builds one for each replica and request
// (mirror/dispatch.cc); an operation called without one (tests, the checks of the disputed
// set) assumes nothing and raises nothing.
struct op_frame {
  // What the request may assume; each is taken by the first op_begin.
  std::optional<struct stat> status;  // the file's status read for this request, before
                                      // anything wrote the file: op_begin reads none
  bool unchanged = false;  // a lease vouches that nobody else opened or cut the file since
                           // its status was last read: op_begin reads no status, keeps the table
  // The caller reads the file's status itself after every request that wrote it and hands it
  // to the inode table (op_note_status): op_end leaves that read to it.
  bool status_noted_by_caller = false;
  // The generation raise that rides in the operation's last write (block_sync_with_head's):
  // made when raise is set, the answer is not -5, the file did not fail, the answer is
  // raise_only_if when that holds one, and, with raise_needs_write, the operation wrote
  // something (a query that set an access time).  With raise set, the header's mark is set
  // before the operation's first other write (block/header.h); the raise clears it.
  bool raise = false;
  std::optional<int> raise_only_if;
  bool raise_needs_write = false;
  // What happened: whether the raise was made, and whether the mark is still to be set before
  // a later write of the same request's operation (one mark a request).
  bool raised = false;
  bool mark_pending = false;
};

struct large_store;  // block/large_store.h

// One replica's open store: the seed's format (versions 1 and 2: blocks and inodes) or the
// large format (version 3: large, the other two null).  The operations below serve both, each
// through the table of its format (ops/format.h).
struct replica {
  block_handle* blocks;
  inode_table* inodes;
  large_store* large = nullptr;
  op_frame* frame = nullptr;  // the request's frame on this replica, or none
};

// What every operation on a replica runs around its work: op_begin reads the inode table
// afresh (0 when it cannot be read: the image's file failed, file_errno is set); op_end writes
// the changes to the image file and gives the answer, or -5 when the image's file failed
// (a write failed, or a read met the end of a file cut shorter).  Both read and write the
// replica's frame when it has one.
int op_begin(const replica& r);
int op_end(const replica& r, int answer);
// For a caller whose frames set status_noted_by_caller: the image file's status read after
// its last write of the request, when every write since the operation began was its own or
// the operation's.  The next operation then keeps the inode table as it is.
void op_note_status(const replica& r, const struct stat& st);

// The request context every operation reads: "now" and the caller's identity for new inodes.
// The mirror sets it once per request, so that both replicas record the same times; when none
// is set, operations read the system clock and the process's real user and group.
struct ops_context {
  uint32_t now;
  uid_t uid;
  gid_t gid;
  // Counts the access times that queries change (setting the time a record already holds
  // changes nothing and is not counted); none when null.  The mirror points it into its pair.
  unsigned long* atime_changes = nullptr;
  uint32_t now_nsec = 0;  // the nanoseconds of now, for the formats that keep them
};
// The context is the calling thread's own: the serving thread's for a request, a worker's for
// the step of that request it carries out on its image.
void ops_set_context(std::optional<ops_context> c);
// Sets the calling thread's context without counting a request (a worker carrying out a step
// of a request already counted), and the calling thread's context as it stands.
void ops_use_context(std::optional<ops_context> c);
std::optional<ops_context> ops_context_now();
// Counts one access time that a query changed (the context's atime_changes), so that the mirror
// sets it on the other image too (fs_touch_atime).
void ops_atime_changed();
// How many request contexts were set in this process: the requests the mirror has served.
unsigned long ops_requests();
uint32_t ops_now();
// Now with its nanoseconds: the context's, or the system clock's when none is set.
struct timespec ops_now_ts();
uid_t ops_uid();
gid_t ops_gid();

// The stat record of inode n, or none when n is not in use.
std::optional<struct stat> inode_stat(inode_table& t, int32_t n);

// The inode a path names, without touching anything: 0 with *ino, or the answer getattr gives
// for it (-2, -20, -36, -5, -12).
int fs_inode_of(const replica& r, const char* path, int32_t* ino);
// The size of inode n when it is in use, none when it is not (from the table as the last
// operation left it).
std::optional<uint64_t> fs_inode_size(const replica& r, int32_t n);

// Queries.  readlink, read and readdir set the access time (counted in the context's atime_changes).
int fs_getattr(const replica& r, const char* path, struct stat* st);
// The target, zero-terminated and cut to size; -22 for what is not a symbolic link.
int fs_readlink(const replica& r, const char* path, char* buf, size_t size);
// fs_open, fs_create and fs_truncate give the file's inode in *ino when ino is not null.
// open: -21 (EISDIR) for anything but a regular file, -12 for a name whose inode is not in use.
int fs_open(const replica& r, const char* path, int32_t* ino = nullptr);
// The count read (0 at or past the end); -22 for a negative offset or a special file.
int fs_read(const replica& r, const char* path, char* buf, uint32_t len, int64_t offset);
// -20 for what is not a directory.
int fs_opendir(const replica& r, const char* path);
// Offers ".", ".." and every entry to filler in one call.
int fs_readdir(const replica& r, const char* path, void* buf, dir_filler filler);

// Name operations.  An existing name answers -17, but for create (below) and the posix rename.
// create: an existing name is kept as it is and answers 0, or -17 when mode asks for owner
// write permission; -22 for a special file's mode (fs_mknod makes those).
int fs_create(const replica& r, const char* path, mode_t mode, int32_t* ino = nullptr);
int fs_mkdir(const replica& r, const char* path, mode_t mode);
int fs_symlink(const replica& r, const char* target, const char* path);
// FIFOs, sockets and device nodes (the type in mode; rdev, a device's number, in the kernel's
// 32-bit encoding), and regular files as create makes them.  0, -17 for an existing name,
// -1 for a directory, -22 for an unknown type, or create's answers.
int fs_mknod(const replica& r, const char* path, mode_t mode, dev_t rdev);
// link: -1 (EPERM) for a directory.  unlink: -21 for a directory.
int fs_link(const replica& r, const char* from, const char* to);
int fs_unlink(const replica& r, const char* path);
// How rename treats an existing target and directories, chosen per mount.
//   no_replace: link then unlink; an existing target is not replaced (-17) and a directory is
//               not moved (-1).
//   posix:      as rename(2) on Linux: a file or link replaces a file or link, a directory
//               moves and replaces an empty directory; see fs_rename_posix in ops.cc.
enum class rename_rules { no_replace, posix };
int fs_rename(const replica& r, const char* from, const char* to,
              rename_rules rules = rename_rules::no_replace);
// -16 (EBUSY) for the root, -39 (ENOTEMPTY) for a directory with entries.
int fs_rmdir(const replica& r, const char* path);
int32_t make_link_inode(const replica& r, const uint8_t* content, uint32_t len);  // inode or -1

// Content and attribute changes.
// write and truncate: -22 for a negative offset or size and for a special file, -27 (EFBIG)
// for an end past size_max (nothing changes), -28 when the blocks run out (nothing changes).
int fs_write(const replica& r, const char* path, const char* buf, uint32_t len, int64_t offset);
int fs_truncate(const replica& r, const char* path, int64_t size, int32_t* ino = nullptr);
// fallocate(2) with mode 0 (the only mode this format can carry out): a range ending past the
// size grows the file as a truncate to its end does; one within the size has its blocks
// already.  Either moves the modification and change times, as on Linux filesystems.  -95
// (EOPNOTSUPP) for any other mode (keeping the size, punching holes, zeroing, ...), -22 for a
// negative offset or a length not above 0, -21 for a directory, -19 (ENODEV) for a special
// file or link, -27 for an end past size_max, -28 when the blocks run out; nothing changes on
// any of them.  The file's inode in *ino when ino is not null.
int fs_fallocate(const replica& r, const char* path, int mode, int64_t offset, int64_t length,
                 int32_t* ino = nullptr);
// The whole mode word; -22 for a mode that would turn a file with content into a special file
// or the reverse.
int fs_chmod(const replica& r, const char* path, mode_t mode);
int fs_chown(const replica& r, const char* path, uid_t uid, gid_t gid);

// Sets the access time of what the path names to t, as a query on the other replica did, so
// that both images stay byte for byte alike.  0 or a negated errno.
int fs_touch_atime(const replica& r, const char* path, uint32_t t);

// Everyday tools' needs.
// Sets the access time from tv[0] and the modification time from tv[1] as utimensat(2) does:
// each is a time, UTIME_NOW (the request's now) or UTIME_OMIT (left as it is); a null tv sets
// both to now.  Whole seconds are stored (nanoseconds are dropped), a time before 1970 is
// stored as 0 and one past 2106 as the last second the format holds, as Linux filesystems
// clamp to their range.  The change time becomes now whenever either time is set; with both
// omitted nothing changes.  0, -2, -20, -22 (a nanosecond field out of range), -12 or -5.
int fs_utimens(const replica& r, const char* path, const struct timespec tv[2]);
// Free space and inodes: 512-byte blocks, the block area's capacity less the reserved block.
int fs_statfs(const replica& r, struct statvfs* st);
// Flushes the replica's image file to the disk, when anything was written to it since its last
// flush (fdatasync when its length did not change since, fsync otherwise).  0 or -5 (with
// file_errno set).  Touches nothing but its replica: two replicas may flush at the same time.
int fs_fsync(const replica& r);
// Extended attributes, as setxattr(2) and its kin answer: the large format keeps the user.,
// trusted. and security. namespaces (user. on regular files and directories only) and refuses
// every other name, POSIX ACLs among them, with -95 (EOPNOTSUPP); the seed's format keeps none
// (-95 for every call).  get and list give the length, or -34 (ERANGE) for a buffer too small
// (size 0 asks for the length); -61 (ENODATA) for an absent name; set: -17 with XATTR_CREATE,
// -61 with XATTR_REPLACE, -28 when the file's attributes would pass what its format holds.
int fs_setxattr(const replica& r, const char* path, const char* name, const char* value,
                size_t size, int flags);
int fs_getxattr(const replica& r, const char* path, const char* name, char* buf, size_t size);
int fs_listxattr(const replica& r, const char* path, char* buf, size_t size);
int fs_removexattr(const replica& r, const char* path, const char* name);

// How many replica flushes fs_fsync has completed in this process.
unsigned long fsyncs_done();
// Runs there on the long-lived flusher thread and here on the calling thread at the same time,
// and returns when both have ended (both run here, one after the other, when the thread cannot
// be started).
void run_beside(const std::function<void()>& there, const std::function<void()>& here);
