// Character sets: decoding 1,000,000 person names to wide text under five sets, encoding
// 1,000,000 under the two ISO 2022 lists, and the display text of every element of a
// file (VK_BENCH_CHARSET_FILE, made by bench/run). The names are built here from small
// pools; with VK_BENCH_CHARSET_VALUES_OUT set, the encoded names are written there
// ("charset<TAB>hex" lines) so that bench/run can time pydicom on the same values.
#include "CharacterSet.hpp"
#include "Utils.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kValues = 1000000;

// One character set with its name pools. The backslash that starts some charset values separates
// DICOM values, so the first value is empty and the ISO 2022 set is the second. The parts of a
// group, split at "=", must line up between family and given names, because Names joins them by
// position.
struct Set {
  const char* name;
  const char* charset;
  std::vector<std::u16string> family, given;
};

// The benchmarks pick a set by its index here, so a change of order also changes what the
// arguments at the BENCHMARK lines select.
const std::vector<Set>& Sets() {
  static const std::vector<Set> sets = {
      {"Latin1", "ISO_IR 100", {u"Müller", u"Buc", u"Åström", u"Nuñez"}, {u"Jérôme", u"Zoë", u"François", u"Jürgen"}},
      {"UTF8", "ISO_IR 192", {u"Wang=王", u"Li=李", u"Zhang=张", u"Kim=김"}, {u"XiaoDong=小东", u"Wei=伟", u"Na=娜", u"Min=민"}},
      {"GB18030", "GB18030", {u"Wang=王", u"Li=李", u"Zhang=张", u"Liu=刘"}, {u"XiaoDong=小东", u"Wei=伟", u"Na=娜", u"Fang=芳"}},
      {"Korean", "\\ISO 2022 IR 149", {u"Hong=洪=홍", u"Kim=金=김", u"Lee=李=이", u"Park=朴=박"},
       {u"Gildong=吉洞=길동", u"Heejung=熙中=희중", u"Minsu=民秀=민수", u"Jiwoo=智友=지우"}},
      {"Japanese", "\\ISO 2022 IR 87", {u"Yamada=山田=やまだ", u"Suzuki=鈴木=すずき", u"Sato=佐藤=さとう", u"Ito=伊藤=いとう"},
       {u"Tarou=太郎=たろう", u"Hanako=花子=はなこ", u"Ichiro=一郎=いちろう", u"Yuki=雪=ゆき"}},
  };
  return sets;
}

// "Family^Given" per group: the pools hold "a=b=c" groups, recombined component-wise.
std::vector<std::u16string> Names(const Set& s) {
  std::vector<std::u16string> out;
  auto split = [](const std::u16string& t) {
    // Starting with one empty part means that text without "=" still yields one part.
    std::vector<std::u16string> parts(1);
    for (char16_t c : t) {
      if (c == u'=') parts.emplace_back();
      else parts.back().push_back(c);
    }
    return parts;
  };
  for (const auto& f : s.family)
    for (const auto& g : s.given) {
      const auto fp = split(f), gp = split(g);
      std::u16string name;
      // Joins part i of both names and stops at the shorter list: "Wang=王" with "Wei=伟" gives
      // "Wang^Wei=王^伟".
      for (size_t i = 0; i < fp.size() && i < gp.size(); ++i) name += (i ? u"=" : u"") + fp[i] + u"^" + gp[i];
      out.push_back(name);
    }
  return out;
}

// bytes[i] is the encoded form of names[i]. There is no destructor, so whoever calls Make must
// release ds with V_DicomFreeDS.
struct Fixture {
  VDicomDS* ds = nullptr;
  std::vector<std::u16string> names;
  std::vector<std::string> bytes;
};

Fixture Make(const Set& s) {
  Fixture f;
  f.ds = V_DicomCreateDS(nullptr);
  pDICOMELEMENT p = f.ds->InsertElement(nullptr, FALSE, 0x00080005u, 0x4353, FALSE, 0xFFFFFFFFu);
  f.ds->SetBinaryValue(p, s.charset, V_UINT32(std::string(s.charset).size()));
  // Comes after the element has its value and before the first name is encoded, since the encoding
  // below works from this data set.
  f.ds->UpdateSpecificCharacterSet();
  f.names = Names(s);
  for (const auto& n : f.names) {
    std::string b;
    // A name that cannot be encoded ends the program, so no benchmark runs on a partial pool.
    if (!vkd::EncodeStringValue(f.ds, 0, n.data(), n.size(), b, 0x504E)) std::abort();
    f.bytes.push_back(b);
  }
  return f;
}

// Does nothing unless the variable is set. Each line has three fields separated by tabs: the set's
// name, its charset value and the encoded name in hex.
void WriteValues() {
  const char* path = std::getenv("VK_BENCH_CHARSET_VALUES_OUT");
  if (!path) return;
  FILE* out = std::fopen(path, "w");
  if (!out) return;
  for (const Set& s : Sets()) {
    Fixture f = Make(s);
    for (const auto& b : f.bytes) {
      std::fprintf(out, "%s\t%s\t", s.name, s.charset);
      // The unsigned type keeps every byte at two digits; a negative char would be widened and
      // print as eight.
      for (unsigned char c : b) std::fprintf(out, "%02x", c);
      std::fprintf(out, "\n");
    }
    V_DicomFreeDS(f.ds);
  }
  std::fclose(out);
}

// One iteration is a million conversions over the 16 names of a set (4 family by 4 given), so each
// name is decoded 62,500 times. The fixture is built before the timed loop.
void BM_Decode(benchmark::State& state) {
  const Set& s = Sets()[size_t(state.range(0))];
  state.SetLabel(s.name);
  Fixture f = Make(s);
  V_WCHAR buf[64];
  for (auto _ : state) {
    size_t nUnits = 0;
    for (int i = 0; i < kValues; ++i) {
      const std::string& b = f.bytes[size_t(i) % f.bytes.size()];
      nUnits += f.ds->ConvertStringValue(b.data(), V_UINT32(b.size()), buf, 64);
    }
    // Using the sum keeps the compiler from dropping the conversions.
    benchmark::DoNotOptimize(nUnits);
  }
  V_DicomFreeDS(f.ds);
}

// The reverse of BM_Decode: the wide names go in and one output string is reused for every call.
void BM_Encode(benchmark::State& state) {
  const Set& s = Sets()[size_t(state.range(0))];
  state.SetLabel(s.name);
  Fixture f = Make(s);
  std::string out;
  for (auto _ : state) {
    size_t nBytes = 0;
    for (int i = 0; i < kValues; ++i) {
      const std::u16string& n = f.names[size_t(i) % f.names.size()];
      if (!vkd::EncodeStringValue(f.ds, 0, n.data(), n.size(), out, 0x504E)) state.SkipWithError("encoding failed");
      nBytes += out.size();
    }
    benchmark::DoNotOptimize(nBytes);
  }
  V_DicomFreeDS(f.ds);
}

void BM_Display(benchmark::State& state) {
  const char* path = std::getenv("VK_BENCH_CHARSET_FILE");
  if (!path) {
    state.SkipWithError("VK_BENCH_CHARSET_FILE not set");
    return;
  }
  const std::string p8 = path;
  // Each byte becomes one UTF-16 unit, so the path has to be plain ASCII.
  const std::u16string wide(p8.begin(), p8.end());
  std::vector<V_WCHAR> buf(1 << 16);
  for (auto _ : state) {
    // Loading and freeing the file are inside the loop, so the time covers them as well as the
    // walk over the elements.
    VDicomDS* ds = V_DicomCreateDS(nullptr);
    if (ds->LoadDS(wide.c_str(), 0) != DICOM_SUCCESS) state.SkipWithError("the file does not load");
    size_t nUnits = 0;
    for (pDICOMELEMENT e = ds->GetFirstElement(nullptr, FALSE, TRUE); e; e = ds->GetNextElement(e, FALSE, TRUE))
      nUnits += ds->GetConvertValue(e, buf.data(), V_UINT32(buf.size()));
    benchmark::DoNotOptimize(nUnits);
    V_DicomFreeDS(ds);
  }
}

// One job per repetition; bench/run drops the first as the warm-up and takes the median
// of the other five.
void Once(benchmark::internal::Benchmark* b) {
  // A single iteration is enough because the loop bodies already hold a whole job; the time
  // reported is wall clock, not CPU time.
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(6);
}

BENCHMARK(BM_Decode)->DenseRange(0, 4)->Apply(Once);
// Indexes 3 and 4 of Sets() are the Korean and Japanese entries, the two ISO 2022 lists.
BENCHMARK(BM_Encode)->Arg(3)->Arg(4)->Apply(Once);
BENCHMARK(BM_Display)->Apply(Once);

}  // namespace

int main(int argc, char** argv) {
  // Runs before the benchmark library sees the arguments, so the values are written whatever
  // filter is given.
  WriteValues();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
