// File content chains: a byte sequence (file, directory or symbolic link content) kept in
// 512-byte data blocks reached through a chain of address blocks.
//
// Address block, 512 bytes, 64 entries of unsigned 64-bit little-endian block numbers:
//
//   OFFSET      FIELD
//   8 i         entry i (i = 0..62): data block of position 63 j + i, where j is this block's
//               chain index; 0 = no block
//   504         entry 63: next address block of the chain; 0 = the chain ends here
//
// Position k (bytes 512 k to 512 k + 511) is held by entry k mod 63 of the address block with
// chain index k div 63; the first address block (faddrblck) has chain index 0.  An entry is
// empty only when all eight bytes are 0; otherwise its block number is its low four bytes.
//
// Invariants of a content of size s: every position below ceil(s / 512) has a data block and
// the chain has every address block those positions need.  Growth takes no block at or past
// ceil(s / 512); images written before may hold such blocks, which growth uses again and the
// checker reports as leaked.  No entry or link is ever block 0.
//
// Every change goes to the image file by pwrite (block/block.h); the mapping serves reads.  A
// write goes with one pwritev per run of blocks that lie end to end in the file, and a growth
// takes the address blocks it adds before its data blocks, so that the data of one write lie
// one after the other.  A growth, write or truncation that fails leaves the content, its size
// and the free blocks as they were, whether the block store ran out of blocks or the host file
// could not be lengthened.
//
// A damaged chain (a link or entry naming a block that is not in use, a position inside the
// size without a block, a chain that ends early) never stops the process: the operations
// report it by their results, apart from running out of blocks.  The module writes no
// diagnostics and never touches the inode table.  Not thread-safe: one request at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "block/block.h"
#include "coding/coding.h"

constexpr uint32_t addr_entries = 63;  // data entries per address block
constexpr uint32_t addr_bytes_covered = addr_entries * block_bytes;  // 32256
static_assert(addr_bytes_covered == 32256 && (addr_entries + 1) * 8 == block_bytes);
constexpr uint32_t addr_link = addr_entries;  // the entry that names the next address block

// Entry i (0..63) of an address block's bytes, as stored, and the block a stored entry names:
// an entry is empty only when all eight bytes are 0; otherwise it names its low four bytes.
inline uint64_t addr_entry(const uint8_t* addr, uint32_t i) { return load_le64(addr + 8 * i); }
inline uint32_t addr_entry_block(uint64_t entry) { return uint32_t(entry); }

// How a chain walk ended.
enum class chain_stop {
  asked,       // step gave false
  ended,       // an address block's link is empty: the chain ends there
  unreadable,  // read gave no bytes for the block
};
struct chain_walk_end {
  chain_stop why;
  uint64_t block;  // the address block the walk stopped at (asked, ended) or could not read
  uint64_t index;  // its chain index
};

// Walks a chain's address blocks in chain order, from block `from` of chain index `index`:
// read(b) gives address block b's 512 bytes (null when they cannot be had), step(j, b, bytes)
// looks at the block of chain index j and gives whether to follow its link.  Reads nothing
// but through read, so it serves the storage layers (through the block store) and readers of
// an untrusted image alike; a chain that loops is for step to stop.
template <class Read, class Step>
chain_walk_end chain_walk(uint64_t from, uint64_t index, Read&& read, Step&& step) {
  uint64_t cur = from;
  for (uint64_t j = index;; j++) {
    const uint8_t* a = read(cur);
    if (!a) return {chain_stop::unreadable, cur, j};
    if (!step(j, cur, a)) return {chain_stop::asked, cur, j};
    uint64_t link = addr_entry(a, addr_link);
    if (link == 0) return {chain_stop::ended, cur, j};
    cur = addr_entry_block(link);
  }
}

struct file_ref {
  uint64_t faddrblck;  // first address block; never 0
  uint32_t size;       // content length in bytes
  // Nothing in the image names the chain yet (file_alloc's, until the caller's record is
  // written): a growth then writes the first address block whole in the run of its data, as it
  // does a new one, instead of its entries after the data.
  bool unnamed = false;
};

// Results of grow, file_write and file_truncate beside their success values.
constexpr int64_t file_nospace = -1;  // the block store has no free block
constexpr int64_t file_damaged = -2;  // the chain is damaged

// The address block covering the offset (offset <= size), or 0 when the chain is damaged.
uint64_t get_addrblcknbrbyoffset(block_handle& h, const file_ref& f, int64_t offset);
// The data block holding the offset (offset <= size), or 0 when there is none or the chain is
// damaged.
uint64_t get_blocknmbrbyoffset(block_handle& h, const file_ref& f, int64_t offset);

// A new empty content (one zeroed address block, size 0, unnamed), or none when out of blocks or
// memory.
std::unique_ptr<file_ref> file_alloc(block_handle& h);
// Releases the whole chain: every address block and every data block they name.  1, or 0 when a
// block of the chain is not in use (what was released so far stays released).
int file_free(block_handle& h, uint64_t faddrblck);

// Bytes copied into buf: the length cut to the size; fewer than that means a damaged chain.
uint32_t file_read(block_handle& h, const file_ref& f, int64_t offset, uint32_t len, uint8_t* buf);
// Bytes copied from buf (len, or fewer on a damaged chain), file_nospace or file_damaged when
// the content cannot be grown to the end of the write (also for an end at or past 2^32, which
// counts as no space); a write that fails leaves f and the free blocks as they were.
int64_t file_write(block_handle& h, file_ref& f, int64_t offset, uint32_t len, const uint8_t* buf);
// 1 when the size is now new_size, file_nospace (-1) when out of blocks or new_size is 2^32 or
// more, 0 when the chain is damaged or new_size is negative.  May change f.size.
int file_truncate(block_handle& h, file_ref& f, int64_t new_size);

// Makes every position below ceil(target / 512) hold a block and sets the size to the target
// (target >= size).  Gives the target, file_nospace or file_damaged; on failure nothing has
// changed (f.size included).
int64_t grow(block_handle& h, file_ref& f, uint32_t target);
// Releases the positions from ceil(n / 512) to that of byte size - 1 and sets the size to n
// (n < size); the bytes from n to the end of the last kept block are cleared by the next
// growth.  Gives n, or file_damaged when a block of the chain cannot be reached; the size then
// covers no released position.
int64_t shrink(block_handle& h, file_ref& f, uint32_t n);
