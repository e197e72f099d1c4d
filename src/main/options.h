// Command lines of z5fs and z5fs-check: the words a program takes for itself, and for z5fs the
// arguments it hands to FUSE.
//
// z5fs CONFIGFILE MOUNTPOINT [FUSE options...]: word 1 is the configuration, word 2 the mount
// point, the rest FUSE options.  Taken out of the -o lists before FUSE sees them:
//   posix_rename                       rename as rename(2) has it (see ops/ops.h)
//   nofail _netdev auto noauto user users nouser defaults x-*  comment=*
//                                      fstab's own words, which mount(8) and mount.fuse hand on
//                                      and libfuse 2 refuses as unknown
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

// The usage texts.
std::string options_z5fs_help(const char* program);
std::string options_check_help(const char* program);
std::string options_status_help(const char* program);
extern const char* const z5fs_version;
