// Start-up: the configuration file, the replica pair and replica bring-up.
//
// Bring-up of one replica opens its image file (created with bits 0644 when missing) and runs
// the stages in order: inode table (inode_open), block store (file_init), root directory
// (dir_root_init).  A failed stage closes the stages before it; the descriptor stays open.
// The pair is written only during start-up; afterwards the dispatch only reads it, apart from
// the in-service state that the comparison and repair keep (mirror/mirror.h).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "block/block.h"
#include "inode/inode.h"
#include "ops/ops.h"

struct replica_entry {
  int fd = -1;
  std::unique_ptr<inode_table> inodes;
  std::unique_ptr<block_handle> blocks;
  bool up = false;          // every bring-up stage succeeded
  bool fresh = false;       // its root directory was made at this start-up
  bool in_service = false;  // up, and its image file matches its mappings (see mirror/mirror.h)
  struct timespec seen_ctime {};  // the image file's change time when this process last left it

  replica_entry() = default;
  replica_entry(const replica_entry&) = delete;
  replica_entry& operator=(const replica_entry&) = delete;
  ~replica_entry();  // closes the stages and the descriptor (tests; the daemon never returns)
  replica view() { return replica{blocks.get(), inodes.get()}; }
};

struct replica_pair {
  replica_entry r[2];
};

// The process-wide pair the dispatch works on.
replica_pair& replicas();

// Reads the configuration: comment lines start with "#"; a line whose first five characters
// are "file1" or "file2" gives that key the text after its sixth character up to the line end
// (the last line may have none; a carriage return before the line end is not part of it);
// every other line is reported as "Unknown value on line %d".  Gives 1 after reading the whole
// file, 0 after an "fopen" or "getline" report, and 0 when a path read from a line with a
// carriage return does not exist while the same name with the carriage return does (both
// named in the report).
int config_parse(const char* path, std::optional<std::string>& path1,
                 std::optional<std::string>& path2);

// Opens one image file and brings it up into e.  Gives 1 when the replica is up, 0 when not.
int replica_open(const char* path, replica_entry& e);

// Reads the configuration and brings up both replicas into the pair.  Gives 0 when the
// configuration file cannot be opened, or when the start-up must be refused (both images name
// the same file, or neither replica came up), nonzero otherwise.
int replicas_init(const char* config_path, replica_pair& p);
