// Intrusive n-ary tree over DICOMLINK nodes. VDicomTree allocates its nodes through
// the library's accounted allocator, VDicomTreeEx through malloc; navigation is shared.
#ifndef VDICOMTREE_HPP
#define VDICOMTREE_HPP

#include "VKDicom.h"

class VKDICOM_CLASS VDicomTree {
public:
  pDICOMLINK pFirst;
  pDICOMLINK pLast;

  VDicomTree();
  virtual ~VDicomTree();  // does nothing: the owner deletes the nodes first
  VDicomTree(const VDicomTree&) = default;
  VDicomTree& operator=(const VDicomTree&) = default;  // shares the nodes

  // Modes: 0 first child, 1 last child, 2 first sibling, 3 last sibling,
  // 4 next sibling, 5 previous sibling. Null for a mode above 5, for modes 4 and 5
  // without a reference, and when memory runs out.
  virtual pDICOMLINK Insert(pDICOMLINK pRef, V_UINT32 nSize, V_UINT32 nMode);
  // Unlinks and releases the node; its children are the caller's to delete first.
  virtual void Delete(pDICOMLINK pNode);

  pDICOMLINK GetFirst(pDICOMLINK pRef, BOOL bLevel) const;
  pDICOMLINK GetLast(pDICOMLINK pRef, BOOL bLevel) const;
  pDICOMLINK GetNext(pDICOMLINK pNode, BOOL bLevel) const;
  pDICOMLINK GetPrev(pDICOMLINK pNode, BOOL bLevel) const;
  pDICOMLINK GetChild(pDICOMLINK pNode) const;
  pDICOMLINK GetParent(pDICOMLINK pNode) const;
  pDICOMLINK GetRoot(pDICOMLINK pNode) const;
  V_UINT32 GetLevel(pDICOMLINK pNode) const;
  V_UINT32 GetCount(pDICOMLINK pRef, BOOL bLevel) const;
  pDICOMLINK FindIndex(pDICOMLINK pRef, BOOL bLevel, V_UINT32 nIndex) const;
  BOOL Exists(pDICOMLINK pNode) const;
  // The first node, in tree order, that breaks an invariant; null when all hold.
  pDICOMLINK Verify() const;
};

class VKDICOM_CLASS VDicomTreeEx : public VDicomTree {
public:
  pDICOMLINK Insert(pDICOMLINK pRef, V_UINT32 nSize, V_UINT32 nMode) override;
  void Delete(pDICOMLINK pNode) override;
};

#endif
