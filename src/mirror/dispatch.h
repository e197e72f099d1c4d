// Mirrored dispatch: the FUSE handlers.  Queries are answered by the first replica in service
// and fall back to the other when it answers -5; changes are made on both and their answers
// compared.  A replica that answered -5 while the other did not is overwritten by the other's
// image.  Handlers run one at a time under one lock held for the whole handler.
#pragma once

#include "mirror/replica.h"
#include "ops/ops.h"

#include <functional>

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 26
#endif
#include <fuse.h>

using replica_op = std::function<int(const replica&)>;

// Every handler first runs before_request (mirror/mirror.h).  After each operation on a
// replica, the block store's file_errno tells whether that image's file failed; the decision
// (mirror/decision.h) gives the answer, the repair and the replicas to take out of service.
//
// First-answer pattern: the first replica in service answers; the other is asked only when
// that answer is -5 or the first's file failed.  touches(answer) tells whether that answer sets
// an access time on path; when that changed the time, the other replica then records the same
// time, so that both images stay byte for byte alike, and both raise their generations.
int dispatch_first(const char* path, const replica_op& op,
                   const std::function<bool(int)>& touches);
// Both-replicas pattern: every replica in service carries out the change; each that carried it
// out raises its generation, image 1 first.
int dispatch_both(const replica_op& op);
// A flush on both replicas at the same time (it touches nothing but its replica): answered as
// the both-replicas pattern answers, but no generation is raised, since no content changed.
int dispatch_flush(const replica_op& op);

// The interface-level-26 operations table over the process-wide replica pair.  From this call
// on, handlers take the caller's identity from the FUSE request context; renames follow the
// given rules.
fuse_operations dispatch_operations(rename_rules renames = rename_rules::no_replace);
