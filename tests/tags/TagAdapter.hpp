// The tag table's adapter for the tests every process-wide dictionary shares
// (tests/dicts/DictionaryTest.cpp): keys are tags, inserted rows are exact (mask
// 0xFFFFFFFF), so a key also finds the masked default rows that match it.
#pragma once

#include "DictTag.hpp"

#include <vector>

namespace dicttest {

struct TagAdapter {
  using Rec = DICOMTAG;
  using Key = V_UINT32;
  static constexpr const char* kName = "Tag";
  static constexpr V_UINT16 kLO = 0x4C4F;

  static Rec* First() { return VDicomTag::GetFirst(); }
  static Rec* Last() { return VDicomTag::GetLast(); }
  static Rec* Next(Rec* r) { return VDicomTag::GetNext(r); }
  static Rec* Prev(Rec* r) { return VDicomTag::GetPrev(r); }
  static V_UINT32 Count() { return VDicomTag::GetCount(); }
  static BOOL Exists(Rec* r) { return VDicomTag::Exists(r); }
  static Rec* FindIndex(V_UINT32 n) { return VDicomTag::FindIndex(n); }
  static Rec* Find(const Key& k) { return VDicomTag::Find(k); }
  static Rec* Walk(const Key& k) { return vkd::dict::FindTagWalk(k); }
  static Rec* Insert(const Key& k, const V_WCHAR* pszName) {
    return VDicomTag::Insert(k, 0xFFFFFFFF, pszName, kLO, 1, 1, 1);
  }
  static Rec* Delete(Rec* r) { return VDicomTag::Delete(r); }
  static BOOL SetName(Rec* r, const V_WCHAR* psz) { return VDicomTag::SetName(r, psz); }
  static void Reset() { VDicomTag::Reset(); }
  static BOOL Default() { return VDicomTag::Default(); }
  static size_t DefaultCount() { return vkd::dict::kDefaultTagRowCount; }

  static Key KeyOf(const Rec* r) { return r->nTag; }
  static const V_WCHAR* NameOf(const Rec* r) { return r->pszName; }

  // Tags no default row matches: private tags without a row, an unused group, others.
  static std::vector<Key> AbsentKeys() {
    return {0x00090011, 0x00290010, 0x00431000, 0x12345678, 0x00000005, 0x00450010, 0x0009FFFF};
  }
  // Next to rows that exist: odd repeating groups, elements beside masked families.
  static std::vector<Key> NearMisses() {
    return {0x60010010, 0x60FF0010, 0x50FF3000, 0x7F110010, 0x7FE10010, 0x00280405, 0x10001236, 0xFFFEE001,
            0xFFFFFFFF};
  }
  static std::vector<Rec* (*)()> NullStringInserts() {
    return {[]() { return VDicomTag::Insert(0x00090011, 0xFFFFFFFF, nullptr, kLO, 1, 1, 1); },
            []() { return VDicomTag::Insert(0, 0, nullptr, kLO, 1, 1, 1); }};
  }
};

}  // namespace dicttest
