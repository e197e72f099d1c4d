// The status socket's server: the pair's state and the recent events for z5fs-status.
#include "mirror/status_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>

#include "mirror/mirror.h"
#include "mirror/replica.h"
#include "mirror/report.h"
#include "mirror/status_socket.h"

namespace {

int listen_fd = -1;
int listen_err = 0;  // why the socket could not be bound
std::string mount_point;

// The pair's state as last read under the handlers' lock, and when.
std::string last_state;
time_t last_state_at = 0;

std::string utc(time_t t) {
  char buf[64];
  struct tm tm {};
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Milliseconds left until deadline (0 when it passed).
int left_ms(std::chrono::steady_clock::time_point deadline) {
  auto d = deadline - std::chrono::steady_clock::now();
  long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  return ms > 0 ? int(ms) : 0;
}

// Reads the request line: up to its line end, within a second.  "" when none came.
std::string read_request(int fd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::string line;
  while (line.size() < 64) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, left_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return "";
    line.append(buf, size_t(n));
    size_t end = line.find('\n');
    if (end != std::string::npos) return line.substr(0, end);
  }
  return "";
}

// Sends all of text within a second; what is left after it is dropped.
void send_reply(int fd, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, left_ms(deadline)) == 0) return;
  }
}

// The status text: the images' state (read under the handlers' lock, waited for at most 2 s),
// then the recent events with their times.
std::string status_reply(std::timed_mutex& handlers) {
  std::string s = "z5fs on " + mount_point + ", process " + std::to_string(getpid()) + "\n";
  std::unique_lock<std::timed_mutex> guard(handlers, std::defer_lock);
  if (guard.try_lock_for(std::chrono::seconds(2))) {
    last_state = status_text(replicas());
    last_state_at = time(nullptr);
    guard.unlock();
    s += last_state;
  } else {
    s += "busy: a request has held the images for more than 2 s (an image file that does not "
         "answer?); ";
    s += last_state.empty() ? std::string("their state could not be read yet\n")
                            : "their state as read at " + utc(last_state_at) + ":\n" + last_state;
  }
  std::vector<report_event> events = report_recent();
  s += "events (the last " + std::to_string(events.size()) + ", oldest first):\n";
  for (const report_event& e : events) s += "event " + utc(e.when) + ": " + e.text + "\n";
  return s;
}

void answer(int fd, std::timed_mutex& handlers) {
  std::string request = read_request(fd);
  if (request.empty()) return;
  ucred who{};
  socklen_t len = sizeof who;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &len) != 0) return;
  uid_t owner = geteuid();
  if (who.uid != 0 && who.uid != owner) {
    send_reply(fd, "denied " + std::to_string(owner) + "\n");
    return;
  }
  if (request + "\n" != status_request) {
    send_reply(fd, "error unknown request\n");
    return;
  }
  send_reply(fd, "ok\n" + status_reply(handlers));
}

void serve(std::timed_mutex& handlers) {
  {
    std::unique_lock<std::timed_mutex> guard(handlers, std::defer_lock);
    if (guard.try_lock_for(std::chrono::seconds(2))) {
      last_state = status_text(replicas());
      last_state_at = time(nullptr);
    }
  }
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    try {
      answer(fd, handlers);
    } catch (...) {
      // Out of memory: this caller goes without an answer.
    }
    close(fd);
  }
}

// Why the socket could not be bound, once.
void say_not_bound() {
  if (listen_err == EADDRINUSE)
    say(LOG_WARNING,
        "Another z5fs answers z5fs-status for %s: this one cannot be asked that way (SIGUSR1 "
        "still makes it write its status)",
        mount_point.c_str());
  else
    say(LOG_WARNING,
        "The status socket for %s cannot be made (%s): z5fs-status cannot ask this z5fs",
        mount_point.c_str(), strerror(listen_err));
}

}  // namespace

void status_listen(const std::string& absolute_mount_point) {
  mount_point = absolute_mount_point;
  sockaddr_un a;
  socklen_t len = status_socket_address(status_socket_name(mount_point), a);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, 8) == 0) {
    listen_fd = fd;
    return;
  }
  listen_err = errno;
  if (fd >= 0) close(fd);
}

void status_serve_start(std::timed_mutex& handlers) {
  if (listen_fd < 0) {
    // Said once the mount is made: a start that FUSE then refuses (a busy mount point) needs
    // no word of it.
    say_not_bound();
    return;
  }
  try {
    std::thread([&handlers] { serve(handlers); }).detach();
  } catch (const std::system_error&) {
    say(LOG_WARNING, "No thread for the status socket: z5fs-status cannot ask this z5fs");
  }
}
