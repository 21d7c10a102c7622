// The context-group table: loading on demand, search, edits, arguments, memory failures
// and the table's life across shut-down and start-up.
#include "ContextGroup.hpp"
#include "DictTable.hpp"

#include <VKDicom/VDicomContextGroup.hpp>

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using CG = VDicomContextGroup;
using vkd::dict::FailAllocation;

// Shared group version for tests that need a valid one. The trailing fields hold different values
// (seconds 3, fractions 4, offset 100), so a copy that mixes them up shows when
// InsertedFieldsAreCopiesTrimmed reads them back.
constexpr VALUEDATETIME kVersion{2020, 5, 17, 1, 2, 3, 4, 100};

// A null field turns into the text <null>, so comparing it with an expected string fails the check
// instead of crashing. The result is a copy and stays valid after the source is edited or deleted.
std::u16string S(const V_WCHAR* p) { return p ? std::u16string(p) : std::u16string(u"<null>"); }

// For traces: ASCII as it is, every other unit as ?.
std::string N(const std::u16string& s) {
  std::string out;
  // Works on UTF-16 units, so a character stored as a surrogate pair gives two question marks.
  for (char16_t c : s) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  return out;
}

// Snapshot of three fields of a coded concept, with its own strings, so it can still be compared
// after the concept is deleted. The coding scheme version, local version and creator UID take no
// part in the comparison.
struct Concept {
  std::u16string designator, value, meaning;
  bool operator==(const Concept&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Concept. The meaning is not printed: two concepts that differ only there look the same in a
// failure message.
void PrintTo(const Concept& c, std::ostream* os) {
  *os << std::string(c.designator.begin(), c.designator.end()) << " "
      << std::string(c.value.begin(), c.value.end());
}

// Keeps list order, which the include tests depend on. A null group gives an empty vector, because
// GetFirstCodedConcept returns null for it.
std::vector<Concept> Concepts(pDICOMCONTEXTGROUP g) {
  std::vector<Concept> out;
  for (auto* c = CG::GetFirstCodedConcept(g); c; c = CG::GetNextCodedConcept(c))
    out.push_back({S(c->pszCodingSchemeDesignator), S(c->pszCodeValue), S(c->pszCodeMeaning)});
  return out;
}

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failed load it
// still goes on to Find and may return null. If several groups carry the identifier, the result is
// the first of them.
pDICOMCONTEXTGROUP Loaded(const V_WCHAR* id) {
  EXPECT_EQ(CG::Load(id), DICOM_SUCCESS) << N(S(id));
  return CG::Find(id);
}

// The table is reached through static calls and shared by every test in the process, so each test
// starts and ends with it empty and with simulated allocation failure switched off.
class ContextGroups : public ::testing::Test {
protected:
  void SetUp() override {
    FailAllocation(0);
    CG::Reset();
  }
  // Runs even when a fatal assertion has ended the test early, so a failure countdown still armed
  // at that point cannot reach the next test.
  void TearDown() override {
    FailAllocation(0);
    CG::Reset();
  }
};

// ------------------------------------------------------------------ the documented cases

TEST_F(ContextGroups, DocumentedCases) {
  // One named scenario. A fatal assertion inside run returns from that lambda only, so the
  // remaining cases are still executed.
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"nothing after start-up",
       [] {
         // Puts a group in the table first; without it the zero count below would prove nothing
         // about shut-down.
         ASSERT_EQ(CG::Load(u"CID 2"), DICOM_SUCCESS);
         V_DicomEngineShutdown();
         V_DicomEngineStartup(0);
         EXPECT_EQ(CG::GetCount(), 0u);
         EXPECT_EQ(CG::GetFirst(), nullptr);
       }},
      {"Load(NULL) twice",
       [] {
         ASSERT_EQ(CG::Load(nullptr), DICOM_SUCCESS);
         EXPECT_EQ(CG::GetCount(), 197u);
         const pDICOMCONTEXTGROUP first = CG::GetFirst(), last = CG::GetLast();
         // The second call must find every row present and add nothing. Unchanged first and last
         // pointers show that the groups were kept, not rebuilt.
         ASSERT_EQ(CG::Load(nullptr), DICOM_SUCCESS);
         EXPECT_EQ(CG::GetCount(), 197u);
         EXPECT_EQ(CG::GetFirst(), first);
         EXPECT_EQ(CG::GetLast(), last);
       }},
      {"Load of a padded lower-case identifier",
       [] {
         ASSERT_EQ(CG::Load(u"  cid 2 "), DICOM_SUCCESS);
         ASSERT_EQ(CG::GetCount(), 1u);
         pDICOMCONTEXTGROUP g = CG::GetFirst();
         // The stored identifier has the spelling of the built-in row, not that of the padded
         // lower-case argument.
         EXPECT_EQ(S(g->pszContextIdentifier), u"CID 2");
         EXPECT_EQ(S(g->pszName), u"Anatomic Modifier");
         EXPECT_EQ(g->bExtensible, 1u);
         ASSERT_NE(g->pVersion, nullptr);
         EXPECT_EQ(g->pVersion->nYear, 2002);
         EXPECT_EQ(g->pVersion->nMonth, 9);
         EXPECT_EQ(g->pVersion->nDay, 4);
         EXPECT_EQ(CG::GetCountCodedConcept(g), 45u);
         pDICOMCODEDCONCEPT c = CG::GetFirstCodedConcept(g);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(S(c->pszCodingSchemeDesignator), u"SNM3");
         EXPECT_EQ(S(c->pszCodeValue), u"G-A100");
         EXPECT_EQ(S(c->pszCodeMeaning), u"Right");
         EXPECT_EQ(c->pszCodingSchemeVersion, nullptr);
         EXPECT_EQ(c->pContextGroupLocalVersion, nullptr);
         EXPECT_EQ(c->pszContextGroupExtensionCreatorUID, nullptr);
       }},
      {"CID 30 holds its own concepts, then those of CID 29",
       [] {
         pDICOMCONTEXTGROUP g29 = Loaded(u"CID 29");
         pDICOMCONTEXTGROUP g30 = Loaded(u"CID 30");
         ASSERT_TRUE(g29 && g30);
         const auto c29 = Concepts(g29), c30 = Concepts(g30);
         ASSERT_GT(c29.size(), 0u);
         ASSERT_GT(c30.size(), c29.size());
         // The size is cast to a signed type before it is subtracted from the iterator. The
         // assertion above ensures that c30 is longer than c29, so the start lies inside the
         // vector.
         const std::vector<Concept> tail(c30.end() - static_cast<long>(c29.size()), c30.end());
         EXPECT_EQ(tail, c29);
         // Covers only the concepts ahead of the tail. Writing the bound as a sum avoids an
         // unsigned subtraction.
         for (size_t i = 0; i + c29.size() < c30.size(); ++i)
           for (const Concept& c : c29) EXPECT_FALSE(c == c30[i]) << "CID 30 holds a concept of CID 29 twice";
       }},
      {"99SDM is searched as SNM3",
       [] {
         pDICOMCONTEXTGROUP g = Loaded(u"CID 2");
         // Two rules meet here: the designator 99SDM is mapped to SNM3 whatever its case, and the
         // code value is compared without regard to case. The lookup below with SNM3 must return
         // the same object.
         pDICOMCODEDCONCEPT c = CG::FindCodedConcept(g, u"99sdm", u"g-a101");
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(S(c->pszCodeMeaning), u"Left");
         EXPECT_EQ(CG::FindCodedConcept(g, u"SNM3", u"G-A101"), c);
         // SRT gets no such mapping, so it does not match concepts stored under SNM3.
         EXPECT_EQ(CG::FindCodedConcept(g, u"SRT", u"G-A101"), nullptr);
       }},
      {"Insert refuses a duplicate only with bit 0",
       [] {
         pDICOMCONTEXTGROUP g = Loaded(u"CID 2");
         EXPECT_EQ(CG::Insert(u"CID 2", u"x", 1, &kVersion, 1), nullptr);
         EXPECT_EQ(CG::Insert(u" cid 2", u"x", 1, &kVersion, 1), nullptr);
         EXPECT_EQ(CG::GetCount(), 1u);
         // With bit 0 clear the duplicate is accepted and appended. Find returns the first match
         // in table order, so the new group stays hidden until the older one is deleted below.
         pDICOMCONTEXTGROUP second = CG::Insert(u"CID 2", u"x", 1, &kVersion, 0);
         ASSERT_NE(second, nullptr);
         EXPECT_NE(second, g);
         EXPECT_EQ(CG::GetCount(), 2u);
         EXPECT_EQ(CG::GetLast(), second);
         EXPECT_EQ(CG::Find(u"cid 2"), g);
         CG::Delete(g);
         EXPECT_EQ(CG::Find(u"CID 2"), second);
       }},
      {"an empty coding scheme version is refused",
       [] {
         pDICOMCONTEXTGROUP g = Loaded(u"CID 2");
         // A null version means none was given and is accepted elsewhere; an empty one is an
         // error, and the concept count must stay at 45.
         EXPECT_EQ(CG::InsertCodedConcept(g, u"DCM", u"", u"X", u"Y", nullptr, nullptr, 0), nullptr);
         EXPECT_EQ(CG::GetCountCodedConcept(g), 45u);
       }},
      {"Default restores the concepts and keeps the group's own fields",
       [] {
         const VALUEDATETIME mine{1999, 1, 2, 0, 0, 0, 0, 0};
         pDICOMCONTEXTGROUP g = CG::Insert(u"CID 2", u"My modifiers", 0, &mine, 0);
         ASSERT_NE(g, nullptr);
         // A concept that the built-in row lacks, so that Default has something to remove as well
         // as something to add.
         ASSERT_NE(CG::InsertCodedConcept(g, u"99X", nullptr, u"1", u"Mine", nullptr, nullptr, 0), nullptr);
         pDICOMCONTEXTGROUP reference = CG::Insert(u"CID 9999", u"r", 1, &mine, 0);
         ASSERT_TRUE(CG::Default(g));
         EXPECT_EQ(CG::GetCountCodedConcept(g), 45u);
         EXPECT_EQ(CG::FindCodedConcept(g, u"99X", u"1"), nullptr);
         while (CG::GetFirstCodedConcept(g)) CG::DeleteCodedConcept(CG::GetFirstCodedConcept(g));
         // Second run, this time from an empty list: Default has to rebuild all 45 concepts
         // without any existing one to start from.
         ASSERT_TRUE(CG::Default(g));
         EXPECT_EQ(CG::GetCountCodedConcept(g), 45u);
         EXPECT_EQ(S(CG::GetFirstCodedConcept(g)->pszCodeMeaning), u"Right");
         EXPECT_EQ(S(g->pszName), u"My modifiers");
         EXPECT_EQ(g->bExtensible, 0u);
         EXPECT_EQ(g->pVersion->nYear, 1999);
         EXPECT_EQ(g->pVersion->nDay, 2);
         // A group without a built-in row is left alone.
         EXPECT_TRUE(CG::Default(reference));
         EXPECT_EQ(CG::GetCountCodedConcept(reference), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets the table once per test, but all cases share one test, so each needs its
    // own reset to start from an empty table.
    CG::Reset();
    c.run();
  }
}

// ------------------------------------------------------------------ arguments

// Each string argument in the five forms: null, empty, blank, padded and wrong case.
TEST_F(ContextGroups, StringArgumentsAreTrimmedAndFoldedAndBlankIsMissing) {
  pDICOMCONTEXTGROUP g = Loaded(u"CID 244");
  ASSERT_NE(g, nullptr);
  pDICOMCODEDCONCEPT right = CG::FindCodedConcept(g, u"SNM3", u"G-A100");
  ASSERT_NE(right, nullptr);

  // One way of writing an argument, applied in turn to each string parameter. bGiven says whether
  // the library should treat it as present; the trimmed members hold the text expected to be
  // stored, with its case unchanged.
  struct Form {
    const V_WCHAR* identifier;  // for group arguments
    const V_WCHAR* designator;  // for concept arguments, with value
    const V_WCHAR* value;
    bool bGiven;  // not null, not blank
    std::u16string trimmedIdentifier, trimmedValue;
  };
  // The blank and padded rows mix ASCII white space with U+00A0, U+2003 and U+3000, so trimming
  // that knew only ASCII blanks would fail here.
  const Form forms[] = {
      {nullptr, nullptr, nullptr, false, u"", u""},
      {u"", u"", u"", false, u"", u""},
      {u"  \t\u3000", u" \u00A0 ", u"\r\n ", false, u"", u""},
      {u" \tCID 244\u2003 ", u"  SNM3\t", u"\u00A0G-A100 ", true, u"CID 244", u"G-A100"},
      {u"cId 244", u"snm3", u"g-a100", true, u"cId 244", u"g-a100"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(N(S(f.identifier)));
    EXPECT_EQ(CG::Find(f.identifier), f.bGiven ? g : nullptr);
    if (f.identifier) {  // null is "load everything", covered elsewhere
      // The group is already in the table, so a given form succeeds without adding anything and
      // the count below stays 1. A blank identifier is a parameter error, unlike null.
      EXPECT_EQ(CG::Load(f.identifier), f.bGiven ? DICOM_SUCCESS : DICOM_ERROR_PARAMETER);
    }
    EXPECT_EQ(CG::GetCount(), 1u);
    EXPECT_EQ(CG::FindCodedConcept(g, f.designator, u"G-A100"), f.bGiven ? right : nullptr);
    EXPECT_EQ(CG::FindCodedConcept(g, u"SNM3", f.value), f.bGiven ? right : nullptr);
    EXPECT_EQ(CG::FindCodedConcept(nullptr, f.designator, f.value), nullptr);

    // Insert: identifier and name are required.
    pDICOMCONTEXTGROUP a = CG::Insert(f.identifier, u"Name", 1, &kVersion, 0);
    // Uses an identifier of its own, so the name is the only argument that varies.
    pDICOMCONTEXTGROUP b = CG::Insert(u"CID 77777", f.value, 1, &kVersion, 0);
    EXPECT_EQ(a != nullptr, f.bGiven);
    EXPECT_EQ(b != nullptr, f.bGiven);
    if (a) {
      EXPECT_EQ(S(a->pszContextIdentifier), f.trimmedIdentifier);
      EXPECT_NE(CG::Find(u"CID 244"), a);  // the first keeps winning
      CG::Delete(a);
    }
    if (b) {
      EXPECT_EQ(S(b->pszName), f.trimmedValue);
      CG::Delete(b);
    }

    // InsertCodedConcept: designator, value and meaning required; version and creator
    // UID optional, but refused when given blank.
    const V_UINT32 n = CG::GetCountCodedConcept(g);
    // The initialisers run from left to right and all three inserts finish before any is deleted.
    // With a given form the group therefore holds three extra concepts for a while.
    const std::vector<std::pair<const char*, pDICOMCODEDCONCEPT>> inserts = {
        {"designator", CG::InsertCodedConcept(g, f.designator, nullptr, u"V", u"M", nullptr, nullptr, 0)},
        {"value", CG::InsertCodedConcept(g, u"DCM", nullptr, f.value, u"M", nullptr, nullptr, 0)},
        {"meaning", CG::InsertCodedConcept(g, u"DCM", nullptr, u"V", f.value, nullptr, nullptr, 0)},
    };
    for (const auto& [what, c] : inserts) {
      SCOPED_TRACE(what);
      EXPECT_EQ(c != nullptr, f.bGiven);
      if (c) CG::DeleteCodedConcept(c);
    }
    pDICOMCODEDCONCEPT version = CG::InsertCodedConcept(g, u"DCM", f.value, u"V", u"M", nullptr, nullptr, 0);
    pDICOMCODEDCONCEPT creator = CG::InsertCodedConcept(g, u"DCM", nullptr, u"V", u"M", nullptr, f.value, 0);
    // Null passes because the field is optional, and a padded value passes because text is left
    // after trimming. Empty and blank forms are neither, so both inserts must be refused.
    const bool bOptionalOk = f.value == nullptr || f.bGiven;
    EXPECT_EQ(version != nullptr, bOptionalOk);
    EXPECT_EQ(creator != nullptr, bOptionalOk);
    if (version) {
      EXPECT_EQ(S(version->pszCodingSchemeVersion), f.value ? f.trimmedValue : u"<null>");
      CG::DeleteCodedConcept(version);
    }
    if (creator) CG::DeleteCodedConcept(creator);
    EXPECT_EQ(CG::GetCountCodedConcept(g), n);

    // SetCodeMeaning: the meaning is required.
    EXPECT_EQ(CG::SetCodeMeaning(right, f.value), f.bGiven ? TRUE : FALSE);
    EXPECT_EQ(S(right->pszCodeMeaning), f.bGiven ? f.trimmedValue : u"Right");
    // Restores the meaning, since the next round expects to find Right when its own form is
    // refused.
    ASSERT_TRUE(CG::SetCodeMeaning(right, u"Right"));
  }
  EXPECT_FALSE(CG::SetCodeMeaning(nullptr, u"New"));
  ASSERT_TRUE(CG::SetCodeMeaning(right, u"  New "));
  EXPECT_EQ(S(right->pszCodeMeaning), u"New");
  // The argument points at the very text being replaced, so the new copy has to be made before the
  // old text is released.
  ASSERT_TRUE(CG::SetCodeMeaning(right, right->pszCodeMeaning));  // its own meaning
  EXPECT_EQ(S(right->pszCodeMeaning), u"New");
}

TEST_F(ContextGroups, InsertedFieldsAreCopiesTrimmed) {
  const VALUEDATETIME local{2021, 2, 3, 4, 5, 6, 7, -130};
  V_WCHAR id[] = u" APP 1 ";
  pDICOMCONTEXTGROUP g = CG::Insert(id, u"\tMy group\t", 7, &kVersion, 1);
  ASSERT_NE(g, nullptr);
  // Index 1 is the A after the leading blank. Had the group kept the caller's buffer, its
  // identifier would now begin with X.
  id[1] = u'X';
  EXPECT_EQ(S(g->pszContextIdentifier), u"APP 1");
  EXPECT_EQ(S(g->pszName), u"My group");
  // The flag is stored as passed: 7 stays 7 and is not reduced to 1.
  EXPECT_EQ(g->bExtensible, 7u);
  ASSERT_NE(g->pVersion, &kVersion);
  EXPECT_EQ(g->pVersion->nSeconds, 3);
  EXPECT_EQ(g->pVersion->nFractions, 4u);
  EXPECT_EQ(g->pVersion->nOffset, 100);
  pDICOMCODEDCONCEPT c =
      CG::InsertCodedConcept(g, u" 99SDM ", u" 1.0 ", u" X-1 ", u" Caf\u00E9 \U0001F600 ", &local, u" 1.2.3 ", 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(S(c->pszCodingSchemeDesignator), u"99SDM");  // stored as given; only searches map it
  EXPECT_EQ(S(c->pszCodingSchemeVersion), u"1.0");
  EXPECT_EQ(S(c->pszCodeValue), u"X-1");
  EXPECT_EQ(S(c->pszCodeMeaning), u"Caf\u00E9 \U0001F600");
  EXPECT_EQ(S(c->pszContextGroupExtensionCreatorUID), u"1.2.3");
  ASSERT_NE(c->pContextGroupLocalVersion, nullptr);
  EXPECT_NE(c->pContextGroupLocalVersion, &local);
  EXPECT_EQ(c->pContextGroupLocalVersion->nOffset, -130);
  EXPECT_EQ(CG::GetContextGroup(c), g);
  // A stored 99SDM is not what a 99SDM search looks for.
  EXPECT_EQ(CG::FindCodedConcept(g, u"99SDM", u"X-1"), nullptr);
  // The version is required for a group, so null is refused and the count stays at the one group
  // inserted above.
  EXPECT_EQ(CG::Insert(u"x", u"y", 1, nullptr, 0), nullptr);
  EXPECT_EQ(CG::GetCount(), 1u);
}

TEST_F(ContextGroups, Bit0RefusesADuplicateThroughTheAlias) {
  pDICOMCONTEXTGROUP g = Loaded(u"CID 2");
  const V_UINT32 n = CG::GetCountCodedConcept(g);
  struct Case {
    const V_WCHAR* designator;
    const V_WCHAR* value;
    V_UINT32 nFlags;
    bool bInserted;
  };
  // Only bit 0 decides. Flags 3 has it set and refuses the duplicate, while flags 2 has it clear
  // and accepts. The first row is caught only because 99sdm is mapped to SNM3 before the
  // comparison.
  const Case cases[] = {
      {u"99sdm", u"g-a100", 1, false}, {u"SNM3", u" G-A100", 1, false}, {u"snm3", u"g-a100", 3, false},
      {u"SRT", u"G-A100", 1, true},    {u"99SDM", u"G-A100", 0, true},  {u"SNM3", u"G-A100", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(S(c.designator) + u" " + S(c.value)));
    pDICOMCODEDCONCEPT r = CG::InsertCodedConcept(g, c.designator, nullptr, c.value, u"dup", nullptr, nullptr, c.nFlags);
    EXPECT_EQ(r != nullptr, c.bInserted);
    if (r) {
      // An accepted concept goes to the end of the list. It is deleted at once so the next case
      // meets the original concepts again.
      EXPECT_EQ(CG::GetLastCodedConcept(g), r);
      CG::DeleteCodedConcept(r);
    }
    EXPECT_EQ(CG::GetCountCodedConcept(g), n);
  }
}

// Case folding is ASCII only: neither the process locale nor Unicode case rules apply.
TEST_F(ContextGroups, ComparisonsFoldAsciiOnlyWhateverTheLocale) {
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  const std::string old = std::setlocale(LC_ALL, nullptr);
  // Turkish rules pair small i with dotted capital I, so folding that followed the locale would
  // break the match between cid and CID.
  for (const char* locale : {"C", "C.UTF-8", "tr_TR.UTF-8", "tr_TR"}) {
    // A locale that is not installed is skipped, so how much this test covers depends on the
    // machine.
    if (!std::setlocale(LC_ALL, locale)) continue;
    SCOPED_TRACE(locale);
    CG::Reset();
    pDICOMCONTEXTGROUP g = Loaded(u"cid 2");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(CG::Find(u"cid 2"), g);
    EXPECT_EQ(CG::Find(u"CID 2"), g);
    EXPECT_EQ(CG::Find(u"c\u0130d 2"), nullptr);  // dotted capital I
    EXPECT_EQ(CG::Find(u"c\u0131d 2"), nullptr);  // dotless small i
    EXPECT_EQ(CG::Find(u"\uFF23ID 2"), nullptr);  // fullwidth C
    EXPECT_EQ(CG::Load(u"c\u0130d 4"), DICOM_ERROR_PARAMETER);
    EXPECT_NE(CG::FindCodedConcept(g, u"snm3", u"g-a101"), nullptr);
    // The combining dot is a separate unit after the 1. Nothing is normalised away, so the longer
    // value must not match.
    EXPECT_EQ(CG::FindCodedConcept(g, u"snm3", u"g-a101\u0307"), nullptr);
  }
  std::setlocale(LC_ALL, old.c_str());
}

TEST_F(ContextGroups, LoadWithoutRowAndApplicationGroups) {
  EXPECT_EQ(CG::Load(u"CID 99999"), DICOM_ERROR_PARAMETER);
  // The identifier must match a row's text apart from case and outer blanks. A leading zero, a
  // missing space or a doubled inner space makes it unknown, although the number would still read
  // as 2.
  EXPECT_EQ(CG::Load(u"CID 02"), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(CG::Load(u"CID2"), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(CG::Load(u"CID  2"), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(CG::Load(u"CID 18446744073709551618"), DICOM_ERROR_PARAMETER);  // 2 after wrapping
  EXPECT_EQ(CG::GetCount(), 0u);

  // An application group that carries the identifier makes Load succeed at once, even
  // when it is empty, and Load(NULL) then passes over that row.
  pDICOMCONTEXTGROUP mine = CG::Insert(u"CID 99999", u"Mine", 1, &kVersion, 0);
  pDICOMCONTEXTGROUP two = CG::Insert(u"cid 2", u"Mine too", 1, &kVersion, 0);
  EXPECT_EQ(CG::Load(u"cid 99999"), DICOM_SUCCESS);
  EXPECT_EQ(CG::Load(u"CID 2"), DICOM_SUCCESS);
  EXPECT_EQ(CG::GetCount(), 2u);
  EXPECT_EQ(CG::GetCountCodedConcept(two), 0u);
  ASSERT_EQ(CG::Load(nullptr), DICOM_SUCCESS);
  // The two application groups plus 196 of the 197 rows: the row for CID 2 is passed over because
  // the application group named cid 2 already stands for it.
  EXPECT_EQ(CG::GetCount(), 198u);
  EXPECT_EQ(CG::Find(u"CID 2"), two);
  EXPECT_EQ(CG::Find(u"CID 99999"), mine);
  // Indexes 0 and 1 are the application groups. With CID 2 passed over, the first row appended is
  // CID 4.
  EXPECT_EQ(S(CG::FindIndex(2)->pszContextIdentifier), u"CID 4");  // the rows follow in table order
}

// Built-in identifiers are found by their number; that must equal comparing the text
// with every row.
TEST_F(ContextGroups, RowLookupAgreesWithComparingEveryRow) {
  // Near misses for a lookup that parses a number: signs, tabs, leading zeros and trailing text,
  // plus values too large for the integer type. CID 4294967298 is 2 to the power 32 plus 2 and
  // would become 2 in 32 bits.
  std::vector<std::u16string> keys = {u"",       u" ",       u"CID",       u"CID ",      u"CID 0",    u"CID 00",
                                      u"CID 02", u"cid 2",   u" CID 2 ",   u"CID 2 ",    u"CID 2x",   u"CID -2",
                                      u"CID+2",  u"CID\t2",  u"XID 2",     u"CID 3000",  u"CID 3001", u"CID 12141",
                                      u"CID 1214", u"CID 121410", u"CID 4294967298", u"CID 99999999999999999999"};
  for (size_t i = 0; i < vkd::cg::kGroupRowCount; ++i) {
    const std::u16string id = vkd::cg::kGroupRows[i].pszIdentifier;
    keys.push_back(id);
    std::u16string lower = id;
    for (auto& c : lower)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
    keys.push_back(lower);
    // Adds neighbours one digit longer and one character shorter. CID 29, for instance, also
    // yields CID 290 and CID 2, so both hits and misses are compared.
    keys.push_back(id + u"0");
    keys.push_back(id.substr(0, id.size() - 1));
  }
  for (const auto& k : keys) {
    SCOPED_TRACE(N(k));
    // Compares row pointers, so the two lookups must choose the same row, or both return null.
    EXPECT_EQ(vkd::cg::FindRow(k.c_str()), vkd::cg::FindRowWalk(k.c_str()));
  }
  EXPECT_EQ(vkd::cg::FindRow(nullptr), nullptr);
}

// ------------------------------------------------------------------ tree and life

TEST_F(ContextGroups, DeleteReturnsNextElsePreviousElseNull) {
  ASSERT_EQ(CG::Load(u"CID 2"), DICOM_SUCCESS);
  ASSERT_EQ(CG::Load(u"CID 30"), DICOM_SUCCESS);
  ASSERT_EQ(CG::Load(u"CID 244"), DICOM_SUCCESS);
  pDICOMCONTEXTGROUP a = CG::FindIndex(0), b = CG::FindIndex(1), c = CG::FindIndex(2);
  // Only the three requested groups exist. CID 30 takes in the concepts of CID 29 without adding
  // CID 29 to the table.
  EXPECT_EQ(CG::FindIndex(3), nullptr);
  EXPECT_EQ(CG::GetNext(a), b);
  EXPECT_EQ(CG::GetPrev(c), b);
  EXPECT_TRUE(CG::Exists(b));
  EXPECT_EQ(CG::Delete(b), c);  // concepts go with it (the sanitizer build reports a leak)
  // The pointer refers to a deleted group here, so Exists has to search the table for the address
  // and must not read through it.
  EXPECT_FALSE(CG::Exists(b));
  EXPECT_EQ(CG::Find(u"CID 30"), nullptr);
  // No group follows c any more, so the previous one is returned.
  EXPECT_EQ(CG::Delete(c), a);
  EXPECT_EQ(CG::Delete(a), nullptr);
  EXPECT_EQ(CG::GetCount(), 0u);
  EXPECT_EQ(CG::GetFirst(), nullptr);
  EXPECT_EQ(CG::GetLast(), nullptr);
  EXPECT_EQ(CG::Delete(nullptr), nullptr);
  EXPECT_FALSE(CG::Exists(nullptr));
}

TEST_F(ContextGroups, ConceptNavigationAndOwnership) {
  pDICOMCONTEXTGROUP g2 = Loaded(u"CID 2");
  pDICOMCONTEXTGROUP g244 = Loaded(u"CID 244");
  for (pDICOMCONTEXTGROUP g : {g2, g244}) {
    V_UINT32 i = 0;
    // The index advances with the list walk, which checks that lookup by position and following
    // the links give the same order.
    for (auto* c = CG::GetFirstCodedConcept(g); c; c = CG::GetNextCodedConcept(c), ++i) {
      ASSERT_EQ(CG::GetContextGroup(c), g);
      ASSERT_EQ(CG::FindIndexCodedConcept(g, i), c);
      ASSERT_TRUE(CG::ExistsCodedConcept(c));
    }
    EXPECT_EQ(i, CG::GetCountCodedConcept(g));
    EXPECT_EQ(CG::FindIndexCodedConcept(g, i), nullptr);
    EXPECT_EQ(CG::GetPrevCodedConcept(CG::GetFirstCodedConcept(g)), nullptr);
    EXPECT_EQ(CG::GetNextCodedConcept(CG::GetLastCodedConcept(g)), nullptr);
  }
  EXPECT_EQ(CG::GetContextGroup(nullptr), nullptr);
  EXPECT_EQ(CG::GetFirstCodedConcept(nullptr), nullptr);
  EXPECT_EQ(CG::GetCountCodedConcept(nullptr), 0u);
  EXPECT_FALSE(CG::ExistsCodedConcept(nullptr));

  // Of three concepts: a middle one gives its next, the last its previous, the only one null.
  pDICOMCONTEXTGROUP g = CG::Insert(u"APP", u"app", 1, &kVersion, 0);
  pDICOMCODEDCONCEPT c[3];
  for (int i = 0; i < 3; ++i) {
    const std::u16string v = u"V" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    // Bit 0 is set, yet all three inserts succeed because the values V0, V1 and V2 differ.
    c[i] = CG::InsertCodedConcept(g, u"DCM", nullptr, v.c_str(), u"m", nullptr, nullptr, 1);
    ASSERT_NE(c[i], nullptr);
  }
  EXPECT_EQ(CG::DeleteCodedConcept(c[1]), c[2]);
  EXPECT_EQ(CG::DeleteCodedConcept(c[2]), c[0]);
  EXPECT_EQ(CG::DeleteCodedConcept(c[0]), nullptr);
  EXPECT_EQ(CG::GetFirstCodedConcept(g), nullptr);
  EXPECT_EQ(CG::GetLastCodedConcept(g), nullptr);
  EXPECT_EQ(CG::DeleteCodedConcept(nullptr), nullptr);
  EXPECT_EQ(CG::InsertCodedConcept(nullptr, u"DCM", nullptr, u"1", u"m", nullptr, nullptr, 0), nullptr);
}

TEST_F(ContextGroups, ShutdownEmptiesAndStartupLoadsNothing) {
  ASSERT_EQ(CG::Load(nullptr), DICOM_SUCCESS);
  V_DicomEngineShutdown();
  EXPECT_EQ(CG::GetCount(), 0u);
  // Find only searches what is in the table; it does not load a missing built-in group.
  EXPECT_EQ(CG::Find(u"CID 2"), nullptr);
  // A second shut-down in a row must be harmless.
  V_DicomEngineShutdown();
  V_DicomEngineStartup(0);
  EXPECT_EQ(CG::GetCount(), 0u);
  // Start-up refreshes groups that exist: an emptied built-in group gets its concepts back.
  pDICOMCONTEXTGROUP g = Loaded(u"CID 244");
  while (CG::GetFirstCodedConcept(g)) CG::DeleteCodedConcept(CG::GetFirstCodedConcept(g));
  V_DicomEngineStartup(0);
  EXPECT_EQ(CG::GetCount(), 1u);
  // The old pointer is used again after start-up, so the refresh has to refill the same group
  // object and not replace it.
  EXPECT_EQ(CG::GetCountCodedConcept(g), 4u);
}

TEST_F(ContextGroups, IncludesLoadRecursivelyInOrder) {
  // CID 6102 includes 6109, which includes 6117, which includes 3015, which includes 3014.
  pDICOMCONTEXTGROUP g = Loaded(u"CID 6102");
  // CID 6102 was loaded into an empty table, so its concepts cannot come from the groups loaded
  // below for comparison.
  std::vector<Concept> expected;
  for (const V_WCHAR* id : {u"CID 6103", u"CID 6104", u"CID 6105", u"CID 6106", u"CID 6109", u"CID 6138"}) {
    const auto part = Concepts(Loaded(id));
    expected.insert(expected.end(), part.begin(), part.end());
  }
  const auto own = Concepts(g);
  ASSERT_GE(own.size(), expected.size());
  // The group's own concepts come first, followed by those of each included group in the order of
  // the list above. Only that tail is compared.
  EXPECT_EQ(std::vector<Concept>(own.end() - static_cast<long>(expected.size()), own.end()), expected);
  const auto g3014 = Concepts(Loaded(u"CID 3014"));
  const auto g6117 = Concepts(Loaded(u"CID 6117"));
  ASSERT_GT(g3014.size(), 0u);
  // CID 3014 is reached through CID 3015, so this checks the order across two levels of inclusion.
  EXPECT_EQ(std::vector<Concept>(g6117.end() - static_cast<long>(g3014.size()), g6117.end()), g3014);
}

// ------------------------------------------------------------------ memory

TEST_F(ContextGroups, FailedLoadLeavesNoPartialGroup) {
  pDICOMCONTEXTGROUP before = Loaded(u"CID 244");
  // Measures a complete load and then deletes the group again, so the loop below starts with only
  // CID 244 in the table.
  const V_UINT32 nFull = [] {
    CG::Load(u"CID 30");
    const V_UINT32 n = CG::GetCountCodedConcept(CG::Find(u"CID 30"));
    CG::Delete(CG::Find(u"CID 30"));
    return n;
  }();
  ASSERT_GT(nFull, 50u);
  unsigned n = 1;
  // Moves the failing allocation 1, 8, 15 and so on through the load. Once n is beyond the last
  // allocation, nothing fails, the load succeeds and the loop ends.
  for (;; n += 7) {
    FailAllocation(n);
    const V_UINT16 r = CG::Load(u"CID 30");
    FailAllocation(0);
    if (r == DICOM_SUCCESS) break;
    ASSERT_EQ(r, DICOM_ERROR_MEMORY) << n;
    ASSERT_EQ(CG::GetCount(), 1u) << n;
    ASSERT_EQ(CG::Find(u"CID 30"), nullptr) << n;
    ASSERT_EQ(CG::GetFirst(), before);
    // Stops the loop if the load keeps failing however late the failure is set.
    ASSERT_LT(n, 10 * nFull);
  }
  EXPECT_GT(n, nFull) << "every concept needs allocations of its own";
  EXPECT_EQ(CG::GetCountCodedConcept(CG::Find(u"CID 30")), nFull);
}

TEST_F(ContextGroups, FailedLoadAllKeepsTheGroupsLoadedBeforeTheFailure) {
  ASSERT_EQ(CG::Load(nullptr), DICOM_SUCCESS);
  // Identifiers and concept counts of a complete load in table order, against which each
  // interrupted load is compared.
  std::vector<std::pair<std::u16string, V_UINT32>> full;
  for (auto* g = CG::GetFirst(); g; g = CG::GetNext(g))
    full.emplace_back(g->pszContextIdentifier, CG::GetCountCodedConcept(g));
  // Failure points from the very first allocation to deep inside the table. Each must come before
  // the end of a full load, or the expected memory error would not occur.
  for (unsigned nth : {1u, 2u, 500u, 7000u}) {
    SCOPED_TRACE(nth);
    CG::Reset();
    FailAllocation(nth);
    EXPECT_EQ(CG::Load(nullptr), DICOM_ERROR_MEMORY);
    FailAllocation(0);
    // A prefix of the rows, each complete.
    V_UINT32 i = 0;
    for (auto* g = CG::GetFirst(); g; g = CG::GetNext(g), ++i) {
      ASSERT_LT(i, full.size());
      EXPECT_EQ(S(g->pszContextIdentifier), full[i].first);
      EXPECT_EQ(CG::GetCountCodedConcept(g), full[i].second);
    }
    EXPECT_LT(i, full.size());
    // Loading again keeps the complete groups and adds the missing ones. A half-filled group left
    // behind would be passed over and stay incomplete.
    ASSERT_EQ(CG::Load(nullptr), DICOM_SUCCESS);  // the rest follows
    EXPECT_EQ(CG::GetCount(), full.size());
  }
}

TEST_F(ContextGroups, FailedDefaultKeepsTheConcepts) {
  pDICOMCONTEXTGROUP g = Loaded(u"CID 2");
  // One concept is removed and a foreign one added, so the count is 45 again but the content
  // differs from the built-in row. A count alone could not tell whether Default had changed
  // anything.
  CG::DeleteCodedConcept(CG::FindIndexCodedConcept(g, 3));
  ASSERT_NE(CG::InsertCodedConcept(g, u"99X", nullptr, u"1", u"mine", nullptr, nullptr, 0), nullptr);
  const auto before = Concepts(g);
  unsigned n = 1;
  for (;; ++n) {
    FailAllocation(n);
    const BOOL bOk = CG::Default(g);
    FailAllocation(0);
    if (bOk) break;
    // After each failure the edited list must be intact, so the replacement has to be built
    // completely before the old concepts are dropped.
    ASSERT_EQ(Concepts(g), before) << n;
    ASSERT_LT(n, 1000u);
  }
  EXPECT_GT(n, 45u);
  EXPECT_EQ(CG::GetCountCodedConcept(g), 45u);
}

TEST_F(ContextGroups, FailedInsertsChangeNothing) {
  pDICOMCONTEXTGROUP g = Loaded(u"CID 244");
  const VALUEDATETIME local{2000, 1, 1, 0, 0, 0, 0, 0};
  // Fails the first allocation, then the second, and so on until the insert needs fewer than n and
  // succeeds. Each failed attempt must leave CID 244 as the only group.
  for (unsigned n = 1;; ++n) {
    FailAllocation(n);
    pDICOMCONTEXTGROUP r = CG::Insert(u"APP", u"app", 1, &kVersion, 0);
    FailAllocation(0);
    if (r) break;
    ASSERT_EQ(CG::GetCount(), 1u);
    ASSERT_LT(n, 10u);
  }
  unsigned n = 1;
  for (;; ++n) {
    FailAllocation(n);
    pDICOMCODEDCONCEPT r = CG::InsertCodedConcept(g, u"DCM", u"1", u"X", u"Y", &local, u"1.2", 0);
    FailAllocation(0);
    if (r) break;
    // CID 244 has four concepts, and a failed insert must not link a half-built fifth one.
    ASSERT_EQ(CG::GetCountCodedConcept(g), 4u);
    ASSERT_LT(n, 20u);
  }
  // Success at n means that fewer than n allocations were made, so a value above 6 shows at least
  // six.
  EXPECT_GT(n, 6u) << "each of the six fields is a copy of its own";
  pDICOMCODEDCONCEPT c = CG::GetFirstCodedConcept(g);
  const std::u16string meaning = S(c->pszCodeMeaning);
  // The very first allocation fails, so SetCodeMeaning must return false with the old text still
  // in place.
  FailAllocation(1);
  EXPECT_FALSE(CG::SetCodeMeaning(c, u"other"));
  FailAllocation(0);
  EXPECT_EQ(S(c->pszCodeMeaning), meaning);
}

}  // namespace
