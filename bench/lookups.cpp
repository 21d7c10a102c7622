// VR and UID look-ups over a mix of present and absent keys: the index against the plain
// walk it replaced. One iteration is one look-up, run 1M times, so times are per call.
// Also the cost of loading each default table.
// With VK_BENCH_UID_KEYS_OUT set, the UID keys are written there one per line, so that
// bench/run can time pydicom on the very same mix.
#include "DictUID.hpp"
#include "DictVR.hpp"

#include "Lookups.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t kCalls = 1000000;

// Every default UID, and as many absent ones that share long prefixes with them.
std::vector<std::u16string> UIDKeys() {
  std::vector<std::u16string> keys;
  for (size_t i = 0; i < vkd::dict::kDefaultUIDRowCount; ++i) {
    const std::u16string uid = vkd::dict::kDefaultUIDRows[i].pszUID;
    keys.push_back(uid);
    for (const char16_t* suffix : {u"9", u".0", u"99"}) {
      const std::u16string miss = uid + suffix;
      if (!vkd::dict::FindUIDWalk(miss.c_str())) {
        keys.push_back(miss);
        break;
      }
    }
  }
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

// Every default VR, absent letter pairs and a few codes outside the letter range.
std::vector<V_UINT16> VRKeys() {
  std::vector<V_UINT16> keys;
  for (size_t i = 0; i < vkd::dict::kDefaultVRRowCount; ++i) keys.push_back(vkd::dict::kDefaultVRRows[i].nCode);
  for (V_UINT16 code : {vkd::VRCode("AA"), vkd::VRCode("XX"), vkd::VRCode("ZZ"), vkd::VRCode("UX"),
                        vkd::VRCode("QQ"), vkd::VRCode("BA"), vkd::VRCode("MM"), vkd::VRCode("OO")})
    keys.push_back(code);
  for (V_UINT16 code : {0x0000, 0xFFFF, 0x756C, 0x2020}) keys.push_back(code);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

void BM_FindVR_Index(benchmark::State& state) {
  static const auto keys = VRKeys();
  Lookups(state, keys, [](V_UINT16 k) { return VDicomVR::Find(k); });
}
void BM_FindVR_Walk(benchmark::State& state) {
  static const auto keys = VRKeys();
  Lookups(state, keys, [](V_UINT16 k) { return vkd::dict::FindVRWalk(k); });
}
void BM_FindUID_Index(benchmark::State& state) {
  static const auto keys = UIDKeys();
  Lookups(state, keys, [](const std::u16string& k) { return VDicomUID::Find(k.c_str()); });
}
void BM_FindUID_Walk(benchmark::State& state) {
  static const auto keys = UIDKeys();
  Lookups(state, keys, [](const std::u16string& k) { return vkd::dict::FindUIDWalk(k.c_str()); });
}

// Default runs at every library attach: the whole table rebuilt and swapped in.
void BM_DefaultVR(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(VDicomVR::Default());
}
void BM_DefaultUID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(VDicomUID::Default());
}

BENCHMARK(BM_FindVR_Index)->Iterations(kCalls);
BENCHMARK(BM_FindVR_Walk)->Iterations(kCalls);
BENCHMARK(BM_FindUID_Index)->Iterations(kCalls);
BENCHMARK(BM_FindUID_Walk)->Iterations(kCalls);
BENCHMARK(BM_DefaultVR);
BENCHMARK(BM_DefaultUID);

bool WriteUIDKeys(const char* path) {
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  for (const auto& k : UIDKeys()) {
    for (char16_t c : k) std::fputc(static_cast<char>(c), f);  // UIDs are ASCII
    std::fputc('\n', f);
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!VDicomVR::Default() || !VDicomUID::Default()) {
    std::fprintf(stderr, "bench_lookups: the default tables could not be loaded\n");
    return 1;
  }
  if (const char* path = std::getenv("VK_BENCH_UID_KEYS_OUT"); path && *path && !WriteUIDKeys(path)) {
    std::fprintf(stderr, "bench_lookups: cannot write the UID keys to %s\n", path);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
