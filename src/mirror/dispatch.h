// Mirrored dispatch: the two patterns every request runs by.  Queries are answered by the first replica in service
// and fall back to the other when it answers -5; changes are made on both and their answers
// compared.  A replica that answered -5 while the other did not is overwritten by the other's
// image.  Handlers run one at a time under one lock held for the whole handler (and, for a
// change answered early, until its image 2 part is done: see below).
#pragma once

#include "mirror/replica.h"
#include "ops/ops.h"

#include <sys/types.h>

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// One request's operation on one replica.  A change answered early (below) runs on image 2
// after its handler returned: its operation must then own what it reads.  The FUSE front
// builds every change it hands here as an owned_change (fuse/change.h), which owns its
// arguments by its type; the tests hand lambdas whose captures outlive dispatch_finish.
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
struct dispatch_state;
[[nodiscard]] int dispatch_first(dispatch_state& d, const char* path, const replica_op& op,
                   const std::function<bool(int)>& touches, request_about what = {});
// touches may be empty: a query that never sets an access time.  Such a query asked while a
// change waits for its image 2 part (below) is answered by image 1 inside that change.
// Both-replicas pattern: every replica in service carries out the change; each that carried it
// out raises its generation, image 1 first.
int dispatch_both(dispatch_state& d, replica_op op, const request_names& names = {});
// A flush on both replicas at the same time (it touches nothing but its replica): answered as
// the both-replicas pattern answers, but no generation is raised, since no content changed.
[[nodiscard]] int dispatch_flush(dispatch_state& d, const replica_op& op);
// An fsync: answered at once when nothing was written to either image since its last flush,
// otherwise both image files are flushed at once (dispatch_flush).
[[nodiscard]] int dispatch_fsync(dispatch_state& d);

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
// generation).  Off by default (the tests call the patterns directly); the serving loop turns
// it on (fuse/serve.h).

// What a request left for after its answer: image 2's part of a change, or the access time a
// query mirrors onto the other image.  It holds the handlers' lock until dispatch_finish.
struct pending_change {
  std::unique_lock<std::timed_mutex> lock;
  enum class part { change, atime } what = part::change;
  // change: its operation (owning what it reads), how image 1 ran it and whether each image's
  // generation was raised in its operation's last write.
  replica_op op;
  std::array<replica_run, 2> run{};
  std::array<bool, 2> raised{false, false};
  // atime: the image that records the access time and the path it names.
  int replica = 1;
  std::string path;
};

// The identity of the caller of the request being served, for new inodes; none: this process.
struct request_caller {
  uid_t uid;
  gid_t gid;
};
using caller_fn = std::optional<request_caller> (*)();

// The dispatch's state between requests, owned by the serving loop (fuse/serve.h) or a test.
// Single-threaded rule: only the serving thread runs the patterns and touches answer_early and
// waiting; that is why dispatch_first may look at waiting before it takes the lock.  Other
// threads (the lease watcher, the status server, the status signal's thread) take the lock
// alone, to look at the pair between requests, and never touch waiting.
struct dispatch_state {
  // Held for the whole of every handler, and by a waiting change until dispatch_finish:
  // handlers, and the comparisons and copies inside them, never overlap.
  std::timed_mutex lock;
  bool answer_early = false;
  std::optional<pending_change> waiting;
  // Where the request's caller comes from (the FUSE request's context); null: this process.
  caller_fn caller = nullptr;
};

void dispatch_answer_early(dispatch_state& d, bool on);
// Runs what the last request left for after its answer, if anything.
void dispatch_finish(dispatch_state& d);
