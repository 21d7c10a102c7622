// Structure of every sample file that pydicom ships, read three ways: by the library
// (vk_dswalk), by pydicom, and by dcmdump. Paths, VRs, lengths and value digests must
// agree apart from the differences that follow from how each reader works (below) and
// those listed per file; any other difference fails, and so does a listed difference that
// no longer occurs. The files are read where pydicom installed them.
#include "Walks.hpp"
#include "interop/Peer.hpp"

#include <VKDicom/VKDicom.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace {

using namespace vktest::walk;

// What differs in a file on purpose, beyond the rules that hold for every file.
struct Listed {
  bool bUnSequence = false;  // UN of undefined length: UN here, SQ for the peers; same children
  bool bOddLength = false;   // odd lengths: rewritten here to length + 1 (and its bytes)
  bool bTruncated = false;   // the cut element keeps its length here and is unreadable
  bool bPixelOW = false;     // encapsulated pixel data declared OW: dcmdump shows every pixel sequence as OB
  bool bDirectoryUp = false; // dcmdump names the VR of the UL directory offsets "up"
  bool bMisencoded = false;  // implicit data under an explicit transfer syntax: read here, as by
                             // dcmdump, the way the meta group says (pydicom guesses the encoding);
                             // beyond the meta group only dcmdump's paths are compared
  int nDcmdumpExit = 0;      // dcmdump's exit status
};

const std::map<std::string, Listed> kListed = {
    // An explicit UN of undefined length (CP-246).
    {"UN_sequence.dcm", {.bUnSequence = true}},
    // Private sequences of undefined length in implicit data, and a 9-byte value.
    {"nested_priv_SQ.dcm", {.bUnSequence = true, .bOddLength = true}},
    {"meta_missing_tsyntax.dcm", {.bUnSequence = true, .bOddLength = true}},
    // Cut inside the pixel data, and inside a value.
    {"MR_truncated.dcm", {.bTruncated = true, .nDcmdumpExit = 1}},
    {"rtplan_truncated.dcm", {.bTruncated = true, .nDcmdumpExit = 1}},
    // A stray byte before the data: one element (0820,0500) whose value runs past the end.
    {"no_meta.dcm", {.bTruncated = true, .nDcmdumpExit = 1}},
    // Implicit data under JPEG Baseline: its second "element" runs past the end.
    {"SC_rgb_jpeg.dcm", {.bMisencoded = true, .nDcmdumpExit = 1}},
    // Encapsulated pixel data that the file declares OW.
    {"693_J2KI.dcm", {.bPixelOW = true}},
    {"MR_small_jp2klossless.dcm", {.bPixelOW = true}},
    {"MR_small_jpeg_ls_lossless.dcm", {.bPixelOW = true}},
    {"SC_rgb_rle_16bit.dcm", {.bPixelOW = true}},
    {"SC_rgb_rle_16bit_2frame.dcm", {.bPixelOW = true}},
    {"rtdose_rle.dcm", {.bPixelOW = true}},
    {"rtdose_rle_1frame.dcm", {.bPixelOW = true}},
    // Directories: (0004,1200), (0004,1202), (0004,1400), (0004,1420) are UL.
    {"DICOMDIR", {.bDirectoryUp = true}},
    {"DICOMDIR-bigEnd", {.bDirectoryUp = true}},
    {"DICOMDIR-empty.dcm", {.bDirectoryUp = true}},
    {"DICOMDIR-implicit", {.bDirectoryUp = true}},
    {"DICOMDIR-nooffset", {.bDirectoryUp = true}},
    {"DICOMDIR-nopatient", {.bDirectoryUp = true}},
    {"DICOMDIR-reordered", {.bDirectoryUp = true}},
};

struct Seen {
  bool bUnSequence = false, bOddLength = false, bTruncated = false, bPixelOW = false, bDirectoryUp = false,
       bMisencoded = false;
  unsigned nDigests = 0;  // values compared byte for byte
};

bool IsItemPath(const std::string& path) { return TagOfStep(LastStep(path)) == 0xFFFEE000u; }

std::map<std::string, const Entry*> ByPath(const std::vector<Entry>& entries) {
  std::map<std::string, const Entry*> out;
  for (const Entry& e : entries) out.emplace(e.path, &e);
  return out;
}

// Implicit data here: the file was read implicit, or the element lies inside a UN
// container of undefined length (read implicit whatever the file's encoding).
bool ReadImplicit(const std::map<std::string, const Entry*>& ours, const std::string& path, bool bFileImplicit) {
  if (bFileImplicit) return true;
  for (std::string p = ParentPath(path); !p.empty(); p = ParentPath(p)) {
    const auto it = ours.find(p);
    if (it != ours.end() && it->second->vr == "UN") return true;
  }
  return false;
}

// A VR difference that implicit data explain: a private tag, a tag that one dictionary
// lacks, a tag with two VRs (pydicom's dictionary lists them), or dcmdump's own name
// "up" for the UL directory offsets.
bool ImplicitVrExplained(uint32_t nTag, const std::string& ours, const std::string& theirs,
                         const std::vector<std::string>& alternatives) {
  if ((nTag >> 16) & 1) return true;
  if (ours == "UN" || theirs == "UN" || theirs == "??") return true;
  if (!alternatives.empty()) return true;
  return theirs == "up" && ours == "UL";
}

// Our own rules, whatever the peers say: containers have undefined length, items carry
// "OB", or their non-SQ parent's VR, and nothing is unreadable outside truncated files.
void CheckOwnRules(const FileWalk& ours, const Listed& listed, std::vector<std::string>* pDiffs) {
  const auto byPath = ByPath(ours.entries);
  unsigned unreadable = 0;
  for (const Entry& e : ours.entries) {
    if (IsGroupLengthOrPadding(TagOfStep(LastStep(e.path))) || TagOfStep(LastStep(e.path)) == 0xFFFEE00Du ||
        TagOfStep(LastStep(e.path)) == 0xFFFEE0DDu)
      pDiffs->push_back(e.path + ": kept, though never stored");
    if ((e.length == "u") != (e.digest == "-")) pDiffs->push_back(e.path + ": container digest " + e.digest);
    if (e.digest == "unreadable") ++unreadable;
    if (IsItemPath(e.path)) {
      const auto parent = byPath.find(ParentPath(e.path));
      const std::string want = parent == byPath.end() || parent->second->vr == "SQ" ? "OB" : parent->second->vr;
      if (e.vr != want) pDiffs->push_back(e.path + ": item VR " + e.vr + ", not " + want);
    }
  }
  if (unreadable != (listed.bTruncated || listed.bMisencoded ? 1u : 0u))
    pDiffs->push_back(std::to_string(unreadable) + " unreadable elements");
}

// ours against one peer; alternatives: pydicom's two-VR tags by path.
void Compare(const FileWalk& ours, const std::vector<Entry>& theirs, const std::string& peer,
             const std::map<std::string, std::vector<std::string>>& alternatives, const Listed& listed, Seen* pSeen,
             std::vector<std::string>* pDiffs) {
  const bool bDcmdump = peer == "dcmdump";
  auto a = ByPath(ours.entries);
  auto b = ByPath(theirs);
  if (listed.bMisencoded) {
    const auto inMeta = [](const std::string& p) { return p.rfind("0002,", 0) == 0; };
    if (!bDcmdump) {
      const size_t before = a.size() + b.size();
      std::erase_if(a, [&](const auto& kv) { return !inMeta(kv.first); });
      std::erase_if(b, [&](const auto& kv) { return !inMeta(kv.first); });
      if (a.size() + b.size() != before) pSeen->bMisencoded = true;
    } else {
      for (auto& [path, e] : a)
        if (!inMeta(path)) {
          if (!b.count(path)) pDiffs->push_back(peer + " " + path + ": only ours");
          b.erase(path);
        }
      std::erase_if(a, [&](const auto& kv) { return !inMeta(kv.first); });
    }
  }
  const bool bImplicitFile = (ours.nFlags & DS_IMPLICIT_VR) != 0;
  std::set<std::string> paths;
  for (const auto& [p, e] : a) paths.insert(p);
  for (const auto& [p, e] : b) paths.insert(p);
  auto diff = [&](const std::string& path, const std::string& what) { pDiffs->push_back(peer + " " + path + ": " + what); };
  for (const std::string& path : paths) {
    const auto ia = a.find(path);
    const auto ib = b.find(path);
    const uint32_t tag = TagOfStep(LastStep(path));
    if (ia == a.end()) {
      if (!IsGroupLengthOrPadding(tag)) diff(path, "only theirs (" + ib->second->vr + " " + ib->second->length + ")");
      continue;
    }
    if (ib == b.end()) {
      diff(path, "only ours (" + ia->second->vr + " " + ia->second->length + ")");
      continue;
    }
    const Entry& x = *ia->second;
    const Entry& y = *ib->second;
    const bool bItem = tag == 0xFFFEE000u;
    const bool bFragment = bItem && LastStep(ParentPath(path)) == "7fe0,0010";
    const bool bOursContainer = x.length == "u";
    const bool bTheirsContainer = y.vr == "SQ" || y.length == "u" || (bItem && !bFragment);
    if (bOursContainer != bTheirsContainer) {
      diff(path, "container here " + std::to_string(bOursContainer) + ", there " + std::to_string(bTheirsContainer));
      continue;
    }
    if (!bItem && x.vr != y.vr) {
      const auto alt = alternatives.find(path);
      if (listed.bUnSequence && x.vr == "UN" && y.vr == "SQ" && bOursContainer) {
        pSeen->bUnSequence = true;
      } else if (bDcmdump && listed.bPixelOW && tag == 0x7FE00010u && x.vr == "OW" && y.vr == "OB" && bOursContainer) {
        pSeen->bPixelOW = true;
      } else if (bDcmdump && listed.bDirectoryUp && x.vr == "UL" && y.vr == "up") {
        pSeen->bDirectoryUp = true;
      } else if (!(ReadImplicit(a, path, bImplicitFile) &&
                   ImplicitVrExplained(tag, x.vr, y.vr, alt == alternatives.end() ? std::vector<std::string>{}
                                                                                  : alt->second))) {
        diff(path, "VR " + x.vr + " here, " + y.vr + " there");
      }
    }
    if (bOursContainer) continue;  // container lengths are "as read" there, undefined here
    bool bOdd = false;
    if (x.length != y.length) {
      const long n = std::atol(y.length.c_str());
      if (listed.bOddLength && (n & 1) && x.length == std::to_string(n + 1)) {
        pSeen->bOddLength = bOdd = true;
      } else {
        diff(path, "length " + x.length + " here, " + y.length + " there");
        continue;
      }
    }
    if (y.digest.empty() || bOdd) continue;
    ++pSeen->nDigests;
    if (x.digest == y.digest) continue;
    if (listed.bTruncated && x.digest == "unreadable") {
      pSeen->bTruncated = true;  // there: the bytes present
      continue;
    }
    diff(path, "value " + x.digest + " here, " + y.digest + " there");
  }
}

TEST(ReaderInterop, StructureEqualsPydicomAndDcmdump) {
  RequirePydicom();
  RequirePeer("dcmdump");
  const std::string folder = CorpusFolder();
  ASSERT_FALSE(folder.empty());
  const std::vector<std::string> files = CorpusFiles(folder);
  ASSERT_GE(files.size(), 80u);
  TempFolder tmp;
  ASSERT_FALSE(tmp.Path().empty());

  // One process each for ours and pydicom over every file; dcmdump per file, in parallel.
  std::vector<Job> jobs = {{std::string(VK_BIN_DIR) + "/vk_dswalk", files}, {"/usr/bin/python3", {VK_WALK_PYDICOM}}};
  for (const auto& f : files) jobs[1].args.push_back(f);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string dir = tmp.Path() + "/" + std::to_string(i);
    mkdir(dir.c_str(), 0700);
    // +W names the value files after the input, and dcmdump cuts long names short in its
    // listing: a short link to the sample keeps them whole.
    const std::string link = dir + "/f";
    EXPECT_EQ(symlink(files[i].c_str(), link.c_str()), 0) << link;
    jobs.push_back({vktest::FindProgram("dcmdump"), {"-q", "-dc", "+E", "+W", dir, link}});
  }
  const std::vector<vktest::RunResult> runs = RunAll(jobs, 4);
  ASSERT_EQ(runs[0].exitCode, 0) << runs[0].err;
  ASSERT_EQ(runs[1].exitCode, 0) << runs[1].err;
  const std::vector<FileWalk> ours = ParseWalks(runs[0].out);
  const std::vector<FileWalk> pydicom = ParseWalks(runs[1].out);
  ASSERT_EQ(ours.size(), files.size()) << runs[0].err;
  ASSERT_EQ(pydicom.size(), files.size());

  std::set<std::string> listedSeen;
  unsigned pydicomDigests = 0, dcmdumpDigests = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = BaseName(files[i]);
    SCOPED_TRACE(files[i]);
    const auto it = kListed.find(name);
    const Listed listed = it == kListed.end() ? Listed{} : it->second;
    if (it != kListed.end()) listedSeen.insert(name);
    EXPECT_EQ(ours[i].nResult, DICOM_SUCCESS) << "load result";
    EXPECT_EQ(pydicom[i].status, "ok");
    const vktest::RunResult& dump = runs[2 + i];
    EXPECT_EQ(dump.exitCode, listed.nDcmdumpExit) << "dcmdump exit status\n" << dump.err;

    std::map<std::string, std::vector<std::string>> alternatives;
    for (const Entry& e : pydicom[i].entries)
      if (!e.alternatives.empty()) alternatives[e.path] = e.alternatives;
    std::vector<std::string> diffs;
    Seen seen;
    CheckOwnRules(ours[i], listed, &diffs);
    Compare(ours[i], pydicom[i].entries, "pydicom", alternatives, listed, &seen, &diffs);
    pydicomDigests += seen.nDigests;
    seen.nDigests = 0;
    Compare(ours[i], ParseDcmdump(dump.out), "dcmdump", alternatives, listed, &seen, &diffs);
    dcmdumpDigests += seen.nDigests;
    if (listed.bUnSequence && !seen.bUnSequence) diffs.push_back("listed UN sequence not seen");
    if (listed.bOddLength && !seen.bOddLength) diffs.push_back("listed odd length not seen");
    if (listed.bTruncated && !seen.bTruncated) diffs.push_back("listed truncation not seen");
    if (listed.bPixelOW && !seen.bPixelOW) diffs.push_back("listed OW pixel sequence not seen");
    if (listed.bDirectoryUp && !seen.bDirectoryUp) diffs.push_back("listed directory offsets 'up' not seen");
    if (listed.bMisencoded && !seen.bMisencoded) diffs.push_back("listed misencoding not seen");
    if (!diffs.empty()) {
      std::string text;
      for (size_t k = 0; k < diffs.size() && k < 12; ++k) text += "  " + diffs[k] + "\n";
      ADD_FAILURE() << diffs.size() << " unexpected differences:\n" << text;
    }
  }
  for (const auto& [name, listed] : kListed) EXPECT_TRUE(listedSeen.count(name)) << name << " is not in the corpus";
  // The values really were compared: every element against pydicom, and the pixel data
  // and fragments that dcmdump +W wrote out.
  EXPECT_GT(pydicomDigests, 5000u);
  EXPECT_GT(dcmdumpDigests, 80u);
  std::printf("[ COMPARED ] %u values against pydicom, %u against dcmdump +W\n", pydicomDigests, dcmdumpDigests);
}

}  // namespace
