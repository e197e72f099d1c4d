// Start-up's configuration: the file that names the two image files, and the start-up of the
// pair from it.
#pragma once

#include <optional>
#include <string>

#include "mirror/replica.h"

// Reads the configuration: comment lines start with "#"; a line whose first five characters
// are "file1" or "file2" gives that key the text after its sixth character up to the line end
// (the last line may have none; a carriage return before the line end is not part of it);
// every other line is reported as "Unknown value on line %d of FILE".  Gives 1 after reading
// the whole file, 0 when it cannot be opened or read, and 0 when a path read from a line with a
// carriage return does not exist while the same name with the carriage return does (both
// named in the report).
// Every message names the configuration file as given, and the line where one concerns it.
// origin, when given, gets the file's name and the line of each key's last value.
int config_parse(const char* path, std::optional<std::string>& path1,
                 std::optional<std::string>& path2, image_origin* origin = nullptr);

// Reads the configuration and brings up both replicas into the pair (pair_init).  Gives 0
// when the configuration file cannot be used (after "Unable to parse configuration file") or
// when the start-up must be refused, nonzero otherwise.
int replicas_init(const char* config_path, replica_pair& p);
