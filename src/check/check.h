// Image checker: reads one image file, never changing a byte of it, and reports every
// inconsistency between its bitmaps, its inode records, its chains and the tree that the root
// reaches; compares the trees of two images.  The repair (check_repair, below) is the one part
// that writes: it mends in place what an interrupted change leaves.
//
// Data blocks that a chain holds at positions at or past ceil(size / 512) (left behind by
// versions that took a block beyond the size at every growth, or kept what a failed growth had
// taken) are reported as leaked, in lines of their own: they waste space but lose nothing, so
// they are not inconsistencies, do not change the status and never make an image lose a
// comparison.
//
// An image is read (by the check and the comparison) with pread on a descriptor opened read-only,
// so neither its bytes nor its modification time change.  Everything read is untrusted: damaged
// content gives report lines, never a crash.  Not thread-safe in the sense that progress lines
// share standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct check_options {
  // Progress lines on standard error while a large image is read (the caller decides whether
  // standard error is a terminal).
  bool progress = false;
  // The image holds a change cut short (its header is marked: block/header.h): a size that a
  // save or a truncation had not yet written is read as the mend gives it, and the repair
  // mends it.  Without the mark a lowered count or a cut size could be damage, not a cut
  // write, and stays damage.  The states, each what the write order of one change leaves
  // when it stops before the operation's end writes the inode records (the sizes with them):
  //   - a directory whose entries end before its size (dir_save wrote the shorter content and
  //     its count, not the size): the size becomes the end of the last entry;
  //   - a directory whose last counted entry reaches past its size (dir_save wrote the grown
  //     content and its count, not the size): when that entry lies wholly within the blocks
  //     the chain holds, has a name the format allows that no other entry bears, and names an
  //     inode in use, the size becomes its end;
  //   - a regular file or directory whose chain holds its positions up to some position and
  //     none from there to its size, or to the start of an address block from which on it
  //     holds every position to its size (a truncation emptied the chain's entries, one
  //     address block after the other; the size is the old one): the size becomes the end of
  //     the last data block the chain holds from the start on (blocks past it are then held
  //     past the size, as leaked).
  bool after_cut_change = false;
};

// Exit statuses of the checker.
constexpr int check_clean = 0;
constexpr int check_inconsistent = 1;
constexpr int check_not_image = 2;

struct check_report {
  std::string path;
  int status = check_clean;
  std::string error;                  // why the file is not an image (status check_not_image)
  std::vector<std::string> problems;  // one line per inconsistency, in the order found
  std::vector<std::string> leaks;     // blocks held past a content's end, one line per inode
  uint64_t leaked_blocks = 0;
  size_t unnamed_lines = 0;           // of the problems, the lines of blocks in use that nothing
                                      // names (space lost, no content unreadable)
  size_t mendable_lines = 0;          // of the problems, the lines of kinds check_repair mends
                                      // (0 when the check could not be completed)
  std::string header;                 // what block 0 holds: "version 1, identity ..., generation
                                      // N", "none (an image from before the header)", "garbled"
  uint32_t inodes_used = 0;
  uint32_t inodes_free = 0;
  uint64_t blocks_used = 0;           // over the groups the file holds whole
  uint64_t blocks_free = 0;
  uint64_t bytes_available = 0;       // the free space a mount of the image gives (df's
                                      // Available: statfs's f_bavail times its f_bsize), which
                                      // counts the groups the image can still grow by
  uint64_t length = 0;                // the image file's length in bytes
  uint32_t special_files = 0;         // FIFOs, sockets and device nodes in use
  bool after_cut_change = false;      // made with check_options::after_cut_change: the lines of
                                      // what a change cut short leaves count as mendable, and
                                      // the tree is read with the sizes mended
};

check_report check_image(const std::string& path, const check_options& o = {});
// Whether what the check found makes content unreadable (a broken chain, a malformed
// directory, no root, a garbled header, no image at all); leaked blocks alone do not.
bool check_damaged(const check_report& r);
// "clean; inodes 3 in use, 253 free; blocks 7 in use, 4088 free (1073476096 bytes available,
// as df shows it); length 2106400 bytes; header ..."
std::string check_summary(const check_report& r);
// Whether every inconsistency the check found is of a kind check_repair mends (what a change
// cut short leaves: blocks in use that nothing names, an inode in use without a name, a
// directory named twice, link counts; with after_cut_change, the sizes it names); true for a
// clean image, false for a file that is no image.  The repair may still leave a group whose bitmap it cannot trust as it is.
bool check_mendable(const check_report& r);
// Whether the tree is readable whatever block 0 holds: damaged at most by a garbled header.
bool check_tree_sound(const check_report& r);
// Whether block 0 of the image file holds a valid header whose mark is set (a change was cut
// short in it): the check and the repair of such an image take after_cut_change.
bool check_header_marked(const std::string& path);

// What differs at one path of two compared images.  Image 0 is the first compared, 1 the
// second.  Paths are as the first image reaches them (the second's for a name only it holds).
enum class difference_kind {
  content,  // a regular file's bytes at `ranges` differ; its attributes agree
  whole,    // the type, mode, owner, size, link count, link target or hard links differ, or
            // the content is damaged in one image only: the whole file is in question
  listing,  // a directory's entries differ (its size and link count may differ with them);
            // its own mode and owner agree
  name,     // the name stands in one image only (or names no inode in use in one), or lies
            // beneath such a name
};
// Bytes first to end - 1 of a content, in whole 512-byte pieces (the last cut to the size).
// good: the image whose copy is not known damaged where the other's is, -1 when neither or
// both are.
struct byte_range {
  uint64_t first = 0, end = 0;
  int good = -1;
  bool operator==(const byte_range&) const = default;
};
struct path_difference {
  std::string path;
  difference_kind kind = difference_kind::content;
  int32_t inode[2] = {-1, -1};    // its inode in each image, -1 where it has none
  std::string what;               // content: "bytes 512-1023"; else what differs
  std::vector<byte_range> ranges;  // content only
  int good = -1;                  // as a range's good, for the whole path: the other image's
                                  // check names this inode, this image's does not
  bool beneath = false;           // lies beneath a name listed before it: not told on its own
};
// "PATH: bytes 512-1023, 4096-4607", "PATH: mode 0100644 vs 0100600", "PATH: only in IMG".
std::string difference_text(const path_difference& d);

struct compare_report {
  // check_clean when both hold the same tree, check_inconsistent when the trees differ,
  // check_not_image when either file cannot be read as an image.  Times and the raw bytes
  // are reported beside it but do not decide it: two images may hold one tree in different
  // blocks.
  int status = check_clean;
  std::string error;
  bool same_tree = false;
  std::string tree_difference;  // the first difference: "PATH: what differs"
  bool same_times = false;
  std::string time_difference;  // the first path whose access, modification or change time differs
  bool same_bytes = false;
  std::string byte_difference;  // the first differing byte offset and what it belongs to
  // Every difference of the trees, in the order found (empty when the trees are the same).
  std::vector<path_difference> differences;
};

// Compares the logical trees (paths, types, modes, owners, sizes, link counts, hard links,
// content bytes, symbolic link targets), then the times, then the image files byte for byte.
// The tree's differences are all listed, each content's differing 512-byte pieces among them,
// with the side whose copy is known good where the other's is known damaged: a piece that only
// one image can read, or an inode that only one image's check names in its problems.
compare_report compare_images(const std::string& a, const std::string& b,
                              const check_options& o = {});

// What check_repair did to one image.
struct repair_report {
  std::string path;
  // check_clean: the image checks clean now (whether or not anything had to be mended);
  // check_inconsistent: it does not (after.problems says what is left; refused or error tells
  // why); check_not_image: the file cannot be read as an image, and nothing was written.
  int status = check_clean;
  std::string error;                // a write or a reopening that failed: what and why
  std::string refused;              // why nothing was mended, when the repair would not
  std::vector<std::string> mends;   // one line per change made, in the order made
  bool changed = false;             // whether anything was written to the file
  check_report after;               // the check of the image as the repair left it
};

// Images of the large format (version 3) go to repair_large_image (check/large_check.h), which
// keeps this contract with the format's own structures.
// Mends the image file at path in place, through the modules that own each area (bitmaps:
// block/block.h, records: inode/inode.h, entries: dir/dir.h), when every inconsistency the
// check finds is one of these (what a change cut short leaves):
//   - blocks in use that nothing names: freed (a group they were in is no longer flagged full);
//   - an inode in use that no entry reached from the root names: freed with its content chain
//     (what a cut unlink or a cut rename over an existing name was releasing);
//   - a directory named twice: the entry in the directory whose link count counts it (the link
//     its ".." gives; the format stores no ".."), when exactly one does, is kept, otherwise the
//     first reached from the root; the others are removed;
//   - link counts: made what the entries (and for a directory, its subdirectories) say;
//   - with o.after_cut_change only, the sizes of the states it names: written as it says.
// Also a group flagged full that has free blocks loses the flag (space nothing could take).
// Blocks a content holds past its end (leaked) are left: they lose nothing and growth takes
// them again.  Any other inconsistency leaves unknown what the image names, so then nothing is
// written and `refused` says why; the same for a bitmap whose first byte counts its whole group
// in use while blocks named in it have clear bits (freeing there would free them).  The header
// (block 0), the times and the file's length are never written.  The mends are a function of
// the image's bytes alone: two images alike byte for byte stay alike.
//
// The caller makes sure that nobody else writes the file meanwhile (z5fs-check --repair takes
// the lock z5fs takes on its images).  Writes a directory's entries first (with the sizes
// mended already in the records it saves through), then the inode records, then the bitmaps:
// a repair stopped after the records leaves at most blocks in use that nothing names, and one
// stopped before them the states after_cut_change mends.  Keeps no state outside the call.
[[nodiscard]] repair_report check_repair(const std::string& path, const check_options& o = {});
