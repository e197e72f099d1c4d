// The FUSE handlers and the operations table (libfuse 3's fuse_operations) over the
// process-wide replica pair.  Each handler runs its operation on the replicas by one of the
// dispatch's patterns (mirror/dispatch.h), on the state of the serving object that libfuse
// holds as the filesystem's private data (fuse/serve.h).
//
// init sets, on the connection: writes and reads of at most 1 MiB (max_write, hence
// max_pages; libfuse 2 took 128 KiB at most); the write-back cache when the settings ask for
// it (fuse/serve.h); off, as libfuse 2 had them: ATOMIC_O_TRUNC (open does not
// truncate: the kernel sends a truncate), HANDLE_KILLPRIV (the kernel clears set-user-ID bits
// on write itself), AUTO_INVAL_DATA (kept pages are z5fs's own decision at each open),
// READDIRPLUS, PARALLEL_DIROPS, ASYNC_DIO and SPLICE_READ (writes come in the loop's buffer).
// Then the kernel connection's options from the command line (the server's settings.conn,
// fuse_parse_conn_info_opts) on top of z5fs's own.  On the library (fuse_config): use_ino and
// readdir_ino, which libfuse 3 takes from nowhere else, and the server's settings.  The
// timeouts (entry_timeout=1, attr_timeout=1) come from the -o list, so that a user's options
// apply on top of z5fs's (src/main/main.cc); what makes a cached answer stale is told to the
// kernel (fuse/notify.h).  A rename with flags (RENAME_NOREPLACE, RENAME_EXCHANGE) answers
// ENOSYS: the kernel then answers EINVAL for every later one without asking, as it did under
// libfuse 2, which never knew the request; callers (mv) fall back to a plain rename.
//
// Results: the handlers give libfuse 0 or a count on success and a negated errno on failure,
// as the replicas' operations do (ops/ops.h); nothing else in this layer gives a result but
// server_run and server_buffer_lasts (fuse/serve.h).
#pragma once

#include "fuse/serve.h"

// The table.  From this call on, the handlers take the caller's identity from the FUSE request
// context, and SIGUSR1 (the status on demand) and the lease's signals are blocked in this
// thread and every thread started after it.  libfuse must be given &s as its private data.
[[nodiscard]] fuse_operations server_operations(fuse_server& s);
