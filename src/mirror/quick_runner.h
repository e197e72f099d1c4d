// A quick runner: one thread that carries out calls for one image while the thread that hands
// them over (the serving loop) waits for each, bounded.  Unlike the ordered worker
// (mirror/ordered_worker.h) nothing is queued: the caller hands one call and waits for it, so
// the runner is the caller's own hands on a file that may hang.
//
//   auto r = runner_start();                    // null when no thread could be started
//   runner_call(*r, fn, arg, stuck_after);     // done, or stuck (the runner is then abandoned)
//   runner_busy(*r);                           // an abandoned runner is still in its call
//
// The hand-over is made for every request, so it must cost next to nothing: the two threads
// meet on two counters, and each spins a little before it sleeps.  The runner spins for
// runner_spin after each call for the next one (a burst of requests keeps it awake on its CPU,
// and the caller's hand-over is then one write to a shared line), the caller for caller_spin
// for the answer (most calls take a few microseconds).  Past those, each sleeps on its counter
// (a futex) and is woken by the other.  The spin is the price: while requests come in, the
// runner holds a CPU busy up to runner_spin after each.  It spins only while calls keep coming
// within runner_spin of each other (a score of the recent gaps): calls spread out cost no spin,
// and each then pays for the runner's wake.
//
// A call is fn(arg.get()): a plain function and what it works on, held by the runner from the
// call until the next one, so that handing a call over allocates nothing (a caller may hand the
// same arg every time, and read what fn wrote into it once the call answered done).
//
// Stuck: runner_call answers stuck once stuck_after has passed since the call was handed over
// without its return.  The runner is then abandoned: it stays in the call, holding arg, and
// ends by itself once the call returns, running nothing more; it is never joined on the
// caller's path.  A call must therefore own everything it touches (arg, and what arg owns:
// never a reference into the caller's stack or into state the caller may free or reuse), the
// caller never touches arg again after a stuck answer, and whatever else a call works on is
// never freed or reused while runner_busy says it may still run.
//
// Threads: runner_call, runner_abandon and the destructor are called from one thread, the
// caller's; runner_busy from any.  What a call wrote is visible to the caller once runner_call
// answered done.  A call that throws hands its exception back: runner_call rethrows it on the
// caller's thread.
#pragma once

#include <chrono>
#include <memory>

struct runner_shared;
struct quick_runner {
  std::shared_ptr<runner_shared> shared;  // with the thread, which outlives an abandoned runner
  bool abandoned = false;
  ~quick_runner();  // a runner not abandoned ends its thread and joins it
};

enum class runner_wait { done, stuck };

[[nodiscard]] std::unique_ptr<quick_runner> runner_start();
// Runs call on the runner's thread and waits for it; stuck: it did not return within
// stuck_after (the runner is abandoned).  Never called on an abandoned runner.
[[nodiscard]] runner_wait runner_call(quick_runner& r, void (*fn)(void*),
                                      std::shared_ptr<void> arg,
                                      std::chrono::steady_clock::duration stuck_after);
// Whether a call handed to r may still run (an abandoned runner's, until it returned).
[[nodiscard]] bool runner_busy(const quick_runner& r);
