// Command lines of z5fs and z5fs-check: the words a program takes for itself, and for z5fs the
// arguments it hands to FUSE.
//
// z5fs CONFIGFILE MOUNTPOINT [FUSE options...]: word 1 is the configuration, word 2 the mount
// point, the rest FUSE options.  Taken out of the -o lists before FUSE sees them:
//   posix_rename                       rename as rename(2) has it (see ops/ops.h)
//   nofail _netdev auto noauto user users nouser defaults x-*  comment=*
//                                      fstab's own words, which mount(8) and mount.fuse hand on
//                                      and FUSE refuses as unknown
//   nonempty                           mount over a folder that holds entries (z5fs refuses one
//                                      otherwise, as libfuse 2 did; libfuse 3 no longer looks)
//   big_writes large_read use_ino readdir_ino nopath
//                                      libfuse 2's, dropped by libfuse 3 (z5fs sets use_ino and
//                                      readdir_ino itself): taken and ignored, with one line
//                                      each (options_ignored_reason)
//   hard_remove direct_io intr intr_signal=N
//                                      libfuse 2's, which libfuse 3 takes only from the
//                                      filesystem's init: taken here and set there
//   writeback_cache no_writeback_cache the kernel's write-back cache on or off (off unless
//                                      asked for; the last word given wins): set in init
//   image_wait=SECONDS                 the bounded wait for an image that does not answer
//                                      (mirror/dispatch.h): 2 s unless given, 0.1 to 3600
// The -o lists are read with FUSE's own parser (fuse_opt_parse), so that escapes ("\,") mean
// what FUSE takes them to mean.
// and added: fsname=the configuration's absolute path (commas and backslashes escaped as FUSE
// reads -o lists), subtype=z5fs (mount and df show the type fuse.z5fs), and with allow_other,
// default_permissions: z5fs enforces no permission bits itself, so other users are let in only
// with the kernel checking the bits.
// Either program: --help (or -h) prints its usage and --version (or -V) its version, anywhere
// on the line.
#pragma once

#include <string>
#include <vector>

struct z5_options {
  bool help = false;
  bool version = false;
  bool posix_rename = false;
  bool allow_other = false;
  bool foreground = false;  // -f, -d or -o debug: FUSE keeps the daemon in the foreground
  bool nonempty = false;    // -o nonempty: a mount point that holds entries is taken
  std::vector<std::string> ignored;  // options libfuse 3 dropped, as given, each once
  // libfuse 2's options that libfuse 3 takes from the filesystem's init alone.
  bool hard_remove = false;
  bool direct_io = false;
  bool intr = false;
  int intr_signal = 0;  // 0: libfuse's own (SIGUSR1)
  // -o writeback_cache: the kernel gathers writes in its page cache and answers write(2)
  // before z5fs sees the data (mirror/dispatch.h).
  bool writeback_cache = false;
  long image_wait_ms = 2000;  // -o image_wait=SECONDS
  std::string error;        // set when the options could not be read (out of memory)
  std::string config;       // as given
  std::string mount_point;
  std::vector<std::string> fuse_args;  // word 0 included, for fuse_main
};

// Whether the words hold --help/-h or --version/-V (set in o).
void options_program_flags(int argc, char* const argv[], z5_options& o);

// Parses z5fs's command line (at least three words, checked by the caller unless help or
// version is asked for).  defaults: the -o list z5fs sets before the user's options, which
// apply on top.  absolute_config: the configuration's absolute path.
z5_options options_parse(int argc, char* const argv[], const std::string& defaults,
                         const std::string& absolute_config);

// Escapes a value for a FUSE -o list: "," and "\" are preceded by "\".
std::string options_escape(const std::string& value);

// Whether a -o word belongs to fstab and mount alone.
bool options_fstab_only(const std::string& word);

// Why z5fs ignores an option that libfuse 3 dropped (a word of z5_options::ignored).
std::string options_ignored_reason(const std::string& word);

// The usage texts.
std::string options_z5fs_help(const char* program);
std::string options_check_help(const char* program);
std::string options_status_help(const char* program);
extern const char* const z5fs_version;
