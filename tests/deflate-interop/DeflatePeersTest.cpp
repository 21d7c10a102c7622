// Deflated copies of pydicom's native sample files, written by dcmconv (+td, at the
// fastest and the strongest level) and by gdcmconv (-d), must load as deflated and walk
// equal to their originals: the same elements, VRs, lengths and value bytes outside the
// meta group. The originals are read where pydicom installed them; the copies go to a
// temporary folder.
#include "interop/Peer.hpp"
#include "reader/ReadHelpers.hpp"
#include "support/Run.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace readtest;

namespace {

// Uncompressed samples in the three encodings, with sequences, private elements, odd
// lengths and big-endian values among them.
const char* const kSamples[] = {
    "CT_small.dcm",     "MR_small.dcm",     "MR_small_bigendian.dcm", "MR_small_implicit.dcm",
    "rtplan.dcm",       "rtstruct.dcm",     "rtdose.dcm",             "reportsi.dcm",
    "test-SR.dcm",      "waveform_ecg.dcm", "priv_SQ.dcm",            "SC_rgb_small_odd.dcm",
    "ExplVR_BigEnd.dcm", "liver_1frame.dcm",
};

// What a peer does differently with one sample, on purpose or not; anything else fails.
struct PeerQuirk {
  const char* sample;
  const char* writer;
  bool bRefuses;   // the peer writes no copy
  bool bPixelVR;   // the peer rewrites the pixel data's VR (OB as OW)
};
const PeerQuirk kQuirks[] = {
    {"priv_SQ.dcm", "gdcmconv -d", true, false},
    {"liver_1frame.dcm", "gdcmconv -d", false, true},
};

const PeerQuirk* QuirkOf(const std::string& sample, const std::string& writer) {
  for (const PeerQuirk& q : kQuirks)
    if (sample == q.sample && writer == q.writer) return &q;
  return nullptr;
}

// The walk with the VR of the top-level pixel data left out.
std::string WithoutPixelVR(std::string w) {
  const size_t at = w.find("0:7FE0,0010:");
  if (at != std::string::npos) w.replace(at + 12, 2, "??");
  return w;
}

std::string PydicomTestFiles() {
  const auto r = vktest::Run("/usr/bin/python3",
                             {"-c", "import os, pydicom.data; print(os.path.dirname(pydicom.data.__file__))"});
  if (r.exitCode != 0) return {};
  std::string dir = r.out;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  return dir + "/test_files";
}

std::vector<V_WCHAR> Wide(const std::string& s) {
  std::vector<V_WCHAR> w(s.begin(), s.end());
  w.push_back(0);
  return w;
}

// The walk of the data set outside group 0002, after LoadDS(path). Elements read from
// implicit data take their VRs from the tag table; the peers take theirs from their own
// dictionaries when they write explicit VRs, so for an implicit original the VR is left
// out.
std::string WalkOf(const std::string& path, bool bWithVR, V_UINT16* pnFlags) {
  DS ds = NewDS();
  const V_UINT16 r = V_DicomLoadDS(ds.get(), Wide(path).data(), 0);
  EXPECT_EQ(r, DICOM_SUCCESS) << path;
  ds->GetInfoDS(nullptr, pnFlags);
  std::string out;
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         const std::string w = WalkWithValues(*ds);
         for (size_t at = 0; at < w.size();) {
           const size_t end = w.find('\n', at);
           lines.push_back(w.substr(at, end - at));
           at = end + 1;
         }
         return lines;
       }()) {
    // "depth:gggg,eeee:VR:length=value"
    if (line.compare(line.find(':') + 1, 5, "0002,") == 0) continue;
    std::string l = line;
    if (!bWithVR) l.replace(l.find(':', l.find(':') + 1) + 1, 2, "??");
    out += l + "\n";
  }
  return out;
}

// The first line where two walks differ, for the failure message.
std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size()) {
    const size_t ea = a.find('\n', at), eb = b.find('\n', at);
    const std::string la = a.substr(at, ea - at), lb = b.substr(at, eb - at);
    if (la != lb) return "original: " + la.substr(0, 160) + "\n    copy: " + lb.substr(0, 160);
    if (ea == std::string::npos || eb == std::string::npos) break;
    at = ea + 1;
  }
  return a.size() == b.size() ? std::string() : "one walk is longer";
}

TEST(DeflatePeers, CopiesWalkEqualToTheirOriginals) {
  RequirePeer("dcmconv");
  RequirePeer("gdcmconv");
  RequirePydicom();
  const std::string dir = PydicomTestFiles();
  ASSERT_FALSE(dir.empty());
  char tmpl[] = "/tmp/vkdeflatepeersXXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string out = tmpl;
  struct Writer {
    const char* name;
    const char* program;
    std::vector<std::string> args;  // before the input and output paths
    bool bTakesBigEndian;            // gdcmconv -d refuses big-endian input
  } writers[] = {
      {"dcmconv +td +cl 1", "dcmconv", {"+td", "+cl", "1"}, true},
      {"dcmconv +td +cl 9", "dcmconv", {"+td", "+cl", "9"}, true},
      {"gdcmconv -d", "gdcmconv", {"-d"}, false},
  };
  int nCompared = 0, nExpected = 0;
  for (const char* sample : kSamples) {
    const std::string original = dir + "/" + sample;
    struct stat st {};
    if (stat(original.c_str(), &st) != 0) {
      ADD_FAILURE() << "missing sample " << original;
      continue;
    }
    V_UINT16 nFlags = 0;
    DS probe = NewDS();
    ASSERT_EQ(probe->LoadDS(Wide(original).data(), 0), DICOM_SUCCESS) << original;
    const bool bImplicit = (probe->GetFlagsWord() & DS_IMPLICIT_VR) != 0;
    const bool bBigEndian = (probe->GetFlagsWord() & DS_BIG_ENDIAN) != 0;
    const std::string want = WalkOf(original, !bImplicit, &nFlags);
    for (const Writer& w : writers) {
      const PeerQuirk* pQuirk = QuirkOf(sample, w.name);
      if ((bBigEndian && !w.bTakesBigEndian) || (pQuirk && pQuirk->bRefuses)) continue;
      ++nExpected;
      SCOPED_TRACE(std::string(sample) + " by " + w.name);
      const std::string copy = out + "/" + std::to_string(nCompared) + ".dcm";
      std::vector<std::string> args = w.args;
      args.push_back(original);
      args.push_back(copy);
      const auto r = vktest::Run(vktest::FindProgram(w.program), args);
      if (r.exitCode != 0) {
        ADD_FAILURE() << w.program << " failed: " << r.err;
        continue;
      }
      V_UINT16 nCopyFlags = 0;
      const std::string got = WalkOf(copy, !bImplicit, &nCopyFlags);
      EXPECT_EQ(nCopyFlags & (DS_DEFLATED | DS_TRANSFER_SYNTAX_MASK), DS_DEFLATED | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
      if (pQuirk && pQuirk->bPixelVR) {
        EXPECT_NE(got, want) << "the listed pixel data VR change no longer occurs";
        EXPECT_EQ(WithoutPixelVR(got), WithoutPixelVR(want)) << FirstDifference(want, got);
      } else {
        EXPECT_TRUE(got == want) << FirstDifference(want, got);
      }
      unlink(copy.c_str());
      ++nCompared;
    }
  }
  rmdir(out.c_str());
  EXPECT_EQ(nCompared, nExpected);
}

}  // namespace
