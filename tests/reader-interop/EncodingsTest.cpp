// Encodings written by other toolkits: every native sample is rewritten by dcmconv and
// gdcmconv in each encoding they offer, and the library's walk of every copy must equal
// its walk of the original, apart from the meta group (rewritten by the peer) and, in
// implicit copies, the VRs (our tag table's instead of the file's).
#include "Walks.hpp"
#include "interop/Peer.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

namespace {

using namespace vktest::walk;

struct Conversion {
  const char* pszName;
  const char* pszProgram;  // found on PATH
  std::vector<std::string> options;
  V_UINT16 nEncoding;  // the transfer-syntax bits the copy must load with
  bool bDeflated;
};

const std::vector<Conversion> kConversions = {
    {"dcmconv +ti", "dcmconv", {"+ti"}, DS_LITTLE_ENDIAN | DS_IMPLICIT_VR, false},
    {"dcmconv +te", "dcmconv", {"+te"}, DS_LITTLE_ENDIAN | DS_EXPLICIT_VR, false},
    {"dcmconv +tb", "dcmconv", {"+tb"}, DS_BIG_ENDIAN | DS_EXPLICIT_VR, false},
    {"dcmconv +td +cl 1", "dcmconv", {"+td", "+cl", "1"}, DS_LITTLE_ENDIAN | DS_EXPLICIT_VR, true},
    {"dcmconv +td +cl 9", "dcmconv", {"+td", "+cl", "9"}, DS_LITTLE_ENDIAN | DS_EXPLICIT_VR, true},
    {"gdcmconv --implicit", "gdcmconv", {"--implicit"}, DS_LITTLE_ENDIAN | DS_IMPLICIT_VR, false},
    {"gdcmconv --explicit", "gdcmconv", {"--explicit"}, DS_LITTLE_ENDIAN | DS_EXPLICIT_VR, false},
    {"gdcmconv -d", "gdcmconv", {"-d"}, DS_LITTLE_ENDIAN | DS_EXPLICIT_VR, true},
};

// Samples left out, and why.
const std::map<std::string, const char*> kLeftOut = {
    {"MR_truncated.dcm", "truncated: the peers cannot write what is not there"},
    {"rtplan_truncated.dcm", "truncated: the peers cannot write what is not there"},
    {"no_meta.dcm", "not a data set the peers can rewrite (one bogus element)"},
};

// Conversions a peer refuses: sample ("*": any), program, text of its message.
struct Refusal {
  const char* pszFile;
  const char* pszProgram;
  const char* pszMessage;
};
const Refusal kRefusals[] = {
    // gdcmconv converts from little endian only.
    {"*", "gdcmconv", "Sorry input Transfer Syntax not supported for this conversion: 1.2.840.10008.1.2.2"},
    // gdcmconv writes only images: these samples have no pixel data it can describe.
    {"empty_charset_LEI.dcm", "gdcmconv", "Failed to write"},
    {"nested_priv_SQ.dcm", "gdcmconv", "Failed to write"},
    {"no_meta_group_length.dcm", "gdcmconv", "Failed to write"},
    {"priv_SQ.dcm", "gdcmconv", "Failed to write"},
    {"chrSQEncoding.dcm", "gdcmconv", "Failed to write"},
    {"chrSQEncoding1.dcm", "gdcmconv", "Failed to write"},
};

// Differences a copy may show: sample ("*": any), conversion (a prefix of its name), and
// the start of the difference's text. Each must still occur.
struct CopyDifference {
  const char* pszFile;
  const char* pszConversion;
  const char* pszDifference;
  const char* pszWhy;
};
const CopyDifference kCopyDifferences[] = {
    {"*", "gdcmconv", "7fe0,0010: VR OB -> OW", "gdcmconv writes native pixel data as OW; the bytes stay"},
    {"nested_priv_SQ.dcm", "dcmconv +ti", "0001,0001",
     "the private sequence is written with a defined length: implicit data name no VR for it, so it reads "
     "as one UN value"},
    {"nested_priv_SQ.dcm", "dcmconv", "0001,0001/[0]/0001,0002: value",
     "its odd 9-byte value (UN here) is padded with a space here, with 0x00 by dcmconv"},
};

bool Matches(const char* pszPattern, const std::string& name) { return std::string(pszPattern) == "*" || name == pszPattern; }

// Whether the library inflates: the deflated transfer syntax maps to explicit VR little
// endian only once it does.
bool DeflateReady() {
  VDicomDS* ds = V_DicomCreateDS(nullptr);
  if (!ds) return false;
  V_UINT16 flags = 0, compression = 0;
  const BOOL known = ds->GetTS(&flags, &compression, "1.2.840.10008.1.2.1.99");
  V_DicomFreeDS(ds);
  return known && (flags & DS_TRANSFER_SYNTAX_MASK) == (DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
}

// Differences between the walk of a copy and the walk of its original.
std::vector<std::string> WalkDifferences(const FileWalk& original, const FileWalk& copy, bool bIgnoreVR) {
  std::map<std::string, const Entry*> a, b;
  for (const Entry& e : original.entries)
    if (e.path.rfind("0002,", 0) != 0) a.emplace(e.path, &e);
  for (const Entry& e : copy.entries)
    if (e.path.rfind("0002,", 0) != 0) b.emplace(e.path, &e);
  std::set<std::string> paths;
  for (const auto& [p, e] : a) paths.insert(p);
  for (const auto& [p, e] : b) paths.insert(p);
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    const auto ia = a.find(p), ib = b.find(p);
    if (ia == a.end()) {
      out.push_back(p + ": only in the copy");
    } else if (ib == b.end()) {
      out.push_back(p + ": missing in the copy");
    } else {
      const Entry& x = *ia->second;
      const Entry& y = *ib->second;
      if (!bIgnoreVR && x.vr != y.vr) out.push_back(p + ": VR " + x.vr + " -> " + y.vr);
      if (x.length != y.length) out.push_back(p + ": length " + x.length + " -> " + y.length);
      if (x.digest != y.digest) out.push_back(p + ": value " + x.digest + " -> " + y.digest);
    }
  }
  return out;
}

TEST(ReaderInterop, PeerWrittenEncodingsWalkAsTheOriginal) {
  RequirePydicom();
  RequirePeer("dcmconv");
  RequirePeer("gdcmconv");
  const std::string folder = CorpusFolder();
  ASSERT_FALSE(folder.empty());
  std::vector<std::string> candidates;
  for (const std::string& f : CorpusFiles(folder))
    if (BaseName(f).rfind("DICOMDIR", 0) != 0 && !kLeftOut.count(BaseName(f)))
      candidates.push_back(f);  // directories: their record offsets move with the encoding
  const std::string walker = std::string(VK_BIN_DIR) + "/vk_dswalk";
  const vktest::RunResult originals = vktest::Run(walker, candidates);
  const std::vector<FileWalk> walks = ParseWalks(originals.out);
  ASSERT_EQ(originals.exitCode, 0) << originals.err;
  ASSERT_EQ(walks.size(), candidates.size()) << originals.err;

  // The native samples: loaded, with a transfer syntax of compression index 0.
  std::vector<const FileWalk*> natives;
  for (const FileWalk& w : walks)
    if (w.nResult == DICOM_SUCCESS && w.compression == "0") natives.push_back(&w);
  ASSERT_GE(natives.size(), 30u);

  TempFolder tmp;
  ASSERT_FALSE(tmp.Path().empty());
  std::vector<Job> jobs;
  std::vector<std::string> copies;
  for (size_t i = 0; i < natives.size(); ++i)
    for (size_t k = 0; k < kConversions.size(); ++k) {
      copies.push_back(tmp.Path() + "/" + std::to_string(i) + "-" + std::to_string(k) + ".dcm");
      Job job{vktest::FindProgram(kConversions[k].pszProgram), kConversions[k].options};
      job.args.push_back(natives[i]->file);
      job.args.push_back(copies.back());
      jobs.push_back(std::move(job));
    }
  const std::vector<vktest::RunResult> converted = RunAll(jobs, 4);
  std::vector<std::string> written;
  for (size_t j = 0; j < jobs.size(); ++j) {
    const FileWalk& original = *natives[j / kConversions.size()];
    const Conversion& c = kConversions[j % kConversions.size()];
    if (converted[j].exitCode == 0) {
      written.push_back(copies[j]);
      continue;
    }
    const std::string text = converted[j].out + converted[j].err;
    const bool bRefused = std::any_of(std::begin(kRefusals), std::end(kRefusals), [&](const Refusal& r) {
      return Matches(r.pszFile, BaseName(original.file)) && std::string(c.pszProgram) == r.pszProgram &&
             text.find(r.pszMessage) != std::string::npos;
    });
    EXPECT_TRUE(bRefused) << c.pszName << " of " << original.file << " failed: " << text;
  }
  const vktest::RunResult copyRun = vktest::Run(walker, written);
  const std::vector<FileWalk> copyWalks = ParseWalks(copyRun.out);
  ASSERT_EQ(copyRun.exitCode, 0) << copyRun.err;
  ASSERT_EQ(copyWalks.size(), written.size()) << copyRun.err;
  std::map<std::string, const FileWalk*> byCopy;
  for (const FileWalk& w : copyWalks) byCopy[w.file] = &w;

  const bool bDeflateReady = DeflateReady();
  std::set<size_t> seen;
  unsigned deflatePending = 0;
  for (size_t j = 0; j < jobs.size(); ++j) {
    const auto it = byCopy.find(copies[j]);
    if (it == byCopy.end()) continue;
    const Conversion& c = kConversions[j % kConversions.size()];
    const FileWalk& original = *natives[j / kConversions.size()];
    const FileWalk& copy = *it->second;
    SCOPED_TRACE(std::string(c.pszName) + " of " + original.file);
    if (c.bDeflated && !bDeflateReady) {
      // Until the reader inflates, such a copy must not load as if it were right.
      EXPECT_TRUE(copy.nResult != DICOM_SUCCESS || !WalkDifferences(original, copy, true).empty())
          << "a deflated copy walks as the original though GetTS does not know deflate";
      ++deflatePending;
      continue;
    }
    ASSERT_EQ(copy.nResult, DICOM_SUCCESS);
    EXPECT_EQ(copy.nFlags & DS_TRANSFER_SYNTAX_MASK, c.nEncoding) << "flags 0x" << std::hex << copy.nFlags;
    EXPECT_EQ((copy.nFlags & DS_DEFLATED) != 0, c.bDeflated) << "flags 0x" << std::hex << copy.nFlags;
    // VRs of implicit data come from our tag table, those of the other side from the file.
    std::vector<std::string> diffs =
        WalkDifferences(original, copy, ((c.nEncoding | original.nFlags) & DS_IMPLICIT_VR) != 0);
    std::erase_if(diffs, [&](const std::string& d) {
      for (size_t k = 0; k < std::size(kCopyDifferences); ++k) {
        const CopyDifference& x = kCopyDifferences[k];
        if (Matches(x.pszFile, BaseName(original.file)) && std::string(c.pszName).starts_with(x.pszConversion) &&
            d.starts_with(x.pszDifference)) {
          seen.insert(k);
          return true;
        }
      }
      return false;
    });
    if (!diffs.empty()) {
      std::string text;
      for (size_t k = 0; k < diffs.size() && k < 8; ++k) text += "  " + diffs[k] + "\n";
      ADD_FAILURE() << diffs.size() << " differences:\n" << text;
    }
  }
  for (size_t k = 0; k < std::size(kCopyDifferences); ++k)
    EXPECT_TRUE(seen.count(k)) << "listed difference no longer seen: " << kCopyDifferences[k].pszFile << ", "
                               << kCopyDifferences[k].pszConversion << ": " << kCopyDifferences[k].pszDifference;
  if (deflatePending)
    std::printf("[ PENDING  ] %u deflated copies not compared: the reader does not inflate yet\n", deflatePending);
}

}  // namespace
