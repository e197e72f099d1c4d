// Start-up: what each image file is, which is right, and the bring-up of the pair.
#include "mirror/replica.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "check/check.h"
#include "dir/dir.h"
#include "file/large_file.h"
#include "mirror/kept_pages.h"
#include "mirror/copy.h"
#include "mirror/report.h"
#include "mirror/serving.h"
#include "mirror/states.h"

replica_entry::~replica_entry() {
  large.reset();
  blocks.reset();
  inodes.reset();
  if (fd >= 0) close(fd);
}

replica_pair& replicas() {
  static replica_pair* p = new replica_pair;  // lives, unclosed, until the process exits
  return *p;
}

bool pair_is_large(const replica_pair& p) { return p.r[0].large || p.r[1].large; }

image_look look_at_image(int fd) {
  image_look l;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    l.err = errno;
    return l;
  }
  if (!S_ISREG(st.st_mode)) return l;
  if (st.st_size == 0) {
    l.kind = image_kind::empty;
    return l;
  }
  header_read_result h = header_read(fd);
  if (h.err) {
    l.err = h.err;
    return l;
  }
  if (h.state == header_state::valid) {
    l.header = h.header;
    l.kind = header_version_known(h.header.version) ? image_kind::with_header : image_kind::newer;
    if (h.header.version == header_version_large) {
      large_block b;
      std::string why;
      std::optional<large_super> sup;
      if (pread(fd, b.data(), b.size(), 0) != ssize_t(b.size()) ||
          !(sup = large_super_decode(b.data(), &why))) {
        l.kind = image_kind::not_image;
        l.large_why = why.empty() ? "its super block cannot be read" : why;
      } else {
        l.clean = sup->clean;
      }
      l.large = l.kind == image_kind::with_header;
    }
    return l;
  }
  // No valid header: the inode table must show the root directory.
  constexpr size_t root_end = inode_bitmap_bytes + inode_rec_bytes;
  uint8_t t[root_end];
  if (st.st_size > int64_t(image_max_bytes) || st.st_size < int64_t(root_end) ||
      pread_full(fd, t, sizeof t, 0) != ssize_t(sizeof t))
    return l;
  uint32_t mode = inode_rec_decode(t, 0).mode;
  if (!inode_bit(t, 0) || (mode & mode_type_mask) != mode_dir || (mode >> 16) != 0) return l;
  l.kind = h.state == header_state::absent ? image_kind::headerless : image_kind::garbled;
  return l;
}

namespace {

// Takes an open image file's lock.  Two daemons serving one image would corrupt it, so an
// image that another process holds is not used: *busy is then set, and the start-up refused.
int lock_image(int fd, const char* path, bool* busy) {
  if (fd < 0) return fd;
  // Which one, and where it is mounted, when the daemon can be found (serving.h).
  std::optional<serving_daemon> d;
  int err = serving_lock(fd, &d);
  if (err == 0) return fd;
  if (err == EWOULDBLOCK) {
    if (d && !d->mount_point.empty())
      say(LOG_ERR, "Image file %s is in use by another z5fs (process %d, mounted at %s)", path,
          int(d->pid), d->mount_point.c_str());
    else if (d)
      say(LOG_ERR, "Image file %s is in use by another z5fs (process %d)", path, int(d->pid));
    else
      say(LOG_ERR, "Image file %s is in use by another z5fs", path);
    *busy = true;
  } else {
    errno = err;
    perror("flock");
  }
  close(fd);
  errno = err;
  return -1;
}

const char* nth(int i) { return i == 0 ? "first" : "second"; }

// Why an image file could not be opened, in words that name it: its path, the configuration's
// line that named it, and the reason (a missing folder is told as such, since making the folder
// is what brings the image).
std::string open_failure(const std::string& value, const std::string& path, int i, int err,
                         bool keyed, const image_origin* origin) {
  std::string key = "file" + std::to_string(i + 1);
  std::string line = origin && origin->line[i]
                         ? "line " + std::to_string(origin->line[i]) + " of " + origin->config
                         : "";
  std::string who = "the " + std::string(nth(i)) + " image" + (line.empty() ? "" : ", " + line);
  if (!keyed)
    return "The configuration" + (origin ? " file " + origin->config : std::string()) +
           " names no " + nth(i) + " image (no " + key + " line)";
  if (path.empty())
    return line.empty() ? "The configuration's " + key + " line names no file"
                        : "L" + line.substr(1) + " (" + key + ") names no file";
  std::string folder = image_folder_missing(path, err);
  std::string text =
      folder.empty()
          ? "Image file " + path + " (" + who + ") cannot be opened or created: " + strerror(err)
          : "Image file " + path + " (" + who + ") cannot be made: its folder " + folder +
                " does not exist";
  // The path is taken as it stands: "file1 = /p" names "= /p".
  if (!value.empty() && (value[0] == '=' || value[0] == ' ' || value.back() == ' '))
    text += " (the path is the line's text after \"" + key + "\" and one character, taken as "
            "it stands: \"" + value + "\")";
  return text;
}

// A relative image path is taken relative to the working folder at start-up, and kept absolute:
// a retry or a copy after the daemon went into the background (which moves it to "/") opens
// the same file.  Nothing else is resolved: a link in the path is followed at each open.
std::string absolute_image_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::vector<char> cwd(4096);
  while (!getcwd(cwd.data(), cwd.size())) {
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  std::string dir(cwd.data());
  return dir == "/" ? "/" + path : dir + "/" + path;
}

// Opens an image file, creating it when it does not exist: its descriptor, or -1 with *err.
int image_open(const char* path, bool* created, int* err) {
  *created = false;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && *path) {
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    *created = fd >= 0;
  }
  *err = fd < 0 ? errno : 0;
  return fd;
}

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  if (a < 0 || b < 0 || fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether an image's tree is readable whatever its block 0 holds (a report at hand, or a check
// made here), and how many special files it holds (for the version of a new header).
bool tree_sound(int fd, const check_report* checked, uint32_t* specials) {
  try {
    check_report r = checked ? *checked : check_image("/proc/self/fd/" + std::to_string(fd));
    *specials = r.special_files;
    return check_tree_sound(r);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Refuses an image: it is never read or written again.  err: a read of it that failed (what
// is then its text), 0 when what tells what the file is.
void refuse(replica_entry& e, int i, const char* what, const char* todo, int err = 0) {
  say(LOG_ERR, "Image file %s (the %s image) %s: it is left as it is; %s", e.path.c_str(), nth(i),
      what, todo);
  e.why = err ? std::string("its file cannot be read") : std::string("its file ") + what;
  e.error = err;
  e.state = replica_state::refused;
  close(e.fd);
  e.fd = -1;
}

// Copies image src over image dst at start-up, before either is brought up.  Gives 0, or the
// errno of a copy that failed: dst then holds part of src and must not serve (pair_init takes
// it out of service once it is up, so that the back-off copies it again).
int start_copy(replica_pair& p, int dst, int src) {
  kept_images_changed();
  if (fix(p.r[dst].fd, p.r[src].fd)) return 0;
  int err = errno ? errno : EIO;
  say(LOG_ERR, "Copying the %s image over the %s failed", nth(src), nth(dst));
  return err;
}

void new_header(replica_pair& p) {
  image_header h;
  h.identity = header_new_identity();
  for (replica_entry& e : p.r)
    if (e.up() && header_write(*e.blocks->store, h) != 0) perror("header: write");
}

}  // namespace

namespace {

// The large format's stages: its store (the super block and the descriptors), and the root.
int run_large_stages(replica_entry& e) {
  std::string why;
  e.large = large_open(e.fd, &why);
  if (!e.large) {
    say(LOG_ERR, "Could not open the image of format version 3: %s", why.c_str());
    return 0;
  }
  large_inode root;
  if (!large_inode_used(*e.large, 0) || !large_inode_get(*e.large, 0, root) ||
      (root.mode & mode_type_mask) != mode_dir) {
    say(LOG_ERR, "Could not init filesystem directories !");
    e.large.reset();
    return 0;
  }
  e.inodes = std::make_unique<inode_table>();
  e.inodes->fd = e.fd;
  e.inodes->map = e.inodes->buffer;
  e.blocks = std::make_unique<block_handle>();
  e.blocks->store = std::make_unique<block_store>();
  e.blocks->store->fd = e.fd;
  e.large->books = e.blocks->store.get();
  e.blocks->store->large_owner = e.large.get();
  return 1;
}

int run_stages(replica_entry& e) {
  header_read_result h = header_read(e.fd);
  if (h.state == header_state::valid && h.header.version == header_version_large)
    return run_large_stages(e);
  e.inodes = inode_open(e.fd);
  if (!e.inodes) {
    say(LOG_ERR, "Could not init inode system !");
    return 0;
  }
  e.blocks = file_init(e.fd, block_area_offset);
  if (!e.blocks) {
    say(LOG_ERR, "Could not init file system !");
    inode_close(std::move(e.inodes));
    return 0;
  }
  if (!dir_root_init(*e.blocks, *e.inodes, &e.fresh)) {
    say(LOG_ERR, "Could not init filesystem directories !");
    inode_close(std::move(e.inodes));
    file_close(std::move(e.blocks));
    return 0;
  }
  return 1;
}

}  // namespace

// The block store stage takes a block and gives it back, which leaves an existing image's bytes
// as they were but gives the file a new modification time: an existing image whose length the
// stages did not change gets its time back, so that a start that changed nothing shows none.
int replica_bring_up(replica_entry& e) {
  e.state = replica_state::not_up;
  struct stat before {}, after {};
  bool existing = fstat(e.fd, &before) == 0 && before.st_size > 0;
  if (!run_stages(e)) return 0;
  if (existing && !e.fresh && fstat(e.fd, &after) == 0 && after.st_size == before.st_size) {
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    futimens(e.fd, times);
  }
  e.state = replica_state::in_service;
  fstat(e.fd, &e.seen);
  return 1;
}

int replica_open(const char* path, replica_entry& e) {
  e.path = path;
  e.fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (e.fd < 0) {
    perror("open");
    return 0;
  }
  return replica_bring_up(e);
}

namespace {

// What each file is, and which are refused.
void look_at_files(start_plan& plan, const start_file f[2]) {
  int fd[2] = {f[0].fd, f[1].fd};
  for (int i = 0; i < 2; i++) {
    plan.missing[i] = f[i].missing;
    plan.open_err[i] = f[i].open_err;
    if (fd[i] < 0) {
      plan.usable[i] = plan.empty[i] = f[i].missing;
      if (f[i].missing) plan.look[i].kind = image_kind::empty;
      continue;
    }
    plan.look[i] = look_at_image(fd[i]);
    fstat(fd[i], &plan.seen[i]);
    const image_look& l = plan.look[i];
    if (l.kind == image_kind::not_image && !l.large_why.empty()) {
      plan.refusal[i] = "has format version 3 but " + l.large_why;
      plan.todo[i] = "run z5fs-check on it";
    } else if (l.kind == image_kind::not_image) {
      plan.refusal[i] = l.err ? strerror(l.err) : "is not a z5fs image";
      plan.todo[i] = "name the right file in the configuration";
    } else if (l.kind == image_kind::newer) {
      plan.refusal[i] = "has format version " + std::to_string(l.header.version) +
                        ", newer than this z5fs reads (up to " +
                        std::to_string(header_version_large) + ")";
      plan.todo[i] = "use a newer z5fs";
    }
  }
  // A pair never mixes formats: a large format image beside one of the seed's format.
  auto image_of = [&](int i) {
    image_kind k = plan.look[i].kind;
    return fd[i] >= 0 && plan.refusal[i].empty() &&
           (k == image_kind::with_header || k == image_kind::headerless || k == image_kind::garbled);
  };
  if (image_of(0) && image_of(1) && plan.look[0].large != plan.look[1].large) {
    auto version = [&](int i) {
      return plan.look[i].kind == image_kind::with_header ? std::to_string(plan.look[i].header.version)
                                                          : std::string("1");
    };
    plan.refusal[1] = "has format version " + version(1) + " and the first image version " +
                      version(0) + ": a pair never mixes formats";
    plan.todo[1] = "name this filesystem's second image in the configuration";
  }
  if (plan.refusal[1].empty() && plan.look[0].kind == image_kind::with_header &&
      plan.look[1].kind == image_kind::with_header &&
      plan.look[0].header.identity != plan.look[1].header.identity && fd[0] >= 0 && fd[1] >= 0) {
    plan.refusal[1] = "belongs to another z5fs filesystem";
    plan.todo[1] = "name this filesystem's second image in the configuration";
  }
  for (int i = 0; i < 2; i++) {
    if (fd[i] < 0) continue;
    plan.usable[i] = plan.refusal[i].empty();
    plan.empty[i] = plan.usable[i] && plan.look[i].kind == image_kind::empty;
  }
}

// What choose_image is told of two usable images that differ.
void facts_of_both(start_plan& plan, const int fd[2], const check_report* const checked[2]) {
  image_facts* facts = plan.facts;
  try {
    for (int i = 0; i < 2; i++) {
      facts[i].header = plan.look[i].kind == image_kind::with_header;
      facts[i].generation = plan.look[i].header.generation;
      facts[i].length = plan.seen[i].st_size;
      facts[i].mtime = plan.seen[i].st_mtim.tv_sec;
      facts[i].marked = plan.marked[i];
      facts[i].marked_from = plan.look[i].header.marked_from;
      bool damaged = plan.look[i].kind == image_kind::garbled;
      // Both formats alike: the checker decides (the images differ, and were read whole for
      // it already).
      if (!damaged) {
        // What a change cut short leaves in a marked image is mended before it counts: it is
        // checked as mend_cut_change repairs it (after_cut_change), and a report at hand made
        // otherwise is not used.
        check_options o;
        o.after_cut_change = plan.marked[i];
        bool at_hand = checked && checked[i] && checked[i]->after_cut_change == o.after_cut_change;
        check_report own;
        if (!at_hand) own = check_image("/proc/self/fd/" + std::to_string(fd[i]), o);
        const check_report& r = at_hand ? *checked[i] : own;
        damaged = plan.marked[i] ? !check_mendable(r) : check_damaged(r);
      }
      facts[i].damaged = damaged;
    }
  } catch (const std::bad_alloc&) {
    facts[0].damaged = facts[1].damaged = true;  // nothing is copied on a guess
  }
}

// -- No copy when unsure: where the choice turns on the trees, they are compared.  Whether they
// differ.
bool trees_differ_for_choice(start_plan& plan, const int fd[2], const compare_report* compared) {
  if (!choice_needs_trees(plan.facts)) return false;
  std::string name[2] = {"/proc/self/fd/" + std::to_string(fd[0]),
                         "/proc/self/fd/" + std::to_string(fd[1])};
  try {
    plan.compared = compared ? *compared : compare_images(name[0], name[1]);
    if (!compared) compare_name_images(*plan.compared, name[0], name[1]);
  } catch (const std::bad_alloc&) {
    plan.compared.reset();
  }
  // A comparison that could not be made counts as trees that differ: nothing is copied on a
  // guess.
  bool differ = !plan.compared || plan.compared->status == check_not_image ||
                !plan.compared->same_tree;
  if (plan.compared && plan.compared->status == check_not_image) plan.compared.reset();
  return differ;
}

}  // namespace

start_plan plan_start(const start_file f[2], const check_report* const checked[2],
                      const compare_report* compared) {
  start_plan plan;
  int fd[2] = {f[0].fd, f[1].fd};
  plan.same_file = same_file(fd[0], fd[1]);
  if (plan.same_file) return plan;
  look_at_files(plan, f);
  // Garbled headers are mended where nothing is lost by it: both garbled over two sound trees
  // alike but for block 0, or a garbled one over a sound tree that fills a new image.  They get
  // one new header (a new identity, generation 0): neither had a generation to keep.
  auto garbled_over_sound = [&](int i) {
    return plan.usable[i] && plan.look[i].kind == image_kind::garbled &&
           tree_sound(fd[i], checked ? checked[i] : nullptr, &plan.specials[i]);
  };
  for (int i = 0; i < 2; i++)
    plan.mend[i] = plan.usable[1 - i] && plan.empty[1 - i] && garbled_over_sound(i);
  if (plan.usable[0] && plan.usable[1] && plan.look[0].kind == image_kind::garbled &&
      plan.look[1].kind == image_kind::garbled && garbled_over_sound(0) && garbled_over_sound(1) &&
      !images_differ(fd[0], fd[1], true)) {
    plan.mend[0] = plan.mend[1] = true;
    return plan;
  }
  // ---- after an unclean stop: an image whose change was cut short is mended in place ----
  for (int i = 0; i < 2; i++)
    plan.marked[i] = plan.usable[i] && plan.look[i].kind == image_kind::with_header &&
                     plan.look[i].header.marked;
  for (int i = 0; i < 2; i++)
    if (plan.marked[i] && (!plan.usable[1 - i] || plan.empty[1 - i])) plan.repair[i] = true;
  bool large = plan.look[0].large || plan.look[1].large;
  if (!plan.usable[0] || !plan.usable[1] || plan.empty[0] || plan.empty[1]) return plan;
  // Two images of the large format unmounted cleanly together: their clean marks and headers
  // say that they are alike, and nothing else is read (whatever their size).
  if (large && plan.look[0].clean && plan.look[1].clean &&
      plan.look[0].header == plan.look[1].header && !plan.look[0].header.marked &&
      plan.seen[0].st_size == plan.seen[1].st_size)
    return plan;
  if (!images_differ(fd[0], fd[1])) {
    // Alike, marks and all: both are mended alike (the mends are a function of the bytes).
    if (plan.marked[0] || plan.marked[1]) plan.repair[0] = plan.repair[1] = true;
    return plan;
  }
  plan.differ = true;
  facts_of_both(plan, fd, checked);
  bool trees_differ = trees_differ_for_choice(plan, fd, compared);
  // -- end of no copy when unsure.
  plan.choice = choose_image(plan.facts, trees_differ);
  if (plan.choice.mend >= 0) plan.repair[plan.choice.mend] = true;
  return plan;
}

namespace {

// Mends image i in place (check_repair) after an unclean stop, says what it did, and clears the
// header's mark unless a write failed.  h: its header as start-up found it.
void mend_cut_change(replica_entry& e, int i, const image_header& h) {
  std::string who = "Image file " + e.path + " (the " + nth(i) + " image)";
  std::string cut = h.marked ? " holds a change cut short (from generation " +
                                   std::to_string(h.marked_from) + ")"
                             : " wins after an unclean stop";
  repair_report r;
  try {
    // A marked image holds a change cut short: the sizes it did not write are mended too
    // (plan_start counted it damaged or not by the same rule).
    check_options o;
    o.after_cut_change = h.marked;
    r = check_repair("/proc/self/fd/" + std::to_string(e.fd), o);
  } catch (const std::bad_alloc&) {
    say(LOG_ERR, "%s%s and could not be mended: out of memory; run z5fs-check on it",
        who.c_str(), cut.c_str());
    return;
  }
  if (!r.error.empty()) {
    say(LOG_ERR, "%s%s: mending it failed (%s); run z5fs-check on it", who.c_str(), cut.c_str(),
        r.error.c_str());
    return;
  }
  if (!r.refused.empty())
    say(LOG_ERR, "%s%s, and it is not mended: %s; run z5fs-check on it", who.c_str(),
        cut.c_str(), r.refused.c_str());
  else if (!r.mends.empty()) {
    std::string what;
    for (size_t k = 0; k < r.mends.size() && k < 4; k++) what += (k ? "; " : "") + r.mends[k];
    if (r.mends.size() > 4) what += "; and " + std::to_string(r.mends.size() - 4) + " more";
    say(LOG_WARNING, "%s%s: mended in place: %s", who.c_str(), cut.c_str(), what.c_str());
  } else if (h.marked) {
    say(LOG_NOTICE, "%s%s: nothing to mend", who.c_str(), cut.c_str());
  }
  // A large format image keeps its mark until it checks clean: what is left stays told as a
  // change cut short (it serves as it is, and the next change's raise clears the mark).
  if (h.version == header_version_large && r.status != check_clean) return;
  int c = header_clear_mark_fd(e.fd);
  if (c < 0) say(LOG_ERR, "%s: its mark cannot be cleared: %s", who.c_str(), strerror(-c));
}

}  // namespace

std::string start_plan_text(const start_plan& p) {
  if (p.same_file) return std::string("refuse to start (") + same_file_message + ")";
  if (p.mend[0] && p.mend[1])
    return "write one new header into both images, and copy nothing (both headers are "
           "garbled, over sound trees alike but for block 0)";
  for (int i = 0; i < 2; i++)
    if (p.mend[i])
      return std::string("write a new header into the ") + nth(i) + " image (it is garbled, over "
             "a sound tree), then " + (p.missing[1 - i] ? "create the " : "fill the ") +
             nth(1 - i) + " image from it";
  // An image mended in place before anything else (an unclean stop).
  auto mended = [&](int i) {
    if (!p.repair[i]) return std::string();
    std::string why =
        p.marked[i] ? " (its change from generation " +
                          std::to_string(p.look[i].header.marked_from) + " was cut short)"
                    : "";
    return std::string("mend the ") + nth(i) + " image in place" + why + ", then ";
  };
  std::string left;  // the files that take no part, and why
  for (int i = 0; i < 2; i++) {
    if (p.usable[i]) continue;
    if (!left.empty()) left += "; ";
    std::string what = p.refusal[i];
    if (p.look[i].kind == image_kind::not_image && p.look[i].err)
      what = std::string("cannot be read (") + strerror(p.look[i].err) + ")";
    left += std::string("the ") + nth(i) + " image " +
            (!what.empty()    ? what + ": it is left as it is"
             : p.open_err[i] ? std::string("cannot be opened: ") + strerror(p.open_err[i])
                             : std::string("cannot be opened"));
  }
  if (!p.usable[0] && !p.usable[1]) return "refuse to start, with no image to serve (" + left + ")";
  if (!p.usable[0] || !p.usable[1]) {
    int i = p.usable[0] ? 0 : 1;
    std::string alone = p.empty[i] ? std::string("make the ") + nth(i) +
                                         " image a new filesystem and run on it alone"
                                   : mended(i) + "run on the " + nth(i) + " image alone";
    return alone + " (" + left + ")";
  }
  auto made = [&](int i) {
    return std::string("the ") + nth(i) + (p.missing[i] ? " file is missing" : " file is empty");
  };
  if (p.empty[0] && p.empty[1])
    return "make the first image a new filesystem and fill the second from it (neither file "
           "holds an image)";
  for (int i = 0; i < 2; i++)
    if (p.empty[i])
      return mended(1 - i) + (p.missing[i] ? "create the " : "fill the ") + nth(i) + " image" +
             (p.missing[i] ? ", filled from the " : " from the ") + nth(1 - i) + " (" + made(i) +
             ")";
  if (!p.differ && p.repair[0])
    return "mend both images in place alike (both hold one change cut short, from generation " +
           std::to_string(p.look[0].header.marked_from) + "), and copy nothing (the images are "
           "alike)";
  if (!p.differ) return "copy nothing (the images are alike)";
  if (p.choice.unsure) {
    size_t n = 0;
    if (p.compared)
      for (const path_difference& d : p.compared->differences) n += !d.beneath;
    return "copy neither image over the other (" + p.choice.why + "): what differs (" +
           std::to_string(n) + (n == 1 ? " path" : " paths") +
           ") answers input/output errors until z5fs-check --take chooses";
  }
  if (p.choice.both_damaged)
    return "copy neither image over the other (" + p.choice.why +
           "): each request is answered by the first image, and by the second where the first "
           "fails";
  int dst = p.choice.overwrite;
  if (p.repair[1 - dst])
    return mended(1 - dst) + "copy it over the " + nth(dst) + " (" + p.choice.why + ")";
  return std::string("copy the ") + nth(1 - dst) + " image over the " + nth(dst) + " (" +
         p.choice.why + ")";
}

namespace {

const char* const start_failed[2] = {"Unable to initialize first filesystem",
                                     "Unable to initialize second filesystem"};

// One start-up, across its steps: looking at both images, choosing, copying, bringing up.
struct start_run {
  replica_pair& p;
  const image_origin* origin;
  start_file files[2];
  bool created[2] = {false, false};
  bool busy = false;           // an image file is held by another process
  int retry_open[2] = {0, 0};  // the errno of an image file that could not be opened
  int copy_err[2] = {0, 0};    // a start-up copy onto this image failed
  bool both_new = false;

  start_run(replica_pair& pair, const image_origin* o) : p(pair), origin(o) {}
  // Why a replica stays down, for the status.
  void down(int i, const std::string& why, int err) {
    p.r[i].why = why;
    p.r[i].error = err;
  }
  // A refused start leaves no file behind: an image file made by this start, still empty, is
  // removed again.  0, pair_init's answer.
  int refuse() {
    for (int i = 0; i < 2; i++) {
      replica_entry& e = p.r[i];
      struct stat st {};
      if (created[i] && e.fd >= 0 && fstat(e.fd, &st) == 0 && st.st_size == 0)
        unlink(e.path.c_str());
      created[i] = false;
    }
    return 0;
  }
};

// Opens and locks image file i.  A key no line gave leaves its replica without a path; its
// open fails as an empty one does.
void open_image(start_run& s, const std::optional<std::string>& path, int i) {
  replica_entry& e = s.p.r[i];
  start_file& f = s.files[i];
  e.path = absolute_image_path(path.value_or(""));
  e.fd = image_open(e.path.c_str(), &f.missing, &f.open_err);
  s.created[i] = f.missing;
  if (e.fd < 0) {
    say(LOG_ERR, "%s",
        open_failure(path.value_or(""), e.path, i, f.open_err, path.has_value(), s.origin)
            .c_str());
    if (e.path.empty())
      s.down(i, "the configuration names no file for it", 0);
    else
      s.down(i, unopened_why(e.path, f.open_err), f.open_err);
    // An image that has a path is tried again while mounted, as a failing one is: a folder
    // made later, or a disk mounted late, gets its image, filled from the other.
    if (!e.path.empty()) s.retry_open[i] = f.open_err;
  }
}

// Step 1: opens and locks both image files.  false when the start is refused (both name one
// file, or one is in use).
bool open_images(start_run& s, const std::optional<std::string> path[2]) {
  for (int i = 0; i < 2; i++) {
    replica_entry& e = s.p.r[i];
    open_image(s, path[i], i);
    if (i == 1 && same_file(s.p.r[0].fd, e.fd)) {
      say(LOG_ERR, "%s", same_file_message);
      return false;
    }
    bool opened = e.fd >= 0;
    e.fd = lock_image(e.fd, e.path.c_str(), &s.busy);
    if (opened && e.fd < 0) s.down(i, "its file cannot be locked", errno);
    s.files[i].fd = e.fd;
    if (e.fd < 0) s.files[i].missing = false;  // made, but not to be used
    if (e.fd < 0 && !s.busy) say(LOG_ERR, "%s", start_failed[i]);
  }
  return !s.busy;
}

// A garbled header over a sound tree is written anew, before anything is copied.
void write_new_headers(replica_pair& p, const start_plan& plan) {
  if (!plan.mend[0] && !plan.mend[1]) return;
  image_header h;
  h.identity = header_new_identity();
  h.version = plan.specials[0] || plan.specials[1] ? header_version_special : header_version_new;
  for (int i = 0; i < 2; i++)
    if (plan.mend[i] && header_write_fd(p.r[i].fd, h) != 0) perror("header: write");
  if (plan.mend[0] && plan.mend[1])
    say(LOG_WARNING,
        "The headers of both images are garbled, and the trees they hold are sound and "
        "alike: both get a new header (a new identity, generation 0)");
  for (int i = 0; i < 2; i++)
    if (plan.mend[i] && !plan.mend[1 - i])
      say(LOG_WARNING,
          "The header of image file %s (the %s image) is garbled, and the tree it holds is "
          "sound: it gets a new header (a new identity, generation 0) before it fills the new "
          "image",
          p.r[i].path.c_str(), nth(i));
}

// Images only ever grow by whole groups: one whose length ends inside a group was cut by
// someone else, and is checked (alike images are not compared by the checker otherwise).
// Whether image i is such a cut, damaged image.
bool cut_inside_group(replica_pair& p, const start_plan& plan, int i) {
  image_kind k = plan.look[i].kind;
  if (p.r[i].fd < 0 || !plan.usable[i] || k == image_kind::empty || plan.look[i].large)
    return false;
  int64_t len = plan.seen[i].st_size;
  if (len >= block_area_offset && (len - block_area_offset) % group_bytes == 0) return false;
  bool cut = true;
  try {
    cut = check_damaged(check_image("/proc/self/fd/" + std::to_string(p.r[i].fd)));
  } catch (const std::bad_alloc&) {
  }
  if (cut)
    say(LOG_ERR,
        "Image file %s (the %s image) is cut short (%lld bytes, inside a group): what lay past "
        "its end reads as input/output errors; run z5fs-check on it",
        p.r[i].path.c_str(), nth(i), (long long)len);
  return cut;
}

// Step 2: what is done to each image in place before anything is copied: new headers, the
// mend after an unclean stop, the check of a cut image, the refusals.
void settle_in_place(replica_pair& p, const start_plan& plan) {
  write_new_headers(p, plan);
  // After an unclean stop, before anything is copied: what the change cut short left is mended
  // in place, by the checker's repair, and the mark cleared.
  for (int i = 0; i < 2; i++)
    if (plan.repair[i] && p.r[i].fd >= 0) mend_cut_change(p.r[i], i, plan.look[i].header);
  bool cut[2] = {cut_inside_group(p, plan, 0), cut_inside_group(p, plan, 1)};
  // Both cut alike: neither holds what the other lacks.
  if (cut[0] && cut[1] && !plan.differ) p.r[0].damaged = p.r[1].damaged = p.both_damaged = true;
  for (int i = 0; i < 2; i++) {
    replica_entry& e = p.r[i];
    if (e.fd < 0) continue;
    e.seen = plan.seen[i];
    if (!plan.refusal[i].empty())
      refuse(e, i, plan.refusal[i].c_str(), plan.todo[i].c_str(),
             plan.look[i].kind == image_kind::not_image ? plan.look[i].err : 0);
  }
}

// A new image (a file made now, or an empty one) is filled from the other when the other is
// there: it holds nothing to lose.  Two new images: the first is made, the second filled.
void say_new_images(replica_pair& p, const start_plan& plan) {
  for (int i = 0; i < 2; i++) {
    if (!plan.empty[i]) continue;
    int from = plan.usable[1 - i] && (!plan.empty[1 - i] || i == 1) ? 1 - i : -1;
    std::string what = plan.missing[i]
                           ? "Creating image file " + p.r[i].path
                           : "Image file " + p.r[i].path + " is empty: making it an image";
    if (from >= 0) what += ", filled from image file " + p.r[from].path;
    say(LOG_NOTICE, "%s", what.c_str());
  }
}

// Two images that differ and of which the choice copies neither.  false when the start is
// refused.
bool copy_neither(replica_pair& p, const start_plan& plan) {
  if (plan.choice.both_damaged) {
    p.r[0].damaged = p.r[1].damaged = p.both_damaged = true;
    say(LOG_ERR,
        "The images differ and both are damaged: neither is copied over the other; each "
        "request is answered by the first image, and by the second where the first fails. "
        "Run z5fs-check on both images");
    if (plan.compared) dispute_start(p, *plan.compared);
    return true;
  }
  // -- No copy when unsure.
  say(LOG_WARNING,
      "The images differ (%s): neither is copied over the other; what differs answers "
      "input/output errors until one image's copy is taken with z5fs-check --take 1|2 %s %s%s, "
      "unmounted",
      plan.choice.why.c_str(), p.r[0].path.c_str(), p.r[1].path.c_str(),
      plan.look[0].large ? "" : " [PATH]");  // the large format is taken whole
  if (!plan.compared && (plan.look[0].large || plan.look[1].large)) {
    say(LOG_ERR, "The images differ and z5fs cannot compare trees of format version 3 yet: "
                 "nothing to mount; copy the image that is right over the other, unmounted");
    return false;
  }
  if (!plan.compared) {
    say(LOG_ERR, "The images could not be compared (out of memory): nothing to mount");
    return false;
  }
  dispute_start(p, *plan.compared);
  // -- end of no copy when unsure.
  return true;
}

// Step 3: the copy the plan chose (a new image filled, the winner over the other).  false
// when the start is refused.
bool copy_chosen(start_run& s, const start_plan& plan) {
  replica_pair& p = s.p;
  say_new_images(p, plan);
  s.both_new = plan.empty[0] && plan.empty[1];
  if (s.both_new) {
    if (replica_bring_up(p.r[0])) {
      new_header(p);
      s.copy_err[1] = start_copy(p, 1, 0);
    } else {
      say(LOG_ERR, "%s", start_failed[0]);
      s.down(0, "its image could not be brought up", 0);
    }
  }
  if (plan.usable[0] && plan.usable[1] && plan.empty[0] != plan.empty[1]) {
    int dst = plan.empty[0] ? 0 : 1;
    s.copy_err[dst] = start_copy(p, dst, 1 - dst);
  } else if (plan.differ && (plan.choice.both_damaged || plan.choice.unsure)) {
    return copy_neither(p, plan);
  } else if (plan.differ) {
    int dst = plan.choice.overwrite;
    say(LOG_WARNING, "The images differ: the %s image is copied over the %s (%s)", nth(1 - dst),
        nth(dst), plan.choice.why.c_str());
    s.copy_err[dst] = start_copy(p, dst, 1 - dst);
  }
  return true;
}

// Step 4: bring-up, the source of a copy first; an image a copy onto failed goes out of
// service.  false when no replica came up.
bool bring_up_both(start_run& s) {
  replica_pair& p = s.p;
  for (int i = 0; i < 2; i++) {
    replica_entry& e = p.r[i];
    if (e.fd < 0 || e.state == replica_state::refused || e.up() || (s.both_new && i == 0))
      continue;
    if (!replica_bring_up(e)) {
      say(LOG_ERR, "%s", start_failed[i]);
      s.down(i, "its image could not be brought up", 0);
    }
  }
  for (int i = 0; i < 2; i++)
    if (s.copy_err[i] && p.r[i].up() && p.r[1 - i].up())
      take_out_of_service(p, i, s.copy_err[i], "copying the other image over it failed");
  if (!p.r[0].up() && !p.r[1].up()) {
    say(LOG_ERR, "No filesystem could be brought up: nothing to mount");
    return false;
  }
  return true;
}

// Step 5, once up: the header a new or headerless image still lacks, the retries of images
// that could not be opened, and each file's status as this process leaves it.
void after_bring_up(start_run& s, const start_plan& plan) {
  replica_pair& p = s.p;
  if (p.r[0].up() != p.r[1].up()) {
    say(LOG_WARNING, "Running on one image only: the %s image is not available",
        p.r[0].up() ? "second" : "first");
    int i = p.r[0].up() ? 0 : 1;
    if (plan.empty[i] && header_read(p.r[i].fd).state == header_state::absent) new_header(p);
  } else if (!s.both_new) {
    // Two images from before the header, now alike, get theirs.
    bool headerless[2];
    for (int i = 0; i < 2; i++)
      headerless[i] = header_read(p.r[i].fd).state == header_state::absent;
    if (headerless[0] && headerless[1] && !images_differ(p.r[0].fd, p.r[1].fd)) new_header(p);
  }
  for (int i = 0; i < 2; i++)
    if (s.retry_open[i] && p.r[1 - i].in_service()) {
      mark_unopened(p.r[i], s.retry_open[i]);
      say(LOG_WARNING, "Image %d (%s) is out of service: it is tried again in %u s", i + 1,
          p.r[i].path.c_str(), p.r[i].backoff);
    }
  for (replica_entry& e : p.r)
    if (e.up()) fstat(e.fd, &e.seen);
}

}  // namespace

int pair_init(const std::optional<std::string> path[2], replica_pair& p,
              const image_origin* origin) {
  start_run s(p, origin);
  if (!open_images(s, path)) return s.refuse();
  // What each file is and which image is right, before anything is written.
  start_plan plan = plan_start(s.files);
  settle_in_place(p, plan);
  if (!copy_chosen(s, plan) || !bring_up_both(s)) return s.refuse();
  after_bring_up(s, plan);
  return 1;
}
