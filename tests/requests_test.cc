// Requests of up to 1 MiB and the kernel's write-back cache (-o writeback_cache), through a
// real mount: the sizes the kernel sends, writes the images refuse, and where written data is
// after fsync, close, a killed daemon and an unmount.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/image.h"
#include "support/mount.h"

namespace {

constexpr size_t mib = 1 << 20;
constexpr off_t limit = off_t(1) << 32;  // the first size an image cannot hold

// Writes all of data at off in pieces of `piece` bytes, one write(2) each; false at the first
// that fails (errno set).
bool write_pieces(int fd, const std::vector<uint8_t>& data, size_t piece, off_t off = 0) {
  for (size_t at = 0; at < data.size(); at += piece) {
    size_t n = std::min(piece, data.size() - at);
    if (pwrite(fd, data.data() + at, n, off + off_t(at)) != ssize_t(n)) return false;
  }
  return true;
}

// The whole file, read through the mount in reads of 1 MiB.
std::vector<uint8_t> read_whole(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path << ": " << strerror(errno);
    return out;
  }
  std::vector<uint8_t> buf(mib);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) {
      if (n < 0) ADD_FAILURE() << "read of " << path << ": " << strerror(errno);
      break;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  close(fd);
  return out;
}

std::vector<uint8_t> head(const std::vector<uint8_t>& v, size_t n) {
  return std::vector<uint8_t>(v.begin(), v.begin() + std::min(n, v.size()));
}

std::vector<std::string> writeback_option(bool on) {
  return on ? std::vector<std::string>{"-o", "writeback_cache"} : std::vector<std::string>{};
}

// The kernel sends writes and reads of up to 1 MiB.  Without the write-back cache every
// write(2) is a request of its own (a 1 MiB one goes whole, an 8 MiB one in eight); with it
// the kernel gathers 4 KiB writes into large requests.  What was written reads back right,
// through the kernel's cache and after a remount, and both images end alike.
TEST(requests, writes_and_reads_come_in_pieces_of_up_to_1_MiB) {
  for (bool writeback : {false, true}) {
    SCOPED_TRACE(writeback ? "writeback_cache" : "default");
    temp_dir tmp;
    z5_mount m(tmp);
    m.options = writeback_option(writeback);
    ASSERT_TRUE(m.start());
    const std::vector<uint8_t> big = pattern(8 * mib, 1), small = pattern(2 * mib, 2);
    for (auto [name, data, piece] : {std::tuple{"big", &big, 8 * mib},
                                     std::tuple{"small", &small, size_t(4096)}}) {
      int fd = open(m.path(name).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(write_pieces(fd, *data, piece)) << name << ": " << strerror(errno);
      EXPECT_EQ(fsync(fd), 0) << name << ": " << strerror(errno);
      EXPECT_EQ(close(fd), 0) << name;
      EXPECT_TRUE(read_whole(m.path(name)) == *data) << name << " through the kernel's cache";
    }
    ASSERT_EQ(m.unmount(), 0);
    EXPECT_EQ(m.counter("largest_write"), long(mib));
    long writes = m.counter("writes");
    if (writeback)
      EXPECT_LT(writes, 8 + 512 / 4) << "4 KiB writes were not gathered";
    else
      EXPECT_EQ(writes, 8 + 512);
    expect_images_alike_and_clean(m.image1, m.image2);

    // Read cold, after a remount: in reads of up to 1 MiB.
    m.options = {};
    ASSERT_TRUE(m.start());
    EXPECT_TRUE(read_whole(m.path("big")) == big);
    EXPECT_TRUE(read_whole(m.path("small")) == small);
    ASSERT_EQ(m.unmount(), 0);
    EXPECT_EQ(m.counter("largest_read"), long(mib));
    EXPECT_EQ(m.copies(), 0);
  }
}

// Both images made almost full alike (sparse to the largest length, every group but the first
// flagged full): a little less than one group of 2 MiB is left.
void fill_all_but_the_first_group(const z5_mount& m) {
  for (const std::string& img : {m.image1, m.image2}) {
    ASSERT_EQ(truncate(img.c_str(), off_t(1073751072)), 0);
    for (uint64_t g = 1; g < 512; g++) write_at(img, 9248 + 2097152 * g, {0x01});
  }
}

// A 1 MiB write the images refuse (a size of 2^32 bytes or more, no space left) changes
// nothing, on either image.  Without the write-back cache the write(2) itself fails; with it
// the write(2) is answered from the kernel's cache and the failure comes at the next fsync or,
// without one, at close: never lost without a word.  Either way the file keeps what came
// before the refused write, and both images end alike.
TEST(requests, a_refused_1_MiB_write_changes_nothing_and_is_told) {
  struct row {
    const char* name;
    bool writeback;
    bool full;   // the images are almost full: ENOSPC, otherwise EFBIG past 2^32
    bool fsync;  // the writer calls fsync before close
  } rows[] = {
      {"past 2^32", false, false, true},
      {"no space", false, true, true},
      {"past 2^32, writeback, told at fsync", true, false, true},
      {"past 2^32, writeback, told at close", true, false, false},
      {"no space, writeback, told at fsync", true, true, true},
      {"no space, writeback, told at close", true, true, false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    temp_dir tmp;
    z5_mount m(tmp);
    ASSERT_TRUE(m.start());
    const std::vector<uint8_t> keep = pattern(100000, 3);
    write_file_bytes(m.path("keep"), keep);
    ASSERT_EQ(m.unmount(), 0);
    if (w.full) fill_all_but_the_first_group(m);
    m.options = writeback_option(w.writeback);
    ASSERT_TRUE(m.start()) << m.log();

    // 1 MiB that fits, then 1 MiB past 2^32, or 1 MiB pieces until the space runs out.
    const std::vector<uint8_t> data = pattern(w.full ? 4 * mib : mib, 4);
    int fd = open(m.path("f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    bool written = write_pieces(fd, data, mib);
    int write_error = written ? 0 : errno;
    if (!w.full && written) {
      std::vector<uint8_t> more = pattern(mib, 5);
      written = pwrite(fd, more.data(), mib, limit - 4096) == ssize_t(mib);
      write_error = written ? 0 : errno;
    }
    const int refused = w.full ? ENOSPC : EFBIG;
    int fsync_error = w.fsync && fsync(fd) != 0 ? errno : 0;
    int close_error = close(fd) != 0 ? errno : 0;
    if (!w.writeback) {
      EXPECT_EQ(write_error, refused) << strerror(write_error);
      EXPECT_EQ(fsync_error, 0);
      EXPECT_EQ(close_error, 0);
    } else if (w.fsync) {
      EXPECT_EQ(write_error, 0) << "the kernel's cache answered the write";
      EXPECT_EQ(fsync_error, refused) << strerror(fsync_error);
    } else {
      EXPECT_EQ(write_error, 0) << "the kernel's cache answered the write";
      // close tells the failure of the kernel's write-back as EIO, or ENOSPC for no space.
      EXPECT_EQ(close_error, w.full ? ENOSPC : EIO) << strerror(close_error);
    }
    ASSERT_EQ(m.unmount(), 0);
    expect_images_alike_and_clean(m.image1, m.image2);

    m.options = {};
    ASSERT_TRUE(m.start());
    std::vector<uint8_t> seen = read_whole(m.path("f"));
    EXPECT_TRUE(read_whole(m.path("keep")) == keep);
    if (w.full) {
      // What fit went in; the refused write took nothing, so what is there is a beginning of
      // what was written.
      EXPECT_LT(seen.size(), data.size());
      EXPECT_TRUE(seen == head(data, seen.size())) << seen.size() << " bytes";
    } else {
      EXPECT_TRUE(seen == data) << seen.size() << " bytes";
    }
    ASSERT_EQ(m.unmount(), 0);
    EXPECT_EQ(m.copies(), 0);
  }
}

// With the write-back cache: a partial write into a file opened for writing only makes the
// kernel read the rest of the page (a read on a write-only open), O_APPEND appends at the
// kernel's size, and what is read back before any flush is what was written.  fsync hands
// everything to both images: a daemon killed right after it leaves two images alike that
// hold it all.  close hands it on too (to image 1 at least, when the kill follows at once).  After an unmount the sizes and modification times are
// the ones the kernel showed.
TEST(requests, writeback_data_reach_both_images_at_fsync_close_and_unmount) {
  temp_dir tmp;
  z5_mount m(tmp);
  ASSERT_TRUE(m.start());
  std::vector<uint8_t> model = pattern(3 * mib + 100, 6);
  write_file_bytes(m.path("f"), model);
  ASSERT_EQ(m.unmount(), 0);

  m.options = writeback_option(true);
  ASSERT_TRUE(m.start());
  int fd = open(m.path("f").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> piece = pattern(3, 7);
  ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), 5000), 3);  // inside a page never read
  std::copy(piece.begin(), piece.end(), model.begin() + 5000);
  close(fd);
  fd = open(m.path("f").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> tail = pattern(10000, 8);
  ASSERT_TRUE(write_pieces(fd, tail, 4096, 0));  // O_APPEND: the offsets are not used
  model.insert(model.end(), tail.begin(), tail.end());
  EXPECT_TRUE(read_whole(m.path("f")) == model) << "read back before any flush";
  ASSERT_EQ(fsync(fd), 0) << strerror(errno);
  // Killed at once: nothing more reaches the images.
  ASSERT_EQ(kill(m.daemon_pid(), SIGKILL), 0);
  EXPECT_EQ(m.unmount(), 128 + SIGKILL);
  close(fd);
  expect_images_alike_and_clean(m.image1, m.image2);

  ASSERT_TRUE(m.start()) << m.log();
  EXPECT_TRUE(read_whole(m.path("f")) == model) << "after fsync and a kill";
  // Written and closed, without fsync: close hands the data on.  Its last request is answered
  // once image 1 holds it, so a kill right after may leave image 2 one change behind, which
  // start-up makes good from image 1.
  const std::vector<uint8_t> g = pattern(mib + 5, 9);
  fd = open(m.path("g").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_pieces(fd, g, 4096));
  ASSERT_EQ(close(fd), 0) << strerror(errno);
  ASSERT_EQ(kill(m.daemon_pid(), SIGKILL), 0);
  EXPECT_EQ(m.unmount(), 128 + SIGKILL);

  ASSERT_TRUE(m.start()) << m.log();
  EXPECT_TRUE(read_whole(m.path("g")) == g) << "after close and a kill";
  // Written, not closed when the unmount comes: the kernel hands it on at the last close.
  const std::vector<uint8_t> h = pattern(2 * mib + 17, 10);
  fd = open(m.path("h").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_pieces(fd, h, 4096));
  struct stat seen {};
  ASSERT_EQ(fstat(fd, &seen), 0);
  close(fd);
  struct stat closed {};
  ASSERT_EQ(stat(m.path("h").c_str(), &closed), 0);
  ASSERT_EQ(m.unmount(), 0);
  expect_images_alike_and_clean(m.image1, m.image2);

  m.options = {};
  ASSERT_TRUE(m.start());
  EXPECT_TRUE(read_whole(m.path("h")) == h) << "after an unmount";
  struct stat after {};
  ASSERT_EQ(stat(m.path("h").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, off_t(h.size()));
  EXPECT_EQ(seen.st_size, off_t(h.size()));
  EXPECT_EQ(after.st_mtim.tv_sec, closed.st_mtim.tv_sec);
  EXPECT_EQ(closed.st_mtim.tv_nsec, 0) << "the kernel keeps times at the images' seconds";
  ASSERT_EQ(m.unmount(), 0);
  EXPECT_EQ(m.copies(), 0);
}

}  // namespace
