// The model test: a seeded random sequence of file operations carried out both through a z5fs
// mount and in a folder of the host, comparing every answer (result and errno) and every byte.
// After each operation the names it touched are compared (and whether their modification and
// change times moved, and whether two names it named are one file), every few hundred
// operations and at the end the whole trees (names, types, sizes, modes, link counts, device
// numbers, contents, link targets, which names share one inode number); FIFOs, sockets and
// device nodes are made among the rest but never opened;
// after every unmount (one each 1000 operations, and the last) both image files must be byte
// for byte alike and check clean, and a new start must show the same tree again.
//
// Z5FS_MODEL_SEED and Z5FS_MODEL_OPS choose the sequence and its length (a fixed seed and 3000
// operations by default); a failure names both, and the operations just before it.
//
// Where z5fs answers differently from the host by design, a rule of the model says what it
// answers (by_design, settle_host, z5fs_view): the comparison is made against that, never
// skipped.  The kernel resolves every path and checks every name before z5fs sees a request,
// so several answers that z5fs itself would give differently never show: a missing parent is
// ENOENT for mkdir too (z5fs would say EIO), unlinking a missing name ENOENT, a hard link to a
// directory EPERM, O_CREAT|O_EXCL on an existing name EEXIST (z5fs's create of an existing
// name is never reached), on both sides alike.  The tree stays within the format's limits:
// at most 250 inodes, small files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/image.h"
#include "support/mount.h"
#include "support/whole_file.h"

namespace {

constexpr size_t max_inodes = 250;          // of the format's 256, the root included
constexpr int64_t max_file_bytes = 160000;  // five address blocks; the tree stays under 40 MiB
constexpr int64_t chain_bytes = 63 * 512;   // the content one address block holds
constexpr uint64_t default_seed = 20240611;
constexpr uint64_t default_ops = 3000;

// Every choice goes through below(), so that a seed gives the same sequence whatever the
// standard library's distributions do.
struct chooser {
  std::mt19937_64 g;
  uint64_t below(uint64_t n) { return n == 0 ? 0 : g() % n; }
  bool percent(unsigned p) { return below(100) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }
};

std::string join(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : root + "/" + rel;
}

std::string parent_of(const std::string& rel) {
  size_t s = rel.rfind('/');
  return s == std::string::npos ? "" : rel.substr(0, s);
}

bool inside(const std::string& rel, const std::string& dir) {
  return rel.size() > dir.size() && rel.compare(0, dir.size(), dir) == 0 && rel[dir.size()] == '/';
}

std::string errno_name(int e) {
  const char* n = strerrorname_np(e);
  return n ? n : std::to_string(e);
}

// The bytes of a write: a pattern from its seed, with runs of zeros, so that written zeros
// are told apart from bytes that were never written only by their place.
std::string data_of(uint64_t seed, size_t n) {
  std::string d(n, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < n; i++) {
    if (i % 8 == 0) {
      x += 0x9e3779b97f4a7c15ULL;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      x ^= z >> 31;
    }
    bool zeros = (i / 700 + seed) % 5 == 0;
    d[i] = zeros ? '\0' : char((x >> (8 * (i % 8))) & 0xff);
  }
  return d;
}

// ---- what a name shows ---------------------------------------------------------------------

// One name's attributes and content: a file's bytes, a link's target, a directory's names.
struct entry_view {
  mode_t mode = 0;
  nlink_t nlink = 0;
  int64_t size = 0;
  uint64_t rdev = 0;  // a device node's number (major << 32 | minor)
  std::string content;
  std::vector<std::string> names;  // sorted
};

struct seen {
  int err = 0;  // the errno when the name could not be looked at
  entry_view v;
};

std::optional<std::vector<std::string>> list_names(const std::string& path, int* err) {
  DIR* d = opendir(path.c_str());
  if (!d) {
    *err = errno;
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  *err = errno;
  closedir(d);
  if (*err) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

// statx with AT_STATX_FORCE_SYNC makes the kernel ask the filesystem afresh, whatever timeout
// the mount gives attributes: the kernel keeps them per name, and another name of the same
// file (a hard link) may have changed them since.  The host is looked at the same way.
int fresh_stat(const std::string& path, struct statx* sx) {
  return statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
               STATX_BASIC_STATS, sx) == 0
             ? 0
             : errno;
}

seen look(const std::string& path) {
  seen s;
  struct statx sx {};
  if ((s.err = fresh_stat(path, &sx)) != 0) return s;
  s.v.mode = sx.stx_mode;
  s.v.nlink = sx.stx_nlink;
  s.v.size = int64_t(sx.stx_size);
  s.v.rdev = uint64_t(sx.stx_rdev_major) << 32 | sx.stx_rdev_minor;
  if (S_ISREG(sx.stx_mode)) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      s.err = errno;
      return s;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.v.content.append(buf, size_t(n));
    if (n < 0) s.err = errno;
    close(fd);
  } else if (S_ISLNK(sx.stx_mode)) {
    char buf[8192];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0)
      s.err = errno;
    else
      s.v.content.assign(buf, size_t(n));
  } else if (S_ISDIR(sx.stx_mode)) {
    if (auto names = list_names(path, &s.err)) s.v.names = *names;
  }
  return s;
}

// What z5fs shows for a name whose host counterpart shows v.  Rules of the format:
// - A symbolic link shows what the host shows for links: lrwxrwxrwx, and the target's length.
// - A directory's size is the length of its stored content: a 4-byte count, then per entry a
//   4-byte inode number, the name and a zero byte.  In the large format (Z5FS_TEST_FORMAT=3) it is
//   4096 times the directory's blocks (its head and its hash buckets), which the names alone do
//   not give: expect_same_entry checks it is that.
entry_view z5fs_view(entry_view v) {
  if (S_ISDIR(v.mode) && test_format() != 3) {
    v.size = 4;
    for (const std::string& n : v.names) v.size += 4 + int64_t(n.size()) + 1;
  }
  return v;
}

std::string octal(mode_t m) {
  std::ostringstream o;
  o << std::oct << m;
  return o.str();
}

// Compares what one name shows on the host (made into what z5fs shows) and on the mount.
void expect_same_entry(const std::string& rel, const seen& host, const seen& mount) {
  SCOPED_TRACE("name \"/" + rel + "\"");
  if (host.err || mount.err) {
    EXPECT_EQ(errno_name(mount.err), errno_name(host.err));
    return;
  }
  entry_view want = z5fs_view(host.v);
  const entry_view& got = mount.v;
  EXPECT_EQ(octal(got.mode), octal(want.mode));
  EXPECT_EQ(got.nlink, want.nlink);
  if (S_ISDIR(want.mode) && test_format() == 3) {
    EXPECT_EQ(got.size % 4096, 0);
    EXPECT_GE(got.size, 8192);
  } else {
    EXPECT_EQ(got.size, want.size);
  }
  EXPECT_EQ(got.rdev, want.rdev);
  EXPECT_TRUE(got.content == want.content) << first_difference(got.content, want.content);
  EXPECT_EQ(got.names, want.names);
}

// Every name under root, the root ("") first, each with what lstat gives; in sorted order.
struct tree_entry {
  std::string rel;
  struct stat st;
};

void walk_into(const std::string& root, const std::string& rel, std::vector<tree_entry>& out) {
  int err = 0;
  auto names = list_names(join(root, rel), &err);
  if (!names) return;
  for (const std::string& n : *names) {
    tree_entry e{rel.empty() ? n : rel + "/" + n, {}};
    if (lstat(join(root, e.rel).c_str(), &e.st) != 0) continue;
    out.push_back(e);
    if (S_ISDIR(e.st.st_mode)) walk_into(root, e.rel, out);
  }
}

std::vector<tree_entry> walk(const std::string& root) {
  std::vector<tree_entry> out(1);
  lstat(root.c_str(), &out[0].st);
  walk_into(root, "", out);
  return out;
}

std::vector<std::string> rels_of(const std::vector<tree_entry>& t) {
  std::vector<std::string> r;
  for (const tree_entry& e : t) r.push_back(e.rel);
  return r;
}

// For each name, the names of the tree that share its file (its inode number), in order:
// hard links are one file on the mount exactly where they are on the host.
std::vector<std::string> link_groups(const std::vector<tree_entry>& t) {
  std::map<ino_t, std::string> by_file;
  for (const tree_entry& e : t) by_file[e.st.st_ino] += "/" + e.rel + " ";
  std::vector<std::string> out;
  for (const tree_entry& e : t) out.push_back("/" + e.rel + ": " + by_file[e.st.st_ino]);
  return out;
}

void expect_same_tree(const std::string& host, const std::string& mount) {
  std::vector<tree_entry> h = walk(host), m = walk(mount);
  std::vector<std::string> hr = rels_of(h), mr = rels_of(m);
  ASSERT_EQ(mr, hr) << "the trees hold different names";
  for (const std::string& rel : hr)
    expect_same_entry(rel, look(join(host, rel)), look(join(mount, rel)));
  EXPECT_EQ(link_groups(m), link_groups(h));
}

// A name's modification and change times, afresh, with nanoseconds; none when it is absent.
struct name_times {
  bool present = false;
  uint64_t ino = 0;
  struct statx_timestamp mtime {}, ctime {};
};

name_times times_of(const std::string& path) {
  struct statx sx {};
  name_times t;
  if (fresh_stat(path, &sx) != 0) return t;
  t.present = true;
  t.ino = sx.stx_ino;
  t.mtime = sx.stx_mtime;
  t.ctime = sx.stx_ctime;
  return t;
}

bool same_time(const statx_timestamp& a, const statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// ---- operations ----------------------------------------------------------------------------

enum class op_kind {
  create, write, truncate, read, link, unlink, rename, mkdir, rmdir, symlink, readlink, chmod,
  list, mknod, fallocate, kinds
};
constexpr size_t kinds = size_t(op_kind::kinds);
const char* const kind_names[kinds] = {"create", "write",  "truncate", "read",    "link",
                                       "unlink", "rename", "mkdir",    "rmdir",   "symlink",
                                       "readlink", "chmod", "list",  "mknod",   "fallocate"};

struct op {
  op_kind kind = op_kind::list;
  std::string a, b;  // names relative to the root; for symlink, a is the target text
  int flags = 0;     // open flags beyond the access mode
  mode_t mode = 0;
  int64_t offset = 0;  // also the new size of truncate, and the device number of mknod
  int64_t length = 0;  // also the buffer size of readlink
  uint64_t seed = 0;   // of the bytes a write writes
};

std::string describe(const op& o) {
  std::ostringstream m;
  m << kind_names[size_t(o.kind)] << " \"" << (o.kind == op_kind::symlink ? o.a : "/" + o.a)
    << "\"";
  if (!o.b.empty()) m << " \"/" << o.b << "\"";
  if (o.flags & O_CREAT) m << " O_CREAT";
  if (o.flags & O_EXCL) m << " O_EXCL";
  if (o.flags & O_TRUNC) m << " O_TRUNC";
  switch (o.kind) {
    case op_kind::create:
    case op_kind::mkdir:
    case op_kind::chmod:
      m << " mode " << octal(o.mode);
      break;
    case op_kind::mknod:
      m << " mode " << octal(o.mode) << " device " << major(dev_t(o.offset)) << ":"
        << minor(dev_t(o.offset));
      break;
    case op_kind::write:
    case op_kind::read:
    case op_kind::fallocate:
      m << " offset " << o.offset << " length " << o.length;
      break;
    case op_kind::truncate:
      m << " size " << o.offset;
      break;
    case op_kind::readlink:
      m << " buffer " << o.length;
      break;
    default:
      break;
  }
  return m.str();
}

// One answer: the call that gave it, its result, errno when it failed, and the bytes it gave.
struct outcome {
  std::string call;
  long rc = 0;
  int err = 0;
  std::string data;
};

std::string describe(const outcome& r) {
  std::ostringstream m;
  m << r.call << " gave " << r.rc;
  if (r.rc < 0) m << " (" << errno_name(r.err) << ")";
  if (!r.data.empty()) m << " and " << r.data.size() << " bytes";
  return m.str();
}

outcome answer(const char* call, long rc, std::string data = "") {
  return outcome{call, rc, rc < 0 ? errno : 0, std::move(data)};
}

// Carries out o in the tree at root.
outcome run(const op& o, const std::string& root) {
  const std::string p = join(root, o.a), q = join(root, o.b);
  switch (o.kind) {
    case op_kind::create: {
      int fd = open(p.c_str(), O_CREAT | O_WRONLY | o.flags, o.mode);
      if (fd < 0) return answer("open", -1);
      return answer("close", close(fd));
    }
    case op_kind::write: {
      int fd = open(p.c_str(), O_WRONLY | o.flags, o.mode);
      if (fd < 0) return answer("open", -1);
      std::string d = data_of(o.seed, size_t(o.length));
      outcome r = answer("pwrite", long(pwrite(fd, d.data(), d.size(), o.offset)));
      close(fd);
      return r;
    }
    case op_kind::truncate:
      return answer("truncate", truncate(p.c_str(), o.offset));
    case op_kind::read: {
      struct statx sx {};
      fresh_stat(p, &sx);  // the size the kernel bounds the read by, afresh
      int fd = open(p.c_str(), O_RDONLY);
      if (fd < 0) return answer("open", -1);
      std::string buf(size_t(o.length), '\0');
      ssize_t n = pread(fd, buf.data(), buf.size(), o.offset);
      outcome r = answer("pread", long(n), n > 0 ? buf.substr(0, size_t(n)) : "");
      close(fd);
      return r;
    }
    case op_kind::link:
      return answer("link", link(p.c_str(), q.c_str()));
    case op_kind::unlink:
      return answer("unlink", unlink(p.c_str()));
    case op_kind::rename:
      return answer("rename", rename(p.c_str(), q.c_str()));
    case op_kind::mkdir:
      return answer("mkdir", mkdir(p.c_str(), o.mode));
    case op_kind::rmdir:
      return answer("rmdir", rmdir(p.c_str()));
    case op_kind::symlink:
      return answer("symlink", symlink(o.a.c_str(), q.c_str()));
    case op_kind::readlink: {
      std::string buf(size_t(o.length), '\0');
      ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
      return answer("readlink", long(n), n > 0 ? buf.substr(0, size_t(n)) : "");
    }
    case op_kind::chmod:
      return answer("chmod", chmod(p.c_str(), o.mode));
    case op_kind::list: {
      int err = 0;
      auto names = list_names(p, &err);
      if (!names) {
        errno = err;
        return answer("opendir", -1);
      }
      std::string all;
      for (const std::string& n : *names) all += n + "\n";
      return answer("readdir", 0, all);
    }
    case op_kind::mknod:
      return answer("mknod", mknod(p.c_str(), o.mode, dev_t(o.offset)));
    case op_kind::fallocate: {  // mode 0, the one mode both carry out
      int fd = open(p.c_str(), O_WRONLY);
      if (fd < 0) return answer("open", -1);
      outcome r = answer("fallocate", fallocate(fd, 0, o.offset, o.length));
      close(fd);
      return r;
    }
    case op_kind::kinds:
      break;
  }
  return answer("none", 0);
}

// The entry rel stands for: its directory's real path and its last component; none when its
// directory is missing or no directory.
std::optional<std::string> real_entry(const std::string& root, const std::string& rel) {
  char buf[PATH_MAX];
  struct stat st {};
  if (!realpath(join(root, parent_of(rel)).c_str(), buf) || stat(buf, &st) != 0 ||
      !S_ISDIR(st.st_mode))
    return std::nullopt;
  size_t s = rel.rfind('/');
  return std::string(buf) + "/" + (s == std::string::npos ? rel : rel.substr(s + 1));
}

// Where z5fs answers differently by design, what it answers; the host is then not asked, and
// both trees stay as they were.  The kernel's own checks come first and answer alike on both
// sides, so each rule holds only where the request reaches the filesystem.
// - Rename never replaces an existing name: onto a name that exists (a non-directory; the
//   kernel refuses a directory there with EISDIR) z5fs answers EEXIST and changes nothing.
//   That holds for another name of the same file too, which the host answers with 0.
// - A directory is never renamed: EPERM, also onto an empty directory that the host would
//   replace and onto a full one that the host refuses with ENOTEMPTY.  The kernel itself
//   answers a target inside the source (EINVAL), a target that is an ancestor of the source
//   (ENOTEMPTY) and a target that is no directory (ENOTDIR).
std::optional<outcome> by_design(const op& o, const std::string& host) {
  if (o.kind != op_kind::rename) return std::nullopt;
  struct stat from {}, to {};
  if (lstat(join(host, o.a).c_str(), &from) != 0) return std::nullopt;
  // The entries both names stand for, their directories' symbolic links followed.
  std::optional<std::string> a = real_entry(host, o.a), b = real_entry(host, o.b);
  if (!a || !b || *a == *b) return std::nullopt;  // one entry: nothing to do, on both
  bool to_exists = lstat(join(host, o.b).c_str(), &to) == 0;
  if (S_ISDIR(from.st_mode)) {
    if (inside(*b, *a) || inside(*a, *b)) return std::nullopt;
    if (to_exists && !S_ISDIR(to.st_mode)) return std::nullopt;
    return outcome{"rename", -1, EPERM, ""};
  }
  if (!to_exists || S_ISDIR(to.st_mode)) return std::nullopt;
  return outcome{"rename", -1, EEXIST, ""};
}

// Brings the host tree to the state z5fs holds by design after an operation both carried out.
// - A new directory does not take on its parent's set-group-ID bit, which the host passes on:
//   the host's new directory loses it, and the comparison then shows the mount without it.
void settle_host(const op& o, const outcome& host_answer, const std::string& host) {
  if (o.kind != op_kind::mkdir || host_answer.rc != 0) return;
  struct stat parent {}, made {};
  std::string p = join(host, o.a);
  if (stat(join(host, parent_of(o.a)).c_str(), &parent) != 0 || !(parent.st_mode & S_ISGID))
    return;
  ASSERT_EQ(lstat(p.c_str(), &made), 0);
  ASSERT_EQ(chmod(p.c_str(), made.st_mode & 07777 & ~S_ISGID), 0);
}

// ---- choosing operations -------------------------------------------------------------------

// How a run weighs the operations and what sizes and names it uses.
struct profile {
  const char* name;
  unsigned weight[kinds];  // create write truncate read link unlink rename mkdir rmdir
                           // symlink readlink chmod list mknod fallocate
  std::vector<std::string> pool;  // the names new entries take
  bool boundaries;                // offsets and sizes near block and address-block edges
  bool every_kind;                // every kind is weighed enough to succeed in 1000 operations
};

struct generator {
  chooser& c;
  const profile& pr;
  std::vector<tree_entry> tree;  // the host tree before the operation

  size_t inodes() const {
    std::set<ino_t> seen_inodes;
    for (const tree_entry& e : tree) seen_inodes.insert(e.st.st_ino);
    return seen_inodes.size();
  }

  // An existing name that is not the root and that keep accepts; empty when none is.
  template <class F>
  std::string existing(F keep) {
    std::vector<std::string> fit;
    for (size_t i = 1; i < tree.size(); i++)
      if (keep(tree[i].st)) fit.push_back(tree[i].rel);
    return fit.empty() ? "" : c.pick(fit);
  }
  std::string existing_any() {
    return existing([](const struct stat&) { return true; });
  }
  std::string existing_file() {
    return existing([](const struct stat& st) { return S_ISREG(st.st_mode); });
  }
  std::string existing_dir() {
    return existing([](const struct stat& st) { return S_ISDIR(st.st_mode); });
  }
  std::string existing_link() {
    return existing([](const struct stat& st) { return S_ISLNK(st.st_mode); });
  }
  std::string any_dir() {  // the root included
    std::vector<std::string> dirs;
    for (const tree_entry& e : tree)
      if (S_ISDIR(e.st.st_mode)) dirs.push_back(e.rel);
    return c.pick(dirs);
  }
  // A name in an existing directory; it may exist already.
  std::string fresh() {
    std::string d = any_dir(), n = c.pick(pr.pool);
    return d.empty() ? n : d + "/" + n;
  }
  // A name beneath something that is not a directory: a missing name or a non-directory.
  std::string astray() {
    auto no_dir = [](const struct stat& st) { return !S_ISDIR(st.st_mode); };
    std::string base = c.percent(50) ? existing(no_dir) : "";
    if (base.empty()) base = fresh() + "-missing";
    return base + "/" + c.pick(pr.pool);
  }
  // A fresh, an existing or (the rest) an astray name, in the given percentages.
  std::string mix(unsigned fresh_pct, unsigned existing_pct) {
    uint64_t r = c.below(100);
    if (r < fresh_pct) return fresh();
    if (r < fresh_pct + existing_pct) return or_else(existing_any(), fresh());
    return astray();
  }
  std::string or_else(std::string first, std::string second) {
    return first.empty() ? second : first;
  }

  int64_t size_of(const std::string& rel) const {
    for (const tree_entry& e : tree)
      if (e.rel == rel) return int64_t(e.st.st_size);
    return 0;
  }

  // An offset or size: anywhere, near the current end, or near a block or chain edge.
  int64_t position(int64_t current) {
    int64_t p;
    uint64_t r = c.below(100);
    if (pr.boundaries && r < 45) {
      int64_t unit = c.percent(50) ? 512 : chain_bytes;
      p = unit * int64_t(c.below(uint64_t(max_file_bytes / unit) + 1)) + int64_t(c.below(5)) - 2;
    } else if (r < 70) {
      p = current + int64_t(c.below(1200)) - 600;
    } else {
      p = int64_t(c.below(uint64_t(max_file_bytes)));
    }
    return std::clamp<int64_t>(p, 0, max_file_bytes);
  }
  int64_t length(int64_t offset) {
    uint64_t r = c.below(100);
    int64_t n = r < 5    ? 0
                : r < 35 ? int64_t(c.below(64)) + 1
                : r < 80 ? int64_t(c.below(4096)) + 1
                         : int64_t(c.below(40000)) + 1;
    return std::min(n, max_file_bytes - offset);
  }

  std::string target() {
    uint64_t r = c.below(100);
    if (r < 35) return c.pick(pr.pool);
    if (r < 60) return or_else(existing_any(), "a");
    if (r < 70) return "nowhere/" + c.pick(pr.pool);
    if (r < 80) {  // long enough for several blocks of content
      std::string t;
      size_t n = 300 + c.below(1500);
      while (t.size() < n) t += c.pick(pr.pool).substr(0, 5) + "/";
      return t;
    }
    if (r < 85) return ".";
    if (r < 88) return "";
    return fresh();
  }

  op next() {
    unsigned total = 0;
    for (unsigned w : pr.weight) total += w;
    uint64_t r = c.below(total);
    size_t k = 0;
    while (r >= pr.weight[k]) r -= pr.weight[k++];
    op o;
    o.kind = op_kind(k);
    bool full = inodes() >= max_inodes;
    if (full && (o.kind == op_kind::create || o.kind == op_kind::mkdir ||
                 o.kind == op_kind::symlink || o.kind == op_kind::mknod))
      o.kind = c.percent(70) ? op_kind::unlink : op_kind::rmdir;

    static const std::vector<mode_t> file_modes = {0644, 0600, 0755, 0444, 0,
                                                   04755, 02755, 01644, 0777};
    static const std::vector<mode_t> dir_modes = {0755, 0700, 0777, 01777, 0555, 0750};
    switch (o.kind) {
      case op_kind::create:
        o.a = c.percent(10) ? astray() : c.percent(75) ? fresh() : or_else(existing_any(), fresh());
        o.flags = (c.percent(50) ? O_EXCL : 0) | (c.percent(20) ? O_TRUNC : 0);
        o.mode = c.pick(file_modes);
        break;
      case op_kind::write:
        o.a = c.percent(90) ? existing_file() : "";
        if (o.a.empty()) o.a = c.percent(50) ? existing_any() : "";
        if (o.a.empty()) {
          o.a = fresh();
          if (!full) o.flags |= O_CREAT;
          o.mode = 0644;
        }
        if (c.percent(8)) o.flags |= O_TRUNC;
        o.offset = position(size_of(o.a));
        o.length = length(o.offset);
        o.seed = c.g();
        break;
      case op_kind::truncate:
        o.a = c.percent(90) ? or_else(existing_file(), fresh()) : mix(30, 70);
        o.offset = c.percent(2) ? -1 : position(size_of(o.a));
        break;
      case op_kind::read:
        o.a = c.percent(90) ? or_else(existing_file(), fresh()) : mix(30, 70);
        o.offset = position(size_of(o.a));
        o.length = c.percent(20) ? max_file_bytes : length(0);
        break;
      case op_kind::link:
        o.a = c.percent(90) ? or_else(existing_any(), fresh()) : mix(50, 0);
        o.b = mix(80, 15);
        break;
      case op_kind::unlink:
        o.a = mix(10, 85);
        break;
      case op_kind::rename:
        o.a = c.percent(92) ? or_else(existing_any(), fresh()) : mix(50, 0);
        if (c.percent(10)) {
          o.b = o.a + "/" + c.pick(pr.pool);  // into itself
        } else if (c.percent(5)) {
          o.b = o.a;
        } else {
          o.b = mix(60, 35);
        }
        break;
      case op_kind::mkdir:
        o.a = mix(80, 15);
        o.mode = c.pick(dir_modes);
        break;
      case op_kind::rmdir:
        o.a = c.percent(75) ? or_else(existing_dir(), fresh()) : mix(10, 85);
        break;
      case op_kind::symlink:
        o.a = target();
        o.b = mix(80, 15);
        break;
      case op_kind::readlink:
        o.a = c.percent(75) ? or_else(existing_link(), existing_any()) : mix(10, 80);
        o.length = c.percent(20) ? int64_t(c.below(12)) + 1 : 8192;
        break;
      case op_kind::chmod:
        o.a = c.percent(5) ? "" : mix(10, 85);
        o.mode = mode_t(c.below(010000));
        break;
      case op_kind::list:
        o.a = c.percent(80) ? any_dir() : mix(10, 80);
        break;
      case op_kind::mknod: {
        static const std::vector<std::pair<mode_t, dev_t>> specials = {
            {S_IFIFO | 0644, 0},
            {S_IFIFO | 0600, makedev(8, 1)},  // a FIFO keeps no device number
            {S_IFSOCK | 0755, 0},
            {S_IFCHR | 0666, makedev(1, 3)},
            {S_IFBLK | 0660, makedev(259, 70000)},
        };
        o.a = mix(80, 15);
        const auto& k = c.pick(specials);
        o.mode = k.first;
        o.offset = int64_t(k.second);
        break;
      }
      case op_kind::fallocate:
        o.a = c.percent(90) ? or_else(existing_file(), fresh()) : mix(30, 70);
        o.offset = c.percent(2) ? -1 : position(size_of(o.a));
        o.length = c.percent(3) ? 0 : length(o.offset);
        break;
      case op_kind::kinds:
        break;
    }
    return o;
  }
};

// ---- the run -------------------------------------------------------------------------------

// With posix_rename the mount is started with -o posix_rename and renames answer as the host's.
void run_model(const profile& pr, uint64_t seed_offset, bool posix_rename = false) {
  const uint64_t seed = env_number("Z5FS_MODEL_SEED", default_seed) + seed_offset;
  const uint64_t count = env_number("Z5FS_MODEL_OPS", default_ops);
  std::ostringstream again;
  again << "seed " << seed << " (again: Z5FS_MODEL_SEED=" << seed - seed_offset
        << " Z5FS_MODEL_OPS=" << count << ")";
  SCOPED_TRACE(again.str());

  temp_dir tmp;
  const std::string host = tmp.file("host");
  ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
  z5_mount m(tmp);
  m.life = std::chrono::seconds(120 + count / 10);
  if (posix_rename) m.options = {"-o", "posix_rename"};
  ASSERT_TRUE(m.start());
  const std::string mount = m.path();
  // The root takes its mode from the new image file; the host folder is given the same.
  struct statx root {};
  ASSERT_EQ(fresh_stat(mount, &root), 0);
  ASSERT_EQ(chmod(host.c_str(), root.stx_mode & 07777), 0);

  chooser c{std::mt19937_64(seed)};
  std::deque<std::string> recent;
  unsigned succeeded[kinds] = {}, designed_answers = 0;
  uint64_t done = 0;
  for (; done < count; done++) {
    generator g{c, pr, walk(host)};
    op o = g.next();
    // Opening a FIFO waits for its other end, and a device node opens otherwise on the mount
    // (nodev) than on the host: a request that would open a special file (a symbolic link to
    // one included) lists it instead, which both answer without opening it.
    if (o.kind == op_kind::create || o.kind == op_kind::write || o.kind == op_kind::read ||
        o.kind == op_kind::fallocate) {
      struct stat st {};
      if (stat(join(host, o.a).c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
          !S_ISDIR(st.st_mode))
        o.kind = op_kind::list;
    }
    std::string what = "operation " + std::to_string(done) + ": " + describe(o);
    SCOPED_TRACE(what);
    recent.push_back(what);
    if (recent.size() > 12) recent.pop_front();

    // The names the operation named, and their directories (a symlink's a is no name).
    std::vector<std::string> named;
    if (o.kind != op_kind::symlink) named.push_back(o.a);
    if (o.kind == op_kind::symlink || o.kind == op_kind::link || o.kind == op_kind::rename)
      named.push_back(o.b);
    std::vector<std::string> touched;
    for (const std::string& rel : named)
      for (const std::string& t : {rel, parent_of(rel)})
        if (std::find(touched.begin(), touched.end(), t) == touched.end()) touched.push_back(t);
    std::vector<name_times> host_before, mount_before;
    for (const std::string& rel : touched) {
      host_before.push_back(times_of(join(host, rel)));
      mount_before.push_back(times_of(join(mount, rel)));
    }
    const time_t started = time(nullptr);

    // The large format renames as rename(2) with or without the option.
    bool posix = posix_rename || test_format() == 3;
    std::optional<outcome> designed =
        posix && o.kind == op_kind::rename ? std::nullopt : by_design(o, host);
    outcome on_mount = run(o, mount);
    if (on_mount.rc >= 0) succeeded[size_t(o.kind)]++;
    if (designed) designed_answers++;
    if (designed) {
      EXPECT_EQ(describe(on_mount), describe(*designed));
    } else {
      outcome on_host = run(o, host);
      settle_host(o, on_host, host);
      EXPECT_EQ(describe(on_mount), describe(on_host));
      EXPECT_TRUE(on_mount.data == on_host.data)
          << first_difference(on_mount.data, on_host.data);
    }

    for (const std::string& rel : touched)
      expect_same_entry(rel, look(join(host, rel)), look(join(mount, rel)));
    // Each touched name's modification and change times moved on the mount exactly where they
    // moved on the host.  The mount keeps whole seconds: a time already set in the second the
    // operation began cannot be seen to move again, and is not compared; nor is a name that
    // now names another file (a rename over it) or none.
    for (size_t i = 0; !designed && i < touched.size(); i++) {
      name_times h = times_of(join(host, touched[i])), mt = times_of(join(mount, touched[i]));
      const name_times &hb = host_before[i], &mb = mount_before[i];
      if (!hb.present || !mb.present || !h.present || !mt.present) continue;
      if (h.ino != hb.ino || mt.ino != mb.ino) continue;
      SCOPED_TRACE("times of \"/" + touched[i] + "\"");
      if (mb.mtime.tv_sec < started) {
        EXPECT_EQ(!same_time(mt.mtime, mb.mtime), !same_time(h.mtime, hb.mtime))
            << "modification time moved on the mount: " << !same_time(mt.mtime, mb.mtime);
      }
      if (mb.ctime.tv_sec < started) {
        EXPECT_EQ(!same_time(mt.ctime, mb.ctime), !same_time(h.ctime, hb.ctime))
            << "change time moved on the mount: " << !same_time(mt.ctime, mb.ctime);
      }
    }
    // Two names of one file share its number on the mount where they do on the host.
    if (!designed && named.size() == 2) {
      struct stat ha {}, hb2 {}, ma {}, mb2 {};
      bool host_same = lstat(join(host, named[0]).c_str(), &ha) == 0 &&
                       lstat(join(host, named[1]).c_str(), &hb2) == 0 && ha.st_ino == hb2.st_ino;
      bool mount_same = lstat(join(mount, named[0]).c_str(), &ma) == 0 &&
                        lstat(join(mount, named[1]).c_str(), &mb2) == 0 && ma.st_ino == mb2.st_ino;
      EXPECT_EQ(mount_same, host_same) << "one file under both names";
    }
    if (done % 300 == 299) expect_same_tree(host, mount);
    // Now and then the daemon is stopped and started again on the images it left.
    if (done % 1000 == 999 && !testing::Test::HasFailure()) {
      EXPECT_EQ(m.unmount(), 0);
      expect_images_alike_and_clean(m.image1, m.image2);
      ASSERT_TRUE(m.start());
    }
    if (testing::Test::HasFailure()) break;
  }
  if (testing::Test::HasFailure()) {
    std::ostringstream m2;
    for (const std::string& r : recent) m2 << "  " << r << "\n";
    ADD_FAILURE() << "stopped after the first difference; the operations before it:\n" << m2.str();
    return;
  }
  // A long enough sequence of a profile that weighs all kinds alike carries out every kind.
  std::ostringstream summary;
  summary << "[ model    ] " << again.str() << ": " << count << " operations, "
          << designed_answers << " answered by design; succeeded:";
  for (size_t k = 0; k < kinds; k++) {
    summary << " " << kind_names[k] << " " << succeeded[k];
    if (pr.every_kind && count >= 1000) {
      EXPECT_GT(succeeded[k], 0u) << kind_names[k] << " never succeeded";
    }
  }
  std::cout << summary.str() << "\n";
  expect_same_tree(host, mount);
  EXPECT_EQ(m.unmount(), 0);
  expect_images_alike_and_clean(m.image1, m.image2);

  // What the images hold is the tree: a second start shows the same.
  ASSERT_TRUE(m.start());
  expect_same_tree(host, mount);
  EXPECT_EQ(m.unmount(), 0);
  expect_images_alike_and_clean(m.image1, m.image2);
  EXPECT_EQ(m.copies(), 0) << "two images kept alike never need a whole-image copy";
}

//                                  create write trunc read link unlink rename mkdir rmdir
//                                  symlink readlink chmod list mknod fallocate
const profile names_mix = {"names",
                           {12, 10, 4, 6, 9, 11, 12, 8, 6, 7, 4, 6, 5, 5, 3},
                           {"a", "b", "c", "d", "e", "x y", "\xc3\xa9t\xc3\xa9",
                            std::string(100, 'n')},
                           false,
                           true};
const profile content_mix = {"content",
                             {4, 30, 14, 24, 3, 3, 3, 2, 1, 1, 1, 2, 2, 1, 8},
                             {"a", "b", "c", "d"},
                             true,
                             false};

// Renames over existing names and of directories, into and out of each other, under -o
// posix_rename.
const profile rename_mix = {"renames",
                            {10, 4, 2, 3, 8, 6, 30, 14, 5, 5, 2, 2, 4, 2, 1},
                            {"a", "b", "c", "d", "e"},
                            false,
                            true};

TEST(model, names_and_links_match_a_host_folder) { run_model(names_mix, 0); }

TEST(model, posix_renames_match_a_host_folder) { run_model(rename_mix, 2, true); }

TEST(model, contents_at_block_and_chain_edges_match_a_host_folder) { run_model(content_mix, 1); }

}  // namespace
