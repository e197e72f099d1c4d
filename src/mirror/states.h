// The service states of the two replicas while mounted and at start-up: taking an image out of
// service (said once, kept for the status), the retry after a back-off (Z5FS_RETRY_SECONDS, 5
// by default, doubling after each failed attempt up to 64 times that), why an image whose
// file could not be opened is out of service, and the disputed set a comparison starts.
// Beneath both start-up (mirror/replica.cc) and the repair while mounted (mirror/mirror.cc).
//
// Results: none but texts and times; failures are states of the entries.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "check/check.h"
#include "mirror/replica.h"

// Takes replica i out of service: err and what failed are said once, and kept for the status.
void take_out_of_service(replica_pair& p, int i, int err, const std::string& what);
// Takes replica i out of service as not answering: a call on its file did not return within the
// bounded wait (what says so).  Said once; nothing is read from its file or its path, which
// are left to the call that hangs.
void take_out_not_answering(replica_pair& p, int i, const std::string& what);
// Replica e's image file could not be opened at start-up (err): it is out of service, with its
// first attempt after the back-off, which opens (or creates) the file at its path afresh.
void mark_unopened(replica_entry& e, int err);
// The folder of an image path when opening it failed with err because that folder does not
// exist ("" otherwise).
[[nodiscard]] std::string image_folder_missing(const std::string& path, int err);
// Why an image whose file could not be opened (err) is out of service, for the status: "its
// folder F does not exist" or "its file cannot be opened or created".
[[nodiscard]] std::string unopened_why(const std::string& path, int err);
// Makes the pair's disputed set from a comparison of image 1 with image 2 (mirror/dispute.h)
// and says once what differs, one line a path.
void dispute_start(replica_pair& p, const compare_report& c);

// The next attempt of e after the back-off, which doubles after each failed one; the path's
// status and its filesystem's free space as they are now, to see them change.
void schedule_retry(replica_entry& e);
// The next attempt of e after the back-off, without a look at its path (an image not
// answering, whose path did not answer either).
void retry_later_unlooked(replica_entry& e);
// The first back-off, in seconds (Z5FS_RETRY_SECONDS, read once).
[[nodiscard]] unsigned retry_base();
// The monotonic clock.
[[nodiscard]] timespec mono_now();
// The free bytes of the filesystem that holds path (0 when unknown).
[[nodiscard]] unsigned long long free_bytes(const std::string& path);
// The configured path's status (zeros when it cannot be read).
[[nodiscard]] struct stat path_status(const std::string& path);
