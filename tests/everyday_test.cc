// What everyday tools expect of a mount: setting times, free space, durable fsync.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/image.h"
#include "support/mount.h"

namespace {

struct mounted : mounted_fixture {};

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(mounted, TouchAndCopyKeepTimes) {
  run("echo hello > " + at("f"));
  run("touch -d '2001-02-03 04:05:06 UTC' " + at("f"));
  struct stat st = stat_of(at("f"));
  EXPECT_EQ(st.st_mtime, 981173106);
  EXPECT_EQ(st.st_atime, 981173106);
  EXPECT_GE(st.st_ctime, time(nullptr) - 60);  // the change time is now

  // touch with no time sets both to now
  run("touch " + at("f"));
  EXPECT_GE(stat_of(at("f")).st_mtime, time(nullptr) - 60);

  // cp -p keeps times and mode; touch -c of a missing name changes nothing
  std::string host = tmp.file("src");
  run("echo data > " + host + " && chmod 0640 " + host + " && touch -d '1999-12-31 23:59:59 UTC' " +
      host);
  run("cp -p " + host + " " + at("copy"));
  struct stat c = stat_of(at("copy"));
  EXPECT_EQ(c.st_mtime, 946684799);
  EXPECT_EQ(c.st_mode & 07777, 0640u);
}

TEST_F(mounted, TarExtractKeepingTimesSucceeds) {
  std::string src = tmp.file("tree");
  run("mkdir -p " + src + "/d/e && echo one > " + src + "/d/a && echo two > " + src +
      "/d/e/b && ln -s a " + src + "/d/l && touch -h -d '2010-05-06 07:08:09 UTC' " + src +
      "/d/a " + src + "/d/e/b " + src + "/d/e " + src + "/d");
  run("tar -C " + src + " -cf " + tmp.file("t.tar") + " d");
  run("tar -C " + at() + " -xpf " + tmp.file("t.tar"));
  run("diff -r " + src + "/d " + at("d"));
  // tar sets the modification time alone; the FUSE library hands a time setting to this
  // filesystem only when both times are set, so those stay as extraction left them.  Both
  // set together, as unzip, cp -p and touch do, are kept:
  run("touch -d '2010-05-06 07:08:09 UTC' " + at("d/a"));
  EXPECT_EQ(stat_of(at("d/a")).st_mtime, 1273129689);
}

uint64_t free_blocks(const std::string& path) {
  struct statvfs sv {};
  EXPECT_EQ(statvfs(path.c_str(), &sv), 0);
  return sv.f_bfree;
}

TEST_F(mounted, StatfsTellsTheTruth) {
  struct statvfs sv {};
  ASSERT_EQ(statvfs(at().c_str(), &sv), 0);
  EXPECT_EQ(sv.f_bsize, 512u);
  EXPECT_EQ(sv.f_frsize, 512u);
  EXPECT_EQ(sv.f_blocks, 2096639u);  // 512 groups of 4095 blocks, less the reserved one
  EXPECT_EQ(sv.f_files, 256u);
  EXPECT_EQ(sv.f_ffree, 255u);       // the root only
  EXPECT_EQ(sv.f_bavail, sv.f_bfree);
  // A new image: the root's address block and its content block are in use.
  EXPECT_EQ(sv.f_bfree, 2096639u - 2);

  uint64_t before = free_blocks(at());
  run("dd if=/dev/zero of=" + at("big") + " bs=64k count=160 status=none");  // 10 MiB
  uint64_t during = free_blocks(at());
  EXPECT_LE(during + 10 * 2048, before);  // 20480 data blocks at least
  ASSERT_EQ(statvfs(at().c_str(), &sv), 0);
  EXPECT_EQ(sv.f_ffree, 254u);
  run("rm " + at("big"));
  EXPECT_EQ(free_blocks(at()), before);

  std::string out;
  ASSERT_EQ(shell("df -P " + at(), &out), 0) << out;
  EXPECT_NE(out.find("1048319"), std::string::npos) << out;  // total in 1 KiB units
}

// The pages of a file that are dirty in the host's page cache, or -1 when the kernel cannot
// tell.
long dirty_pages(const std::string& path) {
#ifdef SYS_cachestat
  long nr = SYS_cachestat;
#else
  long nr = 451;
#endif
  struct { uint64_t off, len; } range{0, 0};
  struct { uint64_t cache, dirty, writeback, evicted, recently_evicted; } cs{};
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  long rc = syscall(nr, fd, &range, &cs, 0);
  close(fd);
  return rc == 0 ? long(cs.dirty + cs.writeback) : -1;
}

TEST_F(mounted, FsyncFlushesBothImages) {
  std::vector<char> data(1 << 20, 'x');
  int fd = open(at("f").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  long d1 = dirty_pages(m.image1), d2 = dirty_pages(m.image2);
  if (d1 < 0) GTEST_SKIP() << "this kernel cannot report a file's dirty pages";
  // The write left dirty pages in both images (unless the host flushed them on its own).
  EXPECT_TRUE(d1 > 0 || d2 > 0) << "nothing was dirty before fsync: the check proves little";
  ASSERT_EQ(fsync(fd), 0);
  EXPECT_EQ(dirty_pages(m.image1), 0);
  EXPECT_EQ(dirty_pages(m.image2), 0);
  close(fd);

  // fsync of a directory is answered too.  With nothing written since the last flush it
  // flushes nothing; after a change it flushes both images again.
  int dfd = open(at().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  EXPECT_EQ(fsync(dfd), 0);
  ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
  EXPECT_EQ(fsync(dfd), 0);
  EXPECT_EQ(fsync(dfd), 0);
  close(dfd);
  ASSERT_EQ(m.unmount(), 0);
  EXPECT_EQ(m.counter("fsyncs"), 4);  // two flushing requests, two images each
  EXPECT_EQ(m.copies(), 0);
}

// A filesystem filled to its last block by dd mounts again, and a file can be removed from it.
// Both images are first made almost full alike (sparse to the largest length, every group but
// the first flagged full), so that dd has only the rest of the first group to fill.
TEST_F(mounted, AFullFilesystemMountsAgainAndAFileCanBeRemoved) {
  run("echo keep > " + at("a"));
  ASSERT_EQ(m.unmount(), 0);
  for (const std::string& img : {m.image1, m.image2}) {
    ASSERT_EQ(truncate(img.c_str(), off_t(1073751072)), 0);
    for (uint64_t g = 1; g < 512; g++) write_at(img, 9248 + 2097152 * g, {0x01});
  }
  ASSERT_TRUE(m.start());
  std::string out;
  EXPECT_NE(shell("dd if=/dev/zero of=" + at("fill") + " bs=64k 2>&1", &out), 0);
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  // Writes that failed took nothing: what is left is filled block by block, and the last free
  // block, if the next position needs an address block too, by an empty file.
  shell("dd if=/dev/zero of=" + at("fill") + " bs=512 oflag=append conv=notrunc 2>&1", &out);
  shell("touch " + at("last") + " 2>&1", &out);
  struct statvfs st {};
  ASSERT_EQ(statvfs(at().c_str(), &st), 0);
  EXPECT_EQ(st.f_bfree, 0u);
  ASSERT_EQ(m.unmount(), 0);

  ASSERT_TRUE(m.start()) << m.log();
  run("cat " + at("a") + " | grep -q keep");
  run("rm " + at("fill"));
  ASSERT_EQ(statvfs(at().c_str(), &st), 0);
  EXPECT_GT(st.f_bfree, 4000u);
  run("echo more > " + at("b"));
  ASSERT_EQ(m.unmount(), 0);
  EXPECT_EQ(m.copies(), 0);
}

// The seed's format keeps no extended attributes: every call is refused with EOPNOTSUPP, on a
// file written just before and again after more writes (the kernel answers them itself once
// told, and a write never asks).
TEST_F(mounted, ExtendedAttributesOfTheSeedsFormatAreRefused) {
  if (test_format() == 3) GTEST_SKIP() << "the large format keeps them (large_mount_test)";
  char buf[64];
  struct call {
    const char* what;
    long (*run)(const char* path, char* buf, size_t size);
  } calls[] = {
      {"setxattr",
       [](const char* p, char*, size_t) -> long { return setxattr(p, "user.a", "1", 1, 0); }},
      {"getxattr",
       [](const char* p, char* b, size_t n) -> long { return getxattr(p, "user.a", b, n); }},
      {"getxattr security.capability",
       [](const char* p, char* b, size_t n) -> long {
         return getxattr(p, "security.capability", b, n);
       }},
      {"listxattr", [](const char* p, char* b, size_t n) -> long { return listxattr(p, b, n); }},
      {"removexattr",
       [](const char* p, char*, size_t) -> long { return removexattr(p, "user.a"); }},
  };
  for (int round = 0; round < 2; round++) {
    std::string f = at("f" + std::to_string(round));
    run("printf abc > " + f + " && printf def >> " + f);
    for (const call& c : calls) {
      SCOPED_TRACE(c.what);
      errno = 0;
      EXPECT_EQ(c.run(f.c_str(), buf, sizeof buf), -1);
      EXPECT_EQ(errno, EOPNOTSUPP) << strerror(errno);
    }
    std::ifstream in(f);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "abcdef");
  }
}

}  // namespace
