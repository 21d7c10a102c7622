// Helpers of the directory-key tests: data sets that free themselves, link values, and
// the plain linear form of every navigation step (one pass over the records per step),
// which the indexed implementation must match.
#pragma once

#include <VKDicom/VDicomDS.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace dirtest {

constexpr V_UINT32 kSeq = 0x00041220;
constexpr V_UINT32 kRootFirst = 0x00041200;
constexpr V_UINT32 kRootLast = 0x00041202;
constexpr V_UINT32 kNext = 0x00041400;
constexpr V_UINT32 kChild = 0x00041420;
constexpr V_UINT32 kType = 0x00041430;
constexpr V_UINT32 kFileID = 0x00041500;
constexpr V_UINT32 kMRDR = 0x00041504;
// Tag of a sequence item; a directory record is such an item placed directly under kSeq.
constexpr V_UINT32 kItem = 0xFFFEE000;

struct FreeDS {
  void operator()(VDicomDS* p) const { V_DicomFreeDS(p); }
};
using DS = std::unique_ptr<VDicomDS, FreeDS>;
inline DS NewDS() { return DS(V_DicomCreateDS(nullptr)); }

// Returns the first match, or null when the parent holds no element with that tag, so callers can
// test for absence.
inline pDICOMELEMENT Child(VDicomDS& ds, pDICOMELEMENT parent, V_UINT32 tag) {
  for (pDICOMELEMENT p = ds.GetChildElement(parent, TRUE); p; p = ds.GetNextElement(p, TRUE, TRUE))
    if (p->nTag == tag) return p;
  return nullptr;
}
inline pDICOMELEMENT Top(VDicomDS& ds, V_UINT32 tag) { return ds.FindFirstElement(nullptr, tag, TRUE); }

// A missing, short or unreadable value gives 0xDEADBEEF rather than 0, because 0 is a valid link
// meaning "none" and a test expecting it must not pass on an absent element. Bytes 02 00 00 00
// give 2.
inline V_UINT32 UL(VDicomDS& ds, pDICOMELEMENT p) {
  V_UINT8 b[4] = {};
  if (!p || p->nLength < 4 || !ds.GetBinaryValue(p, b, 4)) return 0xDEADBEEF;
  return V_UINT32(b[0] | b[1] << 8 | b[2] << 16 | V_UINT32(b[3]) << 24);
}

// The stored length is kept, so trailing pad bytes show up in comparisons, and a missing element
// differs from an empty one.
inline std::string Bytes(VDicomDS& ds, pDICOMELEMENT p) {
  if (!p) return "<missing>";
  std::string s(p->nLength, '\0');
  if (p->nLength) ds.GetBinaryValue(p, s.data(), p->nLength);
  return s;
}

inline std::string TypeOf(VDicomDS& ds, pDICOMELEMENT r) {
  const V_WCHAR* w = ds.GetValueKey(r);
  return w ? std::string(w, w + std::char_traits<char16_t>::length(w)) : "<none>";
}

// The plain form of the key navigation, over the public tree only.
class Plain {
public:
  explicit Plain(VDicomDS& ds) : m_ds(ds) {}

  // Reads the tree afresh on each call, so edits show at once. Items with key 0 are skipped, since
  // 0 means "no link".
  std::vector<pDICOMELEMENT> Records() const {
    std::vector<pDICOMELEMENT> v;
    pDICOMELEMENT seq = Top(m_ds, kSeq);
    if (!seq) return v;
    for (pDICOMELEMENT r = seq->pChild; r; r = r->pNext)
      if (r->nTag == kItem && r->nRecordOffset) v.push_back(r);
    return v;
  }
  // A null record selects the root links at the top level. The key comes from nRecordOffset of the
  // link element, not from its value bytes, so whoever writes a link must set both.
  V_UINT32 Link(pDICOMELEMENT r, V_UINT32 tag) const {
    pDICOMELEMENT e = r ? Child(m_ds, r, tag) : Top(m_ds, tag);
    return e ? e->nRecordOffset : 0;
  }
  pDICOMELEMENT Rec(V_UINT32 key) const {
    if (!key) return nullptr;
    for (pDICOMELEMENT r : Records())
      if (r->nRecordOffset == key) return r;
    return nullptr;
  }
  // The reverse of Rec: finds who links to a key. When several records do, the first in file order
  // wins.
  pDICOMELEMENT Source(V_UINT32 key, V_UINT32 tag) const {
    if (!key) return nullptr;
    for (pDICOMELEMENT r : Records())
      if (Link(r, tag) == key) return r;
    return nullptr;
  }
  // No loop-free chain is longer than the record count, so this limit ends walks over cyclic
  // links.
  size_t Bound() const { return Records().size() + 1; }

  pDICOMELEMENT First() const { return Rec(Link(nullptr, kRootFirst)); }
  pDICOMELEMENT NextL(pDICOMELEMENT r) const { return Rec(Link(r, kNext)); }
  pDICOMELEMENT PrevL(pDICOMELEMENT r) const { return Source(r->nRecordOffset, kNext); }
  pDICOMELEMENT ChildK(pDICOMELEMENT r) const { return Rec(Link(r, kChild)); }
  // With A and B linked to each other, starting at A steps back to B, sees A again and returns B.
  pDICOMELEMENT LevelFirst(pDICOMELEMENT r) const {
    pDICOMELEMENT p = r;
    for (size_t i = 0, n = Bound(); i < n; ++i) {
      pDICOMELEMENT q = PrevL(p);
      if (!q || q == r) break;
      p = q;
    }
    return p;
  }
  // A parent's link names only the first record of the level below, so the walk goes back to that
  // one before looking for the source.
  pDICOMELEMENT Parent(pDICOMELEMENT r) const { return Source(LevelFirst(r)->nRecordOffset, kChild); }
  pDICOMELEMENT LevelLast(pDICOMELEMENT first) const {
    pDICOMELEMENT p = first;
    for (size_t i = 0, n = Bound(); i < n; ++i) {
      pDICOMELEMENT q = NextL(p);
      if (!q || q == first) break;
      p = q;
    }
    return p;
  }
  // Pre-order: the child first, then the next on the level, then the next of the nearest ancestor
  // that has one.
  pDICOMELEMENT NextH(pDICOMELEMENT r) const {
    if (pDICOMELEMENT c = ChildK(r)) return c;
    pDICOMELEMENT x = r;
    for (size_t i = 0, n = Bound(); x && i < n; ++i) {
      if (pDICOMELEMENT q = NextL(x)) return q;
      x = Parent(x);
    }
    return nullptr;
  }
  // The reverse of NextH: the previous record's deepest last descendant, or the parent when the
  // record opens its level.
  pDICOMELEMENT PrevH(pDICOMELEMENT r) const {
    pDICOMELEMENT v = PrevL(r);
    if (!v) return Parent(r);
    for (size_t i = 0, n = Bound(); i < n; ++i) {
      pDICOMELEMENT c = ChildK(v);
      if (!c) break;
      v = LevelLast(c);
    }
    return v;
  }

private:
  VDicomDS& m_ds;
};

}  // namespace dirtest
