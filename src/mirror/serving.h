// Which z5fs serves an image file, for the message of a second z5fs that finds it locked.
//
// The image's lock is taken before FUSE puts the daemon in the background, so the process id
// the lock table holds (/proc/locks) is that of the parent, which has exited by then.  The
// serving daemon itself therefore offers its identity, once it serves: for each image file it
// listens on an abstract Unix socket named after the file's device and inode numbers,
// "\0z5fs-image-DEV-INO", and answers every connection with its mount point.  The process id
// comes from the kernel (SO_PEERCRED of the listener), not from anything the peer writes; the
// name vanishes with the process, so no record is ever stale; and it needs no folder that one
// user may write and another may not.  The asker still checks that the process lives
// (kill(pid, 0)) and holds the image file open, so a socket of another program under that
// name is not believed.
// When no daemon answers (one that is still starting up, before it serves, or one in another
// network namespace), the asker looks in /proc for the one other process named z5fs that
// holds the image file open.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The mount point (absolute) this daemon will offer; set before it serves.
void serving_set_mount_point(const std::string& mount_point);
// Starts offering, for every image in service, this process's mount point: one thread, for the
// life of the process.  Called once the daemon serves (after it went to the background).
void serving_offer();

struct serving_daemon {
  pid_t pid = -1;
  std::string mount_point;  // empty when not known
};
// The live z5fs other than this process that serves (or holds) the image file open at fd.
std::optional<serving_daemon> serving_ask(int fd);

// Takes the exclusive lock (flock) that z5fs holds on every image file it serves, for start-up,
// z5fs-check --take and --repair alike: 0, or the errno.  EWOULDBLOCK: another process holds it,
// and *holder names the live z5fs when one is found.  The lock of a z5fs that has just ended
// can outlive its process for a moment (seen a few milliseconds after its exit was reported,
// with no process holding the file open): while no live z5fs holds the file, the lock is tried
// again for up to 2 s before the answer is EWOULDBLOCK.
int serving_lock(int fd, std::optional<serving_daemon>* holder);
