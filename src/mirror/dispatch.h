// Mirrored dispatch: the two patterns every request runs by.  Queries are answered by the first replica in service
// and fall back to the other when it answers -5; changes are made on both and their answers
// compared.  A replica that answered -5 while the other did not is overwritten by the other's
// image.  Handlers run one at a time under one lock held for the whole handler; image 2's part
// of a change may run on a worker of its own after the answer, and image 1's calls on a runner
// of its own while the handler waits for them (see below).
#pragma once

#include "mirror/ordered_worker.h"
#include "mirror/quick_runner.h"
#include "mirror/replica.h"
#include "ops/ops.h"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// One request's operation on one replica.  A change answered early (below) runs on image 2's
// worker after its handler returned: its operation must then own what it reads.  The FUSE
// front builds every change it hands here as an owned_change (fuse/change.h), which owns its
// arguments by its type; the tests hand lambdas whose captures outlive dispatch_settle.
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
// A query's operation as image 1's runner (below) carries it out: op writes what it answers into
// an out of its own that nothing else reads or frees, and take(answer) copies that out into the
// handler's buffers, on the serving thread, when image 1's answer is the one given.
struct query_hands {
  replica_op op;
  std::function<void(int)> take;
};
using owned_query = std::function<query_hands()>;  // a fresh out for each run
struct dispatch_state;
// owned: the query as image 1's runner carries it out; without it (the tests) image 1 is
// asked on the calling thread.  op itself is run on the calling thread alone.
[[nodiscard]] int dispatch_first(dispatch_state& d, const char* path, const replica_op& op,
                   const std::function<bool(int)>& touches, request_about what = {},
                   const owned_query& owned = {});
// touches may be empty: a query that never sets an access time.
// Both-replicas pattern: every replica in service carries out the change; each that carried it
// out raises its generation, image 1 first.  bytes: what the operation holds (a write's data),
// counted against image 2's queue.
int dispatch_both(dispatch_state& d, replica_op op, const request_names& names = {},
                  size_t bytes = 0);
// A flush on both replicas at the same time (it touches nothing but its replica): answered as
// the both-replicas pattern answers, but no generation is raised, since no content changed.
[[nodiscard]] int dispatch_flush(dispatch_state& d, const replica_op& op);
// An fsync: answered at once when nothing was written to either image since its last flush,
// otherwise both image files are flushed at once (dispatch_flush).
[[nodiscard]] int dispatch_fsync(dispatch_state& d);

// Image 2 on a worker of its own (answering early).  Off by default (the tests call the
// patterns directly, and both images are then worked on by the calling thread); the serving
// loop turns it on (fuse/serve.h).  While it is on and both images are in service:
//   - a change runs on image 1 on the serving thread; when image 1 carried it out cleanly (its
//     file did not fail, it did not answer -5) the decision gives image 1's answer whatever
//     image 2 does, so it is answered at once, with image 1's generation raised in the change's
//     own last write.  Image 2's part is a step queued on image 2's ordered worker
//     (mirror/ordered_worker.h): the step owns its operation and what it reads (a write's
//     bytes are copied into it: fuse/change.h) and the request's context (its clock reading and
//     caller, ops_use_context).  It looks at image 2's file as before_request would, runs the
//     operation with its raise, and settles the raise (made, or taken back); the decision and
//     what follows it (image 2 out of service, a copy of image 1 over it) are taken in by the
//     serving thread (dispatch_finish, and the start of every pattern), since they touch both
//     images.  A change image 1 did not carry out cleanly waits for image 2 (a drain, below),
//     whose answer then decides, as without the worker.
//   - a query is answered by image 1 and never waits for image 2's steps; one that falls back
//     to image 2 (image 1 answered -5 or failed) first waits until image 2's queue is empty,
//     then asks image 2 on the serving thread.  An access time a query set is mirrored onto
//     image 2 as a step of its own.
//   - fsync and fsyncdir wait until image 2 has carried out every step queued before them,
//     then flush image 1 on the serving thread while image 2's flush runs as a step.
// The guarantees, and how each holds:
//   - image 2 holds the changes in request order: one worker runs its steps one at a time in
//     the order the serving thread queued them, which is the order it read the requests.  A
//     step whose outcome differs from image 1's (an answer, a failure of its file, a look that
//     finds the file gone) marks the queue diverged, and every later step does nothing: image
//     2 goes out of service or is overwritten by image 1, which holds every change.
//   - fsync and fsyncdir answer only once both images hold everything before them: they drain
//     image 2's queue first; or once image 2 is out of service (the drain stuck, below), which
//     the answer then reflects as without the worker (image 1's flush answers).
//   - a kill -9 loses no acknowledged change: a change is answered only after image 1 carried
//     it out with its generation raised; image 2 may be any number of queued changes behind
//     (and marked, when the kill cut a step short), and start-up copies image 1 over it (the
//     higher generation, or the marked image beside a clear one at its mark's generation or
//     above).
//   - no two requests on one image at once: image 1 is touched only by the serving thread, or
//     by its runner (below) while the serving thread waits for that call, and by neither while
//     a call of an abandoned runner may still run on it; image 2, while it is in service with both, only by its worker, and otherwise by the
//     serving thread only after a drain answered done (nothing queued, nothing running), or
//     never while a step of an abandoned worker may still run on it (below).  Other threads
//     (the status, the lease watcher) read nothing of image 2's file while it is on its worker.
//   - the queue is bounded by the steps it holds (the running one included) and by the bytes
//     they hold (a write's data): dispatch_state::limits.  A change that finds it full waits
//     for room; it is never dropped.
// The bounded wait (image_wait, -o image_wait=SECONDS, 2 s by default): every wait of the
// serving thread for image 2 (for room in the queue, for a drain) ends once the step running
// has run that long, and so does a request (or a look of the thread between requests) that
// finds a step running that long.  Image 2 then
// goes out of service as "not answering", said once with its path: the worker is abandoned
// (its queued steps dropped; the step that hangs is left to its thread, never cancelled), and
// requests go on at image 1's speed.  The image's descriptor and stores stay as they are for
// that step: nothing reads, closes or reuses them, and the retry waits until that step has
// returned.  The retry is the thread between requests' (dispatch_state::idle): it looks at the
// path first on a helper thread of its own, without the handlers' lock and bounded by the same
// wait (an open, its status, block 0, the close), so that a path that still hangs holds up no
// request (the look is then left to its helper, and the next one waits until it returned, after
// the back-off); once the look answered, it copies image 1 over image 2 under the lock, as any
// retry does (that copy, and the look at image 2's file when a query falls back to it, are not
// bounded), and a new worker takes it.  A process killed meanwhile leaves image 1 ahead, as
// above.
// Where image 2's worker runs: while what its queue holds is small (less than 64 KiB of data),
// on the CPU the serving thread ran its last request on, and moved there again when the serving
// thread is seen on another one when it wakes the worker (dispatch_finish); the serving thread
// itself runs wherever the system puts it.  A wake on the waker's own CPU is cheap, where one
// that starts an idle CPU (on a virtual machine above all) costs the serving thread about as
// much as image 2's step itself; the woken worker then mostly runs its step at once, before the
// serving thread reads the next request, and that CPU stays busy for the kernel's next request.
// A request that comes in meanwhile waits for that small step (or the system runs the serving
// thread on another CPU).  Once the queue holds 64 KiB or more (large writes), the worker runs
// on any CPU, beside the serving thread.  None of the guarantees above depends on it: a
// placement the system refuses leaves the worker where it ran, and a step that waits on its
// file holds no CPU.
// What the kernel is told (fuse/notify.h): image 2's step changes nothing a request was shown
// (image 1 answered it); what its outcome leads to (an image out of service, a copy) is taken in
// on the serving thread or the thread between requests and moves kept_images_changes, so the
// next handler tells every name before its answer, as for any image changed behind requests.
// Image 1 on a runner of its own (mirror/quick_runner.h), while answering early with both
// images in service: the serving thread hands it each call on image 1 of a request (the look at
// its file, the operation with its raise settled, the flush) and waits for it, bounded by the
// same wait.  Nothing is queued: image 1 answers first, so each request waits for its part on
// image 1 as before, and "image 1 is touched only by one thread at a time" holds because the
// serving thread does nothing meanwhile.  A call that has not returned within the wait takes
// image 1 out of service as not answering, said once with its path: the runner is abandoned in
// the call (never cancelled; image 1's descriptor and stores are left to it), and the request
// is answered by image 2 (a query asks it, a change is carried out on it, after everything
// queued for it), as are the requests after it.  A call on image 1 owns what it touches: a
// change's operation owns its arguments (fuse/change.h) and a query's writes into an out of its
// own (owned_query), so a runner that returns late writes into nothing a request still uses.
// The retry is the thread between requests', as for image 2: once the call that hung has
// returned and a bounded look at the path answered, image 2 is copied over image 1 and a new
// runner takes it.  A kill meanwhile leaves image 2 ahead (every change since carried out on
// it with its generation raised), and start-up copies it over image 1.  With image 2 out of
// service the runner is not used: image 1 is then the only image and is asked on the serving
// thread.  The hand-over costs next to nothing while requests come in (the runner spins
// between them: quick_runner.h) and a wake of the runner after a pause.
// Not bounded: on image 1, what the serving thread does on it outside those calls (a decision's
// consequences, the comparisons and copies, the disputed set's look, a change it did not carry
// out cleanly: its raise is settled after image 2's answer); on image 2, what the serving
// thread does once a drain answered done: a query that falls back to it and its look at the
// file, a change image 1 did not carry out cleanly, the comparisons and copies (a repair,
// another program's change), and the look at its path that taking it out of service for a
// failure makes.
struct lane_shared;  // what image 2's steps hand back (mirror/dispatch.cc)
struct image_lane {
  std::unique_ptr<ordered_worker> worker;  // null: not started, or abandoned
  std::shared_ptr<lane_shared> shared;     // with worker
  std::unique_ptr<ordered_worker> left;    // abandoned with a step that hangs, until it returns
  int worker_cpu = -1;  // the CPU worker was placed on (dispatch_finish), -1 anywhere
  bool unwoken = false;  // a step was queued since the last dispatch_finish woke worker
};

// Image 1's runner (above).
struct first_hands {
  std::unique_ptr<quick_runner> runner;  // null: not started, or abandoned
  std::unique_ptr<quick_runner> left;    // abandoned in a call that hangs, until it returns
  std::shared_ptr<void> box;  // the record of runner's calls (first_box, mirror/dispatch.cc)
  unsigned long copies_seen = 0;  // the pair's copies when the status's generation was read
};

// The identity of the caller of the request being served, for new inodes; none: this process.
struct request_caller {
  uid_t uid;
  gid_t gid;
};
using caller_fn = std::optional<request_caller> (*)();

// The dispatch's state between requests, owned by the serving loop (fuse/serve.h) or a test.
// Single-threaded rule: only the serving thread runs the patterns and touches answer_early and
// lane.  Other threads (the lease watcher, the status server, the status signal's thread) take
// the lock alone, to look at the pair between requests.
struct dispatch_state {
  // Held for the whole of every handler: handlers, and the comparisons and copies inside
  // them, never overlap.
  std::timed_mutex lock;
  bool answer_early = false;
  std::chrono::steady_clock::duration image_wait = std::chrono::seconds(2);
  worker_limits limits{256, size_t(32) << 20};
  image_lane lane;
  first_hands first;
  // Between requests, while answering early: a thread that every quarter second takes in what
  // image 2's worker gave, notices a step that hangs, and makes the retry of an image out of
  // service as not answering once it is due, so that such an image comes back without a
  // request.  It takes the lock only when it is free.
  std::thread idle;
  std::unique_ptr<ordered_worker> probe;  // the idle thread's bounded look at a path
  std::mutex idle_lock;
  std::condition_variable idle_wake;
  bool idle_stop = false;
  // Where the request's caller comes from (the FUSE request's context); null: this process.
  caller_fn caller = nullptr;
  ~dispatch_state();
};

// On: image 2 goes on a worker of its own; off: everything queued is carried out first
// (bounded, as above).
void dispatch_answer_early(dispatch_state& d, bool on);
// Takes in what image 2's steps handed back (the serving loop runs it after each request):
// the decisions, an image out of service, a copy.  Waits for nothing but a copy it makes.
void dispatch_finish(dispatch_state& d);
// Waits (bounded) until image 2 carried out every step queued, and takes in what they gave.
void dispatch_settle(dispatch_state& d);
