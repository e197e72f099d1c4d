// The image checker on images built with the storage layers: a clean image, one damage of
// each kind, files that are not images, the comparison of two images, and the repair of what
// a change cut short leaves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "block/header.h"
#include "check/check.h"
#include "check/file_compare.h"
#include "dir/dir.h"
#include "file/file.h"
#include "inode/inode.h"
#include "support/fixtures.h"
#include "support/image.h"

namespace {

// Byte offset of block b in an image file, and of a field (word index) of inode n's record.
uint64_t block_at(uint32_t b) {
  // Each group begins with one block of bitmap, and the added block_bytes skips it. With 4095
  // blocks to a group, block 4095 is index 0 of group 1, so it lies one block past that group's
  // start.
  return uint64_t(block_area_offset) + uint64_t(group_bytes) * (b / blocks_per_group) +
         block_bytes + uint64_t(block_bytes) * (b % blocks_per_group);
}
// The records follow the inode bitmap, and each field is a 4-byte word: word 6 of inode 2 lies 2 *
// inode_rec_bytes + 24 bytes past the bitmap.
uint64_t field_at(int n, int word) { return uint64_t(inode_bitmap_bytes + inode_rec_bytes * n + 4 * word); }
// These indexes must follow the record's layout on disk, since the tests write the fields straight
// into the file.
constexpr int word_mode = 0, word_nlink = 1, word_mtime = 6, word_faddrblck = 8;

// Least significant byte first, whatever the host's order: 0x1234568 becomes 68 45 23 01.
std::vector<uint8_t> le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
// The low half goes first. Entries of an address block are this wide, so a 32-bit block number is
// written with four zero bytes after it.
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> out = le32(uint32_t(v));
  std::vector<uint8_t> hi = le32(uint32_t(v >> 32));
  out.insert(out.end(), hi.begin(), hi.end());
  return out;
}

// Matches any part of a problem line, so a test can leave out the text before and after the part
// it cares about.
bool has_line(const check_report& r, const std::string& part) {
  for (const std::string& p : r.problems)
    if (p.find(part) != std::string::npos) return true;
  return false;
}

std::string lines(const check_report& r) {
  std::string s;
  for (const std::string& p : r.problems) s += "  " + p + "\n";
  return s;
}

// The tree every test starts from:
//   /sub        directory
//   /sub/file   regular file of 1500 bytes (three positions), also named /hard
//   /link       symbolic link to "sub/file"
struct tree {
  // Inode numbers start at -1 because 0 is a real inode, the root. Block numbers can start at 0,
  // because block 0 is reserved and never holds content.
  int32_t sub = -1, file = -1, link = -1;
  uint32_t file_addr = 0, file_block0 = 0, link_addr = 0, root_block = 0;
};

// With blocks of 512 bytes, 1500 bytes fill positions 0 and 1 and put the last 476 bytes in
// position 2.
std::vector<uint8_t> file_content() { return pattern(1500); }

// A new inode of the given mode holding content, named by nobody yet.
int32_t make_inode(block_handle& h, inode_table& t, uint32_t mode, uint32_t nlink,
                   const std::vector<uint8_t>& content, uint32_t* addr) {
  // Gives -1 when no inode or chain can be had, or when the write falls short. The caller adds the
  // directory entries and must add as many as nlink says, or the checker reports the count.
  int32_t n = inode_alloc(t);
  std::unique_ptr<file_ref> f = file_alloc(h);
  if (n < 0 || !f) return -1;
  // Empty content skips the write, and the inode then takes the size and address that file_alloc
  // gave.
  if (!content.empty() &&
      file_write(h, *f, 0, uint32_t(content.size()), content.data()) != int64_t(content.size()))
    return -1;
  // The record is filled after the write because file_write works on the file_ref and knows
  // nothing of the inode. Size and address have to be copied over by hand.
  inode_rec* r = inode_get(t, n);
  r->mode = mode;
  r->nlink = nlink;
  r->size = f->size;
  r->faddrblck = uint32_t(f->faddrblck);
  // A fixed time gives the comparison tests a known value to expect in a difference line.
  r->atime = r->mtime = r->ctime = 1700000000;
  if (addr) *addr = uint32_t(f->faddrblck);
  return n;
}

// SetUp builds the tree through the storage layers and closes them. The tests then damage the
// closed image, either by writing bytes at computed offsets or through with_layers, and run the
// checker on the file.
class CheckTest : public testing::Test {
 protected:
  // Must stay declared before image, whose initializer calls it.
  temp_dir tmp;
  std::string image = tmp.file("a.img");
  tree t;

  void SetUp() override {
    // Declared first so that it is destroyed last: the block handle and the inode table go before
    // the descriptor they were brought up on.
    scoped_fd fd(image);
    std::unique_ptr<inode_table> it;
    std::unique_ptr<block_handle> h;
    ASSERT_TRUE(bring_up_replica(fd.fd, it, h));
    std::unique_ptr<directory> root = dir_open(*h, *it, 0);
    ASSERT_TRUE(root);
    std::unique_ptr<directory> sub = dir_create(*h, *it);
    ASSERT_TRUE(sub);
    // Or-ed in, so that the directory type already in the mode stays.
    sub->rec->mode |= 0755;
    t.sub = sub->inodenb;
    ASSERT_EQ(dir_add(*root, t.sub, "sub"), 1);
    // A directory's link count is 2 plus one for each subdirectory, and dir_add leaves that to the
    // caller. With /sub the root needs 3.
    root->rec->nlink++;

    // The count of 2 is set ahead for the two entries added below, "file" in /sub and "hard" in
    // the root.
    t.file = make_inode(*h, *it, mode_reg | 0644, 2, file_content(), &t.file_addr);
    ASSERT_GE(t.file, 0);
    ASSERT_EQ(dir_add(*sub, t.file, "file"), 1);
    ASSERT_EQ(dir_add(*root, t.file, "hard"), 1);
    std::string target = "sub/file";
    // The stored target includes its closing zero byte, so the 8 characters of "sub/file" make a
    // content of 9 bytes.
    t.link = make_inode(*h, *it, mode_lnk | 0777, 1,
                        std::vector<uint8_t>(target.c_str(), target.c_str() + target.size() + 1),
                        &t.link_addr);
    ASSERT_GE(t.link, 0);
    ASSERT_EQ(dir_add(*root, t.link, "link"), 1);

    t.file_block0 = uint32_t(get_blocknmbrbyoffset(*h, file_ref{t.file_addr, 1500}, 0));
    // The size of 4 covers just the entry count at the start of the root's content, which is
    // enough to look up offset 0.
    t.root_block = uint32_t(get_blocknmbrbyoffset(*h, file_ref{root->rec->faddrblck, 4}, 0));
    ASSERT_NE(t.file_block0, 0u);
    ASSERT_NE(t.root_block, 0u);
    ASSERT_GE(inode_sync(*it), 0);  // the table's changes go to the file the checker reads
  }

  // Reopens the image with the storage layers for a damage made through them.
  void with_layers(const std::function<void(block_handle&, inode_table&)>& change) {
    // The layers live only inside this call, so the image is closed again before a checker reads
    // it. Assertions that fail inside the change end the change, not the test.
    scoped_fd fd(image);
    std::unique_ptr<inode_table> it;
    std::unique_ptr<block_handle> h;
    ASSERT_TRUE(bring_up_storage(fd.fd, it, h));
    change(*h, *it);
    // Changes to inode records sit in the table until this sync; without it the checker would read
    // the old records.
    ASSERT_GE(inode_sync(*it), 0);
  }

  // The name is the same on each call, so a second call overwrites the first copy and drops any
  // damage made to it.
  std::string copy_image() {
    std::string other = tmp.file("b.img");
    write_file_bytes(other, read_file_bytes(image));
    return other;
  }
};

TEST_F(CheckTest, CleanImageCountsWhatItHolds) {
  struct stat before {};
  ASSERT_EQ(stat(image.c_str(), &before), 0);
  std::vector<uint8_t> bytes = read_file_bytes(image);

  check_report r = check_image(image);
  EXPECT_EQ(r.status, check_clean) << lines(r);
  EXPECT_TRUE(r.problems.empty()) << lines(r);
  // The root, /sub, /sub/file and /link. The name /hard adds an entry but no inode.
  EXPECT_EQ(r.inodes_used, 4u);
  EXPECT_EQ(r.inodes_free, 252u);
  // Block 0, and an address block plus its data blocks for each content: the root, /sub and
  // /link hold one data block each, /sub/file three.
  EXPECT_EQ(r.blocks_used, 1u + 2 + 2 + 2 + 4);
  // The sum equals one group's blocks because the small tree never makes the image grow a second
  // group.
  EXPECT_EQ(r.blocks_used + r.blocks_free, blocks_per_group);
  EXPECT_EQ(r.length, file_length(image));
  EXPECT_EQ(check_summary(r).rfind("clean; inodes 4 in use, 252 free", 0), 0u) << check_summary(r);

  // Reading changes neither a byte nor the modification time.
  compare_images(image, image);
  struct stat after {};
  ASSERT_EQ(stat(image.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read_file_bytes(image), bytes);
}

// Blocks held past a content's end are reported as leaked, and the image stays clean: the
// file's size is cut to 100 bytes behind the chain's back, so positions 1 and 2 are past it.
TEST_F(CheckTest, BlocksPastTheSizeAreReportedAsLeakedNotAsDamage) {
  with_layers([&](block_handle&, inode_table& it) { inode_get(it, t.file)->size = 100; });
  check_report r = check_image(image);
  EXPECT_EQ(r.status, check_clean) << lines(r);
  EXPECT_TRUE(r.problems.empty()) << lines(r);
  // Leaks have a list of their own, apart from problems, and do not change the status.
  ASSERT_EQ(r.leaks.size(), 1u);
  EXPECT_NE(r.leaks[0].find("2 blocks are held at positions 1-2, past the size (100 bytes)"),
            std::string::npos)
      << r.leaks[0];
  EXPECT_EQ(r.leaked_blocks, 2u);
  EXPECT_EQ(check_summary(r).rfind("clean; 2 leaked blocks; inodes 4 in use", 0), 0u)
      << check_summary(r);
}

TEST_F(CheckTest, EachDamageGivesItsLine) {
  // One row: a name for the failure trace, the change made to the image, and a part of the problem
  // line that must follow.
  struct damage {
    const char* name;
    std::function<void()> apply;
    std::function<std::string()> expected;
  };
  // Address blocks hold addr_entries block numbers of 8 bytes, then the number of the chain's next
  // address block. Writing at 8 * addr_entries therefore changes the link, and pointing it at
  // file_addr itself closes the loop.
  const std::vector<damage> damages = {
      {"leaked block", [&] { set_block_bit(image, 100, true); },
       [&] { return std::string("block 100 is in use, but nothing names it"); }},
      {"block named twice",
       [&] { write_at(image, block_at(t.link_addr), le64(t.file_block0)); },
       [&] { return "block " + std::to_string(t.file_block0) + " is named twice"; }},
      {"block named but free", [&] { set_block_bit(image, t.file_block0, false); },
       [&] { return "position 0 is block " + std::to_string(t.file_block0) + ", which is free"; }},
      {"orphan inode",
       [&] {
         with_layers([](block_handle& h, inode_table& it) {
           // The link count says 1, but no dir_add follows, so no walk from the root reaches the
           // inode.
           ASSERT_GE(make_inode(h, it, mode_reg | 0600, 1, {}, nullptr), 0);
         });
       },
       [&] { return std::string("in use, but no entry reached from the root names it"); }},
      {"wrong link count", [&] { write_at(image, field_at(t.file, word_nlink), le32(1)); },
       [&] { return std::string("link count 1, but 2 entries name it"); }},
      {"wrong directory link count", [&] { write_at(image, field_at(0, word_nlink), le32(2)); },
       [&] { return std::string("link count 2, but it has 1 subdirectory (expected 3)"); }},
      {"bad directory count", [&] { write_at(image, block_at(t.root_block), le32(9)); },
       [&] { return std::string("directory entry count 9, but the content holds only 3 entries"); }},
      {"position without block", [&] { write_at(image, block_at(t.file_addr), le64(0)); },
       [&] { return std::string("position 0 below the size (1500 bytes) holds no data block"); }},
      {"chain loop",
       [&] { write_at(image, block_at(t.file_addr) + 8 * addr_entries, le64(t.file_addr)); },
       [&] { return std::string("the chain loops"); }},
      // What a rename (rename(2)'s rules) cut short after its new entry leaves.
      {"rename cut after the new entry",
       [&] {
         with_layers([&](block_handle& h, inode_table& it) {
           std::unique_ptr<directory> root = dir_open(h, it, 0);
           ASSERT_TRUE(root);
           // The old entry stays and the count is not raised, which leaves two names against a
           // link count of 1.
           ASSERT_EQ(dir_add(*root, t.link, "moved"), 1);
         });
       },
       [&] { return std::string("link count 1, but 2 entries name it"); }},
      {"directory move cut after the new entry",
       [&] {
         with_layers([&](block_handle& h, inode_table& it) {
           std::unique_ptr<directory> root = dir_open(h, it, 0);
           ASSERT_TRUE(root);
           ASSERT_EQ(dir_add(*root, t.sub, "moved"), 1);
         });
       },
       [&] { return std::string("is named a second time, by /moved"); }},
      {"directory cycle",
       [&] {
         with_layers([&](block_handle& h, inode_table& it) {
           std::unique_ptr<directory> d = dir_open(h, it, t.sub);
           ASSERT_TRUE(d);
           // The entry makes /sub its own child. A walk that went down into it again would never
           // end.
           ASSERT_EQ(dir_add(*d, t.sub, "again"), 1);
         });
       },
       [&] { return std::string("is named a second time, by /sub/again"); }},
      {"symbolic link without zero byte",
       [&] {
         with_layers([&](block_handle& h, inode_table& it) {
           uint8_t x = 'x';
           file_ref f{t.link_addr, inode_get(it, t.link)->size};
           // Overwrites byte 8 of the 9, the closing zero, and leaves the size as it was.
           ASSERT_EQ(file_write(h, f, f.size - 1, 1, &x), 1);
         });
       },
       [&] { return std::string("does not end with a zero byte"); }},
      {"root not a directory",
       [&] { write_at(image, field_at(0, word_mode), le32(mode_reg | 0644)); },
       [&] { return std::string("the root, inode 0, is not a directory"); }},
      {"unknown type", [&] { write_at(image, field_at(t.file, word_mode), le32(0x3000 | 0644)); },
       [&] { return std::string("mode 030644 has no known type"); }},
      {"type 0", [&] { write_at(image, field_at(t.file, word_mode), le32(0644)); },
       [&] { return std::string("mode 0644 has no known type"); }},
      {"special file with a chain",
       [&] { write_at(image, field_at(t.link, word_mode), le32(mode_fifo | 0644)); },
       [&] { return "FIFO names a content chain (block " + std::to_string(t.link_addr) + ")"; }},
      {"device with a chain",
       [&] { write_at(image, field_at(t.link, word_mode), le32(mode_chr | 0644)); },
       [&] { return "character device names a content chain"; }},
      {"socket with a size",
       [&] {
         write_at(image, field_at(t.link, word_mode), le32(mode_sock | 0644));
         // Clearing the address removes the chain from the record, so the leftover size of 9 is
         // what the expected line is about.
         write_at(image, field_at(t.link, word_faddrblck), le32(0));
       },
       [&] { return std::string("socket has size 9, but holds no content"); }},
      {"special file's link count",
       [&] {
         write_at(image, field_at(t.link, word_mode), le32(mode_blk | 0644));
         // Cleared so that the record names no chain; the size may stay, since for a device it
         // holds the device number.
         write_at(image, field_at(t.link, word_faddrblck), le32(0));
         write_at(image, field_at(t.link, word_nlink), le32(3));
       },
       [&] { return std::string("link count 3, but 1 entry names it"); }},
  };
  std::vector<uint8_t> clean = read_file_bytes(image);
  for (const damage& d : damages) {
    SCOPED_TRACE(d.name);
    // Each row starts from the clean bytes, so damages do not add up and the order of rows does
    // not matter.
    write_file_bytes(image, clean);
    d.apply();
    check_report r = check_image(image);
    EXPECT_EQ(r.status, check_inconsistent);
    // One damage may give several lines, so only the expected one is looked for.
    EXPECT_TRUE(has_line(r, d.expected())) << "missing: " << d.expected() << "\n" << lines(r);
  }
}

// FIFOs, sockets and device nodes hold no chain; a tree holding each, one of them under two
// names, is clean, and the chain-less blocks they do not name show nowhere.
TEST_F(CheckTest, SpecialFilesAreClean) {
  uint64_t blocks_before = check_image(image).blocks_used;
  with_layers([&](block_handle& h, inode_table& it) {
    std::unique_ptr<directory> root = dir_open(h, it, 0);
    ASSERT_TRUE(root);
    // For devices the size field carries the device number instead of a length, such as 0x103 for
    // 1:3.
    struct { uint32_t mode; uint32_t size; const char* name; } specials[] = {
        {mode_fifo | 0644, 0, "fifo"},
        {mode_sock | 0755, 0, "socket"},
        {mode_chr | 0600, 0x103, "null"},        // 1:3
        {mode_blk | 0660, 0x1234567, "block"},  // a major and minor of 12 and 20 bits
    };
    for (const auto& sp : specials) {
      int32_t n = inode_alloc(it);
      ASSERT_GE(n, 0);
      inode_rec* r = inode_get(it, n);
      r->mode = sp.mode;
      r->nlink = 1;
      r->size = sp.size;
      r->atime = r->mtime = r->ctime = 1700000000;
      ASSERT_EQ(dir_add(*root, n, sp.name), 1);
      if (sp.mode == (mode_fifo | 0644)) {
        // Raised together with the second entry, to keep the count equal to the number of names.
        r->nlink = 2;
        ASSERT_EQ(dir_add(*root, n, "fifo2"), 1);
      }
    }
  });
  check_report r = check_image(image);
  EXPECT_EQ(r.status, check_clean) << lines(r);
  EXPECT_EQ(r.inodes_used, 8u);
  // Equal because special files take no blocks and the five new entries still fit in the root's
  // one data block.
  EXPECT_EQ(r.blocks_used, blocks_before);

  // An image with a header says it holds special files: version 1 does not.
  {
    scoped_fd fd(image);
    image_header h;
    h.version = 1;
    ASSERT_EQ(header_write_fd(fd.fd, h), 0);
  }
  check_report old = check_image(image);
  EXPECT_EQ(old.status, check_inconsistent);
  // The message counts inodes, not names: fifo2 is a second name of the first FIFO, so five
  // entries make 4.
  EXPECT_TRUE(has_line(old, "format version 1, but the image holds 4 FIFOs, sockets or device "
                            "nodes (version 2 and later)"))
      << lines(old);
  {
    scoped_fd fd(image);
    image_header h;
    h.version = header_version_special;
    ASSERT_EQ(header_write_fd(fd.fd, h), 0);
  }
  EXPECT_EQ(check_image(image).status, check_clean) << lines(check_image(image));

  // Two images whose device numbers differ hold different trees.
  std::string other = copy_image();
  compare_report same = compare_images(image, other);
  EXPECT_TRUE(same.same_tree) << same.tree_difference;
  // Word 4 is the size. The tree holds inodes 0 to 3 and the special files take 4 to 7 in order,
  // so 7 is "block", whose device number goes up by one.
  write_at(other, field_at(7, 4), le32(0x1234568));
  compare_report differ = compare_images(image, other);
  EXPECT_EQ(differ.status, check_inconsistent);
  EXPECT_NE(differ.tree_difference.find("/block: size"), std::string::npos)
      << differ.tree_difference;
}

// Where two files first differ: holes read as zeros whether one file or both have them, data
// past a hole still compared, an ignored range never compared.
TEST(FileDifference, HolesReadAsZerosAndTheFirstDifferingByteIsFound) {
  using kind = file_difference::kind;
  struct piece {
    off_t at;
    std::string bytes;
  };
  struct cand {
    const char* name;
    off_t length;
    std::vector<piece> a, b;
    off_t ignore_from, ignore_to;
    kind what;
    off_t at;
  };
  const off_t far = off_t(40) << 20;  // past several 1 MiB pieces of holes
  const cand cases[] = {
      {"both empty", 0, {}, {}, 0, 0, kind::none, 0},
      {"holes in both", far, {}, {}, 0, 0, kind::none, 0},
      {"written zeros against a hole", far, {{5 << 20, std::string(8192, '\0')}}, {}, 0, 0,
       kind::none, 0},
      {"the same bytes past holes", far, {{far - 3, "xyz"}}, {{far - 3, "xyz"}}, 0, 0, kind::none,
       0},
      {"a byte past a hole in one", far, {{far - 3, "xyz"}}, {}, 0, 0, kind::byte, far - 3},
      {"the second of three bytes", far, {{far - 3, "xyz"}}, {{far - 3, "xQz"}}, 0, 0, kind::byte,
       far - 2},
      {"a difference inside the ignored range", 4096, {{100, "a"}}, {{100, "b"}}, 64, 128,
       kind::none, 0},
      {"one just past the ignored range", 4096, {{128, "a"}}, {{128, "b"}}, 64, 128, kind::byte,
       128},
      {"lengths", 10, {}, {{10, "!"}}, 0, 0, kind::length, 0},
  };
  for (const cand& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir tmp;
    int fd[2];
    for (int i = 0; i < 2; i++) {
      fd[i] = open(tmp.file(i ? "b" : "a").c_str(), O_RDWR | O_CREAT, 0644);
      ASSERT_GE(fd[i], 0);
      ASSERT_EQ(ftruncate(fd[i], c.length), 0);
      for (const piece& p : i ? c.b : c.a)
        ASSERT_EQ(pwrite(fd[i], p.bytes.data(), p.bytes.size(), p.at), ssize_t(p.bytes.size()));
    }
    file_difference d = first_file_difference(fd[0], fd[1], c.ignore_from, c.ignore_to);
    EXPECT_EQ(int(d.what), int(c.what));
    if (c.what == kind::byte) {
      EXPECT_EQ(d.at, c.at);
    }
    if (c.what == kind::length) {
      EXPECT_NE(d.lengths[0], d.lengths[1]);
    }
    close(fd[0]);
    close(fd[1]);
  }
}

TEST(CheckNotImage, MissingShortOrFolder) {
  temp_dir tmp;
  write_file_bytes(tmp.file("short.img"), std::vector<uint8_t>(100, 0));
  for (const std::string& p : {tmp.file("missing.img"), tmp.file("short.img"), tmp.path}) {
    SCOPED_TRACE(p);
    check_report r = check_image(p);
    EXPECT_EQ(r.status, check_not_image);
    EXPECT_FALSE(r.error.empty());
    // Even a path compared with itself must be refused when it is no image, rather than called the
    // same.
    EXPECT_EQ(compare_images(p, p).status, check_not_image);
  }
  // The checker only reads, so a file that is too short must keep its length and not be extended
  // into an image.
  EXPECT_EQ(file_length(tmp.file("short.img")), 100u);
}

TEST_F(CheckTest, ComparesTreesAndBytes) {
  std::string other = copy_image();
  compare_report same = compare_images(image, other);
  EXPECT_EQ(same.status, check_clean);
  EXPECT_TRUE(same.same_tree && same.same_times && same.same_bytes);

  // One byte of content: the path, the byte within the content and the block.
  std::vector<uint8_t> byte = read_at(other, block_at(t.file_block0) + 7, 1);
  // Flipping all bits changes the byte whatever the pattern put there.
  byte[0] ^= 0xFF;
  write_at(other, block_at(t.file_block0) + 7, byte);
  compare_report c = compare_images(image, other);
  EXPECT_EQ(c.status, check_inconsistent);
  EXPECT_FALSE(c.same_tree);
  EXPECT_FALSE(c.same_bytes);
  // The file is also /hard, but the difference is reported under this name. Byte 7 of the content
  // is also byte 7 of the block, as the block holds position 0.
  EXPECT_EQ(c.tree_difference, "/sub/file: content differs at byte 7");
  EXPECT_NE(c.byte_difference.find("block " + std::to_string(t.file_block0) + " byte 7"),
            std::string::npos)
      << c.byte_difference;

  // A time alone keeps the tree the same.
  other = copy_image();
  write_at(other, field_at(t.link, word_mtime), le32(1800000000));
  c = compare_images(image, other);
  // Differing times are reported but do not count as an inconsistency.
  EXPECT_EQ(c.status, check_clean);
  EXPECT_TRUE(c.same_tree);
  EXPECT_FALSE(c.same_times);
  EXPECT_EQ(c.time_difference, "/link: mtime 1700000000 vs 1800000000");
}

// Every difference is listed: a content's differing pieces merged into byte ranges (a hard
// link's second name adds nothing), an attribute, a name in one image only with its parent's
// entries; and the side whose copy is known good where only the other's check names the inode.
TEST_F(CheckTest, ListsEveryDifference) {
  std::string other = copy_image();
  for (uint64_t at : {uint64_t(3), uint64_t(1024 + 5)}) {
    uint32_t b = 0;
    {
      scoped_fd fd(image);
      std::unique_ptr<inode_table> it;
      std::unique_ptr<block_handle> h;
      ASSERT_TRUE(bring_up_storage(fd.fd, it, h));
      b = uint32_t(get_blocknmbrbyoffset(*h, file_ref{t.file_addr, 1500}, int64_t(at)));
    }
    write_at(other, block_at(b) + at % 512, {'X'});
  }
  write_at(other, field_at(t.link, 0), le32(mode_lnk | 0700));
  compare_report c = compare_images(image, other);
  std::vector<std::string> seen;
  for (const path_difference& d : c.differences) seen.push_back(difference_text(d));
  EXPECT_EQ(seen, (std::vector<std::string>{"/sub/file: bytes 0-511, 1024-1499",
                                            "/link: mode 0120777 vs 0120700"}));
  ASSERT_EQ(c.differences.size(), 2u);
  const path_difference& f = c.differences[0];
  EXPECT_EQ(f.kind, difference_kind::content);
  EXPECT_EQ(f.inode[0], t.file);
  EXPECT_EQ(f.inode[1], t.file);
  EXPECT_EQ(f.ranges, (std::vector<byte_range>{{0, 512, -1}, {1024, 1500, -1}}));
  EXPECT_EQ(c.differences[1].kind, difference_kind::whole);
  EXPECT_EQ(c.tree_difference, "/sub/file: content differs at byte 3");

  // A renamed entry: the root's entries differ, each name stands in one image only.
  std::vector<uint8_t> root = read_at(other, block_at(t.root_block), 512);
  std::string text(root.begin(), root.end());
  size_t at = text.find(std::string("link\0", 5));
  ASSERT_NE(at, std::string::npos);
  write_at(other, block_at(t.root_block) + at, {'k'});
  c = compare_images(image, other);
  seen.clear();
  for (const path_difference& d : c.differences) seen.push_back(difference_text(d));
  EXPECT_EQ(seen, (std::vector<std::string>{"/: its entries differ (\"link\", \"kink\")",
                                            "/sub/file: bytes 0-511, 1024-1499",
                                            "/link: only in " + image, "/kink: only in " + other}));

  // The block of the file's bytes 512-1023 free in the other image: that image's check names
  // the file, so the first image's copy is the good one, for every range.
  other = copy_image();
  write_at(other, block_at(t.file_block0) + 3, {'X'});
  uint32_t second = 0;
  with_layers([&](block_handle& h, inode_table&) {
    second = uint32_t(get_blocknmbrbyoffset(h, file_ref{t.file_addr, 1500}, 512));
  });
  set_block_bit(other, second, false);
  ASSERT_TRUE(check_damaged(check_image(other)));
  c = compare_images(image, other);
  ASSERT_EQ(c.differences.size(), 1u) << c.tree_difference;
  EXPECT_EQ(c.differences[0].good, 0);
  EXPECT_EQ(c.differences[0].ranges,
            (std::vector<byte_range>{{0, 512, 0}, {512, 1024, 0}}));
}

TEST_F(CheckTest, ProgramExitStatusAndLines) {
  std::string out = tmp.file("out.txt");
  auto run = [&](const std::string& args) {
    int rc = std::system((std::string(Z5FS_CHECK_BINARY) + " " + args + " >" + out + " 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  auto output = [&] {
    std::vector<uint8_t> b = read_file_bytes(out);
    return std::string(b.begin(), b.end());
  };
  std::string other = copy_image();
  EXPECT_EQ(run(image + " " + other), 0);
  EXPECT_NE(output().find("same tree\nsame times\nsame bytes\n"
                          "A mount would: copy nothing (the images are alike)\n"),
            std::string::npos)
      << output();

  // A pair check ends with what a mount would do, whatever the files are, and its exit status
  // stays the checker's own.
  std::string text = tmp.file("text.img");
  write_file_bytes(text, std::vector<uint8_t>(100, 'x'));
  const struct {
    std::string args;
    int status;
    std::string closing;
  } pairs[] = {
      {image + " " + tmp.file("missing.img"), 2,
       "create the second image, filled from the first (the second file is missing)"},
      {tmp.file("missing.img") + " " + image, 2,
       "create the first image, filled from the second (the first file is missing)"},
      {image + " " + image, 0,
       "refuse to start (file1 and file2 name the same image file: a mirror needs two distinct "
       "files)"},
      {text + " " + image, 2,
       "run on the second image alone (the first image is not a z5fs image: it is left as it "
       "is)"},
      {text + " " + text + "x", 2,
       "make the second image a new filesystem and run on it alone (the first image is not a "
       "z5fs image: it is left as it is)"},
      {tmp.path + "/no/such/folder " + text, 2,
       "refuse to start, with no image to serve (the first image cannot be opened: No such file "
       "or directory; the second image is not a z5fs image: it is left as it is)"},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.args);
    EXPECT_EQ(run(p.args), p.status);
    std::string o = output();
    EXPECT_EQ(o.substr(o.rfind('\n', o.size() - 2) + 1), "A mount would: " + p.closing + "\n")
        << o;
  }
  struct stat st {};
  EXPECT_NE(stat(tmp.file("missing.img").c_str(), &st), 0) << "the checker made no file";
  EXPECT_NE(stat((text + "x").c_str(), &st), 0) << "the checker made no file";

  set_block_bit(other, 100, true);
  EXPECT_EQ(run(other), 1);
  EXPECT_NE(output().find(other + ": block 100 is in use, but nothing names it\n"),
            std::string::npos)
      << output();
  EXPECT_NE(output().find(other + ": 1 inconsistency; inodes 4 in use"), std::string::npos)
      << output();

  EXPECT_EQ(run(tmp.file("missing.img")), 2);
  EXPECT_EQ(run(""), 2);
}

// ---------------------------------------------------------------------------------------------
// The repair.

std::string mend_lines(const repair_report& r) {
  std::string s = "refused: " + r.refused + "\nerror: " + r.error + "\n";
  for (const std::string& m : r.mends) s += "  mend: " + m + "\n";
  return s + lines(r.after);
}

bool has_mend(const repair_report& r, const std::string& part) {
  for (const std::string& m : r.mends)
    if (m.find(part) != std::string::npos) return true;
  return false;
}

// The content at a path (names from the root), read through the storage layers; empty when
// the path does not lead to an inode in use.
std::vector<uint8_t> content_at(const std::string& image, const std::vector<std::string>& names) {
  scoped_fd fd(image);
  std::unique_ptr<inode_table> it;
  std::unique_ptr<block_handle> h;
  if (!bring_up_storage(fd.fd, it, h)) return {};
  int32_t n = 0;
  for (const std::string& name : names) {
    dir_status why = dir_status::ok;
    n = dir_lookup(*h, *it, n, name, &why);
    if (n < 0) return {};
  }
  inode_rec* r = inode_get(*it, n);
  if (!r || !inode_isused(*it, n)) return {};
  std::vector<uint8_t> out(r->size);
  if (file_read(*h, file_ref{r->faddrblck, r->size}, 0, r->size, out.data()) != r->size) return {};
  return out;
}

std::vector<uint8_t> bitmaps_of(const std::string& image) {
  std::vector<uint8_t> b = read_at(image, 0, inode_bitmap_bytes);
  std::vector<uint8_t> g = read_at(image, uint64_t(group_offset(0)), block_bytes);
  b.insert(b.end(), g.begin(), g.end());
  return b;
}

// Each state a change cut short leaves (and bitmap states a repair gives space back from),
// made on the test tree: the repair mends it, the image checks clean, nothing else changed.
TEST_F(CheckTest, RepairMendsEachStateAChangeCutShortLeaves) {
  struct row {
    const char* name;
    std::function<void()> before;  // made on the tree first, part of what must come back
    std::function<void()> damage;
    std::string mend;              // a part of the mend line
    bool same_bytes;               // the image comes back byte for byte
    bool same_tree = true;         // the tree comes back (else: what changed is checked)
  };
  int32_t b = -1, c = -1, x = -1;
  auto make_dir = [](block_handle& h, inode_table& it, int32_t parent, const char* name) {
    std::unique_ptr<directory> d = dir_create(h, it);
    std::unique_ptr<directory> p = dir_open(h, it, parent);
    if (!d || !p || dir_add(*p, d->inodenb, name) != 1) return int32_t(-1);
    p->rec->nlink++;
    return d->inodenb;
  };
  const std::vector<row> rows = {
      {"blocks in use that nothing names", nullptr,
       [&] {
         for (uint32_t k = 100; k < 105; k++) set_block_bit(image, k, true);
         set_block_bit(image, 4094, true);
       },
       "blocks 100-104 were in use, but nothing named them: freed", true},
      {"a file's link count one short (a rename cut after its new entry)", nullptr,
       [&] { write_at(image, field_at(t.file, word_nlink), le32(1)); }, "link count 1 made 2",
       true},
      {"a directory's link count", nullptr,
       [&] { write_at(image, field_at(0, word_nlink), le32(2)); }, "link count 2 made 3", true},
      {"a file in use without a name (an unlink cut short)", nullptr,
       [&] {
         with_layers([](block_handle& h, inode_table& it) {
           ASSERT_GE(make_inode(h, it, mode_reg | 0600, 1, pattern(3000, 4), nullptr), 0);
         });
       },
       "regular file of 3000 bytes in use, but no entry named it: freed, with the 7 blocks",
       false},
      {"a directory in use without a name, holding a file", nullptr,
       [&] {
         with_layers([](block_handle& h, inode_table& it) {
           std::unique_ptr<directory> d = dir_create(h, it);
           ASSERT_TRUE(d);
           int32_t f = make_inode(h, it, mode_reg | 0600, 1, pattern(600, 5), nullptr);
           ASSERT_GE(f, 0);
           ASSERT_EQ(dir_add(*d, f, "inside"), 1);
         });
       },
       "directory of 15 bytes in use, but no entry named it: freed, with the 2 blocks", false},
      {"a replaced target without a name (a rename over a file cut after its new entry)",
       nullptr,
       [&] {
         with_layers([&](block_handle& h, inode_table& it) {
           std::unique_ptr<directory> root = dir_open(h, it, 0);
           ASSERT_TRUE(root);
           for (dir_entry& e : root->entries)
             if (e.name == "link") e.inodenb = t.file;
           ASSERT_EQ(dir_save(*root), 1);
         });
       },
       "symbolic link of 9 bytes in use, but no entry named it: freed", false, false},
      {"a directory named twice in one directory", nullptr,
       [&] {
         with_layers([&](block_handle& h, inode_table& it) {
           std::unique_ptr<directory> root = dir_open(h, it, 0);
           ASSERT_TRUE(root);
           ASSERT_EQ(dir_add(*root, t.sub, "moved"), 1);
         });
       },
       "directory named twice: the entry /moved is removed, /sub kept (the first name reached "
       "from the root)",
       false},
      {"a directory named inside itself", nullptr,
       [&] {
         with_layers([&](block_handle& h, inode_table& it) {
           std::unique_ptr<directory> d = dir_open(h, it, t.sub);
           ASSERT_TRUE(d);
           ASSERT_EQ(dir_add(*d, t.sub, "again"), 1);
         });
       },
       "directory named twice: the entry /sub/again is removed, /sub kept (its directory's link "
       "count counts it)",
       false},
      // /c/x moved to /b/x, cut after its new entry: /b/x is reached first, but /c's link
      // count still counts x, so the name it had comes back.
      {"a directory moved across directories, cut after its new entry",
       [&] {
         with_layers([&](block_handle& h, inode_table& it) {
           b = make_dir(h, it, 0, "b");
           c = make_dir(h, it, 0, "c");
           ASSERT_GE(b, 0);
           ASSERT_GE(c, 0);
           x = make_dir(h, it, c, "x");
           ASSERT_GE(x, 0);
         });
       },
       [&] {
         with_layers([&](block_handle& h, inode_table& it) {
           std::unique_ptr<directory> d = dir_open(h, it, b);
           ASSERT_TRUE(d);
           ASSERT_EQ(dir_add(*d, x, "x"), 1);
         });
       },
       "directory named twice: the entry /b/x is removed, /c/x kept (its directory's link count "
       "counts it)",
       false},
      // A file that fills group 0 and takes 3 blocks of group 1 (4023 data blocks and 64
      // address blocks), whose first bitmap byte is then not 0xFF with the flag set.
      {"a group flagged full with free blocks",
       [&] {
         with_layers([&](block_handle& h, inode_table& it) {
           std::unique_ptr<directory> root = dir_open(h, it, 0);
           ASSERT_TRUE(root);
           int32_t n = make_inode(h, it, mode_reg | 0644, 1, pattern(4023 * 512, 6), nullptr);
           ASSERT_GE(n, 0);
           ASSERT_EQ(dir_add(*root, n, "big"), 1);
         });
       },
       [&] {
         std::vector<uint8_t> first = read_at(image, uint64_t(group_offset(1)), 1);
         ASSERT_EQ(first.size(), 1u);
         ASSERT_EQ(first[0], 0x0E);  // blocks 4095-4097 in use
         first[0] |= 1;
         write_at(image, uint64_t(group_offset(1)), first);
         ASSERT_EQ(check_image(image).status, check_clean);  // space lost, nothing damaged
       },
       "group 1: flagged full with 4092 blocks free: the flag is cleared", true},
      {"a first bitmap byte of 0xFF, which counts the whole group in use", nullptr,
       [&] { write_at(image, uint64_t(group_offset(0)), {0xFF}); },
       "blocks 11-4094 were in use, but nothing named them: freed", true},
  };
  std::vector<uint8_t> clean = read_file_bytes(image);
  std::string before = tmp.file("before.img");
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    write_file_bytes(image, clean);
    if (w.before) w.before();
    std::vector<uint8_t> good = read_file_bytes(image);
    write_file_bytes(before, good);
    check_report was = check_image(image);
    ASSERT_EQ(was.status, check_clean) << lines(was);
    w.damage();

    repair_report r = check_repair(image);
    EXPECT_EQ(r.status, check_clean) << mend_lines(r);
    EXPECT_TRUE(r.after.problems.empty()) << mend_lines(r);
    EXPECT_TRUE(r.refused.empty() && r.error.empty()) << mend_lines(r);
    EXPECT_TRUE(r.changed);
    EXPECT_TRUE(has_mend(r, w.mend)) << "missing: " << w.mend << "\n" << mend_lines(r);
    check_report now = check_image(image);
    EXPECT_EQ(now.status, check_clean) << lines(now);
    EXPECT_TRUE(now.leaks.empty()) << now.leaks.size();
    EXPECT_EQ(now.header, was.header);
    EXPECT_EQ(now.length, was.length);
    if (w.same_bytes) {
      EXPECT_TRUE(read_file_bytes(image) == good);
    }
    // The files read as they did.
    EXPECT_EQ(content_at(image, {"sub", "file"}), file_content());
    EXPECT_EQ(content_at(image, {"hard"}), file_content());
    if (w.same_tree) {
      compare_report cmp = compare_images(before, image);
      EXPECT_TRUE(cmp.same_tree) << cmp.tree_difference;
      EXPECT_TRUE(cmp.same_times) << cmp.time_difference;
      EXPECT_EQ(now.blocks_free, was.blocks_free);
      EXPECT_EQ(now.inodes_free, was.inodes_free);
      EXPECT_TRUE(bitmaps_of(image) == bitmaps_of(before));
    } else {
      // The target's name now names the file, which has three names; the link is released.
      EXPECT_EQ(content_at(image, {"link"}), file_content());
      EXPECT_EQ(inode_rec_decode(read_at(image, 0, inode_table_bytes).data(), t.file).nlink, 3u);
      EXPECT_EQ(now.inodes_free, was.inodes_free + 1);
      EXPECT_EQ(now.blocks_free, was.blocks_free + 2);
    }
    // Mended once, the image has nothing more to mend and is not written again.
    std::vector<uint8_t> mended = read_file_bytes(image);
    repair_report again = check_repair(image);
    EXPECT_EQ(again.status, check_clean);
    EXPECT_TRUE(again.mends.empty()) << mend_lines(again);
    EXPECT_FALSE(again.changed);
    EXPECT_TRUE(read_file_bytes(image) == mended);
  }
}

// The sizes a change cut short had not written (the inode records go to the file at the
// operation's end, after a directory's save and a truncation): mended only when the caller
// says the image holds such a change (its header is marked), left as damage otherwise, since
// without the mark a lowered count or a cut size is no proof of a cut write.
TEST_F(CheckTest, RepairMendsASizeACutChangeDidNotWriteOnlyAfterACutChange) {
  const check_options cut = [] {
    check_options o;
    o.after_cut_change = true;
    return o;
  }();
  // A change made through the layers whose records then keep inode n's size as it was.
  auto size_kept = [&](int32_t n, const std::function<void(block_handle&, inode_table&)>& change) {
    with_layers([&](block_handle& h, inode_table& it) {
      uint32_t was = inode_get(it, n)->size;
      change(h, it);
      inode_get(it, n)->size = was;
    });
  };
  auto add = [&](int32_t dir, int32_t n, const std::string& name) {
    return [=](block_handle& h, inode_table& it) {
      std::unique_ptr<directory> d = dir_open(h, it, dir);
      ASSERT_TRUE(d);
      ASSERT_EQ(dir_add(*d, n, name), 1);
    };
  };
  auto remove = [&](int32_t dir, const std::string& name) {
    return [=](block_handle& h, inode_table& it) {
      std::unique_ptr<directory> d = dir_open(h, it, dir);
      ASSERT_TRUE(d);
      ASSERT_EQ(dir_remove(*d, name), 1);
    };
  };
  // /sub grown to two positions: ten more names of the link, 40 bytes each (463 bytes), and
  // one of 60 (528 bytes).
  auto long_name = [](int i, size_t len) { return std::string(len - 2, 'n') + char('a' + i / 10) + char('a' + i % 10); };
  auto fill_sub = [&](int names) {
    with_layers([&](block_handle& h, inode_table& it) {
      std::unique_ptr<directory> d = dir_open(h, it, t.sub);
      ASSERT_TRUE(d);
      for (int i = 0; i < names; i++) ASSERT_EQ(dir_add(*d, t.link, long_name(i, i < 10 ? 40 : 60)), 1);
      inode_get(it, t.link)->nlink += uint32_t(names);
    });
  };
  const std::vector<uint8_t> target = {'s', 'u', 'b', '/', 'f', 'i', 'l', 'e', 0};
  std::vector<uint8_t> file_1024 = file_content();
  file_1024.resize(1024);
  const std::vector<uint8_t> big = pattern(70000, 9);
  const std::vector<uint8_t> big_1024(big.begin(), big.begin() + 1024);
  int32_t big_inode = -1;
  struct readable {
    std::vector<std::string> path;
    std::vector<uint8_t> content;
  };
  struct row {
    const char* name;
    std::function<void()> before;  // made on the tree first, clean
    std::function<void()> cut;
    std::vector<std::string> lines;  // parts of the check's lines
    std::vector<std::string> mends;  // parts of the mend lines
    std::vector<readable> reads;     // afterwards
    uint64_t leaked = 0;             // blocks then held past a size
  };
  const std::string sized = ", left by a change cut short, made ";
  const std::vector<row> rows = {
      {"a directory that shrank (an unlink cut after the save)", nullptr,
       [&] { size_kept(0, remove(0, "hard")); },
       {"inode 0 (/): 9 bytes of directory content follow the last entry"},
       {"inode 0 (/): size 30" + sized + "21 (its entries end there)",
        "link count 2 made 1"},
       {{{"sub", "file"}, file_content()}, {{"hard"}, {}}}},
      {"a directory that grew (a rename cut after its new entry)", nullptr,
       [&] { size_kept(0, add(0, t.link, "moved")); },
       {"directory entry count 4, but the content holds only 3 entries"},
       {"inode 0 (/): size 30" + sized +
            "40 (its last entry ends there, within the blocks its chain holds)",
        "link count 1 made 2"},
       {{{"moved"}, target}, {{"link"}, target}, {{"hard"}, file_content()}}},
      {"a create cut after its parent's save (the new inode never written)", nullptr,
       [&] { size_kept(0, add(0, 200, "new")); },
       {"directory entry count 4, but the content holds only 3 entries"},
       {"inode 0 (/): entry count 4, left by a create cut short, made 3 (its last entry names "
        "inode 200, which was never written)"},
       {{{"sub", "file"}, file_content()}, {{"hard"}, file_content()}}},
      {"a directory that grew into a new position", [&] { fill_sub(10); },
       [&] { size_kept(t.sub, add(t.sub, t.link, long_name(10, 60))); },
       {"directory entry count 12, but the content holds only 11 entries"},
       {"size 463" + sized + "528 (its last entry ends there", "link count 11 made 12"},
       {{{"sub", long_name(10, 60)}, target}, {{"sub", "file"}, file_content()}}},
      {"a directory that shrank out of a position (the chain cut, the size not)",
       [&] { fill_sub(11); }, [&] { size_kept(t.sub, remove(t.sub, long_name(3, 40))); },
       {"position 1 below the size (528 bytes) holds no data block",
        "29 bytes of directory content follow the last entry"},
       {"size 528" + sized + "483 (its entries end there)", "link count 12 made 11"},
       {{{"sub", long_name(4, 40)}, target}, {{"sub", long_name(3, 40)}, {}}}},
      {"a truncation cut after the chain", nullptr,
       [&] {
         size_kept(t.file, [&](block_handle& h, inode_table&) {
           file_ref f{t.file_addr, 1500};
           ASSERT_EQ(file_truncate(h, f, 700), 1);
         });
       },
       {"position 2 below the size (1500 bytes) holds no data block"},
       {"size 1500" + sized + "1024 (the end of the last data block its chain holds)"},
       {{{"sub", "file"}, file_1024}, {{"hard"}, file_1024}}},
      // A file of 137 positions (three address blocks) truncated to 700 bytes, cut after the
      // first two address blocks were emptied: the third still names positions 126-136, which
      // are still in use (the truncation frees them at its end).
      {"a truncation cut between two address blocks",
       [&] {
         with_layers([&](block_handle& h, inode_table& it) {
           std::unique_ptr<directory> root = dir_open(h, it, 0);
           ASSERT_TRUE(root);
           big_inode = make_inode(h, it, mode_reg | 0644, 1, big, nullptr);
           ASSERT_GE(big_inode, 0);
           ASSERT_EQ(dir_add(*root, big_inode, "big"), 1);
         });
       },
       [&] {
         size_kept(big_inode, [&](block_handle& h, inode_table& it) {
           inode_rec* rec = inode_get(it, big_inode);
           file_ref f{rec->faddrblck, rec->size};
           uint64_t third = get_addrblcknbrbyoffset(h, f, 126 * 512);
           std::vector<uint32_t> held;
           for (int64_t k = 126; k < 137; k++)
             held.push_back(uint32_t(get_blocknmbrbyoffset(h, f, k * 512)));
           std::vector<uint8_t> names = read_at(image, block_at(uint32_t(third)), block_bytes);
           ASSERT_EQ(file_truncate(h, f, 700), 1);
           write_at(image, block_at(uint32_t(third)), names);
           for (uint32_t b : held) set_block_bit(image, b, true);
         });
       },
       {"positions 2-125 below the size (70000 bytes) hold no data block"},
       {"size 70000" + sized + "1024 (the end of the last data block its chain holds)"},
       {{{"big"}, big_1024}, {{"sub", "file"}, file_content()}},
       11},  // the third address block's, held past the size
  };
  std::vector<uint8_t> clean = read_file_bytes(image);
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    write_file_bytes(image, clean);
    if (w.before) w.before();
    ASSERT_EQ(check_image(image).status, check_clean) << lines(check_image(image));
    w.cut();
    std::vector<uint8_t> damaged = read_file_bytes(image);
    // Without the flag: damage, nothing written.
    check_report plain = check_image(image);
    EXPECT_EQ(plain.status, check_inconsistent);
    EXPECT_FALSE(check_mendable(plain)) << lines(plain);
    EXPECT_FALSE(plain.after_cut_change);
    repair_report refused = check_repair(image);
    EXPECT_EQ(refused.status, check_inconsistent);
    EXPECT_NE(refused.refused.find("damage that the repair does not mend"), std::string::npos)
        << mend_lines(refused);
    EXPECT_FALSE(refused.changed);
    EXPECT_TRUE(read_file_bytes(image) == damaged);
    // With it: the same lines, each of them mendable.
    check_report after_cut = check_image(image, cut);
    EXPECT_TRUE(after_cut.after_cut_change);
    EXPECT_TRUE(check_mendable(after_cut)) << lines(after_cut);
    // (Read without the mended sizes, a directory whose chain lacks positions below its size
    // is not read at all: its later lines show only with them.)
    EXPECT_TRUE(has_line(plain, w.lines[0])) << "missing: " << w.lines[0] << "\n" << lines(plain);
    for (const std::string& l : w.lines)
      EXPECT_TRUE(has_line(after_cut, l)) << "missing: " << l << "\n" << lines(after_cut);
    repair_report r = check_repair(image, cut);
    EXPECT_EQ(r.status, check_clean) << mend_lines(r);
    EXPECT_TRUE(r.refused.empty() && r.error.empty()) << mend_lines(r);
    EXPECT_TRUE(r.changed);
    for (const std::string& m : w.mends)
      EXPECT_TRUE(has_mend(r, m)) << "missing: " << m << "\n" << mend_lines(r);
    check_report now = check_image(image);
    EXPECT_EQ(now.status, check_clean) << lines(now);
    EXPECT_EQ(now.leaked_blocks, w.leaked);
    for (const readable& f : w.reads) EXPECT_TRUE(content_at(image, f.path) == f.content) << f.path.back();
    // Nothing more to mend, with the flag or without.
    std::vector<uint8_t> mended = read_file_bytes(image);
    repair_report again = check_repair(image, cut);
    EXPECT_TRUE(again.mends.empty()) << mend_lines(again);
    EXPECT_FALSE(again.changed);
    EXPECT_TRUE(read_file_bytes(image) == mended);
  }

  // What no cut write of one change leaves stays damage with the flag too: nothing written.
  const std::vector<row> refused_rows = {
      {"two entries past the size", nullptr,
       [&] {
         size_kept(0, [&](block_handle& h, inode_table& it) {
           add(0, t.link, "one")(h, it);
           add(0, t.link, "two")(h, it);
         });
       },
       {"directory entry count 5, but the content holds only 3 entries"}, {}, {}},
      {"a chain without its first position", nullptr,
       [&] { write_at(image, block_at(t.file_addr), le64(0)); },
       {"position 0 below the size (1500 bytes) holds no data block"}, {}, {}},
      {"a chain without a position in the middle", nullptr,
       [&] { write_at(image, block_at(t.file_addr) + 8, le64(0)); },
       {"position 1 below the size (1500 bytes) holds no data block"}, {}, {}},
      {"a symbolic link cut below its size", nullptr,
       [&] { write_at(image, field_at(t.link, 4), le32(600)); },
       {"position 1 below the size (600 bytes) holds no data block"}, {}, {}},
  };
  for (const row& w : refused_rows) {
    SCOPED_TRACE(w.name);
    write_file_bytes(image, clean);
    w.cut();
    std::vector<uint8_t> damaged = read_file_bytes(image);
    check_report after_cut = check_image(image, cut);
    EXPECT_FALSE(check_mendable(after_cut)) << lines(after_cut);
    for (const std::string& l : w.lines)
      EXPECT_TRUE(has_line(after_cut, l)) << "missing: " << l << "\n" << lines(after_cut);
    repair_report r = check_repair(image, cut);
    EXPECT_EQ(r.status, check_inconsistent);
    EXPECT_FALSE(r.refused.empty()) << mend_lines(r);
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(read_file_bytes(image) == damaged);
  }
}

// z5fs-check takes an image whose header is marked as one holding a change cut short, as a
// mount does: the check counts the size as what a mount mends, --repair mends it (the mark
// stays, for the next start); the same image unmarked is refused.
TEST_F(CheckTest, RepairProgramMendsASizeOnlyOfAMarkedImage) {
  std::string out = tmp.file("out.txt");
  auto run = [&](const std::string& args) {
    std::string command = std::string(Z5FS_CHECK_BINARY) + " " + args + " >" + out + " 2>&1";
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  auto output = [&] {
    std::vector<uint8_t> b = read_file_bytes(out);
    return std::string(b.begin(), b.end());
  };
  auto header = [&] {
    scoped_fd fd(image);
    return header_read(fd.fd);
  };
  // A rename cut after the root's save: /moved names the link, the root's size is the old one.
  with_layers([&](block_handle& h, inode_table& it) {
    std::unique_ptr<directory> root = dir_open(h, it, 0);
    ASSERT_TRUE(root);
    uint32_t was = root->rec->size;
    ASSERT_EQ(dir_add(*root, t.link, "moved"), 1);
    root->rec->size = was;
  });
  std::vector<uint8_t> cut = read_file_bytes(image);
  EXPECT_EQ(run("--repair " + image), 1) << output();
  EXPECT_NE(output().find(image + ": not repaired: 1 inconsistency is damage"),
            std::string::npos)
      << output();
  EXPECT_TRUE(read_file_bytes(image) == cut);

  image_header marked;
  marked.identity = header_new_identity();
  marked.generation = 7;
  marked.marked = true;
  marked.marked_from = 7;
  {
    scoped_fd fd(image);
    ASSERT_EQ(header_write_fd(fd.fd, marked), 0);
  }
  EXPECT_EQ(run(image), 1) << output();
  EXPECT_NE(output().find(image + ": inode 0 (/): directory entry count 4, but the content holds "
                          "only 3 entries\n"),
            std::string::npos)
      << output();
  EXPECT_EQ(run("--repair " + image), 0) << output();
  EXPECT_NE(output().find(image + ": inode 0 (/): size 30, left by a change cut short, made 40 "
                          "(its last entry ends there, within the blocks its chain holds)\n"),
            std::string::npos)
      << output();
  EXPECT_NE(output().find(image + ": 2 mends; clean;"), std::string::npos) << output();
  EXPECT_TRUE(header().header.marked);
  EXPECT_EQ(content_at(image, {"moved"}), content_at(image, {"link"}));
}

// Damage that leaves unknown what the image names is left as it is, with the reason: freeing
// what looks unnamed there could free what a damaged directory or chain still names.
TEST_F(CheckTest, RepairLeavesWhatItCannotMendSafely) {
  struct row {
    const char* name;
    std::function<void()> damage;
    std::string refused;
  };
  const std::vector<row> rows = {
      {"a leak beside a block named but free",
       [&] {
         set_block_bit(image, 100, true);
         set_block_bit(image, t.file_block0, false);
       },
       "1 inconsistency is damage that the repair does not mend"},
      {"a directory cut short hides a name",
       [&] { write_at(image, block_at(t.root_block), le32(2)); },
       "1 inconsistency is damage that the repair does not mend"},
      {"a first bitmap byte of 0xFF over a named block whose bit is clear",
       [&] {
         ASSERT_GT(t.link_addr, 6u);  // its bit lies past the first byte
         write_at(image, uint64_t(group_offset(0)), {0xFF});
         set_block_bit(image, t.link_addr, false);
         ASSERT_FALSE(has_line(check_image(image), "which is free"));
       },
       "group 0: its bitmap's first byte (0xFF) counts the whole group in use, but 1 blocks "
       "named in it have clear bits"},
      {"a header of a newer format",
       [&] {
         scoped_fd fd(image);
         image_header h;
         h.version = header_version_large + 1;
         ASSERT_EQ(header_write_fd(fd.fd, h), 0);
       },
       "1 inconsistency is damage that the repair does not mend"},
  };
  std::vector<uint8_t> clean = read_file_bytes(image);
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    write_file_bytes(image, clean);
    w.damage();
    std::vector<uint8_t> damaged = read_file_bytes(image);
    check_report was = check_image(image);
    ASSERT_EQ(was.status, check_inconsistent);
    repair_report r = check_repair(image);
    EXPECT_EQ(r.status, check_inconsistent);
    EXPECT_NE(r.refused.find(w.refused), std::string::npos) << mend_lines(r);
    EXPECT_TRUE(r.mends.empty()) << mend_lines(r);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.after.problems, was.problems);
    EXPECT_TRUE(read_file_bytes(image) == damaged);
  }
}

TEST_F(CheckTest, RepairOfACleanImageOrOfNoImageWritesNothing) {
  struct stat before {};
  ASSERT_EQ(stat(image.c_str(), &before), 0);
  std::vector<uint8_t> bytes = read_file_bytes(image);
  repair_report r = check_repair(image);
  EXPECT_EQ(r.status, check_clean) << mend_lines(r);
  EXPECT_TRUE(r.mends.empty());
  EXPECT_FALSE(r.changed);
  struct stat after {};
  ASSERT_EQ(stat(image.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(read_file_bytes(image) == bytes);

  write_file_bytes(tmp.file("short.img"), std::vector<uint8_t>(100, 7));
  for (const std::string& p : {tmp.file("missing.img"), tmp.file("short.img"), tmp.path}) {
    SCOPED_TRACE(p);
    repair_report n = check_repair(p);
    EXPECT_EQ(n.status, check_not_image);
    EXPECT_FALSE(n.error.empty());
    EXPECT_FALSE(n.changed);
  }
  EXPECT_TRUE(read_file_bytes(tmp.file("short.img")) == std::vector<uint8_t>(100, 7));
}

// z5fs-check --repair on two images that carry the same leak (image 1 copied over image 2 after
// a cut change): both mended alike, byte for byte; on damage it cannot mend it exits 1 and
// writes nothing; an image another process holds locked (as z5fs does) is refused.
TEST_F(CheckTest, RepairProgram) {
  std::string out = tmp.file("out.txt");
  auto run = [&](const std::string& args) {
    std::string command = std::string(Z5FS_CHECK_BINARY) + " " + args + " >" + out + " 2>&1";
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  auto output = [&] {
    std::vector<uint8_t> b = read_file_bytes(out);
    return std::string(b.begin(), b.end());
  };
  std::vector<uint8_t> clean = read_file_bytes(image);
  std::string other = copy_image();
  for (const std::string& p : {image, other}) {
    for (uint32_t k = 200; k < 259; k++) set_block_bit(p, k, true);
    write_at(p, field_at(t.file, word_nlink), le32(1));
  }
  ASSERT_EQ(run(image + " " + other), 1);
  EXPECT_EQ(run("--repair " + image + " " + other), 0) << output();
  for (const std::string& p : {image, other}) {
    EXPECT_NE(output().find(p + ": blocks 200-258 were in use, but nothing named them: freed\n"),
              std::string::npos)
        << output();
    EXPECT_NE(output().find(p + ": inode " + std::to_string(t.file) +
                            " (/sub/file): link count 1 made 2\n"),
              std::string::npos)
        << output();
    EXPECT_NE(output().find(p + ": 2 mends; clean; inodes 4 in use"), std::string::npos)
        << output();
  }
  EXPECT_NE(output().find("same bytes\n"), std::string::npos) << output();
  EXPECT_TRUE(read_file_bytes(image) == read_file_bytes(other));
  EXPECT_TRUE(read_file_bytes(image) == clean);
  EXPECT_EQ(run(image + " " + other), 0) << output();

  // Nothing left to mend: exit 0, nothing written.
  EXPECT_EQ(run("--repair " + image), 0) << output();
  EXPECT_NE(output().find(image + ": nothing mended; clean;"), std::string::npos) << output();

  // Damage it does not mend: each problem left as it is, exit 1.
  set_block_bit(other, t.file_block0, false);
  std::vector<uint8_t> damaged = read_file_bytes(other);
  EXPECT_EQ(run(other + " --repair"), 1) << output();
  EXPECT_NE(output().find(other + ": not repaired: 1 inconsistency is damage"), std::string::npos)
      << output();
  EXPECT_NE(output().find(other + ": left as it is: inode " + std::to_string(t.file)),
            std::string::npos)
      << output();
  EXPECT_TRUE(read_file_bytes(other) == damaged);

  // Held by another process (z5fs holds flock(LOCK_EX) on each image it serves): refused,
  // naming the file, with neither image written.
  write_file_bytes(other, clean);
  set_block_bit(image, 300, true);
  set_block_bit(other, 300, true);
  std::vector<uint8_t> leaked = read_file_bytes(image);
  {
    scoped_fd held(other);
    ASSERT_EQ(flock(held.fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(run("--repair " + image + " " + other), 1) << output();
    EXPECT_NE(output().find("z5fs-check: " + other + " is in use by a running z5fs"),
              std::string::npos)
        << output();
    EXPECT_TRUE(read_file_bytes(image) == leaked);
    EXPECT_TRUE(read_file_bytes(other) == leaked);
  }
  EXPECT_EQ(run("--repair " + image + " " + image), 1) << output();
  EXPECT_NE(output().find("are the same file"), std::string::npos) << output();
  EXPECT_EQ(run("--repair " + tmp.file("missing.img")), 1) << output();
  EXPECT_NE(output().find("missing.img: cannot be opened for the repair"), std::string::npos)
      << output();
  EXPECT_EQ(run("--repair"), 2) << output();
  EXPECT_EQ(run("--repair " + image + " " + other + " " + image), 2) << output();
  EXPECT_TRUE(read_file_bytes(image) == leaked);
  EXPECT_EQ(run("--help"), 0);
  EXPECT_NE(output().find("--repair IMAGE [IMAGE2]"), std::string::npos) << output();
}

}  // namespace
