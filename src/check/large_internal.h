// What the large format's checker (check/large_check.cc) found, for its repair
// (check/large_repair.cc): beside the report's lines, the items each mendable line is about.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "check/check.h"

// One entry of a directory: the directory's inode, the name, the inode it names.
struct large_entry_ref {
  uint64_t dir = 0;
  std::string name;
  uint64_t ino = 0;
};

struct large_findings {
  std::vector<large_entry_ref> unborn;  // entries naming an inode not in use in its bitmap
  std::vector<large_entry_ref> twice;   // entries naming a directory another entry reached first
  std::vector<uint64_t> unnamed_inodes;  // in use, no entry names them
  std::vector<uint64_t> unnamed_blocks;  // in use, nothing names them (ascending)
  std::vector<uint64_t> free_named;      // named once, free in their bitmap (ascending)
  std::vector<std::pair<uint64_t, uint32_t>> link_counts;  // inode, the count its names give
  std::vector<std::pair<uint64_t, uint64_t>> block_counts;  // inode, the blocks it holds
  std::vector<std::pair<uint64_t, uint64_t>> head_counts;   // directory, entries its pages hold
  std::vector<uint32_t> block_groups;  // groups whose descriptor misses its bitmap's count
  std::vector<uint32_t> inode_groups;
};

// check_large_image's check, the findings with it.  Of the report's lines, those of the kinds
// the repair mends are counted in mendable_lines: always blocks and inodes in use that nothing
// names, a directory named twice and link counts; with o.after_cut_change also blocks named
// but free, entries naming an inode not in use, block counts, head counts and descriptor
// counts (what a change cut short before its bitmaps or its records were written leaves).
check_report check_large_findings(const std::string& path, const check_options& o,
                                  large_findings& f);
