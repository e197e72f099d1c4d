// Comparison and repair of the two image files (fix, test, the in-service state) and the
// answers of the two dispatch patterns, on the process-wide replica pair without FUSE.
#include "mirror/mirror.h"
#include "mirror/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "block/header.h"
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
  e.state = replica_state::not_up;
  e.fresh = e.damaged = false;
  e.seen = {};
  e.error = 0;
  e.why.clear();
  e.backoff = 0;
  e.next_attempt = 0;
  e.attempts = e.copies = 0;
  e.last_attempt = 0;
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

TEST(fix, writes_the_header_block_last) {
  // Cut short at any point, the destination holds no header: a copy that did not end never
  // carries the source's identity and generation.
  temp_dir tmp;
  bytes src = pattern(3 * 4096 + 777, 7);
  image_header h;
  h.identity = header_new_identity();
  h.generation = 41;
  auto hb = header_encode(h);
  std::copy(hb.begin(), hb.end(), src.begin() + header_offset);
  write_file_bytes(tmp.file("src"), src);
  for (uint64_t cap : {uint64_t(header_offset) + 100, uint64_t(header_offset) + 600, 12000ul}) {
    SCOPED_TRACE(testing::Message() << "cut at " << cap);
    write_file_bytes(tmp.file("dst"), {});
    scoped_fd s(tmp.file("src")), d(tmp.file("dst"));
    {
      file_size_cap limit(cap);
      testing::internal::CaptureStderr();
      EXPECT_EQ(fix(d.fd, s.fd), 0);
      testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(header_read(d.fd).state, header_state::absent);
  }
  scoped_fd s(tmp.file("src")), d(tmp.file("dst"));
  EXPECT_EQ(fix(d.fd, s.fd), 1);
  EXPECT_EQ(read_file_bytes(tmp.file("dst")), src);
  EXPECT_EQ(header_read(d.fd).header, h);
}

// ---- the pair ---------------------------------------------------------------------------------

// Two fresh images brought up into the process-wide pair.  Each carries a marker in a block
// that no operation here hands out, so that a test can tell whose content an image holds.
struct pair_test : ::testing::Test {
  temp_dir tmp;
  std::string path[2] = {tmp.file("1.img"), tmp.file("2.img")};
  static constexpr uint64_t marker_at = block_area_offset + block_bytes + 4000 * block_bytes;
  const bytes marker[2] = {bytes(block_bytes, 0xA1), bytes(block_bytes, 0xB2)};
  dispatch_state dispatcher;  // the serving loop's dispatch state, without FUSE

  void SetUp() override { fresh_pair(); }
  // Brings the pair up again on two fresh images, for each row of a table.
  void fresh_pair() {
    replicas().disputes = {};
    replicas().both_damaged = false;
    for (int i = 0; i < 2; i++) {
      reset(replicas().r[i]);
      unlink(path[i].c_str());
      ASSERT_EQ(replica_open(path[i].c_str(), replicas().r[i]), 1);
      write_at(path[i], marker_at, marker[i]);
      header.generation = 10;
      ASSERT_EQ(header_write_fd(replicas().r[i].fd, header), 0);
      set_mtime(path[i], t0, 0);
      fstat(replicas().r[i].fd, &replicas().r[i].seen);
    }
  }
  image_header header{1, header_new_identity(), 10};
  uint64_t generation(int i) { return header_read(replicas().r[i].fd).header.generation; }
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

// ---- outside changes ---------------------------------------------------------------------------

// An image changed behind the requests: the images differ, and which one is right decides which
// is copied.  Modification times decide nothing.
TEST_F(pair_test, outside_change_is_settled_by_damage_then_generation_then_image_1) {
  struct row {
    const char* name;
    uint64_t generation[2];
    int damaged;  // the image whose root inode is cleared, -1 none
    time_t mtime[2];
    int winner;   // whose marker both hold afterwards
  } rows[] = {
      {"equal generations: image 1", {10, 10}, -1, {t0, t0 + 100}, 0},
      {"image 2 higher", {10, 12}, -1, {t0 + 100, t0}, 1},
      {"image 1 higher", {13, 12}, -1, {t0, t0 + 100}, 0},
      {"image 1 higher but damaged", {20, 12}, 0, {t0 + 100, t0}, 1},
      {"image 2 higher but damaged", {10, 30}, 1, {t0, t0 + 100}, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_pair();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 2; i++) {
      header.generation = r.generation[i];
      ASSERT_EQ(header_write_fd(replicas().r[i].fd, header), 0);
      if (r.damaged == i) write_at(path[i], 0, {0});
      set_mtime(path[i], r.mtime[i], 0);
    }
    unsigned long copies = copies_made();
    testing::internal::CaptureStderr();
    before_request(replicas());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The images differ"), std::string::npos) << err;
    EXPECT_EQ(copies_made(), copies + 1);
    EXPECT_EQ(marked(0), r.winner);
    EXPECT_EQ(marked(1), r.winner);
    EXPECT_TRUE(images_equal());
    EXPECT_EQ(generation(0), r.generation[r.winner]);
    for (replica_entry& e : replicas().r) EXPECT_TRUE(e.in_service());
    // Alike now: the next request copies nothing.
    before_request(replicas());
    EXPECT_EQ(copies_made(), copies + 1);
  }
}

// One image changed behind the requests: it loses to the image that only z5fs wrote, whatever
// the generations say; its own higher generation is overwritten with the rest.
TEST_F(pair_test, outside_change_of_one_image_loses_whatever_the_generations) {
  struct row {
    const char* name;
    int changed;
    uint64_t generation;  // the changed image's new generation
  } rows[] = {
      {"image 1 changed, one generation", 0, 10},
      {"image 1 changed, a higher generation", 0, 99},
      {"image 2 changed, a higher generation", 1, 50},
      {"image 2 changed, a lower generation", 1, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_pair();
    if (HasFatalFailure()) return;
    before_request(replicas());  // both as this process left them
    int kept = 1 - r.changed;
    header.generation = r.generation;
    ASSERT_EQ(header_write_fd(replicas().r[r.changed].fd, header), 0);
    unsigned long copies = copies_made();
    testing::internal::CaptureStderr();
    before_request(replicas());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Image " + std::to_string(r.changed + 1) + " (" + path[r.changed] +
                       ") was changed by another program: image " + std::to_string(kept + 1) +
                       ", which only z5fs wrote, is copied over it"),
              std::string::npos)
        << err;
    EXPECT_EQ(copies_made(), copies + 1);
    EXPECT_EQ(marked(0), kept);
    EXPECT_EQ(marked(1), kept);
    EXPECT_EQ(generation(r.changed), 10u);
    EXPECT_TRUE(images_equal());
  }
}

TEST_F(pair_test, both_damaged_copies_nothing_and_both_serve) {
  for (int i = 0; i < 2; i++) write_at(path[i], 0, {0});
  testing::internal::CaptureStderr();
  before_request(replicas());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Both images are damaged"), std::string::npos) << err;
  EXPECT_NE(err.find("z5fs-check"), std::string::npos) << err;
  EXPECT_EQ(marked(0), 0);
  EXPECT_EQ(marked(1), 1);
  int calls[2] = {0, 0};
  replica_op op = [&](const replica& r) {
    calls[which(r)]++;
    return which(r) == 0 ? -EIO : 3;
  };
  unsigned long copies = copies_made();
  EXPECT_EQ(dispatch_first(dispatcher, "/", op, [](int) { return false; }), 3);
  EXPECT_EQ(dispatch_both(dispatcher, op), 3);
  EXPECT_EQ(copies_made(), copies);
  EXPECT_EQ(marked(0), 0);
  EXPECT_EQ(marked(1), 1);
  for (replica_entry& e : replicas().r) EXPECT_TRUE(e.in_service());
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
    before_request(replicas());
    EXPECT_EQ(repair(replicas(), down, 1 - down), 0);
    EXPECT_EQ(repair(replicas(), 1 - down, down), 0);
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
    EXPECT_EQ(dispatch_first(dispatcher, "/", op, [](int) { return false; }), -EIO);
    EXPECT_EQ(dispatch_both(dispatcher, op), -EIO);
    EXPECT_EQ(calls[down], 0);
    EXPECT_EQ(calls[1 - down], 2);
    EXPECT_EQ(read_file_bytes(path[down]), before);
  }
}

TEST_F(pair_test, failed_copy_takes_the_destination_out_of_service_until_a_copy_succeeds) {
  // Image 2 is longer than the cap lets a copy write: the repair fails part-way.
  ASSERT_EQ(truncate(path[1].c_str(), off_t(3 * fresh_length)), 0);
  fstat(replicas().r[1].fd, &replicas().r[1].seen);
  int calls[2] = {0, 0};
  replica_op op = [&](const replica& r) {
    calls[which(r)]++;
    return 7;
  };
  {
    file_size_cap cap(2 * fresh_length);
    testing::internal::CaptureStderr();
    EXPECT_EQ(repair(replicas(), 0, 1), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[fix] write: "), std::string::npos) << err;
    EXPECT_NE(err.find("Image 1 (" + path[0] + ") is out of service"), std::string::npos) << err;
  }
  EXPECT_EQ(replicas().r[0].state, replica_state::out_of_service);
  EXPECT_EQ(replicas().r[0].error, EFBIG);
  EXPECT_LT(file_length(path[0]), 3 * fresh_length);
  EXPECT_NE(status_text(replicas()).find("image 1 " + path[0] +
                                         ": out of service (copying the other image over it "
                                         "failed: File too large); "),
            std::string::npos)
      << status_text(replicas());
  EXPECT_NE(status_text(replicas()).find("; copies tried 1, made 0; last attempt 20"),
            std::string::npos)
      << status_text(replicas());
  // The event is kept for the status command, with its time.
  std::vector<report_event> events = report_recent();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().text.rfind("Image 1 (" + path[0] + ") is out of service: copying the "
                                     "other image over it failed (File too large)", 0),
            0u)
      << events.back().text;
  EXPECT_GT(events.back().when, 0);

  // Requests before the next attempt run on image 2 alone and copy nothing.
  unsigned long copies = copies_made();
  for (int n = 0; n < 20; n++) EXPECT_EQ(dispatch_both(dispatcher, op), 7);
  EXPECT_EQ(copies_made(), copies);
  EXPECT_EQ(calls[0], 0);
  EXPECT_EQ(calls[1], 20);

  // The attempt that is due brings it back.
  replicas().r[0].next_attempt = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dispatch_both(dispatcher, op), 7);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Image 1 (" + path[0] + ") is back in service"), std::string::npos) << err;
  EXPECT_TRUE(replicas().r[0].in_service());
  EXPECT_NE(status_text(replicas()).find("image 1 " + path[0] +
                                         ": in service; generation "),
            std::string::npos)
      << status_text(replicas());
  EXPECT_NE(status_text(replicas()).find("; copies tried 2, made 1; "), std::string::npos)
      << status_text(replicas());
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 21);
  EXPECT_EQ(marked(0), 1);
  EXPECT_TRUE(images_equal());
}

// An image cut or deleted by someone else goes out of service and is tried again at once: the
// first attempt opens its path afresh and copies the other image there, before the request.
TEST_F(pair_test, image_cut_or_deleted_by_someone_else_is_repaired_before_the_request) {
  struct row {
    const char* name;
    int image;
    std::function<void(const std::string&)> harm;
    const char* why;
  } rows[] = {
      {"image 1 cut inside its inode table", 0,
       [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 100), 0); }, "cut short"},
      {"image 1 cut to nothing", 0, [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); },
       "cut short"},
      {"image 2 deleted", 1, [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); },
       "its file was deleted"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_pair();
    if (HasFatalFailure()) return;
    r.harm(path[r.image]);
    int calls[2] = {0, 0};
    replica_op op = [&](const replica& x) {
      calls[which(x)]++;
      return 0;
    };
    unsigned long copies = copies_made();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dispatch_first(dispatcher, "/", op, [](int) { return false; }), 0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string name = "Image " + std::to_string(r.image + 1) + " (" + path[r.image] + ")";
    EXPECT_NE(err.find(name + " is out of service: "), std::string::npos) << err;
    EXPECT_NE(err.find(r.why), std::string::npos) << err;
    EXPECT_NE(err.find(name + " is back in service"), std::string::npos) << err;
    EXPECT_EQ(copies_made(), copies + 1);
    EXPECT_TRUE(replicas().r[r.image].in_service());
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 0);
    EXPECT_TRUE(images_equal());
    EXPECT_EQ(marked(r.image), 1 - r.image);
  }
}

// Image 1 lengthened by another program is learned at its new length; the images then differ,
// and image 2, which only z5fs wrote, is copied over it.
TEST_F(pair_test, image_lengthened_by_someone_else_is_known_at_its_new_length) {
  ASSERT_EQ(truncate(path[0].c_str(), off_t(fresh_length + 2 * group_bytes)), 0);
  testing::internal::CaptureStderr();
  before_request(replicas());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Image 1 (" + path[0] + ") was changed by another program: image 2, which "
                     "only z5fs wrote, is copied over it"),
            std::string::npos)
      << err;
  EXPECT_EQ(replicas().r[0].blocks->store->known_length, fresh_length);
  EXPECT_EQ(file_length(path[0]), fresh_length);
  EXPECT_EQ(file_length(path[1]), fresh_length);
  EXPECT_EQ(marked(0), 1);
  EXPECT_TRUE(replicas().r[0].in_service());
  EXPECT_TRUE(replicas().r[1].in_service());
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
  {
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
      EXPECT_EQ(dispatch_first(dispatcher, "/", op, [](int) { return false; }), c.answer);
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
      // Two answers, neither -5: image 1's stands and image 2 becomes its copy.
      {{0, -28}, 0, one_over_two, true},
      {{3, 4}, 3, one_over_two, true},
  };
  // Answering early, image 1's clean answer goes at once and image 2's part runs on its
  // worker: a query meanwhile is answered by image 1 without waiting for it, and once the
  // worker is settled (dispatch_settle) the outcome is the same as without it.
  for (bool early : {false, true})
  for (const answer_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "answers " << c.a[0] << "/" << c.a[1]
                                    << (early ? ", answering early" : ""));
    fresh_pair();
    if (HasFatalFailure()) return;
    dispatch_answer_early(dispatcher, early);
    std::atomic<int> calls[2] = {0, 0};
    replica_op op = [&](const replica& r) {
      int i = which(r);
      calls[i]++;
      return c.a[i];
    };
    int asked[2] = {0, 0};
    replica_op query = [&](const replica& r) {
      asked[which(r)]++;
      return 9;
    };
    unsigned long copies = copies_made();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dispatch_both(dispatcher, op), c.answer);
    EXPECT_EQ(calls[0], 1);
    if (early && c.a[0] != -EIO) {
      EXPECT_EQ(dispatch_first(dispatcher, "/", query, nullptr), 9);
      EXPECT_EQ(asked[0], 1);
      EXPECT_EQ(asked[1], 0);
    }
    dispatch_settle(dispatcher);
    dispatch_answer_early(dispatcher, false);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(copies_made() - copies, c.made == none ? 0u : 1u);
    check_copy(*this, c.made);
    // Each image that carried the change out counts it; a copy carries the source's count.
    uint64_t want1 = c.a[0] == -EIO && c.a[1] == -EIO ? 10 : 11;
    EXPECT_EQ(generation(0), want1);
    EXPECT_EQ(generation(1), c.made == none ? want1 : generation(0));
    for (replica_entry& e : replicas().r) EXPECT_TRUE(e.in_service());
  }
}

TEST_F(pair_test, changes_raise_both_generations) {
  replica_op op = [&](const replica&) { return 0; };
  for (int n = 0; n < 5; n++) EXPECT_EQ(dispatch_both(dispatcher, op), 0);
  EXPECT_EQ(generation(0), 15u);
  EXPECT_EQ(generation(1), 15u);
  unsigned long copies = copies_made();
  before_request(replicas());
  EXPECT_EQ(copies_made(), copies);
  EXPECT_EQ(marked(0), 0);
  EXPECT_EQ(marked(1), 1);
}

// The header kept in the store between raises is the file's: one that another program wrote
// is seen before the next raise.  A header written into image 2 alone (a higher generation)
// makes it the image another program changed: image 1, which only z5fs wrote, is copied over
// it whatever the generations say, and the next raise counts on from image 1's.
TEST_F(pair_test, header_written_behind_the_store_is_seen_by_the_next_raise) {
  replica_op op = [&](const replica& x) {
    if (!op_begin(x)) return -EIO;
    return op_end(x, 0);
  };
  EXPECT_EQ(dispatch_both(dispatcher, op), 0);  // both raised to 11, the header kept in each store
  ASSERT_EQ(generation(1), 11u);
  header.generation = 50;
  ASSERT_EQ(header_write_fd(replicas().r[1].fd, header), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dispatch_both(dispatcher, op), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Image 2 (" + path[1] + ") was changed by another program: image 1"),
            std::string::npos)
      << err;
  EXPECT_EQ(generation(0), 12u);
  EXPECT_EQ(generation(1), 12u);
  EXPECT_EQ(marked(1), 0);
  EXPECT_TRUE(images_equal());
}

// Answering early, image 2's part of each change runs on its worker in request order.  A step
// that hangs (here: held at a gate) never holds up an answer; the next wait for image 2 (an
// fsync's) ends after the bounded wait with image 2 out of service as not answering, said once;
// changes go on on image 1 alone; and once the call returns, the retry between requests copies
// image 1 over image 2, which is on its worker again.
TEST_F(pair_test, image_2s_worker_keeps_the_order_and_a_step_that_hangs_takes_it_out) {
  struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  auto held = std::make_shared<gate>();
  auto order = std::make_shared<std::vector<int>>();  // image 2's worker's, read once settled
  auto hang_at = std::make_shared<std::atomic<int>>(-1);
  auto change = [held, order, hang_at](int n) {
    return replica_op([held, order, hang_at, n](const replica& r) {
      if (which(r) == 1) {
        if (*hang_at == n) {
          std::unique_lock<std::mutex> l(held->m);
          held->cv.wait_for(l, std::chrono::seconds(60), [&] { return held->open; });
        } else {
          order->push_back(n);
        }
      }
      return 0;
    });
  };
  // On every way out: the gate opens, and the step it held is waited for (bounded) before the
  // pair is torn down under it.
  struct open_at_end {
    std::shared_ptr<gate> g;
    dispatch_state& d;
    ~open_at_end() {
      {
        std::lock_guard<std::mutex> l(g->m);
        g->open = true;
      }
      g->cv.notify_all();
      for (int i = 0; i < 1000; i++) {
        std::unique_lock<std::timed_mutex> l(d.lock);
        if (!d.lane.left || worker_running_for(*d.lane.left) == std::chrono::seconds(0)) break;
        l.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      dispatch_answer_early(d, false);
    }
  } end{held, dispatcher};
  dispatcher.image_wait = std::chrono::milliseconds(200);
  dispatch_answer_early(dispatcher, true);
  testing::internal::CaptureStderr();
  for (int n = 0; n < 10; n++) EXPECT_EQ(dispatch_both(dispatcher, change(n)), 0);
  dispatch_settle(dispatcher);
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(generation(0), 20u);
  EXPECT_EQ(generation(1), 20u);

  *hang_at = 10;
  EXPECT_EQ(dispatch_both(dispatcher, change(10)), 0);  // answered, its step held at the gate
  EXPECT_EQ(dispatch_both(dispatcher, change(11)), 0);
  EXPECT_EQ(dispatch_fsync(dispatcher), 0);  // waits for image 2's queue: the bounded wait
  {
    std::lock_guard<std::timed_mutex> l(dispatcher.lock);
    EXPECT_EQ(replicas().r[1].state, replica_state::out_of_service);
    EXPECT_EQ(replicas().r[1].why, "not answering: a call on its file has not returned within 200 ms");
    EXPECT_EQ(replicas().r[0].state, replica_state::in_service);
  }
  EXPECT_EQ(dispatch_both(dispatcher, change(12)), 0);
  EXPECT_EQ(generation(0), 23u);

  // The call returns: the retry (after the back-off) copies image 1 over image 2.
  {
    std::lock_guard<std::mutex> l(held->m);
    held->open = true;
  }
  held->cv.notify_all();
  bool back = false;
  for (int i = 0; i < 600 && !back; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::timed_mutex> l(dispatcher.lock);
    back = replicas().r[1].in_service();
  }
  ASSERT_TRUE(back) << "image 2 did not come back within 60 s";
  EXPECT_EQ(dispatch_both(dispatcher, change(13)), 0);
  dispatch_settle(dispatcher);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13})) << "11 and 12 dropped";
  EXPECT_TRUE(images_equal());
  EXPECT_EQ(generation(1), generation(0));
  const std::string told = "Image 2 (" + path[1] + ") is out of service: not answering";
  EXPECT_NE(err.find(told), std::string::npos) << err;
  EXPECT_EQ(err.find(told), err.rfind(told)) << "told once\n" << err;
  EXPECT_NE(err.find("Image 2 (" + path[1] + ") is back in service"), std::string::npos) << err;
}

// The raise that rides in an operation's last write follows the decision: an image is raised
// exactly when the pair counts it as having carried the change out.  Damage flags keep the
// copy that would follow a difference from hiding the generations.
TEST_F(pair_test, raise_in_the_operation_follows_the_decision) {
  struct row {
    const char* name;
    int answer[2];
    int flagged;  // the image flagged damaged (no copy is made from it), -1 none
    uint64_t generation[2];
  } rows[] = {
      {"alike answers", {0, 0}, -1, {11, 11}},
      {"alike refusals", {-ENOENT, -ENOENT}, -1, {11, 11}},
      {"image 2 answers otherwise", {0, -ENOSPC}, 0, {11, 10}},
      {"image 1 answers -5", {-EIO, 0}, 1, {10, 11}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_pair();
    if (HasFatalFailure()) return;
    before_request(replicas());
    if (r.flagged >= 0) replicas().r[r.flagged].damaged = true;
    replica_op op = [&](const replica& x) {
      if (!op_begin(x)) return -EIO;
      return op_end(x, r.answer[x.blocks == replicas().r[0].blocks.get() ? 0 : 1]);
    };
    testing::internal::CaptureStderr();
    dispatch_both(dispatcher, op);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(generation(0), r.generation[0]);
    EXPECT_EQ(generation(1), r.generation[1]);
  }
}

// ---- the mark of a change under way -----------------------------------------------------------

// A change whose only write is its joint last one (the end of the inode table, group 0's bitmap
// and block 0 in one pwritev) sets no mark; one that writes more sets it once, before its first
// other write, and the raise in its last write clears it.  Both images alike.
TEST_F(pair_test, a_change_marks_the_header_only_when_it_writes_more_than_its_last_write) {
  const std::string big(3000, 'x');
  struct row {
    const char* name;
    replica_op op;
    uint64_t marks;  // per image
  } rows[] = {
      {"chmod: the inode table alone", [](const replica& r) { return fs_chmod(r, "/f", S_IFREG | 0600); },
       0},
      {"utimens: the inode table alone",
       [](const replica& r) { return fs_utimens(r, "/f", nullptr); }, 0},
      {"write: data blocks, then the table", [&](const replica& r) {
         return fs_write(r, "/f", big.data(), uint32_t(big.size()), 0) == int(big.size()) ? 0
                                                                                          : -1;
       },
       1},
      {"create: directory content, then the table",
       [](const replica& r) { return fs_create(r, "/g", S_IFREG | 0644); }, 1},
      {"posix rename over an existing name", [](const replica& r) {
         return fs_rename(r, "/g", "/f", rename_rules::posix);
       },
       1},
  };
  ASSERT_EQ(dispatch_both(dispatcher, [](const replica& r) { return fs_create(r, "/f", S_IFREG | 0644); }),
            0);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    uint64_t marks[2], gen[2];
    for (int i = 0; i < 2; i++) {
      marks[i] = replicas().r[i].blocks->store->marks_written;
      gen[i] = generation(i);
    }
    EXPECT_EQ(dispatch_both(dispatcher, r.op), 0);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(replicas().r[i].blocks->store->marks_written - marks[i], r.marks) << "image " << i;
      header_read_result h = header_read(replicas().r[i].fd);
      EXPECT_FALSE(h.header.marked) << "the raise clears the mark, image " << i;
      EXPECT_EQ(h.header.generation, gen[i] + 1);
    }
  }
  // A query that sets an access time writes the table alone: no mark.
  ASSERT_EQ(dispatch_both(dispatcher, [&](const replica& r) {
              const timespec old[2] = {{1, 0}, {0, UTIME_OMIT}};
              return fs_write(r, "/f", big.data(), 16, 0) == 16 ? fs_utimens(r, "/f", old) : -1;
            }),
            0);
  uint64_t marks = replicas().r[0].blocks->store->marks_written, gen = generation(0);
  char buf[16];
  EXPECT_EQ(dispatch_first(dispatcher, "/f", [&](const replica& r) { return fs_read(r, "/f", buf, 16, 0); },
                           [](int a) { return a > 0; }),
            16);
  EXPECT_EQ(generation(0), gen + 1) << "the access time was written";
  EXPECT_EQ(replicas().r[0].blocks->store->marks_written, marks);
  EXPECT_FALSE(header_read(replicas().r[0].fd).header.marked);
}

// On the file, between a change's first write and its last: the mark, with the generation the
// change started from; the raise clears it.  Writes outside a change the mirror raises the
// generation for set none.
TEST_F(pair_test, the_mark_is_on_the_file_from_the_first_write_to_the_raise) {
  const bytes data(block_bytes, 0x5A);
  bool seen[2] = {false, false};
  replica_op op = [&](const replica& x) {
    int i = which(x);
    block_store& s = *x.blocks->store;
    if (!op_begin(x)) return -EIO;
    EXPECT_FALSE(header_read(replicas().r[i].fd).header.marked) << "nothing written yet";
    int64_t at = block_file_offset(s, 3999);
    EXPECT_EQ(image_write(s, data.data(), data.size(), at), 1);
    header_read_result h = header_read(replicas().r[i].fd);
    EXPECT_TRUE(h.header.marked);
    EXPECT_EQ(h.header.marked_from, 10u);
    EXPECT_EQ(h.header.generation, 10u);
    EXPECT_EQ(image_write(s, data.data(), data.size(), at + block_bytes), 1);
    seen[i] = h.header.marked;
    return op_end(x, 0);
  };
  EXPECT_EQ(dispatch_both(dispatcher, op), 0);
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(seen[i]) << "image " << i;
    EXPECT_EQ(replicas().r[i].blocks->store->marks_written, 1u) << "one mark a change";
    header_read_result h = header_read(replicas().r[i].fd);
    EXPECT_FALSE(h.header.marked);
    EXPECT_EQ(h.header.marked_from, 0u);
    EXPECT_EQ(h.header.generation, 11u);
  }
  // The same writes outside the mirror's change: no mark.
  block_store& s = *replicas().r[0].blocks->store;
  ASSERT_TRUE(op_begin(replicas().r[0].view()));
  EXPECT_EQ(image_write(s, data.data(), data.size(), block_file_offset(s, 3999)), 1);
  EXPECT_EQ(op_end(replicas().r[0].view(), 0), 0);
  EXPECT_EQ(s.marks_written, 1u);
  EXPECT_FALSE(header_read(replicas().r[0].fd).header.marked);
}

}  // namespace
