// z5fs-mkfs [--inodes N] [--size S] CONFIGFILE: makes both images of a new mirrored pair, named
// by the configuration file's file1 and file2, in the large format (format version 3).
// Exit status: 0 made, 1 refused or failed (nothing is left behind), 2 a usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "block/header.h"
#include "block/large_store.h"
#include "main/config.h"
#include "main/options.h"
#include "ops/large_ops.h"
#include "ops/ops.h"

namespace {

// Turns the command line into a size and an inode count, checks them as a geometry, then creates
// two image files that succeed or fail as a pair. Everything that can be refused without touching
// a file comes first: options, geometry, then the configuration file. Both paths are opened and
// found to be distinct empty files before either is written. From the first open onward, a failure
// return has to call undo on what was opened, because destruction only closes descriptors.
constexpr const char* usage_text =
    "Usage: z5fs-mkfs [--inodes N] [--size S] CONFIGFILE\n"
    "Makes both images of a new mirrored pair, the files that CONFIGFILE's file1 and file2\n"
    "name, in the large format (format version 3).  Each image file grows with what is\n"
    "stored: S is the ceiling, not what the files take.\n"
    "\n"
    "  --size S     the most each image holds: bytes, or with K, M, G or T (powers of 1024);\n"
    "               a multiple of 4 KiB from 256K to 16T (default 1T)\n"
    "  --inodes N   the most files, directories and links there can be: a multiple of 16\n"
    "               from 16 to 2147483648 (default one for each 16 KiB of S)\n"
    "  --help       this text\n"
    "  --version    the version\n"
    "\n"
    "The files must be missing or empty: z5fs-mkfs never writes over an image or any other\n"
    "file with content.  Mount the pair with z5fs CONFIGFILE MOUNTPOINT.\n";

// The usage text states this default in words (1T), so the two have to change together.
constexpr uint64_t default_size = uint64_t(1) << 40;

// A count with an optional binary suffix (K, M, G, T), or none.
std::optional<uint64_t> parse_amount(std::string_view t) {
  // An empty value, as from "--size=", is refused here and reported by main as not a count.
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  size_t i = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++) {
    // Checked before multiplying, so v * 10 + 9 still fits whatever the next digit is.
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + uint64_t(t[i] - '0');
  }
  // At least one digit is required: "K" alone is not a count.
  if (i == 0) return std::nullopt;
  int shift = 0;
  if (i < t.size()) {
    switch (t[i]) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      default: return std::nullopt;
    }
    // The longer spellings change nothing in the value: "4K", "4Ki", "4KB" and "4KiB" all give
    // 4096.
    if (++i < t.size() && (t[i] == 'i' || t[i] == 'B')) i++;  // "Ki", "KB"
    if (i < t.size() && t[i] == 'B') i++;
    // Text left over after the suffix refuses the whole value.
    if (i != t.size()) return std::nullopt;
  }
  // Refuses what the shift would push out of 64 bits: with T the largest count that passes is
  // 16777215.
  if (shift && v > (UINT64_MAX >> shift)) return std::nullopt;
  return v << shift;
}

// Moves to a larger unit only while the division is exact, so the text never rounds: 1572864 bytes
// gives "1536 KiB", not 1.5 MiB.
std::string size_text(uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // Zero divides evenly too; the test against 1024 keeps it as "0 bytes".
  while (u < 4 && bytes % 1024 == 0 && bytes >= 1024) {
    bytes /= 1024;
    u++;
  }
  return std::to_string(bytes) + " " + units[u];
}

// One image file being made: created or found empty, and removed again (or emptied) when the
// pair cannot be made whole.
struct made_file {
  std::string path;
  int fd = -1;
  bool created = false;  // by this run: removed again
  bool written = false;  // found empty and written: emptied again
  ~made_file() {
    if (fd >= 0) close(fd);
  }
  // Needs the descriptor still open, since emptying goes through it. A file that was found and not
  // yet written has neither flag set and is left as it was.
  void undo() {
    if (fd < 0) return;
    if (created)
      unlink(path.c_str());
    else if (written && ftruncate(fd, 0) != 0)
      fprintf(stderr, "z5fs-mkfs: %s: could not be emptied again: %s\n", path.c_str(), strerror(errno));
  }
};

// Opens the path for making an image: 1, or 0 after saying why it is refused.
int open_new(made_file& f) {
  // O_EXCL makes success mean that this run created the file, which is what lets undo unlink it.
  int fd = open(f.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    f.fd = fd;
    f.created = true;
    return 1;
  }
  if (errno != EEXIST) {
    fprintf(stderr, "z5fs-mkfs: %s: %s\n", f.path.c_str(), strerror(errno));
    return 0;
  }
  // Opened without O_CREAT or O_TRUNC, so an existing file keeps its content until its type and
  // size have been checked.
  fd = open(f.path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "z5fs-mkfs: %s: %s\n", f.path.c_str(), strerror(errno));
    return 0;
  }
  // Stored before the checks so that the destructor closes it on each refusal below.
  f.fd = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    fprintf(stderr, "z5fs-mkfs: %s: %s\n", f.path.c_str(), strerror(errno));
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "z5fs-mkfs: %s is not a regular file: an image is one\n", f.path.c_str());
    return 0;
  }
  if (st.st_size != 0) {
    fprintf(stderr,
            "z5fs-mkfs: %s is not empty: z5fs-mkfs makes new images only and never writes over "
            "a file with content (a pair never mixes an old image with a new one)\n",
            f.path.c_str());
    return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<uint64_t> size, inodes;
  const char* config = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(usage_text, stdout);
      return 0;
    }
    if (a == "--version" || a == "-V") {
      printf("z5fs-mkfs %s\n", z5fs_version);
      return 0;
    }
    if (a == "--size" || a == "--inodes" || a.starts_with("--size=") || a.starts_with("--inodes=")) {
      bool is_size = a.starts_with("--size");
      std::string_view value;
      size_t eq = a.find('=');
      if (eq != std::string_view::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        fprintf(stderr, "z5fs-mkfs: %s needs a value\n%s", argv[i], usage_text);
        return 2;
      }
      auto v = parse_amount(value);
      if (!v) {
        fprintf(stderr, "z5fs-mkfs: %s: \"%.*s\" is not a count\n", is_size ? "--size" : "--inodes",
                int(value.size()), value.data());
        return 2;
      }
      (is_size ? size : inodes) = *v;
      continue;
    }
    // A lone "-" is not taken as an option; it falls through as the configuration file's name.
    if (a.starts_with("-") && a != "-") {
      fprintf(stderr, "z5fs-mkfs: unknown option %s\n%s", argv[i], usage_text);
      return 2;
    }
    if (config) {
      fprintf(stderr, "z5fs-mkfs: one configuration file only\n%s", usage_text);
      return 2;
    }
    config = argv[i];
  }
  if (!config) {
    fputs(usage_text, stderr);
    return 2;
  }
  uint64_t bytes = size.value_or(default_size);
  // The remainder is refused rather than rounded away, as the division into blocks below would
  // drop it.
  if (bytes % large_block_bytes) {
    fprintf(stderr, "z5fs-mkfs: --size: the size must be a multiple of 4 KiB\n");
    return 2;
  }
  // One inode per 16 KiB, rounded down to a multiple of 16 and kept between 16 and
  // large_inode_count_max: 1T gives 67108864, and 300K gives 18, rounded to 16. A count given with
  // --inodes skips this and goes to the geometry check unchanged.
  uint64_t count = inodes.value_or(std::min<uint64_t>(large_inode_count_max,
                                                      std::max<uint64_t>(16, bytes / 16384 / 16 * 16)));
  std::string why;
  auto g = large_geometry_for(bytes / large_block_bytes, count, &why);
  if (!g) {
    fprintf(stderr, "z5fs-mkfs: %s\n", why.c_str());
    return 2;
  }

  std::optional<std::string> p[2];
  if (!config_parse(config, p[0], p[1])) {
    fprintf(stderr, "z5fs-mkfs: cannot read the configuration file %s\n", config);
    return 1;
  }
  for (int i = 0; i < 2; i++) {
    if (!p[i] || p[i]->empty()) {
      fprintf(stderr, "z5fs-mkfs: %s names no file%d: a pair needs both images\n", config, i + 1);
      return 1;
    }
  }
  made_file f[2];
  f[0].path = *p[0];
  f[1].path = *p[1];
  for (int i = 0; i < 2; i++) {
    if (!open_new(f[i])) {
      f[0].undo();
      // The second file can be open here only when the second call failed.
      if (i == 1) f[1].undo();
      return 1;
    }
  }
  struct stat s0 {}, s1 {};
  // Two different paths can lead to one file, through a link for example; the second image would
  // then be written over the first. Undoing f[0] is enough: if this run created the file, the
  // second open found it existing, and nothing has been written yet.
  if (fstat(f[0].fd, &s0) == 0 && fstat(f[1].fd, &s1) == 0 && s0.st_dev == s1.st_dev &&
      s0.st_ino == s1.st_ino) {
    fprintf(stderr, "z5fs-mkfs: %s\n", same_file_message);
    f[0].undo();
    return 1;
  }
  // Both images alike, byte for byte: one identity, one time, generation 0.
  image_identity id = header_new_identity();
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  ops_set_context(ops_context{uint32_t(now.tv_sec), getuid(), getgid(), nullptr,
                              uint32_t(now.tv_nsec)});
  for (int i = 0; i < 2; i++) {
    // Set before the write starts, so that an image left half made by a failure is emptied too.
    f[i].written = true;
    if (!large_make(f[i].fd, *g, id, getuid(), getgid(), &why)) {
      fprintf(stderr, "z5fs-mkfs: %s: could not be made: %s\n", f[i].path.c_str(), why.c_str());
      f[0].undo();
      f[1].undo();
      return 1;
    }
  }
  printf("z5fs-mkfs: made %s and %s: format version 3, %s each at most, %llu inodes\n",
         f[0].path.c_str(), f[1].path.c_str(), size_text(bytes).c_str(),
         static_cast<unsigned long long>(count));
  return 0;
}
