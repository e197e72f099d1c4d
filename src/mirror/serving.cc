// Which z5fs serves an image file: the serving daemon's offer of its mount point on an abstract
// socket, and a second z5fs's question (serving.h says why it is done so).
#include "mirror/serving.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mirror/replica.h"

namespace {

std::string offered_mount_point;

// The abstract socket name of an image file: its device and inode numbers.
std::string socket_name(const struct stat& st) {
  char b[96];
  snprintf(b, sizeof b, "z5fs-image-%llx-%llu", static_cast<unsigned long long>(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  return b;
}

// An abstract address: a zero byte, then the name, not zero-terminated.
socklen_t address_of(const std::string& name, sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path + 1, name.data(), n);
  return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Whether process pid holds the file of st open: 1, 0, or -1 when its descriptors cannot be
// read (another user's process).
int holds_open(pid_t pid, const struct stat& st) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return errno == EACCES ? -1 : 0;
  int found = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat s {};
    if (stat((dir + "/" + e->d_name).c_str(), &s) == 0 && s.st_dev == st.st_dev &&
        s.st_ino == st.st_ino) {
      found = 1;
      break;
    }
  }
  closedir(d);
  return found;
}

// Whether pid is a live process other than this one that may hold the image: kill -0 finds it
// (EPERM: it lives, as another user's), and it holds the file open unless that cannot be read.
bool believable(pid_t pid, const struct stat& st) {
  if (pid <= 0 || pid == getpid()) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  return holds_open(pid, st) != 0;
}

// The daemon that offers itself for the file: the listener's process id as the kernel knows it,
// and the mount point it writes (waited for at most a second: a stopped daemon writes none).
std::optional<serving_daemon> ask_socket(const struct stat& st) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  timeval wait{1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_un a;
  socklen_t len = address_of(socket_name(st), a);
  std::optional<serving_daemon> d;
  ucred cred {};
  socklen_t cred_len = sizeof cred;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0) {
    d = serving_daemon{cred.pid, ""};
    std::string text;
    char buf[1024];
    for (;;) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || text.size() > 65536) break;
      text.append(buf, size_t(n));
    }
    // Only a whole line counts: one cut short names no mount point.
    size_t end = text.find('\n');
    if (end != std::string::npos) d->mount_point = text.substr(0, end);
  }
  close(s);
  return d;
}

// The one process named z5fs, other than this one, that holds the file open; none when there
// is no such process or more than one.
std::optional<serving_daemon> scan_processes(const struct stat& st) {
  DIR* d = opendir("/proc");
  if (!d) return std::nullopt;
  std::optional<serving_daemon> found;
  int count = 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == getpid()) continue;
    FILE* f = fopen(("/proc/" + std::string(e->d_name) + "/comm").c_str(), "re");
    if (!f) continue;
    char comm[64] = {};
    bool named = fgets(comm, sizeof comm, f) && std::strcmp(comm, "z5fs\n") == 0;
    fclose(f);
    if (named && holds_open(pid_t(pid), st) == 1) {
      found = serving_daemon{pid_t(pid), ""};
      count++;
    }
  }
  closedir(d);
  if (count != 1) return std::nullopt;
  return found;
}

}  // namespace

void serving_set_mount_point(const std::string& mount_point) { offered_mount_point = mount_point; }

void serving_offer() {
  std::vector<int> listeners;
  for (replica_entry& e : replicas().r) {
    struct stat st {};
    if (e.fd < 0 || fstat(e.fd, &st) != 0) continue;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) continue;
    sockaddr_un a;
    socklen_t len = address_of(socket_name(st), a);
    // A name taken already (by a program that is not this daemon) is left to it: the asker
    // does not believe a process that does not hold the image open.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(s, 8) != 0) {
      close(s);
      continue;
    }
    listeners.push_back(s);
  }
  if (listeners.empty()) return;
  std::string answer = offered_mount_point + "\n";
  auto serve = [listeners, answer] {
    std::vector<pollfd> p;
    for (int s : listeners) p.push_back(pollfd{s, POLLIN, 0});
    for (;;) {
      if (poll(p.data(), p.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (const pollfd& q : p) {
        if (!(q.revents & POLLIN)) continue;
        int c = accept4(q.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) continue;
        // One short line into an empty socket buffer: it goes whole or not at all.
        ssize_t sent = send(c, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
        close(c);
      }
    }
  };
  try {
    std::thread(serve).detach();
  } catch (const std::system_error&) {
    for (int s : listeners) close(s);  // no thread: asking z5fs look in /proc instead
  }
}

std::optional<serving_daemon> serving_ask(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  std::optional<serving_daemon> d = ask_socket(st);
  if (d && believable(d->pid, st)) return d;
  d = scan_processes(st);
  if (d && believable(d->pid, st)) return d;
  return std::nullopt;
}

int serving_lock(int fd, std::optional<serving_daemon>* holder) {
  int err = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  if (err != EWOULDBLOCK) return err;
  std::optional<serving_daemon> d = serving_ask(fd);
  for (int n = 0; !d && err == EWOULDBLOCK && n < 40; n++) {
    usleep(50000);
    err = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  }
  if (err == EWOULDBLOCK && !d) d = serving_ask(fd);
  if (holder) *holder = d;
  return err;
}
