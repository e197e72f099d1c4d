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
#pragma once

#include <cstdint>
#include <string>

#include "mirror/replica.h"

// Makes dst a copy of src.  1 when the whole source was copied, 0 after a "[fix] ..." report
// (errno then tells why).
int fix(int dst, int src);
// At a clean unmount: when both images are of the large format, in service, not disputed, and
// their headers say the same generation with no change cut short, each gets the clean mark in
// its super block (block/large_store.h) and is flushed, so that the next start-up takes them
// as alike after reading their first blocks.  Gives whether it marked them.
bool mark_clean_pair(replica_pair& p);
// A function that every whole-image copy calls as it goes, with the bytes copied so far and
// the source's length (the start-up shows progress on a terminal with it); none when null.
using copy_progress_fn = void (*)(uint64_t done, uint64_t total);
void set_copy_progress(copy_progress_fn f);

// What every request runs first (see above).
void before_request(replica_pair& p);
// After a request wrote to replica i: its file's status is noted as this process's own.
void note_written(replica_pair& p, int i);
// Takes replica i out of service: err and what failed are said once, and kept for the status.
void take_out_of_service(replica_pair& p, int i, int err, const std::string& what);
// Replica e's image file could not be opened at start-up (err): it is out of service, with its
// first attempt after the back-off, which opens (or creates) the file at its path afresh.
void mark_unopened(replica_entry& e, int err);
// The folder of an image path when opening it failed with err because that folder does not
// exist ("" otherwise).
std::string image_folder_missing(const std::string& path, int err);
// Why an image whose file could not be opened (err) is out of service, for the status: "its
// folder F does not exist" or "its file cannot be opened or created".
std::string unopened_why(const std::string& path, int err);
// Overwrites replica dst's image with replica src's (in service and not damaged), counted in
// p.copies.  1 when dst is back in service; otherwise it is out of service, with the next
// attempt after the back-off.
int repair(replica_pair& p, int dst, int src);
// Raises replica i's generation after a change it carried out; a failure of its file takes it
// out of service when the other is in service.
void raise_generation(replica_pair& p, int i);
// Takes back a raise made for a change that replica i then did not carry out as the pair did.
void lower_generation(replica_pair& p, int i);

// A comparison of the files named a and b made to name them "the first image" and "the second
// image" in its texts.
void compare_name_images(compare_report& c, const std::string& a, const std::string& b);
// Makes the pair's disputed set from a comparison of image 1 with image 2 (mirror/dispute.h)
// and says once what differs, one line a path.
void dispute_start(replica_pair& p, const compare_report& c);

// The pair's state, one line per image: the path, its state and, when it does not serve, why
// (what failed and the error), the generation, the copies onto it tried and made, the last and
// the next attempt.
std::string status_text(replica_pair& p);

// How many whole-image copies requests have caused in this process.
unsigned long copies_made();
