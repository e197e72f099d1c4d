// z5fs-check IMAGE [IMAGE2]: checks image files without changing them and, given two,
// compares the trees they hold, lists every difference and ends with what a mount of the pair
// would do.  Exit status: 0 clean (and the same tree), 1 inconsistencies found (or the trees
// differ), 2 a file cannot be read as an image.  z5fs-check --take 1|2 IMAGE1 IMAGE2 [PATH]
// copies one image's file at PATH, or the whole image, over the other's (mirror/take.h): 0
// done, 1 refused or failed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <string>

#include "check/check.h"
#include "main/options.h"
#include "mirror/mirror.h"
#include "mirror/replica.h"
#include "mirror/take.h"
#include "z5fs_check_repair.h"

namespace {

// An image file opened read-only as start-up would find it: a missing file is one start-up
// makes (when its folder lets it), and one start-up could not open for reading and writing
// is one it cannot use.  Closed on destruction.
struct start_file_reader {
  start_file f;
  explicit start_file_reader(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      f.open_err = errno;
      size_t slash = path.rfind('/');
      std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
      if (f.open_err == ENOENT && !path.empty() && access(folder.c_str(), W_OK | X_OK) == 0) {
        f.missing = true;
        f.open_err = 0;
      }
      return;
    }
    struct stat st {};
    int err = 0;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
      err = EISDIR;
    else if (access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS))
      err = errno;
    if (err) {
      close(fd);
      f.open_err = err;
      return;
    }
    f.fd = fd;
  }
  ~start_file_reader() {
    if (f.fd >= 0) close(f.fd);
  }
  start_file_reader(const start_file_reader&) = delete;
  start_file_reader& operator=(const start_file_reader&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
  z5_options flags;
  options_program_flags(argc, argv, flags);
  if (flags.help) {
    fputs(options_check_help(argv[0]).c_str(), stdout);
    return 0;
  }
  if (flags.version) {
    printf("z5fs-check %s\n", z5fs_version);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--take") {
    std::string n = argc > 2 ? argv[2] : "";
    if ((argc != 5 && argc != 6) || (n != "1" && n != "2")) {
      fprintf(stderr, "Usage: %s --take 1|2 IMAGE1 IMAGE2 [PATH]\n", argv[0]);
      return 1;
    }
    take_result r = take_images(argv[3], argv[4], n == "1" ? 0 : 1, argc == 6 ? argv[5] : "");
    fprintf(r.status == 0 ? stdout : stderr, "%s%s\n", r.status == 0 ? "" : "z5fs-check: ",
            r.message.c_str());
    return r.status;
  }
  if (repair_asked(argc, argv)) return repair_main(argc, argv);
  if (argc < 2 || argc > 3) {
    fprintf(stderr,
            "Usage: %s IMAGE [IMAGE2]\n       %s --take 1|2 IMAGE1 IMAGE2 [PATH]\n       %s "
            "--repair IMAGE [IMAGE2]\n",
            argv[0], argv[0], argv[0]);
    return check_not_image;
  }
  check_options o;
  o.progress = isatty(2) == 1;
  int status = check_clean;
  bool readable = true;
  check_report reports[2];
  for (int i = 1; i < argc; i++) {
    check_report& r = reports[i - 1];
    // An image whose header is marked holds a change cut short: it is checked as a mount
    // mends it (the sizes that change did not write), so that the lines, the exit status and
    // what a mount would do agree.
    check_options own = o;
    own.after_cut_change = check_header_marked(argv[i]);
    r = check_image(argv[i], own);
    if (r.status == check_not_image) {
      fflush(stdout);
      fprintf(stderr, "z5fs-check: %s: %s\n", argv[i], check_summary(r).c_str());
      readable = false;
    } else {
      for (const std::string& p : r.problems) printf("%s: %s\n", argv[i], p.c_str());
      for (const std::string& p : r.leaks) printf("%s: %s\n", argv[i], p.c_str());
      printf("%s: %s\n", argv[i], check_summary(r).c_str());
    }
    status = std::max(status, r.status);
  }
  if (argc == 3) {
    fflush(stdout);
    std::optional<compare_report> compared;
    if (readable) {
      compare_report& c = compared.emplace(compare_images(argv[1], argv[2], o));
      if (c.status == check_not_image) {
        fprintf(stderr, "z5fs-check: %s\n", c.error.c_str());
      } else {
        if (c.same_tree)
          printf("same tree\n");
        else
          printf("trees differ: %s\n", c.tree_difference.c_str());
        for (const path_difference& d : c.differences)
          if (!d.beneath) printf("differs: %s\n", difference_text(d).c_str());
        if (c.same_times)
          printf("same times\n");
        else if (!c.time_difference.empty())
          printf("times differ: %s\n", c.time_difference.c_str());
        if (c.same_bytes)
          printf("same bytes\n");
        else
          printf("bytes differ: %s\n", c.byte_difference.c_str());
      }
      status = std::max(status, c.status);
    }
    // The decision start-up takes on these two files, from the checks made above.
    start_file_reader a(argv[1]), b(argv[2]);
    const start_file files[2] = {a.f, b.f};
    const check_report* checked[2] = {&reports[0], &reports[1]};
    // The comparison names the files as given: start-up's words name the first and second
    // image.
    if (compared && compared->status != check_not_image)
      compare_name_images(*compared, argv[1], argv[2]);
    else
      compared.reset();
    printf("A mount would: %s\n",
           start_plan_text(plan_start(files, checked, compared ? &*compared : nullptr)).c_str());
  }
  return status;
}
