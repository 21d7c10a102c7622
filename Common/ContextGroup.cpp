// The process-wide context-group table: groups are the top level of one VDicomTreeEx,
// their coded concepts its children. Records and strings come from malloc (through the
// dictionaries' allocator, so tests can fail any one allocation).
#include "ContextGroup.hpp"

#include "DictTable.hpp"
#include "Utils.hpp"

#include <VKDicom/VDicomTree.hpp>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace vkd::cg {
namespace {

using Text = std::u16string_view;

// Load(NULL) marks the rows that groups already carry in an array of this size.
constexpr size_t kMaxGroupRows = 512;
constexpr V_WCHAR kSNM3[] = u"SNM3";

// ------------------------------------------------------------------ text

// The argument without white space at both ends; empty for null.
Text Trimmed(const V_WCHAR* psz) noexcept {
  if (!psz) return {};
  size_t b = 0;
  while (psz[b] && IsWhiteSpace(psz[b])) ++b;
  size_t e = b;
  for (size_t i = b; psz[i]; ++i)
    if (!IsWhiteSpace(psz[i])) e = i + 1;
  return Text(psz + b, e - b);
}

constexpr V_WCHAR Fold(V_WCHAR c) noexcept { return c >= u'a' && c <= u'z' ? V_WCHAR(c - 0x20) : c; }

// TRUE when the zero-terminated text equals the key without regard to ASCII case. The
// key is already folded.
inline bool EqualsFolded(const V_WCHAR* psz, Text folded) noexcept {
  if (!psz) return false;
  for (size_t i = 0; i < folded.size(); ++i)
    if (Fold(psz[i]) != folded[i]) return false;  // a shorter psz differs at its terminator
  return psz[folded.size()] == 0;
}

// A folded copy of a short key; longer keys are compared through the slow path.
struct FoldedKey {
  static constexpr size_t kCapacity = 64;
  V_WCHAR buf[kCapacity];
  Text text;
  bool bShort = false;

  explicit FoldedKey(Text t) noexcept {
    if (t.size() > kCapacity) return;
    for (size_t i = 0; i < t.size(); ++i) buf[i] = Fold(t[i]);
    text = Text(buf, t.size());
    bShort = true;
  }
};

inline bool EqualsNoCase(const V_WCHAR* psz, Text key) noexcept {
  if (!psz) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (Fold(psz[i]) != Fold(key[i])) return false;
  return psz[key.size()] == 0;
}

inline bool Matches(const V_WCHAR* psz, const FoldedKey& k, Text raw) noexcept {
  return k.bShort ? EqualsFolded(psz, k.text) : EqualsNoCase(psz, raw);
}

// A malloc'ed copy of the text; null when memory runs out.
V_WCHAR* Copy(Text t) noexcept {
  auto* p = static_cast<V_WCHAR*>(dict::Alloc((t.size() + 1) * sizeof(V_WCHAR)));
  if (!p) return nullptr;
  if (!t.empty()) std::memcpy(p, t.data(), t.size() * sizeof(V_WCHAR));
  p[t.size()] = 0;
  return p;
}

pVALUEDATETIME CopyVersion(const VALUEDATETIME& v) noexcept {
  auto* p = static_cast<pVALUEDATETIME>(dict::Alloc(sizeof(VALUEDATETIME)));
  if (p) *p = v;
  return p;
}

// ------------------------------------------------------------------ the tree

// Allocated on first use and released by Reset: a plain pointer, so that nothing here
// has a static destructor that could run before the detach hook empties the table.
constinit VDicomTreeEx* g_pTree = nullptr;

VDicomTreeEx* Tree() noexcept {
  if (g_pTree) return g_pTree;
  void* p = dict::Alloc(sizeof(VDicomTreeEx));
  if (!p) return nullptr;
  g_pTree = new (p) VDicomTreeEx;
  return g_pTree;
}

pDICOMLINK Link(void* p) noexcept { return static_cast<pDICOMLINK>(p); }

void FreeConceptFields(DICOMCODEDCONCEPT& c) noexcept {
  std::free(c.pszCodingSchemeDesignator);
  std::free(c.pszCodingSchemeVersion);
  std::free(c.pszCodeValue);
  std::free(c.pszCodeMeaning);
  std::free(c.pContextGroupLocalVersion);
  std::free(c.pszContextGroupExtensionCreatorUID);
}

void FreeGroupFields(DICOMCONTEXTGROUP& g) noexcept {
  std::free(g.pszContextIdentifier);
  std::free(g.pszName);
  std::free(g.pVersion);
}

pDICOMCODEDCONCEPT RemoveConcept(pDICOMCODEDCONCEPT c) noexcept {
  pDICOMCODEDCONCEPT pResult = c->pNext ? c->pNext : c->pPrev;
  FreeConceptFields(*c);
  g_pTree->Delete(Link(c));
  return pResult;
}

// The concept's fields, already trimmed and checked. Null when memory runs out; the
// group is then unchanged.
struct ConceptFields {
  Text designator;
  const V_WCHAR* pszVersion;  // null: absent
  Text version;
  Text value;
  Text meaning;
  const VALUEDATETIME* pLocalVersion;
  const V_WCHAR* pszCreatorUID;  // null: absent
  Text creatorUID;
};

pDICOMCODEDCONCEPT AppendConcept(pDICOMCONTEXTGROUP g, const ConceptFields& f) noexcept {
  if (dict::AllocationRefused()) return nullptr;
  auto* c = reinterpret_cast<pDICOMCODEDCONCEPT>(g_pTree->Insert(Link(g), sizeof(DICOMCODEDCONCEPT), 1));
  if (!c) return nullptr;
  bool bOk = (c->pszCodingSchemeDesignator = Copy(f.designator)) && (c->pszCodeValue = Copy(f.value)) &&
             (c->pszCodeMeaning = Copy(f.meaning));
  if (bOk && f.pszVersion) bOk = (c->pszCodingSchemeVersion = Copy(f.version)) != nullptr;
  if (bOk && f.pLocalVersion) bOk = (c->pContextGroupLocalVersion = CopyVersion(*f.pLocalVersion)) != nullptr;
  if (bOk && f.pszCreatorUID) bOk = (c->pszContextGroupExtensionCreatorUID = Copy(f.creatorUID)) != nullptr;
  if (!bOk) {
    RemoveConcept(c);
    return nullptr;
  }
  return c;
}

// Appends the row's concepts, then those of its includes, recursively (the generator
// guarantees the includes are acyclic). False when memory runs out; what was appended
// stays for the caller to remove.
bool AppendRowContent(pDICOMCONTEXTGROUP g, const GroupRow& row) noexcept {
  for (V_UINT32 i = 0; i < row.nConceptCount; ++i) {
    const ConceptRow& r = kConceptRows[row.nFirstConcept + i];
    ConceptFields f{};
    f.designator = kDesignators[r.nDesignator];
    f.value = r.pszValue;
    f.meaning = r.pszMeaning;
    if (!AppendConcept(g, f)) return false;
  }
  for (V_UINT32 i = 0; i < row.nIncludeCount; ++i)
    if (!AppendRowContent(g, kGroupRows[kIncludeRows[row.nFirstInclude + i]])) return false;
  return true;
}

pDICOMCONTEXTGROUP AppendGroup(Text identifier, Text name, V_UINT32 bExtensible, const VALUEDATETIME& version) noexcept {
  VDicomTreeEx* tree = Tree();
  if (!tree || dict::AllocationRefused()) return nullptr;
  auto* g = reinterpret_cast<pDICOMCONTEXTGROUP>(tree->Insert(nullptr, sizeof(DICOMCONTEXTGROUP), 1));
  if (!g) return nullptr;
  g->bExtensible = bExtensible;
  if (!(g->pszContextIdentifier = Copy(identifier)) || !(g->pszName = Copy(name)) ||
      !(g->pVersion = CopyVersion(version))) {
    FreeGroupFields(*g);
    tree->Delete(Link(g));
    return nullptr;
  }
  return g;
}

pDICOMCONTEXTGROUP RemoveGroup(pDICOMCONTEXTGROUP g) noexcept {
  // Tree Delete leaves children behind: the concepts go first.
  while (g->pChild) RemoveConcept(g->pChild);
  pDICOMCONTEXTGROUP pResult = g->pNext ? g->pNext : g->pPrev;
  FreeGroupFields(*g);
  g_pTree->Delete(Link(g));
  return pResult;
}

pDICOMCONTEXTGROUP FindGroup(Text identifier) noexcept {
  if (identifier.empty() || !g_pTree) return nullptr;
  const FoldedKey k(identifier);
  for (auto* g = reinterpret_cast<pDICOMCONTEXTGROUP>(g_pTree->pFirst); g; g = g->pNext)
    if (Matches(g->pszContextIdentifier, k, identifier)) return g;
  return nullptr;
}

// Replaces g's concepts with the row's content: the new ones are appended first, and
// only when all of them are in do the old ones go.
bool ReloadGroup(pDICOMCONTEXTGROUP g, const GroupRow& row) noexcept {
  pDICOMCODEDCONCEPT pOldLast = g->pLastChild;
  if (!AppendRowContent(g, row)) {
    while (g->pLastChild != pOldLast) RemoveConcept(g->pLastChild);
    return false;
  }
  if (pOldLast) {
    for (;;) {
      pDICOMCODEDCONCEPT c = g->pChild;
      const bool bLast = c == pOldLast;
      RemoveConcept(c);
      if (bLast) break;
    }
  }
  return true;
}

V_UINT16 LoadRow(const GroupRow& row) noexcept {
  const VALUEDATETIME version{row.nYear, row.nMonth, row.nDay, 0, 0, 0, 0, 0};
  pDICOMCONTEXTGROUP g = AppendGroup(row.pszIdentifier, row.pszTitle, row.bExtensible, version);
  if (!g) return DICOM_ERROR_MEMORY;
  if (!AppendRowContent(g, row)) {
    RemoveGroup(g);  // created by this load
    return DICOM_ERROR_MEMORY;
  }
  return DICOM_SUCCESS;
}

// A concept argument: required ones must not be blank; an optional one (bOptional) may
// be null but, when given, must not be blank either.
bool Argument(const V_WCHAR* psz, bool bOptional, Text& out) noexcept {
  out = Trimmed(psz);
  if (!psz) return bOptional;
  return !out.empty();
}

pDICOMCODEDCONCEPT FindConcept(pDICOMCONTEXTGROUP g, Text designator, Text value) noexcept {
  if (!g || designator.empty() || value.empty()) return nullptr;
  {
    const FoldedKey given(designator);
    if (given.bShort && given.text == u"99SDM") designator = Text(kSNM3, 4);
  }
  const FoldedKey d(designator), v(value);
  for (pDICOMCODEDCONCEPT c = g->pChild; c; c = c->pNext)
    if (Matches(c->pszCodeValue, v, value) && Matches(c->pszCodingSchemeDesignator, d, designator)) return c;
  return nullptr;
}

}  // namespace

const GroupRow* FindRow(const V_WCHAR* psz) noexcept {
  // Every built-in identifier is "CID " and a number without leading zeros, so the
  // comparison reduces to the number.
  const Text t = Trimmed(psz);
  if (t.size() < 5 || t.size() > 14 || Fold(t[0]) != u'C' || Fold(t[1]) != u'I' || Fold(t[2]) != u'D' ||
      t[3] != u' ' || t[4] == u'0')
    return nullptr;
  uint64_t n = 0;
  for (size_t i = 4; i < t.size(); ++i) {
    if (t[i] < u'0' || t[i] > u'9') return nullptr;
    n = n * 10 + (t[i] - u'0');
  }
  size_t lo = 0, hi = kGroupRowCount;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const GroupRow& r = kGroupRows[kGroupRowsByNumber[mid]];
    if (r.nNumber == n) return &r;
    if (r.nNumber < n) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

const GroupRow* FindRowWalk(const V_WCHAR* psz) noexcept {
  const Text t = Trimmed(psz);
  if (t.empty()) return nullptr;
  for (size_t i = 0; i < kGroupRowCount; ++i)
    if (EqualsNoCase(kGroupRows[i].pszIdentifier, t)) return &kGroupRows[i];
  return nullptr;
}

}  // namespace vkd::cg

using namespace vkd::cg;

// ------------------------------------------------------------------ groups

pDICOMCONTEXTGROUP VDicomContextGroup::GetFirst() {
  return g_pTree ? reinterpret_cast<pDICOMCONTEXTGROUP>(g_pTree->pFirst) : nullptr;
}

pDICOMCONTEXTGROUP VDicomContextGroup::GetLast() {
  return g_pTree ? reinterpret_cast<pDICOMCONTEXTGROUP>(g_pTree->pLast) : nullptr;
}

pDICOMCONTEXTGROUP VDicomContextGroup::GetNext(pDICOMCONTEXTGROUP pGroup) { return pGroup ? pGroup->pNext : nullptr; }
pDICOMCONTEXTGROUP VDicomContextGroup::GetPrev(pDICOMCONTEXTGROUP pGroup) { return pGroup ? pGroup->pPrev : nullptr; }

V_UINT32 VDicomContextGroup::GetCount() {
  V_UINT32 n = 0;
  for (pDICOMCONTEXTGROUP g = GetFirst(); g; g = g->pNext) ++n;
  return n;
}

pDICOMCONTEXTGROUP VDicomContextGroup::FindIndex(V_UINT32 nIndex) {
  pDICOMCONTEXTGROUP g = GetFirst();
  for (; g && nIndex; --nIndex) g = g->pNext;
  return g;
}

BOOL VDicomContextGroup::Exists(pDICOMCONTEXTGROUP pGroup) {
  if (!pGroup) return FALSE;
  for (pDICOMCONTEXTGROUP g = GetFirst(); g; g = g->pNext)
    if (g == pGroup) return TRUE;
  return FALSE;
}

pDICOMCONTEXTGROUP VDicomContextGroup::Find(const V_WCHAR* pszContextIdentifier) {
  return FindGroup(Trimmed(pszContextIdentifier));
}

pDICOMCONTEXTGROUP VDicomContextGroup::Insert(const V_WCHAR* pszContextIdentifier, const V_WCHAR* pszName,
                                              V_UINT32 bExtensible, const VALUEDATETIME* pVersion,
                                              V_UINT32 nFlags) {
  const Text identifier = Trimmed(pszContextIdentifier), name = Trimmed(pszName);
  if (!pVersion || identifier.empty() || name.empty()) return nullptr;
  if ((nFlags & 1) && FindGroup(identifier)) return nullptr;
  return AppendGroup(identifier, name, bExtensible, *pVersion);
}

pDICOMCONTEXTGROUP VDicomContextGroup::Delete(pDICOMCONTEXTGROUP pGroup) {
  if (!pGroup || !g_pTree || pGroup->pParent) return nullptr;
  return RemoveGroup(pGroup);
}

void VDicomContextGroup::Reset() {
  if (!g_pTree) return;
  while (g_pTree->pFirst) RemoveGroup(reinterpret_cast<pDICOMCONTEXTGROUP>(g_pTree->pFirst));
  VDicomTreeEx* tree = g_pTree;
  g_pTree = nullptr;
  tree->~VDicomTreeEx();
  std::free(tree);
}

V_UINT16 VDicomContextGroup::Load(const V_WCHAR* pszContextIdentifier) {
  if (pszContextIdentifier) {
    const Text identifier = Trimmed(pszContextIdentifier);
    if (identifier.empty()) return DICOM_ERROR_PARAMETER;
    if (FindGroup(identifier)) return DICOM_SUCCESS;
    const GroupRow* row = FindRow(pszContextIdentifier);
    if (!row) return DICOM_ERROR_PARAMETER;
    return LoadRow(*row);
  }
  // Marks the rows that groups already carry, so that the pass over the rows does not
  // search the groups each time.
  bool bCarried[kMaxGroupRows] = {};
  if (kGroupRowCount > kMaxGroupRows) return DICOM_ERROR_MEMORY;
  for (pDICOMCONTEXTGROUP g = GetFirst(); g; g = g->pNext)
    if (const GroupRow* row = FindRow(g->pszContextIdentifier)) bCarried[row - kGroupRows] = true;
  for (size_t i = 0; i < kGroupRowCount; ++i) {
    if (bCarried[i]) continue;
    const V_UINT16 nResult = LoadRow(kGroupRows[i]);
    if (nResult != DICOM_SUCCESS) return nResult;
  }
  return DICOM_SUCCESS;
}

BOOL VDicomContextGroup::Default(pDICOMCONTEXTGROUP pGroup) {
  if (pGroup) {
    const GroupRow* row = FindRow(pGroup->pszContextIdentifier);
    return !row || ReloadGroup(pGroup, *row) ? TRUE : FALSE;
  }
  for (pDICOMCONTEXTGROUP g = GetFirst(); g; g = g->pNext) {
    const GroupRow* row = FindRow(g->pszContextIdentifier);
    if (row && !ReloadGroup(g, *row)) return FALSE;
  }
  return TRUE;
}

void VDicomContextGroup::SetInitialized(BOOL /*bFlag*/) {}

// ------------------------------------------------------------------ coded concepts

pDICOMCODEDCONCEPT VDicomContextGroup::GetFirstCodedConcept(pDICOMCONTEXTGROUP pGroup) {
  return pGroup ? pGroup->pChild : nullptr;
}
pDICOMCODEDCONCEPT VDicomContextGroup::GetLastCodedConcept(pDICOMCONTEXTGROUP pGroup) {
  return pGroup ? pGroup->pLastChild : nullptr;
}
pDICOMCODEDCONCEPT VDicomContextGroup::GetNextCodedConcept(pDICOMCODEDCONCEPT pConcept) {
  return pConcept ? pConcept->pNext : nullptr;
}
pDICOMCODEDCONCEPT VDicomContextGroup::GetPrevCodedConcept(pDICOMCODEDCONCEPT pConcept) {
  return pConcept ? pConcept->pPrev : nullptr;
}

V_UINT32 VDicomContextGroup::GetCountCodedConcept(pDICOMCONTEXTGROUP pGroup) {
  V_UINT32 n = 0;
  for (pDICOMCODEDCONCEPT c = GetFirstCodedConcept(pGroup); c; c = c->pNext) ++n;
  return n;
}

pDICOMCODEDCONCEPT VDicomContextGroup::FindIndexCodedConcept(pDICOMCONTEXTGROUP pGroup, V_UINT32 nIndex) {
  pDICOMCODEDCONCEPT c = GetFirstCodedConcept(pGroup);
  for (; c && nIndex; --nIndex) c = c->pNext;
  return c;
}

BOOL VDicomContextGroup::ExistsCodedConcept(pDICOMCODEDCONCEPT pConcept) {
  if (!pConcept) return FALSE;
  for (pDICOMCONTEXTGROUP g = GetFirst(); g; g = g->pNext)
    for (pDICOMCODEDCONCEPT c = g->pChild; c; c = c->pNext)
      if (c == pConcept) return TRUE;
  return FALSE;
}

pDICOMCONTEXTGROUP VDicomContextGroup::GetContextGroup(pDICOMCODEDCONCEPT pConcept) {
  return pConcept ? pConcept->pParent : nullptr;
}

pDICOMCODEDCONCEPT VDicomContextGroup::FindCodedConcept(pDICOMCONTEXTGROUP pGroup, const V_WCHAR* pszDesignator,
                                                        const V_WCHAR* pszValue) {
  return FindConcept(pGroup, Trimmed(pszDesignator), Trimmed(pszValue));
}

pDICOMCODEDCONCEPT VDicomContextGroup::InsertCodedConcept(pDICOMCONTEXTGROUP pGroup, const V_WCHAR* pszDesignator,
                                                          const V_WCHAR* pszVersion, const V_WCHAR* pszValue,
                                                          const V_WCHAR* pszMeaning,
                                                          const VALUEDATETIME* pLocalVersion,
                                                          const V_WCHAR* pszCreatorUID, V_UINT32 nFlags) {
  if (!pGroup || !g_pTree || pGroup->pParent) return nullptr;
  ConceptFields f{};
  f.pszVersion = pszVersion;
  f.pLocalVersion = pLocalVersion;
  f.pszCreatorUID = pszCreatorUID;
  if (!Argument(pszDesignator, false, f.designator) || !Argument(pszVersion, true, f.version) ||
      !Argument(pszValue, false, f.value) || !Argument(pszMeaning, false, f.meaning) ||
      !Argument(pszCreatorUID, true, f.creatorUID))
    return nullptr;
  if ((nFlags & 1) && FindConcept(pGroup, f.designator, f.value)) return nullptr;
  return AppendConcept(pGroup, f);
}

pDICOMCODEDCONCEPT VDicomContextGroup::DeleteCodedConcept(pDICOMCODEDCONCEPT pConcept) {
  if (!pConcept || !pConcept->pParent || !g_pTree) return nullptr;
  return RemoveConcept(pConcept);
}

BOOL VDicomContextGroup::SetCodeMeaning(pDICOMCODEDCONCEPT pConcept, const V_WCHAR* pszMeaning) {
  const Text meaning = Trimmed(pszMeaning);
  if (!pConcept || meaning.empty()) return FALSE;
  V_WCHAR* pszCopy = Copy(meaning);  // first: the argument may be the current meaning
  if (!pszCopy) return FALSE;
  std::free(pConcept->pszCodeMeaning);
  pConcept->pszCodeMeaning = pszCopy;
  return TRUE;
}
