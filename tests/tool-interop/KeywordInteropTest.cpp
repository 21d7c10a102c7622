// The keywords that vkdicom find and tag accept, derived from the names of the library's
// dictionary, against the keywords pydicom's dictionary gives the same tags.
#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include "../../tools/vkdicom/support.hpp"

#include <gtest/gtest.h>

#include <VKDicom/VKDicom.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Keywords of the current standard that do not follow from their names by the rules
// (a dropped "the", a typing error in the name, a dropped abbreviation).
const std::set<std::string> kIrregular = {"RadiusAlongWedge", "MovingWindowPaddingLength", "FrameNumbersOfInterest"};

TEST(KeywordInterop, EveryPydicomKeywordFindsItsTag) {
  RequirePydicom();
  vktest::RunResult r = vktest::Run("/usr/bin/python3",
                                    {"-W", "ignore", "-c",
                                     "from pydicom.datadict import DicomDictionary\n"
                                     "for tag, e in sorted(DicomDictionary.items()):\n"
                                     "    if e[4]: print('%08X %s' % (tag, e[4]))\n"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  size_t checked = 0, absent = 0;
  std::string wrong;
  for (std::string line; std::getline(lines, line);) {
    unsigned tag = 0;
    char keyword[128] = {};
    if (std::sscanf(line.c_str(), "%8X %127s", &tag, keyword) != 2) continue;
    if (kIrregular.count(keyword)) continue;
    // A row our dictionary lacks (an element newer than its edition) cannot be found.
    pDICOMTAG row = V_DicomFindTag(tag);
    if (!row || row->nTag != tag) {
      ++absent;
      continue;
    }
    ++checked;
    pDICOMTAG found = FindKeyword(keyword);
    if (!found || found->nTag != tag) {
      char buf[200];
      std::snprintf(buf, sizeof buf, "%s: want %08X, got %s\n", keyword, tag,
                    found ? TagText(found->nTag).c_str() : "nothing");
      wrong += buf;
    }
  }
  EXPECT_GT(checked, 3000u) << "absent from our dictionary: " << absent;
  EXPECT_EQ(wrong, "");
}

}  // namespace
