// Block area and block store: the second area of an image file (see inode/inode.h for the
// whole layout), holding every content byte and every address block in 512-byte blocks.
//
// Block area, from byte 9248 of the image file, up to 512 groups of 2 MiB:
//
//   group g at 9248 + 2097152 g:
//   OFFSET  SIZE  FIELD
//   0       512   group bitmap, 4096 bit positions; position p is bit (p mod 8) of byte (p div 8)
//                 position 0     group full flag
//                 position k+1   block of group index k (0..4094) in use
//   512     512k  blocks: group index k at 512 + 512 k
//
// Block number b lies in group b div 4095 at index b mod 4095; blocks run from 0 to 2096639.
// Block 0 is reserved when an image is first opened, so 0 means "no block" in every record
// and chain; -1 is the allocator's failure value.  Block 0 holds the image header
// (block/header.h).  A block handed out reads as 512 zeros.
//
// The store maps the whole area once (shared) for reading and lengthens the image file one
// group at a time as the allocator reaches new groups.  Every store into the file goes through
// the descriptor (pwrite): pages changed through a shared mapping make the next flush of the
// file several times slower than pages written with pwrite, and a write fails with an error
// where a store into the mapping past the file's end would raise SIGBUS.  Bitmap changes are
// kept in the store while a chain operation runs (block_sync writes them, one pwrite per
// group, block_discard drops them), so that an operation that fails takes nothing.  Only
// groups that lie wholly within the known length of the file are scanned or addressed: a
// block whose group lies past it, or whose number is 2096640 or more, is not in use for
// block_get and is ignored by block_free.
//
// Reads through the mapping of a file that another process cut shorter would raise SIGBUS:
// the store's handler maps a page of zeros over the faulting page (only inside the store's own
// mappings; any other SIGBUS keeps its default handling) and records the fault, and
// block_fault_taken reports it once, restores the file's mapping and sets file_errno.  No
// frame is jumped over: the request runs to its end on zeros and is answered -5.
// Not thread-safe: one request at a time.
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Format values: do not change, they are the image file format.
constexpr int64_t block_area_offset = 9248;
constexpr uint32_t block_bytes = 512;
constexpr uint32_t group_bytes = 2097152;
constexpr uint32_t blocks_per_group = group_bytes / block_bytes - 1;  // 4095
constexpr uint32_t group_count = 512;
constexpr uint32_t block_count = blocks_per_group * group_count;  // 2096640
constexpr uint64_t image_max_bytes = block_area_offset + uint64_t(group_count) * group_bytes;
constexpr size_t block_map_bytes = size_t(group_count) * group_bytes + 16384;
static_assert(blocks_per_group == 4095 && block_count == 2096640);
static_assert(image_max_bytes == 1073751072);

// The image file's byte offsets of group g's bitmap and of block b (below block_count), for a
// block area that starts at area_offset (block_area_offset in every image).
constexpr int64_t group_offset(uint32_t g, int64_t area_offset = block_area_offset) {
  return area_offset + int64_t(group_bytes) * g;
}
constexpr int64_t block_offset(uint32_t b, int64_t area_offset = block_area_offset) {
  return group_offset(b / blocks_per_group, area_offset) + block_bytes +
         int64_t(block_bytes) * (b % blocks_per_group);
}
static_assert(block_offset(0) == 9760 && block_offset(4095) == 2106912);

using data_block = uint8_t[block_bytes];

// A number no block store of this process had before.
uint64_t block_store_serial();

// One replica's open block area.  Owns the mapping (released by block_close or on
// destruction), not the descriptor.
struct block_store {
  int fd = -1;
  int64_t area_offset = block_area_offset;
  uint32_t known_length = 0;      // the image file's length as far as the store knows
  uint8_t* area_start = nullptr;  // group 0's bitmap, inside the mapping (the store only reads it)
  int64_t page_delta = 0;         // area_offset mod page size; the mapping starts this much earlier
  // The errno of the first host call on the image file that failed since block_clear_failure
  // (a pwrite, pread, ftruncate, fallocate or fsync; EIO for an access past the file's end).
  // The mirror clears it before an operation and reads it afterwards: nonzero means this
  // image's file failed, whatever the operation answered.
  int file_errno = 0;
  // Set by every write to the image file, cleared by a successful flush of it: a flush request
  // that finds it clear has nothing to make durable.
  bool unflushed = false;
  // Writes made through image_write, and their count when the last batch began.
  uint64_t writes = 0;
  uint64_t writes_seen = 0;
  // The file's length at the last successful flush: a flush of a file whose length did not
  // change since needs no metadata (fdatasync).
  int64_t flushed_length = -1;
  // Bumped whenever a block is released or the file is rewritten behind the store; state that
  // the upper layers keep about chains is valid only for the generation it was taken in.
  uint64_t generation = 1;
  // Names this store among every store the process opened, so that state kept about a store
  // is never taken for a later one made at the same address.
  uint64_t serial = block_store_serial();
  // Moved by every write that reaches a block other than block 0 and the group bitmaps, and
  // whenever the file may hold bytes the store did not write (block_refresh, block_discard, a
  // fault): content that the upper layers keep a copy of is good only for the epoch it was
  // copied in, unless they moved it with their own write of that content.
  uint64_t content_epoch = 1;
  // Every group below this one carries the full flag: the allocator's scan starts here.
  uint32_t alloc_from = 0;
  // Per group, the first 8-byte word of its bitmap that may show a free position: every word
  // before it is all taken.  Only the allocator sets bitmap bits and only block_free clears
  // them (lowering the word); block_refresh forgets them all.
  uint8_t word_from[group_count] = {};
  // Group bitmaps changed and not yet written (see block_sync), with the hints as they were.
  struct pending_bitmap {
    uint32_t group = 0;
    uint8_t saved_word_from = 0;
    uint16_t lo = block_bytes, hi = 0;  // the changed bytes, [lo, hi)
    uint8_t bytes[block_bytes];
  };
  std::vector<pending_bitmap> pending;
  // Between block_batch_begin and block_batch_end (an operation under way): block_sync then
  // keeps the changes for the end of the operation, which writes them with
  // block_sync_with_head.
  bool in_operation = false;
  uint32_t saved_alloc_from = 0;
  int fault_slot = -1;  // the store's entry in the SIGBUS handler's table
  // The address blocks of a few chains, by chain index, as far as walks along them have
  // gone, so that a transfer reaches any position of a long content without walking its chain
  // from the start.  A map is valid only in the generation it was made in.
  struct chain_map {
    uint64_t generation = 0;  // 0: empty
    uint64_t faddrblck = 0;
    std::vector<uint64_t> addr;  // addr[j]: the address block of chain index j
  };
  static constexpr int chain_map_count = 8;
  chain_map maps[chain_map_count];
  unsigned next_map = 0;  // the entry replaced next
  // A valid block 0 (the image header, block/header.h) as this process last read or wrote it
  // whole, so that raising the generation reads nothing.  block_refresh drops it: it is kept
  // only while nobody else changed the file.
  bool header_kept = false;
  uint8_t header_copy[block_bytes] = {};
  // Armed by block_mark_arm for the operation under way: before its first write to the file
  // other than its joint last one (block_sync_with_head's write that carries block 0), the
  // header's mark is set (header_mark_change, block/header.h); the raise in that last write
  // clears it.  image_writev and the lengthening of the file by a group look at it (and
  // disarm it: one attempt); a mark that cannot be written fails the write.
  bool mark_before_write = false;
  bool in_joint_write = false;  // block_sync_with_head's write with block 0 is under way
  uint64_t marks_written = 0;    // marks set in the header by this store's writes
  // The large format's store whose books this is (block/large_store.h), when the image is of
  // that format: the store then maps nothing, and block_refresh reads that store afresh.
  struct large_store* large_owner = nullptr;

  block_store() = default;
  block_store(const block_store&) = delete;
  block_store& operator=(const block_store&) = delete;
  ~block_store();
};

// Maps the area of the image file open on fd and learns the file's length.  Gives none, after
// a "block: malloc", "block: mmap" or "block: fstat" report.
std::unique_ptr<block_store> block_open(int fd, int64_t area_offset);
// Releases the mapping ("block: munmap"); the descriptor stays open.
void block_close(std::unique_ptr<block_store> s);
// Learns the image file's length afresh after it was rewritten through the descriptor.
// Gives 1, or 0 after a "block: fstat" report (the known length is then 0: nothing is in use).
int block_refresh(block_store& s);
// Whether a read through the mapping met the end of the file since the last call: the file's
// mapping is then made again, its length learnt afresh and file_errno set to EIO.
bool block_fault_taken(block_store& s);

// Writes n bytes at byte `at` of the image file: 1, or 0 with file_errno set.  Marks the store
// unflushed.  Nothing is written past the known length.
int image_write(block_store& s, const void* buf, size_t n, int64_t at);
// Writes n zero bytes at byte `at`, as image_write does.
int image_zero(block_store& s, size_t n, int64_t at);
// Writes the pieces one after the other from byte `at` with one call where the host takes them
// whole, as image_write does.
int image_writev(block_store& s, const struct iovec* iov, int count, int64_t at);
// The image file's byte offset of block b.
int64_t block_file_offset(const block_store& s, uint32_t b);

// Blocks that count as in use in the groups the file holds (block 0 included; a flagged group
// counts whole, since nothing is handed out from it); groups not yet in the file are free.
uint64_t blocks_in_use(block_store& s);
// The blocks one group's bitmap counts in use by that rule.
uint32_t group_blocks_in_use(const uint8_t* bitmap);
// The blocks free for new content (statfs's f_bfree and f_bavail, in block_bytes units) of an
// image whose groups hold `used` blocks in use, block 0 among them: block 0 is reserved and
// not part of the capacity of block_count - 1 blocks, and groups not yet in the file count free.
uint64_t blocks_available(uint64_t used);

// Lengthens the file from `from` to `to` with zeros.  1, or 0 after "block: lseek"/"block:
// write" with the file cut back to `from` (no part of a group is left).
int zero_fill(int fd, int32_t from, int32_t to);
int group_alloc(uint8_t* bitmap);              // group index taken, or -1 (flags a full group)
int blockinuse(const uint8_t* bitmap, int n);  // 1 when index n (0..4094) counts as in use
int32_t block_alloc(block_store& s);           // a zeroed block, or -1
void block_free(block_store& s, uint32_t b);     // marks b free and clears its group's full flag
uint8_t* block_get(block_store& s, uint32_t b);  // b's 512 bytes when in use, else null
// The same for the n blocks b .. b + n - 1 of one group at once: b's bytes when all are in use.
uint8_t* block_run_get(block_store& s, uint32_t b, uint32_t n);

// The same with the bitmap changes kept in the store until block_sync (or block_discard): the
// chain operations take and release many blocks with one write per bitmap.  block_get sees
// the kept changes.
int32_t block_take_kept(block_store& s);
void block_free_kept(block_store& s, uint32_t b);
// Writes the kept bitmap changes: 1, or 0 with file_errno set (the changes are dropped).  While
// an operation runs (in_operation) they are kept for its end and 1 is given.
int block_sync(block_store& s);
// Writes the kept bitmap changes now.  When group 0's bitmap changed, the bytes
// head[from .. area_offset) (the end of the inode table, which lies right before it) go in the
// same write: 2 then, 1 when written apart, 0 with file_errno set.  With block0 (512 bytes),
// block 0 goes in that write too, which then runs on through group 0's bitmap (as the store
// sees it) to block 0's end; head[from ..) is then written whenever from lies in the table.
int block_sync_with_head(block_store& s, const uint8_t* head, int64_t from,
                         const uint8_t* block0 = nullptr);
// Drops the kept bitmap changes: every block taken since the last block_sync is free again and
// every block released is in use again.
void block_discard(block_store& s);
// Clears file_errno: the failures recorded from here on are the next request's.
void block_clear_failure(block_store& s);
// An operation's batch: from begin to end, block_sync keeps the bitmap changes (in_operation);
// begin notes the count of writes so far (writes_seen).
void block_batch_begin(block_store& s);
void block_batch_end(block_store& s);
// Arms the header's mark for the next write other than a joint last one (mark_before_write);
// disarm gives whether it was still armed (no write took it).
void block_mark_arm(block_store& s);
[[nodiscard]] bool block_mark_disarm(block_store& s);

// The handle the replica keeps and every layer above reaches its blocks through.
struct block_handle {
  std::unique_ptr<block_store> store;
};

// Opens the store and makes sure block 0 is reserved.  An image whose block 0 is reserved
// already is not written at all, so a full image opens.  Gives none when the store cannot be
// opened or block 0 cannot be reserved.
std::unique_ptr<block_handle> file_init(int fd, int64_t area_offset);
void file_close(std::unique_ptr<block_handle> h);
