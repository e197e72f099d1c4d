// Damage kinds of the large format (version 3) that its checker reports, made through an open
// store on one file that has an index tree, an attribute block and two names: shared by the
// checker's unit test and the damage suite, which makes them in image 1 of a mounted pair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block/large_store.h"
#include "inode/large_inode.h"

struct large_damage_kind {
  const char* name;
  // Damages file (its record n, as read before) through the store s.
  void (*make)(large_store& s, uint64_t file, const large_inode& n);
  // A part of the line the checker reports; null: the file is no image at all.
  const char* says;
};

const std::vector<large_damage_kind>& large_damage_kinds();

// The first block a content's root names.
uint64_t large_top_block(const large_inode& n);

// Makes kind k in the image file at path on its inode file, through a store opened on it;
// block 0 and the file's times are left as they were (bit rot keeps the clean mark and the
// modification time).
::testing::AssertionResult large_damage_file(const std::string& path, uint64_t file,
                                             const large_damage_kind& k);
