// One adapter per process-wide dictionary, so that the shared behaviour is tested once
// for all of them (DictionaryTest.cpp). A new table adds its adapter here and to
// DictionaryAdapters.
#pragma once

#include "DictTable.hpp"
#include "DictUID.hpp"
#include "DictVR.hpp"
#include "cid/CidAdapters.hpp"
#include "tags/TagAdapter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dicttest {

// VR table: keys are the 16-bit codes.
struct VRAdapter {
  using Rec = DICOMVR;
  using Key = V_UINT16;
  static constexpr const char* kName = "VR";

  static Rec* First() { return VDicomVR::GetFirst(); }
  static Rec* Last() { return VDicomVR::GetLast(); }
  static Rec* Next(Rec* r) { return VDicomVR::GetNext(r); }
  static Rec* Prev(Rec* r) { return VDicomVR::GetPrev(r); }
  static V_UINT32 Count() { return VDicomVR::GetCount(); }
  static BOOL Exists(Rec* r) { return VDicomVR::Exists(r); }
  static Rec* FindIndex(V_UINT32 n) { return VDicomVR::FindIndex(n); }
  static Rec* Find(const Key& k) { return VDicomVR::Find(k); }
  static Rec* Walk(const Key& k) { return vkd::dict::FindVRWalk(k); }
  static Rec* Insert(const Key& k, const V_WCHAR* pszName) {
    return VDicomVR::Insert(k, pszName, 123, VR_FLAG_BINARY, 2);
  }
  static Rec* Delete(Rec* r) { return VDicomVR::Delete(r); }
  static BOOL SetName(Rec* r, const V_WCHAR* psz) { return VDicomVR::SetName(r, psz); }
  static void Reset() { VDicomVR::Reset(); }
  static BOOL Default() { return VDicomVR::Default(); }
  static size_t DefaultCount() { return vkd::dict::kDefaultVRRowCount; }

  static Key KeyOf(const Rec* r) { return r->nCode; }
  static const V_WCHAR* NameOf(const Rec* r) { return r->pszName; }

  // Keys that no default row has: letter pairs (indexed) and other codes (walked).
  static std::vector<Key> AbsentKeys() {
    return {0x5858 /* XX */, 0x4141 /* AA */, 0x5A5A /* ZZ */, 0x756C /* ul */, 0x0000, 0xFFFF,
            0x4140 /* A@ */, 0x5B41 /* [A */, 0x2020};
  }
  // Near misses of present keys, never found: case and byte order.
  static std::vector<Key> NearMisses() {
    return {0x756C /* ul */, 0x4C55 /* LU */, 0x556C /* Ul */, 0x4F46 ^ 0x2000 /* oF */};
  }
  // Every way of calling Insert with a null string.
  static std::vector<Rec* (*)()> NullStringInserts() {
    return {[]() { return VDicomVR::Insert(vkd::VRCode("XX"), nullptr, 1, VR_FLAG_BINARY, 1); }};
  }
};

// UID table: keys are the UID strings.
struct UIDAdapter {
  using Rec = DICOMUID;
  using Key = std::u16string;
  static constexpr const char* kName = "UID";

  static Rec* First() { return VDicomUID::GetFirst(); }
  static Rec* Last() { return VDicomUID::GetLast(); }
  static Rec* Next(Rec* r) { return VDicomUID::GetNext(r); }
  static Rec* Prev(Rec* r) { return VDicomUID::GetPrev(r); }
  static V_UINT32 Count() { return VDicomUID::GetCount(); }
  static BOOL Exists(Rec* r) { return VDicomUID::Exists(r); }
  static Rec* FindIndex(V_UINT32 n) { return VDicomUID::FindIndex(n); }
  static Rec* Find(const Key& k) { return VDicomUID::Find(k.c_str()); }
  static Rec* Walk(const Key& k) { return vkd::dict::FindUIDWalk(k.c_str()); }
  static Rec* Insert(const Key& k, const V_WCHAR* pszName) {
    return VDicomUID::Insert(k.c_str(), pszName, DICOM_UID_TYPE_CLASS);
  }
  static Rec* Delete(Rec* r) { return VDicomUID::Delete(r); }
  static BOOL SetName(Rec* r, const V_WCHAR* psz) { return VDicomUID::SetName(r, psz); }
  static void Reset() { VDicomUID::Reset(); }
  static BOOL Default() { return VDicomUID::Default(); }
  static size_t DefaultCount() { return vkd::dict::kDefaultUIDRowCount; }

  static Key KeyOf(const Rec* r) { return r->pszUID; }
  static const V_WCHAR* NameOf(const Rec* r) { return r->pszName; }

  static std::vector<Key> AbsentKeys() {
    return {u"1.2.3", u"1.2.840.10008.1.2.4.101", u"1.2.840.10008.5.1.4.1.1.2.1", u"",
            u"1.2.840.10008.1.2.1.98", u"9", u"1.2.840.10008.1.2.1.99.0"};
  }
  // A trailing or leading space, a prefix and an extension of present UIDs.
  static std::vector<Key> NearMisses() {
    return {u"1.2.840.10008.1.2 ", u" 1.2.840.10008.1.2", u"1.2.840.10008.1.2\t", u"1.2.840.10008.1.",
            u"1.2.840.10008.1.2.", u"1.2.840.10008.1.20.1 "};
  }
  static std::vector<Rec* (*)()> NullStringInserts() {
    return {[]() { return VDicomUID::Insert(nullptr, u"name", 3); },
            []() { return VDicomUID::Insert(u"1.2.3.4", nullptr, 3); },
            []() { return VDicomUID::Insert(nullptr, nullptr, 3); }};
  }
};

using DictionaryAdapters =
    ::testing::Types<VRAdapter, UIDAdapter, TagAdapter, ContextGroupAdapter, CodedConceptAdapter>;

struct AdapterNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};

}  // namespace dicttest
