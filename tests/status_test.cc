// The status command and where messages go, however z5fs runs: z5fs-status against a daemon
// in the background and in the foreground, with and without a system log; callers of another
// uid refused; an answer while a request holds the images; start-up messages on standard error
// and in the system log (a socket of the test's own, through Z5FS_SYSLOG_SOCKET).
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mirror/status_socket.h"
#include "support/fixtures.h"
#include "support/image.h"
#include "support/mount.h"

namespace {

std::string q(const std::string& s) { return shell_quoted(s); }

// Sets an environment variable for the daemons this test starts.
struct env_setting {
  std::string name;
  env_setting(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~env_setting() { unsetenv(name.c_str()); }
};

// A datagram socket of the test's own in the place of /dev/log.
struct log_socket {
  std::string path;
  int fd = -1;
  explicit log_socket(const std::string& p) : path(p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return;
    strcpy(a.sun_path, path.c_str());
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~log_socket() {
    if (fd >= 0) close(fd);
  }
  // What arrived, one datagram a line, read until a datagram holds what (or nothing came for
  // 10 s).
  std::string until(const std::string& what) {
    std::string got;
    while (got.find(what) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) got += std::string(buf, size_t(n)) + "\n";
    }
    return got;
  }
};

// Runs z5fs-status (bounded); its exit status, with what it wrote in *out.
int status_command(const std::string& mount_point, std::string* out) {
  return shell("timeout -k 5 30 " + q(Z5FS_STATUS_BINARY) + " " + q(mount_point), out);
}

// The daemon's process id, from the status text's first line.
pid_t daemon_pid_of(const std::string& status) {
  size_t at = status.find(", process ");
  if (at == std::string::npos) return -1;
  return pid_t(atol(status.c_str() + at + 10));
}

// Whether text holds a line "event TIME: " + what, TIME as "2026-12-26 07:10:00 UTC".
bool has_event(const std::string& text, const std::string& what) {
  const std::string shape = "dddd-dd-dd dd:dd:dd UTC";  // d: a digit
  for (size_t at = text.find("\nevent "); at != std::string::npos;
       at = text.find("\nevent ", at + 1)) {
    size_t time = at + 7;
    bool shaped = time + shape.size() <= text.size();
    for (size_t i = 0; shaped && i < shape.size(); i++)
      shaped = shape[i] == 'd' ? isdigit((unsigned char)text[time + i]) != 0
                               : text[time + i] == shape[i];
    if (shaped && text.compare(time + shape.size(), 2 + what.size(), ": " + what) == 0) return true;
  }
  return false;
}

// A daemon started in the background (as mount does); unmounted at the end on every path.
struct background_mount {
  std::string point;
  int status = -1;
  std::string out;  // what the start wrote before the daemon went to the background
  background_mount(const temp_dir& tmp, const std::string& env) : point(tmp.file("mnt")) {
    mkdir(point.c_str(), 0755);
    std::string conf = write_config(tmp, tmp.file("1.img"), tmp.file("2.img"));
    status = shell(env + " timeout 30 " + q(Z5FS_BINARY) + " " + q(conf) + " " + q(point), &out);
  }
  unmount_at_end guard{point};
};

// In the background with no system log: the start says so, naming the status command, and the
// status command shows both images, the copy a request made and the events with their times.
// A caller of another uid is refused; once the daemon ended, nothing answers.
TEST(status, background_daemon_without_a_system_log_answers_the_status_command) {
  temp_dir tmp;
  std::string nolog = tmp.file("nothing-listens-here");
  background_mount m(tmp, "Z5FS_SYSLOG_SOCKET=" + q(nolog));
  ASSERT_EQ(m.status, 0) << m.out;
  ASSERT_TRUE(is_fuse_mount(m.point));
  EXPECT_NE(m.out.find("No system log (" + nolog + "): later messages are kept for z5fs-status " +
                       m.point + "\n"),
            std::string::npos)
      << m.out;
  EXPECT_NE(m.out.find("Creating image file " + tmp.file("1.img")), std::string::npos) << m.out;

  // An event after the daemon went to the background: image 2 deleted, made anew.
  ASSERT_EQ(unlink(tmp.file("2.img").c_str()), 0);
  ASSERT_EQ(shell("echo x > " + q(m.point + "/x")), 0);

  std::string out;
  ASSERT_EQ(status_command(m.point, &out), 0) << out;
  EXPECT_EQ(out.rfind("z5fs on " + m.point + ", process ", 0), 0u) << out;
  EXPECT_NE(out.find("\nimage 1 " + tmp.file("1.img") + ": in service; generation "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nimage 2 " + tmp.file("2.img") + ": in service; generation "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("; copies tried 1, made 1; last attempt 20"), std::string::npos) << out;
  EXPECT_TRUE(
      has_event(out, "Image 2 (" + tmp.file("2.img") + ") is out of service: its file was deleted"))
      << out;
  EXPECT_TRUE(has_event(out, "Image 2 (" + tmp.file("2.img") +
                                 ") is back in service: image 1 was copied over it\n"))
      << out;
  // The same answer by a relative name with a trailing slash.
  std::string again;
  EXPECT_EQ(shell("cd " + q(tmp.path) + " && timeout 30 " + q(Z5FS_STATUS_BINARY) + " mnt/",
                  &again),
            0)
      << again;
  EXPECT_NE(again.find("\nimage 2 "), std::string::npos) << again;

  // Another uid is refused, by the daemon (the folders on the way are open to it).  It runs a
  // copy of the program in the test's folder: the build folder may lie where that uid cannot go.
  ASSERT_EQ(chmod(tmp.path.c_str(), 0755), 0);
  std::string program = tmp.file("z5fs-status");
  std::string copied;
  ASSERT_EQ(shell("cp " + q(Z5FS_STATUS_BINARY) + " " + q(program) + " && chmod 0755 " +
                      q(program),
                  &copied),
            0)
      << copied;
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipe_fd[1], 1);
    dup2(pipe_fd[1], 2);
    close(pipe_fd[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    execl("/usr/bin/timeout", "timeout", "30", program.c_str(), m.point.c_str(), nullptr);
    _exit(98);
  }
  close(pipe_fd[1]);
  std::string refused;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof buf)) > 0;) refused.append(buf, size_t(n));
  close(pipe_fd[0]);
  int ws = 0;
  ASSERT_EQ(waitpid(child, &ws, 0), child);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 2) << refused;
  EXPECT_NE(refused.find("z5fs-status: " + m.point + ": permission denied"), std::string::npos)
      << refused;
  EXPECT_EQ(refused.find("image 1"), std::string::npos) << refused;

  // A mount point where no z5fs runs.
  std::string none;
  EXPECT_EQ(status_command(tmp.path, &none), 1) << none;
  EXPECT_EQ(none, "no z5fs answers for " + tmp.path + "\n");

  // The socket goes with the daemon.
  pid_t pid = daemon_pid_of(out);
  ASSERT_GT(pid, 0) << out;
  ASSERT_EQ(shell("fusermount -u " + q(m.point)), 0);
  for (int i = 0; i < 400 && kill(pid, 0) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(kill(pid, 0), 0) << "the daemon did not end after its unmount";
  EXPECT_EQ(status_command(m.point, &none), 1) << none;
  EXPECT_EQ(none, "no z5fs answers for " + m.point + "\n");
}

// Every way z5fs runs: a start-up message ("Running on one image only", image 2 cannot be
// opened) reaches standard error and, when there is one, the system log; the notice of a
// missing system log is given where the messages would otherwise be lost from sight; the
// status command answers, with why image 2 is not up and the start-up message among the events.
TEST(status, start_up_messages_reach_the_user_however_z5fs_runs) {
  const struct row {
    const char* name;
    bool background, syslog;
  } rows[] = {
      {"foreground, system log", false, true},
      {"foreground, no system log", false, false},
      {"background, system log", true, true},
      {"background, no system log", true, false},
  };
  const std::string warning = "Running on one image only: the second image is not available";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir tmp;
    log_socket log(tmp.file(r.syslog ? "log" : "unused"));
    ASSERT_GE(log.fd, 0);
    std::string socket_path = r.syslog ? log.path : tmp.file("nothing-listens-here");
    std::string image2 = tmp.file("no-such-folder/2.img");
    std::string point = tmp.file("mnt"), err;
    std::unique_ptr<z5_mount> fg;
    std::unique_ptr<env_setting> env;
    unmount_at_end guard{point};
    if (r.background) {
      ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
      std::string conf = write_config(tmp, tmp.file("1.img"), image2);
      ASSERT_EQ(shell("Z5FS_SYSLOG_SOCKET=" + q(socket_path) + " timeout 30 " + q(Z5FS_BINARY) +
                          " " + q(conf) + " " + q(point),
                      &err),
                0)
          << err;
    } else {
      env = std::make_unique<env_setting>("Z5FS_SYSLOG_SOCKET", socket_path.c_str());
      fg = std::make_unique<z5_mount>(tmp, tmp.file("1.img"), image2);
      ASSERT_TRUE(fg->start());
      err = fg->log();
    }
    EXPECT_NE(err.find(warning + "\n"), std::string::npos) << err;
    std::string notice = "No system log (" + socket_path +
                         "): later messages are kept for "
                         "z5fs-status " +
                         point + "\n";
    // Lost from sight: in the background (its standard error is then /dev/null); a foreground
    // daemon's standard error here is a file, which keeps them.
    EXPECT_EQ(err.find(notice) != std::string::npos, r.background && !r.syslog) << err;
    if (r.syslog) {
      std::string got = log.until(warning);
      EXPECT_NE(got.find("<28>z5fs["), std::string::npos) << "facility daemon, warning\n" << got;
      EXPECT_NE(got.find("]: " + warning + "\n"), std::string::npos) << got;
      EXPECT_NE(got.find("]: Creating image file " + tmp.file("1.img") + "\n"), std::string::npos)
          << got;
    }
    std::string out;
    ASSERT_EQ(status_command(point, &out), 0) << out;
    EXPECT_NE(out.find("\nimage 1 " + tmp.file("1.img") + ": in service; generation "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nimage 2 " + image2 + ": out of service (its folder " +
                       tmp.file("no-such-folder/") +
                       " does not exist: No such file or directory); no file; copies tried 0, "
                       "made 0; last attempt never; next attempt in "),
              std::string::npos)
        << out;
    EXPECT_TRUE(has_event(out, warning + "\n")) << out;
    if (fg) {
      EXPECT_EQ(fg->unmount(), 0) << fg->log();
    } else {
      EXPECT_EQ(shell("fusermount -u " + q(point), &err), 0) << err;
    }
  }
}

// A request that holds the images (image 1 lies on another z5fs mount whose daemon is
// stopped, and the bounded wait for it is 30 s, so that the request holds the images well past
// the status's own 2 s): the status command still answers, within its own bounds, with the
// state read before, marked as such, and never looks at the hung mount point itself.
TEST(status, answers_while_a_request_holds_the_images) {
  temp_dir outer_dir, inner_dir;
  z5_mount inner(inner_dir);
  ASSERT_TRUE(inner.start());
  z5_mount m(outer_dir, inner.path("1.img"), outer_dir.file("2.img"));
  m.options = {"-o", "image_wait=30"};
  ASSERT_TRUE(m.start());
  std::string out;
  ASSERT_EQ(status_command(m.mount_point, &out), 0) << out;
  ASSERT_EQ(out.find("busy:"), std::string::npos) << out;

  struct resume_at_end {
    pid_t pid;
    std::thread writer;
    ~resume_at_end() {
      kill(pid, SIGCONT);
      if (writer.joinable()) writer.join();
    }
  } resume{inner.daemon_pid(), {}};
  ASSERT_EQ(kill(inner.daemon_pid(), SIGSTOP), 0);
  resume.writer = std::thread([&] { shell("echo x > " + q(m.path("x"))); });
  // The write reaches image 1 (and waits there) soon; until then the images are free.
  for (int i = 0; i < 20 && out.find("busy:") == std::string::npos; i++) {
    ASSERT_EQ(status_command(m.mount_point, &out), 0) << out;
    if (out.find("busy:") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(out.find("\nbusy: a request has held the images for more than 2 s"), std::string::npos)
      << out;
  EXPECT_NE(out.find("their state as read at 20"), std::string::npos) << out;
  EXPECT_NE(out.find("\nimage 1 " + m.image1 + ": in service"), std::string::npos) << out;
  EXPECT_NE(out.find("\nimage 2 " + m.image2 + ": in service"), std::string::npos) << out;
  EXPECT_NE(out.find("\nevents (the last "), std::string::npos) << out;

  ASSERT_EQ(kill(inner.daemon_pid(), SIGCONT), 0);
  resume.writer.join();
  ASSERT_EQ(status_command(m.mount_point, &out), 0) << out;
  EXPECT_EQ(out.find("busy:"), std::string::npos) << out;
  EXPECT_EQ(m.unmount(), 0) << m.log();
  EXPECT_EQ(inner.unmount(), 0) << inner.log();
}

// A second z5fs mounted over the first one's mount point: the first keeps the socket, and the
// second says once that it cannot be asked that way.
TEST(status, a_second_z5fs_on_the_same_mount_point_says_it_cannot_be_asked) {
  temp_dir first_dir, second_dir;
  z5_mount first(first_dir);
  ASSERT_TRUE(first.start());
  z5_mount second(second_dir);
  second.mount_point = first.mount_point;
  ASSERT_TRUE(second.start());
  const std::string said = "Another z5fs answers z5fs-status for " + first.mount_point +
                           ": this one cannot be asked that way (SIGUSR1 still makes it write "
                           "its status)\n";
  // Said once its mount is made, which start() cannot tell from the first one's.
  for (int i = 0; i < 200 && second.log().find(said) == std::string::npos && second.running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(second.log().find(said), std::string::npos) << second.log();
  std::string out;
  ASSERT_EQ(status_command(first.mount_point, &out), 0) << out;
  EXPECT_EQ(daemon_pid_of(out), first.daemon_pid()) << out;
  EXPECT_EQ(second.unmount(), 0) << second.log();
  EXPECT_EQ(first.unmount(), 0) << first.log();
}

// Anyone may bind an abstract name: an answer from a process of another uid than root's, the
// caller's and the mount's owner's is not shown.
TEST(status, an_answer_from_another_users_process_is_not_shown) {
  temp_dir tmp;
  std::string point = tmp.file("mnt");
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  std::string key = status_mount_key(point);
  ASSERT_FALSE(key.empty());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user's process that answers in z5fs's place.
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    sockaddr_un a;
    socklen_t len = status_socket_address(status_socket_name(key), a);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 1) != 0)
      _exit(98);
    if (write(ready[1], "r", 1) != 1) _exit(97);
    int c = accept(fd, nullptr, nullptr);
    const char fake[] = "ok\nimage 1 /fake: in service\n";
    if (c >= 0 && send(c, fake, sizeof fake - 1, MSG_NOSIGNAL) < 0) _exit(96);
    pause();
    _exit(0);
  }
  close(ready[1]);
  struct end_child {
    pid_t pid;
    ~end_child() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } ender{child};
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user's process could not bind the name";
  close(ready[0]);
  std::string out;
  EXPECT_EQ(status_command(point, &out), 1) << out;
  EXPECT_NE(out.find("z5fs-status: the process answering for " + point +
                     " runs as uid 65534, which is neither root, you nor the owner of the mount "
                     "there: its answer is not shown"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("/fake"), std::string::npos) << out;
}

// The socket's name: one for every spelling of a mount point's path, FNV-1a-64 in hex.
TEST(status, socket_name_follows_the_mount_points_absolute_path) {
  EXPECT_EQ(status_socket_name(""), std::string(1, '\0') + "z5fs-status/cbf29ce484222325");
  EXPECT_EQ(status_socket_name("a"), std::string(1, '\0') + "z5fs-status/af63dc4c8601ec8c");
  temp_dir tmp;
  std::string dir = tmp.file("d"), point = tmp.file("d/mnt");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  ASSERT_EQ(symlink("d/mnt", tmp.file("link").c_str()), 0);
  ASSERT_EQ(symlink("d", tmp.file("dirlink").c_str()), 0);
  char* real = realpath(point.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string want = real;
  free(real);
  for (const std::string& given :
       {point, point + "/", point + "//", tmp.file("d/./mnt"), tmp.file("d/../d/mnt"),
        tmp.file("link"), tmp.file("dirlink/mnt"), point + "/."})
    EXPECT_EQ(status_mount_key(given), want) << given;
  EXPECT_EQ(status_mount_key("/"), "/");
  EXPECT_EQ(status_mount_key(tmp.file("none/mnt")), "") << "a parent folder that does not exist";
  std::string real_tmp = want.substr(0, want.size() - std::string("/d/mnt").size());
  EXPECT_EQ(status_mount_key(tmp.file("d/not-yet")), real_tmp + "/d/not-yet")
      << "the last component need not exist";
}

}  // namespace
