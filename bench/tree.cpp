// Building, filling, walking and emptying element trees, for n = 10^4 and 10^5 elements
// at one level (and 5 * 10^4 items in one sequence). bench/run runs bench/tree_peer.py
// on the same tags beside it. One iteration is the whole job over n elements; the data
// set itself is made and freed outside the timing unless freeing is what is measured.
#include <VKDicom/VDicomDS.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr V_UINT16 kUL = 0x554C;
constexpr V_UINT16 kOB = 0x4F42;
constexpr V_UINT32 kItem = 0xFFFEE000;

// The same tags as bench/tree_peer.py: distinct, ascending, even groups from 0x1000.
std::vector<V_UINT32> AscendingTags(size_t n) {
  std::vector<V_UINT32> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = ((0x1000u + 2u * V_UINT32(i >> 15)) << 16) | (V_UINT32(i & 0x7FFF) + 1);
  return v;
}

// Fisher-Yates with a 64-bit LCG, as the peer script does it.
std::vector<V_UINT32> ShuffledTags(size_t n) {
  std::vector<V_UINT32> v = AscendingTags(n);
  uint64_t x = 12345;
  for (size_t i = n - 1; i > 0; --i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const size_t j = size_t((x >> 33) % (i + 1));
    std::swap(v[i], v[j]);
  }
  return v;
}

V_INT32 Ignore(pDICOMELEMENT, V_UINT16, void*) { return 1; }

VDicomDS* Build(const std::vector<V_UINT32>& tags, V_UINT16 nVR) {
  VDicomDS* ds = V_DicomCreateDS(nullptr);
  for (V_UINT32 t : tags) ds->InsertElement(nullptr, FALSE, t, nVR, FALSE, 0);
  return ds;
}

void BuildRow(benchmark::State& state, bool bRandom, bool bCallback) {
  const std::vector<V_UINT32> tags = bRandom ? ShuffledTags(size_t(state.range(0))) : AscendingTags(size_t(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    VDicomDS* ds = V_DicomCreateDS(nullptr);
    if (bCallback) ds->SetDebugDS(&Ignore, nullptr);
    state.ResumeTiming();
    // Each insert names the previous element as its neighbour, so that with a callback
    // set every insert has an element argument to check.
    pDICOMELEMENT pPrev = nullptr;
    for (V_UINT32 t : tags) pPrev = ds->InsertElement(pPrev, FALSE, t, kUL, FALSE, 0);
    if (bRandom) {
      // The peer sorts when it walks: both walk once.
      size_t n = 0;
      for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, TRUE, TRUE); p; p = ds->GetNextElement(p, TRUE, TRUE)) ++n;
      benchmark::DoNotOptimize(n);
    }
    state.PauseTiming();
    V_DicomFreeDS(ds);
    state.ResumeTiming();
  }
}

void BM_BuildAscending(benchmark::State& state) { BuildRow(state, false, false); }
void BM_BuildRandom(benchmark::State& state) { BuildRow(state, true, false); }
void BM_BuildAscendingCallback(benchmark::State& state) { BuildRow(state, false, true); }

void BM_AppendItems(benchmark::State& state) {
  const V_UINT32 n = V_UINT32(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    VDicomDS* ds = V_DicomCreateDS(nullptr);
    pDICOMELEMENT sq = ds->InsertElement(nullptr, FALSE, 0x00081115, 0x5351, FALSE, 0);
    state.ResumeTiming();
    for (V_UINT32 i = 0; i < n; ++i) ds->InsertElement(sq, TRUE, kItem, 0, TRUE, 0xFFFFFFFF);
    state.PauseTiming();
    V_DicomFreeDS(ds);
    state.ResumeTiming();
  }
}

void BM_SetValues(benchmark::State& state) {
  const std::vector<V_UINT32> tags = AscendingTags(size_t(state.range(0)));
  static const char kValue[17] = "0123456789abcdef";
  for (auto _ : state) {
    state.PauseTiming();
    VDicomDS* ds = Build(tags, kOB);
    std::vector<pDICOMELEMENT> elements;
    for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, TRUE, TRUE); p; p = p->pNext) elements.push_back(p);
    // The value file exists before the timing starts, as the peer's memory does.
    ds->SetBinaryValue(elements[0], kValue, 16);
    state.ResumeTiming();
    for (pDICOMELEMENT p : elements) ds->SetBinaryValue(p, kValue, 16);
    state.PauseTiming();
    V_DicomFreeDS(ds);
    state.ResumeTiming();
  }
}

void BM_WalkAndFree(benchmark::State& state) {
  const std::vector<V_UINT32> tags = AscendingTags(size_t(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    VDicomDS* ds = Build(tags, kUL);
    state.ResumeTiming();
    size_t n = 0;
    for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, FALSE, TRUE); p; p = ds->GetNextElement(p, FALSE, TRUE)) ++n;
    benchmark::DoNotOptimize(n);
    V_DicomFreeDS(ds);
  }
}

void BM_DeleteAll(benchmark::State& state) {
  const std::vector<V_UINT32> tags = AscendingTags(size_t(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    VDicomDS* ds = Build(tags, kUL);
    std::vector<pDICOMELEMENT> elements;
    for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, TRUE, TRUE); p; p = p->pNext) elements.push_back(p);
    state.ResumeTiming();
    for (pDICOMELEMENT p : elements) ds->DeleteElement(p);
    state.PauseTiming();
    V_DicomFreeDS(ds);
    state.ResumeTiming();
  }
}

// Median of five repetitions after a warm-up, per n.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)
      ->MinWarmUpTime(0.2);
}

BENCHMARK(BM_BuildAscending)->Apply(Sizes);
BENCHMARK(BM_BuildRandom)->Apply(Sizes);
BENCHMARK(BM_BuildAscendingCallback)->Apply(Sizes);
BENCHMARK(BM_SetValues)->Apply(Sizes);
BENCHMARK(BM_WalkAndFree)->Apply(Sizes);
BENCHMARK(BM_DeleteAll)->Apply(Sizes);
BENCHMARK(BM_AppendItems)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->MinWarmUpTime(0.2);

}  // namespace

BENCHMARK_MAIN();
