#include "resolv/resolv.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "dir/dir.h"

namespace {

// What a directory that cannot be loaded means for a resolution.
int32_t open_failure(dir_status why) {
  switch (why) {
    case dir_status::damaged:
      return resolv_damaged;
    case dir_status::nomem:
      return resolv_nomem;
    default:
      return resolv_none;  // not in use, or not a directory (a symbolic link on the way)
  }
}

int32_t walk(block_handle& h, inode_table& t, std::string_view path) {
  dir_status why = dir_status::ok;
  std::unique_ptr<directory> d = dir_open(h, t, 0, &why);
  if (!d) {
    if (why == dir_status::nomem) return resolv_nomem;
    // Bring-up guarantees a root directory, so a root that is missing, not a directory or
    // unreadable is damage to the image, never an answer of "no such name".
    fprintf(stderr, "resolv: Can't find root directory !");
    return resolv_damaged;
  }
  std::vector<std::string> parts = path_split(path);
  for (size_t i = 0; i < parts.size(); i++) {
    bool last = i + 1 == parts.size();
    int32_t n = dir_find(*d, parts[i]);
    dir_close(std::move(d));
    // An entry may hold any number; one outside 0..255 names no inode in use.
    if (n == -1) return resolv_none;
    inode_rec* rec = inode_get(t, n);
    if (!rec) return resolv_none;
    uint32_t type = rec->mode & mode_type_mask;
    if (type == mode_reg) return last ? n : resolv_file;
    if (type == mode_lnk && last) return n;
    d = dir_open(h, t, n, &why);
    if (!d) return open_failure(why);
  }
  return d->inodenb;
}

}  // namespace

std::vector<std::string> path_split(std::string_view path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    at++;  // the separator; the path's first character counts as one whatever it is
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(at, end - at));
    at = end;
  }
  return parts;
}

int32_t resolv(block_handle& h, inode_table& t, const char* path) {
  // A missing path is taken as the empty one.
  if (!path || path[0] == '\0' || path[1] == '\0') return 0;
  try {
    return walk(h, t, path);
  } catch (const std::bad_alloc&) {
    return resolv_nomem;
  }
}
