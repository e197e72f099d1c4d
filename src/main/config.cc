// The configuration file: the file1 and file2 lines that name the two image files.
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "main/config.h"
#include "mirror/report.h"

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A path read from a line that ended in a carriage return and a line end was written on a
// system with two-character line ends.  Where the file named with the carriage return exists
// and the path without it does not, the path most likely named that file before the line ends
// were read this way: creating a new image beside it would show the user an empty filesystem.
bool carriage_return_mixup(const std::string& path) {
  if (!exists(path + "\r") || exists(path)) return false;
  say(LOG_ERR,
      "Image file %s does not exist, but %s\\r (the same name with a carriage return at its end) "
      "does: rename that file to %s, or correct the configuration",
      path.c_str(), path.c_str(), path.c_str());
  return true;
}

}  // namespace

int config_parse(const char* path, std::optional<std::string>& path1,
                 std::optional<std::string>& path2, image_origin* origin) {
  if (origin) *origin = image_origin{path, {0, 0}};
  FILE* in = fopen(path, "r");
  if (!in) {
    say(LOG_ERR, "Configuration file %s cannot be opened: %s", path, strerror(errno));
    return 0;
  }
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  int lineno = 0;
  bool stripped_cr[2] = {false, false};
  while ((len = getline(&line, &cap, in)) != -1) {
    lineno++;
    std::string_view l(line, size_t(len));
    if (!l.empty() && l[0] == '#') continue;
    int k = -1;
    if (l.substr(0, 5) == "file1")
      k = 0;
    else if (l.substr(0, 5) == "file2")
      k = 1;
    if (k < 0) {
      say(LOG_WARNING, "Unknown value on line %d of %s", lineno, path);
      continue;
    }
    // The value is everything after the sixth character up to the line end (the last line may
    // have none); a carriage return before the line end belongs to the line end.
    std::string_view v = l.size() > 6 ? l.substr(6) : std::string_view();
    if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
    bool cr = !v.empty() && v.back() == '\r';
    if (cr) v.remove_suffix(1);
    stripped_cr[k] = cr;
    (k == 0 ? path1 : path2) = std::string(v);
    if (origin) origin->line[k] = lineno;
  }
  // A read error (a folder named as the configuration, a failing disk) is no end of file: what
  // was read so far may lack a key, and starting on it would run on one image or none.
  bool failed = ferror(in) != 0;
  if (failed) say(LOG_ERR, "Configuration file %s cannot be read: %s", path, strerror(errno));
  free(line);
  fclose(in);
  if (failed) return 0;
  for (int k = 0; k < 2; k++) {
    const std::optional<std::string>& p = k == 0 ? path1 : path2;
    if (stripped_cr[k] && p && !p->empty() && carriage_return_mixup(*p)) return 0;
  }
  return 1;
}

int replicas_init(const char* config_path, replica_pair& p) {
  std::optional<std::string> path[2];
  image_origin origin;
  if (!config_parse(config_path, path[0], path[1], &origin)) {
    say(LOG_ERR, "Unable to parse configuration file");
    return 0;
  }
  return pair_init(path, p, &origin);
}
