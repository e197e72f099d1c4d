// Fuzz target: one replica brought up on damaged image bytes, then a sequence of per-replica
// operations on it.  Whatever the image holds, no operation may crash, trip a sanitizer, read
// or write outside the image file (a touch past its end raises SIGBUS through the mappings) or
// give an answer outside its contract.
//
// The image is a small populated filesystem (one group, made once per process with the
// operations themselves) with the input's patches laid over it.  Input, read front to back
// (bytes past the end read as 0):
//
//   OFFSET  SIZE  FIELD
//   0       1     patch count P (mod 32)
//   1       ...   P patches: kind (1), place (3, little-endian), length L (1, 1 + L mod 64),
//                 then L bytes laid over the image at the place the kind picks:
//                   kind mod 5 = 0  the inode table, place mod 9248
//                            1  a record of the tree's inodes: inode (place >> 8) mod 8,
//                               byte (place & 0xFF) mod 36
//                            2  the group bitmap, place mod 512
//                            3  a block the tree uses: (place >> 9) picks it, place & 511 the byte
//                            4  anywhere, place mod the image's length
//           1     file flags: bit 0 set cuts the image file to the next 3 bytes mod (length + 1);
//                 bit 1 set keeps the file from growing (a full disk: lengthening it fails)
//           3     (only with bit 0) the new length
//           ...   operations, at most 64: an op code (1) and its arguments (see run_op); besides
//                 the per-replica operations: bring the replica up again, damage the file
//                 while in service (a patch as above), cut it short while in service
//
// The same input is then read a second time, from its start, for the large format (version 3):
// a small populated image of that format (made once) gets up to 32 patches, each a block (1
// byte, mod its 64 blocks), a byte within it (2 bytes, mod 4096), a length L (1 byte, 1 + L mod
// 64) and L bytes; it is opened (the super block, the descriptors) and, when it opens, every
// name of the tree is looked up, listed, read and its attributes listed, then written and
// removed (index trees, directory pages, attribute blocks decoded from damaged bytes).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "block/block.h"
#include "block/large_store.h"
#include "dir/dir.h"
#include "file/file.h"
#include "inode/inode.h"
#include "ops/large_ops.h"
#include "ops/ops.h"

namespace {

constexpr uint32_t fuzz_now = 1700000000;
constexpr int max_ops = 64;
constexpr uint32_t max_io = 16384;  // read and write lengths
constexpr int tree_inodes = 8;      // records patch kind 1 picks from (the tree uses 0..6)

// Paths the operations pick from: the tree's names, new names, and malformed ones.
const char* const paths[] = {
    "/",     "/a",      "/b",    "/d",    "/d/x",  "/d/e",  "/l",     "/h",
    "/n",    "/d/n",    "/d/e/n", "/a/x", "/l/x",  "/nope/x", "",     "//",
    "/d/",   "/.",      "/..",   "/d/e/", "a",     "/m",    "/d/../a", "/d//x",
};
constexpr int path_count = int(sizeof paths / sizeof paths[0]);

const std::string long_target(700, 't');  // a link text that needs two data blocks
const char* const targets[] = {"a", "/d/x", "", "x/y", long_target.c_str()};
constexpr int target_count = int(sizeof targets / sizeof targets[0]);

// Where findings are told: the standard error the process started with, kept before libFuzzer
// silences the target's own (-close_fd_mask=2), which the layers write their messages to.
int report_fd = 2;

[[noreturn]] void fail(const char* what) {
  dprintf(report_fd, "fuzz_replica: %s\n", what);
  abort();
}

// The input, read front to back; bytes past its end read as 0.
struct reader {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
};

bool at_end(const reader& in) { return in.at >= in.n; }
uint8_t u8(reader& in) { return in.at < in.n ? in.p[in.at++] : 0; }
// Little-endian; each byte is read in its own statement, in order.
uint32_t u16(reader& in) {
  uint32_t lo = u8(in);
  return lo | uint32_t(u8(in)) << 8;
}
uint32_t u24(reader& in) {
  uint32_t lo = u16(in);
  return lo | uint32_t(u8(in)) << 16;
}
uint32_t u32(reader& in) {
  uint32_t lo = u16(in);
  return lo | u16(in) << 16;
}
const char* path_arg(reader& in) { return paths[u8(in) % path_count]; }

// An offset for reads and writes: mostly within a few address blocks of content; now and
// then one that no content reaches (negative, or at or past 2^32, where every write is refused
// before a block is taken).
int64_t offset_arg(reader& in) {
  uint8_t sel = u8(in);
  if (sel == 0xFF) {
    static const int64_t far[] = {-1, INT64_MIN, int64_t(1) << 32, INT64_MAX, -512};
    return far[u8(in) % 5];
  }
  return int64_t(u16(in)) | int64_t(sel & 3) << 16;
}

// A size for truncation: the same, without 2^32 - 1 and the like, which would grow a content
// over the whole block area.
int64_t size_arg(reader& in) {
  uint8_t sel = u8(in);
  if (sel == 0xFF) {
    static const int64_t far[] = {-1, INT64_MIN, int64_t(1) << 32, INT64_MAX};
    return far[u8(in) % 4];
  }
  return int64_t(u16(in)) | int64_t(sel & 3) << 16;
}

// The populated image every input starts from, the blocks of group 0 its tree uses, and the
// stretches of it that are not all zeros (the rest of an image file is written as a hole).
struct extent {
  size_t at;
  size_t n;
};
struct image_template {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> used_blocks;
  std::vector<extent> content;
};

struct open_replica {
  std::unique_ptr<inode_table> inodes;
  std::unique_ptr<block_handle> blocks;
  replica view() { return replica{blocks.get(), inodes.get()}; }
};

// Brings a replica up on fd as start-up does: inode table, block store, root directory.  A
// failed stage closes the ones before it.
bool bring_up(int fd, open_replica& r) {
  r.inodes = inode_open(fd);
  if (!r.inodes) return false;
  r.blocks = file_init(fd, block_area_offset);
  if (!r.blocks) {
    r.inodes.reset();
    return false;
  }
  if (!dir_root_init(*r.blocks, *r.inodes)) {
    r.blocks.reset();
    r.inodes.reset();
    return false;
  }
  return true;
}

void take_down(open_replica& r) {
  r.blocks.reset();
  r.inodes.reset();
}

void expect(int got, int want, const char* what) {
  if (got != want) {
    dprintf(report_fd, "fuzz_replica: building the template: %s gave %d\n", what, got);
    abort();
  }
}

void write_content(const replica& r, const char* path, uint32_t len, uint8_t seed) {
  std::vector<char> buf(len);
  for (uint32_t i = 0; i < len; i++) buf[i] = char(uint8_t(i * 13 + seed));
  expect(fs_write(r, path, buf.data(), len, 0), int(len), path);
}

image_template make_template() {
  int fd = memfd_create("z5fs-template", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create");
  open_replica o;
  if (!bring_up(fd, o)) fail("bring-up of an empty image");
  replica r = o.view();
  // A file past one address block's reach (32256 bytes) and one past two blocks' reach, a
  // directory with a file and an empty directory in it, a symbolic link and a second name for
  // a file.
  expect(fs_create(r, "/a", 0100644), 0, "create /a");
  write_content(r, "/a", 40000, 1);
  expect(fs_create(r, "/b", 0100600), 0, "create /b");
  write_content(r, "/b", 70000, 2);
  expect(fs_mkdir(r, "/d", 0755), 0, "mkdir /d");
  expect(fs_create(r, "/d/x", 0100644), 0, "create /d/x");
  write_content(r, "/d/x", 1000, 3);
  expect(fs_mkdir(r, "/d/e", 0700), 0, "mkdir /d/e");
  expect(fs_symlink(r, "a", "/l"), 0, "symlink /l");
  expect(fs_link(r, "/d/x", "/h"), 0, "link /h");
  // The root took the clock's time and the process's owner; every template is made alike.
  inode_rec* root = inode_get(*r.inodes, 0);
  root->atime = root->mtime = root->ctime = fuzz_now;
  root->uid = root->gid = 1000;
  take_down(o);

  image_template t;
  struct stat st {};
  if (fstat(fd, &st) != 0) fail("fstat");
  t.bytes.resize(size_t(st.st_size));
  if (pread(fd, t.bytes.data(), t.bytes.size(), 0) != ssize_t(t.bytes.size())) fail("pread");
  close(fd);
  if (t.bytes.size() < block_area_offset + group_bytes) fail("template shorter than a group");
  const uint8_t* bitmap = t.bytes.data() + block_area_offset;
  for (uint32_t k = 0; k < blocks_per_group; k++)
    if (bitmap[(k + 1) / 8] >> ((k + 1) % 8) & 1) t.used_blocks.push_back(k);
  for (size_t at = 0; at < t.bytes.size(); at += block_bytes) {
    size_t n = std::min(size_t(block_bytes), t.bytes.size() - at);
    const uint8_t* p = t.bytes.data() + at;
    if (std::all_of(p, p + n, [](uint8_t b) { return b == 0; })) continue;
    if (!t.content.empty() && t.content.back().at + t.content.back().n == at)
      t.content.back().n += n;
    else
      t.content.push_back(extent{at, n});
  }
  return t;
}

const image_template& the_template() {
  static const image_template t = make_template();
  return t;
}

void write_at(int fd, const uint8_t* p, size_t n, size_t at, size_t len) {
  if (at >= len) return;
  n = std::min(n, len - at);
  if (pwrite(fd, p, n, off_t(at)) != ssize_t(n)) fail("pwrite");
}

// A patch: bytes laid over the image file at a place the input picks (see the top).
struct patch {
  size_t at;
  std::vector<uint8_t> bytes;
};

patch read_patch(reader& in, const image_template& t, size_t len) {
  uint8_t kind = u8(in);
  uint32_t place = u24(in);
  uint32_t n = 1 + u8(in) % 64;
  size_t at = 0;
  switch (kind % 5) {
    case 0:
      at = place % inode_table_bytes;
      break;
    case 1:
      at = inode_bitmap_bytes + size_t(inode_rec_bytes) * ((place >> 8) % tree_inodes) +
           (place & 0xFF) % inode_rec_bytes;
      break;
    case 2:
      at = block_area_offset + place % block_bytes;
      break;
    case 3: {
      uint32_t k = t.used_blocks[(place >> 9) % t.used_blocks.size()];
      at = block_area_offset + block_bytes + size_t(block_bytes) * k + (place & 511);
      break;
    }
    default:
      at = len > 0 ? place % len : 0;
      break;
  }
  patch p{at, std::vector<uint8_t>(n)};
  for (uint32_t j = 0; j < n; j++) p.bytes[j] = u8(in);
  return p;
}

// Writes the image file (new and empty): the template with the input's patches laid over it,
// cut to the length the input asks for.
void write_image(reader& in, const image_template& t, int fd) {
  std::vector<patch> patches;
  size_t len = t.bytes.size();
  int count = u8(in) % 32;
  for (int i = 0; i < count; i++) patches.push_back(read_patch(in, t, len));
  uint8_t flags = u8(in);
  if (flags & 1) len = u24(in) % (len + 1);

  if (ftruncate(fd, off_t(len)) != 0) fail("ftruncate");
  for (const extent& e : t.content) write_at(fd, t.bytes.data() + e.at, e.n, e.at, len);
  for (const patch& p : patches) write_at(fd, p.bytes.data(), p.bytes.size(), p.at, len);
  if ((flags & 2) && fcntl(fd, F_ADD_SEALS, F_SEAL_GROW) != 0) fail("F_ADD_SEALS");
}

size_t file_length(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) fail("fstat");
  return size_t(st.st_size);
}

// The listing filler: records the names offered.
int record_name(void* buf, const char* name, const struct stat*, off_t) {
  static_cast<std::vector<std::string>*>(buf)->emplace_back(name);
  return 0;
}

// A listing is "." and "..", then names a directory can hold.
void check_listing(const std::vector<std::string>& names) {
  if (names.size() < 2 || names[0] != "." || names[1] != "..") fail("readdir: no . and ..");
  for (size_t i = 2; i < names.size(); i++) {
    const std::string& v = names[i];
    if (v.empty() || v == "." || v == ".." || v.find('/') != std::string::npos)
      fail("readdir offered a name no directory can hold");
  }
}

// An answer of 0 or a negated errno.
void check_status(int e, const char* op) {
  if (e > 0 || e < -4095) {
    dprintf(report_fd, "fuzz_replica: %s answered %d\n", op, e);
    abort();
  }
}

// Runs one operation with the arguments it reads.  Gives false when the replica had to be
// brought up again and could not be.
bool run_op(reader& in, int fd, open_replica& o) {
  static char buf[max_io + 1];
  replica r = o.view();
  uint8_t op = u8(in);
  switch (op % 25) {
    case 0: {
      struct stat st;
      check_status(fs_getattr(r, path_arg(in), &st), "getattr");
      break;
    }
    case 1: {
      std::vector<std::string> names;
      int e = fs_readdir(r, path_arg(in), &names, record_name);
      check_status(e, "readdir");
      if (e == 0) check_listing(names);
      break;
    }
    case 2: {
      const char* p = path_arg(in);
      int64_t off = offset_arg(in);
      uint32_t len = u16(in) % (max_io + 1);
      int got = fs_read(r, p, buf, len, off);
      if (got > int(len)) fail("read gave more than was asked");
      if (got < 0) check_status(got, "read");
      break;
    }
    case 3: {
      const char* p = path_arg(in);
      size_t size = u8(in);
      char* out = buf + 1;  // a byte before the buffer stays as it was
      std::memset(buf, 0x55, size + 2);
      int e = fs_readlink(r, p, out, size);
      check_status(e, "readlink");
      if (buf[0] != 0x55 || out[size] != 0x55) fail("readlink wrote outside its buffer");
      if (e == 0 && size > 0 && !std::memchr(out, 0, size))
        fail("readlink gave a text without its zero byte");
      break;
    }
    case 4:
      check_status(fs_open(r, path_arg(in)), "open");
      break;
    case 5:
      check_status(fs_opendir(r, path_arg(in)), "opendir");
      break;
    case 6: {
      const char* p = path_arg(in);
      check_status(fs_create(r, p, mode_t(u16(in))), "create");
      break;
    }
    case 7: {
      const char* p = path_arg(in);
      check_status(fs_mkdir(r, p, mode_t(u16(in) & 07777)), "mkdir");
      break;
    }
    case 8: {
      const char* t = targets[u8(in) % target_count];
      check_status(fs_symlink(r, t, path_arg(in)), "symlink");
      break;
    }
    case 9: {
      const char* from = path_arg(in);
      check_status(fs_link(r, from, path_arg(in)), "link");
      break;
    }
    case 10:
      check_status(fs_unlink(r, path_arg(in)), "unlink");
      break;
    case 11: {
      const char* from = path_arg(in);
      // The operation byte's high bit picks rename(2)'s rules.
      rename_rules rules = op & 0x80 ? rename_rules::posix : rename_rules::no_replace;
      check_status(fs_rename(r, from, path_arg(in), rules), "rename");
      break;
    }
    case 12:
      check_status(fs_rmdir(r, path_arg(in)), "rmdir");
      break;
    case 13: {
      const char* p = path_arg(in);
      int64_t off = offset_arg(in);
      uint32_t len = u16(in) % (max_io + 1);
      std::memset(buf, u8(in), len);
      int got = fs_write(r, p, buf, len, off);
      if (got > int(len)) fail("write took more than it was given");
      if (got < 0) check_status(got, "write");
      break;
    }
    case 14: {
      const char* p = path_arg(in);
      check_status(fs_truncate(r, p, size_arg(in)), "truncate");
      break;
    }
    case 15: {
      const char* p = path_arg(in);
      check_status(fs_chmod(r, p, mode_t(u16(in))), "chmod");
      break;
    }
    case 16: {
      const char* p = path_arg(in);
      uid_t uid = uid_t(u32(in));
      check_status(fs_chown(r, p, uid, gid_t(u32(in))), "chown");
      break;
    }
    case 17: {
      const char* p = path_arg(in);
      // Flags: bit 0 times given (else both now); bits 1, 2 leave the access or modification
      // time as it is; bits 3, 4 set it to now; bit 5 puts a nanosecond field out of range.
      uint8_t flags = u8(in);
      timespec tv[2] = {{time_t(u32(in)), 0}, {time_t(u32(in)), 0}};
      for (int i = 0; i < 2; i++) {
        if (flags >> (1 + i) & 1) tv[i].tv_nsec = UTIME_OMIT;
        else if (flags >> (3 + i) & 1) tv[i].tv_nsec = UTIME_NOW;
      }
      if (flags & 32) tv[1].tv_nsec = 1000000000;
      check_status(fs_utimens(r, p, flags & 1 ? tv : nullptr), "utimens");
      break;
    }
    case 18: {
      struct statvfs st;
      check_status(fs_statfs(r, &st), "statfs");
      if (st.f_bfree > st.f_blocks || st.f_ffree > st.f_files) fail("statfs: more free than all");
      break;
    }
    case 19:
      check_status(fs_fsync(r), "fsync");
      break;
    case 20: {
      const char* p = path_arg(in);
      check_status(fs_touch_atime(r, p, u32(in)), "touch_atime");
      break;
    }
    case 21:
      // The replica is taken down and brought up again on what the operations left.
      take_down(o);
      return bring_up(fd, o);
    case 22: {
      // Damage while in service, as bit rot or another writer would leave it; the store then
      // learns the file afresh, as the mirror has it do for every file changed behind it.
      size_t len = file_length(fd);
      patch p = read_patch(in, the_template(), len);
      write_at(fd, p.bytes.data(), p.bytes.size(), p.at, len);
      block_refresh(*o.blocks->store);
      break;
    }
    case 23: {
      // Special files (and whatever other type the mode word holds); a device number of any
      // 32 bits, which nothing may read as a block.
      const char* p = path_arg(in);
      check_status(fs_mknod(r, p, mode_t(u16(in)), dev_t(u32(in))), "mknod");
      break;
    }
    default: {
      // The file cut short while in service.  One too short for its inode table goes out of
      // service, as the mirror has it; here it is brought up again instead.
      size_t len = u24(in) % (file_length(fd) + 1);
      if (ftruncate(fd, off_t(len)) != 0) fail("ftruncate");
      if (!block_refresh(*o.blocks->store)) fail("block_refresh");
      if (len < size_t(inode_table_bytes)) {
        take_down(o);
        return bring_up(fd, o);
      }
      break;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int fd = dup(2);
  if (fd >= 0) report_fd = fd;
  the_template();
  return 0;
}

// ---- the large format ----

constexpr uint64_t large_blocks = 64;  // a 256 KiB image: 9 blocks of metadata, 55 of data
const char* const large_paths[] = {"/", "/a", "/d", "/d/f", "/d/l", "/p", "/z", "/d/z"};

// The template: made once with the operations themselves.
const std::vector<uint8_t>& large_template() {
  static const std::vector<uint8_t> bytes = [] {
    int fd = memfd_create("z5fs-large", MFD_CLOEXEC);
    if (fd < 0) fail("memfd_create");
    std::string why;
    auto g = large_geometry_for(large_blocks, 16, &why);
    if (!g || !large_make(fd, *g, std::array<uint8_t, 16>{1}, 0, 0, &why)) fail("large_make");
    auto s = large_open(fd, &why);
    if (!s) fail("large_open");
    replica r{nullptr, nullptr, s.get()};
    std::vector<char> big(9000, 'b');
    fs_create(r, "/a", 0644);
    fs_write(r, "/a", big.data(), uint32_t(big.size()), 0);
    fs_write(r, "/a", "far", 3, int64_t(1) << 26);
    fs_mkdir(r, "/d", 0755);
    fs_create(r, "/d/f", 0600);
    fs_write(r, "/d/f", "x", 1, 0);
    fs_symlink(r, "../a", "/d/l");
    fs_mknod(r, "/p", S_IFIFO | 0644, 0);
    fs_setxattr(r, "/d/f", "user.k", "value", 5, 0);
    std::vector<uint8_t> out(large_blocks * large_block_bytes);
    if (pread(fd, out.data(), out.size(), 0) < 0) fail("pread");
    close(fd);
    return out;
  }();
  return bytes;
}

void fuzz_large(const uint8_t* data, size_t size) {
  std::vector<uint8_t> img = large_template();
  reader in{data, size};
  int patches = u8(in) % 33;
  for (int i = 0; i < patches; i++) {
    uint64_t at = (u8(in) % large_blocks) * large_block_bytes + u16(in) % large_block_bytes;
    int len = 1 + u8(in) % 64;
    for (int k = 0; k < len; k++, at++)
      if (at < img.size()) img[at] = u8(in);
  }
  int fd = memfd_create("z5fs-large", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create");
  if (pwrite(fd, img.data(), img.size(), 0) != ssize_t(img.size())) fail("pwrite");
  std::string why;
  auto s = large_open(fd, &why);
  if (s) {
    replica r{nullptr, nullptr, s.get()};
    char buf[4096];
    for (const char* p : large_paths) {
      struct stat st {};
      fs_getattr(r, p, &st);
      fs_readdir(r, p, nullptr, [](void*, const char*, const struct stat*, off_t) { return 0; });
      fs_read(r, p, buf, sizeof buf, 0);
      fs_read(r, p, buf, sizeof buf, int64_t(1) << 26);
      fs_readlink(r, p, buf, sizeof buf);
      fs_listxattr(r, p, buf, sizeof buf);
      fs_getxattr(r, p, "user.k", buf, sizeof buf);
    }
    fs_write(r, "/a", "w", 1, 5000);
    fs_create(r, "/z", 0644);
    fs_rename(r, "/d/f", "/d/z");
    fs_truncate(r, "/a", 100);
    fs_unlink(r, "/d/l");
    fs_rmdir(r, "/d");
  }
  close(fd);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const image_template& t = the_template();
  ops_set_context(ops_context{fuzz_now, 1000, 1000});
  // A new file each time: a sealed one cannot be unsealed.
  int fd = memfd_create("z5fs-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) fail("memfd_create");
  reader in{data, size};
  write_image(in, t, fd);

  open_replica o;
  if (bring_up(fd, o)) {  // an image may well not come up
    for (int i = 0; i < max_ops && !at_end(in); i++)
      if (!run_op(in, fd, o)) break;
    take_down(o);
  }
  close(fd);
  fuzz_large(data, size);
  return 0;
}
