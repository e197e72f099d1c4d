// The checker's repair: mends in place what a change cut short leaves in an image (check.h),
// from the check's own analysis, writing through the block store, the inode table and the
// directory module.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "block/block.h"
#include "coding/coding.h"
#include "check/block_runs.h"
#include "check/check.h"
#include "check/large_check.h"
#include "check/internal.h"
#include "dir/dir.h"
#include "file/file.h"
#include "inode/inode.h"

namespace {

using namespace check_internal;

// Lines of blocks freed beyond this count are summed up in one line.
constexpr size_t max_block_lines = 100;

struct removal {
  int32_t child;     // the directory named twice
  int32_t dir;       // the directory holding the entry removed
  std::string name;  // the entry's name
  std::string kept;  // the path of the entry kept
  const char* why;   // why that one is kept
};

struct flag_fix {
  uint32_t group;
  uint32_t free;   // blocks free in it
  uint32_t first;  // its first free block
};

// What the repair will change, decided before anything is written.
struct resize {
  int n;
  uint32_t from, to;
  const char* why;
};

// A directory's entry count lowered past an entry a cut create left (after_cut_change).
struct recount {
  int n;
  int32_t from, to;
  int32_t unborn;  // the inode that entry names, never written
};

struct plan {
  std::vector<resize> sizes;  // sizes a change cut short did not write (after_cut_change)
  std::vector<recount> counts;
  std::vector<removal> removals;
  std::vector<std::pair<int, uint32_t>> link_counts;  // inode, its right count
  std::vector<int> unnamed;                           // inodes freed with their chains
  std::vector<uint32_t> blocks;                       // blocks in use that nothing names
  std::vector<flag_fix> flags;                        // groups flagged full with free blocks
  bool empty() const {
    return sizes.empty() && counts.empty() && removals.empty() && link_counts.empty() && unnamed.empty() && blocks.empty() &&
           flags.empty();
  }
};

bool is_dir(const inode_info& in) { return (in.rec.mode & mode_type_mask) == mode_dir; }

// Whether directory x is d or lies below d on the paths the check first reached them by.
bool within(const analysis& a, int32_t x, int32_t d) {
  for (int steps = 0; x >= 0 && steps <= inode_count; steps++, x = a.inodes[size_t(x)].parent)
    if (x == d) return true;
  return false;
}

// Whether directory p's link count is what its entries give: 2 and one for each subdirectory.
bool counts_right(const analysis& a, int32_t p) {
  const inode_info& in = a.inodes[size_t(p)];
  return in.content_ok && uint64_t(in.rec.nlink) == 2 + uint64_t(in.subdirs);
}

// Which entries of directories named twice go.  A directory's ".." would say where it lives;
// the format keeps none, but the link it gives its parent is in the parent's count, which a
// rename writes at its end: of the entries naming the directory, the one in a directory whose
// count is right (counts it) is the one it had before the cut rename.  When that does not
// single out one entry (both in one directory, more than one directory named twice, counts
// damaged too), the entry that first reached it from the root is kept: the tree the check
// walked stays whole, since that entry never lies below the directory itself.
void plan_removals(const analysis& a, plan& p) {
  int twice = 0;
  for (const inode_info& in : a.inodes) twice += in.used && in.reached && in.names.size() > 1;
  for (int n = 1; n < inode_count; n++) {
    const inode_info& in = a.inodes[size_t(n)];
    if (!in.used || !in.reached || in.names.size() < 2) continue;
    size_t keep = 0;
    const char* why = "the first name reached from the root";
    if (twice == 1) {
      size_t found = 0, right = 0;
      for (size_t i = 0; i < in.names.size(); i++) {
        int32_t dir = in.names[i].dir;
        if (counts_right(a, dir) && !within(a, dir, n)) {
          found = i;
          right++;
        }
      }
      if (right == 1) {
        keep = found;
        why = "its directory's link count counts it";
      }
    }
    const naming_entry& k = in.names[keep];
    std::string kept = join(a.inodes[size_t(k.dir)].path, k.name);
    for (size_t i = 0; i < in.names.size(); i++)
      if (i != keep) p.removals.push_back(removal{n, in.names[i].dir, in.names[i].name, kept, why});
  }
}

// The sizes the analysis mended (only with after_cut_change), of inodes that stay: an inode no
// entry names is freed with its chain whatever its size.
void plan_sizes(const analysis& a, plan& p) {
  for (int n = 0; n < inode_count; n++) {
    const inode_info& in = a.inodes[size_t(n)];
    if (in.used && in.reached && in.resized && in.recorded_size != in.rec.size)
      p.sizes.push_back(resize{n, in.recorded_size, in.rec.size, in.resize_why});
    if (in.used && in.reached && in.cut_count >= 0 && !in.data.empty() && in.data[0] != 0)
      p.counts.push_back(recount{n, in.cut_count + 1, in.cut_count, in.cut_count_of});
  }
}

void plan_link_counts(const analysis& a, plan& p) {
  std::vector<uint32_t> lost(inode_count, 0);  // subdirectory entries each directory loses
  for (const removal& r : p.removals) lost[size_t(r.dir)]++;
  for (int n = 0; n < inode_count; n++) {
    const inode_info& in = a.inodes[size_t(n)];
    if (!in.used || !in.reached || (is_dir(in) && !in.content_ok)) continue;
    uint64_t right = is_dir(in) ? 2 + uint64_t(in.subdirs) - lost[size_t(n)] : in.naming;
    if (in.rec.nlink != right) p.link_counts.emplace_back(n, uint32_t(right));
  }
}

void plan_blocks(const analysis& a, plan& p) {
  const image_file& img = a.img;
  for (uint32_t b = 0; b < img.blocks(); b++)
    if (img.block_used(b) && a.owner[b] == owner_none) p.blocks.push_back(b);
  // A group flagged full whose bits show free blocks: the allocator never looks at it again.
  // (A first byte of 0xFF counts every block in use; its free ones were planned above.)
  size_t next = 0;
  for (uint32_t g = 0; g < img.groups; g++) {
    const uint8_t* bm = img.bitmap(g);
    bool freed_here = false;
    while (next < p.blocks.size() && p.blocks[next] / blocks_per_group <= g)
      freed_here |= p.blocks[next++] / blocks_per_group == g;
    if (!(bm[0] & 1) || bm[0] == 0xFF || freed_here) continue;
    flag_fix f{g, 0, 0};
    for (uint32_t k = 0; k < blocks_per_group; k++) {
      if (blockinuse(bm, int(k))) continue;
      if (f.free++ == 0) f.first = g * blocks_per_group + k;
    }
    if (f.free > 0) p.flags.push_back(f);
  }
}

// A group whose first bitmap byte is 0xFF counts every block in use, whatever the other bits
// say; freeing any block in it drops that byte's rule, so blocks named with clear bits there
// would turn free.  Gives the first such group's line, or "".
std::string unsafe_group(const analysis& a) {
  const image_file& img = a.img;
  for (uint32_t g = 0; g < img.groups; g++) {
    const uint8_t* bm = img.bitmap(g);
    if (bm[0] != 0xFF) continue;
    uint32_t named_clear = 0;
    for (uint32_t k = 0; k < blocks_per_group; k++) {
      uint32_t pos = k + 1;
      bool bit = (bm[pos / 8] >> (pos % 8)) & 1;
      if (!bit && a.owner[g * blocks_per_group + k] != owner_none) named_clear++;
    }
    if (named_clear > 0)
      return "group " + std::to_string(g) + ": its bitmap's first byte (0xFF) counts the whole " +
             "group in use, but " + std::to_string(named_clear) +
             " blocks named in it have clear bits: freeing a block there would free them too";
  }
  return "";
}

std::string blocks_text(uint32_t first, uint32_t last) {
  return first == last
             ? "block " + std::to_string(first) + " was in use, but nothing named it"
             : "blocks " + range_text(first, last) + " were in use, but nothing named them";
}

// The writing half: every change of the plan, through the storage modules on fd.
struct writer {
  const analysis& a;
  repair_report& r;
  std::unique_ptr<inode_table> table;
  std::unique_ptr<block_handle> blocks;

  bool fail(const std::string& what) {
    int e = blocks && blocks->store->file_errno ? blocks->store->file_errno : errno;
    r.error = what + (e ? std::string(": ") + std::strerror(e) : std::string());
    return false;
  }

  bool open(int fd) {
    errno = 0;
    table = inode_open(fd);
    if (!table) return fail("cannot read the inode table again");
    // What the check read is what is mended: a table changed since is not written over.
    if (std::memcmp(table->map, a.img.table.data(), inode_table_bytes) != 0) {
      errno = 0;
      return fail("the inode table changed while the image was checked");
    }
    blocks = file_init(fd, block_area_offset);
    if (!blocks) return fail("cannot open the block area for writing");
    // Every bitmap change waits for the records, which are written first.
    block_batch_begin(*blocks->store);
    return true;
  }

  // Into the records in memory, before any directory is loaded to remove an entry: a loaded
  // directory reads its content by the record's size.  They are written with the records.
  bool mend_sizes(const plan& p) {
    for (const resize& z : p.sizes) {
      inode_rec* rec = inode_get(*table, z.n);
      if (!rec || rec->size != z.from) {
        errno = 0;
        return fail("inode " + std::to_string(z.n) + " cannot be changed");
      }
      rec->size = z.to;
      r.mends.push_back(a.who(z.n) + ": size " + std::to_string(z.from) +
                        ", left by a change cut short, made " + std::to_string(z.to) + " (" +
                        z.why + ")");
    }
    return true;
  }

  // The count is the first word of the directory's content, in its first data block: written
  // before any directory is loaded (a load reads the entries the count says).
  bool mend_counts(const plan& p) {
    for (const recount& c : p.counts) {
      uint8_t word[dir_count_bytes];
      store_le32(word, uint32_t(c.to));
      r.changed = true;
      if (!image_write(*blocks->store, word, sizeof word,
                       block_file_offset(*blocks->store, a.inodes[size_t(c.n)].data[0])))
        return fail("writing the entry count of " + a.who(c.n));
      r.mends.push_back(a.who(c.n) + ": entry count " + std::to_string(c.from) +
                        ", left by a create cut short, made " + std::to_string(c.to) +
                        " (its last entry names inode " + std::to_string(c.unborn) +
                        ", which was never written)");
    }
    return true;
  }

  bool remove_entries(const plan& p) {
    for (const removal& m : p.removals) {
      std::string path = join(a.inodes[size_t(m.dir)].path, m.name);
      dir_status why = dir_status::ok;
      std::unique_ptr<directory> d = dir_open(*blocks, *table, m.dir, &why);
      if (!d || dir_find(*d, m.name) != m.child) {
        errno = 0;
        return fail("cannot load the entry " + printable(path) + " to remove it");
      }
      r.changed = true;
      if (dir_remove(*d, m.name) != 1) return fail("removing the entry " + printable(path));
      r.mends.push_back(a.who(m.child) + ": directory named twice: the entry " + printable(path) +
                        " is removed, " + printable(m.kept) + " kept (" + m.why + ")");
    }
    return true;
  }

  bool mend_records(const plan& p) {
    for (const auto& [n, count] : p.link_counts) {
      inode_rec* rec = inode_get(*table, n);
      if (!rec) return fail("inode " + std::to_string(n) + " cannot be changed");
      r.mends.push_back(a.who(n) + ": link count " + std::to_string(rec->nlink) + " made " +
                        std::to_string(count));
      rec->nlink = count;
    }
    std::vector<uint64_t> held(p.unnamed.empty() ? 0 : inode_count, 0);  // blocks of each chain
    if (!p.unnamed.empty())
      for (int32_t o : a.owner)
        if (o >= 0) held[size_t(o / 2)]++;
    for (int n : p.unnamed) {
      inode_rec* rec = inode_get(*table, n);
      if (!rec) return fail("inode " + std::to_string(n) + " cannot be changed");
      // A special file has no chain: its size word is no block number.
      if (!mode_is_special(rec->mode) && !file_free(*blocks, rec->faddrblck))
        return fail("releasing the content of inode " + std::to_string(n));
      inode_free(*table, n);
      r.mends.push_back(a.who(n) + ": " + type_name(rec->mode) + " of " +
                        std::to_string(rec->size) +
                        " bytes in use, but no entry named it: " + "freed, with the " +
                        std::to_string(held[size_t(n)]) + " blocks of its chain");
    }
    return true;
  }

  void free_blocks(const plan& p) {
    block_store& s = *blocks->store;
    act_on_block_runs(
        p.blocks, max_block_lines, [&](uint32_t b) { block_free_kept(s, b); },
        [](uint32_t first, uint32_t last) { return blocks_text(first, last) + ": freed"; },
        " more blocks were in use, but nothing named them: freed", r.mends);
    for (const flag_fix& f : p.flags) {
      // Releasing a block that is free already clears its group's full flag and nothing else.
      block_free_kept(s, f.first);
      r.mends.push_back("group " + std::to_string(f.group) + ": flagged full with " +
                        std::to_string(f.free) + " blocks free: the flag is cleared");
    }
  }

  // The records, then the bitmaps.  A failure of the records keeps every block in use.
  bool write(int fd) {
    block_store& s = *blocks->store;
    int w = inode_sync(*table);
    if (w < 0) {
      block_discard(s);
      return fail("writing the inode table");
    }
    if (w > 0) r.changed = true;
    block_batch_end(s);
    if (!s.pending.empty()) r.changed = true;
    if (!block_sync(s)) return fail("writing the bitmaps");
    if (r.changed && fdatasync(fd) != 0) return fail("flushing the image file");
    return true;
  }
};

bool same_file(int fd, int other) {
  struct stat x {
  }, y{};
  return fstat(fd, &x) == 0 && fstat(other, &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino && x.st_size == y.st_size;
}

void check_after(repair_report& r, const check_options& o) {
  r.after = check_image(r.path, o);
  r.status = r.after.status;
  if (r.status == check_clean && !r.error.empty()) r.status = check_inconsistent;
}

}  // namespace

repair_report check_repair(const std::string& path, const check_options& o) {
  repair_report r;
  r.path = path;
  if (large_image_at(path)) return repair_large_image(path, o);
  std::unique_ptr<analysis> a = analyse(path, o);
  if (!a) {
    r.status = check_not_image;
    r.error = "out of memory";
    r.after.path = path;
    r.after.status = check_not_image;
    r.after.error = r.error;
    return r;
  }
  if (a->report.status == check_not_image) {
    r.status = check_not_image;
    r.after = std::move(a->report);
    r.error = r.after.error;
    return r;
  }
  plan p;
  try {
    size_t other = 0;
    for (bool m : a->mendable) other += !m;
    if (!a->complete) {
      r.refused = "memory ran out before the check was complete";
    } else if (other > 0) {
      r.refused = std::to_string(other) +
                  (other == 1 ? " inconsistency is" : " inconsistencies are") +
                  " damage that the repair does not mend, which leaves unknown what the image "
                  "names";
    } else {
      plan_sizes(*a, p);
      plan_removals(*a, p);
      plan_link_counts(*a, p);
      for (int n = 1; n < inode_count; n++)
        if (a->inodes[size_t(n)].used && !a->inodes[size_t(n)].reached) p.unnamed.push_back(n);
      plan_blocks(*a, p);
      if (!p.empty()) r.refused = unsafe_group(*a);
    }
  } catch (const std::bad_alloc&) {
    r.refused = "memory ran out while the repair was planned";
  }
  if (!r.refused.empty() || p.empty()) {
    r.after = std::move(a->report);
    r.status = r.after.status;
    return r;
  }

  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    r.error = "cannot open it for writing: " + std::string(std::strerror(errno));
  } else if (!same_file(fd, a->img.fd)) {
    r.error = "the file changed while it was checked";
  } else {
    try {
      writer w{*a, r, nullptr, nullptr};
      bool ok = w.open(fd) && w.mend_sizes(p) && w.mend_counts(p) && w.remove_entries(p) && w.mend_records(p);
      if (ok) w.free_blocks(p);
      if (ok) {
        w.write(fd);
      } else if (w.table) {
        // The entries already removed have their new sizes in the records; the blocks stay in
        // use (what the bitmaps would have released is dropped).
        if (w.blocks) block_discard(*w.blocks->store);
        if (inode_sync(*w.table) > 0) r.changed = true;
      }
    } catch (const std::bad_alloc&) {
      r.error = "out of memory while writing";
    }
  }
  if (fd >= 0) close(fd);
  a.reset();
  check_after(r, o);
  return r;
}
