// The ordered worker: one thread running an image's steps in order from a bounded queue, waits
// that end when a step hangs, and abandoning a worker stuck in a step.
#include "mirror/ordered_worker.h"

#include <condition_variable>
#include <deque>
#include <pthread.h>
#include <sched.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

using steady = std::chrono::steady_clock;

struct worker_shared {
  worker_limits limits;
  std::mutex lock;
  std::condition_variable changed;  // a step done, a step queued, closing or abandoned
  struct queued_step {
    std::function<void()> run;
    size_t bytes;
  };
  std::deque<queued_step> queue;  // not yet started
  size_t held_steps = 0;          // queued and running
  size_t held_bytes = 0;
  bool running = false;
  steady::time_point started{};  // of the step running
  unsigned long long pushed = 0;  // steps queued since the start
  unsigned long long done = 0;    // steps carried out since the start
  size_t thrown = 0;
  bool closing = false;    // the owner ends: run what is queued, then end
  bool abandoned = false;  // run nothing more
  std::thread thread;      // joined by the owner, or detached when abandoned
};

namespace {

void serve(const std::shared_ptr<worker_shared>& s) {
  std::unique_lock<std::mutex> l(s->lock);
  for (;;) {
    s->changed.wait(l, [&] { return s->abandoned || !s->queue.empty() || s->closing; });
    if (s->abandoned || s->queue.empty()) return;
    worker_shared::queued_step step = std::move(s->queue.front());
    s->queue.pop_front();
    s->running = true;
    s->started = steady::now();
    s->changed.notify_all();  // a waiter's bound now runs from this start
    l.unlock();
    bool threw = false;
    try {
      step.run();
    } catch (...) {
      threw = true;
    }
    step.run = nullptr;  // what the step held goes before its end is told
    l.lock();
    s->running = false;
    if (threw) s->thrown++;
    if (s->abandoned) return;
    s->held_steps--;
    s->held_bytes -= step.bytes;
    s->done++;
    s->changed.notify_all();
  }
}

bool stuck(const worker_shared& s, steady::duration after) {
  return s.running && steady::now() - s.started >= after;
}

// Waits under l until ready() or the running step has run for `after`.  The thread is woken
// first: a step queued without waking it (worker_push's wake) is taken now.
template <class F>
worker_wait wait_for(worker_shared& s, std::unique_lock<std::mutex>& l, steady::duration after,
                     F ready) {
  if (!s.queue.empty()) s.changed.notify_all();
  for (;;) {
    if (s.abandoned) return worker_wait::abandoned;
    if (ready()) return worker_wait::done;
    if (stuck(s, after)) return worker_wait::stuck;
    if (s.running)
      s.changed.wait_until(l, s.started + after);
    else
      s.changed.wait(l);  // the thread is between steps: it takes the next one
  }
}

}  // namespace

std::unique_ptr<ordered_worker> worker_start(worker_limits limits) {
  auto w = std::make_unique<ordered_worker>();
  w->shared = std::make_shared<worker_shared>();
  w->shared->limits = limits;
  try {
    w->shared->thread = std::thread([s = w->shared] { serve(s); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return w;
}

ordered_worker::~ordered_worker() {
  if (!shared) return;
  {
    std::lock_guard<std::mutex> g(shared->lock);
    if (shared->abandoned) return;  // detached already
    shared->closing = true;
  }
  shared->changed.notify_all();
  if (shared->thread.joinable()) shared->thread.join();
}

worker_wait worker_push(ordered_worker& w, std::function<void()> step, size_t bytes,
                        steady::duration stuck_after, bool wake) {
  worker_shared& s = *w.shared;
  std::unique_lock<std::mutex> l(s.lock);
  worker_wait r = wait_for(s, l, stuck_after, [&] {
    if (s.held_steps == 0) return true;  // one step of any size is taken alone
    return s.held_steps < s.limits.steps && s.held_bytes + bytes <= s.limits.bytes;
  });
  if (r != worker_wait::done) return r;
  s.queue.push_back({std::move(step), bytes});
  s.held_steps++;
  s.held_bytes += bytes;
  s.pushed++;
  if (wake) s.changed.notify_all();
  return worker_wait::done;
}

void worker_wake(ordered_worker& w) {
  worker_shared& s = *w.shared;
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.queue.empty()) s.changed.notify_all();
}

bool worker_place(ordered_worker& w, int cpu) {
  worker_shared& s = *w.shared;
  if (cpu < -1 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0)
    CPU_SET(cpu, &set);
  else if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0)
    return false;
  // Under the lock: a thread not abandoned is neither detached nor ended.
  std::lock_guard<std::mutex> g(s.lock);
  if (s.abandoned || !s.thread.joinable()) return false;
  return pthread_setaffinity_np(s.thread.native_handle(), sizeof set, &set) == 0;
}

worker_wait worker_drain(ordered_worker& w, steady::duration stuck_after) {
  worker_shared& s = *w.shared;
  std::unique_lock<std::mutex> l(s.lock);
  unsigned long long until = s.pushed;
  return wait_for(s, l, stuck_after, [&] { return s.done >= until; });
}

void worker_abandon(ordered_worker& w) {
  worker_shared& s = *w.shared;
  std::deque<worker_shared::queued_step> dropped;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.abandoned) return;
    s.abandoned = true;
    dropped.swap(s.queue);
    s.held_steps = 0;
    s.held_bytes = 0;
    if (s.thread.joinable()) s.thread.detach();
  }
  s.changed.notify_all();
  // dropped's steps are destroyed here, on the producer's thread, outside the lock.
}

bool worker_abandoned(const ordered_worker& w) {
  std::lock_guard<std::mutex> g(w.shared->lock);
  return w.shared->abandoned;
}

size_t worker_queued(const ordered_worker& w) {
  std::lock_guard<std::mutex> g(w.shared->lock);
  return w.shared->held_steps;
}

size_t worker_queued_bytes(const ordered_worker& w) {
  std::lock_guard<std::mutex> g(w.shared->lock);
  return w.shared->held_bytes;
}

steady::duration worker_running_for(const ordered_worker& w) {
  std::lock_guard<std::mutex> g(w.shared->lock);
  return w.shared->running ? steady::now() - w.shared->started : steady::duration::zero();
}

size_t worker_thrown(const ordered_worker& w) {
  std::lock_guard<std::mutex> g(w.shared->lock);
  return w.shared->thrown;
}
