// Test fixtures shared by the unit tests: a temporary folder with fresh image files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A temporary folder, removed with everything in it on destruction.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// Whole-file helpers for inspecting and damaging image files from the host.
std::vector<uint8_t> read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
void write_at(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
uint64_t file_length(const std::string& path);
