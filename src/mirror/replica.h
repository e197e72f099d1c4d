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

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "block/block.h"
#include "block/header.h"
#include "block/large_store.h"
#include "inode/inode.h"
#include "check/check.h"
#include "mirror/decision.h"
#include "mirror/dispute.h"
#include "ops/ops.h"

// What the current request may assume about a replica's file, from before_request's look at it
// (mirror/mirror.h), for the frame of the request's operation on it (ops/ops.h): taken by the
// first operation, and good only while the store's generation is the one it was taken in (a
// file rewritten behind the store moves it: block_refresh).
struct request_look {
  std::optional<struct stat> status;  // the status read for this request
  bool unchanged = false;             // a lease vouches for the status last read
  uint64_t store_serial = 0;          // the store (block_store::serial) and its generation
  uint64_t store_generation = 0;
};

// Aligned to cache lines, and its request's look and file status on lines of their own: the two
// images are worked on by two threads (image 2's worker: mirror/dispatch.h), which then share
// no line.
struct alignas(64) replica_entry {
  std::string path;  // the configured path: a retry opens it again
  int fd = -1;
  std::unique_ptr<inode_table> inodes;
  std::unique_ptr<block_handle> blocks;
  // An image of the large format (version 3): its store.  blocks then holds a store that maps
  // nothing and keeps only what the mirror notes about the file (file_errno, the raise and the
  // mark asked for, unflushed), and inodes a table that is never read.
  std::unique_ptr<large_store> large;
  replica_state state = replica_state::not_up;
  bool fresh = false;    // its root directory was made at this start-up
  bool damaged = false;  // found damaged (both images were): serves, but is never copied from
  alignas(64) struct stat seen {};  // the image file's status when this process last left it
  request_look look;     // this request's look at the file (before_request)
  // Whether the image's own worker has it (mirror/dispatch.h): the status then shows the
  // generation its steps last wrote instead of reading the header.  Set by the serving thread
  // under the handlers' lock; the generation by the worker.
  bool on_worker = false;
  bool hung = false;  // out of service as not answering (take_out_not_answering)
  std::atomic<int64_t> known_generation{-1};
  // The lease on the image file (mirror/lease.h), guarded by lease_guard.
  mutable std::mutex lease_guard;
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
  replica view() { return replica{blocks.get(), inodes.get(), large.get()}; }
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
  // What differs between the images where nothing was copied (mirror/dispute.h): every
  // request asks it while it is not empty.
  dispute_set disputes;
};

// The process-wide pair the dispatch works on.
replica_pair& replicas();
// Whether the pair is of the large format: an image of it is up with a large store.  Asked once
// the pair was brought up; both images are always of one format, and a copy keeps it.
bool pair_is_large(const replica_pair& p);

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
  bool large = false;     // with_header: of the large format, its super block sound
  bool clean = false;     // large: its super block's clean mark is set
  std::string large_why;  // not_image: a large format header whose super block is refused
};
[[nodiscard]] image_look look_at_image(int fd);

// One image file as start-up holds it before reading it.
struct start_file {
  int fd = -1;           // open for reading at least; -1 when missing or not opened
  bool missing = false;  // the file did not exist: start-up makes it, empty (fd names the file
                         // made, or is -1 where nothing is made)
  int open_err = 0;      // why it could not be opened, when neither open nor missing
};

// What start-up does with two image files, decided from their status and bytes alone (fstat
// and pread: nothing is written, so the checker on its read-only descriptors asks the same).
// The rule, in order:
//   - both name one file: the start-up is refused;
//   - a file that is no image (look_at_image) or of a newer format is refused, and so is the
//     second image when both have headers of different identities;
//   - a garbled header over a sound tree is written anew, with a new identity and generation
//     0, when both headers are garbled over trees alike but for block 0 (then nothing is
//     copied) or when the image fills a new one;
//   - a missing or empty file is made an image, filled from the other when the other is there
//     (two new ones: the first is made, the second filled from it);
//   - two images that differ: choose_image, on each one's header, generation, length and time,
//     its mark, and on whether it is damaged (check_damaged, or a garbled header; for a marked
//     image, damage check_repair does not mend: check_mendable, both with after_cut_change,
//     so that the sizes its change did not write count as mended), decides; where that turns on
//     the trees (choice_needs_trees), they are compared (compare_images), and what differs is
//     what a start that copies nothing disputes (mirror/dispute.h);
//   - after an unclean stop (a header's mark is set: block/header.h) an image is mended in
//     place (check_repair) and its mark cleared before anything is copied: a marked image with
//     no image beside it (the other refused, not opened, or new: it is filled afterwards), both
//     when they are alike, and otherwise the winner that choose_image names (which is then
//     copied over the other, so that both end alike and clean).
struct start_plan {
  bool same_file = false;
  image_look look[2];
  struct stat seen[2] {};          // each file's status when looked at
  std::string refusal[2];          // a refused file: what it is ("is not a z5fs image")
  std::string todo[2];             //   and what to do about it
  bool missing[2] = {false, false};
  int open_err[2] = {0, 0};         // a file that could not be opened: why, when known
  bool usable[2] = {false, false};  // there (or to be made) and not refused
  bool empty[2] = {false, false};   // usable and to be made an image
  bool differ = false;              // two usable images, neither new, whose bytes differ
  image_facts facts[2];             // when they differ: what choose_image was given
  image_choice choice;              //   and what it chose
  // When the choice turned on the trees (choice_needs_trees): their comparison, its texts
  // naming "the first image" and "the second image".
  std::optional<compare_report> compared;
  bool mend[2] = {false, false};    // a garbled header over a sound tree, to be written anew
  bool marked[2] = {false, false};  // a usable image whose header's mark is set
  bool repair[2] = {false, false};  // to be mended in place (check_repair), its mark cleared,
                                    // before anything is copied
  uint32_t specials[2] = {0, 0};    // special files in a tree checked for that
};
// checked: reports of check_image on the two files already at hand (the checker's), or null
// for each file to be checked here when the images differ (start-up's); compared likewise, a
// comparison of the two at hand.
[[nodiscard]] start_plan plan_start(const start_file f[2], const check_report* const checked[2] = nullptr,
                      const compare_report* compared = nullptr);
// What a start-up on the plan does, in one phrase: "copy the first image over the second (both
// have generation 2: the first image wins)", "copy nothing (the images are alike)", "run on
// the first image alone (the second image is not a z5fs image: it is left as it is)", ...
[[nodiscard]] std::string start_plan_text(const start_plan& p);

// What start-up says when both keys name one file.
constexpr const char* same_file_message =
    "file1 and file2 name the same image file: a mirror needs two distinct files";

// Opens one image file and brings it up into e (no look at what it is: tests).  Gives 1 when
// the replica is up, 0 when not.
[[nodiscard]] int replica_open(const char* path, replica_entry& e);
// Runs the bring-up stages on e's open descriptor.  1 when up (in service).
[[nodiscard]] int replica_bring_up(replica_entry& e);

// Brings up both replicas into the pair from the image files the configuration named (a key
// no line gave has no path: its replica is not up), deciding which image is right when they
// differ.  Gives 0 when the start-up must be refused (both images name the same file, an
// image is in use, or neither replica came up), nonzero otherwise.  The configuration file
// itself is start-up's (main/config.h).
// Where the configuration gave each image's path, for the messages that concern an image: the
// configuration file as named and the line of each key (0: no line gave it).
struct image_origin {
  std::string config;
  int line[2] = {0, 0};
};
[[nodiscard]] int pair_init(const std::optional<std::string> path[2], replica_pair& p,
              const image_origin* origin = nullptr);
