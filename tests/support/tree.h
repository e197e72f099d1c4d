// A tree as it is seen through a mount: what each path shows to stat, readdir, read and
// readlink, for comparing a mount with what it should hold.
//
//   tree t = walk_tree(m.path());              // every path below the root
//   tree u = walk_paths(m.path(), paths_of(t)); // the same paths again, whatever they show now
//   EXPECT_EQ(tree_differences(t, u), std::vector<std::string>{});
//
// Only regular files are opened (and without blocking), only directories listed, only links
// read, by the type that lstat shows, so that a damaged tree can be walked safely.  Times are
// not recorded: queries change access times.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct tree_node {
  int err = 0;        // the errno of the first call that failed (lstat, opendir, open, read,
                      // readlink); 0 when everything could be seen
  uint32_t mode = 0;  // type and permission bits, as lstat shows them
  uint64_t nlink = 0;
  uint32_t uid = 0, gid = 0;
  uint64_t size = 0;
  std::vector<uint8_t> content;    // regular file: the bytes read (at most size + 1 MiB)
  std::string target;              // symbolic link
  std::vector<std::string> names;  // directory: the entries but "." and "..", sorted

  bool operator==(const tree_node&) const = default;
};

// Paths relative to the mount, "/" for its root, "/a/b" below it.
using tree = std::map<std::string, tree_node>;

// The entries of a folder but "." and "..", sorted; *err is the errno of a failed opendir or
// readdir, else 0.
std::vector<std::string> dir_names(const std::string& dir, int* err);

// What one path shows; root is the mount point.
tree_node look_at(const std::string& root, const std::string& path);
// Every path reachable from the root, directories no deeper than max_depth.
tree walk_tree(const std::string& root, int max_depth = 16);
// Exactly the given paths: a walk that a damaged tree cannot lead astray.
tree walk_paths(const std::string& root, const std::vector<std::string>& paths);
std::vector<std::string> paths_of(const tree& t);

// One line per path that differs ("PATH: what differs"), in path order; empty when alike.
std::vector<std::string> tree_differences(const tree& want, const tree& seen);
// The paths that differ.
std::vector<std::string> differing_paths(const tree& want, const tree& seen);
