// The process-wide data dictionary: for each tag its name, VR and value multiplicity,
// in table order. Repeating groups are rows with a mask. The C functions V_Dicom...Tag
// forward here.
//
// Readers (every method that does not change the table) may run on several threads at
// once; a writer (Insert, Delete, SetName, Reset, Default) must not overlap a reader.
#ifndef VDICOMTAG_HPP
#define VDICOMTAG_HPP

#include "VKDicom.h"

class VKDICOM_CLASS VDicomTag {
public:
  VDicomTag() = delete;

  static pDICOMTAG GetFirst();
  static pDICOMTAG GetLast();
  static pDICOMTAG GetNext(pDICOMTAG pTag);
  static pDICOMTAG GetPrev(pDICOMTAG pTag);
  static V_UINT32 GetCount();
  // TRUE when the pointer is a record of this table.
  static BOOL Exists(pDICOMTAG pTag);
  // The record at a 0-based position; null when the index is not less than the count.
  static pDICOMTAG FindIndex(V_UINT32 nIndex);
  // The first record, in table order, for which (nTag & nMask) == the record's nTag;
  // null if none. A row whose tag has bits outside its mask never matches.
  static pDICOMTAG Find(V_UINT32 nTag);
  // Appends a record, neither checked nor sorted: an earlier row that matches the same
  // tags keeps winning. Null when the name is null or memory runs out; the table is
  // then unchanged.
  static pDICOMTAG Insert(V_UINT32 nTag, V_UINT32 nMask, const V_WCHAR* pszName, V_UINT16 nVR,
                          V_UINT32 nMinVM, V_UINT32 nMaxVM, V_UINT32 nDivideVM);
  // Removes the record; returns the one that followed it, else the one before, else null.
  static pDICOMTAG Delete(pDICOMTAG pTag);
  // Replaces the name with a copy; FALSE (old name kept) for a null argument or no memory.
  static BOOL SetName(pDICOMTAG pTag, const V_WCHAR* pszName);
  // Deletes every record.
  static void Reset();
  // Replaces the table with the default rows. FALSE when memory runs out; the old
  // content then stays as it was.
  static BOOL Default();
};

#endif
