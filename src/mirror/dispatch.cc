// Mirrored dispatch: the first-answer and both-replicas patterns over the replica pair, the
// raise of each image's generation that rides in its operation's last write, and image 2's
// part of a change on a worker of its own, with the bounded wait for it.
#include "mirror/dispatch.h"

#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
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
      ops_set_context(
          ops_context{uint32_t(now.tv_sec), c->uid, c->gid, atimes, uint32_t(now.tv_nsec)});
    else
      ops_set_context(
          ops_context{uint32_t(now.tv_sec), getuid(), getgid(), atimes, uint32_t(now.tv_nsec)});
  }
  ~request_scope() { ops_set_context(std::nullopt); }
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
  dispute_prune(p.disputes, in, [&p](int i, int32_t n) { return fs_inode_size(p.r[i].view(), n); });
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

// -- Image 2's worker.

using steady = std::chrono::steady_clock;

// What one step on image 2 hands back to the serving thread.
struct lane_result {
  enum class kind { change, atime, skipped } what = kind::skipped;
  file_look look;                    // the step's look at the file, before its run
  std::array<replica_run, 2> run{};  // image 1's run as it was answered, and image 2's
  dispatch_decision d;               // decide_both on the two (a change)
  int raise_err = 0;                 // settling image 2's raise failed: its errno
  bool threw = false;                // the run ended by an exception (out of memory)
};

}  // namespace

struct lane_shared {
  // A step's outcome takes image 2 out of service or has image 1 copied over it: every later
  // step does nothing, and the serving thread takes the image back once it has settled it.
  std::atomic<bool> diverged{false};
  std::mutex lock;
  std::deque<lane_result> done;  // handed back, in the order the steps ran
  // Read by the serving thread at every request without a lock: whether done may hold
  // anything, and since when (steady nanoseconds, 0: none) the change step running has run.
  std::atomic<bool> any{false};
  std::atomic<int64_t> step_since{0};
};

namespace {

void hand_back(lane_shared& sh, lane_result r) {
  std::lock_guard<std::mutex> g(sh.lock);
  sh.done.push_back(std::move(r));
  sh.any = true;
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch())
      .count();
}

// Marks the step running on image 2, for the look at every request (step_hangs).
struct step_clock {
  lane_shared& sh;
  explicit step_clock(lane_shared& s) : sh(s) { sh.step_since = steady_ns(); }
  ~step_clock() { sh.step_since = 0; }
};

// A step under way on image 2's worker: its clock for the bounded wait and its request's
// context, both ended with it.
struct step_scope {
  step_clock clock;
  step_scope(lane_shared& sh, const std::optional<ops_context>& ctx) : clock(sh) {
    ops_use_context(ctx);
  }
  ~step_scope() { ops_use_context(std::nullopt); }
};

// Whether a step goes on to its run: not after the queue diverged, and only when image 2's
// file is as this process left it or changed in a way it reads afresh.  Otherwise r is handed
// back (skipped, or with the look that makes the queue diverge).
bool step_goes_on(lane_shared& sh, lane_result& r, replica_entry& e) {
  if (sh.diverged) {
    r.what = lane_result::kind::skipped;
    hand_back(sh, std::move(r));
    return false;
  }
  r.look = look_file(e, 1);
  using found = file_look::found;
  if (r.look.what == found::as_before || r.look.what == found::changed) return true;
  sh.diverged = true;
  hand_back(sh, std::move(r));
  return false;
}

// The generation an image's header holds as its store last wrote it, for the status of an
// image on its worker or runner (its own thread calls this).
void note_generation(replica_entry& e) {
  int64_t g = header_kept_generation(*e.blocks->store);
  if (g >= 0) e.known_generation = g;
}

// The same when that thread takes the image: from the store's copy, else (read: the file is
// the calling thread's) from the file.
void learn_generation(replica_entry& e, bool read) {
  if (!e.blocks) return;
  if (e.blocks->store->header_kept) {
    note_generation(e);
  } else if (read) {
    header_read_result h = header_read(e.fd);
    e.known_generation = h.state == header_state::valid ? int64_t(h.header.generation) : -1;
  }
}

// Image 2's part of a change, on its worker: its look at the file, the run with its raise
// (image 1's answer is the one it must give), the raise settled.  Touches image 2 alone.
void lane_change(lane_shared& sh, const replica_op& op, const std::optional<ops_context>& ctx,
                 lane_result r) {
  replica_pair& p = replicas();
  replica_entry& e = p.r[1];
  step_scope scope(sh, ctx);
  if (!step_goes_on(sh, r, e)) return;
  bool raised = false;
  try {
    raise_ask ask;
    ask.only_if = r.run[0].answer;
    raised = run_on(p, 1, op, r.run[1], &ask);
  } catch (...) {
    r.threw = true;  // image 2 may hold part of the change: image 1 is copied over it
    sh.diverged = true;
    hand_back(sh, std::move(r));
    return;
  }
  r.d = decide_both(r.run.data());
  const replica_run& mine = r.run[1];
  bool carried =
      mine.ran && !r.d.take_out[1] && r.d.repair != 1 && !mine.file_errno && mine.answer != -EIO;
  block_store& s = *e.blocks->store;
  if (carried) {
    if (!raised) {
      int x = header_raise_generation(s);
      if (x < 0) r.raise_err = -x;
    }
    note_written_entry(e);
  } else if (raised) {
    (void)header_lower_generation(s);  // the image goes out of service or is copied over
  }
  if (!carried || r.raise_err) sh.diverged = true;
  note_generation(e);
  hand_back(sh, std::move(r));
}

// The access time a query set on image 1, recorded on image 2 with its own raise.
void lane_atime(lane_shared& sh, const std::string& path, const std::optional<ops_context>& ctx) {
  lane_result r;
  r.what = lane_result::kind::atime;
  replica_pair& p = replicas();
  replica_entry& e = p.r[1];
  step_scope scope(sh, ctx);
  if (!step_goes_on(sh, r, e)) return;
  raise_ask ask;
  bool raised = false;
  try {
    raised = run_on(
        p, 1, [&](const replica& rep) { return fs_touch_atime(rep, path.c_str(), ops_now()); },
        r.run[1], &ask);
  } catch (...) {
    r.threw = true;
    sh.diverged = true;
    hand_back(sh, std::move(r));
    return;
  }
  if (!raised) {
    int x = header_raise_generation(*e.blocks->store);
    if (x < 0) {
      r.raise_err = -x;
      sh.diverged = true;
    }
  }
  note_written_entry(e);
  note_generation(e);
  hand_back(sh, std::move(r));
}

// The context a step carries: the request's clock reading and caller; access times are
// counted by the serving thread alone.
std::optional<ops_context> step_context() {
  std::optional<ops_context> c = ops_context_now();
  if (c) c->atime_changes = nullptr;
  return c;
}

// Whether image 2 is on its worker now: the worker runs and both images are in service.
bool lane_active(const dispatch_state& ds, const replica_pair& p) {
  return ds.lane.worker && p.r[0].in_service() && p.r[1].in_service();
}

// Written only when it changes: image 2's worker writes the entry's other fields meanwhile.
void set_on_worker(replica_pair& p, bool on) {
  if (p.r[1].on_worker != on) p.r[1].on_worker = on;
}

// Whether image 2's change step running has run for the bounded wait (no lock taken).
bool step_hangs(const dispatch_state& ds) {
  const lane_shared* sh = ds.lane.shared.get();
  if (!sh || !ds.lane.worker) return false;
  int64_t since = sh->step_since;
  return since != 0 &&
         steady_ns() - since >=
             std::chrono::duration_cast<std::chrono::nanoseconds>(ds.image_wait).count();
}

// Whether a step of an abandoned worker still runs on image 2's file.
bool left_running(dispatch_state& ds) {
  image_lane& l = ds.lane;
  if (!l.left) return false;
  if (worker_running_for(*l.left) > steady::duration::zero()) return true;
  l.left.reset();  // its thread has left the step (and ended): nothing holds the file now
  return false;
}

std::string wait_text(const dispatch_state& ds) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ds.image_wait).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Image 2's step has run for the bounded wait: its worker is abandoned with it, what is queued
// is dropped, and the image goes out of service as not answering.
void lane_abandon(dispatch_state& ds, replica_pair& p) {
  image_lane& l = ds.lane;
  if (!l.worker) return;
  worker_abandon(*l.worker);
  l.left = std::move(l.worker);
  l.shared.reset();        // the steps that hang keep theirs; nothing more is taken from it
  set_on_worker(p, true);  // the step left behind has the file until it returns
  take_out_not_answering(p, 1,
                         "not answering: a call on its file has not returned within " +
                             wait_text(ds));
}

// Waits, bounded, until image 2's worker has nothing queued or running.  false when it stuck
// (the worker is then abandoned and image 2 out of service).
bool lane_quiet(dispatch_state& ds, replica_pair& p) {
  image_lane& l = ds.lane;
  if (!l.worker) return !left_running(ds);
  worker_wait w = worker_drain(*l.worker, ds.image_wait);
  if (w == worker_wait::done) return true;
  lane_abandon(ds, p);
  return false;
}

void lane_take_in(dispatch_state& ds, replica_pair& p);

// Makes image 2 the serving thread's to touch: drains its worker (bounded) and takes in what
// its steps gave.  false when it is not (it stuck).
bool lane_take(dispatch_state& ds, replica_pair& p) {
  if (!lane_quiet(ds, p)) return false;
  lane_take_in(ds, p);
  return true;
}

// Takes in one step's result: the decision's consequences for image 2, on the serving thread.
void take_in_one(dispatch_state& ds, replica_pair& p, const lane_result& r) {
  if (r.what == lane_result::kind::skipped || !p.r[1].in_service()) return;
  using found = file_look::found;
  if (r.look.what != found::as_before && r.look.what != found::changed) {
    (void)apply_file_look(p, 1, r.look);
    return;
  }
  if (r.threw) {
    take_out_of_service(p, 1, ENOMEM, "it could not carry out a change (out of memory)");
    return;
  }
  if (r.raise_err) {
    take_out_of_service(p, 1, r.raise_err, "its header could not be written");
    return;
  }
  bool settle = r.look.what == found::changed;
  if (r.what == lane_result::kind::change) {
    const dispatch_decision& d = r.d;
    if (d.take_out[1] || d.repair == 1) {
      // A copy over image 2 waits until its worker is quiet (the later steps do nothing).
      if (d.repair == 1 && !lane_quiet(ds, p)) return;
      apply(p, r.run.data(), d);
      return;
    }
  }
  if (settle && p.r[0].in_service() && p.r[1].in_service() && lane_quiet(ds, p)) {
    // Another program changed image 2's file: compared (or copied over) as before_request
    // would have done, now that image 2 holds every change queued.
    bool changed[2] = {false, true};
    settle_running(p, changed);
  }
}

void lane_take_in(dispatch_state& ds, replica_pair& p) {
  for (;;) {
    std::shared_ptr<lane_shared> sh = ds.lane.shared;
    if (!sh) return;
    if (!sh->any.exchange(false)) break;
    std::deque<lane_result> got;
    {
      std::lock_guard<std::mutex> g(sh->lock);
      got.swap(sh->done);
    }
    if (got.empty()) break;
    for (const lane_result& r : got) take_in_one(ds, p, r);
  }
}

// A queue that diverged, with image 2 in service again (a copy made it image 1's): once every
// step queued has run and what they gave is taken in (the step that diverged included), the
// worker takes image 2 back.
void lane_settled(dispatch_state& ds, replica_pair& p) {
  std::shared_ptr<lane_shared> sh = ds.lane.shared;
  if (!sh || !sh->diverged || !p.r[1].in_service() || !lane_quiet(ds, p)) return;
  lane_take_in(ds, p);
  if (!p.r[1].in_service() || ds.lane.shared != sh) return;
  std::lock_guard<std::mutex> g(sh->lock);
  sh->done.clear();  // steps that did nothing
  sh->diverged = false;
}

// At the start of every pattern: what image 2's steps gave is taken in, a step that has run for
// the bounded wait takes image 2 out of service, and own tells which images the serving thread
// may touch in this request.
void first_begin(dispatch_state& ds, replica_pair& p);
void lane_begin(dispatch_state& ds, replica_pair& p, bool own[2]) {
  own[0] = own[1] = true;
  if (!ds.answer_early) return;
  first_begin(ds, p);
  image_lane& l = ds.lane;
  if (step_hangs(ds)) lane_abandon(ds, p);
  lane_take_in(ds, p);
  lane_settled(ds, p);
  bool stuck = left_running(ds);
  if (lane_active(ds, p)) {
    own[1] = false;
  } else if (stuck) {
    own[1] = false;
  } else if (l.worker && !lane_take(ds, p)) {
    own[1] = false;  // it stuck just now
  }
  set_on_worker(p, !own[1]);
}

// After before_request: image 2 back in service (or never taken off) gets a worker when it
// has none, and one whose queue diverged takes it back (a copy made it image 1's again).
// Image 2 in service and on no worker gets one.  What the status shows until its first step:
// the generation its header holds, from the store's copy, else (read: its file is the serving
// thread's until then) from the file.
void lane_start(dispatch_state& ds, replica_pair& p, bool read) {
  image_lane& l = ds.lane;
  if (l.worker || left_running(ds) || !p.r[1].in_service()) return;
  l.worker = worker_start(ds.limits);
  l.worker_cpu = -1;  // a new thread runs anywhere until placed
  if (l.worker) l.shared = std::make_shared<lane_shared>();
  learn_generation(p.r[1], read);
}

void lane_after_look(dispatch_state& ds, replica_pair& p, bool own[2]) {
  if (!ds.answer_early) return;
  image_lane& l = ds.lane;
  lane_start(ds, p, own[1]);
  if (own[1]) lane_settled(ds, p);
  // From now on its worker has it.
  if (own[1] && lane_active(ds, p)) own[1] = false;
  set_on_worker(p, !own[1] || l.left != nullptr);
}

// Hands image 2 to the serving thread for the rest of the request, and (look) looks at its file
// as before_request would have.  false when it stuck.
bool take_image_2(dispatch_state& ds, replica_pair& p, bool own[2], bool look = true) {
  if (own[1]) return true;
  if (left_running(ds)) return false;
  if (!lane_take(ds, p)) return false;
  own[1] = true;
  set_on_worker(p, false);
  if (!look) return true;
  replica_entry& e = p.r[1];
  e.look = {};
  if (e.in_service() && apply_file_look(p, 1, look_file(e, 1)) && p.r[0].in_service()) {
    bool changed[2] = {false, true};
    settle_running(p, changed);
  }
  return true;
}

// Queues step on image 2's worker.  A queue that stays full for the bounded wait (its running
// step hangs) takes image 2 out of service.
// The thread is woken after the answer went out (dispatch_finish): woken inside the handler,
// it may take the serving thread's CPU before the answer is sent.
void lane_push(dispatch_state& ds, replica_pair& p, std::function<void()> step, size_t bytes) {
  image_lane& l = ds.lane;
  worker_wait w = worker_push(*l.worker, std::move(step), bytes, ds.image_wait, false);
  if (w != worker_wait::done) lane_abandon(ds, p);
  l.unwoken = l.worker != nullptr;
}

// Places image 2's worker on the serving thread's CPU while its queue holds little data, on
// any CPU otherwise (dispatch.h: where image 2's worker runs), when it is not there already.
constexpr size_t beside_bytes = size_t(64) << 10;
void lane_follow(image_lane& l) {
  int cpu = worker_queued_bytes(*l.worker) >= beside_bytes ? -1 : sched_getcpu();
  if (cpu == l.worker_cpu) return;
  (void)worker_place(*l.worker, cpu);  // refused: it runs where it ran, and is not asked again
  l.worker_cpu = cpu;
}

// -- end of image 2's worker.

// -- Image 1's runner.

// Whether image 1's calls go to its runner now: answering early, both images in service.
bool first_active(const dispatch_state& ds, const replica_pair& p) {
  return ds.answer_early && ds.first.runner && p.r[0].in_service() && p.r[1].in_service();
}

// Whether a call of an abandoned runner may still run on image 1's file.
bool first_left_running(dispatch_state& ds) {
  first_hands& f = ds.first;
  if (!f.left) return false;
  if (runner_busy(*f.left)) return true;
  f.left.reset();  // its thread has left the call (and ended): nothing holds the file now
  return false;
}

// Image 1's call has not returned within the bounded wait: its runner is abandoned in it, and
// the image goes out of service as not answering.
void first_abandon(dispatch_state& ds, replica_pair& p) {
  ds.first.left = std::move(ds.first.runner);
  p.r[0].on_worker = true;  // the call left behind has the file until it returns
  take_out_not_answering(p, 0,
                         "not answering: a call on its file has not returned within " +
                             wait_text(ds));
}

// At the start of every pattern: image 1 gets a runner when it has none and nothing is left
// in a call on its file; while the runner has it, the status reads nothing of its file.
void first_begin(dispatch_state& ds, replica_pair& p) {
  if (!ds.answer_early) return;
  first_hands& f = ds.first;
  bool stuck = first_left_running(ds);
  replica_entry& e = p.r[0];
  if (!f.runner && !stuck && e.up()) f.runner = runner_start();
  // The runner has it only while both images are in service (first_active); otherwise this
  // thread works on it and the status reads its header as before.
  bool on = stuck || first_active(ds, p);
  // What the status shows while the runner has it: the generation its header holds, read here
  // while it is this thread's; from the file only when the runner takes it and after a copy.
  // The store's copy is read every time (a raise made here, outside the runner's calls, shows
  // at the next pattern or look between requests).
  if (on && !stuck) {
    learn_generation(e, !e.on_worker || f.copies_seen != p.copies);
    f.copies_seen = p.copies;
  }
  if (e.on_worker != on) e.on_worker = on;
}

// One call on image 1's runner, in a record of the runner's own (first_hands::box): what the
// serving thread hands over and what the call hands back.  The record is reused for every call
// of one runner and abandoned with it, so a runner that returns late writes into nothing else.
struct first_box {
  enum class kind { look, query, change, flush, settle };
  // In.
  kind what = kind::look;
  bool look_first = false;  // query, change: the look at the file first, the run only when it
                            // finds the file as this process left it (joined with the look)
  replica_op op;            // a copy the call owns
  raise_ask ask;            // query
  bool early = false;       // change: answered early, so its raise is settled in the call
  bool raised_in = false, carried_in = false;  // settle
  std::optional<ops_context> ctx;
  // Out.
  file_look look;
  bool ran = false;
  std::array<replica_run, 2> run{};
  std::array<bool, 2> raised{false, false};
  unsigned long atimes = 0;  // access times the run changed
  bool settled = false;      // change: image 1's raise settled in the call
};

first_box& box_of(dispatch_state& ds) { return *static_cast<first_box*>(ds.first.box.get()); }

// The call itself, on the runner (or here when image 1 has none).
void first_call(void* arg) {
  first_box& b = *static_cast<first_box*>(arg);
  replica_pair& q = replicas();
  if (b.what == first_box::kind::look || b.look_first) {
    b.look = look_file(q.r[0], 0);
    if (b.what == first_box::kind::look || b.look.what != file_look::found::as_before) return;
  }
  if (b.ctx) b.ctx->atime_changes = &b.atimes;
  ops_use_context(b.ctx);
  struct end {
    ~end() { ops_use_context(std::nullopt); }
  } after;
  switch (b.what) {
    case first_box::kind::query:
      b.raised[0] = run_on(q, 0, b.op, b.run[0], &b.ask);
      break;
    case first_box::kind::change:
      run_change_on(q, 0, b.op, b.run.data(), b.raised.data());
      if (b.early && clean_first(b.run.data())) {
        settle_raise(q, 0, b.raised[0], true);
        b.settled = true;
      }
      break;
    case first_box::kind::flush:
      (void)run_on(q, 0, b.op, b.run[0]);
      break;
    case first_box::kind::settle:
      settle_raise(q, 0, b.raised_in, b.carried_in);
      break;
    case first_box::kind::look:
      break;
  }
  b.ran = true;
  if (q.r[0].blocks) note_generation(q.r[0]);
}

// The record for the next call on image 1's runner, its outs cleared; run[] from the pair's
// states.  Null when image 1's calls are made here (first_active).
first_box* first_prepare(dispatch_state& ds, replica_pair& p, first_box::kind what) {
  if (!first_active(ds, p)) return nullptr;
  if (!ds.first.box) ds.first.box = std::make_shared<first_box>();
  first_box& b = box_of(ds);
  b.what = what;
  b.look_first = false;
  b.early = false;
  b.ask = {};
  b.ctx = ops_context_now();
  b.look = {};
  b.ran = false;
  b.run = {};
  fill_states(p, b.run.data());
  b.raised = {false, false};
  b.atimes = 0;
  b.settled = false;
  return &b;
}

// Makes the call prepared in ds.first.box on image 1's runner (bounded).  false when it did
// not return within the wait: image 1 is then out of service as not answering, and the record
// is left to the runner.
bool first_go(dispatch_state& ds, replica_pair& p) {
  runner_wait w = runner_call(*ds.first.runner, first_call, ds.first.box, ds.image_wait);
  if (w == runner_wait::done) {
    first_box& b = box_of(ds);
    b.op = nullptr;  // what the operation held goes here, on the thread that made it
    p.atime_changes += b.atimes;
    return true;
  }
  ds.first.box.reset();
  first_abandon(ds, p);
  return false;
}

// The request's run on image 1 made in the same call as its look (look_first) when that look
// finds the file as this process left it, so that a request hands image 1 one call: with image
// 2 on its worker and nothing disputed, the serving thread does nothing between the two that
// the run could see (before_request then leaves image 2 and the retries alone).  joined: the
// run is prepared in ds.first.box; ran: it was made.
struct joined_run {
  bool joined = false;
  bool ran = false;
};

// before_request's look at image i, image 1's on its runner (with the joined run when it may).
bool look_through(dispatch_state& ds, replica_pair& p, int i, file_look& out,
                  joined_run* join = nullptr) {
  if (i != 0 || !first_active(ds, p)) {
    out = look_file(p.r[i], i);
    return true;
  }
  first_box* b = ds.first.box ? &box_of(ds) : nullptr;
  if (join && join->joined && b && p.disputes.empty() && lane_active(ds, p)) {
    b->look_first = true;
  } else {
    b = first_prepare(ds, p, first_box::kind::look);
    if (join) join->joined = false;
  }
  if (!first_go(ds, p)) return false;
  out = b->look;
  if (join && join->joined) join->ran = b->ran;
  return true;
}

// settle_raise on image 1, on its runner while it has one.
void settle_first(dispatch_state& ds, replica_pair& p, bool raised, bool carried) {
  if (!raised && !carried) return;
  first_box* b = first_prepare(ds, p, first_box::kind::settle);
  if (!b) {
    settle_raise(p, 0, raised, carried);
    return;
  }
  b->raised_in = raised;
  b->carried_in = carried;
  (void)first_go(ds, p);
}

// -- end of image 1's runner.

}  // namespace

namespace {
void idle_end(dispatch_state& ds);
}  // namespace

dispatch_state::~dispatch_state() {
  idle_end(*this);
  // A worker not abandoned joins once its queue is done; its steps are bounded by the images'
  // own calls.  The serving loop drained it (bounded) before.
  lane.worker.reset();
}

int dispatch_first(dispatch_state& ds, const char* path, const replica_op& op,
                   const std::function<bool(int)>& touches, request_about what,
                   const owned_query& owned) {
  return guarded([&] {
    request_scope scope(ds);
    replica_pair& p = replicas();
    bool own[2];
    lane_begin(ds, p, own);
    // A query that sets an access time raises the generation in its own last write.
    const raise_ask ask{true, std::nullopt};
    std::optional<query_hands> hands;  // image 1's run on its runner, into an out of its own
    joined_run join;
    // The query on image 1's runner, handed over with its look.
    auto prepare = [&] {
      first_box* b = first_prepare(ds, p, first_box::kind::query);
      if (!b) return b;
      hands = owned();
      b->op = std::move(hands->op);  // the out stays shared with hands->take
      b->ask = ask;
      return b;
    };
    if (owned && first_active(ds, p)) join.joined = prepare() != nullptr;
    before_request(
        p, own, [&](int i) { return i == 1 && take_image_2(ds, p, own, false); },
        [&](int i, file_look& l) { return look_through(ds, p, i, l, &join); });
    lane_after_look(ds, p, own);
    // The disputed set reads both images.
    if (!p.disputes.empty()) (void)take_image_2(ds, p, own);
    int only = -1;
    if (disputed(p, request_names{path, what}, &only)) return -EIO;
    int first = -1, second = 0;
    replica_run run[2];
    bool raised = false, atime_changed = false;
    bool via_hands = join.ran;  // image 1 answered into hands' out
    for (;;) {
      if (join.ran) {
        // Image 1 answered in the call that looked at it.
        const first_box& b = box_of(ds);
        first = 0, second = 1;
        fill_states(p, run);
        run[0] = b.run[0];
        raised = b.raised[0];
        atime_changed = b.atimes != 0;
        break;
      }
      first = p.r[0].in_service() ? 0 : (p.r[1].in_service() ? 1 : -1);
      if (only >= 0) first = only;
      if (first < 0) return -EIO;
      if (first == 1 && !take_image_2(ds, p, own)) return -EIO;
      second = 1 - first;
      fill_states(p, run);
      unsigned long touched = p.atime_changes;
      if (first == 0 && owned && first_active(ds, p)) {
        prepare();
        // Image 1 not answering: out of service now, and image 2 answers.
        if (!first_go(ds, p)) {
          if (only == 0) return -EIO;
          continue;
        }
        const first_box& b = box_of(ds);
        run[0] = b.run[0];
        raised = b.raised[0];
        via_hands = true;
      } else {
        raised = run_on(p, first, op, run[first], &ask);
      }
      atime_changed = p.atime_changes != touched;
      break;
    }
    if (only < 0 && ask_other(run, first)) {
      // Image 2 answers after everything queued for it (bounded).
      if (second == 0 || take_image_2(ds, p, own))
        run_on(p, second, op, run[second]);
      else
        fill_states(p, run), run[first].ran = true;
    }
    dispatch_decision d = decide_first(run, first);
    // What image 1 answered is the answer: its out is copied into the handler's buffers (image
    // 2, when it was asked too, wrote into them itself).
    if (via_hands && !run[second].ran) hands->take(run[first].answer);
    // An access time set to the value it held changed no byte: nothing to mirror.
    bool carried = !run[second].ran && touches && touches(d.answer) && atime_changed &&
                   !run[first].file_errno && !d.take_out[first] && d.repair != first;
    if (first == 0)
      settle_first(ds, p, raised, carried);
    else
      settle_raise(p, first, raised, carried);
    apply(p, run, d);
    if (carried && p.r[first].in_service() && p.r[second].in_service()) {
      // The access time is mirrored on the other image: on image 2's worker when it has it.
      if (second == 1 && !own[1] && lane_active(ds, p)) {
        std::string at = path;
        lane_push(
            ds, p, [sh = ds.lane.shared, at, ctx = step_context()] { lane_atime(*sh, at, ctx); },
            0);
      } else {
        replica_run other;
        raise_ask also_ask;
        bool also = run_on(
            p, second, [&](const replica& r) { return fs_touch_atime(r, path, ops_now()); }, other,
            &also_ask);
        settle_raise(p, second, also, true);
      }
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

int dispatch_both(dispatch_state& ds, replica_op op, const request_names& names, size_t bytes) {
  return guarded([&] {
    request_scope scope(ds);
    replica_pair& p = replicas();
    bool own[2];
    lane_begin(ds, p, own);
    // On image 1's runner: the run, and when it is answered early its raise settled.
    auto prepare = [&](bool early) {
      first_box* b = first_prepare(ds, p, first_box::kind::change);
      if (!b) return b;
      b->op = op;
      b->early = early;
      return b;
    };
    joined_run join;
    if (first_active(ds, p) && !own[1] && lane_active(ds, p))
      join.joined = prepare(true) != nullptr;
    before_request(
        p, own, [&](int i) { return i == 1 && take_image_2(ds, p, own, false); },
        [&](int i, file_look& l) { return look_through(ds, p, i, l, &join); });
    lane_after_look(ds, p, own);
    if (!p.disputes.empty()) (void)take_image_2(ds, p, own);
    int only = -1;
    if (disputed(p, names, &only)) return -EIO;
    if (!p.r[0].in_service() && !take_image_2(ds, p, own)) return -EIO;
    replica_run run[2];
    fill_states(p, run);
    bool raised[2] = {false, false};
    bool early = !own[1] && lane_active(ds, p);
    bool settled = false;
    if (join.ran) {
      // Carried out on image 1 in the call that looked at it.
      const first_box& b = box_of(ds);
      run[0] = b.run[0];
      raised[0] = b.raised[0];
      settled = b.settled;
    } else if (first_active(ds, p)) {
      // On image 1's runner: the run, and when it is answered early its raise settled.
      prepare(early);
      bool done = first_go(ds, p);
      if (done) {
        const first_box& b = box_of(ds);
        run[0] = b.run[0];
        raised[0] = b.raised[0];
        settled = b.settled;
      } else {
        // Image 1 not answering (out of service now): image 2 carries the change out.
        fill_states(p, run);
        if (only == 0) return -EIO;
      }
    } else {
      run_change_on(p, 0, op, run, raised);
    }
    if (!own[1] && lane_active(ds, p) && clean_first(run)) {
      // decide_both gives image 1's answer whatever image 2 answers: it is given now, and
      // image 2 carries the change out on its worker, in request order.
      if (!settled) settle_raise(p, 0, raised[0], true);
      lane_result r;
      r.what = lane_result::kind::change;
      r.run = std::to_array(run);
      lane_push(
          ds, p,
          [sh = ds.lane.shared, op = std::move(op), ctx = step_context(), r]() mutable {
            lane_change(*sh, op, ctx, std::move(r));
          },
          bytes);
      return run[0].answer;
    }
    // Image 2's answer decides: it runs here, after everything queued for it.
    if (!own[1] && !take_image_2(ds, p, own)) fill_states(p, run);
    if (own[1]) run_change_on(p, 1, op, run, raised);
    dispatch_decision d = decide_both(run);
    changed(p, run, raised, d);  // before a repair copies the count over
    apply(p, run, d);
    return d.answer;
  });
}

void dispatch_finish(dispatch_state& ds) {
  if (!ds.answer_early) return;
  // The lock first: the thread between requests may change the worker too.
  std::lock_guard<std::timed_mutex> g(ds.lock);
  if (ds.lane.worker && ds.lane.unwoken) {
    lane_follow(ds.lane);
    worker_wake(*ds.lane.worker);  // what the request queued runs now
  }
  ds.lane.unwoken = false;
  std::shared_ptr<lane_shared> sh = ds.lane.shared;
  bool due = step_hangs(ds) || (sh && sh->any);
  if (!due) return;
  bool own[2];
  lane_begin(ds, replicas(), own);
  // What image 2's part found may call for a retry at once (its file deleted or cut), as when
  // the request itself found it.
  if (!left_running(ds)) retry_when_due(replicas(), own);
}

void dispatch_settle(dispatch_state& ds) {
  if (!ds.answer_early) return;
  std::lock_guard<std::timed_mutex> g(ds.lock);
  replica_pair& p = replicas();
  if (ds.lane.worker) (void)lane_take(ds, p);
  bool own[2];
  lane_begin(ds, p, own);
  if (!left_running(ds)) retry_when_due(p, own);
}

namespace {

// A bounded look at the path of an image out of service as not answering, before its retry,
// on a helper of its own (dispatch_state::probe): an open, its status, block 0 and the close.
// false when it did not answer within the wait, or the last look still hangs.
bool path_answers(dispatch_state& ds, const std::string& path) {
  std::unique_ptr<ordered_worker>& w = ds.probe;
  if (w && worker_abandoned(*w)) {
    if (worker_running_for(*w) > steady::duration::zero()) return false;
    w.reset();
  }
  if (!w) w = worker_start({1, 0});
  if (!w) return true;  // no thread: the retry looks as any other does
  worker_wait r = worker_push(
      *w,
      [path] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        (void)fstat(fd, &st);
        uint8_t block0[block_bytes];
        (void)pread(fd, block0, sizeof block0, 0);
        close(fd);
      },
      0, ds.image_wait);
  if (r == worker_wait::done) r = worker_drain(*w, ds.image_wait);
  if (r == worker_wait::done) return true;
  worker_abandon(*w);
  return false;
}

// One look between requests (dispatch_state::idle), when no request holds the lock.
void idle_tick(dispatch_state& ds) {
  std::string path;
  int hung = -1;
  {
    std::unique_lock<std::timed_mutex> g(ds.lock, std::try_to_lock);
    if (!g.owns_lock() || !ds.answer_early) return;
    replica_pair& p = replicas();
    bool own[2];
    lane_begin(ds, p, own);
    lane_after_look(ds, p, own);
    // An image out of service for a failure (deleted, cut, full) is tried again when due as a
    // request would try it, without waiting for one: a deleted image is made anew at once.
    if (!left_running(ds) && !first_left_running(ds)) retry_when_due(p, own);
    // An image out of service as not answering, once the call that hung has returned.
    hung = -1;
    for (int i = 0; i < 2; i++)
      if (p.r[i].hung && retry_is_due(p, i) && !left_running(ds) && !first_left_running(ds))
        hung = i;
    if (hung < 0) return;
    path = p.r[hung].path;
  }
  // Without the lock: a path that still hangs holds up no request.
  bool answers = path_answers(ds, path);
  std::unique_lock<std::timed_mutex> g(ds.lock, std::defer_lock);
  if (!g.try_lock_for(ds.image_wait)) return;  // a request runs: next time
  replica_pair& p = replicas();
  bool own[2];
  lane_begin(ds, p, own);
  if (!p.r[hung].hung || !retry_is_due(p, hung)) return;
  if (!answers) {
    retry_later_unlooked(p.r[hung]);
    return;
  }
  if (left_running(ds) || first_left_running(ds)) return;
  retry_when_due(p, own, true);
  first_begin(ds, p);  // image 1 back: a new runner takes it
  lane_after_look(ds, p, own);
}

void idle_run(dispatch_state& ds) {
  std::unique_lock<std::mutex> l(ds.idle_lock);
  while (!ds.idle_stop) {
    ds.idle_wake.wait_for(l, std::chrono::milliseconds(250));
    if (ds.idle_stop) break;
    l.unlock();
    idle_tick(ds);
    l.lock();
  }
}

void idle_end(dispatch_state& ds) {
  {
    std::lock_guard<std::mutex> g(ds.idle_lock);
    ds.idle_stop = true;
  }
  ds.idle_wake.notify_all();
  if (ds.idle.joinable()) ds.idle.join();
}

}  // namespace

void dispatch_answer_early(dispatch_state& ds, bool on) {
  if (on == ds.answer_early) return;
  if (!on) {
    idle_end(ds);
    dispatch_settle(ds);
    std::lock_guard<std::timed_mutex> g(ds.lock);
    ds.lane.worker.reset();  // quiet, or abandoned (then null already)
    ds.lane.shared.reset();
    set_on_worker(replicas(), ds.lane.left != nullptr);
    ds.first.runner.reset();  // idle between requests (or abandoned: null already)
    replicas().r[0].on_worker = ds.first.left != nullptr;
    ds.answer_early = false;
    return;
  }
  {
    // Image 2 is on its worker before the first request: no request looks at its file on the
    // serving thread, where a hang would not be bounded.
    std::lock_guard<std::timed_mutex> g(ds.lock);
    ds.answer_early = true;
    lane_start(ds, replicas(), false);
    set_on_worker(replicas(), lane_active(ds, replicas()));
    first_begin(ds, replicas());
  }
  ds.idle_stop = false;
  try {
    ds.idle = std::thread([&ds] { idle_run(ds); });
  } catch (const std::system_error&) {
    // Without it, an image not answering comes back at the first request after its retry.
  }
}

int dispatch_flush(dispatch_state& ds, const replica_op& op) {
  return guarded([&] {
    request_scope scope(ds);
    replica_pair& p = replicas();
    bool own[2];
    lane_begin(ds, p, own);
    before_request(
        p, own, [&](int i) { return i == 1 && take_image_2(ds, p, own, false); },
        [&](int i, file_look& l) { return look_through(ds, p, i, l); });
    lane_after_look(ds, p, own);
    replica_run run[2];
    fill_states(p, run);
    if (!own[1] && lane_active(ds, p)) {
      // Image 2 flushes on its worker after everything queued for it, image 1 here meanwhile
      // (on its runner); the answer waits for both (bounded).
      auto box = std::make_shared<replica_run>();
      *box = run[1];
      lane_push(
          ds, p, [box, op] { (void)run_on(replicas(), 1, op, *box); }, 0);
      if (ds.lane.worker) worker_wake(*ds.lane.worker);  // the two flush at once
      if (first_box* b = first_prepare(ds, p, first_box::kind::flush)) {
        b->op = op;
        if (first_go(ds, p))
          run[0] = box_of(ds).run[0];
        else
          fill_states(p, run);
      } else {
        run_on(p, 0, op, run[0]);
      }
      if (lane_take(ds, p) && p.r[1].in_service())
        run[1] = *box;
      else
        fill_states(p, run), run[0].ran = true;
    } else {
      if (!own[1] && !take_image_2(ds, p, own)) fill_states(p, run);
      if (own[1])
        run_at_once(p, op, run);
      else
        run_on(p, 0, op, run[0]);
    }
    dispatch_decision d = decide_both(run);
    apply(p, run, d);
    return d.answer;
  });
}

int dispatch_fsync(dispatch_state& ds) {
  // Nothing was written to either image since its last flush: answered at once.  Image 2's
  // store is read once everything queued for it was carried out (bounded).
  {
    std::lock_guard<std::timed_mutex> g(ds.lock);
    replica_pair& p = replicas();
    bool own[2];
    lane_begin(ds, p, own);
    if (!own[1] && lane_active(ds, p) && lane_take(ds, p)) own[1] = true;
    bool pending = false;
    for (int i = 0; i < 2; i++) {
      replica_entry& e = p.r[i];
      if (own[i] && e.in_service() && e.blocks && e.blocks->store->unflushed) pending = true;
    }
    if (!pending) return 0;
  }
  // The two image files flush at once: on two disks that halves the wait.
  return dispatch_flush(ds, [](const replica& r) { return fs_fsync(r); });
}
