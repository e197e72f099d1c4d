// An image whose disk stops answering, made real: the image file lies on pass_fs, the tests'
// own pass-through FUSE filesystem, whose daemon is stopped (SIGSTOP) or cut off (its
// connection aborted).  First the harness itself; then what z5fs must do with an image that
// hangs: the requests go on at the other image's speed after a bounded wait, the status tells
// "not answering", the image comes back once its disk answers again, and a kill -9 while
// image 2's work waits keeps every acknowledged change; a disk cut off (its connection aborted)
// while a request waits on it fails that image, and the request is answered.
//
// Nothing in these tests waits on a mount without a bound: everything that goes through
// z5fs's mount while an image hangs runs in a child process that the test stops waiting for at
// its bound, so that a z5fs that waits for the hung image fails the test instead of hanging it.
// The child is killed there, but a process waiting for the answer to a request the daemon has
// already read cannot be killed (the kernel waits such a request out), so it is reaped only
// after pass_fs is continued, at the end of the test (continue_at_end).  The last resort, for
// a look through the mount after the bounded steps passed: the mounts' watchdogs (240 s) kill
// both daemons, which ends every waiting request.
//
// Image 2's part of every change runs on a worker of its own, image 1's calls on a runner of
// their own, each with the bounded wait (mirror/dispatch.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/mount.h"
#include "support/pass_mount.h"

namespace {

using namespace std::chrono_literals;

// z5fs's bounded wait for an image (its default), and the bound of the promise: 100
// small writes and an fsync with one image hung finish within that wait plus 1 s.  The margin:
// on a healthy mount of this (sanitized) build the same workload takes about 0.1 s, so the
// extra second is ten times what the work itself needs; what the bound checks is that z5fs
// waits for the hung image once, not once a request (today: for ever).
constexpr auto image_wait = 2s;
constexpr auto hung_bound = image_wait + 1s;
// How long an image, once its disk answers again, may take to be back in service: the retry's
// back-off (Z5FS_RETRY_SECONDS=1 here) and a whole-image copy of a small image.
constexpr auto back_bound = 60s;

std::string q(const std::string& s) { return shell_quoted(s); }

// What a child process reports through its exit status.
enum child_exit : int { child_ok = 0, child_open = 10, child_write, child_fsync, child_close };

// Children killed at their bound that have not ended yet: a process waiting for an answer to a
// request the daemon has already read cannot be killed (the kernel waits the request out,
// SIGKILL or not), so they end only once the hung image answers again.
std::vector<pid_t> children_left;

// Runs work in a child process (only async-signal-safe calls: the test has threads) and waits
// for it until bound; the child is killed there.  Its exit status, or -1 when it did not end
// within the bound.
template <class F>
int in_child_within(std::chrono::steady_clock::duration bound, F work) {
  pid_t pid = fork();
  if (pid == 0) _exit(work());
  if (pid < 0) return -2;
  int st = wait_until(pid, clock_type::now() + bound);
  if (st < 0) {
    kill(pid, SIGKILL);
    if (wait_until(pid, clock_type::now() + 1s) < 0) children_left.push_back(pid);
  }
  return st;
}

// Declared after the z5_mount whose image lies on pass_fs: on every way out of the test, the
// daemon is continued, then the children left are reaped (bounded), before z5fs is unmounted.
struct continue_at_end {
  pass_mount& under;
  ~continue_at_end() {
    under.resume();
    for (pid_t pid : children_left)
      if (wait_until(pid, clock_type::now() + 20s) < 0) kill_and_reap(pid);
    children_left.clear();
  }
};

// 100 small writes (64 bytes each, one after the other) into path, made new, then fsync.
std::vector<char> small_writes_content() {
  std::vector<char> c(100 * 64);
  for (size_t i = 0; i < c.size(); i++) c[i] = char('a' + (i / 64) % 26);
  return c;
}

int hundred_writes_and_fsync(const std::string& path) {
  const std::vector<char> content = small_writes_content();
  const char* at = path.c_str();
  const char* data = content.data();
  return in_child_within(hung_bound, [at, data] {
    int fd = open(at, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return int(child_open);
    for (int i = 0; i < 100; i++)
      if (write(fd, data + i * 64, 64) != 64) return int(child_write);
    if (fsync(fd) != 0) return int(child_fsync);
    if (close(fd) != 0) return int(child_close);
    return int(child_ok);
  });
}

const char* told(int st) {
  switch (st) {
    case -1: return "did not finish within the bound (killed there)";
    case child_open: return "open failed";
    case child_write: return "a write failed";
    case child_fsync: return "fsync failed";
    case child_close: return "close failed";
    default: return "ended otherwise";
  }
}

// z5fs-status's line for image n ("image N PATH: ..."), bounded by its own limits (and 30 s).
std::string status_line(const z5_mount& m, int n, std::string* all = nullptr) {
  std::string out;
  shell("timeout -k 5 30 " + q(Z5FS_STATUS_BINARY) + " " + q(m.mount_point), &out);
  if (all) *all = out;
  std::string key = "\nimage " + std::to_string(n) + " ";
  size_t at = out.find(key);
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at + 1);
  return out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// Waits (up to back_bound) until image n's line shows it in service again.
bool back_in_service(const z5_mount& m, int n, std::string* last) {
  auto end = clock_type::now() + back_bound;
  for (;;) {
    std::string line = status_line(m, n, last);
    if (line.find(": in service") != std::string::npos &&
        line.find("not answering") == std::string::npos)
      return true;
    if (clock_type::now() >= end) return false;
    usleep(200000);
  }
}

// Whether path on the mount holds exactly content (cmp in a child, bounded).
bool holds_within(const std::string& path, const std::vector<char>& content,
                  const temp_dir& tmp, std::string* out) {
  std::string want = tmp.file("want");
  write_file_bytes(want, std::vector<uint8_t>(content.begin(), content.end()));
  return shell("timeout -s KILL 20 cmp " + q(want) + " " + q(path), out) == 0;
}

struct env_setting {
  const char* name;
  env_setting(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~env_setting() { unsetenv(name); }
};

}  // namespace

// -- The harness: pass_fs passes the calls an image needs, a stopped daemon holds every call,
// a continued one answers them, an aborted connection fails them, and the end is clean even
// with the daemon stopped.

TEST(pass_fs, passes_what_an_image_file_needs) {
  temp_dir tmp;
  pass_mount under(tmp);
  ASSERT_TRUE(under.start());
  EXPECT_NE(under.connection(), 0u);
  // z5fs on an image that lies on it: start-up makes it (create, fallocate or ftruncate, the
  // shared mapping, flock), changes and fsync, then the checker reads it back.
  z5_mount m(tmp, tmp.file("1.img"), under.path("2.img"));
  ASSERT_TRUE(m.start());
  std::string out;
  EXPECT_EQ(shell("cp -r " + q(Z5FS_SOURCE_DIR) + "/src/mirror " + q(m.path("mirror")) +
                      " && mv " + q(m.path("mirror/dispatch.cc")) + " " + q(m.path("d.cc")) +
                      " && sync " + q(m.path("d.cc")) + " && diff -r " + q(Z5FS_SOURCE_DIR) +
                      "/src/mirror/lease.cc " + q(m.path("mirror/lease.cc")),
                  &out),
            0)
      << out;
  EXPECT_EQ(m.unmount(), 0) << m.log();
  EXPECT_EQ(m.copies(), 0);
  expect_images_alike_and_clean(tmp.file("1.img"), under.source_path("2.img"));
  EXPECT_EQ(under.finish(), 0) << under.log();
}

TEST(pass_fs, a_stopped_daemon_holds_calls_until_continued_and_an_abort_fails_them) {
  temp_dir tmp;
  pass_mount under(tmp);
  ASSERT_TRUE(under.start());
  std::string file = under.path("f");
  const char* at = file.c_str();
  auto write_one = [at] {
    int fd = open(at, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return int(child_open);
    if (write(fd, "x", 1) != 1) return int(child_write);
    return close(fd) == 0 ? int(child_ok) : int(child_close);
  };
  ASSERT_EQ(in_child_within(20s, write_one), child_ok);

  ASSERT_TRUE(under.stop());
  // A call waits while the daemon is stopped (it cannot be answered); continued, it goes on.
  pid_t waiting = fork();
  if (waiting == 0) _exit(write_one());
  ASSERT_GT(waiting, 0);
  EXPECT_EQ(wait_until(waiting, clock_type::now() + 500ms), -1) << "answered while stopped";
  ASSERT_TRUE(under.resume());
  int st = wait_until(waiting, clock_type::now() + 20s);
  if (st < 0) kill_and_reap(waiting);
  EXPECT_EQ(st, child_ok);
  EXPECT_EQ(file_length(under.source_path("f")), 2u);

  // Aborted while stopped: the waiting call and every later one fail at once.
  ASSERT_TRUE(under.stop());
  waiting = fork();
  if (waiting == 0) _exit(write_one());
  ASSERT_GT(waiting, 0);
  EXPECT_EQ(wait_until(waiting, clock_type::now() + 200ms), -1);
  ASSERT_TRUE(under.abort_connection());
  st = wait_until(waiting, clock_type::now() + 20s);
  if (st < 0) kill_and_reap(waiting);
  EXPECT_NE(st, child_ok);
  EXPECT_GE(st, 0) << "a call waiting on an aborted connection did not end";
  EXPECT_NE(in_child_within(20s, write_one), child_ok);
  under.finish();  // the daemon ends or is killed; its status after an abort is not its own
}

// A daemon left stopped, with a call waiting on it, is cleaned up at the end of the test: the
// destructor continues it, unmounts and reaps it, and the call ends.
TEST(pass_fs, ends_cleanly_when_left_stopped) {
  temp_dir tmp;
  pid_t waiting = -1;
  {
    pass_mount under(tmp);
    ASSERT_TRUE(under.start());
    ASSERT_TRUE(under.stop());
    std::string file = under.path("f");
    const char* at = file.c_str();
    waiting = fork();
    if (waiting == 0) _exit(open(at, O_WRONLY | O_CREAT, 0644) >= 0 ? 0 : 1);
    ASSERT_GT(waiting, 0);
  }
  int st = wait_until(waiting, clock_type::now() + 20s);
  if (st < 0) kill_and_reap(waiting);
  EXPECT_GE(st, 0) << "a call on the stopped mount never ended";
  EXPECT_FALSE(is_fuse_mount(tmp.file("pass")));
}

// -- z5fs with a hung image.

namespace {

// With image `hung` on a stopped pass_fs, 100 small writes and an fsync finish within the
// bounded wait plus 1 s; the status shows that image "not answering"; once its daemon is
// continued the image comes back, and after the unmount both images check clean and alike,
// holding the writes.
void hung_image_is_waited_for_once_and_comes_back(int hung) {
  env_setting retry("Z5FS_RETRY_SECONDS", "1");
  temp_dir tmp;
  pass_mount under(tmp);
  ASSERT_TRUE(under.start());
  std::string on_pass = under.path(std::to_string(hung) + ".img");
  std::string local = tmp.file(std::to_string(3 - hung) + ".img");
  z5_mount m(tmp, hung == 1 ? on_pass : local, hung == 2 ? on_pass : local);
  continue_at_end resume{under};  // before m unmounts, on every way out
  ASSERT_TRUE(m.start());
  ASSERT_EQ(shell("echo before > " + q(m.path("before"))), 0);

  ASSERT_TRUE(under.stop());
  int st = hundred_writes_and_fsync(m.path("f"));
  std::string status;
  std::string line = status_line(m, hung, &status);
  ASSERT_EQ(st, child_ok) << "100 small writes and an fsync with image " << hung << " hung: "
                          << told(st) << " (bound " << hung_bound.count() << " s)\n"
                          << status;
  EXPECT_NE(line.find("not answering"), std::string::npos) << status;

  ASSERT_TRUE(under.resume());
  EXPECT_TRUE(back_in_service(m, hung, &status)) << status;
  std::string out;
  EXPECT_TRUE(holds_within(m.path("f"), small_writes_content(), tmp, &out)) << out;
  EXPECT_TRUE(holds_within(m.path("before"), {'b', 'e', 'f', 'o', 'r', 'e', '\n'}, tmp, &out))
      << out;
  EXPECT_EQ(m.unmount(), 0) << m.log();
  std::string img1 = hung == 1 ? under.source_path("1.img") : local;
  std::string img2 = hung == 2 ? under.source_path("2.img") : local;
  expect_images_alike_and_clean(img1, img2);
}

}  // namespace

TEST(hang, a_hung_image_2_is_waited_for_once_and_comes_back) {
  hung_image_is_waited_for_once_and_comes_back(2);
}

// Image 1 hung while image 2 is in service: image 2 answers queries and changes after the
// bounded wait, once.
TEST(hang, a_hung_image_1_is_waited_for_once_and_comes_back) {
  hung_image_is_waited_for_once_and_comes_back(1);
}

namespace {

// A kill -9 of z5fs while image `hung` does not answer (its daemon stopped): with image 2 hung,
// while image 2's work waits, the changes answered by image 1; with image 1 hung, once image 2
// answers alone, image 1 behind it.  After the restart, with the image answering again, every
// acknowledged change is there and both images end clean and alike.
void a_kill_while_an_image_hangs_keeps_every_acknowledged_change(int hung) {
  temp_dir tmp;
  pass_mount under(tmp);
  ASSERT_TRUE(under.start());
  std::string on_pass = under.path(std::to_string(hung) + ".img");
  std::string local = tmp.file(std::to_string(3 - hung) + ".img");
  std::string image1 = hung == 1 ? on_pass : local, image2 = hung == 2 ? on_pass : local;
  std::vector<std::string> names;
  for (int i = 0; i < 20; i++) names.push_back("f" + std::to_string(i));
  {
    z5_mount m(tmp, image1, image2);
    continue_at_end resume{under};
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(under.stop());
    // 20 files written and closed, each acknowledged before the next: with image 2 hung, well
    // within its bounded wait, so that its queue still holds them when z5fs is killed; with
    // image 1 hung, each after the first answered by image 2 alone.
    std::vector<std::string> paths;
    for (const std::string& n : names) paths.push_back(m.path(n));
    std::vector<const char*> at;
    for (const std::string& p : paths) at.push_back(p.c_str());
    int st = in_child_within(hung_bound, [&at] {
      for (size_t i = 0; i < at.size(); i++) {
        int fd = open(at[i], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return int(child_open);
        if (write(fd, at[i], strlen(at[i])) != ssize_t(strlen(at[i]))) return int(child_write);
        if (close(fd) != 0) return int(child_close);
      }
      return int(child_ok);
    });
    ASSERT_EQ(st, child_ok) << "20 small files with image " << hung << " hung: " << told(st)
                            << "\n"
                            << m.log();
    ASSERT_EQ(kill(m.daemon_pid(), SIGKILL), 0);
    // The killed daemon ends only once its descriptors are closed, and closing one on pass_fs
    // waits for pass_fs (the kernel flushes a FUSE file at every close, even at exit): pass_fs
    // is continued first.  Image 2's queued work died with the daemon: what pass_fs answers
    // now is only what was asked before the kill.
    ASSERT_TRUE(under.resume());
    EXPECT_EQ(m.unmount(), 128 + SIGKILL);
  }
  ASSERT_TRUE(under.resume());
  z5_mount again(tmp, image1, image2);
  ASSERT_TRUE(again.start());
  for (const std::string& n : names) {
    std::string p = again.path(n), out;
    EXPECT_TRUE(holds_within(p, std::vector<char>(p.begin(), p.end()), tmp, &out))
        << n << ": " << out;
  }
  EXPECT_EQ(again.unmount(), 0) << again.log();
  expect_images_alike_and_clean(hung == 1 ? under.source_path("1.img") : local,
                                hung == 2 ? under.source_path("2.img") : local);
}

}  // namespace

TEST(hang, a_kill_while_image_2s_work_waits_keeps_every_acknowledged_change) {
  a_kill_while_an_image_hangs_keeps_every_acknowledged_change(2);
}
TEST(hang, a_kill_while_image_1_hangs_keeps_every_acknowledged_change) {
  a_kill_while_an_image_hangs_keeps_every_acknowledged_change(1);
}

// A disk cut off while a request waits on it (image 2's connection aborted while its daemon is
// stopped): the waiting request and the rest of the writes are answered, image 2 goes out of
// service, and image 1 holds the writes, clean.
TEST(hang, an_image_cut_off_while_a_request_waits_on_it_goes_out_of_service) {
  temp_dir tmp;
  pass_mount under(tmp);
  ASSERT_TRUE(under.start());
  z5_mount m(tmp, tmp.file("1.img"), under.path("2.img"));
  continue_at_end resume{under};
  ASSERT_TRUE(m.start());
  ASSERT_TRUE(under.stop());
  const std::vector<char> content = small_writes_content();
  std::string file = m.path("f");
  const char* at = file.c_str();
  const char* data = content.data();
  pid_t writer = fork();
  if (writer == 0) {
    int fd = open(at, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(child_open);
    for (int i = 0; i < 100; i++)
      if (write(fd, data + i * 64, 64) != 64) _exit(child_write);
    if (fsync(fd) != 0) _exit(child_fsync);
    _exit(close(fd) == 0 ? child_ok : child_close);
  }
  ASSERT_GT(writer, 0);
  // The writer's first request reaches z5fs and waits on image 2 (or is about to).
  EXPECT_EQ(wait_until(writer, clock_type::now() + 500ms), -1) << "answered with image 2 hung";
  ASSERT_TRUE(under.abort_connection());
  int st = wait_until(writer, clock_type::now() + 20s);
  if (st < 0) {
    kill(writer, SIGKILL);
    children_left.push_back(writer);
  }
  ASSERT_EQ(st, child_ok) << told(st);
  std::string status;
  std::string line = status_line(m, 2, &status);
  EXPECT_NE(line.find("out of service"), std::string::npos) << status;
  std::string out;
  EXPECT_TRUE(holds_within(file, content, tmp, &out)) << out;
  EXPECT_EQ(m.unmount(), 0) << m.log();
  EXPECT_TRUE(checks_clean(tmp.file("1.img"))) << check_text(tmp.file("1.img"));
  under.finish();  // ended by the abort; its status is not its own
}
