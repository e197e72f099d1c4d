/*
 * Formats each message once into a bounded buffer, prints it on standard error, and passes the
 * same text to the system log once report_daemon_started has turned that on. The log socket is
 * opened at the first message that needs it and kept for later ones.
 */
#include "mirror/report.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool to_syslog = false;
int log_fd = -1;

void send_syslog(int prio, const char* text) {
  if (log_fd < 0) {
    const char* path = getenv("Z5FS_SYSLOG_SOCKET");
    if (!path || !*path) path = "/dev/log";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The length must stay below the array's size, since strcpy also writes the ending zero.
    if (strlen(path) >= sizeof a.sun_path) return;
    strcpy(a.sun_path, path);
    log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (log_fd < 0) return;
    if (connect(log_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(log_fd);
      log_fd = -1;
      return;
    }
  }
  char line[2200];
  int n = snprintf(line, sizeof line, "<%d>z5fs[%d]: %s", LOG_DAEMON | prio, int(getpid()), text);
  if (n < 0) return;
  size_t len = std::min(size_t(n), sizeof line - 1);
  if (send(log_fd, line, len, MSG_NOSIGNAL) < 0) {
    close(log_fd);  // the log daemon restarted: reconnect at the next message
    log_fd = -1;
  }
}

}  // namespace

void say(int prio, const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s\n", buf);
  if (to_syslog) send_syslog(prio, buf);
}

void report_daemon_started() {
  struct stat err {}, null {};
  // Descriptor 2 carries no name, so the device number tells whether it is /dev/null; st_rdev
  // means something only for device files.
  to_syslog = fstat(2, &err) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(err.st_mode) &&
              err.st_rdev == null.st_rdev;
}
