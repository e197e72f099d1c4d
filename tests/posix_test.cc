// What programs read from a mount, against the host's own answers: each file's identity (inode
// numbers shared by hard links, stable across remounts and whole-image copies, as tar, cpio,
// cp -a, rsync -H, du and find use them), directory and change times, size and name limits,
// special files, the root's permission bits.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block/header.h"
#include "dir/dir.h"
#include "mirror/replica.h"
#include "ops/ops.h"
#include "resolv/resolv.h"
#include "support/image.h"
#include "support/mount.h"

namespace {

namespace fs = std::filesystem;

struct posix_mount : mounted_fixture {};

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  return st;
}

// Every name below root (relative, sorted), each with the names that share its file, as
// lstat's device and inode numbers tell: "d/b" -> "a d/b".
std::map<std::string, std::string> link_groups(const std::string& root) {
  std::map<std::pair<dev_t, ino_t>, std::set<std::string>> by_file;
  std::map<std::string, std::pair<dev_t, ino_t>> file_of;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).string();
    struct stat st = lstat_of(e.path().string());
    file_of[rel] = {st.st_dev, st.st_ino};
    by_file[{st.st_dev, st.st_ino}].insert(rel);
  }
  std::map<std::string, std::string> out;
  for (const auto& [rel, file] : file_of) {
    std::string g;
    for (const std::string& n : by_file[file]) g += (g.empty() ? "" : " ") + n;
    out[rel] = g;
  }
  return out;
}

// Each name's inode number below root, the root itself as "".
std::map<std::string, ino_t> numbers(const std::string& root) {
  std::map<std::string, ino_t> out;
  out[""] = lstat_of(root).st_ino;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
    out[e.path().lexically_relative(root).string()] = lstat_of(e.path().string()).st_ino;
  return out;
}

// Every listing's d_ino below (and of) dir agrees with what lstat gives the name; the ".." of
// the mount's root (top) lies outside the mount.
void expect_listings_agree(const std::string& dir, bool top = true) {
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  std::vector<std::string> subdirs;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (top && n == "..") continue;
    std::string p = n == "." ? dir : n == ".." ? dir + "/.." : dir + "/" + n;
    struct stat st = lstat_of(p);
    EXPECT_EQ(e->d_ino, st.st_ino) << p;
    if (n != "." && n != ".." && S_ISDIR(st.st_mode)) subdirs.push_back(p);
  }
  closedir(d);
  for (const std::string& s : subdirs) expect_listings_agree(s, false);
}

// A host tree with hard links: a file with two names in two directories, one with three names,
// a symbolic link, an empty directory.
void make_linked_tree(const std::string& src) {
  std::string out;
  ASSERT_EQ(shell("mkdir -p " + src + "/d/e " + src + "/x && echo one > " + src + "/f1 && ln " +
                      src + "/f1 " + src + "/d/ln1 && printf 'two\\n%.0s' $(seq 300) > " + src +
                      "/d/g && ln " + src + "/d/g " + src + "/d/e/ln2 && ln " + src + "/d/g " +
                      src + "/ln3 && ln -s f1 " + src + "/s && echo alone > " + src + "/d/e/h",
                  &out),
            0)
      << out;
}

TEST_F(posix_mount, HardLinksShareOneNumberThatLastsAndToolsKeepThem) {
  const std::string src = tmp.file("src");
  make_linked_tree(src);
  const std::map<std::string, std::string> want = link_groups(src);
  ASSERT_EQ(want.at("d/e/ln2"), "d/e/ln2 d/g ln3");
  ASSERT_EQ(want.at("s"), "s");
  run("cp -a " + src + " " + at("t"));
  EXPECT_EQ(link_groups(at("t")), want);
  expect_listings_agree(at());

  // The root is 1, no name is 0, and the numbers stay through a remount and through copies of
  // one image over the other.
  const std::map<std::string, ino_t> first = numbers(at());
  EXPECT_EQ(first.at(""), 1u);
  for (const auto& [rel, n] : first) EXPECT_NE(n, 0u) << rel;
  EXPECT_EQ(m.unmount(), 0);
  ASSERT_TRUE(m.start());
  EXPECT_EQ(numbers(at()), first) << "after a remount";
  for (const std::string& lost : {m.image2, m.image1}) {
    EXPECT_EQ(m.unmount(), 0);
    ASSERT_EQ(unlink(lost.c_str()), 0);
    ASSERT_TRUE(m.start());  // the lost image is filled from the other one
    EXPECT_EQ(numbers(at()), first) << "served after " << lost << " was made anew";
  }

  // Tools copying the tree out of the mount keep each hard link one file.
  struct tool {
    const char* name;
    const char* copy;  // makes the folder O from the mount's tree T
  } tools[] = {
      {"cp -a", "cp -a T O"},
      {"rsync -aH", "rsync -aH T/ O/"},
      {"tar", "tar -C T -cf O.tar . && mkdir O && tar -C O -xf O.tar"},
      {"cpio", "(cd T && find . | cpio -o -H newc --quiet) > O.cpio && mkdir O && "
               "(cd O && cpio -idm --quiet) < O.cpio"},
  };
  int i = 0;
  for (const tool& t : tools) {
    SCOPED_TRACE(t.name);
    std::string out_dir = tmp.file("out" + std::to_string(i++));
    std::string cmd;
    for (const char* c = t.copy; *c; c++)
      cmd += *c == 'T' ? at("t") : *c == 'O' ? out_dir : std::string(1, *c);
    run(cmd);
    EXPECT_EQ(link_groups(out_dir), want);
    run("diff -r " + src + " " + out_dir);
  }

  // du counts each file once, find finds every name of one file.
  for (const char* cmd : {"du -s --inodes .", "find . -samefile d/g | sort",
                          "find . -inum $(stat -c %i f1) | sort", "find . -links 3 | sort"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(output("cd " + at("t") + " && " + cmd), output("cd " + src + " && " + cmd));
  }
}

// Modification and change times in whole seconds, afresh from the filesystem.
std::pair<int64_t, int64_t> times_of(const std::string& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS,
            &sx) != 0)
    return {-1, -1};
  return {sx.stx_mtime.tv_sec, sx.stx_ctime.tv_sec};
}

// Waits until the clock has passed the second in which the call was made, so that times set
// afterwards differ from those set before.  Every host filesystem time is taken from a clock
// that may lag the system clock by a tick: a little more is waited for it.
void next_second() {
  time_t start = time(nullptr);
  for (int i = 0; i < 300 && time(nullptr) == start; i++) usleep(10000);
  usleep(30000);
}

// Which times each change moves, the same on the mount as on the host: one case a folder, each
// operation run once on both, then "m" / "c" for each name whose modification / change time
// moved ("gone" when the name is absent).
TEST_F(posix_mount, ChangesMoveTheTimesTheHostMoves) {
  const std::string host = tmp.file("host");
  ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
  struct change {
    const char* what;
    std::function<int(const std::string&)> op;  // given the case's folder
  } changes[] = {
      {"create", [](const std::string& p) {
         int fd = open((p + "/x/n").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
         return fd < 0 ? -1 : close(fd);
       }},
      {"mkdir", [](const std::string& p) { return mkdir((p + "/y/d").c_str(), 0755); }},
      {"symlink", [](const std::string& p) { return symlink("t", (p + "/y/l").c_str()); }},
      {"link",
       [](const std::string& p) { return link((p + "/x/f").c_str(), (p + "/y/f2").c_str()); }},
      {"unlink of one of two names",
       [](const std::string& p) { return unlink((p + "/x/h").c_str()); }},
      {"unlink of the last name",
       [](const std::string& p) { return unlink((p + "/x/g").c_str()); }},
      {"rename",
       [](const std::string& p) { return rename((p + "/x/g").c_str(), (p + "/y/g").c_str()); }},
      {"rename in one folder", [](const std::string& p) {
         return rename((p + "/x/g").c_str(), (p + "/x/g2").c_str());
       }},
      {"rmdir", [](const std::string& p) { return rmdir((p + "/x/m").c_str()); }},
      {"truncate", [](const std::string& p) { return truncate((p + "/x/f").c_str(), 10); }},
      {"ftruncate", [](const std::string& p) {
         int fd = open((p + "/x/f").c_str(), O_WRONLY);
         int rc = fd < 0 ? -1 : ftruncate(fd, 5000);
         if (fd >= 0) close(fd);
         return rc;
       }},
      {"open with O_TRUNC", [](const std::string& p) {
         int fd = open((p + "/x/f").c_str(), O_WRONLY | O_TRUNC);
         return fd < 0 ? -1 : close(fd);
       }},
      {"write", [](const std::string& p) {
         int fd = open((p + "/x/f").c_str(), O_WRONLY);
         int rc = fd < 0 ? -1 : int(pwrite(fd, "abc", 3, 100));
         if (fd >= 0) close(fd);
         return rc;
       }},
      {"fallocate past the end", [](const std::string& p) {
         int fd = open((p + "/x/f").c_str(), O_WRONLY);
         int rc = fd < 0 ? -1 : fallocate(fd, 0, 1000, 7000);
         if (fd >= 0) close(fd);
         return rc;
       }},
      {"fallocate within the size", [](const std::string& p) {
         int fd = open((p + "/x/f").c_str(), O_WRONLY);
         int rc = fd < 0 ? -1 : fallocate(fd, 0, 0, 100);
         if (fd >= 0) close(fd);
         return rc;
       }},
      {"chmod", [](const std::string& p) { return chmod((p + "/x/f").c_str(), 0600); }},
      {"mkdir of an existing name", [](const std::string& p) {
         return mkdir((p + "/x/m").c_str(), 0755) == -1 && errno == EEXIST ? 0 : -1;
       }},
  };
  const std::vector<std::string> names = {"", "x", "y", "x/f", "x/g", "x/m", "y/g", "x/g2"};
  const std::vector<std::string> roots = {host, at()};
  size_t count = sizeof changes / sizeof changes[0];
  for (const std::string& root : roots)
    for (size_t i = 0; i < count; i++) {
      std::string p = root + "/c" + std::to_string(i);
      run("mkdir -p " + p + "/x/m " + p + "/y && printf '%3000s' x > " + p + "/x/f && ln " + p +
          "/x/f " + p + "/x/h && echo g > " + p + "/x/g");
    }
  // times[root][case][name] before and after
  auto snapshot = [&](const std::string& root, size_t i) {
    std::vector<std::pair<int64_t, int64_t>> v;
    for (const std::string& n : names)
      v.push_back(times_of(root + "/c" + std::to_string(i) + "/" + n));
    return v;
  };
  std::vector<std::vector<std::vector<std::pair<int64_t, int64_t>>>> before(2);
  for (size_t r = 0; r < 2; r++)
    for (size_t i = 0; i < count; i++) before[r].push_back(snapshot(roots[r], i));
  next_second();
  for (size_t r = 0; r < 2; r++)
    for (size_t i = 0; i < count; i++)
      EXPECT_EQ(changes[i].op(roots[r] + "/c" + std::to_string(i)),
                changes[i].what == std::string("write") ? 3 : 0)
          << changes[i].what << " on " << roots[r] << ": " << strerror(errno);
  for (size_t i = 0; i < count; i++) {
    SCOPED_TRACE(changes[i].what);
    std::vector<std::string> moved[2];
    for (size_t r = 0; r < 2; r++) {
      std::vector<std::pair<int64_t, int64_t>> after = snapshot(roots[r], i);
      for (size_t k = 0; k < names.size(); k++) {
        const auto& b = before[r][i][k];
        const auto& a = after[k];
        std::string flags = a.first < 0 ? "gone" : b.first < 0 ? "new" : "";
        if (flags.empty())
          flags = std::string(a.first != b.first ? "m" : "") + (a.second != b.second ? "c" : "");
        moved[r].push_back("/" + names[k] + ": " + flags);
      }
    }
    EXPECT_EQ(moved[1], moved[0]) << "the mount's times moved otherwise than the host's";
  }
}

// errno of a call that gave -1, else 0.
int err_of(int rc) { return rc < 0 ? errno : 0; }

// New names of 256 bytes are refused as the host refuses them; 255 bytes are taken.
TEST_F(posix_mount, NamesAreTakenUpToTheHostsLimit) {
  const std::string host = tmp.file("host");
  ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
  struct statvfs hv {}, mv {};
  ASSERT_EQ(statvfs(host.c_str(), &hv), 0);
  ASSERT_EQ(statvfs(at().c_str(), &mv), 0);
  EXPECT_EQ(mv.f_namemax, 255u);
  EXPECT_EQ(mv.f_namemax, hv.f_namemax);
  struct make {
    const char* what;
    std::function<int(const std::string& root, const std::string& name)> op;
  } makes[] = {
      {"create", [](const std::string& root, const std::string& n) {
         int fd = open((root + "/" + n).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
         return fd < 0 ? -1 : close(fd);
       }},
      {"mkdir", [](const std::string& root, const std::string& n) {
         return mkdir((root + "/" + n).c_str(), 0755);
       }},
      {"symlink", [](const std::string& root, const std::string& n) {
         return symlink("t", (root + "/" + n).c_str());
       }},
      {"link", [](const std::string& root, const std::string& n) {
         return link((root + "/f").c_str(), (root + "/" + n).c_str());
       }},
      {"rename", [](const std::string& root, const std::string& n) {
         return rename((root + "/g").c_str(), (root + "/" + n).c_str());
       }},
  };
  for (const std::string& root : {host, at()}) run("touch " + root + "/f " + root + "/g");
  for (size_t len : {256, 255, 300}) {
    int i = 0;
    for (const make& k : makes) {
      std::string name = std::to_string(i++) + std::string(len - 1, 'n');
      SCOPED_TRACE(std::string(k.what) + " of a name of " + std::to_string(len) + " bytes");
      int want = err_of(k.op(host, name));
      EXPECT_EQ(strerror(err_of(k.op(at(), name))), std::string(strerror(want)));
      // Looking the name up afterwards answers as the host's: found, or too long.
      EXPECT_EQ(strerror(err_of(access((at() + "/" + name).c_str(), F_OK))),
                std::string(strerror(err_of(access((host + "/" + name).c_str(), F_OK)))));
    }
  }
}

// A looked-up component over 255 bytes that no entry holds is too long, not absent, wherever
// it stands in the path and whatever the call, as the host answers it (pjdfstest's checks of
// chmod, stat, open, unlink, mkdir, ... on such paths); one of 255 bytes is absent.
TEST_F(posix_mount, LookedUpNamesOverTheLimitAreTooLong) {
  const std::string host = tmp.file("host");
  ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
  for (const std::string& root : {host, at()}) run("mkdir " + root + "/d && touch " + root + "/f");
  struct call {
    const char* what;
    std::function<int(const std::string& path)> op;
  } calls[] = {
      {"stat", [](const std::string& p) { struct stat st; return lstat(p.c_str(), &st); }},
      {"access", [](const std::string& p) { return access(p.c_str(), F_OK); }},
      {"open", [](const std::string& p) {
         int fd = open(p.c_str(), O_RDONLY);
         return fd < 0 ? -1 : close(fd);
       }},
      {"open O_CREAT", [](const std::string& p) {
         int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
         return fd < 0 ? -1 : close(fd);
       }},
      {"chmod", [](const std::string& p) { return chmod(p.c_str(), 0620); }},
      {"chown", [](const std::string& p) { return chown(p.c_str(), 65534, 65534); }},
      {"truncate", [](const std::string& p) { return truncate(p.c_str(), 1); }},
      {"utimensat", [](const std::string& p) { return utimensat(AT_FDCWD, p.c_str(), nullptr, 0); }},
      {"readlink", [](const std::string& p) {
         char b[8];
         return int(readlink(p.c_str(), b, sizeof b));
       }},
      {"unlink", [](const std::string& p) { return unlink(p.c_str()); }},
      {"rmdir", [](const std::string& p) { return rmdir(p.c_str()); }},
      {"mkdir", [](const std::string& p) { return mkdir(p.c_str(), 0755); }},
      {"mkfifo", [](const std::string& p) { return mkfifo(p.c_str(), 0644); }},
      {"symlink", [](const std::string& p) { return symlink("t", p.c_str()); }},
      {"rename from", [](const std::string& p) {
         return rename(p.c_str(), (p.substr(0, p.rfind('/')) + "/r").c_str());
       }},
      {"link from", [](const std::string& p) {
         return link(p.c_str(), (p.substr(0, p.rfind('/')) + "/k").c_str());
       }},
      {"opendir", [](const std::string& p) {
         DIR* d = opendir(p.c_str());
         return d ? closedir(d) : -1;
       }},
  };
  const std::string too_long(256, 'x'), longest(255, 'y');
  // Where the component stands: last, before the last (in the root and below it); and an
  // absent directory name of exactly the limit for the boundary (no call makes it).
  const std::vector<std::string> paths = {
      "/" + too_long, "/d/" + too_long, "/" + too_long + "/x", "/d/" + too_long + "/x",
      "/" + longest + "/x", "/d/" + longest + "/x"};
  for (const std::string& rel : paths) {
    for (const call& c : calls) {
      SCOPED_TRACE(std::string(c.what) + " of a path of " + std::to_string(rel.size()) +
                   " bytes ending in " + rel.substr(rel.size() - 2));
      int want = err_of(c.op(host + rel));
      int got = err_of(c.op(at() + rel));
      EXPECT_EQ(strerror(got), std::string(strerror(want)));
      if (rel.find(too_long) != std::string::npos) {
        EXPECT_EQ(got, ENAMETOOLONG);
      }
    }
  }
}

// A size of 2^32 bytes or more is too large for the format, whatever the free space; nothing
// changes.  In the large format (Z5FS_TEST_FORMAT=3) the first size too large is 2^43 + 1.
TEST_F(posix_mount, SizesOfFourGibibytesAreTooLarge) {
  const std::string f = at("f");
  run("printf abc > " + f);
  struct statvfs before {}, after {};
  ASSERT_EQ(statvfs(at().c_str(), &before), 0);
  const off_t limit = test_format() == 3 ? (off_t(1) << 43) + 1 : off_t(1) << 32;
  int fd = open(f.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct change {
    const char* what;
    std::function<int()> op;
  } changes[] = {
      {"truncate to 2^32", [&] { return truncate(f.c_str(), limit); }},
      {"truncate to 2^40", [&] { return truncate(f.c_str(), limit << 8); }},
      {"ftruncate to 2^32", [&] { return ftruncate(fd, limit); }},
      {"write ending at 2^32", [&] { return int(pwrite(fd, "xy", 2, limit - 2)); }},
      {"write at 2^32", [&] { return int(pwrite(fd, "x", 1, limit)); }},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.what);
    // The large format's limit lies one byte past a page: the kernel splits a write across it
    // and writes what fits, as on a host filesystem at its own limit.
    if (test_format() == 3 && std::string(c.what) == "write ending at 2^32") continue;
    EXPECT_EQ(c.op(), -1);
    EXPECT_EQ(errno, EFBIG) << strerror(errno);
    EXPECT_EQ(lstat_of(f).st_size, 3);
  }
  close(fd);
  ASSERT_EQ(statvfs(at().c_str(), &after), 0);
  EXPECT_EQ(after.f_bfree, before.f_bfree);
  EXPECT_EQ(output("cat " + f), "abc");
}

// An image made before names were limited may hold longer ones: they stay reachable,
// readable, renamable (to a name within the limit) and removable.
TEST(posix_older_image, NamesLongerThanTheLimitStayReachable) {
  if (test_format() == 3) GTEST_SKIP() << "an image of the seed's format, written by hand";
  temp_dir tmp;
  z5_mount m(tmp);
  ASSERT_TRUE(m.start());
  EXPECT_EQ(m.unmount(), 0);
  const std::string long_name(300, 'L');
  // Both images get the same entries, bytes and times, as the daemon would have left them.
  ops_set_context(ops_context{1700000000, getuid(), getgid()});
  for (const std::string& image : {m.image1, m.image2}) {
    replica_entry e;
    ASSERT_EQ(replica_open(image.c_str(), e), 1);
    replica r = e.view();
    ASSERT_EQ(fs_mkdir(r, "/d", 0755), 0);
    ASSERT_EQ(fs_create(r, "/d/short", S_IFREG | 0644), 0);
    ASSERT_EQ(fs_write(r, "/d/short", "kept", 4, 0), 4);
    ASSERT_EQ(fs_mkdir(r, "/d/sub", 0755), 0);
    std::unique_ptr<directory> d =
        dir_open(*e.blocks, *e.inodes, resolv(*e.blocks, *e.inodes, "/d"));
    ASSERT_TRUE(d);
    // The names as an older version stored them.
    ASSERT_EQ(dir_add(*d, dir_find(*d, "short"), long_name), 1);
    ASSERT_EQ(dir_add(*d, dir_find(*d, "sub"), long_name + "-dir"), 1);
    ASSERT_EQ(dir_remove(*d, "short"), 1);
    ASSERT_EQ(dir_remove(*d, "sub"), 1);
    ASSERT_GE(inode_sync(*e.inodes), 0);  // changes made outside an operation are written here
  }
  ops_set_context(std::nullopt);
  set_mtime(m.image1, 1700000000, 0);
  set_mtime(m.image2, 1700000000, 0);
  ASSERT_TRUE(m.start());
  const std::string file = m.path("d/" + long_name), dir = m.path("d/" + long_name + "-dir");
  std::string out;
  EXPECT_EQ(shell("ls " + m.path("d"), &out), 0);
  EXPECT_EQ(out, long_name + "\n" + long_name + "-dir\n");
  EXPECT_EQ(shell("cat " + file, &out), 0);
  EXPECT_EQ(out, "kept");
  struct stat st {};
  EXPECT_EQ(lstat(file.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(lstat((dir + "/x").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT) << "inside a held long name, a short absent one is absent";
  EXPECT_EQ(lstat(m.path("d/" + long_name + "x").c_str(), &st), -1);
  EXPECT_EQ(errno, ENAMETOOLONG) << "a long name no entry holds is too long";
  EXPECT_EQ(rename(file.c_str(), m.path("d/" + long_name + "x").c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(rename(file.c_str(), m.path("d/renamed").c_str()), 0) << strerror(errno);
  EXPECT_EQ(shell("cat " + m.path("d/renamed"), &out), 0);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(rmdir(dir.c_str()), 0) << strerror(errno);
  EXPECT_EQ(lstat(dir.c_str(), &st), -1);
  EXPECT_EQ(errno, ENAMETOOLONG) << "once removed, the long name is looked up as any other";
  EXPECT_EQ(unlink(m.path("d/renamed").c_str()), 0) << strerror(errno);
  EXPECT_EQ(rmdir(m.path("d").c_str()), 0) << strerror(errno);
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(shell(std::string("'") + Z5FS_CHECK_BINARY + "' '" + m.image1 + "' '" + m.image2 + "'",
                  &out),
            0)
      << out;
}

// The format version in an image file's header; 0 when it holds no valid header.
uint32_t header_read_path(const std::string& image) {
  int fd = open(image.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  header_read_result h = header_read(fd);
  close(fd);
  return h.state == header_state::valid ? h.header.version : 0;
}

// A Unix socket bound at path; -1 when it cannot be.
int bind_socket(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a {};
  a.sun_family = AF_UNIX;
  if (s < 0 || path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// FIFOs, sockets and device nodes are made, shown, linked, renamed, copied and removed as on
// the host, and a FIFO and a socket on the mount carry data.
TEST_F(posix_mount, SpecialFilesAsOnTheHost) {
  // A z5fs that knows no special files refuses an image that holds some: the format version
  // in the images' header is raised when the first is made, and only then.
  auto versions = [&] {
    return std::vector<uint32_t>{header_read_path(m.image1), header_read_path(m.image2)};
  };
  run("mkdir " + at("d") + " && touch " + at("f"));
  EXPECT_EQ(m.unmount(), 0);
  // The seed's format raises its version for special files; the large format has them from
  // the start.
  const uint32_t before_specials = test_format() == 3 ? header_version_large : header_version_new;
  const uint32_t with_specials = test_format() == 3 ? header_version_large : header_version_special;
  EXPECT_EQ(versions(), std::vector<uint32_t>(2, before_specials));
  ASSERT_TRUE(m.start());
  const std::string host = tmp.file("host");
  run("mkdir -p " + host + "/d && touch " + host + "/f");
  struct make {
    const char* name;
    mode_t mode;
    dev_t rdev;
  } makes[] = {
      {"fifo", S_IFIFO | 0640, 0},
      {"null", S_IFCHR | 0666, makedev(1, 3)},
      {"disk", S_IFBLK | 0660, makedev(259, 70000)},
      {"sock", S_IFSOCK | 0755, 0},
  };
  for (const std::string& root : {host, at()}) {
    SCOPED_TRACE(root);
    for (const make& k : makes)
      ASSERT_EQ(mknod((root + "/" + k.name).c_str(), k.mode, k.rdev), 0) << k.name << ": "
                                                                          << strerror(errno);
    ASSERT_EQ(mkfifo((root + "/fifo2").c_str(), 0600), 0);
    ASSERT_EQ(link((root + "/fifo").c_str(), (root + "/fifo-link").c_str()), 0);
    ASSERT_EQ(rename((root + "/null").c_str(), (root + "/null2").c_str()), 0);
    int s = bind_socket(root + "/bound");
    ASSERT_GE(s, 0) << strerror(errno);
    close(s);
    EXPECT_EQ(mknod((root + "/fifo").c_str(), S_IFIFO | 0600, 0), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  auto shown = [](const std::string& root) {
    std::map<std::string, std::string> out;
    for (const char* n : {"fifo", "fifo-link", "fifo2", "null2", "disk", "sock", "bound"}) {
      struct stat st {};
      if (lstat((root + "/" + n).c_str(), &st) != 0) {
        out[n] = strerror(errno);
        continue;
      }
      out[n] = "mode " + std::to_string(st.st_mode) + " rdev " + std::to_string(major(st.st_rdev)) +
               ":" + std::to_string(minor(st.st_rdev)) + " size " + std::to_string(st.st_size) +
               " links " + std::to_string(st.st_nlink);
    }
    return out;
  };
  EXPECT_EQ(shown(at()), shown(host));
  EXPECT_EQ(output("cd " + at() + " && ls -l | cut -c1 | sort | uniq -c"),
            output("cd " + host + " && ls -l | cut -c1 | sort | uniq -c"));

  // Data through a FIFO and a socket on the mount: the kernel carries it.
  EXPECT_EQ(output("cd " + at() + " && (echo through > fifo &) && timeout 20 cat fifo"),
            "through\n");
  std::string sock = at("live");
  int listener = bind_socket(sock);
  ASSERT_GE(listener, 0) << strerror(errno);
  int client = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  close(client);
  close(listener);
  ASSERT_EQ(unlink(sock.c_str()), 0);

  // Trees holding them copy in and out with tar and cp -a as between host folders (tar leaves
  // sockets out), and the images check clean.
  for (const char* copy : {"cp -a", "rsync -aH --specials --devices"}) {
    SCOPED_TRACE(copy);
    std::string mine = tmp.file(std::string("back-") + copy[0]);
    std::string theirs = tmp.file(std::string("host-back-") + copy[0]);
    run(std::string(copy) + " " + at() + "/ " + mine + " && " + copy + " " + host + "/ " + theirs);
    EXPECT_EQ(shown(mine), shown(theirs));
    EXPECT_EQ(link_groups(mine), link_groups(theirs));
  }
  for (const std::string& to : {at("x"), tmp.file("host-x")})
    run("tar -C " + host + " -cf " + tmp.file("s.tar") + " . && mkdir " + to + " && tar -C " +
        to + " -xf " + tmp.file("s.tar"));
  EXPECT_EQ(shown(at("x")), shown(tmp.file("host-x")));
  EXPECT_EQ(link_groups(at("x")), link_groups(tmp.file("host-x")));
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(versions(), std::vector<uint32_t>(2, with_specials));
  std::string out;
  EXPECT_EQ(shell(std::string("'") + Z5FS_CHECK_BINARY + "' '" + m.image1 + "' '" + m.image2 + "'",
                  &out),
            0)
      << out;
  ASSERT_TRUE(m.start());
  EXPECT_EQ(shown(at()), shown(host));
  run("rm -r " + at("x") + " && cd " + at() +
      " && rm -r d f fifo fifo-link fifo2 null2 disk sock bound");
  EXPECT_EQ(output("ls -A " + at()), "");
}

TEST_F(posix_mount, NewRootIsOpenToEveryUser) {
  EXPECT_EQ(lstat_of(at()).st_mode, mode_t(S_IFDIR | 0755));
}

}  // namespace
