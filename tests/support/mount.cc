/*
 * Runs the filesystem daemon and its tools as child processes and watches over their mounts. A
 * mount starts by spawning the daemon, then polls the mount table until the mount shows or the
 * child ends, and then hands the process to a watcher thread with a deadline. Unmounting goes the
 * other way: stop the watcher, detach the mount, reap the child. The process number is positive
 * only while there is a child to reap, and each path that reaps it sets it to -1. Output goes to
 * files, which are read back for failure messages.
 */
#include "support/mount.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "block/block.h"
#include "inode/inode.h"

extern char** environ;

namespace {

// A signal is reported as a shell does, as 128 plus its number: SIGKILL, 9, gives 137. -1 is left
// for a process with no usable status.
int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// args holds word 0 too, so the name the program sees can differ from the file that is started.
// With search set, the program is looked up in PATH. Gives -1 when nothing was started.
pid_t spawn(const char* program, const std::vector<std::string>& args, const std::string& out_path,
            bool search, const std::vector<std::string>& extra_env) {
  std::vector<char*> argv;
  // The pointers borrow from args and extra_env, which must stay unchanged until the spawn call
  // returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; e++) envp.push_back(*e);
  for (const std::string& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in this order: descriptor 2 is copied from 1 after 1 has been opened on the
  // output file, so both streams share one file and one position.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = search ? posix_spawnp(&pid, program, &fa, nullptr, argv.data(), envp.data())
                  : posix_spawn(&pid, program, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Polls every 5 ms, and looks at least once even if the deadline has passed. Both a timeout and a
// process that cannot be waited for give -1; a process that timed out is still running, so the
// caller must kill it.
int wait_until(pid_t pid, clock_type::time_point deadline) {
  while (true) {
    int ws = 0;
    pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) return status_of(ws);
    if (r < 0) return -1;  // not our child (already reaped)
    if (clock_type::now() >= deadline) return -1;
    usleep(5000);
  }
}

void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  // The wait collects the dead child so that it does not stay a zombie; it is bounded in case the
  // process cannot die at once.
  wait_until(pid, clock_type::now() + std::chrono::seconds(10));
}

// A lazy unmount detaches the mount even while files in it are open. The result is 0 on success,
// and -1 when fusermount cannot be started or hangs.
int fusermount_unmount(const std::string& path, bool lazy) {
  std::vector<std::string> args = {"fusermount", "-u"};
  if (lazy) args.push_back("-z");
  args.push_back(path);
  pid_t pid = spawn("fusermount", args, "/dev/null", true);
  if (pid < 0) return -1;
  int st = wait_until(pid, clock_type::now() + std::chrono::seconds(10));
  if (st < 0) kill_and_reap(pid);
  return st;
}

namespace {

std::string absolute(const std::string& path) {
  // The weak form accepts a path whose last parts do not exist. Links are resolved, since the
  // mount table lists resolved paths; on an error the path is compared as given.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// Undoes the octal escapes (\040 and the like) of a mount table field.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Three digits must follow the backslash: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. The
    // loop's own step passes the fourth character.
    if (s[i] == '\\' && i + 3 < s.size()) {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string write_config(const temp_dir& dir, const std::string& file1, const std::string& file2,
                         const std::string& name) {
  std::string path = dir.file(name);
  std::ofstream out(path, std::ios::trunc);
  out << "# z5fs test configuration\nfile1=" << file1 << "\nfile2=" << file2 << "\n";
  return path;
}

void set_mtime(const std::string& path, time_t sec, long nsec) {
  // The access time is left alone; only the modification time is set.
  const timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    ADD_FAILURE() << "utimensat " << path << ": " << strerror(errno);
}

timespec mtime_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) ADD_FAILURE() << "stat " << path << ": " << strerror(errno);
  return st.st_mtim;
}

void write_not_an_image(const std::string& path) {
  // Zeros covering everything before the block area and one whole group, so that the file is long
  // enough and only its content is wrong.
  std::vector<uint8_t> b(block_area_offset + group_bytes, 0);
  b[0] = 1;  // inode 0 in use ...
  inode_rec root{};
  root.mode = mode_reg | 0644;  // ... as a regular file
  root.nlink = 1;
  // The records follow the inode bitmap directly, so the first one is inode 0.
  std::memcpy(&b[inode_bitmap_bytes], &root, sizeof root);
  b[block_area_offset] = 2;  // block 0 reserved, as every image has it
  write_file_bytes(path, b);
}

bool is_fuse_mount(const std::string& path) {
  std::string want = absolute(path);
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    // The number of optional fields varies, so the type is found after the lone dash and not by
    // counting.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype;
    tail >> fstype;
    // The type is matched by its start, as it may carry a subtype: both "fuse" and "fuse.name"
    // count.
    if (unescape(point) == want && fstype.rfind("fuse", 0) == 0) return true;
  }
  return false;
}

int shell(const std::string& command, std::string* output) {
  // The parentheses make the redirection cover the whole command: in "a; b" the errors of a are
  // caught too.
  FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Closed only after reading to the end; a command still writing would otherwise meet a closed
  // pipe and its status would change.
  int ws = pclose(p);
  if (output) *output = out;
  return ws < 0 ? -1 : status_of(ws);
}

int test_format() {
  const char* f = getenv("Z5FS_TEST_FORMAT");
  // Any value other than exactly "3", or none, means format 1.
  return f && std::string(f) == "3" ? 3 : 1;
}

namespace {

// Runs a program to its end (at most 60 s) with its output kept.
run_result run_program(const char* program, const std::vector<std::string>& args) {
  run_result r;
  // mkstemp reserves a unique name; the child opens it again by path, so this descriptor is closed
  // before the spawn.
  char tmpl[] = "/tmp/z5fs-run-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) {
    r.err = "mkstemp failed";
    return r;
  }
  close(fd);
  pid_t pid = spawn(program, args, tmpl, false);
  if (pid > 0) {
    r.status = wait_until(pid, clock_type::now() + std::chrono::seconds(60));
    if (r.status < 0) kill_and_reap(pid);
  }
  r.err = slurp(tmpl);
  unlink(tmpl);
  return r;
}

}  // namespace

run_result run_z5fs(const std::vector<std::string>& args, const std::string& mount_point,
                    std::chrono::seconds deadline) {
  run_result r;
  char tmpl[] = "/tmp/z5fs-run-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) {
    r.err = "mkstemp failed";
    return r;
  }
  close(fd);
  // Word 0 is what the caller gave, so that the usage text can be checked; the binary is
  // started by its path.
  pid_t pid = spawn(Z5FS_BINARY, args, tmpl, false);
  if (pid > 0) {
    r.status = wait_until(pid, clock_type::now() + deadline);
    // A process still running at the deadline may have mounted by then, so the mount point, when
    // given, is detached before the kill and does not stay behind as a dead mount.
    if (r.status < 0) {
      if (!mount_point.empty()) fusermount_unmount(mount_point, true);
      kill_and_reap(pid);
    }
  }
  r.err = slurp(tmpl);
  unlink(tmpl);
  return r;
}

// Sets up names and the mount folder only; start() launches the daemon. An empty image name takes
// the default in the test's folder.
z5_mount::z5_mount(const temp_dir& d, std::string i1, std::string i2) : dir(d) {
  image1 = i1.empty() ? dir.file("1.img") : i1;
  image2 = i2.empty() ? dir.file("2.img") : i2;
  mount_point = dir.file("mnt");
  log_path = dir.file("z5fs.log");
  stats_path = dir.file("z5fs.stats");
  mkdir(mount_point.c_str(), 0755);
}

z5_mount::~z5_mount() {
  if (pid <= 0) return;
  // Stopped first, so that the watcher cannot signal a process number already reaped, and fired()
  // no longer changes when it is read below.
  watch.stop();
  fusermount_unmount(mount_point, true);
  int st = reap(std::chrono::seconds(20));
  if (watch.fired())
    ADD_FAILURE() << "z5fs was killed: the mount outlived its deadline of " << life.count()
                  << " s\n"
                  << log();
  else if (st != 0)
    ADD_FAILURE() << "z5fs ended with status " << st << "\n" << log();
}

::testing::AssertionResult z5_mount::start() {
  if (pid > 0) return ::testing::AssertionFailure() << "already running";
  // Written once and then kept, so a later start() on this object uses the same pair.
  if (config.empty()) config = write_config(dir, image1, image2);
  // Z5FS_TEST_FORMAT=3: a pair whose images are both missing is made by z5fs-mkfs in the large
  // format first, so that the mounted tests run on that format.
  if (test_format() == 3 && access(image1.c_str(), F_OK) != 0 &&
      access(image2.c_str(), F_OK) != 0) {
    // 1 GiB, as the seed's format holds at most, so that the tests that fill a filesystem fill
    // about as much; the inode table of 65536 inodes takes 16 MiB of the file's span.
    run_result made = run_program(Z5FS_MKFS_BINARY,
                                  {Z5FS_MKFS_BINARY, "--size", "1G", "--inodes", "65536", config});
    if (made.status != 0) return ::testing::AssertionFailure() << "z5fs-mkfs failed: " << made.err;
  }
  // Removed so that counter() cannot read the numbers of an earlier run.
  unlink(stats_path.c_str());
  // -f keeps the daemon in the foreground, so the spawned process is the daemon itself and its end
  // can be waited for.
  std::vector<std::string> args = {Z5FS_BINARY, config, mount_point, "-f"};
  args.insert(args.end(), options.begin(), options.end());
  pid = spawn(Z5FS_BINARY, args, log_path, false, {"Z5FS_STATS=" + stats_path});
  if (pid < 0) return ::testing::AssertionFailure() << "could not start " << Z5FS_BINARY;

  auto deadline = clock_type::now() + std::chrono::seconds(20);
  while (!is_fuse_mount(mount_point)) {
    int ws = 0;
    if (waitpid(pid, &ws, WNOHANG) == pid) {
      // The child is reaped here, so the number is dropped: the destructor then has nothing to do
      // and start() may be called again.
      pid = -1;
      status = status_of(ws);
      return ::testing::AssertionFailure()
             << "z5fs ended with status " << status << " before mounting\n"
             << log();
    }
    if (clock_type::now() >= deadline) {
      fusermount_unmount(mount_point, true);
      kill_and_reap(pid);
      pid = -1;
      return ::testing::AssertionFailure() << "no mount within 20 s\n" << log();
    }
    usleep(5000);
  }

  // The allowed life counts from here, after the mount has appeared, and not from the spawn.
  watch.start(pid, mount_point, life);
  return ::testing::AssertionSuccess();
}

void mount_deadline::start(pid_t daemon, std::string mount_point, std::chrono::seconds life) {
  // Joins an earlier watcher first: assigning to a thread that is still joinable would end the
  // program. With no watcher running, the flags can be reset without the lock.
  stop();
  stopping = false;
  has_fired = false;
  watcher =
      std::thread([this, daemon, at = std::move(mount_point), end = clock_type::now() + life] {
        std::unique_lock<std::mutex> l(lock);
        // True means stop() was called in time; a chance wake-up goes back to waiting. The lock
        // stays held through the steps below, so stop() waits until they are done.
        if (wake.wait_until(l, end, [this] { return stopping; })) return;
        // Set before the kill, so that whoever sees the daemon dead and joins the watcher finds
        // the reason.
        has_fired = true;
        kill(daemon, SIGCONT);  // a stopped daemon too
        kill(daemon, SIGKILL);  // pending requests then fail instead of waiting for ever
        fusermount_unmount(at, true);
      });
}

void mount_deadline::stop() {
  {
    // The flag changes under the lock; otherwise the watcher could test it, miss the notification
    // and sleep until its deadline.
    std::lock_guard<std::mutex> l(lock);
    stopping = true;
  }
  wake.notify_all();
  if (watcher.joinable()) watcher.join();
}

int z5_mount::reap(std::chrono::seconds deadline) {
  status = wait_until(pid, clock_type::now() + deadline);
  // After a timeout the process is killed but the status stays -1. A deadline that fired gives -1
  // as well, whatever the process returned.
  if (status < 0) kill_and_reap(pid);
  pid = -1;
  if (watch.fired()) status = -1;
  return status;
}

int z5_mount::unmount() {
  // With nothing running, a repeated call gives the last known status again.
  if (pid <= 0) return status;
  watch.stop();
  // A plain unmount fails while the mount is busy; the lazy one then detaches it, so that the
  // daemon can end.
  if (fusermount_unmount(mount_point, false) != 0) fusermount_unmount(mount_point, true);
  int st = reap(std::chrono::seconds(20));
  if (watch.fired())
    ADD_FAILURE() << "z5fs was killed: the mount outlived its deadline of " << life.count()
                  << " s\n"
                  << log();
  return st;
}

std::string z5_mount::path(const std::string& rel) const {
  return rel.empty() ? mount_point : mount_point + "/" + rel;
}

std::string z5_mount::log() const { return slurp(log_path); }

void settle_images(const z5_mount& m) { settle_mount(m.mount_point); }

void settle_mount(const std::string& mount_point) {
  // The root is opened as a folder, so the fsync goes through the mount to the daemon.
  int fd = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << mount_point << ": " << strerror(errno);
  EXPECT_EQ(fsync(fd), 0) << strerror(errno);
  close(fd);
}

long z5_mount::copies() const { return counter("copies"); }

// The file is read as pairs of name and number. If a name occurs twice the later number counts,
// and a missing file or name gives -1.
long z5_mount::counter(const std::string& name) const {
  std::ifstream in(stats_path);
  std::string key;
  long value = -1;
  while (in >> key) {
    long v;
    if (!(in >> v)) break;
    if (key == name) value = v;
  }
  return value;
}

void mounted_fixture::run(const std::string& cmd) {
  std::string out;
  int rc = shell(cmd, &out);
  // A fatal failure leaves only this function; the calling test goes on unless it checks for one.
  ASSERT_EQ(rc, 0) << cmd << "\n" << out;
}

std::string mounted_fixture::output(const std::string& cmd) {
  std::string out;
  // A fatal assertion needs a function that returns nothing, so this one goes on and returns what
  // was printed.
  EXPECT_EQ(shell(cmd, &out), 0) << cmd << "\n" << out;
  return out;
}

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  // A quote cannot stand inside single quotes, so the text is closed, an escaped quote added and
  // the text reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

unmount_at_end::~unmount_at_end() {
  // Does nothing when the test has already unmounted; otherwise a plain unmount is tried before a
  // lazy one.
  if (is_fuse_mount(path))
    shell("fusermount -u " + shell_quoted(path) + " || fusermount -uz " + shell_quoted(path));
}
