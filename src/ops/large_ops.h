// Making a new image of the large format (version 3): the super block, the header and the
// root directory.  The operations on such an image are ops.h's, through its format table
// (ops/format.h).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>

#include "block/large_store.h"

// Makes the empty file open on fd an image of geometry g with the identity given, its root
// directory owned by uid and gid.  1, or 0 with the reason.
int large_make(int fd, const large_geometry& g, const std::array<uint8_t, 16>& identity,
               uid_t uid, gid_t gid, std::string* why);
