// The image header in block 0: its coding, its generation and the mark of a change under way.
#include "block/header.h"
#include "coding/full_io.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "coding/coding.h"

namespace {

constexpr uint8_t signature[8] = {'z', '5', 'f', 's', '-', 'h', 'd', 'r'};
constexpr size_t crc_at = header_bytes - 4;
constexpr uint32_t mark_set = 1;  // bytes 40..43 of a header whose mark is set
constexpr size_t mark_end = 56;   // the mark's fields end here; zeros follow up to the CRC

// Eight bytes a step (slicing by eight): a generation raise computes it once per image and
// request.
uint32_t crc32_sliced(const uint8_t* p, size_t n) {
  static const auto table = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
      for (int k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (; n >= 8; p += 8, n -= 8) {
    uint32_t a = c ^ load_le32(p), b = load_le32(p + 4);
    c = table[7][a & 0xFF] ^ table[6][(a >> 8) & 0xFF] ^ table[5][(a >> 16) & 0xFF] ^
        table[4][a >> 24] ^ table[3][b & 0xFF] ^ table[2][(b >> 8) & 0xFF] ^
        table[1][(b >> 16) & 0xFF] ^ table[0][b >> 24];
  }
  for (; n > 0; p++, n--) c = table[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Reads up to n bytes at off; gives how many were read (short at the end of the file), or -1.
ssize_t read_upto(int fd, uint8_t* buf, size_t n, off_t off) { return pread_full(fd, buf, n, off); }

int write_whole(int fd, const uint8_t* buf, size_t n, off_t off) {
  if (pwrite_full(fd, buf, n, off)) return 0;
  return errno ? errno : EIO;
}

}  // namespace

std::array<uint8_t, header_bytes> header_encode(const image_header& h) {
  std::array<uint8_t, header_bytes> b{};
  std::memcpy(b.data(), signature, sizeof signature);
  store_le32(&b[8], h.version);
  std::memcpy(&b[16], h.identity.data(), h.identity.size());
  store_le64(&b[32], h.generation);
  if (h.marked) {
    store_le32(&b[40], mark_set);
    store_le64(&b[48], h.marked_from);
  }
  store_le32(&b[crc_at], crc32_sliced(b.data(), crc_at));
  return b;
}

header_read_result header_decode(const uint8_t* block0, size_t n) {
  header_read_result r;
  bool zero = true;
  for (size_t i = 0; i < n && zero; i++) zero = block0[i] == 0;
  if (zero) return r;  // absent (a block 0 cut short and zero is absent too)
  r.state = header_state::garbled;
  if (n < header_bytes || std::memcmp(block0, signature, sizeof signature) != 0) return r;
  if (load_le32(&block0[crc_at]) != crc32_sliced(block0, crc_at)) return r;
  // Fields this version leaves zero must be zero: anything else was written by someone else.
  for (size_t i = 12; i < 16; i++)
    if (block0[i]) return r;
  for (size_t i = 44; i < 48; i++)
    if (block0[i]) return r;
  for (size_t i = mark_end; i < crc_at; i++)
    if (block0[i]) return r;
  uint32_t mark = load_le32(&block0[40]);
  uint64_t from = load_le64(&block0[48]);
  if (mark > mark_set || (mark == 0 && from != 0)) return r;
  r.state = header_state::valid;
  r.header.version = load_le32(&block0[8]);
  std::memcpy(r.header.identity.data(), &block0[16], r.header.identity.size());
  r.header.generation = load_le64(&block0[32]);
  r.header.marked = mark == mark_set;
  r.header.marked_from = from;
  return r;
}

header_read_result header_read(int fd) {
  uint8_t b[header_bytes];
  ssize_t n = read_upto(fd, b, sizeof b, header_offset);
  if (n < 0) {
    header_read_result r;
    r.state = header_state::garbled;
    r.err = errno ? errno : EIO;
    return r;
  }
  return header_decode(b, size_t(n));
}

int header_write_fd(int fd, const image_header& h) {
  std::array<uint8_t, header_bytes> b = header_encode(h);
  return write_whole(fd, b.data(), b.size(), header_offset);
}

int header_write(block_store& s, const image_header& h) {
  s.unflushed = true;
  std::array<uint8_t, header_bytes> b = header_encode(h);
  int e = write_whole(s.fd, b.data(), b.size(), header_offset);
  // A write that failed may have left part of it in the file: the next raise reads the file.
  s.header_kept = e == 0;
  if (e == 0) std::memcpy(s.header_copy, b.data(), b.size());
  return e;
}

image_identity header_new_identity() {
  image_identity id{};
  size_t got = 0;
  while (got < id.size()) {
    ssize_t n = getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  if (got < id.size()) {
    // No random source: the clock and the process make an identity unlikely to repeat.
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    uint64_t a = uint64_t(t.tv_sec) * 1000000007u ^ uint64_t(t.tv_nsec);
    uint64_t b = uint64_t(getpid()) << 32 ^ uint64_t(t.tv_nsec) * 2654435761u;
    store_le64(id.data(), a);
    store_le64(id.data() + 8, b);
  }
  return id;
}

int64_t header_kept_generation(const block_store& s) {
  return s.header_kept ? int64_t(load_le64(&s.header_copy[32])) : -1;
}

namespace {

// The header as the file holds it.  A valid block 0 that this process read or wrote whole is
// kept in the store and taken from there without another read or checksum.
header_read_result header_read_kept(block_store& s) {
  header_read_result r;
  if (s.header_kept) {
    r.state = header_state::valid;
    r.header.version = load_le32(&s.header_copy[8]);
    std::memcpy(r.header.identity.data(), &s.header_copy[16], r.header.identity.size());
    r.header.generation = load_le64(&s.header_copy[32]);
    r.header.marked = load_le32(&s.header_copy[40]) == mark_set;
    r.header.marked_from = load_le64(&s.header_copy[48]);
    return r;
  }
  ssize_t n = read_upto(s.fd, s.header_copy, header_bytes, header_offset);
  if (n < 0) {
    r.state = header_state::garbled;
    r.err = errno ? errno : EIO;
    return r;
  }
  r = header_decode(s.header_copy, size_t(n));
  s.header_kept = r.state == header_state::valid;
  return r;
}

}  // namespace

bool header_raised(block_store& s, std::array<uint8_t, header_bytes>& out) {
  header_read_result r = header_read_kept(s);
  if (r.err || r.state != header_state::valid) return false;
  r.header.generation++;
  r.header.marked = false;  // the change that set it ends with this write
  r.header.marked_from = 0;
  out = header_encode(r.header);
  return true;
}

void header_note_written(block_store& s, const uint8_t* block0, bool written) {
  s.header_kept = written;
  if (written) std::memcpy(s.header_copy, block0, header_bytes);
}

namespace {

// Moves the generation of the image file's header one up or one down: 1 when moved, 0 when the
// file holds no valid header (or one down would pass 0), or -errno.
int step_generation(block_store& s, bool up) {
  header_read_result r = header_read_kept(s);
  if (r.err) return -r.err;
  if (r.state != header_state::valid || (!up && r.header.generation == 0)) return 0;
  r.header.generation = up ? r.header.generation + 1 : r.header.generation - 1;
  if (up) {
    r.header.marked = false;
    r.header.marked_from = 0;
  }
  int e = header_write(s, r.header);
  return e ? -e : 1;
}

}  // namespace

int header_mark_change(block_store& s) {
  header_read_result r = header_read_kept(s);
  if (r.err) return -r.err;
  if (r.state != header_state::valid || r.header.marked) return 0;
  r.header.marked = true;
  r.header.marked_from = r.header.generation;
  int e = header_write(s, r.header);
  return e ? -e : 1;
}

int header_clear_mark_fd(int fd) {
  header_read_result r = header_read(fd);
  if (r.err) return -r.err;
  if (r.state != header_state::valid || !r.header.marked) return 0;
  r.header.marked = false;
  r.header.marked_from = 0;
  int e = header_write_fd(fd, r.header);
  return e ? -e : 1;
}

int header_raise_generation(block_store& s) { return step_generation(s, true); }
int header_lower_generation(block_store& s) { return step_generation(s, false); }

int header_raise_version(block_store& s, uint32_t v) {
  header_read_result r = header_read_kept(s);
  if (r.err) return -r.err;
  if (r.state != header_state::valid || r.header.version >= v || v > header_version_max) return 0;
  r.header.version = v;
  int e = header_write(s, r.header);
  return e ? -e : 0;
}

std::string identity_text(const image_identity& id) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : id) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

uint32_t image_crc32(const uint8_t* p, size_t n) { return crc32_sliced(p, n); }
