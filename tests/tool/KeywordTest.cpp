// The keys that vkdicom find and tag accept: tag forms, and keywords derived from the
// names of the library's dictionary.
#include "../../tools/vkdicom/support.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Keyword, TagFormsAndKeywordsParse) {
  struct Case {
    const char* text;
    long tag;  // -1: refused
  };
  const Case cases[] = {
      {"PatientName", 0x00100010},
      {"patientname", 0x00100010},
      {"(0010,0010)", 0x00100010},
      {"0010,0010", 0x00100010},
      {"00100010", 0x00100010},
      {"StudyDate", 0x00080020},
      {"ThreeDRenderingType", 0x00720520},
      {"LossyImageCompressionRetired", 0x00082110},  // the standard's own name ends so
      {"LossyImageCompression", 0x00282110},
      {"InterpretationApproverSequence", 0x40080111},  // retired, marked by the table
      {"Patient's Name", -1},
      {"Patient_Name", -1},
      {"", -1},
      {"NoSuchKeywordAnywhere", -1},
      {"0010", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseTagOrKeyword(c.text);
    if (c.tag < 0)
      EXPECT_FALSE(got.has_value());
    else
      EXPECT_EQ(got.value_or(0), V_UINT32(c.tag));
  }
}

// A private row's name gives no keyword: such a key would not mean the same to a peer.
TEST(Keyword, PrivateRowsHaveNone) {
  size_t privateRows = 0;
  for (pDICOMTAG t = V_DicomGetFirstTag(); t; t = V_DicomGetNextTag(t)) {
    if (((t->nTag >> 16) & 1) == 0) continue;
    ++privateRows;
    const pDICOMTAG found = FindKeyword(KeywordOf(t->pszName));
    if (found) {
      EXPECT_EQ((found->nTag >> 16) & 1, 0u) << TagText(t->nTag);
    }
  }
  EXPECT_GT(privateRows, 0u);
}

TEST(Keyword, KeywordsFollowFromNames) {
  struct Case {
    const char16_t* name;
    const char* keyword;
  };
  const Case cases[] = {
      {u"Patient's Name", "patientname"},
      {u"Referring Physician's Name", "referringphysicianname"},
      {u"Physician(s) of Record", "physiciansofrecord"},
      {u"2D Mating Point", "twodmatingpoint"},
      {u"3D Rendering Type", "threedrenderingtype"},
      {u"Number of 3D Points", "numberof3dpoints"},
      {u"Sub-sequence's", "subsequence"},
      {u"2Dx", "2dx"},
      {u"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(KeywordOf(c.name), c.keyword);
  EXPECT_EQ(KeywordOf(nullptr), "");
}

}  // namespace
