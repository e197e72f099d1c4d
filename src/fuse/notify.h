// What the kernel is told about its cached attributes, so that none it keeps is stale.
//
// The kernel caches every name's attributes (attr_timeout) and every name (entry_timeout).
// libfuse's high-level interface gives each name a node of its own, hard links included, and
// z5fs's own changes through a name update or drop that name's attributes in the kernel
// itself (the answer to a SETATTR carries them; a write, an unlink or a rename drops them),
// except the link count of the name a link is made from.  What the kernel cannot know:
//   - a change through one name of a file with several names: the others' link count, size,
//     times and bits (link, unlink, rename, chmod, chown, utimens, write, truncate, an access
//     time a read set);
//   - a change to an image behind the requests: a whole-image copy, an image out of service
//     (the other answers now), another program's change seen through the leases.  Then every
//     name the kernel may hold is told.
//
// How: every node libfuse gave the kernel (learned from the request's header when the request
// names the node itself: getattr, setattr, open, read, write, readlink, opendir, readdir,
// fallocate, the extended attributes; and from the answer of a request that gives a name a
// node: lookup, create, mknod, mkdir, symlink, link, whose fuse_entry_out the session writes
// through z5fs's own writev, installed with fuse_session_custom_io on the mounted descriptor),
// until the kernel forgets it (FORGET, BATCH_FORGET): a set of node ids, told when every name
// is.  Beside it, a record per name only for the names of a file with several (a link count
// above 1 in the attributes z5fs gave for it, or the name a link is made from): the image's
// inode it showed and the name's node, so that a change through one name tells the others.
// A file with one name has no other name to tell: its node alone costs a few bytes, so a tree
// of millions of names holds little beside libfuse's own node table.  Each name is told with
// FUSE_NOTIFY_INVAL_INODE for its
// attributes alone (offset -1, never its pages): the kernel takes no sleeping lock for that,
// so it never waits on a request this one loop has yet to read (a page invalidation waits for
// the pages a queued read or write holds locked: fuse_invalidate_path, which always drops the
// pages, could hang the loop so), and it may be sent inside a handler.  No entry is invalidated
// either (FUSE_NOTIFY_INVAL_ENTRY locks the parent directory, which a lookup waiting in the
// queue may hold): a name removed behind z5fs answers ENOENT at its next request, as its
// attributes are then asked afresh.  Pages stay z5fs's decision at each open (kept_pages.h).
//
// When: what a request changed is told before its answer goes to the kernel (notify_send at
// the end of every handler's pattern, fuse/handlers.cc), and what the part after the answer changed
// (image 2's) before the loop reads the next request.  Told before the answer, a caller that stats
// another name right after its change never finds the old attributes; told after it, it could.
//
// The records live in the serving object (fuse/serve.h); only the serving loop's thread calls
// these, and only while server_run runs are notices sent (without a session nothing is sent).
// An image changed behind the requests is seen as kept_pages's count of such changes moving
// (mirror/kept_pages.h), whichever thread moved it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

struct fuse;

// A name of a file with several names: the image's inode it showed (-1 before the first
// attributes), libfuse's node id for it (0 until a request named the node itself).
struct name_record {
  int32_t ino = -1;
  uint64_t node = 0;
};

struct notify_state {
  fuse* serving = nullptr;
  std::unordered_set<uint64_t> nodes;  // every node the kernel holds, as far as told
  std::map<std::string, name_record, std::less<>> names;  // names of files with several
  std::map<int32_t, std::set<std::string, std::less<>>> names_of;  // by inode: its names
  std::set<std::string, std::less<>> due;                          // names to tell
  bool all_due = false;
  uint64_t images_changes = 0;  // kept_images_changes() when last looked at
  // The name records are pruned (names the kernel forgot are dropped) when they reach this
  // count; it doubles when the kernel still holds most of them.
  size_t prune_at = size_t(1) << 16;
  // The request being served.
  uint32_t request_opcode = 0;
  uint64_t request_node = 0;
  uint64_t request_unique = 0;
  uint64_t link_from = 0;  // a link's: the node of the name it is made from
  std::string link_from_path;
  // The name a request that makes a node (lookup, create, mknod, mkdir, symlink, link) gave
  // attributes for: its answer carries the node's id.
  std::string entry_path;
  bool entry_pending = false;
  bool entry_named = false;  // the name is one of several (it has a record)
};

// The loop serves f from now on (null: it ended; the records are dropped).
void notify_serving(notify_state& n, fuse* f);
// A request was read into buf (len bytes): its opcode and node id, for notify_seen.
void notify_request(notify_state& n, const void* buf, size_t len);
// The request being served names path (its handler's path).
void notify_seen(notify_state& n, const char* path);
// z5fs gave the kernel attributes st for path.
void notify_attrs(notify_state& n, const char* path, const struct stat& st);
// The four below tell at once: their callers are handlers, after their change and before
// their answer.
// The inode at path changed (its link count, size, times or bits), through path: every other
// name of it is told.  ino: the inode's number when the caller knows it (-1 otherwise).
void notify_changed(notify_state& n, const char* path, int32_t ino = -1);
// A link to the inode at from was made: every name of it is told, from included (the kernel
// takes the new name's attributes from the answer, and keeps from's link count as it was).
void notify_linked(notify_state& n, const char* from);
// path (and all below it) was removed: its inode's other names are told, its record dropped.
void notify_removed(notify_state& n, const char* path);
// from was renamed to to: the other names of both inodes are told, the records move.
void notify_renamed(notify_state& n, const char* from, const char* to);
// Another image answers now, or an image changed behind the requests: every name is told.
void notify_everything(notify_state& n);
// Sends what waits to be told (every name when an image changed behind the requests since).
void notify_send(notify_state& n);
