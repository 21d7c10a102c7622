// The process-wide IOD table: classes, their modules, and the modules' attributes nested
// as their sequences are. The C functions V_Dicom...IOD forward here.
//
// Readers (every method that does not change the table) may run on several threads at
// once; a writer (Insert, Delete, SetName, SetDescription, Reset, Default) must not
// overlap a reader.
#ifndef VDICOMIOD_HPP
#define VDICOMIOD_HPP

#include "VKDicom.h"

class VKDICOM_CLASS VDicomIOD {
public:
  VDicomIOD() = delete;

  // bLevel TRUE: one run of siblings; FALSE: the whole table in pre-order.
  static pDICOMIOD GetFirst(pDICOMIOD pIOD, BOOL bLevel);
  static pDICOMIOD GetLast(pDICOMIOD pIOD, BOOL bLevel);
  static pDICOMIOD GetNext(pDICOMIOD pIOD, BOOL bLevel);
  static pDICOMIOD GetPrev(pDICOMIOD pIOD, BOOL bLevel);
  static pDICOMIOD GetChild(pDICOMIOD pIOD);
  static pDICOMIOD GetParent(pDICOMIOD pIOD);
  static pDICOMIOD GetRoot(pDICOMIOD pIOD);
  // TRUE when the node is in the table.
  static BOOL Exists(pDICOMIOD pIOD);
  // The first node with the code and node type, walking from GetFirst(pIOD, bLevel).
  static pDICOMIOD Find(pDICOMIOD pIOD, V_UINT32 nCode, V_UINT8 nType, BOOL bLevel);
  // The class node with that code (top-level class nodes only).
  static pDICOMIOD FindClass(V_UINT32 nClass);
  // The first module node with that code anywhere below the class, in pre-order.
  static pDICOMIOD FindModule(V_UINT32 nClass, V_UINT32 nModule);
  // The class's child reached after passing nIndex module children (0: the first child),
  // which need not be a module.
  static pDICOMIOD FindIndexModule(V_UINT32 nClass, V_UINT32 nIndex);
  static V_UINT32 GetCountModule(V_UINT32 nClass);
  // A class goes to the end of the top level; a module beside a class becomes the class's
  // last child; otherwise the last child of pNeighbor (bChild) or the last of its run.
  // Null when a string is null, memory runs out, or a non-class node has no neighbour.
  static pDICOMIOD Insert(pDICOMIOD pNeighbor, BOOL bChild, V_UINT32 nCode, const V_WCHAR* pszName,
                          V_UINT8 nType, V_UINT16 nUsage, const V_WCHAR* pszDescription);
  // Deletes the node with its subtree; returns its next sibling, else its previous
  // sibling, else its parent.
  static pDICOMIOD Delete(pDICOMIOD pIOD);
  // Replace the string with a copy; FALSE on a null argument or no memory.
  static BOOL SetName(pDICOMIOD pIOD, const V_WCHAR* pszName);
  static BOOL SetDescription(pDICOMIOD pIOD, const V_WCHAR* pszDescription);
  // Deletes every node.
  static void Reset();
  // Reset, then the default table. FALSE when memory ran out (what was loaded stays).
  static BOOL Default();
  // Kept for callers of the old interface: does nothing.
  static void SetInitialized(BOOL bFlag);
};

#endif
