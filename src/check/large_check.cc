// The checker for the large format (version 3): the super block and its geometry, the
// descriptors against their bitmaps, every inode the root reaches (its record, its index tree,
// its attribute block, its directory pages), link counts, and every block and inode in use
// against what names it.  Read-only, through pread; memory grows with what is stored (eight
// bytes a block named, a few words an inode reached), not with the geometry.
#include "check/large_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "block/header.h"
#include "block/large_store.h"
#include "dir/large_dir.h"
#include "file/large_file.h"
#include "inode/inode.h"

namespace {

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

bool type_known(uint32_t mode) {
  uint32_t t = mode & mode_type_mask;
  return t == mode_dir || t == mode_reg || t == mode_lnk || mode_is_special(mode);
}

}  // namespace

bool large_image_at(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  header_read_result h = header_read(fd);
  close(fd);
  return h.state == header_state::valid && h.header.version == header_version_large;
}

check_report check_large_image(const std::string& path, const check_options& o) {
  check_report r;
  r.path = path;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  fd_closer closer{fd};
  if (fd < 0) {
    r.status = check_not_image;
    r.error = strerror(errno);
    return r;
  }
  header_read_result h = header_read(fd);
  if (h.state == header_state::valid) {
    r.header = "version " + std::to_string(h.header.version) + ", identity " +
               identity_text(h.header.identity) + ", generation " +
               std::to_string(h.header.generation);
    if (h.header.marked)
      r.header += ", a change from generation " + std::to_string(h.header.marked_from) +
                  " cut short (marked)";
  }
  std::string why;
  std::unique_ptr<large_store> sp = large_open(fd, &why);
  if (!sp) {
    r.status = check_not_image;
    r.error = "not an image of format version 3: " + why;
    return r;
  }
  large_store& s = *sp;
  const large_geometry& g = s.super.g;
  struct stat st {};
  if (fstat(fd, &st) == 0) r.length = uint64_t(st.st_size);
  auto problem = [&](const std::string& p) { r.problems.push_back(p); };

  // ---- the tree, from the root ----
  std::vector<uint64_t> named;                      // every block a tree or record names
  std::unordered_map<uint64_t, uint32_t> names;     // inode -> entries naming it
  std::unordered_map<uint64_t, uint32_t> subdirs;   // directory -> directories in it
  std::unordered_set<uint64_t> reached;
  std::deque<uint64_t> dirs{0};
  reached.insert(0);
  uint64_t inodes_seen = 0;
  auto look_at = [&](uint64_t ino, large_inode& n) -> bool {
    if (!large_inode_used(s, ino)) {
      problem("inode " + std::to_string(ino) + " is named but not in use in its bitmap");
      return false;
    }
    if (!large_inode_get(s, ino, n)) {
      problem("inode " + std::to_string(ino) + ": its record cannot be read");
      return false;
    }
    if (!type_known(n.mode)) {
      problem("inode " + std::to_string(ino) + ": unknown type in mode " + std::to_string(n.mode));
      return false;
    }
    if (n.atime.nsec > 999999999 || n.mtime.nsec > 999999999 || n.ctime.nsec > 999999999)
      problem("inode " + std::to_string(ino) + ": a time's nanoseconds pass 999999999");
    uint64_t held = 0;
    bool outside = false;
    int e = large_file_blocks(s, n, [&](uint64_t b, uint32_t, uint64_t) {
      if (b < g.data_start || b >= g.block_count) {
        outside = true;
        return false;
      }
      named.push_back(b);
      held++;
      return true;
    });
    if (outside)
      problem("inode " + std::to_string(ino) + ": its index tree names a block outside the data area");
    else if (e)
      problem("inode " + std::to_string(ino) + ": its index tree is damaged (an index block of the "
              "wrong kind or level)");
    if (n.xattr) {
      if (n.xattr < g.data_start || n.xattr >= g.block_count) {
        problem("inode " + std::to_string(ino) + ": its attribute block lies outside the data area");
      } else {
        named.push_back(n.xattr);
        held++;
        if (large_xattr_list(s, n, [](uint8_t, std::string_view) {}) != 0)
          problem("inode " + std::to_string(ino) + ": its attribute block is damaged");
      }
    }
    if (!outside && !e && held != n.blocks)
      problem("inode " + std::to_string(ino) + ": it counts " + std::to_string(n.blocks) +
              " blocks but holds " + std::to_string(held));
    if (mode_is_special(n.mode) && (n.size != 0 || n.depth != 0 ||
                                    std::any_of(std::begin(n.root), std::end(n.root),
                                                [](uint64_t x) { return x != 0; })))
      problem("inode " + std::to_string(ino) + ": a special file with content");
    if (mode_is_special(n.mode)) r.special_files++;
    if (o.progress && ++inodes_seen % 100000 == 0)
      fprintf(stderr, "\rz5fs-check: %llu inodes read", static_cast<unsigned long long>(inodes_seen));
    return true;
  };
  std::unordered_map<uint64_t, large_inode> dir_rec;
  {
    large_inode root;
    if (!look_at(0, root) || (root.mode & mode_type_mask) != mode_dir) {
      problem("the root, inode 0, is not a directory in use");
      dirs.clear();
    } else {
      dir_rec[0] = root;
    }
  }
  while (!dirs.empty()) {
    uint64_t d = dirs.front();
    dirs.pop_front();
    large_inode dn = dir_rec[d];
    dir_rec.erase(d);
    uint64_t count = 0;
    int e = large_dir_list(s, dn, [&](std::string_view name, large_dir_entry en) {
      count++;
      std::string where = "directory " + std::to_string(d) + ", entry \"" + std::string(name) + "\"";
      if (name.empty() || name.size() > 255 || name.find('/') != std::string_view::npos ||
          name.find('\0') != std::string_view::npos || name == "." || name == "..")
        problem(where + ": a name the format does not allow");
      if (en.inodenb >= g.inode_count) {
        problem(where + ": names inode " + std::to_string(en.inodenb) + ", past the inode table");
        return true;
      }
      names[en.inodenb]++;
      if (reached.count(en.inodenb)) {
        if (uint32_t(en.type) << 12 == mode_dir)
          problem(where + ": directory " + std::to_string(en.inodenb) + " is named twice");
        return true;
      }
      reached.insert(en.inodenb);
      large_inode n;
      if (!look_at(en.inodenb, n)) return true;
      if ((n.mode & mode_type_mask) >> 12 != en.type)
        problem(where + ": its type does not match inode " + std::to_string(en.inodenb) + "'s mode");
      if ((n.mode & mode_type_mask) == mode_dir) {
        subdirs[d]++;
        dir_rec[en.inodenb] = n;
        dirs.push_back(en.inodenb);
      } else if (n.nlink == 0) {
        problem("inode " + std::to_string(en.inodenb) + ": named, with a link count of 0");
      }
      return true;
    });
    if (e) {
      problem("directory " + std::to_string(d) + ": its pages are damaged");
      continue;
    }
    int64_t counted = large_dir_entries(s, dn);
    if (counted >= 0 && uint64_t(counted) != count)
      problem("directory " + std::to_string(d) + ": its head counts " + std::to_string(counted) +
              " entries, its pages hold " + std::to_string(count));
    uint32_t want = 2 + subdirs[d];
    if (dn.nlink != want)
      problem("directory " + std::to_string(d) + ": link count " + std::to_string(dn.nlink) +
              ", but " + std::to_string(want) + " links");
  }
  for (auto& [ino, c] : names) {
    large_inode n;
    if (!large_inode_used(s, ino) || !large_inode_get(s, ino, n)) continue;
    if ((n.mode & mode_type_mask) == mode_dir) continue;  // checked above
    if (n.nlink != c)
      problem("inode " + std::to_string(ino) + ": link count " + std::to_string(n.nlink) + ", but " +
              std::to_string(c) + " names");
  }
  if (o.progress && inodes_seen >= 100000) fprintf(stderr, "\n");

  // ---- inodes in use that nothing names ----
  large_block b;
  for (uint32_t grp = 0; grp < s.inodes.groups; grp++) {
    // A group its descriptor counts empty is not read (a hole, unless damaged): the check
    // reads what is stored, not the whole geometry.
    if (s.inodes.used[grp] == 0) continue;
    if (!large_read(s, s.inodes.bitmap_start + grp, b.data())) {
      problem("inode bitmap " + std::to_string(grp) + " cannot be read");
      continue;
    }
    uint32_t bits = 0;
    for (uint32_t w = 0; w < large_block_bytes / 8; w++) {
      uint64_t word = load_le64(b.data() + 8 * w);
      bits += uint32_t(std::popcount(word));
      for (; word; word &= word - 1) {
        uint64_t ino = uint64_t(grp) * large_group_bits + w * 64 + uint64_t(std::countr_zero(word));
        if (ino >= g.inode_count)
          problem("inode bitmap " + std::to_string(grp) + ": a bit past the last inode is set");
        else if (!reached.count(ino))
          problem("inode " + std::to_string(ino) + " is in use but no entry names it");
      }
    }
    if (bits != s.inodes.used[grp])
      problem("inode group " + std::to_string(grp) + ": its descriptor counts " +
              std::to_string(s.inodes.used[grp]) + " in use, its bitmap " + std::to_string(bits));
    r.inodes_used += bits;
  }
  r.inodes_free = uint32_t(std::min<uint64_t>(UINT32_MAX, g.inode_count - r.inodes_used));

  // ---- blocks: each named once, named ones in use, used ones named ----
  std::sort(named.begin(), named.end());
  for (size_t i = 1; i < named.size(); i++)
    if (named[i] == named[i - 1] && (i < 2 || named[i - 2] != named[i]))
      problem("block " + std::to_string(named[i]) + " is named more than once");
  size_t at = 0;
  for (uint32_t grp = 0; grp < s.blocks.groups; grp++) {
    uint64_t first = g.data_start + uint64_t(grp) * large_group_bits;
    uint64_t end = std::min<uint64_t>(first + large_group_bits, g.block_count);
    if (s.blocks.used[grp] == 0 && (at == named.size() || named[at] >= end)) continue;
    if (!large_read(s, s.blocks.bitmap_start + grp, b.data())) {
      problem("block bitmap " + std::to_string(grp) + " cannot be read");
      continue;
    }
    uint32_t bits = 0;
    for (uint64_t blk = first; blk < end; blk++) {
      uint64_t k = blk - first;
      bool used = (b[k / 8] >> (k % 8)) & 1;
      bits += used;
      bool is_named = at < named.size() && named[at] == blk;
      while (at < named.size() && named[at] == blk) at++;
      if (used && !is_named) {
        problem("block " + std::to_string(blk) + " is in use but nothing names it");
        r.unnamed_lines++;
      } else if (!used && is_named) {
        problem("block " + std::to_string(blk) + " is named but free in its bitmap");
      }
    }
    for (uint64_t k = end - first; k < large_group_bits; k++)
      if ((b[k / 8] >> (k % 8)) & 1) {
        problem("block bitmap " + std::to_string(grp) + ": a bit past the last block is set");
        break;
      }
    if (bits != s.blocks.used[grp])
      problem("block group " + std::to_string(grp) + ": its descriptor counts " +
              std::to_string(s.blocks.used[grp]) + " in use, its bitmap " + std::to_string(bits));
    r.blocks_used += bits;
  }
  r.blocks_free = s.blocks.count - r.blocks_used;
  r.bytes_available = r.blocks_free * large_block_bytes;
  if (!r.problems.empty()) r.status = check_inconsistent;
  return r;
}
