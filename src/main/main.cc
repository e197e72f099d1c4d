// z5fs: a mirrored filesystem.  One directory tree is kept in two image files; every change
// is made on both and every query answered by the first, falling back to the second.  This
// file is the daemon's start: the command line, the replicas' bring-up, the mount and the
// serving loop (fuse/serve.h).  The layers are listed in src/layers.cmake.
#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "main/options.h"

#include "fuse/handlers.h"
#include "fuse/serve.h"
#include "mirror/mirror.h"
#include "main/config.h"
#include "mirror/replica.h"
#include "mirror/report.h"
#include "mirror/serving.h"
#include "mirror/status_server.h"
#include "mirror/status_socket.h"

#include <fuse_lowlevel.h>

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

// libfuse 2 refused to mount over a folder that holds entries (or a file that is not empty)
// unless given -o nonempty; libfuse 3 mounts anyway, hiding what is there.  z5fs keeps the
// refusal, in libfuse 2's words.
bool mount_point_empty(const char* mount_point) {
  struct stat st {};
  if (stat(mount_point, &st) != 0) {
    fprintf(stderr, "fuse: failed to access mountpoint %s: %s\n", mount_point, strerror(errno));
    return false;
  }
  bool empty = true;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(mount_point);
    if (!d) {
      fprintf(stderr, "fuse: failed to open mountpoint for reading: %s\n", strerror(errno));
      return false;
    }
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
        empty = false;
        break;
      }
    closedir(d);
  } else {
    empty = st.st_size == 0;
  }
  if (!empty)
    fputs("fuse: mountpoint is not empty\n"
          "fuse: if you are sure this is safe, use the 'nonempty' mount option\n",
          stderr);
  return empty;
}

// Mounts, goes into the background unless told to stay, serves until the unmount and
// unmounts: fuse_main's steps, with z5fs's own loop in the middle (server_run), which runs
// what a change leaves for after its answer (image 2's part) before it reads the next
// request.  The exit status.
int serve(fuse_args& args, const char* mount_point, bool foreground, fuse_server& server) {
  fuse_operations ops = server_operations(server);
  fuse* f = fuse_new(&args, &ops, sizeof(ops), &server);
  if (!f) return 1;
  int rc = 1;
  if (fuse_mount(f, mount_point) == 0) {
    fuse_session* se = fuse_get_session(f);
    if (fuse_daemonize(foreground) == 0 && fuse_set_signal_handlers(se) == 0) {
      rc = server_run(server, f) == 0 ? 0 : 1;
      fuse_remove_signal_handlers(se);
    }
    fuse_unmount(f);
  }
  fuse_destroy(f);
  return rc;
}

// The mount point's absolute path as FUSE mounts at it: z5fs-status names the socket by it,
// and a second z5fs on these images is told it.
std::string absolute_mount_point(const char* arg) {
  if (char* real = realpath(arg, nullptr)) {
    std::string r(real);
    free(real);
    return r;
  }
  std::string key = status_mount_key(arg);
  return key.empty() ? std::string(arg) : key;
}

// FUSE's command line from z5fs's options, with -s (one thread) after the mount point and
// z5fs's -o list; then the mount and the serving on server.  The exit status.
int mount_and_serve(z5_options& o, fuse_server& server) {
  std::vector<char*> args;
  char single[] = "-s";
  for (std::string& a : o.fuse_args) {
    args.push_back(a.data());
    if (args.size() == 4) args.push_back(single);  // after the mount point and z5fs's -o list
  }
  args.push_back(nullptr);
  fuse_args fa = FUSE_ARGS_INIT(int(args.size() - 1), args.data());
  fuse_cmdline_opts cmd {};
  int rc = 1;
  // -f, -d, -s and the mount point (made absolute; FUSE says when it does not exist), then the
  // options of the kernel connection (max_write=N, max_readahead=N, ...), applied in init.
  if (fuse_parse_cmdline(&fa, &cmd) == 0) {
    fuse_conn_info_opts* conn = fuse_parse_conn_info_opts(&fa);
    if (!cmd.mountpoint) {
      fprintf(stderr, "fuse: no mount point\n");
    } else if (conn && (o.nonempty || mount_point_empty(cmd.mountpoint))) {
      server.settings = fuse_settings{conn,   o.hard_remove,  o.direct_io,
                                      o.intr, o.intr_signal, o.writeback_cache};
      rc = serve(fa, cmd.mountpoint, cmd.foreground, server);
    }
    free(conn);
  }
  free(cmd.mountpoint);
  fuse_opt_free_args(&fa);
  return rc;
}

// Counters for tests and benchmarks, written at unmount when asked for (Z5FS_STATS).
// blocks_read: the blocks and records read from image 1's file while mounted, in the large
// format (0 in the others), so that what a request cost on disk shows whatever the host cached.
void write_stats(const request_sizes& sizes) {
  const char* stats = getenv("Z5FS_STATS");
  if (!stats) return;
  const large_store* large = replicas().r[0].large.get();
  if (FILE* out = fopen(stats, "w")) {
    fprintf(out,
            "copies %lu\nfsyncs %lu\nrequests %lu\nwrites %llu\nlargest_write %llu\n"
            "largest_read %llu\nblocks_read %llu\n",
            copies_made(), fsyncs_done(), ops_requests(), (unsigned long long)sizes.writes,
            (unsigned long long)sizes.largest_write, (unsigned long long)sizes.largest_read,
            (unsigned long long)(large ? large->reads : 0));
    fclose(out);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  // The options z5fs sets for every user; the user's own options apply on top:
  //   entry_timeout=1, attr_timeout=1  the kernel keeps names and attributes for a second,
  //                   so that repeated stats, opens and listings need no request; what would
  //                   make one stale (another name of a changed file, an image copied or
  //                   changed behind z5fs) is told to the kernel before the answer
  //                   (fuse/notify.h).  Measured (bench/run) against attr_timeout=0 and
  //                   against 10 s: over 0, the 250-entry stat runs 15x and diff -r 1.6x as
  //                   fast, and two cats of 200 small files take half the requests; 10 s
  //                   gains nothing more there (each row ends within a second), while a name
  //                   another program removed behind z5fs would stay in the kernel's
  //                   entries longer (entries are never invalidated: fuse/notify.h).
  // and -s below: one thread.  Handlers run one at a time under one lock anyway, and handing
  // requests between threads made small-file work up to 1.7x slower.  Set in the operations'
  // init instead (fuse/handlers.h), as libfuse 3 takes them from there alone: use_ino and
  // readdir_ino, so that stat and listings show each file's own inode number (the library's
  // numbers differ between the names of one file and change when the kernel forgets a name),
  // and requests of up to 1 MiB (max_write; libfuse 2 had big_writes and 128 KiB).
  z5_options o = options_parse(argc, argv, "entry_timeout=1,attr_timeout=1",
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
  if (!o.error.empty()) {
    fprintf(stderr, "z5fs: %s\n", o.error.c_str());
    return 1;
  }
  // Start-up messages go to standard error (the terminal) and to the system log from here on.
  report_start();
  for (const std::string& w : o.ignored)
    say(LOG_NOTICE, "Option %s is ignored: %s (libfuse 3 dropped it)", w.c_str(),
        options_ignored_reason(w).c_str());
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
  std::string absolute_point = absolute_mount_point(argv[2]);
  report_mounting(absolute_point, !o.foreground);
  status_listen(absolute_point);
  serving_set_mount_point(absolute_point);
  // The serving object lives until the process exits: the threads started in init share its
  // lock.
  static fuse_server server;
  server.renames = o.posix_rename ? rename_rules::posix : rename_rules::no_replace;
  server.dispatch.image_wait = std::chrono::milliseconds(o.image_wait_ms);
  int rc = mount_and_serve(o, server);
  // A pair of the large format unmounted cleanly starts next time after reading its headers;
  // one left unmarked is compared whole at its next start, as after any other stop.
  if (rc == 0) (void)mark_clean_pair(replicas());
  write_stats(server.sizes);
  return rc == 0 ? 0 : 1;
}
