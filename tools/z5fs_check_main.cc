// z5fs-check IMAGE [IMAGE2]: checks image files without changing them and, given two,
// compares the trees they hold.  Exit status: 0 clean (and the same tree), 1 inconsistencies
// found (or the trees differ), 2 a file cannot be read as an image.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "check/check.h"
#include "main/options.h"
#include "z5fs_check_repair.h"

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
  if (repair_asked(argc, argv)) return repair_main(argc, argv);
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "Usage: %s IMAGE [IMAGE2]\n", argv[0]);
    return check_not_image;
  }
  check_options o;
  o.progress = isatty(2) == 1;
  int status = check_clean;
  bool readable = true;
  for (int i = 1; i < argc; i++) {
    check_report r = check_image(argv[i], o);
    if (r.status == check_not_image) {
      fprintf(stderr, "z5fs-check: %s: %s\n", argv[i], check_summary(r).c_str());
      readable = false;
    } else {
      for (const std::string& p : r.problems) printf("%s: %s\n", argv[i], p.c_str());
      for (const std::string& p : r.leaks) printf("%s: %s\n", argv[i], p.c_str());
      printf("%s: %s\n", argv[i], check_summary(r).c_str());
    }
    status = std::max(status, r.status);
  }
  if (argc == 3 && readable) {
    fflush(stdout);
    compare_report c = compare_images(argv[1], argv[2], o);
    if (c.status == check_not_image) {
      fprintf(stderr, "z5fs-check: %s\n", c.error.c_str());
    } else {
      if (c.same_tree)
        printf("same tree\n");
      else
        printf("trees differ: %s\n", c.tree_difference.c_str());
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
  return status;
}
