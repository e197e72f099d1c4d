// Comparison and repair of the two image files (fix, test, the in-service state) and the
// answers of the two dispatch patterns, on the process-wide replica pair without FUSE.
#include "mirror/mirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mirror/dispatch.h"
#include "mirror/replica.h"
#include "support/fixtures.h"
#include "support/image.h"
#include "support/mount.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint64_t fresh_length = block_area_offset + group_bytes;  // a new image: one group
constexpr time_t t0 = 1700000000;


// Gives e the state of an entry that was never brought up.
void reset(replica_entry& e) {
  e.blocks.reset();
  e.inodes.reset();
  if (e.fd >= 0) close(e.fd);
  e.fd = -1;
  e.up = e.fresh = e.in_service = false;
  e.seen_ctime = {};
}

// Which replica of the pair an operation was called with.
int which(const replica& r) { return r.inodes == replicas().r[0].inodes.get() ? 0 : 1; }

// ---- fix ----------------------------------------------------------------------------------

struct fix_case {
  size_t source, destination;  // lengths before the copy
};

TEST(fix, copies_every_length_exactly) {
  const fix_case cases[] = {
      {0, 0},        {0, 5000},         {1, 0},      {4095, 9000}, {4096, 4096},
      {4097, 1},     {3 * 4096 + 123, 0}, {fresh_length, 3 * fresh_length},
      {(1 << 20) * 3 + 77, 10},
  };
  temp_dir tmp;
  for (const fix_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "source " << c.source << ", destination " << c.destination);
    bytes src = pattern(c.source, 1), dst = pattern(c.destination, 2);
    write_file_bytes(tmp.file("src"), src);
    write_file_bytes(tmp.file("dst"), dst);
    scoped_fd s(tmp.file("src")), d(tmp.file("dst"));
    lseek(s.fd, 17, SEEK_SET);  // positions left anywhere by an earlier user
    lseek(d.fd, 99, SEEK_SET);
    EXPECT_EQ(fix(d.fd, s.fd), 1);
    EXPECT_EQ(read_file_bytes(tmp.file("dst")), src);
    EXPECT_EQ(read_file_bytes(tmp.file("src")), src);
  }
}

TEST(fix, copies_from_a_source_the_kernel_cannot_copy_from) {
  // A pipe: copy_file_range refuses it, the buffered copy carries the bytes.
  temp_dir tmp;
  bytes src = pattern(50000, 3);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < src.size()) {
      ssize_t n = write(p[1], src.data() + off, src.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    close(p[1]);
  });
  write_file_bytes(tmp.file("dst"), pattern(70000, 4));
  scoped_fd d(tmp.file("dst"));
  EXPECT_EQ(fix(d.fd, p[0]), 1);
  writer.join();
  close(p[0]);
  EXPECT_EQ(read_file_bytes(tmp.file("dst")), src);
}

TEST(fix, destination_that_cannot_be_truncated_is_left_alone) {
  temp_dir tmp;
  bytes before = pattern(6000, 5);
  write_file_bytes(tmp.file("dst"), before);
  write_file_bytes(tmp.file("src"), pattern(100, 6));
  int d = open(tmp.file("dst").c_str(), O_RDONLY);
  scoped_fd s(tmp.file("src"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(fix(d, s.fd), 0);
  std::string err = testing::internal::GetCapturedStderr();
  close(d);
  EXPECT_EQ(err.rfind("[fix] ftruncate: ", 0), 0u) << err;
  EXPECT_EQ(read_file_bytes(tmp.file("dst")), before);
}

// ---- the pair ---------------------------------------------------------------------------------

// Two fresh images brought up into the process-wide pair.  Each carries a marker in a block
// that no operation here hands out, so that a test can tell whose content an image holds.
struct pair_test : ::testing::Test {
  temp_dir tmp;
  std::string path[2] = {tmp.file("1.img"), tmp.file("2.img")};
  static constexpr uint64_t marker_at = block_area_offset + block_bytes + 4000 * block_bytes;
  const bytes marker[2] = {bytes(block_bytes, 0xA1), bytes(block_bytes, 0xB2)};

  void SetUp() override { fresh_pair(); }
  // Brings the pair up again on two fresh images, for each row of a table.
  void fresh_pair() {
    for (int i = 0; i < 2; i++) {
      reset(replicas().r[i]);
      unlink(path[i].c_str());
      ASSERT_EQ(replica_open(path[i].c_str(), replicas().r[i]), 1);
      write_at(path[i], marker_at, marker[i]);
      set_mtime(path[i], t0, 0);
    }
  }
  void TearDown() override {
    for (replica_entry& e : replicas().r) reset(e);
  }

  // Whose marker image i holds: 0, 1, or -1 for neither.
  int marked(int i) {
    bytes b = read_at(path[i], marker_at, block_bytes);
    for (int m = 0; m < 2; m++)
      if (b == marker[m]) return m;
    return -1;
  }
  bool images_equal() { return read_file_bytes(path[0]) == read_file_bytes(path[1]); }
};

// ---- test: the length and modification-time rules ----------------------------------------------

struct test_case {
  const char* name;
  uint64_t extra[2];  // bytes added to each fresh image
  timespec mtime[2];
  int winner;         // whose content both hold afterwards; -1: nothing copied
};

TEST_F(pair_test, test_overwrites_the_shorter_then_the_older_image) {
  const uint64_t g = group_bytes;
  const test_case cases[] = {
      {"equal lengths, same second", {0, 0}, {{t0, 0}, {t0, 0}}, -1},
      {"equal lengths, times apart by less than a second", {0, 0}, {{t0, 100}, {t0, 999999}}, -1},
      {"equal lengths, 1 older", {0, 0}, {{t0 - 5, 0}, {t0, 0}}, 1},
      {"equal lengths, 1 newer", {0, 0}, {{t0 + 1, 0}, {t0, 0}}, 0},
      {"1 shorter, same second", {0, g}, {{t0, 0}, {t0, 0}}, 1},
      {"1 shorter and older", {0, g}, {{t0 - 9, 0}, {t0, 0}}, 1},
      {"1 shorter but newer", {0, g}, {{t0 + 9, 0}, {t0, 0}}, 1},
      {"1 longer, same second", {g, 0}, {{t0, 0}, {t0, 0}}, 0},
      {"1 longer but older", {2 * g, 0}, {{t0 - 9, 0}, {t0, 0}}, 0},
      {"1 longer and newer", {g + 1, 0}, {{t0 + 9, 0}, {t0, 0}}, 0},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pair();
    if (HasFatalFailure()) return;
    uint64_t length[2];
    for (int i = 0; i < 2; i++) {
      length[i] = fresh_length + c.extra[i];
      ASSERT_EQ(truncate(path[i].c_str(), off_t(length[i])), 0);
      set_mtime(path[i], c.mtime[i].tv_sec, c.mtime[i].tv_nsec);
    }
    unsigned long copies = copies_made();
    test(replicas());
    if (c.winner < 0) {
      EXPECT_EQ(copies_made(), copies);
      for (int i = 0; i < 2; i++) {
        EXPECT_EQ(marked(i), i);
        EXPECT_EQ(file_length(path[i]), length[i]);
        timespec t = mtime_of(path[i]);
        EXPECT_TRUE(t.tv_sec == c.mtime[i].tv_sec && t.tv_nsec == c.mtime[i].tv_nsec);
      }
    } else {
      // The second copy of a pair would rewrite bytes already equal: one copy is made.
      EXPECT_EQ(copies_made(), copies + 1);
      EXPECT_EQ(marked(0), c.winner);
      EXPECT_EQ(marked(1), c.winner);
      EXPECT_TRUE(images_equal());
      int loser = 1 - c.winner;
      EXPECT_EQ(file_length(path[loser]), length[c.winner]);
      EXPECT_EQ(replicas().r[loser].blocks->store->known_length, length[c.winner]);
      EXPECT_EQ(mtime_of(path[0]).tv_sec, mtime_of(path[1]).tv_sec);
      // Equal now in length and time: the next comparison copies nothing.
      copies = copies_made();
      test(replicas());
      EXPECT_EQ(copies_made(), copies);
    }
    for (replica_entry& e : replicas().r) EXPECT_TRUE(e.in_service);
  }
}

TEST_F(pair_test, test_never_touches_an_image_that_is_not_up) {
  for (int down = 0; down < 2; down++) {
    SCOPED_TRACE(testing::Message() << "replica " << down + 1 << " not up");
    fresh_pair();
    if (HasFatalFailure()) return;
    // Longer and newer than the image that is up: were it compared, it would win.
    reset(replicas().r[down]);
    write_not_an_image(path[down]);
    ASSERT_EQ(truncate(path[down].c_str(), off_t(2 * fresh_length)), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(replica_open(path[down].c_str(), replicas().r[down]), 0);
    testing::internal::GetCapturedStderr();
    set_mtime(path[down], t0 + 100, 0);
    bytes before = read_file_bytes(path[down]);

    unsigned long copies = copies_made();
    test(replicas());
    EXPECT_EQ(fix_replica(replicas(), down, 1 - down), 0);
    EXPECT_EQ(fix_replica(replicas(), 1 - down, down), 0);
    EXPECT_EQ(copies_made(), copies);
    EXPECT_EQ(read_file_bytes(path[down]), before);
    EXPECT_EQ(mtime_of(path[down]).tv_sec, t0 + 100);
    EXPECT_EQ(marked(1 - down), 1 - down);

    // The dispatch asks only the replica that is up, for queries and changes alike.
    int calls[2] = {0, 0};
    replica_op op = [&](const replica& r) {
      calls[which(r)]++;
      return -EIO;
    };
    EXPECT_EQ(dispatch_first(true, "/", op, [](int) { return false; }), -EIO);
    EXPECT_EQ(dispatch_both(op), -EIO);
    EXPECT_EQ(calls[down], 0);
    EXPECT_EQ(calls[1 - down], 2);
    EXPECT_EQ(read_file_bytes(path[down]), before);
  }
}

TEST_F(pair_test, failed_copy_takes_the_destination_out_of_service_until_a_copy_succeeds) {
  // Image 2 is longer: test copies it over image 1, and the copy fails part-way.
  ASSERT_EQ(truncate(path[1].c_str(), off_t(3 * fresh_length)), 0);
  set_mtime(path[1], t0, 0);
  int calls[2] = {0, 0};
  replica_op op = [&](const replica& r) {
    calls[which(r)]++;
    return 7;
  };
  {
    file_size_cap cap(2 * fresh_length);
    testing::internal::CaptureStderr();
    test(replicas());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[fix] write: "), std::string::npos) << err;
  }
  EXPECT_FALSE(replicas().r[0].in_service);
  EXPECT_LT(file_length(path[0]), 3 * fresh_length);
  EXPECT_EQ(replicas().r[0].blocks->store->known_length, file_length(path[0]));

  // The next comparison tries again and brings it back.
  EXPECT_EQ(dispatch_both(op), 7);
  EXPECT_TRUE(replicas().r[0].in_service);
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 1);
  EXPECT_EQ(marked(0), 1);
  EXPECT_TRUE(images_equal());
}

TEST_F(pair_test, image_shortened_by_someone_else_is_not_used_and_then_repaired) {
  // Too short for the inode table: the mappings reach past the end of the file.
  ASSERT_EQ(truncate(path[0].c_str(), 100), 0);
  int calls[2] = {0, 0};
  replica_op op = [&](const replica& r) {
    calls[which(r)]++;
    return 0;
  };
  EXPECT_EQ(dispatch_first(false, "/", op, [](int) { return false; }), 0);  // getattr's form
  EXPECT_FALSE(replicas().r[0].in_service);
  EXPECT_EQ(calls[0], 0);
  EXPECT_EQ(calls[1], 1);
  EXPECT_EQ(file_length(path[0]), 100u);

  EXPECT_EQ(dispatch_first(true, "/", op, [](int) { return false; }), 0);
  EXPECT_TRUE(replicas().r[0].in_service);
  EXPECT_EQ(calls[0], 1);
  EXPECT_TRUE(images_equal());
}

TEST_F(pair_test, image_lengthened_by_someone_else_is_known_at_its_new_length) {
  ASSERT_EQ(truncate(path[0].c_str(), off_t(fresh_length + 2 * group_bytes)), 0);
  check_only(replicas());
  EXPECT_EQ(replicas().r[0].blocks->store->known_length, fresh_length + 2 * group_bytes);
  EXPECT_EQ(replicas().r[1].blocks->store->known_length, fresh_length);
  EXPECT_TRUE(replicas().r[0].in_service);
}

// ---- the answers of the two patterns ----------------------------------------------------------

enum copy { none, one_over_two, two_over_one };

struct answer_case {
  int a[2];     // what each replica answers
  int answer;   // what the handler gives
  copy made;
  bool asks_second;  // first-answer pattern only
};

void check_copy(pair_test& t, copy made) {
  int want[2] = {0, 1};
  if (made == one_over_two) want[1] = 0;
  if (made == two_over_one) want[0] = 1;
  EXPECT_EQ(t.marked(0), want[0]);
  EXPECT_EQ(t.marked(1), want[1]);
  if (made != none) {
    EXPECT_TRUE(t.images_equal());
  }
}

TEST_F(pair_test, first_answer_pattern_answers) {
  const answer_case cases[] = {
      {{0, 0}, 0, none, false},
      {{42, -5}, 42, none, false},
      {{-2, 0}, -2, none, false},
      {{-5, 0}, 0, two_over_one, true},
      {{-5, 512}, 512, two_over_one, true},
      {{-5, -2}, -2, two_over_one, true},
      {{-5, -5}, -5, none, true},
  };
  for (bool run_test : {true, false}) {
    for (const answer_case& c : cases) {
      SCOPED_TRACE(testing::Message() << "answers " << c.a[0] << "/" << c.a[1]
                                      << (run_test ? "" : ", without test"));
      fresh_pair();
      if (HasFatalFailure()) return;
      int calls[2] = {0, 0};
      replica_op op = [&](const replica& r) {
        int i = which(r);
        calls[i]++;
        return c.a[i];
      };
      unsigned long copies = copies_made();
      EXPECT_EQ(dispatch_first(run_test, "/", op, [](int) { return false; }), c.answer);
      EXPECT_EQ(calls[0], 1);
      EXPECT_EQ(calls[1], c.asks_second ? 1 : 0);
      EXPECT_EQ(copies_made() - copies, c.made == none ? 0u : 1u);
      check_copy(*this, c.made);
    }
  }
}

TEST_F(pair_test, both_replicas_pattern_answers) {
  const answer_case cases[] = {
      {{0, 0}, 0, none, true},
      {{100, 100}, 100, none, true},
      {{-17, -17}, -17, none, true},
      {{-5, -5}, -5, none, true},
      {{100, -5}, 100, one_over_two, true},
      {{-2, -5}, -2, one_over_two, true},
      {{-5, 0}, 0, two_over_one, true},
      {{-5, -39}, -39, two_over_one, true},
      {{0, -28}, -5, none, true},
      {{3, 4}, -5, none, true},
  };
  for (const answer_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "answers " << c.a[0] << "/" << c.a[1]);
    fresh_pair();
    if (HasFatalFailure()) return;
    int calls[2] = {0, 0};
    replica_op op = [&](const replica& r) {
      int i = which(r);
      calls[i]++;
      return c.a[i];
    };
    unsigned long copies = copies_made();
    EXPECT_EQ(dispatch_both(op), c.answer);
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(copies_made() - copies, c.made == none ? 0u : 1u);
    check_copy(*this, c.made);
  }
}

TEST_F(pair_test, agreeing_changes_leave_the_images_alike_for_the_next_comparison) {
  // The same change made on both images at different moments: afterwards both carry one
  // time, so the next comparison copies nothing.
  replica_op op = [&](const replica& r) {
    int i = which(r);
    set_mtime(path[i], t0 + 7 * i, 0);
    return 0;
  };
  unsigned long copies = copies_made();
  EXPECT_EQ(dispatch_both(op), 0);
  EXPECT_EQ(mtime_of(path[0]).tv_sec, mtime_of(path[1]).tv_sec);
  test(replicas());
  EXPECT_EQ(copies_made(), copies);
  EXPECT_EQ(marked(0), 0);
  EXPECT_EQ(marked(1), 1);
}

}  // namespace
