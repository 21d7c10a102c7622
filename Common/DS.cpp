// VDicomDS: life, the flags word and the preamble, the element tree (navigation,
// insertion, deletion), membership and copying between data sets.
//
// Every walk is a loop: trees built through the interface or read from hostile files can
// be hundreds of thousands of levels deep.
#define VK_SOURCE VK_SOURCE_NAME(DS)
#include "DSPrivate.hpp"
#include "DSImage.hpp"
#include "Utils.hpp"

#include <VKDicom/VDicomTag.hpp>

#include "DictVR.hpp"

#include <bit>
#include <cstring>
#include <numeric>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Released nodes stay in their slab: poisoned, so that a read through a stale element
// pointer is still caught.
#define VK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VK_POISON(p, n) ((void)(p), (void)(n))
#define VK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vkd {

constexpr V_UINT32 kSlabNodes = 256;

// Element nodes are taken from slabs: one accounted allocation per 256 elements, and
// emptying a data set frees a few slabs rather than every node. A slab is freed when its
// last node is released (one empty slab is kept for the next insert).
struct NodeSlab {
  NodeSlab* pPrev;  // every slab of the data set
  NodeSlab* pNext;
  NodeSlab* pPrevPartial;  // the slabs that have a node to give
  NodeSlab* pNextPartial;
  ElementNode* pFree;  // released nodes, linked through e.pNext
  V_UINT32 nUsed;      // nodes handed out at least once
  V_UINT32 nLive;
  bool bPartial;
  ElementNode nodes[kSlabNodes];
};

}  // namespace vkd

namespace {

using vkd::ElementNode;
using vkd::Elem;
using vkd::Link;
using vkd::Node;

constexpr V_UINT16 kInitialFlags = DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR;
constexpr V_UINT16 kVR_SQ = vkd::VRCode("SQ");
constexpr V_UINT16 kVR_UN = vkd::VRCode("UN");

// Tree.cpp's modes of VDicomTree::Insert.
constexpr V_UINT32 kFirstChild = 0, kAfter = 4, kBefore = 5;

bool IsVolatile(pDICOMELEMENT p) {
  if (vkd::IsVolatileTag(p->nTag)) return true;
  return p->nTag == vkd::kItemTag && p->pParent && p->pParent->nTag == vkd::kPixelDataTag;
}

bool IsRefusedTag(V_UINT32 nTag) {
  return (nTag & 0xFFFF) == 0 || nTag == 0xFFFEE0DD || nTag == 0xFFFEE00D || nTag == 0xFFFCFFFC;
}

// Membership hashing: the pointer's bits above the allocation alignment, spread by a
// multiplicative hash; the capacity is a power of two.
V_UINT64 HomeSlot(uintptr_t p, V_UINT64 nCapacity) {
  const V_UINT64 h = V_UINT64(p >> 4) * 0x9E3779B97F4A7C15ull;
  return h >> (64 - std::countr_zero(nCapacity));
}

}  // namespace

// ---------------------------------------------------------------- life

VDicomDS::VDicomDS(const V_WCHAR* pszTempFolder)
    : m_pszTempFolder(nullptr),
      m_top{0, 0, nullptr},
      m_nFlags(kInitialFlags),
      m_bBusy(FALSE),
      m_pSource(&m_ownFile),
      m_pfnDebug(nullptr),
      m_pDebugUser(nullptr),
      m_nGeneration(0),
      m_pSlabs(nullptr),
      m_pPartial(nullptr),
      m_pSpare(nullptr),
      m_pMembers(nullptr),
      m_nMemberCapacity(0),
      m_nMemberCount(0),
      m_bMembersValid(FALSE),
      m_bValueFileOpen(FALSE),
      m_nValueFlushed(0),
      m_nValueBuffered(0),
      m_pValueBuffer(nullptr),
      m_pScratch(nullptr) {
  memset(m_preamble, 0, sizeof m_preamble);
  if (pszTempFolder) {
    m_pszTempFolder = VK_WDUP(pszTempFolder);
    if (!m_pszTempFolder) throw std::bad_alloc();
  }
  try {
    vkd::AcquireSharedSiblings();
  } catch (...) {
    VK_FREE(m_pszTempFolder);
    throw;
  }
}

VDicomDS::~VDicomDS() {
  ResetDS();
  FreeModulesAndKeys();
  FreeSlabs();
  MembersDrop();
  CloseValueFile();
  vkd::ReleaseSharedSiblings();
  vkd::FreeFrameIndex(m_pFrameIndex.load());
  VK_FREE(m_pszTempFolder);
}

void VDicomDS::ResetDSKeepSource() {
  ClearTree();
  ResetReaderState();
  ResetValueFile();
  FreeCharacterSets();
  m_nFlags = kInitialFlags;
  ++m_nGeneration;
}

void VDicomDS::ResetDS() {
  ResetDSKeepSource();
  if (m_pSource != &m_valueFile) m_pSource->Close(FALSE);
  m_pSource = &m_ownFile;
}

void VDicomDS::SetDebugDS(DICOMDEBUGCALLBACK pfnCallback, void* pUserData) {
  m_pfnDebug = pfnCallback;
  m_pDebugUser = pUserData;
}

void VDicomDS::GetInfoDS(V_UINT32* pClass, V_UINT16* pFlags) {
  if (pClass) GetClass(pClass);
  if (pFlags) *pFlags = m_nFlags;
}

void VDicomDS::GetPreamble(V_UINT8* pBuffer, V_UINT16 nLength) {
  if (pBuffer) memcpy(pBuffer, m_preamble, nLength < sizeof m_preamble ? nLength : sizeof m_preamble);
}

void VDicomDS::SetPreamble(const V_UINT8* pBuffer, V_UINT16 nLength) {
  if (pBuffer) memcpy(m_preamble, pBuffer, nLength < sizeof m_preamble ? nLength : sizeof m_preamble);
}

BOOL VDicomDS::GetKeepPixelDataIntactFlag() { return (m_nFlags & DS_KEEP_PIXEL_DATA_INTACT) ? TRUE : FALSE; }

void VDicomDS::SetKeepPixelDataIntactFlag(BOOL bKeep) {
  if (bKeep)
    m_nFlags |= DS_KEEP_PIXEL_DATA_INTACT;
  else
    m_nFlags &= V_UINT16(~DS_KEEP_PIXEL_DATA_INTACT);
}

void VDicomDS::ReportElement(pDICOMELEMENT pElement, V_UINT16 nCode) {
  if (m_pfnDebug) m_pfnDebug(pElement, nCode, m_pDebugUser);
}

// ---------------------------------------------------------------- membership

// The set holds exactly the live elements, so its answer is the whole-tree walk's for
// every pointer, freed and reused ones included. It never reads through the argument.
BOOL VDicomDS::Contains(pDICOMELEMENT pElement) {
  if (!pElement) return FALSE;
  if (!m_bMembersValid && !MembersBuild()) return m_tree.Exists(Link(pElement));
  const uintptr_t key = reinterpret_cast<uintptr_t>(pElement);
  const V_UINT64 mask = m_nMemberCapacity - 1;
  for (V_UINT64 i = HomeSlot(key, m_nMemberCapacity);; i = (i + 1) & mask) {
    if (m_pMembers[i] == key) return TRUE;
    if (!m_pMembers[i]) return FALSE;
  }
}

BOOL VDicomDS::IsForeignElement(pDICOMELEMENT pElement) {
  if (!m_pfnDebug || !pElement || Contains(pElement)) return FALSE;
  ReportElement(pElement, DICOM_DEBUG_BAD_ELEMENT);
  return TRUE;
}

namespace {

// Places key in a table with room; the table never fills beyond half.
void SlotInsert(uintptr_t* pSlots, V_UINT64 nCapacity, uintptr_t key) {
  const V_UINT64 mask = nCapacity - 1;
  V_UINT64 i = HomeSlot(key, nCapacity);
  while (pSlots[i] && pSlots[i] != key) i = (i + 1) & mask;
  pSlots[i] = key;
}

}  // namespace

BOOL VDicomDS::MembersBuild() {
  MembersDrop();
  V_UINT64 n = 0;
  for (pDICOMLINK p = m_tree.pFirst; p; p = m_tree.GetNext(p, FALSE)) ++n;
  V_UINT64 nCapacity = std::bit_ceil(std::max<V_UINT64>(64, 2 * n + 2));
  auto* pSlots = static_cast<uintptr_t*>(VK_ALLOC(sizeof(uintptr_t) * size_t(nCapacity)));
  if (!pSlots) return FALSE;
  memset(pSlots, 0, sizeof(uintptr_t) * size_t(nCapacity));
  for (pDICOMLINK p = m_tree.pFirst; p; p = m_tree.GetNext(p, FALSE))
    SlotInsert(pSlots, nCapacity, reinterpret_cast<uintptr_t>(p));
  m_pMembers = pSlots;
  m_nMemberCapacity = nCapacity;
  m_nMemberCount = n;
  m_bMembersValid = TRUE;
  return TRUE;
}

void VDicomDS::MembersDrop() {
  VK_FREE(m_pMembers);
  m_pMembers = nullptr;
  m_nMemberCapacity = 0;
  m_nMemberCount = 0;
  m_bMembersValid = FALSE;
}

void VDicomDS::MembersAdd(pDICOMELEMENT pElement) {
  if (!m_bMembersValid) return;
  if (2 * (m_nMemberCount + 1) > m_nMemberCapacity) {
    const V_UINT64 nCapacity = m_nMemberCapacity * 2;
    auto* pSlots = static_cast<uintptr_t*>(VK_ALLOC(sizeof(uintptr_t) * size_t(nCapacity)));
    if (!pSlots) {
      // Rebuilt by a walk when next needed.
      MembersDrop();
      return;
    }
    memset(pSlots, 0, sizeof(uintptr_t) * size_t(nCapacity));
    for (V_UINT64 i = 0; i < m_nMemberCapacity; ++i)
      if (m_pMembers[i]) SlotInsert(pSlots, nCapacity, m_pMembers[i]);
    VK_FREE(m_pMembers);
    m_pMembers = pSlots;
    m_nMemberCapacity = nCapacity;
  }
  SlotInsert(m_pMembers, m_nMemberCapacity, reinterpret_cast<uintptr_t>(pElement));
  ++m_nMemberCount;
}

void VDicomDS::MembersRemove(pDICOMELEMENT pElement) {
  if (!m_bMembersValid) return;
  const uintptr_t key = reinterpret_cast<uintptr_t>(pElement);
  const V_UINT64 mask = m_nMemberCapacity - 1;
  V_UINT64 i = HomeSlot(key, m_nMemberCapacity);
  while (m_pMembers[i] != key) {
    if (!m_pMembers[i]) return;
    i = (i + 1) & mask;
  }
  // Backward shift: later entries of the probe run move up so no gap hides them.
  for (V_UINT64 j = i;;) {
    j = (j + 1) & mask;
    if (!m_pMembers[j]) break;
    const V_UINT64 k = HomeSlot(m_pMembers[j], m_nMemberCapacity);
    const bool bStays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (!bStays) {
      m_pMembers[i] = m_pMembers[j];
      i = j;
    }
  }
  m_pMembers[i] = 0;
  --m_nMemberCount;
}

// ---------------------------------------------------------------- navigation

pDICOMELEMENT VDicomDS::GetFirstElement(pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile) {
  if (IsForeignElement(pElement)) return nullptr;
  pDICOMELEMENT p = Elem(m_tree.GetFirst(Link(pElement), bLevel));
  if (!bVolatile)
    while (p && IsVolatile(p)) p = Elem(m_tree.GetNext(Link(p), bLevel));
  return p;
}

pDICOMELEMENT VDicomDS::GetLastElement(pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile) {
  if (IsForeignElement(pElement)) return nullptr;
  pDICOMELEMENT p = Elem(m_tree.GetLast(Link(pElement), bLevel));
  if (!bVolatile)
    while (p && IsVolatile(p)) p = Elem(m_tree.GetPrev(Link(p), bLevel));
  return p;
}

pDICOMELEMENT VDicomDS::GetNextElement(pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile) {
  if (IsForeignElement(pElement)) return nullptr;
  pDICOMELEMENT p = Elem(m_tree.GetNext(Link(pElement), bLevel));
  if (!bVolatile)
    while (p && IsVolatile(p)) p = Elem(m_tree.GetNext(Link(p), bLevel));
  return p;
}

pDICOMELEMENT VDicomDS::GetPrevElement(pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile) {
  if (IsForeignElement(pElement)) return nullptr;
  pDICOMELEMENT p = Elem(m_tree.GetPrev(Link(pElement), bLevel));
  if (!bVolatile)
    while (p && IsVolatile(p)) p = Elem(m_tree.GetPrev(Link(p), bLevel));
  return p;
}

pDICOMELEMENT VDicomDS::GetChildElement(pDICOMELEMENT pElement, BOOL bVolatile) {
  if (IsForeignElement(pElement)) return nullptr;
  pDICOMELEMENT p = Elem(m_tree.GetChild(Link(pElement)));
  if (!bVolatile)
    while (p && IsVolatile(p)) p = p->pNext;
  return p;
}

pDICOMELEMENT VDicomDS::GetParentElement(pDICOMELEMENT pElement) {
  if (IsForeignElement(pElement)) return nullptr;
  return Elem(m_tree.GetParent(Link(pElement)));
}

pDICOMELEMENT VDicomDS::GetRootElement(pDICOMELEMENT pElement) {
  if (IsForeignElement(pElement)) return nullptr;
  return Elem(m_tree.GetRoot(Link(pElement)));
}

V_UINT32 VDicomDS::GetLevelElement(pDICOMELEMENT pElement) {
  if (IsForeignElement(pElement)) return 0;
  return m_tree.GetLevel(Link(pElement));
}

BOOL VDicomDS::ExistsElement(pDICOMELEMENT pElement) {
  if (!pElement || IsForeignElement(pElement)) return FALSE;
  return Contains(pElement);
}

BOOL VDicomDS::IsVolatileElement(pDICOMELEMENT pElement) {
  if (IsForeignElement(pElement)) return TRUE;
  return pElement && IsVolatile(pElement) ? TRUE : FALSE;
}

vkd::DSLevel& VDicomDS::LevelOf(pDICOMELEMENT pParent) { return pParent ? Node(pParent)->children : m_top; }

// The element with nTag among the children of pParent (the top level when null): through
// the level's index when it has one (a level with an index holds each tag once).
pDICOMELEMENT VDicomDS::FindAtLevel(pDICOMELEMENT pParent, V_UINT32 nTag) {
  vkd::DSLevel& level = LevelOf(pParent);
  pDICOMELEMENT pFirst = pParent ? pParent->pChild : Elem(m_tree.pFirst);
  if (!level.pIndex && level.nCount >= vkd::kIndexThreshold &&
      !(level.nFlags & (vkd::kLevelMaybeUnsorted | vkd::kLevelHadItem)))
    level.pIndex = vkd::IndexBuild(pFirst, level.nCount);
  if (level.pIndex) {
    pDICOMELEMENT p = vkd::IndexFloor(level.pIndex, nTag);
    return p && p->nTag == nTag ? p : nullptr;
  }
  for (pDICOMELEMENT p = pFirst; p; p = p->pNext)
    if (p->nTag == nTag) return p;
  return nullptr;
}

pDICOMELEMENT VDicomDS::FindFirstElement(pDICOMELEMENT pElement, V_UINT32 nTag, BOOL bLevel) {
  if (IsForeignElement(pElement)) return nullptr;
  if (bLevel) return FindAtLevel(pElement ? pElement->pParent : nullptr, nTag);
  for (pDICOMLINK p = m_tree.pFirst; p; p = m_tree.GetNext(p, FALSE))
    if (Elem(p)->nTag == nTag) return Elem(p);
  return nullptr;
}

pDICOMELEMENT VDicomDS::FindLastElement(pDICOMELEMENT pElement, V_UINT32 nTag, BOOL bLevel) {
  if (IsForeignElement(pElement)) return nullptr;
  if (bLevel && LevelOf(pElement ? pElement->pParent : nullptr).pIndex)
    return FindAtLevel(pElement ? pElement->pParent : nullptr, nTag);
  for (pDICOMLINK p = m_tree.GetLast(Link(pElement), bLevel); p; p = m_tree.GetPrev(p, bLevel))
    if (Elem(p)->nTag == nTag) return Elem(p);
  return nullptr;
}

pDICOMELEMENT VDicomDS::FindNextElement(pDICOMELEMENT pElement, BOOL bLevel) {
  if (!pElement || IsForeignElement(pElement)) return nullptr;
  for (pDICOMLINK p = m_tree.GetNext(Link(pElement), bLevel); p; p = m_tree.GetNext(p, bLevel))
    if (Elem(p)->nTag == pElement->nTag) return Elem(p);
  return nullptr;
}

pDICOMELEMENT VDicomDS::FindPrevElement(pDICOMELEMENT pElement, BOOL bLevel) {
  if (!pElement || IsForeignElement(pElement)) return nullptr;
  for (pDICOMLINK p = m_tree.GetPrev(Link(pElement), bLevel); p; p = m_tree.GetPrev(p, bLevel))
    if (Elem(p)->nTag == pElement->nTag) return Elem(p);
  return nullptr;
}

// ---------------------------------------------------------------- inserting

pDICOMELEMENT VDicomDS::InsertElement(pDICOMELEMENT pNeighbor, BOOL bChild, V_UINT32 nTag, V_UINT16 nVR,
                                      BOOL bSequence, V_UINT32 nIndex) {
  if (m_bBusy) return nullptr;
  if (IsForeignElement(pNeighbor)) return nullptr;
  if (nVR == 0 || nVR == kVR_UN) {
    if (pDICOMTAG pTag = VDicomTag::Find(nTag)) nVR = pTag->nVR;
  }
  const V_UINT32 nLength = nVR == kVR_SQ || bSequence ? vkd::kUndefinedLength : 0;
  if (IsRefusedTag(nTag)) {
    ReportElement(pNeighbor, DICOM_DEBUG_BAD_TAG);
    return nullptr;
  }
  pDICOMELEMENT pParent = !pNeighbor ? nullptr : bChild ? pNeighbor : pNeighbor->pParent;
  vkd::DSLevel& level = LevelOf(pParent);
  pDICOMELEMENT pFirst = pParent ? pParent->pChild : Elem(m_tree.pFirst);
  pDICOMELEMENT pLast = pParent ? pParent->pLastChild : Elem(m_tree.pLast);

  // Where the node goes: relative to pRef, by one of Tree.cpp's modes.
  pDICOMELEMENT pRef = pParent;
  V_UINT32 nMode = kFirstChild;
  if (pFirst) {
    if (pParent && pParent->nLength != vkd::kUndefinedLength) {
      ReportElement(pParent, DICOM_DEBUG_BAD_ELEMENT);
      return nullptr;
    }
    if (nTag == vkd::kItemTag) {
      if (nIndex >= level.nCount) {
        pRef = pLast;
        nMode = kAfter;
      } else {
        pRef = pFirst;
        for (V_UINT32 i = 0; i < nIndex; ++i) pRef = pRef->pNext;
        nMode = kBefore;
      }
    } else {
      const bool bSorted = !(level.nFlags & vkd::kLevelMaybeUnsorted);
      if (bSorted && pLast->nTag < nTag) {
        // Greater than every tag of a level in order: no duplicate, no walk.
        pRef = pLast;
        nMode = kAfter;
      } else if (bSorted && !(level.nFlags & vkd::kLevelHadItem) &&
                 (level.pIndex || (level.nCount >= vkd::kIndexThreshold &&
                                   (level.pIndex = vkd::IndexBuild(pFirst, level.nCount))))) {
        pDICOMELEMENT pFloor = vkd::IndexFloor(level.pIndex, nTag);
        if (pFloor && pFloor->nTag == nTag) {
          ReportElement(pFloor, DICOM_DEBUG_DUPLICATE);
          return nullptr;
        }
        pRef = pFloor ? pFloor : pFirst;
        nMode = pFloor ? kAfter : kBefore;
      } else {
        pDICOMELEMENT pGreater = nullptr;
        for (pDICOMELEMENT p = pFirst; p; p = p->pNext) {
          if (p->nTag == nTag) {
            ReportElement(p, DICOM_DEBUG_DUPLICATE);
            return nullptr;
          }
          if (!pGreater && p->nTag > nTag) pGreater = p;
        }
        pRef = pGreater ? pGreater : pLast;
        nMode = pGreater ? kBefore : kAfter;
      }
    }
  }

  pDICOMELEMENT p = NewNode();
  if (!p) {
    ReportElement(pNeighbor, DICOM_DEBUG_MEMORY);
    return nullptr;
  }
  if (nMode == kFirstChild)
    LinkNode(pParent, nullptr, nullptr, p);
  else if (nMode == kAfter)
    LinkNode(pRef->pParent, pRef, pRef->pNext, p);
  else
    LinkNode(pRef->pParent, pRef->pPrev, pRef, p);
  ElementNode* n = Node(p);
  p->nTag = nTag;
  p->nVR = nVR;
  p->nLength = nLength;
  p->nValueCount = 0xFFFFFFFF;
  p->pValueCache = nullptr;
  p->nRecordOffset = 0;
  n->inlineOffsets[0] = vkd::kNoData;
  n->inlineFiles[0] = &m_valueFile;
  n->inlineLengths[0] = 0;
  p->pSegmentOffsets = n->inlineOffsets;
  p->pSegmentFiles = n->inlineFiles;
  p->pSegmentLengths = n->inlineLengths;
  p->nSegmentCount = 1;
  p->pWideCache = nullptr;
  n->children = {0, 0, nullptr};
  n->nSegCapacity = 0;
  n->nIndexedTag = nTag;

  ++level.nCount;
  if (nTag == vkd::kItemTag) {
    level.nFlags |= vkd::kLevelHadItem;
    vkd::IndexFree(level.pIndex);
    level.pIndex = nullptr;
    if ((p->pPrev && p->pPrev->nTag > nTag) || (p->pNext && p->pNext->nTag < nTag))
      level.nFlags |= vkd::kLevelMaybeUnsorted;
  } else if (level.pIndex && !vkd::IndexInsert(level.pIndex, nTag, p)) {
    vkd::IndexFree(level.pIndex);
    level.pIndex = nullptr;
  }
  MembersAdd(p);
  ++m_nGeneration;
  return p;
}

// ---------------------------------------------------------------- deleting

// ---------------------------------------------------------------- nodes

namespace {

void PartialPush(vkd::NodeSlab*& pHead, vkd::NodeSlab* s) {
  s->bPartial = true;
  s->pPrevPartial = nullptr;
  s->pNextPartial = pHead;
  if (pHead) pHead->pPrevPartial = s;
  pHead = s;
}

void PartialRemove(vkd::NodeSlab*& pHead, vkd::NodeSlab* s) {
  if (s->pPrevPartial)
    s->pPrevPartial->pNextPartial = s->pNextPartial;
  else
    pHead = s->pNextPartial;
  if (s->pNextPartial) s->pNextPartial->pPrevPartial = s->pPrevPartial;
  s->bPartial = false;
}

void FreeSlab(vkd::NodeSlab* s) {
  VK_UNPOISON(s->nodes, sizeof s->nodes);
  VK_FREE(s);
}

// The per-node resources: caches, a segment block, the index of the level below. Only
// fields of the record's first two cache lines are read.
void ReleaseResources(pDICOMELEMENT p) {
  if (p->pValueCache || p->pWideCache) vkd::ReleaseCaches(p);
  if (p->pSegmentFiles && p->pSegmentFiles != Node(p)->inlineFiles) vkd::ReleaseSegments(p);
  if (Node(p)->children.pIndex) {
    vkd::IndexFree(Node(p)->children.pIndex);
    Node(p)->children.pIndex = nullptr;
  }
}

}  // namespace

// A zeroed node; null when no slab can be had.
pDICOMELEMENT VDicomDS::NewNode() {
  vkd::NodeSlab* s = m_pPartial;
  if (!s) {
    s = m_pSpare;
    m_pSpare = nullptr;
    if (!s && !(s = static_cast<vkd::NodeSlab*>(VK_ALLOC(sizeof(vkd::NodeSlab))))) return nullptr;
    s->pFree = nullptr;
    s->nUsed = 0;
    s->nLive = 0;
    VK_POISON(s->nodes, sizeof s->nodes);
    s->pPrev = nullptr;
    s->pNext = m_pSlabs;
    if (m_pSlabs) m_pSlabs->pPrev = s;
    m_pSlabs = s;
    PartialPush(m_pPartial, s);
  }
  ElementNode* n;
  if (s->pFree) {
    n = s->pFree;
    VK_UNPOISON(n, sizeof *n);
    s->pFree = Node(n->e.pNext);
  } else {
    n = &s->nodes[s->nUsed++];
    VK_UNPOISON(n, sizeof *n);
  }
  ++s->nLive;
  if (!s->pFree && s->nUsed == vkd::kSlabNodes) PartialRemove(m_pPartial, s);
  memset(static_cast<void*>(n), 0, sizeof *n);
  n->pSlab = s;
  return &n->e;
}

void VDicomDS::ReleaseNode(pDICOMELEMENT p) {
  ElementNode* n = Node(p);
  vkd::NodeSlab* s = n->pSlab;
  if (--s->nLive == 0) {
    if (s->bPartial) PartialRemove(m_pPartial, s);
    if (s->pPrev)
      s->pPrev->pNext = s->pNext;
    else
      m_pSlabs = s->pNext;
    if (s->pNext) s->pNext->pPrev = s->pPrev;
    if (m_pSpare)
      FreeSlab(s);
    else
      m_pSpare = s;
    return;
  }
  n->e.pNext = reinterpret_cast<pDICOMELEMENT>(s->pFree);
  s->pFree = n;
  VK_POISON(n, sizeof *n);
  if (!s->bPartial) PartialPush(m_pPartial, s);
}

void VDicomDS::FreeSlabs() {
  while (m_pSlabs) {
    vkd::NodeSlab* s = m_pSlabs;
    m_pSlabs = s->pNext;
    FreeSlab(s);
  }
  if (m_pSpare) FreeSlab(m_pSpare);
  m_pPartial = nullptr;
  m_pSpare = nullptr;
}

// Links p into pParent's run (the top level when null) between pPrev and pNext.
void VDicomDS::LinkNode(pDICOMELEMENT pParent, pDICOMELEMENT pPrev, pDICOMELEMENT pNext, pDICOMELEMENT p) {
  p->pParent = pParent;
  p->pPrev = pPrev;
  p->pNext = pNext;
  if (pPrev)
    pPrev->pNext = p;
  else if (pParent)
    pParent->pChild = p;
  else
    m_tree.pFirst = Link(p);
  if (pNext)
    pNext->pPrev = p;
  else if (pParent)
    pParent->pLastChild = p;
  else
    m_tree.pLast = Link(p);
}

void VDicomDS::UnlinkNode(pDICOMELEMENT p) {
  pDICOMELEMENT pParent = p->pParent;
  if (p->pPrev)
    p->pPrev->pNext = p->pNext;
  else if (pParent)
    pParent->pChild = p->pNext;
  else
    m_tree.pFirst = Link(p->pNext);
  if (p->pNext)
    p->pNext->pPrev = p->pPrev;
  else if (pParent)
    pParent->pLastChild = p->pPrev;
  else
    m_tree.pLast = Link(p->pPrev);
}

void VDicomDS::FreeNode(pDICOMELEMENT p) {
  ReleaseResources(p);
  UnlinkNode(p);
  ReleaseNode(p);
}

// Children before parents, by a loop: climbing back to the parent continues with its
// next child, so every node is reached a bounded number of times.
void VDicomDS::DeleteSubtree(pDICOMELEMENT pRoot) {
  pDICOMELEMENT p = pRoot;
  for (;;) {
    while (p->pChild) p = p->pChild;
    pDICOMELEMENT pParent = p == pRoot ? nullptr : p->pParent;
    MembersRemove(p);
    ForgetReaderElement(p);
    FreeNode(p);
    if (!pParent) return;
    p = pParent;
  }
}

pDICOMELEMENT VDicomDS::DeleteElement(pDICOMELEMENT pElement) {
  if (m_bBusy) return nullptr;
  if (IsForeignElement(pElement) || !pElement) return nullptr;
  pDICOMELEMENT pResult = pElement->pNext ? pElement->pNext : pElement->pPrev ? pElement->pPrev : pElement->pParent;
  vkd::DSLevel& level = LevelOf(pElement->pParent);
  --level.nCount;
  if (level.pIndex) vkd::IndexRemove(level.pIndex, Node(pElement)->nIndexedTag);
  if (!level.nCount) level.nFlags = 0;
  DeleteSubtree(pElement);
  ++m_nGeneration;
  return pResult;
}

// Every node goes at once: their own resources are released in one walk, then the
// slabs, but one is kept for the next tree.
void VDicomDS::ClearTree() {
  MembersDrop();
  for (pDICOMLINK p = m_tree.pFirst; p; p = m_tree.GetNext(p, FALSE)) ReleaseResources(Elem(p));
  m_tree.pFirst = m_tree.pLast = nullptr;
  if (m_pSlabs && !m_pSpare) {
    m_pSpare = m_pSlabs;
    m_pSlabs = m_pSlabs->pNext;
  }
  while (m_pSlabs) {
    vkd::NodeSlab* s = m_pSlabs;
    m_pSlabs = s->pNext;
    FreeSlab(s);
  }
  m_pPartial = nullptr;
  vkd::IndexFree(m_top.pIndex);
  m_top = {0, 0, nullptr};
}

// ---------------------------------------------------------------- copying

namespace {

// Bytes of a value move between data sets in blocks of this size at most.
constexpr V_UINT32 kCopyBlock = 65536;

struct CopyFrame {
  pDICOMELEMENT* ppSources;  // the children of a source level, taken before copying it
  V_UINT32 nCount;
  V_UINT32 nNext;
  pDICOMELEMENT pTarget;     // where they go (null: the top level)
};

// The children of pParent (the top level of pTree when null), or null for none; *pbFailed
// is set when memory ran out.
pDICOMELEMENT* TakeChildren(const VDicomTree& tree, pDICOMELEMENT pParent, V_UINT32* pnCount, bool* pbFailed) {
  pDICOMELEMENT pFirst = pParent ? pParent->pChild : Elem(tree.pFirst);
  V_UINT32 n = 0;
  for (pDICOMELEMENT p = pFirst; p; p = p->pNext) ++n;
  *pnCount = n;
  if (!n) return nullptr;
  auto* pp = static_cast<pDICOMELEMENT*>(VK_ALLOC(sizeof(pDICOMELEMENT) * size_t(n)));
  if (!pp) {
    *pbFailed = true;
    return nullptr;
  }
  V_UINT32 i = 0;
  for (pDICOMELEMENT p = pFirst; p; p = p->pNext) pp[i++] = p;
  return pp;
}

}  // namespace

// Copies the value of pSrc (of pSrcDS) into pDst, replacing pDst's value only when every
// byte was read and written. The source segments are checked against their files first,
// so that a declared length running past the end of a file allocates nothing.
V_UINT16 VDicomDS::CopyValue(pDICOMELEMENT pDst, VDicomDS* pSrcDS, pDICOMELEMENT pSrc, V_UINT8** ppBlock) {
  if (pDst == pSrc) return DICOM_SUCCESS;
  if (!pSrcDS->SegmentsInFiles(pSrc)) return DICOM_ERROR_READ;
  if (!*ppBlock && !(*ppBlock = static_cast<V_UINT8*>(VK_ALLOC(kCopyBlock)))) return DICOM_ERROR_MEMORY;
  // Blocks end on unit boundaries of both byte orders, as a whole-value copy would.
  const V_UINT32 nLcm = std::lcm(pSrcDS->UnitOf(pSrc), UnitOf(pDst));
  const V_UINT32 nBlock = nLcm <= kCopyBlock ? kCopyBlock - kCopyBlock % nLcm : kCopyBlock;
  const V_UINT32 nLength = pSrc->nLength;
  V_UINT64 nStart = 0;
  V_UINT32 nStaged = 0;
  for (V_UINT32 nOffset = 0; nOffset < nLength;) {
    const V_UINT32 n = std::min(nBlock, nLength - nOffset);
    if (!pSrcDS->GetFileBinaryValue(pSrc, *ppBlock, nOffset, n)) return DICOM_ERROR_READ;
    if (!StageValue(pDst, *ppBlock, n, nOffset + n == nLength, &nStart, &nStaged)) return DICOM_ERROR_WRITE;
    nOffset += n;
  }
  InstallStaged(pDst, nStart, nStaged);
  return DICOM_SUCCESS;
}

V_UINT16 VDicomDS::CopyDS(pDICOMELEMENT pDstParent, VDicomDS* pSrcDS, pDICOMELEMENT pSrcElement) {
  if (!pSrcDS) return DICOM_ERROR_PARAMETER;
  V_UINT16 nResult = DICOM_SUCCESS;
  if (pSrcDS->IsForeignElement(pSrcElement)) nResult = DICOM_ERROR_BAD_ELEMENT;
  if (!m_tree.pFirst && pSrcDS != this) {
    m_nFlags = pSrcDS->m_nFlags;
    memcpy(m_preamble, pSrcDS->m_preamble, sizeof m_preamble);
  }
  V_UINT32 nClass = 0xFFFF;
  pSrcDS->GetClass(&nClass);
  const bool bDirectory = nClass == 71;

  CopyFrame* pStack = nullptr;
  size_t nDepth = 0, nCapacity = 0;
  V_UINT8* pBlock = nullptr;
  auto push = [&](pDICOMELEMENT* pp, V_UINT32 n, pDICOMELEMENT pTarget) {
    if (nDepth == nCapacity) {
      const size_t nNew = nCapacity ? nCapacity * 2 : 16;
      auto* p = static_cast<CopyFrame*>(VK_REALLOC(pStack, sizeof(CopyFrame) * nNew));
      if (!p) return false;
      pStack = p;
      nCapacity = nNew;
    }
    pStack[nDepth++] = {pp, n, 0, pTarget};
    return true;
  };

  if (nResult == DICOM_SUCCESS) {
    bool bFailed = false;
    V_UINT32 n = 0;
    pDICOMELEMENT* pp = TakeChildren(pSrcDS->m_tree, pSrcElement, &n, &bFailed);
    if (bFailed || (pp && !push(pp, n, pDstParent))) {
      VK_FREE(pp);
      nResult = DICOM_ERROR_MEMORY;
    }
  }
  while (nResult == DICOM_SUCCESS && nDepth) {
    CopyFrame& f = pStack[nDepth - 1];
    if (f.nNext == f.nCount) {
      VK_FREE(f.ppSources);
      --nDepth;
      continue;
    }
    pDICOMELEMENT pSrc = f.ppSources[f.nNext++];
    pDICOMELEMENT pTargetParent = f.pTarget;
    const bool bContainer = pSrc->nLength == vkd::kUndefinedLength;
    // The source's children are taken before the target exists: copying a subtree into
    // itself then sees each source element once.
    bool bFailed = false;
    V_UINT32 nChildren = 0;
    pDICOMELEMENT* ppChildren = bContainer ? TakeChildren(pSrcDS->m_tree, pSrc, &nChildren, &bFailed) : nullptr;
    if (bFailed) {
      nResult = DICOM_ERROR_MEMORY;
      break;
    }
    pDICOMELEMENT pDst = nullptr;
    if (pTargetParent && pSrc->nTag != vkd::kItemTag) pDst = FindAtLevel(pTargetParent, pSrc->nTag);
    if (!pDst) pDst = InsertElement(pTargetParent, TRUE, pSrc->nTag, pSrc->nVR, bContainer, 0xFFFFFFFF);
    if (!pDst) {
      VK_FREE(ppChildren);
      nResult = DICOM_ERROR_MEMORY;
      break;
    }
    if (bDirectory && (bContainer || pSrc->nLength)) pDst->nRecordOffset = pSrc->nRecordOffset;
    if (bContainer) {
      if (ppChildren && !push(ppChildren, nChildren, pDst)) {
        VK_FREE(ppChildren);
        nResult = DICOM_ERROR_MEMORY;
      }
    } else if (pSrc->nLength) {
      nResult = CopyValue(pDst, pSrcDS, pSrc, &pBlock);
    }
  }
  for (size_t i = 0; i < nDepth; ++i) VK_FREE(pStack[i].ppSources);
  VK_FREE(pStack);
  VK_FREE(pBlock);

  RefreshKeys();
  const V_UINT16 nRefresh = RefreshCharacterSetAfterCopy();
  return nResult != DICOM_SUCCESS ? nResult : nRefresh;
}
