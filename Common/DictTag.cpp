// The process-wide tag table and its C functions.
//
// Find must return the first row, in table order, that the tag matches under the row's
// mask. The index keeps one hash map per distinct mask, from (tag & mask) to the chain
// of rows with that key in table order. Every row carries its insertion number; Insert
// only appends, so that number is table order, and the candidate with the smallest
// number over all maps is the walk's first match.
#include "DictTag.hpp"

#include "DictTable.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vkd {
namespace {

// The record as the table holds it: the fields of DICOMTAG, then the insertion number,
// which callers do not see.
struct TagRec {
  TagRec* pParent;
  TagRec* pChild;
  TagRec* pLastChild;
  TagRec* pPrev;
  TagRec* pNext;
  V_UINT32 nTag;
  V_UINT32 nMask;
  V_WCHAR* pszName;
  V_UINT16 nVR;
  V_UINT32 nMinVM;
  V_UINT32 nMaxVM;
  V_UINT32 nDivideVM;
  V_UINT64 nSeq;
};

#define VK_SAME_FIELD(f) static_assert(offsetof(TagRec, f) == offsetof(DICOMTAG, f), #f)
VK_SAME_FIELD(pParent);
VK_SAME_FIELD(pChild);
VK_SAME_FIELD(pLastChild);
VK_SAME_FIELD(pPrev);
VK_SAME_FIELD(pNext);
VK_SAME_FIELD(nTag);
VK_SAME_FIELD(nMask);
VK_SAME_FIELD(pszName);
VK_SAME_FIELD(nVR);
VK_SAME_FIELD(nMinVM);
VK_SAME_FIELD(nMaxVM);
VK_SAME_FIELD(nDivideVM);
#undef VK_SAME_FIELD
static_assert(offsetof(TagRec, nSeq) >= sizeof(DICOMTAG));

pDICOMTAG Public(TagRec* r) noexcept { return reinterpret_cast<pDICOMTAG>(r); }
TagRec* Private(pDICOMTAG p) noexcept { return reinterpret_cast<TagRec*>(p); }

using TagNode = dict::Node<TagRec>;
using TagChain = dict::Chain<TagNode>;

constexpr V_UINT32 kExactMask = 0xFFFFFFFF;

// A row whose tag has bits outside its mask matches no tag at all.
bool Indexable(const TagRec& r) noexcept { return (r.nTag & ~r.nMask) == 0; }

// The rows of one mask, keyed by their (already masked) tag.
struct KeyTraits {
  using Key = V_UINT32;
  static Key KeyOf(const TagRec& r) noexcept { return r.nTag; }
  static size_t Hash(Key k) noexcept { return dict::HashInt(k); }
  static bool Matches(const TagRec& r, Key k) noexcept { return r.nTag == k; }
};

struct MaskMap {
  V_UINT32 nMask = 0;
  V_UINT32 nRows = 0;
  // No row of the map has a smaller number (after deletions it may be lower than the
  // smallest left, which is still a bound).
  V_UINT64 nMinSeq = 0;
  dict::HashIndex<TagNode, KeyTraits> keys;
};

// The index type of the table (see DictTable.hpp for the shape).
class MaskedIndex {
public:
  MaskedIndex() = default;
  MaskedIndex(const MaskedIndex&) = delete;
  MaskedIndex& operator=(const MaskedIndex&) = delete;
  ~MaskedIndex() { Clear(); }

  // Room for n exact rows: nearly every default row has no mask.
  bool Reserve(size_t n) noexcept {
    MaskMap* m = MapFor(kExactMask);
    if (!m && !(m = AddMap(kExactMask))) return false;
    return m->keys.Reserve(n);
  }

  const TagChain* Get(V_UINT32 nTag, bool& bIndexed) const noexcept {
    bIndexed = true;
    const TagChain* pBest = nullptr;
    V_UINT64 nBest = UINT64_MAX;
    // Maps are in order of nMinSeq: once a map cannot hold an earlier row, none after it can.
    for (size_t i = 0; i < m_nMaps && m_ppMaps[i]->nMinSeq < nBest; ++i) {
      const MaskMap* m = m_ppMaps[i];
      bool bUnused = false;
      const TagChain* c = m->keys.Get(nTag & m->nMask, bUnused);
      if (c && c->pHead->rec.nSeq < nBest) {
        nBest = c->pHead->rec.nSeq;
        pBest = c;
      }
    }
    return pBest;
  }

  bool Add(TagNode* n) noexcept {
    n->rec.nSeq = m_nNextSeq++;
    if (!Indexable(n->rec)) return true;
    MaskMap* m = MapFor(n->rec.nMask);
    const bool bNew = !m;
    if (bNew && !(m = AddMap(n->rec.nMask))) return false;
    if (!m->keys.Add(n)) {
      if (bNew) DropMap(m);
      return false;
    }
    ++m->nRows;
    return true;
  }

  void Remove(TagNode* n) noexcept {
    if (!Indexable(n->rec)) return;
    MaskMap* m = MapFor(n->rec.nMask);
    if (!m) return;
    m->keys.Remove(n);  // the chain's next row, if any, takes over the key
    // An empty map would cost a probe on every look-up.
    if (--m->nRows == 0) DropMap(m);
  }

  void Clear() noexcept {
    while (m_nMaps) DropMap(m_ppMaps[m_nMaps - 1]);
    std::free(m_ppMaps);
    m_ppMaps = nullptr;
    m_nCapacity = 0;
    m_nNextSeq = 0;
  }

private:
  MaskMap* MapFor(V_UINT32 nMask) const noexcept {
    for (size_t i = 0; i < m_nMaps; ++i)
      if (m_ppMaps[i]->nMask == nMask) return m_ppMaps[i];
    return nullptr;
  }

  // A new map goes last: its first row is newer than every row of the others, so the
  // maps stay in order of nMinSeq.
  MaskMap* AddMap(V_UINT32 nMask) noexcept {
    if (m_nMaps == m_nCapacity) {
      const size_t nCap = m_nCapacity ? m_nCapacity * 2 : 8;
      auto** pp = static_cast<MaskMap**>(dict::Alloc(nCap * sizeof(MaskMap*)));
      if (!pp) return nullptr;
      if (m_nMaps) std::memcpy(pp, m_ppMaps, m_nMaps * sizeof(MaskMap*));
      std::free(m_ppMaps);
      m_ppMaps = pp;
      m_nCapacity = nCap;
    }
    void* p = dict::Alloc(sizeof(MaskMap));
    if (!p) return nullptr;
    auto* m = new (p) MaskMap;
    m->nMask = nMask;
    m->nMinSeq = m_nNextSeq ? m_nNextSeq - 1 : 0;
    m_ppMaps[m_nMaps++] = m;
    return m;
  }

  void DropMap(MaskMap* m) noexcept {
    size_t i = 0;
    while (i < m_nMaps && m_ppMaps[i] != m) ++i;
    if (i == m_nMaps) return;
    for (; i + 1 < m_nMaps; ++i) m_ppMaps[i] = m_ppMaps[i + 1];
    --m_nMaps;
    m->~MaskMap();
    std::free(m);
  }

  MaskMap** m_ppMaps = nullptr;
  size_t m_nMaps = 0;
  size_t m_nCapacity = 0;
  V_UINT64 m_nNextSeq = 0;
};

struct TagTraits {
  using Rec = TagRec;
  using Key = V_UINT32;
  using Index = MaskedIndex;

  static bool Matches(const Rec& r, Key nTag) noexcept { return (nTag & r.nMask) == r.nTag; }
  static void FreeStrings(Rec& r) noexcept {
    std::free(r.pszName);
    r.pszName = nullptr;
  }
  static V_WCHAR*& Name(Rec& r) noexcept { return r.pszName; }
};

constinit dict::Dictionary<TagTraits> g_tag;

bool Fill(TagRec& r, V_UINT32 nTag, V_UINT32 nMask, const V_WCHAR* pszName, V_UINT16 nVR, V_UINT32 nMinVM,
          V_UINT32 nMaxVM, V_UINT32 nDivideVM) noexcept {
  r.nTag = nTag;
  r.nMask = nMask;
  r.nVR = nVR;
  r.nMinVM = nMinVM;
  r.nMaxVM = nMaxVM;
  r.nDivideVM = nDivideVM;
  r.pszName = dict::Dup(pszName);
  return r.pszName != nullptr;
}

}  // namespace

pDICOMTAG dict::FindTagWalk(V_UINT32 nTag) noexcept { return Public(g_tag.Walk(nTag)); }

}  // namespace vkd

using vkd::g_tag;
using vkd::Private;
using vkd::Public;

pDICOMTAG VDicomTag::GetFirst() { return Public(g_tag.First()); }
pDICOMTAG VDicomTag::GetLast() { return Public(g_tag.Last()); }
pDICOMTAG VDicomTag::GetNext(pDICOMTAG pTag) { return pTag ? pTag->pNext : nullptr; }
pDICOMTAG VDicomTag::GetPrev(pDICOMTAG pTag) { return pTag ? pTag->pPrev : nullptr; }
V_UINT32 VDicomTag::GetCount() { return g_tag.Count(); }
BOOL VDicomTag::Exists(pDICOMTAG pTag) { return g_tag.Exists(Private(pTag)); }
pDICOMTAG VDicomTag::FindIndex(V_UINT32 nIndex) { return Public(g_tag.FindIndex(nIndex)); }
pDICOMTAG VDicomTag::Find(V_UINT32 nTag) { return Public(g_tag.Find(nTag)); }

pDICOMTAG VDicomTag::Insert(V_UINT32 nTag, V_UINT32 nMask, const V_WCHAR* pszName, V_UINT16 nVR,
                            V_UINT32 nMinVM, V_UINT32 nMaxVM, V_UINT32 nDivideVM) {
  if (!pszName) return nullptr;
  return Public(g_tag.Insert([&](vkd::TagRec& r) {
    return vkd::Fill(r, nTag, nMask, pszName, nVR, nMinVM, nMaxVM, nDivideVM);
  }));
}

pDICOMTAG VDicomTag::Delete(pDICOMTAG pTag) { return Public(g_tag.Delete(Private(pTag))); }
BOOL VDicomTag::SetName(pDICOMTAG pTag, const V_WCHAR* pszName) { return g_tag.SetName(Private(pTag), pszName); }
void VDicomTag::Reset() { g_tag.Reset(); }

BOOL VDicomTag::Default() {
  return g_tag.Default(vkd::dict::kDefaultTagRows, vkd::dict::kDefaultTagRowCount,
                       [](vkd::TagRec& r, const vkd::TagRow& row) {
                         return vkd::Fill(r, row.nTag, row.nMask, vkd::dict::kDefaultTagText + row.nName, row.nVR,
                                          row.nMinVM, row.nMaxVM, row.nDivideVM);
                       });
}

// ------------------------------------------------------------------ C interface

pDICOMTAG V_DicomGetFirstTag(void) { return VDicomTag::GetFirst(); }
pDICOMTAG V_DicomGetLastTag(void) { return VDicomTag::GetLast(); }
pDICOMTAG V_DicomGetNextTag(pDICOMTAG pTag) { return VDicomTag::GetNext(pTag); }
pDICOMTAG V_DicomGetPrevTag(pDICOMTAG pTag) { return VDicomTag::GetPrev(pTag); }
V_UINT32 V_DicomGetCountTag(void) { return VDicomTag::GetCount(); }
BOOL V_DicomExistsTag(pDICOMTAG pTag) { return VDicomTag::Exists(pTag); }
pDICOMTAG V_DicomFindIndexTag(V_UINT32 nIndex) { return VDicomTag::FindIndex(nIndex); }
pDICOMTAG V_DicomFindTag(V_UINT32 nTag) { return VDicomTag::Find(nTag); }
pDICOMTAG V_DicomInsertTag(V_UINT32 nTag, V_UINT32 nMask, const V_WCHAR* pszName, V_UINT16 nVR, V_UINT32 nMinVM,
                           V_UINT32 nMaxVM, V_UINT32 nDivideVM) {
  return VDicomTag::Insert(nTag, nMask, pszName, nVR, nMinVM, nMaxVM, nDivideVM);
}
pDICOMTAG V_DicomDeleteTag(pDICOMTAG pTag) { return VDicomTag::Delete(pTag); }
BOOL V_DicomSetNameTag(pDICOMTAG pTag, const V_WCHAR* pszName) { return VDicomTag::SetName(pTag, pszName); }
void V_DicomResetTag(void) { VDicomTag::Reset(); }
BOOL V_DicomDefaultTag(void) { return VDicomTag::Default(); }
