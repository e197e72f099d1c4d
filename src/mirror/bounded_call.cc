// Bounded calls: a step on a helper thread, waited for up to a limit, left to the helper when
// it did not answer.
#include "mirror/bounded_call.h"

call_end bounded_run(bounded_caller& c, std::function<void()> step,
                     std::chrono::steady_clock::duration limit) {
  if (!c.helper) c.helper = worker_start({1, 0});
  if (!c.helper) return c.last = call_end::no_thread;
  // A queue of one step, always empty here: the push never waits.
  worker_wait w = worker_push(*c.helper, std::move(step), 0, limit);
  if (w == worker_wait::done) w = worker_drain(*c.helper, limit);
  if (w == worker_wait::done) return c.last = call_end::answered;
  worker_abandon(*c.helper);
  // The helper's record goes; its thread keeps the shared part for as long as the step runs.
  c.helper.reset();
  c.left_behind++;
  return c.last = call_end::not_answered;
}
