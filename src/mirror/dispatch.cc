#include "mirror/dispatch.h"

#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <csignal>
#include <pthread.h>
#include <syslog.h>

#include <fuse_lowlevel.h>

#include "mirror/kept_pages.h"
#include "mirror/lease.h"
#include "mirror/mirror.h"
#include "mirror/report.h"
#include "mirror/serving.h"
#include "mirror/status_server.h"

namespace {

// Held for the whole of every handler: handlers, and the comparisons and copies inside them,
// never overlap, whatever threading options FUSE was given.
std::timed_mutex handler_lock;

// Set once the operations table is handed out for FUSE.  Outside a FUSE loop (the tests call the
// patterns directly) fuse_get_context reads a thread-specific key that FUSE never created, which
// may belong to another library: the caller is then this process.
std::atomic<bool> serving_fuse{false};

// Whether a change answers as soon as image 1 carried it out (dispatch_answer_early).
bool answer_early = false;

// What is left of a request after its answer: image 2's part of a change and the decision.  It
// keeps the handlers' lock and the request's context until dispatch_finish runs it, so that
// nothing else reaches either image in between.  Only the thread holding the lock touches it.
struct after_answer {
  std::unique_lock<std::timed_mutex> lock;
  std::function<void()> rest;
};
std::optional<after_answer> waiting;

// The receive buffer of dispatch_serve's loop: what lies in it lasts until the next request is
// read, which is after dispatch_finish.
const char* receive_buffer = nullptr;
size_t receive_buffer_size = 0;

// The request context both replicas see: one reading of the clock and the caller's identity.
struct request_scope {
  std::unique_lock<std::timed_mutex> guard{handler_lock};
  request_scope() {
    fuse_context* c = serving_fuse ? fuse_get_context() : nullptr;
    unsigned long* atimes = &replicas().atime_changes;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (c && c->fuse)
      ops_set_context(ops_context{uint32_t(now.tv_sec), c->uid, c->gid, atimes,
                                  uint32_t(now.tv_nsec)});
    else
      ops_set_context(ops_context{uint32_t(now.tv_sec), getuid(), getgid(), atimes,
                                  uint32_t(now.tv_nsec)});
  }
  // Hands the lock and the context, still set, to rest, which dispatch_finish runs.
  void leave(std::function<void()> rest) {
    waiting.emplace(after_answer{std::move(guard), std::move(rest)});
  }
  ~request_scope() {
    if (guard.owns_lock()) ops_set_context(std::nullopt);  // not left to what waits
  }
};

// Runs a handler body; no exception leaves it into libfuse.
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

// Clears the file failure mark of replica i's store, runs op on it and notes its part.
void run_on(replica_pair& p, int i, const replica_op& op, replica_run& run) {
  replica_entry& e = p.r[i];
  block_store& s = *e.blocks->store;
  s.file_errno = 0;
  run.answer = op(e.view());
  run.file_errno = s.file_errno;
  run.ran = true;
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
  if (d.repair >= 0) repair(p, d.repair, 1 - d.repair);
}

// Runs body, an operation on replica i, asking its last write to raise the generation: only
// when it wrote something (needs_write), only with the answer only_if when that is given.
// Whether it did.  A write of the operation before that last one first sets the header's mark
// (block/header.h), which the raise clears: an image killed in between shows a change cut
// short.
template <class F>
bool raising(replica_pair& p, int i, F&& body, bool needs_write,
             std::optional<int> only_if = std::nullopt) {
  block_store& s = *p.r[i].blocks->store;
  s.raise_at_end = true;
  s.raise_needs_write = needs_write;
  s.raise_only_if = only_if;
  s.raised_at_end = false;
  s.mark_before_write = true;
  // Reset however body ends (it may throw): no later write outside a raised change marks.
  struct reset {
    block_store& s;
    ~reset() {
      s.mark_before_write = false;
      s.raise_at_end = false;
      s.raise_needs_write = false;
      s.raise_only_if.reset();
    }
  } after{s};
  body();
  return std::exchange(s.raised_at_end, false);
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
  std::optional<int> only_if;
  if (i == 1 && clean_first(run)) only_if = run[0].answer;
  raised[i] = raising(p, i, [&] { run_on(p, i, op, run[i]); }, false, only_if);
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

int dispatch_first(const char* path, const replica_op& op,
                   const std::function<bool(int)>& touches, request_about what) {
  if (waiting) {
    int answer = 0;
    if (answer_inside_change(op, touches, answer)) return answer;
    dispatch_finish();
  }
  return guarded([&] {
    request_scope scope;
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
    bool raised = raising(p, first, [&] { run_on(p, first, op, run[first]); }, true);
    bool atime_changed = p.atime_changes != touched;
    if (only < 0 && ask_other(run, first)) run_on(p, second, op, run[second]);
    dispatch_decision d = decide_first(run, first);
    // An access time set to the value it held changed no byte: nothing to mirror.
    bool carried = !run[second].ran && touches && touches(d.answer) && atime_changed &&
                   !run[first].file_errno && !d.take_out[first] && d.repair != first;
    settle_raise(p, first, raised, carried);
    apply(p, run, d);
    if (carried && p.r[first].in_service() && p.r[second].in_service()) {
      auto mirror = [&p, second, where = std::string(path)] {
        bool also = raising(
            p, second, [&] { fs_touch_atime(p.r[second].view(), where.c_str(), ops_now()); },
            false);
        settle_raise(p, second, also, true);
      };
      // The access time is mirrored after the answer, as a change's image 2 part is.
      if (answer_early)
        scope.leave(mirror);
      else
        mirror();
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

int dispatch_both(replica_op op, const request_names& names) {
  dispatch_finish();
  return guarded([&] {
    request_scope scope;
    replica_pair& p = replicas();
    before_request(p);
    int only = -1;
    if (disputed(p, names, &only)) return -EIO;
    replica_run run[2];
    fill_states(p, run);
    bool raised[2] = {false, false};
    run_change_on(p, 0, op, run, raised);
    if (answer_early && clean_first(run) && p.r[1].in_service()) {
      // decide_both gives image 1's answer whatever image 2 answers: it is given now, and
      // image 2 carries the change out after it, before the next request is read.
      settle_raise(p, 0, raised[0], true);
      int answer = run[0].answer;
      scope.leave([&p, op = std::move(op), run = std::to_array(run),
                   raised = std::to_array(raised)]() mutable {
        finish_change(p, op, run.data(), raised.data());
      });
      return answer;
    }
    run_change_on(p, 1, op, run, raised);
    dispatch_decision d = decide_both(run);
    changed(p, run, raised, d);  // before a repair copies the count over
    apply(p, run, d);
    return d.answer;
  });
}

void dispatch_finish() {
  if (!waiting) return;
  after_answer w = std::move(*waiting);
  waiting.reset();
  try {
    w.rest();
  } catch (...) {
    // No exception leaves into libfuse; image 2's part handles its own (finish_change).
  }
  ops_set_context(std::nullopt);
}

void dispatch_answer_early(bool on) {
  dispatch_finish();
  answer_early = on;
}

bool dispatch_buffer_lasts(const void* p, size_t n) {
  if (!answer_early) return true;
  const char* c = static_cast<const char*>(p);
  return receive_buffer && c >= receive_buffer && n <= receive_buffer_size &&
         size_t(c - receive_buffer) <= receive_buffer_size - n;
}

int dispatch_serve(fuse* f) {
  fuse_session* se = fuse_get_session(f);
  // The buffer is libfuse's: allocated at the first read at the size the session needs, then
  // reused for every request, and freed here at the end.
  fuse_buf fb {};
  dispatch_answer_early(true);
  int res = 0;
  while (!fuse_session_exited(se)) {
    res = fuse_session_receive_buf(se, &fb);
    if (res == -EINTR) continue;
    if (res <= 0) break;
    receive_buffer = static_cast<const char*>(fb.mem);
    receive_buffer_size = size_t(res);
    fuse_session_process_buf(se, &fb);  // the handler runs and its answer goes to the kernel
    dispatch_finish();  // what the request left for after its answer
  }
  dispatch_answer_early(false);
  receive_buffer = nullptr;
  receive_buffer_size = 0;
  free(fb.mem);
  fuse_session_reset(se);
  return res < 0 ? -1 : 0;
}

int dispatch_flush(const replica_op& op) {
  dispatch_finish();
  return guarded([&] {
    request_scope scope;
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

namespace {

// Queries that never set an access time (and may answer inside a change: dispatch_first).
const std::function<bool(int)> never;
auto first_answer = dispatch_first;
auto both = dispatch_both;

int z5_getattr(const char* path, struct stat* st, fuse_file_info*) {
  return first_answer(path, [&](const replica& r) { return fs_getattr(r, path, st); },
                      never, {request_kind::look});
}
int z5_readlink(const char* path, char* buf, size_t size) {
  return first_answer(path, [&](const replica& r) { return fs_readlink(r, path, buf, size); },
                      [](int a) { return a == 0; }, {request_kind::list});
}
// An open file's handle is its inode, for the record of which pages the kernel may keep.
constexpr uint64_t no_inode = UINT64_MAX;
int32_t inode_of(const fuse_file_info* fi) {
  return fi && fi->fh < uint64_t(inode_count) ? int32_t(fi->fh) : -1;
}
uint64_t handle_of(int32_t ino) { return ino >= 0 ? uint64_t(ino) : no_inode; }

int z5_open(const char* path, fuse_file_info* fi) {
  int32_t ino = -1;
  int a = first_answer(path, [&](const replica& r) { return fs_open(r, path, &ino); },
                       never, {request_kind::look});
  if (a == 0) {
    fi->fh = handle_of(ino);
    fi->keep_cache = kept_open(path, ino);
  }
  return a;
}
int z5_read(const char* path, char* buf, size_t len, off_t off, fuse_file_info*) {
  return first_answer(path,
                      [&](const replica& r) { return fs_read(r, path, buf, uint32_t(len), off); },
                      [](int a) { return a > 0; }, {request_kind::read, off, int64_t(len)});
}
int z5_opendir(const char* path, fuse_file_info*) {
  return first_answer(path, [&](const replica& r) { return fs_opendir(r, path); }, never,
                      {request_kind::look});
}
// libfuse 3's filler takes flags besides what the operations layer gives: none are set.
struct fuse_filler {
  void* buf;
  fuse_fill_dir_t fill;
};
int fill_entry(void* to, const char* name, const struct stat* st, off_t off) {
  const fuse_filler& f = *static_cast<const fuse_filler*>(to);
  return f.fill(f.buf, name, st, off, fuse_fill_dir_flags(0));
}
int z5_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  fuse_filler to{buf, filler};
  return first_answer(path,
                      [&](const replica& r) { return fs_readdir(r, path, &to, fill_entry); },
                      [](int a) { return a == 0; }, {request_kind::list});
}
// A change's operation may run after its handler returned (image 2's part, after the answer):
// it holds its own copies of the paths and of what it is given.
int z5_mkdir(const char* path, mode_t mode) {
  return both([at = std::string(path), mode](const replica& r) {
    return fs_mkdir(r, at.c_str(), mode);
  }, {path, {request_kind::create}});
}
int z5_unlink(const char* path) {
  kept_forget(path);
  return both([at = std::string(path)](const replica& r) { return fs_unlink(r, at.c_str()); },
              {path, {request_kind::remove}});
}
int z5_rmdir(const char* path) {
  kept_forget(path);
  return both([at = std::string(path)](const replica& r) { return fs_rmdir(r, at.c_str()); },
              {path, {request_kind::remove_dir}});
}
int z5_symlink(const char* target, const char* path) {
  return both([to = std::string(target), at = std::string(path)](const replica& r) {
    return fs_symlink(r, to.c_str(), at.c_str());
  }, {path, {request_kind::create}});
}
// Chosen at start-up (-o posix_rename), read by every rename.
rename_rules rename_as = rename_rules::no_replace;

int z5_rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -ENOSYS;  // the kernel answers EINVAL from now on (dispatch.h)
  kept_forget(from);
  kept_forget(to);
  return both([a = std::string(from), b = std::string(to), rules = rename_as](const replica& r) {
    return fs_rename(r, a.c_str(), b.c_str(), rules);
  }, {from, {request_kind::look}, to, {request_kind::remove}});
}
int z5_link(const char* from, const char* to) {
  kept_forget(to);
  return both([a = std::string(from), b = std::string(to)](const replica& r) {
    return fs_link(r, a.c_str(), b.c_str());
  }, {from, {request_kind::look}, to, {request_kind::create}});
}
int z5_chmod(const char* path, mode_t mode, fuse_file_info*) {
  return both([at = std::string(path), mode](const replica& r) {
    return fs_chmod(r, at.c_str(), mode);
  }, {path, {request_kind::attrs}});
}
int z5_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return both([at = std::string(path), uid, gid](const replica& r) {
    return fs_chown(r, at.c_str(), uid, gid);
  }, {path, {request_kind::attrs}});
}
int z5_truncate(const char* path, off_t size, fuse_file_info*) {
  // The inode number image 1 gives: image 2's run may come after this handler returned.
  auto ino = std::make_shared<int32_t>(-1);
  int a = both([at = std::string(path), size, ino](const replica& r) {
    return fs_truncate(r, at.c_str(), size, ino.get());
  }, {path, {request_kind::truncate}});
  kept_changed(path, *ino, a == 0);
  return a;
}
// fallocate(2): mode 0 grows the file as a truncate does; other modes are refused by each image
// (z5fs cannot keep blocks past a file's size nor give them back inside it).
int z5_fallocate(const char* path, int mode, off_t off, off_t len, fuse_file_info* fi) {
  int a = both([at = std::string(path), mode, off, len](const replica& r) {
    return fs_fallocate(r, at.c_str(), mode, off, len);
  }, {path, {request_kind::truncate}});
  kept_changed(path, inode_of(fi), a == 0);
  return a;
}
int z5_write(const char* path, const char* buf, size_t len, off_t off, fuse_file_info* fi) {
  // The bytes stay where the library read them (the loop's buffer) until image 2's run after
  // the answer; bytes the library holds elsewhere (spliced in) are copied for it.
  std::shared_ptr<std::vector<char>> copy;
  const char* data = buf;
  if (!dispatch_buffer_lasts(buf, len)) {
    copy = std::make_shared<std::vector<char>>(buf, buf + len);
    data = copy->data();
  }
  int a = both([at = std::string(path), data, copy, len, off](const replica& r) {
    return fs_write(r, at.c_str(), data, uint32_t(len), off);
  }, {path, {request_kind::write, off, int64_t(len)}});
  kept_changed(path, inode_of(fi), a >= 0);
  return a;
}
int z5_mknod(const char* path, mode_t mode, dev_t rdev) {
  kept_forget(path);
  return both([at = std::string(path), mode, rdev](const replica& r) {
    return fs_mknod(r, at.c_str(), mode, rdev);
  }, {path, {request_kind::create}});
}
int z5_create(const char* path, mode_t mode, fuse_file_info* fi) {
  auto ino = std::make_shared<int32_t>(-1);
  int a = both([at = std::string(path), mode, ino](const replica& r) {
    return fs_create(r, at.c_str(), mode, ino.get());
  }, {path, {request_kind::create}});
  if (a == 0) {
    fi->fh = handle_of(*ino);
    kept_created(path, *ino);
  } else {
    kept_forget(path);
  }
  return a;
}

int z5_utimens(const char* path, const struct timespec tv[2], fuse_file_info*) {
  return both([at = std::string(path), times = std::array<timespec, 2>{tv[0], tv[1]}](
                  const replica& r) { return fs_utimens(r, at.c_str(), times.data()); },
              {path, {request_kind::attrs}});
}
// Extended attributes: queries as readlink, changes as chmod (each format answers what it
// keeps: ops.h).
int z5_getxattr(const char* path, const char* name, char* buf, size_t size) {
  return first_answer(path, [&](const replica& r) { return fs_getxattr(r, path, name, buf, size); },
                      [](int a) { return a >= 0; }, {request_kind::list});
}
int z5_listxattr(const char* path, char* buf, size_t size) {
  return first_answer(path, [&](const replica& r) { return fs_listxattr(r, path, buf, size); },
                      [](int a) { return a >= 0; }, {request_kind::list});
}
int z5_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  return both([at = std::string(path), nm = std::string(name), v = std::string(value, size),
               flags](const replica& r) {
    return fs_setxattr(r, at.c_str(), nm.c_str(), v.data(), v.size(), flags);
  }, {path, {request_kind::attrs}});
}
int z5_removexattr(const char* path, const char* name) {
  return both([at = std::string(path), nm = std::string(name)](const replica& r) {
    return fs_removexattr(r, at.c_str(), nm.c_str());
  }, {path, {request_kind::attrs}});
}
int z5_statfs(const char* path, struct statvfs* st) {
  return first_answer(path, [&](const replica& r) { return fs_statfs(r, st); }, never, {});
}
int z5_fsync(const char*, int, fuse_file_info*) {
  dispatch_finish();
  // Nothing was written to either image since its last flush: answered at once.
  {
    std::lock_guard<std::timed_mutex> g(handler_lock);
    bool pending = false;
    for (replica_entry& e : replicas().r)
      if (e.in_service() && e.blocks && e.blocks->store->unflushed) pending = true;
    if (!pending) return 0;
  }
  // The two image files flush at once: on two disks that halves the wait.
  return dispatch_flush([&](const replica& r) { return fs_fsync(r); });
}

}  // namespace

namespace {

// The status on demand: SIGUSR1 makes z5fs write the pair's state (status_text), one line per
// image, to standard error and the system log (not kept among the events).  z5fs-status asks
// the status socket for the same state and the events (mirror/status_server.h).  The signal is
// blocked in every thread and taken by a thread of its own, which waits for the handler
// running to end.
void status_on_signal() {
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      std::string text;
      {
        std::lock_guard<std::timed_mutex> guard{handler_lock};
        text = status_text(replicas());
      }
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        say_unkept(LOG_INFO, "status: " + text.substr(at, end - at));
        at = end + 1;
      }
    }
  }).detach();
}

// Runs once the daemon serves, after FUSE put it in the background: the threads start here, so
// that the fork into the background leaves none behind.
void started() {
  lease_watch_start(handler_lock);
  status_serve_start(handler_lock);
  serving_offer();  // in the daemon itself: its own process id is the one a second z5fs sees
  try {
    status_on_signal();
  } catch (const std::system_error&) {
    say(LOG_WARNING, "No thread for the status on SIGUSR1: the status cannot be shown");
  }
}

// What the command line gave for init (dispatch_operations).
fuse_settings settings_given;

// The connection as libfuse 2 had it (dispatch.h), then the user's options on top.
void* z5_init(fuse_conn_info* conn, fuse_config* cfg) {
  conn->max_write = 128 * 1024;
  conn->want &= ~(FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_HANDLE_KILLPRIV | FUSE_CAP_AUTO_INVAL_DATA |
                  FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_PARALLEL_DIROPS |
                  FUSE_CAP_ASYNC_DIO | FUSE_CAP_SPLICE_READ);
  if (settings_given.conn) fuse_apply_conn_info_opts(settings_given.conn, conn);
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  if (settings_given.hard_remove) cfg->hard_remove = 1;
  if (settings_given.direct_io) cfg->direct_io = 1;
  if (settings_given.intr) cfg->intr = 1;
  if (settings_given.intr_signal) cfg->intr_signal = settings_given.intr_signal;
  started();
  return nullptr;
}

}  // namespace

fuse_operations dispatch_operations(rename_rules renames, const fuse_settings& settings) {
  serving_fuse = true;
  rename_as = renames;
  settings_given = settings;
  // Blocked here, before FUSE starts its threads or forks into the background, so that every
  // thread inherits it and only the status thread takes it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  lease_signals_block();
  fuse_operations o {};
  o.getattr = z5_getattr;
  o.readlink = z5_readlink;
  o.mkdir = z5_mkdir;
  o.unlink = z5_unlink;
  o.rmdir = z5_rmdir;
  o.symlink = z5_symlink;
  o.rename = z5_rename;
  o.link = z5_link;
  o.chmod = z5_chmod;
  o.chown = z5_chown;
  o.truncate = z5_truncate;
  o.open = z5_open;
  o.read = z5_read;
  o.write = z5_write;
  o.opendir = z5_opendir;
  o.readdir = z5_readdir;
  o.create = z5_create;
  o.mknod = z5_mknod;
  o.utimens = z5_utimens;
  o.fallocate = z5_fallocate;
  // Time settings of one time alone reach z5_utimens with the other marked UTIME_OMIT, and
  // "now" as UTIME_NOW (libfuse 3 always hands them on).
  o.statfs = z5_statfs;
  o.setxattr = z5_setxattr;
  o.getxattr = z5_getxattr;
  o.listxattr = z5_listxattr;
  o.removexattr = z5_removexattr;
  o.fsync = z5_fsync;
  o.fsyncdir = z5_fsync;
  o.init = z5_init;
  return o;
}
