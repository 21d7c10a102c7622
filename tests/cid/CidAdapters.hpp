// The context-group table's adapters for the tests every process-wide dictionary shares
// (tests/dicts/DictionaryTest.cpp): one over the groups, one over the concepts of the
// group "CID 2". Their plain walks are written here from the documented rules (trim,
// ASCII case folding, "99SDM" searched as "SNM3"), so they check Find independently.
#pragma once

#include "ContextGroup.hpp"

#include <string>
#include <utility>
#include <vector>

namespace dicttest {

namespace cidwalk {

inline bool White(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

inline std::u16string Key(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && White(s[b])) ++b;
  while (e > b && White(s[e - 1])) --e;
  std::u16string out = s.substr(b, e - b);
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
  return out;
}

}  // namespace cidwalk

// Groups: keys are context identifiers; the default content is every built-in group.
struct ContextGroupAdapter {
  using Rec = DICOMCONTEXTGROUP;
  using Key = std::u16string;
  using CG = VDicomContextGroup;
  static constexpr const char* kName = "ContextGroup";
  static constexpr bool kHasSetName = false;  // groups cannot be renamed
  // Load(NULL) keeps the groups it loaded before a failure instead of the old table.
  static constexpr bool kDefaultKeepsOldContent = false;
  static constexpr VALUEDATETIME kVersion{2021, 1, 1, 0, 0, 0, 0, 0};

  static Rec* First() { return CG::GetFirst(); }
  static Rec* Last() { return CG::GetLast(); }
  static Rec* Next(Rec* r) { return CG::GetNext(r); }
  static Rec* Prev(Rec* r) { return CG::GetPrev(r); }
  static V_UINT32 Count() { return CG::GetCount(); }
  static BOOL Exists(Rec* r) { return CG::Exists(r); }
  static Rec* FindIndex(V_UINT32 n) { return CG::FindIndex(n); }
  static Rec* Find(const Key& k) { return CG::Find(k.c_str()); }
  static Rec* Walk(const Key& k) {
    const std::u16string key = cidwalk::Key(k);
    if (key.empty()) return nullptr;
    for (Rec* r = First(); r; r = Next(r))
      if (cidwalk::Key(r->pszContextIdentifier) == key) return r;
    return nullptr;
  }
  static Rec* Insert(const Key& k, const V_WCHAR* pszName) { return CG::Insert(k.c_str(), pszName, 1, &kVersion, 0); }
  static Rec* Delete(Rec* r) { return CG::Delete(r); }
  static void Reset() { CG::Reset(); }
  static BOOL Default() {
    CG::Reset();
    return CG::Load(nullptr) == DICOM_SUCCESS ? TRUE : FALSE;
  }
  static size_t DefaultCount() { return vkd::cg::kGroupRowCount; }

  static Key KeyOf(const Rec* r) { return r->pszContextIdentifier; }
  static const V_WCHAR* NameOf(const Rec* r) { return r->pszName; }

  static std::vector<Key> AbsentKeys() {
    return {u"CID 1", u"CID 3", u"APP 1", u"CID 99999", u"CID 6048", u"CID 0", u""};
  }
  // Near misses of built-in identifiers: digits, spacing, and letters that fold only
  // under Unicode or Turkish rules.
  static std::vector<Key> NearMisses() {
    return {u"CID 02", u"CID2", u"CID  2", u"C\u0130D 2", u"c\u0131d 2", u"CID 2.", u"\uFF23ID 4", u"CID 3001 0"};
  }
  static std::vector<Rec* (*)()> NullStringInserts() {
    return {[]() { return CG::Insert(nullptr, u"name", 1, &kVersion, 0); },
            []() { return CG::Insert(u"APP 9", nullptr, 1, &kVersion, 0); },
            []() { return CG::Insert(u"APP 9", u"name", 1, nullptr, 0); }};
  }
};

// Concepts of the group "CID 2": keys are (designator, code value); the default content
// is the built-in one that Default(group) restores.
struct CodedConceptAdapter {
  using Rec = DICOMCODEDCONCEPT;
  using Key = std::pair<std::u16string, std::u16string>;
  using CG = VDicomContextGroup;
  static constexpr const char* kName = "CodedConcept";
  static constexpr bool kHasSetName = true;
  static constexpr bool kBlankNameRefused = true;  // a code meaning is required
  static constexpr bool kDefaultKeepsOldContent = true;

  static pDICOMCONTEXTGROUP Group() { return CG::Find(u"CID 2"); }

  static Rec* First() { return CG::GetFirstCodedConcept(Group()); }
  static Rec* Last() { return CG::GetLastCodedConcept(Group()); }
  static Rec* Next(Rec* r) { return CG::GetNextCodedConcept(r); }
  static Rec* Prev(Rec* r) { return CG::GetPrevCodedConcept(r); }
  static V_UINT32 Count() { return CG::GetCountCodedConcept(Group()); }
  static BOOL Exists(Rec* r) { return CG::ExistsCodedConcept(r); }
  static Rec* FindIndex(V_UINT32 n) { return CG::FindIndexCodedConcept(Group(), n); }
  static Rec* Find(const Key& k) { return CG::FindCodedConcept(Group(), k.first.c_str(), k.second.c_str()); }
  static Rec* Walk(const Key& k) {
    std::u16string designator = cidwalk::Key(k.first);
    const std::u16string value = cidwalk::Key(k.second);
    if (designator.empty() || value.empty()) return nullptr;
    if (designator == u"99SDM") designator = u"SNM3";
    for (Rec* r = First(); r; r = Next(r))
      if (cidwalk::Key(r->pszCodingSchemeDesignator) == designator && cidwalk::Key(r->pszCodeValue) == value)
        return r;
    return nullptr;
  }
  static Rec* Insert(const Key& k, const V_WCHAR* pszName) {
    return CG::InsertCodedConcept(Group(), k.first.c_str(), nullptr, k.second.c_str(), pszName, nullptr, nullptr, 0);
  }
  static Rec* Delete(Rec* r) { return CG::DeleteCodedConcept(r); }
  static BOOL SetName(Rec* r, const V_WCHAR* psz) { return CG::SetCodeMeaning(r, psz); }
  static void Reset() {
    while (Rec* r = First()) CG::DeleteCodedConcept(r);
  }
  static BOOL Default() {
    if (CG::Load(u"CID 2") != DICOM_SUCCESS) return FALSE;
    return CG::Default(Group());
  }
  static size_t DefaultCount() { return 45; }

  static Key KeyOf(const Rec* r) { return {r->pszCodingSchemeDesignator, r->pszCodeValue}; }
  static const V_WCHAR* NameOf(const Rec* r) { return r->pszCodeMeaning; }

  static std::vector<Key> AbsentKeys() {
    return {{u"DCM", u"1"}, {u"DCM", u"2"}, {u"99X", u"A"}, {u"SRT", u"G-A100"}, {u"DCM", u"130290"}, {u"", u""}};
  }
  // Near misses of present concepts: other designators, codes one character off, a
  // Unicode hyphen, and the alias with more letters.
  static std::vector<Key> NearMisses() {
    return {{u"SNM3", u"G-A1000"}, {u"SNM3", u"G-A10"},        {u"SNM", u"G-A100"},
            {u"99SDMX", u"G-A100"}, {u"SNM3", u"G\u2010A100"}, {u"SNM3 G-A100", u""}};
  }
  static std::vector<Rec* (*)()> NullStringInserts() {
    return {[]() { return CG::InsertCodedConcept(Group(), nullptr, nullptr, u"V", u"M", nullptr, nullptr, 0); },
            []() { return CG::InsertCodedConcept(Group(), u"DCM", nullptr, nullptr, u"M", nullptr, nullptr, 0); },
            []() { return CG::InsertCodedConcept(Group(), u"DCM", nullptr, u"V", nullptr, nullptr, nullptr, 0); },
            []() { return CG::InsertCodedConcept(nullptr, u"DCM", nullptr, u"V", u"M", nullptr, nullptr, 0); }};
  }
};

}  // namespace dicttest
