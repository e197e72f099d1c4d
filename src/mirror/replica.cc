#include "mirror/replica.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "check/check.h"
#include "dir/dir.h"
#include "mirror/kept_pages.h"
#include "mirror/mirror.h"
#include "mirror/report.h"
#include "mirror/serving.h"

replica_entry::~replica_entry() {
  blocks.reset();
  inodes.reset();
  if (fd >= 0) close(fd);
}

replica_pair& replicas() {
  static replica_pair* p = new replica_pair;  // lives, unclosed, until the process exits
  return *p;
}

image_look look_at_image(int fd) {
  image_look l;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    l.err = errno;
    return l;
  }
  if (!S_ISREG(st.st_mode)) return l;
  if (st.st_size == 0) {
    l.kind = image_kind::empty;
    return l;
  }
  header_read_result h = header_read(fd);
  if (h.err) {
    l.err = h.err;
    return l;
  }
  if (h.state == header_state::valid) {
    l.header = h.header;
    l.kind = h.header.version > header_version_max ? image_kind::newer : image_kind::with_header;
    return l;
  }
  // No valid header: the inode table must show the root directory.
  constexpr size_t root_end = inode_bitmap_bytes + inode_rec_bytes;
  uint8_t t[root_end];
  if (st.st_size > int64_t(image_max_bytes) || st.st_size < int64_t(root_end) ||
      pread(fd, t, sizeof t, 0) != ssize_t(sizeof t))
    return l;
  uint32_t mode = inode_rec_decode(t, 0).mode;
  if (!inode_bit(t, 0) || (mode & mode_type_mask) != mode_dir || (mode >> 16) != 0) return l;
  l.kind = h.state == header_state::absent ? image_kind::headerless : image_kind::garbled;
  return l;
}

namespace {

// Set when an image file is held by another process: the start-up is refused.
bool image_busy = false;

// Takes an open image file's lock.  Two daemons serving one image would corrupt it, so an
// image that another process holds is not used.
int lock_image(int fd, const char* path) {
  if (fd < 0) return fd;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      // Which one, and where it is mounted, when the daemon can be found (serving.h).
      std::optional<serving_daemon> d = serving_ask(fd);
      if (d && !d->mount_point.empty())
        fprintf(stderr, "Image file %s is in use by another z5fs (process %d, mounted at %s)\n",
                path, int(d->pid), d->mount_point.c_str());
      else if (d)
        fprintf(stderr, "Image file %s is in use by another z5fs (process %d)\n", path,
                int(d->pid));
      else
        fprintf(stderr, "Image file %s is in use by another z5fs\n", path);
      image_busy = true;
    } else {
      perror("flock");
    }
    close(fd);
    return -1;
  }
  return fd;
}

int image_open(const char* path, bool* created) {
  *created = false;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    *created = fd >= 0;
  }
  if (fd < 0) perror("open");
  return fd;
}

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  if (a < 0 || b < 0 || fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether two image files differ: in length, or in a byte.  Stops at the first difference; a
// read that fails counts as a difference.
bool images_differ(int a, int b) {
  struct stat sa {}, sb {};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return true;
  if (sa.st_size != sb.st_size) return true;
  constexpr off_t chunk = off_t(1) << 20;
  std::vector<uint8_t> x(chunk), y(chunk);
  for (off_t at = 0; at < sa.st_size;) {
    size_t want = size_t(std::min(chunk, sa.st_size - at));
    if (pread(a, x.data(), want, at) != ssize_t(want) ||
        pread(b, y.data(), want, at) != ssize_t(want))
      return true;
    if (std::memcmp(x.data(), y.data(), want) != 0) return true;
    at += off_t(want);
  }
  return false;
}

const char* nth(int i) { return i == 0 ? "first" : "second"; }

// Refuses an image: it is never read or written again.
void refuse(replica_entry& e, int i, const char* what, const char* todo) {
  fprintf(stderr, "Image file %s (the %s image) %s: it is left as it is; %s\n", e.path.c_str(),
          nth(i), what, todo);
  e.state = replica_state::refused;
  close(e.fd);
  e.fd = -1;
}

// Copies image src over image dst at start-up, before either is brought up.  Gives 0, or the
// errno of a copy that failed: dst then holds part of src and must not serve (pair_init takes
// it out of service once it is up, so that the back-off copies it again).
int start_copy(replica_pair& p, int dst, int src) {
  kept_images_changed();
  if (fix(p.r[dst].fd, p.r[src].fd)) return 0;
  int err = errno ? errno : EIO;
  fprintf(stderr, "Copying the %s image over the %s failed\n", nth(src), nth(dst));
  return err;
}

void new_header(replica_pair& p) {
  image_header h;
  h.identity = header_new_identity();
  for (replica_entry& e : p.r)
    if (e.up() && header_write(*e.blocks->store, h) != 0) perror("header: write");
}

}  // namespace

namespace {

int run_stages(replica_entry& e) {
  e.inodes = inode_open(e.fd);
  if (!e.inodes) {
    fprintf(stderr, "Could not init inode system !\n");
    return 0;
  }
  e.blocks = file_init(e.fd, block_area_offset);
  if (!e.blocks) {
    fprintf(stderr, "Could not init file system !\n");
    inode_close(std::move(e.inodes));
    return 0;
  }
  if (!dir_root_init(*e.blocks, *e.inodes, &e.fresh)) {
    fprintf(stderr, "Could not init filesystem directories !\n");
    inode_close(std::move(e.inodes));
    file_close(std::move(e.blocks));
    return 0;
  }
  return 1;
}

}  // namespace

// The block store stage takes a block and gives it back, which leaves an existing image's bytes
// as they were but gives the file a new modification time: an existing image whose length the
// stages did not change gets its time back, so that a start that changed nothing shows none.
int replica_bring_up(replica_entry& e) {
  e.state = replica_state::not_up;
  struct stat before {}, after {};
  bool existing = fstat(e.fd, &before) == 0 && before.st_size > 0;
  if (!run_stages(e)) return 0;
  // The mirror reads the file's status around every request itself (note_written).
  e.blocks->store->status_noted_by_caller = true;
  if (existing && !e.fresh && fstat(e.fd, &after) == 0 && after.st_size == before.st_size) {
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    futimens(e.fd, times);
  }
  e.state = replica_state::in_service;
  fstat(e.fd, &e.seen);
  return 1;
}

int replica_open(const char* path, replica_entry& e) {
  e.path = path;
  e.fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (e.fd < 0) {
    perror("open");
    return 0;
  }
  return replica_bring_up(e);
}

int pair_init(const std::optional<std::string> path[2], replica_pair& p) {
  image_busy = false;
  const char* failed[2] = {"Unable to initialize first filesystem\n",
                           "Unable to initialize second filesystem\n"};
  bool created[2] = {false, false};
  // A key no line gave leaves its replica without a path; its open fails as an empty one does.
  for (int i = 0; i < 2; i++) {
    replica_entry& e = p.r[i];
    e.path = path[i].value_or("");
    e.fd = image_open(e.path.c_str(), &created[i]);
    if (i == 1 && same_file(p.r[0].fd, e.fd)) {
      fprintf(stderr,
              "file1 and file2 name the same image file: a mirror needs two distinct files\n");
      return 0;
    }
    e.fd = lock_image(e.fd, e.path.c_str());
    if (e.fd < 0 && !image_busy) fputs(failed[i], stderr);
  }
  if (image_busy) return 0;

  // What each file is, before anything is written.
  image_look look[2];
  for (int i = 0; i < 2; i++) {
    replica_entry& e = p.r[i];
    if (e.fd < 0) continue;
    look[i] = look_at_image(e.fd);
    fstat(e.fd, &e.seen);
    if (look[i].kind == image_kind::not_image) {
      refuse(e, i, look[i].err ? strerror(look[i].err) : "is not a z5fs image",
             "name the right file in the configuration");
    } else if (look[i].kind == image_kind::newer) {
      std::string what = "has format version " + std::to_string(look[i].header.version) +
                         ", newer than this z5fs reads (up to " +
                         std::to_string(header_version_max) + ")";
      refuse(e, i, what.c_str(), "use a newer z5fs");
    }
  }
  if (look[0].kind == image_kind::with_header && look[1].kind == image_kind::with_header &&
      look[0].header.identity != look[1].header.identity && p.r[0].fd >= 0 && p.r[1].fd >= 0)
    refuse(p.r[1], 1, "belongs to another z5fs filesystem",
           "name this filesystem's second image in the configuration");
  bool usable[2] = {p.r[0].fd >= 0, p.r[1].fd >= 0};
  bool empty[2] = {usable[0] && look[0].kind == image_kind::empty,
                   usable[1] && look[1].kind == image_kind::empty};
  // A new image (a file made now, or an empty one) is filled from the other when the other is
  // there: it holds nothing to lose.  Two new images: the first is made, the second filled.
  for (int i = 0; i < 2; i++) {
    if (!empty[i]) continue;
    int from = usable[1 - i] && (!empty[1 - i] || i == 1) ? 1 - i : -1;
    std::string what = created[i] ? "Creating image file " + p.r[i].path
                                  : "Image file " + p.r[i].path + " is empty: making it an image";
    if (from >= 0) what += ", filled from image file " + p.r[from].path;
    fprintf(stderr, "%s\n", what.c_str());
  }
  bool both_new = empty[0] && empty[1];
  int copy_err[2] = {0, 0};  // a start-up copy onto this image failed
  if (both_new) {
    if (replica_bring_up(p.r[0])) {
      new_header(p);
      copy_err[1] = start_copy(p, 1, 0);
    } else {
      fputs(failed[0], stderr);
    }
  }
  if (usable[0] && usable[1]) {
    if (empty[0] != empty[1]) {
      int dst = empty[0] ? 0 : 1;
      copy_err[dst] = start_copy(p, dst, 1 - dst);
    } else if (!empty[0] && images_differ(p.r[0].fd, p.r[1].fd)) {
      image_facts f[2];
      try {
        for (int i = 0; i < 2; i++) {
          f[i].header = look[i].kind == image_kind::with_header;
          f[i].generation = look[i].header.generation;
          f[i].length = p.r[i].seen.st_size;
          f[i].mtime = p.r[i].seen.st_mtim.tv_sec;
          f[i].damaged =
              look[i].kind == image_kind::garbled ||
              check_damaged(check_image("/proc/self/fd/" + std::to_string(p.r[i].fd)));
        }
      } catch (const std::bad_alloc&) {
        f[0].damaged = f[1].damaged = true;  // nothing is copied on a guess
      }
      image_choice c = choose_image(f);
      if (c.both_damaged) {
        p.r[0].damaged = p.r[1].damaged = p.both_damaged = true;
        fprintf(stderr,
                "The images differ and both are damaged: neither is copied over the other; each "
                "request is answered by the first image, and by the second where the first "
                "fails. Run z5fs-check on both images\n");
      } else {
        int dst = c.overwrite;
        fprintf(stderr, "The images differ: the %s image is copied over the %s (%s)\n",
                nth(1 - dst), nth(dst), c.why.c_str());
        copy_err[dst] = start_copy(p, dst, 1 - dst);
      }
    }
  }

  // Bring-up, the source of a copy first.
  for (int i = 0; i < 2; i++) {
    replica_entry& e = p.r[i];
    if (e.fd < 0 || e.state == replica_state::refused || e.up() || (both_new && i == 0))
      continue;
    if (!replica_bring_up(e)) fputs(failed[i], stderr);
  }

  for (int i = 0; i < 2; i++)
    if (copy_err[i] && p.r[i].up() && p.r[1 - i].up())
      take_out_of_service(p, i, copy_err[i], "copying the other image over it failed");

  if (!p.r[0].up() && !p.r[1].up()) {
    fprintf(stderr, "No filesystem could be brought up: nothing to mount\n");
    return 0;
  }
  if (p.r[0].up() != p.r[1].up()) {
    fprintf(stderr, "Running on one image only: the %s image is not available\n",
            p.r[0].up() ? "second" : "first");
    int i = p.r[0].up() ? 0 : 1;
    if (empty[i] && header_read(p.r[i].fd).state == header_state::absent) new_header(p);
  } else if (!both_new) {
    // Two images from before the header, now alike, get theirs.
    bool headerless[2];
    for (int i = 0; i < 2; i++)
      headerless[i] = header_read(p.r[i].fd).state == header_state::absent;
    if (headerless[0] && headerless[1] && !images_differ(p.r[0].fd, p.r[1].fd)) new_header(p);
  }
  for (replica_entry& e : p.r)
    if (e.up()) fstat(e.fd, &e.seen);
  return 1;
}
