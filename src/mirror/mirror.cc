// The replicas while mounted: the look at each image file before a request, repair and the status.
#include "mirror/mirror.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "check/check.h"
#include "mirror/kept_pages.h"
#include "mirror/lease.h"
#include "mirror/report.h"
#include "mirror/states.h"

namespace {

const char* state_text(replica_state s) {
  switch (s) {
    case replica_state::not_up: return "not up";
    case replica_state::in_service: return "in service";
    case replica_state::out_of_service: return "out of service";
    case replica_state::refused: return "refused";
  }
  return "?";
}

bool same_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_nlink == b.st_nlink && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void close_stages(replica_entry& e) {
  lease_drop(e);
  e.blocks.reset();
  e.inodes.reset();
  if (e.fd >= 0) close(e.fd);
  e.fd = -1;
}

std::string header_text(replica_entry& e) {
  if (e.on_worker) {
    // Its worker may be in a call on the file: nothing is read from it here.
    int64_t g = e.known_generation;
    return g >= 0 ? "generation " + std::to_string(g) : "generation not known";
  }
  if (e.fd < 0) return "no file";
  header_read_result h = header_read(e.fd);
  switch (h.state) {
    case header_state::absent: return "no header";
    case header_state::garbled: return "garbled header";
    case header_state::valid: return "generation " + std::to_string(h.header.generation);
  }
  return "";
}

std::string when_text(time_t t) {
  if (!t) return "never";
  char buf[64];
  struct tm tm {};
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// What a comparison knows of one in-service image.
image_facts facts_of(replica_entry& e, const std::optional<image_identity>& pair_identity) {
  image_facts f;
  header_read_result h = header_read(e.fd);
  if (h.state == header_state::valid) {
    f.header = true;
    f.generation = h.header.generation;
    // Only this process raises generations: a header of another identity or version was
    // written by someone else.
    if ((pair_identity && h.header.identity != *pair_identity) ||
        !header_version_known(h.header.version))
      f.damaged = true;
  } else if (h.state == header_state::garbled) {
    f.damaged = true;
  }
  if (!f.damaged) f.damaged = check_damaged(check_image("/proc/self/fd/" + std::to_string(e.fd)));
  f.length = e.seen.st_size;
  f.mtime = e.seen.st_mtim.tv_sec;
  return f;
}

std::optional<image_identity> pair_identity(replica_entry* r);
image_choice choose_running(replica_pair& p, const bool changed[2],
                            std::optional<compare_report>& compared);
void carry_out_running(replica_pair& p, const image_choice& c,
                       const std::optional<compare_report>& compared);

}  // namespace

// Both images in service, changed[i]: image i was changed behind the requests.  When they
// now differ, the image that only z5fs wrote is copied over the one another program changed,
// whatever the generations say; when both were changed (or a dispute stands, which a copy
// would settle on a guess), the images are compared as at start-up.
void settle_running(replica_pair& p, const bool changed[2]) {
  replica_entry* r = p.r;
  // The comparison opens the files itself (the checker's reading), which would break the
  // leases while this request holds them back.
  lease_end(r[0]);
  lease_end(r[1]);
  // Alike again (another program wrote what z5fs holds, or only the status moved): nothing
  // to settle.  The large format compares only once the image z5fs alone wrote cannot decide.
  auto alike = [&] {
    if (images_differ(r[0].fd, r[1].fd)) return false;
    r[0].damaged = r[1].damaged = false;
    if (!p.disputes.empty()) p.disputes = {};
    return true;
  };
  bool large = r[0].large && r[1].large;
  if (!large && alike()) return;
  // -- While mounted: the image another program changed loses to the one z5fs alone wrote.
  if (changed[0] != changed[1] && p.disputes.empty()) {
    int dst = changed[0] ? 0 : 1;
    if (!r[1 - dst].damaged) {
      say(LOG_WARNING,
          "Image %d (%s) was changed by another program: image %d, which only z5fs wrote, is "
          "copied over it",
          dst + 1, r[dst].path.c_str(), 2 - dst);
      r[dst].damaged = false;
      p.both_damaged = false;
      (void)repair(p, dst, 1 - dst);  // a failure takes dst out of service itself
      return;
    }
  }
  // -- end of while mounted.
  if (large && alike()) return;
  std::optional<compare_report> compared;
  image_choice c = choose_running(p, changed, compared);
  carry_out_running(p, c, compared);
}

namespace {

// The pair's identity is the one image 1 holds (or image 2 when image 1 holds none).
std::optional<image_identity> pair_identity(replica_entry* r) {
  std::optional<image_identity> identity;
  for (int i = 0; i < 2 && !identity; i++) {
    header_read_result h = header_read(r[i].fd);
    if (h.state == header_state::valid) identity = h.header.identity;
  }
  return identity;
}

// Which image is right, of two in service that differ, changed[i] as settle_running has it;
// the trees' comparison where the choice turns on them, in compared.
image_choice choose_running(replica_pair& p, const bool changed[2],
                            std::optional<compare_report>& compared) {
  replica_entry* r = p.r;
  std::optional<image_identity> identity = pair_identity(r);
  image_facts f[2] = {facts_of(r[0], identity), facts_of(r[1], identity)};
  // -- No copy when unsure: the trees decide at one generation.  While a dispute stands, one
  // image changed behind z5fs settles nothing by its generation: unless it is now damaged
  // beside a sound one, the two are compared again and nothing is copied.
  bool redispute = changed[0] != changed[1] && !p.disputes.empty() &&
                   !f[changed[0] ? 0 : 1].damaged;
  if (choice_needs_trees(f) || redispute) {
    compared = compare_images("/proc/self/fd/" + std::to_string(r[0].fd),
                              "/proc/self/fd/" + std::to_string(r[1].fd));
    compare_name_images(*compared, "/proc/self/fd/" + std::to_string(r[0].fd),
                "/proc/self/fd/" + std::to_string(r[1].fd));
    if (compared->status == check_not_image) compared.reset();
  }
  image_choice c = choose_image(f, !compared || !compared->same_tree);
  if (redispute && compared && compared->same_tree) {
    // Alike trees after all: what stood disputed is settled, and the images are made alike.
    p.disputes = {};
    c = choose_image(f, false);
  } else if (redispute) {
    c.unsure = true;
    c.overwrite = -1;
    c.both_damaged = false;
    c.why = "a dispute stands, and one image was changed behind z5fs";
  }
  return c;
}

// Carries out choose_running's choice c.
void carry_out_running(replica_pair& p, const image_choice& c,
                       const std::optional<compare_report>& compared) {
  replica_entry* r = p.r;
  if (c.unsure) {
    r[0].damaged = r[1].damaged = false;
    p.both_damaged = false;
    say(LOG_WARNING,
        "The images differ (%s; both were changed behind z5fs): neither is copied over the "
        "other; what differs answers input/output errors until one image's copy is taken with "
        "z5fs-check --take 1|2 %s %s%s, unmounted",
        c.why.c_str(), r[0].path.c_str(), r[1].path.c_str(),
        r[0].large ? "" : " [PATH]");  // the large format is taken whole
    if (compared)
      dispute_start(p, *compared);
    else
      p.disputes = dispute_set{{disputed_file{{0, 0}, "/", difference_kind::whole, -1, {}}}};
    return;
  }
  // -- end of no copy when unsure.
  if (c.both_damaged) {
    r[0].damaged = r[1].damaged = true;
    if (!p.both_damaged)
      say(LOG_ERR,
          "Both images are damaged (%s, %s): neither is copied over the other; each request is "
          "answered by the first image, and by the second where the first fails. Run z5fs-check "
          "on both images",
          r[0].path.c_str(), r[1].path.c_str());
    p.both_damaged = true;
    if (compared) dispute_start(p, *compared);
    return;
  }
  r[0].damaged = r[1].damaged = false;
  p.both_damaged = false;
  int dst = c.overwrite;
  say(LOG_WARNING, "The images differ: the %s image is copied over the %s (%s)",
      dst == 1 ? "first" : "second", dst == 1 ? "second" : "first", c.why.c_str());
  (void)repair(p, dst, 1 - dst);  // a failure takes dst out of service itself
}

}  // namespace

file_look look_file(replica_entry& e, int i) {
  lease_look l = lease_look_at(e);
  if (l == lease_look::unchanged) {
    // Nobody else opened the file since.
    e.look = request_look{std::nullopt, true, e.blocks->store->serial, e.blocks->store->generation};
    return {};
  }
  lease_take(e);
  struct stat st {};
  if (fstat(e.fd, &st) != 0) return {file_look::found::status_failed, errno};
  if (st.st_nlink == 0) return {file_look::found::deleted, ENOENT};
  if (l == lease_look::as_status && same_status(st, e.seen)) {
    // The request's operation needs no read of its own.
    e.look = request_look{st, false, e.blocks->store->serial, e.blocks->store->generation};
    return {};
  }
  // A lost lease: a status written down after another program's change may match this one.
  if (l == lease_look::changed) e.inodes->ctime_known = false;
  if (st.st_size < e.seen.st_size && st.st_size >= int64_t(header_offset + header_bytes))
    say(LOG_ERR,
        "Image %d (%s) was cut short by another program (to %lld bytes, from %lld): what lay "
        "past its end reads as input/output errors",
        i + 1, e.path.c_str(), (long long)st.st_size, (long long)e.seen.st_size);
  e.seen = st;
  kept_images_changed();
  if (!block_refresh(*e.blocks->store) || st.st_size < int64_t(header_offset + header_bytes))
    return {file_look::found::cut, EIO};
  return {file_look::found::changed, 0};
}

bool apply_file_look(replica_pair& p, int i, const file_look& l) {
  replica_entry& e = p.r[i];
  switch (l.what) {
    case file_look::found::as_before: return false;
    case file_look::found::changed: return true;
    case file_look::found::status_failed:
      take_out_of_service(p, i, l.err, "its file's status cannot be read");
      return false;
    case file_look::found::deleted:
      // A file deleted or cut by someone else is tried again at once: the first attempt opens
      // the path afresh; only attempts that fail wait for the back-off.
      take_out_of_service(p, i, ENOENT, "its file was deleted");
      e.next_attempt = 0;
      return false;
    case file_look::found::cut:
      take_out_of_service(p, i, EIO, "its file was cut short by another program");
      e.next_attempt = 0;
      return false;
  }
  return false;
}

namespace {

// Whether an out-of-service image is to be tried again now: its back-off ended, another file
// took its path (or its file changed there), or, after it ran out of space, its filesystem now
// has room for the copy.  Free space that merely moves (a shared disk) starts no attempt.
}  // namespace

bool retry_is_due(replica_pair& p, int i) {
  replica_entry& e = p.r[i];
  const replica_entry& o = p.r[1 - i];
  return e.state == replica_state::out_of_service && o.in_service() && !o.damaged &&
         mono_now().tv_sec >= e.next_attempt;
}

namespace {

bool retry_due(replica_entry& e, const replica_entry& source) {
  time_t now = mono_now().tv_sec;
  if (now >= e.next_attempt) return true;
  if (e.hung) return false;  // its path is not looked at: it may hang as the file did
  if (now == e.polled) return false;  // paths and free space are looked at once a second
  e.polled = now;
  struct stat st = path_status(e.path);
  if (!same_status(st, e.seen_path)) return true;
  if (e.error != ENOSPC && e.error != EDQUOT) return false;
  unsigned long long now_free = free_bytes(e.path);
  unsigned long long need = uint64_t(std::max<off_t>(source.seen.st_size - st.st_size, 0));
  return now_free != e.seen_free && now_free >= need;
}

}  // namespace

bool mark_clean_pair(replica_pair& p) {
  if (!p.disputes.empty()) return false;
  header_read_result h[2];
  for (int i = 0; i < 2; i++) {
    replica_entry& e = p.r[i];
    if (!e.in_service() || !e.large || e.damaged) return false;
    h[i] = header_read(e.fd);
    if (h[i].state != header_state::valid || h[i].header.marked) return false;
  }
  if (h[0].header.generation != h[1].header.generation ||
      h[0].header.identity != h[1].header.identity)
    return false;
  for (replica_entry& e : p.r)
    if (!large_set_clean(*e.large, true) || fsync(e.fd) != 0) return false;
  return true;
}

void note_written(replica_pair& p, int i) {
  if (p.r[i].in_service()) note_written_entry(p.r[i]);
}

void note_written_entry(replica_entry& e) {
  if (!e.blocks) return;
  e.blocks->store->unflushed = true;
  // Under a lease the status is read when the lease ends; the length is kept for the free
  // space a copy from this image needs.
  if (lease_kept(e)) {
    if (!e.large) e.seen.st_size = off_t(e.blocks->store->known_length);
    return;
  }
  struct stat st {};
  if (fstat(e.fd, &st) == 0) {
    e.seen = st;
    op_note_status(e.view(), st);
  }
}

namespace {
bool our_file(replica_entry& d, int dst, replica_entry& s);
int copy_and_bring_up(replica_entry& d, replica_entry& s, std::string& what);
void copy_failed(replica_entry& d, int dst, bool was_in, int err, const std::string& what);
void back_in_service(replica_pair& p, int dst, int src, bool was_in);
}  // namespace

int repair(replica_pair& p, int dst, int src) {
  replica_entry& d = p.r[dst];
  replica_entry& s = p.r[src];
  if (!d.up() || !s.in_service() || s.damaged) return 0;
  p.copies++;
  d.attempts++;
  d.last_attempt = time(nullptr);
  kept_images_changed();
  bool was_in = d.in_service();
  d.state = replica_state::out_of_service;
  // The configured path is opened afresh: the file there may be a new one.
  close_stages(d);
  std::string what;
  int err = 0;
  d.fd = open(d.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (d.fd < 0) {
    err = errno;
    what = unopened_why(d.path, err);
  } else if (flock(d.fd, LOCK_EX | LOCK_NB) != 0) {
    err = errno;
    what = "its file is locked by another process";
  } else if (!our_file(d, dst, s)) {
    return 0;
  } else {
    err = copy_and_bring_up(d, s, what);
  }
  if (err) {
    copy_failed(d, dst, was_in, err, what);
    return 0;
  }
  back_in_service(p, dst, src, was_in);
  return 1;
}

namespace {

// Whether the file now at d's path is d's image (or may become it: empty, headerless,
// garbled), as s's header tells.  Another file that took the image's place is never written:
// d is then refused.
bool our_file(replica_entry& d, int dst, replica_entry& s) {
  image_look look = look_at_image(d.fd);
  header_read_result sh = header_read(s.fd);
  bool ours = look.kind == image_kind::empty || look.kind == image_kind::headerless ||
              look.kind == image_kind::garbled ||
              (look.kind == image_kind::with_header && sh.state == header_state::valid &&
               look.header.identity == sh.header.identity);
  // A large format image whose super block alone is refused still holds the pair's header;
  // one whose header is garbled still holds the format's signature in its block 0.
  if (!ours && s.large && look.kind == image_kind::not_image && sh.state == header_state::valid) {
    if (!look.large_why.empty()) {
      ours = look.header.identity == sh.header.identity;
    } else {
      uint8_t b0[8] = {};
      ours = header_read(d.fd).state == header_state::garbled &&
             pread(d.fd, b0, sizeof b0, 0) == ssize_t(sizeof b0) && large_super_signed(b0);
    }
  }
  if (ours) return true;
  d.state = replica_state::refused;
  d.error = 0;
  d.why = look.kind == image_kind::with_header
              ? "the file now at its path belongs to another z5fs filesystem"
              : "the file now at its path is not a z5fs image";
  close_stages(d);
  say(LOG_ERR,
      "Image %d (%s) is left as it is: the file now at that path %s; z5fs runs on the other "
      "image alone",
      dst + 1, d.path.c_str(),
      look.kind == image_kind::with_header ? "belongs to another z5fs filesystem"
                                            : "is not a z5fs image");
  return false;
}

// Copies s over d and brings d up: 0, or the errno with what failed.
int copy_and_bring_up(replica_entry& d, replica_entry& s, std::string& what) {
  int err = 0;
  if (!fix(d.fd, s.fd)) {
    err = errno ? errno : EIO;
    what = "copying the other image over it failed";
  } else if (!replica_bring_up(d)) {
    err = EIO;
    what = "its copy could not be brought up";
  } else if (images_differ(d.fd, s.fd)) {
    // Bring-up may tidy what it finds (a full flag on a group with free blocks): the copy is
    // made again under the new mappings, so that both images hold the same bytes.
    if (!fix(d.fd, s.fd) || !block_refresh(*d.blocks->store)) {
      err = errno ? errno : EIO;
      what = "copying the other image over it failed";
    }
  }
  return err;
}

// A copy onto d failed (err, what): d stays out of service until the next attempt.
void copy_failed(replica_entry& d, int dst, bool was_in, int err, const std::string& what) {
  d.state = replica_state::out_of_service;
  bool first_failure = was_in || d.error != err || d.why != what;
  d.error = err;
  d.why = what;
  schedule_retry(d);
  if (first_failure || d.backoff >= retry_base() * 8)
    say(LOG_ERR, "Image %d (%s) is out of service: %s (%s); next attempt in %u s", dst + 1,
        d.path.c_str(), what.c_str(), strerror(err), d.backoff);
}

// Image src was copied over image dst, which is in service again.
void back_in_service(replica_pair& p, int dst, int src, bool was_in) {
  replica_entry& d = p.r[dst];
  d.state = replica_state::in_service;
  d.copies++;
  if (!p.disputes.empty()) {
    p.disputes = {};
    say(LOG_WARNING,
        "Image %d was copied over image %d: the differences that z5fs could not settle end "
        "with image %d's bytes",
        src + 1, dst + 1, src + 1);
  }
  d.damaged = false;
  d.hung = false;
  d.error = 0;
  d.why.clear();
  d.backoff = 0;
  d.next_attempt = 0;
  d.blocks->store->unflushed = true;
  fstat(d.fd, &d.seen);
  if (!was_in)
    say(LOG_NOTICE, "Image %d (%s) is back in service: image %d was copied over it", dst + 1,
        d.path.c_str(), src + 1);
}

}  // namespace

void raise_generation(replica_pair& p, int i) {
  replica_entry& e = p.r[i];
  if (!e.in_service()) return;
  int r = header_raise_generation(*e.blocks->store);
  if (r < 0 && p.r[1 - i].in_service())
    take_out_of_service(p, i, -r, "its header could not be written");
}

unsigned long copies_made() { return replicas().copies; }

void lower_generation(replica_pair& p, int i) {
  replica_entry& e = p.r[i];
  int r = header_lower_generation(*e.blocks->store);
  if (r < 0 && p.r[1 - i].in_service())
    take_out_of_service(p, i, -r, "its header could not be written");
}

void before_request(replica_pair& p, const bool own_in[2], const std::function<bool(int)>& take,
                    const std::function<bool(int, file_look&)>& look) {
  bool own[2] = {!own_in || own_in[0], !own_in || own_in[1]};
  for (int i = 0; i < 2; i++)
    if (own[i]) p.r[i].look = {};  // one request's reading only
  lease_take_events();
  bool changed[2] = {false, false};
  for (int i = 0; i < 2; i++) {
    if (!own[i] || !p.r[i].in_service()) continue;
    file_look l;
    if (look ? look(i, l) : (l = look_file(p.r[i], i), true)) changed[i] = apply_file_look(p, i, l);
  }
  // A comparison needs both: the other is taken from whoever has it, when it can be.
  if (changed[0] || changed[1])
    for (int i = 0; i < 2; i++)
      if (!own[i] && take && take(i)) {
        own[i] = true;
        p.r[i].look = {};
        if (p.r[i].in_service()) changed[i] = apply_file_look(p, i, look_file(p.r[i], i));
      }
  if ((changed[0] || changed[1]) && own[0] && own[1] && p.r[0].in_service() &&
      p.r[1].in_service())
    settle_running(p, changed);
  retry_when_due(p, own);
}

void retry_when_due(replica_pair& p, const bool own[2], bool hung_only) {
  if (own && (!own[0] || !own[1])) return;  // a retry copies between both
  for (int i = 0; i < 2; i++) {
    replica_entry& e = p.r[i];
    const replica_entry& o = p.r[1 - i];
    if (e.state != replica_state::out_of_service || !o.in_service() || o.damaged) continue;
    if (hung_only != e.hung) continue;
    if (retry_due(e, o)) (void)repair(p, i, 1 - i);  // a failure schedules the next attempt
  }
}

std::string status_text(replica_pair& p) {
  std::string s;
  time_t mono = mono_now().tv_sec;
  for (int i = 0; i < 2; i++) {
    replica_entry& e = p.r[i];
    s += "image " + std::to_string(i + 1) + " " + e.path + ": " + state_text(e.state);
    // Why it does not serve: what failed, with its error when there is one.
    if (!e.in_service() && !e.why.empty())
      s += " (" + e.why + (e.error ? std::string(": ") + strerror(e.error) : "") + ")";
    if (e.damaged) s += ", damaged";
    if (e.up()) s += "; " + header_text(e);
    s += "; copies tried " + std::to_string(e.attempts) + ", made " + std::to_string(e.copies) +
         "; last attempt " + when_text(e.last_attempt);
    if (e.state == replica_state::out_of_service && e.hung && e.on_worker)
      s += "; next attempt once the call that hung returns";
    else if (e.state == replica_state::out_of_service)
      s += "; next attempt in " +
           std::to_string(e.next_attempt > mono ? e.next_attempt - mono : 0) + " s";
    s += "\n";
  }
  return s;
}
