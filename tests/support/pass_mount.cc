// The pass-through mount that tests stop, continue and cut off (pass_mount.h).
#include "support/pass_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/mount.h"

namespace {

// Works on the text of the path alone and follows no symbolic links, so it never touches a mount
// whose daemon may be stopped. When the current folder can't be read, the path comes back
// unchanged.
std::string absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// The state letter of each thread of pid (from /proc/PID/task/TID/stat); empty when gone.
std::string thread_states(pid_t pid) {
  std::string states;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return states;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With "7 (a) b) T 1" the last ')' is at index 7, so the letter at index 9, T, is taken. A
    // thread that ended after readdir listed it gives an empty text and adds no letter.
    size_t close = text.rfind(')');  // the command name may hold blanks and parentheses
    if (close != std::string::npos && close + 2 < text.size()) states += text[close + 2];
  }
  closedir(d);
  return states;
}

// The blanks around the searched text make it match whole fields of the line: the mount point,
// then the type.
bool fusectl_mounted() {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" /sys/fs/fuse/connections fusectl ") != std::string::npos) return true;
  return false;
}

}  // namespace

unsigned long fuse_connection_of(const std::string& path) {
  std::string want = absolute(path);
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  unsigned long found = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    // Mount points with blanks come escaped (\040); the tests' folders have none.
    if (point != want || line.find(" - fuse") == std::string::npos) continue;
    unsigned long major = 0, minor = 0;
    // The minor number fills the low 20 bits: "0:52" gives 52, and "1:3" would give 1048579.
    if (sscanf(dev.c_str(), "%lu:%lu", &major, &minor) == 2) found = (major << 20) | minor;
  }
  return found;  // the last one: a mount over another shows last
}

pass_mount::pass_mount(const temp_dir& dir, const std::string& name) {
  source = dir.file(name + "-source");
  mount_point = dir.file(name);
  log_path = dir.file(name + ".log");
  mkdir(source.c_str(), 0755);
  mkdir(mount_point.c_str(), 0755);
}

// Reports only a daemon still held here. After a test's own finish() pid is -1, so that test must
// check the returned status itself. The deadline is tested first because finish() also gives -1
// then.
pass_mount::~pass_mount() {
  if (pid <= 0) return;
  int st = finish();
  if (watch.fired())
    ADD_FAILURE() << "pass_fs was killed: the mount outlived its deadline of " << life.count()
                  << " s\n" << log();
  else if (st != 0)
    ADD_FAILURE() << "pass_fs ended with status " << st << "\n" << log();
}

::testing::AssertionResult pass_mount::start() {
  if (pid > 0) return ::testing::AssertionFailure() << "pass_fs already running";
  // -s: one thread, so that a stop is seen at once; attributes afresh (pass_fs's init).
  std::vector<std::string> args = {PASS_FS_BINARY, source, mount_point, "-f", "-s"};
  pid = spawn(PASS_FS_BINARY, args, log_path, false);
  if (pid < 0) return ::testing::AssertionFailure() << "could not start " << PASS_FS_BINARY;
  auto deadline = clock_type::now() + std::chrono::seconds(20);
  // Polls the mount table, not the mount point, and leaves the connection number in conn for
  // abort_connection().
  while ((conn = fuse_connection_of(mount_point)) == 0) {
    // A deadline of now makes this a check without waiting: -1 means the daemon still runs. Any
    // other status means it has been reaped, so pid must be cleared before returning.
    int st = wait_until(pid, clock_type::now());
    if (st >= 0) {
      pid = -1;
      return ::testing::AssertionFailure()
             << "pass_fs ended with status " << st << " before mounting\n" << log();
    }
    if (clock_type::now() >= deadline) {
      fusermount_unmount(mount_point, true);
      kill_and_reap(pid);
      pid = -1;
      return ::testing::AssertionFailure() << "pass_fs: no mount within 20 s\n" << log();
    }
    usleep(5000);
  }
  // The watchdog covers only a live mount; the loop above has its own limit of 20 s.
  watch.start(pid, mount_point, life);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult pass_mount::stop() {
  if (pid <= 0) return ::testing::AssertionFailure() << "pass_fs is not running";
  if (kill(pid, SIGSTOP) != 0)
    return ::testing::AssertionFailure() << "SIGSTOP: " << strerror(errno);
  // kill() returns before the threads have stopped, so their states are polled: "TS" keeps
  // waiting, "TT" succeeds. An empty list must not pass, since find_first_not_of finds nothing in
  // it either.
  auto deadline = clock_type::now() + std::chrono::seconds(5);
  for (;;) {
    std::string states = thread_states(pid);
    if (!states.empty() && states.find_first_not_of("T") == std::string::npos)
      return ::testing::AssertionSuccess();
    if (clock_type::now() >= deadline)
      return ::testing::AssertionFailure()
             << "pass_fs's threads did not all stop within 5 s (states " << states << ")";
    usleep(2000);
  }
}

::testing::AssertionResult pass_mount::resume() {
  if (pid <= 0) return ::testing::AssertionFailure() << "pass_fs is not running";
  if (kill(pid, SIGCONT) != 0)
    return ::testing::AssertionFailure() << "SIGCONT: " << strerror(errno);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult pass_mount::abort_connection() {
  // Relies on the number saved by start(), so it works while the daemon is stopped. It leaves pid
  // and conn set: finish() must still reap the daemon.
  if (conn == 0) return ::testing::AssertionFailure() << "pass_fs has no connection";
  if (!fusectl_mounted() &&
      mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr) != 0)
    return ::testing::AssertionFailure()
           << "cannot mount fusectl on /sys/fs/fuse/connections: " << strerror(errno);
  std::string at = "/sys/fs/fuse/connections/" + std::to_string(conn) + "/abort";
  int fd = open(at.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return ::testing::AssertionFailure() << at << ": " << strerror(errno);
  bool ok = write(fd, "1", 1) == 1;
  // Saved before close(), which may overwrite errno.
  int e = errno;
  close(fd);
  if (!ok) return ::testing::AssertionFailure() << "writing " << at << ": " << strerror(e);
  return ::testing::AssertionSuccess();
}

int pass_mount::finish() {
  if (pid <= 0) return -1;
  // The watch ends before the daemon is reaped, so the watchdog can't signal a pid that is no
  // longer ours, and fired() is settled for the check below.
  watch.stop();
  // A stopped daemon would not act on the unmount or on SIGTERM, so it is continued first.
  kill(pid, SIGCONT);
  if (fuse_connection_of(mount_point) != 0 && fusermount_unmount(mount_point, false) != 0)
    fusermount_unmount(mount_point, true);
  // A plain unmount ends the daemon's loop; a lazy one leaves it to SIGTERM (libfuse's
  // handler ends the loop) and then SIGKILL.
  int st = wait_until(pid, clock_type::now() + std::chrono::seconds(5));
  if (st < 0) {
    kill(pid, SIGTERM);
    st = wait_until(pid, clock_type::now() + std::chrono::seconds(5));
    if (st < 0) {
      kill_and_reap(pid);
      st = -1;
    }
  }
  // Cleared so that a second finish(), or the destructor, finds nothing to do.
  pid = -1;
  conn = 0;
  // A kill by the watchdog would otherwise show as 137 (128 + 9).
  if (watch.fired()) st = -1;
  return st;
}

std::string pass_mount::path(const std::string& rel) const {
  return rel.empty() ? mount_point : mount_point + "/" + rel;
}

std::string pass_mount::source_path(const std::string& rel) const {
  return rel.empty() ? source : source + "/" + rel;
}

// Reads the host's log file, outside the mount, so it also works while the daemon is stopped; a
// missing file gives an empty string.
std::string pass_mount::log() const {
  std::ifstream in(log_path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
