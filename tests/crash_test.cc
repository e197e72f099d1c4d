// Crashes of the daemon: start-up makes two images that differ alike (a damaged one loses to
// one that is not; a marked one, whose change was cut short, to a clear one unless that one is
// behind it; otherwise the higher generation wins, and image 1 at equal generations), and the
// daemon killed with SIGKILL at random moments of a write-heavy workload mounts again with
// everything that a completed request wrote, both images clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block/block.h"
#include "block/header.h"
#include "check/check.h"
#include "file/file.h"
#include "inode/inode.h"
#include "main/config.h"
#include "mirror/replica.h"
#include "ops/ops.h"
#include "resolv/resolv.h"
#include "support/fixtures.h"
#include "support/image.h"
#include "support/mount.h"
#include "support/tree.h"

extern char** environ;

namespace {

using bytes = std::vector<uint8_t>;

bytes data_of(uint64_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  bytes b(n);
  for (uint8_t& x : b) x = uint8_t(rng());
  return b;
}

// ---- start-up with two images that differ -----------------------------------------------------

// Two states of one tree, made through the mount: `before` holds a directory and two files,
// `after` one more file, as a request later would have left it.
struct two_states : ::testing::Test {
  static inline temp_dir* tmp = nullptr;
  static inline bytes before, after;

  static void SetUpTestSuite() {
    tmp = new temp_dir;
    z5_mount m(*tmp);
    ASSERT_TRUE(m.start());
    ASSERT_EQ(mkdir(m.path("d").c_str(), 0755), 0);
    for (const char* name : {"d/one", "two"}) {
      std::ofstream out(m.path(name), std::ios::binary);
      bytes b = data_of(name[0], 40000);
      out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    ASSERT_EQ(m.unmount(), 0);
    before = read_file_bytes(m.image1);
    ASSERT_TRUE(m.start());
    { std::ofstream(m.path("d/three")) << "three\n"; }
    ASSERT_EQ(m.unmount(), 0);
    after = read_file_bytes(m.image1);
    ASSERT_NE(before, after);
  }
  static void TearDownTestSuite() {
    delete tmp;
    tmp = nullptr;
  }
  // Its cases edit the seed format's inode table and header by their offsets.
  void SetUp() override {
    if (test_format() == 3)
      GTEST_SKIP() << "the seed format's byte edits (version 3: damage_test's large_populated, "
                      "LargeMount)";
  }
};

uint32_t load32(const bytes& b, size_t at) {
  return uint32_t(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// An inode taken but named by no entry, as a request that ended after inode_alloc leaves it.
bytes with_unnamed_inode(bytes b) {
  int n = 200;
  b[size_t(n / 8)] |= uint8_t(1u << (n % 8));
  return b;
}

// The root's link count one too many, as a mkdir that ended before naming its directory.
bytes with_link_count_off(bytes b) {
  size_t at = inode_bitmap_bytes + 4;  // inode 0, nlink
  uint32_t v = load32(b, at) + 1;
  for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
  return b;
}

bytes longer(bytes b) {
  b.resize(b.size() + group_bytes, 0);  // a whole group more, all free
  return b;
}

// The header of the image file at path.
image_header header_of(const std::string& path) {
  bytes b = read_file_bytes(path);
  if (b.size() < size_t(header_offset + header_bytes)) return {};
  return header_decode(b.data() + header_offset, header_bytes).header;
}

uint64_t generation_of(const bytes& b) {
  return header_decode(b.data() + header_offset, header_bytes).header.generation;
}

// The image that loses is overwritten: a damaged one, else the one with the lower generation,
// else image 2.  Lengths and times decide nothing; two damaged images are left as they are.
TEST_F(two_states, start_up_settles_images_that_differ) {
  constexpr time_t t = 1700000000;
  enum reason { alike, damaged, generation, equal_generations, both_damaged };
  struct row {
    const char* name;
    bytes image[2];
    time_t mtime[2];
    int winner;  // whose content both hold afterwards (-1: each keeps its own)
    reason why;
  } rows[] = {
      // clang-format off
      {"only image 2 clean; image 1 newer", {with_unnamed_inode(after), before}, {t + 5, t}, 1,
       damaged},
      {"only image 1 clean; image 2 newer", {before, with_link_count_off(after)}, {t, t + 5}, 0,
       damaged},
      {"only image 1 clean; image 2 longer", {after, longer(with_unnamed_inode(after))}, {t, t}, 0,
       damaged},
      {"only image 2 clean; one length and time", {with_link_count_off(before), before}, {t, t}, 1,
       damaged},
      {"both clean; image 1 older and behind", {before, after}, {t, t + 1}, 1, generation},
      {"both clean; image 2 older and behind", {after, before}, {t + 1, t}, 0, generation},
      {"both clean; image 2 longer but behind", {after, longer(before)}, {t, t + 9}, 0,
       generation},
      {"image 2 ahead but its time moved back", {before, after}, {t + 9, t}, 1, generation},
      {"neither clean", {with_unnamed_inode(before), with_link_count_off(after)}, {t, t + 1}, -1,
       both_damaged},
      {"one generation, different content", {before, longer(before)}, {t, t + 3}, 0,
       equal_generations},
      {"alike, times apart", {after, after}, {t, t + 3}, 0, alike},
      {"alike", {after, after}, {t, t}, 0, alike},
      // clang-format on
  };
  ASSERT_LT(generation_of(before), generation_of(after));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir dir;
    std::string path[2] = {dir.file("1.img"), dir.file("2.img")};
    for (int i = 0; i < 2; i++) {
      write_file_bytes(path[i], r.image[i]);
      set_mtime(path[i], r.mtime[i], 0);
    }
    std::string conf = write_config(dir, path[0], path[1]);
    std::string err;
    {
      replica_pair p;
      testing::internal::CaptureStderr();
      EXPECT_NE(replicas_init(conf.c_str(), p), 0);
      err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(p.r[0].up() && p.r[1].up()) << err;
    }
    const char* names[2] = {"first", "second"};
    std::string says;
    int w = r.winner;
    uint64_t g[2] = {generation_of(r.image[0]), generation_of(r.image[1])};
    if (r.why == both_damaged)
      says = "The images differ and both are damaged: neither is copied over the other; each "
             "request is answered by the first image, and by the second where the first fails. "
             "Run z5fs-check on both images\n";
    else if (r.why != alike)
      says = std::string("The images differ: the ") + names[w] + " image is copied over the " +
             names[1 - w] + " (" +
             (r.why == damaged ? std::string("the ") + names[1 - w] + " image is damaged"
              : r.why == generation
                  ? std::string("the ") + names[w] + " image has the higher generation (" +
                        std::to_string(g[w]) + " against " + std::to_string(g[1 - w]) + ")"
                  : "both have generation " + std::to_string(g[0]) + ": the first image wins") +
             ")\n";
    if (r.why == both_damaged) {
      // Then what differs, one line a path: here the directory image 2 holds one more entry of.
      EXPECT_EQ(err.rfind(says, 0), 0u) << err;
      EXPECT_NE(err.find("\nThe images differ at /d/three: only in the second image\n"),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, says);
    }
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(read_file_bytes(path[i]), r.image[w < 0 ? i : w]) << "image " << i + 1;
    }
  }
}

// A write that the process did not finish leaves its bytes in the chain beyond the recorded
// size (they are copied before the size is recorded).  Whatever later lengthens the file reads
// as zeros there all the same.
TEST(crash, bytes_of_an_unfinished_write_never_show_in_a_later_extension) {
  struct row {
    const char* name;
    uint32_t unfinished;  // bytes the unfinished write had copied past the size of 1000
    std::function<int(const replica&)> extend;  // makes /f `size` bytes long
    uint32_t size;
    uint8_t last;  // what the extension itself put in the last byte
  } rows[] = {
      {"truncate within the last block", 10,
       [](const replica& r) { return fs_truncate(r, "/f", 1020); }, 1020, 0},
      {"truncate past it", 3000, [](const replica& r) { return fs_truncate(r, "/f", 5000); }, 5000,
       0},
      {"write past the end", 3000,
       [](const replica& r) { return fs_write(r, "/f", "x", 1, 4999) == 1 ? 0 : -1; }, 5000, 'x'},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    temp_dir dir;
    replica_entry e;
    ASSERT_EQ(replica_open(dir.file("1.img").c_str(), e), 1);
    replica r = e.view();
    bytes old(1000, 'o'), lost(w.unfinished, 'u');
    ASSERT_EQ(fs_create(r, "/f", S_IFREG | 0644), 0);
    ASSERT_EQ(fs_write(r, "/f", reinterpret_cast<const char*>(old.data()), 1000, 0), 1000);
    inode_rec* rec = inode_get(*e.inodes, resolv(*e.blocks, *e.inodes, "/f"));
    ASSERT_NE(rec, nullptr);
    file_ref f{rec->faddrblck, rec->size};
    ASSERT_EQ(file_write(*e.blocks, f, 1000, w.unfinished, lost.data()), int64_t(w.unfinished));
    ASSERT_EQ(rec->size, 1000u) << "the record still holds the size before the write";
    ASSERT_EQ(w.extend(r), 0);
    bytes got(w.size);
    ASSERT_EQ(fs_read(r, "/f", reinterpret_cast<char*>(got.data()), w.size, 0), int(w.size));
    bytes want = old;
    want.resize(w.size, 0);
    want.back() = w.last;
    EXPECT_EQ(got, want);
  }
}

// ---- the model of a workload ----------------------------------------------------------------

// What the workload has made: files (hard links share their content), directories, links.
struct fs_model {
  std::map<std::string, std::shared_ptr<bytes>> files;
  std::set<std::string> dirs{"/"};
  std::map<std::string, std::string> links;

  bool exists(const std::string& p) const {
    return files.count(p) || dirs.count(p) || links.count(p);
  }
  std::vector<std::string> names_in(const std::string& dir) const {
    std::vector<std::string> out;
    auto add = [&](const std::string& p) {
      if (p != "/" && parent_of(p) == dir) out.push_back(p.substr(p.rfind('/') + 1));
    };
    for (const auto& [p, d] : files) add(p);
    for (const std::string& p : dirs) add(p);
    for (const auto& [p, t] : links) add(p);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string parent_of(const std::string& p) {
    size_t s = p.rfind('/');
    return s == 0 ? "/" : p.substr(0, s);
  }
  // Moves the directory a, and everything below it, to b.
  void move_dir(const std::string& a, const std::string& b) {
    auto moved = [&](const std::string& p) -> std::optional<std::string> {
      if (p == a) return b;
      if (p.rfind(a + "/", 0) == 0) return b + p.substr(a.size());
      return std::nullopt;
    };
    auto move_keys = [&](auto& c) {
      std::remove_reference_t<decltype(c)> out;
      for (auto& e : c) {
        if constexpr (std::is_same_v<std::remove_reference_t<decltype(c)>, std::set<std::string>>)
          out.insert(moved(e).value_or(e));
        else
          out[moved(e.first).value_or(e.first)] = e.second;
      }
      c = std::move(out);
    };
    move_keys(files);
    move_keys(dirs);
    move_keys(links);
  }
  size_t links_to(const std::shared_ptr<bytes>& d) const {
    size_t n = 0;
    for (const auto& [p, e] : files) n += e == d;
    return n;
  }
};

// One request of the workload, as its log line gives it.
struct op {
  std::string kind;  // put write trunc rename rendir unlink link mkdir rmdir symlink
  std::string a, b = "-";
  uint64_t offset = 0, length = 0, seed = 0;

  std::string line() const {
    std::ostringstream o;
    o << kind << " " << a << " " << b << " " << offset << " " << length << " " << seed;
    return o.str();
  }
  static op parse(const std::string& s) {
    op o;
    std::istringstream in(s);
    in >> o.kind >> o.a >> o.b >> o.offset >> o.length >> o.seed;
    return o;
  }
};

void apply(fs_model& m, const op& o) {
  if (o.kind == "put") {
    m.files[o.a] = std::make_shared<bytes>(data_of(o.seed, o.length));
  } else if (o.kind == "write") {
    bytes& c = *m.files.at(o.a);
    bytes d = data_of(o.seed, o.length);
    if (c.size() < o.offset + o.length) c.resize(o.offset + o.length, 0);
    std::copy(d.begin(), d.end(), c.begin() + long(o.offset));
  } else if (o.kind == "trunc") {
    m.files.at(o.a)->resize(o.length, 0);
  } else if (o.kind == "rename") {
    if (m.files.count(o.b) && m.files.at(o.b) == m.files.at(o.a)) return;  // names of one file
    m.files[o.b] = m.files.at(o.a);
    m.files.erase(o.a);
  } else if (o.kind == "rendir") {
    m.move_dir(o.a, o.b);
  } else if (o.kind == "unlink") {
    m.files.erase(o.a);
    m.links.erase(o.a);
  } else if (o.kind == "link") {
    m.files[o.b] = m.files.at(o.a);
  } else if (o.kind == "mkdir") {
    m.dirs.insert(o.a);
  } else if (o.kind == "rmdir") {
    m.dirs.erase(o.a);
  } else if (o.kind == "symlink") {
    m.links[o.a] = o.b;
  }
}

// Carries out one request through the mount at root: 0, or the errno of the call that failed
// (EIO for a short write).
int run(const std::string& root, const op& o) {
  std::string a = root + o.a, b = root + o.b;
  auto fail = [](int r) { return r == 0 ? 0 : errno; };
  if (o.kind == "put" || o.kind == "write") {
    int fd = o.kind == "put" ? open(a.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644)
                             : open(a.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    bytes d = data_of(o.seed, o.length);
    ssize_t w = d.empty() ? 0 : pwrite(fd, d.data(), d.size(), off_t(o.offset));
    int e = w < 0 ? errno : (size_t(w) != d.size() ? EIO : 0);
    close(fd);
    return e;
  }
  if (o.kind == "trunc") return fail(truncate(a.c_str(), off_t(o.length)));
  if (o.kind == "rename" || o.kind == "rendir") return fail(rename(a.c_str(), b.c_str()));
  if (o.kind == "unlink") return fail(unlink(a.c_str()));
  if (o.kind == "link") return fail(link(a.c_str(), b.c_str()));
  if (o.kind == "mkdir") return fail(mkdir(a.c_str(), 0755));
  if (o.kind == "rmdir") return fail(rmdir(a.c_str()));
  if (o.kind == "symlink") return fail(symlink(o.b.c_str(), a.c_str()));
  return EINVAL;
}

// A request the model allows, mostly writes of content over and around chain edges.  With
// posix_rename, renames also replace existing files and move directories.
op pick(const fs_model& m, std::mt19937_64& rng, bool posix_rename) {
  auto any = [&](const auto& c) {
    auto it = c.begin();
    std::advance(it, long(rng() % c.size()));
    return it;
  };
  auto free_name = [&]() -> std::optional<std::string> {
    for (int tries = 0; tries < 20; tries++) {
      std::string dir = *any(m.dirs);
      std::string p = (dir == "/" ? "" : dir) + "/f" + std::to_string(rng() % 16);
      if (!m.exists(p)) return p;
    }
    return std::nullopt;
  };
  // Some name to remove: a file or a symbolic link.
  auto removal = [&]() {
    op u;
    u.kind = "unlink";
    u.a = m.files.empty() || (!m.links.empty() && rng() % 3 == 0) ? any(m.links)->first
                                                                  : any(m.files)->first;
    return u;
  };
  op o;
  o.seed = rng();
  unsigned r = unsigned(rng() % 100);
  if (m.files.size() + m.links.size() > 40) return removal();  // the tree stays small
  // Under posix_rename, half the requests are renames of files or of directories.
  if (posix_rename && rng() % 2) r = m.files.size() > 1 && rng() % 3 ? 63 + rng() % 8 : 84 + rng() % 6;
  if (!m.files.empty() && r >= 30 && r < 84) {
    o.a = any(m.files)->first;
    size_t size = m.files.at(o.a)->size();
    if (r < 55) {
      o.kind = "write";
      o.offset = rng() % (size + 2000);
      o.length = 1 + rng() % 70000;
    } else if (r < 63) {
      o.kind = "trunc";
      o.length = rng() % (size + 40000);
    } else if (r < 71 || r >= 79) {
      std::optional<std::string> to = free_name();
      if (!to) return pick(m, rng, posix_rename);
      o.kind = r < 71 ? "rename" : "link";
      o.b = *to;
      // Over another existing file.
      if (posix_rename && r < 71 && m.files.size() > 1 && rng() % 2) {
        std::string t = any(m.files)->first;
        if (t != o.a && m.files.at(t) != m.files.at(o.a)) o.b = t;
      }
    } else {
      o.kind = "unlink";
    }
    return o;
  }
  if (r >= 84 && r < 90 && m.dirs.size() < 6) {
    std::string dir = *any(m.dirs);
    o.kind = "mkdir";
    o.a = (dir == "/" ? "" : dir) + "/d" + std::to_string(rng() % 4);
    if (std::count(o.a.begin(), o.a.end(), '/') <= 2 && !m.exists(o.a)) return o;
  }
  if (posix_rename && r >= 84 && r < 90 && m.dirs.size() > 1) {
    // A directory moved to a free name in a directory outside it.
    std::string a = *any(m.dirs), dir = *any(m.dirs);
    std::string b = (dir == "/" ? "" : dir) + "/m" + std::to_string(rng() % 4);
    if (a != "/" && dir != a && dir.rfind(a + "/", 0) != 0 && !m.exists(b) &&
        std::count(b.begin(), b.end(), '/') <= 3) {
      o.kind = "rendir";
      o.a = a;
      o.b = b;
      return o;
    }
  }
  if (r >= 90 && r < 94) {
    for (const std::string& d : m.dirs)
      if (d != "/" && m.names_in(d).empty() && rng() % 2) {
        o.kind = "rmdir";
        o.a = d;
        return o;
      }
  }
  std::optional<std::string> p = free_name();
  if (!p) return removal();
  o.a = *p;
  if (r >= 94) {
    o.kind = "symlink";
    o.b = "target" + std::to_string(rng() % 100);
  } else {
    o.kind = "put";
    o.length = rng() % 4 == 0 ? rng() % 600 : rng() % 130000;
  }
  return o;
}

// The workload: requests until one fails, each logged to the host file log ("B request"
// before it, "E" once it returned, fsynced; "F errno" for the one that failed), after an "R"
// once it knows the tree.  Exits 0
// after a failure, 2 when the log cannot be written.
[[noreturn]] void workload(const std::string& root, fs_model m, uint64_t seed,
                           const std::string& log, bool posix_rename) {
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) _exit(2);
  auto say = [&](const std::string& s, bool sync) {
    std::string l = s + "\n";
    if (write(fd, l.data(), l.size()) != ssize_t(l.size())) _exit(2);
    if (sync) fdatasync(fd);
  };
  say("R", true);  // ready: the kill may come from now on
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 1000000; i++) {
    op o = pick(m, rng, posix_rename);
    say("B " + o.line(), false);
    int e = run(root, o);
    if (e != 0) {
      say("F " + std::to_string(e), true);
      _exit(0);
    }
    say("E", true);
    apply(m, o);
  }
  _exit(3);
}

// The model the workload starts from: what the mount at root shows.  Names of one file (the
// same inode number) share one content, as the links the workload made before a kill do, so
// that a rename between two of them changes nothing in the model either.
fs_model model_of(const std::string& root, const tree& t) {
  fs_model m;
  std::map<ino_t, std::shared_ptr<bytes>> by_inode;
  for (const auto& [p, n] : t) {
    if (S_ISREG(n.mode)) {
      struct stat st {};
      auto content = std::make_shared<bytes>(n.content);
      if (lstat((root + p).c_str(), &st) == 0 && st.st_nlink > 1)
        content = by_inode.emplace(st.st_ino, content).first->second;
      m.files[p] = content;
    }
    if (S_ISDIR(n.mode)) m.dirs.insert(p);
    if (S_ISLNK(n.mode)) m.links[p] = n.target;
  }
  return m;
}

// The workload runs in a process of its own: this test program, started again with the
// variables below, runs it before main and exits.  (A fork of the test process could inherit
// locks held by its other threads.)
const bool workload_process = [] {
  const char* root = getenv("Z5FS_WORKLOAD_ROOT");
  const char* seed = getenv("Z5FS_WORKLOAD_SEED");
  const char* log = getenv("Z5FS_WORKLOAD_LOG");
  if (!root || !seed || !log) return false;
  workload(root, model_of(root, walk_tree(root)), std::strtoull(seed, nullptr, 10), log,
           getenv("Z5FS_WORKLOAD_POSIX") != nullptr);
}();

pid_t start_workload(const std::string& root, uint64_t seed, const std::string& log,
                     bool posix_rename) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  if (posix_rename) env.push_back("Z5FS_WORKLOAD_POSIX=1");
  env.push_back("Z5FS_WORKLOAD_ROOT=" + root);
  env.push_back("Z5FS_WORKLOAD_SEED=" + std::to_string(seed));
  env.push_back("Z5FS_WORKLOAD_LOG=" + log);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  return posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

struct logged {
  std::vector<op> done;
  std::optional<op> in_flight;  // begun, not known to have completed
  int failure = 0;              // the errno of the request that failed, 0 when none did
};

logged read_log(const std::string& path) {
  logged out;
  std::ifstream in(path);
  std::string l;
  std::optional<op> open_op;
  while (std::getline(in, l)) {
    if (l.rfind("B ", 0) == 0) {
      open_op = op::parse(l.substr(2));
    } else if (l == "E" && open_op) {
      out.done.push_back(*open_op);
      open_op.reset();
    } else if (l.rfind("F ", 0) == 0) {
      out.failure = std::atoi(l.c_str() + 2);
    }
  }
  out.in_flight = open_op;
  return out;
}

// Takes what the mount shows for the request that may or may not have been carried out
// (wholly or in part) into the model: for content, whatever bytes the file holds.
void adopt(fs_model& m, const op& o, const std::string& root) {
  auto seen = [&](const std::string& p) { return look_at(root, p); };
  auto shows = [&](const std::string& p) { return seen(p).err == 0; };
  if (o.kind == "put" || o.kind == "write" || o.kind == "trunc") {
    tree_node n = seen(o.a);
    if (n.err != 0) return;
    if (!m.files.count(o.a)) m.files[o.a] = std::make_shared<bytes>();
    *m.files[o.a] = n.content;
  } else if (o.kind == "rename") {
    if (m.files.count(o.a) && m.files.count(o.b) && m.files[o.a] == m.files[o.b]) return;
    std::shared_ptr<bytes> d = m.files.count(o.a) ? m.files[o.a] : m.files[o.b];
    // A target that existed before (posix_rename) keeps its content while the source stays.
    std::shared_ptr<bytes> old_target =
        m.files.count(o.a) && m.files.count(o.b) ? m.files[o.b] : nullptr;
    bool a = shows(o.a), b = shows(o.b);
    // Both names shown: the target still the file it was, or already the source's (a rename
    // cut short after the target's entry was replaced: two names of one file).
    struct stat sa {}, sb {};
    bool one_file = a && b && lstat((root + o.a).c_str(), &sa) == 0 &&
                    lstat((root + o.b).c_str(), &sb) == 0 && sa.st_ino == sb.st_ino;
    m.files.erase(o.a);
    m.files.erase(o.b);
    if (a) m.files[o.a] = d;
    if (b) m.files[o.b] = a && old_target && !one_file ? old_target : d;
  } else if (o.kind == "rendir") {
    if (shows(o.b) && !shows(o.a)) m.move_dir(o.a, o.b);
  } else if (o.kind == "unlink") {
    if (!shows(o.a)) {
      m.files.erase(o.a);
      m.links.erase(o.a);
    }
  } else if (o.kind == "link") {
    if (shows(o.b)) m.files[o.b] = m.files.at(o.a);
  } else if (o.kind == "mkdir") {
    if (shows(o.a)) m.dirs.insert(o.a);
  } else if (o.kind == "rmdir") {
    if (!shows(o.a)) m.dirs.erase(o.a);
  } else if (o.kind == "symlink") {
    if (shows(o.a)) m.links[o.a] = o.b;
  }
}

// Where the mount differs from the model: one line each.
std::vector<std::string> model_differences(const fs_model& m, const tree& seen) {
  std::vector<std::string> out;
  std::set<std::string> want;
  for (const auto& [p, d] : m.files) {
    want.insert(p);
    auto s = seen.find(p);
    if (s == seen.end() || !S_ISREG(s->second.mode)) {
      out.push_back(p + ": not a regular file (error " +
                    std::to_string(s == seen.end() ? -1 : s->second.err) + ")");
      continue;
    }
    if (s->second.content != *d || s->second.size != d->size())
      out.push_back(p + ": " + std::to_string(s->second.size) + " bytes, not the " +
                    std::to_string(d->size()) + " written");
    if (s->second.nlink != m.links_to(d))
      out.push_back(p + ": " + std::to_string(s->second.nlink) + " links, not " +
                    std::to_string(m.links_to(d)));
  }
  for (const std::string& p : m.dirs) {
    want.insert(p);
    auto s = seen.find(p);
    if (s == seen.end() || !S_ISDIR(s->second.mode))
      out.push_back(p + ": not a directory");
    else if (s->second.names != m.names_in(p))
      out.push_back(p + ": other entries");
  }
  for (const auto& [p, t] : m.links) {
    want.insert(p);
    auto s = seen.find(p);
    if (s == seen.end() || !S_ISLNK(s->second.mode) || s->second.target != t)
      out.push_back(p + ": not the link to " + t);
  }
  for (const auto& [p, n] : seen)
    if (!want.count(p)) out.push_back(p + ": not made by the workload");
  return out;
}

// Waits for the child, killing it after a deadline; its exit status, or -1.
int reap_child(pid_t pid, std::chrono::seconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    int ws = 0;
    if (waitpid(pid, &ws, WNOHANG) == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Kills the daemon at random moments of the workload, Z5FS_CRASH_KILLS times (20 unless
// told), from the seed Z5FS_CRASH_SEED.  After each kill the daemon starts again; the mount
// shows every request that completed, and the one that was under way either not at all, or
// as far as it had come; both images check clean.
// With posix_rename the mount and the workload rename over existing files and move
// directories too.
void kill_during_workload(bool posix_rename) {
  const uint64_t seed = env_number("Z5FS_CRASH_SEED", 1) + (posix_rename ? 1000 : 0);
  const uint64_t kills = env_number("Z5FS_CRASH_KILLS", 20);
  SCOPED_TRACE("Z5FS_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  temp_dir dir;
  z5_mount m(dir);
  m.options = {"-o", posix_rename ? "big_writes,posix_rename" : "big_writes"};
  int in_rename = 0;
  std::string log = dir.file("workload.log");
  fs_model model;
  int differed = 0, inconsistent = 0, left_different = 0, repaired = 0, refused = 0;
  int marked = 0;  // kills after which an image's header showed a change cut short
  ASSERT_TRUE(m.start());
  for (uint64_t k = 0; k < kills; k++) {
    SCOPED_TRACE("kill " + std::to_string(k));
    unlink(log.c_str());
    pid_t child = start_workload(m.path(), rng(), log, posix_rename);
    ASSERT_GT(child, 0);
    // The workload first walks the tree; the kill is meant for its requests.
    for (int i = 0; i < 6000 && !std::ifstream(log).good(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 400));
    int early = 0;
    if (waitpid(child, &early, WNOHANG) == child) {
      logged l = read_log(log);
      FAIL() << "the workload ended before the kill: error " << l.failure << " in "
             << (l.in_flight ? l.in_flight->line() : "?") << " (the workload's exit status "
             << early << ")\n"
             << m.log();
    }
    ASSERT_EQ(kill(m.daemon_pid(), SIGKILL), 0);
    EXPECT_EQ(reap_child(child, std::chrono::seconds(30)), 0);
    EXPECT_EQ(m.unmount(), 128 + SIGKILL);

    logged l = read_log(log);
    EXPECT_TRUE(l.failure == ENOTCONN || l.failure == ECONNABORTED || l.failure == EIO)
        << "the request under way ended with error " << l.failure;
    for (const op& o : l.done) apply(model, o);
    in_rename += l.in_flight && (l.in_flight->kind == "rename" || l.in_flight->kind == "rendir");
    bool clean[2];
    bool mark_found = false;
    for (int i = 0; i < 2; i++) {
      // What the kill left, for the record.
      check_report r = check_image(i ? m.image2 : m.image1);
      mark_found |= header_of(i ? m.image2 : m.image1).marked;
      clean[i] = !check_damaged(r);
      for (const std::string& p : r.problems) std::cout << "kill " << k << ": " << p << "\n";
    }
    bool alike = read_file_bytes(m.image1) == read_file_bytes(m.image2);
    differed += !alike;
    // The repair, on copies, as z5fs-check --repair makes it (a marked image as one holding a
    // change cut short): what a kill leaves is mended to a clean image, or left as it is when
    // it holds damage the repair does not know.
    for (int i = 0; i < 2; i++) {
      std::string copy = dir.file("repaired.img");
      write_file_bytes(copy, read_file_bytes(i ? m.image2 : m.image1));
      check_options o;
      o.after_cut_change = check_header_marked(copy);
      repair_report r = check_repair(copy, o);
      EXPECT_TRUE(r.error.empty()) << r.error;
      if (r.refused.empty()) {
        EXPECT_EQ(r.status, check_clean) << check_text(copy);
        repaired += !r.mends.empty();
      } else {
        refused++;
        std::cout << "kill " << k << ": image " << i + 1 << " not repaired: " << r.refused << "\n";
      }
      for (const std::string& line : r.mends)
        std::cout << "kill " << k << ": image " << i + 1 << " mended: " << line << "\n";
      unlink(copy.c_str());
    }
    inconsistent += !clean[0] || !clean[1];
    marked += mark_found;
    // A block that a request under way had taken is lost space, not damage: the image that holds
    // it may win and carry it into the other (the checker reports it).
    EXPECT_TRUE(clean[0] || clean[1]) << "a kill leaves at most one image damaged\n"
                                      << check_text(m.image1) << check_text(m.image2);

    ASSERT_TRUE(m.start()) << m.log();
    if (size_t at = m.log().find("The images differ"); at != std::string::npos)
      std::cout << "kill " << k << " under " << (l.in_flight ? l.in_flight->kind : "?") << ": "
                << m.log().substr(at, m.log().find('\n', at) - at) << "\n";
    if (l.in_flight) adopt(model, *l.in_flight, m.path());
    EXPECT_EQ(model_differences(model, walk_tree(m.path())), std::vector<std::string>{})
        << l.done.size()
        << " requests completed; under way: " << (l.in_flight ? l.in_flight->line() : "none");
    // Clean, not merely undamaged: what a change cut short left (blocks in use that nothing
    // names) was mended before the winner was copied, and no mark is left.
    for (const std::string& image : {m.image1, m.image2}) {
      EXPECT_EQ(check_image(image).status, check_clean) << check_text(image) << m.log();
      EXPECT_FALSE(header_of(image).marked) << image;
    }
    left_different += read_file_bytes(m.image1) != read_file_bytes(m.image2);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(m.unmount(), 0) << m.log();
  EXPECT_EQ(check_image(m.image1).status, check_clean) << check_text(m.image1);
  EXPECT_EQ(check_image(m.image2).status, check_clean) << check_text(m.image2);
  std::cout << kills << " kills: images differed after " << differed << ", one inconsistent (damage or lost space) after "
            << inconsistent << "; still different once mounted again after " << left_different
            << "; " << in_rename << " landed inside a rename; " << marked
            << " left a mark (a change cut short); the repair mended " << repaired
            << " images and left " << refused << " as they were\n";
}

TEST(crash, kill_during_a_write_heavy_workload) { kill_during_workload(false); }

// Image 2 out of service (its folder gone, so that its file cannot be opened) while image 1
// serves alone under -o posix_rename: k changes with a clean stop, then, from that state each
// time, a run killed at a random moment, until a kill lands inside image 1's part of a rename
// (its header marked, the rename under way) and leaves what the repair mends.  Image 1 then
// holds a half-done rename, image 2 is k changes behind: the next start with image 2 back keeps
// every acknowledged change (image 1 is mended in place, then copied over image 2), and both
// images end clean and alike.  Every kill that leaves image 1 marked is checked as start-up
// checks it: none inside a rename may leave damage the repair does not mend (the stale image
// 2 would then win, as a damaged image loses); those inside other requests are counted and
// said.
TEST(crash, kill_inside_a_rename_while_image_2_is_out_of_service) {
  const uint64_t seed = env_number("Z5FS_CRASH_SEED", 1) + 2000;
  // Few kills land inside image 1's part of a rename (about one in a hundred here): kills go
  // on until one does, up to this many.
  const uint64_t tries = env_number("Z5FS_CRASH_KILLS", 20) * 150;
  // Kills that land inside a rename and leave image 1 marked, each checked; the start-up after
  // the last of them is the one followed through.
  const uint64_t landings_wanted = std::max<uint64_t>(1, env_number("Z5FS_CRASH_KILLS", 20) / 20);
  SCOPED_TRACE("Z5FS_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  temp_dir dir;
  const std::string away = dir.file("away"), kept = dir.file("kept");
  ASSERT_EQ(mkdir(away.c_str(), 0755), 0);
  setenv("Z5FS_RETRY_SECONDS", "3600", 1);  // image 2 is not looked for again meanwhile
  struct unset {
    ~unset() { unsetenv("Z5FS_RETRY_SECONDS"); }
  } unset_after;
  z5_mount m(dir, dir.file("1.img"), away + "/2.img");
  m.options = {"-o", "big_writes,posix_rename"};
  ASSERT_TRUE(m.start());
  for (const char* name : {"/a", "/b", "/c"}) {
    std::ofstream out(m.path(name), std::ios::binary);
    bytes b = data_of(name[1], 5000);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  ASSERT_EQ(mkdir(m.path("d").c_str(), 0755), 0);
  ASSERT_EQ(m.unmount(), 0) << m.log();
  const uint64_t behind = header_of(m.image2).generation;
  ASSERT_EQ(rename(away.c_str(), kept.c_str()), 0);  // image 2 out of service from here on

  // The k changes image 1 makes alone, acknowledged, and a clean stop.
  ASSERT_TRUE(m.start()) << m.log();
  ASSERT_NE(m.log().find("Image 2 (" + m.image2 + ") is out of service"), std::string::npos)
      << m.log();
  const int k = 30;
  for (int n = 0; n < k; n++) {
    std::string name = "/k" + std::to_string(n % 10);
    if (n < 10) {
      ASSERT_EQ(mkdir(m.path(name).c_str(), 0755), 0);
    } else {
      std::ofstream(m.path(name + "/f" + std::to_string(n))) << n;
    }
  }
  const fs_model model_alone = model_of(m.path(), walk_tree(m.path()));
  ASSERT_EQ(m.unmount(), 0) << m.log();
  const bytes alone = read_file_bytes(m.image1);
  ASSERT_GE(header_of(m.image1).generation, behind + k);

  std::string log = dir.file("workload.log");
  uint64_t kills = 0, unmendable = 0, unmendable_elsewhere = 0, marked = 0, landings = 0;
  bool landed = false;
  fs_model model;
  logged l;
  for (; kills < tries && landings < landings_wanted; kills++) {
    write_file_bytes(m.image1, alone);
    model = model_alone;
    ASSERT_TRUE(m.start()) << m.log();
    unlink(log.c_str());
    pid_t child = start_workload(m.path(), rng(), log, true);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 6000 && !std::ifstream(log).good(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
    ASSERT_EQ(kill(m.daemon_pid(), SIGKILL), 0);
    EXPECT_EQ(reap_child(child, std::chrono::seconds(30)), 0);
    EXPECT_EQ(m.unmount(), 128 + SIGKILL);
    l = read_log(log);
    if (!header_of(m.image1).marked) continue;
    marked++;
    // Checked as start-up checks a marked image (what the cut change did not write mended).
    check_options cut;
    cut.after_cut_change = true;
    bool mendable = check_mendable(check_image(m.image1, cut));
    bool in_rename =
        l.in_flight && (l.in_flight->kind == "rename" || l.in_flight->kind == "rendir");
    if (!mendable) {
      (in_rename ? unmendable : unmendable_elsewhere)++;
      std::cout << "kill " << kills << " inside "
                << (l.in_flight ? l.in_flight->line() : std::string("no request"))
                << " left damage the repair does not mend:\n" << check_text(m.image1);
    }
    landed = in_rename && mendable;
    landings += in_rename;
  }
  EXPECT_EQ(unmendable, 0u) << "kills inside a rename left damage the repair does not mend";
  ASSERT_TRUE(landed) << "the last of " << kills
                      << " kills did not land inside a rename leaving what the repair mends";
  for (const op& o : l.done) apply(model, o);
  const image_header h = header_of(m.image1);
  ASSERT_GT(h.marked_from, behind);

  ASSERT_EQ(rename(kept.c_str(), away.c_str()), 0);  // image 2 back, behind image 1
  ASSERT_TRUE(m.start()) << m.log();
  std::string says = "The images differ: the first image is copied over the second (the first "
                     "image holds a change cut short from generation " +
                     std::to_string(h.marked_from) + ", and the second, at generation " +
                     std::to_string(behind) + ", is behind it (it was out of service): the first "
                     "holds every acknowledged change)";
  EXPECT_NE(m.log().find(says), std::string::npos) << m.log();
  adopt(model, *l.in_flight, m.path());
  EXPECT_EQ(model_differences(model, walk_tree(m.path())), std::vector<std::string>{})
      << l.done.size() << " acknowledged requests; under way: " << l.in_flight->line() << "\n"
      << m.log();
  EXPECT_EQ(m.unmount(), 0) << m.log();
  for (const std::string& image : {m.image1, m.image2}) {
    EXPECT_EQ(check_image(image).status, check_clean) << check_text(image);
    EXPECT_FALSE(header_of(image).marked) << image;
  }
  EXPECT_TRUE(read_file_bytes(m.image1) == read_file_bytes(m.image2));
  std::cout << "a kill landed inside " << l.in_flight->kind << " after " << kills
            << " kills, with image 2 " << h.marked_from - behind << " changes behind ("
            << l.done.size() << " acknowledged in the last run); of " << marked
            << " kills that left image 1 marked, " << landings << " inside a rename, "
            << unmendable << " of them left damage the repair does not mend, and "
            << unmendable_elsewhere << " inside other requests\n";
}

TEST(crash, kill_during_renames_under_posix_rename) { kill_during_workload(true); }

}  // namespace
