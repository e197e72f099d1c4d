// Which image is right at start-up: the header's identity and generation, damage, images from
// before the header, and files that are no image of the pair.  Each row runs the checker on two
// files, whose closing line must say what start-up then does, starts z5fs's start-up on them
// and checks every byte of both afterwards.
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block/header.h"
#include "check/check.h"
#include "coding/coding.h"
#include "inode/inode.h"
#include "main/config.h"
#include "mirror/replica.h"
#include "support/fixtures.h"
#include "support/image.h"
#include "support/mount.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr time_t t0 = 1700000000;

// The pair made by a z5fs from before the header (tests/fixtures/headerless_pair.tar.gz): both
// images alike, block 0 zero; the tree holds these files.
struct fixture_file {
  const char* path;
  std::string content;
};
std::string numbers() {
  std::string s;
  for (int i = 1; i <= 1000; i++) s += std::to_string(i) + "\n";
  return s;
}
const std::vector<fixture_file> fixture_files = {
    {"docs/readme.txt", "hello from before the header\n"},
    {"notes.txt", "line one\nline two\n"},
    {"notes-hardlink", "line one\nline two\n"},
    {"docs/seq.txt", numbers()},
};

bytes headerless_image(const temp_dir& tmp) {
  std::string out;
  EXPECT_EQ(shell("tar -xzf '" + std::string(Z5FS_SOURCE_DIR) +
                      "/tests/fixtures/headerless_pair.tar.gz' -C '" + tmp.path + "' 1.img",
                  &out),
            0)
      << out;
  bytes b = read_file_bytes(tmp.file("1.img"));
  unlink(tmp.file("1.img").c_str());
  return b;
}

bytes with_header(bytes b, const image_identity& id, uint64_t generation,
                  uint32_t version = header_version_new) {
  image_header h{version, id, generation};
  auto e = header_encode(h);
  std::copy(e.begin(), e.end(), b.begin() + header_offset);
  return b;
}

// A header whose generation someone else changed: its check value no longer matches.
// A byte of the header changed (its checksum no longer holds).
bytes garble_header(bytes b, size_t at = 33) {
  b[header_offset + at] ^= 0x01;
  return b;
}

// The root directory's inode marked free: an image whose content cannot be read.
bytes damaged(bytes b) {
  b[0] &= 0xFE;
  return b;
}

// Inode n's size made far larger than its chain: positions below the size hold no block.
bytes size_past_chain(bytes b, int n) {
  size_t at = size_t(inode_bitmap_bytes + inode_rec_bytes * n + 16);
  b[at + 2] = 0x30;
  return b;
}

// Another file of the same tree: the image as a later request left it (a byte of a data block
// changed, so that the images differ in content while both check clean).
bytes changed_content(bytes b, uint8_t x) {
  b[block_area_offset + group_bytes - 1000] = x;  // a block no file uses: free space
  return b;
}

// A byte of a file's content changed, as a stray write or bit rot leaves it: both images
// still check clean, but their trees differ.
bytes changed_file_byte(bytes b) {
  const std::string text = "hello from before the header";
  auto at = std::search(b.begin(), b.end(), text.begin(), text.end());
  EXPECT_NE(at, b.end());
  if (at != b.end()) *at = 'j';
  return b;
}

bytes text_file() {
  std::string s = "just some text\n";
  return bytes(s.begin(), s.end());
}
bytes random_binary() {
  std::mt19937 rng(138);
  bytes b(138000);
  for (uint8_t& x : b) x = uint8_t(rng());
  return b;
}
bytes elf_file() { return read_file_bytes("/bin/true"); }
bytes zeros() { return bytes(1 << 20, 0); }

struct outcome {
  bytes image[2];  // what each file holds afterwards (block 0 aside when new_header)
  bool new_header = false;  // both got one new header
  int up[2];       // whether each replica came up
  std::string says;   // in what start-up says; empty: it says nothing of the images
  std::string would;  // the checker's closing line before the start, after "A mount would: "
};

// The last line z5fs-check writes on two files.
std::string checker_closing_line(const std::string& a, const std::string& b) {
  std::string out;
  shell(shell_quoted(Z5FS_CHECK_BINARY) + " " + shell_quoted(a) + " " + shell_quoted(b), &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  size_t nl = out.rfind('\n');
  return nl == std::string::npos ? out : out.substr(nl + 1);
}

struct row {
  const char* name;
  std::function<void(bytes in[2], time_t mtime[2], outcome&)> make;
};

std::string run_start(const std::string p[2], int up[2]) {
  temp_dir conf_dir;
  std::string conf = write_config(conf_dir, p[0], p[1]);
  replica_pair pair;
  testing::internal::CaptureStderr();
  replicas_init(conf.c_str(), pair);
  std::string err = testing::internal::GetCapturedStderr();
  for (int i = 0; i < 2; i++) up[i] = pair.r[i].up();
  return err;
}

// Runs each row: the checker's closing line before the start, then the start, what it says,
// which replicas came up and what each file holds afterwards.  No image is left marked.
void run_rows(std::span<const row> rows, const image_identity& id) {
  const std::string name[2] = {"first", "second"};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir tmp;
    std::string p[2] = {tmp.file("1.img"), tmp.file("2.img")};
    bytes in[2];
    time_t m[2] = {t0, t0};
    outcome want;
    want.up[0] = want.up[1] = 1;
    r.make(in, m, want);
    for (int i = 0; i < 2; i++) {
      write_file_bytes(p[i], in[i]);
      set_mtime(p[i], m[i], 0);
    }
    EXPECT_EQ(checker_closing_line(p[0], p[1]), "A mount would: " + want.would);
    for (int i = 0; i < 2; i++) {
      EXPECT_TRUE(read_file_bytes(p[i]) == in[i]) << "the checker wrote to the " << name[i];
      EXPECT_EQ(mtime_of(p[i]).tv_sec, m[i]) << "the checker moved the " << name[i] << "'s time";
    }
    int up[2];
    std::string err = run_start(p, up);
    if (want.says.empty())
      EXPECT_EQ(err, "") << "start-up copies nothing";
    else
      EXPECT_NE(err.find(want.says), std::string::npos) << err;
    bytes got[2] = {read_file_bytes(p[0]), read_file_bytes(p[1])};
    if (want.new_header) {
      header_read_result h[2];
      for (int i = 0; i < 2; i++) {
        h[i] = header_decode(got[i].data() + header_offset, header_bytes);
        EXPECT_EQ(h[i].state, header_state::valid);
        std::fill(got[i].begin() + header_offset, got[i].begin() + header_offset + header_bytes, 0);
      }
      EXPECT_EQ(h[0].header, h[1].header);
      EXPECT_NE(h[0].header.identity, id) << "a header made before the start-up";
    }
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(up[i], want.up[i]) << name[i] << " image; " << err;
      EXPECT_TRUE(got[i] == want.image[i]) << name[i] << " image's bytes";
      if (up[i]) {
        EXPECT_FALSE(header_decode(got[i].data() + header_offset, header_bytes).header.marked)
            << "the " << name[i] << " image is left marked";
      }
      if (!want.up[i]) {
        EXPECT_EQ(mtime_of(p[i]).tv_sec, m[i]) << "a refused file keeps its time";
      }
    }
  }
}

TEST(start_up, which_image_is_right) {
  temp_dir fixture_dir;
  const bytes old = headerless_image(fixture_dir);
  ASSERT_GT(old.size(), size_t(header_offset + header_bytes));
  const image_identity id = header_new_identity(), other = header_new_identity();
  const bytes good = with_header(old, id, 40);
  const std::string name[2] = {"first", "second"};

  const row rows[] = {
      {"alike",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = in[1] = good;
         o.image[0] = o.image[1] = good;
         o.would = "copy nothing (the images are alike)";
       }},
      {"image 1 damaged, its time moved forward",
       [&](bytes in[2], time_t m[2], outcome& o) {
         in[0] = damaged(with_header(old, id, 40));
         in[1] = good;
         m[0] = t0 + 1000;
         o.image[0] = o.image[1] = good;
         o.says = "the second image is copied over the first (the first image is damaged)";
         o.would = "copy the second image over the first (the first image is damaged)";
       }},
      {"image 2 an old copy put back (newer time, lower generation)",
       [&](bytes in[2], time_t m[2], outcome& o) {
         in[0] = changed_content(good, 7);
         in[1] = with_header(old, id, 12);
         m[1] = t0 + 1000;
         o.image[0] = o.image[1] = in[0];
         o.says = "the first image is copied over the second (the first image has the higher "
                  "generation (40 against 12))";
         o.would = "copy the first image over the second (the first image has the higher "
                   "generation (40 against 12))";
       }},
      {"one generation, a file's bytes differ in image 1",
       [&](bytes in[2], time_t m[2], outcome& o) {
         in[0] = with_header(changed_file_byte(old), id, 40);
         in[1] = good;
         m[0] = t0 + 1000;
         o.image[0] = in[0];
         o.image[1] = in[1];
         o.says = "The images differ (both have generation 40 and their trees differ: z5fs "
                  "cannot tell which is right): neither is copied over the other; what differs "
                  "answers input/output errors until one image's copy is taken with z5fs-check "
                  "--take 1|2 ";
         o.would = "copy neither image over the other (both have generation 40 and their trees "
                   "differ: z5fs cannot tell which is right): what differs (1 path) answers "
                   "input/output errors until z5fs-check --take chooses";
       }},
      {"image 1 an old copy put back",
       [&](bytes in[2], time_t m[2], outcome& o) {
         in[0] = with_header(old, id, 3);
         in[1] = changed_content(good, 9);
         m[0] = t0 + 1000;
         o.image[0] = o.image[1] = in[1];
         o.says = "the second image is copied over the first (the second image has the higher "
                  "generation (40 against 3))";
         o.would = "copy the second image over the first (the second image has the higher "
                   "generation (40 against 3))";
       }},
      {"image 2 of another filesystem",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = good;
         in[1] = with_header(changed_content(old, 5), other, 99);
         o.image[0] = in[0];
         o.image[1] = in[1];
         o.up[1] = 0;
         o.says = "(the second image) belongs to another z5fs filesystem: it is left as it is";
         o.would = "run on the first image alone (the second image belongs to another z5fs "
                   "filesystem: it is left as it is)";
       }},
      {"image 2 without a header (a restore from before headers)",
       [&](bytes in[2], time_t m[2], outcome& o) {
         in[0] = changed_content(good, 3);
         in[1] = old;
         m[1] = t0 + 1000;
         o.image[0] = o.image[1] = in[0];
         o.says = "the first image is copied over the second (the second image has no header";
         o.would = "copy the first image over the second (the second image has no header: it is "
                   "a copy from before the pair had headers)";
       }},
      {"image 1 without a header, image 2 damaged",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = old;
         in[1] = damaged(good);
         o.image[0] = o.image[1] = old;
         o.new_header = true;
         o.says = "the first image is copied over the second (the second image is damaged)";
         o.would = "copy the first image over the second (the second image is damaged)";
       }},
      {"image 1 of a newer format version",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = with_header(old, id, 50, header_version_large + 1);
         in[1] = good;
         o.image[0] = in[0];
         o.image[1] = in[1];
         o.up[0] = 0;
         o.says = "(the first image) has format version " + std::to_string(header_version_large + 1) +
                  ", newer than this z5fs reads (up to " + std::to_string(header_version_large) +
                  "): it is left as it is; use a newer z5fs";
         o.would = "run on the second image alone (the first image has format version " +
                   std::to_string(header_version_large + 1) + ", newer than this z5fs reads (up to " +
                   std::to_string(header_version_large) + "): it is left as it is)";
       }},
      {"image 2 a copy cut before its end",
       [&](bytes in[2], time_t m[2], outcome& o) {
         in[0] = good;
         // What a copy of image 1 cut short leaves: its bytes up to the cut, block 0 not yet.
         in[1] = bytes(good.begin(), good.begin() + 100000);
         std::fill(in[1].begin() + header_offset, in[1].begin() + header_offset + header_bytes, 0);
         m[1] = t0 + 1000;
         o.image[0] = o.image[1] = good;
         o.says = "the first image is copied over the second (the second image is damaged)";
         o.would = "copy the first image over the second (the second image is damaged)";
       }},
      {"image 2's header garbled",
       [&](bytes in[2], time_t m[2], outcome& o) {
         in[0] = good;
         in[1] = garble_header(with_header(changed_content(old, 4), id, 41));
         m[1] = t0 + 1000;
         o.image[0] = o.image[1] = good;
         o.says = "the first image is copied over the second (the second image is damaged)";
         o.would = "copy the first image over the second (the second image is damaged)";
       }},
      {"image 2 empty: a new image",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = good;
         in[1] = {};
         o.image[0] = o.image[1] = good;
         o.says = " is empty: making it an image, filled from image file ";
         o.would = "fill the second image from the first (the second file is empty)";
       }},
      {"both headers garbled over one tree",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = garble_header(good, 33);
         in[1] = garble_header(good, 17);
         o.image[0] = o.image[1] = old;
         o.new_header = true;
         o.says = "The headers of both images are garbled, and the trees they hold are sound and "
                  "alike: both get a new header (a new identity, generation 0)";
         o.would = "write one new header into both images, and copy nothing (both headers are "
                   "garbled, over sound trees alike but for block 0)";
       }},
      {"image 2 new, image 1's header garbled",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = garble_header(good, 20);
         in[1] = bytes();
         o.image[0] = o.image[1] = old;
         o.new_header = true;
         o.says = "(the first image) is garbled, and the tree it holds is sound: it gets a new "
                  "header";
         o.would = "write a new header into the first image (it is garbled, over a sound tree), "
                   "then fill the second image from it";
       }},
      {"both damaged",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = size_past_chain(good, 1);
         in[1] = size_past_chain(changed_content(good, 1), 2);
         o.image[0] = in[0];
         o.image[1] = in[1];
         o.says = "both are damaged: neither is copied over the other";
         o.would = "copy neither image over the other (both images are damaged): each request is "
                   "answered by the first image, and by the second where the first fails";
       }},
  };
  run_rows(rows, id);
}

// A header whose mark says that a change from generation g was cut short in the image.
bytes with_mark(bytes b, const image_identity& id, uint64_t g) {
  image_header h{header_version_new, id, g, true, g};
  auto e = header_encode(h);
  std::copy(e.begin(), e.end(), b.begin() + header_offset);
  return b;
}

// A block in use that nothing names (block 4090, free in the fixture), as a change cut short
// after it took the block leaves it.
bytes with_leaked_block(bytes b) {
  constexpr uint32_t position = 4090 + 1;
  b[size_t(block_area_offset) + position / 8] |= uint8_t(1u << (position % 8));
  return b;
}

// The root's link count one too many, as a mkdir cut short before naming its directory.
bytes with_root_count_off(bytes b) {
  b[inode_bitmap_bytes + 4]++;
  return b;
}

// The root's size three bytes past its last entry, as an unlink or a rename cut after the
// root's save and before the records leaves it (the size not yet lowered).
bytes with_root_size_high(bytes b) {
  const size_t at = inode_bitmap_bytes + 16;  // inode 0's size
  uint32_t size = load_le32(b.data() + at);
  EXPECT_LE(size % block_bytes, block_bytes - 3u) << "the bytes past it lie in its last block";
  store_le32(b.data() + at, size + 3);
  return b;
}

// After an unclean stop: an image whose header is marked lost only an unacknowledged change
// beside a clear image at its generation or above, and holds every acknowledged change beside
// one below it; the winner is mended in place (the checker's repair) before it is copied, and
// every mark is cleared.  The checker's closing line says each.
TEST(start_up, a_change_cut_short_is_mended_never_settled_by_a_stale_image) {
  temp_dir fixture_dir;
  const bytes old = headerless_image(fixture_dir);
  const image_identity id = header_new_identity();
  const bytes good = with_header(old, id, 40);
  const row rows[] = {
      {"image 1 marked at 40 with a leaked block, image 2 clear at 40",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = with_mark(with_leaked_block(changed_content(old, 7)), id, 40);
         in[1] = good;
         o.image[0] = o.image[1] = good;
         std::string why =
             "the first image holds a change cut short from generation 40, and the second, at "
             "generation 40, holds every change the first completed: the change cut short was "
             "never acknowledged)";
         o.says = "the second image is copied over the first (" + why;
         o.would = "mend the second image in place, then copy it over the first (" + why;
       }},
      {"image 2 marked at 40, image 1 clear at 41",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = with_header(changed_content(old, 7), id, 41);
         in[1] = with_mark(with_leaked_block(old), id, 40);
         o.image[0] = o.image[1] = in[0];
         std::string why =
             "the second image holds a change cut short from generation 40, and the first, at "
             "generation 41, holds every change the second completed: the change cut short was "
             "never acknowledged)";
         o.says = "the first image is copied over the second (" + why;
         o.would = "mend the first image in place, then copy it over the second (" + why;
       }},
      {"image 1 marked at 45 with its root's count off and a leaked block, image 2 clear at 12",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = with_mark(with_leaked_block(with_root_count_off(changed_content(old, 7))), id,
                           45);
         in[1] = with_header(old, id, 12);
         o.image[0] = o.image[1] = with_header(changed_content(old, 7), id, 45);
         std::string why =
             "the first image holds a change cut short from generation 45, and the second, at "
             "generation 12, is behind it (it was out of service): the first holds every "
             "acknowledged change)";
         o.says = "the first image is copied over the second (" + why;
         o.would = "mend the first image in place (its change from generation 45 was cut "
                   "short), then copy it over the second (" + why;
       }},
      {"image 1 marked at 45 with its root's size a save did not lower, image 2 clear at 12",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = with_mark(with_root_size_high(changed_content(old, 7)), id, 45);
         in[1] = with_header(old, id, 12);
         o.image[0] = o.image[1] = with_header(changed_content(old, 7), id, 45);
         std::string why =
             "the first image holds a change cut short from generation 45, and the second, at "
             "generation 12, is behind it (it was out of service): the first holds every "
             "acknowledged change)";
         o.says = "the first image is copied over the second (" + why;
         o.would = "mend the first image in place (its change from generation 45 was cut "
                   "short), then copy it over the second (" + why;
       }},
      // Without the mark the same size is damage: the image loses.
      {"image 1 at 45, not marked, with its root's size past its last entry, image 2 at 12",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = with_header(with_root_size_high(changed_content(old, 7)), id, 45);
         in[1] = with_header(old, id, 12);
         o.image[0] = o.image[1] = in[1];
         o.says = "the second image is copied over the first (the first image is damaged)";
         o.would = "copy the second image over the first (the first image is damaged)";
       }},
      {"both marked, image 2's later",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = with_mark(with_leaked_block(old), id, 30);
         in[1] = with_mark(with_leaked_block(changed_content(old, 9)), id, 44);
         o.image[0] = o.image[1] = with_header(changed_content(old, 9), id, 44);
         o.says = "(the second image) holds a change cut short (from generation 44): mended in "
                  "place: ";
         o.would = "mend the second image in place (its change from generation 44 was cut "
                   "short), then copy it over the first (both images hold a change cut short; "
                   "the second image's, from generation 44, is later than the first image's, "
                   "from generation 30)";
       }},
      {"image 1 marked, image 2 not an image",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = with_mark(with_leaked_block(old), id, 40);
         in[1] = text_file();
         o.image[0] = good;
         o.image[1] = in[1];
         o.up[1] = 0;
         o.says = "(the first image) holds a change cut short (from generation 40): mended in "
                  "place: ";
         o.would = "mend the first image in place (its change from generation 40 was cut short), "
                   "then run on the first image alone (the second image is not a z5fs image: it "
                   "is left as it is)";
       }},
      {"image 1 marked, image 2 empty",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = with_mark(with_leaked_block(old), id, 40);
         in[1] = {};
         o.image[0] = o.image[1] = good;
         o.says = "(the first image) holds a change cut short (from generation 40): mended in "
                  "place: ";
         o.would = "mend the first image in place (its change from generation 40 was cut short), "
                   "then fill the second image from the first (the second file is empty)";
       }},
      {"alike, both marked",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = in[1] = with_mark(with_leaked_block(old), id, 40);
         o.image[0] = o.image[1] = good;
         o.says = "(the second image) holds a change cut short (from generation 40): mended in "
                  "place: ";
         o.would = "mend both images in place alike (both hold one change cut short, from "
                   "generation 40), and copy nothing (the images are alike)";
       }},
      {"image 1 marked with damage the repair does not mend, image 2 clear at 12",
       [&](bytes in[2], time_t[2], outcome& o) {
         in[0] = with_mark(damaged(old), id, 45);
         in[1] = with_header(old, id, 12);
         o.image[0] = o.image[1] = in[1];
         o.says = "the second image is copied over the first (the first image is damaged)";
         o.would = "mend the second image in place, then copy it over the first (the first image "
                   "is damaged)";
       }},
  };
  run_rows(rows, id);
}

// A file that is no image of the pair, named as either image: refused, left byte for byte and
// time for time as it was; z5fs runs on the other image alone, or exits 1 when there is none.
TEST(start_up, files_that_are_no_image_are_never_written) {
  temp_dir fixture_dir;
  const bytes good = with_header(headerless_image(fixture_dir), header_new_identity(), 8);
  const struct {
    const char* name;
    bytes content;
  } files[] = {
      {"a text file", text_file()},
      {"a binary of 138 KB", random_binary()},
      {"a program (ELF)", elf_file()},
      {"a file of zeros", zeros()},
  };
  for (const auto& f : files) {
    for (int junk = 0; junk < 2; junk++) {
      SCOPED_TRACE(std::string(f.name) + " as image " + std::to_string(junk + 1));
      ASSERT_FALSE(f.content.empty());
      temp_dir tmp;
      std::string p[2] = {tmp.file("1.img"), tmp.file("2.img")};
      write_file_bytes(p[junk], f.content);
      write_file_bytes(p[1 - junk], good);
      for (const std::string& x : p) set_mtime(x, t0, 0);
      int up[2];
      std::string err = run_start(p, up);
      EXPECT_NE(err.find("Image file " + p[junk] + " (the " + (junk ? "second" : "first") +
                         " image) is not a z5fs image: it is left as it is"),
                std::string::npos)
          << err;
      EXPECT_EQ(up[junk], 0);
      EXPECT_EQ(up[1 - junk], 1);
      EXPECT_TRUE(read_file_bytes(p[junk]) == f.content);
      EXPECT_EQ(mtime_of(p[junk]).tv_sec, t0);
      EXPECT_TRUE(read_file_bytes(p[1 - junk]) == good);
    }
    // Both files no image: nothing to mount.
    temp_dir tmp;
    std::string p[2] = {tmp.file("1.img"), tmp.file("2.img")};
    for (const std::string& x : p) write_file_bytes(x, f.content);
    std::string conf = write_config(tmp, p[0], p[1]);
    run_result r = run_z5fs({"z5fs", conf, tmp.file("mnt"), "-f"}, tmp.file("mnt"));
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string& x : p) EXPECT_TRUE(read_file_bytes(x) == f.content);
  }
}

// The pair a z5fs from before the header made: it mounts with every file as it was, and both
// images get one header (one identity, generation 0 before any change) and nothing else.
TEST(start_up, headerless_pair_gets_its_header_and_keeps_its_files) {
  temp_dir tmp;
  std::string out;
  ASSERT_EQ(shell("tar -xzf '" + std::string(Z5FS_SOURCE_DIR) +
                      "/tests/fixtures/headerless_pair.tar.gz' -C '" + tmp.path + "'",
                  &out),
            0)
      << out;
  z5_mount m(tmp);
  const bytes before = read_file_bytes(m.image1);
  ASSERT_TRUE(before == read_file_bytes(m.image2));
  ASSERT_EQ(header_decode(before.data() + header_offset, header_bytes).state,
            header_state::absent);
  m.options = {"-o", "ro"};
  ASSERT_TRUE(m.start());
  for (const fixture_file& f : fixture_files) {
    std::ifstream in(m.path(f.path), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, f.content) << f.path;
  }
  char target[64] = {};
  EXPECT_EQ(readlink(m.path("link").c_str(), target, sizeof target - 1), 15);
  EXPECT_STREQ(target, "docs/readme.txt");
  EXPECT_EQ(m.unmount(), 0);
  const bytes after[2] = {read_file_bytes(m.image1), read_file_bytes(m.image2)};
  header_read_result h[2];
  for (int i = 0; i < 2; i++) {
    h[i] = header_decode(after[i].data() + header_offset, header_bytes);
    EXPECT_EQ(h[i].state, header_state::valid);
    EXPECT_EQ(h[i].header.version, header_version_new);
  }
  EXPECT_EQ(h[0].header.identity, h[1].header.identity);
  // Outside block 0, only access times that the reads set may differ from before.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(after[i].size(), before.size());
    EXPECT_TRUE(std::equal(after[i].begin() + inode_table_bytes, after[i].begin() + header_offset,
                           before.begin() + inode_table_bytes));
    EXPECT_TRUE(std::equal(after[i].begin() + header_offset + header_bytes, after[i].end(),
                           before.begin() + header_offset + header_bytes));
  }
  EXPECT_TRUE(after[0] == after[1]);
  EXPECT_TRUE(checks_clean(m.image1)) << check_text(m.image1);
}

}  // namespace

namespace {

// The checker shows what block 0 holds, and a garbled header is damage.
TEST(checker, shows_the_header_and_reports_a_garbled_one) {
  temp_dir tmp;
  const bytes old = headerless_image(tmp);
  image_identity id = header_new_identity();
  bytes garbled = with_header(old, id, 40);
  garbled[header_offset + 33] ^= 0x01;  // the generation changed by someone else
  const struct {
    const char* name;
    bytes image;
    std::string header;
    bool damaged;
  } rows[] = {
      {"with a header", with_header(old, id, 40),
       "version 1, identity " + identity_text(id) + ", generation 40", false},
      {"from before the header", old, "none (an image from before the header)", false},
      {"garbled", garbled, "garbled", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    write_file_bytes(tmp.file("x.img"), r.image);
    check_report c = check_image(tmp.file("x.img"));
    EXPECT_EQ(c.header, r.header);
    EXPECT_NE(check_summary(c).find("header " + r.header), std::string::npos)
        << check_summary(c);
    EXPECT_EQ(check_damaged(c), r.damaged);
    EXPECT_EQ(c.status, r.damaged ? check_inconsistent : check_clean);
    if (r.damaged) {
      EXPECT_EQ(c.problems, std::vector<std::string>{
                                "block 0 holds no valid image header: it is garbled"});
    }
  }
}

}  // namespace

namespace {

uint64_t generation_in(const std::string& image) {
  return header_decode(read_file_bytes(image).data() + header_offset, header_bytes)
      .header.generation;
}

// Every change request raises both images' generations alike, and so does a read that sets an
// access time; a read that changes nothing raises nothing.
TEST(generation, changes_and_access_times_raise_both_images_alike) {
  temp_dir tmp;
  z5_mount m(tmp);
  ASSERT_TRUE(m.start());
  for (int n = 0; n < 5; n++)
    ASSERT_EQ(shell("printf x >> '" + m.path("f") + "'"), 0);
  // An access time long past, so that the read below sets a new one.
  ASSERT_EQ(shell("touch -a -d @1000000000 '" + m.path("f") + "'"), 0);
  EXPECT_EQ(m.unmount(), 0);
  uint64_t after_writes = generation_in(m.image1);
  EXPECT_GE(after_writes, 6u);
  EXPECT_EQ(generation_in(m.image2), after_writes);

  ASSERT_TRUE(m.start());
  std::string out;
  ASSERT_EQ(shell("cat '" + m.path("f") + "'", &out), 0);
  EXPECT_EQ(out, "xxxxx");
  EXPECT_EQ(m.unmount(), 0);
  uint64_t after_read = generation_in(m.image1);
  EXPECT_GT(after_read, after_writes) << "the read set the access time";
  EXPECT_EQ(generation_in(m.image2), after_read);
  EXPECT_TRUE(read_file_bytes(m.image1) == read_file_bytes(m.image2));

  // A second read in the same second sets the time it already holds: nothing changes.
  ASSERT_TRUE(m.start());
  for (int n = 0; n < 3; n++) shell("cat '" + m.path("f") + "' >/dev/null");
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_LE(generation_in(m.image1), after_read + 1);
  EXPECT_EQ(generation_in(m.image2), generation_in(m.image1));
}

}  // namespace

namespace {

// The daemon itself does what the checker's closing line said, and says so in its own words.
TEST(start_up, a_mount_does_what_the_checker_said) {
  temp_dir fixture_dir;
  const bytes old = headerless_image(fixture_dir);
  const image_identity id = header_new_identity();
  const bytes good = with_header(old, id, 40);
  const struct {
    const char* name;
    bytes image[2];
    std::string would;  // the checker's closing line, after "A mount would: "
    std::string says;   // what the daemon says of it
  } rows[] = {
      {"image 1 damaged",
       {damaged(with_header(old, id, 40)), good},
       "copy the second image over the first (the first image is damaged)",
       "The images differ: the second image is copied over the first (the first image is "
       "damaged)\n"},
      {"image 2 with a lower generation",
       {changed_content(good, 7), with_header(old, id, 12)},
       "copy the first image over the second (the first image has the higher generation (40 "
       "against 12))",
       "The images differ: the first image is copied over the second (the first image has the "
       "higher generation (40 against 12))\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir tmp;
    z5_mount m(tmp);
    write_file_bytes(m.image1, r.image[0]);
    write_file_bytes(m.image2, r.image[1]);
    EXPECT_EQ(checker_closing_line(m.image1, m.image2), "A mount would: " + r.would);
    ASSERT_TRUE(m.start());
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_NE(m.log().find(r.says), std::string::npos) << m.log();
    EXPECT_TRUE(read_file_bytes(m.image1) == read_file_bytes(m.image2));
    EXPECT_EQ(checker_closing_line(m.image1, m.image2),
              "A mount would: copy nothing (the images are alike)");
  }
}

// The checker's free space in bytes is what df shows on a mount of the same image: the image's
// free blocks and the groups it can still grow by.
TEST(checker, free_bytes_are_what_df_shows) {
  temp_dir tmp;
  z5_mount m(tmp);
  ASSERT_TRUE(m.start());
  const std::string d = shell_quoted(m.path("d"));
  ASSERT_EQ(shell("mkdir " + d + " && dd if=/dev/urandom of=" + d + "/big bs=64K count=50 "
                  "status=none && for n in 1 2 3 4 5; do echo $n > " + d + "/f$n; done && rm " +
                  d + "/f3"),
            0);
  EXPECT_EQ(m.unmount(), 0);
  check_report r = check_image(m.image1);
  ASSERT_EQ(r.status, check_clean) << check_text(m.image1);
  EXPECT_GT(r.length, uint64_t(2) * group_bytes) << "the big file reaches a second group";
  EXPECT_NE(check_summary(r).find(" free (" + std::to_string(r.bytes_available) +
                                  " bytes available, as df shows it)"),
            std::string::npos)
      << check_summary(r);
  // More than the groups the file holds: the image grows as it fills.
  EXPECT_GT(r.bytes_available, r.blocks_free * block_bytes);

  ASSERT_TRUE(m.start());
  std::string out;
  EXPECT_EQ(shell("df -B1 --output=avail " + shell_quoted(m.mount_point), &out), 0) << out;
  EXPECT_EQ(m.unmount(), 0);
  size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_EQ(std::stoull(out.substr(nl + 1)), r.bytes_available) << out;
}

}  // namespace
