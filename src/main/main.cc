// z5fs: a mirrored filesystem.  One directory tree is kept in two image files; every change
// is made on both and every query answered by the first, falling back to the second.
//
// The layers, bottom-up (each includes only headers from those beneath it):
//   inode/   inode table and the image file layout
//   block/   block area, groups and the block store
//   file/    content chains of address blocks
//   dir/     directory content
//   resolv/  path to inode number
//   ops/     each FUSE operation on one replica
//   check/   the image checker (read-only, by pread)
//   mirror/  replica pair, dispatch, comparison and repair, kept pages
//   main/    start-up, configuration, options, the FUSE table (this front end)
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/options.h"

#include "mirror/dispatch.h"
#include "mirror/mirror.h"
#include "main/config.h"
#include "mirror/replica.h"
#include "mirror/report.h"
#include "mirror/serving.h"
#include "mirror/status_server.h"
#include "mirror/status_socket.h"

namespace {

// The configuration's absolute path, for the mount table's source column.
std::string absolute_path(const std::string& path) {
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string r(real);
    free(real);
    return r;
  }
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

// Progress of a whole-image copy at start-up, for a terminal: bytes copied of the total and
// the rate, on one line rewritten in place, at most ten times a second, ended by a line end.
bool progress_line_open = false;

void show_copy_progress(uint64_t done, uint64_t total) {
  using clock = std::chrono::steady_clock;
  static clock::time_point start, last;
  static uint64_t last_done = 0;
  clock::time_point now = clock::now();
  if (done < last_done || last_done == 0) start = last = now;  // a new copy
  last_done = done;
  bool finished = done >= total;
  if (!finished && now - last < std::chrono::milliseconds(100)) return;
  last = now;
  double seconds = std::chrono::duration<double>(now - start).count();
  double mib = 1024.0 * 1024.0;
  fprintf(stderr, "\rCopying the image: %.1f MiB of %.1f MiB, %.1f MiB/s", double(done) / mib,
          double(total) / mib, seconds > 0 ? double(done) / mib / seconds : 0.0);
  progress_line_open = !finished;
  if (finished) {
    fputc('\n', stderr);
    last_done = 0;
  }
}

// Ends a progress line that a failed copy left open, so that what follows starts a line.
void end_copy_progress() {
  if (progress_line_open) fputc('\n', stderr);
  progress_line_open = false;
}

}  // namespace

int main(int argc, char* argv[]) {
  // The options z5fs sets for every user; the user's own options apply on top:
  //   big_writes      writes arrive in pieces of up to 128 KiB instead of 4 KiB
  //   attr_timeout=0  the kernel asks for attributes afresh, so that a link count, a size or
  //                   an image repaired behind it is never shown stale
  //   use_ino, readdir_ino  stat and listings show each file's own inode number (the
  //                   library's numbers differ between the names of one file and change when
  //                   the kernel forgets a name)
  // and -s below: one thread.  Handlers run one at a time under one lock anyway, and handing
  // requests between threads made small-file work up to 1.7x slower.
  z5_options o = options_parse(argc, argv, "big_writes,attr_timeout=0,use_ino,readdir_ino",
                               argc > 1 ? absolute_path(argv[1]) : "");
  if (o.help) {
    fputs(options_z5fs_help(argv[0]).c_str(), stdout);
    return 0;
  }
  if (o.version) {
    printf("z5fs %s\n", z5fs_version);
    return 0;
  }
  if (argc <= 2) {
    fprintf(stderr, "Usage : %s <configfile> <mountpoint> [FUSE options...]\n", argv[0]);
    return 1;
  }
  // Start-up messages go to standard error (the terminal) and to the system log from here on.
  report_start();
  // A daemon that ended without unmounting leaves its mount point answering "Transport
  // endpoint is not connected" until it is unmounted; FUSE would only say that it failed.
  struct stat point {};
  if (stat(argv[2], &point) != 0 && errno == ENOTCONN) {
    say(LOG_ERR,
        "Mount point %s is still mounted by a z5fs that ended (Transport endpoint is not "
        "connected); unmount it with: fusermount -u %s",
        argv[2], argv[2]);
    return 1;
  }
  // Nothing extra is written when standard error is not a terminal (a log, a pipe).
  if (isatty(2) == 1) set_copy_progress(show_copy_progress);
  bool up = replicas_init(argv[1], replicas());
  set_copy_progress(nullptr);
  end_copy_progress();
  if (!up) return 1;
  // FUSE mounts over a file as readily as over a folder, but the tree's root is a directory:
  // over a file every request would fail, so such a mount point is refused here.  One that
  // does not exist is left to FUSE, which says so.
  if (stat(argv[2], &point) == 0 && !S_ISDIR(point.st_mode)) {
    say(LOG_ERR, "Mount point %s is not a directory", argv[2]);
    return 1;
  }
  // The mount point's absolute path as FUSE mounts at it: z5fs-status names the socket by it,
  // and a second z5fs on these images is told it.
  std::string absolute_point;
  if (char* real = realpath(argv[2], nullptr)) {
    absolute_point = real;
    free(real);
  } else {
    absolute_point = status_mount_key(argv[2]);
    if (absolute_point.empty()) absolute_point = argv[2];
  }
  report_mounting(absolute_point, !o.foreground);
  status_listen(absolute_point);
  serving_set_mount_point(absolute_point);
  fuse_operations ops = dispatch_operations(o.posix_rename ? rename_rules::posix
                                                           : rename_rules::no_replace);
  std::vector<char*> args;
  char single[] = "-s";
  for (std::string& a : o.fuse_args) {
    args.push_back(a.data());
    if (args.size() == 4) args.push_back(single);  // after the mount point and z5fs's -o list
  }
  args.push_back(nullptr);
  // fuse_main's three steps, with z5fs's own loop in the middle: it runs what a change leaves
  // for after its answer (image 2's part) before it reads the next request.
  char* mountpoint = nullptr;
  int multithreaded = 0;
  int rc = 1;
  if (fuse* f = fuse_setup(int(args.size() - 1), args.data(), &ops, sizeof(ops), &mountpoint,
                           &multithreaded, nullptr)) {
    rc = (multithreaded ? fuse_loop_mt(f) : dispatch_serve(f)) == 0 ? 0 : 1;
    fuse_teardown(f, mountpoint);
  }
  // Counters for tests and benchmarks, written at unmount when asked for.
  if (const char* stats = getenv("Z5FS_STATS")) {
    if (FILE* out = fopen(stats, "w")) {
      fprintf(out, "copies %lu\nfsyncs %lu\nrequests %lu\n", copies_made(), fsyncs_done(),
              ops_requests());
      fclose(out);
    }
  }
  return rc == 0 ? 0 : 1;
}
