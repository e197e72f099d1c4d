// Where two open files first differ, byte for byte: the comparison beneath the checker's (an
// image pair's raw bytes) and the mirror's (whether two images are still alike).  Holes read
// as zeros; where both files have one it is skipped unread, so a sparse pair costs what it holds.
//
// Results: a file_difference; a file that cannot be read counts as differing (unreadable).
#pragma once

#include <sys/types.h>

struct file_difference {
  enum class kind { none, length, byte, unreadable } what = kind::none;
  off_t at = 0;               // byte: the first byte that differs
  off_t lengths[2] = {0, 0};  // the two files' lengths (length)
};

// The bytes in [ignore_from, ignore_to) are not compared (a header each image writes its own).
[[nodiscard]] file_difference first_file_difference(int a, int b, off_t ignore_from = 0,
                                                    off_t ignore_to = 0);
