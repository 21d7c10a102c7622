// Element offsets against dcdump: loaded with DS_ELEMENT_OFFSETS, every element's
// GetElementOffset, and every item's nRecordOffset, is the "@0x…" offset at which dcdump
// reads that header; in directories the record keys are therefore dcdump's item offsets,
// and the offsets stored in the directory name items that exist.
#include "Walks.hpp"
#include "interop/Peer.hpp"

#include <VKDicom/VKDicom.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using namespace vktest::walk;

// The implicit, explicit little and explicit big endian samples (with sequences and
// fragments among them), and the directory variants.
const char* const kFiles[] = {
    "test_files/MR_small_implicit.dcm",
    "test_files/MR_small.dcm",
    "test_files/MR_small_bigendian.dcm",
    "test_files/rtplan.dcm",
    "test_files/ExplVR_BigEnd.dcm",
    "test_files/JPEG2000.dcm",
    "test_files/dicomdirtests/DICOMDIR",
    "test_files/dicomdirtests/DICOMDIR-bigEnd",
    "test_files/dicomdirtests/DICOMDIR-empty.dcm",
    "test_files/dicomdirtests/DICOMDIR-implicit",
    "test_files/dicomdirtests/DICOMDIR-nooffset",
    "test_files/dicomdirtests/DICOMDIR-nopatient",
    "test_files/dicomdirtests/DICOMDIR-reordered",
};

bool IsDirectoryOffset(uint32_t nTag) {
  return nTag == 0x00041200u || nTag == 0x00041202u || nTag == 0x00041400u || nTag == 0x00041420u ||
         nTag == 0x00041504u;
}

// Where our offsets and dcdump's headers disagree.
std::vector<std::string> OffsetDifferences(const FileWalk& ours, const std::string& dcdump) {
  // dcdump's headers, apart from those the library never keeps.
  std::map<uint64_t, DcdumpRecord> theirs;
  std::set<uint64_t> items;
  for (const DcdumpRecord& r : ParseDcdump(dcdump)) {
    if (r.nTag == 0xFFFEE00Du || r.nTag == 0xFFFEE0DDu || (r.nTag != kUnknownTag && IsGroupLengthOrPadding(r.nTag)))
      continue;
    theirs[r.nOffset] = r;
    if (r.nTag == 0xFFFEE000u) items.insert(r.nOffset);
  }
  std::vector<std::string> diffs;
  if (theirs.empty()) diffs.push_back("no headers from dcdump: " + dcdump.substr(0, 400));
  std::set<uint64_t> matched;
  for (const Entry& e : ours.entries) {
    if (!e.bOffsets) {
      diffs.push_back(e.path + ": no offsets printed");
      continue;
    }
    const uint32_t tag = TagOfStep(LastStep(e.path));
    const auto it = theirs.find(e.nOffset);
    if (e.nOffset == 0 || it == theirs.end()) {
      diffs.push_back(e.path + ": offset " + std::to_string(e.nOffset) + " is no header there");
      continue;
    }
    matched.insert(e.nOffset);
    const DcdumpRecord& r = it->second;
    if (r.nTag != kUnknownTag && r.nTag != tag)
      diffs.push_back(e.path + ": offset " + std::to_string(e.nOffset) + " holds another tag there");
    if (tag == 0xFFFEE000u && e.nRecord != e.nOffset)
      diffs.push_back(e.path + ": record offset " + std::to_string(e.nRecord) + ", header at " +
                      std::to_string(e.nOffset));
    if (e.length != "u" && r.nTag != kUnknownTag && e.length != std::to_string(r.nLength))
      diffs.push_back(e.path + ": length " + e.length + " here, " + std::to_string(r.nLength) + " there");
    // A directory offset names an item of the directory (0: none).
    if (IsDirectoryOffset(tag) && e.nRecord != 0 && !items.count(e.nRecord))
      diffs.push_back(e.path + ": directory offset " + std::to_string(e.nRecord) + " names no item");
  }
  // Untagged records (item delimiters among them) need not be ours.
  for (const auto& [offset, r] : theirs)
    if (!matched.count(offset) && r.nTag != kUnknownTag)
      diffs.push_back("header at " + std::to_string(offset) + " (tag " + std::to_string(r.nTag) + ") not ours");
  return diffs;
}

void ExpectNoDifferences(const std::vector<std::string>& diffs) {
  if (diffs.empty()) return;
  std::string text;
  for (size_t k = 0; k < diffs.size() && k < 12; ++k) text += "  " + diffs[k] + "\n";
  ADD_FAILURE() << diffs.size() << " differences:\n" << text;
}

TEST(ReaderInterop, ElementOffsetsEqualDcdump) {
  RequirePydicom();
  RequirePeer("dcdump");
  const std::string folder = CorpusFolder();
  ASSERT_FALSE(folder.empty());
  std::vector<std::string> files;
  std::vector<Job> jobs;
  for (const char* f : kFiles) {
    files.push_back(folder + "/" + f);
    jobs.push_back({vktest::FindProgram("dcdump"), {"-v", files.back()}});
  }
  jobs.push_back({std::string(VK_BIN_DIR) + "/vk_dswalk", {"--offsets"}});
  for (const auto& f : files) jobs.back().args.push_back(f);
  const std::vector<vktest::RunResult> runs = RunAll(jobs, 4);
  ASSERT_EQ(runs.back().exitCode, 0) << runs.back().err;
  const std::vector<FileWalk> ours = ParseWalks(runs.back().out);
  ASSERT_EQ(ours.size(), files.size()) << runs.back().err;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    ASSERT_EQ(ours[i].nResult, DICOM_SUCCESS);
    ASSERT_TRUE(ours[i].nFlags & DS_ELEMENT_OFFSETS);
    ExpectNoDifferences(OffsetDifferences(ours[i], runs[i].err));  // dcdump lists on stderr
  }
}

// Offsets in deflated data count as if the data were stored uncompressed: they equal
// dcdump's offsets in a copy whose deflated part is inflated in place (dcdump itself
// does not inflate, so it reads that copy as the explicit little endian it holds).
TEST(ReaderInterop, DeflatedOffsetsCountAsStoredUncompressed) {
  RequirePydicom();
  RequirePeer("dcdump");
  RequirePeer("dcmconv");
  const std::string folder = CorpusFolder();
  ASSERT_FALSE(folder.empty());
  TempFolder tmp;
  ASSERT_FALSE(tmp.Path().empty());
  std::vector<std::string> deflated = {folder + "/test_files/image_dfl.dcm"};
  for (const char* f : {"rtplan.dcm", "CT_small.dcm"}) {
    deflated.push_back(tmp.Path() + "/" + f);
    const vktest::RunResult r =
        vktest::Run(vktest::FindProgram("dcmconv"), {"+td", folder + "/test_files/" + f, deflated.back()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // The meta group as stored, then the rest inflated (raw deflate, else zlib).
  const char* const kInflate =
      "import struct, sys, zlib\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "p = 132\n"
      "while struct.unpack_from('<H', d, p)[0] == 2:\n"
      "    vr = d[p + 4:p + 6]\n"
      "    long = vr in (b'OB', b'OW', b'OF', b'SQ', b'UT', b'UN', b'UR', b'UC', b'OD', b'OL', b'OV', b'SV', b'UV')\n"
      "    n = struct.unpack_from('<I', d, p + 8)[0] if long else struct.unpack_from('<H', d, p + 6)[0]\n"
      "    p += (12 if long else 8) + n\n"
      "try:\n"
      "    body = zlib.decompressobj(-15).decompress(d[p:])\n"
      "except zlib.error:\n"
      "    body = zlib.decompress(d[p:])\n"
      "open(sys.argv[2], 'wb').write(d[:p] + body)\n";
  std::vector<Job> jobs;
  for (size_t i = 0; i < deflated.size(); ++i) {
    const std::string plain = tmp.Path() + "/plain" + std::to_string(i);
    const vktest::RunResult r = vktest::Run("/usr/bin/python3", {"-c", kInflate, deflated[i], plain});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    jobs.push_back({vktest::FindProgram("dcdump"), {"-v", plain}});
  }
  jobs.push_back({std::string(VK_BIN_DIR) + "/vk_dswalk", {"--offsets"}});
  for (const auto& f : deflated) jobs.back().args.push_back(f);
  const std::vector<vktest::RunResult> runs = RunAll(jobs, 4);
  ASSERT_EQ(runs.back().exitCode, 0) << runs.back().err;
  const std::vector<FileWalk> ours = ParseWalks(runs.back().out);
  ASSERT_EQ(ours.size(), deflated.size());
  for (size_t i = 0; i < deflated.size(); ++i) {
    SCOPED_TRACE(deflated[i]);
    ASSERT_EQ(ours[i].nResult, DICOM_SUCCESS);
    ASSERT_TRUE(ours[i].nFlags & DS_DEFLATED) << "flags 0x" << std::hex << ours[i].nFlags;
    ExpectNoDifferences(OffsetDifferences(ours[i], runs[i].err));
  }
}

}  // namespace
