// The whole of a file in one vector, read in large pieces: image files are megabytes long, and
// a byte-by-byte stream (read_file_bytes) is slow for them under the sanitizers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The file's bytes; fewer when a read fails part-way, none when it cannot be opened.
std::vector<uint8_t> whole_file(const std::string& path);
