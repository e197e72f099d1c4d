// The disputed set of the pair: made from a comparison, asked by each request, pruned as
// files go away or shrink.
#include "mirror/dispute.h"

#include <algorithm>

dispute_set disputes_from(const compare_report& c) {
  dispute_set s;
  for (const path_difference& d : c.differences) {
    disputed_file f;
    f.inode[0] = d.inode[0];
    f.inode[1] = d.inode[1];
    f.path = d.path;
    f.kind = d.kind;
    f.good = d.good;
    f.ranges = d.ranges;
    s.files.push_back(std::move(f));
  }
  return s;
}

// Entries beneath another difference count towards neither number. With most at 50 and 53 other
// differences, 50 lines are followed by one saying 3 more.
std::vector<std::string> dispute_lines(const compare_report& c, size_t most) {
  std::vector<std::string> out;
  size_t told = 0, more = 0;
  for (const path_difference& d : c.differences) {
    if (d.beneath) continue;
    if (told++ >= most) {
      more++;
      continue;
    }
    std::string line = difference_text(d);
    // The note on which image answers is added for content only when all ranges name the same good
    // image. One range good in image 0 and another in image 1 give -1, so the line stays without
    // it.
    bool good_ranges = !d.ranges.empty() &&
                       std::all_of(d.ranges.begin(), d.ranges.end(),
                                   [&](const byte_range& b) { return b.good == d.ranges[0].good; });
    int good = d.kind == difference_kind::content ? (good_ranges ? d.ranges[0].good : -1) : d.good;
    if (good >= 0)
      line += std::string(" (the ") + (good ? "first" : "second") + " image's copy is damaged: the " +
              (good ? "second" : "first") + " answers)";
    out.push_back(line);
  }
  if (more) out.push_back("and " + std::to_string(more) + " more paths: z5fs-check on both images lists them all");
  return out;
}

namespace {

// A match in either image is enough, since the path may resolve to different inodes in the two. An
// inode of -1 in the set is skipped, so it never matches a path that resolved to nothing.
bool matches(const disputed_file& f, const int32_t ino[2]) {
  for (int i = 0; i < 2; i++)
    if (f.inode[i] >= 0 && ino[i] == f.inode[i]) return true;
  return false;
}

// Whether [offset, offset + length) reaches into a range; *good: the image known good for all
// it reaches (-1 when any has none).
bool reaches(const disputed_file& f, int64_t offset, int64_t length, int* good) {
  bool any = false;
  *good = -2;
  // Negative values are raised to 0 before the cast, which would otherwise turn them into huge
  // offsets. The sum of two non-negative int64_t values fits in uint64_t.
  uint64_t from = uint64_t(std::max<int64_t>(offset, 0));
  uint64_t to = from + uint64_t(std::max<int64_t>(length, 0));
  for (const byte_range& b : f.ranges) {
    // Ends are exclusive: for a range from 512 to 1024, a read of 512 bytes at 0 or at 1024 misses
    // it, while one of 513 bytes at 0 reaches it.
    if (b.end <= from || b.first >= to) continue;
    any = true;
    *good = *good == -2 || *good == b.good ? b.good : -1;
  }
  return any;
}

}  // namespace

// Goes through every matching entry before deciding, because one path can match several. A refusal
// from one of them outweighs an image named by another.
dispute_answer dispute_judge(const dispute_set& s, const int32_t ino[2], const request_about& r) {
  dispute_answer a;
  int only = -2;  // the image every match lets answer alone; -1 when they differ
  auto alone = [&](int good) {
    if (good < 0) {
      a.refuse = true;
      return;
    }
    // Once two entries disagree, -1 stays: it equals neither -2 nor a later good image.
    only = only == -2 || only == good ? good : -1;
  };
  bool reading = r.kind == request_kind::look || r.kind == request_kind::read ||
                 r.kind == request_kind::list;
  for (const disputed_file& f : s.files) {
    if (!matches(f, ino)) continue;
    switch (f.kind) {
      case difference_kind::name:
        a.refuse = true;
        break;
      case difference_kind::whole:
        // Unlinking is let through only when both images have an inode for the file; with -1 on
        // either side it falls to the refusal below.
        if (r.kind == request_kind::remove && f.inode[0] >= 0 && f.inode[1] >= 0) break;
        if (reading)
          alone(f.good);
        else
          a.refuse = true;
        break;
      case difference_kind::listing:
        if (r.kind == request_kind::list)
          alone(f.good);
        else if (r.kind == request_kind::remove_dir || r.kind == request_kind::remove)
          a.refuse = true;
        break;
      case difference_kind::content: {
        int good = -1;
        if (r.kind == request_kind::read && reaches(f, r.offset, r.length, &good))
          alone(good);
        else if (r.kind == request_kind::write && reaches(f, r.offset, r.length, &good))
          a.refuse = true;
        break;
      }
    }
  }
  if (only == -1) a.refuse = true;
  if (!a.refuse && only >= 0) a.only = only;
  return a;
}

void dispute_prune(dispute_set& s, const bool in[2],
                   const std::function<std::optional<uint32_t>(int, int32_t)>& size_of) {
  std::vector<disputed_file> kept;
  for (disputed_file& f : s.files) {
    bool gone = false;
    uint64_t size = 0;
    for (int i = 0; i < 2; i++) {
      if (!in[i] || f.inode[i] < 0) continue;
      std::optional<uint32_t> n = size_of(i, f.inode[i]);
      // An inode no longer in use in one image in service ends the dispute, even if the other
      // still has it.
      if (!n) gone = true;
      else size = std::max<uint64_t>(size, *n);
    }
    if (gone) continue;
    if (f.kind == difference_kind::content) {
      std::vector<byte_range> left;
      for (byte_range b : f.ranges) {
        if (b.first >= size) continue;
        // The larger of the sizes read is the limit, so a piece stays while either image reaches
        // it. With sizes 700 and 1000, a range from 512 to 1536 becomes 512 to 1000.
        b.end = std::min(b.end, size);
        left.push_back(b);
      }
      f.ranges = std::move(left);
      if (f.ranges.empty()) continue;
    }
    kept.push_back(std::move(f));
  }
  s.files = std::move(kept);
}
