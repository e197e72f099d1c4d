#include "mirror/replica.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
#include "mirror/mirror.h"

replica_entry::~replica_entry() {
  blocks.reset();
  inodes.reset();
  if (fd >= 0) close(fd);
}

replica_pair& replicas() {
  static replica_pair* p = new replica_pair;  // lives, unclosed, until the process exits
  return *p;
}

namespace {

// Set when an image file is held by another process: the start-up is refused.
bool image_busy = false;

// Opens an image file and takes its lock.  Two daemons serving one image would corrupt it,
// so an image that another process holds is not used.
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

int image_open(const char* path, bool lock = true) {
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror("open");
    return fd;
  }
  return lock ? lock_image(fd, path) : fd;
}

// Runs the bring-up stages on an open image file.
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
  e.up = e.in_service = true;
  return 1;
}

// Brings an open image file up.  The block store stage takes a block and gives it back, which
// leaves an existing image's bytes as they were but gives the file a new modification time; the
// comparison of the two images goes by that time, so a start that is refused, or that runs on
// this image alone, would make it look newer than its twin.  An existing image whose length
// the stages did not change gets its time back.
int bring_up(replica_entry& e) {
  struct stat before {}, after {};
  bool existing = fstat(e.fd, &before) == 0 && before.st_size > 0;
  int up = run_stages(e);
  if (existing && !e.fresh && fstat(e.fd, &after) == 0 && after.st_size == before.st_size) {
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    futimens(e.fd, times);
  }
  return up;
}

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  if (a < 0 || b < 0 || fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether two image files differ: in length, or in a byte.  Stops at the first difference; a
// read that fails counts as a difference (both are then checked).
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

// An image file's length and modification time as the start-up found it, before bring-up
// changed anything (bring-up may lengthen a file to whole groups, and ends by setting both
// times alike).
struct image_state {
  bool known = false;
  off_t length = 0;
  time_t mtime = 0;  // whole seconds, as the comparison takes them
};

image_state state_of(const std::optional<std::string>& path) {
  struct stat st {};
  if (!path || stat(path->c_str(), &st) != 0) return {};
  return image_state{true, st.st_size, st.st_mtim.tv_sec};
}

// Makes two existing images that differ alike before mounting, so that no request meets two
// replicas that answer it differently.  A process that ended in the middle of a request
// (killed, or its host stopped) may leave the image it was changing inconsistent while the
// other still holds the state from before the request, and the comparison by length and time
// could copy the inconsistent one over the good one.  So the image that is overwritten is:
//   - the one that does not check clean, when exactly one of them does;
//   - else the shorter, then the older, by the lengths and times from before bring-up (the
//     comparison's own rule);
//   - else image 2: the dispatch changes image 1 first and answers queries from it, so after
//     a crash image 1 holds at least every request that completed, and the mount goes on
//     showing what it showed.
// Each copy is reported.  The images are read through this process's own descriptors.
void settle_images(replica_pair& p, const image_state before[2]) {
  try {
    bool stated = before[0].known && before[1].known;
    bool by_rule = stated && (before[0].length != before[1].length ||
                              before[0].mtime != before[1].mtime);
    if (!by_rule && !images_differ(p.r[0].fd, p.r[1].fd)) return;
    bool clean[2];
    for (int i = 0; i < 2; i++)
      clean[i] = check_image("/proc/self/fd/" + std::to_string(p.r[i].fd)).status == check_clean;
    int dst = 1;
    const char* why = "they have one length and one time";
    if (clean[0] != clean[1]) {
      dst = clean[0] ? 1 : 0;
      why = "only one of them checks clean";
    } else if (by_rule && before[0].length != before[1].length) {
      dst = before[0].length < before[1].length ? 0 : 1;
      why = "the shorter is overwritten";
    } else if (by_rule) {
      dst = before[0].mtime < before[1].mtime ? 0 : 1;
      why = "the older is overwritten";
    }
    fprintf(stderr, "The images differ: the %s image is copied over the %s (%s)\n",
            dst == 1 ? "first" : "second", dst == 1 ? "second" : "first", why);
    fix_replica(p, dst, 1 - dst, false);
  } catch (const std::bad_alloc&) {
    // Memory for the comparison or the checks ran out: the images are left as they are.
  }
}

}  // namespace

int replica_open(const char* path, replica_entry& e) {
  e.fd = image_open(path);
  if (e.fd < 0) return 0;
  return bring_up(e);
}

int replicas_init(const char* config_path, replica_pair& p) {
  image_busy = false;
  std::optional<std::string> path1, path2;
  if (!config_parse(config_path, path1, path2)) {
    fprintf(stderr, "Unable to parse configuration file\n");
    return 0;
  }
  const image_state before[2] = {state_of(path1), state_of(path2)};
  // A key no line gave leaves its replica without a path; its open fails as an empty one does.
  if (!replica_open(path1.value_or("").c_str(), p.r[0]))
    fprintf(stderr, "Unable to initialize first filesystem\n");

  replica_entry& e2 = p.r[1];
  e2.fd = image_open(path2.value_or("").c_str(), false);
  if (same_file(p.r[0].fd, e2.fd)) {
    fprintf(stderr,
            "file1 and file2 name the same image file: a mirror needs two distinct files\n");
    return 0;
  }
  e2.fd = lock_image(e2.fd, path2.value_or("").c_str());
  if (e2.fd < 0 || !bring_up(e2)) fprintf(stderr, "Unable to initialize second filesystem\n");
  if (image_busy) return 0;

  if (!p.r[0].up && !p.r[1].up) {
    fprintf(stderr, "No filesystem could be brought up: nothing to mount\n");
    return 0;
  }
  if (p.r[0].up != p.r[1].up)
    fprintf(stderr, "Running on one image only: %s is not available\n",
            p.r[0].up ? "the second image" : "the first image");

  // A root made at this start-up (a new or empty image file) never overwrites a tree that
  // already existed: the existing image is copied over the new one before mounting.  When both
  // are new the first is copied too, so that both start byte for byte alike.  Two existing
  // images that differ are made alike too (settle_images).
  if (p.r[0].up && p.r[1].up) {
    if (p.r[1].fresh)
      fix_replica(p, 1, 0, false);
    else if (p.r[0].fresh)
      fix_replica(p, 0, 1, false);
    else
      settle_images(p, before);
    sync_times(p);
  }
  return 1;
}
