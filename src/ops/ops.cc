#include "ops/ops.h"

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
#include "resolv/resolv.h"

// Last, so that basename is the POSIX one ("/a/b/" gives b, "/" gives "/") and not the GNU one
// that <cstring> declares.
#include <libgen.h>

namespace {

std::optional<ops_context> current_context;

}  // namespace

int op_begin(const replica& r) {
  block_store& s = *r.blocks->store;
  auto failed = [&](int e) {
    if (s.file_errno == 0) s.file_errno = e ? e : EIO;
    return 0;
  };
  // A file cut shorter than the store knows it has failed: what it held past its end is gone.
  // One lengthened by someone else is learnt afresh.
  struct stat st {};
  if (fstat(s.fd, &st) != 0) return failed(errno);
  uint64_t length = uint64_t(st.st_size) < image_max_bytes ? uint64_t(st.st_size) : image_max_bytes;
  if (length != s.known_length) {
    bool cut = length < s.known_length;
    block_refresh(s);
    if (cut) return failed(EIO);
  }
  // Changes made to the table outside an operation are written first, then the table is read
  // afresh: whatever changed the file since (a whole-image copy, another process) is seen.
  if (inode_sync(*r.inodes) < 0 || !inode_reload(*r.inodes)) return failed(errno);
  return 1;
}

int op_end(const replica& r, int answer) {
  block_store& s = *r.blocks->store;
  // A read through the mapping met the end of a file cut shorter: the operation ran on zeros,
  // so its changes to the table are dropped and the image has failed for this request.
  if (block_fault_taken(s)) {
    block_discard(s);
    inode_reload(*r.inodes);
    return -EIO;
  }
  if (!block_sync(s)) answer = -EIO;
  int w = inode_sync(*r.inodes);
  if (w > 0) s.unflushed = true;
  if (w < 0) {
    if (s.file_errno == 0) s.file_errno = errno ? errno : EIO;
    return -EIO;
  }
  return answer;
}

namespace {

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
// file in the way, -5 for damage, -12 for memory.
int resolv_error(int32_t n, int none, int file) {
  switch (n) {
    case resolv_none:
      return none;
    case resolv_file:
      return file;
    case resolv_nomem:
      return -ENOMEM;
    default:
      return -EIO;
  }
}

// The record of inode n when it is in use, else null.
inode_rec* used_rec(inode_table& t, int32_t n) {
  return inode_isused(t, n) ? inode_get(t, n) : nullptr;
}

uint32_t type_of(const inode_rec& rec) { return rec.mode & mode_type_mask; }

// A content handle for one operation; the record's word is widened by sign extension.
file_ref ref_of(const inode_rec& rec) {
  return file_ref{uint64_t(int64_t(int32_t(rec.faddrblck))), rec.size};
}

// A request's path split into the parent directory and the last component, each taken from a
// private copy; the path itself is never touched.
struct split_path {
  std::string parent;
  std::string name;
};

split_path split(const char* path) {
  std::string a(path), b(path);
  return split_path{dirname(a.data()), basename(b.data())};
}

// 0 when the last component can become a directory entry; otherwise the answer: the root
// itself exists already, ".", ".." and the empty name are not names at all, and a name longer
// than Linux filesystems take (name_max) could not be copied to any of them.  Longer names
// that an image already holds stay reachable: only new names are checked.
int check_new_name(const std::string& name) {
  if (name == "/") return -EEXIST;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return -EINVAL;
  if (name.size() > name_max) return -ENAMETOOLONG;
  return 0;
}

// The answer of a name operation whose parent directory could not be loaded: damage and
// memory are told apart from a parent that is no directory (or not in use).
int open_error(dir_status why, int otherwise) {
  if (why == dir_status::damaged) return -EIO;
  if (why == dir_status::nomem) return -ENOMEM;
  return otherwise;
}

// Releases a new inode and its content chain again, after its entry could not be added.
void release_new(const replica& r, int32_t n) {
  inode_rec* rec = used_rec(*r.inodes, n);
  if (rec && !mode_is_special(rec->mode)) file_free(*r.blocks, ref_of(*rec).faddrblck);
  inode_free(*r.inodes, n);
}

void set_times(inode_rec& rec, uint32_t now) { rec.atime = rec.mtime = rec.ctime = now; }

// A directory that gained or lost an entry: its content changed, and so did its record.  Both
// images take the request's one clock reading, so they stay alike byte for byte.
void entries_changed(directory& d) { d.rec->mtime = d.rec->ctime = ops_now(); }

unsigned long atime_changes = 0;

// A query's access time: written, and counted, only when it changes the record.
void touch(inode_rec& rec) {
  uint32_t now = ops_now();
  if (rec.atime == now) return;
  rec.atime = now;
  atime_changes++;
}

// Resolves a path for the content and attribute changes: the inode's record, or null with the
// answer in *err.  The inode number goes to *ino when ino is not null.
inode_rec* resolve_rec(const replica& r, const char* path, int none, int* err,
                       int32_t* ino = nullptr) {
  int32_t n = resolv(*r.blocks, *r.inodes, path);
  if (n < 0) {
    *err = resolv_error(n, none, none);
    return nullptr;
  }
  if (ino) *ino = n;
  inode_rec* rec = used_rec(*r.inodes, n);
  if (!rec) *err = none;
  return rec;
}

}  // namespace

void ops_set_context(std::optional<ops_context> c) { current_context = c; }

uint32_t ops_now() { return current_context ? current_context->now : uint32_t(time(nullptr)); }
uid_t ops_uid() { return current_context ? current_context->uid : getuid(); }
gid_t ops_gid() { return current_context ? current_context->gid : getgid(); }

std::optional<struct stat> inode_stat(inode_table& t, int32_t n) {
  const inode_rec* rec = used_rec(t, n);
  if (!rec) return std::nullopt;
  struct stat st;
  std::memset(&st, 0, sizeof st);
  // The file's own number, the same for each of its names and across remounts and copies;
  // one more than the inode number, so that the root is 1 and no file is 0.
  st.st_ino = ino_t(n) + 1;
  st.st_mode = mode_t(rec->mode);
  st.st_nlink = nlink_t(rec->nlink);
  st.st_uid = uid_t(rec->uid);
  st.st_gid = gid_t(rec->gid);
  st.st_blksize = block_bytes;
  if (mode_is_special(rec->mode)) {
    // No content: a device's size word holds its number, in the encoding st_rdev takes.
    if (mode_is_device(rec->mode)) st.st_rdev = dev_t(rec->size);
  } else {
    st.st_size = off_t(rec->size);
    // The data blocks and the address blocks that hold them.
    uint32_t s = rec->size / block_bytes;
    st.st_blocks = blkcnt_t(s + s / addr_entries);
  }
  st.st_atim.tv_sec = time_t(rec->atime);
  st.st_mtim.tv_sec = time_t(rec->mtime);
  st.st_ctim.tv_sec = time_t(rec->ctime);
  return st;
}

// Queries.

int fs_getattr(const replica& r, const char* path, struct stat* st) {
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

int fs_readlink(const replica& r, const char* path, char* buf, size_t size) {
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

int fs_open(const replica& r, const char* path, int32_t* ino) {
  return guarded(r, [&] {
    int32_t n = resolv(*r.blocks, *r.inodes, path);
    if (n < 0) return resolv_error(n, -ENOENT, -ENOTDIR);
    if (ino) *ino = n;
    const inode_rec* rec = used_rec(*r.inodes, n);
    if (!rec) return -ENOMEM;
    return type_of(*rec) == mode_reg ? 0 : -EISDIR;
  });
}

int fs_read(const replica& r, const char* path, char* buf, uint32_t len, int64_t offset) {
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

int fs_opendir(const replica& r, const char* path) {
  return guarded(r, [&] {
    int32_t n = resolv(*r.blocks, *r.inodes, path);
    if (n < 0) return resolv_error(n, -EIO, -EIO);
    const inode_rec* rec = used_rec(*r.inodes, n);
    if (!rec) return -EIO;
    return type_of(*rec) == mode_dir ? 0 : -ENOTDIR;
  });
}

int fs_readdir(const replica& r, const char* path, void* buf, dir_filler filler) {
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

// Name operations.  Every name is checked, and every path copied, before anything is taken,
// so that a refused request changes nothing.

// The loaded parent of a new name for create and symlink, or null with *answer set: the name
// cannot be an entry, the parent is absent (-2), a regular file (-20), damaged (-5) or not a
// directory (-2, after "Could not retrieve directory %s").
namespace {

std::unique_ptr<directory> open_new_parent(const replica& r, const char* path,
                                           const split_path& sp, int* answer) {
  if ((*answer = check_new_name(sp.name))) return nullptr;
  int32_t p = resolv(*r.blocks, *r.inodes, sp.parent.c_str());
  if (p < 0) {
    *answer = resolv_error(p, -ENOENT, -ENOTDIR);
    return nullptr;
  }
  dir_status why = dir_status::ok;
  std::unique_ptr<directory> d = dir_open(*r.blocks, *r.inodes, p, &why);
  if (!d) {
    fprintf(stderr, "Could not retrieve directory %s\n", path);
    *answer = open_error(why, -ENOENT);
  }
  return d;
}

}  // namespace

int fs_create(const replica& r, const char* path, mode_t mode, int32_t* ino) {
  return guarded(r, [&] {
    split_path sp = split(path);
    int answer = 0;
    std::unique_ptr<directory> d = open_new_parent(r, path, sp, &answer);
    if (!d) return answer;
    // An existing name keeps its entry and inode; with owner write permission asked for, the
    // caller is told it exists.
    int exists = mode & 0x80 ? -EEXIST : 0;
    if (dir_has(*d, sp.name)) return exists;
    // Special files have no content chain: fs_mknod makes them.
    if (mode_is_special(uint32_t(mode))) return -EINVAL;
    int32_t n = inode_alloc(*r.inodes);
    if (n < 0) return -ENOSPC;
    std::unique_ptr<file_ref> f = file_alloc(*r.blocks);
    inode_rec* rec = inode_get(*r.inodes, n);
    if (!f || !rec) {
      inode_free(*r.inodes, n);
      return -ENOSPC;
    }
    rec->mode = uint32_t(mode);
    rec->nlink = 1;
    rec->uid = uint32_t(ops_uid());
    rec->gid = uint32_t(ops_gid());
    rec->size = 0;
    set_times(*rec, ops_now());
    rec->faddrblck = uint32_t(f->faddrblck);
    int added = dir_add(*d, n, sp.name);
    if (added == 1) {
      entries_changed(*d);
      if (ino) *ino = n;
      return 0;
    }
    release_new(r, n);
    return added < 0 ? exists : -ENOMEM;
  });
}

int fs_mkdir(const replica& r, const char* path, mode_t mode) {
  return guarded(r, [&] {
    split_path sp = split(path);
    if (int e = check_new_name(sp.name)) return e;
    int32_t p = resolv(*r.blocks, *r.inodes, sp.parent.c_str());
    if (p < 0) return resolv_error(p, -EIO, -EIO);
    dir_status why = dir_status::ok;
    std::unique_ptr<directory> d = dir_open(*r.blocks, *r.inodes, p, &why);
    if (!d) return open_error(why, -EIO);
    if (dir_has(*d, sp.name)) return -EEXIST;
    std::unique_ptr<directory> nd = dir_create(*r.blocks, *r.inodes);
    if (!nd) return -ENOSPC;
    int added = dir_add(*d, nd->inodenb, sp.name);
    if (added != 1) {
      release_new(r, nd->inodenb);
      return added < 0 ? -EEXIST : -EIO;
    }
    nd->rec->mode |= uint32_t(mode);
    set_times(*nd->rec, ops_now());
    nd->rec->uid = uint32_t(ops_uid());
    nd->rec->gid = uint32_t(ops_gid());
    d->rec->nlink += 1;
    entries_changed(*d);
    return 0;
  });
}

int32_t make_link_inode(const replica& r, const uint8_t* content, uint32_t len) {
  try {
    int32_t n = inode_alloc(*r.inodes);
    if (n < 0) return -1;
    std::unique_ptr<file_ref> f = file_alloc(*r.blocks);
    inode_rec* rec = inode_get(*r.inodes, n);
    if (!f || !rec) {
      inode_free(*r.inodes, n);
      return -1;
    }
    if (file_write(*r.blocks, *f, 0, len, content) != int64_t(len)) {
      inode_free(*r.inodes, n);
      file_free(*r.blocks, f->faddrblck);
      return -1;
    }
    rec->size = f->size;
    rec->faddrblck = uint32_t(f->faddrblck);
    return n;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int fs_symlink(const replica& r, const char* target, const char* path) {
  return guarded(r, [&] {
    split_path sp = split(path);
    int answer = 0;
    std::unique_ptr<directory> d = open_new_parent(r, path, sp, &answer);
    if (!d) return answer;
    if (dir_has(*d, sp.name)) return -EEXIST;
    // The content is the target text and its zero byte.
    size_t tlen = strlen(target);
    if (tlen >= UINT32_MAX) return -ENOSPC;
    int32_t n = make_link_inode(r, reinterpret_cast<const uint8_t*>(target), uint32_t(tlen + 1));
    if (n < 0) return -ENOSPC;
    inode_rec* rec = inode_get(*r.inodes, n);
    rec->mode = 0xA309;
    rec->nlink = 1;
    rec->uid = uint32_t(ops_uid());
    rec->gid = uint32_t(ops_gid());
    set_times(*rec, ops_now());
    int added = dir_add(*d, n, sp.name);
    if (added == 1) {
      entries_changed(*d);
      return 0;
    }
    release_new(r, n);
    return added < 0 ? -EEXIST : -EIO;
  });
}

int fs_mknod(const replica& r, const char* path, mode_t mode, dev_t rdev) {
  uint32_t type = uint32_t(mode) & mode_type_mask;
  if (type == 0 || type == mode_reg) {
    // A regular file, as create makes it; an existing name is always an error here.
    int e = guarded(r, [&] {
      split_path sp = split(path);
      int answer = 0;
      std::unique_ptr<directory> d = open_new_parent(r, path, sp, &answer);
      if (!d) return answer;
      return dir_has(*d, sp.name) ? -EEXIST : 0;
    });
    if (e != 0) return e;
    return fs_create(r, path, (mode & 07777) | mode_reg);
  }
  if (type == mode_dir) return -EPERM;  // mkdir makes directories
  if (!mode_is_special(uint32_t(mode))) return -EINVAL;
  // Device numbers reach FUSE in the kernel's 32-bit encoding.
  uint32_t number = 0;
  if (mode_is_device(uint32_t(mode))) {
    if (uint64_t(rdev) > UINT32_MAX) return -EINVAL;
    number = uint32_t(rdev);
  }
  return guarded(r, [&] {
    split_path sp = split(path);
    int answer = 0;
    std::unique_ptr<directory> d = open_new_parent(r, path, sp, &answer);
    if (!d) return answer;
    if (dir_has(*d, sp.name)) return -EEXIST;
    int32_t n = inode_alloc(*r.inodes);
    if (n < 0) return -ENOSPC;
    inode_rec* rec = inode_get(*r.inodes, n);
    if (!rec) {
      inode_free(*r.inodes, n);
      return -ENOSPC;
    }
    rec->mode = uint32_t(mode);
    rec->nlink = 1;
    rec->uid = uint32_t(ops_uid());
    rec->gid = uint32_t(ops_gid());
    rec->size = number;
    set_times(*rec, ops_now());
    rec->faddrblck = 0;  // no content chain
    int added = dir_add(*d, n, sp.name);
    if (added == 1) {
      entries_changed(*d);
      return 0;
    }
    inode_free(*r.inodes, n);
    return added < 0 ? -EEXIST : -EIO;
  });
}

int fs_link(const replica& r, const char* from, const char* to) {
  return guarded(r, [&] {
    int32_t n = resolv(*r.blocks, *r.inodes, from);
    if (n < 0) return resolv_error(n, -EIO, -EIO);
    inode_rec* rec = used_rec(*r.inodes, n);
    if (!rec) return -EIO;
    if (type_of(*rec) == mode_dir) return -EPERM;
    split_path sp = split(to);
    if (int e = check_new_name(sp.name)) return e;
    int32_t p = resolv(*r.blocks, *r.inodes, sp.parent.c_str());
    if (p < 0) return resolv_error(p, -ENOTDIR, -ENOTDIR);
    dir_status why = dir_status::ok;
    std::unique_ptr<directory> d = dir_open(*r.blocks, *r.inodes, p, &why);
    if (!d) return open_error(why, -EIO);
    int added = dir_add(*d, n, sp.name);
    if (added < 0) return -EEXIST;
    if (added == 0) return -EIO;
    rec->nlink += 1;
    rec->ctime = ops_now();  // a new name changes the file's record (its link count)
    entries_changed(*d);
    return 0;
  });
}

int fs_unlink(const replica& r, const char* path) {
  return guarded(r, [&] {
    split_path sp = split(path);
    int32_t n = resolv(*r.blocks, *r.inodes, path);
    if (n < 0) return resolv_error(n, -EIO, -EIO);
    inode_rec* rec = used_rec(*r.inodes, n);
    if (!rec) return -EIO;
    if (type_of(*rec) == mode_dir) return -EISDIR;
    // A count already 0 (damaged) does not wrap: the last name takes the inode with it.
    if (rec->nlink > 0) rec->nlink -= 1;
    if (rec->nlink == 0) {
      inode_free(*r.inodes, n);
      // A special file has no chain: its size word is no block number.
      if (!mode_is_special(rec->mode) && !file_free(*r.blocks, ref_of(*rec).faddrblck))
        return -EIO;
    } else {
      rec->ctime = ops_now();  // a name less changes the record of the file that stays
    }
    int32_t p = resolv(*r.blocks, *r.inodes, sp.parent.c_str());
    if (p < 0) return resolv_error(p, -EIO, -EIO);
    dir_status why = dir_status::ok;
    std::unique_ptr<directory> d = dir_open(*r.blocks, *r.inodes, p, &why);
    if (!d) return open_error(why, -EIO);
    if (!dir_remove(*d, sp.name)) return -EIO;
    entries_changed(*d);
    return 0;
  });
}

namespace {

// Whether inode n is a directory on the way from the root to the directory at path (that
// directory included): a directory cannot be moved below itself.  Inode numbers are followed,
// not the spelling of the path.
bool on_the_way(const replica& r, const std::string& path, int32_t n) {
  int32_t dir = 0;
  if (dir == n) return true;
  if (path == "/") return false;
  for (const std::string& part : path_split(path)) {
    dir_status why = dir_status::ok;
    dir = dir_lookup(*r.blocks, *r.inodes, dir, part, &why);
    if (dir < 0 || why != dir_status::ok) return false;
    if (dir == n) return true;
  }
  return false;
}

// The answer when a directory could not take a new entry: no space when the block area
// cannot give the two blocks (an address block and a data block) that a grown content may
// need, damage otherwise.
int add_failure(const replica& r) {
  uint64_t used = blocks_in_use(*r.blocks->store);
  return used + 2 > uint64_t(block_count) ? -ENOSPC : -EIO;
}

// Rename as rename(2) has it on Linux.  Every check comes before the first change, so a
// refused rename changes nothing.  The changes, in this order:
//   1. the target's entry names the source's inode (an existing entry is rewritten in place,
//      which keeps its length: that cannot run out of space), or a new entry is added;
//   2. the source's entry is removed;
//   3. a replaced target loses the link (a replaced directory is released, and the target's
//      parent loses the link its ".." gave);
//   4. a directory moved to another parent moves one link from the old parent to the new.
// A process killed in between leaves one of these states, each of which the checker reports
// (and start-up settles, by copying the image that checks clean over the other when only one
// of them does): after 1, the source's inode has two names (a file's link count is one short,
// a directory is named twice) and a replaced target is in use without a name; after 2, that
// target is still in use without a name, or a directory's parent counts are off by one.
int fs_rename_posix(const replica& r, const char* from, const char* to) {
  split_path sf = split(from), st = split(to);
  // The root can be neither moved nor replaced.
  if (sf.name == "/" || st.name == "/") return -EBUSY;
  // A source name longer than new names may be stays renamable (older images hold some).
  if (int e = check_new_name(sf.name); e && e != -ENAMETOOLONG) return e;
  if (int e = check_new_name(st.name)) return e;
  int32_t n = resolv(*r.blocks, *r.inodes, from);
  if (n < 0) return resolv_error(n, -ENOENT, -ENOTDIR);
  inode_rec* rec = used_rec(*r.inodes, n);
  if (!rec) return -EIO;
  bool is_dir = type_of(*rec) == mode_dir;
  int32_t pf = resolv(*r.blocks, *r.inodes, sf.parent.c_str());
  if (pf < 0) return resolv_error(pf, -ENOENT, -ENOTDIR);
  int32_t pt = resolv(*r.blocks, *r.inodes, st.parent.c_str());
  if (pt < 0) return resolv_error(pt, -ENOENT, -ENOTDIR);
  if (is_dir && on_the_way(r, st.parent, n)) return -EINVAL;

  dir_status why = dir_status::ok;
  std::unique_ptr<directory> from_dir = dir_open(*r.blocks, *r.inodes, pf, &why);
  if (!from_dir) return open_error(why, -ENOTDIR);
  // One parent is loaded once: two loaded copies of one directory would each save its own.
  std::unique_ptr<directory> to_own;
  directory* to_dir = from_dir.get();
  if (pt != pf) {
    to_own = dir_open(*r.blocks, *r.inodes, pt, &why);
    if (!to_own) return open_error(why, -ENOTDIR);
    to_dir = to_own.get();
  }
  if (dir_find(*from_dir, sf.name) != n) return -EIO;  // the path and the entry disagree

  int32_t m = dir_find(*to_dir, st.name);
  if (m == n) return 0;  // two names of one inode (or one name): nothing changes
  inode_rec* target = nullptr;
  std::unique_ptr<directory> target_dir;
  if (m >= 0) {
    target = used_rec(*r.inodes, m);
    if (!target) return -EIO;
    bool target_is_dir = type_of(*target) == mode_dir;
    if (is_dir && !target_is_dir) return -ENOTDIR;
    if (!is_dir && target_is_dir) return -EISDIR;
    if (target_is_dir) {
      if (m == 0) return -EBUSY;
      target_dir = dir_open(*r.blocks, *r.inodes, m, &why);
      if (!target_dir) return open_error(why, -EIO);
      if (target_dir->nb_entries > 0) return -ENOTEMPTY;
    }
  }

  // 1.
  if (target) {
    for (dir_entry& e : to_dir->entries)
      if (e.name == st.name) e.inodenb = n;
    if (dir_save(*to_dir) != 1) return -EIO;
  } else {
    int added = dir_add(*to_dir, n, st.name);
    if (added < 0) return -EEXIST;
    if (added == 0) return add_failure(r);
  }
  // 2.
  if (!dir_remove(*from_dir, sf.name)) return -EIO;
  // 3.
  uint32_t now = ops_now();
  if (target_dir) {
    if (!dir_delete(*target_dir)) return -EIO;
    if (to_dir->rec->nlink > 0) to_dir->rec->nlink -= 1;
  } else if (target) {
    if (target->nlink > 0) target->nlink -= 1;
    if (target->nlink == 0) {
      uint64_t chain = ref_of(*target).faddrblck;
      bool special = mode_is_special(target->mode);  // no chain: its size is no block
      inode_free(*r.inodes, m);
      if (!special && !file_free(*r.blocks, chain)) return -EIO;
    } else {
      target->ctime = now;
    }
  }
  // 4.
  if (is_dir && pt != pf) {
    if (from_dir->rec->nlink > 0) from_dir->rec->nlink -= 1;
    to_dir->rec->nlink += 1;
  }
  // The times a Linux filesystem sets: the moved inode's change time, both parents' change
  // and modification times.
  rec->ctime = now;
  entries_changed(*from_dir);
  entries_changed(*to_dir);
  return 0;
}

}  // namespace

int fs_rename(const replica& r, const char* from, const char* to, rename_rules rules) {
  if (rules == rename_rules::posix)
    return guarded(r, [&] { return fs_rename_posix(r, from, to); });
  // An existing target is not replaced, and directories are not moved (fs_link refuses them).
  int e = fs_link(r, from, to);
  if (e != 0) return e;
  return fs_unlink(r, from);
}

int fs_rmdir(const replica& r, const char* path) {
  return guarded(r, [&] {
    split_path sp = split(path);
    int32_t n = resolv(*r.blocks, *r.inodes, path);
    if (n < 0) return resolv_error(n, -EIO, -EIO);
    if (n == 0) return -EBUSY;  // the root stays in place
    dir_status why = dir_status::ok;
    std::unique_ptr<directory> d = dir_open(*r.blocks, *r.inodes, n, &why);
    if (!d) return open_error(why, -EIO);
    if (d->nb_entries > 0) return -ENOTEMPTY;
    if (!dir_delete(*d)) return -EIO;
    dir_close(std::move(d));
    int32_t p = resolv(*r.blocks, *r.inodes, sp.parent.c_str());
    if (p < 0) return resolv_error(p, -EIO, -EIO);
    std::unique_ptr<directory> pd = dir_open(*r.blocks, *r.inodes, p, &why);
    if (!pd) return open_error(why, -EIO);
    if (!dir_remove(*pd, sp.name)) return -EIO;
    if (pd->rec->nlink > 0) pd->rec->nlink -= 1;
    entries_changed(*pd);
    return 0;
  });
}

// Content and attribute changes.

int fs_write(const replica& r, const char* path, const char* buf, uint32_t len, int64_t offset) {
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

int fs_truncate(const replica& r, const char* path, int64_t size, int32_t* ino) {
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

int fs_chmod(const replica& r, const char* path, mode_t mode) {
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

int fs_chown(const replica& r, const char* path, uid_t uid, gid_t gid) {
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

unsigned long ops_atime_changes() { return atime_changes; }

int fs_touch_atime(const replica& r, const char* path, uint32_t t) {
  return guarded(r, [&] {
    int err = 0;
    inode_rec* rec = resolve_rec(r, path, -ENOENT, &err);
    if (!rec) return err;
    rec->atime = t;
    return 0;
  });
}
