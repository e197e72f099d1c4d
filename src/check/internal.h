// What the checker's parts share (check.cc defines it): the image file as read, and the analysis
// of one image that the check reports, the comparison walks and the repair (repair.cc) mends
// from.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "block/block.h"
#include "check/check.h"
#include "inode/inode.h"

namespace check_internal {

// Progress lines on standard error ("LABEL: PHASE  45%, 120.0 MiB read, 850.2 MiB/s").
struct progress {
  bool on = false;
  std::string label;
  const char* phase = nullptr;
  int shown = -1;
  std::chrono::steady_clock::time_point start{};
  uint64_t read_at_start = 0;
  bool started = false;

  void show(const char* p, uint64_t done, uint64_t total);
  void clear();
};

// An image file open read-only, with its inode table and every present group's bitmap read.
struct image_file {
  int fd = -1;
  uint64_t length = 0;
  uint32_t groups = 0;           // groups lying wholly within the file
  std::vector<uint8_t> table;    // the inode table
  std::vector<uint8_t> bitmaps;  // every present group's bitmap, one after the other

  image_file() = default;
  image_file(const image_file&) = delete;
  image_file& operator=(const image_file&) = delete;
  ~image_file() {
    if (fd >= 0) close(fd);
  }

  uint32_t blocks() const { return groups * blocks_per_group; }
  bool inode_used(int n) const { return n >= 0 && n < inode_count && inode_bit(table.data(), n); }
  const uint8_t* bitmap(uint32_t g) const { return &bitmaps[size_t(g) * block_bytes]; }
  // The block store's own rule (blockinuse) on the bitmaps read; blocks of absent groups are
  // never in use.
  bool block_used(uint32_t b) const {
    if (b >= blocks()) return false;
    return blockinuse(bitmap(b / blocks_per_group), int(b % blocks_per_group));
  }
};

struct entry {
  int32_t inodenb;
  std::string name;
};

// An entry of a reached directory that names a directory: the directory holding it and its name.
struct naming_entry {
  int32_t dir;
  std::string name;
};

struct inode_info {
  bool used = false;
  inode_rec rec{};
  bool reached = false;             // reached from the root through entries
  std::string path;                 // the first path that reached it
  int32_t parent = -1;              // the directory whose entry first reached it
  uint32_t naming = 0;              // entries of reached directories that name it
  uint32_t subdirs = 0;             // directory: entries naming directories
  bool content_ok = false;          // directory: every counted entry unpacked
  std::vector<entry> entries;       // directory: well-formed entries, the first of each name
  std::vector<naming_entry> names;  // directory: every entry naming it, in the order reached
  std::vector<uint32_t> data;       // data block of each position below the size, 0 for none or
                                    // unusable (0xFFFFFFFF), as far as the chain reaches
  struct held {
    uint32_t position, block;
  };
  std::vector<held> past;           // blocks the chain holds at positions at or past the size
                                    // (claimed by it alone), in position order
  // With after_cut_change, a size the analysis mended (rec.size is then the mended one).
  bool resized = false;
  uint32_t recorded_size = 0;       // the size the record holds
  const char* resize_why = "";      // why the mended size is the right one
  // With after_cut_change, a directory whose last counted entry names an inode a cut create
  // never wrote: the count to write (-1: none), and that inode.
  int32_t cut_count = -1;
  int32_t cut_count_of = -1;
};

constexpr int32_t owner_none = -1;
constexpr int32_t owner_reserved = -2;

struct analysis {
  image_file img;
  check_report report;
  std::array<inode_info, inode_count> inodes;
  std::vector<int32_t> owner;  // per block: owner_none, owner_reserved or 2 n + (1 if address)
  progress prog;
  uint32_t walked = 0;
  uint32_t to_walk = 0;
  // Per problem line, whether it is of a kind the repair mends: blocks in use that nothing
  // names, an inode in use that no entry names, a directory named twice, a wrong link count.
  // Every other line is damage that leaves unknown what the image names.
  std::vector<bool> mendable;
  bool complete = true;  // false when memory ran out and the analysis stopped
  bool after_cut = false;  // check_options::after_cut_change

  void problem(std::string line, bool can_mend = false) {
    report.problems.push_back(std::move(line));
    mendable.push_back(can_mend);
  }
  void mendable_problem(std::string line) { problem(std::move(line), true); }
  // Inode n's size becomes `size` (after_cut_change): the positions of the chain below and
  // past the new size are sorted anew between data and past.
  void resize(int n, uint32_t size, const char* why);

  std::string who(int n) const;
};

// Reads and analyses the image at path: null when memory ran out before it began; a report of
// status check_not_image when the file cannot be read as an image.
std::unique_ptr<analysis> analyse(const std::string& path, const check_options& o);

// Text for report lines: names from the image with control bytes escaped, quoted, a range of
// numbers ("5" or "5-9"), a mode's type in words, a path joined.
std::string printable(std::string_view s);
std::string quoted(std::string_view s);
std::string range_text(uint64_t first, uint64_t last);
const char* type_name(uint32_t mode);
std::string join(const std::string& dir, const std::string& name);

}  // namespace check_internal
