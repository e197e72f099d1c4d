// z5fs-check --repair IMAGE [IMAGE2]: the checker's repair mode (check_repair in check/check.h)
// on each image named, while holding the lock a running z5fs takes on its images; an image whose
// header is marked is repaired as holding a change cut short (after_cut_change), as a mount
// repairs it.
#pragma once

// Whether the words ask for the repair mode (--repair anywhere on the line).
bool repair_asked(int argc, char** argv);
// Runs the repair mode: exit status 0 when every image named checks clean afterwards, 1
// otherwise (refused, not an image, inconsistencies left), 2 for a wrong command line.
int repair_main(int argc, char** argv);
