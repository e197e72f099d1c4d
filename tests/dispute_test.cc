// The disputed set as pure functions: what each kind of request on a disputed path may do, and
// what ends a dispute.
#include "mirror/dispute.h"

#include <map>

#include <gtest/gtest.h>

namespace {

// Builds sets of disputed files by hand and checks what dispute_judge lets a request do and what
// dispute_prune drops. This helper makes one entry from its inode number in each image, -1
// standing for an image that lacks it, and by default no image is known good and no ranges are
// given. The first test only reads its set, while the second prunes its sets in place and depends
// on the order of its steps.
disputed_file file(int32_t a, int32_t b, difference_kind kind, int good = -1,
                   std::vector<byte_range> ranges = {}) {
  disputed_file f;
  f.inode[0] = a;
  f.inode[1] = b;
  // One path serves every entry, because both functions under test are given inode numbers and no
  // path.
  f.path = "/x";
  f.kind = kind;
  f.good = good;
  f.ranges = std::move(ranges);
  return f;
}

// The first field refuses the request; the second is the image that must serve it, or -1 when
// either may.
constexpr dispute_answer go{false, -1};
constexpr dispute_answer eio{true, -1};
constexpr dispute_answer from1{false, 0};
constexpr dispute_answer from2{false, 1};

TEST(dispute, every_kind_against_every_request) {
  using k = request_kind;
  // A range is its start, its end (not included) and the good image or -1. So a read of 512 bytes
  // at 0 passes beside the range from 512 to 1024, and a write of 3072 at 1024 stops just short of
  // 4096. A read touching both ranges is refused, as one of them has no good image.
  const dispute_set set{{
      file(5, 5, difference_kind::content, -1, {{512, 1024, -1}, {4096, 4200, 1}}),
      file(6, 6, difference_kind::whole),
      file(7, -1, difference_kind::name),
      file(8, 8, difference_kind::listing),
      file(9, 9, difference_kind::whole, 0),
      file(10, 10, difference_kind::listing, 1),
  }};
  struct row {
    const char* name;
    // The inode in each image, matched image by image: -1 and 5 still finds entry 5 through image
    // 2, but -1 and 7 misses the entry whose 7 belongs to image 1.
    int32_t ino[2];
    // Kind, offset and length; kinds that concern no bytes leave the last two out.
    request_about what;
    dispute_answer want;
  } rows[] = {
      {"a path no dispute names", {3, 3}, {k::write, 0, 10}, go},
      {"content: a read before the range", {5, 5}, {k::read, 0, 512}, go},
      {"content: a read into the range", {5, 5}, {k::read, 1000, 100}, eio},
      {"content: a read of the known-good range", {5, 5}, {k::read, 4096, 50}, from2},
      {"content: a read over both ranges", {5, 5}, {k::read, 0, 8192}, eio},
      {"content: a read past the ranges", {5, 5}, {k::read, 4200, 1000}, go},
      {"content: a write into the range", {5, 5}, {k::write, 1023, 1}, eio},
      {"content: a write into the known-good range", {5, 5}, {k::write, 4096, 1}, eio},
      {"content: a write elsewhere", {5, 5}, {k::write, 1024, 3072}, go},
      {"content: its attributes", {5, 5}, {k::attrs}, go},
      {"content: a truncation", {5, 5}, {k::truncate}, go},
      {"content: its unlink", {5, 5}, {k::remove}, go},
      {"content: its lookup", {5, 5}, {k::look}, go},
      {"content: named by image 2 alone", {-1, 5}, {k::read, 600, 1}, eio},
      {"whole: its lookup", {6, 6}, {k::look}, eio},
      {"whole: a read", {6, 6}, {k::read, 0, 1}, eio},
      {"whole: its attributes", {6, 6}, {k::attrs}, eio},
      {"whole: its unlink", {6, 6}, {k::remove}, go},
      {"name: its lookup", {7, -1}, {k::look}, eio},
      {"name: its unlink", {7, -1}, {k::remove}, eio},
      {"name: a new name there", {7, -1}, {k::create}, eio},
      {"name: image 2's inode 7 is another file", {-1, 7}, {k::look}, go},
      {"listing: its listing", {8, 8}, {k::list}, eio},
      {"listing: its removal", {8, 8}, {k::remove_dir}, eio},
      {"listing: a rename over it", {8, 8}, {k::remove}, eio},
      {"listing: its lookup", {8, 8}, {k::look}, go},
      {"listing: its attributes", {8, 8}, {k::attrs}, go},
      {"whole, image 1 good: a read", {9, 9}, {k::read, 0, 10}, from1},
      {"whole, image 1 good: its lookup", {9, 9}, {k::look}, from1},
      {"whole, image 1 good: a write", {9, 9}, {k::write, 0, 10}, eio},
      {"listing, image 2 good: its listing", {10, 10}, {k::list}, from2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(dispute_judge(set, r.ino, r.what), r.want);
  }
}

// An inode no longer in use in an image ends its dispute (an unlink, a rename over it); a
// smaller size ends the ranges at or past it and cuts the one it falls in; images out of
// service are not asked.
TEST(dispute, prune_ends_what_went_away) {
  dispute_set s{{
      file(5, 5, difference_kind::content, -1, {{0, 512, -1}, {1024, 1536, -1}, {4096, 4608, 1}}),
      file(6, 6, difference_kind::whole),
      file(7, -1, difference_kind::name),
      file(8, 8, difference_kind::content, -1, {{4096, 4608, -1}}),
  }};
  // Inode 6 is missing from image 1 alone, which is enough to end its dispute. Inode 8 is 100
  // bytes long, so its only range, from 4096, goes and the entry with it.
  std::map<int32_t, uint32_t> size[2] = {{{5, 1200}, {7, 10}, {8, 100}}, {{5, 1200}, {6, 3}, {8, 100}}};
  // Captures the maps by reference, so an inode erased further down is gone for the next prune.
  auto size_of = [&](int i, int32_t n) -> std::optional<uint32_t> {
    auto it = size[i].find(n);
    if (it == size[i].end()) return std::nullopt;
    return it->second;
  };
  bool in[2] = {true, true};
  dispute_prune(s, in, size_of);
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files[0].inode[0], 5);
  // At size 1200 the range from 1024 to 1536 is cut to end at 1200, and the one from 4096 is
  // dropped.
  EXPECT_EQ(s.files[0].ranges, (std::vector<byte_range>{{0, 512, -1}, {1024, 1200, -1}}));
  EXPECT_EQ(s.files[1].inode[0], 7) << "a name image 2 does not hold: image 2 is not asked";

  // Image 1 out of service: only image 2 is asked, and it lacks inode 7's name anyway.
  dispute_set t{{file(6, 6, difference_kind::whole), file(7, -1, difference_kind::name)}};
  bool only2[2] = {false, true};
  dispute_prune(t, only2, size_of);
  // Image 1 has no inode 6 either, but being out of service it does not count, so the entry stays
  // until image 2 loses the inode.
  ASSERT_EQ(t.files.size(), 2u);
  size[1].erase(6);
  dispute_prune(t, only2, size_of);
  ASSERT_EQ(t.files.size(), 1u);
  EXPECT_EQ(t.files[0].inode[0], 7);
}

}  // namespace
