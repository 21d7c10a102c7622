// The C functions of the context-group table: each forwards to one class member.
#include <VKDicom/VDicomContextGroup.hpp>

using CG = VDicomContextGroup;

// These definitions name no linkage, so they get C linkage only from a matching earlier
// declaration; changing a parameter list here alone would define a separate C++ overload.
pDICOMCONTEXTGROUP V_DicomGetFirstContextGroup(void) { return CG::GetFirst(); }
pDICOMCONTEXTGROUP V_DicomGetLastContextGroup(void) { return CG::GetLast(); }
// The position in a walk is the pointer the caller passes in; no cursor is kept here, so separate
// walks do not disturb each other's place at this layer.
pDICOMCONTEXTGROUP V_DicomGetNextContextGroup(pDICOMCONTEXTGROUP pGroup) { return CG::GetNext(pGroup); }
pDICOMCONTEXTGROUP V_DicomGetPrevContextGroup(pDICOMCONTEXTGROUP pGroup) { return CG::GetPrev(pGroup); }
V_UINT32 V_DicomGetCountContextGroup(void) { return CG::GetCount(); }
pDICOMCONTEXTGROUP V_DicomFindIndexContextGroup(V_UINT32 nIndex) { return CG::FindIndex(nIndex); }
BOOL V_DicomExistsContextGroup(pDICOMCONTEXTGROUP pGroup) { return CG::Exists(pGroup); }
// The text goes on as given: a null or unknown identifier is not filtered here, so its outcome is
// whatever the class member returns.
pDICOMCONTEXTGROUP V_DicomFindContextGroup(const V_WCHAR* pszContextIdentifier) {
  return CG::Find(pszContextIdentifier);
}
// bExtensible is a V_UINT32 rather than a BOOL and is not reduced to 0 or 1 on the way.
pDICOMCONTEXTGROUP V_DicomInsertContextGroup(const V_WCHAR* pszContextIdentifier, const V_WCHAR* pszName,
                                             V_UINT32 bExtensible, const VALUEDATETIME* pVersion, V_UINT32 nFlags) {
  return CG::Insert(pszContextIdentifier, pszName, bExtensible, pVersion, nFlags);
}
pDICOMCONTEXTGROUP V_DicomDeleteContextGroup(pDICOMCONTEXTGROUP pGroup) { return CG::Delete(pGroup); }
void V_DicomResetContextGroup(void) { CG::Reset(); }
V_UINT16 V_DicomLoadContextGroup(const V_WCHAR* pszContextIdentifier) { return CG::Load(pszContextIdentifier); }
BOOL V_DicomDefaultContextGroup(pDICOMCONTEXTGROUP pGroup) { return CG::Default(pGroup); }
void V_DicomSetInitializedContextGroup(BOOL bFlag) { CG::SetInitialized(bFlag); }

pDICOMCODEDCONCEPT V_DicomGetFirstCodedConcept(pDICOMCONTEXTGROUP pGroup) { return CG::GetFirstCodedConcept(pGroup); }
pDICOMCODEDCONCEPT V_DicomGetLastCodedConcept(pDICOMCONTEXTGROUP pGroup) { return CG::GetLastCodedConcept(pGroup); }
// Takes no group, so the class must get from the concept to its neighbour by itself.
pDICOMCODEDCONCEPT V_DicomGetNextCodedConcept(pDICOMCODEDCONCEPT pConcept) { return CG::GetNextCodedConcept(pConcept); }
pDICOMCODEDCONCEPT V_DicomGetPrevCodedConcept(pDICOMCODEDCONCEPT pConcept) { return CG::GetPrevCodedConcept(pConcept); }
V_UINT32 V_DicomGetCountCodedConcept(pDICOMCONTEXTGROUP pGroup) { return CG::GetCountCodedConcept(pGroup); }
pDICOMCODEDCONCEPT V_DicomFindIndexCodedConcept(pDICOMCONTEXTGROUP pGroup, V_UINT32 nIndex) {
  return CG::FindIndexCodedConcept(pGroup, nIndex);
}
BOOL V_DicomExistsCodedConcept(pDICOMCODEDCONCEPT pConcept) { return CG::ExistsCodedConcept(pConcept); }
// The lookup key is designator plus value. No scheme version can be given, so this call cannot ask
// for one of two concepts that differ only in version.
pDICOMCODEDCONCEPT V_DicomFindCodedConcept(pDICOMCONTEXTGROUP pGroup, const V_WCHAR* pszDesignator,
                                           const V_WCHAR* pszValue) {
  return CG::FindCodedConcept(pGroup, pszDesignator, pszValue);
}
// Four text arguments of the same type stand side by side, so swapping two still compiles; keep
// the order designator, version, value, meaning.
pDICOMCODEDCONCEPT V_DicomInsertCodedConcept(pDICOMCONTEXTGROUP pGroup, const V_WCHAR* pszDesignator,
                                             const V_WCHAR* pszVersion, const V_WCHAR* pszValue,
                                             const V_WCHAR* pszMeaning, const VALUEDATETIME* pLocalVersion,
                                             const V_WCHAR* pszCreatorUID, V_UINT32 nFlags) {
  return CG::InsertCodedConcept(pGroup, pszDesignator, pszVersion, pszValue, pszMeaning, pLocalVersion, pszCreatorUID,
                                nFlags);
}
pDICOMCODEDCONCEPT V_DicomDeleteCodedConcept(pDICOMCODEDCONCEPT pConcept) { return CG::DeleteCodedConcept(pConcept); }
pDICOMCONTEXTGROUP V_DicomGetCodedConceptGroup(pDICOMCODEDCONCEPT pConcept) { return CG::GetContextGroup(pConcept); }
// The only function here that edits a concept in place; designator, version and value are given at
// insertion.
BOOL V_DicomSetCodedConceptCodeMeaning(pDICOMCODEDCONCEPT pConcept, const V_WCHAR* pszMeaning) {
  return CG::SetCodeMeaning(pConcept, pszMeaning);
}
