// The whole filesystem through a real mount, used with the ordinary tools: the same workload
// run in a host folder and in the mount gives the same tree; the error answers show as errno;
// inodes run out at 256; space given back is used again.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block/block.h"
#include "inode/inode.h"
#include "support/fixtures.h"
#include "support/image.h"
#include "support/mount.h"

namespace {

using bytes = std::vector<uint8_t>;

// Runs command and expects it to succeed; gives its output.
std::string run(const std::string& command) {
  std::string out;
  int st = shell(command, &out);
  EXPECT_EQ(st, 0) << command << "\n" << out;
  return out;
}

constexpr auto q = &shell_quoted;  // s quoted for sh, single quotes included

// Everything but times that the tools show of a tree: type, permission bits, owner, group,
// size and link count of each file, the link counts of directories, the targets of links.
std::string describe(const std::string& root) {
  return run("cd " + q(root) +
             " && find . -mindepth 1 -type d -printf '%p dir %m %U %G %n\\n' | sort"
             " && find . -mindepth 1 -type f -printf '%p file %m %U %G %s %n\\n' | sort"
             " && find . -mindepth 1 -type l -printf '%p link %l\\n' | sort");
}

// Blocks marked in use in every group bitmap of an image file (each group's full flag aside).
uint64_t blocks_in_use(const std::string& image) {
  bytes b = read_file_bytes(image);
  uint64_t n = 0;
  for (uint64_t g = block_area_offset; g + group_bytes <= b.size(); g += group_bytes) {
    for (uint32_t i = 0; i < block_bytes; i++) n += uint64_t(std::popcount(b[g + i]));
    n -= b[g] & 1;
  }
  return n;
}

// A mount on two new images in a fresh folder.
struct tools_test : ::testing::Test {
  temp_dir tmp;
  z5_mount m{tmp};
  void SetUp() override { ASSERT_TRUE(m.start()); }
  std::string at(const std::string& rel = "") const { return q(m.path(rel)); }
};

TEST_F(tools_test, copy_of_a_source_tree_is_equal_to_the_original) {
  // A snapshot first, since the sources may change while the test runs.
  std::string orig = tmp.file("orig");
  run("cp -r " + q(std::string(Z5FS_SOURCE_DIR) + "/src") + " " + q(orig));
  run("cp -r " + q(orig) + " " + at("src"));
  run("diff -r " + q(orig) + " " + at("src"));
  EXPECT_EQ(describe(orig), describe(m.path("src")));
  EXPECT_EQ(m.unmount(), 0);
}

// One script run in a host folder and in the mount; both must end alike.
const char* const workload = R"(set -e
mkdir -p a/b/c x/y/z
printf 'hello\n' > a/f1
printf 'world\n' >> a/f1
cp a/f1 a/b/f2
mv a/b/f2 a/b/c/f3
mv a/f1 a/g1
ln a/g1 a/b/hard
printf 'more' >> a/b/hard
ln -s ../g1 a/b/soft
ln -s /no/such/target dangling
readlink a/b/soft > soft.txt
cat a/b/soft >> soft.txt
rmdir x/y/z
rm -r x
mkdir -p x/y
head -c 100000 "$PAT" > big
truncate -s 200000 big
truncate -s 5000 big
truncate -s 70000 big
printf 'tail' | dd of=big bs=1 seek=300000 conv=notrunc 2>/dev/null
head -c 1536 "$PAT" | dd of=sparse bs=512 seek=1000 conv=notrunc 2>/dev/null
head -c 40000 "$PAT" | dd of=big bs=1000 seek=2 conv=notrunc 2>/dev/null
for i in 1 2 3 4 5 6 7 8 9; do head -c 3000 "$PAT" >> appended; done
: > empty
truncate -s 0 a/b/c/f3
printf 'again' >> a/b/c/f3
chmod 600 a/g1
chmod 751 a/b
chmod 640 big
chown 1234:5678 a/b/c/f3
chgrp 99 a/g1
chown 55 big
mv big x/y/big
rm a/b/hard
)";

TEST_F(tools_test, workload_of_the_ordinary_tools_ends_as_on_the_host) {
  std::string pat = tmp.file("pattern");
  bytes p = pattern(400000);
  write_file_bytes(pat, p);
  std::string ref = tmp.file("ref");
  mkdir(ref.c_str(), 0755);
  write_file_bytes(tmp.file("workload.sh"), bytes(workload, workload + strlen(workload)));
  for (const std::string& d : {ref, m.path()})
    run("cd " + q(d) + " && PAT=" + q(pat) + " sh " + q(tmp.file("workload.sh")));

  // Zeros stand before data written past the end.
  EXPECT_EQ(run("od -An -tx1 -j 200000 -N 8 " + at("x/y/big")), run("od -An -tx1 -N 8 /dev/zero"));
  EXPECT_EQ(run("cat " + at("soft.txt")), "../g1\nhello\nworld\nmore");
  run("diff -r --no-dereference " + q(ref) + " " + at());
  std::string tree = describe(ref);
  EXPECT_EQ(describe(m.path()), tree);
  EXPECT_EQ(m.unmount(), 0);
  // Both images went through the same requests: alike byte for byte, and nothing was copied.
  EXPECT_EQ(m.copies(), 0);
  EXPECT_EQ(read_file_bytes(m.image1), read_file_bytes(m.image2));

  // Each image alone holds the whole tree: swapped, they show the same.
  z5_mount swapped(tmp, m.image2, m.image1);
  ASSERT_TRUE(swapped.start());
  run("diff -r --no-dereference " + q(ref) + " " + q(swapped.path()));
  EXPECT_EQ(describe(swapped.path()), tree);
  EXPECT_EQ(swapped.unmount(), 0);
}

TEST_F(tools_test, refused_requests_show_their_error_numbers) {
  run("cd " + at() + " && mkdir -p d/full e && : > f && : > g && : > d/full/x && ln -s f s");
  struct refusal {
    const char* name;
    std::function<int()> call;  // 0 or -1, as the system call answered
    int error;
  };
  auto p = [this](const char* rel) { return m.path(rel); };
  auto opened = [](int fd) {
    if (fd < 0) return -1;
    close(fd);
    return 0;
  };
  const refusal cases[] = {
      {"rename onto an existing name", [&] { return rename(p("f").c_str(), p("g").c_str()); },
       EEXIST},
      {"rename of a directory", [&] { return rename(p("e").c_str(), p("e2").c_str()); }, EPERM},
      {"rmdir of a directory that holds a name", [&] { return rmdir(p("d/full").c_str()); },
       ENOTEMPTY},
      {"rmdir of a regular file", [&] { return rmdir(p("f").c_str()); }, ENOTDIR},
      {"rmdir of the root", [&] { return rmdir(p("").c_str()); }, EBUSY},
      {"unlink of a directory", [&] { return unlink(p("e").c_str()); }, EISDIR},
      {"unlink of a missing name", [&] { return unlink(p("nothing").c_str()); }, ENOENT},
      {"mkdir on an existing name", [&] { return mkdir(p("f").c_str(), 0755); }, EEXIST},
      {"mkdir in a missing directory", [&] { return mkdir(p("no/d").c_str(), 0755); }, ENOENT},
      {"create under a regular file",
       [&] { return opened(open(p("f/x").c_str(), O_CREAT | O_WRONLY, 0644)); }, ENOTDIR},
      {"exclusive create of an existing name",
       [&] { return opened(open(p("g").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644)); }, EEXIST},
      {"link onto an existing name", [&] { return link(p("f").c_str(), p("g").c_str()); }, EEXIST},
      {"link of a directory", [&] { return link(p("e").c_str(), p("e3").c_str()); }, EPERM},
      {"symlink onto an existing name", [&] { return symlink("t", p("g").c_str()); }, EEXIST},
      {"readlink of a regular file",
       [&] {
         char buf[8];
         return readlink(p("f").c_str(), buf, sizeof buf) < 0 ? -1 : 0;
       },
       EINVAL},
      {"truncate to a negative size", [&] { return truncate(p("f").c_str(), -1); }, EINVAL},
      {"open of a directory for writing", [&] { return opened(open(p("e").c_str(), O_WRONLY)); },
       EISDIR},
  };
  std::string before = describe(m.path());
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.error) << strerror(errno);
  }
  EXPECT_EQ(describe(m.path()), before);  // nothing refused changed anything
  // The tools report the same.
  std::string out;
  EXPECT_NE(shell("mv -T " + at("f") + " " + at("g"), &out), 0);
  EXPECT_NE(out.find(strerror(EEXIST)), std::string::npos) << out;
  EXPECT_NE(shell("rmdir " + at("d/full"), &out), 0);
  EXPECT_NE(out.find(strerror(ENOTEMPTY)), std::string::npos) << out;
  EXPECT_EQ(m.unmount(), 0);
}

// fallocate (the tool and posix_fallocate) grows a file as a truncate does, and what this
// format cannot do is refused with the tools' own messages; a refusal changes nothing in
// either image.
TEST_F(tools_test, fallocate_grows_files_and_refuses_what_it_cannot_do) {
  run("cd " + at() + " && printf abc > f && printf xyz > p && : > z && mkdir d");
  run("fallocate -l 1M " + at("z"));
  EXPECT_EQ(run("stat -c %s " + at("z")), "1048576\n");
  run("cmp -n 1048576 " + at("z") + " /dev/zero");
  EXPECT_GE(std::stoul(run("du -k " + at("z") + " | cut -f1")), 1024u);
  run("fallocate -o 1000 -l 5000 " + at("f"));
  EXPECT_EQ(run("stat -c %s " + at("f")), "6000\n");
  EXPECT_EQ(run("head -c 3 " + at("f")), "abc");
  run("cmp -i 3 -n 5997 " + at("f") + " /dev/zero");
  run("fallocate -o 0 -l 10 " + at("f"));  // within the size
  EXPECT_EQ(run("stat -c %s " + at("f")), "6000\n");
  run("/usr/bin/python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_WRONLY); "
      "os.posix_fallocate(fd, 0, 70000); os.close(fd)' " + at("p"));
  EXPECT_EQ(run("stat -c %s " + at("p")), "70000\n");
  EXPECT_EQ(run("head -c 3 " + at("p")), "xyz");

  // fallocate(1) words EOPNOTSUPP as its own ("keep size mode is unsupported"): the calls
  // themselves are made here.  (Out of space: ops_test, and fault_test for a full disk.)
  int fd = open(m.path("f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct refusal {
    const char* what;
    int mode;
    off_t offset, length;
    int error;
  } refusals[] = {
      {"keep size", FALLOC_FL_KEEP_SIZE, 0, 2 << 20, EOPNOTSUPP},
      {"punch hole", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 512, EOPNOTSUPP},
      {"zero range", FALLOC_FL_ZERO_RANGE, 0, 512, EOPNOTSUPP},
      {"past 2^32", 0, off_t(4294967290), 100, EFBIG},
  };
  struct statvfs before {}, after {};
  ASSERT_EQ(statvfs(m.path().c_str(), &before), 0);
  const std::string tree = describe(m.path());
  const std::string content = run("md5sum " + at("f") + " " + at("p") + " " + at("z"));
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    errno = 0;
    EXPECT_EQ(fallocate(fd, r.mode, r.offset, r.length), -1);
    EXPECT_EQ(errno, r.error) << strerror(errno);
  }
  close(fd);
  // The tool shows the others in the system's words.
  std::string out;
  EXPECT_NE(shell("fallocate -o 4294967290 -l 100 " + at("f"), &out), 0);
  EXPECT_NE(out.find(strerror(EFBIG)), std::string::npos) << out;
  ASSERT_EQ(statvfs(m.path().c_str(), &after), 0);
  EXPECT_EQ(after.f_bfree, before.f_bfree);
  EXPECT_EQ(describe(m.path()), tree);
  EXPECT_EQ(run("md5sum " + at("f") + " " + at("p") + " " + at("z")), content);
  // A directory cannot be opened for writing, so the kernel refuses it before z5fs sees it.
  EXPECT_NE(shell("fallocate -l 1M " + at("d"), &out), 0);
  EXPECT_EQ(m.unmount(), 0);
  // Both images took the same requests, refusals included: alike, nothing copied, clean.
  EXPECT_EQ(m.copies(), 0);
  EXPECT_EQ(read_file_bytes(m.image1), read_file_bytes(m.image2));
  EXPECT_EQ(shell(std::string(Z5FS_CHECK_BINARY) + " " + q(m.image1) + " " + q(m.image2), &out), 0)
      << out;
}

TEST_F(tools_test, the_257th_inode_is_refused_with_enospc) {
  // The root is inode 0: 255 more can be made.
  run("cd " + at() + " && mkdir d && for i in $(seq 1 253); do : > d/f$i; done && ln -s f1 d/l");
  auto refused = [&](const std::function<int()>& call) {
    errno = 0;
    int r = call();
    if (r >= 0) close(r);
    return r < 0 && errno == ENOSPC;
  };
  std::string extra = m.path("d/extra");
  EXPECT_TRUE(refused([&] { return open(extra.c_str(), O_CREAT | O_WRONLY, 0644); }));
  EXPECT_TRUE(refused([&] { return mkdir(extra.c_str(), 0755); }));
  EXPECT_TRUE(refused([&] { return symlink("x", extra.c_str()); }));
  std::string out;
  EXPECT_NE(shell("touch " + q(extra), &out), 0);
  EXPECT_NE(out.find(strerror(ENOSPC)), std::string::npos) << out;
  EXPECT_EQ(access(extra.c_str(), F_OK), -1);
  // A hard link takes no inode; a name given back makes room for one.
  run("ln " + at("d/f1") + " " + at("d/hard"));
  run("rm " + at("d/f2") + " && : > " + q(extra));
  EXPECT_EQ(run("ls " + at("d") + " | wc -l"), "255\n");
  EXPECT_EQ(m.unmount(), 0);
}

TEST_F(tools_test, space_of_deleted_files_is_used_again) {
  EXPECT_EQ(m.unmount(), 0);
  uint64_t used[2] = {blocks_in_use(m.image1), blocks_in_use(m.image2)};
  // Writes of up to 128 KiB instead of 4 KiB: 20480 requests instead of 655360.
  m.options = {"-o", "big_writes"};
  ASSERT_TRUE(m.start());

  std::string pat = tmp.file("pattern");
  bytes p = pattern(64 << 20);
  write_file_bytes(pat, p);
  p = {};
  // 40 times 64 MiB: 2.5 GiB in all, more than an image can ever hold.
  for (int i = 0; i < 40; i++) {
    SCOPED_TRACE(testing::Message() << "round " << i);
    run("dd if=" + q(pat) + " of=" + at("big") + " bs=1M status=none");
    if (i == 0 || i == 39) run("cmp " + q(pat) + " " + at("big"));
    run("rm " + at("big"));
    if (HasFailure()) break;
  }
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_GT(file_length(m.image1), uint64_t(64 << 20));  // the file did fill the image
  EXPECT_LE(blocks_in_use(m.image1), used[0]);
  EXPECT_LE(blocks_in_use(m.image2), used[1]);
}

}  // namespace
