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
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "block/header.h"
#include "block/large_store.h"
#include "check/file_compare.h"
#include "check/large_internal.h"
#include "dir/large_dir.h"
#include "file/large_file.h"
#include "inode/inode.h"

namespace {

// Acts on every return path. In check_large_findings it is declared before the store, so the store
// is destroyed first and the descriptor closes after it.
struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

// Compares the type bits as a whole and ignores the permission bits. look_at goes no further with
// an inode whose type fails here.
bool type_known(uint32_t mode) {
  uint32_t t = mode & mode_type_mask;
  return t == mode_dir || t == mode_reg || t == mode_lnk || mode_is_special(mode);
}

}  // namespace

// A file that cannot be opened and one whose header is not valid both give false, so true means
// the header itself names the large format.
bool large_image_at(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  header_read_result h = header_read(fd);
  close(fd);
  return h.state == header_state::valid && h.header.version == header_version_large;
}

namespace {

// One check of a large image under way: what the tree walk learns, for the counts after it.
struct large_check {
  large_store& s;
  const large_geometry& g;
  const check_options& o;
  check_report& r;
  // One element per naming, duplicates kept: check_block_bitmaps sorts it and finds a block named
  // twice as equal neighbours.
  std::vector<uint64_t> named;                     // every block a tree or record names
  // Counts the second and later names of an inode too, since check_link_counts holds a file's link
  // count against this number.
  std::unordered_map<uint64_t, uint32_t> names;    // inode -> entries naming it
  // Only the entry that first reaches a directory counts here; a further entry naming it is
  // reported instead and leaves this unchanged.
  std::unordered_map<uint64_t, uint32_t> subdirs;  // directory -> directories in it
  // An inode goes in before its record is read, so one with an unreadable record is still known as
  // named when the inode bitmaps are checked.
  std::unordered_set<uint64_t> reached;
  // Hands the record from look_at_entry to walk_tree, which erases it on taking the directory up:
  // only directories still waiting take memory.
  std::unordered_map<uint64_t, large_inode> dir_rec;  // directories reached, not yet listed
  std::deque<uint64_t> dirs;
  uint64_t inodes_seen = 0;
  large_findings& f;
  // A subset of reached. Inode 0 never goes in, because a root not in use is not a mendable state.
  std::unordered_set<uint64_t> unborn;  // inodes named but not in use
  large_check(large_store& store, const check_options& opts, check_report& report,
              large_findings& found)
      : s(store), g(store.super.g), o(opts), r(report), f(found) {}
  // Leaves mendable_lines alone, so after one such line the count of mendable lines stays below
  // the count of problems.
  void problem(const std::string& p) { r.problems.push_back(p); }
  // A line of a kind the repair mends (cut_only: only in an image whose change was cut short).
  void mendable(const std::string& p, bool cut_only = false) {
    r.problems.push_back(p);
    // The line is reported either way; a cut_only kind merely stays out of the mendable count when
    // the image is not read as cut short.
    if (!cut_only || o.after_cut_change) r.mendable_lines++;
  }
};

std::string inode_says(uint64_t ino) { return "inode " + std::to_string(ino); }

// The blocks inode ino's index tree and attribute block name, noted in c.named, against its
// count of blocks.
void look_at_blocks(large_check& c, uint64_t ino, const large_inode& n) {
  uint64_t held = 0;
  bool outside = false;
  int e = large_file_blocks(c.s, n, [&](uint64_t b, uint32_t, uint64_t) {
    // Only blocks of the data area may enter c.named: check_block_group steps through the sorted
    // list by equality with the blocks it scans, and would never step over a number below that
    // area.
    if (b < c.g.data_start || b >= c.g.block_count) {
      outside = true;
      return false;
    }
    c.named.push_back(b);
    held++;
    return true;
  });
  // Tested before e, so a walk that the callback broke off is told as a block outside the area,
  // whatever the walk then returned.
  if (outside)
    c.problem(inode_says(ino) + ": its index tree names a block outside the data area");
  else if (e)
    c.problem(inode_says(ino) +
              ": its index tree is damaged (an index block of the wrong kind or level)");
  // A value of 0 means the inode has no attribute block. One that exists counts towards the
  // inode's blocks just as those of the index tree do.
  if (n.xattr) {
    if (n.xattr < c.g.data_start || n.xattr >= c.g.block_count) {
      c.problem(inode_says(ino) + ": its attribute block lies outside the data area");
    } else {
      c.named.push_back(n.xattr);
      held++;
      // The attributes themselves are not wanted, hence the empty callback; the listing runs for
      // its result alone.
      if (large_xattr_list(c.s, n, [](uint8_t, std::string_view) {}) != 0)
        c.problem(inode_says(ino) + ": its attribute block is damaged");
    }
  }
  // Compared only after a complete walk, since a broken one leaves held too low. With 7 blocks
  // from the tree and an attribute block, held is 8; a record saying 9 is reported and the pair
  // (ino, 8) noted.
  if (!outside && !e && held != n.blocks) {
    c.mendable(inode_says(ino) + ": it counts " + std::to_string(n.blocks) + " blocks but holds " +
                   std::to_string(held),
               true);
    c.f.block_counts.emplace_back(ino, held);
  }
}

// Reads and checks inode ino's record into n; false when there is no record to go on with.
bool look_at(large_check& c, uint64_t ino, large_inode& n) {
  // The bitmap is asked before the record, so the record of an inode not in use is never
  // interpreted.
  if (!large_inode_used(c.s, ino)) {
    if (ino == 0) {
      c.problem(inode_says(ino) + " is named but not in use in its bitmap");
    } else {
      c.mendable(inode_says(ino) + " is named but not in use in its bitmap", true);
      c.unborn.insert(ino);
    }
    return false;
  }
  if (!large_inode_get(c.s, ino, n)) {
    c.problem(inode_says(ino) + ": its record cannot be read");
    return false;
  }
  // Without a known type the index tree is not walked. The inode's blocks then stay out of
  // c.named, and those in use show up again as named by nothing.
  if (!type_known(n.mode)) {
    c.problem(inode_says(ino) + ": unknown type in mode " + std::to_string(n.mode));
    return false;
  }
  if (n.atime.nsec > 999999999 || n.mtime.nsec > 999999999 || n.ctime.nsec > 999999999)
    c.problem(inode_says(ino) + ": a time's nanoseconds pass 999999999");
  look_at_blocks(c, ino, n);
  // Any one sign of content is enough: a size, a depth, or a root slot that is not zero. A special
  // file should have none of them.
  bool content = n.size != 0 || n.depth != 0 ||
                 std::any_of(std::begin(n.root), std::end(n.root), [](uint64_t x) { return x; });
  if (mode_is_special(n.mode) && content)
    c.problem(inode_says(ino) + ": a special file with content");
  if (mode_is_special(n.mode)) c.r.special_files++;
  // The counter moves only when progress is asked for. The carriage return rewrites one line on
  // the terminal, which check_large_findings ends with a newline if it was ever shown.
  if (c.o.progress && ++c.inodes_seen % 100000 == 0)
    fprintf(stderr, "\rz5fs-check: %llu inodes read",
            static_cast<unsigned long long>(c.inodes_seen));
  return true;
}

// One entry of directory d: its name, the inode it names (reached once), its type.
void look_at_entry(large_check& c, uint64_t d, std::string_view name, large_dir_entry en) {
  std::string where = "directory " + std::to_string(d) + ", entry \"" + std::string(name) + "\"";
  // A bad name is reported but the entry is still followed, so that the inode it names does not
  // also appear as unnamed.
  if (name.empty() || name.size() > 255 || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name == "." || name == "..")
    c.problem(where + ": a name the format does not allow");
  // Must come before the number is used for anything else: such an entry is neither counted as a
  // name nor looked up in the bitmap or the table.
  if (en.inodenb >= c.g.inode_count) {
    c.problem(where + ": names inode " + std::to_string(en.inodenb) + ", past the inode table");
    return;
  }
  c.names[en.inodenb]++;
  if (c.reached.count(en.inodenb)) {
    // look_at gave the line for this inode at its first entry; the further entries are only noted,
    // so that f.unborn holds each entry naming it.
    if (c.unborn.count(en.inodenb)) {
      // Tells a second name by the type in the entry itself, which holds the mode's type bits
      // shifted down by 12. A second name is an ordinary hard link for a file but not for a
      // directory. The root is in reached from the start, so an entry of directory type naming
      // inode 0 lands here too.
      c.f.unborn.push_back(large_entry_ref{d, std::string(name), en.inodenb});
    } else if (uint32_t(en.type) << 12 == mode_dir) {
      c.mendable(where + ": directory " + std::to_string(en.inodenb) + " is named twice");
      c.f.twice.push_back(large_entry_ref{d, std::string(name), en.inodenb});
    }
    return;
  }
  // Set before look_at, so an inode that fails there is reported once and not read again at its
  // next name.
  c.reached.insert(en.inodenb);
  large_inode n;
  if (!look_at(c, en.inodenb, n)) {
    if (c.unborn.count(en.inodenb))
      c.f.unborn.push_back(large_entry_ref{d, std::string(name), en.inodenb});
    return;
  }
  // After a mismatch the walk goes by the record's mode, not by the entry's type.
  if ((n.mode & mode_type_mask) >> 12 != en.type)
    c.problem(where + ": its type does not match inode " + std::to_string(en.inodenb) + "'s mode");
  if ((n.mode & mode_type_mask) == mode_dir) {
    // Only here does a directory join the queue, and only at its first entry, so each is listed
    // once and a loop of directories cannot keep the walk going.
    c.subdirs[d]++;
    c.dir_rec[en.inodenb] = n;
    c.dirs.push_back(en.inodenb);
  } else if (n.nlink == 0) {
    c.problem(inode_says(en.inodenb) + ": named, with a link count of 0");
  }
}

// Every inode the root reaches, breadth first; each directory's count and link count.
void walk_tree(large_check& c) {
  large_inode root;
  // No entry names the root, so it is marked by hand; otherwise check_inode_bitmaps would report
  // it as unnamed.
  c.reached.insert(0);
  // The mode is looked at only when look_at has succeeded, as root holds no usable record
  // otherwise. Returning here leaves everything below the root unreached.
  if (!look_at(c, 0, root) || (root.mode & mode_type_mask) != mode_dir) {
    c.problem("the root, inode 0, is not a directory in use");
    return;
  }
  c.dir_rec[0] = root;
  c.dirs.push_back(0);
  while (!c.dirs.empty()) {
    uint64_t d = c.dirs.front();
    c.dirs.pop_front();
    // Copied before the erase below destroys the stored record.
    large_inode dn = c.dir_rec[d];
    c.dir_rec.erase(d);
    uint64_t count = 0;
    // The names of this directory: one standing twice (in two buckets) is damage, whatever
    // the entries name.
    std::unordered_set<std::string> seen;
    int e = large_dir_list(c.s, dn, [&](std::string_view name, large_dir_entry en) {
      count++;
      // A repeated name is reported but still counted and looked at, since the head's count is
      // held against all entries on the pages.
      if (!seen.insert(std::string(name)).second)
        c.problem("directory " + std::to_string(d) + ", entry \"" + std::string(name) +
                  "\": the name stands twice");
      look_at_entry(c, d, name, en);
      return true;
    });
    // Entries passed on before the damage keep their effect on names and reached. The directory's
    // own counts are not judged, because the listing may be partial.
    if (e) {
      c.problem("directory " + std::to_string(d) + ": its pages are damaged");
      continue;
    }
    int64_t counted = large_dir_entries(c.s, dn);
    // A negative result is no count and is not compared.
    if (counted >= 0 && uint64_t(counted) != count) {
      c.mendable("directory " + std::to_string(d) + ": its head counts " +
                     std::to_string(counted) + " entries, its pages hold " + std::to_string(count),
                 true);
      c.f.head_counts.emplace_back(d, count);
    }
    // Two links for the directory itself and one for each directory in it: with 3 subdirectories
    // the count must be 5. It can be judged right after the listing, which has by then seen every
    // entry of d.
    uint32_t want = 2 + c.subdirs[d];
    if (dn.nlink != want) {
      c.mendable("directory " + std::to_string(d) + ": link count " + std::to_string(dn.nlink) +
                 ", but " + std::to_string(want) + " links");
      c.f.link_counts.emplace_back(d, want);
    }
  }
}

// The link count of every file reached against the entries naming it.
void check_link_counts(large_check& c) {
  // Runs after walk_tree, when every name has been counted. The map is unordered, so these lines
  // do not come in inode order.
  for (auto& [ino, count] : c.names) {
    large_inode n;
    // look_at has already reported both cases, so they are passed over without a second line.
    if (!large_inode_used(c.s, ino) || !large_inode_get(c.s, ino, n)) continue;
    if ((n.mode & mode_type_mask) == mode_dir) continue;  // checked by walk_tree
    if (n.nlink == count) continue;
    std::string line = inode_says(ino) + ": link count " + std::to_string(n.nlink) + ", but " +
                       std::to_string(count) + " names";
    // A count of 0 on a named file is no state a change leaves: it frees at its last link.
    if (n.nlink == 0) {
      c.problem(line);
    } else {
      c.mendable(line);
      c.f.link_counts.emplace_back(ino, count);
    }
  }
}

// Inodes in use that nothing names, and each group's count against its bitmap.
void check_inode_bitmaps(large_check& c) {
  large_block b;
  for (uint32_t grp = 0; grp < c.s.inodes.groups; grp++) {
    // A group its descriptor counts empty is not read (a hole, unless damaged): the check
    // reads what is stored, not the whole geometry.
    if (c.s.inodes.used[grp] == 0) continue;
    if (!large_read(c.s, c.s.inodes.bitmap_start + grp, b.data())) {
      c.problem("inode bitmap " + std::to_string(grp) + " cannot be read");
      continue;
    }
    uint32_t bits = 0;
    for (uint32_t w = 0; w < large_block_bytes / 8; w++) {
      // Read as little endian, so bit k of the bitmap is bit k % 8 of byte k / 8, the same layout
      // check_block_group tests byte by byte.
      uint64_t word = load_le64(b.data() + 8 * w);
      bits += uint32_t(std::popcount(word));
      // Each step clears the lowest set bit, so the loop runs once per inode in use and not once
      // per bit.
      for (; word; word &= word - 1) {
        // In group 0, word 2 with bit 5 set gives 2 * 64 + 5 = inode 133, which is bit 5 of byte
        // 16.
        uint64_t ino = uint64_t(grp) * large_group_bits + w * 64 + uint64_t(std::countr_zero(word));
        if (ino >= c.g.inode_count)
          c.problem("inode bitmap " + std::to_string(grp) + ": a bit past the last inode is set");
        else if (!c.reached.count(ino)) {
          c.mendable(inode_says(ino) + " is in use but no entry names it");
          c.f.unnamed_inodes.push_back(ino);
        }
      }
    }
    // Compares all set bits, those past the last inode included, with the descriptor's count.
    if (bits != c.s.inodes.used[grp]) {
      c.mendable("inode group " + std::to_string(grp) + ": its descriptor counts " +
                     std::to_string(c.s.inodes.used[grp]) + " in use, its bitmap " +
                     std::to_string(bits),
                 true);
      c.f.inode_groups.push_back(grp);
    }
    c.r.inodes_used += bits;
  }
  // The report's field has 32 bits while the inode count has 64, so a larger number is capped
  // rather than wrapped.
  c.r.inodes_free = uint32_t(std::min<uint64_t>(UINT32_MAX, c.g.inode_count - c.r.inodes_used));
}

// One block group's bitmap against the sorted blocks named (from *at on); the bits it counts.
uint32_t check_block_group(large_check& c, uint32_t grp, const large_block& b, size_t* at) {
  uint64_t first = c.g.data_start + uint64_t(grp) * large_group_bits;
  // The last group may be cut short by the end of the image; the bits it has beyond that are
  // tested after the main loop.
  uint64_t end = std::min<uint64_t>(first + large_group_bits, c.g.block_count);
  uint32_t bits = 0;
  for (uint64_t blk = first; blk < end; blk++) {
    uint64_t k = blk - first;
    // For k = 13 this is bit 5 of byte 1.
    bool used = (b[k / 8] >> (k % 8)) & 1;
    bits += used;
    // Taken before the next line moves the cursor on. That line steps over all copies of the
    // block, so one named twice does not hold up the blocks after it.
    bool is_named = *at < c.named.size() && c.named[*at] == blk;
    while (*at < c.named.size() && c.named[*at] == blk) ++*at;
    if (used && !is_named) {
      c.mendable("block " + std::to_string(blk) + " is in use but nothing names it");
      // Counted apart from the other problems, as such a block only wastes space and makes no
      // content unreadable.
      c.r.unnamed_lines++;
      c.f.unnamed_blocks.push_back(blk);
    } else if (!used && is_named) {
      // Mendable only in an image cut short: elsewhere a clear bit under a named block is taken
      // for damage.
      c.mendable("block " + std::to_string(blk) + " is named but free in its bitmap", true);
      c.f.free_named.push_back(blk);
    }
  }
  // Empty for a full group. One line per bitmap is enough, hence the break, and these bits are not
  // in the returned count.
  for (uint64_t k = end - first; k < large_group_bits; k++)
    if ((b[k / 8] >> (k % 8)) & 1) {
      c.problem("block bitmap " + std::to_string(grp) + ": a bit past the last block is set");
      break;
    }
  return bits;
}

// Blocks: each named once, named ones in use, used ones named.
void check_block_bitmaps(large_check& c) {
  // Both steps below need the order: equal blocks must be neighbours, and the cursor must meet
  // blocks in the order the groups scan them.
  std::sort(c.named.begin(), c.named.end());
  // Gives one line however often a block is named: for 7, 7, 7 the second element reports it, and
  // the third is silent because the element two before it is equal as well.
  for (size_t i = 1; i < c.named.size(); i++)
    if (c.named[i] == c.named[i - 1] && (i < 2 || c.named[i - 2] != c.named[i]))
      c.problem("block " + std::to_string(c.named[i]) + " is named more than once");
  large_block b;
  // Carried from group to group, so the sorted list is gone through once for the whole image.
  size_t at = 0;
  for (uint32_t grp = 0; grp < c.s.blocks.groups; grp++) {
    uint64_t first = c.g.data_start + uint64_t(grp) * large_group_bits;
    uint64_t end = std::min<uint64_t>(first + large_group_bits, c.g.block_count);
    // A count of 0 alone is not enough to skip the bitmap: if a block named lies in this group, it
    // has to be read to find that its bit is clear.
    if (c.s.blocks.used[grp] == 0 && (at == c.named.size() || c.named[at] >= end)) continue;
    if (!large_read(c.s, c.s.blocks.bitmap_start + grp, b.data())) {
      c.problem("block bitmap " + std::to_string(grp) + " cannot be read");
      continue;
    }
    uint32_t bits = check_block_group(c, grp, b, &at);
    if (bits != c.s.blocks.used[grp]) {
      c.mendable("block group " + std::to_string(grp) + ": its descriptor counts " +
                     std::to_string(c.s.blocks.used[grp]) + " in use, its bitmap " +
                     std::to_string(bits),
                 true);
      c.f.block_groups.push_back(grp);
    }
    c.r.blocks_used += bits;
  }
  c.r.blocks_free = c.s.blocks.count - c.r.blocks_used;
  c.r.bytes_available = c.r.blocks_free * large_block_bytes;
}

// The header line of the report.
std::string header_line(const header_read_result& h) {
  // The text stays empty for a header that is absent or garbled.
  if (h.state != header_state::valid) return "";
  std::string line = "version " + std::to_string(h.header.version) + ", identity " +
                     identity_text(h.header.identity) + ", generation " +
                     std::to_string(h.header.generation);
  if (h.header.marked)
    line += ", a change from generation " + std::to_string(h.header.marked_from) +
            " cut short (marked)";
  return line;
}

}  // namespace

// For callers that want the report alone; the findings, the same facts as numbers instead of text,
// are dropped.
check_report check_large_image(const std::string& path, const check_options& o) {
  large_findings f;
  return check_large_findings(path, o, f);
}

// The walk comes first because the three checks after it judge the counts and bitmaps by what it
// gathered in names, reached and named. Findings are added to f as the lines are made, so the
// caller passes it empty.
check_report check_large_findings(const std::string& path, const check_options& o,
                                  large_findings& f) {
  check_report r;
  r.after_cut_change = o.after_cut_change;
  r.path = path;
  // Linux refuses O_NOATIME to a caller who neither owns the file nor has the privilege, so the
  // open is tried again without it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  fd_closer closer{fd};
  if (fd < 0) {
    r.status = check_not_image;
    r.error = strerror(errno);
    return r;
  }
  // Read before the store is opened, so the report carries the header line even when the image is
  // then refused.
  r.header = header_line(header_read(fd));
  std::string why;
  std::unique_ptr<large_store> sp = large_open(fd, &why);
  if (!sp) {
    r.status = check_not_image;
    r.error = "not an image of format version 3: " + why;
    return r;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0) r.length = uint64_t(st.st_size);
  large_check c(*sp, o, r, f);
  walk_tree(c);
  check_link_counts(c);
  if (o.progress && c.inodes_seen >= 100000) fprintf(stderr, "\n");
  check_inode_bitmaps(c);
  check_block_bitmaps(c);
  // Any line sets the status, a mendable one included.
  if (!r.problems.empty()) r.status = check_inconsistent;
  return r;
}

// ---- comparing the trees of two images ----

namespace {

// With a destructor of its own and a unique_ptr member it can be neither copied nor moved, so no
// two sides close one descriptor.
struct side {
  int fd = -1;
  std::unique_ptr<large_store> s;
  ~side() {
    if (fd >= 0) close(fd);
  }
};

// Octal with a leading 0, the usual way to write a mode: 33188 becomes 0100644.
std::string mode_text(uint32_t m) {
  char b[16];
  snprintf(b, sizeof b, "0%o", m);
  return b;
}

bool time_equal(const large_time& a, const large_time& b) { return a == b; }

// The attributes of one inode that the comparison counts, as text, or "" when they agree.
std::string attr_difference(const large_inode& a, const large_inode& b) {
  if (a.mode != b.mode) return "mode " + mode_text(a.mode) + " vs " + mode_text(b.mode);
  if (a.uid != b.uid || a.gid != b.gid)
    return "owner " + std::to_string(a.uid) + ":" + std::to_string(a.gid) + " vs " +
           std::to_string(b.uid) + ":" + std::to_string(b.gid);
  if (a.nlink != b.nlink)
    return "link count " + std::to_string(a.nlink) + " vs " + std::to_string(b.nlink);
  // A directory's size is left out; walk compares its entries by name instead.
  if ((a.mode & mode_type_mask) != mode_dir && a.size != b.size)
    return "size " + std::to_string(a.size) + " vs " + std::to_string(b.size);
  if (a.rdev != b.rdev)
    return "device number " + std::to_string(a.rdev) + " vs " + std::to_string(b.rdev);
  return "";
}

// Walks both trees in step from their roots and writes each difference straight into the caller's
// report.
struct comparer {
  side a, b;
  compare_report& r;
  // Inode numbers of the first image. Without it a damaged image whose directories form a loop
  // would make walk recurse without end.
  std::unordered_set<uint64_t> dirs_seen;

  void differ(const std::string& path, difference_kind k, uint64_t ia, uint64_t ib,
              const std::string& what, std::vector<byte_range> ranges = {}) {
    path_difference d;
    d.path = path.empty() ? "/" : path;
    d.kind = k;
    // A caller passes uint64_t(-1) for an image that lacks the name, which becomes the -1 that
    // means no inode.
    d.inode[0] = int32_t(ia);
    d.inode[1] = int32_t(ib);
    d.what = what;
    d.ranges = std::move(ranges);
    // Must stand before the push: the empty list is what shows that this is the first difference.
    if (r.differences.empty()) r.tree_difference = difference_text(d);
    r.differences.push_back(std::move(d));
  }

  // The attributes of an inode as one string of name=value pairs, in stored order by name.
  std::vector<std::pair<std::string, std::string>> attrs(large_store& s, const large_inode& n) {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::pair<uint8_t, std::string>> names;
    large_xattr_list(s, n, [&](uint8_t ns, std::string_view nm) {
      names.push_back({ns, std::string(nm)});
    });
    for (auto& [ns, nm] : names) {
      int err = 0;
      auto v = large_xattr_get(s, n, ns, nm, &err);
      out.push_back({std::to_string(ns) + "." + nm, v ? *v : std::string("(unreadable)")});
    }
    // Sorted so that the order in which each image stores its attributes makes no difference.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Relies on attr_difference having found the sizes equal, so that na.size bounds both contents.
  void content(const std::string& path, uint64_t ia, uint64_t ib, const large_inode& na,
               const large_inode& nb) {
    std::vector<byte_range> ranges;
    large_block x, y;
    uint64_t blocks = (na.size + large_block_bytes - 1) / large_block_bytes;
    for (uint64_t k = 0; k < blocks; k++) {
      // A negative result means the position cannot be mapped, 0 is a hole, and anything else is
      // the block's number.
      int64_t pa = large_map(*a.s, na, k), pb = large_map(*b.s, nb, k);
      if (pa == 0 && pb == 0) continue;
      // A hole is filled in as zeros, so it equals a stored block of zeros in the other image. The
      // comma expression only serves to make the fill count as a success.
      bool ok_a =
          pa >= 0 && (pa == 0 ? (x.fill(0), true) : large_read(*a.s, uint64_t(pa), x.data()) != 0);
      bool ok_b =
          pb >= 0 && (pb == 0 ? (y.fill(0), true) : large_read(*b.s, uint64_t(pb), y.data()) != 0);
      uint64_t first = k * large_block_bytes;
      uint64_t end = std::min<uint64_t>(first + large_block_bytes, na.size);
      // Compares up to the size only, so what lies in the last block past the content's end does
      // not matter.
      if (ok_a && ok_b && std::memcmp(x.data(), y.data(), end - first) == 0) continue;
      // Readable in the first image alone gives 0, in the second alone 1. Both readable but
      // different gives -1, and so does a piece neither image can read, which is listed too.
      byte_range br{first, end, ok_a == ok_b ? -1 : ok_a ? 0 : 1};
      // Neighbouring pieces join only if they agree on the good side, since a range carries one
      // answer for all its bytes.
      if (!ranges.empty() && ranges.back().end == first && ranges.back().good == br.good)
        ranges.back().end = end;
      else
        ranges.push_back(br);
    }
    if (ranges.empty()) return;
    std::string what = "bytes";
    // The text names at most four ranges, their ends inclusive: first 0 and end 512 read "0-511".
    // The list passed to differ keeps them all.
    for (size_t i = 0; i < ranges.size() && i < 4; i++)
      what += (i ? ", " : " ") + std::to_string(ranges[i].first) + "-" +
              std::to_string(ranges[i].end - 1);
    if (ranges.size() > 4) what += ", ...";
    differ(path, difference_kind::content, ia, ib, what, std::move(ranges));
  }

  void walk(const std::string& path, uint64_t ia, uint64_t ib) {
    large_inode na, nb;
    if (!large_inode_get(*a.s, ia, na) || !large_inode_get(*b.s, ib, nb)) {
      differ(path, difference_kind::whole, ia, ib, "a record cannot be read");
      return;
    }
    // Done before the early returns below, so a path whose attributes differ still has its times
    // compared. Only the first such path is kept.
    if (r.same_times && (!time_equal(na.atime, nb.atime) || !time_equal(na.mtime, nb.mtime) ||
                         !time_equal(na.ctime, nb.ctime))) {
      r.same_times = false;
      r.time_difference = path.empty() ? "/" : path;
    }
    std::string d = attr_difference(na, nb);
    if (!d.empty()) {
      differ(path, difference_kind::whole, ia, ib, d);
      return;
    }
    if (attrs(*a.s, na) != attrs(*b.s, nb)) {
      differ(path, difference_kind::whole, ia, ib, "extended attributes differ");
      return;
    }
    uint32_t t = na.mode & mode_type_mask;
    if (t == mode_lnk) {
      // A link's target is one text: it differs whole (a readlink has no byte range).
      size_t at = r.differences.size();
      content(path, ia, ib, na, nb);
      // Takes back what content has just added and puts one whole difference in its place. If that
      // was the first of all, its text is cleared as well, and differ sets it anew because the
      // list is empty again.
      if (r.differences.size() > at) {
        r.differences.resize(at);
        if (at == 0) r.tree_difference.clear();
        differ(path, difference_kind::whole, ia, ib, "the link targets differ");
      }
      return;
    }
    if (t == mode_reg) {
      content(path, ia, ib, na, nb);
      return;
    }
    // Special files end here: their mode and device number were compared with the attributes.
    if (t != mode_dir || !dirs_seen.insert(ia).second) return;
    // Ordered by name, so the result does not depend on where each image's pages keep an entry.
    std::map<std::string, uint64_t> ea, eb;
    int e1 = large_dir_list(*a.s, na, [&](std::string_view n, large_dir_entry e) {
      ea[std::string(n)] = e.inodenb;
      return true;
    });
    int e2 = large_dir_list(*b.s, nb, [&](std::string_view n, large_dir_entry e) {
      eb[std::string(n)] = e.inodenb;
      return true;
    });
    if (e1 || e2) {
      differ(path, difference_kind::listing, ia, ib, "a directory's pages cannot be read");
      return;
    }
    // The directory's own line comes first, as the seed's comparison has it: a listing of it
    // is disputed where its entries differ.
    std::string names;
    for (auto& [name, ino] : ea)
      if (!eb.count(name)) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    for (auto& [name, ino] : eb)
      if (!ea.count(name)) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    if (!names.empty()) {
      // Cuts the text only; every name is still told by a line of its own in the loops below.
      if (names.size() > 200) names = names.substr(0, 200) + "...";
      differ(path, difference_kind::listing, ia, ib, "its entries differ (" + names + ")");
    }
    // The root's path is empty, so its entries become "/name". The recursion goes as deep as the
    // directories nest.
    for (auto& [name, ino] : ea) {
      auto it = eb.find(name);
      if (it == eb.end())
        differ(path + "/" + name, difference_kind::name, ino, uint64_t(-1),
               "only in the first image");
      else
        walk(path + "/" + name, ino, it->second);
    }
    // Names in both images were walked in the loop above, so only those the second alone holds are
    // left.
    for (auto& [name, ino] : eb)
      if (!ea.count(name))
        differ(path + "/" + name, difference_kind::name, uint64_t(-1), ino,
               "only in the second image");
  }
};

bool open_side(const std::string& path, side& x, std::string* why) {
  x.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (x.fd < 0) x.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (x.fd < 0) {
    *why = strerror(errno);
    return false;
  }
  // When this fails the descriptor stays in x, whose destructor closes it.
  x.s = large_open(x.fd, why);
  return x.s != nullptr;
}

// Whether the files differ in a byte, holes read as zeros, and where.
bool bytes_differ(int fa, int fb, std::string* where) {
  file_difference d = first_file_difference(fa, fb);
  switch (d.what) {
    case file_difference::kind::none: return false;
    // Files of different lengths are told apart by that alone, without a byte being read.
    case file_difference::kind::length:
      *where = "the files' lengths (" + std::to_string(d.lengths[0]) + " vs " +
               std::to_string(d.lengths[1]) + " bytes)";
      break;
    case file_difference::kind::byte:
      *where = "byte " + std::to_string(d.at) + " (block " +
               std::to_string(d.at / off_t(large_block_bytes)) + ")";
      break;
    // A failed read counts as a difference, so files are never called alike on bytes that were not
    // seen.
    case file_difference::kind::unreadable:
      *where = "a read failed at byte " + std::to_string(d.at);
      break;
  }
  return true;
}

}  // namespace

compare_report compare_large_images(const std::string& pa, const std::string& pb,
                                    const check_options&) {
  compare_report r;
  comparer c{{}, {}, r, {}};
  std::string why;
  // The second image is opened only if the first could be, so why belongs to the first that
  // failed.
  if (!open_side(pa, c.a, &why) || !open_side(pb, c.b, &why)) {
    r.status = check_not_image;
    r.error = "not two images of format version 3: " + why;
    return r;
  }
  // Has to be set before the walk, which tests it and can only turn it to false.
  r.same_times = true;
  c.walk("", 0, 0);
  r.same_tree = r.differences.empty();
  r.status = r.same_tree ? check_clean : check_inconsistent;
  // Has no part in the status, which the trees alone have decided by now.
  r.same_bytes = !bytes_differ(c.a.fd, c.b.fd, &r.byte_difference);
  return r;
}
