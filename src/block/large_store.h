// The large format (format version 3): its super block, its block and inode allocators and its
// block I/O.  The inode record is in inode/large_inode.h, the addressing of content in
// file/large_file.h, directories in dir/large_dir.h.
//
// An image file of the large format is an array of 4096-byte blocks: block b holds bytes
// 4096 b to 4096 b + 4095.  The file grows with what is stored: a block never written is a hole
// of the file and reads as zeros, a block released is punched out of the file again.
//
//   BLOCK                 CONTENT
//   0                     super block (below)
//   1                     zero
//   2                     holds the mirror's image header at byte 9760 (block/header.h), with
//                         version 3; the rest of the block is zero
//   3                     zero
//   bgd_start ...         block group descriptors: ceil(groups / 255) blocks
//   igd_start ...         inode group descriptors: ceil(igroups / 255) blocks
//   bbitmap_start ...     block bitmaps: one block per group of 32768 data blocks
//   ibitmap_start ...     inode bitmaps: one block per group of 32768 inodes
//   itable_start ...      inode table: inode n at byte 256 n of the table (16 a block)
//   data_start ...        data blocks: content, index, directory and attribute blocks,
//                         up to block_count - 1
//
// The header at 9760 is the same record as in versions 1 and 2, so that the mirror's identity,
// generation and mark work alike for every format, and so that a z5fs that reads versions 1
// and 2 only refuses the image by its version (it reads the header before anything else).
//
// Super block, block 0 (every integer little-endian):
//
//   OFFSET  SIZE  FIELD
//   0       8     signature "z5fs-lrg"
//   8       4     format version: 3
//   12      4     block bytes: 4096
//   16      8     block_count: blocks in the image's address space, 64 .. 2^32 (16 TiB)
//   24      8     inode_count: 16 .. 2^31, a multiple of 16
//   32      4     bits per bitmap block: 32768
//   36      4     descriptors per descriptor block: 255
//   40      8     bgd_start
//   48      8     igd_start
//   56      8     bbitmap_start
//   64      8     ibitmap_start
//   72      8     itable_start
//   80      8     data_start      (the regions above: each follows from block_count and
//                                 inode_count alone, large_geometry_for, and an image whose
//                                 fields differ from what they give is refused)
//   88      4     groups: ceil(block_count / 32768), the block bitmaps reserved (the data
//                 blocks, block_count - data_start of them, fill the first ones)
//   92      4     igroups: ceil(inode_count / 32768), the inode bitmaps
//   96      4     compatible features: bit 0 metadata checksums filled (clear: the checksum
//                 fields of every metadata block are zero and unchecked); no other bit
//   100     4     incompatible features: zero (an image with any bit set is refused)
//   104     4     clean mark: 1 when the image was last closed cleanly at the generation in
//                 its header, 0 otherwise
//   108     3984  zero
//   4092    4     CRC-32 (IEEE) of bytes 0 to 4091
//
// Group descriptor, 16 bytes; a descriptor block holds 255 of them and a 16-byte tail:
//
//   OFFSET  SIZE  FIELD
//   0       4     used: bits set in the group's bitmap block
//   4       4     flags: zero (bit 0 will say that the bitmap checksum is filled)
//   8       4     checksum of the group's bitmap block: zero while not filled
//   12      4     zero
//
// Block tail, the last 16 bytes of every descriptor, index, directory and attribute block:
//
//   OFFSET  SIZE  FIELD
//   4080    4     kind: "Z5GD" descriptors, "Z5IX" index, "Z5DH" directory head, "Z5DP"
//                 directory page, "Z5XA" attributes (as four bytes)
//   4084    4     feature flags: zero (bit 0 will say that the checksum is filled)
//   4088    4     checksum of bytes 0..4079 (with the block number): zero while not filled
//   4092    4     kind-specific (index blocks: their level)
//
// A descriptor block whose tail is zero is a hole: every descriptor in it is zero.
//
// Bitmaps.  Bit k of group g's bitmap block (bit k mod 8 of byte k div 8) stands for data
// block data_start + 32768 g + k (inode 32768 g + k for the inode bitmaps); set means in use.
// Bits past the last block or inode are never set.  Inode 0 is the root directory.
//
// The allocators keep every descriptor in memory (at most 3 MiB for the largest geometry)
// with a two-level summary of the groups that have a free bit, so that finding a group with
// room takes two word scans and finding a bit in it one scan of a 4096-byte bitmap, however
// full and fragmented the image is.  They take the lowest free block or inode: what is taken
// follows from the bitmaps alone, so that the two images of a pair, alike byte for byte, stay
// alike whatever each store kept in memory.  Bitmap and descriptor changes are kept until large_sync.
// Not thread-safe: one request at a time.
#pragma once

#include <time.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Format values: do not change, they are the image file format.
constexpr uint32_t large_version = 3;
constexpr uint32_t large_block_bytes = 4096;
constexpr uint32_t large_group_bits = 32768;
constexpr uint32_t large_descs_per_block = 255;
constexpr uint32_t large_desc_bytes = 16;
constexpr uint32_t large_tail_at = 4080;
constexpr uint32_t large_inode_bytes = 256;
constexpr uint32_t large_inodes_per_block = large_block_bytes / large_inode_bytes;  // 16
constexpr uint64_t large_block_count_max = uint64_t(1) << 32;  // 16 TiB
constexpr uint64_t large_block_count_min = 64;
constexpr uint64_t large_inode_count_max = uint64_t(1) << 31;
constexpr uint64_t large_inode_count_min = 16;
constexpr uint64_t large_header_block = 2;
constexpr uint64_t large_first_region = 4;
constexpr uint32_t large_feature_checksums = 1;  // compatible feature bit 0

// The four kinds of the block tail, as the little-endian word of their four letters.
constexpr uint32_t large_kind(const char (&k)[5]) {
  return uint32_t(uint8_t(k[0])) | uint32_t(uint8_t(k[1])) << 8 | uint32_t(uint8_t(k[2])) << 16 |
         uint32_t(uint8_t(k[3])) << 24;
}
constexpr uint32_t large_kind_descs = large_kind("Z5GD");
constexpr uint32_t large_kind_index = large_kind("Z5IX");
constexpr uint32_t large_kind_dir_head = large_kind("Z5DH");
constexpr uint32_t large_kind_dir_page = large_kind("Z5DP");
constexpr uint32_t large_kind_xattr = large_kind("Z5XA");

using large_block = std::array<uint8_t, large_block_bytes>;

struct large_geometry {
  uint64_t block_count = 0;
  uint64_t inode_count = 0;
  uint32_t groups = 0;
  uint32_t igroups = 0;
  uint64_t bgd_start = 0;
  uint64_t igd_start = 0;
  uint64_t bbitmap_start = 0;
  uint64_t ibitmap_start = 0;
  uint64_t itable_start = 0;
  uint64_t data_start = 0;
  bool operator==(const large_geometry&) const = default;
};

// The regions of an image of block_count blocks and inode_count inodes, or none with the reason
// ("the size must be at least 256 KiB", ...).
std::optional<large_geometry> large_geometry_for(uint64_t block_count, uint64_t inode_count,
                                                 std::string* why);

struct large_super {
  large_geometry g;
  uint32_t compat = 0;
  uint32_t incompat = 0;
  bool clean = false;
};
large_block large_super_encode(const large_super& s);
// The super block of a block 0, or none with the reason (signature, version, checksum, a field
// that its geometry does not give).
std::optional<large_super> large_super_decode(const uint8_t* block0, std::string* why);
// Whether the bytes look like a large format super block at all (its signature).
bool large_super_signed(const uint8_t* block0);

// Writes the tail of a metadata block (the kind, zero flags and checksum, the extra word).
void large_tail_set(uint8_t* block, uint32_t kind, uint32_t extra = 0);
uint32_t large_tail_kind(const uint8_t* block);
uint32_t large_tail_extra(const uint8_t* block);

// One bitmap allocator: the data blocks or the inodes of an image.
struct large_pool {
  uint64_t count = 0;         // items (data blocks or inodes)
  uint64_t first_item = 0;    // the block number or inode number of bit 0 of group 0
  uint64_t desc_start = 0;
  uint64_t bitmap_start = 0;
  uint32_t groups = 0;
  std::vector<uint32_t> used;          // per group, as its descriptor says
  std::vector<uint64_t> room;          // bit g: group g has a free bit
  std::vector<uint64_t> room_top;      // bit w: word w of room is not zero
  std::vector<uint8_t> desc_dirty;     // per descriptor block
  uint64_t used_total = 0;
  // The bitmap blocks read, and whether changed since the last large_sync.  Kept while the
  // request runs; large_sync writes the changed ones and keeps at most a few.
  struct cached_bitmap {
    uint32_t group;
    bool dirty;
    large_block bytes;
  };
  std::vector<cached_bitmap> bitmaps;
};

struct block_store;  // block/block.h

// One replica's open image of the large format.  Owns nothing but memory; the descriptor is
// the replica's.
struct large_store {
  int fd = -1;
  large_super super;
  large_pool blocks;
  large_pool inodes;
  // The errno of the first host call on the image file that failed since the caller cleared it.
  int file_errno = 0;
  uint64_t writes = 0;  // blocks and records written
  uint64_t reads = 0;   // blocks and records read (what a cost is counted in)
  // Blocks released by the current request, punched out of the file at large_sync.
  std::vector<uint64_t> released;
  // What the mirror notes about the file, when a mirror serves it (block/block.h's record,
  // mapping nothing here): its mark_before_write has the header's mark set (block/header.h)
  // before the first write of a change.
  block_store* books = nullptr;
  // The file's change time and length when this store last read or wrote it: a file changed
  // since (a whole-image copy, another program) is read afresh (large_refresh).
  struct timespec seen_ctime {};
  int64_t seen_size = -1;
  bool seen_known = false;
};

// Reads and checks the super block and the descriptors of the image open on fd.  None with the
// reason when it is no large format image or its geometry does not hold.
std::unique_ptr<large_store> large_open(int fd, std::string* why);

// Block b (below block_count): 1, or 0 with file_errno set.  A block past the file's end
// reads as zeros.
int large_read(large_store& s, uint64_t b, uint8_t* buf);
int large_write(large_store& s, uint64_t b, const uint8_t* buf);
// Bytes at a byte offset, for the inode table's records.
int large_pread(large_store& s, void* buf, size_t n, uint64_t at);
int large_pwrite(large_store& s, const void* buf, size_t n, uint64_t at);

// The lowest-numbered free data block, marked in use (its bytes are whatever a released block left: callers write
// it whole), or -1 when none is free (or a bitmap could not be read: file_errno tells).
int64_t large_alloc_block(large_store& s);
void large_free_block(large_store& s, uint64_t b);
bool large_block_used(large_store& s, uint64_t b);
// The lowest-numbered free inode, marked in use, or -1.
int64_t large_alloc_inode(large_store& s);
void large_free_inode(large_store& s, uint64_t n);
bool large_inode_used(large_store& s, uint64_t n);
// Marks inode n (the root, at format time) in use: true when it was free.
bool large_take_inode(large_store& s, uint64_t n);
// Marks data block b in use (the checker's repair: a block a tree names whose bit a change cut
// short had not yet written): true when it was free.
bool large_take_block(large_store& s, uint64_t b);
// Makes group g's descriptor count what its bitmap holds (the checker's repair: a change cut
// short between writing a bitmap and its descriptor), of the block pool or the inode pool:
// 1 (changed or not), or 0 with file_errno set.  Kept until large_sync, as every change.
int large_recount(large_store& s, bool inodes, uint32_t g);

// Writes the changed bitmaps and descriptors and punches the released blocks out of the file:
// 1, or 0 with file_errno set.
int large_sync(large_store& s);
// Drops the changes not yet written (after a failed request): the pools are read afresh.
int large_reload(large_store& s);
// Writes the super block with the clean mark set or clear (super.clean follows): 1, or 0 with
// file_errno set.  The first write of a store whose mark is set clears it first.
int large_set_clean(large_store& s, bool clean);

// Reads the super block and the pools afresh (the file was rewritten behind the store): 1, or
// 0 with file_errno set when the file no longer holds a sound image of the large format.
int large_refresh(large_store& s);

uint64_t large_blocks_free(const large_store& s);
uint64_t large_inodes_free(const large_store& s);

// Makes the image open on fd (empty) a large format image of geometry g: the super block and
// the header (version 3, the identity given, generation 0); the root directory is
// dir/large_dir.h's.  0, or the errno of the failed write.
int large_format_image(int fd, const large_geometry& g, const std::array<uint8_t, 16>& identity);
