// Leases on the image files and the thread that ends one when another program opens the file.
#include "mirror/lease.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>

#include "ops/ops.h"

namespace {

// Each replica's lease fields (lease, lease_fd, lease_watch) are guarded by its own
// lease_guard (mirror/replica.h): the watcher and the requests both end leases, and the two
// images are worked on by two threads (image 2's worker: mirror/dispatch.h).  events_lock
// guards the reading of the inotify queue; an entry's guard may be taken under it, never the
// reverse.  Both are taken after the handlers' lock where that is taken too.
std::mutex events_lock;
std::atomic<bool> watching{false};
int notify_fd = -1;  // the watcher's inotify instance
// How long the watcher waits for a running handler before it ends a lease as lost.
constexpr auto handler_wait = std::chrono::milliseconds(200);

enum : int { lease_none = 0, lease_held = 1, lease_lost = 2 };

int lease_signal() { return SIGRTMIN + 4; }

}  // namespace

bool lease_fs(int fd) {
  struct statfs f {};
  if (fstatfs(fd, &f) != 0) return false;
  switch (static_cast<unsigned long>(f.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

namespace {

time_t mono_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec;
}

// Whether the kernel still keeps a lease of this process on fd (held or being broken): the
// descriptor's fdinfo lists it.  Once it is gone, an opener may have gone on and written.
bool lease_present(int fd) {
  std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = read(f, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(f);
  return text.find(" LEASE ") != std::string::npos;
}

// Lets e's lease go.  Under e's lease_guard.
void release(replica_entry& e) {
  fcntl(e.lease_fd, F_SETLEASE, F_UNLCK);
  if (e.lease_watch >= 0) inotify_rm_watch(notify_fd, e.lease_watch);
  e.lease_fd = -1;
  e.lease_watch = -1;
}

// Ends a held lease with the file's status as this process left it: read while the lease was
// still there, so no opener can have written yet.  Under e's lease_guard and with the handlers'
// lock held (e.seen and the inode table are the requests').  false when that could not be
// made sure: the lease is then lost.
bool end_held(replica_entry& e) {
  struct stat st {};
  bool own = fstat(e.fd, &st) == 0 && lease_present(e.lease_fd);
  release(e);
  if (!own) {
    e.lease = lease_lost;
    return false;
  }
  e.lease = lease_none;
  e.seen = st;
  if (e.in_service() && e.blocks && e.inodes) op_note_status(e.view(), st);
  return true;
}

// Someone opens or cuts the file behind lease_fd (every leased file when fd is -1).
void hand_over(std::timed_mutex& handlers, int fd) {
  std::unique_lock<std::timed_mutex> h(handlers, std::defer_lock);
  bool quiet = h.try_lock_for(handler_wait);
  for (replica_entry& e : replicas().r) {
    std::lock_guard<std::mutex> g(e.lease_guard);
    if (e.lease != lease_held || (fd >= 0 && e.lease_fd != fd)) continue;
    // An image on its own worker may be in a step: its status is not read here.
    if (quiet && !e.on_worker) {
      end_held(e);
    } else {
      release(e);
      e.lease = lease_lost;
    }
  }
}

// The file's attributes changed (every leased file when wd is -1): its content did not, but it
// may be deleted, so the next request looks at its status.  Under events_lock.
void attributes_changed(int wd) {
  for (replica_entry& e : replicas().r) {
    std::lock_guard<std::mutex> g(e.lease_guard);
    if (e.lease != lease_held || (wd >= 0 && e.lease_watch != wd)) continue;
    release(e);
    e.lease = lease_lost;
  }
}

// Takes in what inotify holds.  Under events_lock, both in the watcher and at the start of every
// request (lease_take_events): the event of an unlink or a chmod is queued before that call
// returns, so the next request sees it even when the watcher has not woken yet.
void take_events() {
  int queued = 0;
  if (ioctl(notify_fd, FIONREAD, &queued) != 0 || queued <= 0) return;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(notify_fd, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->mask & IN_Q_OVERFLOW)
        attributes_changed(-1);
      else if (ev->mask & IN_ATTRIB)
        attributes_changed(ev->wd);
      at += ssize_t(sizeof(inotify_event) + ev->len);
    }
  }
}

void watch(std::timed_mutex& handlers, int sig_fd) {
  pollfd fds[2] = {{sig_fd, POLLIN, 0}, {notify_fd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOMEM) {
        usleep(10000);
        continue;
      }
      // Nobody would hear of an opener any more: no lease is kept or taken from now on.
      watching = false;
      std::lock_guard<std::mutex> g(events_lock);
      attributes_changed(-1);
      return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si {};
      while (read(sig_fd, &si, sizeof si) == ssize_t(sizeof si))
        // SIGIO: the queue of signals overflowed, which one's file is unknown.
        hand_over(handlers, int(si.ssi_signo) == SIGIO ? -1 : si.ssi_fd);
    }
    if (fds[1].revents & POLLIN) {
      std::lock_guard<std::mutex> g(events_lock);
      take_events();
    }
  }
}

sigset_t lease_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, lease_signal());
  sigaddset(&set, SIGIO);
  return set;
}

}  // namespace

void lease_signals_block() {
  sigset_t set = lease_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool lease_watch_start(std::timed_mutex& handlers) {
  // Z5FS_LEASES=0 keeps the status read around every request instead.
  if (const char* v = getenv("Z5FS_LEASES"); v && std::strcmp(v, "0") == 0) return false;
  sigset_t set = lease_signals();
  int sig_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sig_fd < 0) return false;
  notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_fd < 0) {
    close(sig_fd);
    return false;
  }
  try {
    std::thread([&handlers, sig_fd] { watch(handlers, sig_fd); }).detach();
  } catch (const std::system_error&) {
    close(sig_fd);
    close(notify_fd);
    notify_fd = -1;
    return false;
  }
  watching = true;
  return true;
}

void lease_take_events() {
  if (!watching) return;
  // Nothing queued (the usual case): no lock is taken.
  int queued = 0;
  if (ioctl(notify_fd, FIONREAD, &queued) == 0 && queued <= 0) return;
  std::lock_guard<std::mutex> g(events_lock);
  take_events();
}

lease_look lease_look_at(replica_entry& e) {
  std::lock_guard<std::mutex> g(e.lease_guard);
  if (e.lease == lease_held) {
    // Held and not being broken: nobody opened the file since the lease was taken.
    if (fcntl(e.lease_fd, F_GETLEASE) == F_WRLCK) return lease_look::unchanged;
    end_held(e);
  }
  if (e.lease == lease_lost) {
    e.lease = lease_none;
    return lease_look::changed;
  }
  return lease_look::as_status;
}

void lease_take(replica_entry& e) {
  if (!watching || e.fd < 0) return;
  time_t now = mono_seconds();
  if (e.lease_tried == now) return;
  e.lease_tried = now;
  if (!lease_fs(e.fd)) return;
  std::lock_guard<std::mutex> g(e.lease_guard);
  if (e.lease != lease_none) return;
  // Fails while another process holds the file open, and on a file that is not regular.
  if (fcntl(e.fd, F_SETSIG, lease_signal()) != 0 || fcntl(e.fd, F_SETLEASE, F_WRLCK) != 0)
    return;
  std::string self = "/proc/self/fd/" + std::to_string(e.fd);
  int wd = inotify_add_watch(notify_fd, self.c_str(), IN_ATTRIB);
  if (wd < 0) {
    fcntl(e.fd, F_SETLEASE, F_UNLCK);
    return;
  }
  e.lease_fd = e.fd;
  e.lease_watch = wd;
  e.lease = lease_held;
}

void lease_end(replica_entry& e) {
  std::lock_guard<std::mutex> g(e.lease_guard);
  if (e.lease == lease_held) end_held(e);
}

void lease_drop(replica_entry& e) {
  std::lock_guard<std::mutex> g(e.lease_guard);
  if (e.lease == lease_held) release(e);
  e.lease = lease_none;
}

bool lease_kept(const replica_entry& e) {
  std::lock_guard<std::mutex> g(e.lease_guard);
  return e.lease != lease_none;
}
