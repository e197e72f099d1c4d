// The checker: reads an image file with pread only, reports every inconsistency of its
// areas, and compares two images (check.h).
#include "check/check.h"
#include "check/large_check.h"
#include "coding/full_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>

#include "block/block.h"
#include "block/header.h"
#include "check/internal.h"
#include "coding/coding.h"
#include "dir/dir.h"
#include "file/file.h"
#include "inode/inode.h"

namespace check_internal {

// Images with at least this many groups show progress when asked to (128 MiB and more).
constexpr uint32_t progress_min_groups = 64;
// Leaked or missing ranges beyond these counts are summed up in one line, so that a bitmap or
// chain damaged in a regular pattern cannot flood the report.
constexpr size_t max_leak_lines = 100;
// This limit starts anew for each inode, in report_missing, whereas max_leak_lines holds for a
// whole image, once for the leaks and once for the runs of unnamed blocks.
constexpr size_t max_missing_lines = 16;
// Positions read by one request while content is compared.
constexpr uint64_t positions_per_read = 2048;
// Marks, in a chain's list of data blocks, a position whose entry names a block that cannot be
// used (reported once, where it is named); no block number reaches it.
constexpr uint32_t unusable_block = 0xFFFFFFFF;

// ---------------------------------------------------------------------------------------------
// Text helpers.

// Names come from the image: control bytes are shown escaped, every other byte as it is.
std::string printable(std::string_view s) {
  // A newline in a name becomes the four characters \x0a, so one finding stays on one line. The
  // loop variable is unsigned for a reason: as a negative signed char, a UTF-8 byte such as 0xC3
  // would pass the test below 0x20 and be escaped too.
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out(1, '"');
  out += printable(s);
  out += '"';
  return out;
}

// Octal 755 comes out as "0755". The largest 32-bit value has 11 octal digits, so with the leading
// 0 and the ending zero byte 13 of the 16 bytes are used.
std::string octal(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0%o", v);
  return buf;
}

std::string hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string range_text(uint64_t first, uint64_t last) {
  return first == last ? std::to_string(first)
                       : std::to_string(first) + "-" + std::to_string(last);
}

const char* type_name(uint32_t mode) {
  switch (mode & mode_type_mask) {
    case mode_dir: return "directory";
    case mode_reg: return "regular file";
    case mode_lnk: return "symbolic link";
    case mode_fifo: return "FIFO";
    case mode_chr: return "character device";
    case mode_blk: return "block device";
    case mode_sock: return "socket";
    default: return "unknown type";
  }
}

// The root's path already ends in a slash; without its own case a child of the root would be shown
// as "//name".
std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// ---------------------------------------------------------------------------------------------
// Progress on standard error.

// Bytes read from image files by this thread, for the progress lines' rate (each call
// measures its own reads: concurrent checks of two images do not share it).
thread_local uint64_t bytes_read = 0;

// "LABEL: PHASE  45%, 120.0 MiB read, 850.2 MiB/s"
void progress::show(const char* p, uint64_t done, uint64_t total) {
  if (!on || total == 0) return;
  if (!started) {
    started = true;
    start = std::chrono::steady_clock::now();
    read_at_start = bytes_read;
  }
  if (p != phase) {
    phase = p;
    shown = -1;
  }
  int pct = int(std::min<uint64_t>(done, total) * 100 / total);
  if (pct == shown) return;
  shown = pct;
  double mib = double(bytes_read - read_at_start) / (1024.0 * 1024.0);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fprintf(stderr, "\r%s: %s %3d%%, %.1f MiB read, %.1f MiB/s\033[K", label.c_str(), p, pct,
          mib, seconds > 0 ? mib / seconds : 0.0);
}

void progress::clear() {
  if (on && phase) fprintf(stderr, "\r\033[K");
  phase = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Reading the image file.

bool read_exact(int fd, uint8_t* buf, size_t len, uint64_t off) {
  ssize_t n = pread_full(fd, buf, len, off_t(off));
  if (n > 0) bytes_read += uint64_t(n);
  if (n == ssize_t(len)) return true;
  if (n >= 0) errno = 0;  // the file ended early
  return false;
}

// Depends on errno as read_exact left it, where 0 stands for an early end of the file, so it
// belongs directly after the failed read.
std::string read_error() { return errno ? std::strerror(errno) : "the file ends early"; }

// Opens read-only (without touching the access time where the owner may ask for that) and
// reads the inode table and the bitmaps.  Gives false with the reason when the file cannot be
// read as an image.
bool open_image(const std::string& path, image_file& img, std::string& error, progress& prog) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  // Linux answers O_NOATIME with EPERM when the caller neither owns the file nor has the privilege
  // for it. The second attempt does without the flag, at the price that reading may then update
  // the file's access time.
  if (fd < 0 && errno == EPERM) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // Stored at once, so that the destructor of img closes the file on each of the early returns
  // below.
  img.fd = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  img.length = uint64_t(st.st_size);
  if (img.length < uint64_t(inode_table_bytes)) {
    error = "shorter than " + std::to_string(inode_table_bytes) + " bytes (" +
            std::to_string(img.length) + ")";
    return false;
  }
  try {
    img.table.resize(inode_table_bytes);
    if (!read_exact(fd, img.table.data(), inode_table_bytes, 0)) {
      error = "cannot read the inode table: " + read_error();
      return false;
    }
    // Bytes past the largest image are never reached by the filesystem.
    uint64_t within = std::min<uint64_t>(img.length, image_max_bytes);
    // The division drops a last group that the file holds only in part. Its blocks then count as
    // outside the image, and a chain that names one of them is reported by claim.
    img.groups = uint32_t((within - uint64_t(block_area_offset)) / group_bytes);
    // The number of groups is known only from here on. Images below the limit turn their progress
    // line off for the rest of the analysis.
    prog.on = prog.on && img.groups >= progress_min_groups;
    img.bitmaps.resize(size_t(img.groups) * block_bytes);
    for (uint32_t g = 0; g < img.groups; g++) {
      prog.show("reading bitmaps", g, img.groups);
      if (!read_exact(fd, &img.bitmaps[size_t(g) * block_bytes], block_bytes,
                      uint64_t(group_offset(g)))) {
        error = "cannot read the bitmap of group " + std::to_string(g) + ": " + read_error();
        return false;
      }
    }
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return false;
  }
  return true;
}

// Reads positions k0 to k0 + n - 1 of a content into buf, 512 bytes each, through the data
// blocks the chain gave (data[k], 0 for none).  Runs of blocks that follow each other in the
// file are read at once.  A position without a block, or one that cannot be read, reads as
// zeros and is flagged in missing.
void read_positions(const image_file& img, const std::vector<uint32_t>& data, uint64_t k0,
                    uint64_t n, uint8_t* buf, std::vector<bool>& missing) {
  // buf must have room for n blocks of 512 bytes, even when the content ends inside the last one.
  // missing is sized to n again at each call, so index i in it belongs to position k0 + i.
  missing.assign(size_t(n), false);
  uint64_t i = 0;
  while (i < n) {
    uint64_t k = k0 + i;
    uint32_t b = k < data.size() ? data[k] : 0;
    if (b == 0 || b == unusable_block) {
      std::memset(buf + i * block_bytes, 0, block_bytes);
      missing[i] = true;
      i++;
      continue;
    }
    uint64_t run = 1;
    // Data blocks 7, 8, 9 and 20 of one group take two reads, one of three blocks and one of a
    // single block. A run also stops where the next group begins, because that group's bitmap lies
    // between the two blocks in the file although their numbers follow each other.
    while (i + run < n && k + run < data.size() && data[k + run] == b + run &&
           (b + run) % blocks_per_group != 0)
      run++;
    uint8_t* dst = buf + i * block_bytes;
    // read_exact does not tell how far it got, so a failed run is zeroed and flagged as a whole,
    // including blocks at its start that may have been read.
    if (!read_exact(img.fd, dst, size_t(run * block_bytes), uint64_t(block_offset(b)))) {
      std::memset(dst, 0, size_t(run * block_bytes));
      for (uint64_t r = 0; r < run; r++) missing[i + r] = true;
    }
    i += run;
  }
}

// ---------------------------------------------------------------------------------------------
// Checking one image.


std::string analysis::who(int n) const {
  std::string s = "inode " + std::to_string(n);
  if (n >= 0 && n < inode_count && !inodes[n].path.empty())
    s += " (" + printable(inodes[n].path) + ")";
  return s;
}

enum class claim_result { ok, twice, bad };

// Records that inode n's chain names block b as an address block or a data block ("where" says
// which one, for the report).  A block named twice stays readable for the system; one outside
// the image, free or reserved is not.
claim_result claim(analysis& a, int n, uint32_t b, bool is_addr, const std::string& where) {
  // The order of these tests matters: the range is checked before the bitmap is asked and before
  // owner is indexed with b. The first test that fails gives the one report for this naming.
  if (b == 0) {
    a.problem(a.who(n) + ": " + where + " is block 0, the reserved block");
    return claim_result::bad;
  }
  if (b >= a.img.blocks()) {
    a.problem(a.who(n) + ": " + where + " is block " + std::to_string(b) +
              ", outside the image's " + std::to_string(a.img.groups) + " groups");
    return claim_result::bad;
  }
  if (!a.img.block_used(b)) {
    a.problem(a.who(n) + ": " + where + " is block " + std::to_string(b) + ", which is free");
    return claim_result::bad;
  }
  int32_t o = a.owner[b];
  if (o == owner_none) {
    // For inode 3 this stores 6 for a data block and 7 for an address block; o / 2 gives the 3
    // back and the lowest bit tells the kind.
    a.owner[b] = 2 * n + (is_addr ? 1 : 0);
    return claim_result::ok;
  }
  // Only an address block this same inode has claimed as an address block means a loop. Any other
  // repeat, also within one inode, is reported as named twice. o is not negative here, since block
  // 0, the only reserved one, has already returned, so o / 2 is an inode number.
  if (is_addr && o == 2 * n + 1)
    a.problem(a.who(n) + ": " + where + " is address block " + std::to_string(b) +
              " again: the chain loops");
  else
    a.problem("block " + std::to_string(b) + " is named twice: by " + a.who(o / 2) +
              " and by " + a.who(n) + " as " + where);
  return claim_result::twice;
}

// An entry is empty only when all eight bytes are 0; otherwise it names its low four bytes,
// and high bytes that are not 0 are damage of their own.
uint32_t entry_block(analysis& a, int n, uint32_t addr, const uint8_t* blk, uint32_t i) {
  // A value of 0x0000000100000007 is reported and then treated as block 7. A value with only high
  // bytes set is not empty either: it yields block 0, which claim reports as the reserved block.
  uint64_t v = addr_entry(blk, i);
  if (v >> 32)
    a.problem(a.who(n) + ": entry " + std::to_string(i) + " of address block " +
              std::to_string(addr) + " has its high four bytes set (" + hex(v) + ")");
  return addr_entry_block(v);
}

void report_missing(analysis& a, int n, uint64_t needed, bool can_mend = false) {
  const inode_info& in = a.inodes[n];
  size_t lines = 0;
  uint64_t more = 0;
  uint64_t k = 0;
  while (k < needed) {
    if (k < in.data.size() && in.data[k] != 0) {
      k++;
      continue;
    }
    uint64_t first = k;
    while (k < needed && (k >= in.data.size() || in.data[k] == 0)) k++;
    if (lines++ < max_missing_lines) {
      a.problem(a.who(n) + ": " + (first + 1 == k ? "position " : "positions ") +
                    range_text(first, k - 1) + " below the size (" +
                    std::to_string(in.rec.size) + " bytes) " +
                    (first + 1 == k ? "holds" : "hold") + " no data block",
                can_mend);
    } else {
      more += k - first;
    }
  }
  if (more)
    a.problem(a.who(n) + ": " + std::to_string(more) +
                  " more positions below the size hold no data block",
              can_mend);
}

void analysis::resize(int n, uint32_t size, const char* why) {
  inode_info& in = inodes[size_t(n)];
  if (!in.resized) in.recorded_size = in.rec.size;
  in.resized = true;
  in.resize_why = why;
  in.rec.size = size;
  size_t needed = size_t((uint64_t(size) + block_bytes - 1) / block_bytes);
  if (needed < in.data.size()) {
    // The positions from the new end on are held past the size now (a position without a
    // block is no longer part of the content).
    std::vector<inode_info::held> now_past;
    for (size_t k = needed; k < in.data.size(); k++)
      if (in.data[k] != 0 && in.data[k] != unusable_block)
        now_past.push_back(inode_info::held{uint32_t(k), in.data[k]});
    in.past.insert(in.past.begin(), now_past.begin(), now_past.end());
    in.data.resize(needed);
  }
  size_t taken = 0;
  while (in.data.size() < needed && taken < in.past.size() &&
         in.past[taken].position == in.data.size())
    in.data.push_back(in.past[taken++].block);
  in.past.erase(in.past.begin(), in.past.begin() + std::ptrdiff_t(taken));
}

// A truncation empties the chain's entries from the new end on (file/file.h: shrink), one
// address block after the other in chain order, and the size goes to the record only at the
// operation's end: a change cut in between leaves a chain that holds every position up to
// some position m, none from there to the size or to the start of an address block whose
// entries it had not yet emptied, and every position from that start to the size.  With
// after_cut_change the size is cut to the end of position m - 1, the last data block the
// chain holds from the start on (the size the truncation was giving lies within that block;
// its bytes up to its end are the content's own, from before the truncation); the blocks of
// an address block not yet emptied are held past that size, as leaked (the truncation was
// releasing them; a growth takes them again).  A chain with any other gap, or a block it
// cannot use, is damage.  Gives whether the size was cut; the lines are said either way.
bool cut_to_chain(analysis& a, int n, uint64_t needed) {
  inode_info& in = a.inodes[size_t(n)];
  uint32_t type = in.rec.mode & mode_type_mask;
  if (!a.after_cut || (type != mode_reg && type != mode_dir)) return false;
  auto block_at = [&](uint64_t k) { return k < in.data.size() ? in.data[size_t(k)] : 0; };
  uint64_t m = 0;
  while (m < needed && block_at(m) != 0 && block_at(m) != unusable_block) m++;
  if (m == needed) return false;
  uint64_t x = m;
  while (x < needed && block_at(x) == 0) x++;
  if (x < needed && x % addr_entries != 0) return false;
  for (uint64_t k = x; k < needed; k++)
    if (block_at(k) == 0 || block_at(k) == unusable_block) return false;
  report_missing(a, n, needed, true);
  a.resize(n, uint32_t(m * block_bytes), "the end of the last data block its chain holds");
  return true;
}

// Walks inode n's chain once, claiming each address block and each data block it names, and
// notes the data block of every position below the size and the blocks held past it.  Every
// block is claimed at most once, so the walk ends on a chain that loops.
void walk_chain(analysis& a, int n) {
  inode_info& in = a.inodes[n];
  a.prog.show("walking chains", a.walked++, a.to_walk);
  uint64_t needed = (uint64_t(in.rec.size) + block_bytes - 1) / block_bytes;
  uint8_t blk[block_bytes];
  // Each block is claimed before it is read: a link to a block claimed already ends the walk.
  auto read = [&](uint64_t cur) -> const uint8_t* {
    if (read_exact(a.img.fd, blk, block_bytes, uint64_t(block_offset(uint32_t(cur))))) return blk;
    a.problem(a.who(n) + ": address block " + std::to_string(cur) + " cannot be read: " +
              read_error());
    return nullptr;
  };
  auto step = [&](uint64_t j, uint64_t cur, const uint8_t* addr) {
    uint64_t base = j * addr_entries;
    if (base < needed) in.data.resize(size_t(std::min<uint64_t>(needed, base + addr_entries)), 0);
    for (uint32_t i = 0; i < addr_entries; i++) {
      if (addr_entry(addr, i) == 0) continue;
      uint32_t b = entry_block(a, n, uint32_t(cur), addr, i);
      uint64_t k = base + i;
      claim_result r = claim(a, n, b, false, "position " + std::to_string(k));
      if (k < needed) in.data[size_t(k)] = r == claim_result::bad ? unusable_block : b;
      if (k >= needed && r == claim_result::ok) in.past.push_back(inode_info::held{uint32_t(k), b});
    }
    if (addr_entry(addr, addr_link) == 0) return true;  // the walk ends here
    uint32_t next = entry_block(a, n, uint32_t(cur), addr, addr_link);
    return claim(a, n, next, true, "the link to address block index " + std::to_string(j + 1)) ==
           claim_result::ok;
  };
  uint32_t first = in.rec.faddrblck;
  if (claim(a, n, first, true, "the first address block") == claim_result::ok)
    chain_walk(first, 0, read, step);
  if (!cut_to_chain(a, n, needed)) report_missing(a, n, needed);
}

// The blocks inode n's chain holds past its size (final once a directory's entries are read):
// leaked, in a line of their own.
void report_leaks(analysis& a, int n) {
  const inode_info& in = a.inodes[n];
  if (in.past.empty()) return;
  uint64_t leaked = in.past.size();
  a.report.leaked_blocks += leaked;
  if (a.report.leaks.size() < max_leak_lines)
    a.report.leaks.push_back(
        a.who(n) + ": " + std::to_string(leaked) +
        (leaked == 1 ? " block is held at position " : " blocks are held at positions ") +
        range_text(in.past.front().position, in.past.back().position) + ", past the size (" +
        std::to_string(in.rec.size) + " bytes): leaked");
}

// True when each position below the size has a block that can be read from. walk_chain does not
// let data grow past needed, so the loop looks at no position beyond the size. An inode of size 0
// is complete.
bool chain_complete(const inode_info& in) {
  uint64_t needed = (uint64_t(in.rec.size) + block_bytes - 1) / block_bytes;
  if (in.data.size() < needed) return false;
  for (uint32_t b : in.data)
    if (b == 0 || b == unusable_block) return false;
  return true;
}

// The whole content of inode n, or false when a position is missing (reported by the chain
// walk) or cannot be read.
bool load_content(analysis& a, int n, std::vector<uint8_t>& out) {
  const inode_info& in = a.inodes[n];
  if (!chain_complete(in)) return false;
  try {
    // read_positions writes whole blocks, so the buffer is first rounded up and cut afterwards: a
    // content of 700 bytes is read into 1024 and then shortened to 700.
    out.resize(in.data.size() * block_bytes);
    std::vector<bool> missing;
    read_positions(a.img, in.data, 0, in.data.size(), out.data(), missing);
    if (std::find(missing.begin(), missing.end(), true) != missing.end()) {
      a.problem(a.who(n) + ": content cannot be read");
      return false;
    }
    out.resize(in.rec.size);
  } catch (const std::bad_alloc&) {
    // Caught here rather than in analyse, so that one inode with a huge size costs only its own
    // content and the check of the others goes on.
    a.problem(a.who(n) + ": content of " + std::to_string(in.rec.size) +
              " bytes is too large to load");
    return false;
  }
  return true;
}

// A directory grows by dir_save writing the entries from the first one that changed on, then
// the count (or both in one write when the change lies in the count's block), with the chain
// grown by file_write (its new blocks named last); the size goes to the record only at the
// operation's end.  A change cut in between leaves a count whose last entry reaches past the
// size, into the rest of its last position or the positions the chain holds past it.  With
// after_cut_change that entry is read there: when it lies wholly within those blocks, bears a name the format allows that no
// entry before it bears, and names an inode in use, c becomes the content up to its end and
// the size that end.  Gives whether it did.  (Only the last entry can reach past: a save adds
// one entry, or in a rename within one directory replaces one with another.)
constexpr uint32_t past_positions_read = 8;  // far more than any one entry a save adds needs

// The last counted entry as a cut save left it past the size, read from the blocks the chain
// holds there (held gets them): whether it decodes wholly within them, with a name the format
// allows that no entry before it bears, ending past the size.
bool read_last_entry(analysis& a, int n, uint32_t at, const std::set<std::string>& seen,
                     std::vector<uint8_t>& held, uint32_t& end, int32_t& inodenb) {
  inode_info& in = a.inodes[size_t(n)];
  std::vector<uint32_t> blocks = in.data;
  for (const inode_info::held& h : in.past) {
    if (h.position != blocks.size() || blocks.size() >= in.data.size() + past_positions_read)
      break;
    blocks.push_back(h.block);
  }
  held.assign(blocks.size() * block_bytes, 0);
  std::vector<bool> missing;
  read_positions(a.img, blocks, 0, blocks.size(), held.data(), missing);
  if (std::find(missing.begin(), missing.end(), true) != missing.end()) return false;
  end = at;
  std::string_view name;
  if (dir_entry_decode(held.data(), uint32_t(held.size()), end, inodenb, name) !=
      dir_entry_fault::none)
    return false;
  return end > in.rec.size && dir_name_check(name) == dir_name_fault::none &&
         !seen.count(std::string(name));
}

bool grow_to_last_entry(analysis& a, int n, uint32_t at, const std::set<std::string>& seen,
                        std::vector<uint8_t>& c) {
  std::vector<uint8_t> held;
  uint32_t end = 0;
  int32_t inodenb = 0;
  if (!read_last_entry(a, n, at, seen, held, end, inodenb) || !a.img.inode_used(inodenb))
    return false;
  held.resize(end);
  c.swap(held);
  a.resize(n, end, "its last entry ends there, within the blocks its chain holds");
  return true;
}

// A create (mkdir, symlink, mknod) saves its parent's content and count before the new inode's
// record goes to the table at the operation's end: a change cut in between leaves a last entry
// past the size, as grow_to_last_entry reads it, naming an inode that is not in use.  The
// create was never answered, so with after_cut_change the entry is dropped: the count becomes
// count - 1 (the size already ends the entry before it).  Gives whether it was.
bool drop_unborn_entry(analysis& a, int n, uint32_t at, const std::set<std::string>& seen,
                       int32_t count) {
  std::vector<uint8_t> held;
  uint32_t end = 0;
  int32_t inodenb = 0;
  if (at != a.inodes[size_t(n)].rec.size || !read_last_entry(a, n, at, seen, held, end, inodenb) ||
      inodenb < 0 || inodenb >= int32_t(inode_count) || a.img.inode_used(inodenb))
    return false;
  a.inodes[size_t(n)].cut_count = count - 1;
  a.inodes[size_t(n)].cut_count_of = inodenb;
  return true;
}

void parse_dir(analysis& a, int n) {
  inode_info& in = a.inodes[n];
  uint32_t len = in.rec.size;
  if (len < dir_count_bytes) {
    a.problem(a.who(n) + ": directory content is " + std::to_string(len) +
              " bytes, too short for its entry count");
    return;
  }
  std::vector<uint8_t> c;
  if (!load_content(a, n, c)) return;
  int32_t count = dir_count(c.data());
  if (count < 0) {
    a.problem(a.who(n) + ": directory entry count " + std::to_string(count) + " is negative");
    return;
  }
  std::set<std::string> seen;
  uint32_t at = dir_count_bytes;
  for (int32_t i = 0; i < count; i++) {
    int32_t inodenb = 0;
    std::string_view stored;
    uint32_t from = at;
    dir_entry_fault fault = dir_entry_decode(c.data(), len, at, inodenb, stored);
    if (fault != dir_entry_fault::none) {
      std::string line =
          fault == dir_entry_fault::short_entry
              ? a.who(n) + ": directory entry count " + std::to_string(count) +
                    ", but the content holds only " + std::to_string(i) + " entries"
              : a.who(n) + ": the name of directory entry " + std::to_string(i) +
                    " runs past the end of the content";
      bool grown = a.after_cut && i == count - 1 && grow_to_last_entry(a, n, from, seen, c);
      bool dropped = a.after_cut && !grown && i == count - 1 &&
                     drop_unborn_entry(a, n, from, seen, count);
      a.problem(line, grown || dropped);
      if (dropped) {
        at = from;
        break;
      }
      if (!grown) return;
      len = in.rec.size;
      fault = dir_entry_decode(c.data(), len, at, inodenb, stored);
      if (fault != dir_entry_fault::none) return;  // it decoded just now
    }
    std::string name(stored);
    std::string what;
    switch (dir_name_check(name)) {
      case dir_name_fault::empty: what = "has an empty name"; break;
      case dir_name_fault::slash: what = "has a name holding \"/\": " + quoted(name); break;
      case dir_name_fault::dot: what = "is named " + quoted(name); break;
      case dir_name_fault::none:
        if (!seen.insert(name).second) what = "repeats the name " + quoted(name);
        break;
    }
    if (!what.empty()) {
      a.problem(a.who(n) + ": directory entry " + std::to_string(i) + " " + what);
      continue;
    }
    in.entries.push_back(entry{inodenb, std::move(name)});
  }
  if (at != len) {
    // A directory shrinks by dir_save writing the entries from the first one that changed on
    // and then the count, before the size goes to the record at the operation's end: a change
    // cut in between leaves bytes of the old content after the last entry.  With
    // after_cut_change the size becomes the end of the last entry.
    a.problem(a.who(n) + ": " + std::to_string(len - at) +
                  " bytes of directory content follow the last entry",
              a.after_cut);
    if (a.after_cut) a.resize(n, at, "its entries end there");
  }
  in.content_ok = true;
}

void check_symlink(analysis& a, int n) {
  const inode_info& in = a.inodes[n];
  if (in.rec.size == 0) {
    a.problem(a.who(n) + ": symbolic link content is empty, without its ending zero byte");
    return;
  }
  // The gap has been reported by the chain walk. Going on would use 0 or unusable_block as the
  // number of the last block.
  if (!chain_complete(in)) return;
  // The ending byte sits at size - 1: for 512 bytes that is byte 511 of position 0, for 513 bytes
  // byte 0 of position 1. Only that one block is read.
  uint64_t last = (uint64_t(in.rec.size) - 1) / block_bytes;
  uint8_t blk[block_bytes];
  if (!read_exact(a.img.fd, blk, block_bytes, block_offset(in.data[size_t(last)]))) {
    a.problem(a.who(n) + ": content cannot be read");
    return;
  }
  if (blk[(in.rec.size - 1) % block_bytes] != 0)
    a.problem(a.who(n) + ": symbolic link content does not end with a zero byte");
}

// Declared early because reach and visit_dir call each other. The recursion goes one level deeper
// per directory level and is bounded by inode_count, since an inode is entered once.
void visit_dir(analysis& a, int n);

// A FIFO, socket or device node has no content chain, and a FIFO or socket no size (a
// device's size word is its number).  A chain it names is not walked: its blocks show as
// named by nothing.
void check_special(analysis& a, int n) {
  const inode_info& in = a.inodes[n];
  if (in.rec.faddrblck != 0)
    a.problem(a.who(n) + ": " + type_name(in.rec.mode) + " names a content chain (block " +
              std::to_string(in.rec.faddrblck) + "), but special files have none");
  if (!mode_is_device(in.rec.mode) && in.rec.size != 0)
    a.problem(a.who(n) + ": " + type_name(in.rec.mode) + " has size " +
              std::to_string(in.rec.size) + ", but holds no content");
}

// Inode n has just been reached for the first time.
void reach(analysis& a, int n) {
  inode_info& in = a.inodes[n];
  in.reached = true;
  if (mode_is_special(in.rec.mode)) {
    check_special(a, n);
    return;
  }
  walk_chain(a, n);
  if ((in.rec.mode & mode_type_mask) != mode_dir) report_leaks(a, n);
  switch (in.rec.mode & mode_type_mask) {
    case mode_dir: visit_dir(a, n); break;
    case mode_lnk: check_symlink(a, n); break;
    case mode_reg: break;
    default: a.problem(a.who(n) + ": mode " + octal(in.rec.mode) + " has no known type");
  }
}

// Every directory is visited once: a directory reached a second time is reported, not entered,
// which keeps a cycle from being walked.
void visit_dir(analysis& a, int n) {
  inode_info& in = a.inodes[n];
  parse_dir(a, n);
  report_leaks(a, n);
  for (const entry& e : in.entries) {
    std::string child = join(in.path, e.name);
    std::string ent = a.who(n) + ": entry " + quoted(e.name);
    if (e.inodenb < 0 || e.inodenb >= inode_count) {
      a.problem(ent + " names inode " + std::to_string(e.inodenb) + ", which does not exist");
      continue;
    }
    inode_info& c = a.inodes[e.inodenb];
    if (!c.used) {
      a.problem(ent + " names inode " + std::to_string(e.inodenb) + ", which is not in use");
      continue;
    }
    c.naming++;
    bool is_dir = (c.rec.mode & mode_type_mask) == mode_dir;
    if (is_dir) {
      in.subdirs++;
      c.names.push_back(naming_entry{n, e.name});
    }
    if (e.inodenb == 0) {
      a.problem(ent + " names the root directory");
    } else if (!c.reached) {
      c.path = child;
      c.parent = n;
      reach(a, e.inodenb);
    } else if (is_dir) {
      a.mendable_problem("directory " + a.who(e.inodenb) + " is named a second time, by " +
                         printable(child));
    }
  }
}

void check_link_counts(analysis& a) {
  for (int n = 0; n < inode_count; n++) {
    const inode_info& in = a.inodes[n];
    if (!in.used || !in.reached) continue;
    uint32_t t = in.rec.mode & mode_type_mask;
    if (t == mode_dir) {
      // A directory whose content did not unpack has an unknown number of subdirectories.
      if (!in.content_ok) continue;
      uint64_t expected = 2 + uint64_t(in.subdirs);
      if (in.rec.nlink != expected)
        a.mendable_problem(
            a.who(n) + ": link count " + std::to_string(in.rec.nlink) + ", but it has " +
            std::to_string(in.subdirs) +
            (in.subdirs == 1 ? " subdirectory (expected " : " subdirectories (expected ") +
            std::to_string(expected) + ")");
    } else if (t == mode_reg || t == mode_lnk || mode_is_special(t)) {
      if (in.rec.nlink != in.naming)
        a.mendable_problem(a.who(n) + ": link count " + std::to_string(in.rec.nlink) +
                           ", but " + std::to_string(in.naming) +
                           (in.naming == 1 ? " entry names" : " entries name") + " it");
    }
  }
}

void check_blocks(analysis& a) {
  const image_file& img = a.img;
  if (img.groups > 0 && !img.block_used(0)) a.problem("the reserved block 0 is free");
  size_t lines = 0;
  uint64_t more = 0;
  uint64_t used = 0;
  uint32_t total = img.blocks();
  uint32_t b = 0;
  while (b < total) {
    if (b % (64 * blocks_per_group) == 0) a.prog.show("scanning bitmaps", b, total);
    if (!img.block_used(b)) {
      b++;
      continue;
    }
    used++;
    if (a.owner[b] != owner_none) {
      b++;
      continue;
    }
    uint32_t first = b;
    b++;
    while (b < total && img.block_used(b) && a.owner[b] == owner_none) {
      used++;
      b++;
    }
    if (lines++ < max_leak_lines) {
      a.report.unnamed_lines++;
      a.mendable_problem(first + 1 == b
                    ? "block " + std::to_string(first) + " is in use, but nothing names it"
                    : "blocks " + range_text(first, b - 1) + " are in use, but nothing names them");
    } else {
      more += b - first;
    }
  }
  if (more) {
    a.report.unnamed_lines++;
    a.mendable_problem(std::to_string(more) + " more blocks are in use, but nothing names them");
  }
  a.report.blocks_used = used;
  a.report.blocks_free = total - used;
  // What statfs answers on a mount of this image, counted by the block store's own rule.
  uint64_t store_used = 0;
  for (uint32_t g = 0; g < img.groups; g++)
    store_used += group_blocks_in_use(&img.bitmaps[size_t(g) * block_bytes]);
  a.report.bytes_available = blocks_available(store_used) * block_bytes;
}

// Block 0: the image header (block/header.h), read as the daemon reads it.
void check_header(analysis& a) {
  header_read_result h = header_read(a.img.fd);
  for (const inode_info& in : a.inodes)
    a.report.special_files += in.used && mode_is_special(in.rec.mode);
  switch (h.state) {
    case header_state::absent:
      a.report.header = "none (an image from before the header)";
      break;
    case header_state::garbled:
      a.report.header = "garbled";
      a.problem(h.err ? std::string("block 0, the image header, cannot be read: ") +
                            std::strerror(h.err)
                      : "block 0 holds no valid image header: it is garbled");
      break;
    case header_state::valid:
      a.report.header = "version " + std::to_string(h.header.version) + ", identity " +
                        identity_text(h.header.identity) + ", generation " +
                        std::to_string(h.header.generation);
      // The mark of a change cut short: a start-up mends the image, or copies the other over it.
      if (h.header.marked)
        a.report.header += ", a change from generation " +
                           std::to_string(h.header.marked_from) + " cut short (marked)";
      if (h.header.version == header_version_large)
        a.problem("format version 3 (the large format) is not checked by this checker yet");
      else if (h.header.version > header_version_max)
        a.problem("format version " + std::to_string(h.header.version) +
                  " is newer than this checker reads (up to " +
                  std::to_string(header_version_max) + ")");
      // An image holding special files says so, so that a z5fs knowing none refuses it.
      if (h.header.version < header_version_special) {
        int specials = 0;
        for (const inode_info& in : a.inodes) specials += in.used && mode_is_special(in.rec.mode);
        const char* what =
            specials == 1 ? " FIFO, socket or device node" : " FIFOs, sockets or device nodes";
        if (specials > 0)
          a.problem("format version " + std::to_string(h.header.version) +
                    ", but the image holds " + std::to_string(specials) + what + " (version " +
                    std::to_string(header_version_special) + " and later)");
      }
      break;
  }
}

std::unique_ptr<analysis> analyse(const std::string& path, const check_options& o) {
  std::unique_ptr<analysis> a(new (std::nothrow) analysis);
  if (!a) return nullptr;
  a->report.path = path;
  a->prog.on = o.progress;
  a->prog.label = path;
  a->after_cut = o.after_cut_change;
  a->report.after_cut_change = o.after_cut_change;
  std::string error;
  if (!open_image(path, a->img, error, a->prog)) {
    a->prog.clear();
    a->report.status = check_not_image;
    a->report.error = error;
    return a;
  }
  try {
    a->report.length = a->img.length;
    a->owner.assign(a->img.blocks(), owner_none);
    if (!a->owner.empty()) a->owner[0] = owner_reserved;
    for (int n = 0; n < inode_count; n++) {
      inode_info& in = a->inodes[n];
      in.used = a->img.inode_used(n);
      in.rec = inode_rec_decode(a->img.table.data(), n);
      if (in.used) a->report.inodes_used++;
    }
    a->report.inodes_free = inode_count - a->report.inodes_used;
    a->to_walk = a->report.inodes_used;

    inode_info& root = a->inodes[0];
    if (!root.used) {
      a->problem("the root, inode 0, is not in use");
    } else if ((root.rec.mode & mode_type_mask) != mode_dir) {
      a->problem("the root, inode 0, is not a directory (mode " + octal(root.rec.mode) + ")");
    } else {
      root.path = "/";
      reach(*a, 0);
    }
    for (int n = 0; n < inode_count; n++) {
      inode_info& in = a->inodes[n];
      if (!in.used || in.reached) continue;
      if (n != 0)
        a->mendable_problem(a->who(n) + ": " + type_name(in.rec.mode) +
                            " in use, but no entry reached from the root names it");
      if (mode_is_special(in.rec.mode))
        check_special(*a, n);
      else {
        walk_chain(*a, n);  // its blocks are named by it, not leaked
        report_leaks(*a, n);
      }
    }
    check_link_counts(*a);
    check_blocks(*a);
    check_header(*a);
  } catch (const std::bad_alloc&) {
    a->problem("out of memory: the check is incomplete");
    a->complete = false;
  }
  a->prog.clear();
  a->report.status = a->report.problems.empty() ? check_clean : check_inconsistent;
  return a;
}

// ---------------------------------------------------------------------------------------------
// Comparing two images.

std::string describe_offset(uint64_t off) {
  // Turns a file offset into the structure it falls in, testing the regions in the order they have
  // in the file.
  if (off < uint64_t(inode_bitmap_bytes)) return "inode bitmap byte " + std::to_string(off);
  if (off < uint64_t(inode_table_bytes)) {
    // The names follow the order of the four-byte words in an inode record: byte 17 of a record
    // gives 17 / 4 = 4, the size.
    static const char* const fields[] = {"mode",  "nlink", "uid",   "gid",      "size",
                                         "atime", "mtime", "ctime", "faddrblck"};
    uint64_t r = off - inode_bitmap_bytes;
    return "inode " + std::to_string(r / inode_rec_bytes) + " " +
           fields[(r % inode_rec_bytes) / 4];
  }
  if (off >= image_max_bytes) return "past the block area";
  // Each group is one bitmap block followed by its data blocks. Offset 9770 lies 522 bytes into
  // group 0; less the 512 of the bitmap that is 10, so it is block 0 byte 10.
  uint64_t r = off - uint64_t(block_area_offset);
  uint64_t g = r / group_bytes;
  uint64_t in = r % group_bytes;
  if (in < block_bytes) return "group " + std::to_string(g) + " bitmap byte " + std::to_string(in);
  uint64_t b = g * blocks_per_group + (in - block_bytes) / block_bytes;
  return "block " + std::to_string(b) + " byte " + std::to_string((in - block_bytes) % block_bytes);
}

// Gives true when the two files hold the same bytes; otherwise says where they first differ.
bool compare_bytes(const image_file& x, const image_file& y, std::string& where, progress& prog) {
  constexpr size_t chunk = 1 << 20;
  std::vector<uint8_t> bx(chunk), by(chunk);
  uint64_t common = std::min(x.length, y.length);
  for (uint64_t off = 0; off < common; off += chunk) {
    prog.show("comparing bytes", off, common);
    size_t n = size_t(std::min<uint64_t>(chunk, common - off));
    bool rx = read_exact(x.fd, bx.data(), n, off);
    bool ry = read_exact(y.fd, by.data(), n, off);
    if (!rx || !ry) {
      where = "cannot read the images near offset " + std::to_string(off);
      return false;
    }
    if (std::memcmp(bx.data(), by.data(), n) == 0) continue;
    // Needs no bound, because memcmp has just found a difference within these n bytes.
    size_t i = 0;
    while (bx[i] == by[i]) i++;
    where = "at offset " + std::to_string(off + i) + " (" + describe_offset(off + i) + ")";
    return false;
  }
  // Lengths are looked at last, when the common part is known to be equal. That is why the shorter
  // file can be called a prefix.
  if (x.length != y.length) {
    where = "lengths " + std::to_string(x.length) + " and " + std::to_string(y.length) +
            " bytes, the shorter one a prefix of the longer";
    return false;
  }
  return true;
}

// Pieces of one content whose copies differ are told in merged ranges; a content with more
// ranges than this is in question whole.
constexpr size_t max_ranges = 1000;

// The inodes that an image's check names in its problems: every line about one inode begins
// with who(n), "inode N".
std::set<int> named_inodes(const check_report& r) {
  std::set<int> out;
  for (const std::string& line : r.problems) {
    if (line.compare(0, 6, "inode ") != 0) continue;
    size_t i = 6;
    int n = 0;
    bool digits = false;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && n < inode_count) {
      n = n * 10 + (line[i++] - '0');
      digits = true;
    }
    if (digits && n < inode_count) out.insert(n);
  }
  return out;
}

std::string ranges_text(const std::vector<byte_range>& ranges) {
  std::string s = "bytes ";
  for (size_t i = 0; i < ranges.size(); i++)
    s += (i ? ", " : "") + range_text(ranges[i].first, ranges[i].end - 1);
  return s;
}

struct comparer {
  analysis& x;
  analysis& y;
  compare_report& r;
  std::array<int, inode_count> x_to_y;
  std::array<int, inode_count> y_to_x;
  uint64_t compared = 0;
  uint64_t total = 0;

  comparer(analysis& a, analysis& b, compare_report& rep) : x(a), y(b), r(rep) {
    x_to_y.fill(-1);
    y_to_x.fill(-1);
  }

  // Records a difference; the first one found is also the report's tree_difference.
  void differ(const std::string& path, const std::string& what, difference_kind kind, int nx,
              int ny, int good = -1) {
    if (r.tree_difference.empty()) r.tree_difference = printable(path) + ": " + what;
    path_difference d;
    d.path = path;
    d.kind = kind;
    d.inode[0] = nx;
    d.inode[1] = ny;
    d.what = what;
    d.good = good;
    r.differences.push_back(std::move(d));
  }

  void node(int nx, int ny, const std::string& path);
  void content(int nx, int ny, const std::string& path);
  void dir(int nx, int ny, const std::string& path);
  void only_in(int side, int n, const std::string& path, const std::string& what);
};

void comparer::node(int nx, int ny, const std::string& path) {
  int seen_x = x_to_y[size_t(nx)];
  int seen_y = y_to_x[size_t(ny)];
  if (seen_x != -1 || seen_y != -1) {
    if (seen_x == ny && seen_y == nx) return;  // one more link to a pair seen
    if (seen_x != -1)
      return differ(path, "a hard link to " + printable(x.inodes[nx].path) + " in " +
                              x.report.path + " only",
                    difference_kind::whole, nx, ny);
    return differ(path, "a hard link to " + printable(y.inodes[ny].path) + " in " +
                            y.report.path + " only",
                  difference_kind::whole, nx, ny);
  }
  x_to_y[nx] = ny;
  y_to_x[ny] = nx;
  const inode_rec& a = x.inodes[nx].rec;
  const inode_rec& b = y.inodes[ny].rec;
  auto vs = [](const std::string& what, const std::string& u, const std::string& v) {
    return what + " " + u + " vs " + v;
  };
  if ((a.mode & mode_type_mask) != (b.mode & mode_type_mask))
    return differ(path, vs("type", type_name(a.mode), type_name(b.mode)), difference_kind::whole,
                  nx, ny);
  bool is_dir = (a.mode & mode_type_mask) == mode_dir;
  // Every attribute that differs, the first one's text first (a directory's size and link
  // count follow its entries, which dir() compares).
  std::string what;
  auto attr = [&](bool differs, const std::string& text) {
    if (differs) what += (what.empty() ? "" : ", ") + text;
  };
  attr(a.mode != b.mode, vs("mode", octal(a.mode), octal(b.mode)));
  attr(a.uid != b.uid, vs("owner", std::to_string(a.uid), std::to_string(b.uid)));
  attr(a.gid != b.gid, vs("group", std::to_string(a.gid), std::to_string(b.gid)));
  std::string own = what;  // what a directory's entries cannot explain
  std::string counts;
  auto count = [&](bool differs, const std::string& text) {
    if (differs) counts += (counts.empty() ? "" : ", ") + text;
  };
  count(a.size != b.size, vs("size", std::to_string(a.size), std::to_string(b.size)));
  count(a.nlink != b.nlink, vs("link count", std::to_string(a.nlink), std::to_string(b.nlink)));
  if (!counts.empty()) what += (what.empty() ? "" : ", ") + counts;
  if (r.time_difference.empty()) {
    const char* which = a.atime != b.atime ? "atime" : a.mtime != b.mtime ? "mtime"
                                                 : a.ctime != b.ctime     ? "ctime"
                                                                          : nullptr;
    if (which) {
      uint32_t u = which[0] == 'a' ? a.atime : which[0] == 'm' ? a.mtime : a.ctime;
      uint32_t v = which[0] == 'a' ? b.atime : which[0] == 'm' ? b.mtime : b.ctime;
      r.time_difference = printable(path) + ": " + vs(which, std::to_string(u), std::to_string(v));
    }
  }
  if (is_dir) {
    // A directory's size and link count follow its entries, which dir() compares; anything
    // else of it differs whole.
    if (!own.empty()) differ(path, own, difference_kind::whole, nx, ny);
    size_t before = r.differences.size();
    dir(nx, ny, path);
    bool entries = false;
    for (size_t i = before; i < r.differences.size(); i++)
      entries |= r.differences[i].kind == difference_kind::listing &&
                 r.differences[i].inode[0] == nx;
    if (!counts.empty() && !entries && own.empty())
      differ(path, counts, difference_kind::whole, nx, ny);
    return;
  }
  if (!what.empty()) return differ(path, what, difference_kind::whole, nx, ny);
  switch (a.mode & mode_type_mask) {
    case mode_reg:
    case mode_lnk: return content(nx, ny, path);
    default: return;
  }
}

void comparer::content(int nx, int ny, const std::string& path) {
  const inode_info& a = x.inodes[nx];
  const inode_info& b = y.inodes[ny];
  uint64_t size = a.rec.size;  // the same in both
  uint64_t needed = (size + block_bytes - 1) / block_bytes;
  std::vector<uint8_t> ba(size_t(std::min(needed, positions_per_read) * block_bytes));
  std::vector<uint8_t> bb(ba.size());
  std::vector<bool> ma, mb;
  std::vector<byte_range> ranges;
  std::string first;  // the first difference, in the words of the first one found
  bool link = (a.rec.mode & mode_type_mask) == mode_lnk;
  for (uint64_t k = 0; k < needed; k += positions_per_read) {
    x.prog.show("comparing content", compared + k * block_bytes, total);
    uint64_t n = std::min(positions_per_read, needed - k);
    read_positions(x.img, a.data, k, n, ba.data(), ma);
    read_positions(y.img, b.data, k, n, bb.data(), mb);
    for (uint64_t i = 0; i < n; i++) {
      uint64_t at = (k + i) * block_bytes;
      uint64_t len = std::min<uint64_t>(block_bytes, size - at);
      int good = -1;
      if (ma[i] != mb[i]) {
        good = ma[i] ? 1 : 0;
        if (first.empty())
          first = "content cannot be read from " + (ma[i] ? x.report.path : y.report.path) +
                  " at byte " + std::to_string(at);
      } else {
        if (ma[i]) continue;  // unreadable in both: nothing to compare
        const uint8_t* pa = ba.data() + i * block_bytes;
        const uint8_t* pb = bb.data() + i * block_bytes;
        if (std::memcmp(pa, pb, size_t(len)) == 0) continue;
        uint64_t d = 0;
        while (pa[d] == pb[d]) d++;
        if (first.empty()) first = "content differs at byte " + std::to_string(at + d);
      }
      if (!ranges.empty() && ranges.back().end == at && ranges.back().good == good)
        ranges.back().end = at + len;
      else
        ranges.push_back(byte_range{at, at + len, good});
    }
  }
  compared += size;
  if (ranges.empty()) return;
  if (link) {
    // A link's target is one text: it differs whole.
    std::vector<uint8_t> ta, tb;
    if (load_content(x, nx, ta) && load_content(y, ny, tb)) {
      auto text = [](const std::vector<uint8_t>& t) {
        std::string s(t.begin(), t.end());
        if (!s.empty() && s.back() == '\0') s.pop_back();
        return quoted(s);
      };
      first = "target " + text(ta) + " vs " + text(tb);
    }
    int good = ranges.size() == 1 ? ranges[0].good : -1;
    return differ(path, first, difference_kind::whole, nx, ny, good);
  }
  if (r.tree_difference.empty()) r.tree_difference = printable(path) + ": " + first;
  if (ranges.size() > max_ranges) {
    path_difference d;
    d.path = path;
    d.kind = difference_kind::whole;
    d.inode[0] = nx;
    d.inode[1] = ny;
    d.what = "content differs in " + std::to_string(ranges.size()) + " places";
    r.differences.push_back(std::move(d));
    return;
  }
  path_difference d;
  d.path = path;
  d.kind = difference_kind::content;
  d.inode[0] = nx;
  d.inode[1] = ny;
  d.what = ranges_text(ranges);
  d.ranges = std::move(ranges);
  r.differences.push_back(std::move(d));
}

// Inode n, reached at path in one image only (side 0: the first), and everything beneath it.
void comparer::only_in(int side, int n, const std::string& path, const std::string& what) {
  analysis& s = side == 0 ? x : y;
  differ(path, what, difference_kind::name, side == 0 ? n : -1, side == 0 ? -1 : n);
  std::vector<std::pair<int, std::string>> todo{{n, path}};
  std::set<int> seen{n};
  while (!todo.empty()) {
    auto [d, at] = todo.back();
    todo.pop_back();
    if ((s.inodes[d].rec.mode & mode_type_mask) != mode_dir) continue;
    for (const entry& e : s.inodes[d].entries) {
      if (e.inodenb < 0 || e.inodenb >= inode_count || !s.inodes[e.inodenb].used) continue;
      if (!seen.insert(e.inodenb).second) continue;
      path_difference b;
      b.path = join(at, e.name);
      b.kind = difference_kind::name;
      b.inode[side] = e.inodenb;
      b.what = "beneath " + printable(path);
      b.beneath = true;
      r.differences.push_back(b);
      todo.push_back({e.inodenb, b.path});
    }
  }
}

void comparer::dir(int nx, int ny, const std::string& path) {
  const inode_info& a = x.inodes[nx];
  const inode_info& b = y.inodes[ny];
  if (a.content_ok != b.content_ok)
    return differ(path,
                  "directory content damaged in " + (a.content_ok ? y.report.path : x.report.path) +
                      " only",
                  difference_kind::whole, nx, ny, a.content_ok ? 0 : 1);
  std::map<std::string, int32_t> in_b;
  for (const entry& e : b.entries) in_b.emplace(e.name, e.inodenb);
  std::set<std::string> in_a;
  auto valid = [](const analysis& s, int32_t n) {
    return n >= 0 && n < inode_count && s.inodes[n].used;
  };
  std::string names;  // the entries that differ, for the directory's own line
  auto name_differs = [&](const std::string& name) {
    if (names.size() < 200) names += (names.empty() ? "" : ", ") + quoted(name);
  };
  size_t at = r.differences.size();
  for (const entry& e : a.entries) {
    in_a.insert(e.name);
    std::string child = join(path, e.name);
    auto it = in_b.find(e.name);
    bool va = valid(x, e.inodenb);
    if (it == in_b.end()) {
      name_differs(e.name);
      if (va) only_in(0, e.inodenb, child, "only in " + x.report.path);
      continue;
    }
    bool vb = valid(y, it->second);
    if (!va && !vb) continue;
    if (va != vb) {
      name_differs(e.name);
      std::string what = "names no inode in use in " + (va ? y.report.path : x.report.path);
      only_in(va ? 0 : 1, va ? e.inodenb : it->second, child, what);
      continue;
    }
    node(e.inodenb, it->second, child);
  }
  for (const entry& e : b.entries)
    if (!in_a.count(e.name)) {
      name_differs(e.name);
      if (valid(y, e.inodenb)) only_in(1, e.inodenb, join(path, e.name), "only in " + y.report.path);
    }
  if (names.empty()) return;
  path_difference d;
  d.path = path;
  d.kind = difference_kind::listing;
  d.inode[0] = nx;
  d.inode[1] = ny;
  d.what = "its entries differ (" + names + ")";
  r.differences.insert(r.differences.begin() + std::ptrdiff_t(at), std::move(d));
}

// The side known good for each difference: an inode that one image's check names and the
// other's does not.
void mark_known_damaged(compare_report& r, const analysis& x, const analysis& y) {
  std::set<int> named[2] = {named_inodes(x.report), named_inodes(y.report)};
  for (path_difference& d : r.differences) {
    bool bad[2];
    for (int i = 0; i < 2; i++) bad[i] = d.inode[i] >= 0 && named[i].count(d.inode[i]);
    if (bad[0] == bad[1] || d.inode[0] < 0 || d.inode[1] < 0) continue;
    int good = bad[0] ? 1 : 0;
    if (d.good < 0) d.good = good;
    for (byte_range& b : d.ranges)
      if (b.good < 0) b.good = good;
  }
}

}  // namespace check_internal

using namespace check_internal;

std::string difference_text(const path_difference& d) { return printable(d.path) + ": " + d.what; }

check_report check_image(const std::string& path, const check_options& o) {
  if (large_image_at(path)) return check_large_image(path, o);
  std::unique_ptr<analysis> a = analyse(path, o);
  if (!a) {
    check_report r;
    r.path = path;
    r.status = check_not_image;
    r.error = "out of memory";
    return r;
  }
  if (a->complete)
    a->report.mendable_lines = size_t(std::count(a->mendable.begin(), a->mendable.end(), true));
  return std::move(a->report);
}

bool check_mendable(const check_report& r) {
  return r.status != check_not_image && r.mendable_lines == r.problems.size();
}

bool check_header_marked(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  header_read_result h = header_read(fd);
  close(fd);
  return h.state == header_state::valid && h.header.marked;
}

bool check_damaged(const check_report& r) {
  // Blocks in use that nothing names do not count as damage: three problem lines of which three
  // are unnamed lines give false, a fourth of another kind gives true.
  return r.status == check_not_image || r.problems.size() > r.unnamed_lines;
}

bool check_tree_sound(const check_report& r) {
  size_t header = r.header == "garbled" ? 1 : 0;
  return r.status != check_not_image && r.problems.size() <= r.unnamed_lines + header;
}

std::string check_summary(const check_report& r) {
  if (r.status == check_not_image) return "cannot be read as an image: " + r.error;
  std::string s = r.problems.empty()
                      ? std::string("clean")
                      : std::to_string(r.problems.size()) +
                            (r.problems.size() == 1 ? " inconsistency" : " inconsistencies");
  if (r.leaked_blocks > 0) s += "; " + std::to_string(r.leaked_blocks) + " leaked blocks";
  return s + "; inodes " + std::to_string(r.inodes_used) + " in use, " +
         std::to_string(r.inodes_free) + " free; blocks " + std::to_string(r.blocks_used) +
         " in use, " + std::to_string(r.blocks_free) + " free (" +
         std::to_string(r.bytes_available) + " bytes available, as df shows it); length " +
         std::to_string(r.length) + " bytes; header " + r.header;
}

compare_report compare_images(const std::string& pa, const std::string& pb,
                              const check_options& o) {
  compare_report r;
  if (large_image_at(pa) && large_image_at(pb)) return compare_large_images(pa, pb, o);
  if (large_image_at(pa) || large_image_at(pb)) {
    r.status = check_not_image;
    r.error = "one image is of format version 3 and the other is not: a pair never mixes formats";
    return r;
  }
  std::unique_ptr<analysis> x = analyse(pa, o);
  std::unique_ptr<analysis> y = analyse(pb, o);
  if (!x || !y) {
    r.status = check_not_image;
    r.error = "out of memory";
    return r;
  }
  for (analysis* s : {x.get(), y.get()}) {
    if (s->report.status == check_not_image) {
      r.status = check_not_image;
      r.error = s->report.path + ": cannot be read as an image: " + s->report.error;
      return r;
    }
  }
  x->prog.on = o.progress && std::max(x->img.groups, y->img.groups) >= progress_min_groups;
  x->prog.label = pa + " and " + pb;
  try {
    r.same_bytes = compare_bytes(x->img, y->img, r.byte_difference, x->prog);
    if (r.same_bytes) {
      // The same bytes hold the same tree and the same times.
      r.same_tree = r.same_times = true;
    } else {
      comparer c(*x, *y, r);
      for (const inode_info& in : x->inodes)
        if (in.reached && (in.rec.mode & mode_type_mask) != mode_dir &&
            !mode_is_special(in.rec.mode))
          c.total += in.rec.size;
      bool roots = x->inodes[0].reached && y->inodes[0].reached;
      if (!roots) {
        if (x->inodes[0].reached || y->inodes[0].reached)
          c.differ("/",
                   "no root directory in " +
                       (x->inodes[0].reached ? y->report.path : x->report.path),
                   difference_kind::whole, 0, 0, x->inodes[0].reached ? 0 : 1);
        else
          c.differ("/", "no root directory in either image", difference_kind::whole, 0, 0);
      } else {
        c.node(0, 0, "/");
      }
      mark_known_damaged(r, *x, *y);
      r.same_tree = r.tree_difference.empty();
      r.same_times = r.same_tree && r.time_difference.empty();
    }
  } catch (const std::bad_alloc&) {
    r.same_tree = false;
    r.tree_difference = "out of memory: the comparison is incomplete";
    r.differences.clear();
    path_difference d;
    d.path = "/";
    d.kind = difference_kind::whole;
    d.inode[0] = d.inode[1] = 0;
    d.what = r.tree_difference;
    r.differences.push_back(std::move(d));
  }
  x->prog.clear();
  r.status = r.same_tree ? check_clean : check_inconsistent;
  return r;
}
