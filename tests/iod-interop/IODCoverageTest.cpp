// InitDS(c, 0) saved as a Part 10 file: dciodvfy must find every Type 1 and Type 2
// attribute it asks for, except the few listed here with their reasons.
#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

namespace {

// "Element=<Keyword> Module=<Module>" of the messages that are not faults of the table.
const std::set<std::string> kExceptions = {
    // The writer adds no meta elements of its own; InitDS sets only what names the class.
    "Element=<FileMetaInformationVersion> Module=<FileMetaInformation>",
    "Element=<MediaStorageSOPInstanceUID> Module=<FileMetaInformation>",
    "Element=<ImplementationClassUID> Module=<FileMetaInformation>",
    // Type 3 in the Acquisition Context Sequence of 2008; the checker knows the later
    // Content Item Macro, where they are Type 1.
    "Element=<ValueType> Module=<ContentItemMacro>",
    "Element=<ConceptNameCodeSequence> Module=<ContentItemMacro>",
    // Added to the RT Series module after 2008.
    "Element=<OperatorsName> Module=<RTSeries>",
};

class IODCoverage : public ::testing::TestWithParam<V_UINT32> {};

TEST_P(IODCoverage, NoRequiredAttributeIsMissing) {
  RequirePeer("dciodvfy");
  struct FreeDS {
    void operator()(VDicomDS* p) const { V_DicomFreeDS(p); }
  };
  std::unique_ptr<VDicomDS, FreeDS> ds(V_DicomCreateDS(nullptr));
  ASSERT_EQ(ds->InitDS(GetParam(), 0), DICOM_SUCCESS);
  char folder[] = "/tmp/vkiodXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/class.dcm";
  const std::u16string wpath(path.begin(), path.end());
  ASSERT_EQ(ds->SaveDS(wpath.c_str(), 0), DICOM_SUCCESS);
  const vktest::RunResult r = vktest::Run(vktest::FindProgram("dciodvfy"), {path});
  (void)std::system(("rm -rf '" + std::string(folder) + "'").c_str());
  std::istringstream in(r.out + r.err);
  std::string line;
  size_t nChecked = 0;
  while (std::getline(in, line)) {
    if (line.find("Missing attribute Type 1 Required") == std::string::npos &&
        line.find("Missing attribute Type 2 Required") == std::string::npos)
      continue;
    ++nChecked;
    const size_t at = line.find("Element=<");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_TRUE(kExceptions.count(line.substr(at))) << line;
  }
  // The checker did run over the file: the meta elements are always reported.
  EXPECT_GE(nChecked, 3u) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Classes, IODCoverage, ::testing::Values(0u, 1u, 2u, 3u, 5u, 9u, 15u, 19u, 22u, 27u, 81u, 85u));

}  // namespace
