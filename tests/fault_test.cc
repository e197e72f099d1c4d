// Faults of one image while mounted, made real: image 2 on a size-limited tmpfs that runs full,
// an image deleted under the daemon, and the messages, the status and the system log that tell
// of them.  Needs root (mounts a tmpfs).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/image.h"
#include "support/mount.h"
#include "support/whole_file.h"

namespace {

using bytes = std::vector<uint8_t>;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

bool put(const std::string& path, const bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  return fclose(f) == 0 && ok;
}

bytes get(const std::string& path) { return whole_file(path); }

// A tmpfs of the given size on dir, unmounted on destruction.
struct small_disk {
  std::string dir;
  bool mounted = false;
  small_disk(const std::string& d, const std::string& size) : dir(d) {
    mkdir(dir.c_str(), 0755);
    mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  bool resize(const std::string& size) {
    return mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }
  ~small_disk() {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
  }
};

// Sets an environment variable for the daemons this test starts.
struct env_setting {
  std::string name;
  env_setting(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~env_setting() { unsetenv(name.c_str()); }
};

// Waits (bounded) until the daemon's log holds what; gives the log.
std::string log_with(const z5_mount& m, const std::string& what) {
  for (int i = 0; i < 200 && m.log().find(what) == std::string::npos && m.running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return m.log();
}

// Image 2 on a disk that runs full: the write that meets it is answered by image 1, image 2 goes
// out of service once and is not copied again request after request; once its disk has room,
// the next request brings it back with one copy.
TEST(fault, full_disk_takes_image_2_out_of_service_without_a_copy_per_request) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs";
  temp_dir tmp;
  small_disk disk(tmp.file("disk"), "3m");
  ASSERT_TRUE(disk.mounted);
  env_setting retry("Z5FS_RETRY_SECONDS", "3600");  // only a change of the disk starts a copy
  z5_mount m(tmp, tmp.file("1.img"), disk.dir + "/2.img");
  ASSERT_TRUE(m.start());
  const bytes big = pattern(3 << 20, 1);  // needs a second group: 2 MiB more per image
  ASSERT_TRUE(put(m.path("big"), big)) << "the write is answered by image 1";
  EXPECT_TRUE(get(m.path("big")) == big);
  constexpr int requests = 60;
  for (int n = 0; n < requests; n++) {
    ASSERT_TRUE(put(m.path("small" + std::to_string(n % 5)), pattern(100, uint32_t(n))));
    EXPECT_TRUE(get(m.path("small" + std::to_string(n % 5))) == pattern(100, uint32_t(n)));
  }
  std::string log = m.log();
  EXPECT_EQ(count_of(log, "Image 2 (" + m.image2 + ") is out of service"), 1u) << log;
  EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
  EXPECT_NE(log.find("z5fs runs on the other image alone"), std::string::npos) << log;

  // The status while out of service.
  ASSERT_EQ(kill(m.daemon_pid(), SIGUSR1), 0);
  log = log_with(m, "status: image 2");
  EXPECT_NE(log.find("status: image 1 " + m.image1 + ": in service; generation "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("status: image 2 " + m.image2 + ": out of service (its image file failed "
                     "during a request: No space left on device); generation "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("next attempt in "), std::string::npos) << log;

  // Room again: the next request after the daemon looked (once a second) copies image 1 over.
  ASSERT_TRUE(disk.resize("20m"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(put(m.path("after"), pattern(10, 2)));
  log = log_with(m, "is back in service");
  EXPECT_NE(log.find("Image 2 (" + m.image2 + ") is back in service: image 1 was copied over it"),
            std::string::npos)
      << log;
  ASSERT_TRUE(put(m.path("later"), pattern(10, 3)));
  EXPECT_EQ(m.unmount(), 0) << m.log();
  EXPECT_EQ(m.copies(), 1) << "one copy, not one per request";
  expect_images_alike_and_clean(m.image1, m.image2);
}

// A copy at start-up onto a full disk leaves image 2 holding part of image 1: it must not
// serve.  It is out of service from the start, and comes back by a copy once its disk has room.
TEST(fault, start_up_copy_onto_a_full_disk_leaves_image_2_out_of_service) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs";
  temp_dir tmp;
  small_disk disk(tmp.file("disk"), "3m");
  ASSERT_TRUE(disk.mounted);
  env_setting retry("Z5FS_RETRY_SECONDS", "3600");  // only a change of the disk starts a copy
  z5_mount m(tmp, tmp.file("1.img"), disk.dir + "/2.img");
  ASSERT_TRUE(m.start());
  const bytes big = pattern(3 << 20, 4);  // image 1 grows past what image 2's disk holds
  ASSERT_TRUE(put(m.path("big"), big));
  EXPECT_EQ(m.unmount(), 0) << m.log();

  ASSERT_TRUE(m.start()) << "image 1 has the higher generation: it is copied over image 2";
  std::string log = m.log();
  EXPECT_NE(log.find("Copying the first image over the second failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Image 2 (" + m.image2 + ") is out of service: copying the other image "
                     "over it failed (No space left on device)"),
            std::string::npos)
      << log;
  ASSERT_EQ(kill(m.daemon_pid(), SIGUSR1), 0);
  log = log_with(m, "status: image 2");
  EXPECT_NE(log.find("status: image 2 " + m.image2 + ": out of service"), std::string::npos)
      << log;
  EXPECT_TRUE(get(m.path("big")) == big);
  ASSERT_TRUE(put(m.path("while alone"), pattern(10, 5)));

  ASSERT_TRUE(disk.resize("20m"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(put(m.path("after"), pattern(10, 6)));
  log = log_with(m, "is back in service");
  EXPECT_NE(log.find("Image 2 (" + m.image2 + ") is back in service"), std::string::npos) << log;
  EXPECT_EQ(m.unmount(), 0) << m.log();
  expect_images_alike_and_clean(m.image1, m.image2);
}

// Both images on one full disk: the error is the answer, and both stay in service.
TEST(fault, both_images_on_one_full_disk_answer_the_error) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs";
  temp_dir tmp;
  small_disk disk(tmp.file("disk"), "5m");
  ASSERT_TRUE(disk.mounted);
  z5_mount m(tmp, disk.dir + "/1.img", disk.dir + "/2.img");
  ASSERT_TRUE(m.start());
  EXPECT_FALSE(put(m.path("big"), pattern(3 << 20, 4)));
  ASSERT_TRUE(put(m.path("small"), pattern(1000, 5))) << "files that fit are still written";
  EXPECT_TRUE(get(m.path("small")) == pattern(1000, 5));
  // A growth by fallocate that the disk cannot take is refused the same way and keeps nothing.
  int fd = open(m.path("small").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  errno = 0;
  EXPECT_EQ(fallocate(fd, 0, 0, 3 << 20), -1);
  EXPECT_EQ(errno, ENOSPC) << strerror(errno);
  close(fd);
  struct stat st {};
  EXPECT_EQ(stat(m.path("small").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1000);
  EXPECT_TRUE(get(m.path("small")) == pattern(1000, 5));
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(m.log().find("out of service"), std::string::npos) << m.log();
  EXPECT_EQ(m.copies(), 0);
  expect_images_alike_and_clean(m.image1, m.image2);
}

// An image deleted under the daemon counts as failed: the next request says so and makes a new
// image at its path from the other.
TEST(fault, deleted_image_is_made_anew_at_its_path) {
  for (int which = 0; which < 2; which++) {
    SCOPED_TRACE("image " + std::to_string(which + 1) + " deleted");
    temp_dir tmp;
    z5_mount m(tmp);
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(put(m.path("a"), pattern(5000, 6)));
    const std::string& gone = which ? m.image2 : m.image1;
    ASSERT_EQ(unlink(gone.c_str()), 0);
    EXPECT_TRUE(get(m.path("a")) == pattern(5000, 6));
    ASSERT_TRUE(put(m.path("b"), pattern(70, 7)));
    EXPECT_EQ(m.unmount(), 0);
    std::string log = m.log();
    std::string name = "Image " + std::to_string(which + 1) + " (" + gone + ")";
    EXPECT_EQ(count_of(log, name + " is out of service: its file was deleted"), 1u) << log;
    EXPECT_EQ(count_of(log, name + " is back in service"), 1u) << log;
    EXPECT_EQ(m.copies(), 1);
    expect_images_alike_and_clean(m.image1, m.image2);
  }
}

// In the background, the messages also go to the system log, through the socket the test names
// in the place of /dev/log.  The configuration names the images relative to the folder the
// daemon starts in: a retry after it went into the background (and to "/") opens the same files.
TEST(fault, background_daemon_writes_its_messages_to_the_system_log) {
  temp_dir tmp;
  std::string sock = tmp.file("log"), mnt = tmp.file("mnt");
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof a.sun_path);
  strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  std::string conf = write_config(tmp, "1.img", "2.img");
  std::string out;
  ASSERT_EQ(shell("cd '" + tmp.path + "' && Z5FS_SYSLOG_SOCKET='" + sock + "' timeout 30 '" +
                      Z5FS_BINARY + "' '" + conf + "' '" + mnt + "'",
                  &out),
            0)
      << out;
  unmount_at_end guard{mnt};
  ASSERT_TRUE(is_fuse_mount(mnt));
  ASSERT_EQ(unlink(tmp.file("2.img").c_str()), 0);
  EXPECT_TRUE(put(mnt + "/x", pattern(10, 8)));
  std::string got;
  for (int i = 0; i < 4 && got.find("is back in service") == std::string::npos; i++) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) got += std::string(buf, size_t(n)) + "\n";
  }
  close(fd);
  EXPECT_NE(got.find("z5fs["), std::string::npos) << got;
  EXPECT_NE(got.find("]: Image 2 (" + tmp.file("2.img") + ") is out of service: its file was deleted"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("<27>z5fs["), std::string::npos) << "facility daemon, severity error\n" << got;
  EXPECT_NE(got.find("is back in service"), std::string::npos) << got;
  EXPECT_EQ(shell("fusermount -u '" + mnt + "'", &out), 0) << out;
  for (int i = 0; i < 100 && shell("pgrep -f '" + conf + "' >/dev/null") == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  expect_images_alike_and_clean(tmp.file("1.img"), tmp.file("2.img"));
}

// Image 2 inside another z5fs mount whose daemon is killed: its file answers "Transport
// endpoint is not connected", as a lost network mount does.  Image 2 goes out of service with
// one message; once the mount answers again (its daemon started anew), the next look at its path
// brings it back with one copy.
TEST(fault, lost_mount_takes_image_2_out_once_and_it_comes_back) {
  temp_dir outer_dir, inner_dir;
  env_setting retry("Z5FS_RETRY_SECONDS", "3600");  // only the path answering again starts a copy
  z5_mount inner(inner_dir);
  ASSERT_TRUE(inner.start());
  z5_mount m(outer_dir, outer_dir.file("1.img"), inner.path("2.img"));
  ASSERT_TRUE(m.start());
  ASSERT_TRUE(put(m.path("a"), pattern(3000, 9)));
  ASSERT_EQ(kill(inner.daemon_pid(), SIGKILL), 0);
  EXPECT_EQ(inner.unmount(), 128 + SIGKILL);
  for (int n = 0; n < 20; n++) {
    ASSERT_TRUE(put(m.path("b"), pattern(200, uint32_t(n))));
    EXPECT_TRUE(get(m.path("a")) == pattern(3000, 9));
  }
  std::string log = m.log();
  EXPECT_EQ(count_of(log, "Image 2 (" + m.image2 + ") is out of service"), 1u) << log;
  EXPECT_EQ(log.find("Could not verify"), std::string::npos) << log;

  ASSERT_TRUE(inner.start());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(put(m.path("c"), pattern(10, 1)));
  log = log_with(m, "is back in service");
  EXPECT_NE(log.find("Image 2 (" + m.image2 + ") is back in service"), std::string::npos) << log;
  EXPECT_EQ(m.unmount(), 0) << m.log();
  EXPECT_EQ(m.copies(), 1);
  expect_images_alike_and_clean(m.image1, m.image2);
  EXPECT_EQ(inner.unmount(), 0);
}

// Image 2 named in a folder that does not exist yet: start-up names the path and the reason,
// serves on image 1 and keeps image 2 out of service; once the folder is made, the next attempt
// of the back-off makes the image there and fills it from image 1.
TEST(fault, an_image_whose_folder_is_made_later_is_made_and_filled) {
  temp_dir tmp;
  env_setting retry("Z5FS_RETRY_SECONDS", "1");
  std::string folder = tmp.file("later/");
  z5_mount m(tmp, tmp.file("1.img"), folder + "2.img");
  ASSERT_TRUE(m.start());
  std::string log = m.log();
  EXPECT_NE(log.find("Image file " + m.image2 + " (the second image, line 3 of " + m.config +
                     ") cannot be made: its folder " + folder + " does not exist"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Image 2 (" + m.image2 + ") is out of service: it is tried again in 1 s"),
            std::string::npos)
      << log;
  ASSERT_TRUE(put(m.path("a"), pattern(3000, 4)));
  // Attempts while the folder is still missing fail quietly, with a growing back-off.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(put(m.path("b"), pattern(100, 5)));
  EXPECT_NE(access(m.image2.c_str(), F_OK), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  bool back = false;
  for (int i = 0; i < 80 && !back; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(put(m.path("c"), pattern(10, uint32_t(i))));
    back = m.log().find("Image 2 (" + m.image2 + ") is back in service") != std::string::npos;
  }
  EXPECT_TRUE(back) << m.log();
  EXPECT_TRUE(get(m.path("a")) == pattern(3000, 4));
  EXPECT_EQ(m.unmount(), 0) << m.log();
  expect_images_alike_and_clean(m.image1, m.image2);
}

// Both images cut shorter while idle (inside a group, as only someone else cuts them): the next
// request says so for each, reads past the cut answer EIO, and the next start says so again.
TEST(fault, both_images_cut_while_idle_are_told_at_the_next_request_and_start) {
  temp_dir tmp;
  z5_mount m(tmp);
  ASSERT_TRUE(m.start());
  ASSERT_TRUE(put(m.path("big"), pattern(3 << 20, 2)));
  settle_images(m);  // idle: image 2 holds the write too
  struct stat st {};
  ASSERT_EQ(stat(m.image1.c_str(), &st), 0);
  off_t cut_to = st.st_size - (1 << 20);
  for (const std::string& image : {m.image1, m.image2})
    ASSERT_EQ(truncate(image.c_str(), cut_to), 0);
  EXPECT_FALSE(get(m.path("big")) == pattern(3 << 20, 2));
  std::string log = m.log();
  for (int i : {1, 2}) {
    const std::string& image = i == 1 ? m.image1 : m.image2;
    EXPECT_EQ(count_of(log, "Image " + std::to_string(i) + " (" + image +
                                ") was cut short by another program (to " +
                                std::to_string(cut_to) + " bytes"),
              1u)
        << log;
  }
  EXPECT_EQ(m.unmount(), 0);
  ASSERT_TRUE(m.start());
  log = m.log();
  for (const auto& [image, which] : {std::pair{m.image1, "first"}, {m.image2, "second"}})
    EXPECT_NE(log.find("Image file " + image + " (the " + std::string(which) +
                       " image) is cut short (" + std::to_string(cut_to) + " bytes"),
              std::string::npos)
        << log;
  EXPECT_EQ(m.unmount(), 0);
}

}  // namespace
