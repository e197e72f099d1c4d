// z5fs among the system's tools: the mount table's type and source, an install that mount -t
// and fstab use, other users kept to the permission bits, a stale mount point, progress only
// on a terminal, the default build's flags.
#include <fcntl.h>
#include <stdio.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/image.h"
#include "support/mount.h"

namespace {

constexpr auto q = &shell_quoted;  // s quoted for sh, single quotes included

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mount table's line for the mount point: its type and source.
struct mount_entry {
  std::string type, source;
};

mount_entry mount_of(const std::string& point) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  char* real = realpath(point.c_str(), nullptr);
  std::string want = real ? real : point;
  free(real);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, where, word;
    f >> id >> parent >> dev >> root >> where;
    if (where != want) continue;
    while (f >> word && word != "-") {
    }
    mount_entry e;
    f >> e.type >> e.source;
    return e;
  }
  return {};
}

TEST(system, mount_table_shows_type_z5fs_and_the_configuration) {
  temp_dir tmp;
  z5_mount m(tmp);
  // A comma in the path: FUSE's option lists need it escaped.
  m.config = write_config(tmp, m.image1, m.image2, "home,disk.conf");
  ASSERT_TRUE(m.start());
  mount_entry e = mount_of(m.mount_point);
  EXPECT_EQ(e.type, "fuse.z5fs");
  EXPECT_EQ(e.source, tmp.file("home,disk.conf"));
  std::string out;
  ASSERT_EQ(shell("df -T " + q(m.mount_point), &out), 0) << out;
  EXPECT_NE(out.find("fuse.z5fs"), std::string::npos) << out;
  EXPECT_EQ(m.unmount(), 0);
}

// A child switched to another user and group tries each access; its exit status has one bit
// per outcome that differs from the expected one.
TEST(system, allow_other_keeps_other_users_to_the_permission_bits) {
  temp_dir tmp;
  z5_mount m(tmp);
  m.options = {"-o", "allow_other"};
  ASSERT_TRUE(m.start());
  // The other user must reach the mount point: its temporary folder is 0700.
  ASSERT_EQ(chmod(tmp.path.c_str(), 0755), 0);
  ASSERT_EQ(chmod(m.mount_point.c_str(), 0755), 0);
  std::string pub = m.path("public"), secret = m.path("secret");
  std::string out;
  ASSERT_EQ(shell("echo open > " + q(pub) + " && chmod 0644 " + q(pub) + " && echo hidden > " +
                      q(secret) + " && chmod 0600 " + q(secret),
                  &out),
            0)
      << out;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    int bad = 0;
    char buf[16];
    int fd = open(pub.c_str(), O_RDONLY);  // the positive control
    if (fd < 0 || read(fd, buf, sizeof buf) != 5) bad |= 1;
    if (fd >= 0) close(fd);
    fd = open(secret.c_str(), O_RDONLY);
    if (fd >= 0 || errno != EACCES) bad |= 2;
    fd = open(pub.c_str(), O_WRONLY);
    if (fd >= 0 || errno != EACCES) bad |= 4;
    if (chown(secret.c_str(), 65534, 65534) == 0 || errno != EPERM) bad |= 8;
    if (open((m.mount_point + "/new").c_str(), O_CREAT | O_WRONLY, 0644) >= 0 || errno != EACCES)
      bad |= 16;
    _exit(bad);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(child, &ws, 0), child);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0) << "1 public unreadable, 2 secret readable, 4 public writable, "
                                   "8 chown allowed, 16 create in the root allowed";
  ASSERT_EQ(shell("cat " + q(secret), &out), 0);
  EXPECT_EQ(out, "hidden\n");
  EXPECT_EQ(m.unmount(), 0);
}

TEST(system, a_stale_mount_point_is_named_with_what_to_run) {
  temp_dir tmp;
  // A daemon killed leaves its mount point answering ENOTCONN until it is unmounted.
  z5_mount again(tmp);
  ASSERT_TRUE(again.start());
  ASSERT_EQ(kill(again.daemon_pid(), SIGKILL), 0);
  for (int i = 0; i < 200; i++) {
    struct stat st {};
    if (stat(again.mount_point.c_str(), &st) != 0 && errno == ENOTCONN) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  struct stat st {};
  ASSERT_NE(stat(again.mount_point.c_str(), &st), 0);
  ASSERT_EQ(errno, ENOTCONN);
  std::string conf = write_config(tmp, tmp.file("3.img"), tmp.file("4.img"), "other.conf");
  run_result r = run_z5fs({Z5FS_BINARY, conf, again.mount_point, "-f"}, again.mount_point);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Transport endpoint is not connected"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("fusermount -u " + again.mount_point), std::string::npos) << r.err;
  EXPECT_EQ(again.unmount(), 128 + SIGKILL);
}

// Runs args on a pseudo-terminal to their end, within the deadline; when mount_point is given,
// unmounts it once it is mounted.  The exit status (-1 when killed) and what was written.
struct pty_result {
  int status = -1;
  std::string out;
};

pty_result run_on_pty(const std::vector<std::string>& args, const std::string& mount_point) {
  pty_result res;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return res;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool unmounted = false, ended = false;
  int ws = 0;
  while (true) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        res.out.append(buf, size_t(n));
        continue;
      }
      if (ended) break;  // the terminal's other side is closed and drained
    } else if (ended) {
      break;
    }
    if (!ended && waitpid(pid, &ws, WNOHANG) == pid) ended = true;
    if (!mount_point.empty() && !unmounted && is_fuse_mount(mount_point)) {
      shell("fusermount -u " + q(mount_point));
      unmounted = true;
    }
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      shell("fusermount -uz " + q(mount_point) + " 2>/dev/null");
      close(master);
      return res;
    }
  }
  close(master);
  res.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return res;
}

TEST(system, copy_and_check_progress_only_on_a_terminal) {
  temp_dir tmp;
  z5_mount m(tmp);
  ASSERT_TRUE(m.start());
  // Over 64 groups (128 MiB), the size from which the checker shows its progress.
  std::string out;
  ASSERT_EQ(shell("dd if=/dev/zero of=" + q(m.path("big")) +
                      " bs=1M count=140 conv=fsync status=none",
                  &out),
            0)
      << out;
  EXPECT_EQ(m.unmount(), 0);

  // The checker on a terminal: bytes read and the rate; on a pipe: no progress at all.
  pty_result c = run_on_pty({Z5FS_CHECK_BINARY, m.image1}, "");
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find("MiB read, "), std::string::npos) << c.out;
  EXPECT_NE(c.out.find(" MiB/s"), std::string::npos) << c.out;
  ASSERT_EQ(shell(std::string(Z5FS_CHECK_BINARY) + " " + q(m.image1), &out), 0) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find("MiB/s"), std::string::npos) << out;

  // A replaced second image is filled from the first at start-up: on a terminal with
  // progress, in a log without.
  ASSERT_EQ(unlink(m.image2.c_str()), 0);
  pty_result d = run_on_pty({Z5FS_BINARY, m.config, m.mount_point, "-f"}, m.mount_point);
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_NE(d.out.find("Copying the image: "), std::string::npos) << d.out;
  EXPECT_NE(d.out.find(" MiB of "), std::string::npos) << d.out;
  EXPECT_NE(d.out.find(" MiB/s"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find('\r'), std::string::npos) << d.out;

  ASSERT_EQ(unlink(m.image2.c_str()), 0);
  ASSERT_TRUE(m.start());
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(m.log().find('\r'), std::string::npos) << m.log();
  EXPECT_EQ(m.log().find("Copying the image"), std::string::npos) << m.log();
  EXPECT_EQ(file_length(m.image1), file_length(m.image2));
}

// An install into a temporary prefix, used by mount -t fuse.z5fs and by an fstab line.  The
// prefix's bin is bound over /usr/local/bin (on the standard path mount gives its helpers) in
// a mount namespace of the script's own; every mount it makes ends with it.
TEST(system, install_then_mount_by_type_and_by_fstab) {
  temp_dir tmp;
  std::string prefix = tmp.file("prefix"), out;
  std::string build = std::filesystem::path(Z5FS_BINARY).parent_path().string();
  ASSERT_EQ(shell("cmake --install " + q(build) + " --prefix " + q(prefix), &out), 0) << out;
  for (const char* f : {"bin/z5fs", "bin/z5fs-check", "bin/z5fs-status", "share/man/man8/z5fs.8",
                        "share/man/man1/z5fs-check.1", "share/man/man1/z5fs-status.1"})
    EXPECT_EQ(access((prefix + "/" + f).c_str(), F_OK), 0) << f;
  ASSERT_EQ(shell("grep -c posix_rename " + q(prefix + "/share/man/man8/z5fs.8"), &out), 0) << out;

  std::string point = tmp.file("mnt"), fstab = tmp.file("fstab");
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  std::string conf1 = write_config(tmp, tmp.file("a1.img"), tmp.file("a2.img"), "a.conf");
  std::string conf2 = write_config(tmp, tmp.file("b1.img"), tmp.file("b2.img"), "b.conf");
  // The line the manual and README give.
  std::ofstream(fstab) << conf2 << " " << point
                       << " fuse.z5fs nofail,nodev,nosuid,x-systemd.requires-mounts-for=" << tmp.path
                       << " 0 0\n";
  // No system log answers there: the start says so, the same whether the machine has one.
  std::string nolog = tmp.file("no-log");
  std::string script =
      "set -e; export Z5FS_SYSLOG_SOCKET=" + q(nolog) + "; "
      "mount --bind " + q(prefix + "/bin") + " /usr/local/bin; "
      "trap 'umount -l " + q(point) + " 2>/dev/null || true' EXIT; "
      "mount -t fuse.z5fs " + q(conf1) + " " + q(point) +
      " -o nofail,_netdev,auto,x-systemd.requires-mounts-for=/tmp,posix_rename; "
      "findmnt -rn -o FSTYPE,SOURCE,VFS-OPTIONS " + q(point) + "; "
      "z5fs-status " + q(point) + " | grep -c '^image '; "
      "echo one > " + q(point + "/a") + "; echo two > " + q(point + "/b") + "; mv " +
      q(point + "/a") + " " + q(point + "/b") + "; cat " + q(point + "/b") + "; "
      "umount " + q(point) + "; "
      "mount -T " + q(fstab) + " " + q(point) + "; "
      "findmnt -rn -o FSTYPE,SOURCE,VFS-OPTIONS " + q(point) + "; "
      "umount " + q(point) + "; echo done";
  ASSERT_EQ(shell("timeout -k 5 60 unshare -m --propagation private sh -c " + q(script), &out), 0)
      << out;
  // Both mounts by type and source; the fstab line's nosuid and nodev applied; posix_rename
  // handed to z5fs through mount.fuse (mv replaced b).
  // The installed z5fs-status shows both images' lines.
  auto created = [&](const char* first, const char* second) {
    return "Creating image file " + tmp.file(first) + "\nCreating image file " + tmp.file(second) +
           ", filled from image file " + tmp.file(first) + "\nNo system log (" + nolog +
           "): later messages are kept for z5fs-status " + point + "\n";
  };
  EXPECT_EQ(out, created("a1.img", "a2.img") + "fuse.z5fs " + conf1 + " rw,relatime\n2\none\n" +
                     created("b1.img", "b2.img") + "fuse.z5fs " + conf2 +
                     " rw,nosuid,nodev,relatime\ndone\n");
}

// A plain configure: optimised, no sanitizers.
// libfuse 3 mounts over a folder that holds entries, libfuse 2 refused to (the refusal is in
// badinput_test): -o nonempty still lets z5fs do it, hiding the entries until the unmount.  An
// option libfuse 3 dropped is told in one line and changes nothing.
TEST(system, nonempty_mounts_over_entries_and_dropped_options_are_told) {
  temp_dir tmp;
  z5_mount m(tmp);
  write_text(m.mount_point + "/under.txt", "under\n");
  m.options = {"-o", "nonempty,big_writes"};
  ASSERT_TRUE(m.start());
  EXPECT_NE(access(m.path("under.txt").c_str(), F_OK), 0);
  write_text(m.path("mine.txt"), "mine\n");
  EXPECT_EQ(read_text(m.path("mine.txt")), "mine\n");
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(read_text(m.mount_point + "/under.txt"), "under\n");
  EXPECT_NE(access((m.mount_point + "/mine.txt").c_str(), F_OK), 0);
  EXPECT_EQ(m.log(),
            "Option big_writes is ignored: writes come in pieces of up to 1 MiB without it "
            "(libfuse 3 dropped it)\nCreating image file " +
                m.image1 + "\nCreating image file " + m.image2 + ", filled from image file " +
                m.image1 + "\n");
}

// renameat2 with flags answers EINVAL, as under libfuse 2 (whose kernel requests never carried
// them), every time and under either rename rule, and changes nothing; mv falls back to rename.
TEST(system, rename_with_flags_answers_einval_and_changes_nothing) {
  for (bool posix : {false, true}) {
    SCOPED_TRACE(posix ? "posix_rename" : "default rules");
    temp_dir tmp;
    z5_mount m(tmp);
    if (posix) m.options = {"-o", "posix_rename"};
    ASSERT_TRUE(m.start());
    write_text(m.path("a"), "a\n");
    write_text(m.path("b"), "b\n");
    // The kernel itself answers a replacing NOREPLACE and an EXCHANGE with a missing name;
    // the rest reach z5fs, twice each.
    struct attempt {
      unsigned flags;
      const char* to;
      int err;
    } attempts[] = {{RENAME_NOREPLACE, "c", EINVAL}, {RENAME_NOREPLACE, "c", EINVAL},
                    {RENAME_EXCHANGE, "b", EINVAL},  {RENAME_EXCHANGE, "b", EINVAL},
                    {RENAME_NOREPLACE, "b", EEXIST}, {RENAME_EXCHANGE, "c", ENOENT}};
    for (const attempt& a : attempts) {
      errno = 0;
      EXPECT_EQ(renameat2(AT_FDCWD, m.path("a").c_str(), AT_FDCWD, m.path(a.to).c_str(), a.flags),
                -1)
          << a.flags << " onto " << a.to;
      EXPECT_EQ(errno, a.err) << a.flags << " onto " << a.to;
    }
    EXPECT_EQ(read_text(m.path("a")), "a\n");
    EXPECT_EQ(read_text(m.path("b")), "b\n");
    EXPECT_NE(access(m.path("c").c_str(), F_OK), 0);
    EXPECT_EQ(shell("mv " + q(m.path("a")) + " " + q(m.path("c"))), 0);
    EXPECT_EQ(read_text(m.path("c")), "a\n");
    EXPECT_EQ(m.unmount(), 0);
  }
}

TEST(system, default_build_is_optimised_without_sanitizers) {
  temp_dir tmp;
  std::string out;
  ASSERT_EQ(shell("cmake -S " + q(Z5FS_SOURCE_DIR) + " -B " + q(tmp.file("b")) +
                      " -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null && grep -m1 'main/main.cc' -B2 " +
                      q(tmp.file("b/compile_commands.json")),
                  &out),
            0)
      << out;
  EXPECT_NE(out.find("-O2"), std::string::npos) << out;
  EXPECT_EQ(out.find("sanitize"), std::string::npos) << out;
}

}  // namespace
