// Cached attributes are never stale: after every change, the kernel is told about each name
// whose attributes it may keep (mirror/notify.h).  The mounts keep attributes and names for a
// minute, so that a name the kernel is not told about answers from its cache for the whole
// test, whatever the machine's pace: each check below then sees the old attributes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/image.h"
#include "support/mount.h"

namespace {

const std::vector<std::string> long_caches = {"-o",
                                              "attr_timeout=60,entry_timeout=60,posix_rename"};

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  return st;
}

void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  ASSERT_EQ(close(fd), 0);
}

// A change made through name a of a file that also has name b, and what b must show after.
struct two_names_case {
  const char* name;
  std::function<void(const std::string& dir)> change;  // a and b lie in dir
  std::function<void(const struct stat& b)> expect;
};

const two_names_case two_names_cases[] = {
    {"link",
     [](const std::string& d) { ASSERT_EQ(link((d + "/a").c_str(), (d + "/c").c_str()), 0); },
     [](const struct stat& b) { EXPECT_EQ(b.st_nlink, 3u); }},
    {"unlink",
     [](const std::string& d) {
       ASSERT_EQ(unlink((d + "/a").c_str()), 0);
       struct stat st {};
       EXPECT_EQ(stat((d + "/a").c_str(), &st), -1) << "rm then stat";
       EXPECT_EQ(errno, ENOENT);
     },
     [](const struct stat& b) { EXPECT_EQ(b.st_nlink, 1u); }},
    {"rename over it",
     [](const std::string& d) {
       put(d + "/c", "other!");
       ASSERT_EQ(rename((d + "/c").c_str(), (d + "/a").c_str()), 0);
       EXPECT_EQ(stat_of(d + "/a").st_size, 6);
     },
     [](const struct stat& b) { EXPECT_EQ(b.st_nlink, 1u); }},
    {"rename away",
     [](const std::string& d) {
       ASSERT_EQ(rename((d + "/a").c_str(), (d + "/moved").c_str()), 0);
       ASSERT_EQ(unlink((d + "/moved").c_str()), 0);  // through the new name
     },
     [](const struct stat& b) { EXPECT_EQ(b.st_nlink, 1u); }},
    {"chmod",
     [](const std::string& d) { ASSERT_EQ(chmod((d + "/a").c_str(), 0600), 0); },
     [](const struct stat& b) { EXPECT_EQ(b.st_mode & 07777, 0600u); }},
    {"chown",
     [](const std::string& d) { ASSERT_EQ(chown((d + "/a").c_str(), 1234, 5678), 0); },
     [](const struct stat& b) {
       EXPECT_EQ(b.st_uid, 1234u);
       EXPECT_EQ(b.st_gid, 5678u);
     }},
    {"write",
     [](const std::string& d) {
       int fd = open((d + "/a").c_str(), O_WRONLY | O_APPEND);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(write(fd, "0123456789", 10), 10);
       ASSERT_EQ(close(fd), 0);
     },
     [](const struct stat& b) { EXPECT_EQ(b.st_size, 15); }},
    {"truncate",
     [](const std::string& d) { ASSERT_EQ(truncate((d + "/a").c_str(), 2), 0); },
     [](const struct stat& b) { EXPECT_EQ(b.st_size, 2); }},
    {"utimens",
     [](const std::string& d) {
       const timespec times[2] = {{1000000, 0}, {2000000, 0}};
       ASSERT_EQ(utimensat(AT_FDCWD, (d + "/a").c_str(), times, 0), 0);
     },
     [](const struct stat& b) { EXPECT_EQ(b.st_mtime, 2000000); }},
};

// Each change through one name, then a stat through the other name, whose attributes the
// kernel held from a stat just before.
TEST(fresh, other_name_right_after_each_change) {
  temp_dir dir;
  z5_mount m(dir);
  m.options = long_caches;
  ASSERT_TRUE(m.start());
  int n = 0;
  for (const two_names_case& c : two_names_cases) {
    SCOPED_TRACE(c.name);
    std::string d = m.path("case" + std::to_string(n++));
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    put(d + "/a", "hello");
    ASSERT_EQ(link((d + "/a").c_str(), (d + "/b").c_str()), 0);
    EXPECT_EQ(stat_of(d + "/b").st_nlink, 2u);  // now in the kernel's cache
    EXPECT_EQ(stat_of(d + "/a").st_nlink, 2u);
    c.change(d);
    c.expect(stat_of(d + "/b"));
  }
  EXPECT_EQ(m.unmount(), 0) << m.log();
}

// The name a link is made from: the kernel sets the new name's attributes from the answer but
// keeps the old name's link count, since every name has a node of its own.
TEST(fresh, the_name_linked_from_right_after_the_link) {
  temp_dir dir;
  z5_mount m(dir);
  m.options = long_caches;
  ASSERT_TRUE(m.start());
  for (bool looked_first : {false, true}) {
    SCOPED_TRACE(looked_first ? "stat before the link" : "no stat before the link");
    std::string a = m.path(looked_first ? "a1" : "a0"), b = a + "-b";
    put(a, "hello");
    if (looked_first) {
      EXPECT_EQ(stat_of(a).st_nlink, 1u);
    }
    ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(stat_of(a).st_nlink, 2u);
    EXPECT_EQ(stat_of(b).st_nlink, 2u);
  }
  EXPECT_EQ(m.unmount(), 0) << m.log();
}

// A name kept open (its node id known from its requests) is told as well as one only looked
// up: here b is open while a changes.
TEST(fresh, open_other_name_right_after_a_write) {
  temp_dir dir;
  z5_mount m(dir);
  m.options = long_caches;
  ASSERT_TRUE(m.start());
  put(m.path("a"), "hello");
  ASSERT_EQ(link(m.path("a").c_str(), m.path("b").c_str()), 0);
  int b = open(m.path("b").c_str(), O_RDONLY);
  ASSERT_GE(b, 0);
  char buf[8];
  EXPECT_EQ(read(b, buf, sizeof buf), 5);
  struct stat st {};
  ASSERT_EQ(fstat(b, &st), 0);
  EXPECT_EQ(st.st_size, 5);
  int a = open(m.path("a").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(a, 0);
  EXPECT_EQ(write(a, "12345678", 8), 8);
  EXPECT_EQ(close(a), 0);
  ASSERT_EQ(fstat(b, &st), 0);
  EXPECT_EQ(st.st_size, 13);
  EXPECT_EQ(stat_of(m.path("b")).st_size, 13);
  EXPECT_EQ(close(b), 0);
  EXPECT_EQ(m.unmount(), 0) << m.log();
}

// Telling never waits on a request still in the queue: while one thread reads name b afresh
// (its cached pages dropped before each read, so that each read holds b's pages locked until
// z5fs answers it), writes through name a tell b's node about every change.  A page
// invalidation would wait on those locked pages and hang the one serving loop.
TEST(fresh, telling_never_waits_on_a_read_in_flight) {
  temp_dir dir;
  z5_mount m(dir);
  m.options = long_caches;
  ASSERT_TRUE(m.start());
  put(m.path("a"), std::string(65536, 'a'));
  ASSERT_EQ(link(m.path("a").c_str(), m.path("b").c_str()), 0);
  std::atomic<bool> stop{false}, started{false};
  std::atomic<long> failed_reads{0};
  std::thread reader([&] {
    int fd = open(m.path("b").c_str(), O_RDONLY);
    std::vector<char> buf(65536);
    while (fd >= 0 && !stop) {
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      if (pread(fd, buf.data(), buf.size(), 0) != ssize_t(buf.size())) failed_reads++;
      started = true;
    }
    if (fd < 0) failed_reads++;
    started = true;
    if (fd >= 0) close(fd);
  });
  while (!started) std::this_thread::yield();
  int fd = open(m.path("a").c_str(), O_WRONLY);
  EXPECT_GE(fd, 0);
  for (int i = 0; i < 400 && fd >= 0; i++)
    EXPECT_EQ(pwrite(fd, "b", 1, off_t(i) * 97), 1);
  if (fd >= 0) {
    EXPECT_EQ(close(fd), 0);
  }
  ASSERT_EQ(truncate(m.path("a").c_str(), 70000), 0);
  stop = true;
  reader.join();
  EXPECT_EQ(failed_reads, 0);
  EXPECT_EQ(stat_of(m.path("b")).st_size, 70000);
  EXPECT_EQ(m.unmount(), 0) << m.log();
}

// A name whose folder was renamed is still told: its record moved with it.
TEST(fresh, name_in_a_renamed_folder_is_told) {
  temp_dir dir;
  z5_mount m(dir);
  m.options = long_caches;
  ASSERT_TRUE(m.start());
  ASSERT_EQ(mkdir(m.path("d").c_str(), 0755), 0);
  put(m.path("d/a"), "hello");
  ASSERT_EQ(link(m.path("d/a").c_str(), m.path("b").c_str()), 0);
  ASSERT_EQ(rename(m.path("d").c_str(), m.path("e").c_str()), 0);
  EXPECT_EQ(stat_of(m.path("e/a")).st_mode & 07777, 0644u);  // now in the kernel's cache
  ASSERT_EQ(chmod(m.path("b").c_str(), 0600), 0);
  EXPECT_EQ(stat_of(m.path("e/a")).st_mode & 07777, 0600u);
  ASSERT_EQ(unlink(m.path("b").c_str()), 0);
  EXPECT_EQ(stat_of(m.path("e/a")).st_nlink, 1u);
  EXPECT_EQ(m.unmount(), 0) << m.log();
}

// Both image files are replaced, while mounted, by older states of the pair, as another
// program could: the next request finds them changed and serves what they hold, which for
// the repair case means a whole-image copy of the newer over the older.  Every name the kernel
// held is told; a stat answered from the cache would show the mode set last through the mount.
struct outside_case {
  const char* name;
  bool repair;  // image 1's older state is newer than image 2's: it is copied over it
};

TEST(fresh, outside_change_and_repair_while_mounted) {
  for (outside_case c : {outside_case{"outside change", false}, outside_case{"repair", true}}) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    z5_mount m(dir);
    m.options = long_caches;
    ASSERT_TRUE(m.start());
    put(m.path("x"), "x", 0644);
    ASSERT_EQ(mkdir(m.path("d").c_str(), 0755), 0);
    put(m.path("d/y"), "y", 0644);
    ASSERT_EQ(m.unmount(), 0) << m.log();
    std::vector<uint8_t> old1 = read_file_bytes(m.image1), old2 = read_file_bytes(m.image2);
    mode_t want = 0644;
    if (c.repair) {
      ASSERT_TRUE(m.start());
      ASSERT_EQ(chmod(m.path("x").c_str(), 0640), 0);
      ASSERT_EQ(chmod(m.path("d/y").c_str(), 0640), 0);
      ASSERT_EQ(m.unmount(), 0) << m.log();
      old1 = read_file_bytes(m.image1);  // one change further than image 2's
      want = 0640;
    }
    ASSERT_TRUE(m.start());
    ASSERT_EQ(chmod(m.path("x").c_str(), 0600), 0);
    ASSERT_EQ(chmod(m.path("d/y").c_str(), 0600), 0);
    EXPECT_EQ(stat_of(m.path("x")).st_mode & 07777, 0600u);  // now in the kernel's cache
    EXPECT_EQ(stat_of(m.path("d/y")).st_mode & 07777, 0600u);
    write_file_bytes(m.image1, old1);
    write_file_bytes(m.image2, old2);
    struct stat st {};
    EXPECT_EQ(stat(m.path("nothing").c_str(), &st), -1);  // a request: the daemon looks
    EXPECT_EQ(stat_of(m.path("x")).st_mode & 07777, want);
    EXPECT_EQ(stat_of(m.path("d/y")).st_mode & 07777, want);
    EXPECT_EQ(m.unmount(), 0) << m.log();
    if (c.repair) {
      EXPECT_GE(m.copies(), 1) << m.log();
    }
  }
}

}  // namespace
