// Path resolution: from a path to an inode number, walking the directories from the root.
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

// The component after position at (at < path.size()), and at moved to the separator after it
// or to the end: the path's first character counts as a separator whatever it is.
std::string_view next_component(std::string_view path, size_t& at) {
  at++;
  size_t end = path.find('/', at);
  if (end == std::string_view::npos) end = path.size();
  std::string_view part = path.substr(at, end - at);
  at = end;
  return part;
}

int32_t walk(block_handle& h, inode_table& t, std::string_view path) {
  // The root must be a directory that loads: bring-up guarantees one, so a root that is
  // missing, not a directory or unreadable is damage to the image, never "no such name".
  auto root_damaged = [] {
    fprintf(stderr, "resolv: Can't find root directory !");
    return resolv_damaged;
  };
  int32_t dir = 0;
  bool at_root = true;
  dir_status why = dir_status::ok;
  // Components as path_split gives them, taken in place.
  size_t at = 0;
  while (at < path.size()) {
    std::string_view part = next_component(path, at);
    bool last = at >= path.size();
    int32_t n = dir_lookup(h, t, dir, part, &why);
    if (why != dir_status::ok) {
      if (at_root) return why == dir_status::nomem ? resolv_nomem : root_damaged();
      return open_failure(why);
    }
    at_root = false;
    // An entry may hold any number; one outside 0..255 names no inode in use.
    if (n == -1) return part.size() > name_max ? resolv_too_long : resolv_none;
    inode_rec* rec = inode_get(t, n);
    if (!rec) return resolv_none;
    uint32_t type = rec->mode & mode_type_mask;
    // A FIFO, socket or device node in the way is a file like a regular one.  One that
    // names a content chain is damage (a file or directory whose type bits were hit): the
    // other image answers and repairs this one, instead of showing a special file.
    if (mode_is_special(type) && rec->faddrblck != 0) return resolv_damaged;
    if (type == mode_reg || mode_is_special(type)) return last ? n : resolv_file;
    if (type == mode_lnk && last) return n;
    if (last) {  // the path ends at a directory, which must load
      why = dir_check(h, t, n);
      return why == dir_status::ok ? n : open_failure(why);
    }
    dir = n;
  }
  return dir;
}

}  // namespace

std::vector<std::string> path_split(std::string_view path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < path.size()) parts.emplace_back(next_component(path, at));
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
