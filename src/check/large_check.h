// The checker of the large format (version 3): check_image (check/check.h) gives images of that
// format to check_large_image.  What it reports is check_report's, with problems of its own
// structures (check/large_check.cc says which).  compare_images gives pairs of the format to
// compare_large_images; check_repair gives them to repair_large_image.
#pragma once

#include <string>

#include "check/check.h"

// Whether the file holds a valid header of format version 3.
bool large_image_at(const std::string& path);
check_report check_large_image(const std::string& path, const check_options& o = {});
// The trees of two images of the format compared as compare_images does (paths, types, modes,
// owners, sizes, link counts, device numbers, extended attributes, content bytes in 4096-byte
// pieces, link targets), then their times, then their bytes (holes read as zeros).
compare_report compare_large_images(const std::string& a, const std::string& b,
                                    const check_options& o = {});
// check_repair's contract (check/check.h) for the format, with its own structures: what a
// change cut short leaves, as the write order of every change gives it (each writes its content,
// index and directory blocks and its records as it goes, and the bitmaps and their descriptors
// only at its end, the blocks' before the inodes'):
//   - blocks and inodes in use that nothing names (a release whose records were written, not
//     yet its bitmaps): freed; an inode alone, its blocks by the same rule as every block;
//   - link counts (an entry added or removed, its inode's record not yet written): made what
//     the entries, and for a directory its subdirectories, give;
//   - a directory named twice (a move whose new entry was written, not yet the old one's
//     removal): the entry the walk from the root reached second is removed;
// and with o.after_cut_change only (the header marked):
//   - an entry naming an inode not in use (a create whose entry was written, not yet its
//     inode's bit): the entry is removed;
//   - blocks named once but free in their bitmap (a growth whose blocks were written, not yet
//     its bitmap): taken;
//   - an inode's block count against the blocks its tree and attribute block hold (an index
//     block written, not yet the record): made what it holds;
//   - a directory head's entry count against its pages (a page written, not yet the head):
//     made what the pages hold;
//   - a group descriptor's count against its bitmap (the bitmap written, not yet the
//     descriptor): made what the bitmap holds.
// The entries go first; the image is then checked again and the rest mended from that check;
// the bitmaps and descriptors are written last.  Anything else is left as it is, with nothing
// written.  The header (block 2) and the file's length are not written; the super block's clean
// mark is cleared by the first write, as by every change of the format.
[[nodiscard]] repair_report repair_large_image(const std::string& path,
                                               const check_options& o = {});
