// A pair of the large format made by z5fs-mkfs, mounted: rename as rename(2) without an option,
// far sparse writes, nanosecond and 64-bit times, long names, extended attributes, images kept
// alike and filled again sparse, and a pair that mixes formats refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block/header.h"
#include "block/large_store.h"
#include "check/check.h"
#include "dir/large_dir.h"
#include "file/large_file.h"
#include "support/fixtures.h"
#include "support/image.h"
#include "support/mount.h"

namespace {

uint64_t allocated(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return UINT64_MAX;
  return uint64_t(st.st_blocks) * 512;
}

// Makes the pair the mount's configuration names with z5fs-mkfs.
void make_pair(const temp_dir& dir, z5_mount& m) {
  m.config = write_config(dir, m.image1, m.image2);
  std::string cmd = std::string(Z5FS_MKFS_BINARY) + " --size 64G --inodes 65536 " + m.config +
                    " >" + dir.file("mkfs.out") + " 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(LargeMount, EverydayCallsOnTheLargeFormat) {
  temp_dir tmp;
  z5_mount m(tmp);
  make_pair(tmp, m);
  ASSERT_TRUE(m.start());
  auto p = [&](const char* rel) { return m.path(rel); };
  auto put = [&](const char* rel, const std::string& text) {
    int fd = open(p(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << rel << ": " << strerror(errno);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
  };
  put("a", "old");
  put("b", "new");
  // rename(2) over an existing name and of a directory, with no option given.
  ASSERT_EQ(rename(p("b").c_str(), p("a").c_str()), 0) << strerror(errno);
  ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(p("e").c_str(), 0755), 0);
  ASSERT_EQ(rename(p("d").c_str(), p("e/d").c_str()), 0) << strerror(errno);
  struct stat st {};
  ASSERT_EQ(stat(p("e/d").c_str(), &st), 0);
  ASSERT_EQ(stat(p("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  // A write at 2 GiB + 1: the file is sparse, and so are both image files.
  {
    int fd = open(p("far").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "z", 1, (off_t(2) << 30) + 1), 1) << strerror(errno);
    close(fd);
  }
  ASSERT_EQ(stat(p("far").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (off_t(2) << 30) + 2);
  EXPECT_LT(allocated(m.image1), uint64_t(1) << 20);
  EXPECT_LT(allocated(m.image2), uint64_t(1) << 20);
  // Nanoseconds, and a time past 2106.
  struct timespec tv[2] = {{5000000000, 123456789}, {4398046511104, 999999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, p("a").c_str(), tv, 0), 0);
  ASSERT_EQ(stat(p("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 5000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 4398046511104);
  EXPECT_EQ(st.st_mtim.tv_nsec, 999999999);
  // Names of 255 bytes, and ENAMETOOLONG past them.
  std::string longest(255, 'n');
  put(longest.c_str(), "x");
  EXPECT_EQ(open(p(std::string(256, 'n').c_str()).c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // Extended attributes in three namespaces; POSIX ACLs refused.
  ASSERT_EQ(setxattr(p("a").c_str(), "user.colour", "blue", 4, 0), 0) << strerror(errno);
  ASSERT_EQ(setxattr(p("a").c_str(), "trusted.t", "1", 1, 0), 0) << strerror(errno);
  ASSERT_EQ(setxattr(p("a").c_str(), "security.s", "2", 1, 0), 0) << strerror(errno);
  char buf[128];
  ASSERT_EQ(getxattr(p("a").c_str(), "user.colour", buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "blue");
  EXPECT_EQ(listxattr(p("a").c_str(), buf, sizeof buf),
            ssize_t(strlen("user.colour") + 1 + 10 + 11));
  EXPECT_EQ(setxattr(p("a").c_str(), "user.colour", "red", 3, XATTR_CREATE), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(removexattr(p("a").c_str(), "trusted.t"), 0);
  EXPECT_EQ(getxattr(p("a").c_str(), "trusted.t", buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENODATA);
  const char acl[] = "\x02\x00\x00\x00";
  EXPECT_EQ(setxattr(p("a").c_str(), "system.posix_acl_access", acl, 4, 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // Links, symbolic links, special files.
  ASSERT_EQ(link(p("a").c_str(), p("e/hard").c_str()), 0);
  ASSERT_EQ(symlink("../a", p("e/sym").c_str()), 0);
  ASSERT_EQ(mkfifo(p("fifo").c_str(), 0600), 0);
  ASSERT_EQ(stat(p("e/sym").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(m.unmount(), 0);
  // Both images alike, byte for byte (the far file's block lies past what is read here: a
  // 64 GiB geometry's images hold their content in the first few hundred MiB).
  EXPECT_EQ(file_length(m.image1), file_length(m.image2));
  EXPECT_TRUE(read_at(m.image1, 0, 64 << 20) == read_at(m.image2, 0, 64 << 20));

  // Image 2 lost: the next start fills it from image 1, holes and all.
  unlink(m.image2.c_str());
  ASSERT_TRUE(m.start());
  ASSERT_EQ(getxattr(p("e/hard").c_str(), "user.colour", buf, sizeof buf), 4);
  ASSERT_EQ(stat(p("far").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (off_t(2) << 30) + 2);
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_LT(allocated(m.image2), uint64_t(1) << 20);
  EXPECT_EQ(file_length(m.image1), file_length(m.image2));
  // The checker reads both and finds one tree.  A path take copies one file, holes and all
  // (the sparse file's 2 GiB stay unallocated), and refuses a directory.
  std::string out;
  EXPECT_EQ(shell(std::string(Z5FS_CHECK_BINARY) + " '" + m.image1 + "' '" + m.image2 + "'", &out),
            0)
      << out;
  auto take = [&](const char* what) {
    return shell(std::string(Z5FS_CHECK_BINARY) + " --take 1 '" + m.image1 + "' '" + m.image2 +
                     "' " + what,
                 &out);
  };
  EXPECT_EQ(take("/far"), 0) << out;
  EXPECT_NE(out.find("Took /far from the first image"), std::string::npos) << out;
  EXPECT_LT(allocated(m.image2), uint64_t(1) << 20);
  EXPECT_EQ(take("/a"), 0) << out;  // its extended attributes set again, alike
  EXPECT_EQ(take("/e"), 1) << out;
  EXPECT_NE(out.find("/e is a directory (a path take copies a file): take the whole image"),
            std::string::npos)
      << out;
  EXPECT_EQ(check_image(m.image2).status, check_clean) << check_text(m.image2);
  EXPECT_TRUE(compare_images(m.image1, m.image2).same_tree);
  ASSERT_TRUE(m.start());
  ASSERT_EQ(getxattr(p("a").c_str(), "user.colour", buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "blue");
  EXPECT_EQ(m.unmount(), 0);
}

// blocks_read counts what z5fs read from image 1's file in one mount: reading a file of 256
// blocks reads at least those 256 more than a mount that only looks at the root, and about the
// same again in the next mount (the count is the mount's own).
TEST(LargeMount, TheBlocksReadFromImageOneAreCounted) {
  temp_dir tmp;
  z5_mount m(tmp);
  make_pair(tmp, m);
  ASSERT_TRUE(m.start());
  {
    std::string data(1 << 20, 'b');
    int fd = open(m.path("f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
  }
  ASSERT_EQ(m.unmount(), 0);
  auto reads_of = [&](bool read_it) {
    EXPECT_TRUE(m.start());
    if (read_it) {
      std::vector<char> buf(1 << 20);
      int fd = open(m.path("f").c_str(), O_RDONLY);
      EXPECT_GE(fd, 0);
      size_t got = 0;
      for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) got += size_t(n);
      EXPECT_EQ(got, buf.size());
      close(fd);
    }
    EXPECT_EQ(m.unmount(), 0);
    return m.counter("blocks_read");
  };
  long idle = reads_of(false), first = reads_of(true), again = reads_of(true);
  ASSERT_GE(idle, 0);
  EXPECT_GE(first - idle, 256);
  // The mount's own count: the second read counts about what the first did (a block or two
  // more or less, as the access time is set or not), not the first's on top.
  EXPECT_GE(again - idle, 256);
  EXPECT_LT(again, first + 256);
}

// The clean mark of each super block (byte 104): set by a clean unmount, kept by a start-up that
// reads nothing but the headers, cleared in both images by the first change.
TEST(LargeMount, ACleanUnmountMarksBothImages) {
  temp_dir tmp;
  z5_mount m(tmp);
  make_pair(tmp, m);
  auto clean = [&](const std::string& image) { return read_at(image, 104, 1).at(0); };
  EXPECT_EQ(clean(m.image1), 0);
  ASSERT_TRUE(m.start());
  int fd = open(m.path("f").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(clean(m.image1), 1);
  EXPECT_EQ(clean(m.image2), 1);
  ASSERT_TRUE(m.start());
  struct stat st {};
  ASSERT_EQ(stat(m.path("f").c_str(), &st), 0);
  EXPECT_EQ(clean(m.image1), 1);  // a look changes nothing
  ASSERT_EQ(mkdir(m.path("d").c_str(), 0755), 0);
  // Image 2's part of a change runs on its worker after the answer: an fsync waits for it.
  ASSERT_EQ(stat(m.path("d").c_str(), &st), 0);
  settle_images(m);
  EXPECT_EQ(clean(m.image1), 0);
  EXPECT_EQ(clean(m.image2), 0);
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(read_file_bytes(m.image1), read_file_bytes(m.image2));
  EXPECT_EQ(check_image(m.image1).status, check_clean);
}

// Image 2 changed by another program while mounted, with or without a byte changed: image 1,
// which only z5fs wrote, is copied over it at the next request without comparing the two (an
// image of the seed's format whose bytes did not change is compared and not copied).
TEST(LargeMount, AnImageChangedWhileMountedIsCopiedOverWithoutAComparison) {
  struct change {
    const char* name;
    void (*make)(const std::string& image);
  };
  const change cases[] = {
      {"given other bits",
       [](const std::string& image) { ASSERT_EQ(chmod(image.c_str(), 0600), 0); }},
      {"a byte of a file's content rewritten",
       [](const std::string& image) {
         std::vector<uint8_t> b = read_file_bytes(image);
         std::string needle = "outside-change-target";
         auto at = std::search(b.begin(), b.end(), needle.begin(), needle.end());
         ASSERT_NE(at, b.end());
         int fd = open(image.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(pwrite(fd, "O", 1, off_t(at - b.begin())), 1);
         close(fd);
       }},
  };
  for (const change& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir tmp;
    z5_mount m(tmp);
    make_pair(tmp, m);
    ASSERT_TRUE(m.start());
    const std::string text = "outside-change-target";
    int fd = open(m.path("f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    settle_images(m);
    c.make(m.image2);
    struct stat st {};
    ASSERT_EQ(stat(m.path("f").c_str(), &st), 0);
    EXPECT_EQ(read_file_bytes(m.path("f")), std::vector<uint8_t>(text.begin(), text.end()));
    settle_images(m);
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(m.copies(), 1);
    EXPECT_NE(m.log().find("Image 2 (" + m.image2 +
                           ") was changed by another program: image 1, "
                           "which only z5fs wrote, is copied over it"),
              std::string::npos)
        << m.log();
    EXPECT_EQ(read_file_bytes(m.image1), read_file_bytes(m.image2));
    EXPECT_EQ(check_image(m.image2).status, check_clean);
  }
}

// After an unclean stop, a marked image of the format that holds what a change cut short leaves
// (here a cut unlink of /gone, before its bitmaps, and a cut create of /unborn, before its
// inode's bit) is mended in place before anything else: with its partner alike (both mended
// alike) or missing (the mended one fills it).  Both end clean, unmarked and alike.
TEST(LargeMount, AMarkedImageIsMendedInPlaceAtStart) {
  for (bool partner : {true, false}) {
    SCOPED_TRACE(partner ? "partner alike" : "partner missing");
    temp_dir tmp;
    z5_mount m(tmp);
    make_pair(tmp, m);
    ASSERT_TRUE(m.start());
    for (const char* name : {"kept", "gone"}) {
      int fd = open(m.path(name).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, name, 4), 4);
      close(fd);
    }
    EXPECT_EQ(m.unmount(), 0);
    {
      scoped_fd fd(m.image1);
      std::string why;
      auto s = large_open(fd.fd, &why);
      ASSERT_TRUE(s) << why;
      large_inode root;
      ASSERT_TRUE(large_inode_get(*s, 0, root));
      ASSERT_EQ(large_dir_remove(*s, root, "gone"), 0);
      int64_t ino = large_alloc_inode(*s);
      ASSERT_GT(ino, 0);
      ASSERT_EQ(large_dir_add(*s, root, "unborn", large_dir_entry{uint64_t(ino), 8}), 0);
      ASSERT_TRUE(large_inode_put(*s, 0, root));
      ASSERT_TRUE(large_reload(*s));
      header_read_result h = header_read(fd.fd);
      ASSERT_EQ(h.state, header_state::valid);
      h.header.marked = true;
      h.header.marked_from = h.header.generation;
      ASSERT_EQ(header_write_fd(fd.fd, h.header), 0);
    }
    check_options o;
    o.after_cut_change = true;
    check_report cut = check_image(m.image1, o);
    ASSERT_EQ(cut.status, check_inconsistent);
    ASSERT_TRUE(check_mendable(cut));
    if (partner)
      write_file_bytes(m.image2, read_file_bytes(m.image1));
    else
      ASSERT_EQ(unlink(m.image2.c_str()), 0);
    ASSERT_TRUE(m.start()) << m.log();
    EXPECT_NE(m.log().find("holds a change cut short (from generation"), std::string::npos)
        << m.log();
    EXPECT_NE(m.log().find("mended in place: directory 0, entry \"unborn\""), std::string::npos)
        << m.log();
    struct stat st {};
    EXPECT_EQ(stat(m.path("gone").c_str(), &st), -1);
    EXPECT_EQ(stat(m.path("unborn").c_str(), &st), -1);
    EXPECT_EQ(read_file_bytes(m.path("kept")), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
    EXPECT_EQ(m.unmount(), 0) << m.log();
    for (const std::string& image : {m.image1, m.image2}) {
      EXPECT_EQ(check_image(image).status, check_clean) << image;
      EXPECT_FALSE(check_header_marked(image)) << image;
    }
    EXPECT_EQ(read_file_bytes(m.image1), read_file_bytes(m.image2));
  }
}

// After an unclean stop, two images of one generation whose trees differ at one file: the trees
// are compared, nothing is copied, that file answers EIO and the rest serves.
TEST(LargeMount, ImagesThatDifferAtOneFileAnswerErrorsThereAlone) {
  temp_dir tmp;
  z5_mount m(tmp);
  make_pair(tmp, m);
  ASSERT_TRUE(m.start());
  for (const char* name : {"f", "g"}) {
    int fd = open(m.path(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string text = std::string(name) + "-content-" + name;
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
  }
  settle_images(m);  // image 2's part of the last write is done (an fsync waits for it)
  ASSERT_EQ(kill(m.daemon_pid(), SIGKILL), 0);
  EXPECT_EQ(m.unmount(), 128 + SIGKILL);
  std::vector<uint8_t> two = read_file_bytes(m.image2);
  std::string needle = "f-content-f";
  auto at = std::search(two.begin(), two.end(), needle.begin(), needle.end());
  ASSERT_NE(at, two.end());
  *at = 'F';
  write_file_bytes(m.image2, two);
  ASSERT_TRUE(m.start());
  char buf[64];
  int fd = open(m.path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  fd = open(m.path("g").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read(fd, buf, sizeof buf), 11);
  close(fd);
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_NE(m.log().find("The images differ at /f: bytes 0-10"), std::string::npos) << m.log();
  // z5fs-check --take settles the one file: the next start serves it from both, alike.
  std::string out;
  ASSERT_EQ(shell(std::string(Z5FS_CHECK_BINARY) + " --take 1 '" + m.image1 + "' '" + m.image2 +
                      "' /f",
                  &out),
            0)
      << out;
  EXPECT_TRUE(compare_images(m.image1, m.image2).same_tree);
  EXPECT_EQ(check_image(m.image2).status, check_clean) << check_text(m.image2);
  ASSERT_TRUE(m.start());
  fd = open(m.path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read(fd, buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf, 11), "f-content-f");
  close(fd);
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(m.log().find("differ"), std::string::npos) << m.log();
}

TEST(LargeMount, APairNeverMixesFormats) {
  temp_dir tmp;
  z5_mount m(tmp);
  make_pair(tmp, m);
  // Image 2 replaced by an image of the seed's format, made by a plain start of its own.
  unlink(m.image2.c_str());
  {
    temp_dir other;
    z5_mount o(other);
    ASSERT_TRUE(o.start());
    EXPECT_EQ(o.unmount(), 0);
    write_file_bytes(m.image2, read_file_bytes(o.image1));
  }
  run_result r =
      run_z5fs({"z5fs", m.config, m.mount_point, "-f"}, m.mount_point, std::chrono::seconds(5));
  // It runs on the first image alone, and says why the second is left as it is.
  EXPECT_NE(r.err.find("has format version 1 and the first image version 3: a pair never mixes "
                       "formats"),
            std::string::npos)
      << r.err;
}

}  // namespace
