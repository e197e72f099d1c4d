// The operations on one replica of the large format (version 3): ops.h's contract over the
// store, inode records, index trees and hashed directories of block/large_store.h,
// file/large_file.h and dir/large_dir.h.
//
// The answers are those of a Linux filesystem (rename as rename(2), EEXIST for an existing
// name, ENOENT for a missing one); -5 only for damage or a failed image file.  Every
// operation ends with large_sync; one whose image file failed answers -5 and drops what it
// kept (large_reload).  Access times follow relatime: a read moves the access time only when
// it is not after the modification or change time, or is a day old.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <utility>
#include "block/block.h"
#include "block/header.h"
#include "block/large_store.h"
#include "dir/large_dir.h"
#include "file/large_file.h"

#include "ops/format.h"
#include "ops/large_ops.h"
#include "ops/ops.h"
#include "resolv/resolv.h"

namespace {

constexpr uint64_t root_ino = 0;
constexpr uint32_t link_max = 65000;
constexpr size_t symlink_max = 4095;

large_time now_time() {
  struct timespec t = ops_now_ts();
  return large_time{int64_t(t.tv_sec), uint32_t(t.tv_nsec)};
}

uint8_t type_byte(uint32_t mode) { return uint8_t((mode & mode_type_mask) >> 12); }

// Whether the file changed behind the store since it last read or wrote it (a whole-image
// copy, another program): then it is read afresh.  false when it failed (file_errno set).
bool take_status(large_store& s, op_frame* f) {
  struct stat st {};
  if (f && std::exchange(f->unchanged, false)) {
    // The mirror holds a lease taken before it last read the status: nobody changed the file.
    f->status.reset();
    return true;
  }
  if (f && f->status) {
    st = *f->status;
    f->status.reset();
  } else if (fstat(s.fd, &st) != 0) {
    s.file_errno = errno;
    return false;
  }
  if (s.seen_known && st.st_ctim.tv_sec == s.seen_ctime.tv_sec &&
      st.st_ctim.tv_nsec == s.seen_ctime.tv_nsec && st.st_size == s.seen_size)
    return true;
  if (!large_refresh(s)) return false;
  s.seen_ctime = st.st_ctim;
  s.seen_size = st.st_size;
  s.seen_known = true;
  return true;
}

// Runs an operation body on the store and ends it: the kept changes written, -5 when the image
// file failed (the changes kept are dropped), -12 when memory ran out.  For the mirror (the
// store's books and the request's frame, ops.h): the file's failure, the header's mark before
// the first write and its generation raised at the end when the frame asks for it, and
// whether the file was written.
template <class F>
int run(const replica& r, F&& body) {
  large_store& s = *r.large;
  block_store* books = s.books;
  op_frame* f = r.frame;
  s.file_errno = 0;
  uint64_t writes = s.writes;
  int a = -EIO;
  if (books && f && f->mark_pending) block_mark_arm(*books);
  if (take_status(s, f)) {
    try {
      a = body(s);
    } catch (const std::bad_alloc&) {
      a = -ENOMEM;
    }
    if (s.file_errno == 0) large_sync(s);
  }
  if (s.file_errno != 0) {
    large_reload(s);
    a = -EIO;
  }
  bool wrote = s.writes != writes;
  if (books) {
    if (s.file_errno && !books->file_errno) books->file_errno = s.file_errno;
    bool left = block_mark_disarm(*books);
    if (f) f->mark_pending = left;
    if (f && f->raise && a != -EIO && s.file_errno == 0 &&
        (!f->raise_only_if || a == *f->raise_only_if) && (!f->raise_needs_write || wrote)) {
      int x = header_raise_generation(*books);
      f->raised = x == 1;
      if (x < 0) {
        if (!books->file_errno) books->file_errno = -x;
        a = -EIO;
      }
      wrote = wrote || x == 1;
    }
    if (wrote) {
      books->unflushed = true;
      books->writes++;
    }
  }
  // The status after this operation's own writes: the next one reads the file afresh only when
  // someone else changed it.  A caller that reads it itself hands it over (op_note_status).
  if (wrote) {
    struct stat st {};
    if (f && f->status_noted_by_caller) {
      s.seen_known = false;
    } else if (fstat(s.fd, &st) == 0) {
      s.seen_ctime = st.st_ctim;
      s.seen_size = st.st_size;
    } else {
      s.seen_known = false;
    }
  }
  return a;
}

// Walks a path from the root: 0 with the inode's number and record, or -ENOENT, -ENOTDIR,
// -ENAMETOOLONG, -EIO.
int walk(large_store& s, std::string_view path, uint64_t* ino, large_inode* rec) {
  uint64_t cur = root_ino;
  large_inode n;
  if (!large_inode_get(s, cur, n) || (n.mode & mode_type_mask) != mode_dir) return -EIO;
  size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && path[at] == '/') at++;
    if (at == path.size()) break;
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(at, end - at);
    at = end;
    if ((n.mode & mode_type_mask) != mode_dir) return -ENOTDIR;
    if (name.size() > name_max) return -ENAMETOOLONG;
    int err = 0;
    auto e = large_dir_find(s, n, name, &err);
    if (err) return err;
    if (!e) return -ENOENT;
    cur = e->inodenb;
    if (!large_inode_used(s, cur) || !large_inode_get(s, cur, n)) return -EIO;
  }
  *ino = cur;
  *rec = n;
  return 0;
}

struct parent_of {
  uint64_t ino = 0;
  large_inode rec;
  std::string name;
};

// The parent directory of a new or existing last component.  0, or the answer: -EEXIST for the
// root, -EINVAL for "." and "..", -ENAMETOOLONG, or walk's.
int walk_parent(large_store& s, std::string_view path, parent_of& p) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash);
  p.name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (p.name.empty()) return path == "/" ? -EEXIST : -EINVAL;
  if (p.name == "." || p.name == "..") return -EINVAL;
  int r = walk(s, dir, &p.ino, &p.rec);
  if (r) return r;
  if ((p.rec.mode & mode_type_mask) != mode_dir) return -ENOTDIR;
  if (p.name.size() > name_max) return -ENAMETOOLONG;
  return 0;
}

// The entry p names in its parent and the record of the inode it names: 0, -ENOENT, -EIO, or
// the directory's error.
int find_child(large_store& s, const parent_of& p, uint64_t* ino, large_inode& n) {
  int err = 0;
  auto e = large_dir_find(s, p.rec, p.name, &err);
  if (err) return err;
  if (!e) return -ENOENT;
  if (!large_inode_get(s, e->inodenb, n)) return -EIO;
  *ino = e->inodenb;
  return 0;
}

struct stat stat_of(uint64_t ino, const large_inode& n) {
  struct stat st {};
  st.st_ino = ino + 1;
  st.st_mode = n.mode;
  st.st_nlink = n.nlink;
  st.st_uid = n.uid;
  st.st_gid = n.gid;
  st.st_size = off_t(n.size);
  st.st_blksize = large_block_bytes;
  st.st_blocks = blkcnt_t(n.blocks * (large_block_bytes / 512));
  st.st_rdev = dev_t(n.rdev);
  st.st_atim = {time_t(n.atime.sec), long(n.atime.nsec)};
  st.st_mtim = {time_t(n.mtime.sec), long(n.mtime.nsec)};
  st.st_ctim = {time_t(n.ctime.sec), long(n.ctime.nsec)};
  return st;
}

bool before_or_at(const large_time& a, const large_time& b) {
  return a.sec < b.sec || (a.sec == b.sec && a.nsec <= b.nsec);
}

// relatime: whether a read moves the access time.
bool touch_due(const large_inode& n, const large_time& now) {
  return before_or_at(n.atime, n.mtime) || before_or_at(n.atime, n.ctime) ||
         now.sec - n.atime.sec >= 24 * 3600;
}

int put(large_store& s, uint64_t ino, const large_inode& n) {
  return large_inode_put(s, ino, n) ? 0 : -EIO;
}

// A new inode of the given mode in the parent, with its entry; *made its number and record.
int make_inode(large_store& s, parent_of& p, uint32_t mode, uint64_t rdev, uint64_t* made,
               large_inode* out) {
  int err = 0;
  auto there = large_dir_find(s, p.rec, p.name, &err);
  if (err) return err;
  if (there) return -EEXIST;
  int64_t ino = large_alloc_inode(s);
  if (ino < 0) return s.file_errno ? -EIO : -ENOSPC;
  large_time now = now_time();
  large_inode n;
  n.mode = mode;
  n.nlink = (mode & mode_type_mask) == mode_dir ? 2 : 1;
  n.uid = ops_uid();
  n.gid = ops_gid();
  n.rdev = rdev;
  n.atime = n.mtime = n.ctime = now;
  if ((mode & mode_type_mask) == mode_dir) {
    if (int r = large_dir_init(s, n)) {
      large_file_release(s, n);
      large_free_inode(s, uint64_t(ino));
      return r;
    }
  }
  if (int r = large_dir_add(s, p.rec, p.name, large_dir_entry{uint64_t(ino), type_byte(n.mode)})) {
    large_file_release(s, n);
    large_free_inode(s, uint64_t(ino));
    return r;
  }
  if ((mode & mode_type_mask) == mode_dir) p.rec.nlink++;
  p.rec.mtime = p.rec.ctime = now;
  if (int r = put(s, uint64_t(ino), n)) return r;
  if (int r = put(s, p.ino, p.rec)) return r;
  *made = uint64_t(ino);
  *out = n;
  return 0;
}

// Drops one link of inode ino (its entry is gone already); releases it at the last.
int drop_link(large_store& s, uint64_t ino, large_inode& n, const large_time& now) {
  bool dir = (n.mode & mode_type_mask) == mode_dir;
  if (dir || n.nlink <= 1) {
    if (int r = large_file_release(s, n)) return r;
    large_free_inode(s, ino);
    return 0;
  }
  n.nlink--;
  n.ctime = now;
  return put(s, ino, n);
}

// ---- queries ----

// Runs body(store, ino, record) on the inode path leads to, in run's frame; the walk's error
// when there is none.
template <class F>
int on_path(const replica& r, const char* path, F&& body) {
  return run(r, [&](large_store& s) {
    uint64_t ino;
    large_inode n;
    if (int e = walk(s, path, &ino, &n)) return e;
    return body(s, ino, n);
  });
}

int l_getattr(const replica& r, const char* path, struct stat* st) {
  return on_path(r, path, [&](large_store&, uint64_t ino, large_inode& n) {
    *st = stat_of(ino, n);
    return 0;
  });
}

int l_inode_of(const replica& r, const char* path, int32_t* out) {
  return on_path(r, path, [&](large_store&, uint64_t ino, large_inode&) {
    *out = int32_t(ino);
    return 0;
  });
}

std::optional<uint64_t> l_inode_size(const replica& r, int32_t ino) {
  large_store& s = *r.large;
  large_inode n;
  if (ino < 0 || !large_inode_used(s, uint64_t(ino)) || !large_inode_get(s, uint64_t(ino), n))
    return std::nullopt;
  return n.size;
}

// A query's access time: whole seconds, as fs_touch_atime sets it on the other image (the
// query runs on one image alone), so that both stay alike byte for byte.
void touch(large_store& s, uint64_t ino, large_inode& n) {
  large_time now = now_time();
  if (!touch_due(n, now)) return;
  n.atime = large_time{now.sec, 0};
  if (put(s, ino, n) == 0) ops_atime_changed();
}

int l_readlink(const replica& r, const char* path, char* buf, size_t size) {
  return on_path(r, path, [&](large_store& s, uint64_t ino, large_inode& n) {
    if ((n.mode & mode_type_mask) != mode_lnk) return -EINVAL;
    if (size == 0) return -EINVAL;
    uint64_t want = std::min<uint64_t>(n.size, size - 1);
    int64_t got = large_file_read(s, n, 0, want, reinterpret_cast<uint8_t*>(buf));
    if (got != int64_t(want)) return -EIO;
    buf[want] = 0;
    touch(s, ino, n);
    return 0;
  });
}

int l_open(const replica& r, const char* path, int32_t* out) {
  return on_path(r, path, [&](large_store&, uint64_t ino, large_inode& n) {
    if ((n.mode & mode_type_mask) != mode_reg) return -EISDIR;
    if (out) *out = int32_t(ino);
    return 0;
  });
}

int l_read(const replica& r, const char* path, char* buf, uint32_t len, int64_t offset) {
  if (offset < 0) return -EINVAL;
  return on_path(r, path, [&](large_store& s, uint64_t ino, large_inode& n) {
    uint32_t t = n.mode & mode_type_mask;
    if (t == mode_dir) return -EISDIR;
    if (t != mode_reg) return -EINVAL;
    int64_t got = large_file_read(s, n, uint64_t(offset), len, reinterpret_cast<uint8_t*>(buf));
    if (got < 0) return int(got);
    touch(s, ino, n);
    return int(got);
  });
}

int l_opendir(const replica& r, const char* path) {
  return on_path(r, path, [&](large_store&, uint64_t, large_inode& n) {
    return (n.mode & mode_type_mask) == mode_dir ? 0 : -ENOTDIR;
  });
}

int l_readdir(const replica& r, const char* path, void* buf, dir_filler filler) {
  return on_path(r, path, [&](large_store& s, uint64_t ino, large_inode& n) {
    if ((n.mode & mode_type_mask) != mode_dir) return -ENOTDIR;
    struct stat st {};
    st.st_ino = ino + 1;
    st.st_mode = mode_dir;
    filler(buf, ".", &st, 0);
    // ".." carries its directory's number (the root is its own parent): a listing skips an
    // entry of number 0.
    std::string_view up(path);
    while (up.size() > 1 && up.back() == '/') up.remove_suffix(1);
    up = up.substr(0, up.rfind('/') == std::string_view::npos ? 0 : up.rfind('/'));
    uint64_t parent = root_ino;
    large_inode pn;
    if (ino != root_ino && walk(s, up, &parent, &pn) != 0) parent = root_ino;
    st.st_ino = parent + 1;
    filler(buf, "..", &st, 0);
    // The filler's answers are not looked at: every entry is offered in one call.
    std::string name;
    int e = large_dir_list(s, n, [&](std::string_view nm, large_dir_entry en) {
      struct stat es {};
      es.st_ino = en.inodenb + 1;
      es.st_mode = uint32_t(en.type) << 12;
      name.assign(nm);
      filler(buf, name.c_str(), &es, 0);
      return true;
    });
    if (e) return e;
    touch(s, ino, n);
    return 0;
  });
}

// ---- names ----

int l_create(const replica& r, const char* path, mode_t mode, int32_t* out) {
  if ((mode & mode_type_mask) != 0 && (mode & mode_type_mask) != mode_reg) return -EINVAL;
  return run(r, [&](large_store& s) {
    parent_of p;
    if (int e = walk_parent(s, path, p)) return e;
    uint64_t ino;
    large_inode n;
    if (int e = make_inode(s, p, (mode & 07777) | mode_reg, 0, &ino, &n)) return e;
    if (out) *out = int32_t(ino);
    return 0;
  });
}

int l_mkdir(const replica& r, const char* path, mode_t mode) {
  return run(r, [&](large_store& s) {
    parent_of p;
    if (int e = walk_parent(s, path, p)) return e;
    if (p.rec.nlink >= link_max) return -EMLINK;
    uint64_t ino;
    large_inode n;
    return make_inode(s, p, (mode & 07777) | mode_dir, 0, &ino, &n);
  });
}

int l_symlink(const replica& r, const char* target, const char* path) {
  size_t len = strlen(target);
  if (len > symlink_max) return -ENAMETOOLONG;
  return run(r, [&](large_store& s) {
    parent_of p;
    if (int e = walk_parent(s, path, p)) return e;
    uint64_t ino;
    large_inode n;
    if (int e = make_inode(s, p, 0777 | mode_lnk, 0, &ino, &n)) return e;
    int64_t w = large_file_write(s, n, 0, len, reinterpret_cast<const uint8_t*>(target));
    if (w != int64_t(len)) {
      // No room for the target: the link goes again.
      large_dir_remove(s, p.rec, p.name);
      put(s, p.ino, p.rec);
      large_file_release(s, n);
      large_free_inode(s, ino);
      return w < 0 ? int(w) : -ENOSPC;
    }
    return put(s, ino, n);
  });
}

int l_mknod(const replica& r, const char* path, mode_t mode, dev_t rdev) {
  uint32_t t = mode & mode_type_mask;
  if (t == mode_reg || t == 0) return l_create(r, path, (mode & 07777) | mode_reg, nullptr);
  if (t == mode_dir) return -EPERM;
  if (!mode_is_special(mode)) return -EINVAL;
  return run(r, [&](large_store& s) {
    parent_of p;
    if (int e = walk_parent(s, path, p)) return e;
    uint64_t ino;
    large_inode n;
    return make_inode(s, p, (mode & 07777) | t, mode_is_device(mode) ? uint64_t(rdev) : 0, &ino,
                      &n);
  });
}

int l_link(const replica& r, const char* from, const char* to) {
  return run(r, [&](large_store& s) {
    uint64_t ino;
    large_inode n;
    if (int e = walk(s, from, &ino, &n)) return e;
    if ((n.mode & mode_type_mask) == mode_dir) return -EPERM;
    if (n.nlink >= link_max) return -EMLINK;
    parent_of p;
    if (int e = walk_parent(s, to, p)) return e;
    if (int e = large_dir_add(s, p.rec, p.name, large_dir_entry{ino, type_byte(n.mode)})) return e;
    large_time now = now_time();
    p.rec.mtime = p.rec.ctime = now;
    if (p.ino == ino) n = p.rec;  // cannot be: a directory takes no link
    n.nlink++;
    n.ctime = now;
    if (int e = put(s, p.ino, p.rec)) return e;
    return put(s, ino, n);
  });
}

int l_unlink(const replica& r, const char* path) {
  return run(r, [&](large_store& s) {
    parent_of p;
    if (int e = walk_parent(s, path, p)) return e == -EEXIST ? -EISDIR : e;
    uint64_t ino;
    large_inode n;
    if (int e = find_child(s, p, &ino, n)) return e;
    if ((n.mode & mode_type_mask) == mode_dir) return -EISDIR;
    if (int x = large_dir_remove(s, p.rec, p.name)) return x;
    large_time now = now_time();
    p.rec.mtime = p.rec.ctime = now;
    if (int x = put(s, p.ino, p.rec)) return x;
    return drop_link(s, ino, n, now);
  });
}

int l_rmdir(const replica& r, const char* path) {
  return run(r, [&](large_store& s) {
    parent_of p;
    int w = walk_parent(s, path, p);
    if (w == -EEXIST) return -EBUSY;
    if (w) return w;
    uint64_t ino;
    large_inode n;
    if (int e = find_child(s, p, &ino, n)) return e;
    if ((n.mode & mode_type_mask) != mode_dir) return -ENOTDIR;
    int64_t count = large_dir_entries(s, n);
    if (count < 0) return int(count);
    if (count > 0) return -ENOTEMPTY;
    if (int x = large_dir_remove(s, p.rec, p.name)) return x;
    large_time now = now_time();
    p.rec.nlink--;
    p.rec.mtime = p.rec.ctime = now;
    if (int x = put(s, p.ino, p.rec)) return x;
    return drop_link(s, ino, n, now);
  });
}

// Whether `inner` is `outer` or lies under it, as paths.
bool path_under(std::string_view inner, std::string_view outer) {
  while (outer.size() > 1 && outer.back() == '/') outer.remove_suffix(1);
  return inner == outer || (inner.size() > outer.size() && inner.substr(0, outer.size()) == outer &&
                            inner[outer.size()] == '/');
}

int l_rename(const replica& r, const char* from, const char* to, rename_rules) {
  return run(r, [&](large_store& s) {
    parent_of a, b;
    if (int e = walk_parent(s, from, a)) return e == -EEXIST ? -EBUSY : e;
    if (int e = walk_parent(s, to, b)) return e == -EEXIST ? -EBUSY : e;
    uint64_t src;
    large_inode n;
    if (int e = find_child(s, a, &src, n)) return e;
    bool dir = (n.mode & mode_type_mask) == mode_dir;
    if (dir && path_under(to, from)) return -EINVAL;
    bool same_parent = a.ino == b.ino;
    int err = 0;
    auto dst = large_dir_find(s, b.rec, b.name, &err);
    if (err) return err;
    large_time now = now_time();
    large_inode old;
    if (dst) {
      if (dst->inodenb == src) return 0;  // two links of one inode: nothing to do
      if (!large_inode_get(s, dst->inodenb, old)) return -EIO;
      bool old_dir = (old.mode & mode_type_mask) == mode_dir;
      if (dir && !old_dir) return -ENOTDIR;
      if (!dir && old_dir) return -EISDIR;
      if (old_dir) {
        int64_t c = large_dir_entries(s, old);
        if (c < 0) return int(c);
        if (c > 0) return -ENOTEMPTY;
      }
    } else if (dir && !same_parent && b.rec.nlink >= link_max) {
      return -EMLINK;
    }
    // The new name first, so that a failure leaves the old one.
    large_dir_entry moved{src, type_byte(n.mode)};
    if (int e = dst ? large_dir_replace(s, b.rec, b.name, moved)
                    : large_dir_add(s, b.rec, b.name, moved))
      return e;
    if (same_parent) a.rec = b.rec;
    if (int e = large_dir_remove(s, a.rec, a.name)) return e;
    if (same_parent) b.rec = a.rec;
    if (dst && (old.mode & mode_type_mask) == mode_dir) b.rec.nlink--;  // its ".." is gone
    if (dir && !same_parent) {
      a.rec.nlink--;
      b.rec.nlink++;
    }
    a.rec.mtime = a.rec.ctime = b.rec.mtime = b.rec.ctime = now;
    if (same_parent) {
      a.rec.nlink = b.rec.nlink;
      if (int e = put(s, b.ino, b.rec)) return e;
    } else {
      if (int e = put(s, a.ino, a.rec)) return e;
      if (int e = put(s, b.ino, b.rec)) return e;
    }
    n.ctime = now;
    if (int e = put(s, src, n)) return e;
    if (dst) return drop_link(s, dst->inodenb, old, now);
    return 0;
  });
}

// ---- content and attributes ----

// The regular file a content change works on, with the answers of a Linux filesystem for the
// rest.
int regular(large_store& s, const char* path, uint64_t* ino, large_inode* n, int special) {
  if (int e = walk(s, path, ino, n)) return e;
  uint32_t t = n->mode & mode_type_mask;
  if (t == mode_dir) return -EISDIR;
  if (t != mode_reg) return special;
  return 0;
}

int l_write(const replica& r, const char* path, const char* buf, uint32_t len, int64_t offset) {
  if (offset < 0) return -EINVAL;
  return run(r, [&](large_store& s) {
    uint64_t ino;
    large_inode n;
    if (int e = regular(s, path, &ino, &n, -EINVAL)) return e;
    int64_t w =
        large_file_write(s, n, uint64_t(offset), len, reinterpret_cast<const uint8_t*>(buf));
    if (w < 0) return int(w);
    n.mtime = n.ctime = now_time();
    if (int e = put(s, ino, n)) return e;
    return int(w);
  });
}

int l_truncate(const replica& r, const char* path, int64_t size, int32_t* out) {
  if (size < 0) return -EINVAL;
  return run(r, [&](large_store& s) {
    uint64_t ino;
    large_inode n;
    if (int e = regular(s, path, &ino, &n, -EINVAL)) return e;
    if (int e = large_file_truncate(s, n, uint64_t(size))) return e;
    n.mtime = n.ctime = now_time();
    if (out) *out = int32_t(ino);
    return put(s, ino, n);
  });
}

int l_fallocate(const replica& r, const char* path, int mode, int64_t offset, int64_t length,
                int32_t* out) {
  bool keep = mode & FALLOC_FL_KEEP_SIZE;
  bool punch = mode & FALLOC_FL_PUNCH_HOLE;
  if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE)) return -EOPNOTSUPP;
  if (punch && !keep) return -EOPNOTSUPP;
  if (offset < 0 || length <= 0) return -EINVAL;
  return run(r, [&](large_store& s) {
    uint64_t ino;
    large_inode n;
    if (int e = regular(s, path, &ino, &n, -ENODEV)) return e;
    int e = punch ? large_file_punch(s, n, uint64_t(offset), uint64_t(length))
                  : large_file_allocate(s, n, uint64_t(offset), uint64_t(length), keep);
    if (e) {
      put(s, ino, n);  // the blocks taken before the failure stay the file's
      return e;
    }
    n.mtime = n.ctime = now_time();
    if (out) *out = int32_t(ino);
    return put(s, ino, n);
  });
}

int l_chmod(const replica& r, const char* path, mode_t mode) {
  return on_path(r, path, [&](large_store& s, uint64_t ino, large_inode& n) {
    if ((mode & mode_type_mask) && (mode & mode_type_mask) != (n.mode & mode_type_mask))
      return -EINVAL;
    n.mode = (n.mode & mode_type_mask) | (mode & 07777);
    n.ctime = now_time();
    return put(s, ino, n);
  });
}

int l_chown(const replica& r, const char* path, uid_t uid, gid_t gid) {
  return on_path(r, path, [&](large_store& s, uint64_t ino, large_inode& n) {
    if (uid != uid_t(-1)) n.uid = uid;
    if (gid != gid_t(-1)) n.gid = gid;
    n.ctime = now_time();
    return put(s, ino, n);
  });
}

int l_touch_atime(const replica& r, const char* path, uint32_t t) {
  return on_path(r, path, [&](large_store& s, uint64_t ino, large_inode& n) {
    n.atime = large_time{int64_t(t), 0};
    return put(s, ino, n);
  });
}

bool valid_time(const timespec& t) {
  return t.tv_nsec == UTIME_NOW || t.tv_nsec == UTIME_OMIT ||
         (t.tv_nsec >= 0 && t.tv_nsec < 1000000000);
}

int l_utimens(const replica& r, const char* path, const struct timespec* tv) {
  static const timespec both_now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  if (!tv) tv = both_now;
  if (!valid_time(tv[0]) || !valid_time(tv[1])) return -EINVAL;
  return on_path(r, path, [&](large_store& s, uint64_t ino, large_inode& n) {
    if (tv[0].tv_nsec == UTIME_OMIT && tv[1].tv_nsec == UTIME_OMIT) return 0;
    large_time now = now_time();
    auto value = [&](const timespec& t) {
      return t.tv_nsec == UTIME_NOW ? now : large_time{int64_t(t.tv_sec), uint32_t(t.tv_nsec)};
    };
    if (tv[0].tv_nsec != UTIME_OMIT) n.atime = value(tv[0]);
    if (tv[1].tv_nsec != UTIME_OMIT) n.mtime = value(tv[1]);
    n.ctime = now;
    return put(s, ino, n);
  });
}

int l_statfs(const replica& r, struct statvfs* st) {
  large_store& s = *r.large;
  *st = {};
  st->f_bsize = large_block_bytes;
  st->f_frsize = large_block_bytes;
  st->f_blocks = s.blocks.count;
  st->f_bfree = st->f_bavail = large_blocks_free(s);
  st->f_files = s.inodes.count;
  st->f_ffree = st->f_favail = large_inodes_free(s);
  st->f_namemax = name_max;
  return 0;
}

int l_fsync(const replica& r) {
  // Served by a mirror: its books of the file say whether anything needs flushing.
  if (r.blocks && r.blocks->store) return small_fsync(r);
  large_store& s = *r.large;
  if (fsync(s.fd) != 0) {
    if (s.file_errno == 0) s.file_errno = errno;
    return -EIO;
  }
  return 0;
}

// ---- extended attributes ----

// The namespace of an attribute's full name, with the name after it: 1 user, 2 trusted,
// 3 security; 0 for what this format does not keep (-95: POSIX ACLs and other namespaces).
uint8_t name_space(std::string_view full, std::string_view* rest) {
  static const std::pair<std::string_view, uint8_t> spaces[] = {{"user.", 1},
                                                                {"trusted.", 2},
                                                                {"security.", 3}};
  for (auto& [prefix, ns] : spaces) {
    if (full.substr(0, prefix.size()) == prefix) {
      *rest = full.substr(prefix.size());
      return ns;
    }
  }
  return 0;
}
constexpr std::string_view space_prefix[] = {"", "user.", "trusted.", "security."};

// The attribute's inode, with Linux's rule that user attributes belong to regular files and
// directories only.
int attr_target(large_store& s, const char* path, const char* name, uint64_t* ino, large_inode* n,
                uint8_t* ns, std::string_view* rest) {
  *ns = name_space(name, rest);
  if (*ns == 0) return -EOPNOTSUPP;
  if (rest->empty() || rest->size() > 255) return -ERANGE;
  if (int e = walk(s, path, ino, n)) return e;
  uint32_t t = n->mode & mode_type_mask;
  if (*ns == 1 && t != mode_reg && t != mode_dir) return -EPERM;
  return 0;
}

int l_setxattr(const replica& r, const char* path, const char* name, const char* value, size_t size,
               int flags) {
  if (flags & ~(XATTR_CREATE | XATTR_REPLACE)) return -EINVAL;
  xattr_set_mode mode = flags & XATTR_CREATE    ? xattr_set_mode::create
                        : flags & XATTR_REPLACE ? xattr_set_mode::replace
                                                : xattr_set_mode::any;
  return run(r, [&](large_store& s) {
    uint64_t ino;
    large_inode n;
    uint8_t ns;
    std::string_view rest;
    if (int e = attr_target(s, path, name, &ino, &n, &ns, &rest)) return e;
    if (int e = large_xattr_set(s, n, ns, rest, std::string_view(value, size), mode)) return e;
    n.ctime = now_time();
    return put(s, ino, n);
  });
}

int l_getxattr(const replica& r, const char* path, const char* name, char* buf, size_t size) {
  return run(r, [&](large_store& s) {
    uint64_t ino;
    large_inode n;
    uint8_t ns;
    std::string_view rest;
    int e = attr_target(s, path, name, &ino, &n, &ns, &rest);
    if (e == -EPERM) return -ENODATA;  // none can be there
    if (e) return e;
    int err = 0;
    auto v = large_xattr_get(s, n, ns, rest, &err);
    if (!v) return err;
    if (size == 0) return int(v->size());
    if (size < v->size()) return -ERANGE;
    std::memcpy(buf, v->data(), v->size());
    return int(v->size());
  });
}

int l_listxattr(const replica& r, const char* path, char* buf, size_t size) {
  return on_path(r, path, [&](large_store& s, uint64_t, large_inode& n) {
    std::string all;
    int e = large_xattr_list(s, n, [&](uint8_t ns, std::string_view nm) {
      all += space_prefix[ns];
      all += nm;
      all += '\0';
    });
    if (e) return e;
    if (size == 0) return int(all.size());
    if (size < all.size()) return -ERANGE;
    std::memcpy(buf, all.data(), all.size());
    return int(all.size());
  });
}

int l_removexattr(const replica& r, const char* path, const char* name) {
  return run(r, [&](large_store& s) {
    uint64_t ino;
    large_inode n;
    uint8_t ns;
    std::string_view rest;
    int e = attr_target(s, path, name, &ino, &n, &ns, &rest);
    if (e == -EPERM) return -ENODATA;
    if (e) return e;
    if (int x = large_xattr_remove(s, n, ns, rest)) return x;
    n.ctime = now_time();
    return put(s, ino, n);
  });
}

}  // namespace

const replica_format large_ops = {
    l_getattr,   l_inode_of, l_inode_size, l_readlink,    l_open,        l_read,
    l_opendir,   l_readdir,  l_create,     l_mkdir,       l_symlink,     l_mknod,
    l_link,      l_unlink,   l_rename,     l_rmdir,       l_write,       l_truncate,
    l_fallocate, l_chmod,    l_chown,      l_touch_atime, l_utimens,     l_statfs,
    l_fsync,     l_setxattr, l_getxattr,   l_listxattr,   l_removexattr,
};

int large_make(int fd, const large_geometry& g, const std::array<uint8_t, 16>& identity, uid_t uid,
               gid_t gid, std::string* why) {
  if (int e = large_format_image(fd, g, identity)) {
    if (why) *why = strerror(e);
    return 0;
  }
  std::string open_why;
  auto s = large_open(fd, &open_why);
  if (!s) {
    if (why) *why = open_why;
    return 0;
  }
  large_time now = now_time();
  large_inode root;
  root.mode = mode_dir | 0755;
  root.nlink = 2;
  root.uid = uid;
  root.gid = gid;
  root.atime = root.mtime = root.ctime = now;
  if (!large_take_inode(*s, root_ino) || large_dir_init(*s, root) != 0 ||
      !large_inode_put(*s, root_ino, root) || !large_sync(*s)) {
    if (why) *why = strerror(s->file_errno ? s->file_errno : EIO);
    return 0;
  }
  if (fsync(fd) != 0) {
    if (why) *why = strerror(errno);
    return 0;
  }
  return 1;
}
