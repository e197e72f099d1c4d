// The command line: z5fs's own options, those handed to FUSE, and the help text.
#include "main/options.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fuse_opt.h>

#ifndef Z5FS_VERSION
// This fallback is used only when the build does not define Z5FS_VERSION on the compiler's command
// line, so that the version output still prints something.
#define Z5FS_VERSION "unknown"
#endif
// A const at namespace scope is private to its source file by default. The extern declaration in
// main/options.h, included above, is what makes this one linkable from main.cc, so the include and
// that declaration must stay.
const char* const z5fs_version = Z5FS_VERSION;

namespace {

// z5fs's own words among FUSE's options; every other word reaches take_word as
// FUSE_OPT_KEY_OPT.
enum option_key {
  // The values start at 0 and count up. fuse_opt_parse's own keys, such as FUSE_OPT_KEY_OPT for a
  // word it found no entry for, are negative, so the two kinds cannot collide in take_word's
  // switch.
  key_posix_rename,
  key_allow_other,
  key_debug,
  key_nonempty,
  key_dropped,
  key_hard_remove,
  key_direct_io,
  key_intr,
  key_intr_signal,
  key_writeback_cache,
  key_no_writeback_cache,
  key_image_wait,
};
// An entry without "=" matches the whole word only. The two that end in "=" match by that
// beginning, so take_word gets the full "intr_signal=10" and has to cut the value out itself.
// FUSE_OPT_END must stay last, as the parser walks the table until it meets it. The five words
// that share key_dropped are told apart later by the text stored in o.ignored.
const fuse_opt own_words[] = {FUSE_OPT_KEY("posix_rename", key_posix_rename),
                              FUSE_OPT_KEY("allow_other", key_allow_other),
                              FUSE_OPT_KEY("debug", key_debug),
                              FUSE_OPT_KEY("nonempty", key_nonempty),
                              FUSE_OPT_KEY("big_writes", key_dropped),
                              FUSE_OPT_KEY("large_read", key_dropped),
                              FUSE_OPT_KEY("use_ino", key_dropped),
                              FUSE_OPT_KEY("readdir_ino", key_dropped),
                              FUSE_OPT_KEY("nopath", key_dropped),
                              FUSE_OPT_KEY("hard_remove", key_hard_remove),
                              FUSE_OPT_KEY("direct_io", key_direct_io),
                              FUSE_OPT_KEY("intr", key_intr),
                              FUSE_OPT_KEY("intr_signal=", key_intr_signal),
                              FUSE_OPT_KEY("writeback_cache", key_writeback_cache),
                              FUSE_OPT_KEY("no_writeback_cache", key_no_writeback_cache),
                              FUSE_OPT_KEY("image_wait=", key_image_wait),
                              FUSE_OPT_END};

// fuse_opt_parse's question about one word of a -o list: 0 takes it out, 1 hands it on to
// FUSE, -1 stops the parse.
int take_word(void* data, const char* arg, int key, fuse_args*) {
  // This is the options object that filter_list passed to fuse_opt_parse. The same one is used for
  // every -o list on the command line, so flags add up across lists.
  z5_options& o = *static_cast<z5_options*>(data);
  try {
    switch (key) {
      case key_posix_rename:
        o.posix_rename = true;
        return 0;
      // Both parties need this word: FUSE gets it through the 1, and the flag makes options_parse
      // add default_permissions once all the lists are read.
      case key_allow_other:
        o.allow_other = true;
        return 1;
      // FUSE acts on debug itself, so it is handed on. The flag only lets z5fs know that the
      // daemon stays in the foreground.
      case key_debug:
        o.foreground = true;
        return 1;
      // Taken out because libfuse 3 does not know the word. The flag makes mount_and_serve skip
      // mount_point_empty.
      case key_nonempty:
        o.nonempty = true;
        return 0;
      // The word is stored once however often it is given, since main prints one notice per entry:
      // "big_writes,big_writes" gives a single line.
      case key_dropped:
        if (std::find(o.ignored.begin(), o.ignored.end(), arg) == o.ignored.end())
          o.ignored.emplace_back(arg);
        return 0;
      case key_hard_remove:
        o.hard_remove = true;
        return 0;
      case key_direct_io:
        o.direct_io = true;
        return 0;
      case key_intr:
        o.intr = true;
        return 0;
      case key_intr_signal: {
        // The table matches this key only when the word contains "=", so strchr finds one and the
        // + 1 is valid.
        const char* n = std::strchr(arg, '=') + 1;
        char* end = nullptr;
        long v = std::strtol(n, &end, 10);
        // The whole value must be a number from 1 to NSIG - 1: "10" passes, while "", "10x", "0"
        // and "-3" are refused. A number too large for long comes back from strtol as LONG_MAX and
        // fails the upper bound.
        if (*n == '\0' || *end != '\0' || v < 1 || v >= NSIG) {
          // A bad value still answers 0, not -1. With -1 the parse would stop and filter_list
          // would replace this message with its general one. main refuses to start when o.error is
          // not empty, so o.intr_signal keeping its earlier value does no harm.
          o.error = std::string("invalid signal number in option ") + arg;
          return 0;
        }
        o.intr_signal = int(v);
        return 0;
      }
      case key_image_wait: {
        // Seconds, with a fraction if need be: 0.5 or 2 or 30.
        const char* n = std::strchr(arg, '=') + 1;
        char* end = nullptr;
        double v = std::strtod(n, &end);
        // The range is written as a negated "inside" test because strtod also accepts "nan", for
        // which every comparison is false. A plain v < 0.1 || v > 3600 would let it through.
        if (*n == '\0' || *end != '\0' || !(v >= 0.1 && v <= 3600)) {
          o.error = std::string("invalid number of seconds in option ") + arg +
                    " (from 0.1 to 3600)";
          return 0;
        }
        // Adding 0.5 before the cut to a whole number rounds to the nearest millisecond: 0.5 s
        // gives 500.5 and so 500, and 2.0006 s gives 2001.1 and so 2001.
        o.image_wait_ms = long(v * 1000 + 0.5);
        return 0;
      }
      case key_writeback_cache:
      case key_no_writeback_cache:
        // Taken here rather than by the connection's options, so that init knows it is on
        // (the last of the two words given wins).
        o.writeback_cache = key == key_writeback_cache;
        return 0;
      // Words not in own_words end here. An empty word, as between the commas of "ro,,nofail", is
      // dropped like fstab's own, so that list reaches FUSE as "ro".
      default:
        return *arg == '\0' || options_fstab_only(arg) ? 0 : 1;
    }
  } catch (...) {
    // The caller is libfuse's C code, which an exception must not cross. Storing a string can
    // throw when memory runs out, so that becomes -1, which filter_list turns into o.error.
    return -1;
  }
}

// Takes z5fs's own and fstab's words out of one -o list; gives what FUSE is to see of it
// (possibly empty), its words escaped as FUSE reads them.
std::string filter_list(std::string_view list, z5_options& o) {
  // The parser wants a char* that ends in a zero byte, which a string_view does not promise, hence
  // the copy. It has to outlive the parse, as argv points into it.
  std::string given(list);
  char program[] = "z5fs", dash_o[] = "-o";
  char* argv[] = {program, dash_o, given.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  std::string kept;
  // On success the parser replaces args with a list it allocated, which is freed below. On failure
  // args still refers to the local array, so the early return has nothing to free.
  if (fuse_opt_parse(&args, &o, own_words, take_word) != 0) {
    o.error = "the options cannot be read (" + given + ")";
    return kept;
  }
  // What is handed on comes back as one list after the program's name: "-o", "w1,w2".
  if (args.argc == 3) kept = args.argv[2];
  // kept has copied the text by now; args.argv[2] is gone after this call.
  fuse_opt_free_args(&args);
  return kept;
}

}  // namespace

// The listed words must match exactly, so "user" is fstab's but "user_id=0" is not. For the two
// open-ended forms, rfind with position 0 can match only at the start, which makes it a prefix
// test: "x-systemd.automount" passes.
bool options_fstab_only(const std::string& w) {
  static const char* const words[] = {"nofail", "_netdev", "auto",  "noauto",
                                      "user",   "users",   "nouser", "defaults"};
  for (const char* k : words)
    if (w == k) return true;
  return w.rfind("x-", 0) == 0 || w.rfind("comment=", 0) == 0;
}

std::string options_ignored_reason(const std::string& w) {
  if (w == "big_writes") return "writes come in pieces of up to 1 MiB without it";
  if (w == "large_read") return "it did something on Linux 2.4 only";
  if (w == "use_ino" || w == "readdir_ino") return "z5fs always sets it";
  return "libfuse 3 no longer has it";
}

// Both characters are handled in one pass, so a backslash added here is never escaped again. A
// value of a,b\c becomes a\,b\\c. Without this a comma in the configuration's path would end
// fsname early and the rest would be read as another option.
std::string options_escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Scanning does not stop at a match, and other words are passed over in silence. When both flags
// end up set, main answers help first.
void options_program_flags(int argc, char* const argv[], z5_options& o) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") o.help = true;
    if (a == "--version" || a == "-V") o.version = true;
  }
}

z5_options options_parse(int argc, char* const argv[], const std::string& defaults,
                         const std::string& absolute_config) {
  z5_options o;
  options_program_flags(argc, argv, o);
  // This comes after the flag scan so that "z5fs --help", with only two words, still works. The
  // result then holds nothing but the flags and defaults, and main prints the usage line.
  if (argc < 3) return o;
  o.config = argv[1];
  o.mount_point = argv[2];
  // mount_and_serve inserts "-s" after the fourth word, so these must remain exactly four:
  // program, mount point, "-o" and z5fs's list. The user's options are appended later, which lets
  // them override these defaults.
  o.fuse_args = {argv[0], argv[2], "-o",
                 defaults + ",fsname=" + options_escape(absolute_config) + ",subtype=z5fs"};
  std::vector<std::string> rest;
  for (int i = 3; i < argc; i++) {
    std::string_view a = argv[i];
    std::string_view list;
    // Both spellings are accepted, "-o LIST" and "-oLIST"; the first also consumes the next word.
    // A "-o" that ends the line has no list and goes to FUSE unchanged through the last branch.
    if (a == "-o" && i + 1 < argc) {
      list = argv[++i];
    } else if (a.size() > 2 && a.substr(0, 2) == "-o") {
      list = a.substr(2);
    } else {
      // The word is noted here and still handed on below, because FUSE itself does the staying in
      // the foreground.
      if (a == "-f" || a == "-d") o.foreground = true;
      rest.emplace_back(a);
      continue;
    }
    std::string kept = filter_list(list, o);
    // When all the words of a list were z5fs's or fstab's, the "-o" goes too. Given "-o
    // nonempty,nofail", FUSE sees neither word.
    if (kept.empty()) continue;
    rest.emplace_back("-o");
    rest.push_back(kept);
  }
  o.fuse_args.insert(o.fuse_args.end(), rest.begin(), rest.end());
  // Other users reach the files only with the kernel checking the permission bits.
  if (o.allow_other) {
    // Checked only after the loop, because allow_other may stand in any of the lists.
    o.fuse_args.emplace_back("-o");
    o.fuse_args.emplace_back("default_permissions");
  }
  return o;
}

// The numbers in this text are typed in, not derived. The 0.1 to 3600 range repeats take_word's
// check and the 2 s repeats image_wait_ms in z5_options, so a change there has to be made here as
// well.
std::string options_z5fs_help(const char* program) {
  return std::string("Usage : ") + program +
         " <configfile> <mountpoint> [FUSE options...]\n"
         "\n"
         "Mounts the mirrored filesystem whose two image files the configuration names\n"
         "(lines file1=PATH and file2=PATH; lines starting with # are comments).\n"
         "\n"
         "z5fs options (given with -o, taken out before FUSE sees the rest):\n"
         "  -o posix_rename   rename replaces an existing target and moves directories, as\n"
         "                    rename(2) does (git, sed -i, rsync, editors need it); without\n"
         "                    it, rename onto an existing name answers \"File exists\" and\n"
         "                    rename of a directory \"Operation not permitted\"\n"
         "  -o allow_other    other users may use the mount; z5fs then adds\n"
         "                    default_permissions, so that the kernel checks permission bits\n"
         "  -o writeback_cache  the kernel gathers writes in its page cache and hands them\n"
         "                    on in requests of up to 1 MiB, however small the writes\n"
         "                    were, but write(2) is answered before the data reach the\n"
         "                    images. A write the images refuse (a size of 4 GiB or more,\n"
         "                    no space left, an image failing) then fails a later fsync or\n"
         "                    close instead of the write, and the kernel may go on showing\n"
         "                    the data it kept until it forgets the file; data not yet\n"
         "                    handed on (at the latest at close, fsync, sync or unmount) is\n"
         "                    lost when the daemon is killed. The kernel keeps sizes and\n"
         "                    modification times itself meanwhile, and another hard link\n"
         "                    of a file shows its older content until then. Off unless\n"
         "                    given (no_writeback_cache turns it off again)\n"
         "  -o image_wait=SECONDS  how long a request waits for an image that does not\n"
         "                    answer (a hung network or USB disk) before that image goes\n"
         "                    out of service as \"not answering\" and the other serves\n"
         "                    alone (2 s unless given; from 0.1 to 3600)\n"
         "  nofail, _netdev, auto, noauto, user, users, nouser, defaults, x-*, comment=*\n"
         "                    fstab's own options: accepted and ignored\n"
         "\n"
         "FUSE options, among others:\n"
         "  -f                stay in the foreground\n"
         "  -d                stay in the foreground and show every request\n"
         "  -o OPT[,OPT...]   mount options (ro, allow_other, default_permissions, ...)\n"
         "\n"
         "z5fs sets entry_timeout=1 and attr_timeout=1 (the kernel keeps names and\n"
         "attributes for a second, and z5fs tells it at once of every change that makes\n"
         "one stale: another name of a changed file, an image copied or changed behind\n"
         "z5fs), use_ino, readdir_ino, one thread (-s), requests of up to 1 MiB\n"
         "(max_write), fsname=the configuration's absolute path and subtype=z5fs (type\n"
         "fuse.z5fs in mount and df -T). It runs on libfuse 3: big_writes and the other\n"
         "options libfuse 3 dropped are accepted and ignored, each with one line saying\n"
         "so, and nonempty still lets z5fs mount over a folder that holds entries.\n"
         "\n"
         "State and messages:\n"
         "  z5fs-status MOUNTPOINT   each image's state, why, generation, copies and the\n"
         "                    last events (root and the mount's owner may ask)\n"
         "  kill -USR1 PID    the same state as status: lines on standard error and in\n"
         "                    the system log\n"
         "  Messages go to standard error and to the system log (identity z5fs, facility\n"
         "  daemon).\n"
         "\n"
         "Environment:\n"
         "  Z5FS_RETRY_SECONDS=N    first back-off step before an image out of service is\n"
         "                    tried again (5; doubling up to 64 times that)\n"
         "  Z5FS_LEASES=0     take no leases on the image files (read their status instead)\n"
         "  Z5FS_SYSLOG_SOCKET=PATH the system log's socket (/dev/log)\n"
         "  Z5FS_STATS=PATH   write the counters (copies, fsyncs, requests, writes, the\n"
         "                    largest write and read in bytes, blocks read) there at unmount\n"
         "\n"
         "  -h, --help        this text\n"
         "  -V, --version     the version\n"
         "\n"
         "Exit status: 0 after an unmount, 1 when the start is refused or FUSE fails.\n";
}

// The program's name is put in three times, once per usage form, and the spaces before the second
// and third line them up under the first, after "Usage: ".
std::string options_check_help(const char* program) {
  return std::string("Usage: ") + program +
         " IMAGE [IMAGE2]\n"
         "       " + program + " --take 1|2 IMAGE1 IMAGE2 [PATH]\n"
         "       " + program + " --repair IMAGE [IMAGE2]\n"
         "\n"
         "Checks z5fs image files without changing a byte of them: every inconsistency is\n"
         "reported on a line of its own, then a summary. Given two images, also compares the\n"
         "trees, times and bytes they hold, lists every path that differs (\"differs: PATH:\n"
         "bytes 512-1023\"), and ends with one line saying what a mount of the pair would do\n"
         "(\"A mount would: ...\"). Progress (bytes read and the rate) is shown on standard\n"
         "error when it is a terminal.\n"
         "\n"
         "  --take 1|2 IMAGE1 IMAGE2 [PATH]\n"
         "                    copies the first (1) or the second (2) image's file at PATH\n"
         "                    (content, size, mode, owner and times) over the other's, or,\n"
         "                    without PATH, the whole image; refused while a z5fs serves\n"
         "                    either image. Exit status 0 done, 1 refused or failed\n"
         "  --repair          mend each image in place: free blocks in use that nothing names\n"
         "                    and inodes in use that no entry names, remove the extra entries\n"
         "                    of a directory named twice, set link counts to the names found;\n"
         "                    an image holding any other inconsistency is left as it is.\n"
         "                    Refused while a running z5fs holds an image. One line per mend,\n"
         "                    then a summary; exit status 0 when every image checks clean\n"
         "                    afterwards, 1 otherwise\n"
         "  -h, --help        this text\n"
         "  -V, --version     the version\n"
         "\n"
         "Exit status: 0 clean (and the same tree), 1 inconsistencies found (or the trees\n"
         "differ), 2 a file cannot be read as an image.\n";
}

// Here too program is printed as the caller passes it, and the text ends with a line end, so it
// can be written out as it is.
std::string options_status_help(const char* program) {
  return std::string("Usage: ") + program +
         " MOUNTPOINT\n"
         "\n"
         "Asks the z5fs serving MOUNTPOINT for its state and prints it: each image's path,\n"
         "whether it is in service and, when not, why (what failed and the error), its\n"
         "generation, the copies onto it tried and made, the last and the next attempt, then\n"
         "the last events z5fs reported, with their times (UTC). Only root and the user the\n"
         "z5fs runs as are answered. The mount point itself is not looked at, so a z5fs that\n"
         "hangs in a request still answers (with the state it last read, marked as such).\n"
         "\n"
         "  -h, --help        this text\n"
         "  -V, --version     the version\n"
         "\n"
         "Exit status: 0 the state was printed, 1 no z5fs answers for MOUNTPOINT (or a wrong\n"
         "command line), 2 permission denied.\n";
}
