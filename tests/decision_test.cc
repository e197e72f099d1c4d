// The mirror's decisions, row by row: what a request answers, which replica is overwritten and
// which goes out of service, for every combination of states, answers and file failures; and
// which of two differing images is right.
#include "mirror/decision.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

// Runs tables of two-image cases through the mirror's decision functions and compares what comes
// back with each row. For requests, run_of turns a row's sides into replica_run values, which
// decide_both judges when both images were asked, and ask_other and decide_first when one was
// asked with the other as fallback. For differing images, pairs of image_facts go to choose_image,
// which names the one to overwrite. Index 0 is image 1 and index 1 is image 2, and -1 in place of
// an index means neither. Rows share no state, so they can be added or reordered freely.
constexpr auto in = replica_state::in_service;
constexpr auto out = replica_state::out_of_service;
constexpr auto down = replica_state::not_up;
// The three states other than in_service appear in the rows only with ran false, and the decisions
// treat them alike: such a side gives no answer, is not repaired and is not taken out.
constexpr auto refused = replica_state::refused;

// One image's part in a request, filled by position in the tables, so the field order must not
// change without rewriting every row.
struct side {
  replica_state state;
  bool ran;
  // Zero or a positive count on success, a negative errno on failure: -5 is EIO, which the
  // decisions treat as a bad copy that the other image can heal.
  int answer;
  // A positive errno from the image's own file, or 0. It outweighs the answer: a side with answer
  // 0 and errno 28 still goes out of service beside a side that answered 0 without a file error.
  int file_errno;
  // A damaged side may still supply the answer, but its contents are not copied over the other
  // image, so repair stays -1 in those rows.
  bool damaged;
};

// Copies by field name, so members of replica_run that side lacks keep their defaults and the
// tables need not mention them.
replica_run run_of(const side& s) {
  replica_run r;
  r.state = s.state;
  r.ran = s.ran;
  r.answer = s.answer;
  r.file_errno = s.file_errno;
  r.damaged = s.damaged;
  return r;
}

struct row {
  const char* name;
  side r[2];
  int answer;
  // The image to be overwritten from the other. With answers 100 and -5 it is 1, because image 2
  // is the one that could not answer.
  int repair;
  // Expected take_out flags for image 1 and image 2. Repair and removal are separate: a -5 alone
  // repairs without removal, while a file failure removes without repair.
  bool out1, out2;
};

// A file failure is weighed first, then a -5, then a plain difference. Answers 0 and -28 with no
// file error give image 1's 0, and image 2 is both repaired and taken out; the same -28 with file
// errno 28 only takes image 2 out. When both files fail, neither image is removed, since that
// would leave none in service, and if their answers differ the result is -5. With no image in
// service the answer is -5 too.
TEST(decide_both, every_row) {
  const row rows[] = {
      // name                                   image 1                      image 2                      answer  repair out1   out2
      {"equal answers", {{in, true, 5, 0, false}, {in, true, 5, 0, false}}, 5, -1, false, false},
      {"both -17", {{in, true, -17, 0, false}, {in, true, -17, 0, false}}, -17, -1, false, false},
      {"image 2 -5", {{in, true, 100, 0, false}, {in, true, -5, 0, false}}, 100, 1, false, false},
      {"image 1 -5", {{in, true, -5, 0, false}, {in, true, 0, 0, false}}, 0, 0, false, false},
      {"both -5", {{in, true, -5, 0, false}, {in, true, -5, 0, false}}, -5, -1, false, false},
      {"image 1 -5, image 2 damaged", {{in, true, -5, 0, false}, {in, true, 0, 0, true}}, 0, -1,
       false, false},
      {"image 2 -5, image 1 damaged", {{in, true, 3, 0, true}, {in, true, -5, 0, false}}, 3, -1,
       false, false},
      {"two answers, neither -5", {{in, true, 0, 0, false}, {in, true, -28, 0, false}}, 0, 1,
       false, true},
      {"two answers, image 1 damaged", {{in, true, 3, 0, true}, {in, true, 4, 0, false}}, 3, -1,
       false, true},
      {"image 2's file full", {{in, true, 4096, 0, false}, {in, true, -28, 28, false}}, 4096, -1,
       false, true},
      {"image 1's file failed", {{in, true, -5, 5, false}, {in, true, 10, 0, false}}, 10, -1,
       true, false},
      {"image 1's file failed, same answer", {{in, true, 0, 28, false}, {in, true, 0, 0, false}},
       0, -1, true, false},
      {"both files full", {{in, true, -28, 28, false}, {in, true, -28, 28, false}}, -28, -1,
       false, false},
      {"both files failed differently", {{in, true, -28, 28, false}, {in, true, -5, 5, false}},
       -5, -1, false, false},
      {"image 2 out of service", {{in, true, 7, 0, false}, {out, false, 0, 0, false}}, 7, -1,
       false, false},
      {"image 2 not up", {{in, true, -2, 0, false}, {down, false, 0, 0, false}}, -2, -1, false,
       false},
      {"image 1 refused", {{refused, false, 0, 0, false}, {in, true, 9, 0, false}}, 9, -1, false,
       false},
      {"alone, its file failed", {{in, true, -28, 28, false}, {out, false, 0, 0, false}}, -28, -1,
       false, false},
      {"none in service", {{out, false, 0, 0, false}, {down, false, 0, 0, false}}, -5, -1, false,
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Built afresh for each row, so nothing a decision might leave in the array can reach the next
    // one.
    replica_run run[2] = {run_of(r.r[0]), run_of(r.r[1])};
    dispatch_decision d = decide_both(run);
    EXPECT_EQ(d.answer, r.answer);
    EXPECT_EQ(d.repair, r.repair);
    // Both flags are checked in every row, so a row that removes one image also proves that the
    // other stays.
    EXPECT_EQ(d.take_out[0], r.out1);
    EXPECT_EQ(d.take_out[1], r.out2);
  }
}

struct first_row {
  const char* name;
  // Index of the image that was asked first; the other one is 1 - first.
  int first;
  // The sides as they stand at the end, after the other image was asked if it had to be. Where it
  // was not asked, its ran is false.
  side r[2];
  bool asks_other;  // decided after the first ran (the other's part then filled in)
  int answer;
  int repair;
  bool out1, out2;
};

// Only a first image that could not do its work leads to the second being asked. A -2 from image 1
// is a real answer and stands alone, whereas -5 from image 1 and -2 from image 2 gives -2 and
// repairs image 1. If both say -5 there is no good copy, so nothing is repaired.
TEST(decide_first, every_row) {
  const first_row rows[] = {
      {"image 1 answers", 0, {{in, true, 12, 0, false}, {in, false, 0, 0, false}}, false, 12, -1,
       false, false},
      {"image 1 -2", 0, {{in, true, -2, 0, false}, {in, false, 0, 0, false}}, false, -2, -1,
       false, false},
      {"image 1 -5, image 2 answers", 0, {{in, true, -5, 0, false}, {in, true, 512, 0, false}},
       true, 512, 0, false, false},
      {"image 1 -5, image 2 -2", 0, {{in, true, -5, 0, false}, {in, true, -2, 0, false}}, true,
       -2, 0, false, false},
      {"both -5", 0, {{in, true, -5, 0, false}, {in, true, -5, 0, false}}, true, -5, -1, false,
       false},
      {"image 1 -5, image 2 damaged", 0, {{in, true, -5, 0, false}, {in, true, 0, 0, true}}, true,
       0, -1, false, false},
      {"image 1's file failed", 0, {{in, true, -5, 5, false}, {in, true, 3, 0, false}}, true, 3,
       -1, true, false},
      {"both files failed", 0, {{in, true, -5, 5, false}, {in, true, -5, 5, false}}, true, -5, -1,
       false, false},
      {"image 1 -5, image 2 out of service", 0,
       {{in, true, -5, 0, false}, {out, false, 0, 0, false}}, false, -5, -1, false, false},
      {"image 2 alone", 1, {{out, false, 0, 0, false}, {in, true, 4, 0, false}}, false, 4, -1,
       false, false},
      {"image 2 alone, its file failed", 1, {{down, false, 0, 0, false}, {in, true, -5, 5, false}},
       false, -5, -1, false, false},
  };
  for (const first_row& r : rows) {
    SCOPED_TRACE(r.name);
    replica_run run[2] = {run_of(r.r[0]), run_of(r.r[1])};
    // A copy for the earlier question, so that clearing ran below leaves the finished pair intact
    // for decide_first.
    replica_run asked[2] = {run[0], run[1]};
    // Puts the pair back to the moment when only the first image had run. Without this, rows that
    // already hold the second image's answer would put the question to ask_other too late.
    asked[1 - r.first].ran = false;
    // Expected true only when the first image gave -5 and the other is in service; with the other
    // out of service or not up there is nobody to ask and the -5 stands.
    EXPECT_EQ(ask_other(asked, r.first), r.asks_other);
    dispatch_decision d = decide_first(run, r.first);
    EXPECT_EQ(d.answer, r.answer);
    EXPECT_EQ(d.repair, r.repair);
    EXPECT_EQ(d.take_out[0], r.out1);
    EXPECT_EQ(d.take_out[1], r.out2);
  }
}

// The order of the rules is what the rows pin down: damage outranks a missing header, a missing
// header outranks generations, and length and time count only when neither image has a header. So
// a damaged image at generation 9 loses to a sound one at 3, and a headerless image 1 still beats
// a damaged image 2.
TEST(choose_image, every_row) {
  struct facts_row {
    const char* name;
    // Header present, generation, damaged, length and time, in that order; the mark fields at the
    // end are left to their defaults here.
    image_facts f[2];
    // The losing image, not the winner: generations 4 and 6 give 0, because image 1 is the one
    // copied over.
    int overwrite;
    bool both_damaged;
    // Compared whole, with the generation numbers in it, so rewording a reason in choose_image
    // means changing these rows as well.
    const char* why;
  } rows[] = {
      {"image 1 damaged, higher generation", {{true, 9, true, 0, 0}, {true, 3, false, 0, 0}}, 0,
       false, "the first image is damaged"},
      {"image 2 damaged", {{true, 1, false, 0, 0}, {true, 3, true, 0, 0}}, 1, false,
       "the second image is damaged"},
      {"both damaged", {{true, 1, true, 0, 0}, {true, 3, true, 0, 0}}, -1, true,
       "both images are damaged"},
      {"image 2 without header", {{true, 0, false, 0, 0}, {false, 0, false, 99, 99}}, 1, false,
       "the second image has no header: it is a copy from before the pair had headers"},
      {"image 1 without header", {{false, 0, false, 99, 99}, {true, 0, false, 0, 0}}, 0, false,
       "the first image has no header: it is a copy from before the pair had headers"},
      {"image 1 without header, image 2 damaged", {{false, 0, false, 0, 0}, {true, 5, true, 0, 0}},
       1, false, "the second image is damaged"},
      {"image 2 higher", {{true, 4, false, 10, 50}, {true, 6, false, 10, 1}}, 0, false,
       "the second image has the higher generation (6 against 4)"},
      {"image 1 higher", {{true, 7, false, 1, 1}, {true, 6, false, 50, 50}}, 1, false,
       "the first image has the higher generation (7 against 6)"},
      {"equal generations", {{true, 6, false, 1, 1}, {true, 6, false, 50, 50}}, 1, false,
       "both have generation 6: the first image wins"},
      {"headerless, image 1 shorter", {{false, 0, false, 10, 50}, {false, 0, false, 20, 1}}, 0,
       false, "the shorter is overwritten"},
      {"headerless, image 2 older", {{false, 0, false, 10, 50}, {false, 0, false, 10, 1}}, 1,
       false, "the older is overwritten"},
      {"headerless, alike in length and time", {{false, 0, false, 10, 5}, {false, 0, false, 10, 5}},
       1, false, "they have one length and one time"},
  };
  for (const facts_row& r : rows) {
    SCOPED_TRACE(r.name);
    // Leaving out the second argument acts as if the trees were alike, which is why equal
    // generations here let image 1 win.
    image_choice c = choose_image(r.f);
    EXPECT_EQ(c.overwrite, r.overwrite);
    EXPECT_EQ(c.both_damaged, r.both_damaged);
    EXPECT_EQ(c.why, r.why);
  }
}

}  // namespace

namespace {

// At one generation the trees decide: differing trees of two sound images with headers copy
// nothing (no rule tells which is right); alike trees (times or free space apart) let image 1
// win.  Only those facts, and two damaged images, need the trees compared.
TEST(choose_image, equal_generations_turn_on_the_trees) {
  struct row {
    const char* name;
    image_facts f[2];
    bool trees_differ;
    // Whether the facts alone leave the comparison of trees to be done. The rows expecting false
    // all set trees_differ to true, to show that the difference then has no effect.
    bool needs_trees;
    int overwrite;
    // Tells the two reasons for overwrite being -1 apart: true when sound images at one generation
    // have differing trees, false when both images are damaged.
    bool unsure;
    const char* why;
  } rows[] = {
      {"one generation, trees differ", {{true, 6, false, 1, 1, false, 0}, {true, 6, false, 50, 50, false, 0}}, true,
       true, -1, true,
       "both have generation 6 and their trees differ: z5fs cannot tell which is right"},
      {"one generation, one tree", {{true, 6, false, 1, 1, false, 0}, {true, 6, false, 50, 50, false, 0}}, false, true,
       1, false, "both have generation 6: the first image wins"},
      {"generations apart, trees differ", {{true, 6, false, 1, 1, false, 0}, {true, 7, false, 1, 1, false, 0}}, true,
       false, 0, false, "the second image has the higher generation (7 against 6)"},
      {"one damaged at one generation", {{true, 6, true, 1, 1, false, 0}, {true, 6, false, 1, 1, false, 0}}, true,
       false, 0, false, "the first image is damaged"},
      {"headerless pair, trees differ", {{false, 0, false, 10, 5, false, 0}, {false, 0, false, 20, 5, false, 0}}, true,
       false, 0, false, "the shorter is overwritten"},
      {"one generation, image 1 marked: the marks decide",
       {{true, 6, false, 1, 1, true, 6}, {true, 6, false, 50, 50, false, 0}}, true, false, 0,
       false,
       "the first image holds a change cut short from generation 6, and the second, at "
       "generation 6, holds every change the first completed: the change cut short was never "
       "acknowledged"},
      {"both damaged", {{true, 6, true, 1, 1, false, 0}, {true, 6, true, 1, 1, false, 0}}, true, true, -1, false,
       "both images are damaged"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Asked of the facts alone, before any tree result is passed in, so a caller can find out
    // whether the comparison is worth making.
    EXPECT_EQ(choice_needs_trees(r.f), r.needs_trees);
    image_choice c = choose_image(r.f, r.trees_differ);
    EXPECT_EQ(c.overwrite, r.overwrite);
    EXPECT_EQ(c.unsure, r.unsure);
    EXPECT_EQ(c.why, r.why);
  }
}

}  // namespace

namespace {

// After an unclean stop: a header's mark says that image's part of a change was cut short, from
// generation G (block/header.h).  Every change reaches image 1 first and is answered after
// image 1's part; an image out of service takes none.  The winner is mended in place first.
TEST(choose_image, marked_rows) {
  // With one image marked, the clear one's generation is held against marked_from. Marked from 5
  // against clear at 5 or 6, the clear image has everything and wins; marked from 9 against clear
  // at 4, the clear one is behind and the marked one wins. With both marked, the later marked_from
  // wins, and a tie goes to image 1. Damage and a missing header still come before the marks.
  struct marked_row {
    const char* name;
    const char* reason;  // why this is the right image, in words
    image_facts f[2];    // header, generation, damaged, length, mtime, marked, marked_from
    int overwrite;
    // The image to mend before it is copied from. It is the winner whenever either image is
    // marked, even if the winner itself is clear, and -1 when there is no winner or no mark.
    int mend;
    bool both_damaged;
    const char* why;
  } rows[] = {
      {"image 1 marked at 5, image 2 clear at 5",
       "the kill came inside image 1's part: the change was never answered, image 2 holds every "
       "change image 1 completed",
       {{true, 5, false, 0, 0, true, 5}, {true, 5, false, 0, 0, false, 0}}, 0, 1, false,
       "the first image holds a change cut short from generation 5, and the second, at "
       "generation 5, holds every change the first completed: the change cut short was never "
       "acknowledged"},
      {"image 2 marked at 5, image 1 clear at 6",
       "the kill came inside image 2's part, after image 1 had carried the change out whole",
       {{true, 6, false, 0, 0, false, 0}, {true, 5, false, 0, 0, true, 5}}, 1, 0, false,
       "the second image holds a change cut short from generation 5, and the first, at "
       "generation 6, holds every change the second completed: the change cut short was never "
       "acknowledged"},
      {"image 1 marked at 9, image 2 clear at 4",
       "image 2 was out of service while image 1 served alone: only image 1 holds the "
       "acknowledged changes 5 to 9, and its half-done change is mended",
       {{true, 9, false, 0, 0, true, 9}, {true, 4, false, 0, 0, false, 0}}, 1, 0, false,
       "the first image holds a change cut short from generation 9, and the second, at "
       "generation 4, is behind it (it was out of service): the first holds every acknowledged "
       "change"},
      {"image 2 marked at 9, image 1 clear at 4",
       "image 1 was out of service while image 2 served alone",
       {{true, 4, false, 0, 0, false, 0}, {true, 9, false, 0, 0, true, 9}}, 0, 1, false,
       "the second image holds a change cut short from generation 9, and the first, at "
       "generation 4, is behind it (it was out of service): the second holds every acknowledged "
       "change"},
      {"both marked, image 2's later",
       "image 1 was left marked when it went out of service at 4; image 2 went on alone",
       {{true, 4, false, 0, 0, true, 4}, {true, 9, false, 0, 0, true, 9}}, 0, 1, false,
       "both images hold a change cut short; the second image's, from generation 9, is later "
       "than the first image's, from generation 4"},
      {"both marked, image 1's later",
       "image 2 was left marked when it went out of service at 4; image 1 went on alone",
       {{true, 9, false, 0, 0, true, 9}, {true, 4, false, 0, 0, true, 4}}, 1, 0, false,
       "both images hold a change cut short; the first image's, from generation 9, is later "
       "than the second image's, from generation 4"},
      {"both marked at one generation",
       "both hold every change up to 7 and neither finished the next: image 1, which every "
       "change reaches first, wins",
       {{true, 7, false, 0, 0, true, 7}, {true, 7, false, 0, 0, true, 7}}, 1, 0, false,
       "both images hold a change cut short from generation 7: the first image wins"},
      {"image 1 marked with damage beyond mending, image 2 clear and behind",
       "what the repair cannot mend leaves unknown what image 1 names: the sound image wins, "
       "mended first",
       {{true, 9, true, 0, 0, true, 9}, {true, 4, false, 0, 0, false, 0}}, 0, 1, false,
       "the first image is damaged"},
      {"image 1 marked, image 2 clear but damaged at a higher generation",
       "a damaged image never wins over a sound one",
       {{true, 5, false, 0, 0, true, 5}, {true, 8, true, 0, 0, false, 0}}, 1, 0, false,
       "the second image is damaged"},
      {"image 1 marked, image 2 without a header",
       "an image without a header is a copy from before the pair had headers",
       {{true, 5, false, 0, 0, true, 5}, {false, 0, false, 99, 99, false, 0}}, 1, 0, false,
       "the second image has no header: it is a copy from before the pair had headers"},
      {"both damaged, one marked",
       "neither is copied over the other, and neither is mended",
       {{true, 5, true, 0, 0, true, 5}, {true, 5, true, 0, 0, false, 0}}, -1, -1, true,
       "both images are damaged"},
      {"neither marked",
       "a clean stop: the generations decide and nothing is mended",
       {{true, 6, false, 0, 0, false, 0}, {true, 4, false, 0, 0, false, 0}}, 1, -1, false,
       "the first image has the higher generation (6 against 4)"},
  };
  for (const marked_row& r : rows) {
    // The reason goes into the trace beside the name, so a failing row also says why its expected
    // winner is right.
    SCOPED_TRACE(std::string(r.name) + ": " + r.reason);
    image_choice c = choose_image(r.f);
    EXPECT_EQ(c.overwrite, r.overwrite);
    EXPECT_EQ(c.mend, r.mend);
    EXPECT_EQ(c.both_damaged, r.both_damaged);
    EXPECT_EQ(c.why, r.why);
  }
}

}  // namespace
