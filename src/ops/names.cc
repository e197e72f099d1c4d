// Name operations on one replica: create, mkdir, symlink, mknod, link, unlink, rename, rmdir.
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

#include "block/header.h"
#include "dir/dir.h"
#include "file/file.h"
#include "ops/internal.h"
#include "resolv/resolv.h"

using namespace ops_internal;

// Name operations.  Every name is checked, and every path copied, before anything is taken,
// so that a refused request changes nothing.

// The loaded parent of a new name for create and symlink, or null with *answer set: the name
// cannot be an entry, the parent is absent (-2), a regular file (-20), damaged (-5) or not a
// directory (-2, after "Could not retrieve directory %s").
namespace {

// A new inode's record for create, symlink and mknod: its mode, one link, the caller as its
// owner, every time the request's now.
void init_record(inode_rec& rec, uint32_t mode) {
  rec.mode = mode;
  rec.nlink = 1;
  rec.uid = uint32_t(ops_uid());
  rec.gid = uint32_t(ops_gid());
  set_times(rec, ops_now());
}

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

int small_create(const replica& r, const char* path, mode_t mode, int32_t* ino) {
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
    init_record(*rec, uint32_t(mode));
    rec->size = 0;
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

int small_mkdir(const replica& r, const char* path, mode_t mode) {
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

int small_symlink(const replica& r, const char* target, const char* path) {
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
    init_record(*rec, 0xA309);
    int added = dir_add(*d, n, sp.name);
    if (added == 1) {
      entries_changed(*d);
      return 0;
    }
    release_new(r, n);
    return added < 0 ? -EEXIST : -EIO;
  });
}

int small_mknod(const replica& r, const char* path, mode_t mode, dev_t rdev) {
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
    // A z5fs that knows no special files would misread one: the image's format version says
    // it holds them before it does (an image without a header has no version to raise).
    if (int e = header_raise_version(*r.blocks->store, header_version_special); e < 0) {
      block_store& s = *r.blocks->store;
      if (s.file_errno == 0) s.file_errno = -e;  // this image's file failed
      return -EIO;
    }
    int32_t n = inode_alloc(*r.inodes);
    if (n < 0) return -ENOSPC;
    inode_rec* rec = inode_get(*r.inodes, n);
    if (!rec) {
      inode_free(*r.inodes, n);
      return -ENOSPC;
    }
    init_record(*rec, uint32_t(mode));
    rec->size = number;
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

int small_link(const replica& r, const char* from, const char* to) {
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

int small_unlink(const replica& r, const char* path) {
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
// The existing target m of a rename of inode n (is_dir: a directory): 0 when it may be
// replaced, with its record and, for a directory, its loaded content; or the refusal.
int replaceable_target(const replica& r, int32_t m, bool is_dir, inode_rec** target,
                       std::unique_ptr<directory>& target_dir) {
  *target = used_rec(*r.inodes, m);
  if (!*target) return -EIO;
  bool target_is_dir = type_of(**target) == mode_dir;
  if (is_dir && !target_is_dir) return -ENOTDIR;
  if (!is_dir && target_is_dir) return -EISDIR;
  if (!target_is_dir) return 0;
  if (m == 0) return -EBUSY;
  dir_status why = dir_status::ok;
  target_dir = dir_open(*r.blocks, *r.inodes, m, &why);
  if (!target_dir) return open_error(why, -EIO);
  if (target_dir->nb_entries > 0) return -ENOTEMPTY;
  return 0;
}

// Step 3 of a rename: the replaced target m loses the link (a replaced directory is released,
// and the target's parent to_dir loses the link its ".." gave).  0 or -5.
int release_replaced(const replica& r, int32_t m, inode_rec* target, directory* target_dir,
                     directory& to_dir, uint32_t now) {
  if (target_dir) {
    if (!dir_delete(*target_dir)) return -EIO;
    if (to_dir.rec->nlink > 0) to_dir.rec->nlink -= 1;
    return 0;
  }
  if (target->nlink > 0) target->nlink -= 1;
  if (target->nlink != 0) {
    target->ctime = now;
    return 0;
  }
  uint64_t chain = ref_of(*target).faddrblck;
  bool special = mode_is_special(target->mode);  // no chain: its size is no block
  inode_free(*r.inodes, m);
  if (!special && !file_free(*r.blocks, chain)) return -EIO;
  return 0;
}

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
  if (m >= 0)
    if (int e = replaceable_target(r, m, is_dir, &target, target_dir)) return e;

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
  if (target)
    if (int e = release_replaced(r, m, target, target_dir.get(), *to_dir, now)) return e;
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

int small_rename(const replica& r, const char* from, const char* to, rename_rules rules) {
  if (rules == rename_rules::posix)
    return guarded(r, [&] { return fs_rename_posix(r, from, to); });
  // An existing target is not replaced, and directories are not moved (fs_link refuses them).
  int e = fs_link(r, from, to);
  if (e != 0) return e;
  return fs_unlink(r, from);
}

int small_rmdir(const replica& r, const char* path) {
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
