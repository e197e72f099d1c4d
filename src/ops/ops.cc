// What every operation on one replica shares: the frame around its work (op_begin, op_end)
// and the request context.
#include "ops/ops.h"
#include "ops/internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "block/header.h"
#include "block/large_store.h"
#include "dir/dir.h"
#include "file/file.h"
#include "resolv/resolv.h"

// Last, so that basename is the POSIX one ("/a/b/" gives b, "/" gives "/") and not the GNU one
// that <cstring> declares.
#include <libgen.h>

namespace {

// Per thread: the serving thread sets it for each request, and an image's worker for each of
// its steps (the context the step's request had).
thread_local std::optional<ops_context> current_context;

bool status_failed(block_store& s, int e) {
  if (s.file_errno == 0) s.file_errno = e ? e : EIO;
  return false;
}

// What op_begin learns from the file's status: the length, and whether the table is read
// afresh.  false when the file failed (file_errno is set).
bool take_status(block_store& s, inode_table& t, op_frame* f) {
  // A file cut shorter than the store knows it has failed: what it held past its end is gone.
  // One lengthened by someone else is learnt afresh.
  struct stat st {};
  if (f && f->status) {
    st = *f->status;
    f->status.reset();
  } else if (fstat(s.fd, &st) != 0) {
    return status_failed(s, errno);
  }
  uint64_t length = uint64_t(st.st_size) < image_max_bytes ? uint64_t(st.st_size) : image_max_bytes;
  bool changed = length != s.known_length;
  if (changed) {
    bool cut = length < s.known_length;
    block_refresh(s);
    if (cut) return status_failed(s, EIO);
  }
  // Changes made to the table outside an operation are written first.  A file whose change time
  // moved since this process last read or wrote it (a whole-image copy, another process) is
  // read afresh.
  if (inode_sync(t) < 0) return status_failed(s, errno);
  if (changed || !t.ctime_known || st.st_ctim.tv_sec != t.file_ctime.tv_sec ||
      st.st_ctim.tv_nsec != t.file_ctime.tv_nsec) {
    if (!inode_reload(t)) return status_failed(s, errno);
    t.file_ctime = st.st_ctim;
    t.ctime_known = true;
  }
  return true;
}

}  // namespace

int op_begin(const replica& r) {
  block_store& s = *r.blocks->store;
  // A caller holding a lease on the file vouches that nobody else changed it since this
  // process last read its status: neither the status nor the table is read again.
  op_frame* f = r.frame;
  bool unchanged = f && std::exchange(f->unchanged, false);
  inode_table& t = *r.inodes;
  if (unchanged) {
    if (inode_sync(t) < 0) return status_failed(s, errno);
  } else if (!take_status(s, t, f)) {
    return 0;
  }
  block_batch_begin(s);
  if (f && f->mark_pending) block_mark_arm(s);
  return 1;
}

int op_end(const replica& r, int answer) {
  block_store& s = *r.blocks->store;
  op_frame* f = r.frame;
  // A read through the mapping met the end of a file cut shorter: the operation ran on zeros,
  // so its changes to the table are dropped and the image has failed for this request.
  block_batch_end(s);
  // The mark stays armed through this operation's own last writes; what is left of it goes
  // back into the frame, for a later operation of the same request.
  struct disarm {
    block_store& s;
    op_frame* f;
    ~disarm() {
      bool left = block_mark_disarm(s);
      if (f) f->mark_pending = left;
    }
  } after{s, f};
  if (block_fault_taken(s)) {
    block_discard(s);
    inode_reload(*r.inodes);
    return -EIO;
  }
  // The bitmaps the operation changed, and the end of the inode table with group 0's bitmap
  // (they lie side by side) in one write.
  inode_table& t = *r.inodes;
  int64_t from = inode_changed_from(t);
  // The header's generation, when the mirror asked for it, rides in the same write: block 0
  // follows group 0's bitmap, which follows the table.
  std::array<uint8_t, header_bytes> block0;
  bool raise = f && f->raise && answer != -EIO && s.file_errno == 0 &&
               (!f->raise_only_if || answer == *f->raise_only_if) &&
               (!f->raise_needs_write || from < inode_table_bytes || !s.pending.empty()) &&
               header_raised(s, block0);
  int b = block_sync_with_head(s, t.map, from, raise ? block0.data() : nullptr);
  if (b == 0) answer = -EIO;
  if (b == 2) inode_mark_written(t, int(from));
  if (raise) {
    header_note_written(s, block0.data(), b != 0);
    f->raised = b != 0;
  }
  int w = inode_sync(t);
  if (b == 2) w = 1;
  if (w > 0) s.unflushed = true;
  if (w < 0) {
    if (s.file_errno == 0) s.file_errno = errno ? errno : EIO;
    return -EIO;
  }
  // The file's change time after this operation's own writes: the next operation reads the
  // table afresh only when someone else changed the file since.  A caller that writes more
  // after the operation (the mirror raises the header's generation) reads it once at its end
  // and hands it over with op_note_status; until then the table counts as unknown.
  bool wrote = w > 0 || s.writes != s.writes_seen;
  if (wrote && f && f->status_noted_by_caller) {
    r.inodes->ctime_known = false;
  } else if (wrote) {
    struct stat st {};
    if (fstat(s.fd, &st) == 0) {
      r.inodes->file_ctime = st.st_ctim;
      r.inodes->ctime_known = true;
    } else {
      r.inodes->ctime_known = false;
    }
  }
  return answer;
}

void op_note_status(const replica& r, const struct stat& st) {
  if (r.large) {
    r.large->seen_ctime = st.st_ctim;
    r.large->seen_size = st.st_size;
    r.large->seen_known = true;
    return;
  }
  r.inodes->file_ctime = st.st_ctim;
  r.inodes->ctime_known = true;
}

namespace ops_internal {

// The answer for a failed resolution: the caller's own for an absent name and for a regular
// file in the way, -36 for an absent name longer than name_max, -5 for damage, -12 for memory.
int resolv_error(int32_t n, int none, int file) {
  switch (n) {
    case resolv_none:
      return none;
    case resolv_too_long:
      return -ENAMETOOLONG;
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

// A query's access time: written, and counted, only when it changes the record.
void touch(inode_rec& rec) {
  uint32_t now = ops_now();
  if (rec.atime == now) return;
  rec.atime = now;
  if (current_context && current_context->atime_changes) ++*current_context->atime_changes;
}

// Resolves a path for the content and attribute changes: the inode's record, or null with the
// answer in *err.  The inode number goes to *ino when ino is not null.
inode_rec* resolve_rec(const replica& r, const char* path, int none, int* err, int32_t* ino) {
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

namespace {
std::atomic<unsigned long> requests{0};
}

void ops_set_context(std::optional<ops_context> c) {
  if (c) requests++;
  current_context = c;
}

void ops_use_context(std::optional<ops_context> c) { current_context = c; }
std::optional<ops_context> ops_context_now() { return current_context; }

unsigned long ops_requests() { return requests; }

uint32_t ops_now() { return current_context ? current_context->now : uint32_t(time(nullptr)); }
struct timespec ops_now_ts() {
  if (current_context) return timespec{time_t(current_context->now), long(current_context->now_nsec)};
  struct timespec t {};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}
void ops_atime_changed() {
  if (current_context && current_context->atime_changes) ++*current_context->atime_changes;
}
uid_t ops_uid() { return current_context ? current_context->uid : getuid(); }
gid_t ops_gid() { return current_context ? current_context->gid : getgid(); }

std::optional<struct stat> inode_stat(inode_table& t, int32_t n) {
  const inode_rec* rec = ops_internal::used_rec(t, n);
  if (!rec) return std::nullopt;
  struct stat st;
  std::memset(&st, 0, sizeof st);
  // The file's own number, the same for each of its names and across remounts and copies;
  // one more than the inode number, so that the root is 1 and no file is 0.
  st.st_ino = ino_t(n) + 1;
  // A symbolic link shows 0777 (lrwxrwxrwx), as on Linux filesystems, whose links' bits mean
  // nothing and cannot be changed: rsync -a and cp -a compare a link's mode with the one they
  // made, and would find a difference every time.  The stored word stays as it is (z5fs has
  // made links with 0xA309 and the checker reads it).
  st.st_mode = mode_t(rec->mode);
  if ((rec->mode & mode_type_mask) == mode_lnk) st.st_mode = mode_t(S_IFLNK | 0777);
  st.st_nlink = nlink_t(rec->nlink);
  st.st_uid = uid_t(rec->uid);
  st.st_gid = gid_t(rec->gid);
  st.st_blksize = block_bytes;
  if (mode_is_special(rec->mode)) {
    // No content: a device's size word holds its number, in the encoding st_rdev takes.
    if (mode_is_device(rec->mode)) st.st_rdev = dev_t(rec->size);
  } else {
    st.st_size = off_t(rec->size);
    // A link's stored text carries its zero byte, which its size counts; Linux shows the
    // length of the target alone (readlink's answer).
    if ((rec->mode & mode_type_mask) == mode_lnk && rec->size > 0) st.st_size--;
    // The data blocks and the address blocks that hold them.
    uint32_t s = rec->size / block_bytes;
    st.st_blocks = blkcnt_t(s + s / addr_entries);
  }
  st.st_atim.tv_sec = time_t(rec->atime);
  st.st_mtim.tv_sec = time_t(rec->mtime);
  st.st_ctim.tv_sec = time_t(rec->ctime);
  return st;
}

