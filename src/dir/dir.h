// Directories: an inode of type 0x4000 whose content (file/file.h) is a list of entries.
//
// Directory content, little-endian:
//
//   OFFSET  SIZE  FIELD
//   0       4     entry count N, signed 32-bit, never negative
//   4       ...   N entries, each directly after the one before:
//                   0      4   inode number, signed 32-bit
//                   4      L   name, L bytes, none of them zero, no "/", not "." or ".."
//                   4+L    1   zero byte
//
// No alignment, no gaps; the inode's size is the exact length (an empty directory is four zero
// bytes, size 4).  Entries stand in the order they were added; names are unique byte for byte
// within a directory.  "." and ".." are never stored.
//
// A `directory` is one directory's content loaded for one operation; every change is saved at
// once, so closing writes nothing.  Content that does not unpack wholly within its length is
// damaged: dir_open tells that apart from "not a directory" and "not in use".
// Lookups and opens keep the checked content of a few directories between calls (per thread):
// a kept content is used only while the store's serial and content epoch (block/block.h), the
// table's load and the directory's record are those it was read under, so any write into the
// block area but the directory's own save, any refresh of the store and any reload of the
// table leave it unused.
// Not thread-safe: one request at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "block/block.h"
#include "inode/inode.h"

// Decoding directory content, read-only, for content however damaged (the checker reads
// directories through these too).  The count is the first four bytes (len >= 4).
constexpr uint32_t dir_count_bytes = 4;
constexpr uint32_t dir_min_entry_bytes = 5;  // inode number and the zero byte of a one-byte name
int32_t dir_count(const uint8_t* content);
// The entry at byte `at`: its inode number and name (up to its zero byte), with at moved past
// it; or what keeps it from lying wholly within len.
enum class dir_entry_fault { none, short_entry, unended_name };
dir_entry_fault dir_entry_decode(const uint8_t* content, uint32_t len, uint32_t& at,
                                 int32_t& inodenb, std::string_view& name);
// Whether a name may stand in an entry.
enum class dir_name_fault { none, empty, slash, dot };
dir_name_fault dir_name_check(std::string_view name);

struct dir_entry {
  int32_t inodenb;
  std::string name;
};

struct directory {
  block_handle* blocks;
  inode_table* inodes;
  int32_t inodenb;
  inode_rec* rec;  // the record inside the mapped table, not a copy
  int32_t nb_entries = 0;
  std::vector<dir_entry> entries;
};

// Why dir_open gave none.
enum class dir_status { ok, not_used, not_dir, damaged, nomem };

std::unique_ptr<directory> dir_open(block_handle& h, inode_table& t, int32_t n,
                                    dir_status* why = nullptr);
void dir_close(std::unique_ptr<directory> d);
int32_t dir_find(const directory& d, std::string_view name);  // inode number or -1
// dir_open then dir_find without loading the entries: the inode number the first entry of that
// name holds, or -1; *why tells a missing name (ok) from a directory that cannot be loaded.
int32_t dir_lookup(block_handle& h, inode_table& t, int32_t n, std::string_view name,
                   dir_status* why);
// Whether directory n loads (what dir_open would tell), without loading its entries.
dir_status dir_check(block_handle& h, inode_table& t, int32_t n);
int dir_has(const directory& d, std::string_view name);       // 1 or 0
int dir_add(directory& d, int32_t inodenb, std::string_view filename);  // -1 present, 0 failed, 1 saved
int dir_remove(directory& d, std::string_view name);          // 1 saved, 0 failed (or name borne twice)
int dir_save(directory& d);                                   // -1 packing failed, 0 short write, 1 saved
int dir_delete(directory& d);                                 // 1 chain and inode released, 0 failed
std::unique_ptr<directory> dir_create(block_handle& h, inode_table& t);
// 1 when the root is in place, 0 after a message.  *made is set when the root was made now.
int dir_root_init(block_handle& h, inode_table& t, bool* made = nullptr);
// Packed content, or false when memory ran out.
bool dir_pack(const directory& d, std::vector<uint8_t>& out);
// 1, or 0 when the content is damaged or memory ran out (*damaged tells which).
int dir_unpack(directory& d, const uint8_t* content, uint32_t len, bool* damaged = nullptr);
