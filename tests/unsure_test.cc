// Two images that differ where no rule tells which is right: data bytes changed in image 1
// between mounts (both sound, one generation) copy nothing; what differs answers EIO, the rest
// reads right, and z5fs-check --take settles it.  While mounted, the image another program
// changed loses to the one z5fs alone wrote.  Both images damaged at different files: each file
// answers from the image whose copy is good, or EIO.  Every fault is made on the image file from
// the host, as a stray dd or bit rot makes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "block/block.h"
#include "check/check.h"
#include "support/fixtures.h"
#include "support/mount.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::vector<std::string> no_cache = {"-o", "attr_timeout=0,entry_timeout=0"};
constexpr size_t file_size = 9000;
const char* const names[] = {"f1", "f2", "f3", "f4"};

bytes content(int i) { return pattern(file_size, uint32_t(40 + i)); }

// n bytes of a file through the mount at offset off, or the errno of the failure.
struct read_back {
  bytes got;
  int err = 0;
};
read_back pread_path(const std::string& path, size_t n, off_t off) {
  read_back r;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  r.got.resize(n);
  ssize_t k = pread(fd, r.got.data(), n, off);
  if (k < 0) r.err = errno;
  r.got.resize(k < 0 ? 0 : size_t(k));
  close(fd);
  return r;
}
int pwrite_path(const std::string& path, const bytes& b, off_t off) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return errno;
  int err = pwrite(fd, b.data(), b.size(), off) == ssize_t(b.size()) ? 0 : errno;
  close(fd);
  return err;
}
bytes slice(const bytes& b, size_t from, size_t n) {
  return bytes(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(from + n));
}

// Clears the bitmap bit of data block b in an image: what nothing else names reads as free.
void free_block_bit(const std::string& image, uint32_t b) {
  uint32_t p = b % blocks_per_group + 1;  // bit 0 is the group's full flag
  uint64_t at = uint64_t(group_offset(b / blocks_per_group)) + p / 8;
  bytes v = read_at(image, at, 1);
  ASSERT_EQ(v.size(), 1u);
  v[0] = uint8_t(v[0] & ~(1u << (p % 8)));
  write_at(image, at, v);
}

std::string checker(const std::vector<std::string>& args, int* status) {
  std::string cmd = shell_quoted(Z5FS_CHECK_BINARY);
  for (const std::string& a : args) cmd += " " + shell_quoted(a);
  std::string out;
  *status = shell(cmd, &out);
  return out;
}

struct unsure : ::testing::Test {
  temp_dir dir;
  // Four files of 9000 bytes, written through a mount; the images end alike.
  void SetUp() override {
    z5_mount m(dir);
    ASSERT_TRUE(m.start());
    for (int i = 0; i < 4; i++) {
      int fd = open(m.path(names[i]).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      bytes c = content(i);
      ASSERT_EQ(write(fd, c.data(), c.size()), ssize_t(c.size()));
      close(fd);
    }
    ASSERT_EQ(m.unmount(), 0) << m.log();
    expect_images_alike_and_clean(m.image1, m.image2);
  }
  std::string image(int i) const { return dir.file(i == 0 ? "1.img" : "2.img"); }
};

TEST_F(unsure, bytes_changed_between_mounts_copy_nothing_answer_eio_and_are_taken) {
  // 512 bytes of /f2's data in image 1, bytes 512 to 1023, overwritten.
  write_at(image(0), content_offset(image(0), "/f2", 512), bytes(512, 'X'));
  bytes before2 = read_file_bytes(image(1));
  int status = 0;
  std::string out = checker({image(0), image(1)}, &status);
  EXPECT_EQ(status, check_inconsistent) << out;
  EXPECT_NE(out.find("differs: /f2: bytes 512-1023\n"), std::string::npos) << out;
  EXPECT_NE(out.find("A mount would: copy neither image over the other (both have generation "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("their trees differ: z5fs cannot tell which is right): what differs (1 "
                     "path) answers input/output errors until z5fs-check --take chooses"),
            std::string::npos)
      << out;
  {
    z5_mount m(dir);
    m.options = no_cache;
    ASSERT_TRUE(m.start());
    std::string log = m.log();
    EXPECT_NE(log.find("The images differ (both have generation "), std::string::npos) << log;
    EXPECT_NE(log.find("The images differ at /f2: bytes 512-1023\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("image is copied over"), std::string::npos) << log;
    // The disputed range, and the page that holds it, answer EIO; nothing else does.
    EXPECT_EQ(pread_path(m.path("f2"), 512, 512).err, EIO);
    EXPECT_EQ(pread_path(m.path("f2"), 100, 0).err, EIO) << "the page holding the range";
    read_back rest = pread_path(m.path("f2"), file_size - 4096, 4096);
    EXPECT_EQ(rest.err, 0);
    EXPECT_EQ(rest.got, slice(content(1), 4096, file_size - 4096));
    for (int i : {0, 2, 3}) {
      read_back whole = pread_path(m.path(names[i]), file_size, 0);
      EXPECT_EQ(whole.err, 0) << names[i];
      EXPECT_EQ(whole.got, content(i)) << names[i];
    }
    // A change of the range is refused; one elsewhere in the file reaches both images.
    EXPECT_EQ(pwrite_path(m.path("f2"), bytes(10, 'w'), 600), EIO);
    EXPECT_EQ(pwrite_path(m.path("f2"), bytes(10, 'w'), 5000), 0);
    // The images are in use: --take is refused, naming the file, and changes nothing.
    bytes held[2] = {read_file_bytes(image(0)), read_file_bytes(image(1))};
    out = checker({"--take", "2", image(0), image(1), "/f2"}, &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Image file " + image(0) + " (the first image) is in use by a z5fs"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(": unmount it first; nothing was taken"), std::string::npos) << out;
    EXPECT_TRUE(read_file_bytes(image(0)) == held[0]);
    EXPECT_TRUE(read_file_bytes(image(1)) == held[1]);
    ASSERT_EQ(m.unmount(), 0) << m.log();
    EXPECT_EQ(m.copies(), 0);
  }
  // Image 2 kept its bytes of /f2; image 1 kept the changed ones.
  EXPECT_EQ(read_at(image(1), content_offset(image(1), "/f2", 512), 512), slice(content(1), 512, 512));
  EXPECT_EQ(read_at(image(0), content_offset(image(0), "/f2", 512), 512), bytes(512, 'X'));
  EXPECT_EQ(read_file_bytes(image(1)).size(), before2.size());

  out = checker({"--take", "2", image(0), image(1), "/f2"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "Took /f2 from the second image (" + image(1) + ") over the first (" + image(0) +
                     ")\n");
  expect_images_alike_and_clean(image(0), image(1));
  bytes want = content(1);
  std::fill(want.begin() + 5000, want.begin() + 5010, 'w');
  z5_mount m(dir);
  m.options = no_cache;
  ASSERT_TRUE(m.start());
  read_back whole = pread_path(m.path("f2"), file_size, 0);
  EXPECT_EQ(whole.err, 0);
  EXPECT_EQ(whole.got, want);
  ASSERT_EQ(m.unmount(), 0) << m.log();
  EXPECT_EQ(m.log().find("differ"), std::string::npos) << m.log();
  EXPECT_EQ(m.copies(), 0);
}

// A disputed file's unlink ends its dispute; a truncation below the range ends it for the cut
// part; the whole take settles everything at once.
TEST_F(unsure, unlink_and_truncation_end_a_dispute_and_a_whole_take_ends_all) {
  write_at(image(0), content_offset(image(0), "/f2", 512), bytes(512, 'X'));
  write_at(image(0), content_offset(image(0), "/f3", 8500), bytes(100, 'Y'));
  write_at(image(0), content_offset(image(0), "/f4", 0), bytes(3, 'Z'));
  {
    z5_mount m(dir);
    m.options = no_cache;
    ASSERT_TRUE(m.start());
    EXPECT_NE(m.log().find("The images differ at /f3: bytes 8192-8703\n"), std::string::npos)
        << m.log();
    EXPECT_EQ(pread_path(m.path("f2"), 512, 512).err, EIO);
    ASSERT_EQ(truncate(m.path("f2").c_str(), 256), 0);
    read_back cut = pread_path(m.path("f2"), file_size, 0);
    EXPECT_EQ(cut.err, 0);
    EXPECT_EQ(cut.got, slice(content(1), 0, 256));
    EXPECT_EQ(pwrite_path(m.path("f2"), bytes(600, 'n'), 256), 0) << "the dispute ended";
    EXPECT_EQ(pread_path(m.path("f3"), 100, 8500).err, EIO);
    ASSERT_EQ(unlink(m.path("f3").c_str()), 0);
    int fd = open(m.path("f3").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    read_back fresh = pread_path(m.path("f3"), 10, 0);
    EXPECT_EQ(fresh.err, 0) << "a new file in the inode the disputed one had";
    EXPECT_EQ(fresh.got, (bytes{'n', 'e', 'w'}));
    EXPECT_EQ(pread_path(m.path("f4"), 10, 0).err, EIO);
    ASSERT_EQ(m.unmount(), 0) << m.log();
  }
  compare_report c = compare_images(image(0), image(1));
  ASSERT_EQ(c.differences.size(), 1u) << c.tree_difference;
  EXPECT_EQ(difference_text(c.differences[0]), "/f4: bytes 0-511");
  int status = 0;
  std::string out = checker({"--take", "1", image(0), image(1)}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "Took the whole first image (" + image(0) + ") over the second (" + image(1) +
                     ")\n");
  expect_images_alike_and_clean(image(0), image(1));
}

// While mounted, image 1's bytes changed behind the daemon (pwrite on the image file): the
// next request finds image 1 changed and image 2, which only z5fs wrote, is copied over it,
// whatever the generations say.
TEST_F(unsure, bytes_changed_while_mounted_lose_to_the_image_z5fs_alone_wrote) {
  z5_mount m(dir);
  m.options = no_cache;
  ASSERT_TRUE(m.start());
  EXPECT_EQ(pread_path(m.path("f2"), file_size, 0).got, content(1));
  uint64_t at = content_offset(image(0), "/f2", 512);
  {
    int fd = open(image(0).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    bytes x(512, 'X');
    ASSERT_EQ(pwrite(fd, x.data(), x.size(), off_t(at)), 512);
    close(fd);
  }
  read_back whole = pread_path(m.path("f2"), file_size, 0);
  EXPECT_EQ(whole.err, 0);
  EXPECT_EQ(whole.got, content(1));
  std::string log = m.log();
  EXPECT_NE(log.find("Image 1 (" + image(0) + ") was changed by another program: image 2, which "
                     "only z5fs wrote, is copied over it"),
            std::string::npos)
      << log;
  ASSERT_EQ(m.unmount(), 0) << m.log();
  EXPECT_EQ(m.copies(), 1);
  expect_images_alike_and_clean(image(0), image(1));
}

// Both images damaged, at different files: /f1's block of bytes 1024-1535 is free in image 1's
// bitmap, /f2's in image 2's (both checks name the file), and /f3's bytes 1024-1535 changed
// in image 1 alone (neither check sees it).  Nothing is copied; /f1 and /f2 read right, each
// from the image whose copy is good; /f3's page with the change answers EIO, the rest of it and
// /f4 read right.
TEST_F(unsure, both_images_damaged_at_different_files_answer_from_the_good_copy) {
  free_block_bit(image(0), content_block(image(0), "/f1", 1024));
  free_block_bit(image(1), content_block(image(1), "/f2", 1024));
  write_at(image(0), content_offset(image(0), "/f3", 1024), bytes(512, 'X'));
  for (int i = 0; i < 2; i++) ASSERT_TRUE(check_damaged(check_image(image(i)))) << i;
  bytes before[2] = {read_file_bytes(image(0)), read_file_bytes(image(1))};
  z5_mount m(dir);
  m.options = no_cache;
  ASSERT_TRUE(m.start());
  std::string log = m.log();
  EXPECT_NE(log.find("both are damaged"), std::string::npos) << log;
  EXPECT_NE(log.find("The images differ at /f1: bytes 1024-1535 (the first image's copy is "
                     "damaged: the second answers)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("The images differ at /f2: bytes 1024-1535 (the second image's copy is "
                     "damaged: the first answers)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("The images differ at /f3: bytes 1024-1535\n"), std::string::npos) << log;
  for (int i : {0, 1, 3}) {
    read_back whole = pread_path(m.path(names[i]), file_size, 0);
    EXPECT_EQ(whole.err, 0) << names[i];
    EXPECT_EQ(whole.got, content(i)) << names[i];
  }
  EXPECT_EQ(pread_path(m.path("f3"), 512, 1024).err, EIO);
  read_back rest = pread_path(m.path("f3"), file_size - 4096, 4096);
  EXPECT_EQ(rest.err, 0);
  EXPECT_EQ(rest.got, slice(content(2), 4096, file_size - 4096));
  ASSERT_EQ(m.unmount(), 0) << m.log();
  EXPECT_EQ(m.copies(), 0);
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(read_file_bytes(image(i)).size(), before[i].size()) << "nothing copied";
  EXPECT_EQ(read_at(image(1), content_offset(image(1), "/f3", 1024), 512),
            slice(content(2), 1024, 512));
}

}  // namespace
