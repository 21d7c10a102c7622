// The process-wide table of context groups and their coded concepts. Nothing is loaded
// at start-up: Load copies built-in groups into the table on demand. The C functions
// V_Dicom...ContextGroup and V_Dicom...CodedConcept forward here.
//
// Every string argument is copied and trimmed of white space at both ends; identifiers,
// designators and code values compare without regard to ASCII case (never the locale's).
// Null means "not given"; an optional string that is given but blank is refused.
// The table is not locked: one thread at a time.
#ifndef VDICOMCONTEXTGROUP_HPP
#define VDICOMCONTEXTGROUP_HPP

#include "VKDicom.h"

class VKDICOM_CLASS VDicomContextGroup {
public:
  VDicomContextGroup() = delete;

  // ---------------------------------------------------------------- groups
  static pDICOMCONTEXTGROUP GetFirst();
  static pDICOMCONTEXTGROUP GetLast();
  static pDICOMCONTEXTGROUP GetNext(pDICOMCONTEXTGROUP pGroup);
  static pDICOMCONTEXTGROUP GetPrev(pDICOMCONTEXTGROUP pGroup);
  static V_UINT32 GetCount();
  // The group at a 0-based position; null when the index is not less than the count.
  static pDICOMCONTEXTGROUP FindIndex(V_UINT32 nIndex);
  static BOOL Exists(pDICOMCONTEXTGROUP pGroup);
  // The first group whose identifier equals the argument; null when none or blank.
  static pDICOMCONTEXTGROUP Find(const V_WCHAR* pszContextIdentifier);
  // Appends a group. Null when pVersion is null, the identifier or name is blank, memory
  // runs out, or bit 0 of nFlags is set and a group with that identifier exists.
  static pDICOMCONTEXTGROUP Insert(const V_WCHAR* pszContextIdentifier, const V_WCHAR* pszName,
                                   V_UINT32 bExtensible, const VALUEDATETIME* pVersion, V_UINT32 nFlags);
  // Deletes the group and its concepts; returns the next group, else the previous, else null.
  static pDICOMCONTEXTGROUP Delete(pDICOMCONTEXTGROUP pGroup);
  // Deletes every group.
  static void Reset();
  // Loads a built-in group, with the concepts of the groups it includes, as a new group
  // that takes the row's identifier, title, flag and version. DICOM_SUCCESS at once when
  // a group already carries the identifier; DICOM_ERROR_PARAMETER for a blank identifier
  // or one without a built-in row; DICOM_ERROR_MEMORY when the load fails (the new group
  // is then gone). Null loads every built-in row that no group carries yet, in table
  // order; the first failure ends with DICOM_ERROR_MEMORY.
  static V_UINT16 Load(const V_WCHAR* pszContextIdentifier);
  // Replaces the group's concepts with its built-in content, keeping its own title, flag
  // and version. A group without a built-in row is left alone (TRUE). FALSE when memory
  // runs out; the group's concepts then stay as they were. Null does this for every group.
  static BOOL Default(pDICOMCONTEXTGROUP pGroup);
  // Does nothing.
  static void SetInitialized(BOOL bFlag);

  // ---------------------------------------------------------------- coded concepts
  static pDICOMCODEDCONCEPT GetFirstCodedConcept(pDICOMCONTEXTGROUP pGroup);
  static pDICOMCODEDCONCEPT GetLastCodedConcept(pDICOMCONTEXTGROUP pGroup);
  static pDICOMCODEDCONCEPT GetNextCodedConcept(pDICOMCODEDCONCEPT pConcept);
  static pDICOMCODEDCONCEPT GetPrevCodedConcept(pDICOMCODEDCONCEPT pConcept);
  static V_UINT32 GetCountCodedConcept(pDICOMCONTEXTGROUP pGroup);
  static pDICOMCODEDCONCEPT FindIndexCodedConcept(pDICOMCONTEXTGROUP pGroup, V_UINT32 nIndex);
  // TRUE when the concept belongs to a group of the table.
  static BOOL ExistsCodedConcept(pDICOMCODEDCONCEPT pConcept);
  // The group that holds the concept.
  static pDICOMCONTEXTGROUP GetContextGroup(pDICOMCODEDCONCEPT pConcept);
  // The first concept of the group with this designator and code value; the designator
  // "99SDM" is searched as "SNM3". Null when the group is null or an argument is blank.
  static pDICOMCODEDCONCEPT FindCodedConcept(pDICOMCONTEXTGROUP pGroup, const V_WCHAR* pszDesignator,
                                             const V_WCHAR* pszValue);
  // Appends a concept. Designator, value and meaning are required; version and creator
  // UID may be null but not blank; pLocalVersion may be null. With bit 0 of nFlags a
  // concept that FindCodedConcept already finds is refused (null).
  static pDICOMCODEDCONCEPT InsertCodedConcept(pDICOMCONTEXTGROUP pGroup, const V_WCHAR* pszDesignator,
                                               const V_WCHAR* pszVersion, const V_WCHAR* pszValue,
                                               const V_WCHAR* pszMeaning, const VALUEDATETIME* pLocalVersion,
                                               const V_WCHAR* pszCreatorUID, V_UINT32 nFlags);
  // Deletes it; returns the next concept, else the previous, else null.
  static pDICOMCODEDCONCEPT DeleteCodedConcept(pDICOMCODEDCONCEPT pConcept);
  // Replaces the meaning with a trimmed copy. FALSE (old meaning kept) for a null
  // concept, a null or blank meaning, or no memory.
  static BOOL SetCodeMeaning(pDICOMCODEDCONCEPT pConcept, const V_WCHAR* pszMeaning);
};

#endif
