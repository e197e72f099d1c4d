// Start-up: the configuration file, the replica pair and replica bring-up.
//
// Bring-up of one replica opens its image file (created with bits 0644 when missing) and runs
// the stages in order: inode table (inode_open), block store (file_init), root directory
// (dir_root_init).  A failed stage closes the stages before it; the descriptor stays open.
//
// Before any stage writes a byte, start-up looks at what each file is (image_kind): a file
// that is no image, an image of another filesystem and an image of a newer format are refused
// and never written.  Of two images of one filesystem that differ, start-up decides which is
// right (choose_image in mirror/decision.h) and copies it over the other before the mount.
// The pair keeps each replica's state (mirror/decision.h); the comparison, the repair and the
// retries change it while mounted (mirror/mirror.h).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "block/block.h"
#include "block/header.h"
#include "inode/inode.h"
#include "mirror/decision.h"
#include "ops/ops.h"

struct replica_entry {
  std::string path;  // the configured path: a retry opens it again
  int fd = -1;
  std::unique_ptr<inode_table> inodes;
  std::unique_ptr<block_handle> blocks;
  replica_state state = replica_state::not_up;
  bool fresh = false;    // its root directory was made at this start-up
  bool damaged = false;  // found damaged (both images were): serves, but is never copied from
  struct stat seen {};   // the image file's status when this process last left it
  // The lease on the image file (mirror/lease.h), guarded by the lease lock there.
  int lease = 0;            // none, held or lost
  int lease_fd = -1;        // the descriptor it is on, while held
  int lease_watch = -1;     // the inotify watch of the file's attributes, while held
  time_t lease_tried = -1;  // monotonic second of the last attempt to take one
  // Why it is out of service, not up or refused: what failed and its errno (0: none), and the
  // retries.
  int error = 0;
  std::string why;
  unsigned long attempts = 0;  // copies onto it tried while mounted
  unsigned long copies = 0;    // copies onto it that brought it back (or kept it) in service
  time_t last_attempt = 0;   // wall-clock seconds, 0: none
  time_t next_attempt = 0;   // monotonic seconds
  time_t polled = 0;         // monotonic second its path was last looked at
  unsigned backoff = 0;      // seconds until the next retry after a failed one
  struct stat seen_path {};  // the configured path's status at the last attempt
  unsigned long long seen_free = 0;  // its filesystem's free bytes at the last attempt

  replica_entry() = default;
  replica_entry(const replica_entry&) = delete;
  replica_entry& operator=(const replica_entry&) = delete;
  ~replica_entry();  // closes the stages and the descriptor (tests; the daemon never returns)
  replica view() { return replica{blocks.get(), inodes.get()}; }
  bool in_service() const { return state == replica_state::in_service; }
  bool up() const {
    return state == replica_state::in_service || state == replica_state::out_of_service;
  }
};

struct replica_pair {
  replica_entry r[2];
  unsigned long copies = 0;         // whole-image copies made while mounted
  unsigned long atime_changes = 0;  // access times that queries changed (the ops count them)
  bool both_damaged = false;        // both images found damaged (said once)
};

// The process-wide pair the dispatch works on.
replica_pair& replicas();

// What a file is, read without writing a byte of it.  The rule:
//   - empty (length 0; a missing file is created empty): a new image, formatted and filled;
//   - a valid header (block/header.h): an image, refused when its version is newer;
//   - otherwise it is an image from before the header, or one whose header is garbled, when
//     its inode table shows the root directory: the file is at most the largest image long,
//     holds at least inode 0's record, inode 0's bit is set and its record has the type
//     directory with no bits above the 16 of a mode.  A cut image whose inode table still
//     shows the root is an image (and is repaired);
//   - anything else (a text, a program, zeros, a file of another kind) is no image.
enum class image_kind { empty, with_header, headerless, garbled, newer, not_image };
struct image_look {
  image_kind kind = image_kind::not_image;
  image_header header;  // with_header, newer
  int err = 0;          // a read failed
};
image_look look_at_image(int fd);

// Opens one image file and brings it up into e (no look at what it is: tests).  Gives 1 when
// the replica is up, 0 when not.
int replica_open(const char* path, replica_entry& e);
// Runs the bring-up stages on e's open descriptor.  1 when up (in service).
int replica_bring_up(replica_entry& e);

// Brings up both replicas into the pair from the image files the configuration named (a key
// no line gave has no path: its replica is not up), deciding which image is right when they
// differ.  Gives 0 when the start-up must be refused (both images name the same file, an
// image is in use, or neither replica came up), nonzero otherwise.  The configuration file
// itself is start-up's (main/config.h).
int pair_init(const std::optional<std::string> path[2], replica_pair& p);
