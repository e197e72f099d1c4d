/*
 * Builds test content and brings an image file up layer by layer, so that a suite can work on it
 * without mounting. The inode table comes first, then the block store over the same descriptor,
 * and the root directory only for a full replica. The content lookups open the image themselves,
 * go from path to inode record to block, and close it again. Failures reach the caller as
 * assertion results or are recorded as test failures beside a fallback value.
 */
#include "support/fixtures.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "check/check.h"
#include "dir/dir.h"
#include "file/file.h"
#include "resolv/resolv.h"
#include "support/mount.h"
#include "support/whole_file.h"

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  // The remainder lies in 0 to 250, so adding 1 keeps each byte in 1 to 251. The i / 509 term
  // shifts the sequence so that it does not simply repeat after 251 bytes: with seed 0, byte 509
  // is 219, where i * 31 alone would give 218.
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(1 + (i * 31 + i / 509 + seed * 7) % 251);
  return b;
}

uint64_t env_number(const char* name, uint64_t otherwise) {
  const char* v = getenv(name);
  if (!v || !*v) return otherwise;
  char* end = nullptr;
  uint64_t n = strtoull(v, &end, 0);
  // The whole value must be consumed: "12x" leaves end at the x and gives otherwise.
  if (!end || *end != '\0') {
    ADD_FAILURE() << name << "=" << v << " is not a number";
    return otherwise;
  }
  return n;
}

std::string first_difference(std::string_view a, std::string_view b) {
  // The scan stops at the end of the shorter string, so when one is a prefix of the other the
  // message gives the lengths alone.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  std::ostringstream m;
  m << "lengths " << a.size() << " and " << b.size();
  if (i < a.size() && i < b.size())
    m << ", first difference at byte " << i << " (" << int(uint8_t(a[i])) << " and "
      << int(uint8_t(b[i])) << ")";
  return m.str();
}

::testing::AssertionResult bring_up_storage(int fd, std::unique_ptr<inode_table>& inodes,
                                            std::unique_ptr<block_handle>& blocks) {
  if (fd < 0) return ::testing::AssertionFailure() << "the image file is not open";
  inodes = inode_open(fd);
  if (!inodes) return ::testing::AssertionFailure() << "the inode table did not come up";
  blocks = file_init(fd, block_area_offset);
  if (!blocks) return ::testing::AssertionFailure() << "the block store did not come up";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult bring_up_replica(int fd, std::unique_ptr<inode_table>& inodes,
                                            std::unique_ptr<block_handle>& blocks) {
  ::testing::AssertionResult storage = bring_up_storage(fd, inodes, blocks);
  if (!storage) return storage;
  if (dir_root_init(*blocks, *inodes) != 1)
    return ::testing::AssertionFailure() << "the root directory did not come up";
  return ::testing::AssertionSuccess();
}

uint32_t content_block(const std::string& image, const std::string& path, uint64_t at) {
  // Declared before the table and the store, so that it is destroyed last and the descriptor stays
  // open while they are torn down.
  scoped_fd f(image);
  std::unique_ptr<inode_table> inodes;
  std::unique_ptr<block_handle> blocks;
  if (!bring_up_storage(f.fd, inodes, blocks)) {
    ADD_FAILURE() << image << " does not come up";
    return 0;
  }
  int32_t n = resolv(*blocks, *inodes, path.c_str());
  // A negative number from resolv never reaches inode_get; the size test below then keeps the
  // lookup inside the content.
  inode_rec* rec = n >= 0 ? inode_get(*inodes, n) : nullptr;
  if (!rec || at >= rec->size) {
    ADD_FAILURE() << path << " has no byte " << at << " in " << image;
    return 0;
  }
  file_ref r{rec->faddrblck, rec->size};
  uint64_t b = get_blocknmbrbyoffset(*blocks, r, int64_t(at));
  if (b == 0) ADD_FAILURE() << "byte " << at << " of " << path << " has no block in " << image;
  return uint32_t(b);
}

uint64_t content_offset(const std::string& image, const std::string& path, uint64_t at) {
  uint32_t b = content_block(image, path, at);
  // The remainder is the place within the block: with blocks of 4096 bytes, byte 5000 lies 904
  // bytes into its block.
  return b ? uint64_t(block_offset(b)) + at % block_bytes : 0;
}

void storage_fixture::bring_up() {
  fd = std::make_unique<scoped_fd>(image);
  ASSERT_TRUE(bring_up_storage(fd->fd, inodes, h));
}

void expect_images_alike_and_clean(const std::string& image1, const std::string& image2) {
  // A mismatch here does not end the function, so the checker's report is still added to the
  // failure.
  std::vector<uint8_t> one = whole_file(image1), two = whole_file(image2);
  EXPECT_TRUE(one == two)
      << "the image files differ: "
      << first_difference(std::string_view(reinterpret_cast<const char*>(one.data()), one.size()),
                          std::string_view(reinterpret_cast<const char*>(two.data()), two.size()));
  const std::string checker = Z5FS_CHECK_BINARY;
  if (access(checker.c_str(), X_OK) != 0) {
    ADD_FAILURE() << checker << " is not built: the images cannot be checked";
    return;
  }
  std::string out;
  EXPECT_EQ(shell("'" + checker + "' '" + image1 + "' '" + image2 + "'", &out), 0) << out;
}

bool checks_clean(const std::string& path) { return check_image(path).status == check_clean; }

std::string check_text(const std::string& path) {
  check_report r = check_image(path);
  std::string s = check_summary(r) + "\n" + r.error;
  for (const std::string& p : r.problems) s += "  " + p + "\n";
  return s;
}
