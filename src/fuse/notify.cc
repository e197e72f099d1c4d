// Notices to the kernel about its cached attributes: the records of the names given out and
// what is told after each change (fuse/notify.h).
#include "fuse/notify.h"

#include <linux/fuse.h>

#include <algorithm>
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

#include "mirror/kept_pages.h"
#include "mirror/report.h"

namespace {

using name_map = std::map<std::string, name_record, std::less<>>;
constexpr size_t first_prune = size_t(1) << 16;

// The state the session's writev reaches: libfuse hands its callback the session's user data
// (libfuse's own), so the loop's records are reached through this one pointer, set by
// notify_serving for as long as the loop runs, on the loop's thread, which alone writes.
notify_state* learning = nullptr;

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
    case FUSE_GETXATTR:
    case FUSE_SETXATTR:
    case FUSE_LISTXATTR:
    case FUSE_REMOVEXATTR:
      return true;
    default:
      return false;
  }
}

void set_ino(notify_state& n, name_map::iterator it, int32_t ino) {
  if (it->second.ino == ino) return;
  if (it->second.ino >= 0) {
    auto of = n.names_of.find(it->second.ino);
    if (of != n.names_of.end()) {
      of->second.erase(it->first);
      if (of->second.empty()) n.names_of.erase(of);
    }
  }
  it->second.ino = ino;
  if (ino >= 0) n.names_of[ino].insert(it->first);
}

name_map::iterator drop(notify_state& n, name_map::iterator it) {
  set_ino(n, it, -1);
  return n.names.erase(it);
}

// The records of path and of every name below it.
std::vector<name_map::iterator> under(notify_state& n, const std::string& path) {
  std::vector<name_map::iterator> found;
  auto it = n.names.find(path);
  if (it != n.names.end()) found.push_back(it);
  std::string below = path == "/" ? path : path + "/";
  for (it = n.names.lower_bound(below); it != n.names.end() && it->first.starts_with(below); ++it)
    found.push_back(it);
  return found;
}

// Every name of inode ino but except is to be told.
void tell_names_of(notify_state& n, int32_t ino, const std::string& except) {
  if (ino < 0) return;
  auto of = n.names_of.find(ino);
  if (of == n.names_of.end()) return;
  for (const std::string& name : of->second)
    if (name != except) n.due.insert(name);
}

int32_t ino_at(notify_state& n, const std::string& path) {
  auto it = n.names.find(path);
  return it == n.names.end() ? -1 : it->second.ino;
}

// Tells the kernel that the attributes it holds for the node are stale (the attributes
// alone: offset -1).  false when the kernel no longer holds the node (its record is then
// dropped: a later lookup of the name gives a node anew).  Node 0 is none the kernel was given.
bool tell(notify_state& n, uint64_t node) {
  if (node == 0) return true;
  if (fuse_lowlevel_notify_inval_inode(fuse_get_session(n.serving), node, -1, 0) != -ENOENT)
    return true;
  n.nodes.erase(node);
  return false;
}

// The kernel forgot the nodes a FORGET or BATCH_FORGET request names (buf: the request).
void forget_nodes(notify_state& n, const fuse_in_header& h, const void* buf, size_t len) {
  if (h.opcode == FUSE_FORGET) {
    n.nodes.erase(h.nodeid);
    return;
  }
  const char* at = static_cast<const char*>(buf) + sizeof h;
  fuse_batch_forget_in b;
  if (len < sizeof h + sizeof b) return;
  memcpy(&b, at, sizeof b);
  at += sizeof b;
  size_t room = (len - sizeof h - sizeof b) / sizeof(fuse_forget_one);
  for (size_t i = 0; i < std::min<size_t>(b.count, room); i++) {
    fuse_forget_one f;
    memcpy(&f, at + i * sizeof f, sizeof f);
    n.nodes.erase(f.nodeid);
  }
}

// What libfuse writes to /dev/fuse passes here (the session's custom writev): an answer that
// gives the current request's name a node carries the node id the name is known by from now on.
void learn_node(notify_state& n, const iovec* iov, int count) {
  if (!n.entry_pending || count < 2) return;
  fuse_out_header h;
  if (iov[0].iov_len < sizeof h) return;
  memcpy(&h, iov[0].iov_base, sizeof h);
  if (h.unique != n.request_unique) return;
  n.entry_pending = false;
  uint64_t node = 0;
  if (h.error != 0 || iov[1].iov_len < sizeof node) return;
  memcpy(&node, iov[1].iov_base, sizeof node);  // fuse_entry_out's nodeid
  if (node == 0) return;
  n.nodes.insert(node);
  if (!n.entry_named) return;
  auto it = n.names.find(n.entry_path);
  if (it != n.names.end()) it->second.node = node;
}

ssize_t session_writev(int fd, iovec* iov, int count, void*) {
  ssize_t done = writev(fd, iov, count);
  if (done >= 0 && learning) learn_node(*learning, iov, count);
  return done;
}
ssize_t session_read(int fd, void* buf, size_t len, void*) { return read(fd, buf, len); }

}  // namespace

void notify_serving(notify_state& n, fuse* f) {
  n.serving = f;
  n.entry_pending = false;
  n.nodes.clear();
  n.names.clear();
  n.names_of.clear();
  n.due.clear();
  n.all_due = false;
  n.prune_at = first_prune;
  n.request_opcode = 0;
  n.request_node = 0;
  n.images_changes = kept_images_changes();
  learning = f ? &n : nullptr;
  if (!f) return;
  // The session's own descriptor, through z5fs's writev and read: the answers' node ids are
  // learned as they go out.
  static const fuse_custom_io io = {session_writev, session_read, nullptr, nullptr};
  fuse_session* se = fuse_get_session(f);
  if (fuse_session_custom_io(se, &io, fuse_session_fd(se)) != 0)
    say(LOG_WARNING,
        "The kernel cannot be told of the attributes it keeps for new names: "
        "another name of a changed file may show its old attributes for a second");
}

void notify_request(notify_state& n, const void* buf, size_t len) {
  n.request_opcode = 0;
  n.request_node = 0;
  n.request_unique = 0;
  n.entry_pending = false;
  n.link_from = 0;
  n.link_from_path.clear();
  if (!n.serving || !buf || len < sizeof(fuse_in_header)) return;
  fuse_in_header h;
  memcpy(&h, buf, sizeof h);
  n.request_opcode = h.opcode;
  n.request_node = h.nodeid;
  n.request_unique = h.unique;
  if (h.opcode == FUSE_FORGET || h.opcode == FUSE_BATCH_FORGET) forget_nodes(n, h, buf, len);
  fuse_link_in l;
  if (h.opcode == FUSE_LINK && len >= sizeof h + sizeof l) {
    memcpy(&l, static_cast<const char*>(buf) + sizeof h, sizeof l);
    n.link_from = l.oldnodeid;
  }
}

void notify_seen(notify_state& n, const char* path) {
  if (!n.serving || !path || n.request_node == 0 || !names_own_node(n.request_opcode)) return;
  n.nodes.insert(n.request_node);
  auto it = n.names.find(path);
  if (it != n.names.end()) it->second.node = n.request_node;
}

void notify_attrs(notify_state& n, const char* path, const struct stat& st) {
  if (!n.serving || !path) return;
  bool own = n.request_node != 0 && names_own_node(n.request_opcode);
  if (own) n.nodes.insert(n.request_node);
  // Only a file with several names has others to tell: a name of it gets a record; a name
  // whose file has one left loses its record.
  bool several = st.st_nlink > 1 && !S_ISDIR(st.st_mode);
  auto it = n.names.find(path);
  if (several) {
    if (it == n.names.end()) it = n.names.try_emplace(path).first;
    set_ino(n, it, int32_t(st.st_ino));
    if (own) it->second.node = n.request_node;
    // The name a link is made from is a name of this inode too.
    if (n.request_opcode == FUSE_LINK && !n.link_from_path.empty()) {
      auto from = n.names.try_emplace(n.link_from_path).first;
      set_ino(n, from, int32_t(st.st_ino));
      if (n.link_from != 0) from->second.node = n.link_from;
    }
  } else if (it != n.names.end()) {
    drop(n, it);
  }
  if (answers_entry(n.request_opcode)) {
    n.entry_path = path;
    n.entry_pending = true;
    n.entry_named = several;
  }
  if (n.names.size() >= n.prune_at) n.all_due = true;
}

void notify_changed(notify_state& n, const char* path, int32_t ino) {
  if (!n.serving || !path) return;
  int32_t known = ino_at(n, path);
  tell_names_of(n, known, path);
  if (ino != known) tell_names_of(n, ino, path);
  notify_send(n);
}

void notify_linked(notify_state& n, const char* from) {
  if (!n.serving || !from) return;
  tell_names_of(n, ino_at(n, from), "");
  n.link_from_path = from;
  // The name linked from, whose link count the kernel keeps as it was, also when it had no
  // record (the file had one name until now).
  if (n.link_from != 0 && !tell(n, n.link_from)) n.link_from = 0;
  notify_send(n);
}

void notify_removed(notify_state& n, const char* path) {
  if (!n.serving || !path) return;
  tell_names_of(n, ino_at(n, path), path);
  for (name_map::iterator it : under(n, path)) drop(n, it);
  notify_send(n);
}

void notify_renamed(notify_state& n, const char* from, const char* to) {
  if (!n.serving || !from || !to) return;
  std::string a(from), b(to);
  tell_names_of(n, ino_at(n, a), a);
  tell_names_of(n, ino_at(n, b), b);
  for (name_map::iterator it : under(n, b)) drop(n, it);
  std::vector<std::pair<std::string, name_record>> moved;
  for (name_map::iterator it : under(n, a)) {
    moved.emplace_back(b + it->first.substr(a.size()), it->second);
    drop(n, it);
  }
  for (auto& [path, r] : moved) {
    auto it = n.names.try_emplace(path).first;
    it->second.node = r.node;
    set_ino(n, it, r.ino);
  }
  notify_send(n);
}

void notify_everything(notify_state& n) { n.all_due = true; }

void notify_send(notify_state& n) {
  if (!n.serving) return;
  uint64_t changes = kept_images_changes();
  if (changes != n.images_changes) {
    n.images_changes = changes;
    n.all_due = true;
  }
  if (std::exchange(n.all_due, false)) {
    n.due.clear();
    for (auto it = n.nodes.begin(); it != n.nodes.end();) {
      uint64_t node = *it++;  // tell erases a node the kernel forgot
      (void)tell(n, node);
    }
    // Names whose node the kernel forgot (or never held) lose their records.
    for (auto it = n.names.begin(); it != n.names.end();)
      it = it->second.node == 0 || n.nodes.count(it->second.node) ? std::next(it) : drop(n, it);
    n.prune_at = std::max(first_prune, 2 * n.names.size());
    return;
  }
  for (const std::string& path : n.due) {
    auto it = n.names.find(path);
    if (it != n.names.end() && !tell(n, it->second.node)) drop(n, it);
  }
  n.due.clear();
}
