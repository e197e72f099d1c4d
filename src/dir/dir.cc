// Directories: entries loaded from and saved to a directory's content chain.
#include "dir/dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

#include "coding/coding.h"
#include "file/file.h"

namespace {

constexpr uint32_t count_bytes = dir_count_bytes;
constexpr uint32_t min_entry_bytes = dir_min_entry_bytes;

// The largest content a chain can hold on this image: every content byte lies in a block of
// the part of the block area the file actually has.  A size beyond it is damage, and is never
// used to size a buffer.
uint64_t content_limit(const block_handle& h) {
  uint64_t area = uint64_t(block_count) * block_bytes;
  if (!h.store) return 0;
  uint64_t known = h.store->known_length;
  uint64_t start = uint64_t(h.store->area_offset);
  uint64_t present = known > start ? known - start : 0;
  return present < area ? present : area;
}

void set_why(dir_status* why, dir_status s) {
  if (why) *why = s;
}

}  // namespace

namespace {

// Directories kept between requests.  A lookup reads a directory's whole content and checks
// every entry, which for a large directory is most of a request's work.  So each thread keeps
// the content of a few directories that checked whole, with what it was read under: the
// store (its serial and content epoch), the table's load, the directory's inode number, its
// chain and its size.  A kept content is used only while all of these are the same.  dir_save
// keeps the content it wrote, under the epoch its own writes moved the store to; any other
// write into the block area (a file's content, a chain's address block, another directory),
// a refresh of the store (another program's change, a whole-image copy, a fault), an
// operation's dropped changes and a reload of the table leave every kept content unused.
struct kept_dir {
  uint64_t store = 0;  // the store's serial; 0 for a free slot
  uint64_t epoch = 0;
  uint64_t table_load = 0;
  int32_t n = -1;
  uint32_t faddrblck = 0;
  std::vector<uint8_t> content;  // exactly the record's size; checked whole when kept
};
constexpr int kept_dir_count = 8;
constexpr uint32_t kept_dir_max_bytes = 1 << 20;
thread_local kept_dir kept_dirs[kept_dir_count];
thread_local unsigned kept_next = 0;

const kept_dir* kept_find(const block_handle& h, const inode_table& t, int32_t n,
                          const inode_rec& rec) {
  const block_store& s = *h.store;
  for (const kept_dir& k : kept_dirs)
    if (k.store == s.serial && k.n == n && k.epoch == s.content_epoch &&
        k.table_load == t.load_serial && k.faddrblck == rec.faddrblck &&
        k.content.size() == rec.size)
      return &k;
  return nullptr;
}

void kept_drop(const block_handle& h, int32_t n) {
  for (kept_dir& k : kept_dirs)
    if (k.store == h.store->serial && k.n == n) k.store = 0;
}

// Keeps directory n's content, which the image holds now and which checked whole.
void kept_put(const block_handle& h, const inode_table& t, int32_t n, const inode_rec& rec,
              const uint8_t* content, uint32_t len) {
  kept_drop(h, n);
  // A content this large (thousands of links in one directory) is read afresh each time
  // rather than held.
  if (len > kept_dir_max_bytes) return;
  kept_dir* slot = nullptr;
  for (kept_dir& k : kept_dirs)
    if (k.store == 0) slot = &k;
  if (!slot) slot = &kept_dirs[kept_next++ % kept_dir_count];
  slot->store = 0;
  try {
    slot->content.assign(content, content + len);
  } catch (const std::bad_alloc&) {
    std::vector<uint8_t>().swap(slot->content);
    return;  // nothing is kept
  }
  const block_store& s = *h.store;
  slot->store = s.serial;
  slot->epoch = s.content_epoch;
  slot->table_load = t.load_serial;
  slot->n = n;
  slot->faddrblck = rec.faddrblck;
}

// The inode number of the first entry named name in content that checked whole, or -1.
int32_t find_in_checked(const std::vector<uint8_t>& content, std::string_view name) {
  // No entry that checked bears the empty name: dir_check's lookup reads nothing.
  if (name.empty()) return -1;
  const uint8_t* p = content.data() + count_bytes;
  const uint8_t* end = content.data() + content.size();
  while (p < end) {
    const char* e = reinterpret_cast<const char*>(p + 4);
    size_t len = std::strlen(e);  // every name ends with its zero byte inside the content
    if (len == name.size() && std::memcmp(e, name.data(), len) == 0) return load_le32_signed(p);
    p += 4 + len + 1;
  }
  return -1;
}

// Directory n's record, or null with why set.
inode_rec* dir_record(block_handle& h, inode_table& t, int32_t n, dir_status* why) {
  set_why(why, dir_status::ok);
  inode_rec* rec = inode_get(t, n);  // null for a number outside 0..255 too
  if (!rec) {
    set_why(why, dir_status::not_used);
    return nullptr;
  }
  if ((rec->mode & mode_type_mask) != mode_dir) {
    set_why(why, dir_status::not_dir);
    return nullptr;
  }
  if (rec->size < count_bytes || rec->size > content_limit(h)) {
    set_why(why, dir_status::damaged);
    return nullptr;
  }
  return rec;
}

// Reads the whole content of the directory whose record dir_record gave into buf; false, with
// why set, when the chain does not hold it.
bool load_content(block_handle& h, const inode_rec& rec, std::vector<uint8_t>& buf,
                  dir_status* why) {
  buf.resize(rec.size);
  file_ref f{rec.faddrblck, rec.size};
  if (file_read(h, f, 0, rec.size, buf.data()) != rec.size) {
    set_why(why, dir_status::damaged);
    return false;
  }
  return true;
}

// The content is untrusted: the count and every entry must lie wholly within len, and every
// name must be one the format allows; anything else is damage.  Bytes after the last entry are
// damage too, since a save always leaves the size at the exact packed length.  An entry's inode
// number is kept whatever it is: one outside 0..255 simply names an inode not in use, which
// every reader already has to expect of an entry.  Gives the entry count, or -1 for damage;
// counted(count) learns the count first, once it is known to fit in len, and each entry is
// handed to take(inode number, name) in order.
template <class F, class G = void (*)(int32_t)>
int64_t scan_entries(const uint8_t* content, uint32_t len, F&& take,
                     G&& counted = [](int32_t) {}) {
  if (len < count_bytes) return -1;
  int32_t count = dir_count(content);
  if (count < 0 || uint64_t(count) > (len - count_bytes) / min_entry_bytes) return -1;
  counted(count);
  uint32_t at = count_bytes;
  for (int32_t i = 0; i < count; i++) {
    int32_t inodenb;
    std::string_view name;
    if (dir_entry_decode(content, len, at, inodenb, name) != dir_entry_fault::none) return -1;
    if (dir_name_check(name) != dir_name_fault::none) return -1;
    take(inodenb, name);
  }
  if (at != len) return -1;
  return count;
}

}  // namespace

int32_t dir_count(const uint8_t* content) { return load_le32_signed(content); }

dir_entry_fault dir_entry_decode(const uint8_t* content, uint32_t len, uint32_t& at,
                                 int32_t& inodenb, std::string_view& name) {
  if (at > len || len - at < min_entry_bytes) return dir_entry_fault::short_entry;
  // Names are short: a plain loop finds the zero byte sooner than a call to memchr.  This runs
  // for every entry of every directory a path resolution passes.
  const uint8_t *p = content + at + 4, *end = p, *limit = content + len;
  while (end < limit && *end != 0) end++;
  if (end == limit) return dir_entry_fault::unended_name;
  inodenb = load_le32_signed(content + at);
  // The name holds no zero byte: it ends at the first one.
  name = std::string_view(reinterpret_cast<const char*>(p), size_t(end - p));
  at += 4 + uint32_t(name.size()) + 1;
  return dir_entry_fault::none;
}

dir_name_fault dir_name_check(std::string_view name) {
  if (name.empty()) return dir_name_fault::empty;
  if (std::find(name.begin(), name.end(), '/') != name.end()) return dir_name_fault::slash;
  if (name == "." || name == "..") return dir_name_fault::dot;
  return dir_name_fault::none;
}

std::unique_ptr<directory> dir_open(block_handle& h, inode_table& t, int32_t n, dir_status* why) {
  try {
    inode_rec* rec = dir_record(h, t, n, why);
    if (!rec) return nullptr;
    auto d = std::make_unique<directory>();
    d->blocks = &h;
    d->inodes = &t;
    d->inodenb = n;
    d->rec = rec;
    if (const kept_dir* k = kept_find(h, t, n, *rec)) {
      if (!dir_unpack(*d, k->content.data(), uint32_t(k->content.size()))) {
        set_why(why, dir_status::nomem);  // it checked whole when kept
        return nullptr;
      }
      return d;
    }
    std::vector<uint8_t> buf;
    if (!load_content(h, *rec, buf, why)) return nullptr;
    bool damaged = false;
    if (!dir_unpack(*d, buf.data(), uint32_t(buf.size()), &damaged)) {
      set_why(why, damaged ? dir_status::damaged : dir_status::nomem);
      return nullptr;
    }
    kept_put(h, t, n, *rec, buf.data(), uint32_t(buf.size()));
    return d;
  } catch (const std::bad_alloc&) {
    set_why(why, dir_status::nomem);
    return nullptr;
  }
}

int32_t dir_lookup(block_handle& h, inode_table& t, int32_t n, std::string_view name,
                   dir_status* why) {
  try {
    inode_rec* rec = dir_record(h, t, n, why);
    if (!rec) return -1;
    if (const kept_dir* k = kept_find(h, t, n, *rec)) return find_in_checked(k->content, name);
    // One buffer for every lookup of this thread: a resolution allocates nothing.
    thread_local std::vector<uint8_t> buf;
    if (!load_content(h, *rec, buf, why)) return -1;
    int32_t found = -1;
    bool seen = false;
    int64_t count = scan_entries(buf.data(), uint32_t(buf.size()), [&](int32_t ino, std::string_view e) {
      if (!seen && e == name) {
        found = ino;
        seen = true;
      }
    });
    if (count < 0) {
      set_why(why, dir_status::damaged);
      return -1;
    }
    kept_put(h, t, n, *rec, buf.data(), uint32_t(buf.size()));
    if (buf.capacity() > (size_t(1) << 20)) std::vector<uint8_t>().swap(buf);
    return found;
  } catch (const std::bad_alloc&) {
    set_why(why, dir_status::nomem);
    return -1;
  }
}

dir_status dir_check(block_handle& h, inode_table& t, int32_t n) {
  // No entry bears the empty name: the lookup reads and checks the whole content.
  dir_status why = dir_status::ok;
  dir_lookup(h, t, n, "", &why);
  return why;
}

void dir_close(std::unique_ptr<directory> d) { d.reset(); }

int32_t dir_find(const directory& d, std::string_view name) {
  for (const dir_entry& e : d.entries)
    if (e.name == name) return e.inodenb;
  return -1;
}

int dir_has(const directory& d, std::string_view name) {
  for (const dir_entry& e : d.entries)
    if (e.name == name) return 1;
  return 0;
}

int dir_add(directory& d, int32_t inodenb, std::string_view filename) {
  if (dir_has(d, filename)) return -1;
  assert(filename.find('/') == std::string_view::npos);
  assert(filename != ".");
  assert(filename != "..");
  // An empty name or one holding a zero byte cannot be stored (the zero byte ends a name), so
  // it is refused rather than written as content that would no longer unpack.
  if (filename.empty() || filename.find('\0') != std::string_view::npos) return 0;
  try {
    d.entries.push_back(dir_entry{inodenb, std::string(filename)});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  d.nb_entries++;
  return dir_save(d) != 0 ? 1 : 0;
}

int dir_remove(directory& d, std::string_view name) {
  size_t del = 0;
  size_t at = 0;
  for (size_t i = 0; i < d.entries.size(); i++) {
    if (d.entries[i].name != name) continue;
    if (del == 0) at = i;
    del++;
  }
  // A name borne twice is possible only in damaged content: nothing is taken out or written.
  if (del >= 2) return 0;
  if (del == 1) {
    d.entries.erase(d.entries.begin() + std::ptrdiff_t(at));
    d.nb_entries--;
  }
  return dir_save(d) != 0 ? 1 : 0;
}

int dir_save(directory& d) {
  std::vector<uint8_t> buf;
  if (!dir_pack(d, buf)) return -1;
  uint32_t len = uint32_t(buf.size());
  // A size of 0 is dir_create's alone, before its first save (dir_open refuses a content
  // without its count): nothing names the chain yet.
  file_ref f{d.rec->faddrblck, d.rec->size, d.rec->size == 0};
  // Only what changed is written, against the content as the image holds it now: the entries
  // from the first byte that differs on, then the count.  An entry added is then one short
  // write at the end and the count, not a rewrite of every block of a large directory.  (The
  // count last: until it is written the directory reads as before, but for bytes past its
  // last entry when it grew, which the checker reports.)  A change within the count's own
  // block goes in one write with it.
  thread_local std::vector<uint8_t> now;
  uint32_t had = d.rec->size;
  bool known = false;
  // A kept content is what the image holds: it is compared where it lies (kept_drop below
  // only frees its slot; nothing is kept again before the end).
  const std::vector<uint8_t>* image = &now;
  if (const kept_dir* k = kept_find(*d.blocks, *d.inodes, d.inodenb, *d.rec)) {
    image = &k->content;
    known = had >= count_bytes && len >= count_bytes;
  } else {
    try {
      now.resize(had);
      known = had >= count_bytes && len >= count_bytes &&
              file_read(*d.blocks, f, 0, had, now.data()) == had;
    } catch (const std::bad_alloc&) {
    }
  }
  kept_drop(*d.blocks, d.inodenb);
  uint32_t common = 0;
  if (known)
    common = uint32_t(std::mismatch(image->begin() + count_bytes,
                                    image->begin() + std::min(had, len),
                                    buf.begin() + count_bytes)
                          .first -
                      image->begin());
  if (known && common >= block_bytes) {
    if (common < len &&
        file_write(*d.blocks, f, common, len - common, buf.data() + common) != len - common)
      return 0;
    if (std::memcmp(image->data(), buf.data(), count_bytes) != 0 &&
        file_write(*d.blocks, f, 0, count_bytes, buf.data()) != count_bytes)
      return 0;
  } else if (file_write(*d.blocks, f, 0, len, buf.data()) != int64_t(len)) {
    return 0;
  }
  if (now.capacity() > (size_t(1) << 20)) std::vector<uint8_t>().swap(now);
  if (file_truncate(*d.blocks, f, len) != 1) fprintf(stderr, "dir: file_truncate failed\n");
  d.rec->size = len;
  kept_put(*d.blocks, *d.inodes, d.inodenb, *d.rec, buf.data(), len);
  return 1;
}

int dir_delete(directory& d) {
  assert(d.nb_entries == 0);
  assert(d.inodenb > 0);
  kept_drop(*d.blocks, d.inodenb);
  if (!file_free(*d.blocks, d.rec->faddrblck)) return 0;
  inode_free(*d.inodes, d.inodenb);
  return 1;
}

std::unique_ptr<directory> dir_create(block_handle& h, inode_table& t) {
  int n = inode_alloc(t);
  if (n < 0) return nullptr;
  inode_rec* rec = inode_get(t, n);
  if (!rec) {
    inode_free(t, n);
    return nullptr;
  }
  std::unique_ptr<file_ref> f = file_alloc(h);
  if (!f) {
    inode_free(t, n);
    return nullptr;
  }
  rec->mode = mode_dir;
  rec->nlink = 2;
  rec->size = 0;
  rec->faddrblck = uint32_t(f->faddrblck);
  std::unique_ptr<directory> d(new (std::nothrow) directory{&h, &t, n, rec, 0, {}});
  // Only a save that wrote the four bytes of an empty directory makes one: a content of size 0
  // would not unpack, so a failed packing undoes the directory as a short write does.
  if (!d || dir_save(*d) != 1) {
    file_free(h, f->faddrblck);
    inode_free(t, n);
    return nullptr;
  }
  return d;
}

int dir_root_init(block_handle& h, inode_table& t, bool* made) {
  if (made) *made = false;
  if (!inode_isused(t, 0)) {
    std::unique_ptr<directory> d = dir_create(h, t);
    if (!d || (d->rec->mode & mode_type_mask) != mode_dir) {
      fprintf(stderr, "dir: could not create root directory !\n");
      return 0;
    }
    dir_close(std::move(d));
    // A new root is rwxr-xr-x, as mkfs makes one, whatever the image file's own bits: every
    // user may enter and list the mount once permissions are checked.  A root made by an
    // older z5fs keeps the bits it took (chmod 755 on the mount point changes them).
    uint32_t bits = 0755;
    inode_rec* rec = inode_get(t, 0);
    if (!rec) {
      fprintf(stderr, "Could not set root inode !\n");
      return 0;
    }
    uint32_t now = uint32_t(time(nullptr));
    rec->mode |= bits;
    rec->ctime = rec->mtime = rec->atime = now;
    rec->uid = uint32_t(getuid());
    rec->gid = uint32_t(getgid());
    // Bring-up runs outside any operation: the new root is written here.
    int w = inode_sync(t);
    if (w < 0) {
      perror("dir: write");
      return 0;
    }
    if (w > 0) h.store->unflushed = true;
    if (made) *made = true;
  }
  inode_rec* root = inode_get(t, 0);
  if (root && (root->mode & mode_type_mask) == mode_dir) return 1;
  fprintf(stderr,
          "dir: there is no root directory\n"
          "dir: this is not a Z5 file system or file system is corrupted\n");
  return 0;
}

bool dir_pack(const directory& d, std::vector<uint8_t>& out) {
  try {
    out.clear();
    size_t total = count_bytes;
    for (const dir_entry& e : d.entries) total += min_entry_bytes - 1 + e.name.size() + 1;
    // A content's length is an unsigned 32-bit size.
    if (total > std::numeric_limits<uint32_t>::max()) return false;
    out.resize(total);
    uint8_t* p = out.data();
    store_le32(p, uint32_t(d.nb_entries));
    p += count_bytes;
    for (const dir_entry& e : d.entries) {
      store_le32(p, uint32_t(e.inodenb));
      std::memcpy(p + 4, e.name.data(), e.name.size());
      p += 4 + e.name.size();
      *p++ = 0;
    }
    return true;
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
}

// What scan_entries takes as content, loaded into d.
int dir_unpack(directory& d, const uint8_t* content, uint32_t len, bool* damaged) {
  if (damaged) *damaged = false;
  d.entries.clear();
  d.nb_entries = 0;
  auto fail = [&](bool is_damage) {
    d.entries.clear();
    d.nb_entries = 0;
    if (damaged) *damaged = is_damage;
    return 0;
  };
  try {
    int64_t count = scan_entries(content, len, [&](int32_t ino, std::string_view name) {
      d.entries.push_back(dir_entry{ino, std::string(name)});
    }, [&](int32_t n) { d.entries.reserve(size_t(n)); });
    if (count < 0) return fail(true);
    d.nb_entries = int32_t(count);
  } catch (const std::bad_alloc&) {
    return fail(false);
  }
  return 1;
}
