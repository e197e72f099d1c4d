/*
 * Takes a snapshot of a file tree through ordinary system calls and compares two such snapshots.
 * Both walks record paths through look_at, which calls lstat first and lets the type it reports
 * choose the one reader to run. Failures don't stop a walk: the errno is stored in the node and
 * compared like other fields. Nodes sit in a map keyed by path relative to the root, so snapshots
 * of different mount points can be compared.
 */
#include "support/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

std::vector<std::string> dir_names(const std::string& dir, int* err) {
  std::vector<std::string> out;
  *err = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *err = errno;
    return out;
  }
  // readdir returns null both at the end and on failure, so only errno tells them apart. It is
  // cleared again after each entry because push_back may change it.
  errno = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      out.push_back(e->d_name);
    errno = 0;
  }
  if (errno != 0) *err = errno;
  closedir(d);
  // Directory order is up to the filesystem, and node equality compares names position by
  // position.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Reading stops here whatever size a damaged record claims.
constexpr size_t read_cap = size_t(8) << 20;

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// With root /mnt, "/" gives /mnt and "/a" gives /mnt/a.
std::string full(const std::string& root, const std::string& path) {
  return path == "/" ? root : root + path;
}

void read_content(const std::string& where, tree_node& n) {
  // The type was checked by an earlier lstat; should the path have become a FIFO since, O_NONBLOCK
  // keeps open from waiting for a writer.
  int fd = open(where.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    n.err = errno;
    return;
  }
  uint8_t buf[65536];
  // The cap is tested before each read, so the content can pass 8 MiB by less than one buffer.
  while (n.content.size() < read_cap) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      n.err = errno;
      break;
    }
    if (r == 0) break;
    n.content.insert(n.content.end(), buf, buf + r);
  }
  close(fd);
}

void read_names(const std::string& where, tree_node& n) {
  int err = 0;
  n.names = dir_names(where, &err);
  if (err != 0) n.err = err;
}

// readlink adds no terminating zero, so the length comes from r; a target over 4096 bytes is cut
// there.
void read_target(const std::string& where, tree_node& n) {
  char buf[4096];
  ssize_t r = readlink(where.c_str(), buf, sizeof buf);
  if (r < 0)
    n.err = errno;
  else
    n.target.assign(buf, size_t(r));
}

// The node is stored before the depth test: with depth 1, /a is recorded with its names, but /a/b
// gets no node.
void walk_into(const std::string& root, const std::string& path, int depth, tree& out) {
  tree_node n = look_at(root, path);
  // Copied out first, since n is moved into the map before the recursion needs the names.
  std::vector<std::string> names = S_ISDIR(n.mode) ? n.names : std::vector<std::string>{};
  out[path] = std::move(n);
  if (depth <= 0) return;
  for (const std::string& name : names) walk_into(root, join(path, name), depth - 1, out);
}

std::string show_names(const std::vector<std::string>& names) {
  std::string s = "{";
  for (size_t i = 0; i < names.size(); i++) s += (i ? " " : "") + names[i];
  return s + "}";
}

// Needs a clause for every field that tree_node's equality compares; without one, a difference
// there would be reported as a path with nothing after the colon.
std::string describe(const tree_node& want, const tree_node& seen) {
  std::ostringstream o;
  if (want.err != seen.err)
    o << " error " << want.err << " vs " << seen.err << " (" << strerror(seen.err) << ")";
  if (want.mode != seen.mode)
    o << std::oct << " mode 0" << want.mode << " vs 0" << seen.mode << std::dec;
  if (want.nlink != seen.nlink) o << " links " << want.nlink << " vs " << seen.nlink;
  if (want.uid != seen.uid || want.gid != seen.gid)
    o << " owner " << want.uid << ":" << want.gid << " vs " << seen.uid << ":" << seen.gid;
  if (want.size != seen.size) o << " size " << want.size << " vs " << seen.size;
  if (want.content != seen.content) {
    // When one content is a prefix of the other, i stops at the shorter length: 5 against 3 bytes
    // gives byte 3.
    size_t i = 0;
    while (i < want.content.size() && i < seen.content.size() && want.content[i] == seen.content[i])
      i++;
    o << " content (" << want.content.size() << " vs " << seen.content.size()
      << " bytes read) first differs at byte " << i;
  }
  if (want.target != seen.target)
    o << " target \"" << want.target << "\" vs \"" << seen.target << "\"";
  if (want.names != seen.names)
    o << " names " << show_names(want.names) << " vs " << show_names(seen.names);
  return o.str();
}

}  // namespace

tree_node look_at(const std::string& root, const std::string& path) {
  tree_node n;
  std::string where = full(root, path);
  struct stat st {};
  if (lstat(where.c_str(), &st) != 0) {
    n.err = errno;
    return n;
  }
  n.mode = uint32_t(st.st_mode);
  n.nlink = uint64_t(st.st_nlink);
  n.uid = uint32_t(st.st_uid);
  n.gid = uint32_t(st.st_gid);
  n.size = uint64_t(st.st_size);
  if (S_ISREG(st.st_mode))
    read_content(where, n);
  else if (S_ISDIR(st.st_mode))
    read_names(where, n);
  else if (S_ISLNK(st.st_mode))
    read_target(where, n);
  return n;
}

tree walk_tree(const std::string& root, int max_depth) {
  tree out;
  walk_into(root, "/", max_depth, out);
  return out;
}

// A path that has vanished still gets a node, holding lstat's errno.
tree walk_paths(const std::string& root, const std::vector<std::string>& paths) {
  tree out;
  for (const std::string& p : paths) out[p] = look_at(root, p);
  return out;
}

std::vector<std::string> paths_of(const tree& t) {
  std::vector<std::string> out;
  for (const auto& [path, node] : t) out.push_back(path);
  return out;
}

std::vector<std::string> tree_differences(const tree& want, const tree& seen) {
  std::vector<std::string> out;
  for (const auto& [path, w] : want) {
    auto s = seen.find(path);
    if (s == seen.end())
      out.push_back(path + ": not walked");
    else if (!(s->second == w))
      out.push_back(path + ":" + describe(w, s->second));
  }
  for (const auto& [path, s] : seen)
    if (!want.count(path)) out.push_back(path + ": not expected");
  return out;
}

std::vector<std::string> differing_paths(const tree& want, const tree& seen) {
  std::vector<std::string> out;
  for (const auto& [path, w] : want) {
    auto s = seen.find(path);
    if (s == seen.end() || !(s->second == w)) out.push_back(path);
  }
  for (const auto& [path, s] : seen)
    if (!want.count(path)) out.push_back(path);
  // Paths found only in seen were appended after the others, so the list needs sorting again.
  std::sort(out.begin(), out.end());
  return out;
}
