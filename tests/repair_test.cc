// The checker's repair around a real mount: a pair that both carry the same leak, repaired,
// mounts with its files and the space back; a repair while z5fs serves the images is refused.
#include <sys/statvfs.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block/block.h"
#include "check/check.h"
#include "support/fixtures.h"
#include "support/image.h"
#include "support/mount.h"
#include "support/whole_file.h"

namespace {

constexpr uint32_t leak_first = 4000, leak_count = 40;

uint64_t free_blocks(const std::string& mount_point) {
  struct statvfs sv {};
  EXPECT_EQ(statvfs(mount_point.c_str(), &sv), 0);
  return uint64_t(sv.f_bfree);
}

std::string repair(const std::string& args, int* status) {
  std::string out;
  *status = shell("'" + std::string(Z5FS_CHECK_BINARY) + "' --repair " + args, &out);
  return out;
}

// What a change cut inside image 1's part leaves in both images (image 1 is copied over image 2
// at the next start): blocks in use that nothing names, which no removal ever frees.
TEST(repair, a_pair_with_the_same_leak_mounts_after_repair_with_its_files_and_space) {
  temp_dir tmp;
  z5_mount m(tmp);
  const std::vector<uint8_t> a = pattern(5000, 1), b = pattern(70000, 2);
  ASSERT_TRUE(m.start());
  write_file_bytes(m.path("a"), a);
  ASSERT_EQ(shell("mkdir " + shell_quoted(m.path("d"))), 0);
  write_file_bytes(m.path("d/b"), b);
  uint64_t free_before = free_blocks(m.path());
  ASSERT_EQ(m.unmount(), 0);

  for (const std::string& image : {m.image1, m.image2})
    for (uint32_t k = leak_first; k < leak_first + leak_count; k++) set_block_bit(image, k, true);
  std::string leak_line =
      "blocks " + std::to_string(leak_first) + "-" + std::to_string(leak_first + leak_count - 1);
  check_report damaged = check_image(m.image1);
  ASSERT_EQ(damaged.problems.size(), 1u) << check_text(m.image1);
  ASSERT_EQ(damaged.problems[0], leak_line + " are in use, but nothing names them");
  ASSERT_TRUE(m.start());
  EXPECT_EQ(free_blocks(m.path()), free_before - leak_count);  // lost to everyone
  ASSERT_EQ(m.unmount(), 0);

  int status = -1;
  std::string out = repair(shell_quoted(m.image1) + " " + shell_quoted(m.image2), &status);
  EXPECT_EQ(status, 0) << out;
  for (const std::string& image : {m.image1, m.image2})
    EXPECT_NE(out.find(image + ": " + leak_line + " were in use, but nothing named them: freed\n"),
              std::string::npos)
        << out;
  EXPECT_NE(out.find("same bytes\n"), std::string::npos) << out;
  EXPECT_TRUE(whole_file(m.image1) == whole_file(m.image2));
  EXPECT_TRUE(checks_clean(m.image1)) << check_text(m.image1);

  ASSERT_TRUE(m.start());
  EXPECT_EQ(read_file_bytes(m.path("a")), a);
  EXPECT_EQ(read_file_bytes(m.path("d/b")), b);
  std::string df;
  EXPECT_EQ(shell("df -B 512 --output=avail " + shell_quoted(m.path()) + " | tail -1", &df), 0);
  EXPECT_EQ(std::stoull(df), free_before) << df;
  EXPECT_EQ(free_blocks(m.path()), free_before);
  ASSERT_EQ(m.unmount(), 0);
  expect_images_alike_and_clean(m.image1, m.image2);
}

// z5fs holds flock(LOCK_EX) on each image it serves: the repair takes the same lock, and
// refuses, naming the file, without writing either image.
TEST(repair, is_refused_while_z5fs_serves_the_images) {
  temp_dir tmp;
  z5_mount m(tmp);
  ASSERT_TRUE(m.start());
  write_file_bytes(m.path("a"), pattern(3000, 3));
  settle_images(m);
  std::vector<uint8_t> one = whole_file(m.image1), two = whole_file(m.image2);

  for (const std::string& args :
       {shell_quoted(m.image1) + " " + shell_quoted(m.image2), shell_quoted(m.image2)}) {
    SCOPED_TRACE(args);
    int status = -1;
    std::string out = repair(args, &status);
    EXPECT_EQ(status, 1) << out;
    const std::string& named = args.find(m.image1) != std::string::npos ? m.image1 : m.image2;
    EXPECT_NE(out.find("z5fs-check: " + named +
                       " is in use by a running z5fs (its lock is held); nothing repaired"),
              std::string::npos)
        << out;
  }
  EXPECT_TRUE(whole_file(m.image1) == one);
  EXPECT_TRUE(whole_file(m.image2) == two);
  EXPECT_EQ(read_file_bytes(m.path("a")), pattern(3000, 3));
  ASSERT_EQ(m.unmount(), 0);
  expect_images_alike_and_clean(m.image1, m.image2);
}

}  // namespace
