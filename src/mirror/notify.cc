// Notices to the kernel about its cached attributes: the records of the names given out and
// what is told after each change (mirror/notify.h).
#include "mirror/notify.h"

#include <linux/fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <syslog.h>

#include "mirror/report.h"

namespace {

// A name the kernel was given attributes for: the image's inode it showed (-1 before the first
// attributes), libfuse's node id for it (0 until a request named the node itself).
struct name_record {
  int32_t ino = -1;
  uint64_t node = 0;
};
using name_map = std::map<std::string, name_record, std::less<>>;

fuse* serving = nullptr;
name_map names;
std::map<int32_t, std::set<std::string, std::less<>>> names_of;  // by inode: its names
std::set<std::string, std::less<>> due;                          // names to tell
// Set from wherever an image changes behind the requests (mirror/kept_pages.h's signal).
std::atomic<bool> all_due{false};
// The records are pruned (names the kernel forgot are dropped) when they reach this count;
// it doubles when the kernel still holds most of them.
constexpr size_t first_prune = size_t(1) << 16;
size_t prune_at = first_prune;

// The request being served.
uint32_t request_opcode = 0;
uint64_t request_node = 0;
uint64_t request_unique = 0;
// The name a request that makes a node (lookup, create, mknod, mkdir, symlink, link) gave
// attributes for: its answer carries the node's id.
std::string entry_path;
bool entry_pending = false;

// Whether the answer to opcode carries a node id for a name (fuse_entry_out first).
bool answers_entry(uint32_t opcode) {
  switch (opcode) {
    case FUSE_LOOKUP:
    case FUSE_CREATE:
    case FUSE_MKNOD:
    case FUSE_MKDIR:
    case FUSE_SYMLINK:
    case FUSE_LINK:
      return true;
    default:
      return false;
  }
}

// Whether the request's header names the node its handler's path leads to (and not a parent
// directory, as a lookup, a create or a removal do).
bool names_own_node(uint32_t opcode) {
  switch (opcode) {
    case FUSE_GETATTR:
    case FUSE_SETATTR:
    case FUSE_READLINK:
    case FUSE_OPEN:
    case FUSE_READ:
    case FUSE_WRITE:
    case FUSE_OPENDIR:
    case FUSE_READDIR:
    case FUSE_FALLOCATE:
      return true;
    default:
      return false;
  }
}

void set_ino(name_map::iterator it, int32_t ino) {
  if (it->second.ino == ino) return;
  if (it->second.ino >= 0) {
    auto of = names_of.find(it->second.ino);
    if (of != names_of.end()) {
      of->second.erase(it->first);
      if (of->second.empty()) names_of.erase(of);
    }
  }
  it->second.ino = ino;
  if (ino >= 0) names_of[ino].insert(it->first);
}

name_map::iterator drop(name_map::iterator it) {
  set_ino(it, -1);
  return names.erase(it);
}

// The records of path and of every name below it.
std::vector<name_map::iterator> under(const std::string& path) {
  std::vector<name_map::iterator> found;
  auto it = names.find(path);
  if (it != names.end()) found.push_back(it);
  std::string below = path == "/" ? path : path + "/";
  for (it = names.lower_bound(below); it != names.end() && it->first.starts_with(below); ++it)
    found.push_back(it);
  return found;
}

// Every name of inode ino but except is to be told.
void tell_names_of(int32_t ino, const std::string& except) {
  if (ino < 0) return;
  auto of = names_of.find(ino);
  if (of == names_of.end()) return;
  for (const std::string& name : of->second)
    if (name != except) due.insert(name);
}

int32_t ino_at(const std::string& path) {
  auto it = names.find(path);
  return it == names.end() ? -1 : it->second.ino;
}

// Tells the kernel that the attributes it holds for the record's node are stale (the
// attributes alone: offset -1).  false when the kernel no longer holds the node (the record
// is then dropped: a later lookup of the name gives a node anew).  A record without a node id
// holds none the kernel was given.
bool tell(name_record& r) {
  if (r.node == 0) return true;
  return fuse_lowlevel_notify_inval_inode(fuse_get_session(serving), r.node, -1, 0) != -ENOENT;
}

// What libfuse writes to /dev/fuse passes here (the session's custom writev): an answer that
// gives the current request's name a node carries the node id the name is known by from now on.
void learn_node(const iovec* iov, int count) {
  if (!entry_pending || count < 2) return;
  fuse_out_header h;
  if (iov[0].iov_len < sizeof h) return;
  memcpy(&h, iov[0].iov_base, sizeof h);
  if (h.unique != request_unique) return;
  entry_pending = false;
  uint64_t node = 0;
  if (h.error != 0 || iov[1].iov_len < sizeof node) return;
  memcpy(&node, iov[1].iov_base, sizeof node);  // fuse_entry_out's nodeid
  if (node != 0) names[entry_path].node = node;
}

ssize_t session_writev(int fd, iovec* iov, int count, void*) {
  ssize_t n = writev(fd, iov, count);
  if (n >= 0) learn_node(iov, count);
  return n;
}
ssize_t session_read(int fd, void* buf, size_t len, void*) { return read(fd, buf, len); }

}  // namespace

void notify_serving(fuse* f) {
  serving = f;
  entry_pending = false;
  names.clear();
  names_of.clear();
  due.clear();
  all_due = false;
  prune_at = first_prune;
  request_opcode = 0;
  request_node = 0;
  if (!f) return;
  // The session's own descriptor, through z5fs's writev and read: the answers' node ids are
  // learned as they go out.
  static const fuse_custom_io io = {session_writev, session_read, nullptr, nullptr};
  fuse_session* se = fuse_get_session(f);
  if (fuse_session_custom_io(se, &io, fuse_session_fd(se)) != 0)
    say(LOG_WARNING, "The kernel cannot be told of the attributes it keeps for new names: "
                     "another name of a changed file may show its old attributes for a second");
}

void notify_request(const void* buf, size_t len) {
  request_opcode = 0;
  request_node = 0;
  request_unique = 0;
  entry_pending = false;
  if (!serving || !buf || len < sizeof(fuse_in_header)) return;
  fuse_in_header h;
  memcpy(&h, buf, sizeof h);
  request_opcode = h.opcode;
  request_node = h.nodeid;
  request_unique = h.unique;
}

void notify_seen(const char* path) {
  if (!serving || !path || request_node == 0 || !names_own_node(request_opcode)) return;
  names[path].node = request_node;
}

void notify_attrs(const char* path, const struct stat& st) {
  if (!serving || !path) return;
  auto it = names.try_emplace(path).first;
  set_ino(it, int32_t(st.st_ino));
  if (answers_entry(request_opcode)) {
    entry_path = path;
    entry_pending = true;
  }
  if (names.size() >= prune_at) all_due = true;
}

void notify_changed(const char* path, int32_t ino) {
  if (!serving || !path) return;
  int32_t known = ino_at(path);
  tell_names_of(known, path);
  if (ino != known) tell_names_of(ino, path);
  notify_send();
}

void notify_linked(const char* from) {
  if (!serving || !from) return;
  tell_names_of(ino_at(from), "");
  notify_send();
}

void notify_removed(const char* path) {
  if (!serving || !path) return;
  tell_names_of(ino_at(path), path);
  for (name_map::iterator it : under(path)) drop(it);
  notify_send();
}

void notify_renamed(const char* from, const char* to) {
  if (!serving || !from || !to) return;
  std::string a(from), b(to);
  tell_names_of(ino_at(a), a);
  tell_names_of(ino_at(b), b);
  for (name_map::iterator it : under(b)) drop(it);
  std::vector<std::pair<std::string, name_record>> moved;
  for (name_map::iterator it : under(a)) {
    moved.emplace_back(b + it->first.substr(a.size()), it->second);
    drop(it);
  }
  for (auto& [path, r] : moved) {
    auto it = names.try_emplace(path).first;
    it->second.node = r.node;
    set_ino(it, r.ino);
  }
  notify_send();
}

void notify_everything() { all_due = true; }

void notify_send() {
  if (!serving) return;
  if (all_due.exchange(false)) {
    due.clear();
    for (auto it = names.begin(); it != names.end();)
      it = tell(it->second) ? std::next(it) : drop(it);
    prune_at = std::max(first_prune, 2 * names.size());
    return;
  }
  for (const std::string& path : due) {
    auto it = names.find(path);
    if (it != names.end() && !tell(it->second)) drop(it);
  }
  due.clear();
}
