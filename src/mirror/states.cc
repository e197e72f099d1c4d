// The service states of the two replicas: what takes an image out of service, when it is tried
// again, and the disputed set a comparison starts.
#include "mirror/states.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "mirror/kept_pages.h"
#include "mirror/lease.h"
#include "mirror/report.h"

unsigned retry_base() {
  static unsigned base = [] {
    const char* v = getenv("Z5FS_RETRY_SECONDS");
    long n = v && *v ? strtol(v, nullptr, 10) : 5;
    return unsigned(n >= 1 && n <= 3600 ? n : 5);
  }();
  return base;
}

timespec mono_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// The free bytes of the filesystem that holds path (0 when unknown).
unsigned long long free_bytes(const std::string& path) {
  std::string dir = path;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  struct statvfs v {};
  if (statvfs(dir.c_str(), &v) != 0) return 0;
  return (unsigned long long)(v.f_bavail) * v.f_frsize;
}

// The configured path's status (zeros when it cannot be read).
struct stat path_status(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) st = {};
  return st;
}

void schedule_retry(replica_entry& e) {
  unsigned base = retry_base();
  e.backoff = e.backoff == 0 ? base : std::min(e.backoff * 2, base * 64);
  e.next_attempt = mono_now().tv_sec + time_t(e.backoff);
  e.seen_path = path_status(e.path);
  e.seen_free = free_bytes(e.path);
}

void take_out_of_service(replica_pair& p, int i, int err, const std::string& what) {
  replica_entry& e = p.r[i];
  if (!e.up()) return;
  lease_drop(e);
  bool was = e.in_service();
  e.state = replica_state::out_of_service;
  e.hung = false;
  e.error = err;
  e.why = what;
  kept_images_changed();
  if (!was) return;
  const replica_entry& o = p.r[1 - i];
  say(LOG_ERR, "Image %d (%s) is out of service: %s (%s); %s", i + 1, e.path.c_str(),
      what.c_str(), strerror(err),
      o.in_service() ? (o.damaged ? "z5fs runs on the other image alone; it is damaged, so "
                                    "nothing is copied from it: run z5fs-check"
                                  : "z5fs runs on the other image alone and copies it back "
                                    "when the image file can be written again")
                     : "no image is left in service");
  e.backoff = 0;
  schedule_retry(e);
}

void take_out_not_answering(replica_pair& p, int i, const std::string& what) {
  replica_entry& e = p.r[i];
  if (!e.in_service()) return;
  lease_drop(e);
  e.state = replica_state::out_of_service;
  e.hung = true;
  e.error = 0;
  e.why = what;
  kept_images_changed();
  say(LOG_ERR,
      "Image %d (%s) is out of service: %s; z5fs runs on the other image alone and copies it "
      "back once its file answers again",
      i + 1, e.path.c_str(), what.c_str());
  // Nothing here looks at the path (a look would wait as the call did): the first attempt is
  // made as soon as the call that hung has returned, later ones after the back-off.
  e.backoff = 0;
  e.next_attempt = 0;
  e.seen_path = {};
  e.seen_free = 0;
}

void retry_later_unlooked(replica_entry& e) {
  unsigned base = retry_base();
  e.backoff = e.backoff == 0 ? base : std::min(e.backoff * 2, base * 64);
  e.next_attempt = mono_now().tv_sec + time_t(e.backoff);
}

std::string image_folder_missing(const std::string& path, int err) {
  std::string folder = path.substr(0, path.find_last_of('/') + 1);
  struct stat st {};
  if (err != ENOENT || folder.empty() || stat(folder.c_str(), &st) == 0 || errno != ENOENT)
    return "";
  return folder;
}

std::string unopened_why(const std::string& path, int err) {
  std::string folder = image_folder_missing(path, err);
  return folder.empty() ? "its file cannot be opened or created"
                        : "its folder " + folder + " does not exist";
}

void mark_unopened(replica_entry& e, int err) {
  e.state = replica_state::out_of_service;
  e.fd = -1;
  e.error = err;
  e.why = unopened_why(e.path, err);
  e.backoff = 0;
  schedule_retry(e);
}

void dispute_start(replica_pair& p, const compare_report& c) {
  p.disputes = disputes_from(c);
  for (const std::string& line : dispute_lines(c))
    say(LOG_WARNING, "The images differ at %s", line.c_str());
}

