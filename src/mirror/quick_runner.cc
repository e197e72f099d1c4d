// The quick runner: one call at a time handed to a thread of its own over two counters, with
// a short spin on each side before a futex sleep, and a bounded wait that abandons a runner
// stuck in its call.
#include "mirror/quick_runner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

using steady = std::chrono::steady_clock;

namespace {

// How long each side spins before it sleeps (quick_runner.h).  The runner's covers the gap
// between two requests of one caller (the kernel's round trip, some tens of microseconds; 60 us
// still left one call in 15 waking a sleeping runner, 200 us nearly none); the caller's, a
// call on a file in memory.
constexpr auto runner_spin = std::chrono::microseconds(200);
constexpr auto caller_spin = std::chrono::microseconds(40);

void futex_wait(std::atomic<uint32_t>& word, uint32_t seen, const timespec* timeout) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, timeout,
                nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>& word) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
}

// No pause instruction: on a virtual machine a loop of pauses makes the host take the CPU away
// (a pause-loop exit), and the hand-over then waits for the host's scheduler.
inline void relax() { asm volatile("" ::: "memory"); }

// Spins until ready() or for `how_long`; whether ready() held.
template <class F>
bool spin_until(F ready, steady::duration how_long) {
  if (ready()) return true;
  steady::time_point end = steady::now() + how_long;
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (ready()) return true;
      relax();
    }
    if (steady::now() >= end) return ready();
  }
}

}  // namespace

// What each side writes lies on cache lines of its own, so that a hand-over moves one line
// each way.
struct runner_shared {
  // Calls handed over and calls returned since the start: the futex words each side sleeps on.
  // Written by the caller:
  alignas(64) std::atomic<uint32_t> posted{0};
  std::atomic<bool> caller_asleep{false};
  std::atomic<bool> stop{false};  // the owner ends, or abandoned: run nothing more
  void (*fn)(void*) = nullptr;    // written before posted moves, read by the runner after
  std::shared_ptr<void> arg;
  // Written by the runner:
  alignas(64) std::atomic<uint32_t> finished{0};
  std::atomic<bool> runner_asleep{false};
  std::exception_ptr thrown;      // the call's exception, read (and cleared) once finished moved
  alignas(64) std::thread thread;
};

namespace {

// Whether the runner spins after a call: only while calls keep coming within runner_spin of the
// last one's end.  A score of the recent gaps moves up by one for each such call and down by
// four for each later one (whether or not the runner spun for it), so that requests spread out
// (one a millisecond, even when each makes two calls close together) cost no spin at all, and
// a burst brings the spin back after a few calls.  The price of not spinning is a wake of the
// runner for each call (some tens of microseconds here, on a virtual machine).
constexpr int score_top = 16, score_spins = 4, score_up = 1, score_down = 4;

void serve(const std::shared_ptr<runner_shared>& s) {
  uint32_t seen = 0;
  int score = score_top;
  for (;;) {
    auto moved = [&] { return s->posted.load(std::memory_order_acquire) != seen || s->stop; };
    steady::time_point idle_from = steady::now();
    bool caught = score >= score_spins && spin_until(moved, runner_spin);
    if (!caught) {
      s->runner_asleep.store(true);
      while (s->posted.load() == seen && !s->stop.load()) futex_wait(s->posted, seen, nullptr);
      s->runner_asleep.store(false, std::memory_order_relaxed);
    }
    bool near = caught || steady::now() - idle_from <= runner_spin;
    score = near ? std::min(score + score_up, score_top) : std::max(score - score_down, 0);
    if (s->posted.load(std::memory_order_acquire) == seen) return;  // stopped
    seen = s->posted.load(std::memory_order_acquire);
    try {
      s->fn(s->arg.get());
    } catch (...) {
      s->thrown = std::current_exception();
    }
    s->finished.store(seen);
    if (s->caller_asleep.load()) futex_wake(s->finished);
    if (s->stop.load()) return;
  }
}

}  // namespace

std::unique_ptr<quick_runner> runner_start() {
  auto r = std::make_unique<quick_runner>();
  r->shared = std::make_shared<runner_shared>();
  try {
    r->shared->thread = std::thread([s = r->shared] { serve(s); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return r;
}

quick_runner::~quick_runner() {
  if (!shared || abandoned) return;
  shared->stop.store(true);
  futex_wake(shared->posted);
  if (shared->thread.joinable()) shared->thread.join();
}

runner_wait runner_call(quick_runner& r, void (*fn)(void*), std::shared_ptr<void> arg,
                        steady::duration stuck_after) {
  runner_shared& s = *r.shared;
  steady::time_point deadline = steady::now() + stuck_after;
  s.fn = fn;
  if (s.arg != arg) s.arg = std::move(arg);
  uint32_t n = s.posted.load(std::memory_order_relaxed) + 1;
  s.posted.store(n);
  if (s.runner_asleep.load()) futex_wake(s.posted);
  auto back = [&] { return s.finished.load(std::memory_order_acquire) == n; };
  if (!spin_until(back, caller_spin)) {
    s.caller_asleep.store(true);
    for (;;) {
      uint32_t f = s.finished.load();
      if (f == n) break;
      steady::duration left = deadline - steady::now();
      if (left <= steady::duration::zero()) {
        s.caller_asleep.store(false);
        // Left to its thread, which ends once the call returns.
        r.abandoned = true;
        s.stop.store(true);
        s.thread.detach();
        return runner_wait::stuck;
      }
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec t{time_t(ns / 1000000000), long(ns % 1000000000)};
      futex_wait(s.finished, f, &t);
    }
    s.caller_asleep.store(false, std::memory_order_relaxed);
  }
  if (s.thrown) {
    std::exception_ptr e = std::move(s.thrown);
    s.thrown = nullptr;
    std::rethrow_exception(e);
  }
  return runner_wait::done;
}

bool runner_busy(const quick_runner& r) {
  const runner_shared& s = *r.shared;
  return s.posted.load() != s.finished.load();
}
