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

// First-answer pattern: runs `test` first when run_test (else only the check for images
// changed behind the mappings); the first replica in service answers; the other is asked only
// when it answers -5, and then repairs it by a whole-image copy.  touches(answer) tells whether
// that answer sets an access time on path; when that changed the time, the other replica then
// records the same time, so that both images stay byte for byte alike.
int dispatch_first(bool run_test, const char* path, const replica_op& op,
                   const std::function<bool(int)>& touches);
// Both-replicas pattern: `test`, then both replicas in service carry out the change; equal
// answers are given; when exactly one answered -5 the other's image is copied over it and the
// other's answer given; two different answers otherwise give -5.  With concurrent, the two
// replicas carry it out at the same time: only for an op that touches nothing but its replica.
int dispatch_both(const replica_op& op, bool concurrent = false);

// The interface-level-26 operations table over the process-wide replica pair.  From this call
// on, handlers take the caller's identity from the FUSE request context; renames follow the
// given rules.
fuse_operations dispatch_operations(rename_rules renames = rename_rules::no_replace);
