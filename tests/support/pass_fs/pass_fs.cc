// pass_fs: a small pass-through FUSE filesystem for the tests that make an image's disk hang.
//
//   pass_fs SOURCE MOUNTPOINT [FUSE options...]
//
// Every path under MOUNTPOINT is the same path under SOURCE; each call is the same call on the
// host's file (libfuse 3's high-level interface, paths, the open file's descriptor in fh).  It
// passes whatever z5fs does to an image file: open and create, pread and pwrite (also through a
// shared mapping, which the kernel turns into reads and writes), fsync and fdatasync,
// ftruncate and truncate, fallocate, stat, unlink, rename, mkdir, rmdir, readdir, chmod,
// utimens, statfs.  flock is left to the kernel (it keeps such locks on the mount itself when
// the filesystem does not take them), and leases are never taken on a FUSE file by z5fs.
//
// The tests stop its process (SIGSTOP), so that every call on the mount waits, continue it
// (SIGCONT), or abort its connection: see tests/support/pass_mount.h.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuse.h>

namespace {

std::string source;  // absolute, without a trailing slash

std::string under(const char* path) { return source + path; }

int err() { return -errno; }

int pass_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) return fstat(int(fi->fh), st) == 0 ? 0 : err();
  return lstat(under(path).c_str(), st) == 0 ? 0 : err();
}

int pass_open(const char* path, fuse_file_info* fi) {
  int fd = open(under(path).c_str(), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return err();
  fi->fh = uint64_t(fd);
  return 0;
}

int pass_create(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = open(under(path).c_str(), fi->flags | O_CREAT, mode);
  if (fd < 0) return err();
  fi->fh = uint64_t(fd);
  return 0;
}

int pass_read(const char*, char* buf, size_t n, off_t off, fuse_file_info* fi) {
  ssize_t r = pread(int(fi->fh), buf, n, off);
  return r < 0 ? err() : int(r);
}

int pass_write(const char*, const char* buf, size_t n, off_t off, fuse_file_info* fi) {
  ssize_t r = pwrite(int(fi->fh), buf, n, off);
  return r < 0 ? err() : int(r);
}

int pass_flush(const char*, fuse_file_info*) { return 0; }

int pass_release(const char*, fuse_file_info* fi) {
  close(int(fi->fh));
  return 0;
}

int pass_fsync(const char*, int datasync, fuse_file_info* fi) {
  int r = datasync ? fdatasync(int(fi->fh)) : fsync(int(fi->fh));
  return r == 0 ? 0 : err();
}

int pass_truncate(const char* path, off_t size, fuse_file_info* fi) {
  int r = fi ? ftruncate(int(fi->fh), size) : truncate(under(path).c_str(), size);
  return r == 0 ? 0 : err();
}

int pass_fallocate(const char*, int mode, off_t off, off_t len, fuse_file_info* fi) {
  return fallocate(int(fi->fh), mode, off, len) == 0 ? 0 : err();
}

int pass_unlink(const char* path) { return unlink(under(path).c_str()) == 0 ? 0 : err(); }
int pass_mkdir(const char* path, mode_t mode) {
  return mkdir(under(path).c_str(), mode) == 0 ? 0 : err();
}
int pass_rmdir(const char* path) { return rmdir(under(path).c_str()) == 0 ? 0 : err(); }

int pass_rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  return rename(under(from).c_str(), under(to).c_str()) == 0 ? 0 : err();
}

int pass_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  int r = fi ? fchmod(int(fi->fh), mode) : chmod(under(path).c_str(), mode);
  return r == 0 ? 0 : err();
}

int pass_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  int r = fi ? fchown(int(fi->fh), uid, gid) : lchown(under(path).c_str(), uid, gid);
  return r == 0 ? 0 : err();
}

int pass_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  int r = fi ? futimens(int(fi->fh), tv)
             : utimensat(AT_FDCWD, under(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : err();
}

int pass_statfs(const char* path, struct statvfs* st) {
  return statvfs(under(path).c_str(), st) == 0 ? 0 : err();
}

int pass_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                 fuse_readdir_flags) {
  DIR* d = opendir(under(path).c_str());
  if (!d) return err();
  while (dirent* e = readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = mode_t(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, fuse_fill_dir_flags(0))) break;
  }
  closedir(d);
  return 0;
}

void* pass_init(fuse_conn_info*, fuse_config* cfg) {
  // Attributes and entries afresh from the host every time: the tests also look at SOURCE.
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Dies with the test that started it, even while stopped, so that no mount is left waiting.
  pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) return 2;
  if (argc < 3) {
    fprintf(stderr, "usage: pass_fs SOURCE MOUNTPOINT [FUSE options...]\n");
    return 2;
  }
  char* real = realpath(argv[1], nullptr);
  if (!real) {
    fprintf(stderr, "pass_fs: %s: %s\n", argv[1], strerror(errno));
    return 2;
  }
  source = real;
  free(real);
  if (source == "/") source.clear();

  fuse_operations o {};
  o.getattr = pass_getattr;
  o.open = pass_open;
  o.create = pass_create;
  o.read = pass_read;
  o.write = pass_write;
  o.flush = pass_flush;
  o.release = pass_release;
  o.fsync = pass_fsync;
  o.truncate = pass_truncate;
  o.fallocate = pass_fallocate;
  o.unlink = pass_unlink;
  o.mkdir = pass_mkdir;
  o.rmdir = pass_rmdir;
  o.rename = pass_rename;
  o.chmod = pass_chmod;
  o.chown = pass_chown;
  o.utimens = pass_utimens;
  o.statfs = pass_statfs;
  o.readdir = pass_readdir;
  o.init = pass_init;

  // fuse_main takes the mount point and the options; SOURCE is ours.
  std::vector<char*> args = {argv[0]};
  for (int i = 2; i < argc; i++) args.push_back(argv[i]);
  return fuse_main(int(args.size()), args.data(), &o, nullptr);
}
