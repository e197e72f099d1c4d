// The FUSE handlers: each turns one libfuse request into a dispatch over the two replicas,
// and the operations table and init that hand them to libfuse.
#include "fuse/handlers.h"

#include <algorithm>
#include <cstring>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <csignal>
#include <pthread.h>
#include <syslog.h>

#include "fuse/change.h"
#include "fuse/notify.h"
#include "mirror/kept_pages.h"
#include "mirror/lease.h"
#include "mirror/mirror.h"
#include "mirror/report.h"
#include "mirror/status_server.h"

namespace {

// The serving object libfuse holds as the filesystem's private data (server_operations).
fuse_server& server() { return *static_cast<fuse_server*>(fuse_get_context()->private_data); }
dispatch_state& state() { return server().dispatch; }
notify_state& notices() { return server().notices; }

// The caller of the request libfuse is running a handler for.
std::optional<request_caller> fuse_caller() {
  fuse_context* c = fuse_get_context();
  if (c && c->fuse) return request_caller{c->uid, c->gid};
  return std::nullopt;
}

// Every pattern below tells the kernel what the request made stale before its answer goes
// out (fuse/notify.h): an access time a query set, a change's other names, every name when an
// image changed behind the requests.
// Each query is given twice: op writes into the handler's buffers (on the serving thread), and
// owned is the same query as image 1's runner carries it out, into an out of its own
// (owned_out), since a runner that returns late must write into nothing the handler gave.
// Queries that never set an access time (and may answer inside a change: dispatch_first).
int first_answer(const char* path, const replica_op& op, request_about what,
                 const owned_query& owned) {
  notify_seen(notices(), path);
  int a = dispatch_first(state(), path, op, {}, what, owned);
  notify_send(notices());
  return a;
}
// Queries that set an access time when touches(answer).
int first_answer(const char* path, const replica_op& op, bool (*touches)(int),
                 request_about what, const owned_query& owned) {
  notify_seen(notices(), path);
  unsigned long atimes = replicas().atime_changes;
  int a = dispatch_first(state(), path, op, touches, what, owned);
  if (replicas().atime_changes != atimes) notify_changed(notices(), path);
  notify_send(notices());
  return a;
}
// A query into an out of type Out made for each run: run(replica, out) owns its arguments
// (captured by value), take(out, answer) copies the out into the handler's buffers.
template <class Out, class Run, class Take>
owned_query owned_out(Run run, Take take) {
  return [run = std::move(run), take = std::move(take)] {
    auto box = std::make_shared<Out>();
    return query_hands{[box, run](const replica& r) { return run(r, *box); },
                       [box, take](int a) { take(*box, a); }};
  };
}
// Bytes a query answers with, up to its size.
struct bytes_out {
  std::unique_ptr<char[]> at;
  char* place(size_t n) {
    at.reset(new char[n ? n : 1]);
    return at.get();
  }
};
// Copies the answer's count of bytes (a > 0) into buf.
void take_bytes(char* buf, const bytes_out& o, int a, size_t size) {
  if (a > 0 && o.at) memcpy(buf, o.at.get(), std::min(size_t(a), size));
}
bool when_zero(int a) { return a == 0; }
bool when_read(int a) { return a > 0; }

// A change: its operation owns what it reads (fuse/change.h), since image 2's part may run
// after the handler returned.
template <class... A>
int both(owned_change<A...> change, const request_names& names, size_t bytes = 0) {
  notify_seen(notices(), names.path);
  int a = dispatch_both(state(), replica_op(std::move(change)), names, bytes);
  notify_send(notices());
  return a;
}

int z5_getattr(const char* path, struct stat* st, fuse_file_info*) {
  int a = first_answer(
      path, [&](const replica& r) { return fs_getattr(r, path, st); }, {request_kind::look},
      owned_out<struct stat>(
          [at = std::string(path)](const replica& r, struct stat& o) {
            return fs_getattr(r, at.c_str(), &o);
          },
          [st](const struct stat& o, int) { *st = o; }));
  if (a == 0) notify_attrs(notices(), path, *st);
  return a;
}
int z5_readlink(const char* path, char* buf, size_t size) {
  return first_answer(
      path, [&](const replica& r) { return fs_readlink(r, path, buf, size); }, when_zero,
      {request_kind::list},
      owned_out<bytes_out>(
          [at = std::string(path), size](const replica& r, bytes_out& o) {
            return fs_readlink(r, at.c_str(), o.place(size), size);
          },
          [buf, size](const bytes_out& o, int a) {
            if (a == 0 && o.at) memcpy(buf, o.at.get(), size);  // a string it ended within size
          }));
}
// An open file's handle is its inode, for the record of which pages the kernel may keep.
constexpr uint64_t no_inode = UINT64_MAX;
int32_t inode_of(const fuse_file_info* fi) {
  return fi && fi->fh < uint64_t(inode_count) ? int32_t(fi->fh) : -1;
}
uint64_t handle_of(int32_t ino) { return ino >= 0 ? uint64_t(ino) : no_inode; }

int z5_open(const char* path, fuse_file_info* fi) {
  int32_t ino = -1;
  int a = first_answer(
      path, [&](const replica& r) { return fs_open(r, path, &ino); }, {request_kind::look},
      owned_out<int32_t>(
          [at = std::string(path)](const replica& r, int32_t& o) {
            return fs_open(r, at.c_str(), &o);
          },
          [&ino](const int32_t& o, int) { ino = o; }));
  if (a == 0) {
    fi->fh = handle_of(ino);
    fi->keep_cache = kept_open(path, ino);
  }
  return a;
}
int z5_read(const char* path, char* buf, size_t len, off_t off, fuse_file_info*) {
  request_sizes& seen = server().sizes;
  seen.largest_read = std::max<uint64_t>(seen.largest_read, len);
  return first_answer(
      path, [&](const replica& r) { return fs_read(r, path, buf, uint32_t(len), off); },
      when_read, {request_kind::read, off, int64_t(len)},
      owned_out<bytes_out>(
          [at = std::string(path), len, off](const replica& r, bytes_out& o) {
            return fs_read(r, at.c_str(), o.place(len), uint32_t(len), off);
          },
          [buf, len](const bytes_out& o, int a) { take_bytes(buf, o, a, len); }));
}
int z5_opendir(const char* path, fuse_file_info*) {
  return first_answer(
      path, [&](const replica& r) { return fs_opendir(r, path); }, {request_kind::look},
      owned_out<int>([at = std::string(path)](const replica& r,
                                              int&) { return fs_opendir(r, at.c_str()); },
                     [](const int&, int) {}));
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
// A listing as image 1's runner makes it: its entries kept, then handed to libfuse's filler.
struct listed {
  struct entry {
    std::string name;
    struct stat st;
    bool has_st;
    off_t off;
  };
  std::vector<entry> entries;
};
int keep_entry(void* to, const char* name, const struct stat* st, off_t off) {
  listed::entry e{name, {}, st != nullptr, off};
  if (st) e.st = *st;
  static_cast<listed*>(to)->entries.push_back(std::move(e));
  return 0;
}
int z5_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  fuse_filler to{buf, filler};
  return first_answer(
      path, [&](const replica& r) { return fs_readdir(r, path, &to, fill_entry); }, when_zero,
      {request_kind::list},
      owned_out<listed>(
          [at = std::string(path)](const replica& r, listed& o) {
            return fs_readdir(r, at.c_str(), &o, keep_entry);
          },
          [&to](const listed& o, int a) {
            if (a != 0) return;
            for (const listed::entry& e : o.entries)
              (void)fill_entry(&to, e.name.c_str(), e.has_st ? &e.st : nullptr, e.off);
          }));
}

using std::string;

int z5_mkdir(const char* path, mode_t mode) {
  return both(change_of<string, mode_t>(
                  [](const replica& r, const string& at, const mode_t& m) {
                    return fs_mkdir(r, at.c_str(), m);
                  },
                  path, mode),
              {path, {request_kind::create}});
}
// unlink and rmdir: the name goes, and with it what was kept of its pages.
using path_op = int (*)(const replica& r, const char* path);
int remove_name(const char* path, path_op op, request_kind kind) {
  kept_forget(path);
  int a = both(change_of<string, path_op>(
                   [](const replica& r, const string& at, const path_op& f) {
                     return f(r, at.c_str());
                   },
                   path, op),
               {path, {kind}});
  if (a == 0) notify_removed(notices(), path);
  return a;
}
int z5_unlink(const char* path) { return remove_name(path, fs_unlink, request_kind::remove); }
int z5_rmdir(const char* path) { return remove_name(path, fs_rmdir, request_kind::remove_dir); }
int z5_symlink(const char* target, const char* path) {
  return both(change_of<string, string>(
                  [](const replica& r, const string& to, const string& at) {
                    return fs_symlink(r, to.c_str(), at.c_str());
                  },
                  target, path),
              {path, {request_kind::create}});
}
int z5_rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -ENOSYS;  // the kernel answers EINVAL from now on (handlers.h)
  kept_forget(from);
  kept_forget(to);
  int a = both(change_of<string, string, rename_rules>(
                   [](const replica& r, const string& a, const string& b,
                      const rename_rules& rules) {
                     return fs_rename(r, a.c_str(), b.c_str(), rules);
                   },
                   from, to, server().renames),
               {from, {request_kind::look}, to, {request_kind::remove}});
  if (a == 0) notify_renamed(notices(), from, to);
  return a;
}
int z5_link(const char* from, const char* to) {
  kept_forget(to);
  int a = both(change_of<string, string>(
                   [](const replica& r, const string& a, const string& b) {
                     return fs_link(r, a.c_str(), b.c_str());
                   },
                   from, to),
               {from, {request_kind::look}, to, {request_kind::create}});
  if (a == 0) notify_linked(notices(), from);
  return a;
}
int z5_chmod(const char* path, mode_t mode, fuse_file_info*) {
  int a = both(change_of<string, mode_t>(
                   [](const replica& r, const string& at, const mode_t& m) {
                     return fs_chmod(r, at.c_str(), m);
                   },
                   path, mode),
               {path, {request_kind::attrs}});
  if (a == 0) notify_changed(notices(), path);
  return a;
}
int z5_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  int a = both(change_of<string, uid_t, gid_t>(
                   [](const replica& r, const string& at, const uid_t& u, const gid_t& g) {
                     return fs_chown(r, at.c_str(), u, g);
                   },
                   path, uid, gid),
               {path, {request_kind::attrs}});
  if (a == 0) notify_changed(notices(), path);
  return a;
}
// The inode number image 1 gives, in a slot the change shares with its handler.
using inode_slot = std::shared_ptr<int32_t>;

int z5_truncate(const char* path, off_t size, fuse_file_info*) {
  inode_slot ino = std::make_shared<int32_t>(-1);
  int a = both(change_of<string, off_t, inode_slot>(
                   [](const replica& r, const string& at, const off_t& n, const inode_slot& i) {
                     return fs_truncate(r, at.c_str(), n, i.get());
                   },
                   path, size, ino),
               {path, {request_kind::truncate}});
  kept_changed(path, *ino, a == 0);
  if (a == 0) notify_changed(notices(), path, *ino);
  return a;
}
// fallocate(2): mode 0 grows the file as a truncate does; other modes are refused by each image
// (z5fs cannot keep blocks past a file's size nor give them back inside it).
int z5_fallocate(const char* path, int mode, off_t off, off_t len, fuse_file_info* fi) {
  int a = both(change_of<string, int, off_t, off_t>(
                   [](const replica& r, const string& at, const int& m, const off_t& o,
                      const off_t& n) { return fs_fallocate(r, at.c_str(), m, o, n); },
                   path, mode, off, len),
               {path, {request_kind::truncate}});
  kept_changed(path, inode_of(fi), a == 0);
  if (a == 0) notify_changed(notices(), path, inode_of(fi));
  return a;
}
int z5_write(const char* path, const char* buf, size_t len, off_t off, fuse_file_info* fi) {
  request_sizes& seen = server().sizes;
  seen.writes++;
  seen.largest_write = std::max<uint64_t>(seen.largest_write, len);
  // The bytes are copied into the change when image 2's part runs on its worker, which may be
  // after the next request was read into the loop's buffer (server_buffer_lasts).
  kept_bytes data = kept_bytes_of(buf, len, server_buffer_lasts(server(), buf, len));
  int a = both(change_of<string, kept_bytes, off_t>(
                   [](const replica& r, const string& at, const kept_bytes& b, const off_t& o) {
                     return fs_write(r, at.c_str(), b.data(), uint32_t(b.size()), o);
                   },
                   path, data, off),
               {path, {request_kind::write, off, int64_t(len)}}, len);
  kept_changed(path, inode_of(fi), a >= 0);
  if (a > 0) notify_changed(notices(), path, inode_of(fi));
  return a;
}
int z5_mknod(const char* path, mode_t mode, dev_t rdev) {
  kept_forget(path);
  return both(change_of<string, mode_t, dev_t>(
                  [](const replica& r, const string& at, const mode_t& m, const dev_t& d) {
                    return fs_mknod(r, at.c_str(), m, d);
                  },
                  path, mode, rdev),
              {path, {request_kind::create}});
}
int z5_create(const char* path, mode_t mode, fuse_file_info* fi) {
  inode_slot ino = std::make_shared<int32_t>(-1);
  int a = both(change_of<string, mode_t, inode_slot>(
                   [](const replica& r, const string& at, const mode_t& m, const inode_slot& i) {
                     return fs_create(r, at.c_str(), m, i.get());
                   },
                   path, mode, ino),
               {path, {request_kind::create}});
  if (a == 0) {
    fi->fh = handle_of(*ino);
    kept_created(path, *ino);
  } else {
    kept_forget(path);
  }
  return a;
}
int z5_utimens(const char* path, const struct timespec tv[2], fuse_file_info*) {
  using times = std::array<timespec, 2>;
  int a = both(change_of<string, times>(
                   [](const replica& r, const string& at, const times& t) {
                     return fs_utimens(r, at.c_str(), t.data());
                   },
                   path, times{tv[0], tv[1]}),
               {path, {request_kind::attrs}});
  if (a == 0) notify_changed(notices(), path);
  return a;
}
// Extended attributes: queries as readlink, changes as chmod (each format answers what it
// keeps: ops.h).
bool when_counted(int a) { return a >= 0; }
int z5_getxattr(const char* path, const char* name, char* buf, size_t size) {
  return first_answer(
      path, [&](const replica& r) { return fs_getxattr(r, path, name, buf, size); },
      when_counted, {request_kind::list},
      owned_out<bytes_out>(
          [at = std::string(path), nm = std::string(name), size](const replica& r,
                                                                 bytes_out& o) {
            return fs_getxattr(r, at.c_str(), nm.c_str(), size ? o.place(size) : nullptr, size);
          },
          [buf, size](const bytes_out& o, int a) {
            if (size) take_bytes(buf, o, a, size);
          }));
}
int z5_listxattr(const char* path, char* buf, size_t size) {
  return first_answer(
      path, [&](const replica& r) { return fs_listxattr(r, path, buf, size); }, when_counted,
      {request_kind::list},
      owned_out<bytes_out>(
          [at = std::string(path), size](const replica& r, bytes_out& o) {
            return fs_listxattr(r, at.c_str(), size ? o.place(size) : nullptr, size);
          },
          [buf, size](const bytes_out& o, int a) {
            if (size) take_bytes(buf, o, a, size);
          }));
}
int z5_setxattr(const char* path, const char* name, const char* value, size_t size,
                int flags) {
  int a = both(change_of<string, string, string, int>(
                   [](const replica& r, const string& at, const string& nm, const string& v,
                      const int& f) {
                     return fs_setxattr(r, at.c_str(), nm.c_str(), v.data(), v.size(), f);
                   },
                   path, name, string(value, size), flags),
               {path, {request_kind::attrs}});
  if (a == 0) notify_changed(notices(), path);
  return a;
}
int z5_removexattr(const char* path, const char* name) {
  int a = both(change_of<string, string>(
                   [](const replica& r, const string& at, const string& nm) {
                     return fs_removexattr(r, at.c_str(), nm.c_str());
                   },
                   path, name),
               {path, {request_kind::attrs}});
  if (a == 0) notify_changed(notices(), path);
  return a;
}
int z5_statfs(const char* path, struct statvfs* st) {
  return first_answer(
      path, [&](const replica& r) { return fs_statfs(r, st); }, {},
      owned_out<struct statvfs>([](const replica& r, struct statvfs& o) { return fs_statfs(r, &o); },
                                [st](const struct statvfs& o, int) { *st = o; }));
}
int z5_fsync(const char*, int, fuse_file_info*) { return dispatch_fsync(state()); }

// Writes the pair's state (status_text) to standard error and the system log, one line per
// image (not kept among the events).
void say_status(std::timed_mutex& handlers) {
  std::string text;
  {
    std::lock_guard<std::timed_mutex> guard{handlers};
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

// The status on demand: SIGUSR1 makes z5fs say the pair's state.  z5fs-status asks the status
// socket for the same state and the events (mirror/status_server.h).  The signal is blocked in
// every thread and taken by a thread of its own, which waits for the handler running to end.
void status_on_signal(std::timed_mutex& handlers) {
  std::thread([&handlers] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      say_status(handlers);
    }
  }).detach();
}

// Runs once the daemon serves, after FUSE put it in the background: the threads start here, so
// that the fork into the background leaves none behind.  They live as long as the process,
// and so does the server whose lock they share (main's, which never returns while they run).
void started(fuse_server& s) {
  std::timed_mutex& handlers = s.dispatch.lock;
  lease_watch_start(handlers);
  status_serve_start(handlers);
  try {
    status_on_signal(handlers);
  } catch (const std::system_error&) {
    say(LOG_WARNING, "No thread for the status on SIGUSR1: the status cannot be shown");
  }
}

// The connection z5fs sets (handlers.h), then the user's options on top.
void* z5_init(fuse_conn_info* conn, fuse_config* cfg) {
  fuse_server& s = server();
  const fuse_settings& given = s.settings;
  // libfuse asks the kernel for the pages a request of max_write bytes needs (max_pages);
  // the kernel grants up to /proc/sys/fs/fuse/max_pages_limit (256 pages by default).
  conn->max_write = 1024 * 1024;
  if (given.writeback_cache) {
    if (conn->capable & FUSE_CAP_WRITEBACK_CACHE) {
      conn->want |= FUSE_CAP_WRITEBACK_CACHE;
      // The kernel sets the times of writes it gathers and hands them on: at the seconds the
      // images keep, so that they do not move when the kernel forgets its own.
      conn->time_gran = 1000000000;
    } else {
      say(LOG_WARNING, "The kernel has no write-back cache: writes reach the images as without "
                       "writeback_cache");
    }
  }
  conn->want &= ~(FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_HANDLE_KILLPRIV | FUSE_CAP_AUTO_INVAL_DATA |
                  FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_PARALLEL_DIROPS |
                  FUSE_CAP_ASYNC_DIO | FUSE_CAP_SPLICE_READ);
  if (given.conn) fuse_apply_conn_info_opts(given.conn, conn);
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  if (given.hard_remove) cfg->hard_remove = 1;
  if (given.direct_io) cfg->direct_io = 1;
  if (given.intr) cfg->intr = 1;
  if (given.intr_signal) cfg->intr_signal = given.intr_signal;
  started(s);
  return &s;  // libfuse keeps init's answer as the private data from here on
}

}  // namespace

fuse_operations server_operations(fuse_server& s) {
  s.dispatch.caller = fuse_caller;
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
  // Time settings of one time alone reach z5_utimens with the other marked UTIME_OMIT, and
  // "now" as UTIME_NOW (libfuse 3 always hands them on).
  o.utimens = z5_utimens;
  o.fallocate = z5_fallocate;
  o.statfs = z5_statfs;
  // The seed's format keeps no extended attributes: the four are left to libfuse, which
  // answers ENOSYS, and the kernel then answers EOPNOTSUPP for every later one without asking
  // (as each format's own answer would be, ops.h).  Otherwise the kernel asks for
  // security.capability before every write to a file, a request that would always answer the
  // same.  The pair's format stays what it was brought up with: a copy never changes it.
  if (pair_is_large(replicas())) {
    o.setxattr = z5_setxattr;
    o.getxattr = z5_getxattr;
    o.listxattr = z5_listxattr;
    o.removexattr = z5_removexattr;
  }
  o.fsync = z5_fsync;
  o.fsyncdir = z5_fsync;
  o.init = z5_init;
  return o;
}
