// The large format's directories: a hash table of entry pages kept as the directory inode's
// content (file/large_file.h), grown by linear hashing, so that a look-up, an addition and a
// removal read a bounded number of pages whatever the directory holds.
//
// Positions of the directory's content:
//
//   0                  head
//   1 + i              bucket i's first page (i < buckets = 2^level + split)
//   2^21 ...           overflow pages, taken in turn (next_page) or from the free list
//
// Head, position 0 (4096 bytes):
//
//   OFFSET  SIZE  FIELD
//   0       8     entries in the directory ("." and ".." are never stored)
//   8       4     level
//   12      4     split: the buckets below it are already split at this level
//   16      4     next_page: the next overflow position never used
//   20      4     free_page: the first overflow page of the free list (0: none)
//   24      4     pages: overflow pages in use
//   28      4052  zero
//   4080    16    tail (block/large_store.h): kind "Z5DH"
//
// Page (bucket page or overflow page, 4096 bytes):
//
//   OFFSET  SIZE  FIELD
//   0       2     count of entries
//   2       2     bytes the entries take, from offset 16
//   4       4     next: the position of the next page of the bucket's chain, 0 = the last
//   8       8     zero
//   16      ...   entries, each directly after the one before:
//                   0  4  inode number
//                   4  4  hash of the name (below)
//                   8  1  name length L (1 .. 255)
//                   9  1  type: the inode's mode >> 12
//                   10 L  name: no zero byte, no "/", not "." or ".."
//   4080    16    tail: kind "Z5DP"
//
// The hash of a name is 32-bit FNV-1a over its bytes, finished with MurmurHash3's fmix32.
// The bucket of hash h: b = h mod 2^level, and when b < split, h mod 2^(level + 1).  When an
// addition makes entries exceed 32 times the buckets, bucket `split` is split: its entries are
// shared between it and bucket 2^level + split by bit `level` of their hashes, and split moves
// on (at 2^level it returns to 0 and level grows by one).  Growth costs one bucket's chain.
// Buckets are not merged again; an overflow page left empty goes to the free list.  The
// directory's size is 4096 times its blocks of entries and head (1 + buckets + pages).
//
// Not thread-safe: one request at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "block/large_store.h"
#include "inode/large_inode.h"

constexpr uint64_t large_dir_overflow_base = uint64_t(1) << 21;
constexpr uint32_t large_dir_split_load = 32;
constexpr uint32_t large_dir_entry_head = 10;

uint32_t large_name_hash(std::string_view name);

struct large_dir_entry {
  uint64_t inodenb;
  uint8_t type;  // mode >> 12
};

// Makes the content of a new, empty directory in n (whose tree is empty).  0, -ENOSPC or -EIO.
int large_dir_init(large_store& s, large_inode& n);
// The entry of a name, or none: *err is 0 for an absent name, -EIO for a damaged directory.
std::optional<large_dir_entry> large_dir_find(large_store& s, const large_inode& n,
                                              std::string_view name, int* err);
// 0, -EEXIST, -ENOSPC or -EIO.  The name is checked by the caller (1 .. 255 bytes).
int large_dir_add(large_store& s, large_inode& n, std::string_view name, large_dir_entry e);
// 0, -ENOENT or -EIO.
int large_dir_remove(large_store& s, large_inode& n, std::string_view name);
// Points an existing name at another inode.  0, -ENOENT or -EIO.
int large_dir_replace(large_store& s, large_inode& n, std::string_view name, large_dir_entry e);
// Every entry in bucket order, stopping at the first false.  0 or -EIO.
int large_dir_list(large_store& s, const large_inode& n,
                   const std::function<bool(std::string_view name, large_dir_entry e)>& f);
// The entries the head counts, or -EIO.
int64_t large_dir_entries(large_store& s, const large_inode& n);
// Makes the head count `count` entries (the checker's repair: an addition or removal cut short
// between writing its page and the head), its size following the head as every save does.
// 0 or -EIO.
int large_dir_set_entries(large_store& s, large_inode& n, uint64_t count);
