// A disk that hangs, made real: pass_fs (tests/support/pass_fs), a pass-through FUSE
// filesystem of the tests' own, mounted over a folder, whose daemon the test stops, continues
// or cuts off.
//
//   pass_mount under(tmp);           // tmp/pass-source shown at tmp/pass
//   ASSERT_TRUE(under.start());      // fails when the daemon exits, and after 20 s
//   z5_mount m(tmp, tmp.file("1.img"), under.path("2.img"));   // image 2 on it
//   ASSERT_TRUE(under.stop());       // SIGSTOP: every call on tmp/pass waits from now on
//   ...
//   ASSERT_TRUE(under.resume());     // SIGCONT: the waiting calls go on
//   under.abort_connection();        // every call on tmp/pass fails at once (ENOTCONN)
//
// Every step is bounded: stop() waits (at most 5 s) until each thread of the daemon is
// stopped, start() and the end at most 20 s, and nothing here ever looks at the mount point
// itself (a stat there would wait for the stopped daemon): the connection's number comes from
// the mount table.  The destructor, on every path, continues the daemon first (so that a
// process waiting on it, z5fs included, goes on), unmounts lazily, asks the daemon to end
// (SIGTERM) and kills it after 5 s.  A watchdog does the same when the mount lives past
// `life`, so that a test which forgets a stopped daemon fails instead of hanging; and the
// daemon dies with the test process (PR_SET_PDEATHSIG), even while stopped.
//
// Order of destruction: a z5fs mount whose image lies here must be unmounted before this
// daemon ends, and with the daemon continued: declare the pass_mount before the z5_mount, and
// continue it before any ASSERT can leave the test (pass_resume_at_end below).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/image.h"
#include "support/mount.h"

struct pass_mount {
  std::string source;       // the host folder shown (made): dir/NAME-source
  std::string mount_point;  // where it is shown (made): dir/NAME
  std::string log_path;     // the daemon's standard output and error
  std::chrono::seconds life = std::chrono::seconds(240);  // the watchdog's deadline

  explicit pass_mount(const temp_dir& dir, const std::string& name = "pass");
  ~pass_mount();
  pass_mount(const pass_mount&) = delete;
  pass_mount& operator=(const pass_mount&) = delete;

  // Starts pass_fs in the foreground and waits until the mount is live.
  ::testing::AssertionResult start();
  // SIGSTOP, then waits until every thread of the daemon shows as stopped.
  ::testing::AssertionResult stop();
  // SIGCONT.
  ::testing::AssertionResult resume();
  // Writes 1 to /sys/fs/fuse/connections/N/abort (mounting fusectl there when it is not):
  // every call waiting on the mount and every later one fails; the daemon ends by itself.
  ::testing::AssertionResult abort_connection();
  // Continues the daemon, unmounts (lazily when plain fusermount -u fails) and reaps it: its
  // exit status (128 + signal, -1 when it had to be killed); nothing running: -1.
  int finish();

  bool running() const { return pid > 0; }
  pid_t daemon_pid() const { return pid; }
  // The kernel's number for the connection, as /sys/fs/fuse/connections names it (0: none).
  unsigned long connection() const { return conn; }
  std::string path(const std::string& rel = "") const;         // through the mount
  std::string source_path(const std::string& rel = "") const;  // on the host, never waits
  std::string log() const;

 private:
  pid_t pid = -1;
  unsigned long conn = 0;
  mount_deadline watch;  // the deadline of the daemon running
};

// Continues a pass_mount's daemon when it goes out of scope: declared after the z5_mount whose
// image lies on it, so that on every way out of the test the daemon is continued before z5fs
// is unmounted.
struct pass_resume_at_end {
  pass_mount& under;
  ~pass_resume_at_end() { under.resume(); }
};

// The FUSE connection number of the mount at path from this process's mount table (the
// st_dev a stat would give, without a stat); 0 when path is no mount.
unsigned long fuse_connection_of(const std::string& path);
