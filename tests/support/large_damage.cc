// The large format's damage kinds that its checker reports (support/large_damage.h).
#include "support/large_damage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "dir/large_dir.h"
#include "file/large_file.h"
#include "support/image.h"

// A zero entry in the root names no block and is passed over; a root with no entries gives 0.
uint64_t large_top_block(const large_inode& n) {
  for (uint64_t b : n.root)
    if (b) return b;
  return 0;
}

// The list is built once, on the first call. The lambdas capture nothing, which lets them convert
// to the plain function pointers of the struct.
const std::vector<large_damage_kind>& large_damage_kinds() {
  static const std::vector<large_damage_kind> kinds = {
      {"a named block free in its bitmap",
       [](large_store& s, uint64_t, const large_inode& n) {
         // The inode record is not touched, so its root goes on naming the block that was freed.
         large_free_block(s, large_top_block(n));
         large_sync(s);
       },
       "is named but free in its bitmap"},
      {"a block in use that nothing names",
       [](large_store& s, uint64_t, const large_inode&) {
         // The number of the new block is dropped, so no record or index can name it.
         large_alloc_block(s);
         large_sync(s);
       },
       "is in use but nothing names it"},
      {"a link count that the names do not give",
       [](large_store& s, uint64_t f, const large_inode& n) {
         // The change is made on a copy, as the record passed in is const. The file has two names,
         // so 5 disagrees with them.
         large_inode m = n;
         m.nlink = 5;
         large_inode_put(s, f, m);
       },
       "link count 5, but 2 names"},
      {"an index block of another kind",
       [](large_store& s, uint64_t, const large_inode& n) {
         large_block junk{};
         // The tail says directory page, where the file's root leads the checker to expect an
         // index block.
         large_tail_set(junk.data(), large_kind_dir_page);
         large_write(s, large_top_block(n), junk.data());
       },
       "its index tree is damaged"},
      {"a named inode free in its bitmap",
       [](large_store& s, uint64_t f, const large_inode&) {
         large_free_inode(s, f);
         large_sync(s);
       },
       "is named but not in use in its bitmap"},
      {"an inode in use that no entry names",
       [](large_store& s, uint64_t, const large_inode&) {
         large_alloc_inode(s);
         large_sync(s);
       },
       "is in use but no entry names it"},
      {"a block counted wrong in its record",
       [](large_store& s, uint64_t f, const large_inode& n) {
         large_inode m = n;
         m.blocks += 3;
         large_inode_put(s, f, m);
       },
       "blocks but holds"},
      {"a damaged attribute block",
       [](large_store& s, uint64_t, const large_inode& n) {
         large_block junk{};
         large_tail_set(junk.data(), large_kind_xattr);
         // The tail kind is the right one for this block, so the damage is in the content: the
         // first four bytes hold 9 in the low half and 4000 in the high half.
         store_le32(junk.data(), 9 | 4000u << 16);
         large_write(s, n.xattr, junk.data());
       },
       "its attribute block is damaged"},
      {"a descriptor that counts wrong",
       [](large_store& s, uint64_t, const large_inode&) {
         // The count moves by 2 while no bitmap bit changes, and the descriptor is flagged as
         // changed before the sync.
         s.blocks.used[0] += 2;
         s.blocks.desc_dirty[0] = 1;
         large_sync(s);
       },
       "its descriptor counts"},
      {"an entry whose stored hash is not its name's",
       [](large_store& s, uint64_t f, const large_inode&) {
         // The root's entry of the file: listed as before, found by its name no more.
         large_inode root;
         if (!large_inode_get(s, 0, root)) return;
         large_file_blocks(s, root, [&](uint64_t b, uint32_t level, uint64_t) {
           large_block page;
           if (level != 0 || !large_read(s, b, page.data()) ||
               large_tail_kind(page.data()) != large_kind_dir_page)
             return true;
           // The count is the first two bytes, low byte first: bytes 3 and 1 give 259. The entries
           // start at byte 16.
           uint32_t count = uint32_t(page[0]) | uint32_t(page[1]) << 8, at = 16;
           for (uint32_t i = 0; i < count; i++) {
             if (load_le32(page.data() + at) == f) {
               // Flipping the lowest bit makes sure the stored hash differs from the old one. The
               // inode number before it and the name after it stay.
               store_le32(page.data() + at + 4, load_le32(page.data() + at + 4) ^ 1);
               large_write(s, b, page.data());
               return false;
             }
             // Entries vary in length: a fixed head, then as many bytes of name as the byte at
             // offset 8 says.
             at += large_dir_entry_head + page[at + 8];
           }
           return true;
         });
       },
       "directory 0: its pages are damaged"},
      {"a garbled super block",
       [](large_store& s, uint64_t, const large_inode&) {
         uint8_t x = 0x55;
         // The null text below also tells large_damage_file not to write the saved block 0 back,
         // which would undo this kind.
         large_pwrite(s, &x, 1, 200);
       },
       nullptr},
  };
  return kinds;
}

::testing::AssertionResult large_damage_file(const std::string& path, uint64_t file,
                                             const large_damage_kind& k) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return ::testing::AssertionFailure() << path << ": " << strerror(errno);
  {
    // The descriptor is declared before the store and so outlives it. Both are gone at the end of
    // this scope, before the times are set, so that nothing done while closing them can change the
    // times again.
    scoped_fd fd(path);
    std::string why;
    std::unique_ptr<large_store> s = large_open(fd.fd, &why);
    if (!s) return ::testing::AssertionFailure() << path << ": " << why;
    // Block 0 is copied before the damage is made, while it still holds the mark it had on disk.
    large_block zero;
    if (!large_read(*s, 0, zero.data()))
      return ::testing::AssertionFailure() << path << ": block 0 cannot be read";
    large_inode n;
    if (!large_inode_get(*s, file, n))
      return ::testing::AssertionFailure() << "inode " << file << " cannot be read";
    // Remembered now, because the writes made by the kind change the mark. An image that was not
    // clean is not made to look clean.
    bool clean = s->super.clean;
    k.make(*s, file, n);
    // The kinds return nothing, so a failed write shows up only in the store's error number.
    if (s->file_errno)
      return ::testing::AssertionFailure() << k.name << ": " << strerror(s->file_errno);
    // The store's first write cleared the clean mark: it is set again, unless block 0 is what
    // the kind damages.
    if (clean && k.says && pwrite(fd.fd, zero.data(), zero.size(), 0) != ssize_t(zero.size()))
      return ::testing::AssertionFailure() << path << ": " << strerror(errno);
  }
  // These are the times read before the file was opened, access time first, as utimensat expects
  // them.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    return ::testing::AssertionFailure() << path << ": " << strerror(errno);
  return ::testing::AssertionSuccess();
}
