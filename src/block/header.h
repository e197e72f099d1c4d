// Image header: the content of the reserved block 0 of the block area.
//
// Block 0 lies at byte 9760 of the image file (group 0, index 0: 9248 + 512).  No record or
// chain names it.  In images made before the header it holds 512 zero bytes ("headerless").
//
//   OFFSET  SIZE  FIELD
//   0       8     signature "z5fs-hdr"
//   8       4     format version (unsigned 32-bit, little-endian; see below)
//   12      4     zero
//   16      16    identity: random bytes made when the pair was made, the same in both images
//                 of one filesystem
//   32      8     generation (unsigned 64-bit, little-endian): raised by one for every change
//                 request the image carried out, access-time updates included
//   40      4     the mark (unsigned 32-bit, little-endian): 0 clear, 1 a change is under way
//                 in this image; no other value
//   44      4     zero
//   48      8     with the mark set: the generation the change under way started from (the
//                 image's generation when it was set); zero with the mark clear
//   56      452   zero
//   508     4     CRC-32 (IEEE, as zlib's crc32) of bytes 0 to 507, little-endian
//
// The mark.  Before a change whose generation the mirror raises writes anything but its last
// write, the image's header is written with the mark set (header_mark_change, run by the block
// store's write path: block/block.h); the raise, which rides in the change's last write (the
// end of the inode table, group 0's bitmap and block 0 go in one pwritev), writes it clear.  A
// change whose only write is that joint one sets no mark: one write is whole or not there
// after a kill.  So a set mark on disk says that the image's part of a change was cut short:
// it holds every change up to the mark's generation and part of the next one (start-up then
// decides and mends: mirror/decision.h).  A change that the image did not carry out as its
// pair did leaves the mark set until the next raise or a copy over the image.  A clear mark
// is zero: an image that was stopped cleanly reads as before.
//
// Older z5fs (every version with the header) take any byte other than zero in 40..507 for a
// garbled header.  So an image whose mark is set, taken to one of them, counts as damaged
// there: it is never copied from and its generation is never raised (so no older z5fs leaves
// a set mark that looks current), it loses to a sound image beside it, and a new header
// written over it (a mended garbled header) or a whole-image copy over it takes the mark
// away.  Such a loss is right when the other image holds every change; it is not after the
// other image was out of service (the marked one alone then holds the latest changes).  The
// rule: start a pair with this z5fs once after an unclean stop (which clears every mark)
// before taking it to an older z5fs.  A clear mark needs no new format version.
//
// Format versions:
//   (none)  no header: block 0 is zero.  Such an image gets its header at its first mount
//           with both images present and alike.
//   1       the header above; regular files, directories and symbolic links.
//   2       as 1, and FIFOs, sockets and device nodes (inode/inode.h): raised by the first
//           special file made in the image.
//   3       the large format (block/large_store.h): chosen when the pair is made
//           (z5fs-mkfs), never raised to or from; the header is the same record at the same
//           byte, inside the large format's block 2, so that the programs that read versions 1
//           and 2 only refuse it by its version.
// A program never writes an image whose version is newer than header_version_max: it is
// refused.  A program that stores something older programs cannot read raises the image's
// version before it does (header_raise_version), so that they refuse the image instead of
// misreading it.
//
// Every function reads and writes the header through the descriptor with pread and pwrite,
// never through a mapping.  header_read and header_decode keep nothing between calls: the
// header a caller gets is the one the file holds.  The raises, which take the block store,
// keep block 0 in the store as they last read or wrote it (block_refresh, run whenever the
// file changed behind the store, drops it), so that a raise is one pwrite.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "block/block.h"

constexpr int64_t header_offset = block_offset(0);  // 9760: block 0
constexpr uint32_t header_bytes = block_bytes;
// The newest format version this program reads and writes.
constexpr uint32_t header_version_max = 2;
// The large format's version: read and written beside versions 1 and 2, never raised to.
constexpr uint32_t header_version_large = 3;
// Whether this program reads and writes images of version v.
constexpr bool header_version_known(uint32_t v) {
  return v <= header_version_max || v == header_version_large;
}
// The version a new image gets.
constexpr uint32_t header_version_new = 1;
// The version an image holding FIFOs, sockets or device nodes has at least.
constexpr uint32_t header_version_special = 2;

using image_identity = std::array<uint8_t, 16>;

struct image_header {
  uint32_t version = header_version_new;
  image_identity identity{};
  uint64_t generation = 0;
  bool marked = false;      // a change is under way in this image (the mark above)
  uint64_t marked_from = 0;  // with marked: the generation it started from
  bool operator==(const image_header&) const = default;
};

enum class header_state {
  absent,   // block 0 is zero, or lies past the end of the file: an image from before the header
  valid,    // signature and checksum right
  garbled,  // block 0 holds bytes that are no valid header
};

struct header_read_result {
  header_state state = header_state::absent;
  image_header header;  // valid only
  int err = 0;          // the errno of a failed read (then state is garbled)
};

// The 512 bytes of a header, and the reading of 512 bytes as one.
std::array<uint8_t, header_bytes> header_encode(const image_header& h);
header_read_result header_decode(const uint8_t* block0, size_t n);

// Reads the header of the image file open on fd.
header_read_result header_read(int fd);
// Writes h into block 0 (sets s.unflushed).  0, or the errno of the failed write.
int header_write(block_store& s, const image_header& h);
int header_write_fd(int fd, const image_header& h);
// A new identity from the system's random source.
image_identity header_new_identity();

// Sets the mark in the header of the image file, with the generation it holds, unless it is
// set already: 1 when written, 0 when there was nothing to write (no valid header, or the mark
// is set), or -errno when reading or writing the file failed.
int header_mark_change(block_store& s);
// Writes the header of the image file open on fd with its mark clear (the generation kept):
// 1 when written, 0 when the file holds no valid header or its mark is clear, or -errno.
int header_clear_mark_fd(int fd);

// Raises the generation of the header in the image file by one, and clears its mark.  1 when raised, 0 when the
// file holds no valid header (nothing is written), or -errno when reading or writing the file
// failed.
int header_raise_generation(block_store& s);
// The generation of the header this process last read or wrote whole, as the store keeps it
// (no read, no checksum); -1 when the store keeps none.  Safe to ask from the thread that
// works on the store, while another thread only reads the answer.
int64_t header_kept_generation(const block_store& s);
// Takes back one raise (the caller raised for a change the image then did not carry out as its
// pair did): 1 when lowered, 0 when the file holds no valid header, or -errno.
int header_lower_generation(block_store& s);
// For a caller that writes block 0 together with other bytes: the block 0 that raising the
// generation by one (and clearing the mark) writes (false when there is no valid header to raise, or reading it
// failed), and, once the caller's write ended, whether block 0 now holds it.
bool header_raised(block_store& s, std::array<uint8_t, header_bytes>& out);
void header_note_written(block_store& s, const uint8_t* block0, bool written);
// Before the image holds something that needs format version v: raises the version in its
// header to v when it is lower (nothing is written when it is v or higher, or the file holds
// no valid header).  0, or -errno when reading or writing failed.  v must be at most
// header_version_max (raise that constant with the format table above when a version is added).
int header_raise_version(block_store& s, uint32_t v);

// CRC-32 (IEEE, as zlib's crc32) of n bytes: the header's, and the large format's super block's.
uint32_t image_crc32(const uint8_t* p, size_t n);

// "0123...ef": the identity in hexadecimal.
std::string identity_text(const image_identity& id);
