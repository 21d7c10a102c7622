// The segment store against a plain file: 10,000 blocks of 64 KiB appended to one value,
// read back block by block, and every tenth block overwritten in place. bench/run times
// dd writing and reading the same bytes beside it. The value file goes into
// VK_BENCH_VALUE_FOLDER when set (the folder dd uses), else the temporary folder.
#include <VKDicom/VDicomDS.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr V_UINT32 kBlock = 65536;
constexpr V_UINT32 kBlocks = 10000;

std::u16string Folder() {
  const char* p = std::getenv("VK_BENCH_VALUE_FOLDER");
  std::string s = p ? p : "";
  return std::u16string(s.begin(), s.end());
}

enum Phase { kAppend = 1, kRead = 2, kOverwrite = 4 };

void Run(benchmark::State& state, int nPhases) {
  const std::u16string folder = Folder();
  std::vector<V_UINT8> block(kBlock), back(kBlock);
  for (V_UINT32 i = 0; i < kBlock; ++i) block[i] = V_UINT8(i * 31 + 7);
  for (auto _ : state) {
    state.PauseTiming();
    VDicomDS* ds = V_DicomCreateDS(folder.empty() ? nullptr : folder.c_str());
    pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x7FE00010, 0x4F42, FALSE, 0);
    if (!(nPhases & kAppend)) {
      for (V_UINT32 i = 0; i < kBlocks; ++i) ds->InsertFileBinaryValue(p, block.data(), 0xFFFFFFFF, kBlock);
    }
    state.ResumeTiming();
    bool ok = true;
    if (nPhases & kAppend)
      for (V_UINT32 i = 0; i < kBlocks; ++i) ok &= ds->InsertFileBinaryValue(p, block.data(), 0xFFFFFFFF, kBlock) != 0;
    if (nPhases & kRead)
      for (V_UINT32 i = 0; i < kBlocks; ++i) ok &= ds->GetBinaryValue(p, back.data(), i * kBlock, kBlock) != 0;
    if (nPhases & kOverwrite)
      for (V_UINT32 i = 0; i < kBlocks; i += 10) ok &= ds->SetFileBinaryValue(p, block.data(), i * kBlock, kBlock) != 0;
    state.PauseTiming();
    if (!ok || p->nLength != kBlock * kBlocks) state.SkipWithError("a value operation failed");
    V_DicomFreeDS(ds);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock * kBlocks);
}

void BM_AppendReadOverwrite(benchmark::State& state) { Run(state, kAppend | kRead | kOverwrite); }
void BM_Append(benchmark::State& state) { Run(state, kAppend); }
void BM_Read(benchmark::State& state) { Run(state, kRead); }
void BM_Overwrite(benchmark::State& state) { Run(state, kOverwrite); }

// One job per repetition. bench/run drops the first repetition as the warm-up and takes
// the median of the other five.
void Once(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(6);
}

BENCHMARK(BM_AppendReadOverwrite)->Apply(Once);
BENCHMARK(BM_Append)->Apply(Once);
BENCHMARK(BM_Read)->Apply(Once);
BENCHMARK(BM_Overwrite)->Apply(Once);

}  // namespace

BENCHMARK_MAIN();
