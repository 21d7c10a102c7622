// Tag look-ups over a fixed mix: the index against the plain walk it replaced. One
// iteration is one look-up, run 1M times, so times are per call. Also the cost of
// loading the default table, which every library attach pays.
// With VK_BENCH_TAG_KEYS_OUT set, the keys are written there (8 hex digits a line), so
// that bench/run can time pydicom's get_entry on the very same mix.
#include "DictTag.hpp"

#include "Lookups.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int64_t kCalls = 1000000;

// What a reader meets: mostly common attributes, pixel data, overlay and curve groups,
// private tags with and without rows, and tags no row matches.
std::vector<V_UINT32> TagKeys() {
  const V_UINT32 common[] = {
      0x00080005, 0x00080008, 0x00080016, 0x00080018, 0x00080020, 0x00080030, 0x00080050, 0x00080060,
      0x00080070, 0x00080090, 0x0008103E, 0x00081030, 0x00100010, 0x00100020, 0x00100030, 0x00100040,
      0x00180015, 0x00180050, 0x00180060, 0x00181030, 0x00185100, 0x0020000D, 0x0020000E, 0x00200010,
      0x00200011, 0x00200013, 0x00200032, 0x00200037, 0x00200052, 0x00201041, 0x00280002, 0x00280004,
      0x00280010, 0x00280011, 0x00280030, 0x00280100, 0x00280101, 0x00280102, 0x00280103, 0x00281050,
      0x00281051, 0x00281052, 0x00281053, 0x00321060, 0x00400244, 0x00400254, 0x00020010, 0x00020012};
  const V_UINT32 repeating[] = {0x60000010, 0x60000011, 0x60000040, 0x60000050, 0x60000100, 0x60003000,
                                0x60020010, 0x60023000, 0x601E0022, 0x50000005, 0x50003000, 0x50022000,
                                0x00203105, 0x00280410, 0x10001235, 0x1010ABCD, 0x7F000010};
  const V_UINT32 privateWithRows[] = {0x00090010, 0x00110010, 0x00190010, 0x00190060, 0x00410010, 0x00411010};
  const V_UINT32 privateNoRows[] = {0x00091001, 0x00291010, 0x00291020, 0x00431001, 0x70531000, 0x00191012};
  const V_UINT32 unknown[] = {0x60010010, 0x50013000, 0x12345678, 0x00089999, 0x0018FFFF, 0x7FE10010, 0x00300001,
                              0xFFFFFFFF};
  std::vector<V_UINT32> keys;
  const auto add = [&](const auto& list, int times) {
    for (int i = 0; i < times; ++i) keys.insert(keys.end(), std::begin(list), std::end(list));
  };
  add(common, 6);  // about half of the mix
  for (int i = 0; i < 30; ++i) keys.push_back(0x7FE00010);
  add(repeating, 5);
  add(privateWithRows, 6);
  add(privateNoRows, 6);
  add(unknown, 6);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

void BM_FindTag_Index(benchmark::State& state) {
  static const auto keys = TagKeys();
  Lookups(state, keys, [](V_UINT32 k) { return VDicomTag::Find(k); });
}
void BM_FindTag_Walk(benchmark::State& state) {
  static const auto keys = TagKeys();
  Lookups(state, keys, [](V_UINT32 k) { return vkd::dict::FindTagWalk(k); });
}

// Default runs at every library attach: the whole table rebuilt and swapped in.
void BM_DefaultTag(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(VDicomTag::Default());
}

BENCHMARK(BM_FindTag_Index)->Iterations(kCalls);
BENCHMARK(BM_FindTag_Walk)->Iterations(kCalls);
BENCHMARK(BM_DefaultTag);

bool WriteTagKeys(const char* path) {
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  for (V_UINT32 k : TagKeys()) std::fprintf(f, "%08X\n", static_cast<unsigned>(k));
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!VDicomTag::Default()) {
    std::fprintf(stderr, "bench_tags: the default table could not be loaded\n");
    return 1;
  }
  if (const char* path = std::getenv("VK_BENCH_TAG_KEYS_OUT"); path && *path && !WriteTagKeys(path)) {
    std::fprintf(stderr, "bench_tags: cannot write the tag keys to %s\n", path);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
