// z5fs-check --take: one image's bytes of a file, or the whole image, over the other's.
#include "mirror/take.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "block/header.h"
#include "block/large_store.h"
#include "file/file.h"
#include "file/large_file.h"
#include "inode/inode.h"
#include "mirror/mirror.h"
#include "mirror/replica.h"
#include "mirror/serving.h"
#include "ops/ops.h"
#include "resolv/resolv.h"

namespace {

// Makes one image, or one file inside it, match the other image. take_images locks both files
// through hold, compares their headers, and then either copies the whole image with fix or hands
// the path to take_path or take_large_path, whichever suits the format both images share. The two
// held_image objects keep the descriptors, and with them the locks, until take_images returns.
// Images are indexed 0 and 1: from is the source and 1 - from the destination. A refusal or
// failure travels back as a take_result with status 1 and a message.
const char* nth(int i) { return i == 0 ? "first" : "second"; }

// One image file, locked, and (for a path take) its stages.
struct held_image {
  std::string path;
  // Stays -1 until hold opens the file, so the destructor does not close a descriptor it never
  // got.
  int fd = -1;
  // Both pointers are filled by bring_up for a path take in the small format; a whole take leaves
  // them null, and take_large_path opens its own stores from fd.
  std::unique_ptr<inode_table> inodes;
  std::unique_ptr<block_handle> blocks;
  // Taken once the lock is held and before anything is written: take_images compares its device
  // and inode numbers, and puts its modification time back on the source.
  struct stat before {};
  ~held_image() {
    // Members would otherwise be destroyed after this body, with fd already closed, so both are
    // released by hand while the descriptor is still open. Closing it then gives up the lock.
    blocks.reset();
    inodes.reset();
    if (fd >= 0) close(fd);
  }
  // The pointers are borrowed: the view is of use only after bring_up succeeded and while this
  // held_image lives.
  replica view() { return replica{blocks.get(), inodes.get()}; }
};

// Status 1 also stands for a write that failed halfway, so only the message tells the two apart.
take_result refused(std::string why) { return take_result{1, std::move(why)}; }

// Opens and locks both files; a refusal names the file and why.
std::string hold(held_image& h, int i) {
  h.fd = open(h.path.c_str(), O_RDWR | O_CLOEXEC);
  if (h.fd < 0)
    return "Image file " + h.path + " (the " + nth(i) + " image) cannot be opened: " +
           strerror(errno);
  std::optional<serving_daemon> d;
  // The result is an errno value, 0 for success; d may be filled with what is known of the process
  // that holds the lock.
  int err = serving_lock(h.fd, &d);
  if (err == EWOULDBLOCK) {
    // Built from what is known: process 812 with a mount point gives " (process 812, mounted at
    // /mnt/a)", without one " (process 812)", and an unknown holder adds nothing.
    std::string who = d ? " (process " + std::to_string(d->pid) +
                              (d->mount_point.empty() ? "" : ", mounted at " + d->mount_point) + ")"
                        : "";
    return "Image file " + h.path + " (the " + nth(i) + " image) is in use by a z5fs" + who +
           ": unmount it first; nothing was taken";
  }
  if (err) return "Image file " + h.path + " cannot be locked: " + strerror(err);
  fstat(h.fd, &h.before);
  // A garbled image passes along with the readable kinds, so that a whole take can still write
  // over it; the other kinds are refused before anything is changed.
  image_look l = look_at_image(h.fd);
  if (l.kind != image_kind::with_header && l.kind != image_kind::headerless &&
      l.kind != image_kind::garbled)
    return "Image file " + h.path + " (the " + nth(i) + " image) " +
           (l.kind == image_kind::newer ? "has a newer format version than this z5fs reads"
            : l.kind == image_kind::empty ? "is empty"
                                          : "is not a z5fs image") +
           ": nothing was taken";
  return "";
}

std::string bring_up(held_image& h, int i) {
  h.inodes = inode_open(h.fd);
  // The block layer is started only when the inode table opened; either one missing ends in the
  // same refusal, which points to the whole take because that path does not need these tables.
  if (h.inodes) h.blocks = file_init(h.fd, block_area_offset);
  if (!h.inodes || !h.blocks)
    return "Image file " + h.path + " (the " + nth(i) + " image) cannot be read as an image: " +
           "take the whole image instead";
  return "";
}

// The record of the inode path names in h, or null with why.
inode_rec* record_of(held_image& h, int i, const std::string& path, std::string* why) {
  int32_t n = resolv(*h.blocks, *h.inodes, path.c_str());
  // The sign is tested first, so a negative answer never reaches inode_isused as an inode number.
  // A number whose inode is not in use counts as a missing path.
  if (n < 0 || !inode_isused(*h.inodes, n)) {
    *why = path + (n == resolv_damaged ? " cannot be reached in the " : " is not in the ") +
           nth(i) + " image: take the whole image instead (z5fs-check --take N IMAGE1 IMAGE2)";
    return nullptr;
  }
  // take_path edits the destination's record directly through this pointer, so it is no private
  // copy.
  return inode_get(*h.inodes, n);
}

take_result take_path(held_image& src, held_image& dst, int from, const std::string& path) {
  int to = 1 - from;
  for (int k = 0; k < 2; k++) {
    // The source is brought up first, and i follows it: with from = 1 the source is reported as
    // the second image and the destination as the first.
    std::string why = bring_up(k == 0 ? src : dst, k == 0 ? from : to);
    if (!why.empty()) return refused(why);
  }
  if (!op_begin(src.view()) || !op_begin(dst.view()))
    return refused("The image files cannot be read: nothing was taken");
  std::string why;
  inode_rec* s = record_of(src, from, path, &why);
  // The destination is looked up only when the source has the path, so why keeps the first reason
  // found.
  inode_rec* d = s ? record_of(dst, to, path, &why) : nullptr;
  if (!s || !d) {
    op_end(src.view(), 0);
    op_end(dst.view(), 0);
    return refused(why);
  }
  uint32_t type = s->mode & mode_type_mask;
  // Closes the operation on both images before refusing, so each return after the two op_begin
  // calls needs just this one call.
  auto refuse = [&](const std::string& text) {
    op_end(src.view(), 0);
    op_end(dst.view(), 0);
    return refused(path + " " + text + ": take the whole image instead (z5fs-check --take " +
                   std::to_string(from + 1) + " IMAGE1 IMAGE2)");
  };
  if (type != (d->mode & mode_type_mask)) return refuse("is of another type in each image");
  if (type == mode_dir) return refuse("is a directory (a path take copies a file)");
  // The link count is not among the fields copied below, so it has to agree beforehand.
  if (s->nlink != d->nlink) return refuse("has another link count in each image");
  if (type == mode_reg || type == mode_lnk) {
    std::vector<uint8_t> bytes;
    try {
      bytes.resize(s->size);
    } catch (const std::bad_alloc&) {
      return refuse("is too large to hold in memory");
    }
    // The whole content is read into memory before the destination is touched, so an unreadable
    // source is refused with the destination's file unchanged.
    file_ref sf{s->faddrblck, s->size};
    if (file_read(*src.blocks, sf, 0, s->size, bytes.data()) != s->size)
      return refuse(std::string("cannot be read whole from the ") + nth(from) + " image");
    file_ref df{d->faddrblck, d->size};
    int t = file_truncate(*dst.blocks, df, s->size);
    if (t != 1)
      return refuse(t == file_nospace ? std::string("does not fit in the ") + nth(to) + " image"
                                      : std::string("has a damaged chain in the ") + nth(to) +
                                            " image");
    // Bytes written in place where the chain holds its blocks already.
    constexpr uint32_t piece = 1u << 20;
    // The position is 64 bits wide, so adding a piece to it cannot wrap near the top of a 32-bit
    // size. A file of 2500000 bytes goes in pieces of 1048576, 1048576 and 402848.
    for (uint64_t at = 0; at < s->size; at += piece) {
      uint32_t len = uint32_t(std::min<uint64_t>(piece, s->size - at));
      if (file_write(*dst.blocks, df, int64_t(at), len, bytes.data() + at) != int64_t(len)) {
        // The chain already has its new length here, so the record takes that size even though the
        // content is incomplete.
        d->size = df.size;
        op_end(dst.view(), 0);
        op_end(src.view(), 0);
        return take_result{1, path + " could not be written whole into the " + std::string(nth(to)) +
                                  " image: run z5fs-check on it, or take the whole image"};
      }
    }
    d->size = df.size;
  } else {
    d->size = s->size;  // a device's number; FIFOs and sockets hold 0
  }
  // The whole mode word can be copied because the type bits were found equal above.
  d->mode = s->mode;
  d->uid = s->uid;
  d->gid = s->gid;
  d->atime = s->atime;
  d->mtime = s->mtime;
  d->ctime = s->ctime;
  op_end(src.view(), 0);
  if (op_end(dst.view(), 0) != 0 || fsync(dst.fd) != 0)
    return take_result{1, "Writing " + path + " into " + dst.path + " failed: " + strerror(errno)};
  return take_result{0, "Took " + path + " from the " + std::string(nth(from)) + " image (" +
                            src.path + ") over the " + nth(to) + " (" + dst.path + ")"};
}

// A path take in the large format: the destination's file made what the source's is, through
// the format's own calls, as the seed's take does through the file layer: its content (the
// source's data blocks alone, so holes stay holes), its size, its extended attributes and its
// attributes (mode, owner, group, device number, the three times).  Nothing of the source is
// written (no access time either); the destination's header is not touched.
take_result take_large_path(held_image& src, held_image& dst, int from, const std::string& path) {
  int to = 1 - from;
  held_image* h[2] = {&src, &dst};
  std::unique_ptr<large_store> st[2];
  for (int k = 0; k < 2; k++) {
    std::string why;
    // The stores belong to this function's array and are released on return, before take_images
    // closes the descriptors they were opened on.
    st[k] = large_open(h[k]->fd, &why);
    if (!st[k])
      return refused("Image file " + h[k]->path + " (the " + nth(k == 0 ? from : to) +
                     " image) cannot be read as an image (" + why + "): take the whole image " +
                     "instead");
  }
  large_store& s = *st[0];
  large_store& d = *st[1];
  uint64_t ino[2];
  large_inode n[2];
  for (int k = 0; k < 2; k++) {
    int32_t at = -1;
    // A replica carrying only the large store is enough: fs_inode_of picks the large format's
    // table by that member.
    int e = fs_inode_of(replica{nullptr, nullptr, st[k].get()}, path.c_str(), &at);
    if (e != 0 || at < 0 || !large_inode_get(*st[k], uint64_t(at), n[k]))
      return refused(path + (e == -ENOENT ? " is not in the " : " cannot be reached in the ") +
                     nth(k == 0 ? from : to) +
                     " image: take the whole image instead (z5fs-check --take N IMAGE1 IMAGE2)");
    // Kept because large_inode_get filled a copy: changes to n[1] reach the image only through
    // large_inode_put with this number.
    ino[k] = uint64_t(at);
  }
  large_inode& sn = n[0];
  large_inode& dn = n[1];
  auto refuse = [&](const std::string& text) {
    return refused(path + " " + text + ": take the whole image instead (z5fs-check --take " +
                   std::to_string(from + 1) + " IMAGE1 IMAGE2)");
  };
  uint32_t type = sn.mode & mode_type_mask;
  if (type != (dn.mode & mode_type_mask)) return refuse("is of another type in each image");
  if (type == mode_dir) return refuse("is a directory (a path take copies a file)");
  if (sn.nlink != dn.nlink) return refuse("has another link count in each image");
  if (type == mode_reg || type == mode_lnk) {
    // Emptied as a change of its own: a block it releases is punched out at its end, and is
    // never taken again inside the change that released it.
    if (large_file_truncate(d, dn, 0) != 0)
      return refuse(std::string("has a damaged tree in the ") + nth(to) + " image");
    if (!large_inode_put(d, ino[1], dn) || large_sync(d) != 1)
      return take_result{1, "Writing " + path + " into " + dst.path + " failed: " +
                                strerror(d.file_errno ? d.file_errno : EIO)};
    // Sets the final size on the emptied file before any data arrives, so ranges the walk below
    // does not write remain holes.
    if (large_file_truncate(d, dn, sn.size) != 0)
      return refuse(std::string("has a damaged tree in the ") + nth(to) + " image");
    std::vector<uint8_t> b(large_block_bytes);
    int failed = 0;
    // Visits the blocks the source really has. Only level 0 is copied, and k counts blocks from
    // the start of the file.
    int e = large_file_blocks(s, sn, [&](uint64_t, uint32_t level, uint64_t k) {
      if (level != 0) return true;
      uint64_t at = k * large_block_bytes;
      // A block wholly past the size is skipped; without this the subtraction below would wrap
      // around.
      if (at >= sn.size) return true;
      // The last block may be partly used: with a size of two blocks and 100 bytes, k = 2 copies
      // 100 bytes.
      uint64_t len = std::min<uint64_t>(large_block_bytes, sn.size - at);
      if (large_file_read(s, sn, at, len, b.data()) != int64_t(len)) {
        // 1 marks a failed read and 2 a failed write, so that the message after the walk names the
        // right image.
        failed = 1;
        return false;
      }
      if (large_file_write(d, dn, at, len, b.data()) != int64_t(len)) {
        failed = 2;
        return false;
      }
      return true;
    });
    if (e != 0 || failed == 1)
      return refuse(std::string("cannot be read whole from the ") + nth(from) + " image");
    if (failed == 2 || d.file_errno != 0)
      return take_result{1, path + " could not be written whole into the " +
                                std::string(nth(to)) +
                                " image: run z5fs-check on it, or take the whole image"};
  }
  // Extended attributes: the destination's that the source lacks go, the source's are set.
  std::vector<std::pair<uint8_t, std::string>> names[2];
  // Both lists are gathered before any attribute changes, so no list is walked while its entries
  // are being removed.
  for (int k = 0; k < 2; k++)
    if (large_xattr_list(*st[k], n[k], [&](uint8_t ns, std::string_view name) {
          names[k].emplace_back(ns, std::string(name));
        }) != 0)
      return refuse(std::string("has damaged extended attributes in the ") +
                    nth(k == 0 ? from : to) + " image");
  // With a and b on the destination and b and c on the source, a is removed here, then b is
  // overwritten and c added by the loop further down.
  for (const auto& [ns, name] : names[1])
    if (std::find(names[0].begin(), names[0].end(), std::pair{ns, name}) == names[0].end() &&
        large_xattr_remove(d, dn, ns, name) != 0)
      return refuse(std::string("has damaged extended attributes in the ") + nth(to) + " image");
  // A block the removals released is punched out first, never taken again by the sets.
  if (!large_inode_put(d, ino[1], dn) || large_sync(d) != 1)
    return take_result{1, "Writing " + path + " into " + dst.path + " failed: " +
                              strerror(d.file_errno ? d.file_errno : EIO)};
  for (const auto& [ns, name] : names[0]) {
    int err = 0;
    // An attribute with an empty value still yields a value, so only a failed or missing look-up
    // is refused.
    std::optional<std::string> v = large_xattr_get(s, sn, ns, name, &err);
    if (!v || large_xattr_set(d, dn, ns, name, *v, xattr_set_mode::any) != 0)
      return refuse("has extended attributes that cannot be copied");
  }
  // These change only the copy in memory; the large_inode_put below stores them, and large_sync
  // and fsync then carry them to the file.
  dn.mode = sn.mode;
  dn.uid = sn.uid;
  dn.gid = sn.gid;
  dn.rdev = sn.rdev;
  dn.atime = sn.atime;
  dn.mtime = sn.mtime;
  dn.ctime = sn.ctime;
  if (!large_inode_put(d, ino[1], dn) || d.file_errno != 0 || large_sync(d) != 1 ||
      fsync(dst.fd) != 0)
    return take_result{1, "Writing " + path + " into " + dst.path + " failed: " +
                              strerror(d.file_errno ? d.file_errno : errno)};
  return take_result{0, "Took " + path + " from the " + std::string(nth(from)) + " image (" +
                            src.path + ") over the " + nth(to) + " (" + dst.path + ")"};
}

}  // namespace

take_result take_images(const std::string& first, const std::string& second, int from,
                        const std::string& path) {
  if (from != 0 && from != 1) return refused("--take takes 1 or 2");
  // Every return below destroys both entries, which closes the files and frees the locks.
  held_image img[2];
  img[0].path = first;
  img[1].path = second;
  for (int i = 0; i < 2; i++) {
    std::string why = hold(img[i], i);
    if (!why.empty()) return refused(why);
  }
  if (img[0].before.st_dev == img[1].before.st_dev && img[0].before.st_ino == img[1].before.st_ino)
    return refused("Both paths name one file: nothing was taken");
  // Identities are compared only when both headers are valid, so an image without a valid header
  // is not refused on this ground.
  header_read_result h[2] = {header_read(img[0].fd), header_read(img[1].fd)};
  if (h[0].state == header_state::valid && h[1].state == header_state::valid &&
      h[0].header.identity != h[1].header.identity)
    return refused("The images belong to different z5fs filesystems: nothing was taken");
  // An image whose header is not valid counts as not large.
  bool large[2];
  for (int i = 0; i < 2; i++)
    large[i] = h[i].state == header_state::valid && h[i].header.version == header_version_large;
  if (large[0] != large[1])
    return refused("One image is of format version 3 and the other is not: a pair never mixes "
                   "formats; nothing was taken");
  held_image& src = img[from];
  held_image& dst = img[1 - from];
  take_result r;
  if (path.empty()) {
    // The destination's descriptor goes first; swapping the two would overwrite the image that was
    // chosen to be kept.
    if (!fix(dst.fd, src.fd) || fsync(dst.fd) != 0)
      return take_result{1, "Copying the " + std::string(nth(from)) + " image over the " +
                                nth(1 - from) + " failed: " + strerror(errno ? errno : EIO) +
                                "; the " + nth(1 - from) + " image holds part of it"};
    r = take_result{0, "Took the whole " + std::string(nth(from)) + " image (" + src.path +
                           ") over the " + nth(1 - from) + " (" + dst.path + ")"};
  } else {
    if (path[0] != '/') return refused("PATH is a path inside the tree, from its root: /" + path);
    // large[0] speaks for both images, since unequal formats were refused above.
    r = large[0] ? take_large_path(src, dst, from, path) : take_path(src, dst, from, path);
  }
  // The source was only read: its modification time stays.
  const timespec times[2] = {{0, UTIME_OMIT}, src.before.st_mtim};
  // Reached after a refused or failed path take as well, because its result is held in r.
  // UTIME_OMIT leaves the access time alone, and the outcome of this call does not alter r.
  futimens(src.fd, times);
  return r;
}
