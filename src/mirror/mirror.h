// Image comparison and repair, at the level of whole image files.
//
// `fix` copies one image file over the other byte for byte; `test` compares the two files by
// length and then by modification time (whole seconds) and overwrites the shorter, then the
// older, one.  Each replica's inode table and block area are shared mappings of its file, so a
// copy shows through the destination's mappings at once; afterwards the destination's block
// store learns the new length.  A replica whose copy failed part-way is taken out of service
// (no operation reaches it) until a later copy onto it succeeds.  A replica that is not up
// takes no part: its file is never read or written.
#pragma once

#include <cstdint>

#include "mirror/replica.h"

// Makes dst a copy of src.  1 when the whole source was copied, 0 after a "[fix] ..." report.
int fix(int dst, int src);
// A function that every whole-image copy calls as it goes, with the bytes copied so far and
// the source's length (the start-up shows progress on a terminal with it); none when null.
using copy_progress_fn = void (*)(uint64_t done, uint64_t total);
void set_copy_progress(copy_progress_fn f);

// The pair-level forms that the dispatch uses: they skip replicas that are not up, keep the
// in-service state and the destination's known length true.
void test(replica_pair& p);
// What every request runs first, getattr included: notices image files changed by anyone but
// this process (their store learns the length afresh; one too short for its inode table goes
// out of service).  `test` runs it too.
void check_only(replica_pair& p);
// Copies replica src's image over replica dst's.  1 on success.  Counted in copies_made()
// unless it is part of the start-up.
int fix_replica(replica_pair& p, int dst, int src, bool counted = true);
// Sets both image files' modification times to one value, so that `test` sees two images
// changed by the same requests as equal.  Replicas not in service are left alone.
void sync_times(replica_pair& p);

// How many whole-image copies requests have caused in this process.
unsigned long copies_made();
