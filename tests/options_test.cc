// The command line: z5fs's own and fstab's words taken out of the FUSE options, the options
// z5fs adds, help and version.
#include "main/options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/mount.h"

namespace {

z5_options parse(std::vector<std::string> words, const std::string& config = "/etc/z.conf") {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return options_parse(int(argv.size()), argv.data(), "big_writes", config);
}

using words = std::vector<std::string>;

TEST(options, own_and_fstab_words_are_taken_out_and_the_rest_handed_on) {
  const words head = {"z5fs", "mnt", "-o", "big_writes,fsname=/etc/z.conf,subtype=z5fs"};
  struct row {
    const char* name;
    words given;       // after the configuration and the mount point
    words fuse_after;  // what FUSE gets after head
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
    words want = head;
    want.insert(want.end(), w.fuse_after.begin(), w.fuse_after.end());
    EXPECT_EQ(o.fuse_args, want) << w.name;
    EXPECT_EQ(o.posix_rename, w.posix_rename) << w.name;
    EXPECT_EQ(o.allow_other, w.allow_other) << w.name;
    EXPECT_EQ(o.config, "z.conf");
    EXPECT_EQ(o.mount_point, "mnt");
  }
}

TEST(options, fsname_escapes_commas_and_backslashes) {
  EXPECT_EQ(options_escape("/a,b\\c"), "/a\\,b\\\\c");
  z5_options o = parse({"z5fs", "c", "m"}, "/x,y/z.conf");
  ASSERT_EQ(o.fuse_args.size(), 4u);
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

}  // namespace
