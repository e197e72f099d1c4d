// The large format's repair (check/large_check.h): mends in place what a change cut short leaves
// in an image of format version 3, from the checker's findings, through the format's own
// directory, record and allocator calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "block/large_store.h"
#include "check/block_runs.h"
#include "check/large_check.h"
#include "check/large_internal.h"
#include "dir/large_dir.h"
#include "file/large_file.h"

namespace {

// Lines of blocks freed or taken beyond this count are summed up in one line.
constexpr size_t max_block_lines = 100;

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

std::string entry_text(const large_entry_ref& e) {
  return "directory " + std::to_string(e.dir) + ", entry \"" + e.name + "\"";
}

std::string others_text(const check_report& c) {
  size_t other = c.problems.size() - c.mendable_lines;
  return std::to_string(other) + (other == 1 ? " inconsistency is" : " inconsistencies are") +
         " damage that the repair does not mend, which leaves unknown what the image names";
}

// One repair under way: the store open for writing and what it has done.
struct mender {
  large_store& s;
  repair_report& r;

  bool fail(const std::string& what) {
    int e = s.file_errno;
    r.error = what + (e ? std::string(": ") + std::strerror(e) : std::string());
    return false;
  }

  // The entries a change cut short left: of a create whose inode's bit was not yet written,
  // and the second name of a directory a rename had not finished moving (the entry reached
  // first from the root stays, so the tree walked stays whole).
  bool remove_entries(const large_findings& f) {
    auto remove = [&](const large_entry_ref& e, const std::string& why) {
      large_inode d;
      if (!large_inode_get(s, e.dir, d)) return fail("reading directory " + std::to_string(e.dir));
      int err = 0;
      auto there = large_dir_find(s, d, e.name, &err);
      if (!there || there->inodenb != e.ino) {
        s.file_errno = 0;
        return fail("cannot find the entry " + entry_text(e) + " to remove it");
      }
      if (large_dir_remove(s, d, e.name) != 0 || !large_inode_put(s, e.dir, d))
        return fail("removing the entry " + entry_text(e));
      r.mends.push_back(entry_text(e) + ": " + why + ": the entry is removed");
      return true;
    };
    for (const large_entry_ref& e : f.unborn)
      if (!remove(e, "named inode " + std::to_string(e.ino) +
                         ", which is not in use (a create cut short)"))
        return false;
    for (const large_entry_ref& e : f.twice)
      if (!remove(e, "named directory " + std::to_string(e.ino) +
                         " a second time (a move cut short; the entry reached first is kept)"))
        return false;
    return true;
  }

  // The records and heads, then the pools in memory (written at the end by large_sync).
  bool mend_rest(const large_findings& f) {
    for (uint32_t g : f.block_groups) {
      uint32_t was = s.blocks.used[g];
      if (!large_recount(s, false, g)) return fail("reading block bitmap " + std::to_string(g));
      r.mends.push_back("block group " + std::to_string(g) + ": its descriptor count " +
                        std::to_string(was) + " made " + std::to_string(s.blocks.used[g]) +
                        ", what its bitmap holds");
    }
    for (uint32_t g : f.inode_groups) {
      uint32_t was = s.inodes.used[g];
      if (!large_recount(s, true, g)) return fail("reading inode bitmap " + std::to_string(g));
      r.mends.push_back("inode group " + std::to_string(g) + ": its descriptor count " +
                        std::to_string(was) + " made " + std::to_string(s.inodes.used[g]) +
                        ", what its bitmap holds");
    }
    for (const auto& [d, count] : f.head_counts) {
      large_inode n;
      int64_t was = large_inode_get(s, d, n) ? large_dir_entries(s, n) : -1;
      if (was < 0 || large_dir_set_entries(s, n, count) != 0 || !large_inode_put(s, d, n))
        return fail("writing the head of directory " + std::to_string(d));
      r.mends.push_back("directory " + std::to_string(d) + ": its head's count " +
                        std::to_string(was) + " made " + std::to_string(count) +
                        ", the entries its pages hold");
    }
    for (const auto& [ino, count] : f.link_counts) {
      large_inode n;
      if (!large_inode_get(s, ino, n)) return fail("reading inode " + std::to_string(ino));
      uint32_t was = n.nlink;
      n.nlink = count;
      if (!large_inode_put(s, ino, n)) return fail("writing inode " + std::to_string(ino));
      r.mends.push_back("inode " + std::to_string(ino) + ": link count " + std::to_string(was) +
                        " made " + std::to_string(count));
    }
    for (const auto& [ino, held] : f.block_counts) {
      large_inode n;
      if (!large_inode_get(s, ino, n)) return fail("reading inode " + std::to_string(ino));
      uint64_t was = n.blocks;
      n.blocks = held;
      if (!large_inode_put(s, ino, n)) return fail("writing inode " + std::to_string(ino));
      r.mends.push_back("inode " + std::to_string(ino) + ": block count " + std::to_string(was) +
                        " made " + std::to_string(held) + ", the blocks it holds");
    }
    // An inode nothing names is freed alone: the blocks its record names are freed below when
    // nothing the root reaches names them, and kept when something does.
    for (uint64_t ino : f.unnamed_inodes) {
      large_free_inode(s, ino);
      r.mends.push_back("inode " + std::to_string(ino) + " was in use, but no entry named it: freed");
    }
    blocks(f.unnamed_blocks, false);
    blocks(f.free_named, true);
    return true;
  }

  // Frees blocks nothing names, or takes blocks named but free; one line a run.
  void blocks(const std::vector<uint64_t>& list, bool take) {
    act_on_block_runs(
        list, max_block_lines,
        [&](uint64_t b) { take ? (void)large_take_block(s, b) : large_free_block(s, b); },
        [take](uint64_t first, uint64_t last) {
          bool one = first == last;
          std::string which = one ? "block " + std::to_string(first)
                                  : "blocks " + std::to_string(first) + "-" + std::to_string(last);
          return which + (take ? (one ? " was named, but free in its bitmap: taken"
                                      : " were named, but free in their bitmap: taken")
                               : (one ? " was in use, but nothing named it: freed"
                                      : " were in use, but nothing named them: freed"));
        },
        take ? " more blocks were named, but free: taken"
             : " more blocks were in use, but nothing named them: freed",
        r.mends);
  }
};

bool same_file(int fd, const struct stat& before) {
  struct stat now {};
  return fstat(fd, &now) == 0 && now.st_dev == before.st_dev && now.st_ino == before.st_ino;
}

}  // namespace

repair_report repair_large_image(const std::string& path, const check_options& o) {
  repair_report r;
  r.path = path;
  struct stat before {};
  bool known = stat(path.c_str(), &before) == 0;
  large_findings f;
  check_report first = check_large_findings(path, o, f);
  if (first.status == check_not_image) {
    r.status = check_not_image;
    r.error = first.error;
    r.after = std::move(first);
    return r;
  }
  if (first.status == check_clean) {
    r.after = std::move(first);
    return r;
  }
  if (first.mendable_lines != first.problems.size()) {
    r.refused = others_text(first);
    r.status = check_inconsistent;
    r.after = std::move(first);
    return r;
  }
  fd_closer fd{open(path.c_str(), O_RDWR | O_CLOEXEC)};
  std::string why;
  std::unique_ptr<large_store> s;
  if (fd.fd < 0) {
    r.error = "cannot open it for writing: " + std::string(std::strerror(errno));
  } else if (!known || !same_file(fd.fd, before)) {
    r.error = "the file changed while it was checked";
  } else if (!(s = large_open(fd.fd, &why))) {
    r.error = "cannot open it again: " + why;
  }
  if (s) {
    mender m{*s, r};
    uint64_t writes = s->writes;
    bool ok = true;
    // Entries first: what they named is looked at afresh once they are gone (a directory's
    // link count, the blocks of an inode never born).  Their removals write pages, heads and
    // records only: the pools in memory stay what the file holds.
    if (!f.unborn.empty() || !f.twice.empty()) {
      ok = m.remove_entries(f);
      if (ok) {
        f = large_findings{};
        check_report again = check_large_findings(path, o, f);
        if (again.mendable_lines != again.problems.size()) {
          r.error = "once the entries were removed, " + others_text(again);
          ok = false;
        }
      }
    }
    // The pools' changes are written at the end, after every record and head: a repair cut
    // short leaves at most what it mends.
    if (ok && m.mend_rest(f) && !large_sync(*s)) m.fail("writing the bitmaps");
    if (!ok || !r.error.empty()) large_reload(*s);
    r.changed = s->writes != writes;
    if (r.changed && fdatasync(fd.fd) != 0 && r.error.empty())
      r.error = "flushing the image file: " + std::string(std::strerror(errno));
  }
  r.after = check_large_image(path, o);
  r.status = r.after.status == check_clean && r.error.empty() ? check_clean
             : r.after.status == check_not_image             ? check_not_image
                                                              : check_inconsistent;
  return r;
}
