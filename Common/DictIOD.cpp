// The process-wide IOD table and its C functions.
//
// Default names and descriptions point into the generated constant text; SetName and
// SetDescription replace them with owned copies, and only owned copies are freed. That
// keeps start-up to one allocation per node for a table of about 50,000 nodes.
//
// Two look-ups run per directory record and per module insert: the first module node of
// a code in pre-order, and the class node of a code. Both come from an index that any
// structural change drops and the next look-up rebuilds; it gives exactly what the plain
// walk gives. Membership (Exists, and the checks of Insert and Delete) uses a set that is
// built on first need and then kept up to date.
#include "DictIOD.hpp"

#include "DictTable.hpp"

#include <VKDicom/VDicomIOD.hpp>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vkd::dict {
namespace {

constexpr V_UINT8 kOwnName = 1;
constexpr V_UINT8 kOwnDescription = 2;

struct IODRec {
  DICOMIOD pub;  // first: a record pointer is a DICOMIOD pointer
  // Bits of kOwnName and kOwnDescription, telling which strings FreeStrings may free. LoadList
  // never sets it, so a new node has to come from the tree with it at zero.
  V_UINT8 nOwned;
};

pDICOMLINK Link(pDICOMIOD p) noexcept { return reinterpret_cast<pDICOMLINK>(p); }
pDICOMIOD AsIOD(pDICOMLINK p) noexcept { return reinterpret_cast<pDICOMIOD>(p); }
IODRec* Rec(pDICOMIOD p) noexcept { return reinterpret_cast<IODRec*>(p); }

struct IODTable {
  VDicomTreeEx tree;

  // First module node per code (pre-order) and class node per code (top level).
  std::atomic<bool> bIndexValid{false};
  std::mutex indexLock;
  std::unordered_map<V_UINT32, pDICOMIOD> firstModule;
  std::unordered_map<V_UINT32, pDICOMIOD> firstClass;

  // Every node, once built.
  bool bMembersValid = false;
  std::unordered_set<const void*> members;
};

constinit IODTable* g_pTable = nullptr;
// Guards the lazy builds of readers (the index and the member set).
constinit std::mutex g_buildLock;
// Start-up schedules the default table instead of building it: most processes never
// look at it, and its 54,000 nodes cost milliseconds to build and to free.
constinit std::atomic<bool> g_bDefaultPending{false};
constinit std::mutex g_pendingLock;

// Creates an empty table on first need and never loads the default, so callers that want a
// scheduled default go through LiveTable first. Takes no lock itself; LiveTable calls it under
// g_pendingLock.
IODTable* TheTable() noexcept {
  if (!g_pTable) {
    void* p = Alloc(sizeof(IODTable));
    if (!p) return nullptr;
    g_pTable = new (p) IODTable;
  }
  return g_pTable;
}

// Frees just the copies flagged in nOwned; the other pointers lead into constant text, where free
// would be undefined. Clearing the flags makes a second call harmless.
void FreeStrings(pDICOMIOD p) noexcept {
  IODRec* r = Rec(p);
  if (r->nOwned & kOwnName) std::free(p->pszName);
  if (r->nOwned & kOwnDescription) std::free(p->pszDescription);
  p->pszName = nullptr;
  p->pszDescription = nullptr;
  r->nOwned = 0;
}

void DropIndex(IODTable* t) noexcept { t->bIndexValid.store(false, std::memory_order_release); }

// Checks the flag twice: the acquire load lets readers of a finished index skip the lock, and the
// second check stops a thread that waited from building again. emplace keeps the entry already
// there, so with duplicate codes the first node in walk order wins, as in the plain walks.
bool BuildIndex(IODTable* t) noexcept {
  if (t->bIndexValid.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(t->indexLock);
  if (t->bIndexValid.load(std::memory_order_relaxed)) return true;
  try {
    t->firstModule.clear();
    t->firstClass.clear();
    for (pDICOMLINK l = t->tree.pFirst; l; l = l->pNext) {
      pDICOMIOD p = AsIOD(l);
      if (p->nType == DICOM_IOD_TYPE_CLASS) t->firstClass.emplace(p->nCode, p);
    }
    for (pDICOMLINK l = t->tree.pFirst; l; l = t->tree.GetNext(l, FALSE)) {
      pDICOMIOD p = AsIOD(l);
      if (p->nType == DICOM_IOD_TYPE_MODULE) t->firstModule.emplace(p->nCode, p);
    }
  } catch (const std::bad_alloc&) {
    t->firstModule.clear();
    t->firstClass.clear();
    return false;  // callers walk instead
  }
  // Set last, with release order, so a thread that sees true also sees the filled maps.
  t->bIndexValid.store(true, std::memory_order_release);
  return true;
}

bool BuildMembers(IODTable* t) noexcept {
  std::lock_guard<std::mutex> lock(g_buildLock);
  if (t->bMembersValid) return true;
  try {
    t->members.clear();
    for (pDICOMLINK l = t->tree.pFirst; l; l = t->tree.GetNext(l, FALSE)) t->members.insert(l);
  } catch (const std::bad_alloc&) {
    t->members.clear();
    return false;
  }
  t->bMembersValid = true;
  return true;
}

void MemberAdd(IODTable* t, pDICOMIOD p) noexcept {
  if (!t->bMembersValid) return;
  try {
    t->members.insert(p);
  } catch (const std::bad_alloc&) {
    // A set lacking one node would deny that the node exists, so it is given up whole; the next
    // Contains builds it afresh.
    t->bMembersValid = false;
    t->members.clear();
  }
}

// The set look-up compares addresses without reading through p, so it can also answer for a
// pointer whose node is already deleted.
bool Contains(IODTable* t, pDICOMIOD p) noexcept {
  if (!p || !t) return false;
  if (BuildMembers(t)) return t->members.count(p) != 0;
  return t->tree.Exists(Link(p));
}

pDICOMIOD NewNode(IODTable* t, pDICOMLINK pRef, V_UINT32 nMode) noexcept {
  pDICOMLINK l = t->tree.Insert(pRef, sizeof(IODRec), nMode);
  return l ? AsIOD(l) : nullptr;
}

// Frees the node's subtree and the node, without recursion.
void DeleteSubtree(IODTable* t, pDICOMIOD pTop) noexcept {
  // Goes down to a leaf, deletes it and resumes at its parent, which relies on the tree unlinking
  // a deleted node from pChild. For a top T with children A and B the order is A, back to T, B,
  // back to T, then T itself, now childless. The index is left alone, so a caller that keeps the
  // table must run DropIndex.
  pDICOMIOD p = pTop;
  for (;;) {
    while (p->pChild) p = p->pChild;
    pDICOMIOD pParent = p->pParent;
    const bool bTop = p == pTop;
    if (t->bMembersValid) t->members.erase(p);
    FreeStrings(p);
    t->tree.Delete(Link(p));
    if (bTop) return;
    p = pParent;
  }
}

pDICOMIOD FindClassWalk(IODTable* t, V_UINT32 nClass) noexcept {
  if (!t) return nullptr;
  for (pDICOMLINK l = t->tree.pFirst; l; l = l->pNext) {
    pDICOMIOD p = AsIOD(l);
    if (p->nType == DICOM_IOD_TYPE_CLASS && p->nCode == nClass) return p;
  }
  return nullptr;
}

pDICOMIOD FindModuleWalk(IODTable* t, V_UINT32 nModule) noexcept {
  if (!t) return nullptr;
  for (pDICOMLINK l = t->tree.pFirst; l; l = t->tree.GetNext(l, FALSE)) {
    pDICOMIOD p = AsIOD(l);
    if (p->nType == DICOM_IOD_TYPE_MODULE && p->nCode == nModule) return p;
  }
  return nullptr;
}

// ------------------------------------------------------------------ loading

V_WCHAR* Text(V_UINT32 nOffset) noexcept { return const_cast<V_WCHAR*>(kDefaultIODText + nOffset); }

pDICOMIOD SameChild(pDICOMIOD pParent, const IODRow& row) noexcept {
  for (pDICOMIOD c = pParent->pChild; c; c = c->pNext)
    if (c->nCode == row.nCode && c->nType == row.nType) return c;
  return nullptr;
}

size_t ListLength(const IODRow* pRows) noexcept {
  size_t n = 0;
  while (pRows[n].nType != kIODEnd) ++n;
  return n;
}

struct CodeType {
  // The key holds the node type in the upper 32 bits and the code in the lower, so type 2 with
  // code 5 gives 0x200000005 and equal codes of different types stay apart.
  size_t operator()(V_UINT64 k) const noexcept { return HashInt(k); }
};

// Loads a list below pParent (the top level when null): a child with the same code and
// node type is reused, otherwise the row becomes the last child.
bool LoadList(IODTable* t, pDICOMIOD pParent, const IODRow* pRows) noexcept {
  const size_t n = ListLength(pRows);
  // Long lists look their reuse candidates up in a map; short ones scan the children.
  std::unordered_map<V_UINT64, pDICOMIOD, CodeType> seen;
  // With 16 rows or fewer each row scans the children; from 17 on the map is used. At the top
  // level there is no reuse at all: a null pParent makes a new node for each row.
  const bool bMap = pParent && n > 16;
  try {
    if (bMap)
      for (pDICOMIOD c = pParent->pChild; c; c = c->pNext)
        seen.emplace((V_UINT64(c->nType) << 32) | c->nCode, c);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const IODRow& row = pRows[i];
    pDICOMIOD p = nullptr;
    if (pParent) {
      if (!bMap) {
        p = SameChild(pParent, row);
      } else if (auto it = seen.find((V_UINT64(row.nType) << 32) | row.nCode); it != seen.end()) {
        p = it->second;
      }
    }
    // A reused node keeps the usage, name and description it got first; only the row's children
    // are added to it. So below a parent, two rows of equal code and type end as one node with
    // their child lists merged.
    if (!p) {
      p = NewNode(t, Link(pParent), 1);
      if (!p) return false;
      p->nCode = row.nCode;
      p->nType = row.nType;
      p->nUsage = row.nUsage;
      p->pszName = Text(row.nName);
      p->pszDescription = Text(row.nDescription);
      MemberAdd(t, p);
      if (bMap) {
        try {
          // Lets later rows of this same list find the new node too, not just the children present
          // at the start.
          seen.emplace((V_UINT64(row.nType) << 32) | row.nCode, p);
        } catch (const std::bad_alloc&) {
          return false;
        }
      }
    }
    if (row.pChildren && !LoadList(t, p, row.pChildren)) return false;
  }
  return true;
}

// The table, built first when start-up scheduled the default one.
IODTable* LiveTable() noexcept {
  // Once nothing is pending this costs one atomic load. The loading code gets the table as a
  // parameter, since a call back into LiveTable from there would lock g_pendingLock twice.
  if (g_bDefaultPending.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(g_pendingLock);
    if (g_bDefaultPending.load(std::memory_order_relaxed)) {
      if (IODTable* t = TheTable()) {
        LoadList(t, nullptr, kDefaultIODRows);
        DropIndex(t);
      }
      // Cleared only after loading, so other threads keep waiting at the lock instead of using a
      // half-filled table. It is cleared also when no table could be allocated, and the load is
      // then not tried again.
      g_bDefaultPending.store(false, std::memory_order_release);
    }
  }
  return g_pTable;
}

}  // namespace

// Reset comes first because it clears the pending flag; the other way round the schedule would be
// cancelled at once.
void ScheduleDefaultIOD() noexcept {
  VDicomIOD::Reset();
  g_bDefaultPending.store(true, std::memory_order_release);
}

pDICOMIOD FindFirstModuleIOD(V_UINT32 nModule) noexcept {
  IODTable* t = LiveTable();
  if (!t) return nullptr;
  if (!BuildIndex(t)) return FindModuleWalk(t, nModule);
  auto it = t->firstModule.find(nModule);
  return it == t->firstModule.end() ? nullptr : it->second;
}

pDICOMIOD FindFirstModuleIODWalk(V_UINT32 nModule) noexcept { return FindModuleWalk(LiveTable(), nModule); }
pDICOMIOD FindClassIODWalk(V_UINT32 nClass) noexcept { return FindClassWalk(LiveTable(), nClass); }

// Climbs to the root above the node and tests that alone, so neither table nor index is touched. A
// class node counts as under itself.
bool UnderClassIOD(pDICOMIOD pIOD, V_UINT32 nClass) noexcept {
  if (!pIOD) return false;
  while (pIOD->pParent) pIOD = pIOD->pParent;
  return pIOD->nType == DICOM_IOD_TYPE_CLASS && pIOD->nCode == nClass;
}

}  // namespace vkd::dict

using vkd::dict::g_pTable;
using vkd::dict::LiveTable;
using vkd::dict::IODTable;
using vkd::dict::Link;
using vkd::dict::AsIOD;

// Going through LiveTable makes even a navigation call build a scheduled default; without any
// table the result is null. The same holds for GetLast, GetNext and GetPrev.
pDICOMIOD VDicomIOD::GetFirst(pDICOMIOD pIOD, BOOL bLevel) {
  return LiveTable() ? AsIOD(LiveTable()->tree.GetFirst(Link(pIOD), bLevel)) : nullptr;
}
pDICOMIOD VDicomIOD::GetLast(pDICOMIOD pIOD, BOOL bLevel) {
  return LiveTable() ? AsIOD(LiveTable()->tree.GetLast(Link(pIOD), bLevel)) : nullptr;
}
pDICOMIOD VDicomIOD::GetNext(pDICOMIOD pIOD, BOOL bLevel) {
  return LiveTable() ? AsIOD(LiveTable()->tree.GetNext(Link(pIOD), bLevel)) : nullptr;
}
pDICOMIOD VDicomIOD::GetPrev(pDICOMIOD pIOD, BOOL bLevel) {
  return LiveTable() ? AsIOD(LiveTable()->tree.GetPrev(Link(pIOD), bLevel)) : nullptr;
}
pDICOMIOD VDicomIOD::GetChild(pDICOMIOD pIOD) { return pIOD ? pIOD->pChild : nullptr; }
pDICOMIOD VDicomIOD::GetParent(pDICOMIOD pIOD) { return pIOD ? pIOD->pParent : nullptr; }
pDICOMIOD VDicomIOD::GetRoot(pDICOMIOD pIOD) {
  if (!pIOD) return nullptr;
  while (pIOD->pParent) pIOD = pIOD->pParent;
  return pIOD;
}

BOOL VDicomIOD::Exists(pDICOMIOD pIOD) { return vkd::dict::Contains(LiveTable(), pIOD) ? TRUE : FALSE; }

pDICOMIOD VDicomIOD::Find(pDICOMIOD pIOD, V_UINT32 nCode, V_UINT8 nType, BOOL bLevel) {
  IODTable* t = LiveTable();
  if (!t) return nullptr;
  // Over the whole table the walk's first module node is the index's; class nodes only
  // ever stand at the top level, where FindClass looks.
  if (!bLevel && nType == DICOM_IOD_TYPE_MODULE) return vkd::dict::FindFirstModuleIOD(nCode);
  if (!bLevel && nType == DICOM_IOD_TYPE_CLASS) return FindClass(nCode);
  for (pDICOMIOD p = GetFirst(pIOD, bLevel); p; p = GetNext(p, bLevel))
    if (p->nCode == nCode && p->nType == nType) return p;
  return nullptr;
}

pDICOMIOD VDicomIOD::FindClass(V_UINT32 nClass) {
  IODTable* t = LiveTable();
  if (!t) return nullptr;
  if (!vkd::dict::BuildIndex(t)) return vkd::dict::FindClassWalk(t, nClass);
  auto it = t->firstClass.find(nClass);
  return it == t->firstClass.end() ? nullptr : it->second;
}

pDICOMIOD VDicomIOD::FindModule(V_UINT32 nClass, V_UINT32 nModule) {
  pDICOMIOD pClass = FindClass(nClass);
  if (!pClass) return nullptr;
  // Pre-order within the class's subtree.
  for (pDICOMIOD p = pClass->pChild; p;) {
    if (p->nType == DICOM_IOD_TYPE_MODULE && p->nCode == nModule) return p;
    // Children come first; a leaf climbs to the nearest ancestor with a next sibling. With class C
    // holding A (child A1) and B, the visit runs A, A1, B; from B the climb reaches C and ends,
    // which keeps the search out of the following class.
    if (p->pChild) {
      p = p->pChild;
      continue;
    }
    while (p && p != pClass && !p->pNext) p = p->pParent;
    if (!p || p == pClass) break;
    p = p->pNext;
  }
  return nullptr;
}

pDICOMIOD VDicomIOD::FindIndexModule(V_UINT32 nClass, V_UINT32 nIndex) {
  pDICOMIOD pClass = FindClass(nClass);
  if (!pClass) return nullptr;
  for (pDICOMIOD p = pClass->pChild; p; p = p->pNext) {
    if (nIndex == 0) return p;
    if (p->nType == DICOM_IOD_TYPE_MODULE) --nIndex;
  }
  return nullptr;
}

// Counts direct children only, while FindModule also looks deeper. An unknown class gives 0, just
// like a class without modules.
V_UINT32 VDicomIOD::GetCountModule(V_UINT32 nClass) {
  pDICOMIOD pClass = FindClass(nClass);
  V_UINT32 n = 0;
  if (pClass)
    for (pDICOMIOD p = pClass->pChild; p; p = p->pNext)
      if (p->nType == DICOM_IOD_TYPE_MODULE) ++n;
  return n;
}

pDICOMIOD VDicomIOD::Insert(pDICOMIOD pNeighbor, BOOL bChild, V_UINT32 nCode, const V_WCHAR* pszName, V_UINT8 nType,
                            V_UINT16 nUsage, const V_WCHAR* pszDescription) {
  if (!pszName || !pszDescription) return nullptr;
  const bool bClass = nType == DICOM_IOD_TYPE_CLASS;
  if (!bClass && !pNeighbor) return nullptr;
  LiveTable();  // a scheduled default first
  IODTable* t = vkd::dict::TheTable();
  if (!t) return nullptr;
  if (!bClass && !vkd::dict::Contains(t, pNeighbor)) return nullptr;
  // Both copies are made before the node, so running out of memory here leaves the tree unchanged.
  V_WCHAR* pName = vkd::dict::Dup(pszName);
  V_WCHAR* pDesc = pName ? vkd::dict::Dup(pszDescription) : nullptr;
  if (!pDesc) {
    std::free(pName);
    return nullptr;
  }
  pDICOMIOD p;
  // Mode 1 appends a last child, or a last top-level node when the reference is null, so a class
  // ignores pNeighbor. A module whose neighbour is a class goes below that class even with bChild
  // false; the remaining cases use mode 3.
  if (bClass)
    p = vkd::dict::NewNode(t, nullptr, 1);
  else if ((nType == DICOM_IOD_TYPE_MODULE && pNeighbor->nType == DICOM_IOD_TYPE_CLASS) || bChild)
    p = vkd::dict::NewNode(t, Link(pNeighbor), 1);
  else
    p = vkd::dict::NewNode(t, Link(pNeighbor), 3);
  if (!p) {
    std::free(pName);
    std::free(pDesc);
    return nullptr;
  }
  p->nCode = nCode;
  p->nType = nType;
  p->nUsage = nUsage;
  p->pszName = pName;
  p->pszDescription = pDesc;
  vkd::dict::Rec(p)->nOwned = vkd::dict::kOwnName | vkd::dict::kOwnDescription;
  vkd::dict::MemberAdd(t, p);
  // The new node may now precede the one the index names for its code, so the maps have to be
  // rebuilt.
  vkd::dict::DropIndex(t);
  return p;
}

pDICOMIOD VDicomIOD::Delete(pDICOMIOD pIOD) {
  IODTable* t = LiveTable();
  if (!pIOD || !vkd::dict::Contains(t, pIOD)) return nullptr;
  // Picked before the delete, while the links can still be read; siblings and parent lie outside
  // the subtree and survive it. Deleting the only top-level node gives null.
  pDICOMIOD pResult = pIOD->pNext ? pIOD->pNext : pIOD->pPrev ? pIOD->pPrev : pIOD->pParent;
  vkd::dict::DeleteSubtree(t, pIOD);
  vkd::dict::DropIndex(t);
  return pResult;
}

// Names take no part in the index or the member set, so neither is dropped. pIOD is not looked up
// in the table; it must be a live node.
BOOL VDicomIOD::SetName(pDICOMIOD pIOD, const V_WCHAR* pszName) {
  if (!pIOD || !pszName) return FALSE;
  V_WCHAR* p = vkd::dict::Dup(pszName);  // first: pszName may be the current name
  if (!p) return FALSE;
  auto* r = vkd::dict::Rec(pIOD);
  if (r->nOwned & vkd::dict::kOwnName) std::free(pIOD->pszName);
  pIOD->pszName = p;
  r->nOwned |= vkd::dict::kOwnName;
  return TRUE;
}

BOOL VDicomIOD::SetDescription(pDICOMIOD pIOD, const V_WCHAR* pszDescription) {
  if (!pIOD || !pszDescription) return FALSE;
  V_WCHAR* p = vkd::dict::Dup(pszDescription);
  if (!p) return FALSE;
  auto* r = vkd::dict::Rec(pIOD);
  if (r->nOwned & vkd::dict::kOwnDescription) std::free(pIOD->pszDescription);
  pIOD->pszDescription = p;
  r->nOwned |= vkd::dict::kOwnDescription;
  return TRUE;
}

// Reads g_pTable directly, as LiveTable would first build a scheduled default just to free it.
// Node pointers held by callers are dead afterwards. LiveTable then gives null until Insert,
// Default or a new schedule makes a table again.
void VDicomIOD::Reset() {
  vkd::dict::g_bDefaultPending.store(false, std::memory_order_release);
  IODTable* t = g_pTable;
  if (!t) return;
  while (t->tree.pFirst) vkd::dict::DeleteSubtree(t, AsIOD(t->tree.pFirst));
  // The table sits in memory from Alloc by placement new, so it is destroyed by hand and then
  // freed. The nodes went first, since DeleteSubtree is what frees their owned strings.
  t->~IODTable();
  std::free(t);
  g_pTable = nullptr;
}

// Builds at once rather than on first use. When memory runs out during loading the result is FALSE
// and the partly filled table stays in place.
BOOL VDicomIOD::Default() {
  Reset();
  IODTable* t = vkd::dict::TheTable();
  if (!t) return FALSE;
  const bool bOk = vkd::dict::LoadList(t, nullptr, vkd::dict::kDefaultIODRows);
  vkd::dict::DropIndex(t);
  return bOk ? TRUE : FALSE;
}

// Ignores the flag; whether a table exists or is due rests on g_pTable and g_bDefaultPending
// alone.
void VDicomIOD::SetInitialized(BOOL) {}

// ------------------------------------------------------------------ C interface

pDICOMIOD V_DicomGetFirstIOD(pDICOMIOD pIOD, BOOL bLevel) { return VDicomIOD::GetFirst(pIOD, bLevel); }
pDICOMIOD V_DicomGetLastIOD(pDICOMIOD pIOD, BOOL bLevel) { return VDicomIOD::GetLast(pIOD, bLevel); }
pDICOMIOD V_DicomGetNextIOD(pDICOMIOD pIOD, BOOL bLevel) { return VDicomIOD::GetNext(pIOD, bLevel); }
pDICOMIOD V_DicomGetPrevIOD(pDICOMIOD pIOD, BOOL bLevel) { return VDicomIOD::GetPrev(pIOD, bLevel); }
pDICOMIOD V_DicomGetChildIOD(pDICOMIOD pIOD) { return VDicomIOD::GetChild(pIOD); }
pDICOMIOD V_DicomGetParentIOD(pDICOMIOD pIOD) { return VDicomIOD::GetParent(pIOD); }
pDICOMIOD V_DicomGetRootIOD(pDICOMIOD pIOD) { return VDicomIOD::GetRoot(pIOD); }
BOOL V_DicomExistsIOD(pDICOMIOD pIOD) { return VDicomIOD::Exists(pIOD); }
pDICOMIOD V_DicomFindIOD(pDICOMIOD pIOD, V_UINT32 nCode, V_UINT8 nType, BOOL bLevel) {
  return VDicomIOD::Find(pIOD, nCode, nType, bLevel);
}
pDICOMIOD V_DicomFindClassIOD(V_UINT32 nClass) { return VDicomIOD::FindClass(nClass); }
pDICOMIOD V_DicomFindModuleIOD(V_UINT32 nClass, V_UINT32 nModule) { return VDicomIOD::FindModule(nClass, nModule); }
pDICOMIOD V_DicomFindIndexModuleIOD(V_UINT32 nClass, V_UINT32 nIndex) {
  return VDicomIOD::FindIndexModule(nClass, nIndex);
}
V_UINT32 V_DicomGetCountModuleIOD(V_UINT32 nClass) { return VDicomIOD::GetCountModule(nClass); }
pDICOMIOD V_DicomInsertIOD(pDICOMIOD pNeighbor, BOOL bChild, V_UINT32 nCode, const V_WCHAR* pszName, V_UINT8 nType,
                           V_UINT16 nUsage, const V_WCHAR* pszDescription) {
  return VDicomIOD::Insert(pNeighbor, bChild, nCode, pszName, nType, nUsage, pszDescription);
}
pDICOMIOD V_DicomDeleteIOD(pDICOMIOD pIOD) { return VDicomIOD::Delete(pIOD); }
BOOL V_DicomSetNameIOD(pDICOMIOD pIOD, const V_WCHAR* pszName) { return VDicomIOD::SetName(pIOD, pszName); }
BOOL V_DicomSetDescriptionIOD(pDICOMIOD pIOD, const V_WCHAR* pszDescription) {
  return VDicomIOD::SetDescription(pIOD, pszDescription);
}
void V_DicomResetIOD(void) { VDicomIOD::Reset(); }
BOOL V_DicomDefaultIOD(void) { return VDicomIOD::Default(); }
void V_DicomSetInitializedIOD(BOOL bFlag) { VDicomIOD::SetInitialized(bFlag); }
