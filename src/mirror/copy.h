// Whole image files, beneath both start-up (mirror/replica.h) and the repair while mounted
// (mirror/mirror.h): the copy of one over another (`fix`), their comparison byte for byte, the
// naming of a tree comparison's texts; the full pread/pwrite beneath them all is the storage
// layers' own (coding/full_io.h).
//
// Results: `fix` keeps the 1/0 it has always given; the others give a bool (true: done, or
// differ) or a count, with errno telling why on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check/check.h"
#include "coding/full_io.h"

// Makes dst a copy of src, block 0 (the header) last, so that a copy cut short never carries
// the source's identity and generation.  1 when the whole source was copied, 0 after a
// "[fix] ..." report (errno then tells why).
[[nodiscard]] int fix(int dst, int src);
// A function that every whole-image copy calls as it goes, with the bytes copied so far and
// the source's length (the start-up shows progress on a terminal with it); none when null.
using copy_progress_fn = void (*)(uint64_t done, uint64_t total);
// Set by start-up before the pair is brought up and cleared after, while one thread runs.
void set_copy_progress(copy_progress_fn f);

// Whether two image files differ: in length, or in a byte (outside block 0 when skip_header).
// Stops at the first difference; a read that fails counts as a difference.
[[nodiscard]] bool images_differ(int a, int b, bool skip_header = false);

// A comparison of the files named a and b made to name them "the first image" and "the second
// image" in its texts.
void compare_name_images(compare_report& c, const std::string& a, const std::string& b);
