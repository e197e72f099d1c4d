// Image comparison and repair, at the level of whole image files, and the replicas' states
// while mounted.
//
// `fix` copies one image file over another byte for byte, block 0 (the header) last, so that a
// copy cut short never carries the source's identity and generation.  A repair while mounted
// opens the destination's configured path afresh (a deleted image, or a network mount that
// came back, is picked up), copies and brings it up again; the state that the upper layers kept
// about it is dropped.
//
// Before every request, `before_request` notices what happened to the image files behind the
// requests (without reading a file's status while z5fs holds a lease on it: mirror/lease.h): a
// file whose status cannot be read (a lost network mount) or whose link count is 0 (deleted)
// goes out of service; a file changed by another program is learned afresh and, when
// both images are in service and now differ, the one that only z5fs wrote wins over the one
// another program changed, whatever their generations; when both were changed, choose_image
// decides as at start-up (and, unsure, copies nothing and disputes what differs).  An image out
// of service is copied from the other after a back-off (Z5FS_RETRY_SECONDS, 5 by default,
// doubling after each failed attempt up to 64 times that), or as soon as its configured path
// or its filesystem's free space changed (looked at no more than once a second), never per
// request.  A replica that is not up or refused takes no part: its file is never read or
// written.
//
// Results in the mirror wing (mirror/*.h): what carries a step out gives int 1 when done and 0
// when not (`fix`, `repair`, `replica_open`, `replica_bring_up`; `pair_init` 0 for a refused
// start), with errno or the replica's state telling why; a question gives a bool; the
// dispatch's patterns give the request's answer (0 or a count, or a negated errno, as the
// operations do: ops/ops.h).  Nothing is thrown out of the wing.
//
// State that lasts for the process, and why each stays where it is:
//   - the replica pair (replicas(), mirror/replica.h): the one record of both images, written
//     by start-up and read by every request; the FUSE front reaches it through the patterns;
//   - start-up's copy progress function (mirror/copy.cc): set and cleared by start-up alone;
//   - the report's log target and kept events (mirror/report.cc), the status socket's
//     listener and last state (mirror/status_server.cc), the offered mount point
//     (mirror/serving.cc), the lease lock and watcher flag (mirror/lease.cc), the kept-pages
//     records (mirror/kept_pages.cc): each is shared with a thread of its own (the status
//     server, the lease watcher, the serving offer) that lives as long as the process, under
//     its own lock or written before that thread starts;
//   - the retry base read once from Z5FS_RETRY_SECONDS (mirror/states.cc).
// The dispatch's own state (the handlers' lock, answering early, the waiting change) is no
// global: it lives in the serving object (fuse/serve.h) and is handed to every pattern.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mirror/copy.h"
#include "mirror/replica.h"
#include "mirror/states.h"

// At a clean unmount: when both images are of the large format, in service, not disputed, and
// their headers say the same generation with no change cut short, each gets the clean mark in
// its super block (block/large_store.h) and is flushed, so that the next start-up takes them
// as alike after reading their first blocks.  Gives whether it marked them.
[[nodiscard]] bool mark_clean_pair(replica_pair& p);

// What every request runs first (see above).  own: the images this call may touch (null: both);
// an image that is not its own is left to whoever has it (its worker: mirror/dispatch.h).  When
// a comparison needs it, take(i) is asked to hand it over (true: done); otherwise neither the
// comparison nor a retry that needs both images is made.  look(i, out), when given, makes the
// look at image i's file (look_file) for it, and gives false when that did not answer (the image
// is then out of service).
struct file_look;
void before_request(replica_pair& p, const bool own[2] = nullptr,
                    const std::function<bool(int)>& take = {},
                    const std::function<bool(int, file_look&)>& look = {});
// before_request's last step alone: an image out of service whose retry is due is copied from
// the other (both must be own; null: both are).  hung_only: only an image out of service as
// not answering, whose retry the thread between requests makes after a bounded look at its
// path (mirror/dispatch.h); otherwise only the others.
void retry_when_due(replica_pair& p, const bool own[2] = nullptr, bool hung_only = false);
// Whether image i is out of service with its back-off over and the other image to copy from.
[[nodiscard]] bool retry_is_due(replica_pair& p, int i);
// The two halves of before_request's look at image i (in service): look_file reads the file's
// status (or asks the lease) and learns another program's change, touching nothing but e, its
// file and its stores, so that the image's own worker may run it; apply_file_look then takes
// the image out of service when the look says so, and gives whether another program changed
// the file (settle_running then compares the images).
struct file_look {
  enum class found { as_before, changed, status_failed, deleted, cut } what = found::as_before;
  int err = 0;
};
[[nodiscard]] file_look look_file(replica_entry& e, int i);
bool apply_file_look(replica_pair& p, int i, const file_look& l);
// Both images in service, changed[i]: image i was changed behind the requests: the image that
// only z5fs wrote wins over the other, or both are compared as at start-up.  Images of the
// seed's formats are compared first (an image whose bytes did not change is not copied); in
// the large format, where a comparison under the handlers' lock may read terabytes, one image
// changed alone is copied over at once, without comparing.
void settle_running(replica_pair& p, const bool changed[2]);
// After a request wrote to replica i: its file's status is noted as this process's own.
void note_written(replica_pair& p, int i);
// The same for an entry in service, without looking at the pair (its worker runs it).
void note_written_entry(replica_entry& e);
// Overwrites replica dst's image with replica src's (in service and not damaged), counted in
// p.copies.  1 when dst is back in service; otherwise it is out of service, with the next
// attempt after the back-off.
[[nodiscard]] int repair(replica_pair& p, int dst, int src);
// Raises replica i's generation after a change it carried out; a failure of its file takes it
// out of service when the other is in service.
void raise_generation(replica_pair& p, int i);
// Takes back a raise made for a change that replica i then did not carry out as the pair did.
void lower_generation(replica_pair& p, int i);


// The pair's state, one line per image: the path, its state and, when it does not serve, why
// (what failed and the error), the generation, the copies onto it tried and made, the last and
// the next attempt.
[[nodiscard]] std::string status_text(replica_pair& p);

// How many whole-image copies requests have caused in this process.
[[nodiscard]] unsigned long copies_made();
