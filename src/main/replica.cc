#include "main/replica.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "dir/dir.h"
#include "main/mirror.h"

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

int image_open(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) perror("open");
  return fd;
}

// Runs the bring-up stages on an open image file.
int bring_up(replica_entry& e) {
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

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  if (a < 0 || b < 0 || fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int replica_open(const char* path, replica_entry& e) {
  e.fd = image_open(path);
  if (e.fd < 0) return 0;
  return bring_up(e);
}

int replicas_init(const char* config_path, replica_pair& p) {
  std::optional<std::string> path1, path2;
  if (!config_parse(config_path, path1, path2)) {
    fprintf(stderr, "Unable to parse configuration file\n");
    return 0;
  }
  // A key no line gave leaves its replica without a path; its open fails as an empty one does.
  if (!replica_open(path1.value_or("").c_str(), p.r[0]))
    fprintf(stderr, "Unable to initialize first filesystem\n");

  replica_entry& e2 = p.r[1];
  e2.fd = image_open(path2.value_or("").c_str());
  if (same_file(p.r[0].fd, e2.fd)) {
    fprintf(stderr,
            "file1 and file2 name the same image file: a mirror needs two distinct files\n");
    return 0;
  }
  if (e2.fd < 0 || !bring_up(e2)) fprintf(stderr, "Unable to initialize second filesystem\n");

  if (!p.r[0].up && !p.r[1].up) {
    fprintf(stderr, "No filesystem could be brought up: nothing to mount\n");
    return 0;
  }
  if (p.r[0].up != p.r[1].up)
    fprintf(stderr, "Running on one image only: %s is not available\n",
            p.r[0].up ? "the second image" : "the first image");

  // A root made at this start-up (a new or empty image file) never overwrites a tree that
  // already existed: the existing image is copied over the new one before mounting.  When both
  // are new the first is copied too, so that both start byte for byte alike.
  if (p.r[0].up && p.r[1].up) {
    if (p.r[1].fresh)
      fix_replica(p, 1, 0, false);
    else if (p.r[0].fresh)
      fix_replica(p, 0, 1, false);
    sync_times(p);
  }
  return 1;
}
