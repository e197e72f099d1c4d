// The command line: z5fs's own and fstab's words taken out of the FUSE options, the options
// z5fs adds, help and version.
#include "main/options.h"

#include <fstream>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/mount.h"

namespace {

// The words are taken by value because argv points into their buffers, which must stay alive and
// writable during the call. config is the path that ends up in fsname, separate from the
// configuration word within words.
z5_options parse(std::vector<std::string> words, const std::string& config = "/etc/z.conf") {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return options_parse(int(argv.size()), argv.data(), "big_writes", config);
}

using words = std::vector<std::string>;

TEST(options, own_and_fstab_words_are_taken_out_and_the_rest_handed_on) {
  // The configuration word is not handed on: FUSE gets the program name, the mount point and one
  // -o group built from parse's "big_writes" and config.
  const words head = {"z5fs", "mnt", "-o", "big_writes,fsname=/etc/z.conf,subtype=z5fs"};
  struct row {
    const char* name;
    words given;       // after the configuration and the mount point
    words fuse_after;  // what FUSE gets after head
    // posix_rename sets its flag and vanishes from the FUSE words, while allow_other sets its flag
    // and stays among them.
    bool posix_rename, allow_other;
  } rows[] = {
      {"nothing", {}, {}, false, false},
      {"posix_rename alone", {"-o", "posix_rename"}, {}, true, false},
      {"posix_rename among others", {"-o", "ro,posix_rename,noatime"}, {"-o", "ro,noatime"},
       true, false},
      {"joined -o", {"-oposix_rename,ro"}, {"-o", "ro"}, true, false},
      {"fstab words", {"-o", "nofail,_netdev,auto,noauto,user,users,nouser,defaults,x-systemd."
                             "requires-mounts-for=/d,comment=x,nodev,nosuid"},
       {"-o", "nodev,nosuid"}, false, false},
      {"an escaped comma stays inside its word", {"-o", "x\\,y,nofail"}, {"-o", "x\\,y"}, false,
       false},
      {"other arguments pass as they stand", {"-f", "-d", "-s"}, {"-f", "-d", "-s"}, false,
       false},
      {"allow_other adds default_permissions", {"-o", "allow_other"},
       {"-o", "allow_other", "-o", "default_permissions"}, false, true},
  };
  for (const row& w : rows) {
    words all = {"z5fs", "z.conf", "mnt"};
    all.insert(all.end(), w.given.begin(), w.given.end());
    z5_options o = parse(all);
    // Whole lists are compared, so order and count matter: "ro,posix_rename,noatime" must give
    // head's four words, then "-o" and "ro,noatime". An -o whose words are all taken out must
    // vanish too, leaving head alone.
    words want = head;
    want.insert(want.end(), w.fuse_after.begin(), w.fuse_after.end());
    EXPECT_EQ(o.fuse_args, want) << w.name;
    EXPECT_EQ(o.posix_rename, w.posix_rename) << w.name;
    EXPECT_EQ(o.allow_other, w.allow_other) << w.name;
    EXPECT_EQ(o.config, "z.conf");
    EXPECT_EQ(o.mount_point, "mnt");
  }
}

// libfuse 2's options under libfuse 3: those it dropped are taken out and named once each, to
// be told as ignored; those it takes from the filesystem's init alone are taken out and kept
// for it; nonempty and writeback_cache are z5fs's own (the last of writeback_cache and
// no_writeback_cache wins); the connection's options pass on to FUSE; a signal that is not
// one is refused.
TEST(options, libfuse_2_options_are_taken_as_libfuse_3_needs_them) {
  const words head = {"z5fs", "mnt", "-o", "big_writes,fsname=/etc/z.conf,subtype=z5fs"};
  struct row {
    const char* name;
    words given;       // after the configuration and the mount point
    words fuse_after;  // what FUSE gets after head
    words ignored;
    bool nonempty, hard_remove, direct_io, intr;
    int intr_signal;
    bool refused;
    bool writeback_cache = false;
    long image_wait_ms = 2000;
  } rows[] = {
      {"dropped ones, each named once",
       {"-o", "big_writes,ro,large_read", "-o", "big_writes,use_ino,readdir_ino,nopath"},
       {"-o", "ro"},
       {"big_writes", "large_read", "use_ino", "readdir_ino", "nopath"},
       false, false, false, false, 0, false},
      {"nonempty", {"-o", "nonempty,noatime"}, {"-o", "noatime"}, {}, true, false, false, false,
       0, false},
      {"init's own", {"-o", "hard_remove,direct_io", "-ointr,intr_signal=12"}, {}, {}, false,
       true, true, true, 12, false},
      {"the connection's options pass on", {"-o", "max_write=32768,sync_read"},
       {"-o", "max_write=32768,sync_read"}, {}, false, false, false, false, 0, false},
      {"writeback_cache", {"-o", "ro,writeback_cache"}, {"-o", "ro"}, {}, false, false, false,
       false, 0, false, true},
      {"writeback_cache, then turned off", {"-o", "writeback_cache", "-o", "no_writeback_cache"},
       {}, {}, false, false, false, false, 0, false, false},
      {"turned off, then on", {"-o", "no_writeback_cache,writeback_cache,noatime"},
       {"-o", "noatime"}, {}, false, false, false, false, 0, false, true},
      {"a signal that is not a number", {"-o", "intr_signal=x"}, {}, {}, false, false, false,
       false, 0, true},
      {"signal 0", {"-o", "intr_signal=0"}, {}, {}, false, false, false, false, 0, true},
      // z5fs's bounded wait for an image that does not answer, in seconds.
      {"image_wait", {"-o", "ro,image_wait=0.5"}, {"-o", "ro"}, {}, false, false, false, false,
       0, false, false, 500},
      {"image_wait, whole seconds", {"-o", "image_wait=30"}, {}, {}, false, false, false, false,
       0, false, false, 30000},
      {"image_wait that is not a number", {"-o", "image_wait=2s"}, {}, {}, false, false, false,
       false, 0, true},
      {"image_wait of 0", {"-o", "image_wait=0"}, {}, {}, false, false, false, false, 0, true},
  };
  for (const row& w : rows) {
    words all = {"z5fs", "z.conf", "mnt"};
    all.insert(all.end(), w.given.begin(), w.given.end());
    z5_options o = parse(all);
    words want = head;
    want.insert(want.end(), w.fuse_after.begin(), w.fuse_after.end());
    EXPECT_EQ(o.fuse_args, want) << w.name;
    EXPECT_EQ(o.ignored, w.ignored) << w.name;
    EXPECT_EQ(o.nonempty, w.nonempty) << w.name;
    EXPECT_EQ(o.hard_remove, w.hard_remove) << w.name;
    EXPECT_EQ(o.direct_io, w.direct_io) << w.name;
    EXPECT_EQ(o.intr, w.intr) << w.name;
    EXPECT_EQ(o.intr_signal, w.intr_signal) << w.name;
    EXPECT_EQ(!o.error.empty(), w.refused) << w.name << ": " << o.error;
    EXPECT_EQ(o.writeback_cache, w.writeback_cache) << w.name;
    if (!w.refused) {
      EXPECT_EQ(o.image_wait_ms, w.image_wait_ms) << w.name;
    }
  }
  for (const char* word : {"big_writes", "large_read", "use_ino", "readdir_ino", "nopath"})
    EXPECT_FALSE(options_ignored_reason(word).empty()) << word;
  // The daemon refuses what the parse refused, before it touches an image.
  std::string out;
  EXPECT_EQ(shell(std::string(Z5FS_BINARY) + " /nonexistent/z.conf /nonexistent/mnt -o intr_signal=x", &out),
            1);
  EXPECT_EQ(out, "z5fs: invalid signal number in option intr_signal=x\n");
  EXPECT_EQ(shell(std::string(Z5FS_BINARY) + " /nonexistent/z.conf /nonexistent/mnt -o image_wait=x", &out),
            1);
  EXPECT_EQ(out, "z5fs: invalid number of seconds in option image_wait=x (from 0.1 to 3600)\n");
}

TEST(options, fsname_escapes_commas_and_backslashes) {
  // Without the C++ escapes, the six characters /a,b\c become the eight of /a\,b\\c.
  EXPECT_EQ(options_escape("/a,b\\c"), "/a\\,b\\\\c");
  z5_options o = parse({"z5fs", "c", "m"}, "/x,y/z.conf");
  // Stops the test here if the list is shorter, since index 3 is read next.
  ASSERT_EQ(o.fuse_args.size(), 4u);
  // Only the comma inside the path is escaped; those between options stay bare, as they separate
  // them.
  EXPECT_EQ(o.fuse_args[3], "big_writes,fsname=/x\\,y/z.conf,subtype=z5fs");
}

TEST(options, help_and_version_of_every_program) {
  struct row {
    const char* binary;
    const char* flag;
    const char* shows;
  } rows[] = {
      {Z5FS_BINARY, "--help", "-o posix_rename"},
      {Z5FS_BINARY, "-h", "<configfile> <mountpoint>"},
      {Z5FS_BINARY, "--version", "z5fs 0."},
      {Z5FS_CHECK_BINARY, "--help", "IMAGE [IMAGE2]"},
      {Z5FS_CHECK_BINARY, "--version", "z5fs-check 0."},
      {Z5FS_STATUS_BINARY, "--help", "MOUNTPOINT"},
      {Z5FS_STATUS_BINARY, "-V", "z5fs-status 0."},
  };
  for (const row& w : rows) {
    std::string out;
    EXPECT_EQ(shell(std::string(w.binary) + " " + w.flag, &out), 0) << w.binary << " " << w.flag;
    EXPECT_NE(out.find(w.shows), std::string::npos) << w.binary << " " << w.flag << ": " << out;
  }
  // Too few words still give the usage line and status 1.
  std::string out;
  EXPECT_EQ(shell(std::string(Z5FS_BINARY) + " only-one", &out), 1);
  EXPECT_NE(out.find("Usage : "), std::string::npos) << out;
  EXPECT_EQ(shell(std::string(Z5FS_STATUS_BINARY) + " one two", &out), 1);
  EXPECT_NE(out.find("Usage: "), std::string::npos) << out;
}

// Whether FUSE keeps the daemon in the foreground: start-up then need not warn that messages
// after the start would be lost from sight without a system log.
TEST(options, foreground_is_told_by_f_d_and_debug) {
  struct row {
    words given;
    bool foreground;
  } rows[] = {
      {{}, false},
      {{"-s"}, false},
      {{"-o", "ro"}, false},
      {{"-f"}, true},
      {{"-d"}, true},
      {{"-o", "ro,debug"}, true},
      {{"-odebug"}, true},
  };
  for (const row& w : rows) {
    words all = {"z5fs", "z.conf", "mnt"};
    all.insert(all.end(), w.given.begin(), w.given.end());
    EXPECT_EQ(parse(all).foreground, w.foreground) << testing::PrintToString(w.given);
  }
}

std::string source_text(const std::string& rel) {
  std::ifstream in(std::string(Z5FS_SOURCE_DIR) + "/" + rel);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string replace_all(std::string t, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = t.find(from, at)) != std::string::npos; at += to.size())
    t.replace(at, from.size(), to);
  return t;
}

// A manual page as it reads: troff's escaped minus and font changes taken out.
std::string man_text(const std::string& rel) {
  std::string t = replace_all(source_text(rel), "\\-", "-");
  for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"}) t = replace_all(t, font, "");
  return t;
}

// The text with every run of blanks and line ends made one blank.
std::string one_line(const std::string& t) {
  std::string r;
  for (char c : t)
    if (!std::isspace(static_cast<unsigned char>(c)) || (!r.empty() && r.back() != ' '))
      r += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
  return r;
}

// What --help names: flags (-f, --help), signals (-USR1), z5fs's own and the set mount options
// (words with an underscore), fstab's words, environment variables and companion programs.
std::set<std::string> named_by(const std::string& help) {
  std::set<std::string> named;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    bool fstab = line.rfind("  nofail", 0) == 0;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      while (!w.empty() && std::strchr(",;:.()", w.back())) w.pop_back();
      while (!w.empty() && w.front() == '(') w.erase(0, 1);
      if (w.size() < 2) continue;
      bool flag = w[0] == '-' && std::isalpha(static_cast<unsigned char>(w[w[1] == '-' ? 2 : 1]));
      bool env = w.rfind("Z5FS_", 0) == 0;
      bool program = w.rfind("z5fs-", 0) == 0;
      bool option = w.find('_') != std::string::npos &&
                    std::all_of(w.begin(), w.end(), [](char c) { return !std::isupper(c); });
      if (env) w = w.substr(0, w.find('='));
      if (flag || env || program || option || fstab) named.insert(w);
    }
  }
  return named;
}

// Every option, environment variable and signal that --help names is documented in the
// manual and in the README; the rule of the first versions (images compared by length and
// modification time before each request) is gone from all of them.
TEST(options, the_manual_and_the_readme_name_what_help_names) {
  std::string help = options_z5fs_help("z5fs");
  std::set<std::string> named = named_by(help);
  for (const char* must : {"posix_rename", "allow_other", "nofail", "x-*", "big_writes",
                           "attr_timeout=1", "entry_timeout=1", "-s", "Z5FS_STATS", "Z5FS_RETRY_SECONDS",
                           "Z5FS_SYSLOG_SOCKET", "Z5FS_LEASES", "-USR1", "z5fs-status", "-f",
                           "--help"})
    EXPECT_TRUE(named.count(must)) << must << " is not taken from --help:\n" << help;
  const std::pair<const char*, std::string> docs[] = {{"man/z5fs.8", man_text("man/z5fs.8")},
                                                      {"README.md", source_text("README.md")}};
  for (const auto& [name, text] : docs) {
    ASSERT_GT(text.size(), 1000u) << name;
    for (const std::string& word : named)
      EXPECT_NE(text.find(word), std::string::npos) << word << " is not in " << name;
  }
  const std::string old_rule = "by length and modification time";
  for (const std::string& text : {docs[0].second, docs[1].second, man_text("man/z5fs-check.1"), help})
    EXPECT_EQ(one_line(text).find(old_rule), std::string::npos) << text;
  // The usage line stays as it always was.
  EXPECT_EQ(help.substr(0, help.find('\n') + 1),
            "Usage : z5fs <configfile> <mountpoint> [FUSE options...]\n");
}

}  // namespace
