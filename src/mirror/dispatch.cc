// Mirrored dispatch: the first-answer and both-replicas patterns over the replica pair, the
// raise of each image's generation that rides in its operation's last write, and what a
// change leaves for after its answer.
#include "mirror/dispatch.h"

#include <array>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include "mirror/mirror.h"

namespace {

// The request context both replicas see: one reading of the clock and the caller's identity.
struct request_scope {
  dispatch_state& d;
  std::unique_lock<std::timed_mutex> guard{d.lock};
  explicit request_scope(dispatch_state& state) : d(state) {
    std::optional<request_caller> c = d.caller ? d.caller() : std::nullopt;
    unsigned long* atimes = &replicas().atime_changes;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (c)
      ops_set_context(ops_context{uint32_t(now.tv_sec), c->uid, c->gid, atimes,
                                  uint32_t(now.tv_nsec)});
    else
      ops_set_context(ops_context{uint32_t(now.tv_sec), getuid(), getgid(), atimes,
                                  uint32_t(now.tv_nsec)});
  }
  // Hands the lock and the context, still set, to what waits, which dispatch_finish runs.
  void leave(pending_change rest) {
    rest.lock = std::move(guard);
    d.waiting.emplace(std::move(rest));
  }
  ~request_scope() {
    if (guard.owns_lock()) ops_set_context(std::nullopt);  // not left to what waits
  }
};

// Runs a handler body; no exception leaves it.
template <class F>
int guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

}  // namespace

namespace {

// What a run on a replica asks of its operation's last write: the generation raised, only when
// it wrote something (needs_write), only with the answer only_if when that is given.  A write
// of the operation before that last one first sets the header's mark (block/header.h), which
// the raise clears: an image killed in between shows a change cut short.
struct raise_ask {
  bool needs_write = false;
  std::optional<int> only_if;
};

// The frame of the request's operation on replica e: what before_request's look lets it
// assume (taken once, and only from the store it was made for), and the raise when asked.
op_frame frame_for(replica_entry& e, const raise_ask* ask) {
  op_frame f;
  f.status_noted_by_caller = true;  // note_written reads the status after the request
  const block_store& s = *e.blocks->store;
  if (e.look.store_serial == s.serial && e.look.store_generation == s.generation) {
    f.status = e.look.status;
    f.unchanged = e.look.unchanged;
  }
  e.look = {};
  if (ask) {
    f.raise = true;
    f.mark_pending = true;
    f.raise_needs_write = ask->needs_write;
    f.raise_only_if = ask->only_if;
  }
  return f;
}

// Clears the file failure record of replica i's store, runs op on it in its frame and notes
// its part.  Whether the operation raised the generation in its last write.
bool run_on(replica_pair& p, int i, const replica_op& op, replica_run& run,
            const raise_ask* ask = nullptr) {
  replica_entry& e = p.r[i];
  block_store& s = *e.blocks->store;
  op_frame f = frame_for(e, ask);
  // However op ends (it may throw): no later write outside a raised change marks.
  struct disarm {
    block_store& s;
    ~disarm() { (void)block_mark_disarm(s); }
  } after{s};
  block_clear_failure(s);
  run.answer = op(replica{e.blocks.get(), e.inodes.get(), e.large.get(), &f});
  run.file_errno = s.file_errno;
  run.ran = true;
  return f.raised;
}

void fill_states(replica_pair& p, replica_run run[2]) {
  for (int i = 0; i < 2; i++) {
    run[i].state = p.r[i].state;
    run[i].damaged = p.r[i].damaged;
  }
}

// Carries out a decision: replicas out of service, then the repair.
void apply(replica_pair& p, const replica_run run[2], const dispatch_decision& d) {
  for (int i = 0; i < 2; i++) {
    if (!d.take_out[i]) continue;
    if (run[i].file_errno)
      take_out_of_service(p, i, run[i].file_errno, "its image file failed during a request");
    else
      take_out_of_service(p, i, EIO,
                          "it answered a request differently (" + std::to_string(run[i].answer) +
                              " against " + std::to_string(run[1 - i].answer) + ")");
  }
  if (d.repair >= 0) (void)repair(p, d.repair, 1 - d.repair);  // the answer stands either way
}

// Settles replica i's raise against the decision: one the decision does not count is taken
// back, a missing one is made, and a counted change's file status is noted as this process's
// own.  Runs before the decision's copies, which a lowered header must not reach.
void settle_raise(replica_pair& p, int i, bool raised, bool carried) {
  if (!p.r[i].in_service()) return;
  if (!carried) {
    if (raised) lower_generation(p, i);
    return;
  }
  if (!raised) raise_generation(p, i);
  note_written(p, i);
}

// Whether image 1 ran cleanly: its file did not fail and it did not answer -5.  decide_both
// then gives its answer whatever image 2 answers, and never takes it out or copies over it.
bool clean_first(const replica_run run[2]) {
  return run[0].ran && run[0].state == replica_state::in_service && run[0].file_errno == 0 &&
         run[0].answer != -EIO;
}

// Runs a change on replica i when it is in service, image 1 before image 2.  Each raises its
// header's generation in its operation's last write when it carries the change out as
// decide_both will count it: image 2 only with image 1's answer, unless image 1 failed or
// answered -5 (then image 2's answer stands).  changed() checks that against the decision.
void run_change_on(replica_pair& p, int i, const replica_op& op, replica_run run[2],
                   bool raised[2]) {
  raised[i] = false;
  if (!p.r[i].in_service()) return;
  raise_ask ask;
  if (i == 1 && clean_first(run)) ask.only_if = run[0].answer;
  raised[i] = run_on(p, i, op, run[i], &ask);
}

// After a change: each replica from `from` on that carried it out has its generation raised,
// image 1 first.
void changed(replica_pair& p, const replica_run run[2], const bool raised[2],
             const dispatch_decision& d, int from = 0) {
  for (int i = from; i < 2; i++)
    settle_raise(p, i, raised[i],
                 run[i].ran && !d.take_out[i] && d.repair != i && !run[i].file_errno &&
                     run[i].answer != -EIO);
}

// Image 2's part of a change that image 1 carried out cleanly and that was answered already:
// its run, the decision and what follows from it.  Image 1 was settled before the answer.
void finish_change(replica_pair& p, const replica_op& op, replica_run run[2], bool raised[2]) {
  try {
    run_change_on(p, 1, op, run, raised);
  } catch (...) {
    // Image 2 may hold part of the change: it is made a copy of image 1 again.
    take_out_of_service(p, 1, ENOMEM, "it could not carry out a change (out of memory)");
    return;
  }
  dispatch_decision d = decide_both(run);
  assert(d.answer == run[0].answer && !d.take_out[0] && d.repair != 0);
  changed(p, run, raised, d, 1);
  apply(p, run, d);
}

// Runs what a request left for after its answer: image 2's part of a change, or the access
// time a query set, recorded on the other image with its own raise.
void finish_pending(replica_pair& p, pending_change& w) {
  if (w.what == pending_change::part::change) {
    finish_change(p, w.op, w.run.data(), w.raised.data());
    return;
  }
  int i = w.replica;
  replica_run run;
  raise_ask ask;
  bool also = run_on(p, i, [&](const replica& r) {
    return fs_touch_atime(r, w.path.c_str(), ops_now());
  }, run, &ask);
  settle_raise(p, i, also, true);
}

// -- No copy when unsure: the disputed set's gate.  Whether the request is refused (-5); *only:
// the image that answers it alone, -1 for the usual pattern.
bool disputed(replica_pair& p, const request_names& n, int* only) {
  *only = -1;
  if (p.disputes.empty()) return false;
  const char* paths[2] = {n.path, n.path2};
  const request_about* whats[2] = {&n.what, &n.what2};
  bool in[2] = {p.r[0].in_service(), p.r[1].in_service()};
  int32_t ino[2][2] = {{-1, -1}, {-1, -1}};
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < 2 && paths[k]; i++)
      if (in[i] && fs_inode_of(p.r[i].view(), paths[k], &ino[k][i]) != 0) ino[k][i] = -1;
  dispute_prune(p.disputes, in,
                [&p](int i, int32_t n) { return fs_inode_size(p.r[i].view(), n); });
  for (int k = 0; k < 2; k++) {
    if (!paths[k]) continue;
    dispute_answer a = dispute_judge(p.disputes, ino[k], *whats[k]);
    if (a.refuse) return true;
    if (a.only < 0) continue;
    if (*only >= 0 && *only != a.only) return true;
    *only = a.only;
  }
  return *only >= 0 && !p.r[*only].in_service();
}
// -- end of the gate.

// A query asked while a change waits for its image 2's part: the library asks for the
// attributes of what a change made before it answers it.  The change's looks at the images
// still hold (the lock was kept), so image 1 answers at once when it can; otherwise the change
// is finished first and the query runs as any other.  Whether it answered.
bool answer_inside_change(const replica_op& op, const std::function<bool(int)>& touches,
                          int& answer) {
  replica_pair& p = replicas();
  // A query that may set an access time waits for the change, as one image 1 cannot answer;
  // so does one the disputed set may refuse.
  if (touches || !p.r[0].in_service() || !p.disputes.empty()) return false;
  replica_run run;
  try {
    run_on(p, 0, op, run);
  } catch (...) {
    return false;
  }
  if (run.file_errno != 0 || run.answer == -EIO) return false;
  answer = run.answer;
  return true;
}

}  // namespace

int dispatch_first(dispatch_state& ds, const char* path, const replica_op& op,
                   const std::function<bool(int)>& touches, request_about what) {
  // Read before the lock is taken: only this thread, the serving one, sets or clears it
  // (dispatch_state's single-threaded rule); the lock it holds is the handlers' own.
  if (ds.waiting) {
    int answer = 0;
    if (answer_inside_change(op, touches, answer)) return answer;
    dispatch_finish(ds);
  }
  return guarded([&] {
    request_scope scope(ds);
    replica_pair& p = replicas();
    before_request(p);
    int only = -1;
    if (disputed(p, request_names{path, what}, &only)) return -EIO;
    int first = p.r[0].in_service() ? 0 : (p.r[1].in_service() ? 1 : -1);
    if (only >= 0) first = only;
    if (first < 0) return -EIO;
    int second = 1 - first;
    replica_run run[2];
    fill_states(p, run);
    unsigned long touched = p.atime_changes;
    // A query that sets an access time raises the generation in its own last write.
    raise_ask ask{true, std::nullopt};
    bool raised = run_on(p, first, op, run[first], &ask);
    bool atime_changed = p.atime_changes != touched;
    if (only < 0 && ask_other(run, first)) run_on(p, second, op, run[second]);
    dispatch_decision d = decide_first(run, first);
    // An access time set to the value it held changed no byte: nothing to mirror.
    bool carried = !run[second].ran && touches && touches(d.answer) && atime_changed &&
                   !run[first].file_errno && !d.take_out[first] && d.repair != first;
    settle_raise(p, first, raised, carried);
    apply(p, run, d);
    if (carried && p.r[first].in_service() && p.r[second].in_service()) {
      pending_change rest;
      rest.what = pending_change::part::atime;
      rest.replica = second;
      rest.path = path;
      // The access time is mirrored after the answer, as a change's image 2 part is.
      if (ds.answer_early)
        scope.leave(std::move(rest));
      else
        finish_pending(p, rest);
    }
    return d.answer;
  });
}

namespace {

// Runs op on every replica in service, one after the other.
void run_in_turn(replica_pair& p, const replica_op& op, replica_run run[2]) {
  for (int i = 0; i < 2; i++)
    if (p.r[i].in_service()) run_on(p, i, op, run[i]);
}

// Runs op on both replicas in service at once: replica 2's on the long-lived flusher thread.
void run_at_once(replica_pair& p, const replica_op& op, replica_run run[2]) {
  if (p.r[0].in_service() && p.r[1].in_service()) {
    run_beside([&] { run_on(p, 1, op, run[1]); }, [&] { run_on(p, 0, op, run[0]); });
    return;
  }
  run_in_turn(p, op, run);
}

}  // namespace

int dispatch_both(dispatch_state& ds, replica_op op, const request_names& names) {
  dispatch_finish(ds);
  return guarded([&] {
    request_scope scope(ds);
    replica_pair& p = replicas();
    before_request(p);
    int only = -1;
    if (disputed(p, names, &only)) return -EIO;
    replica_run run[2];
    fill_states(p, run);
    bool raised[2] = {false, false};
    run_change_on(p, 0, op, run, raised);
    if (ds.answer_early && clean_first(run) && p.r[1].in_service()) {
      // decide_both gives image 1's answer whatever image 2 answers: it is given now, and
      // image 2 carries the change out after it, before the next request is read.
      settle_raise(p, 0, raised[0], true);
      pending_change rest;
      rest.op = std::move(op);
      rest.run = std::to_array(run);
      rest.raised = std::to_array(raised);
      scope.leave(std::move(rest));
      return run[0].answer;
    }
    run_change_on(p, 1, op, run, raised);
    dispatch_decision d = decide_both(run);
    changed(p, run, raised, d);  // before a repair copies the count over
    apply(p, run, d);
    return d.answer;
  });
}

void dispatch_finish(dispatch_state& ds) {
  if (!ds.waiting) return;
  pending_change w = std::move(*ds.waiting);
  ds.waiting.reset();
  try {
    finish_pending(replicas(), w);
  } catch (...) {
    // No exception leaves into the serving loop; image 2's part handles its own
    // (finish_change).
  }
  ops_set_context(std::nullopt);
}

void dispatch_answer_early(dispatch_state& ds, bool on) {
  dispatch_finish(ds);
  ds.answer_early = on;
}

int dispatch_flush(dispatch_state& ds, const replica_op& op) {
  dispatch_finish(ds);
  return guarded([&] {
    request_scope scope(ds);
    replica_pair& p = replicas();
    before_request(p);
    replica_run run[2];
    fill_states(p, run);
    run_at_once(p, op, run);
    dispatch_decision d = decide_both(run);
    apply(p, run, d);
    return d.answer;
  });
}

int dispatch_fsync(dispatch_state& ds) {
  dispatch_finish(ds);
  // Nothing was written to either image since its last flush: answered at once.
  {
    std::lock_guard<std::timed_mutex> g(ds.lock);
    bool pending = false;
    for (replica_entry& e : replicas().r)
      if (e.in_service() && e.blocks && e.blocks->store->unflushed) pending = true;
    if (!pending) return 0;
  }
  // The two image files flush at once: on two disks that halves the wait.
  return dispatch_flush(ds, [](const replica& r) { return fs_fsync(r); });
}
