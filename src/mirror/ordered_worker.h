// An ordered worker: one thread that carries out steps for one image, one at a time, in the
// order they were queued, while the thread that queues them (the serving loop) goes on.
//
//   auto w = worker_start({});                       // null when no thread could be started
//   worker_push(*w, step, bytes_held, stuck_after);  // waits while the queue is full
//   worker_drain(*w, stuck_after);                   // everything queued before is done
//   worker_abandon(*w);                              // a step hangs: drop the rest, leave it
//
// The queue is bounded by two counts, the running step included: the steps it holds
// (limits.steps) and the bytes those steps hold (limits.bytes, as the producer declares them
// at worker_push: a write's data).  A push that finds the queue full waits until a step is
// done and there is room; it never drops the step.  One step bigger than limits.bytes is taken
// alone, when nothing else is queued.
//
// Stuck: every wait of the producer (for room, for a drain) ends as `stuck` once the step
// running has run for stuck_after without returning: a step that hangs in a call on a file
// that never answers.  Slow steps that each return in time never make a wait stuck, however
// long the queue takes.  Nothing is ever cancelled: the caller decides, and abandons the
// worker.
//
// Abandoning: the steps not yet started are dropped (destroyed on the abandoning thread), every
// later push and drain answers `abandoned` without running anything, and the thread is
// detached: it stays in the step it is stuck in, with whatever that step holds, and ends by
// itself if the step ever returns.  It is never joined on the producer's path and never runs
// another step: a worker once abandoned is never reused, a new one is started instead.  So a
// step must own everything it touches (captured by value or by shared_ptr, never a reference
// into the producer's stack or into state the producer may free or reuse), and a descriptor a
// step holds is never closed or reused by anyone else while the step may still run.
//
// Threads: worker_push, worker_drain, worker_abandon and the destructor are called from one
// thread, the producer's (the counts and the state are read by worker_queued and
// worker_running_for from any thread).  The steps run on the worker's thread, one at a time,
// each after the previous one returned and was destroyed.  A step handles its own failures:
// one that throws ends there, is counted (worker_thrown), and the next one runs.  Every field
// the two threads share is guarded by one mutex, and a step is handed over by moving it out of
// the queue under that mutex: what a step wrote is visible to the producer once a wait
// answered done (the step's end and the count of steps done are ordered by that mutex).
//
// Destruction of a worker never abandoned runs what is queued to its end and joins the thread:
// drain it first with a bound and abandon it when that answers stuck.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

struct worker_limits {
  size_t steps = 256;          // steps held, the running one included
  size_t bytes = size_t(32) << 20;  // bytes the held steps hold, as declared at worker_push
};

enum class worker_wait {
  done,       // the step was queued (push), everything before was carried out (drain)
  stuck,      // the step running has not returned within stuck_after
  abandoned,  // the worker was abandoned: nothing more runs on it
};

struct worker_shared;  // the queue and the counts, shared by the producer and the thread

struct ordered_worker {
  std::shared_ptr<worker_shared> shared;
  ~ordered_worker();
};

// A worker with its thread started; null when no thread could be started.
std::unique_ptr<ordered_worker> worker_start(worker_limits limits);

// Queues step after every step queued before, holding `bytes` of the queue's byte count until
// it is done.  Waits while the queue is full; stuck once the running step has run for
// stuck_after (the step is then not queued).  wake false leaves the thread as it is until
// worker_wake or the next wait (a push that waits for room, a drain), which wake it first: a
// producer that has more to do before the step may run (an answer to send) keeps its CPU.
worker_wait worker_push(ordered_worker& w, std::function<void()> step, size_t bytes,
                        std::chrono::steady_clock::duration stuck_after, bool wake = true);
// Wakes the thread for what was queued without waking it.
void worker_wake(ordered_worker& w);
// Runs the thread on that CPU alone from now on (a number sched_getcpu gives), or with -1 on
// every CPU the calling thread may run on; false when the system refused it or the worker was
// abandoned (the thread then runs where it ran).
bool worker_place(ordered_worker& w, int cpu);
// Waits until every step queued before this call is done.
worker_wait worker_drain(ordered_worker& w, std::chrono::steady_clock::duration stuck_after);
// Drops what is not started and leaves the thread to its step (above).
void worker_abandon(ordered_worker& w);

bool worker_abandoned(const ordered_worker& w);
// Steps held (queued and running) and the bytes they hold.
size_t worker_queued(const ordered_worker& w);
size_t worker_queued_bytes(const ordered_worker& w);
// How long the step running has run; zero when none runs.
std::chrono::steady_clock::duration worker_running_for(const ordered_worker& w);
// Steps that ended by an exception.
size_t worker_thrown(const ordered_worker& w);
