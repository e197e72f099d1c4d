// z5fs-status MOUNTPOINT: asks the z5fs serving MOUNTPOINT for its state over its status
// socket (mirror/status_socket.h) and prints it.  Exit status: 0 printed, 1 no z5fs answers
// (or a wrong command line), 2 permission denied.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "main/options.h"
#include "mirror/status_socket.h"

namespace {

// Closes a descriptor on every path.
struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

// The owner (FUSE's user_id) of the FUSE mount at path in this process's mount table; -1 when
// none is listed there.  Read from the table, so the mount itself is never reached.
long mount_owner(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  long owner = -1;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, raw;
    fields >> id >> parent >> dev >> root >> raw;
    for (size_t i = 0; i < raw.size(); i++) {  // octal escapes, as \040 for a blank
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        point += char((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0'));
        i += 3;
      } else {
        point += raw[i];
      }
    }
    size_t dash = line.find(" - ");
    if (point != path || dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, super;
    tail >> type >> source >> super;
    if (type.rfind("fuse", 0) != 0) continue;
    size_t at = ("," + super).find(",user_id=");
    if (at != std::string::npos)
      owner = strtol(super.c_str() + at + 8, nullptr, 10);  // the last mount wins
  }
  return owner;
}

int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  return d.count() > 0 ? int(d.count()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  z5_options flags;
  options_program_flags(argc, argv, flags);
  if (flags.help) {
    fputs(options_status_help(argv[0]).c_str(), stdout);
    return 0;
  }
  if (flags.version) {
    printf("z5fs-status %s\n", z5fs_version);
    return 0;
  }
  if (argc != 2) {
    fprintf(stderr, "Usage: %s MOUNTPOINT\n", argv[0]);
    return 1;
  }
  const char* given = argv[1];
  std::string key = status_mount_key(given);
  if (key.empty()) {
    fprintf(stderr, "z5fs-status: %s: %s\n", given, strerror(errno));
    return 1;
  }
  sockaddr_un a;
  socklen_t len = status_socket_address(status_socket_name(key), a);
  fd_closer s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) {
    fprintf(stderr, "z5fs-status: socket: %s\n", strerror(errno));
    return 1;
  }
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    fprintf(stderr, "no z5fs answers for %s\n", given);
    return 1;
  }
  // Anyone may bind an abstract name: the answer counts only from root, from this user, or
  // from the user the mount table gives as the owner of the mount there.
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  if (getsockopt(s.fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0) {
    fprintf(stderr, "z5fs-status: the process answering for %s cannot be told: %s\n", given,
            strerror(errno));
    return 1;
  }
  if (peer.uid != 0 && peer.uid != geteuid() && long(peer.uid) != mount_owner(key)) {
    fprintf(stderr,
            "z5fs-status: the process answering for %s runs as uid %u, which is neither root, "
            "you nor the owner of the mount there: its answer is not shown\n",
            given, unsigned(peer.uid));
    return 1;
  }
  // The whole exchange within 5 s: a daemon that cannot answer does not hold this program.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string request = status_request, reply;
  size_t sent = 0;
  bool timed_out = false;
  while (sent < request.size()) {
    ssize_t n = send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += size_t(n);
  }
  for (;;) {
    pollfd p{s.fd, POLLIN, 0};
    int r = poll(&p, 1, milliseconds_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      timed_out = true;
      break;
    }
    char buf[4096];
    ssize_t n = r < 0 ? -1 : read(s.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  size_t end = reply.find('\n');
  std::string first = reply.substr(0, end);
  if (first == "ok" && !timed_out) {
    fputs(reply.c_str() + end + 1, stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
  }
  if (first.rfind("denied", 0) == 0) {
    fprintf(stderr,
            "z5fs-status: %s: permission denied: only root and the mount's owner (uid %s) may ask "
            "its z5fs\n",
            given, first.size() > 7 ? first.c_str() + 7 : "?");
    return 2;
  }
  if (timed_out)
    fprintf(stderr, "z5fs-status: the z5fs of %s gave no whole answer within 5 s\n", given);
  else if (end == std::string::npos)
    fprintf(stderr, "no z5fs answers for %s (the connection closed without an answer)\n", given);
  else
    fprintf(stderr, "z5fs-status: the z5fs of %s answered: %s\n", given, first.c_str());
  return 1;
}
