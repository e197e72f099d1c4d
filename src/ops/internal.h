// What the operations on one replica share (ops.cc defines it): the frame every operation
// runs in and the rules of their answers (ops.h says them).  The operations themselves are
// split by what they do: queries.cc, names.cc (name operations), content.cc (content and
// attribute changes), statfs_utime_fsync.cc (what everyday tools need besides).
#pragma once

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "dir/dir.h"
#include "file/file.h"
#include "ops/ops.h"

namespace ops_internal {

// Runs an operation body on replica r between op_begin and op_end; memory running out
// anywhere inside answers -12.
template <class F>
int guarded(const replica& r, F&& body) {
  if (!op_begin(r)) return -EIO;
  int a;
  try {
    a = body();
  } catch (const std::bad_alloc&) {
    a = -ENOMEM;
  }
  return op_end(r, a);
}

// The answer for a failed resolution: the caller's own for an absent name and for a regular
// file in the way, -36 (ENAMETOOLONG) for an absent name longer than name_max, -5 for damage,
// -12 for memory.
int resolv_error(int32_t n, int none, int file);
// The record of inode n when it is in use, else null.
inode_rec* used_rec(inode_table& t, int32_t n);
uint32_t type_of(const inode_rec& rec);
// A content handle for one operation.
file_ref ref_of(const inode_rec& rec);

// A request's path split into the parent directory and the last component, each taken from a
// private copy; the path itself is never touched.
struct split_path {
  std::string parent;
  std::string name;
};
split_path split(const char* path);

// 0 when the last component can become a new directory entry; otherwise the answer.
int check_new_name(const std::string& name);
// The answer of a name operation whose parent directory could not be loaded.
int open_error(dir_status why, int otherwise);
// Releases a new inode and its content chain again, after its entry could not be added.
void release_new(const replica& r, int32_t n);

void set_times(inode_rec& rec, uint32_t now);
// A directory that gained or lost an entry: its modification and change times are now.
void entries_changed(directory& d);
// A query's access time, written and counted (the context's atime_changes) only when it changes
// the record.
void touch(inode_rec& rec);

// Resolves a path for the content and attribute changes: the inode's record, or null with the
// answer in *err (`none` for an absent name).  The inode number goes to *ino when not null.
inode_rec* resolve_rec(const replica& r, const char* path, int none, int* err,
                       int32_t* ino = nullptr);

}  // namespace ops_internal
