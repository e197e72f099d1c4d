// The status socket's name, made from a mount point's absolute path.
#include "mirror/status_socket.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// realpath, as a string; "" when it fails.
std::string real(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  if (!r) return "";
  std::string s(r);
  free(r);
  return s;
}

}  // namespace

std::string status_mount_key(const std::string& mount_point) {
  std::string path = mount_point.empty() ? "." : mount_point;
  // Links followed by hand are bounded, as the kernel bounds them.
  for (int hops = 0; hops < 40; hops++) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // "/", "." and "..": nothing but the whole path names the folder.
    if (last.empty() || last == "." || last == "..") return real(path);
    std::string dir = real(parent);
    if (dir.empty()) return "";
    std::string whole = (dir == "/" ? "" : dir) + "/" + last;
    char target[PATH_MAX];
    ssize_t n = readlink(whole.c_str(), target, sizeof target - 1);
    if (n < 0) return whole;  // no link (or nothing there): the name stands
    target[n] = 0;
    path = target[0] == '/' ? std::string(target) : dir + "/" + target;
  }
  errno = ELOOP;
  return "";
}

std::string status_socket_name(const std::string& absolute_mount_point) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : absolute_mount_point) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", (unsigned long long)h);
  return std::string(1, '\0') + "z5fs-status/" + hex;
}

socklen_t status_socket_address(const std::string& name, sockaddr_un& a) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof a.sun_path);
  memcpy(a.sun_path, name.data(), n);
  return socklen_t(offsetof(sockaddr_un, sun_path) + n);
}
