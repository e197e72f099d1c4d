// The mirror's decisions as pure functions: what a request answers and what becomes of each
// replica, and which of two differing images is right.  Nothing here touches a file.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// A replica's state.  not_up: its bring-up failed (or its key named nothing); it takes no part.
// in_service: requests reach it.  out_of_service: it is up but no request reaches it until a
// copy from the other image brings it back.  refused: its file is no image of this filesystem
// (another filesystem's, none at all, or a newer format): it is never read or written again.
enum class replica_state { not_up, in_service, out_of_service, refused };

// One replica's part in a request.
struct replica_run {
  replica_state state = replica_state::not_up;
  bool damaged = false;  // known damaged: never copied from
  bool ran = false;      // the operation ran on it
  int answer = 0;        // its answer, when it ran
  int file_errno = 0;    // the errno of its image file's failure during the request, 0 none
};

struct dispatch_decision {
  int answer = 0;
  int repair = -1;      // the replica to overwrite with the other's image now, -1 none
  bool take_out[2] = {false, false};  // replicas that go out of service
  bool operator==(const dispatch_decision&) const = default;
};

// Both-replicas pattern: the operation ran on every replica in service.  Rules:
//   - exactly one image's file failed: it goes out of service; the other's answer is given;
//   - both files failed: both stay in service; their answer when they agree, else -EIO;
//   - equal answers: that answer;
//   - one answered -EIO: the other's answer, and the -EIO one is overwritten by the other
//     unless the other is damaged;
//   - two other answers: image 1's stands; image 2 goes out of service and is overwritten by
//     image 1 unless image 1 is damaged.
// With one replica in service, its answer is given whatever happened (nothing can take over).
[[nodiscard]] dispatch_decision decide_both(const replica_run r[2]);

// First-answer pattern: `first` is the replica asked first; the other ran only when it is in
// service and the first answered -EIO or its file failed.  Rules:
//   - the first's file failed: it goes out of service (when the other is in service) and the
//     other's answer is given;
//   - the first answered -EIO and the other did not: the other's answer, and the first is
//     overwritten by the other unless the other is damaged;
//   - otherwise the first's answer.
[[nodiscard]] dispatch_decision decide_first(const replica_run r[2], int first);
// Whether the first-answer pattern asks the other replica after the first's answer.
bool ask_other(const replica_run r[2], int first);

// What the comparison of two differing images knows of each.
struct image_facts {
  bool header = false;   // a valid header (of the pair's identity)
  uint64_t generation = 0;
  // content that cannot be read, or a garbled header; for a marked image, damage beyond what
  // a change cut short leaves (what check_repair cannot mend)
  bool damaged = false;
  int64_t length = 0;    // headerless images only: as found before bring-up
  time_t mtime = 0;
  bool marked = false;        // its header's mark is set: its part of a change was cut short
  uint64_t marked_from = 0;   //   from this generation (block/header.h)
};

struct image_choice {
  int overwrite = -1;         // the image that loses, -1: none is copied
  bool both_damaged = false;
  bool unsure = false;        // no rule tells which is right: none is copied
  std::string why;
  // The image mended in place (check_repair) before anything is copied, its mark cleared: the
  // winner, whenever either image is marked (an unclean stop); -1 none.
  int mend = -1;
};

// Of two images of one filesystem that differ: a damaged one loses to one that is not; then
// one without a header loses to one with; then the higher generation wins.  At equal
// generations (both sound, both with headers, neither marked) nothing tells which of two
// differing bytes is right: when the trees differ (trees_differ: what the comparison of the two
// trees found) none is copied (unsure); when they hold the same tree (only times or
// unreachable bytes differ) image 1 wins.  Two headerless images: the shorter, then the older,
// loses, and image 2 at equal lengths and times.  Two damaged images: none is copied.
//
// Marked images (a change cut short in that image, from generation G; every change reaches
// image 1 first and is answered after image 1's part): after the damage and header rules, and
// in place of the generations' rule, when either image is marked:
//   - a marked image beside a clear one at G or above loses: the clear one holds every change
//     the marked one completed, and the change cut short was never acknowledged (it was cut in
//     image 1's part, before the answer, or in image 2's after image 1 had it whole);
//   - a marked image beside a clear one below G wins: the clear one was out of service while
//     the marked one went on, so the marked one holds every acknowledged change;
//   - both marked: the higher G wins (the image that went on while the other was out of
//     service: every change it completed was counted), image 1 at equal G (every change
//     reaches image 1 first);
// and whenever either image is marked the winner is mended in place first (mend), so that what
// the kill left (leaked blocks, a half-done rename) is freed on both images alike once the
// winner is copied.
[[nodiscard]] image_choice choose_image(const image_facts f[2], bool trees_differ = false);
// Whether choose_image's choice on these facts turns on whether the trees differ (both sound
// with headers at one generation, neither marked), or whether the trees are compared for what
// each serves (both damaged): the caller then compares them.
bool choice_needs_trees(const image_facts f[2]);
