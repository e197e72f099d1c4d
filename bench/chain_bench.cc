// Sequential 4 KiB writes and reads through the content chains, on the storage layers of one
// replica brought up on a fresh image file (inode table, then block store).  Run for a small and
// a large content: a per-step cost that grows with the content's size shows as a lower rate for
// the large one.
//
//   chain_write/N  grows an empty content to N MiB by 4 KiB writes at its end (a fresh image for
//                  every iteration; bringing it up and flushing it are not measured)
//   chain_read/N   reads an N MiB content from start to end in 4 KiB steps (the content is made
//                  beforehand in 1 MiB writes, not measured)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "block/block.h"
#include "file/file.h"
#include "inode/inode.h"

namespace {

constexpr uint32_t step_bytes = 4096;

// A fresh image file in a temporary folder, its inode table and block store up and one empty
// content allocated.  Everything, the folder included, goes with it.
struct bench_image {
  std::string dir;
  std::string path;
  int fd = -1;
  std::unique_ptr<inode_table> inodes;
  std::unique_ptr<block_handle> blocks;
  std::unique_ptr<file_ref> content;

  bench_image() = default;
  bench_image(const bench_image&) = delete;
  bench_image& operator=(const bench_image&) = delete;
  ~bench_image() {
    content.reset();
    if (blocks) file_close(std::move(blocks));
    if (inodes) inode_close(std::move(inodes));
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

// Brings up a fresh image under $TMPDIR (or /tmp).  1, or 0 when a step failed.
int bench_image_open(bench_image& img) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/z5chain.XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) return 0;
  img.dir = name.data();
  img.path = img.dir + "/image.z5";
  img.fd = open(img.path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  if (img.fd < 0) return 0;
  img.inodes = inode_open(img.fd);
  if (!img.inodes) return 0;
  img.blocks = file_init(img.fd, block_area_offset);
  if (!img.blocks) return 0;
  img.content = file_alloc(*img.blocks);
  return img.content ? 1 : 0;
}

std::vector<uint8_t> step_pattern() {
  std::vector<uint8_t> buf(step_bytes);
  for (uint32_t i = 0; i < step_bytes; i++) buf[i] = uint8_t(i * 7 + 1);
  return buf;
}

// Appends writes of buf until the content holds size bytes (a multiple of the buffer's size).
// 1, or 0 on a short or failed write.
int grow_by_steps(bench_image& img, uint32_t size, const std::vector<uint8_t>& buf) {
  const uint32_t step = uint32_t(buf.size());
  for (uint32_t off = 0; off < size; off += step)
    if (file_write(*img.blocks, *img.content, off, step, buf.data()) != step) return 0;
  return img.content->size == size ? 1 : 0;
}

void chain_write(benchmark::State& state) {
  const uint32_t size = uint32_t(state.range(0)) << 20;
  const std::vector<uint8_t> buf = step_pattern();
  for (auto _ : state) {
    state.PauseTiming();
    auto img = std::make_unique<bench_image>();
    if (!bench_image_open(*img)) {
      state.SkipWithError("cannot bring up a fresh image");
      break;
    }
    state.ResumeTiming();
    if (!grow_by_steps(*img, size, buf)) {
      state.SkipWithError("a 4 KiB write failed");
      break;
    }
    state.PauseTiming();
    img.reset();  // the flush of the mapping is not part of the writes
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void chain_read(benchmark::State& state) {
  const uint32_t size = uint32_t(state.range(0)) << 20;
  const std::vector<uint8_t> pattern = step_pattern();
  // Made in 1 MiB writes, the 4 KiB pattern repeated: only the reads are measured.
  std::vector<uint8_t> chunk;
  for (int i = 0; i < 256; i++) chunk.insert(chunk.end(), pattern.begin(), pattern.end());
  bench_image img;
  if (!bench_image_open(img) || !grow_by_steps(img, size, chunk)) {
    state.SkipWithError("cannot make the content");
    return;
  }
  std::vector<uint8_t> buf(step_bytes);
  for (auto _ : state) {
    for (uint32_t off = 0; off < size; off += step_bytes) {
      if (file_read(*img.blocks, *img.content, off, step_bytes, buf.data()) != step_bytes) {
        state.SkipWithError("a 4 KiB read came back short");
        return;
      }
      benchmark::DoNotOptimize(buf.data());
    }
    benchmark::ClobberMemory();
  }
  // The last step read back what was written there.
  if (buf != pattern) state.SkipWithError("the content read back differs");
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

}  // namespace

BENCHMARK(chain_write)->Arg(16)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(chain_read)->Arg(16)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
