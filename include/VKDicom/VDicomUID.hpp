// The process-wide UID table: well-known UIDs with their names and kinds, in table
// order. The C functions V_Dicom...UID forward here.
#ifndef VDICOMUID_HPP
#define VDICOMUID_HPP

#include "VKDicom.h"

class VKDICOM_CLASS VDicomUID {
public:
  VDicomUID() = delete;

  static pDICOMUID GetFirst();
  static pDICOMUID GetLast();
  static pDICOMUID GetNext(pDICOMUID pUID);
  static pDICOMUID GetPrev(pDICOMUID pUID);
  static V_UINT32 GetCount();
  // TRUE when the pointer is a record of this table.
  static BOOL Exists(pDICOMUID pUID);
  // The record at a 0-based position; null when the index is not less than the count.
  static pDICOMUID FindIndex(V_UINT32 nIndex);
  // The first record, in table order, whose UID equals the argument exactly
  // (case-sensitive, no trimming); null for a null argument.
  static pDICOMUID Find(const V_WCHAR* pszUID);
  // Appends a record (no duplicate check: Find keeps returning an earlier one).
  // Null when a string is null or memory runs out; the table is then unchanged.
  static pDICOMUID Insert(const V_WCHAR* pszUID, const V_WCHAR* pszName, V_UINT32 nType);
  // Removes the record; returns the one that followed it, else the one before, else null.
  static pDICOMUID Delete(pDICOMUID pUID);
  // Replaces the name with a copy; FALSE (old name kept) for a null argument or no memory.
  static BOOL SetName(pDICOMUID pUID, const V_WCHAR* pszName);
  // Deletes every record.
  static void Reset();
  // Replaces the table with the default rows. FALSE when memory runs out; the old
  // content then stays as it was.
  static BOOL Default();
};

#endif
