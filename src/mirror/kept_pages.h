// Whether the kernel may keep a file's cached pages when the file is opened again.
//
// The kernel caches file pages per name it was given (every name has a node of its own, hard
// links included) and keeps them across opens only when the open's answer says so.  A name's
// pages stay true while every change to its content since that name's last open came through
// the name itself, because the kernel put those changes into the same pages.  They go stale on
// a write or truncation through another name of the same inode, and on anything that changes
// an image file outside the requests: a whole-image copy, another process's change, two
// replicas that answered differently.
//
// Kept per process: a stamp per inode, taken from one counter at every content change; an
// epoch, moved by every change made outside the requests; per name, the inode, its stamp and
// the epoch at the name's last open.  An open keeps the pages only when the name's record
// still matches.  Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

// A file opened at path, whose inode is ino (negative when unknown): whether the kernel may
// keep the pages it holds for path.  Records the open.
bool kept_open(const std::string& path, int32_t ino);
// A file created at path with inode ino: its content is new; records the open (the kernel's
// node for a new name holds no pages).
void kept_created(const std::string& path, int32_t ino);
// Inode ino's content was changed through path (a write or a truncation); ok tells whether
// the change succeeded.  Only path's own pages stay true, and only after a success.
void kept_changed(const std::string& path, int32_t ino, bool ok);
// The name path and every name below it no longer lead where they led (unlink, rmdir, rename):
// their records are dropped.
void kept_forget(const std::string& path);
// An image file changed outside the requests: no page held anywhere is kept.
void kept_images_changed();
// How many times kept_images_changed was called: the FUSE front tells the kernel that every
// attribute it keeps is stale when this moved (fuse/notify.h).
uint64_t kept_images_changes();
