// A bounded call: a step that may hang (a look at a file on a disk that does not answer) run on
// a helper thread, waited for up to a limit, and left to that thread when it did not answer.
//
//   bounded_caller c;
//   auto st = bounded_value<int>(c, [fd] { struct stat s; return fstat(fd, &s); }, 2s);
//   if (!st) ...  // not answered within 2 s (c.last tells not_answered or no_thread)
//
// The helper is an ordered worker (mirror/ordered_worker.h) of one step, kept from call to call
// so that a call costs a hand-over to a waiting thread, not a thread start.  A call that did not
// answer in time leaves its helper abandoned with the step: the step is never cancelled, runs
// on to its end if it ever returns, and keeps what it holds until then; the next call starts a
// new helper, which may itself hang without holding up the caller.  bounded_caller counts the
// helpers left behind.
//
// Ownership: the step may outlive the call, so it owns everything it touches: its arguments
// captured by value, shared state by shared_ptr (bounded_value keeps its result in a shared
// box), never a reference into the caller's stack.  A descriptor handed to a step that did not
// answer stays open and unused by anyone else for as long as the step may run (the caller
// keeps it, or hands it to the step to close).  What the step wrote is read only after the
// call answered: the helper's mutex orders the step's end before the answer (see
// ordered_worker.h), so this reading is free of races; after not_answered the caller never
// reads it.
//
// Threads: one bounded_caller serves one calling thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "mirror/ordered_worker.h"

enum class call_end {
  answered,      // the step returned within the limit
  not_answered,  // it had not returned at the limit: it runs on, left to its helper
  no_thread,     // no helper thread could be started: the step did not run
};

struct bounded_caller {
  std::unique_ptr<ordered_worker> helper;  // null until the first call, and after a hang
  unsigned long left_behind = 0;           // helpers abandoned with a step that hung
  call_end last = call_end::answered;      // how the last call ended
};

// Runs step on c's helper and waits up to limit for it.
call_end bounded_run(bounded_caller& c, std::function<void()> step,
                     std::chrono::steady_clock::duration limit);

// f's result when it answered within limit; nothing otherwise (c.last tells why).
template <class T, class F>
std::optional<T> bounded_value(bounded_caller& c, F f, std::chrono::steady_clock::duration limit) {
  auto box = std::make_shared<std::optional<T>>();
  call_end e = bounded_run(c, [box, f = std::move(f)]() mutable { box->emplace(f()); }, limit);
  if (e != call_end::answered) return std::nullopt;
  return std::move(*box);
}
