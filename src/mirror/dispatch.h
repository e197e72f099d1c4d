// Mirrored dispatch: the FUSE handlers.  Queries are answered by the first replica in service
// and fall back to the other when it answers -5; changes are made on both and their answers
// compared.  A replica that answered -5 while the other did not is overwritten by the other's
// image.  Handlers run one at a time under one lock held for the whole handler (and, for a
// change answered early, until its image 2 part is done: see below).
#pragma once

#include "mirror/replica.h"
#include "ops/ops.h"

#include <cstddef>
#include <functional>

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 35
#endif
#include <fuse.h>

using replica_op = std::function<int(const replica&)>;

// The paths a request names and what it does to each, for the disputed set (mirror/dispute.h):
// while the pair holds disputes, every request first resolves them in each image in service
// and answers -5 where the set refuses it, or asks only the image it names.  The paths are read
// before the handler returns.
struct request_names {
  const char* path = nullptr;
  request_about what;
  const char* path2 = nullptr;
  request_about what2;
  request_names() = default;
  request_names(const char* p, request_about w, const char* p2 = nullptr, request_about w2 = {})
      : path(p), what(w), path2(p2), what2(w2) {}
};

// Every handler first runs before_request (mirror/mirror.h).  After each operation on a
// replica, the block store's file_errno tells whether that image's file failed; the decision
// (mirror/decision.h) gives the answer, the repair and the replicas to take out of service.
//
// First-answer pattern: the first replica in service answers; the other is asked only when
// that answer is -5 or the first's file failed.  touches(answer) tells whether that answer sets
// an access time on path; when that changed the time, the other replica then records the same
// time, so that both images stay byte for byte alike, and both raise their generations.
int dispatch_first(const char* path, const replica_op& op,
                   const std::function<bool(int)>& touches, request_about what = {});
// touches may be empty: a query that never sets an access time.  Such a query asked while a
// change waits for its image 2 part (below) is answered by image 1 inside that change.
// Both-replicas pattern: every replica in service carries out the change; each that carried it
// out raises its generation, image 1 first.
int dispatch_both(replica_op op, const request_names& names = {});
// A flush on both replicas at the same time (it touches nothing but its replica): answered as
// the both-replicas pattern answers, but no generation is raised, since no content changed.
int dispatch_flush(const replica_op& op);

// Answering early.  When image 1 carried a change out cleanly (its file did not fail, it did
// not answer -5), the decision gives image 1's answer whatever image 2 does.  With answering
// early on, dispatch_both then answers at once and leaves image 2's run, the decision and what
// follows (a replica out of service, a copy) for dispatch_finish, which the serving loop runs
// right after the answer went to the kernel and before it reads the next request; an access
// time that a query mirrors onto image 2 waits for it likewise.  The handlers' lock and the
// request's context are kept until then, so nothing else reaches the images in between, and
// every handler, and the loop at its end, finishes what waits first: image 2 carries every
// change out before the next request, while the caller already goes on.  A process killed in
// between leaves image 1 one change further, which start-up copies over image 2 (the higher
// generation).  An op given to dispatch_both must then hold its own copies of what it reads.
// Off by default (the tests call the patterns directly); dispatch_serve turns it on.
void dispatch_answer_early(bool on);
// Runs what the last request left for after its answer, if anything.
void dispatch_finish();
// Whether len bytes at p stay as they are until dispatch_finish: always with answering early
// off; with it on, when they lie in the loop's receive buffer.
bool dispatch_buffer_lasts(const void* p, size_t len);
// The serving loop over f's session (libfuse 3's high-level interface), running
// dispatch_finish after each request; answers early while it runs.  0 when the filesystem was
// unmounted or told to exit, -1 on a failure to read a request.
//
// What is libfuse's and what is z5fs's, for one request: fuse_session_receive_buf reads it
// from /dev/fuse into the loop's buffer (libfuse's, reused from request to request);
// fuse_session_process_buf decodes it, resolves the path, calls the handler below and sends
// its answer to the kernel (fuse_reply_* inside it), all before it returns.  libfuse's part
// ends there.  Then the loop runs dispatch_finish (image 2's part of the change just answered),
// and only then reads the next request.  A handler never waits for the kernel's next request,
// and the kernel has the answer before image 2's part starts.
int dispatch_serve(fuse* f);

// The operations table (libfuse 3's fuse_operations) over the process-wide replica pair.  From
// this call on, handlers take the caller's identity from the FUSE request context; renames
// follow the given rules.  settings.conn: the kernel connection's options from the command line
// (fuse_parse_conn_info_opts), applied in init on top of z5fs's own; it must last until the
// loop ends.
//
// init sets, on the connection: writes and reads of at most 128 KiB (libfuse 2's size:
// max_write, hence max_pages); off, as libfuse 2 had them: ATOMIC_O_TRUNC (open does not
// truncate: the kernel sends a truncate), HANDLE_KILLPRIV (the kernel clears set-user-ID bits
// on write itself), AUTO_INVAL_DATA (kept pages are z5fs's own decision at each open),
// READDIRPLUS, PARALLEL_DIROPS, ASYNC_DIO and SPLICE_READ (writes come in the loop's buffer).
// On the library (fuse_config): use_ino and readdir_ino, which libfuse 3 takes from nowhere
// else, and the settings below.  The timeouts (entry_timeout=1, attr_timeout=1) come from the -o
// list, so that a user's options apply on top of z5fs's (src/main/main.cc); what makes a
// cached answer stale is told to the kernel (mirror/notify.h).  A rename with flags
// (RENAME_NOREPLACE, RENAME_EXCHANGE) answers ENOSYS: the kernel then answers EINVAL for every
// later one without asking, as it did under libfuse 2, which never knew the request; callers
// (mv) fall back to a plain rename.
// settings: what of libfuse 2's command line libfuse 3 takes from init's fuse_config alone.
// init always sets use_ino and readdir_ino there.
struct fuse_settings {
  fuse_conn_info_opts* conn = nullptr;  // the kernel connection's options, or none
  bool hard_remove = false;
  bool direct_io = false;
  bool intr = false;
  int intr_signal = 0;  // 0: libfuse's own
};
fuse_operations dispatch_operations(rename_rules renames = rename_rules::no_replace,
                                    const fuse_settings& settings = {});
