// The decisions of the dispatch and of start-up: the answer, the repair and which image is right.
#include "mirror/decision.h"

#include <cerrno>

namespace {

// Turns facts gathered by the caller into decisions and keeps nothing between calls. For a
// request, ask_other says whether the second replica is worth asking, and decide_both or
// decide_first gives the answer along with the replicas to take out or overwrite. For two
// differing images, choice_needs_trees tells the caller whether to compare the trees first;
// choose_image then applies its rules in order, the first that separates the images deciding, and
// passes sound images with headers to choose_after_cut or choose_by_generation.
bool in_service(const replica_run& r) { return r.state == replica_state::in_service; }

}  // namespace

dispatch_decision decide_both(const replica_run r[2]) {
  dispatch_decision d;
  // A run counts only if its replica is also in service, so an answer recorded for one that is out
  // cannot decide anything.
  bool ran[2] = {r[0].ran && in_service(r[0]), r[1].ran && in_service(r[1])};
  if (!ran[0] && !ran[1]) {
    d.answer = -EIO;
    return d;
  }
  if (!ran[0] || !ran[1]) {
    d.answer = r[ran[0] ? 0 : 1].answer;
    return d;
  }
  bool failed[2] = {r[0].file_errno != 0, r[1].file_errno != 0};
  if (failed[0] && failed[1]) {
    d.answer = r[0].answer == r[1].answer ? r[0].answer : -EIO;
    return d;
  }
  if (failed[0] || failed[1]) {
    int bad = failed[0] ? 0 : 1;
    d.take_out[bad] = true;
    d.answer = r[1 - bad].answer;
    return d;
  }
  if (r[0].answer == r[1].answer) {
    d.answer = r[0].answer;
    return d;
  }
  // Equal answers returned above, so at most one side is -EIO here and the loop order cannot
  // matter. Answers 0 and -EIO give 0 with repair = 1; if image 1 is damaged the answer is still
  // 0, but repair stays -1.
  for (int bad = 0; bad < 2; bad++) {
    if (r[bad].answer == -EIO) {
      d.answer = r[1 - bad].answer;
      if (!r[1 - bad].damaged) d.repair = bad;
      return d;
    }
  }
  d.answer = r[0].answer;
  // Set even when image 1 is damaged and no copy follows: otherwise two replicas that disagree
  // would both keep serving.
  d.take_out[1] = true;
  if (!r[0].damaged) d.repair = 1;
  return d;
}

bool ask_other(const replica_run r[2], int first) {
  const replica_run& a = r[first];
  return in_service(r[1 - first]) && (a.answer == -EIO || a.file_errno != 0);
}

dispatch_decision decide_first(const replica_run r[2], int first) {
  dispatch_decision d;
  const replica_run& a = r[first];
  const replica_run& b = r[1 - first];
  d.answer = a.answer;
  if (!b.ran || !in_service(b)) return d;
  if (b.file_errno != 0) return d;  // the other failed too: the first's answer stands
  // Tested before -EIO, so a failed file takes the replica out instead of having an image copied
  // onto that file.
  if (a.file_errno != 0) {
    d.take_out[first] = true;
    d.answer = b.answer;
    return d;
  }
  if (a.answer == -EIO && b.answer != -EIO) {
    d.answer = b.answer;
    if (!b.damaged) d.repair = first;
  }
  return d;
}

bool choice_needs_trees(const image_facts f[2]) {
  if (f[0].damaged && f[1].damaged) return true;
  // These conditions must match the path through choose_image to its equal-generation case. If
  // they drift apart, trees_differ may keep its default of false and image 1 wins without a
  // comparison.
  return !f[0].damaged && !f[1].damaged && f[0].header && f[1].header && !f[0].marked &&
         !f[1].marked && f[0].generation == f[1].generation;
}

namespace {

const char* const image_name[2] = {"first", "second"};

// ---- a change cut short in either image (an unclean stop), both with headers ----
image_choice choose_after_cut(const image_facts f[2]) {
  image_choice c;
  const char* const* name = image_name;
  int win;
  if (f[0].marked && f[1].marked) {
    // Starting generations 7 and 9 give win = 1, so image 1 is overwritten and image 2 mended.
    win = f[1].marked_from > f[0].marked_from ? 1 : 0;
    c.why = f[0].marked_from == f[1].marked_from
                ? "both images hold a change cut short from generation " +
                      std::to_string(f[0].marked_from) + ": the first image wins"
                : std::string("both images hold a change cut short; the ") + name[win] +
                      " image's, from generation " + std::to_string(f[win].marked_from) +
                      ", is later than the " + name[1 - win] + " image's, from generation " +
                      std::to_string(f[1 - win].marked_from);
  } else {
    int m = f[0].marked ? 0 : 1;
    uint64_t g = f[m].marked_from, other = f[1 - m].generation;
    std::string cut = std::string("the ") + name[m] +
                      " image holds a change cut short from generation " + std::to_string(g);
    // The clear image's generation is compared with the one the cut change started from. With a
    // mark from 7, a clear image at 7 wins and one at 6 loses.
    if (other >= g) {
      win = 1 - m;
      c.why = cut + ", and the " + name[1 - m] + ", at generation " + std::to_string(other) +
              ", holds every change the " + name[m] +
              " completed: the change cut short was never acknowledged";
    } else {
      win = m;
      c.why = cut + ", and the " + name[1 - m] + ", at generation " + std::to_string(other) +
              ", is behind it (it was out of service): the " + name[m] +
              " holds every acknowledged change";
    }
  }
  c.overwrite = 1 - win;
  c.mend = win;
  return c;
}

// Two images with headers, neither marked: their generations, then their trees.
image_choice choose_by_generation(const image_facts f[2], bool trees_differ) {
  image_choice c;
  if (f[0].generation == f[1].generation) {
    // -- No copy when unsure (neither image marked): at one generation, differing trees
    // give no image the right to overwrite the other.
    if (trees_differ) {
      c.unsure = true;
      c.why = "both have generation " + std::to_string(f[0].generation) +
              " and their trees differ: z5fs cannot tell which is right";
      return c;
    }
    // -- end of no copy when unsure.
    c.overwrite = 1;
    c.why = "both have generation " + std::to_string(f[0].generation) + ": the first image wins";
  } else {
    int newer = f[0].generation > f[1].generation ? 0 : 1;
    c.overwrite = 1 - newer;
    c.why = std::string("the ") + image_name[newer] + " image has the higher generation (" +
            std::to_string(f[newer].generation) + " against " +
            std::to_string(f[1 - newer].generation) + ")";
  }
  return c;
}

}  // namespace

image_choice choose_image(const image_facts f[2], bool trees_differ) {
  image_choice c;
  const char* const* name = image_name;
  if (f[0].damaged && f[1].damaged) {
    c.both_damaged = true;
    c.why = "both images are damaged";
    return c;
  }
  // After an unclean stop the winner is mended before it is copied.
  const bool unclean = f[0].marked || f[1].marked;
  // Damage outranks headers and generations: a damaged image at generation 20 loses to a sound one
  // at 3.
  if (f[0].damaged != f[1].damaged) {
    c.overwrite = f[0].damaged ? 0 : 1;
    c.why = std::string("the ") + name[c.overwrite] + " image is damaged";
    if (unclean) c.mend = 1 - c.overwrite;
    return c;
  }
  if (f[0].header != f[1].header) {
    c.overwrite = f[0].header ? 1 : 0;
    c.why = std::string("the ") + name[c.overwrite] +
            " image has no header: it is a copy from before the pair had headers";
    if (unclean) c.mend = 1 - c.overwrite;
    return c;
  }
  // Both header flags are equal by now, so testing the first covers both. Marks on two headerless
  // images are ignored and the lengths decide.
  if (f[0].header && unclean) return choose_after_cut(f);
  if (f[0].header) return choose_by_generation(f, trees_differ);
  // Images from before the header: their lengths, then their times.
  if (f[0].length != f[1].length) {
    c.overwrite = f[0].length < f[1].length ? 0 : 1;
    c.why = "the shorter is overwritten";
  } else if (f[0].mtime != f[1].mtime) {
    // Times are compared in whole seconds, so files changed within the same second count as equal
    // and image 2 is overwritten.
    c.overwrite = f[0].mtime < f[1].mtime ? 0 : 1;
    c.why = "the older is overwritten";
  } else {
    c.overwrite = 1;
    c.why = "they have one length and one time";
  }
  return c;
}
