// The daemon's side of z5fs-status (mirror/status_socket.h): a thread of its own answers one
// caller at a time with the pair's state and the recent events.
//
// Each caller is checked by the socket's peer credentials (SO_PEERCRED): only root and the uid
// the daemon runs as (the mount's owner) are answered; others get "denied".  A caller has one
// second to send its request and the answer one second to leave, so no caller holds the thread
// for long, and none ever reaches the handlers.  The state is read under the handlers' lock,
// waited for at most 2 s: a request that holds it longer (an image file that does not answer)
// gets the answer with the state last read, marked as such, and the events.
#pragma once

#include <mutex>
#include <string>

// Binds and listens on the socket for the mount point's absolute path, before FUSE mounts:
// a caller that comes before the thread serves waits in the queue.
void status_listen(const std::string& absolute_mount_point);
// Starts answering on the socket, after FUSE put the daemon in the background; handlers is
// the lock every handler holds.  When status_listen could bind nothing (another process
// answers for that path already), says so once and goes on without.
void status_serve_start(std::timed_mutex& handlers);
