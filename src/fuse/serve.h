// The serving loop: one object, made in main and handed to libfuse as the filesystem's private
// data, that holds everything the FUSE front keeps from one request to the next: the
// dispatch's state (the handlers' lock, image 2's worker and the bounded wait for it:
// mirror/dispatch.h), the receive buffer and the settings the command line gave.
//
// What is libfuse 3's and what is z5fs's, for one request: fuse_session_receive_buf reads it
// from /dev/fuse into the loop's buffer (libfuse's, allocated at the first read and reused from
// request to request); fuse_session_process_buf decodes it, resolves the path, calls the
// handler (fuse/handlers.h) and sends its answer to the kernel (fuse_reply_* inside it), all
// before it returns.  libfuse's part ends there, and so does everything of this object that is
// libfuse's: fuse_buf, fuse_session and fuse_conn_info_opts (libfuse 2 had a fuse_chan in their
// place).  Then the loop runs dispatch_finish (it takes in what image 2's worker gave back:
// an image out of service, a copy) and sends what that made stale (fuse/notify.h), and only
// then reads the next request.  A handler never waits for the kernel's next request, and never
// for image 2's part of a change, which runs on image 2's worker after the answer.
//
// Single-threaded: the loop is the only thread that runs handlers (main gives FUSE -s), and it
// alone touches image 2's worker and the buffer; see dispatch_state for the other threads.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 35
#endif
#include <fuse.h>
#include <fuse_lowlevel.h>

#include "fuse/notify.h"
#include "mirror/dispatch.h"
#include "ops/ops.h"

// What of libfuse 2's command line libfuse 3 takes from init's fuse_config alone, and the
// write-back cache; init always sets use_ino and readdir_ino there.
//
// With writeback_cache, the kernel keeps written data in its page cache and answers write(2)
// at once; it hands the data on later, in requests of up to max_write bytes, at the latest at
// close (flush), fsync and unmount, and it keeps the file's size and modification time
// itself, handing the time on as a utimens (at time_gran 1 s, the images' own).  A write the
// images refuse (EFBIG at 2^32 bytes, ENOSPC, EIO) then fails a later fsync or close, not
// the write(2); data not yet handed on is lost when the daemon is killed.  The kernel may read
// a file opened for writing only (to fill a page before a partial write), and places O_APPEND
// writes at its own size: z5fs's reads take no account of the open's flags and its writes go
// where the offset says, so nothing else changes here.  The kernel caches pages per name:
// another hard link of a file shows the older content until the data were handed on.  A
// notification that drops a file's pages makes the kernel write its dirty ones first, through
// this loop: with the cache on, such a notification must not be sent while the loop waits
// for it (attributes alone may be).
struct fuse_settings {
  fuse_conn_info_opts* conn = nullptr;  // the kernel connection's options, or none
  bool hard_remove = false;
  bool direct_io = false;
  bool intr = false;
  int intr_signal = 0;  // 0: libfuse's own
  bool writeback_cache = false;
};

// What the kernel's write and read requests carried in this process: the number of writes and
// the largest write and read, in bytes (for Z5FS_STATS).
struct request_sizes {
  uint64_t writes = 0;
  uint64_t largest_write = 0;
  uint64_t largest_read = 0;
};

struct fuse_server {
  dispatch_state dispatch;
  rename_rules renames = rename_rules::no_replace;  // chosen at start-up (-o posix_rename)
  fuse_settings settings;  // settings.conn must last until the loop ends
  // The receive buffer (libfuse's) and the length of the request in it: bytes that lie in it
  // last until the next request is read, which may be before image 2's worker runs a change.
  fuse_buf buffer{};
  size_t received = 0;
  request_sizes sizes;  // what the requests carried, counted by the handlers
  notify_state notices;  // the names the kernel was given attributes for (fuse/notify.h)

  fuse_server() = default;
  fuse_server(const fuse_server&) = delete;
  fuse_server& operator=(const fuse_server&) = delete;
};

// Whether len bytes at p stay as they are until a change has run on both images: with
// answering early off (both run in the handler); with it on never, since image 2's worker may
// run the change after the loop read the next request over them.
[[nodiscard]] bool server_buffer_lasts(const fuse_server& s, const void* p, size_t len);
// The serving loop over f's session (f made with &s as its private data), running
// dispatch_finish after each request; answers early while it runs.  0 when the filesystem was
// unmounted or told to exit, -1 on a failure to read a request.
[[nodiscard]] int server_run(fuse_server& s, fuse* f);
