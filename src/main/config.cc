#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mirror/replica.h"

int config_parse(const char* path, std::optional<std::string>& path1,
                 std::optional<std::string>& path2) {
  FILE* in = fopen(path, "r");
  if (!in) {
    perror("fopen");
    return 0;
  }
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  int lineno = 0;
  while ((len = getline(&line, &cap, in)) != -1) {
    lineno++;
    std::string_view l(line, size_t(len));
    if (!l.empty() && l[0] == '#') continue;
    std::optional<std::string>* key = nullptr;
    if (l.substr(0, 5) == "file1")
      key = &path1;
    else if (l.substr(0, 5) == "file2")
      key = &path2;
    if (!key) {
      fprintf(stderr, "Unknown value on line %d\n", lineno);
      continue;
    }
    // The value runs from the seventh character to the end of the line, less its last
    // character.  A line of five or six characters leaves no room for one: its value is empty.
    *key = l.size() > 6 ? std::string(l.substr(6, l.size() - 7)) : std::string();
  }
  // A read error (a folder named as the configuration, a failing disk) is no end of file: what
  // was read so far may lack a key, and starting on it would run on one image or none.
  bool failed = ferror(in) != 0;
  if (failed) perror("getline");
  free(line);
  fclose(in);
  return failed ? 0 : 1;
}
