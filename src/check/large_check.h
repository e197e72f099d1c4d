// The checker of the large format (version 3): check_image (check/check.h) gives images of that
// format to check_large_image.  What it reports is check_report's, with problems of its own
// structures (check/large_check.cc says which).  compare_images gives pairs of the format to
// compare_large_images; the repair does not mend the format yet (check_repair says so).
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
