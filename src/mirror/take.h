// z5fs-check --take: the way to choose between two images where z5fs could not (the disputed
// set, mirror/dispute.h).  Both images are taken with z5fs's own lock (flock LOCK_EX|LOCK_NB
// on each image file, which a serving z5fs holds), so nothing is taken while they are in use.
//
// A whole take copies the source image file over the other as a start-up copy does (block 0
// last).  A path take makes one file of the destination what it is in the source: its content
// (written through the file layer, which takes and releases the destination's blocks as its
// size needs: bytes changed in place are written in place), its size and its attributes
// (mode, owner, group, the three times).  The destination stays structurally sound and keeps
// its header, its generation included, so two images of one generation stay of one; a file
// whose chains have the same shape in both ends in the same blocks with the same bytes.  In
// the large format a path take does the same through the format's own calls, the file's
// extended attributes included and its holes kept.  A path take is refused, with what to do instead, for a path that one image lacks, a directory,
// a file of another type or another link count in the other image, and a destination copy
// whose chain cannot be followed: the whole take settles those.
#pragma once

#include <string>

struct take_result {
  int status = 0;       // 0 done, 1 refused or failed (nothing, or, for a failed write, part
                        // of the file was written: message says so)
  std::string message;  // what was done, or why not
};

// from: 0 takes the first image's bytes over the second's, 1 the reverse.  path: a path inside
// the tree ("/dir/file"), or empty for the whole image.
take_result take_images(const std::string& first, const std::string& second, int from,
                        const std::string& path);
