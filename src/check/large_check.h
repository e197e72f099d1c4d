// The checker of the large format (version 3): check_image (check/check.h) gives images of that
// format to check_large_image.  What it reports is check_report's, with problems of its own
// structures (check/large_check.cc says which); the comparison of two trees and the repair
// are not there yet for this format (compare_images and check_repair say so).
#pragma once

#include <string>

#include "check/check.h"

// Whether the file holds a valid header of format version 3.
bool large_image_at(const std::string& path);
check_report check_large_image(const std::string& path, const check_options& o = {});
