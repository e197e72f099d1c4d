// Inode table: the first area of an image file, and the layout of the whole file.
//
// Image file (every integer little-endian; the header with the format version is block 0 of the
// block area, see block/header.h):
//
//   [ inode bitmap 32 B | 256 inode records x 36 B ][ group 0 ][ group 1 ] ... [ group 511 ]
//   0                   32                       9248      9248 + 2 MiB x g
//
// Inode table, bytes 0 to 9247:
//
//   OFFSET  SIZE  FIELD
//   0       32    inode bitmap: bit (n mod 8) of byte (n div 8) set when inode n is in use
//                 (bit 0 is the least significant)
//   32      9216  records: inode n at 32 + 36 n
//
// inode_rec, 36 bytes, nine unsigned 32-bit words:
//
//   OFFSET  FIELD      MEANING
//   0       mode       type in mode & 0xF000, permission, set-id and sticky bits in 0x0FFF:
//                        0x4000 directory, 0x8000 regular file, 0xA000 symbolic link (each with
//                        a content chain); special files, without content:
//                        0x1000 FIFO, 0x2000 character device, 0x6000 block device, 0xC000 socket
//                        (any other type is damage)
//   4       nlink      link count
//   8       uid        owner
//   12      gid        group
//   16      size       content length in bytes; for a character or block device its device
//                      number instead (the kernel's 32-bit encoding: minor bits 0-7, major
//                      bits 8-19, minor bits 20-31 above the first 8); 0 for a FIFO or socket
//   20      atime      access time, seconds since the epoch
//   24      mtime      modification time
//   28      ctime      change time
//   32      faddrblck  first address block of the content chain (see file/file.h); 0 for a
//                      special file, which has no chain: nothing may read its size as a block
//
// Inode numbers run from 0 to 255; inode 0 is the root directory; -1 means no inode and any
// number outside 0..255 counts as not in use.  The block area (block/block.h) starts at 9248.
//
// The table is held in memory: records are read and changed in place through the address
// inode_get gives, and inode_sync writes what changed to the image file with one pwrite
// (pages changed through a shared mapping would make every flush of the file several times
// slower).  The table notes which records (and whether the bitmap) it handed out for change
// since its memory last matched the file, and compares only those: an address from inode_get
// or inode_alloc is good for changes until the table's next inode_sync, inode_mark_written or
// inode_reload, and is taken afresh after.  inode_reload reads the table afresh, so that a
// table is never older than its file: the operations reload it at their start when the file's
// change time moved since they last read or wrote it, and write it at their end.  Not thread-safe: one request
// at a time.
#pragma once

#include <time.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "coding/coding.h"

static_assert(std::endian::native == std::endian::little,
              "inode records are overlaid on the little-endian image bytes");

// Format values: do not change, they are the image file format.
constexpr int inode_count = 256;
constexpr int inode_bitmap_bytes = inode_count / 8;  // 32
constexpr int inode_rec_bytes = 36;
constexpr int inode_table_bytes = inode_bitmap_bytes + inode_count * inode_rec_bytes;  // 9248

constexpr uint32_t mode_type_mask = 0xF000;
constexpr uint32_t mode_dir = 0x4000;
constexpr uint32_t mode_reg = 0x8000;
constexpr uint32_t mode_lnk = 0xA000;
constexpr uint32_t mode_fifo = 0x1000;
constexpr uint32_t mode_chr = 0x2000;
constexpr uint32_t mode_blk = 0x6000;
constexpr uint32_t mode_sock = 0xC000;

// FIFOs, sockets and device nodes: no content chain (faddrblck 0), a device number in size.
constexpr bool mode_is_special(uint32_t mode) {
  uint32_t t = mode & mode_type_mask;
  return t == mode_fifo || t == mode_chr || t == mode_blk || t == mode_sock;
}
constexpr bool mode_is_device(uint32_t mode) {
  uint32_t t = mode & mode_type_mask;
  return t == mode_chr || t == mode_blk;
}

struct inode_rec {
  uint32_t mode;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint32_t size;
  uint32_t atime;
  uint32_t mtime;
  uint32_t ctime;
  uint32_t faddrblck;
};
static_assert(sizeof(inode_rec) == inode_rec_bytes);
static_assert(std::is_trivially_copyable_v<inode_rec> && std::is_standard_layout_v<inode_rec>);
static_assert(inode_table_bytes == 9248);

// Read-only views of a table's bytes (inode_table_bytes of them), for a reader holding its own
// copy of the table: whether inode n (0..255) is in use, and its record decoded.
inline bool inode_bit(const uint8_t* table, int n) { return (table[n / 8] >> (n % 8)) & 1; }
inline inode_rec inode_rec_decode(const uint8_t* table, int n) {
  const uint8_t* p = table + inode_bitmap_bytes + inode_rec_bytes * n;
  return inode_rec{load_le32(p),      load_le32(p + 4),  load_le32(p + 8),
                   load_le32(p + 12), load_le32(p + 16), load_le32(p + 20),
                   load_le32(p + 24), load_le32(p + 28), load_le32(p + 32)};
}

// One replica's open table.  Owns its memory, not the descriptor.
struct inode_table {
  int fd = -1;
  uint8_t* map = nullptr;  // inode_table_bytes: the table as the operations see and change it
  // The bytes the image file holds, as last read or written.
  uint8_t stored[inode_table_bytes] = {};
  uint8_t buffer[inode_table_bytes] = {};  // what map points to
  // The parts handed out for change since map last matched stored: bit n for record n, bit
  // inode_count for the bitmap.  Every byte where map and stored differ lies in one of them.
  uint64_t touched[(inode_count + 1 + 63) / 64] = {};
  // The image file's change time when the table was last read or written: a file whose change
  // time moved since was changed by someone else (or copied over) and is read afresh.
  struct timespec file_ctime {};
  bool ctime_known = false;
  // Moved by every read of the whole table from the file (process-wide, never repeated): the
  // records kept elsewhere are good only for the load they were read from.
  uint64_t load_serial = 0;

  inode_table() = default;
  inode_table(const inode_table&) = delete;
  inode_table& operator=(const inode_table&) = delete;
};

// Reads the table of the image file open on fd.  A file shorter than 9248 bytes is zeroed to
// exactly 9248 bytes first.  Gives none, after a perror-form report, when memory, the file
// status, the zero initialisation or the read fails.
std::unique_ptr<inode_table> inode_open(int fd);
// Releases the record; the descriptor stays open.
void inode_close(std::unique_ptr<inode_table> t);
// Writes the bytes that changed since the table was read or last written, one pwrite for the
// span from the first to the last changed byte.  1 when something was written, 0 when nothing
// had changed, -1 when the write failed (errno set; the table keeps its changes).
int inode_sync(inode_table& t);
// The first byte that changed since the table was read or written, or 9248 when none did.
int inode_changed_from(const inode_table& t);
// Records that the bytes from `from` to the table's end were written to the file by the caller.
void inode_mark_written(inode_table& t, int from);
// Reads the table afresh from the file, dropping changes not written.  1, or 0 when the file
// could not be read whole (errno set, EIO for a file shorter than the table).
int inode_reload(inode_table& t);

int inode_isused(const inode_table& t, int n);   // nonzero when n is 0..255 and in use
inode_rec* inode_get(inode_table& t, int n);     // the record in the table, or null
int inode_alloc(inode_table& t);                 // lowest free number, record zeroed; -1 when full
void inode_free(inode_table& t, int n);          // clears n's bit only; n outside 0..255 is ignored
