// Leases on the image files: how the daemon knows, without reading an image file's status
// before and after every request, that nobody else changed the file.
//
// While z5fs holds a write lease on an image file (fcntl F_SETLEASE), the kernel tells it of
// every open of the file by anyone else and of every truncate by path, and holds that open or
// truncate back until z5fs lets the lease go.  Nobody can change the file's bytes without one
// of those.  So a request that finds the lease still held (F_GETLEASE, which reads no times
// and dirties nothing) reads no status: the request's frame (unchanged, ops/ops.h) tells op_begin
// to keep the inode table.  Without a lease, the status is read around every request as before.
//
// When someone opens or cuts the file, the watcher thread ends the lease at once: it waits up
// to 200 ms for the handler running to end, reads the file's status as this process left it
// (e.seen, and the inode table's change time), checks that the lease was still there when it
// read it (so that the opener cannot yet have written), and lets the lease go.  The next
// request then compares the status as it did without leases and sees the other program's
// change.  When it could not make sure (the handler ran on, or the kernel already took the
// lease back), the lease ends as lost: the next request treats the file as changed, reads the
// table and the store afresh and compares the images.  A change of the file's attributes (a
// link count, its bits, its times: inotify IN_ATTRIB) ends the lease as lost too, so that a
// deleted image is seen at the next request: that event is queued before the unlink or chmod
// returns, and every request first takes in what is queued.
//
// A lease is taken only on a regular file on a filesystem whose every change goes through this
// kernel (ext2/3/4, XFS, Btrfs, tmpfs, F2FS; not a network or FUSE filesystem), only while the
// watcher runs (the daemon, never the tests that call the patterns directly), and at most once
// a second per image; it fails while another process holds the file open.  Another program's
// open of an image waits until z5fs let the lease go (a few microseconds, at most the 200 ms),
// and one opening it with O_NONBLOCK while a lease is held gets EWOULDBLOCK (the lease is let
// go at once, so the same open again goes through).
#pragma once

#include <mutex>

#include "mirror/replica.h"

// Whether fd's file lies on a filesystem whose every change goes through this kernel's own
// calls, which a lease hears of: the only ones leases are taken on.
bool lease_fs(int fd);

// Blocks the signals the watcher takes, in the calling thread: called before any other thread
// starts, so that every thread inherits it and only the watcher takes them.
void lease_signals_block();
// Starts the watcher over the process-wide pair; handlers is the lock every handler holds.
// From then on requests take leases.  false when it could not start (no leases are taken).
bool lease_watch_start(std::timed_mutex& handlers);

// Takes in the attribute changes queued so far (one ioctl when none is): run once at the start
// of every request, before its looks at the images.
void lease_take_events();
// The look before a request at replica e, in service (the caller holds the handlers' lock):
//   - unchanged: the lease is held and nobody opened the file since; its status is not read;
//   - as_status: no lease, or one broken that was ended cleanly: compare the file's status;
//   - changed: a lease was lost: the file is taken as changed whatever its status shows.
enum class lease_look { unchanged, as_status, changed };
lease_look lease_look_at(replica_entry& e);
// Takes a lease on e's file when one is due; called before the file's status is read, so that
// any change after that reading breaks the lease.
void lease_take(replica_entry& e);
// Ends e's lease before this process opens the file itself: e.seen and the inode table's
// change time become the file's status as this process leaves it.
void lease_end(replica_entry& e);
// Forgets e's lease without reading anything (the file is closed or goes out of service).
void lease_drop(replica_entry& e);
// Whether e's status is left unread after a request's writes: a lease is held, or one was lost
// and the next look takes the file as changed anyway.
bool lease_kept(const replica_entry& e);
