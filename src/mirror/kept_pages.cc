// Which open files the kernel may keep cached pages of, from one open to the next.
#include "mirror/kept_pages.h"

#include <array>
#include <map>
#include <mutex>

#include "inode/inode.h"

namespace {

struct name_record {
  int32_t ino;
  uint64_t stamp;
  uint64_t epoch;
};

std::mutex lock;
uint64_t counter = 0;
uint64_t epoch = 0;
uint64_t images_changed = 0;  // kept_images_changes
std::array<uint64_t, inode_count> stamps{};
using name_map = std::map<std::string, name_record, std::less<>>;
name_map names;  // by the name's path

// Names are dropped on unlink and rename; this bounds what opens of ever new names leave.
constexpr size_t names_kept = 4096;

bool known(int32_t ino) { return ino >= 0 && ino < int32_t(inode_count); }

// Whether the record at it still describes the pages the kernel holds for inode ino.
bool current(name_map::const_iterator it, int32_t ino) {
  return it != names.end() && it->second.ino == ino && it->second.stamp == stamps[size_t(ino)] &&
         it->second.epoch == epoch;
}

void record(const std::string& path, int32_t ino) {
  if (names.size() >= names_kept && !names.contains(path)) names.clear();
  names[path] = name_record{ino, stamps[size_t(ino)], epoch};
}

}  // namespace

bool kept_open(const std::string& path, int32_t ino) {
  std::lock_guard g(lock);
  if (!known(ino)) {
    names.erase(path);
    return false;
  }
  bool keep = current(names.find(path), ino);
  record(path, ino);
  return keep;
}

void kept_created(const std::string& path, int32_t ino) {
  std::lock_guard g(lock);
  if (!known(ino)) {
    names.erase(path);
    return;
  }
  stamps[size_t(ino)] = ++counter;
  record(path, ino);
}

void kept_changed(const std::string& path, int32_t ino, bool ok) {
  std::lock_guard g(lock);
  if (!known(ino)) {
    // Which content changed is not known: nothing held may be kept.
    epoch++;
    return;
  }
  auto it = names.find(path);
  bool was_current = current(it, ino);
  stamps[size_t(ino)] = ++counter;
  if (was_current && ok) it->second.stamp = stamps[size_t(ino)];
}

void kept_forget(const std::string& path) {
  std::lock_guard g(lock);
  names.erase(path);
  std::string under = path == "/" ? path : path + "/";
  auto it = names.lower_bound(under);
  while (it != names.end() && it->first.starts_with(under)) it = names.erase(it);
}

void kept_images_changed() {
  std::lock_guard g(lock);
  epoch++;
  images_changed++;
}

uint64_t kept_images_changes() {
  std::lock_guard g(lock);
  return images_changed;
}
