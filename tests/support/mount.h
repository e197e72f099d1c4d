// Mounted tests: the z5fs daemon run on a temporary folder, always unmounted and reaped.
//
//   z5_mount m(tmp);            // images tmp/1.img and tmp/2.img, mount point tmp/mnt
//   ASSERT_TRUE(m.start());     // fails at once when the daemon exits, and after 20 s
//   ... use m.path("a/b") ...
//   EXPECT_EQ(m.unmount(), 0);  // the daemon's exit status
//
// The destructor unmounts lazily, waits for the daemon (bounded) and kills it when it will not
// end, on every path; a daemon that ended with a nonzero status, or had to be killed, is a test
// failure there.  A watchdog kills the daemon when a mount lives longer than its deadline, so
// that a request the daemon never answers fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/image.h"

// Writes a configuration naming the two image files; gives its path (dir/name).
std::string write_config(const temp_dir& dir, const std::string& file1, const std::string& file2,
                         const std::string& name = "z5fs.conf");

// How a run of the binary ended.  status: the exit status, 128 + signal when a signal ended
// it, -1 when it did not end in time (it was killed).
struct run_result {
  int status = -1;
  std::string err;  // what it wrote to standard output and standard error
};

// Runs Z5FS_BINARY with args (word 0 included) to its end, for start-ups that must not mount.
// A run that mounts after all is unmounted (mount_point) and killed after the deadline.
run_result run_z5fs(const std::vector<std::string>& args, const std::string& mount_point,
                    std::chrono::seconds deadline = std::chrono::seconds(20));

// The format the mounted tests run on: 3 when Z5FS_TEST_FORMAT=3 (the large format, pairs made
// by z5fs-mkfs), else 1 (the seed's, images made by z5fs at start-up).
int test_format();

// A daemon's deadline: once it passes, the daemon is continued and killed and its mount point
// unmounted lazily, so that pending calls fail instead of hanging the test.  stop() (and the
// destructor) ends the watch; fired() tells, after stop(), whether the deadline passed.
struct mount_deadline {
  void start(pid_t daemon, std::string mount_point, std::chrono::seconds life);
  void stop();
  bool fired() const { return has_fired; }
  ~mount_deadline() { stop(); }

 private:
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  bool has_fired = false;
  std::thread watcher;
};

struct z5_mount {
  std::string image1, image2;  // the paths the configuration names
  std::string config;          // written by start() unless set beforehand
  std::string mount_point;
  std::string log_path;        // the daemon's standard output and error
  std::string stats_path;      // the daemon's counters, written at unmount
  std::chrono::seconds life = std::chrono::seconds(240);  // the watchdog's deadline
  std::vector<std::string> options;  // FUSE options, given after -f (for example "-o", "...")

  // Image paths default to dir/1.img and dir/2.img; the mount point dir/mnt is made.
  explicit z5_mount(const temp_dir& dir, std::string image1 = "", std::string image2 = "");
  ~z5_mount();
  z5_mount(const z5_mount&) = delete;
  z5_mount& operator=(const z5_mount&) = delete;

  // Starts the daemon in the foreground and waits until the mount is live.
  ::testing::AssertionResult start();
  // Unmounts with fusermount -u (lazily when that fails), waits for the daemon and gives its
  // exit status (as run_result's).  Nothing to unmount: the status of the last run.
  int unmount();
  bool running() const { return pid > 0; }
  pid_t daemon_pid() const { return pid; }  // -1 when not running

  std::string path(const std::string& rel = "") const;
  std::string log() const;
  // The number of whole-image copies the daemon reported at its unmount; -1 when unknown.
  long copies() const;
  // A counter the daemon wrote at its last unmount (Z5FS_STATS: "copies", "fsyncs", "writes",
  // "largest_write", "blocks_read", ...), or -1.
  long counter(const std::string& name) const;

 private:
  const temp_dir& dir;
  pid_t pid = -1;
  int status = -1;
  mount_deadline watch;  // the deadline of the daemon running

  int reap(std::chrono::seconds deadline);
};

// A fixture: two new images in a fresh folder, mounted for the whole test.
struct mounted_fixture : ::testing::Test {
  temp_dir tmp;
  z5_mount m{tmp};
  void SetUp() override { ASSERT_TRUE(m.start()); }
  std::string at(const std::string& rel = "") { return m.path(rel); }
  // Runs a shell command and fails the test, with its output, when it exits non-zero.
  void run(const std::string& cmd);
  // The output of a shell command that must exit 0 (a test failure otherwise).
  std::string output(const std::string& cmd);
};

// Host-side helpers for image files.
void set_mtime(const std::string& path, time_t sec, long nsec);  // the access time is kept
timespec mtime_of(const std::string& path);
// Writes a one-group file that is not an image of this system: inode 0 is a regular file.
// The inode table and block store stages accept it; the root directory stage refuses it.
void write_not_an_image(const std::string& path);

// Waits until both images of the mount hold every change answered so far: an fsync of its
// root, which waits for image 2's worker (mirror/dispatch.h).  Image 2 carries a change out
// after the answer, so a test that reads the image files while mounted settles them first.
void settle_images(const z5_mount& m);
void settle_mount(const std::string& mount_point);

// Whether the mount table of this process lists path (made absolute) as a FUSE mount.
bool is_fuse_mount(const std::string& path);

// For a daemon the test started in the background: unmounts path (lazily when that fails) on
// every way out of the test, when it is still a FUSE mount.
struct unmount_at_end {
  std::string path;
  explicit unmount_at_end(std::string p) : path(std::move(p)) {}
  ~unmount_at_end();
  unmount_at_end(const unmount_at_end&) = delete;
  unmount_at_end& operator=(const unmount_at_end&) = delete;
};

using clock_type = std::chrono::steady_clock;

// Starts program (searched in PATH when search) with the words args, standard input from
// /dev/null and standard output and error into out_path; -1 when it could not be started.
pid_t spawn(const char* program, const std::vector<std::string>& args, const std::string& out_path,
            bool search, const std::vector<std::string>& extra_env = {});
// Waits for pid, a child, until the deadline: its status (as run_result's), or -1 when it still
// runs at the deadline (or is not a child of this process).
int wait_until(pid_t pid, clock_type::time_point deadline);
// Kills pid and reaps it, giving up after a few seconds rather than hang.
void kill_and_reap(pid_t pid);
// fusermount -u [-z] path, bounded (10 s); its exit status or -1.
int fusermount_unmount(const std::string& path, bool lazy);

// Runs a shell command (sh -c), giving its exit status (-1 when it could not run) and its
// output (standard output and standard error together).
int shell(const std::string& command, std::string* output = nullptr);
// s quoted for sh: in single quotes, each single quote inside written as '\''.
std::string shell_quoted(const std::string& s);
