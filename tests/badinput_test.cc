// Bad input at start-up: configuration files of every kind the start-up must refuse or report,
// image paths that name folders, files that are not images, one file named twice under any
// spelling, images cut short, and mount points that are missing, busy or no folder.  Each one
// gives its message and exit status, and no good image file is harmed: its bytes, and its
// modification time (which the comparison of the two images goes by), stay as they were.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/image.h"
#include "support/mount.h"
#include "support/tree.h"
#include "support/whole_file.h"

namespace {

using bytes = std::vector<uint8_t>;
using names = std::vector<std::string>;

const std::string hello = "hello, mirror\n";
constexpr time_t long_ago = 1600000000;  // the good images' time: any change to it shows

const bytes big = pattern(100000);  // four address blocks

names list(const std::string& dir) {
  int err = 0;
  return dir_names(dir, &err);  // a folder that cannot be listed shows no names
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const std::string& path) {
  bytes b = whole_file(path);
  return std::string(b.begin(), b.end());
}

// A file's bytes and modification time, to be found unchanged later.
struct snapshot {
  std::string path;
  bytes content;
  timespec mtime;
};

snapshot take(const std::string& path) { return snapshot{path, whole_file(path), mtime_of(path)}; }

void expect_unharmed(const snapshot& s, bool time_too = true) {
  SCOPED_TRACE(s.path);
  EXPECT_TRUE(whole_file(s.path) == s.content) << "the bytes changed";
  if (!time_too) return;
  timespec now = mtime_of(s.path);
  EXPECT_EQ(now.tv_sec, s.mtime.tv_sec) << "the modification time changed";
  EXPECT_EQ(now.tv_nsec, s.mtime.tv_nsec) << "the modification time changed";
}

// Two good images in dir/good: a small tree written through a mount, both given one old time.
struct good_pair {
  std::string image1, image2;
};

good_pair make_good_pair(const temp_dir& tmp) {
  std::string dir = tmp.file("good");
  mkdir(dir.c_str(), 0755);
  good_pair g{dir + "/1.img", dir + "/2.img"};
  z5_mount m(tmp, g.image1, g.image2);
  m.config = write_config(tmp, g.image1, g.image2, "good.conf");
  EXPECT_TRUE(m.start());
  write_text(m.path("hello.txt"), hello);
  write_file_bytes(m.path("big.bin"), big);
  EXPECT_EQ(mkdir(m.path("docs").c_str(), 0755), 0);
  EXPECT_EQ(m.unmount(), 0);
  unlink(m.config.c_str());
  unlink(m.log_path.c_str());
  unlink(m.stats_path.c_str());
  for (const std::string& p : {g.image1, g.image2}) set_mtime(p, long_ago, 0);
  return g;
}

// What a mount of (a copy of) the good tree shows.
void expect_good_tree(const z5_mount& m) {
  EXPECT_EQ(list(m.path()), (names{"big.bin", "docs", "hello.txt"}));
  EXPECT_EQ(read_text(m.path("hello.txt")), hello);
  EXPECT_TRUE(whole_file(m.path("big.bin")) == big);
}

const std::string neither =
    "No filesystem could be brought up: nothing to mount\n";
std::string unable(const std::string& which) {
  return "Unable to initialize " + which + " filesystem\n";
}
std::string key_of(const std::string& which) { return which == "first" ? "file1" : "file2"; }
// What start-up says of an image file it could not open: its path, the configuration's line
// that named it and why.  CONF stands for the configuration file's path.
std::string line_of(const std::string& which) {
  return std::string(which == "first" ? "line 1" : "line 2") + " of CONF";
}
std::string cannot_open(const std::string& path, const char* why, const std::string& which) {
  return "Image file " + path + " (the " + which + " image, " + line_of(which) +
         ") cannot be opened or created: " + why + "\n" + unable(which);
}
std::string no_key(const std::string& which) {
  return "The configuration file CONF names no " + which + " image (no " + key_of(which) +
         " line)\n" + unable(which);
}
std::string no_value(const std::string& which) {
  return "L" + line_of(which).substr(1) + " (" + key_of(which) + ") names no file\n" +
         unable(which);
}
std::string no_folder(const std::string& path, const std::string& folder,
                      const std::string& which) {
  return "Image file " + path + " (the " + which + " image, " + line_of(which) +
         ") cannot be made: its folder " + folder + " does not exist\n" + unable(which);
}
std::string with_conf(std::string text, const std::string& conf) {
  for (size_t at; (at = text.find("CONF")) != std::string::npos;) text.replace(at, 4, conf);
  return text;
}
// An image with a path that could not be opened is tried again while mounted.
std::string retried(const std::string& path, const std::string& which) {
  return "Image " + std::string(which == "first" ? "1" : "2") + " (" + path +
         ") is out of service: it is tried again in 5 s\n";
}
// A file that is no image is named and left as it is.
std::string not_an_image(const std::string& path, const char* which) {
  return "Image file " + path + " (the " + which +
         " image) is not a z5fs image: it is left as it is; name the right file in the "
         "configuration\n";
}
std::string one_image(const char* lost) {
  return std::string("Running on one image only: the ") + lost + " image is not available\n";
}

// ---- refused start-ups ---------------------------------------------------------------------

// The paths a case's configuration can name.
struct places {
  good_pair good;
  std::string folder1, folder2;  // existing folders
  std::string junk1, junk2;      // files that are not images
  std::string mount_point;
};

TEST(bad_input, refused_start_ups_say_why_exit_1_and_touch_no_image) {
  struct refusal {
    const char* name;
    // The configuration file's path, written by the case when it writes one.
    std::function<std::string(const temp_dir&, const places&)> config;
    std::function<std::string(const places&)> err;  // the whole report
    std::string mount_point = "";  // another than the usual one
    // The images were brought up before FUSE refused the mount point: start-up has set both
    // their times to one value then, so only their bytes are the same as before.
    bool brought_up = false;
  };
  auto text = [](std::function<std::string(const places&)> body) {
    return [body](const temp_dir& tmp, const places& p) {
      std::string path = tmp.file("case.conf");
      write_text(path, body(p));
      return path;
    };
  };
  auto keys = [](const std::string& a, const std::string& b) {
    return "file1=" + a + "\nfile2=" + b + "\n";
  };
  auto no_keys = [](const places&) { return no_key("first") + no_key("second") + neither; };
  auto no_values = [](const places&) {
    return no_value("first") + no_value("second") + neither;
  };
  auto same_file = [](const places&) {
    return std::string("file1 and file2 name the same image file: a mirror needs two distinct "
                       "files\n");
  };
  const refusal cases[] = {
      {"configuration file missing",
       [](const temp_dir& tmp, const places&) { return tmp.file("missing.conf"); },
       [](const places&) {
         return std::string("Configuration file CONF cannot be opened: No such file or "
                            "directory\nUnable to parse configuration file\n");
       }},
      {"configuration path beneath a file",
       [](const temp_dir&, const places& p) { return p.good.image1 + "/z5fs.conf"; },
       [](const places&) {
         return std::string(
             "Configuration file CONF cannot be opened: Not a directory\n"
             "Unable to parse configuration file\n");
       }},
      // Root reads every file whatever its permission bits, so a folder is what the tests can
      // offer as a configuration that opens but cannot be read.
      {"configuration path is a folder",
       [](const temp_dir&, const places& p) { return p.folder1; },
       [](const places&) {
         return std::string(
             "Configuration file CONF cannot be read: Is a directory\n"
             "Unable to parse configuration file\n");
       }},
      {"no key lines", text([](const places&) { return "# nothing but a comment\n"; }),
       no_keys},
      {"empty values", text([](const places&) { return "file1=\nfile2=\n"; }), no_values},
      {"keys without room for a value", text([](const places&) { return "file1\nfile2"; }),
       no_values},
      {"keys indented or in capitals",
       text([=](const places& p) {
         return " file1=" + p.good.image1 + "\nFILE2=" + p.good.image2 + "\n";
       }),
       [](const places&) {
         return "Unknown value on line 1 of CONF\nUnknown value on line 2 of CONF\n" +
                no_key("first") +
                no_key("second") + neither;
       }},
      {"both image paths are folders", text([=](const places& p) {
         return keys(p.folder1, p.folder2);
       }),
       [](const places& p) {
         return cannot_open(p.folder1, "Is a directory", "first") +
                cannot_open(p.folder2, "Is a directory", "second") + neither;
       }},
      {"neither file is an image",
       text([=](const places& p) { return keys(p.junk1, p.junk2); }),
       [](const places& p) {
         return not_an_image(p.junk1, "first") + not_an_image(p.junk2, "second") + neither;
       }},
      {"one file named twice",
       text([=](const places& p) { return keys(p.good.image1, p.good.image1); }), same_file},
      {"one file named twice, once through . and ..", text([=](const places& p) {
         return keys(p.good.image1, p.folder1 + "/.././good/1.img");
       }),
       same_file},
      {"one file named twice, once relative to the working folder", text([=](const places& p) {
         return keys(std::filesystem::relative(p.good.image1).string(), p.good.image1);
       }),
       same_file},
      {"one file named twice, once through a symbolic link", text([=](const places& p) {
         std::string alias = p.folder1 + "/alias.img";
         symlink(p.good.image1.c_str(), alias.c_str());
         return keys(p.good.image1, alias);
       }),
       same_file},
      {"one file named twice, once through a hard link", text([=](const places& p) {
         std::string other = p.folder1 + "/hard.img";
         link(p.good.image1.c_str(), other.c_str());
         return keys(other, p.good.image1);
       }),
       same_file},
      // A file made by the start is removed again when the start is refused.
      {"one new file named twice", text([=](const places& p) {
         return keys(p.folder1 + "/../new.img", p.folder1 + "/../new.img");
       }),
       same_file},
      {"a new file, and a link to it", text([=](const places& p) {
         std::string alias = p.folder1 + "/alias.img";
         symlink((p.folder1 + "/../new.img").c_str(), alias.c_str());
         return keys(p.folder1 + "/../new.img", alias);
       }),
       same_file},
      {"mount point missing",
       text([=](const places& p) { return keys(p.good.image1, p.good.image2); }),
       [](const places& p) {
         return "fuse: bad mount point `" + p.mount_point +
                "': No such file or directory\n";
       },
       "nowhere", true},
      {"mount point is a file",
       text([=](const places& p) { return keys(p.good.image1, p.good.image2); }),
       [](const places& p) { return "Mount point " + p.mount_point + " is not a directory\n"; },
       "plain-file", true},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir tmp;
    places p{make_good_pair(tmp), tmp.file("folder1"), tmp.file("folder2"),
             tmp.file("junk1.img"), tmp.file("junk2.img"), tmp.file("mnt")};
    mkdir(p.folder1.c_str(), 0755);
    mkdir(p.folder2.c_str(), 0755);
    mkdir(p.mount_point.c_str(), 0755);
    write_not_an_image(p.junk1);
    write_not_an_image(p.junk2);
    if (!c.mount_point.empty()) p.mount_point = tmp.file(c.mount_point);
    if (c.mount_point == "plain-file") write_text(p.mount_point, "");
    std::string config = c.config(tmp, p);
    const names before = list(tmp.path);
    std::vector<snapshot> kept;
    for (const std::string& f : {p.good.image1, p.good.image2, p.junk1, p.junk2})
      kept.push_back(take(f));

    run_result r = run_z5fs({"z5fs", config, p.mount_point, "-f"}, p.mount_point,
                            std::chrono::seconds(10));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, with_conf(c.err(p), config));
    EXPECT_FALSE(is_fuse_mount(p.mount_point));
    EXPECT_FALSE(is_fuse_mount(tmp.file("mnt")));
    EXPECT_EQ(list(tmp.path), before) << "start-up made or removed a file";
    for (const snapshot& s : kept) expect_unharmed(s, !c.brought_up);
    if (c.brought_up) {
      timespec t1 = mtime_of(p.good.image1), t2 = mtime_of(p.good.image2);
      EXPECT_TRUE(t1.tv_sec == t2.tv_sec && t1.tv_nsec == t2.tv_nsec)
          << "the images no longer share one modification time";
    }
  }
}

TEST(bad_input, busy_mount_point_is_refused_and_the_mount_there_lives_on) {
  temp_dir tmp;
  good_pair g = make_good_pair(tmp);
  z5_mount busy(tmp);  // another pair, tmp/1.img and tmp/2.img, on tmp/mnt
  ASSERT_TRUE(busy.start());
  write_text(busy.path("mine.txt"), "mine\n");
  const snapshot kept[] = {take(g.image1), take(g.image2)};

  std::string config = write_config(tmp, g.image1, g.image2, "case.conf");
  run_result r = run_z5fs({"z5fs", config, busy.mount_point, "-f"}, busy.mount_point,
                          std::chrono::seconds(10));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "fuse: mountpoint is not empty\n"
            "fuse: if you are sure this is safe, use the 'nonempty' mount option\n");
  // The images were brought up before FUSE refused: only their bytes are as before.
  for (const snapshot& s : kept) expect_unharmed(s, false);
  EXPECT_TRUE(busy.running());
  EXPECT_EQ(read_text(busy.path("mine.txt")), "mine\n");
  EXPECT_EQ(busy.unmount(), 0);
  EXPECT_EQ(busy.log(), "Creating image file " + busy.image1 + "\nCreating image file " +
                            busy.image2 + ", filled from image file " + busy.image1 + "\n");
}

TEST(bad_input, images_served_by_another_daemon_are_refused_untouched) {
  temp_dir tmp;
  z5_mount first(tmp);
  ASSERT_TRUE(first.start());
  write_text(first.path("mine.txt"), "mine\n");
  settle_images(first);
  const snapshot kept[] = {take(first.image1), take(first.image2)};

  // The same pair, or one image of it beside a new one, on a second mount point.
  std::string other = tmp.file("other.img");
  std::string point = tmp.file("mnt2");
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  // The message names the serving daemon and its mount point.
  const std::string by = " is in use by another z5fs (process " +
                         std::to_string(first.daemon_pid()) + ", mounted at " +
                         std::filesystem::canonical(first.mount_point).string() + ")\n";
  for (const auto& [img1, img2, busy] :
       {std::tuple{first.image1, first.image2, first.image1},
        std::tuple{other, first.image2, first.image2}}) {
    std::string config = write_config(tmp, img1, img2, "second.conf");
    run_result r = run_z5fs({"z5fs", config, point, "-f"}, point, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Image file " + busy + by), std::string::npos) << r.err;
  }
  // The same configuration again, on the same mount point as given to the first.
  run_result r = run_z5fs({"z5fs", first.config, point}, point, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Image file " + first.image1 + by), std::string::npos) << r.err;
  for (const snapshot& s : kept) expect_unharmed(s, true);
  EXPECT_EQ(read_text(first.path("mine.txt")), "mine\n");
  EXPECT_EQ(first.unmount(), 0);
}

// A daemon in the background took the images' lock before it went there: the process that took
// it has exited.  A second z5fs still names the live daemon and where it is mounted.
TEST(bad_input, a_daemon_in_the_background_is_named_by_its_live_process) {
  temp_dir tmp;
  const std::string mnt = tmp.file("mnt"), point = tmp.file("mnt2");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  const std::string config = write_config(tmp, tmp.file("1.img"), tmp.file("2.img"));
  // Started as a user starts it: the process started returns once the daemon serves.
  // Its messages go to a socket nobody listens on, not to this machine's system log.
  setenv("Z5FS_SYSLOG_SOCKET", tmp.file("no-log").c_str(), 1);
  pid_t starter = fork();
  if (starter == 0) {
    execl(Z5FS_BINARY, "z5fs", config.c_str(), mnt.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  unsetenv("Z5FS_SYSLOG_SOCKET");
  ASSERT_GT(starter, 0);
  int status = -1;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  unmount_at_end guard{mnt};
  ASSERT_TRUE(is_fuse_mount(mnt));
  write_text(mnt + "/mine.txt", "mine\n");
  settle_mount(mnt);
  const snapshot kept[] = {take(tmp.file("1.img")), take(tmp.file("2.img"))};

  run_result r = run_z5fs({"z5fs", config, point, "-f"}, point, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string head = "Image file " + tmp.file("1.img") + " is in use by another z5fs (process ";
  size_t at = r.err.find(head);
  ASSERT_NE(at, std::string::npos) << r.err;
  pid_t named = pid_t(std::stol(r.err.substr(at + head.size())));
  EXPECT_NE(named, starter) << "the process that took the lock has exited";
  EXPECT_EQ(kill(named, 0), 0) << "the process named lives";
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(named) + "/exe"),
            std::filesystem::canonical(Z5FS_BINARY));
  EXPECT_NE(r.err.find("(process " + std::to_string(named) + ", mounted at " +
                       std::filesystem::canonical(mnt).string() + ")\n"),
            std::string::npos)
      << r.err;
  for (const snapshot& s : kept) expect_unharmed(s, true);
  EXPECT_EQ(read_text(mnt + "/mine.txt"), "mine\n");

  // Unmounted, the daemon named ends.
  std::string out;
  EXPECT_EQ(shell("fusermount -u '" + mnt + "'", &out), 0) << out;
  bool ended = false;
  for (int i = 0; i < 400 && !ended; i++) {
    ended = kill(named, 0) != 0;
    if (!ended) usleep(50000);
  }
  EXPECT_TRUE(ended) << "process " << named << " still runs after the unmount";
  if (!ended) kill(named, SIGKILL);
}

// ---- start-ups that go on --------------------------------------------------------------------

TEST(bad_input, unknown_lines_are_reported_by_number_and_the_mount_goes_on) {
  temp_dir tmp;
  good_pair g = make_good_pair(tmp);
  z5_mount m(tmp, g.image1, g.image2);
  m.config = tmp.file("case.conf");
  write_text(m.config, "# z5fs\n"
                       "\n"
                       "x\n"
                       " file1=" + tmp.file("elsewhere.img") + "\n"
                       "FILE2=" + tmp.file("elsewhere.img") + "\n"
                       "file1=" + g.image1 + "\n"
                       "# the second image\n"
                       "file2=" + g.image2 + "\n"
                       "\t\n");
  ASSERT_TRUE(m.start());
  expect_good_tree(m);
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(m.log(),
            with_conf("Unknown value on line 2 of CONF\nUnknown value on line 3 of CONF\n"
                      "Unknown value on line 4 of CONF\nUnknown value on line 5 of CONF\n"
                      "Unknown value on line 9 of CONF\n",
                      m.config));
  EXPECT_EQ(access(tmp.file("elsewhere.img").c_str(), F_OK), -1);
  expect_images_alike_and_clean(g.image1, g.image2);
}

TEST(bad_input, one_image_unusable_runs_on_the_other_and_harms_neither) {
  struct degraded {
    const char* name;
    int lost;  // 0: the first image, 1: the second
    // The configuration's text, from the good images, a folder, a junk file and a missing path.
    std::function<std::string(const good_pair&, const std::string&, const std::string&,
                              const std::string&)>
        config;
    std::string err;  // the daemon's whole report
  };
  const degraded cases[] = {
      {"no key line for the second image", 1,
       [](const good_pair& g, auto&, auto&, auto&) { return "file1=" + g.image1 + "\n"; },
       no_key("second") + one_image("second")},
      {"an empty value for the first image", 0,
       [](const good_pair& g, auto&, auto&, auto&) {
         return "file1=\nfile2=" + g.image2 + "\n";
       },
       no_value("first") + one_image("first")},
      {"the second image path is a folder", 1,
       [](const good_pair& g, const std::string& folder, auto&, auto&) {
         return "file1=" + g.image1 + "\nfile2=" + folder + "\n";
       },
       cannot_open("FOLDER", "Is a directory", "second") + one_image("second") +
           retried("FOLDER", "second")},
      {"the first image is not an image", 0,
       [](const good_pair& g, auto&, const std::string& junk, auto&) {
         return "file1=" + junk + "\nfile2=" + g.image2 + "\n";
       },
       not_an_image("JUNK", "first") + one_image("first")},
      {"the first image lies in a missing folder", 0,
       [](const good_pair& g, auto&, auto&, const std::string& missing) {
         return "file1=" + missing + "\nfile2=" + g.image2 + "\n";
       },
       no_folder("MISSING", "MISSDIR", "first") + one_image("first") + retried("MISSING", "first")},
  };
  for (const degraded& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir tmp;
    good_pair g = make_good_pair(tmp);
    std::string folder = tmp.file("folder"), junk = tmp.file("junk.img"),
                missing = tmp.file("no/such/1.img");
    mkdir(folder.c_str(), 0755);
    write_not_an_image(junk);
    const snapshot kept[] = {take(g.image1), take(g.image2), take(junk)};

    z5_mount m(tmp, g.image1, g.image2);
    m.config = tmp.file("case.conf");
    write_text(m.config, c.config(g, folder, junk, missing));
    ASSERT_TRUE(m.start());
    // Looking up names asks for attributes only, which change nothing in an image.
    struct stat st {};
    EXPECT_EQ(stat(m.path("big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(big.size()));
    EXPECT_EQ(m.unmount(), 0);
    std::string err = c.err;
    for (auto [word, path] : {std::pair<std::string, std::string>{"JUNK", junk},
                              {"FOLDER", folder},
                              {"MISSING", missing},
                              {"MISSDIR", tmp.file("no/such/")},
                              {"CONF", m.config}})
      for (size_t at; (at = err.find(word)) != std::string::npos;) err.replace(at, word.size(), path);
    EXPECT_EQ(m.log(), err);
    for (const snapshot& s : kept) expect_unharmed(s);
    EXPECT_EQ(list(folder), names{});
    EXPECT_EQ(access(tmp.file("no").c_str(), F_OK), -1);
    EXPECT_EQ(m.copies(), 0);
  }
}

TEST(bad_input, image_cut_short_is_filled_from_the_other) {
  struct cut {
    const char* name;
    int damaged;      // 0: the first image, 1: the second
    uint64_t length;  // what is left of it
    bool reported;    // start-up says that the images differ and which one it copies
  };
  const cut cases[] = {
      // The inode table is whole: the image is up, fails its check and is replaced.
      {"second image cut in its block area", 1, 100000, true},
      {"first image cut in its block area", 0, 100000, true},
      // Cut inside its inode table, which still shows the root: an image, damaged.
      {"second image cut in its inode table", 1, 4000, true},
      // Empty: a new image, filled from the other, as any new image is.
      {"first image emptied", 0, 0, false},
  };
  for (const cut& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir tmp;
    good_pair g = make_good_pair(tmp);
    const std::string& damaged = c.damaged == 0 ? g.image1 : g.image2;
    const std::string& good = c.damaged == 0 ? g.image2 : g.image1;
    ASSERT_EQ(truncate(damaged.c_str(), off_t(c.length)), 0);
    const snapshot kept = take(good);

    z5_mount m(tmp, g.image1, g.image2);
    m.config = write_config(tmp, g.image1, g.image2, "case.conf");
    ASSERT_TRUE(m.start());
    // Start-up read the good image and set its time alike with the other's; its bytes are
    // looked at before any request could change an access time in them.
    expect_unharmed(kept, false);
    EXPECT_TRUE(whole_file(damaged) == kept.content) << "the cut image was not refilled";
    expect_good_tree(m);
    EXPECT_EQ(m.unmount(), 0);
    if (c.reported) {
      EXPECT_NE(m.log().find("The images differ"), std::string::npos) << m.log();
    } else {
      EXPECT_EQ(m.log(), "Image file " + damaged + " is empty: making it an image, filled from "
                         "image file " + good + "\n");
    }
    expect_images_alike_and_clean(g.image1, g.image2);
  }
}

}  // namespace
