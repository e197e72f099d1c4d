// The checker's repair mode: takes z5fs's lock on every image named, then repairs each one and
// prints one line per mend and a closing summary.
#include "z5fs_check_repair.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "mirror/serving.h"

namespace {

constexpr std::string_view repair_flag = "--repair";

// An image file open for the repair, with its lock; closing lets the lock go.
struct locked_image {
  std::string path;
  int fd = -1;
  locked_image(const locked_image&) = delete;
  locked_image& operator=(const locked_image&) = delete;
  explicit locked_image(std::string p) : path(std::move(p)) {}
  ~locked_image() {
    if (fd >= 0) close(fd);
  }
};

bool same_file(int a, int b) {
  struct stat x {
  }, y{};
  return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

void print_report(const repair_report& r) {
  const char* p = r.path.c_str();
  if (r.status == check_not_image && r.after.status == check_not_image) {
    fprintf(stderr, "z5fs-check: %s: %s\n", p, check_summary(r.after).c_str());
    return;
  }
  if (!r.refused.empty()) {
    printf("%s: not repaired: %s\n", p, r.refused.c_str());
    for (const std::string& line : r.after.problems)
      printf("%s: left as it is: %s\n", p, line.c_str());
  }
  for (const std::string& line : r.mends) printf("%s: %s\n", p, line.c_str());
  if (!r.error.empty()) printf("%s: the repair stopped: %s\n", p, r.error.c_str());
  if (r.refused.empty())
    for (const std::string& line : r.after.problems) printf("%s: %s\n", p, line.c_str());
  std::string done = r.mends.empty()       ? "nothing mended"
                     : r.mends.size() == 1 ? "1 mend"
                                           : std::to_string(r.mends.size()) + " mends";
  printf("%s: %s; %s\n", p, done.c_str(), check_summary(r.after).c_str());
}

}  // namespace

bool repair_asked(int argc, char** argv) {
  for (int i = 1; i < argc; i++)
    if (argv[i] == repair_flag) return true;
  return false;
}

int repair_main(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; i++)
    if (argv[i] != repair_flag) paths.emplace_back(argv[i]);
  if (paths.empty() || paths.size() > 2) {
    fprintf(stderr, "Usage: %s --repair IMAGE [IMAGE2]\n", argv[0]);
    return 2;
  }
  // Every image is opened and locked before any is written: two images are repaired both or
  // neither.
  std::vector<std::unique_ptr<locked_image>> images;
  for (const std::string& path : paths) {
    images.push_back(std::make_unique<locked_image>(path));
    locked_image& im = *images.back();
    im.fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (im.fd < 0) {
      fprintf(stderr, "z5fs-check: %s: cannot be opened for the repair: %s; nothing repaired\n",
              path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  if (images.size() == 2 && same_file(images[0]->fd, images[1]->fd)) {
    fprintf(stderr, "z5fs-check: %s and %s are the same file; nothing repaired\n", paths[0].c_str(),
            paths[1].c_str());
    return 1;
  }
  for (const auto& im : images) {
    int err = serving_lock(im->fd, nullptr);
    if (err == 0) continue;
    errno = err;
    if (errno == EWOULDBLOCK)
      fprintf(stderr,
              "z5fs-check: %s is in use by a running z5fs (its lock is held); nothing "
              "repaired\n",
              im->path.c_str());
    else
      fprintf(stderr, "z5fs-check: %s: cannot be locked: %s; nothing repaired\n", im->path.c_str(),
              std::strerror(errno));
    return 1;
  }
  check_options o;
  o.progress = isatty(2) == 1;
  bool clean = true;
  bool readable = true;
  for (const auto& im : images) {
    // A marked header says the image holds a change cut short: what only such a change
    // leaves is mended too, as a mount does (the sizes it did not write; in the large format
    // also the counts and bitmap bits it did not write, and the entries of creates whose inode
    // it did not take).  Otherwise they may be damage, and are left.  The mark stays (the next
    // start clears it).
    check_options own = o;
    own.after_cut_change = check_header_marked(im->path);
    repair_report r = check_repair(im->path, own);
    print_report(r);
    fflush(stdout);
    clean = clean && r.status == check_clean;
    readable = readable && r.after.status != check_not_image;
  }
  if (images.size() == 2 && readable) {
    compare_report c = compare_images(paths[0], paths[1], o);
    if (c.status == check_not_image)
      fprintf(stderr, "z5fs-check: %s\n", c.error.c_str());
    else if (c.same_bytes)
      printf("same bytes\n");
    else if (c.same_tree)
      printf("same tree; bytes differ: %s\n", c.byte_difference.c_str());
    else
      printf("trees differ: %s\n", c.tree_difference.c_str());
  }
  return clean ? 0 : 1;
}
