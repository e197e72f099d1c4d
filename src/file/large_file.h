// The large format's content: the index tree that addresses a content's 4096-byte blocks,
// reading, writing, truncating, allocating and punching through it; the inode records and the
// extended attribute block, both kept through the block store (block/large_store.h).
//
// Position k of a content (bytes 4096 k .. 4096 k + 4095) is found through the inode's 16 root
// entries and `depth` levels of index blocks (a radix tree, like a page table):
//
//   cover(L) = 510^L        positions under one entry of a level-(L+1) block or, at depth
//                           L, under one root entry
//   depth 0:  root[k] is the data block of position k (k < 16)
//   depth d:  root[k div cover(d)] is an index block of level d; in an index block of level
//             L, entry (k mod cover(L)) div cover(L - 1) names the index block of level L - 1
//             below it, or at level 1 the data block
//
// Index block, 4096 bytes:
//
//   OFFSET  SIZE  FIELD
//   0       4080  510 entries of 8 bytes: block numbers, 0 = nothing below (a hole)
//   4080    16    tail (block/large_store.h): kind "Z5IX", its level (1 .. 4) in the extra word
//
// A depth of 4 reaches 16 x 510^4 positions, past the 2^31 of the largest content (2^43
// bytes); reaching any position reads at most four index blocks, whatever the size.  The
// depth grows by one when a write reaches past what it covers (a new index block takes the 16
// root entries as its first 16) and never shrinks.  A position with no block reads as zeros:
// holes take no space.  Truncation and hole punching release the data blocks of the range and
// every index block left without entries.  Blocks past the size (fallocate with KEEP_SIZE)
// are allowed; a truncation releases every block at or past the new size.  A new data block is
// written whole, with zeros around what a write brings.
//
// Extended attribute block (the inode's xattr), 4096 bytes:
//
//   OFFSET  SIZE  FIELD
//   0       2     count of entries
//   2       2     bytes the entries take, from offset 16
//   4       12    zero
//   16      ...   entries, each directly after the one before:
//                   0  1  namespace: 1 "user.", 2 "trusted.", 3 "security."
//                   1  1  name length N (1 .. 255), the name without its namespace
//                   2  2  value length V (0 .. 4064)
//                   4  N  name
//                   4+N V value
//   4080    16    tail: kind "Z5XA"
//
// So a file's attributes take at most 4064 bytes of names and values together (ENOSPC
// beyond).  Not thread-safe: one request at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "block/large_store.h"
#include "inode/large_inode.h"

constexpr uint32_t large_index_entries = 510;
constexpr uint32_t large_depth_max = 4;
constexpr uint64_t large_size_max = uint64_t(1) << 43;
constexpr uint32_t large_xattr_room = large_tail_at - 16;  // 4064

// Positions under one root entry at depth d.
uint64_t large_cover(uint32_t d);

// Inode records.  1, or 0 with file_errno set (or n past inode_count).
int large_inode_get(large_store& s, uint64_t n, large_inode& out);
int large_inode_put(large_store& s, uint64_t n, const large_inode& in);

// The data block of position k: the block, 0 for a hole, or -EIO for a damaged tree (an index
// block of the wrong kind or level, or a block that cannot be read).
int64_t large_map(large_store& s, const large_inode& n, uint64_t k);

// Content transfers.  read: bytes read (cut to the size), or -EIO.  write: bytes written, or
// -EFBIG (an end past large_size_max, nothing written), -ENOSPC (no block for the first piece),
// -EIO; a write that runs out of blocks part-way gives the bytes it wrote.  The size grows to
// the end of what was written.
int64_t large_file_read(large_store& s, const large_inode& n, uint64_t off, uint64_t len,
                        uint8_t* buf);
int64_t large_file_write(large_store& s, large_inode& n, uint64_t off, uint64_t len,
                         const uint8_t* buf);
// 0 or -errno (-EFBIG past large_size_max, -EIO).  Growing takes no block.
int large_file_truncate(large_store& s, large_inode& n, uint64_t size);
// Gives every position of [off, off + len) a block (zeros where there was none); the size grows
// to off + len unless keep_size.  0, -ENOSPC (the blocks taken so far stay), -EFBIG or -EIO.
int large_file_allocate(large_store& s, large_inode& n, uint64_t off, uint64_t len, bool keep_size);
// Makes [off, off + len) a hole: whole blocks released, the parts of blocks at its ends zeroed.
// The size does not change.  0 or -EIO.
int large_file_punch(large_store& s, large_inode& n, uint64_t off, uint64_t len);
// Releases every block of the content and the attribute block.  0 or -EIO.
int large_file_release(large_store& s, large_inode& n);
// Calls f with every block the content's tree holds (index blocks too, with their level; 0
// for data), stopping at the first false; -EIO when an index block is damaged.  For the checker.
int large_file_blocks(large_store& s, const large_inode& n,
                      const std::function<bool(uint64_t block, uint32_t level, uint64_t k)>& f);

// Extended attributes.  ns is 1 (user), 2 (trusted) or 3 (security); the name without it.
enum class xattr_set_mode { any, create, replace };
// The value, or none: *err is -ENODATA for an absent name, -EIO for a damaged block.
std::optional<std::string> large_xattr_get(large_store& s, const large_inode& n, uint8_t ns,
                                           std::string_view name, int* err);
// 0, -EEXIST (create), -ENODATA (replace or remove), -ENOSPC (the block is full), -EIO.
int large_xattr_set(large_store& s, large_inode& n, uint8_t ns, std::string_view name,
                    std::string_view value, xattr_set_mode mode);
int large_xattr_remove(large_store& s, large_inode& n, uint8_t ns, std::string_view name);
// Every attribute's namespace and name, in stored order.  0 or -EIO.
int large_xattr_list(large_store& s, const large_inode& n,
                     const std::function<void(uint8_t ns, std::string_view name)>& f);
