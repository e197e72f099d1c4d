// Where the status of a running z5fs is asked for: the daemon and z5fs-status find each other
// by the mount point, with no file between them.
//
// The socket is a Unix stream socket in the abstract namespace (nothing is left behind in the
// filesystem after a kill -9, and no folder must be writable to hold it), named
// "\0z5fs-status/" + the FNV-1a-64 of the mount point's absolute path in 16 hex digits.  The
// daemon takes the absolute path FUSE mounts at (realpath of the mount point, read before the
// mount).  z5fs-status makes it without looking at the mount point itself, whose look-up would
// wait for a hung daemon: the realpath of its parent folder, "/", its last component; a last
// component that is a symbolic link is followed by reading the link, which does not reach into
// a mount.
//
// The exchange: the caller sends one line (status_request); the daemon answers with text up to
// the end of the stream.  Its first line is "ok" followed by the status text, or
// "denied UID" when the caller is neither root nor the uid the daemon runs as (UID), or
// "error WHAT" for a request it does not know.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

inline constexpr const char* status_request = "status\n";

// The mount point's absolute path as z5fs-status makes it (above); "" when its parent folder
// cannot be resolved (errno tells why).
std::string status_mount_key(const std::string& mount_point);
// The socket's abstract name for an absolute mount point path, its leading zero byte included.
std::string status_socket_name(const std::string& absolute_mount_point);
// The address of that name; gives the length to hand to bind or connect.
socklen_t status_socket_address(const std::string& name, sockaddr_un& a);
