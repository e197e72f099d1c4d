// Start-up: reading the configuration file, and bringing up a replica pair from it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "main/config.h"
#include "mirror/mirror.h"
#include "mirror/replica.h"
#include "support/image.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Checks what a configuration text turns into, first as two optional paths and then as a pair of
// open images. The parsing tests call config_parse on files written into a temporary directory and
// compare the return value, the paths and the exact text on stderr. The start-up tests go through
// a fixture that writes the configuration, runs replicas_init and keeps its messages, so that one
// run can be judged by its result, its replica states, its messages and the files left on disk. An
// unset optional means that no line gave the key, while an empty string means that a line gave it
// without a path.
std::optional<std::string> none;

// The rows pin down a rule of positions: five characters of key, one character skipped unseen, and
// the rest as the path. So "file1 = /srv/a.img" loses the blank as its sixth character and yields
// "= /srv/a.img", and "file1" alone yields an empty path rather than none.
TEST(ConfigParse, Lines) {
  struct row {
    const char* name;
    std::string text;
    std::optional<std::string> path1, path2;
    std::string err;
  } rows[] = {
      {"usual form", "file1=/srv/a.img\nfile2=/srv/b.img\n", "/srv/a.img", "/srv/b.img", ""},
      {"sixth character not looked at", "file1:/srv/a.img\n", "/srv/a.img", none, ""},
      {"blanks around the equals sign", "file1 = /srv/a.img\n", "= /srv/a.img", none, ""},
      {"key with another case", "FILE1=/srv/a.img\n", none, none, "Unknown value on line 1\n"},
      {"leading blank", " file1=/srv/a.img\n", none, none, "Unknown value on line 1\n"},
      {"comment, blank line, x", "# c\n\nx\n", none, none,
       "Unknown value on line 2\nUnknown value on line 3\n"},
      {"lines counted with comments", "#\nfile2=/b\nfile3=/c\n#\nfile1=/a\n", "/a", "/b",
       "Unknown value on line 3\n"},
      {"last line without line end", "file2=/srv/b.img", none, "/srv/b.img", ""},
      {"carriage return before the line end", "file1=/srv/a.img\r\nfile2=/srv/b.img\r\n",
       "/srv/a.img", "/srv/b.img", ""},
      {"carriage return ends the last line", "file1=/srv/a.img\r", "/srv/a.img", none, ""},
      {"carriage return inside the path is kept", "file1=/srv/a\r.img\n", "/srv/a\r.img", none,
       ""},
      {"repeated key takes the last", "file2=/one\nfile2=/two\n", none, "/two", ""},
      {"nothing after the equals sign", "file1=\n", "", none, ""},
      {"key and line end (six characters)", "file1\nfile2=/b\n", "", "/b", ""},
      {"key and one character at the end (six)", "file2=", none, "", ""},
      {"one character after the key at the end", "file2=x", none, "x", ""},
      {"key alone at the end (five)", "file1", "", none, ""},
      {"empty file", "", none, none, ""},
  };
  temp_dir dir;
  std::string path = dir.file("z5fs.conf");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_file_bytes(path, std::vector<uint8_t>(r.text.begin(), r.text.end()));
    // Declared inside the loop so that a path from one row cannot pass for the result of the next.
    std::optional<std::string> p1, p2;
    CaptureStderr();
    int ok = config_parse(path.c_str(), p1, p2);
    std::string err = GetCapturedStderr();
    // Unknown lines are reported but do not fail the parse; even an empty file returns 1 with both
    // paths unset.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(p1, r.path1);
    EXPECT_EQ(p2, r.path2);
    // Each report names the file too.
    std::string want;
    for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
      want += r.err.substr(at, end - at) + " of " + path + "\n";
    EXPECT_EQ(err, want);
  }
  // The line of each key's last value is kept for the messages about its image.
  const std::string keys = "#\nfile2=/b\nfile3=/c\n#\nfile1=/a\nfile1=/a2\n";
  write_file_bytes(path, std::vector<uint8_t>(keys.begin(), keys.end()));
  std::optional<std::string> p1, p2;
  image_origin origin;
  EXPECT_EQ(config_parse(path.c_str(), p1, p2, &origin), 1);
  EXPECT_EQ(origin.config, path);
  EXPECT_EQ(origin.line[0], 6);
  EXPECT_EQ(origin.line[1], 2);
}

// A configuration written with two-character line ends that names a file whose name really
// ends in a carriage return (made by an earlier reading of the line): both are named, no image
// is created.
TEST(ConfigParse, PathFoundOnlyWithItsCarriageReturn) {
  temp_dir dir;
  std::string conf = dir.file("z5fs.conf"), img = dir.file("a.img");
  std::string text = "file1=" + img + "\r\nfile2=" + dir.file("b.img") + "\r\n";
  write_file_bytes(conf, std::vector<uint8_t>(text.begin(), text.end()));
  // Only the name with the carriage return exists now, which is the condition for the refusal
  // below.
  write_file_bytes(img + "\r", {1, 2, 3});
  std::optional<std::string> p1, p2;
  CaptureStderr();
  EXPECT_EQ(config_parse(conf.c_str(), p1, p2), 0);
  std::string err = GetCapturedStderr();
  // The message spells the carriage return as a backslash and an r, so the expected text holds
  // those two characters and not the control character.
  EXPECT_NE(err.find("Image file " + img + " does not exist, but " + img + "\\r"),
            std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(img));
  // Once the file without the carriage return exists, that is the one named.
  write_file_bytes(img, {4});
  CaptureStderr();
  // Succeeds although b.img exists under neither name: an image that is simply absent is no error
  // at this stage.
  EXPECT_EQ(config_parse(conf.c_str(), p1, p2), 1);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(p1, img);
}

TEST(ConfigParse, MissingFile) {
  temp_dir dir;
  std::optional<std::string> p1, p2;
  CaptureStderr();
  EXPECT_EQ(config_parse(dir.file("none.conf").c_str(), p1, p2), 0);
  EXPECT_EQ(GetCapturedStderr(), "Configuration file " + dir.file("none.conf") +
                                     " cannot be opened: No such file or directory\n");
  EXPECT_FALSE(p1);
  EXPECT_FALSE(p2);
}

// GoogleTest builds a new fixture object for each test, so each starts with a temporary directory
// of its own and an empty err.
class ReplicasInit : public ::testing::Test {
 protected:
  // Must stay ahead of conf, whose initializer calls dir.file: members are initialized in the
  // order of their declaration.
  temp_dir dir;
  std::string conf = dir.file("z5fs.conf");
  std::string err;

  // Replaces the configuration and err on each call, so messages must be looked at before the next
  // call. The capture is closed before returning, since GoogleTest allows only one stderr capture
  // at a time.
  int init(const std::string& text, replica_pair& p) {
    write_file_bytes(conf, std::vector<uint8_t>(text.begin(), text.end()));
    CaptureStderr();
    int r = replicas_init(conf.c_str(), p);
    err = GetCapturedStderr();
    return r;
  }
  bool said(const std::string& s) const { return err.find(s) != std::string::npos; }
};

TEST_F(ReplicasInit, NewImagesAreCreatedAndBroughtUp) {
  // With no mask the mode found below is the one the creation asked for; a mask of 077 would turn
  // 0644 into 0600. The mask belongs to the whole process, so it is put back before the first
  // check can fail.
  mode_t old = umask(0);
  replica_pair p;
  int r = init("file1=" + dir.file("a.img") + "\nfile2=" + dir.file("b.img") + "\n", p);
  umask(old);
  EXPECT_NE(r, 0);
  EXPECT_EQ(err, "Creating image file " + dir.file("a.img") + "\nCreating image file " +
                     dir.file("b.img") + ", filled from image file " + dir.file("a.img") + "\n");
  for (const char* name : {"a.img", "b.img"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 2106400);
    // Block 0 is reserved.
    EXPECT_EQ(read_at(dir.file(name), 9248, 1)[0] & 0x03, 0x02);
  }
  EXPECT_TRUE(p.r[0].up());
  EXPECT_TRUE(p.r[1].up());
  EXPECT_EQ(read_file_bytes(dir.file("a.img")), read_file_bytes(dir.file("b.img")));
  // One header in both: one identity, generation 0.
  header_read_result h = header_read(p.r[0].fd);
  EXPECT_EQ(h.state, header_state::valid);
  EXPECT_EQ(h.header.generation, 0u);
  EXPECT_EQ(h.header.version, header_version_new);
}

TEST_F(ReplicasInit, ExistingImagesAreOpenedNotFormatted) {
  std::string text = "file1=" + dir.file("a.img") + "\nfile2=" + dir.file("b.img") + "\n";
  {
    // The inner scope ends the first pair before the image files are edited by path.
    replica_pair p;
    ASSERT_NE(init(text, p), 0);
  }
  // An inode marked in use by hand stays so.
  for (const char* name : {"a.img", "b.img"}) write_at(dir.file(name), 31, {0x80});
  // Taken after the edit, so the final comparison shows that the second start wrote nothing
  // lasting to image 1. Both images got the same byte and therefore still agree.
  std::vector<uint8_t> before = read_file_bytes(dir.file("a.img"));
  replica_pair p;
  ASSERT_NE(init(text, p), 0);
  EXPECT_TRUE(p.r[0].up());
  EXPECT_TRUE(p.r[1].up());
  // Inode 255 is the top bit of byte 31 (31 * 8 + 7), the bit that 0x80 set. A newly formatted
  // image would have lost it.
  EXPECT_NE(inode_isused(*p.r[0].inodes, 255), 0);
  EXPECT_NE(inode_isused(*p.r[1].inodes, 255), 0);
  EXPECT_EQ(read_file_bytes(dir.file("a.img")), before);
}

TEST_F(ReplicasInit, MissingConfigurationCreatesNothing) {
  replica_pair p;
  // Captured by hand because init would create the configuration whose absence is tested.
  CaptureStderr();
  EXPECT_EQ(replicas_init(dir.file("none.conf").c_str(), p), 0);
  EXPECT_EQ(GetCapturedStderr(), "Configuration file " + dir.file("none.conf") +
                                     " cannot be opened: No such file or directory\n"
                                     "Unable to parse configuration file\n");
  // Covers the configuration as well as the images: the failed start leaves no file of any kind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST_F(ReplicasInit, TheSameFileTwiceIsRefused) {
  // The directory has to exist for "sub/../a.img" to resolve; otherwise the second path would fail
  // for a missing folder and not for naming the same file.
  std::filesystem::create_directory(dir.file("sub"));
  std::string a = dir.file("a.img");
  struct row {
    const char* name;
    std::string file2;
  } rows[] = {
      {"same spelling", a},
      {"through ..", dir.file("sub/../a.img")},
      {"through .", dir.path + "/./a.img"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    replica_pair p;
    EXPECT_EQ(init("file1=" + a + "\nfile2=" + r.file2 + "\n", p), 0);
    EXPECT_FALSE(p.r[1].up());
    EXPECT_NE(err, "");
    // The refused start has to remove the image it made, which also lets the next row begin
    // without a.img.
    EXPECT_NE(access(a.c_str(), F_OK), 0) << "the file made by the refused start is left";
  }
  // A second name of the same file (a hard link) is the same file too; a file that was there
  // before is left.
  close(open(a.c_str(), O_CREAT | O_WRONLY, 0644));
  // A hard link has a different path that no tidying of "." or ".." makes equal, so only the
  // identity of the file can give it away.
  ASSERT_EQ(link(a.c_str(), dir.file("hard.img").c_str()), 0);
  replica_pair p;
  EXPECT_EQ(init("file1=" + a + "\nfile2=" + dir.file("hard.img") + "\n", p), 0);
  EXPECT_FALSE(p.r[1].up());
  EXPECT_EQ(access(a.c_str(), F_OK), 0);
}

TEST_F(ReplicasInit, NeitherReplicaUpIsRefused) {
  replica_pair p;
  // The slash at the end serves twice: the image names are appended to it directly, and the
  // messages print the folder with it.
  std::string missing = dir.file("no/such/dir/");
  EXPECT_EQ(init("file1=" + missing + "a.img\nfile2=" + missing + "b.img\n", p), 0);
  EXPECT_TRUE(said("Image file " + missing + "a.img (the first image, line 1 of " + conf +
                   ") cannot be made: its folder " + missing +
                   " does not exist\nUnable to initialize first filesystem\n"));
  // The second image is tried and reported even though the first has already failed.
  EXPECT_TRUE(said("Image file " + missing + "b.img (the second image, line 2 of " + conf +
                   ") cannot be made: its folder " + missing +
                   " does not exist\nUnable to initialize second filesystem\n"));
  EXPECT_FALSE(p.r[0].up());
  EXPECT_FALSE(p.r[1].up());
}

TEST_F(ReplicasInit, OneReplicaUpStillStarts) {
  // The rows separate two kinds of failure. Without a path there is nothing to try again, so the
  // replica is not_up; with a path that cannot be made it is out_of_service. In the row with
  // blanks the path begins with "=", not a slash, so it is taken relative to the current
  // directory.
  struct row {
    const char* name;
    std::string text;
    int up;  // the replica that comes up
    std::string message;
    bool retried;  // the other is out of service, tried again while mounted
  } rows[] = {
      {"no file2 key", "file1=" + dir.file("a.img") + "\n", 0,
       "The configuration file " + conf + " names no second image (no file2 line)\n"
       "Unable to initialize second filesystem\n",
       false},
      {"empty file1 value", "file1=\nfile2=" + dir.file("b.img") + "\n", 1,
       "Line 1 of " + conf + " (file1) names no file\nUnable to initialize first filesystem\n",
       false},
      {"five-character key line", "#\nfile1\nfile2=" + dir.file("c.img") + "\n", 1,
       "Line 2 of " + conf + " (file1) names no file\nUnable to initialize first filesystem\n",
       false},
      {"blanks around the equals sign",
       "file1 = " + dir.file("e.img") + "\nfile2=" + dir.file("f.img") + "\n", 1,
       "(the first image, line 1 of " + conf + ") cannot be made: its folder " +
           std::filesystem::current_path().string() + "/= " + dir.path +
           "/ does not exist (the path is the line's text after \"file1\" and one character, "
           "taken as it stands: \"= " + dir.file("e.img") + "\")\n",
       true},
      {"file1 in a missing folder",
       "file1=" + dir.file("no/a.img") + "\nfile2=" + dir.file("d.img") + "\n", 1,
       "Image file " + dir.file("no/a.img") + " (the first image, line 1 of " + conf +
           ") cannot be made: its folder " + dir.file("no/") +
           " does not exist\nUnable to initialize first filesystem\n",
       true},
  };
  // The rows share one directory, so each names a different image for the replica that comes up
  // and none opens an image left by an earlier row.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    replica_pair p;
    EXPECT_NE(init(r.text, p), 0);
    EXPECT_TRUE(said(r.message)) << err;
    EXPECT_TRUE(p.r[r.up].in_service());
    // With two replicas, 1 - up is the index of the other: 1 for 0, and 0 for 1.
    EXPECT_EQ(p.r[1 - r.up].state,
              r.retried ? replica_state::out_of_service : replica_state::not_up);
    EXPECT_EQ(p.r[1 - r.up].fd, -1);
    if (r.retried) {
      // The reason for the failure must still be found in the pair's status, not only in the
      // start-up messages.
      EXPECT_NE(status_text(p).find("does not exist"), std::string::npos);
    }
  }
}

}  // namespace
