// The large format's inode record (format version 3; the image's layout is in
// block/large_store.h).  Records are read and written whole through the block store; this
// header only codes them.
//
// Inode n lives at byte 256 n of the inode table (block itable_start + n div 16, at
// 256 (n mod 16) in it).  A record of an inode not in use has no meaning.
//
//   OFFSET  SIZE  FIELD
//   0       4     mode: type in mode & 0xF000 (the types of inode/inode.h: directory, regular
//                 file, symbolic link, FIFO, character and block device, socket), permission,
//                 set-id and sticky bits in 0x0FFF
//   4       4     nlink
//   8       4     uid
//   12      4     gid
//   16      8     size: content length in bytes, up to 2^43 (for a directory: 4096 times its
//                 blocks of entries; 0 for special files)
//   24      8     atime: seconds since the epoch, signed
//   32      8     mtime: seconds, signed
//   40      8     ctime: seconds, signed
//   48      4     atime nanoseconds, 0 .. 999999999
//   52      4     mtime nanoseconds
//   56      4     ctime nanoseconds
//   60      4     flags: zero
//   64      8     rdev: a device node's number (st_rdev as the kernel gives it); 0 otherwise
//   72      8     blocks: 4096-byte blocks the inode holds (data, index and attribute blocks)
//   80      8     xattr: the block of its extended attributes (dir/large_dir.h), 0 = none
//   88      4     depth: of its content's index tree, 0 .. 4 (file/large_file.h)
//   92      4     zero
//   96      128   root: 16 block numbers, 8 bytes each (file/large_file.h)
//   224     24    zero
//   248     4     feature flags: zero (bit 0 will say that the checksum is filled)
//   252     4     checksum of bytes 0..251 with the inode number: zero while not filled
#pragma once

#include <cstdint>

#include "coding/coding.h"

constexpr uint32_t large_root_entries = 16;

struct large_time {
  int64_t sec = 0;
  uint32_t nsec = 0;
  bool operator==(const large_time&) const = default;
};

struct large_inode {
  uint32_t mode = 0;
  uint32_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  large_time atime, mtime, ctime;
  uint32_t flags = 0;
  uint64_t rdev = 0;
  uint64_t blocks = 0;
  uint64_t xattr = 0;
  uint32_t depth = 0;
  uint64_t root[large_root_entries] = {};
  bool operator==(const large_inode&) const = default;
};

constexpr uint32_t large_inode_record_bytes = 256;

inline void large_inode_encode(const large_inode& n, uint8_t* p) {
  for (uint32_t i = 0; i < large_inode_record_bytes; i++) p[i] = 0;
  store_le32(p, n.mode);
  store_le32(p + 4, n.nlink);
  store_le32(p + 8, n.uid);
  store_le32(p + 12, n.gid);
  store_le64(p + 16, n.size);
  store_le64(p + 24, uint64_t(n.atime.sec));
  store_le64(p + 32, uint64_t(n.mtime.sec));
  store_le64(p + 40, uint64_t(n.ctime.sec));
  store_le32(p + 48, n.atime.nsec);
  store_le32(p + 52, n.mtime.nsec);
  store_le32(p + 56, n.ctime.nsec);
  store_le32(p + 60, n.flags);
  store_le64(p + 64, n.rdev);
  store_le64(p + 72, n.blocks);
  store_le64(p + 80, n.xattr);
  store_le32(p + 88, n.depth);
  for (uint32_t i = 0; i < large_root_entries; i++) store_le64(p + 96 + 8 * i, n.root[i]);
}

inline large_inode large_inode_decode(const uint8_t* p) {
  large_inode n;
  n.mode = load_le32(p);
  n.nlink = load_le32(p + 4);
  n.uid = load_le32(p + 8);
  n.gid = load_le32(p + 12);
  n.size = load_le64(p + 16);
  n.atime.sec = int64_t(load_le64(p + 24));
  n.mtime.sec = int64_t(load_le64(p + 32));
  n.ctime.sec = int64_t(load_le64(p + 40));
  n.atime.nsec = load_le32(p + 48);
  n.mtime.nsec = load_le32(p + 52);
  n.ctime.nsec = load_le32(p + 56);
  n.flags = load_le32(p + 60);
  n.rdev = load_le64(p + 64);
  n.blocks = load_le64(p + 72);
  n.xattr = load_le64(p + 80);
  n.depth = load_le32(p + 88);
  for (uint32_t i = 0; i < large_root_entries; i++) n.root[i] = load_le64(p + 96 + 8 * i);
  return n;
}
