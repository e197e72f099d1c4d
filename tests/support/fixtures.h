// Fixtures shared by the suites: test content, numbers from the environment, a replica brought
// up on an image file as start-up does, and what every clean end of a mounted test expects of
// its two images.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "block/block.h"
#include "inode/inode.h"
#include "support/image.h"

// n bytes of test content, different for each seed.  No byte is zero (content never reads as a
// hole or a cleared block), and no two blocks of 512 bytes, nor of 4096, are alike (content
// moved by whole blocks never reads as the original).
std::vector<uint8_t> pattern(size_t n, uint32_t seed = 0);

// The number in environment variable `name` (decimal, 0x hexadecimal or 0 octal), otherwise
// when unset or empty; a value that is not a number is a test failure (and gives otherwise).
uint64_t env_number(const char* name, uint64_t otherwise);

// Where two byte strings first differ, for a failure message.
std::string first_difference(std::string_view a, std::string_view b);

// The storage stages of a replica's bring-up on an open image file, in start-up's order: the
// inode table, then the block store (a new file is formatted).
::testing::AssertionResult bring_up_storage(int fd, std::unique_ptr<inode_table>& inodes,
                                            std::unique_ptr<block_handle>& blocks);
// Every stage: the storage stages, then the root directory (made when the image has none).
::testing::AssertionResult bring_up_replica(int fd, std::unique_ptr<inode_table>& inodes,
                                            std::unique_ptr<block_handle>& blocks);

// Where byte `at` of the content of the file at `path` (a path in the tree, "/a/b") lies in an
// image file, read through the storage layers; a path or byte that cannot be found is a test
// failure (and gives 0).  For damaging one file's bytes from the host.
uint64_t content_offset(const std::string& image, const std::string& path, uint64_t at);
// The data block that holds that byte (0 when it cannot be found: a test failure).
uint32_t content_block(const std::string& image, const std::string& path, uint64_t at);

// A fixture: one new image file, dir/a.img, whose storage stages bring_up() brings up.
struct storage_fixture : ::testing::Test {
  temp_dir dir;
  std::string image = dir.file("a.img");
  std::unique_ptr<scoped_fd> fd;
  std::unique_ptr<inode_table> inodes;
  std::unique_ptr<block_handle> h;

  // Opens the image file (made when missing) and brings up its inode table, then its block
  // store, as start-up does; a stage that fails is a fatal test failure.
  void bring_up();
};

// After an unmount: both image files alike byte for byte, and clean and alike to the checker
// (z5fs-check IMAGE1 IMAGE2 exits 0).  A checker that is not built is a failure: the images
// could not be checked.
void expect_images_alike_and_clean(const std::string& image1, const std::string& image2);

// Whether the checker finds the image clean, and its report as text for a failure message.
bool checks_clean(const std::string& path);
std::string check_text(const std::string& path);
