// Path splitting and resolution over a small tree, damaged directories on the way included.
#include "resolv/resolv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block/block.h"
#include "dir/dir.h"
#include "file/file.h"
#include "inode/inode.h"
#include "support/fixtures.h"
#include "support/image.h"

namespace {

using bytes = std::vector<uint8_t>;

// The rows fix the rule: drop the first character, then split the rest at each slash and keep
// empty parts. So "/" leaves an empty rest, which is one empty part, while "" has no character to
// drop and gives no parts at all.
TEST(PathSplit, Components) {
  struct row {
    const char* path;
    std::vector<std::string> parts;
  } rows[] = {
      {"/a/b/c", {"a", "b", "c"}}, {"/a//b", {"a", "", "b"}}, {"/a/", {"a", ""}},
      {"/", {""}},                 {"", {}},                  {"//", {"", ""}},
      {"xa/b", {"a", "b"}},  // the first character counts as a separator whatever it is
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(path_split(r.path), r.parts);
  }
}

// A replica on a fresh image file holding:
//   /f          regular file          /d/x        regular file
//   /d          directory             /d/s        empty directory
//   /l          symbolic link         /d/bad      directory with damaged content
//   /g          entry naming a free inode
//   /far, /neg  entries naming 300 and -2
//   /e          directory with damaged content
//   /dup        directory whose content names x twice, first x, then f
class ResolvTest : public testing::Test {
 protected:
  // Works in three steps whose order matters: allocate the inodes, enter them in directories, then
  // damage some. enter() has to open a directory before it can add to it, so e and bad get their
  // entries while they are still sound.
  void SetUp() override {
    fd = open(tmp.file("image").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_TRUE(bring_up_replica(fd, t, h));

    // The modes are in hexadecimal: 0x81A4 is octal 100644, a regular file, and 0xA1FF is octal
    // 120777, a symbolic link.
    f = make_inode(0x81A4);
    l = make_inode(0xA1FF);
    x = make_inode(0x81A4);
    d = make_dir();
    s = make_dir();
    e = make_dir();
    bad = make_dir();
    dup = make_dir();
    // dir_add takes the numbers 200, 300 and -2 as they are, which is how names that lead to no
    // usable inode get into the root.
    enter(0, {{"f", f}, {"d", d}, {"l", l}, {"g", 200}, {"far", 300}, {"neg", -2}, {"e", e},
              {"dup", dup}});
    enter(d, {{"x", x}, {"s", s}, {"bad", bad}});
    enter(e, {{"x", x}});
    enter(bad, {{"x", x}});
    // Directory content is a four-byte count, low byte first, then for each entry a four-byte
    // inode number and the name with its ending zero. Here that is 4 + 6 + 6 = 16 bytes. One byte
    // is filled in for each number, so x and f must stay below 256.
    bytes twice{2, 0, 0, 0, uint8_t(x), 0, 0, 0, 'x', 0, uint8_t(f), 0, 0, 0, 'x', 0};
    set_content(dup, twice);
    set_content(e, {1, 0, 0, 0, uint8_t(x), 0, 0, 0, 'x'});  // name runs past the content
    inode_get(*t, bad)->size = 600;                         // more than the chain holds
  }
  // The block handle and the inode table go before the descriptor they were brought up on is
  // closed.
  void TearDown() override {
    h.reset();
    t.reset();
    if (fd >= 0) close(fd);
  }

  // Gives the inode a content chain of its own, so that set_content() has a place to write. Number
  // 0 is the root, hence a new inode must be above it. A failure is recorded and gives -1, and
  // SetUp carries on.
  int32_t make_inode(uint32_t mode) {
    int32_t n = inode_alloc(*t);
    EXPECT_GT(n, 0);
    if (n <= 0) return -1;
    std::unique_ptr<file_ref> c = file_alloc(*h);
    EXPECT_NE(c, nullptr);
    inode_rec* rec = inode_get(*t, n);
    rec->mode = mode;
    rec->nlink = 1;
    rec->faddrblck = c ? uint32_t(c->faddrblck) : 0;
    return n;
  }
  // Keeps just the inode number; the directory object ends here, and enter() opens the directory
  // again by number.
  int32_t make_dir() {
    std::unique_ptr<directory> dd = dir_create(*h, *t);
    EXPECT_NE(dd, nullptr);
    return dd ? dd->inodenb : -1;
  }
  struct named {
    const char* name;
    int32_t n;
  };
  // Stops at the first entry that is refused, since 1 is the answer of dir_add that counts as
  // success.
  void enter(int32_t dirnb, std::vector<named> entries) {
    std::unique_ptr<directory> dd = dir_open(*h, *t, dirnb);
    ASSERT_NE(dd, nullptr);
    for (const named& en : entries) ASSERT_EQ(dir_add(*dd, en.n, en.name), 1);
  }
  // Goes around the directory code to store raw bytes. The truncation cuts off what a longer
  // earlier content would leave behind. c is a local copy, so the new size has to be put into the
  // inode record by hand.
  void set_content(int32_t n, const bytes& b) {
    inode_rec* rec = inode_get(*t, n);
    ASSERT_NE(rec, nullptr);
    file_ref c{rec->faddrblck, rec->size};
    ASSERT_EQ(file_write(*h, c, 0, uint32_t(b.size()), b.data()), int64_t(b.size()));
    ASSERT_EQ(file_truncate(*h, c, int64_t(b.size())), 1);
    rec->size = uint32_t(b.size());
  }
  int32_t resolve(const char* path) { return resolv(*h, *t, path); }

  temp_dir tmp;
  int fd = -1;
  std::unique_ptr<inode_table> t;
  std::unique_ptr<block_handle> h;
  int32_t f = -1, l = -1, x = -1, d = -1, s = -1, e = -1, bad = -1, dup = -1;
};

// A regular file with anything after it gives resolv_file, even when the rest is an empty part as
// in "/f/". A directory is searched for the empty name instead, finds none and gives resolv_none.
// Links are not followed, so "/l/x" is resolv_none too. A damaged directory is reported even as
// the last part of the path.
TEST_F(ResolvTest, Paths) {
  struct row {
    const char* path;
    int32_t want;
  } rows[] = {
      {"/", 0},
      {"", 0},
      {"/f", f},
      {"/f/x", resolv_file},
      {"/f/nothing", resolv_file},
      {"/f/", resolv_file},
      {"/f//x", resolv_file},
      {"/d", d},
      {"/d/", resolv_none},
      {"/d//x", resolv_none},
      {"/d/x", x},
      {"/d/x/y", resolv_file},
      {"/d/s", s},
      {"/d/s/", resolv_none},
      {"/d/nothing", resolv_none},
      {"/nothing", resolv_none},
      {"/nothing/x", resolv_none},
      {"//", resolv_none},
      {"//d", resolv_none},
      {"/l", l},
      {"/l/x", resolv_none},
      {"/l/", resolv_none},
      {"/g", resolv_none},
      {"/g/x", resolv_none},
      {"/far", resolv_none},
      {"/neg", resolv_none},  // a stored -2 is not the regular-file answer
      {"/neg/x", resolv_none},
      {"/dup/x", x},  // the first entry in stored order
      {"/e", resolv_damaged},
      {"/e/x", resolv_damaged},
      {"/d/bad", resolv_damaged},
      {"/d/bad/x", resolv_damaged},
  };
  bytes before = read_file_bytes(tmp.file("image"));
  // One capture spans all rows: damage below the root is answered by the return value alone,
  // without the message that a bad root causes.
  testing::internal::CaptureStderr();
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(resolve(r.path), r.want);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file_bytes(tmp.file("image")), before);  // resolution writes nothing
}

// A component longer than name_max that no entry holds is too long, not absent; one an entry
// holds (an image from before the limit) resolves as any other, and what stands in the way
// before it answers first.
TEST_F(ResolvTest, LongComponents) {
  const std::string held(300, 'h'), freed(300, 'g'), absent(name_max + 1, 'a'),
      longest(name_max, 'a');
  enter(d, {{held.c_str(), x}});
  enter(0, {{freed.c_str(), 200}});
  struct row {
    std::string path;
    int32_t want;
  } rows[] = {
      {"/d/" + held, x},
      {"/d/" + held + "/y", resolv_file},
      {"/" + freed, resolv_none},  // held, but naming a free inode
      {"/d/" + absent, resolv_too_long},
      {"/" + absent + "/x", resolv_too_long},
      {"/d/" + absent + "/", resolv_too_long},
      {"/d/" + longest, resolv_none},
      {"/" + longest + "/x", resolv_none},
      {"/f/" + absent, resolv_file},
      {"/l/" + absent, resolv_none},
      {"/e/" + absent, resolv_damaged},
      {"/nothing/" + absent, resolv_none},  // the walk stops at the first absent name
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path.substr(0, 12) + "... (" + std::to_string(r.path.size()) + " bytes)");
    EXPECT_EQ(resolve(r.path.c_str()), r.want);
  }
}

// The root's own path has no named part to look up, so it gives 0 whatever state the root is in. A
// path such as "/a" has to load the root and fails. Each row spoils a new image, so one kind of
// damage cannot hide another.
TEST_F(ResolvTest, RootThatCannotBeLoaded) {
  // A size of 3 cuts into the four-byte count at the start of a directory's content.
  struct row {
    const char* what;
    void (*spoil)(inode_table&);
  } rows[] = {
      {"damaged content", [](inode_table& it) { inode_get(it, 0)->size = 3; }},
      {"not a directory", [](inode_table& it) { inode_get(it, 0)->mode = 0x81A4; }},
      {"not in use", [](inode_table& it) { inode_free(it, 0); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir other;
    int ofd = open(other.file("image").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(ofd, 0);
    {
      // The inner block ends the handle first and then the table, both before the descriptor is
      // closed.
      std::unique_ptr<inode_table> ot;
      std::unique_ptr<block_handle> oh;
      ASSERT_TRUE(bring_up_replica(ofd, ot, oh));
      r.spoil(*ot);
      testing::internal::CaptureStderr();
      EXPECT_EQ(resolv(*oh, *ot, "/"), 0);  // answered without reading
      EXPECT_EQ(resolv(*oh, *ot, ""), 0);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      // Reading a capture also ends it, so the failing lookup needs a new one. The text must match
      // exactly: printed once, with no newline.
      testing::internal::CaptureStderr();
      EXPECT_EQ(resolv(*oh, *ot, "/a"), resolv_damaged);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "resolv: Can't find root directory !");
    }
    close(ofd);
  }
}

}  // namespace
