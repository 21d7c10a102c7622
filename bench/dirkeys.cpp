// Directory records by key. Load and walk: a 16,050-record DICOMDIR (10 patients x 4
// studies x 4 series x 99 images, written by the test builders to VK_BENCH_DIRKEYS_FILE)
// is loaded and its whole hierarchy walked; bench/run times pydicom's FileSet and
// dcdirdmp on the same file. Build: the same shape with 5 or 99 images per series made
// with InsertKey(..., TRUE), with and without the save, to show the growth from 1,010 to
// 16,050 records.
#include "../tests/dirkeys/DirBytes.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string FilePath() {
  const char* p = std::getenv("VK_BENCH_DIRKEYS_FILE");
  return p && *p ? p : "/tmp/vk-bench-dirkeys.dcm";
}

std::string Folder() {
  const char* p = std::getenv("VK_BENCH_DIRKEYS_FOLDER");
  return p && *p ? p : "/tmp";
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void BM_LoadWalk(benchmark::State& state) {
  const std::string path = FilePath();
  {
    const std::vector<uint8_t> bytes = dirbytes::Build(dirbytes::Hierarchy(10, 4, 4, 99));
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      state.SkipWithError("cannot write the directory");
      if (f) std::fclose(f);
      return;
    }
    std::fclose(f);
  }
  const std::u16string wpath = Wide(path);
  size_t nRecords = 0;
  for (auto _ : state) {
    VDicomDS* ds = V_DicomCreateDS(nullptr);
    if (ds->LoadDS(wpath.c_str(), 0) != DICOM_SUCCESS) {
      state.SkipWithError("load failed");
      V_DicomFreeDS(ds);
      return;
    }
    ds->RefreshKeys();
    nRecords = 0;
    for (pDICOMELEMENT r = ds->GetFirstKey(nullptr, FALSE); r; r = ds->GetNextKey(r, FALSE)) {
      benchmark::DoNotOptimize(ds->GetValueKey(r));
      ++nRecords;
    }
    V_DicomFreeDS(ds);
  }
  state.counters["records"] = double(nRecords);
}
BENCHMARK(BM_LoadWalk)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BuildSave(benchmark::State& state, bool bSave) {
  const int nImages = int(state.range(0));
  const std::u16string out = Wide(Folder() + "/vk-bench-dirkeys-built.dcm");
  size_t nRecords = 0;
  for (auto _ : state) {
    VDicomDS* ds = V_DicomCreateDS(nullptr);
    ds->InitDS(71, DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
    nRecords = 0;
    for (int p = 0; p < 10; ++p) {
      pDICOMELEMENT patient = ds->InsertKey(nullptr, "PATIENT", TRUE);
      for (int s = 0; s < 4; ++s) {
        pDICOMELEMENT study = ds->InsertKey(patient, "STUDY", TRUE);
        for (int e = 0; e < 4; ++e) {
          pDICOMELEMENT series = ds->InsertKey(study, "SERIES", TRUE);
          for (int i = 0; i < nImages; ++i) ds->InsertKey(series, "IMAGE", TRUE);
          nRecords += size_t(nImages) + 1;
        }
        ++nRecords;
      }
      ++nRecords;
    }
    if (bSave && ds->SaveDS(out.c_str(), DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR) != DICOM_SUCCESS)
      state.SkipWithError("save failed");
    V_DicomFreeDS(ds);
  }
  state.counters["records"] = double(nRecords);
}
void BM_BuildSave(benchmark::State& state) { BuildSave(state, true); }
void BM_Build(benchmark::State& state) { BuildSave(state, false); }
BENCHMARK(BM_Build)->Arg(5)->Arg(99)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BuildSave)->Arg(5)->Arg(99)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
