// The ordered worker, the quick runner and the bounded call (mirror/ordered_worker.h,
// mirror/quick_runner.h, mirror/bounded_call.h): order, the queue's bounds, waits that end on a
// step that hangs, abandoning, and what a step left behind holds until it returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sched.h>

#include "mirror/bounded_call.h"
#include "mirror/ordered_worker.h"
#include "mirror/quick_runner.h"

using namespace std::chrono_literals;

namespace {

// A gate a step waits at until the test opens it; shared, since the step may outlive the test's
// frame.
struct gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void pass() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(m);
      open = true;
    }
    cv.notify_all();
  }
};

// The order the steps ran in, and on which thread.
struct log_of_steps {
  std::mutex m;
  std::vector<int> ran;
  std::vector<std::thread::id> on;
  void add(int i) {
    std::lock_guard<std::mutex> g(m);
    ran.push_back(i);
    on.push_back(std::this_thread::get_id());
  }
  std::vector<int> order() {
    std::lock_guard<std::mutex> g(m);
    return ran;
  }
};

// Waits (at most 10 s) until what a step held is let go.
bool released(const std::weak_ptr<void>& w) {
  for (int i = 0; i < 1000 && !w.expired(); i++) std::this_thread::sleep_for(10ms);
  return w.expired();
}

constexpr auto never_stuck = std::chrono::hours(1);

std::vector<int> count_to(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; i++) v.push_back(i);
  return v;
}

}  // namespace

TEST(ordered_worker, runs_every_step_in_order_on_its_own_thread) {
  auto w = worker_start({16, 1 << 20});
  ASSERT_TRUE(w);
  auto log = std::make_shared<log_of_steps>();
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(worker_push(*w, [log, i] { log->add(i); }, 100, never_stuck), worker_wait::done);
  ASSERT_EQ(worker_drain(*w, never_stuck), worker_wait::done);
  EXPECT_EQ(log->order(), count_to(1000));
  EXPECT_EQ(worker_queued(*w), 0u);
  EXPECT_EQ(worker_queued_bytes(*w), 0u);
  for (std::thread::id t : log->on) {
    EXPECT_NE(t, std::this_thread::get_id());
    EXPECT_EQ(t, log->on.front());
  }
}

// A full queue makes the push wait until a step is done; nothing is dropped.  Rows: bounded by
// steps, by bytes.
TEST(ordered_worker, a_full_queue_makes_the_push_wait_and_drops_nothing) {
  struct row {
    const char* what;
    worker_limits limits;
    std::vector<size_t> bytes;  // of the steps that fill the queue (the first one blocks)
    size_t next;                // the step that must wait
  } rows[] = {
      {"by steps", {3, 1 << 20}, {1, 1, 1}, 1},
      {"by bytes", {100, 10}, {6, 4}, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto w = worker_start(r.limits);
    ASSERT_TRUE(w);
    auto g = std::make_shared<gate>();
    auto log = std::make_shared<log_of_steps>();
    int n = 0;
    for (size_t b : r.bytes) {
      int i = n++;
      ASSERT_EQ(worker_push(*w, [g, log, i] { if (i == 0) g->pass(); log->add(i); }, b,
                            never_stuck),
                worker_wait::done);
    }
    EXPECT_EQ(worker_queued(*w), r.bytes.size());
    std::atomic<bool> pushed{false};
    worker_wait answer = worker_wait::abandoned;
    int last = n++;
    std::thread producer([&] {
      answer = worker_push(*w, [log, last] { log->add(last); }, r.next, never_stuck);
      pushed = true;
    });
    // Nothing is done while the first step waits at the gate: the push is still waiting.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(pushed);
    EXPECT_EQ(worker_queued(*w), r.bytes.size());
    g->release();
    producer.join();
    EXPECT_EQ(answer, worker_wait::done);
    ASSERT_EQ(worker_drain(*w, never_stuck), worker_wait::done);
    EXPECT_EQ(log->order(), count_to(n));
  }
}

TEST(ordered_worker, one_step_bigger_than_the_byte_bound_is_taken_alone) {
  auto w = worker_start({4, 10});
  ASSERT_TRUE(w);
  auto log = std::make_shared<log_of_steps>();
  ASSERT_EQ(worker_push(*w, [log] { log->add(0); }, 1000, never_stuck), worker_wait::done);
  ASSERT_EQ(worker_push(*w, [log] { log->add(1); }, 1000, never_stuck), worker_wait::done);
  ASSERT_EQ(worker_drain(*w, never_stuck), worker_wait::done);
  EXPECT_EQ(log->order(), count_to(2));
}

// Steps that each return well within the bound are never stuck, however long all of them take
// together (50 steps of about 40 ms against a bound of 1 s per step).
TEST(ordered_worker, slow_steps_that_each_return_in_time_are_not_stuck) {
  auto w = worker_start({64, 1 << 20});
  ASSERT_TRUE(w);
  auto log = std::make_shared<log_of_steps>();
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(worker_push(*w, [log, i] { std::this_thread::sleep_for(40ms); log->add(i); }, 1,
                          never_stuck),
              worker_wait::done);
  EXPECT_EQ(worker_drain(*w, 1s), worker_wait::done);
  EXPECT_EQ(log->order(), count_to(50));
}

// A step that hangs: the drain and a push into the full queue answer stuck; abandoning drops
// what was not started (its holdings let go at once, never run), answers abandoned from then
// on, and leaves the hung step its holdings until it returns.
TEST(ordered_worker, a_hung_step_is_stuck_then_abandoned_and_keeps_what_it_holds) {
  auto w = worker_start({2, 1 << 20});
  ASSERT_TRUE(w);
  auto g = std::make_shared<gate>();
  auto log = std::make_shared<log_of_steps>();
  auto held_by_hung = std::make_shared<int>(1);
  auto held_by_queued = std::make_shared<int>(2);
  std::weak_ptr<void> hung_holds = held_by_hung, queued_holds = held_by_queued;
  ASSERT_EQ(worker_push(*w, [g, log, h = std::move(held_by_hung)] { g->pass(); log->add(0); }, 1,
                        never_stuck),
            worker_wait::done);
  ASSERT_EQ(worker_push(*w, [log, h = std::move(held_by_queued)] { log->add(1); }, 1,
                        never_stuck),
            worker_wait::done);
  EXPECT_EQ(worker_drain(*w, 50ms), worker_wait::stuck);
  EXPECT_EQ(worker_push(*w, [log] { log->add(2); }, 1, 50ms), worker_wait::stuck);
  EXPECT_GT(worker_running_for(*w), std::chrono::steady_clock::duration::zero());

  worker_abandon(*w);
  EXPECT_TRUE(worker_abandoned(*w));
  EXPECT_TRUE(queued_holds.expired());  // dropped, on this thread, at once
  EXPECT_FALSE(hung_holds.expired());   // the hung step keeps what it holds
  EXPECT_EQ(worker_push(*w, [log] { log->add(3); }, 1, never_stuck), worker_wait::abandoned);
  EXPECT_EQ(worker_drain(*w, never_stuck), worker_wait::abandoned);
  EXPECT_EQ(worker_queued(*w), 0u);
  w.reset();  // never joins the hung thread

  g->release();
  EXPECT_TRUE(released(hung_holds)) << "the hung step's holdings were never let go";
  EXPECT_EQ(log->order(), std::vector<int>{0});  // the dropped steps never ran
}

// Placed on a CPU, the thread runs its later steps there, for every CPU this process may use,
// and placed anywhere (-1) on the CPUs this thread may use; a CPU out of range or an abandoned
// worker is refused.
TEST(ordered_worker, a_placed_worker_runs_its_steps_on_that_cpu) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  auto w = worker_start({});
  ASSERT_TRUE(w);
  auto seen = std::make_shared<std::atomic<int>>(-1);
  int placed = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    SCOPED_TRACE(cpu);
    ASSERT_TRUE(worker_place(*w, cpu));
    ASSERT_EQ(worker_push(*w, [seen] { *seen = sched_getcpu(); }, 0, never_stuck),
              worker_wait::done);
    ASSERT_EQ(worker_drain(*w, never_stuck), worker_wait::done);
    EXPECT_EQ(seen->load(), cpu);
    placed++;
  }
  if (placed > 1) {
    // Placed on one CPU, the thread's mask holds that one alone.
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; cpu++)
      if (CPU_ISSET(cpu, &allowed)) first = cpu;
    ASSERT_TRUE(worker_place(*w, first));
    auto mask = std::make_shared<cpu_set_t>();
    ASSERT_EQ(worker_push(*w, [mask] { (void)sched_getaffinity(0, sizeof *mask, mask.get()); },
                          0, never_stuck),
              worker_wait::done);
    ASSERT_EQ(worker_drain(*w, never_stuck), worker_wait::done);
    EXPECT_EQ(CPU_COUNT(mask.get()), 1);
    EXPECT_TRUE(CPU_ISSET(first, mask.get()));
  }
  EXPECT_GT(placed, 0);
  // The thread's own mask, read by a step: every CPU again.
  ASSERT_TRUE(worker_place(*w, -1));
  auto mask = std::make_shared<cpu_set_t>();
  CPU_ZERO(mask.get());
  ASSERT_EQ(worker_push(*w, [mask] { (void)sched_getaffinity(0, sizeof *mask, mask.get()); }, 0,
                        never_stuck),
            worker_wait::done);
  ASSERT_EQ(worker_drain(*w, never_stuck), worker_wait::done);
  EXPECT_TRUE(CPU_EQUAL(mask.get(), &allowed));
  EXPECT_FALSE(worker_place(*w, -2));
  EXPECT_FALSE(worker_place(*w, CPU_SETSIZE));

  auto g = std::make_shared<gate>();
  ASSERT_EQ(worker_push(*w, [g] { g->pass(); }, 0, never_stuck), worker_wait::done);
  EXPECT_EQ(worker_drain(*w, 50ms), worker_wait::stuck);
  worker_abandon(*w);
  EXPECT_FALSE(worker_place(*w, sched_getcpu()));
  g->release();
}

TEST(ordered_worker, a_step_that_throws_ends_and_the_next_runs) {
  auto w = worker_start({});
  ASSERT_TRUE(w);
  auto log = std::make_shared<log_of_steps>();
  ASSERT_EQ(worker_push(*w, [] { throw std::runtime_error("x"); }, 0, never_stuck),
            worker_wait::done);
  ASSERT_EQ(worker_push(*w, [log] { log->add(1); }, 0, never_stuck), worker_wait::done);
  ASSERT_EQ(worker_drain(*w, never_stuck), worker_wait::done);
  EXPECT_EQ(worker_thrown(*w), 1u);
  EXPECT_EQ(log->order(), std::vector<int>{1});
}

TEST(ordered_worker, its_end_runs_what_is_queued_first) {
  auto log = std::make_shared<log_of_steps>();
  {
    auto w = worker_start({});
    ASSERT_TRUE(w);
    for (int i = 0; i < 10; i++)
      ASSERT_EQ(worker_push(*w, [log, i] { std::this_thread::sleep_for(1ms); log->add(i); }, 0,
                            never_stuck),
                worker_wait::done);
  }
  EXPECT_EQ(log->order(), count_to(10));
}

namespace {

// What a runner's call works on: a count of calls and the threads they ran on, and a gate a call
// may wait at.
struct runner_arg {
  long calls = 0;
  std::thread::id on;
  bool wait_at_gate = false;
  bool throw_now = false;
  std::shared_ptr<gate> g = std::make_shared<gate>();
  bool passed = false;
};
void runner_step(void* a) {
  runner_arg& r = *static_cast<runner_arg*>(a);
  if (r.throw_now) throw std::runtime_error("thrown in the call");
  if (r.wait_at_gate) {
    r.g->pass();
    r.passed = true;
  }
  r.calls++;
  r.on = std::this_thread::get_id();
}

}  // namespace

// Every call runs on the runner's thread and what it wrote is seen once it answered done:
// calls back to back (the runner spinning), and after pauses longer than its spin (asleep).
TEST(quick_runner, every_call_runs_on_its_thread_and_is_seen_when_done) {
  auto r = runner_start();
  ASSERT_TRUE(r);
  auto arg = std::make_shared<runner_arg>();
  for (long i = 1; i <= 20000; i++) {
    ASSERT_EQ(runner_call(*r, runner_step, arg, never_stuck), runner_wait::done);
    ASSERT_EQ(arg->calls, i);
  }
  EXPECT_NE(arg->on, std::this_thread::get_id());
  for (long i = 1; i <= 5; i++) {
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(runner_call(*r, runner_step, arg, never_stuck), runner_wait::done);
    EXPECT_EQ(arg->calls, 20000 + i);
  }
  EXPECT_FALSE(runner_busy(*r));
}

// A call that throws hands its exception to the caller; the runner goes on.
TEST(quick_runner, a_call_that_throws_is_rethrown_and_the_next_runs) {
  auto r = runner_start();
  ASSERT_TRUE(r);
  auto arg = std::make_shared<runner_arg>();
  arg->throw_now = true;
  EXPECT_THROW((void)runner_call(*r, runner_step, arg, never_stuck), std::runtime_error);
  arg->throw_now = false;
  EXPECT_EQ(runner_call(*r, runner_step, arg, never_stuck), runner_wait::done);
  EXPECT_EQ(arg->calls, 1);
}

// A call that does not return within the bound answers stuck; the runner is abandoned in it,
// keeps what it works on until the call returns, then lets it go; its handle never joins it.
TEST(quick_runner, a_hung_call_is_stuck_and_keeps_what_it_works_on_until_it_returns) {
  auto r = runner_start();
  ASSERT_TRUE(r);
  auto arg = std::make_shared<runner_arg>();
  ASSERT_EQ(runner_call(*r, runner_step, arg, never_stuck), runner_wait::done);
  arg->wait_at_gate = true;
  std::shared_ptr<gate> g = arg->g;
  std::weak_ptr<void> held = arg;
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(runner_call(*r, runner_step, std::move(arg), 100ms), runner_wait::stuck);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
  EXPECT_TRUE(r->abandoned);
  EXPECT_TRUE(runner_busy(*r));
  EXPECT_FALSE(held.expired());  // the runner holds it while in the call
  std::shared_ptr<quick_runner> left = std::move(r);
  g->release();
  for (int i = 0; i < 1000 && runner_busy(*left); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(runner_busy(*left)) << "the call that hung never returned";
  left.reset();  // the thread ends by itself
  EXPECT_TRUE(released(held)) << "what the hung call worked on was never let go";
}

TEST(bounded_call, answers_with_the_steps_result) {
  bounded_caller c;
  for (int i = 0; i < 100; i++) {
    std::optional<int> v = bounded_value<int>(c, [i] { return i * 2; }, 10s);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, i * 2);
  }
  EXPECT_EQ(c.last, call_end::answered);
  EXPECT_EQ(c.left_behind, 0u);
}

// A call that hangs answers not_answered at its bound; the next call runs on a new helper and
// answers although the first still hangs; the hung step keeps what it holds until it returns.
TEST(bounded_call, a_hung_step_is_left_to_its_helper_and_the_next_call_answers) {
  bounded_caller c;
  auto g = std::make_shared<gate>();
  auto held = std::make_shared<std::vector<char>>(4096, 'x');
  std::weak_ptr<void> holds = held;
  std::optional<size_t> v = bounded_value<size_t>(
      c, [g, h = std::move(held)] { g->pass(); return h->size(); }, 50ms);
  EXPECT_FALSE(v);
  EXPECT_EQ(c.last, call_end::not_answered);
  EXPECT_EQ(c.left_behind, 1u);
  EXPECT_FALSE(holds.expired());

  std::optional<int> next = bounded_value<int>(c, [] { return 7; }, 10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 7);
  EXPECT_EQ(c.left_behind, 1u);

  g->release();
  EXPECT_TRUE(released(holds)) << "the hung step's holdings were never let go";
}
