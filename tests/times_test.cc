// Time setting through a mount, against the host's own answers: every caller sets exactly the
// times it asks for, the other stays, the change time moves as on the host; and make sees a
// source set newer than its target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/image.h"
#include "support/mount.h"
#include "support/whole_file.h"

namespace {

// The initial times of every row's file, and a time a row sets (with a fraction, which the
// mount drops: it keeps whole seconds).
constexpr time_t initial_atime = 946684800;  // 2000-01-01 00:00:00 UTC
constexpr time_t initial_mtime = 978307200;  // 2001-01-01 00:00:00 UTC
constexpr time_t given = 981173106;          // 2001-02-03 04:05:06 UTC

constexpr auto q = &shell_quoted;  // s quoted for sh, single quotes included

// What a caller made of one time: left as it was, set to now (within the run), or set to a
// given second.
std::string what_became(time_t t, time_t initial, time_t start, time_t end) {
  if (t == initial) return "kept";
  if (t >= start && t <= end) return "now";
  return std::to_string(t);
}

struct row {
  std::string name;
  // Runs the caller on folder dir, whose file f exists with the initial times (unless the row
  // makes f itself); src is a host file holding the given time as both times.
  std::function<int(const std::string& dir, const std::string& src)> act;
  bool makes_file = false;
};

int sh(const std::string& cmd) {
  std::string out;
  int rc = shell(cmd, &out);
  if (rc != 0) ADD_FAILURE() << cmd << ": " << out;
  return rc;
}

int set(const std::string& dir, timespec a, timespec m) {
  timespec tv[2] = {a, m};
  return utimensat(AT_FDCWD, (dir + "/f").c_str(), tv, 0);
}

const timespec now_mark{0, UTIME_NOW}, omit_mark{0, UTIME_OMIT}, given_time{given, 700000000};

std::vector<row> rows() {
  const std::string d = "-d '2001-02-03 04:05:06.7 UTC' ";
  auto touch = [](std::string args) {
    return [args](const std::string& dir, const std::string&) {
      return sh("touch " + args + q(dir + "/f"));
    };
  };
  return {
      {"touch", touch("")},
      {"touch -d", touch(d)},
      {"touch -m", touch("-m ")},
      {"touch -a", touch("-a ")},
      {"touch -m -d", touch("-m " + d)},
      {"touch -a -d", touch("-a " + d)},
      {"touch -r", [](const std::string& dir, const std::string& src) {
         return sh("touch -r " + q(src) + " " + q(dir + "/f"));
       }},
      {"utimensat now, omit", [](const std::string& dir, const std::string&) {
         return set(dir, now_mark, omit_mark);
       }},
      {"utimensat omit, now", [](const std::string& dir, const std::string&) {
         return set(dir, omit_mark, now_mark);
       }},
      {"utimensat omit, time", [](const std::string& dir, const std::string&) {
         return set(dir, omit_mark, given_time);
       }},
      {"utimensat time, omit", [](const std::string& dir, const std::string&) {
         return set(dir, given_time, omit_mark);
       }},
      {"utimensat omit, omit", [](const std::string& dir, const std::string&) {
         return set(dir, omit_mark, omit_mark);
       }},
      {"utimensat null", [](const std::string& dir, const std::string&) {
         return utimensat(AT_FDCWD, (dir + "/f").c_str(), nullptr, 0);
       }},
      {"tar x", [](const std::string& dir, const std::string& src) {
         // The archive holds f with the given modification time; it is extracted over f.
         std::string from = src.substr(0, src.rfind('/'));
         return sh("tar -C " + q(from) + " --transform s/src/f/ -cf " + q(from + "/a.tar") +
                   " src && tar -C " + q(dir) + " -xf " + q(from + "/a.tar"));
       }},
      {"cp -p", [](const std::string& dir, const std::string& src) {
         return sh("cp -p " + q(src) + " " + q(dir + "/f"));
       }},
      {"rsync -t", [](const std::string& dir, const std::string& src) {
         return sh("rsync -t " + q(src) + " " + q(dir + "/f"));
       }, true},
  };
}

struct observed {
  std::string atime, mtime, ctime;
  bool operator==(const observed&) const = default;
};

std::ostream& operator<<(std::ostream& o, const observed& v) {
  return o << "atime " << v.atime << ", mtime " << v.mtime << ", ctime " << v.ctime;
}

TEST(times, every_caller_sets_what_it_asks_as_the_host_does) {
  temp_dir tmp;
  z5_mount m(tmp);
  ASSERT_TRUE(m.start());
  std::string host = tmp.file("host");
  ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
  std::string src = tmp.file("src");
  ASSERT_EQ(sh("echo source > " + q(src) + " && touch -d '2001-02-03 04:05:06.7 UTC' " + q(src)),
            0);

  std::vector<row> table = rows();
  std::vector<time_t> made_ctime;  // per row and side: the file's change time before the caller
  for (size_t i = 0; i < table.size(); i++) {
    for (const std::string& side : {host, m.path()}) {
      std::string dir = side + "/" + std::to_string(i);
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
      if (table[i].makes_file) continue;
      ASSERT_EQ(sh("echo content > " + q(dir + "/f")), 0);
      timespec tv[2] = {{initial_atime, 0}, {initial_mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/f").c_str(), tv, 0), 0) << dir;
    }
  }
  // Every caller runs in a later second than the files were made in, so that a change time
  // that moved is told apart from one that did not, in whole seconds.
  time_t made = time(nullptr);
  while (time(nullptr) == made) usleep(20000);
  time_t start = time(nullptr);
  for (size_t i = 0; i < table.size(); i++)
    for (const std::string& side : {host, m.path()})
      EXPECT_EQ(table[i].act(side + "/" + std::to_string(i), src), 0) << table[i].name;
  time_t end = time(nullptr);

  for (size_t i = 0; i < table.size(); i++) {
    observed seen[2];
    int k = 0;
    for (const std::string& side : {host, m.path()}) {
      std::string f = side + "/" + std::to_string(i) + "/f";
      struct stat st {};
      ASSERT_EQ(stat(f.c_str(), &st), 0) << table[i].name << ": " << f;
      seen[k].atime = what_became(st.st_atime, initial_atime, start, end);
      seen[k].mtime = what_became(st.st_mtime, initial_mtime, start, end);
      seen[k].ctime = st.st_ctime >= start ? "now" : "kept";
      k++;
    }
    EXPECT_EQ(seen[1], seen[0]) << table[i].name << " (host first)";
  }
  EXPECT_EQ(m.unmount(), 0);
  // Both images hold the same bytes.
  EXPECT_TRUE(whole_file(m.image1) == whole_file(m.image2));
}

// With whole seconds, a source touched in the target's own second would look no newer: the
// times are given explicitly, one second apart at least.
TEST(times, make_rebuilds_a_target_older_than_its_source) {
  temp_dir tmp;
  z5_mount m(tmp);
  ASSERT_TRUE(m.start());
  std::string dir = m.path();
  std::string out;
  ASSERT_EQ(shell("cd " + q(dir) + " && printf 'out: src\\n\\tcp src out\\n' > Makefile && "
                  "echo one > src && make -s",
                  &out),
            0)
      << out;
  ASSERT_EQ(shell("cd " + q(dir) + " && make -q", &out), 0) << "up to date: " << out;

  ASSERT_EQ(shell("cd " + q(dir) + " && echo two > src && touch -m -d @1700000000 out && "
                  "touch -m -d @1700000010 src && make -q",
                  &out),
            1)
      << "make sees src newer than out: " << out;
  ASSERT_EQ(shell("cd " + q(dir) + " && make -s && cat out", &out), 0) << out;
  EXPECT_EQ(out, "two\n");
  struct stat st {};
  ASSERT_EQ(stat(m.path("src").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000010);
  // A source set older than its target leaves nothing to do.
  ASSERT_EQ(shell("cd " + q(dir) + " && echo three > src && touch -m -d @1600000000 src && make -q",
                  &out),
            0)
      << out;
  EXPECT_EQ(m.unmount(), 0);
}

}  // namespace
