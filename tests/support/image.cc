/*
 * Makes temporary folders and reads, writes and damages image files from the host through plain
 * file calls. The descriptor, the folder and the file size limit are each held by an object whose
 * destructor gives them back. Most helpers that open or write a file throw when that fails.
 */
#include "support/image.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "block/block.h"

temp_dir::temp_dir() {
  // mkdtemp replaces the X characters in place, so the folder's real name is in tmpl only after
  // the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "z5fs-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

temp_dir::~temp_dir() {
  // With an error code remove_all does not throw filesystem errors, which must not leave a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::vector<uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void write_at(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  // Neither created nor truncated: the file must exist, and bytes outside the written range stay.
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("open " + path);
  ssize_t n = pwrite(fd, bytes.data(), bytes.size(), off_t(offset));
  close(fd);
  if (n != ssize_t(bytes.size())) throw std::runtime_error("pwrite " + path);
}

uint64_t file_length(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return uint64_t(st.st_size);
}

std::vector<uint8_t> read_at(const std::string& path, uint64_t offset, size_t n) {
  std::vector<uint8_t> out(n);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("open " + path);
  ssize_t got = pread(fd, out.data(), n, off_t(offset));
  close(fd);
  out.resize(got < 0 ? 0 : size_t(got));
  return out;
}

void set_block_bit(const std::string& path, uint32_t b, bool used) {
  // Block numbers are shifted by one bit in their group's bitmap: block 0 has bit 1, and block 10
  // has bit 11, which is mask 8 in byte 1.
  uint32_t p = b % blocks_per_group + 1;
  uint64_t at = uint64_t(group_offset(b / blocks_per_group)) + p / 8;
  std::vector<uint8_t> byte = read_at(path, at, 1);
  if (byte.size() != 1) throw std::runtime_error("the bitmap of block " + std::to_string(b) +
                                                 " lies past the end of " + path);
  byte[0] = used ? uint8_t(byte[0] | (1u << (p % 8))) : uint8_t(byte[0] & ~(1u << (p % 8)));
  write_at(path, at, byte);
}

scoped_fd::scoped_fd(const std::string& path) {
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path);
}

scoped_fd::~scoped_fd() {
  if (fd >= 0) close(fd);
}

file_size_cap::file_size_cap(uint64_t bytes) {
  struct rlimit r {};
  getrlimit(RLIMIT_FSIZE, &r);
  old_cur = r.rlim_cur;
  old_max = r.rlim_max;
  // Ignored before the limit drops, so that no write can meet the cap with the signal still
  // deadly. Only the soft limit is lowered; the hard one stays, so the destructor can raise it
  // again.
  old_handler = signal(SIGXFSZ, SIG_IGN);
  r.rlim_cur = rlim_t(bytes);
  if (setrlimit(RLIMIT_FSIZE, &r) != 0) throw std::runtime_error("setrlimit");
}

file_size_cap::~file_size_cap() {
  struct rlimit r {};
  r.rlim_cur = rlim_t(old_cur);
  r.rlim_max = rlim_t(old_max);
  setrlimit(RLIMIT_FSIZE, &r);
  signal(SIGXFSZ, old_handler);
}
