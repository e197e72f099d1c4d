// The record of which names' pages the kernel may keep across opens.
#include "mirror/kept_pages.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

// kept_open both answers and records: it returns whether pages kept from an earlier open still
// hold, and notes this open for the next one. The steps in before therefore set up the record, and
// the one checked open afterwards reads the verdict.
TEST(kept_pages, an_open_keeps_only_what_no_unseen_change_touched) {
  // Each case runs on names of its own (the record is process-wide): steps before the open
  // whose answer is looked at.
  struct sequence {
    const char* name;
    std::function<void(const std::string& p, const std::string& q)> before;
    // -1 stands for an inode that is not known. It never matches, not even a recorded -1, so that
    // case expects false.
    int32_t ino_at_open;
    bool keep;
  };
  const sequence cases[] = {
      {"opened twice, nothing changed", [](auto& p, auto&) { kept_open(p, 3); }, 3, true},
      {"never opened before", [](auto&, auto&) {}, 3, false},
      {"written through the name", [](auto& p, auto&) { kept_open(p, 3); kept_changed(p, 3, true); },
       3, true},
      {"created, then written through the name",
       [](auto& p, auto&) { kept_created(p, 3); kept_changed(p, 3, true); }, 3, true},
      {"a failed write through the name",
       [](auto& p, auto&) { kept_open(p, 3); kept_changed(p, 3, false); }, 3, false},
      {"written through another name of the inode",
       [](auto& p, auto& q) { kept_open(p, 3); kept_open(q, 3); kept_changed(q, 3, true); }, 3,
       false},
      {"another inode written", [](auto& p, auto& q) { kept_open(p, 3); kept_changed(q, 4, true); },
       3, true},
      {"write of an unknown inode", [](auto& p, auto& q) { kept_open(p, 3); kept_changed(q, -1, true); },
       3, false},
      {"the name leads to another inode now", [](auto& p, auto&) { kept_open(p, 3); }, 4, false},
      {"the inode is not known", [](auto& p, auto&) { kept_open(p, -1); }, -1, false},
      {"images changed", [](auto& p, auto&) { kept_open(p, 3); kept_images_changed(); }, 3, false},
      {"opened again after the images changed",
       [](auto& p, auto&) { kept_images_changed(); kept_open(p, 3); }, 3, true},
      {"the name forgotten", [](auto& p, auto&) { kept_open(p, 3); kept_forget(p); }, 3, false},
  };
  int i = 0;
  for (const sequence& c : cases) {
    SCOPED_TRACE(c.name);
    // The index keeps cases apart: the first uses /case0/p and /case0/q, so no case finds a name
    // an earlier one recorded.
    std::string p = "/case" + std::to_string(i) + "/p", q = "/case" + std::to_string(i) + "/q";
    i++;
    c.before(p, q);
    EXPECT_EQ(kept_open(p, c.ino_at_open), c.keep);
  }
}

TEST(kept_pages, forgetting_a_folder_forgets_the_names_below_it_only) {
  // /dx/a and /d.x begin with the characters "/d" but do not lie below it, so a bare prefix
  // comparison would wrongly forget them.
  for (const char* p : {"/d", "/d/a", "/d/e/b", "/dx/a", "/d.x"}) kept_open(p, 7);
  kept_forget("/d");
  // Each check records its name again, so a second identical check here would return true.
  EXPECT_FALSE(kept_open("/d", 7));
  EXPECT_FALSE(kept_open("/d/a", 7));
  EXPECT_FALSE(kept_open("/d/e/b", 7));
  EXPECT_TRUE(kept_open("/dx/a", 7));
  EXPECT_TRUE(kept_open("/d.x", 7));
  // The root already ends in a slash; appending another to find the names below it would match
  // none.
  kept_forget("/");
  EXPECT_FALSE(kept_open("/dx/a", 7));
}

}  // namespace
