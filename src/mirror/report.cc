// The mirror's messages: standard error, the system log and the kept list of recent events.
#include "mirror/report.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

// Guards everything below: messages come from the handlers, the lease watcher and the status
// threads.  Never held while waiting for anything but a local send.
std::mutex report_lock;

bool to_syslog = false;
int log_fd = -1;
std::deque<report_event> kept;

const char* syslog_path() {
  const char* path = getenv("Z5FS_SYSLOG_SOCKET");
  return path && *path ? path : "/dev/log";
}

// Connects to the system log when not connected; whether it is.
bool connect_syslog() {
  if (log_fd >= 0) return true;
  const char* path = syslog_path();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof a.sun_path) return false;
  strcpy(a.sun_path, path);
  log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (log_fd < 0) return false;
  if (connect(log_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(log_fd);
    log_fd = -1;
    return false;
  }
  return true;
}

void send_syslog(int prio, const char* text) {
  if (!connect_syslog()) return;  // tried again at the next message: a log daemon may start
  // Never waits: a log daemon that does not read (its queue full) loses the line, which
  // standard error and the kept list still have, rather than stall the requests.
  char line[2200];
  int n = snprintf(line, sizeof line, "<%d>z5fs[%d]: %s", LOG_DAEMON | prio, int(getpid()), text);
  if (n < 0) return;
  size_t len = std::min(size_t(n), sizeof line - 1);
  if (send(log_fd, line, len, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
    close(log_fd);  // the log daemon restarted: reconnect at the next message
    log_fd = -1;
  }
}

void keep(const char* text) {
  try {
    if (kept.size() >= report_kept) kept.pop_front();
    kept.push_back(report_event{time(nullptr), text});
  } catch (...) {
    // Out of memory: the event still went to standard error and the system log.
  }
}

void tell(int prio, const char* text, bool keep_it) {
  std::lock_guard<std::mutex> guard(report_lock);
  fprintf(stderr, "%s\n", text);
  if (to_syslog) send_syslog(prio, text);
  if (keep_it) keep(text);
}

}  // namespace

void say(int prio, const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  tell(prio, buf, true);
}

void say_unkept(int prio, const std::string& line) { tell(prio, line.c_str(), false); }

void report_start() {
  std::lock_guard<std::mutex> guard(report_lock);
  to_syslog = true;
}

void report_mounting(const std::string& mount_point, bool to_background) {
  std::lock_guard<std::mutex> guard(report_lock);
  if (connect_syslog() || !(to_background || isatty(2) == 1)) return;
  // Said here, not through the system log that is missing; kept, since it tells the status
  // command's reader where the earlier messages went.
  std::string text = std::string("No system log (") + syslog_path() +
                     "): later messages are kept for z5fs-status " + mount_point;
  fprintf(stderr, "%s\n", text.c_str());
  keep(text.c_str());
}

std::vector<report_event> report_recent() {
  std::lock_guard<std::mutex> guard(report_lock);
  return std::vector<report_event>(kept.begin(), kept.end());
}
