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

// Bytes n from offset on (fewer when the file ends before).
std::vector<uint8_t> read_at(const std::string& path, uint64_t offset, size_t n);

// Sets or clears the group bitmap bit of block b in an image file, behind the filesystem's
// back (a leak made by hand, or a named block made free).
void set_block_bit(const std::string& path, uint32_t b, bool used);

// A descriptor open for reading and writing, created when missing; closed on destruction.
struct scoped_fd {
  int fd = -1;
  explicit scoped_fd(const std::string& path);
  ~scoped_fd();
  scoped_fd(const scoped_fd&) = delete;
  scoped_fd& operator=(const scoped_fd&) = delete;
};

// Caps the size of files this process writes (RLIMIT_FSIZE) while it lives, so that
// lengthening a file past the cap fails with EFBIG instead of raising SIGXFSZ.
struct file_size_cap {
  explicit file_size_cap(uint64_t bytes);
  ~file_size_cap();
  file_size_cap(const file_size_cap&) = delete;
  file_size_cap& operator=(const file_size_cap&) = delete;

 private:
  uint64_t old_cur, old_max;
  void (*old_handler)(int);
};
