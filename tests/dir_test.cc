// Directory content format, entry changes, damaged content and the root directory stage.
#include "dir/dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block/block.h"
#include "coding/coding.h"
#include "file/file.h"
#include "inode/inode.h"
#include "support/fixtures.h"
#include "support/image.h"

namespace {

using bytes = std::vector<uint8_t>;

// One replica on a fresh image file: inode table and block store, root not yet made.
struct image {
  // Stays -1 when open fails, which tells the destructor that there is nothing to close.
  int fd = -1;
  std::unique_ptr<inode_table> t;
  std::unique_ptr<block_handle> h;

  // A failure leaves t and h null, so a test has to look at ok() before using them. An existing
  // file keeps its content, because O_TRUNC is not given; this lets a test bring up the same image
  // twice.
  explicit image(const std::string& path, mode_t bits = 0644) {
    fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    // The mode given to open is subject to the umask and is ignored for an existing file, so the
    // wanted bits are set explicitly.
    if (fd < 0 || fchmod(fd, bits) != 0) return;
    // A fatal gtest assertion cannot be used in a constructor, so this one records the failure and
    // goes on.
    EXPECT_TRUE(bring_up_storage(fd, t, h));
  }
  // The destructor body runs before the members are destroyed. Without the two resets the
  // descriptor would be closed while the block store and the inode table still exist.
  ~image() {
    h.reset();
    t.reset();
    if (fd >= 0) close(fd);
  }
  bool ok() const { return t && h; }
};

// The content of inode n as the file module reads it.
bytes content_of(image& im, int32_t n) {
  inode_rec* rec = inode_get(*im.t, n);
  // An inode that is not in use gives the same empty result as one without content.
  if (!rec) return {};
  bytes out(rec->size);
  file_ref f{rec->faddrblck, rec->size};
  // The buffer is cut to the count actually read, so a short read shows as a shorter content in
  // the comparisons.
  out.resize(file_read(*im.h, f, 0, rec->size, out.data()));
  return out;
}

// Writes raw content into inode n's chain and makes it the whole content.
void set_content(image& im, int32_t n, const bytes& b) {
  inode_rec* rec = inode_get(*im.t, n);
  ASSERT_NE(rec, nullptr);
  file_ref f{rec->faddrblck, rec->size};
  // An empty content has no bytes to write and is made by the truncation alone.
  if (!b.empty()) {
    ASSERT_EQ(file_write(*im.h, f, 0, uint32_t(b.size()), b.data()), int64_t(b.size()));
  }
  ASSERT_EQ(file_truncate(*im.h, f, int64_t(b.size())), 1);
  // The file calls work on f, so the record's size is set here; otherwise a reader would still use
  // the old length.
  rec->size = uint32_t(b.size());
}

// Stored order and repeated names are kept, so the result can be compared with an exact list.
std::vector<std::string> names_of(const directory& d) {
  std::vector<std::string> out;
  for (const dir_entry& e : d.entries) out.push_back(e.name);
  return out;
}

// Sets entry i (0..63) of address block a.
void set_addr_entry(image& im, uint32_t a, uint32_t i, uint64_t v) {
  uint8_t* p = block_get(*im.h->store, a);
  ASSERT_NE(p, nullptr);
  // The value goes straight into the store's block, at byte 8 * i: entry 1 lies at bytes 8 to 15.
  // The file module is not told, which is how the tests make a chain name a block that is free.
  std::memcpy(p + 8 * i, &v, 8);
}

constexpr uint32_t free_block = 4000;  // a block of group 0 that a small image never hands out

class DirTest : public testing::Test {
 protected:
  // The clock is read before and after the root is made, so its times must lie between the two
  // values even if a second passes in between.
  void SetUp() override {
    before = uint32_t(time(nullptr));
    im = std::make_unique<image>(tmp.file("image"));
    ASSERT_TRUE(im->ok());
    ASSERT_EQ(dir_root_init(*im->h, *im->t, &made), 1);
    after = uint32_t(time(nullptr));
  }

  // A new empty directory, not entered anywhere.
  std::unique_ptr<directory> fresh_dir() {
    std::unique_ptr<directory> d = dir_create(*im->h, *im->t);
    EXPECT_NE(d, nullptr);
    return d;
  }
  // Gives a second directory object read from the stored content, which shows what was really
  // saved and not what the first object holds in memory.
  std::unique_ptr<directory> reopen(int32_t n, dir_status* why = nullptr) {
    return dir_open(*im->h, *im->t, n, why);
  }

  // Declared before im and so destroyed after it: the image is closed before its temporary
  // directory goes.
  temp_dir tmp;
  std::unique_ptr<image> im;
  bool made = false;
  uint32_t before = 0, after = 0;
};

TEST_F(DirTest, NewImageGetsRootDirectory) {
  EXPECT_TRUE(made);
  inode_rec* root = inode_get(*im->t, 0);
  ASSERT_NE(root, nullptr);
  // 0x4000 is the directory type and 0x1ED is 0755.
  EXPECT_EQ(root->mode, 0x41EDu);
  EXPECT_EQ(root->nlink, 2u);
  // An empty directory holds just its four-byte entry count, which is zero.
  EXPECT_EQ(root->size, 4u);
  EXPECT_EQ(root->uid, uint32_t(getuid()));
  EXPECT_EQ(root->gid, uint32_t(getgid()));
  EXPECT_GE(root->atime, before);
  EXPECT_LE(root->atime, after);
  EXPECT_EQ(root->mtime, root->atime);
  EXPECT_EQ(root->ctime, root->atime);
  EXPECT_EQ(root->faddrblck, 1u);
  EXPECT_EQ(content_of(*im, 0), bytes(4, 0));

  // The content lies in block 2, at image offset 10784: an added entry shows up there.
  std::unique_ptr<directory> d = reopen(0);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dir_add(*d, 1, "a"), 1);
  bytes image_bytes = read_file_bytes(tmp.file("image"));
  // The ten bytes are the count (4), the inode number (4), the letter and its terminating zero.
  // The image is still open here, so the entry has to be visible in the file as soon as dir_add
  // returns.
  ASSERT_GE(image_bytes.size(), 10794u);
  EXPECT_EQ(bytes(image_bytes.begin() + 10784, image_bytes.begin() + 10794),
            (bytes{1, 0, 0, 0, 1, 0, 0, 0, 'a', 0}));
}

// A new root is 0755 whatever the image file's bits, so that every user may enter the mount.
TEST_F(DirTest, NewRootIsOpenToEveryUserWhateverTheImageFileBits) {
  struct row {
    mode_t bits;
    uint32_t mode;
  } rows[] = {{0644, 0x41ED}, {0600, 0x41ED}, {04755, 0x41ED}, {0, 0x41ED}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.bits);
    // The number is written in decimal, so 0644 gives "bits420"; each row gets a file of its own
    // and starts without a root.
    std::string path = tmp.file("bits" + std::to_string(r.bits));
    image other(path, r.bits);
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(dir_root_init(*other.h, *other.t), 1);
    ASSERT_TRUE(inode_isused(*other.t, 0));
    EXPECT_EQ(inode_get(*other.t, 0)->mode, r.mode);
  }
}

// The fields are given values that a new root would not have (0x41C0 is a directory with 0700), so
// a second initialisation that rewrote one of them would show.
TEST_F(DirTest, ExistingRootIsLeftAlone) {
  inode_rec* root = inode_get(*im->t, 0);
  root->mode = 0x41C0;
  root->atime = root->mtime = root->ctime = 5;
  root->uid = root->gid = 77;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dir_root_init(*im->h, *im->t, &made), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // SetUp left this true, so false proves that the call stored its result.
  EXPECT_FALSE(made);
  EXPECT_EQ(root->mode, 0x41C0u);
  // Three fields of 5 each.
  EXPECT_EQ(root->atime + root->mtime + root->ctime, 15u);
  EXPECT_EQ(root->uid, 77u);
  EXPECT_EQ(root->gid, 77u);
}

TEST_F(DirTest, RootThatIsARegularFileFails) {
  image other(tmp.file("regular"));
  ASSERT_TRUE(other.ok());
  // The first inode of a fresh table is number 0, the place of the root, which here becomes a
  // regular file (0x81A4 is a regular file with 0644).
  ASSERT_EQ(inode_alloc(*other.t), 0);
  inode_get(*other.t, 0)->mode = 0x81A4;
  // Starts true so that the failing call has to clear it.
  bool other_made = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dir_root_init(*other.h, *other.t, &other_made), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "dir: there is no root directory\n"
            "dir: this is not a Z5 file system or file system is corrupted\n");
  EXPECT_FALSE(other_made);
  // The inode found in the root's place is not converted or overwritten.
  EXPECT_EQ(inode_get(*other.t, 0)->mode, 0x81A4u);
}

TEST_F(DirTest, CreatedDirectoryIsEmptyAndUnowned) {
  std::unique_ptr<directory> d = fresh_dir();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->inodenb, 1);
  EXPECT_EQ(d->rec, inode_get(*im->t, 1));
  EXPECT_EQ(d->nb_entries, 0);
  const inode_rec& r = *d->rec;
  // The type bits alone: permissions, owner and times are still zero after dir_create.
  EXPECT_EQ(r.mode, 0x4000u);
  EXPECT_EQ(r.nlink, 2u);
  EXPECT_EQ(r.size, 4u);
  EXPECT_EQ(r.uid + r.gid + r.atime + r.mtime + r.ctime, 0u);
  EXPECT_NE(r.faddrblck, 0u);
  EXPECT_EQ(content_of(*im, 1), bytes(4, 0));
}

TEST_F(DirTest, FormatIsByteForByte) {
  std::unique_ptr<directory> d = fresh_dir();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dir_add(*d, 1, "a"), 1);
  ASSERT_EQ(dir_add(*d, 7, "bc"), 1);
  // Count 2, then per entry a little-endian inode number, the name and a zero: 4 + (4 + 1 + 1) +
  // (4 + 2 + 1) = 17 bytes.
  const bytes expected{2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 7, 0, 0, 0, 'b', 'c', 0};
  EXPECT_EQ(content_of(*im, d->inodenb), expected);
  EXPECT_EQ(d->rec->size, 17u);
  EXPECT_EQ(dir_find(*d, "bc"), 7);
  EXPECT_EQ(dir_find(*d, "a"), 1);
  // The beginning of a stored name is no match, and the check of "B" below shows that case counts.
  EXPECT_EQ(dir_find(*d, "b"), -1);
  EXPECT_EQ(dir_has(*d, "bc"), 1);
  EXPECT_EQ(dir_has(*d, "B"), 0);

  bytes packed;
  ASSERT_TRUE(dir_pack(*d, packed));
  EXPECT_EQ(packed, expected);

  std::unique_ptr<directory> again = reopen(d->inodenb);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->nb_entries, 2);
  EXPECT_EQ(names_of(*again), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(dir_find(*again, "bc"), 7);
}

// The two refusals differ in their result: -1 for a name already present, whose inode number stays
// as it was, and 0 for a name that cannot be stored.
TEST_F(DirTest, AddingPresentOrUnstorableNameChangesNothing) {
  std::unique_ptr<directory> d = fresh_dir();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dir_add(*d, 1, "a"), 1);
  ASSERT_EQ(dir_add(*d, 7, "bc"), 1);
  bytes was = content_of(*im, d->inodenb);
  EXPECT_EQ(dir_add(*d, 9, "a"), -1);
  EXPECT_EQ(content_of(*im, d->inodenb), was);
  EXPECT_EQ(d->rec->size, 17u);
  EXPECT_EQ(d->nb_entries, 2);
  EXPECT_EQ(dir_find(*d, "a"), 1);
  // Names that cannot be stored are refused the same way: nothing written.
  EXPECT_EQ(dir_add(*d, 9, ""), 0);
  // The length is given because a plain literal would end at the zero. Stored, such a name would
  // end there too, and the rest would be read as the next entry.
  EXPECT_EQ(dir_add(*d, 9, std::string_view("x\0y", 3)), 0);
  EXPECT_EQ(content_of(*im, d->inodenb), was);
  EXPECT_EQ(d->nb_entries, 2);
}

TEST_F(DirTest, RemoveKeepsOrderOfTheRest) {
  struct row {
    const char* name;
    std::vector<std::string> left;
  } rows[] = {{"x", {"y", "z"}}, {"y", {"x", "z"}}, {"z", {"x", "y"}}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<directory> d = fresh_dir();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dir_add(*d, 3, "x"), 1);
    ASSERT_EQ(dir_add(*d, 4, "y"), 1);
    ASSERT_EQ(dir_add(*d, 5, "z"), 1);
    EXPECT_EQ(dir_remove(*d, r.name), 1);
    EXPECT_EQ(d->nb_entries, 2);
    EXPECT_EQ(names_of(*d), r.left);
    // Two one-letter names remain: 4 + 2 * (4 + 1 + 1) = 16.
    EXPECT_EQ(d->rec->size, 16u);
    std::unique_ptr<directory> again = reopen(d->inodenb);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(names_of(*again), r.left);
    EXPECT_EQ(dir_find(*again, r.name), -1);
    // The names x, y and z got the numbers 3, 4 and 5, so the expected number follows from the
    // letter: 'z' - 'x' + 3 = 5.
    EXPECT_EQ(dir_find(*again, r.left[1]), r.left[1][0] - 'x' + 3);
  }
}

TEST_F(DirTest, RemovingEveryEntryGivesEmptyContent) {
  std::unique_ptr<directory> d = fresh_dir();
  ASSERT_NE(d, nullptr);
  // 4 + 4 + 700 + 1 = 709 bytes, more than one block of 512.
  ASSERT_EQ(dir_add(*d, 3, std::string(700, 'x')), 1);  // content spans two blocks
  ASSERT_EQ(dir_add(*d, 4, "y"), 1);
  ASSERT_EQ(dir_remove(*d, "y"), 1);
  ASSERT_EQ(dir_remove(*d, std::string(700, 'x')), 1);
  EXPECT_EQ(d->nb_entries, 0);
  EXPECT_EQ(d->rec->size, 4u);
  EXPECT_EQ(content_of(*im, d->inodenb), bytes(4, 0));
  // The block past the new end went back to the store.
  file_ref f{d->rec->faddrblck, 1024};
  // The reference claims 1024 bytes so that offset 512 lies inside it even though the directory's
  // size is now 4; 0 means that no block is there.
  EXPECT_EQ(get_blocknmbrbyoffset(*im->h, f, 512), 0u);
}

TEST_F(DirTest, RemovingAbsentNameLeavesContent) {
  std::unique_ptr<directory> d = fresh_dir();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dir_add(*d, 1, "a"), 1);
  ASSERT_EQ(dir_add(*d, 7, "bc"), 1);
  bytes was = content_of(*im, d->inodenb);
  // Removing a name that is not there counts as success and writes nothing. "b" is chosen because
  // it begins "bc".
  EXPECT_EQ(dir_remove(*d, "b"), 1);
  EXPECT_EQ(content_of(*im, d->inodenb), was);
  EXPECT_EQ(d->nb_entries, 2);
}

TEST_F(DirTest, OpenTellsWhyNot) {
  int32_t file = inode_alloc(*im->t);
  ASSERT_GT(file, 0);
  inode_get(*im->t, file)->mode = 0x81A4;
  struct row {
    int32_t n;
    dir_status why;
  } rows[] = {{file, dir_status::not_dir}, {200, dir_status::not_used},
              {-1, dir_status::not_used}, {256, dir_status::not_used}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.n);
    // Starts as the one value a failure must not leave behind; the successful open below starts
    // from nomem for the same reason.
    dir_status why = dir_status::ok;
    EXPECT_EQ(reopen(r.n, &why), nullptr);
    EXPECT_EQ(why, r.why);
  }
  dir_status why = dir_status::nomem;
  EXPECT_NE(reopen(0, &why), nullptr);
  EXPECT_EQ(why, dir_status::ok);
}

// Lookups keep a directory's content between calls.  Whatever changes that content behind
// them is seen by the next lookup: every row renames entry "a" to "b" in place (the same size,
// so only the kept content's stamps can tell), after a lookup that kept it.
TEST_F(DirTest, KeptContentNeverOutlivesAChange) {
  std::string path = tmp.file("image");
  // The byte offset in the image file of the name "a" in a content [1, {5, "a"}].
  auto name_offset = [&]() -> off_t {
    bytes file(size_t(lseek(im->fd, 0, SEEK_END)));
    EXPECT_EQ(pread(im->fd, file.data(), file.size(), 0), ssize_t(file.size()));
    const uint8_t pattern[] = {1, 0, 0, 0, 5, 0, 0, 0, 'a', 0};
    // The first match is the current row's directory, since every earlier row has already turned
    // its "a" into "b".
    auto at = std::search(file.begin(), file.end(), std::begin(pattern), std::end(pattern));
    EXPECT_NE(at, file.end());
    // The name follows the four-byte count and the four-byte inode number.
    return off_t(at - file.begin()) + 8;
  };
  // Another program's write of "b" over "a", through a descriptor of its own.
  auto outside_write = [&] {
    // A write through this descriptor does not pass through the store or the table, so they learn
    // of it only from the refresh, reload or new bring-up that follows.
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, "b", 1, name_offset()), 1);
    close(fd);
  };
  struct row {
    const char* what;
    std::function<void(int32_t n)> change;
  } rows[] = {
      {"a save through another open of the directory",
       [&](int32_t n) {
         std::unique_ptr<directory> d = reopen(n);
         ASSERT_NE(d, nullptr);
         // Removing and adding again brings the size from 10 to 4 and back to 10, so the size
         // cannot give the change away.
         ASSERT_EQ(dir_remove(*d, "a"), 1);
         ASSERT_EQ(dir_add(*d, 5, "b"), 1);
       }},
      {"a write into the directory's block by the store (a chain sharing it)",
       [&](int32_t) { ASSERT_EQ(image_write(*im->h->store, "b", 1, name_offset()), 1); }},
      {"another program's write, the store refreshed",
       [&](int32_t) {
         outside_write();
         ASSERT_EQ(block_refresh(*im->h->store), 1);
       }},
      {"another program's write, the table read afresh",
       [&](int32_t) {
         outside_write();
         ASSERT_EQ(inode_reload(*im->t), 1);
       }},
      {"another program's write, the image brought up again",
       [&](int32_t) {
         outside_write();
         // The old image is closed first; assigning the new one directly would open the file a
         // second time while the old table and store are still alive.
         im.reset();
         im = std::make_unique<image>(path);
         ASSERT_TRUE(im->ok());
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::unique_ptr<directory> d = fresh_dir();
    ASSERT_NE(d, nullptr);
    // The number is copied because d is given away by dir_close below. No directory object may
    // stay open across the change, as the last row destroys the store and table it points to.
    int32_t n = d->inodenb;
    ASSERT_EQ(dir_add(*d, 5, "a"), 1);
    dir_close(std::move(d));
    // The new directory's inode has to be in the file before a row reads the table afresh or
    // brings the image up again; otherwise the directory could be missing afterwards.
    ASSERT_EQ(inode_sync(*im->t), 1);
    dir_status why = dir_status::nomem;
    // This lookup makes the content kept; without it the lookups after the change would read the
    // image anyway and prove nothing.
    ASSERT_EQ(dir_lookup(*im->h, *im->t, n, "a", &why), 5);
    ASSERT_EQ(dir_lookup(*im->h, *im->t, n, "b", &why), -1);
    r.change(n);
    // A fatal assertion inside a lambda ends just that lambda, so the test has to be stopped here.
    if (HasFatalFailure()) return;
    EXPECT_EQ(dir_lookup(*im->h, *im->t, n, "a", &why), -1);
    EXPECT_EQ(dir_lookup(*im->h, *im->t, n, "b", &why), 5);
    EXPECT_EQ(why, dir_status::ok);
    // A full open confirms that the stored content really changed, apart from what the lookups
    // say.
    std::unique_ptr<directory> again = reopen(n);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(names_of(*again), std::vector<std::string>{"b"});
  }
}

// A lookup that reads the content and one that finds it kept answer alike: every name of a
// large directory, names that only share a beginning or an end with one, the empty name, and
// the first of a name borne twice.
TEST_F(DirTest, KeptContentFindsWhatTheContentHolds) {
  std::unique_ptr<directory> d = fresh_dir();
  ASSERT_NE(d, nullptr);
  const int32_t n = d->inodenb;
  bytes content(4, 0);
  std::vector<std::pair<std::string, int32_t>> present;
  // Appends a raw entry, so that a name can be stored twice, which dir_add refuses.
  auto put = [&](const std::string& name, int32_t ino) {
    for (int k = 0; k < 4; k++) content.push_back(uint8_t(uint32_t(ino) >> (8 * k)));
    content.insert(content.end(), name.begin(), name.end());
    content.push_back(0);
    content[0]++;  // fewer than 256 entries
  };
  for (int i = 0; i < 200; i++) {
    // Multiples of 3 get the long shared beginning, 67 of the 200 names; the others are short,
    // such as "f1" and "f10".
    std::string name = i % 3 ? "f" + std::to_string(i) : "dir-entry-" + std::to_string(i);
    put(name, 1000 + i);
    present.push_back({name, 1000 + i});
  }
  // "f7" was stored before with 1007, which is the number the lookups expect; 77 must not come
  // back.
  put("f7", 77);  // borne twice: the first entry is the one found
  set_content(*im, n, content);
  ASSERT_EQ(inode_sync(*im->t), 1);
  // "f10x" and "xf10" extend the stored "f10" at either end, and "-0" is the end of "dir-entry-0".
  std::vector<std::string> absent = {"", "f1000", "f10x", "xf10", "f-1", "-0", std::string(300, 'f')};
  for (size_t len = 1; len <= std::string("dir-entry-").size(); len++)
    absent.push_back(std::string("dir-entry-").substr(0, len));  // the beginning of 67 names
  // The content has just been replaced, so the first pass has to start by reading it; the second
  // asks the same questions when it is already kept.
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass ? "kept" : "read");
    dir_status why = dir_status::nomem;
    for (const auto& [name, ino] : present) EXPECT_EQ(dir_lookup(*im->h, *im->t, n, name, &why), ino) << name;
    EXPECT_EQ(why, dir_status::ok);
    for (const std::string& name : absent) EXPECT_EQ(dir_lookup(*im->h, *im->t, n, name, &why), -1) << name;
    // A name borne twice does not make the content damaged.
    EXPECT_EQ(dir_check(*im->h, *im->t, n), dir_status::ok);
  }
}

// Each content breaks one rule of the format and is tried twice: through dir_open, from the image,
// and through dir_unpack, straight from memory. A count of 0x7fffffff with a single entry behind
// it has to be refused like a count of 2.
TEST_F(DirTest, DamagedContentIsRefused) {
  struct row {
    const char* what;
    bytes content;
  } rows[] = {
      {"empty", {}},
      {"shorter than the count", {0, 0, 0}},
      {"negative count", {0xff, 0xff, 0xff, 0xff}},
      {"huge count", {0xff, 0xff, 0xff, 0x7f, 1, 0, 0, 0, 'a', 0}},
      {"count past content", {2, 0, 0, 0, 1, 0, 0, 0, 'a', 0}},
      {"inode number cut", {1, 0, 0, 0, 1, 0}},
      {"unterminated name", {1, 0, 0, 0, 1, 0, 0, 0, 'a', 'b'}},
      {"empty name", {1, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"name dot", {1, 0, 0, 0, 1, 0, 0, 0, '.', 0}},
      {"name dot dot", {1, 0, 0, 0, 1, 0, 0, 0, '.', '.', 0}},
      {"name with separator", {1, 0, 0, 0, 1, 0, 0, 0, 'a', '/', 'b', 0}},
      {"bytes after the last entry", {1, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::unique_ptr<directory> d = fresh_dir();
    ASSERT_NE(d, nullptr);
    set_content(*im, d->inodenb, r.content);
    // Starts as ok so that the refusal has to set it.
    dir_status why = dir_status::ok;
    EXPECT_EQ(reopen(d->inodenb, &why), nullptr);
    EXPECT_EQ(why, dir_status::damaged);

    directory scratch{im->h.get(), im->t.get(), d->inodenb, d->rec, 0, {}};
    bool damaged = false;
    EXPECT_EQ(dir_unpack(scratch, r.content.data(), uint32_t(r.content.size()), &damaged), 0);
    EXPECT_TRUE(damaged);
    EXPECT_EQ(scratch.nb_entries, 0);
    // Nothing of a refused content is handed out, even when entries before the bad place were
    // good: in the last row "a" is complete and one extra byte follows.
    EXPECT_TRUE(scratch.entries.empty());
  }
}

// The reader's scan and the checker's entry primitives give one verdict: random contents made
// of entries with awkward names (".a", "...", "a/", empty, unended), cut at random lengths.
TEST_F(DirTest, ReaderAndCheckerAgreeOnEveryContent) {
  const std::vector<std::string> names = {"a", ".", "..", ".a", "...", "a.", "a/b", "/", "",
                                          "xyz", std::string(300, 'n')};
  // A fixed seed makes every run produce the same contents, so the round number in a failure
  // message is enough to find the case again.
  uint32_t seed = 12345;
  // The lowest bits of such a generator repeat after a few steps, so bits 8 to 23 are used.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
  // Counted so that the test cannot pass with a generator that yields one kind of content alone.
  int damaged_seen = 0, clean_seen = 0;
  for (int round = 0; round < 3000; round++) {
    bytes c(4, 0);
    uint32_t count = next() % 5;
    for (uint32_t i = 0; i < count; i++) {
      for (int b = 0; b < 4; b++) c.push_back(uint8_t(next()));
      const std::string& n = names[next() % names.size()];
      c.insert(c.end(), n.begin(), n.end());
      c.push_back(0);
    }
    // About one round in eight claims one entry more than was written.
    store_le32(c.data(), next() % 8 == 0 ? count + 1 : count);
    // About one round in four takes a new length from 0 to size + 1, so the content may be cut
    // anywhere, stay whole or gain a zero byte at its end.
    if (next() % 4 == 0) c.resize(next() % (c.size() + 2));

    // The checker's verdict, entry by entry.
    std::vector<std::pair<int32_t, std::string>> want;
    // The count takes four bytes and may not be read from a shorter content.
    bool bad = c.size() < 4;
    if (!bad) {
      int32_t n = dir_count(c.data());
      uint32_t at = 4;
      bad = n < 0;
      for (int32_t i = 0; !bad && i < n; i++) {
        int32_t ino;
        std::string_view name;
        // The order of the two tests matters: the name is set by a successful decode and can be
        // checked only after it. Decoding also moves at to the next entry.
        bad = dir_entry_decode(c.data(), uint32_t(c.size()), at, ino, name) !=
                  dir_entry_fault::none ||
              dir_name_check(name) != dir_name_fault::none;
        if (!bad) want.emplace_back(ino, std::string(name));
      }
      // Entries that all decode are not enough; the last one has to end exactly where the content
      // ends.
      bad = bad || at != c.size();
    }
    // No inode record is needed here, because dir_unpack works from the bytes it is given.
    directory d{im->h.get(), im->t.get(), 0, nullptr, 0, {}};
    bool damaged = false;
    int ok = dir_unpack(d, c.data(), uint32_t(c.size()), &damaged);
    ASSERT_EQ(ok == 0, bad) << "round " << round;
    ASSERT_EQ(damaged, bad) << "round " << round;
    std::vector<std::pair<int32_t, std::string>> got;
    for (const dir_entry& e : d.entries) got.emplace_back(e.inodenb, e.name);
    // The entries are compared just for accepted contents, since want holds those before the bad
    // place when the checker refuses.
    if (!bad) {
      ASSERT_EQ(got, want) << "round " << round;
    }
    (bad ? damaged_seen : clean_seen)++;
  }
  // Both verdicts were exercised.
  EXPECT_GT(damaged_seen, 300);
  EXPECT_GT(clean_seen, 300);
}

TEST_F(DirTest, SizeBeyondTheChainIsDamage) {
  // 600 needs a second block the chain lacks; the others cannot fit in the image at all.
  for (uint32_t size : {600u, 3u << 20, 1u << 30, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    std::unique_ptr<directory> d = fresh_dir();
    ASSERT_NE(d, nullptr);
    // The record alone is changed; the chain still has the one block it was created with.
    d->rec->size = size;
    dir_status why = dir_status::ok;
    EXPECT_EQ(reopen(d->inodenb, &why), nullptr);
    EXPECT_EQ(why, dir_status::damaged);
  }
}

TEST_F(DirTest, InodeNumbersOutOfRangeAreKept) {
  std::unique_ptr<directory> d = fresh_dir();
  ASSERT_NE(d, nullptr);
  // The bytes 0x2c, 1 give 300 and 0xfe, 0xff, 0xff, 0xff give -2. Opening does not judge inode
  // numbers, so a caller must check one before using it as an index.
  set_content(*im, d->inodenb, {2, 0, 0, 0, 0x2c, 1, 0, 0, 'a', 0, 0xfe, 0xff, 0xff, 0xff, 'b', 0});
  std::unique_ptr<directory> again = reopen(d->inodenb);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(dir_find(*again, "a"), 300);
  EXPECT_EQ(dir_find(*again, "b"), -2);
}

TEST_F(DirTest, NameBorneTwiceIsNotRemoved) {
  std::unique_ptr<directory> d = fresh_dir();
  ASSERT_NE(d, nullptr);
  const bytes dup{3, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 4, 0, 0, 0, 'b', 0, 5, 0, 0, 0, 'a', 0};
  set_content(*im, d->inodenb, dup);
  std::unique_ptr<directory> again = reopen(d->inodenb);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(dir_find(*again, "a"), 3);  // the first in stored order
  // A lookup settles for the first of two equal names, but a removal refuses to choose and leaves
  // memory and image as they were.
  EXPECT_EQ(dir_remove(*again, "a"), 0);
  EXPECT_EQ(again->nb_entries, 3);
  EXPECT_EQ(names_of(*again), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(content_of(*im, d->inodenb), dup);
}

TEST_F(DirTest, ShortWriteFailsAndKeepsSize) {
  std::unique_ptr<directory> d = fresh_dir();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dir_add(*d, 1, "a"), 1);
  // Makes sure that the block is free in this image, since the failure below depends on it.
  ASSERT_EQ(block_get(*im->h->store, free_block), nullptr);
  set_addr_entry(*im, d->rec->faddrblck, 0, free_block);  // position 0 names a free block
  EXPECT_EQ(dir_add(*d, 2, "b"), 0);
  // The size is still that of the one-entry content, 4 + 6 = 10, although memory now holds two
  // entries. The object is ahead of the image, and later saves fail too while the chain is broken.
  EXPECT_EQ(d->rec->size, 10u);
  EXPECT_EQ(d->nb_entries, 2);  // the entry stays in memory
  EXPECT_EQ(dir_save(*d), 0);
  EXPECT_EQ(dir_remove(*d, "a"), 0);
}

TEST_F(DirTest, FailedTruncationStillSaves) {
  std::unique_ptr<directory> d = fresh_dir();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dir_add(*d, 1, std::string(700, 'n')), 1);
  ASSERT_EQ(block_get(*im->h->store, free_block), nullptr);
  // The content of 709 bytes uses positions 0 and 1. Saving the empty directory writes to position
  // 0, which is intact, so the failure is met only in the truncation.
  set_addr_entry(*im, d->rec->faddrblck, 1, free_block);  // position 1 cannot be released
  testing::internal::CaptureStderr();
  // The new count is already written when the truncation fails, so the removal succeeds and the
  // failure is just reported.
  EXPECT_EQ(dir_remove(*d, std::string(700, 'n')), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "dir: file_truncate failed\n");
  EXPECT_EQ(d->rec->size, 4u);
  EXPECT_EQ(content_of(*im, d->inodenb), bytes(4, 0));
  EXPECT_NE(reopen(d->inodenb), nullptr);
}

TEST_F(DirTest, DeleteReleasesChainAndInode) {
  std::unique_ptr<directory> d = fresh_dir();
  ASSERT_NE(d, nullptr);
  // Copied beforehand, because the inode record is released together with the directory.
  uint32_t first = d->rec->faddrblck;
  ASSERT_NE(block_get(*im->h->store, first), nullptr);
  EXPECT_EQ(dir_delete(*d), 1);
  EXPECT_FALSE(inode_isused(*im->t, d->inodenb));
  EXPECT_EQ(block_get(*im->h->store, first), nullptr);

  std::unique_ptr<directory> broken = fresh_dir();
  ASSERT_NE(broken, nullptr);
  // With a free block as its address block the chain cannot be released. The inode then stays in
  // use, so that it is not given up while its blocks are unaccounted for.
  broken->rec->faddrblck = free_block;
  EXPECT_EQ(dir_delete(*broken), 0);
  EXPECT_TRUE(inode_isused(*im->t, broken->inodenb));
}

TEST_F(DirTest, BrokenInvariantsStopTheProcess) {
#ifdef NDEBUG
  // Without assertions the calls would return and every death check below would fail.
  GTEST_SKIP() << "assertions are compiled out";
#endif
  std::unique_ptr<directory> d = fresh_dir();
  ASSERT_NE(d, nullptr);
  // The statement runs in a child process, so d is unchanged here afterwards. The pattern matches
  // the text of the assertion, so rewording that condition in the directory module breaks this
  // test.
  EXPECT_DEATH(dir_add(*d, 1, "a/b"), "find\\('/'\\)");
  EXPECT_DEATH(dir_add(*d, 1, "."), "filename != \"\\.\"");
  EXPECT_DEATH(dir_add(*d, 1, ".."), "filename != \"\\.\\.\"");
  std::unique_ptr<directory> root = reopen(0);
  ASSERT_NE(root, nullptr);
  // The root is empty at this point, so its number alone is what stops the deletion.
  EXPECT_DEATH(dir_delete(*root), "inodenb > 0");
  // The adds above died in their child processes and left d empty; it needs a real entry before
  // the last check.
  ASSERT_EQ(dir_add(*d, 1, "a"), 1);
  EXPECT_DEATH(dir_delete(*d), "nb_entries == 0");
}

}  // namespace
