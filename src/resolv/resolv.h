// Path resolution: a path to an inode number on one replica, walking from the root, inode 0.
// Symbolic links are never followed.  Changes nothing in the image file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "block/block.h"
#include "inode/inode.h"

constexpr int32_t resolv_none = -1;     // a name is absent or names an inode not in use, a
                                        // component before the last is a symbolic link
constexpr int32_t resolv_file = -2;     // a regular or special file stands where a directory
                                        // is needed
constexpr int32_t resolv_damaged = -3;  // a directory on the way is damaged or unreadable
constexpr int32_t resolv_nomem = -4;    // memory ran out
constexpr int32_t resolv_too_long = -5;  // a component longer than name_max is absent

// The longest name a new entry takes, in bytes, as on Linux filesystems (statfs says so).  A
// looked-up component longer than this that no entry holds is too long rather than absent, as
// Linux filesystems answer it; a longer name that an image already holds (earlier versions took
// up to 1024 bytes) is found as any other.
constexpr size_t name_max = 255;

// The components between separators, possibly empty: "/a//b" gives a, "", b; "/" gives one
// empty component; "" gives none.  The first character counts as a separator whatever it is.
std::vector<std::string> path_split(std::string_view path);

int32_t resolv(block_handle& h, inode_table& t, const char* path);
