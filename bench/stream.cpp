// Stream reads as a parser makes them: a generated element-like file (8-byte headers,
// values skipped, of typical sizes) walked through VDicomFile with buffering, in the
// plain form, and as one large pread walked in memory (the floor). Platform and kernel
// mode. One iteration is one walk of the whole file.
//
// VK_BENCH_STREAM_MIB sets the file size (default 256); the file goes to TMPDIR.
#include <VKDicom/VDicomFile.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct StreamFile {
  std::string path;
  uint64_t size = 0;
  uint64_t elements = 0;
  bool ok = false;
};

// Value lengths of a typical data set header: mostly short strings and numbers, now and
// then a longer text or a small binary value. Pixel-sized values are left out: skipping
// them would read less than the floor does and flatter the buffered form.
uint32_t ValueLength(std::mt19937& rng) {
  static const uint32_t kSmall[] = {2, 4, 4, 8, 8, 10, 12, 16, 16, 18, 26, 32, 44, 64};
  if (rng() % 100 < 95) return kSmall[rng() % (sizeof kSmall / sizeof kSmall[0])];
  return 128 + (rng() % 1984) * 2;
}

const StreamFile& File() {
  static StreamFile file = [] {
    StreamFile f;
    const char* mib = getenv("VK_BENCH_STREAM_MIB");
    const uint64_t target = uint64_t(mib && atoi(mib) > 0 ? atoi(mib) : 256) << 20;
    const char* tmp = getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/vkbench-streamXXXXXX";
    int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) return f;
    f.path = name;
    std::mt19937 rng(7);
    std::vector<uint8_t> out;
    out.reserve(8 << 20);
    uint16_t group = 0x0008, element = 0;
    while (f.size < target) {
      uint32_t len = ValueLength(rng);
      if (f.size + 8 + len > target) break;
      uint8_t h[8] = {uint8_t(group), uint8_t(group >> 8), uint8_t(element), uint8_t(element >> 8),
                      'O',            'B',                 uint8_t(len),     uint8_t(len >> 8)};
      out.insert(out.end(), h, h + 8);
      out.insert(out.end(), len, uint8_t(f.elements));
      f.size += 8 + len;
      ++f.elements;
      if (++element == 0) group += 2;
      if (out.size() >= (8u << 20)) {
        if (write(fd, out.data(), out.size()) != ssize_t(out.size())) return f;
        out.clear();
      }
    }
    if (write(fd, out.data(), out.size()) != ssize_t(out.size())) return f;
    close(fd);
    f.ok = true;
    return f;
  }();
  return file;
}

// The parser's loop: header, then skip the value.
uint64_t Walk(VDicomFile& f) {
  uint64_t n = 0;
  uint8_t h[8];
  while (f.Read(h, 8)) {
    const uint32_t len = uint32_t(h[6]) | (uint32_t(h[7]) << 8);
    if (!f.Skip(len)) break;
    ++n;
  }
  return n;
}

void StreamThrough(benchmark::State& state, V_UINT16 nKernel, bool buffered) {
  const StreamFile& file = File();
  if (!file.ok) {
    state.SkipWithError("could not write the stream file");
    return;
  }
  std::u16string wide(file.path.begin(), file.path.end());
  for (auto _ : state) {
    VDicomFile f;
    f.SetBuffering(buffered);
    if (!f.Open(wide.c_str(), V_UINT16(DICOM_FILE_READ | DICOM_FILE_OWNED | nKernel))) {
      state.SkipWithError("open failed");
      return;
    }
    const uint64_t n = Walk(f);
    if (n != file.elements) {
      state.SkipWithError("walk ended early");
      return;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * file.size));
  state.counters["elements"] = double(file.elements);
}

void BM_StreamPlatformBuffered(benchmark::State& s) { StreamThrough(s, 0, true); }
void BM_StreamPlatformPlain(benchmark::State& s) { StreamThrough(s, 0, false); }
void BM_StreamKernelBuffered(benchmark::State& s) { StreamThrough(s, DICOM_FILE_KERNEL, true); }
void BM_StreamKernelPlain(benchmark::State& s) { StreamThrough(s, DICOM_FILE_KERNEL, false); }

// The floor: one pread of the whole file, then the same walk over memory.
void BM_StreamFloorPread(benchmark::State& state) {
  const StreamFile& file = File();
  if (!file.ok) {
    state.SkipWithError("could not write the stream file");
    return;
  }
  std::vector<uint8_t> buf(file.size);
  for (auto _ : state) {
    int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t r = pread(fd, buf.data() + got, buf.size() - got, off_t(got));
      if (r <= 0) break;
      got += size_t(r);
    }
    close(fd);
    uint64_t n = 0, pos = 0;
    while (pos + 8 <= got) {
      uint8_t h[8];
      memcpy(h, buf.data() + pos, 8);
      pos += 8 + (uint32_t(h[6]) | (uint32_t(h[7]) << 8));
      ++n;
    }
    if (n != file.elements) {
      state.SkipWithError("walk ended early");
      return;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * file.size));
}

BENCHMARK(BM_StreamFloorPread)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_StreamPlatformBuffered)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_StreamKernelBuffered)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_StreamPlatformPlain)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StreamKernelPlain)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!File().path.empty()) unlink(File().path.c_str());
  return 0;
}
