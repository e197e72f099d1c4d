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

int image_open(const char* path, bool* created, int* err) {
  *created = false;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    *created = fd >= 0;
  }
  *err = fd < 0 ? errno : 0;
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

start_plan plan_start(const start_file f[2], const check_report* const checked[2]) {
  start_plan plan;
  int fd[2] = {f[0].fd, f[1].fd};
  plan.same_file = same_file(fd[0], fd[1]);
  if (plan.same_file) return plan;
  for (int i = 0; i < 2; i++) {
    plan.missing[i] = f[i].missing;
    plan.open_err[i] = f[i].open_err;
    if (fd[i] < 0) {
      plan.usable[i] = plan.empty[i] = f[i].missing;
      if (f[i].missing) plan.look[i].kind = image_kind::empty;
      continue;
    }
    plan.look[i] = look_at_image(fd[i]);
    fstat(fd[i], &plan.seen[i]);
    const image_look& l = plan.look[i];
    if (l.kind == image_kind::not_image) {
      plan.refusal[i] = l.err ? strerror(l.err) : "is not a z5fs image";
      plan.todo[i] = "name the right file in the configuration";
    } else if (l.kind == image_kind::newer) {
      plan.refusal[i] = "has format version " + std::to_string(l.header.version) +
                        ", newer than this z5fs reads (up to " +
                        std::to_string(header_version_max) + ")";
      plan.todo[i] = "use a newer z5fs";
    }
  }
  if (plan.look[0].kind == image_kind::with_header &&
      plan.look[1].kind == image_kind::with_header &&
      plan.look[0].header.identity != plan.look[1].header.identity && fd[0] >= 0 && fd[1] >= 0) {
    plan.refusal[1] = "belongs to another z5fs filesystem";
    plan.todo[1] = "name this filesystem's second image in the configuration";
  }
  for (int i = 0; i < 2; i++) {
    if (fd[i] < 0) continue;
    plan.usable[i] = plan.refusal[i].empty();
    plan.empty[i] = plan.usable[i] && plan.look[i].kind == image_kind::empty;
  }
  if (!plan.usable[0] || !plan.usable[1] || plan.empty[0] || plan.empty[1] ||
      !images_differ(fd[0], fd[1]))
    return plan;
  plan.differ = true;
  image_facts* facts = plan.facts;
  try {
    for (int i = 0; i < 2; i++) {
      facts[i].header = plan.look[i].kind == image_kind::with_header;
      facts[i].generation = plan.look[i].header.generation;
      facts[i].length = plan.seen[i].st_size;
      facts[i].mtime = plan.seen[i].st_mtim.tv_sec;
      bool damaged = plan.look[i].kind == image_kind::garbled;
      if (!damaged)
        damaged = checked && checked[i]
                      ? check_damaged(*checked[i])
                      : check_damaged(check_image("/proc/self/fd/" + std::to_string(fd[i])));
      facts[i].damaged = damaged;
    }
  } catch (const std::bad_alloc&) {
    facts[0].damaged = facts[1].damaged = true;  // nothing is copied on a guess
  }
  plan.choice = choose_image(facts);
  return plan;
}

std::string start_plan_text(const start_plan& p) {
  if (p.same_file) return std::string("refuse to start (") + same_file_message + ")";
  std::string left;  // the files that take no part, and why
  for (int i = 0; i < 2; i++) {
    if (p.usable[i]) continue;
    if (!left.empty()) left += "; ";
    std::string what = p.refusal[i];
    if (p.look[i].kind == image_kind::not_image && p.look[i].err)
      what = std::string("cannot be read (") + strerror(p.look[i].err) + ")";
    left += std::string("the ") + nth(i) + " image " +
            (!what.empty()    ? what + ": it is left as it is"
             : p.open_err[i] ? std::string("cannot be opened: ") + strerror(p.open_err[i])
                             : std::string("cannot be opened"));
  }
  if (!p.usable[0] && !p.usable[1]) return "refuse to start, with no image to serve (" + left + ")";
  if (!p.usable[0] || !p.usable[1]) {
    int i = p.usable[0] ? 0 : 1;
    std::string alone = p.empty[i] ? std::string("make the ") + nth(i) +
                                         " image a new filesystem and run on it alone"
                                   : std::string("run on the ") + nth(i) + " image alone";
    return alone + " (" + left + ")";
  }
  auto made = [&](int i) {
    return std::string("the ") + nth(i) + (p.missing[i] ? " file is missing" : " file is empty");
  };
  if (p.empty[0] && p.empty[1])
    return "make the first image a new filesystem and fill the second from it (neither file "
           "holds an image)";
  for (int i = 0; i < 2; i++)
    if (p.empty[i])
      return std::string(p.missing[i] ? "create the " : "fill the ") + nth(i) + " image" +
             (p.missing[i] ? ", filled from the " : " from the ") + nth(1 - i) + " (" + made(i) +
             ")";
  if (!p.differ) return "copy nothing (the images are alike)";
  if (p.choice.both_damaged)
    return "copy neither image over the other (" + p.choice.why +
           "): each request is answered by the first image, and by the second where the first "
           "fails";
  int dst = p.choice.overwrite;
  return std::string("copy the ") + nth(1 - dst) + " image over the " + nth(dst) + " (" +
         p.choice.why + ")";
}

int pair_init(const std::optional<std::string> path[2], replica_pair& p) {
  image_busy = false;
  const char* failed[2] = {"Unable to initialize first filesystem\n",
                           "Unable to initialize second filesystem\n"};
  start_file files[2];
  // A key no line gave leaves its replica without a path; its open fails as an empty one does.
  for (int i = 0; i < 2; i++) {
    replica_entry& e = p.r[i];
    e.path = path[i].value_or("");
    e.fd = image_open(e.path.c_str(), &files[i].missing, &files[i].open_err);
    if (i == 1 && same_file(p.r[0].fd, e.fd)) {
      fprintf(stderr, "%s\n", same_file_message);
      return 0;
    }
    e.fd = lock_image(e.fd, e.path.c_str());
    files[i].fd = e.fd;
    if (e.fd < 0) files[i].missing = false;  // made, but not to be used
    if (e.fd < 0 && !image_busy) fputs(failed[i], stderr);
  }
  if (image_busy) return 0;

  // What each file is and which image is right, before anything is written.
  const start_plan plan = plan_start(files);
  for (int i = 0; i < 2; i++) {
    replica_entry& e = p.r[i];
    if (e.fd < 0) continue;
    e.seen = plan.seen[i];
    if (!plan.refusal[i].empty()) refuse(e, i, plan.refusal[i].c_str(), plan.todo[i].c_str());
  }
  const bool* usable = plan.usable;
  const bool* empty = plan.empty;
  // A new image (a file made now, or an empty one) is filled from the other when the other is
  // there: it holds nothing to lose.  Two new images: the first is made, the second filled.
  for (int i = 0; i < 2; i++) {
    if (!empty[i]) continue;
    int from = usable[1 - i] && (!empty[1 - i] || i == 1) ? 1 - i : -1;
    std::string what = plan.missing[i]
                           ? "Creating image file " + p.r[i].path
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
  if (usable[0] && usable[1] && empty[0] != empty[1]) {
    int dst = empty[0] ? 0 : 1;
    copy_err[dst] = start_copy(p, dst, 1 - dst);
  } else if (plan.differ && plan.choice.both_damaged) {
    p.r[0].damaged = p.r[1].damaged = p.both_damaged = true;
    fprintf(stderr,
            "The images differ and both are damaged: neither is copied over the other; each "
            "request is answered by the first image, and by the second where the first "
            "fails. Run z5fs-check on both images\n");
  } else if (plan.differ) {
    int dst = plan.choice.overwrite;
    fprintf(stderr, "The images differ: the %s image is copied over the %s (%s)\n", nth(1 - dst),
            nth(dst), plan.choice.why.c_str());
    copy_err[dst] = start_copy(p, dst, 1 - dst);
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
