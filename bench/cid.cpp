// Context groups: loading every built-in group, and FindCodedConcept over a fixed mix of
// present and absent codes in the largest groups (CID 4, the CID 7000s) and CID 2
// through the "99SDM" alias. One look-up iteration is one call, run 1M times.
//
// --once loads every group a single time in this (fresh) process and prints the seconds
// it took, for comparing first loads. With VK_BENCH_CID_KEYS_OUT set, the look-up mix is
// written there (group number, designator, value, meaning, a line each, tab-separated;
// legacy SNOMED designators as SRT) so that bench/run can time pydicom on the same mix.
#include "ContextGroup.hpp"

#include "Lookups.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using CG = VDicomContextGroup;
constexpr int64_t kCalls = 1000000;

struct Key {
  pDICOMCONTEXTGROUP group;
  V_UINT32 nNumber;
  std::u16string designator, value, meaning;
};

const V_UINT32 kGroups[] = {4, 7000, 7001, 7010, 7201, 7203, 7452, 7454, 7470, 2};

pDICOMCONTEXTGROUP Group(V_UINT32 n) {
  const std::string id = "CID " + std::to_string(n);
  const std::u16string wid(id.begin(), id.end());
  CG::Load(wid.c_str());
  return CG::Find(wid.c_str());
}

// Every concept of each group (present), and every concept of the next group searched
// in it (nearly all absent, but real codes a peer can compare), in a fixed shuffle.
std::vector<Key> Mix() {
  std::vector<Key> keys;
  const size_t nGroups = std::size(kGroups);
  for (size_t i = 0; i < nGroups; ++i) {
    pDICOMCONTEXTGROUP g = Group(kGroups[i]);
    for (V_UINT32 source : {kGroups[i], kGroups[(i + 1) % nGroups]})
      for (auto* c = CG::GetFirstCodedConcept(Group(source)); c; c = CG::GetNextCodedConcept(c)) {
        std::u16string d = c->pszCodingSchemeDesignator;
        if (kGroups[i] == 2 && d == u"SNM3") d = u"99SDM";
        keys.push_back({g, kGroups[i], d, c->pszCodeValue, c->pszCodeMeaning});
      }
  }
  std::shuffle(keys.begin(), keys.end(), std::mt19937(8));
  return keys;
}

std::vector<Key>& Keys() {
  static std::vector<Key> keys = Mix();
  return keys;
}

void BM_FindCodedConcept(benchmark::State& state) {
  Lookups(state, Keys(), [](const Key& k) {
    return CG::FindCodedConcept(k.group, k.designator.c_str(), k.value.c_str());
  });
}

// Load(NULL) into an empty table, then empty it again.
void BM_LoadAll(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(CG::Load(nullptr));
    state.PauseTiming();
    CG::Reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_FindCodedConcept)->Iterations(kCalls);
BENCHMARK(BM_LoadAll)->Unit(benchmark::kMicrosecond);

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool WriteKeys(const char* path) {
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  for (const Key& k : Keys()) {
    const bool bLegacy = k.designator == u"SNM3" || k.designator == u"SRT" || k.designator == u"99SDM";
    std::fprintf(f, "%u\t%s\t%s\t%s\n", static_cast<unsigned>(k.nNumber), bLegacy ? "SRT" : Utf8(k.designator).c_str(),
                 Utf8(k.value).c_str(), Utf8(k.meaning).c_str());
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--once") == 0) {
    const auto t0 = std::chrono::steady_clock::now();
    const V_UINT16 nResult = CG::Load(nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    if (nResult != DICOM_SUCCESS || CG::GetCount() != vkd::cg::kGroupRowCount) return 1;
    std::printf("%.9f\n", std::chrono::duration<double>(t1 - t0).count());
    return 0;
  }
  if (const char* path = std::getenv("VK_BENCH_CID_KEYS_OUT"); path && *path && !WriteKeys(path)) {
    std::fprintf(stderr, "bench_cid: cannot write the look-up mix to %s\n", path);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
