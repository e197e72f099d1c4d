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
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/image.h"
#include "support/mount.h"

namespace {

namespace fs = std::filesystem;

struct posix_mount : ::testing::Test {
  temp_dir tmp;
  z5_mount m{tmp};
  void SetUp() override { ASSERT_TRUE(m.start()); }
  std::string at(const std::string& rel = "") { return m.path(rel); }
  // Runs a shell command and fails the test, with its output, when it exits non-zero.
  void run(const std::string& cmd) {
    std::string out;
    int rc = shell(cmd, &out);
    ASSERT_EQ(rc, 0) << cmd << "\n" << out;
  }
  std::string output(const std::string& cmd) {
    std::string out;
    EXPECT_EQ(shell(cmd, &out), 0) << cmd << "\n" << out;
    return out;
  }
};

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
    std::string rel = fs::relative(e.path(), root).string();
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
    out[fs::relative(e.path(), root).string()] = lstat_of(e.path().string()).st_ino;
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
    std::string copy;  // makes the folder OUT from the mount's tree T
  } tools[] = {
      {"cp -a", "cp -a T OUT"},
      {"rsync -aH", "rsync -aH T/ OUT/"},
      {"tar", "tar -C T -cf OUT.tar . && mkdir OUT && tar -C OUT -xf OUT.tar"},
      {"cpio", "(cd T && find . | cpio -o -H newc --quiet) > OUT.cpio && mkdir OUT && "
               "(cd OUT && cpio -idm --quiet) < OUT.cpio"},
  };
  int i = 0;
  for (const tool& t : tools) {
    SCOPED_TRACE(t.name);
    std::string out_dir = tmp.file("out" + std::to_string(i++));
    std::string cmd = t.copy;
    for (auto [from, to] : {std::pair<std::string, std::string>{"OUT", out_dir}, {"T", at("t")}})
      for (size_t p; (p = cmd.find(from)) != std::string::npos;) cmd.replace(p, from.size(), to);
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

TEST_F(posix_mount, NewRootIsOpenToEveryUser) {
  EXPECT_EQ(lstat_of(at()).st_mode, mode_t(S_IFDIR | 0755));
}

}  // namespace
