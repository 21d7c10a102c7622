// Intrusive n-ary tree. Every walk is a loop, never a recursion: element trees built
// from hostile files can be a million levels deep.
#define VK_SOURCE VK_SOURCE_NAME(Tree)
#include "Utils.hpp"

#include <VKDicom/VDicomTree.hpp>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Nodes of VDicomTree: the library's accounted allocator.
struct AccountedNodes {
  static void* Alloc(size_t nSize) { return VK_ALLOC(nSize); }
  static void Free(void* p) { VK_FREE(p); }
};

// Nodes of VDicomTreeEx: the runtime library, no accounting.
struct RuntimeNodes {
  static void* Alloc(size_t nSize) { return std::malloc(nSize); }
  static void Free(void* p) { std::free(p); }
};

// The slots that hold the first and last node of a run: the parent's child links,
// or the tree's own ends at top level.
pDICOMLINK& FirstSlot(VDicomTree& tree, pDICOMLINK pParent) {
  return pParent ? pParent->pChild : tree.pFirst;
}
pDICOMLINK& LastSlot(VDicomTree& tree, pDICOMLINK pParent) {
  return pParent ? pParent->pLastChild : tree.pLast;
}

// Links pNode into the run of pParent between pPrev and pNext (either may be null).
void LinkBetween(VDicomTree& tree, pDICOMLINK pParent, pDICOMLINK pPrev, pDICOMLINK pNext,
                 pDICOMLINK pNode) {
  pNode->pParent = pParent;
  pNode->pPrev = pPrev;
  pNode->pNext = pNext;
  if (pPrev)
    pPrev->pNext = pNode;
  else
    FirstSlot(tree, pParent) = pNode;
  if (pNext)
    pNext->pPrev = pNode;
  else
    LastSlot(tree, pParent) = pNode;
}

template <class Nodes>
pDICOMLINK InsertNode(VDicomTree& tree, pDICOMLINK pRef, V_UINT32 nSize, V_UINT32 nMode) {
  if (nMode > 5) return nullptr;
  // The class is exported: a caller may pass null where a reference is needed.
  if ((nMode == 4 || nMode == 5) && !pRef) return nullptr;

  // The links are written whatever size the caller asked for.
  const size_t nBytes = nSize < sizeof(DICOMLINK) ? sizeof(DICOMLINK) : size_t(nSize);
  void* pMem = nullptr;
  try {
    pMem = Nodes::Alloc(nBytes);
  } catch (const std::bad_alloc&) {
    pMem = nullptr;
  }
  if (!pMem) return nullptr;
  std::memset(pMem, 0, nBytes);
  auto* pNode = static_cast<pDICOMLINK>(pMem);

  switch (nMode) {
    case 0:  // first child of ref, or first top-level node
      LinkBetween(tree, pRef, nullptr, FirstSlot(tree, pRef), pNode);
      break;
    case 1:  // last child of ref, or last top-level node
      LinkBetween(tree, pRef, LastSlot(tree, pRef), nullptr, pNode);
      break;
    case 2: {  // first of ref's run
      pDICOMLINK pParent = pRef ? pRef->pParent : nullptr;
      LinkBetween(tree, pParent, nullptr, FirstSlot(tree, pParent), pNode);
      break;
    }
    case 3: {  // last of ref's run
      pDICOMLINK pParent = pRef ? pRef->pParent : nullptr;
      LinkBetween(tree, pParent, LastSlot(tree, pParent), nullptr, pNode);
      break;
    }
    case 4:  // right after ref
      LinkBetween(tree, pRef->pParent, pRef, pRef->pNext, pNode);
      break;
    default:  // 5: right before ref
      LinkBetween(tree, pRef->pParent, pRef->pPrev, pRef, pNode);
      break;
  }
  return pNode;
}

// Unlinks pNode from its run; its own links and children are left alone.
template <class Nodes>
void DeleteNode(VDicomTree& tree, pDICOMLINK pNode) {
  if (!pNode) return;
  pDICOMLINK pParent = pNode->pParent;
  if (pNode->pPrev)
    pNode->pPrev->pNext = pNode->pNext;
  else
    FirstSlot(tree, pParent) = pNode->pNext;
  if (pNode->pNext)
    pNode->pNext->pPrev = pNode->pPrev;
  else
    LastSlot(tree, pParent) = pNode->pPrev;
  Nodes::Free(pNode);
}

// The last node in tree order below and including pNode.
pDICOMLINK DeepestLast(pDICOMLINK pNode) {
  while (pNode && pNode->pLastChild) pNode = pNode->pLastChild;
  return pNode;
}

}  // namespace

VDicomTree::VDicomTree() : pFirst(nullptr), pLast(nullptr) {}

VDicomTree::~VDicomTree() = default;

pDICOMLINK VDicomTree::Insert(pDICOMLINK pRef, V_UINT32 nSize, V_UINT32 nMode) {
  return InsertNode<AccountedNodes>(*this, pRef, nSize, nMode);
}

void VDicomTree::Delete(pDICOMLINK pNode) { DeleteNode<AccountedNodes>(*this, pNode); }

pDICOMLINK VDicomTreeEx::Insert(pDICOMLINK pRef, V_UINT32 nSize, V_UINT32 nMode) {
  return InsertNode<RuntimeNodes>(*this, pRef, nSize, nMode);
}

void VDicomTreeEx::Delete(pDICOMLINK pNode) { DeleteNode<RuntimeNodes>(*this, pNode); }

pDICOMLINK VDicomTree::GetFirst(pDICOMLINK pRef, BOOL bLevel) const {
  if (bLevel && pRef && pRef->pParent) return pRef->pParent->pChild;
  return pFirst;
}

pDICOMLINK VDicomTree::GetLast(pDICOMLINK pRef, BOOL bLevel) const {
  if (bLevel) return pRef && pRef->pParent ? pRef->pParent->pLastChild : pLast;
  return DeepestLast(pLast);
}

pDICOMLINK VDicomTree::GetNext(pDICOMLINK pNode, BOOL bLevel) const {
  if (!pNode) return nullptr;
  if (bLevel) return pNode->pNext;
  if (pNode->pChild) return pNode->pChild;
  for (; pNode; pNode = pNode->pParent)
    if (pNode->pNext) return pNode->pNext;
  return nullptr;
}

pDICOMLINK VDicomTree::GetPrev(pDICOMLINK pNode, BOOL bLevel) const {
  if (!pNode) return nullptr;
  if (bLevel) return pNode->pPrev;
  if (!pNode->pPrev) return pNode->pParent;
  return DeepestLast(pNode->pPrev);
}

pDICOMLINK VDicomTree::GetChild(pDICOMLINK pNode) const { return pNode ? pNode->pChild : nullptr; }

pDICOMLINK VDicomTree::GetParent(pDICOMLINK pNode) const {
  return pNode ? pNode->pParent : nullptr;
}

pDICOMLINK VDicomTree::GetRoot(pDICOMLINK pNode) const {
  if (!pNode) return nullptr;
  while (pNode->pParent) pNode = pNode->pParent;
  return pNode;
}

V_UINT32 VDicomTree::GetLevel(pDICOMLINK pNode) const {
  V_UINT32 nLevel = 0;
  if (!pNode) return 0;
  for (pNode = pNode->pParent; pNode; pNode = pNode->pParent) ++nLevel;
  return nLevel;
}

V_UINT32 VDicomTree::GetCount(pDICOMLINK pRef, BOOL bLevel) const {
  V_UINT32 nCount = 0;
  for (pDICOMLINK p = GetFirst(pRef, bLevel); p; p = GetNext(p, bLevel)) ++nCount;
  return nCount;
}

pDICOMLINK VDicomTree::FindIndex(pDICOMLINK pRef, BOOL bLevel, V_UINT32 nIndex) const {
  pDICOMLINK p = GetFirst(pRef, bLevel);
  for (; p && nIndex; --nIndex) p = GetNext(p, bLevel);
  return p;
}

BOOL VDicomTree::Exists(pDICOMLINK pNode) const {
  if (!pNode) return FALSE;
  for (pDICOMLINK p = pFirst; p; p = GetNext(p, FALSE))
    if (p == pNode) return TRUE;
  return FALSE;
}

// Walks the tree in tree order and checks each node against the place the walk reached
// it from and against the nodes its links point to:
// - its pParent and pPrev are the parent and previous sibling the walk came through
//   (so the first of a run has no pPrev, and the run starts at the recorded first);
// - its pNext points back at it, or it has no pNext and is the recorded last of its run
//   (the parent's pLastChild, or pLast at top level);
// - pChild and pLastChild are both set or both null, and both point at nodes whose
//   pParent is this node.
// Only links already checked are followed, so no node is entered twice: a pNext or
// pChild that leads back into the walk fails the check of the node that holds it, and
// the walk ends there. Climbing uses parent links checked on the way down.
pDICOMLINK VDicomTree::Verify() const {
  if (!pFirst) return pLast;  // an empty tree has no last node either
  pDICOMLINK pNode = pFirst;
  pDICOMLINK pParent = nullptr;
  pDICOMLINK pPrev = nullptr;
  for (;;) {
    if (pNode->pParent != pParent || pNode->pPrev != pPrev) return pNode;
    if (pNode->pNext) {
      if (pNode->pNext->pPrev != pNode) return pNode;
    } else if ((pParent ? pParent->pLastChild : pLast) != pNode) {
      return pNode;
    }
    if (!pNode->pChild != !pNode->pLastChild) return pNode;
    if (pNode->pChild) {
      if (pNode->pChild->pParent != pNode || pNode->pLastChild->pParent != pNode) return pNode;
      pParent = pNode;
      pPrev = nullptr;
      pNode = pNode->pChild;
      continue;
    }
    while (pNode && !pNode->pNext) pNode = pNode->pParent;
    if (!pNode) return nullptr;
    pParent = pNode->pParent;
    pPrev = pNode;
    pNode = pNode->pNext;
  }
}
