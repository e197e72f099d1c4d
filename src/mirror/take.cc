// z5fs-check --take: one image's bytes of a file, or the whole image, over the other's.
#include "mirror/take.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "block/header.h"
#include "file/file.h"
#include "inode/inode.h"
#include "mirror/mirror.h"
#include "mirror/replica.h"
#include "mirror/serving.h"
#include "ops/ops.h"
#include "resolv/resolv.h"

namespace {

const char* nth(int i) { return i == 0 ? "first" : "second"; }

// One image file, locked, and (for a path take) its stages.
struct held_image {
  std::string path;
  int fd = -1;
  std::unique_ptr<inode_table> inodes;
  std::unique_ptr<block_handle> blocks;
  struct stat before {};
  ~held_image() {
    blocks.reset();
    inodes.reset();
    if (fd >= 0) close(fd);
  }
  replica view() { return replica{blocks.get(), inodes.get()}; }
};

take_result refused(std::string why) { return take_result{1, std::move(why)}; }

// Opens and locks both files; a refusal names the file and why.
std::string hold(held_image& h, int i) {
  h.fd = open(h.path.c_str(), O_RDWR | O_CLOEXEC);
  if (h.fd < 0)
    return "Image file " + h.path + " (the " + nth(i) + " image) cannot be opened: " +
           strerror(errno);
  std::optional<serving_daemon> d;
  int err = serving_lock(h.fd, &d);
  if (err == EWOULDBLOCK) {
    std::string who = d ? " (process " + std::to_string(d->pid) +
                              (d->mount_point.empty() ? "" : ", mounted at " + d->mount_point) + ")"
                        : "";
    return "Image file " + h.path + " (the " + nth(i) + " image) is in use by a z5fs" + who +
           ": unmount it first; nothing was taken";
  }
  if (err) return "Image file " + h.path + " cannot be locked: " + strerror(err);
  fstat(h.fd, &h.before);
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
  header_read_result hr = header_read(h.fd);
  if (hr.state == header_state::valid && hr.header.version == header_version_large)
    return "Image file " + h.path + " (the " + nth(i) + " image) is of format version 3, whose "
           "files are not taken one by one yet: take the whole image instead";
  h.inodes = inode_open(h.fd);
  if (h.inodes) h.blocks = file_init(h.fd, block_area_offset);
  if (!h.inodes || !h.blocks)
    return "Image file " + h.path + " (the " + nth(i) + " image) cannot be read as an image: " +
           "take the whole image instead";
  return "";
}

// The record of the inode path names in h, or null with why.
inode_rec* record_of(held_image& h, int i, const std::string& path, std::string* why) {
  int32_t n = resolv(*h.blocks, *h.inodes, path.c_str());
  if (n < 0 || !inode_isused(*h.inodes, n)) {
    *why = path + (n == resolv_damaged ? " cannot be reached in the " : " is not in the ") +
           nth(i) + " image: take the whole image instead (z5fs-check --take N IMAGE1 IMAGE2)";
    return nullptr;
  }
  return inode_get(*h.inodes, n);
}

take_result take_path(held_image& src, held_image& dst, int from, const std::string& path) {
  int to = 1 - from;
  for (int k = 0; k < 2; k++) {
    std::string why = bring_up(k == 0 ? src : dst, k == 0 ? from : to);
    if (!why.empty()) return refused(why);
  }
  if (!op_begin(src.view()) || !op_begin(dst.view()))
    return refused("The image files cannot be read: nothing was taken");
  std::string why;
  inode_rec* s = record_of(src, from, path, &why);
  inode_rec* d = s ? record_of(dst, to, path, &why) : nullptr;
  if (!s || !d) {
    op_end(src.view(), 0);
    op_end(dst.view(), 0);
    return refused(why);
  }
  uint32_t type = s->mode & mode_type_mask;
  auto refuse = [&](const std::string& text) {
    op_end(src.view(), 0);
    op_end(dst.view(), 0);
    return refused(path + " " + text + ": take the whole image instead (z5fs-check --take " +
                   std::to_string(from + 1) + " IMAGE1 IMAGE2)");
  };
  if (type != (d->mode & mode_type_mask)) return refuse("is of another type in each image");
  if (type == mode_dir) return refuse("is a directory (a path take copies a file)");
  if (s->nlink != d->nlink) return refuse("has another link count in each image");
  if (type == mode_reg || type == mode_lnk) {
    std::vector<uint8_t> bytes;
    try {
      bytes.resize(s->size);
    } catch (const std::bad_alloc&) {
      return refuse("is too large to hold in memory");
    }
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
    for (uint64_t at = 0; at < s->size; at += piece) {
      uint32_t len = uint32_t(std::min<uint64_t>(piece, s->size - at));
      if (file_write(*dst.blocks, df, int64_t(at), len, bytes.data() + at) != int64_t(len)) {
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

}  // namespace

take_result take_images(const std::string& first, const std::string& second, int from,
                        const std::string& path) {
  if (from != 0 && from != 1) return refused("--take takes 1 or 2");
  held_image img[2];
  img[0].path = first;
  img[1].path = second;
  for (int i = 0; i < 2; i++) {
    std::string why = hold(img[i], i);
    if (!why.empty()) return refused(why);
  }
  if (img[0].before.st_dev == img[1].before.st_dev && img[0].before.st_ino == img[1].before.st_ino)
    return refused("Both paths name one file: nothing was taken");
  header_read_result h[2] = {header_read(img[0].fd), header_read(img[1].fd)};
  if (h[0].state == header_state::valid && h[1].state == header_state::valid &&
      h[0].header.identity != h[1].header.identity)
    return refused("The images belong to different z5fs filesystems: nothing was taken");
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
    if (!fix(dst.fd, src.fd) || fsync(dst.fd) != 0)
      return take_result{1, "Copying the " + std::string(nth(from)) + " image over the " +
                                nth(1 - from) + " failed: " + strerror(errno ? errno : EIO) +
                                "; the " + nth(1 - from) + " image holds part of it"};
    r = take_result{0, "Took the whole " + std::string(nth(from)) + " image (" + src.path +
                           ") over the " + nth(1 - from) + " (" + dst.path + ")"};
  } else {
    if (path[0] != '/') return refused("PATH is a path inside the tree, from its root: /" + path);
    r = take_path(src, dst, from, path);
  }
  // The source was only read: its modification time stays.
  const timespec times[2] = {{0, UTIME_OMIT}, src.before.st_mtim};
  futimens(src.fd, times);
  return r;
}
