// The disputed set: what differs between the two images where no rule tells which image is
// right (both sound at one generation, or both damaged), so that nothing was copied.  Pure
// functions over it: the dispatch resolves a request's path in each image and asks here what
// the request may do (mirror/dispatch.cc).
//
// The set is kept in the pair's state and keyed to inode numbers, one in each image (-1 where
// an image has none: a name only the other holds), and, for content, to whole 512-byte pieces
// (byte ranges).  Rules, for a request on a path that resolves to a disputed inode in an image
// in service:
//   - a name that stands in one image only, or a file whose type, mode, owner, size, link
//     count, target or hard links differ (`whole`): every request on it answers EIO, its
//     lookup included (so what is shown is never one side's), but for the unlink of a file;
//   - a directory whose entries differ (`listing`): its listing, its removal and a rename over
//     it answer EIO; lookups in it, new names and changes of names both images hold go on;
//   - a regular file's differing pieces (`content`): a read or write reaching into one answers
//     EIO, as a whole (a read that the kernel makes of a whole page fails with it); other
//     bytes, its attributes, a truncation and its unlink go on;
//   - where one image's copy is known damaged and the other's not (`good`), reads and lookups
//     of it are answered by the other image alone; changes of it answer EIO.
// What ends a dispute: a whole-image copy (start-up's, a repair's, z5fs-check --take without a
// path) ends all of them; the inode no longer in use in an image (an unlink of its last name,
// a rename over it) ends its own; a truncation ends the pieces at or past the new size; a
// file take (z5fs-check --take N IMG1 IMG2 PATH, unmounted) makes the path alike, and the next
// start finds no difference there.  The set is made again from a comparison at every start and
// whenever both images were changed behind the daemon; it lives in memory only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check/check.h"

struct disputed_file {
  int32_t inode[2] = {-1, -1};
  std::string path;  // as the comparison found it, for messages
  difference_kind kind = difference_kind::content;
  int good = -1;                   // whole or listing: the image that answers alone, -1 none
  std::vector<byte_range> ranges;  // content
};

struct dispute_set {
  std::vector<disputed_file> files;
  bool empty() const { return files.empty(); }
};

// The set from a comparison of image 1 (compared first) with image 2.
dispute_set disputes_from(const compare_report& c);
// What z5fs says of each difference (one line each, those beneath a name told aside; at most
// `most`, then a line of how many more): "/f: bytes 512-1023".  names: the images' paths.
std::vector<std::string> dispute_lines(const compare_report& c, size_t most = 50);

// What a request does to the path it names.
enum class request_kind {
  look,        // getattr, open, opendir, the source of a rename or link
  read,        // read of offset, length
  list,        // readdir, readlink
  write,       // write of offset, length
  truncate,    // truncate, fallocate
  attrs,       // chmod, chown, utimens
  remove,      // unlink, and the target of a rename (it may be replaced)
  remove_dir,  // rmdir
  create,      // a new name: create, mkdir, mknod, symlink, the target of a link
};
struct request_about {
  request_kind kind = request_kind::look;
  int64_t offset = 0;
  int64_t length = 0;
};
struct dispute_answer {
  bool refuse = false;  // answer EIO
  int only = -1;        // answer from this image alone
  bool operator==(const dispute_answer&) const = default;
};
// ino: what the path resolves to in each image (-1: nothing, or the image is not in service).
dispute_answer dispute_judge(const dispute_set& s, const int32_t ino[2], const request_about& r);

// Drops what ended: size_of(i, n) gives inode n's size in image i when it is in use there,
// none when it is not, and is asked only of images in service (in[i]).
void dispute_prune(dispute_set& s, const bool in[2],
                   const std::function<std::optional<uint32_t>(int, int32_t)>& size_of);
