// The plug-ins as files: exactly their entry points exported, loadable with RTLD_NOW |
// RTLD_LOCAL, installed beside the library; and every entry point re-entrant.
#include "codecs/J2kCaller.hpp"

#include "DSImageRle.h"
#include "support/Run.hpp"
#include "interop/Peer.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

using namespace vkcodectest;

namespace {

// exports is the complete list, not a selection: the nm test compares it for equality, so a new
// entry point in a plug-in has to be added to the table below as well.
struct PluginFile {
  const char* file;
  std::set<std::string> exports;
};

const std::vector<PluginFile>& Plugins() {
  static const std::vector<PluginFile> p = {
      {"libVFCMP15U.so", {"fltLoadBuffer", "fltSaveBuffer"}},
      {"libVFJ2K15U.so", {"fltInfo", "fltLoad", "fltSave"}},
      {"libVKIMGCOR15U.so",
       {"V_ApplyModalityLUT", "V_ApplyLinearModalityLUT", "V_ApplyVOILUT", "V_ApplyLinearVOILUT", "V_GetMinMaxVal",
        "V_GetLinearVOILUT", "V_CountLUTColors", "V_CountLUTColorsExt", "V_ShiftBitmapData"}},
  };
  return p;
}

std::string PathOf(const char* file) { return std::string(VK_LIB_DIR) + "/" + file; }

// getline drops the newline, and a newline at the very end adds no empty entry: "a\nb\n" gives two
// lines and an empty string gives none. The install test relies on this when it counts the matches
// of find.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(CodecPackaging, ExportsExactlyTheEntryPoints) {
  const std::string nm = vktest::FindProgram("nm");
  if (nm.empty()) GTEST_SKIP() << "nm not found; install binutils";
  for (const PluginFile& p : Plugins()) {
    SCOPED_TRACE(p.file);
    const vktest::RunResult r = vktest::Run(nm, {"-D", "--defined-only", PathOf(p.file)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> names;
    for (const std::string& l : Lines(r.out)) {
      std::istringstream f(l);
      std::string addr, kind, name;
      // nm prints a defined symbol as address, kind and name; a line with fewer than three fields
      // fails the extraction and is left out.
      if (f >> addr >> kind >> name) names.insert(name);
    }
    // Set equality fails both on a missing entry point and on an internal symbol that became
    // visible.
    EXPECT_EQ(names, p.exports);
  }
}

TEST(CodecPackaging, LinkingAndLoading) {
  const std::string readelf = vktest::FindProgram("readelf");
  const std::string nm = vktest::FindProgram("nm");
  for (const PluginFile& p : Plugins()) {
    SCOPED_TRACE(p.file);
    // Loadable on its own, every symbol resolved at once, nothing made global.
    void* h = dlopen(PathOf(p.file).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    // dlsym on a handle also searches the library's dependencies, so this shows that the name can
    // be reached; that the plug-in itself defines it is shown by the nm test.
    for (const std::string& f : p.exports) EXPECT_NE(dlsym(h, f.c_str()), nullptr) << f;
    dlclose(h);
    // And through the kernel's loader, as the library loads it.
    Plugin loaded(p.file, {});
    // This loader was given the bare file name, while dlopen above got the full path, so finding
    // the directory is part of the check.
    EXPECT_TRUE(loaded.Loaded()) << loaded.Error();
    // A missing readelf drops only the checks of the dynamic section; the load checks above still
    // run for each plug-in.
    if (readelf.empty()) continue;
    const vktest::RunResult d = vktest::Run(readelf, {"-d", PathOf(p.file)});
    ASSERT_EQ(d.exitCode, 0);
    EXPECT_NE(d.out.find("RUNPATH"), std::string::npos);
    // readelf prints the path in brackets, so matching the opening bracket pins $ORIGIN to the
    // first place. The dynamic linker replaces $ORIGIN with the directory of the file itself, so
    // libraries beside the plug-in are found wherever it is installed.
    EXPECT_NE(d.out.find("[$ORIGIN"), std::string::npos) << "RUNPATH starts with $ORIGIN";
    EXPECT_NE(d.out.find("libVKKRN15U.so"), std::string::npos) << "the kernel is linked normally";
    if (std::string(p.file) == "libVFJ2K15U.so") {
      // With this flag the library's references to its own symbols are looked up in itself first,
      // so a symbol of the same name elsewhere in the process does not replace them.
      EXPECT_NE(d.out.find("SYMBOLIC"), std::string::npos) << "-Bsymbolic";
    }
  }
  if (nm.empty()) return;
  // libjpeg-turbo's functions are bound by version, so another libjpeg cannot capture them.
  const vktest::RunResult u = vktest::Run(nm, {"-D", "--undefined-only", PathOf("libVFCMP15U.so")});
  ASSERT_EQ(u.exitCode, 0);
  EXPECT_NE(u.out.find("jpeg_CreateDecompress@LIBJPEG_6.2"), std::string::npos) << u.out;
}

TEST(CodecPackaging, InstallPutsThePluginsBesideTheLibrary) {
  const std::string cmake = vktest::FindProgram("cmake");
  if (cmake.empty()) GTEST_SKIP() << "cmake not found";
  // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char tmpl[] = "/tmp/vkinstallXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string prefix = tmpl;
  // --prefix overrides the configured install prefix, so the install goes into the temporary
  // directory.
  const vktest::RunResult r = vktest::Run(cmake, {"--install", VK_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The library directory is searched for instead of assumed, as its name can differ between
  // systems. Exactly one match is required; from prefix/lib/libVKDIC15U.so the part before the
  // last slash, prefix/lib, is where the plug-ins must be.
  const vktest::RunResult find = vktest::Run("/usr/bin/find", {prefix, "-name", "libVKDIC15U.so"});
  const std::vector<std::string> found = Lines(find.out);
  ASSERT_EQ(found.size(), 1u) << find.out;
  const std::string dir = found[0].substr(0, found[0].rfind('/'));
  for (const PluginFile& p : Plugins()) {
    const std::string path = dir + "/" + p.file;
    EXPECT_EQ(access(path.c_str(), R_OK), 0) << path;
    // A file that is present and readable can still fail to load; RTLD_NOW makes a missing
    // dependency or an unresolved function show up here.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    if (h) dlclose(h);
  }
  vktest::Run("/bin/rm", {"-rf", prefix});
}

// ---------------------------------------------------------------- re-entrancy

struct Work {
  // Filled before the threads start and then only read, through a const reference, so both threads
  // can share it without a lock.
  std::vector<uint8_t> jpegLossless, jpegBaseline, jpegExtended, rle, j2k;
  Image gray16, gray8;
};

// One field per decoder. The defaulted comparison covers all five, lengths included, so a single
// differing byte in one decoder makes the whole outcome differ.
struct Outcome {
  std::vector<uint8_t> a, b, c, d, e;
  bool operator==(const Outcome&) const = default;
};

// Runs every decoder once, one after the other, and keeps all results in locals, so two threads
// share nothing here but the encoded input. The J2K stream is read from a file, hence the path for
// each caller.
Outcome DecodeAll(const Work& w, const std::string& j2kPath) {
  Outcome o;
  o.a = DecodeJpeg(w.jpegLossless, w.gray16.w, w.gray16.h, 16).rows;
  o.b = DecodeJpeg(w.jpegBaseline, w.gray8.w, w.gray8.h, 8).rows;
  o.c = DecodeJpeg(w.jpegExtended, w.gray16.w, w.gray16.h, 16).rows;
  // The fields not set here keep their defaults. The encoding side in the test below sets the same
  // three, and the two must stay alike or the RLE item no longer fits the layout.
  vkd::RleLayout l;
  l.nWidth = w.gray16.w;
  l.nHeight = w.gray16.h;
  l.nBytesPerSample = 2;
  o.d.assign(vkd::RleFrameSize(l), 0);
  // A failed decode leaves an empty vector, which cannot be mistaken for a frame that decoded to
  // zeros.
  if (vkd::RleDecodeFrame(w.rle.data(), w.rle.size(), l, o.d.data(), o.d.size()) != KRN_SUCCESS) o.d.clear();
  o.e = J2kDecodeFile(j2kPath, w.gray16.w, w.gray16.h, 16).rows;
  return o;
}

TEST(CodecPackaging, TwoThreadsGiveTheBytesOfOne) {
  Work w;
  w.gray16 = Noise(64, 48, 16, 12, 1);
  w.gray8 = Gradient(64, 48, 8, 8, 2, 20);
  w.jpegLossless = EncodeJpeg(w.gray16, 0, HandleFor(w.gray16, 0, 11)).data;
  w.jpegBaseline = EncodeJpeg(w.gray8, 10).data;
  // The same 12-bit image as the lossless stream, but with a quality above 0. Baseline JPEG holds
  // only 8-bit samples, so a lossy 12-bit stream takes the extended process.
  w.jpegExtended = EncodeJpeg(w.gray16, 10, HandleFor(w.gray16, 0, 11)).data;
  vkd::RleLayout l;
  l.nWidth = w.gray16.w;
  l.nHeight = w.gray16.h;
  l.nBytesPerSample = 2;
  const std::vector<uint8_t> frame = ToRows(w.gray16);
  size_t n = 0;
  ASSERT_EQ(vkd::RleEncodeFrame(frame.data(), l, nullptr, &n), KRN_SUCCESS);
  w.rle.resize(n);
  ASSERT_EQ(vkd::RleEncodeFrame(frame.data(), l, w.rle.data(), &n), KRN_SUCCESS);
  const FILEJ2KOPTIONS o = LosslessOptions();
  EncodeParams params;
  params.options = &o;
  params.highBit = 11;
  w.j2k = J2kEncode(w.gray16, params).stream;
  ASSERT_FALSE(w.j2k.empty());

  // One copy of the stream for the reference run and one for each thread, so that the threads do
  // not open the same file.
  TempFile f0, f1, f2;
  f0.Write(w.j2k);
  f1.Write(w.j2k);
  f2.Write(w.j2k);
  // The reference is decoded before a second thread exists. Two empty results would compare equal
  // in every round, so the lines below first require data in it.
  const Outcome one = DecodeAll(w, f0.Path());
  ASSERT_FALSE(one.a.empty());
  ASSERT_FALSE(one.d.empty());
  ASSERT_FALSE(one.e.empty());
  // Sanitized builds run much slower, so they do fewer rounds; 300 rounds are 1500 decodes per
  // thread.
  const int rounds = VK_TEST_SANITIZED ? 40 : 300;
  // Each thread writes only its own element, and separate elements of a plain array may be written
  // at the same time without a race. The values are read only after both joins.
  bool same[2] = {true, true};
  auto worker = [&](int t, const std::string& path) {
    for (int i = 0; i < rounds; ++i)
      if (!(DecodeAll(w, path) == one)) same[t] = false;
  };
  std::thread a(worker, 0, f1.Path()), b(worker, 1, f2.Path());
  a.join();
  b.join();
  EXPECT_TRUE(same[0]);
  EXPECT_TRUE(same[1]);
}

}  // namespace
