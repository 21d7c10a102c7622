// Directory records by key: navigation, search, insertion and deletion, and the refresh
// after loading and copying.
//
// A hostile directory may link records into cycles, to themselves, or to items that are
// not records; every walk is bounded by the number of records, only items directly in
// the top-level (0004,1220) are records, and deletion works from a collected list
// instead of recursing.
#define VK_SOURCE VK_SOURCE_NAME(DS)
#include "DSKeys.hpp"

#include "DSPrivate.hpp"
#include "DictIOD.hpp"
#include "DictVR.hpp"
#include "Utils.hpp"

#include <VKDicom/VDicomIOD.hpp>

#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

namespace {

// The links among these attributes are read from an element's nRecordOffset, not from its value
// bytes. A record's own key is the nRecordOffset of its item, and 0 means no record or no link.
constexpr V_UINT32 kRecordSequence = 0x00041220;
constexpr V_UINT32 kRootFirst = 0x00041200;
constexpr V_UINT32 kRootLast = 0x00041202;
constexpr V_UINT32 kNext = 0x00041400;
constexpr V_UINT32 kInUse = 0x00041410;
constexpr V_UINT32 kChild = 0x00041420;
constexpr V_UINT32 kType = 0x00041430;
constexpr V_UINT32 kFileID = 0x00041500;
constexpr V_UINT32 kMRDR = 0x00041504;
constexpr V_UINT16 kVR_SQ = vkd::VRCode("SQ");

struct TypeModule {
  const char* pszType;
  V_UINT32 nModule;
};
// Matched exactly and case-sensitively by InsertKey, after trimming. A type that is not listed
// gets no module attributes.
constexpr TypeModule kTypeModules[] = {
    {"PATIENT", 150},      {"STUDY", 151},          {"SERIES", 152},        {"IMAGE", 153},
    {"OVERLAY", 154},      {"MODALITY LUT", 155},   {"VOI LUT", 156},       {"CURVE", 157},
    {"STORED PRINT", 158}, {"RT DOSE", 159},        {"RT STRUCTURE SET", 160}, {"RT PLAN", 161},
    {"RT TREAT RECORD", 162}, {"TOPIC", 163},       {"VISIT", 164},         {"RESULTS", 165},
    {"INTERPRETATION", 166}, {"STUDY COMPONENT", 167}, {"PRESENTATION", 217}, {"WAVEFORM", 218},
    {"SR DOCUMENT", 199},  {"KEY OBJECT DOC", 243}, {"PRIVATE", 168},
};

// Zero bytes count as space too, as they occur as padding at the end of stored values.
bool IsSpace(V_UINT8 c) { return c == ' ' || c == '\0' || c == '\t' || c == '\r' || c == '\n'; }

// The longest record type read; longer values are hostile and cut.
constexpr V_UINT32 kMaxTypeBytes = 256;

}  // namespace

void vkd::FreeKeyIndex(KeyIndex* p) { VK_DELETE(p); }

// ---------------------------------------------------------------- the index

vkd::KeyIndex* VDicomDS::Keys() {
  // Built on first use and rebuilt when it is marked invalid or the data set's generation has
  // moved on. Calls between edits therefore share one build.
  if (!m_pKeys) {
    m_pKeys = VK_NEW(vkd::KeyIndex);
    if (!m_pKeys) return nullptr;
  }
  vkd::KeyIndex* k = m_pKeys;
  if (k->bValid && k->nGeneration == m_nGeneration) return k;
  try {
    // Cleared before anything else, so a build cut short by bad_alloc is not taken for a finished
    // one on the next call.
    k->bValid = false;
    k->byKey.clear();
    k->nextFrom.clear();
    k->childFrom.clear();
    k->lastOf.clear();
    k->used.clear();
    k->nRecords = 0;
    // Keys start at 1, because 0 stands for no link.
    k->nFreeHint = 1;
    k->pSequence = FindAtLevel(nullptr, kRecordSequence);
    if (k->pSequence && k->pSequence->nLength == vkd::kUndefinedLength) {
      for (pDICOMELEMENT r = k->pSequence->pChild; r; r = r->pNext) {
        if (r->nTag != vkd::kItemTag || r->nRecordOffset == 0) continue;
        ++k->nRecords;
        // emplace keeps the first entry, so of several records with one key the first in sequence
        // order wins. The two link maps below follow the same rule.
        k->byKey.emplace(r->nRecordOffset, r);
        k->used.insert(r->nRecordOffset);
        // Maps the key a link points to back to the record holding the link. This is what makes
        // backward steps possible without scanning.
        if (pDICOMELEMENT e = FindAtLevel(r, kNext); e && e->nRecordOffset) k->nextFrom.emplace(e->nRecordOffset, r);
        if (pDICOMELEMENT e = FindAtLevel(r, kChild); e && e->nRecordOffset) k->childFrom.emplace(e->nRecordOffset, r);
      }
    } else {
      // A sequence of defined length is treated as if there were no directory.
      k->pSequence = nullptr;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;  // callers walk the records instead
  }
  k->bValid = true;
  k->nGeneration = m_nGeneration;
  return k;
}

namespace {

// The top-level Directory Record Sequence, when it is one.
pDICOMELEMENT RecordSequenceOf(pDICOMELEMENT pFirstTop) {
  for (pDICOMELEMENT p = pFirstTop; p; p = p->pNext)
    if (p->nTag == kRecordSequence) return p->nLength == vkd::kUndefinedLength ? p : nullptr;
  return nullptr;
}

// Tells whether p is an item directly in pSeq with a key of its own. The lookups use it to check a
// remembered record before returning it.
bool IsRecordOf(pDICOMELEMENT pSeq, pDICOMELEMENT p) {
  return p && pSeq && p->pParent == pSeq && p->nTag == vkd::kItemTag && p->nRecordOffset != 0;
}

// A missing link reads as 0, which RecordOfKey turns into null, so walks need no separate test for
// absent attributes.
V_UINT32 LinkOf(pDICOMELEMENT e) { return e ? e->nRecordOffset : 0; }

}  // namespace

// The first record, in sequence order, carrying the key; null for 0 or none.
pDICOMELEMENT VDicomDS::RecordOfKey(V_UINT32 nKey) {
  if (nKey == 0) return nullptr;
  // Changing nRecordOffset in place does not show in the generation, so a miss is believed only
  // after one rebuild. A key that does not exist therefore costs a full build, whereas key 0 is
  // answered above for free.
  for (int nTry = 0; nTry < 2; ++nTry) {
    vkd::KeyIndex* k = Keys();
    if (!k) break;
    auto it = k->byKey.find(nKey);
    if (it != k->byKey.end() && IsRecordOf(k->pSequence, it->second) && it->second->nRecordOffset == nKey)
      return it->second;
    // A miss or a stale hit: a record may have been re-keyed in place.
    k->bValid = false;
    if (nTry == 1) return nullptr;
  }
  // Reached when the index cannot be built; the plain scan gives the same first match in sequence
  // order.
  pDICOMELEMENT pSeq = FindAtLevel(nullptr, kRecordSequence);
  if (!pSeq || pSeq->nLength != vkd::kUndefinedLength) return nullptr;
  for (pDICOMELEMENT r = pSeq->pChild; r; r = r->pNext)
    if (r->nTag == vkd::kItemTag && r->nRecordOffset == nKey) return r;
  return nullptr;
}

// The first record, in sequence order, whose link nLinkTag carries the key.
pDICOMELEMENT VDicomDS::LinkSource(V_UINT32 nKey, V_UINT32 nLinkTag) {
  if (nKey == 0) return nullptr;
  for (int nTry = 0; nTry < 2; ++nTry) {
    vkd::KeyIndex* k = Keys();
    if (!k) break;
    // Any tag other than kNext selects the child map, so nLinkTag has to be kNext or kChild.
    auto& map = nLinkTag == kNext ? k->nextFrom : k->childFrom;
    auto it = map.find(nKey);
    // Unlike in RecordOfKey, a miss here is final and no rebuild follows. Only a hit is compared
    // with the link's present value.
    if (it == map.end()) return nullptr;
    if (IsRecordOf(k->pSequence, it->second) && LinkOf(FindAtLevel(it->second, nLinkTag)) == nKey) return it->second;
    k->bValid = false;
    if (nTry == 1) break;
  }
  pDICOMELEMENT pSeq = FindAtLevel(nullptr, kRecordSequence);
  if (!pSeq || pSeq->nLength != vkd::kUndefinedLength) return nullptr;
  for (pDICOMELEMENT r = pSeq->pChild; r; r = r->pNext)
    if (r->nTag == vkd::kItemTag && r->nRecordOffset && LinkOf(FindAtLevel(r, nLinkTag)) == nKey) return r;
  return nullptr;
}

namespace {

// Upper bound of every walk: one step per record, plus one.
V_UINT32 WalkBound(vkd::KeyIndex* k, pDICOMELEMENT pSeq) {
  // The extra step lets a walk over all records also reach its natural end. Without an index every
  // item is counted, which can only make the bound larger.
  if (k) return k->nRecords + 1;
  V_UINT32 n = 1;
  if (pSeq)
    for (pDICOMELEMENT r = pSeq->pChild; r; r = r->pNext) ++n;
  return n;
}

}  // namespace

// Usable only inside member functions. It may rebuild the index, so the walks evaluate it once
// before their loop.
#define VK_BOUND() WalkBound(Keys(), FindAtLevel(nullptr, kRecordSequence))

pDICOMELEMENT VDicomDS::GetItemKey(pDICOMELEMENT pElement) {
  // Accepts the record itself or any element inside it, and returns the record. For an element
  // within an icon item, the second climb passes the icon and stops at the item directly below the
  // sequence.
  if (!pElement || IsForeignElement(pElement)) return nullptr;
  pDICOMELEMENT pTop = pElement;
  while (pTop->pParent) pTop = pTop->pParent;
  if (pTop->nTag != kRecordSequence) return nullptr;
  // The record is the ancestor directly in the sequence: nested items (icons) never are.
  pDICOMELEMENT p = pElement;
  while (p->pParent && p->pParent != pTop) p = p->pParent;
  if (p == pTop || p->nTag != vkd::kItemTag || p->nRecordOffset == 0) return nullptr;
  return p;
}

V_UINT32 VDicomDS::GetAvailableKey() {
  if (vkd::KeyIndex* k = Keys()) {
    // Resumes at the hint instead of at 1. With keys 1, 2 and 4 in use it returns 3, and returns 3
    // again until a record takes it: the key is not reserved.
    V_UINT32 n = k->nFreeHint ? k->nFreeHint : 1;
    while (n && k->used.count(n)) ++n;
    k->nFreeHint = n;
    return n;  // 0 only when every key is taken
  }
  pDICOMELEMENT pSeq = FindAtLevel(nullptr, kRecordSequence);
  for (V_UINT32 n = 1; n; ++n) {
    bool bUsed = false;
    for (pDICOMELEMENT r = pSeq ? pSeq->pChild : nullptr; r && !bUsed; r = r->pNext)
      bUsed = r->nTag == vkd::kItemTag && r->nRecordOffset == n;
    if (!bUsed) return n;
  }
  return 0;
}

// Chooses the place by tag. Directory-wide attributes come from the top level whatever pElement
// is, and record attributes come from pElement, which must then not be null.
pDICOMELEMENT VDicomDS::FindAttachKey(pDICOMELEMENT pElement, V_UINT32 nTag) {
  switch (nTag) {
    case 0x00041130: case 0x00041141: case 0x00041142: case kRootFirst: case kRootLast: case 0x00041212:
    case kRecordSequence:
      return FindAtLevel(nullptr, nTag);
    case kNext: case kInUse: case kChild: case kType: case 0x00041432: case kFileID: case kMRDR:
    case 0x00041510: case 0x00041511: case 0x00041512: case 0x00041600:
      return pElement ? FindAtLevel(pElement, nTag) : nullptr;
    case vkd::kItemTag: {
      pDICOMELEMENT pSeq = RecordSequenceOf(vkd::Elem(m_tree.pFirst));
      if (!pSeq) return nullptr;
      // Steps through the records in stored order, not by links: null gives the first, a record
      // gives the one after it. An item of another sequence gives null.
      pDICOMELEMENT r = pElement ? (pElement->pParent == pSeq ? pElement->pNext : nullptr) : pSeq->pChild;
      while (r && (r->nTag != vkd::kItemTag || r->nRecordOffset == 0)) r = r->pNext;
      return r;
    }
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------- navigation

pDICOMELEMENT VDicomDS::LevelFirst(pDICOMELEMENT pRecord) {
  // Follows next links backwards to the record that no other one points to. In a ring of links it
  // stops on returning to pRecord or when the bound is used up.
  const V_UINT32 nBound = VK_BOUND();
  pDICOMELEMENT p = pRecord;
  for (V_UINT32 i = 0; i < nBound; ++i) {
    pDICOMELEMENT q = LinkSource(p->nRecordOffset, kNext);
    if (!q || q == pRecord) break;
    p = q;
  }
  return p;
}

// The last record of the level starting at pFirst, whose parent record is pParent. The
// remembered last record of a level serves InsertKey only: a record re-keyed in place
// may cut a level short without any edit the index could notice, and navigation must
// then stop where the links stop.
pDICOMELEMENT VDicomDS::LevelLast(pDICOMELEMENT pFirst, pDICOMELEMENT pParent, BOOL bRemembered) {
  if (!pFirst) return nullptr;
  vkd::KeyIndex* k = Keys();
  if (k && bRemembered) {
    auto it = k->lastOf.find(pParent);
    if (it != k->lastOf.end()) {
      pDICOMELEMENT c = it->second;
      // The remembered record counts only if its key still finds it and its next link leads to no
      // record. Otherwise the level has grown or been cut, and the walk below finds the end anew.
      if (IsRecordOf(k->pSequence, c) && RecordOfKey(c->nRecordOffset) == c &&
          !RecordOfKey(LinkOf(FindAtLevel(c, kNext))))
        return c;
    }
  }
  const V_UINT32 nBound = VK_BOUND();
  pDICOMELEMENT p = pFirst;
  for (V_UINT32 i = 0; i < nBound; ++i) {
    pDICOMELEMENT q = RecordOfKey(LinkOf(FindAtLevel(p, kNext)));
    if (!q || q == pFirst) break;
    p = q;
  }
  // Keys is called again because the lookups in the walk may have rebuilt the index and emptied
  // lastOf.
  if (bRemembered && (k = Keys())) {
    try {
      // Failing to remember is harmless: the next call walks the level again.
      k->lastOf[pParent] = p;
    } catch (const std::bad_alloc&) {
    }
  }
  return p;
}

pDICOMELEMENT VDicomDS::GetFirstKey(pDICOMELEMENT pElement, BOOL bLevel) {
  pDICOMELEMENT r = pElement ? GetItemKey(pElement) : nullptr;
  // An element outside every record is treated like null, and the answer is the first record of
  // the root level.
  if (!r) return RecordOfKey(LinkOf(FindAtLevel(nullptr, kRootFirst)));
  if (bLevel) return LevelFirst(r);
  // Without bLevel the walk goes back in depth-first order as far as it can, across levels.
  const V_UINT32 nBound = VK_BOUND();
  for (V_UINT32 i = 0; i < nBound; ++i) {
    pDICOMELEMENT q = GetPrevKey(r, FALSE);
    if (!q || q == r) break;
    r = q;
  }
  return r;
}

pDICOMELEMENT VDicomDS::GetLastKey(pDICOMELEMENT pElement, BOOL bLevel) {
  // In contrast to GetFirstKey, an element outside every record gives null here; only a null
  // pElement starts from the root.
  pDICOMELEMENT r = pElement ? GetItemKey(pElement) : GetFirstKey(nullptr, bLevel);
  if (!r) return nullptr;
  // The parent matters only for remembering the last record, which is off here, so null will do.
  if (bLevel) return LevelLast(r, nullptr, FALSE);
  const V_UINT32 nBound = VK_BOUND();
  for (V_UINT32 i = 0; i < nBound; ++i) {
    pDICOMELEMENT q = GetNextKey(r, FALSE);
    if (!q || q == r) break;
    r = q;
  }
  return r;
}

pDICOMELEMENT VDicomDS::GetNextKey(pDICOMELEMENT pRecord, BOOL bLevel) {
  pDICOMELEMENT r = GetItemKey(pRecord);
  if (!r) return nullptr;
  // With bLevel only the record's own next link counts.
  if (bLevel) return RecordOfKey(LinkOf(FindAtLevel(r, kNext)));
  // Depth-first order: first the child, then the next record of the level, then the next record of
  // the nearest ancestor that has one. After the last image of a series comes the following
  // series, found by climbing one step.
  if (pDICOMELEMENT c = GetChildKey(r)) return c;
  const V_UINT32 nBound = VK_BOUND();
  pDICOMELEMENT x = r;
  for (V_UINT32 i = 0; x && i < nBound; ++i) {
    if (pDICOMELEMENT n = RecordOfKey(LinkOf(FindAtLevel(x, kNext)))) return n;
    x = GetParentKey(x);
  }
  return nullptr;
}

pDICOMELEMENT VDicomDS::GetPrevKey(pDICOMELEMENT pRecord, BOOL bLevel) {
  pDICOMELEMENT r = GetItemKey(pRecord);
  if (!r) return nullptr;
  pDICOMELEMENT v = LinkSource(r->nRecordOffset, kNext);
  if (bLevel) return v;
  // The first record of a level is preceded by its parent.
  if (!v) return GetParentKey(r);
  // The previous record's last descendant.
  const V_UINT32 nBound = VK_BOUND();
  // The exact reverse of the forward step: from the previous record, descend to the last record of
  // each lower level until one has no children. LevelLast looks at the links afresh here.
  for (V_UINT32 i = 0; i < nBound; ++i) {
    pDICOMELEMENT c = GetChildKey(v);
    if (!c) break;
    v = LevelLast(c, v, FALSE);
  }
  return v;
}

pDICOMELEMENT VDicomDS::GetChildKey(pDICOMELEMENT pRecord) {
  pDICOMELEMENT r = GetItemKey(pRecord);
  return r ? RecordOfKey(LinkOf(FindAtLevel(r, kChild))) : nullptr;
}

pDICOMELEMENT VDicomDS::GetParentKey(pDICOMELEMENT pRecord) {
  pDICOMELEMENT r = GetItemKey(pRecord);
  if (!r) return nullptr;
  // A parent's child link names only the first record of the lower level, so the search starts
  // from there. A root record gives null, as no child link leads to its level.
  return LinkSource(LevelFirst(r)->nRecordOffset, kChild);
}

pDICOMELEMENT VDicomDS::GetRootKey(pDICOMELEMENT pRecord) {
  pDICOMELEMENT r = GetItemKey(pRecord);
  if (!r) return nullptr;
  const V_UINT32 nBound = VK_BOUND();
  // Climbs to the topmost ancestor, which may be the record itself. It does not move on to the
  // first record of the root level.
  for (V_UINT32 i = 0; i < nBound; ++i) {
    pDICOMELEMENT p = GetParentKey(r);
    if (!p || p == r) break;
    r = p;
  }
  return r;
}

namespace {

// The record type as stored, without white space at either end.
bool StoredType(VDicomDS* pDS, pDICOMELEMENT pType, V_UINT8* pBuffer, V_UINT32* pnLength) {
  // pBuffer must hold kMaxTypeBytes, and the result is not terminated. An empty value succeeds
  // with length 0, while a missing or sequence-like element fails. "IMAGE " comes back as "IMAGE"
  // with length 5.
  if (!pType || pType->nLength == vkd::kUndefinedLength) return false;
  V_UINT32 n = pType->nLength < kMaxTypeBytes ? pType->nLength : kMaxTypeBytes;
  if (n && !pDS->GetBinaryValue(pType, pBuffer, 0, n)) return false;
  V_UINT32 b = 0;
  while (b < n && IsSpace(pBuffer[b])) ++b;
  while (n > b && IsSpace(pBuffer[n - 1])) --n;
  std::memmove(pBuffer, pBuffer + b, n - b);
  *pnLength = n - b;
  return true;
}

}  // namespace

V_WCHAR* VDicomDS::GetValueKey(pDICOMELEMENT pRecord) {
  pDICOMELEMENT r = GetItemKey(pRecord);
  if (!r) return nullptr;
  V_UINT8 text[kMaxTypeBytes];
  V_UINT32 n = 0;
  if (!StoredType(this, FindAtLevel(r, kType), text, &n)) return nullptr;
  // The data set owns the text and uses one buffer for all calls, so a later call overwrites it or
  // moves it. m_pKeyText is replaced only on success.
  auto* p = static_cast<V_WCHAR*>(VK_REALLOC(m_pKeyText, (n + 1) * sizeof(V_WCHAR)));
  if (!p) return nullptr;
  m_pKeyText = p;
  // Record types are of the default repertoire; other bytes are kept as Latin-1.
  for (V_UINT32 i = 0; i < n; ++i) p[i] = V_WCHAR(text[i]);
  p[n] = 0;
  return p;
}

BOOL VDicomDS::TypeEquals(pDICOMELEMENT pRecord, const char* pszType, V_UINT32 nLength) {
  V_UINT8 text[kMaxTypeBytes];
  V_UINT32 n = 0;
  if (!StoredType(this, FindAtLevel(pRecord, kType), text, &n)) return FALSE;
  // Only the stored side is trimmed, so a search text with a trailing blank matches nothing. Case
  // counts.
  return n == nLength && std::memcmp(text, pszType, n) == 0 ? TRUE : FALSE;
}

pDICOMELEMENT VDicomDS::FindFirstKey(pDICOMELEMENT pElement, const char* pszType, BOOL bLevel) {
  if (!pszType) return nullptr;
  // Counting stops at 257, one more than a stored type can have. A longer search text thus cannot
  // match by its first 256 bytes.
  const V_UINT32 nLength = V_UINT32(strnlen(pszType, kMaxTypeBytes + 1));
  const V_UINT32 nBound = VK_BOUND();
  // The start is whatever GetFirstKey makes of pElement, not pElement itself, so records before it
  // are searched as well.
  pDICOMELEMENT r = GetFirstKey(pElement, bLevel);
  for (V_UINT32 i = 0; r && i < nBound; ++i, r = GetNextKey(r, bLevel))
    if (TypeEquals(r, pszType, nLength)) return r;
  return nullptr;
}

pDICOMELEMENT VDicomDS::FindLastKey(pDICOMELEMENT pElement, const char* pszType, BOOL bLevel) {
  if (!pszType) return nullptr;
  const V_UINT32 nLength = V_UINT32(strnlen(pszType, kMaxTypeBytes + 1));
  const V_UINT32 nBound = VK_BOUND();
  // Runs backwards from the last record and returns the first match met on the way.
  pDICOMELEMENT r = GetLastKey(pElement, bLevel);
  for (V_UINT32 i = 0; r && i < nBound; ++i, r = GetPrevKey(r, bLevel))
    if (TypeEquals(r, pszType, nLength)) return r;
  return nullptr;
}

pDICOMELEMENT VDicomDS::FindNextKey(pDICOMELEMENT pRecord, BOOL bLevel) {
  pDICOMELEMENT r = GetItemKey(pRecord);
  if (!r) return nullptr;
  char type[kMaxTypeBytes];
  V_UINT32 n = 0;
  // The type sought is that of the record itself, and a record with an empty type finds nothing.
  // From an IMAGE record the walk goes to the next IMAGE, across levels unless bLevel is set.
  if (!StoredType(this, FindAtLevel(r, kType), reinterpret_cast<V_UINT8*>(type), &n) || n == 0) return nullptr;
  const V_UINT32 nBound = VK_BOUND();
  pDICOMELEMENT p = GetNextKey(r, bLevel);
  for (V_UINT32 i = 0; p && i < nBound; ++i, p = GetNextKey(p, bLevel))
    if (TypeEquals(p, type, n)) return p;
  return nullptr;
}

pDICOMELEMENT VDicomDS::FindPrevKey(pDICOMELEMENT pRecord, BOOL bLevel) {
  pDICOMELEMENT r = GetItemKey(pRecord);
  if (!r) return nullptr;
  char type[kMaxTypeBytes];
  V_UINT32 n = 0;
  if (!StoredType(this, FindAtLevel(r, kType), reinterpret_cast<V_UINT8*>(type), &n) || n == 0) return nullptr;
  const V_UINT32 nBound = VK_BOUND();
  // Starts one step back, so the record does not find itself.
  pDICOMELEMENT p = GetPrevKey(r, bLevel);
  for (V_UINT32 i = 0; p && i < nBound; ++i, p = GetPrevKey(p, bLevel))
    if (TypeEquals(p, type, n)) return p;
  return nullptr;
}

// ---------------------------------------------------------------- editing

// Sets a link attribute of pParent (the top level when null) to a key, value and
// nRecordOffset alike. A missing attribute is inserted only with bCreate.
BOOL VDicomDS::SetLink(pDICOMELEMENT pParent, V_UINT32 nTag, V_UINT32 nKey, BOOL bCreate) {
  pDICOMELEMENT e = FindAtLevel(pParent, nTag);
  if (!e && bCreate) e = InsertElement(pParent, TRUE, nTag, 0, FALSE, 0xFFFFFFFF);
  if (!e) return FALSE;
  // Value bytes are little-endian: key 0x1234 is stored as 34 12 00 00.
  const V_UINT8 b[4] = {V_UINT8(nKey), V_UINT8(nKey >> 8), V_UINT8(nKey >> 16), V_UINT8(nKey >> 24)};
  if (!SetBinaryValue(e, b, 4)) return FALSE;
  // Set only once the value is stored, so a failed write does not leave a new key beside the old
  // bytes.
  e->nRecordOffset = nKey;
  return TRUE;
}

BOOL VDicomDS::InsertModuleKey(pDICOMELEMENT pRecord, pDICOMIOD pIOD, BOOL bAll) {
  if (IsForeignElement(pRecord)) return FALSE;
  if (!pIOD) return FALSE;
  BOOL bOk = TRUE;
  for (pDICOMIOD n = pIOD->pChild; n; n = n->pNext) {
    if (!bAll && !vkd::RequiredUsage(n)) continue;
    // A module inside a module adds its attributes to the same record, hence the recursion with
    // pRecord unchanged.
    if (n->nType == DICOM_IOD_TYPE_MODULE) {
      if (n->pChild && !InsertModuleKey(pRecord, n, bAll)) bOk = FALSE;
      continue;
    }
    if (n->nType != DICOM_IOD_TYPE_ELEMENT) continue;
    // Existing attributes are kept as they are; only missing ones are inserted.
    pDICOMELEMENT e = FindAtLevel(pRecord, n->nCode);
    if (!e) {
      const V_UINT16 nVR = GetDefaultVR(pRecord, n->nCode, TRUE);
      e = InsertElement(pRecord, TRUE, n->nCode, nVR, nVR == kVR_SQ ? TRUE : FALSE, 0xFFFFFFFF);
      if (!e) {
        bOk = FALSE;
        continue;
      }
    }
    // A sequence receives an item only when the definition has attributes to put into it under the
    // same bAll filter. The recursion then fills that item instead of the record.
    if (e->nLength == vkd::kUndefinedLength && vkd::HasFilteredAttributes(n, bAll)) {
      pDICOMELEMENT item = InsertElement(e, TRUE, vkd::kItemTag, 0, TRUE, 0xFFFFFFFF);
      if (!item) {
        bOk = FALSE;
        continue;
      }
      // A failure is reported at the end but does not stop the remaining attributes.
      if (n->pChild && !InsertModuleKey(item, n, bAll)) bOk = FALSE;
    }
  }
  return bOk;
}

pDICOMELEMENT VDicomDS::InsertKey(pDICOMELEMENT pParent, const char* pszType, BOOL bKeys) {
  if (IsForeignElement(pParent)) return nullptr;
  // pParent may be any element inside a record. One that lies outside every record is refused
  // rather than taken for the root.
  pDICOMELEMENT pParentRecord = pParent ? GetItemKey(pParent) : nullptr;
  if (pParent && !pParentRecord) return nullptr;

  pDICOMELEMENT pSeq = FindAtLevel(nullptr, kRecordSequence);
  if (!pSeq) pSeq = InsertElement(nullptr, FALSE, kRecordSequence, 0, TRUE, 0xFFFFFFFF);
  if (!pSeq || pSeq->nLength != vkd::kUndefinedLength) return nullptr;

  // The level as it stands before the new record: its first record, type and last record.
  pDICOMELEMENT pFirst = pParentRecord ? GetChildKey(pParentRecord) : GetFirstKey(nullptr, TRUE);
  char type[kMaxTypeBytes];
  V_UINT32 nType = 0;
  bool bType = false;
  {
    const V_UINT32 nBound = VK_BOUND();
    pDICOMELEMENT p = pFirst;
    // The first record of the level with a non-blank type decides the type of the new one, ahead
    // of pszType. StoredType serves only as the test here; the untrimmed bytes are then read over
    // its result.
    for (V_UINT32 i = 0; p && i < nBound && !bType; ++i, p = GetNextKey(p, TRUE)) {
      pDICOMELEMENT e = FindAtLevel(p, kType);
      if (!StoredType(this, e, reinterpret_cast<V_UINT8*>(type), &nType) || nType == 0) continue;
      // The level's type as it is stored, pad included: the new record matches it byte for byte.
      nType = e->nLength < kMaxTypeBytes ? e->nLength : kMaxTypeBytes;
      bType = GetBinaryValue(e, type, 0, nType) == TRUE;
    }
  }
  // pszType is used only when no record of the level has a type. If both are lacking, the record
  // is made without a type attribute.
  if (!bType && pszType && *pszType) {
    nType = V_UINT32(strnlen(pszType, kMaxTypeBytes));
    std::memcpy(type, pszType, nType);
    bType = true;
  }
  // Determined before the insert, while the links still describe the old level.
  pDICOMELEMENT pPrevLast = pFirst ? LevelLast(pFirst, pParentRecord, TRUE) : nullptr;
  const V_UINT32 nKey = GetAvailableKey();
  if (nKey == 0) return nullptr;

  // Whether the index may be kept current by hand (it was current before the edits).
  vkd::KeyIndex* k = Keys();
  // Keys has just brought the index up to date, so the edits below can be added to it at the end.
  // Rebuilding for each insert would make filling a large directory quadratic.
  bool bKeep = k != nullptr;

  pDICOMELEMENT r = InsertElement(pSeq, TRUE, vkd::kItemTag, 0, TRUE, 0xFFFFFFFF);
  if (!r) return nullptr;
  // Without a key the item would not count as a record for any of the walks.
  r->nRecordOffset = nKey;

  // The link that now leads to the new record; a dangling old value leaves the index stale.
  V_UINT32 nLinkTag = 0;
  pDICOMELEMENT pLinkOwner = nullptr;
  // The new record goes to the end of its level: behind the last one, or as first child of its
  // parent, or as first record of the root.
  if (pPrevLast) {
    nLinkTag = kNext;
    pLinkOwner = pPrevLast;
  } else if (pParentRecord) {
    nLinkTag = kChild;
    pLinkOwner = pParentRecord;
  } else {
    nLinkTag = kRootFirst;
  }
  if (LinkOf(FindAtLevel(pLinkOwner, nLinkTag)) != 0) bKeep = false;
  BOOL bOk = SetLink(pLinkOwner, nLinkTag, nKey, TRUE);
  // The root's last-record link concerns the root level only, so a record below a parent leaves it
  // alone.
  if (!pParentRecord && !SetLink(nullptr, kRootLast, nKey, TRUE)) bOk = FALSE;

  for (V_UINT32 nTag : {V_UINT32(0x00041432), kFileID, V_UINT32(0x00041510), V_UINT32(0x00041511),
                        V_UINT32(0x00041512)})
    if (!InsertElement(r, TRUE, nTag, 0, FALSE, 0xFFFFFFFF)) bOk = FALSE;
  // Both links exist from the start with value 0, so later inserts find an attribute to fill.
  if (!SetLink(r, kNext, 0, TRUE) || !SetLink(r, kChild, 0, TRUE)) bOk = FALSE;
  if (pDICOMELEMENT e = InsertElement(r, TRUE, kInUse, 0, FALSE, 0xFFFFFFFF)) {
    const V_UINT8 zero[2] = {0, 0};
    if (!SetBinaryValue(e, zero, 2)) bOk = FALSE;
  } else {
    bOk = FALSE;
  }
  if (bType) {
    // Byte for byte: no pad is added to an odd length.
    pDICOMELEMENT e = InsertElement(r, TRUE, kType, 0, FALSE, 0xFFFFFFFF);
    if (!e || (nType && !InsertBinaryValue(e, type, 0, nType))) bOk = FALSE;
  }
  if (bKeys == 1 && bType) {
    // The module is named by the text without its pad, as types read from files carry one.
    V_UINT32 b = 0, e = nType;
    while (b < e && IsSpace(V_UINT8(type[b]))) ++b;
    while (e > b && IsSpace(V_UINT8(type[e - 1]))) --e;
    for (const TypeModule& tm : kTypeModules) {
      if (std::strlen(tm.pszType) != e - b || std::memcmp(tm.pszType, type + b, e - b) != 0) continue;
      // bAll is TRUE, so optional attributes of the module are inserted too.
      if (pDICOMIOD m = vkd::dict::FindFirstModuleIOD(tm.nModule); m && !InsertModuleKey(r, m, TRUE)) bOk = FALSE;
      break;
    }
  }
  (void)bOk;  // a partly filled record is still a record, as the other inserts leave it

  // The index is patched only if it is the same object and no lookup has marked it invalid in the
  // meantime.
  if (bKeep && k == m_pKeys && k->bValid) {
    try {
      k->byKey.emplace(nKey, r);
      k->used.insert(nKey);
      ++k->nRecords;
      // After the highest key this wraps to 0, which GetAvailableKey reads as a start from 1.
      k->nFreeHint = nKey + 1;
      bool bFresh = true;
      // If some other record already carries a link with this key, emplace adds nothing. The old
      // generation is then kept, which makes the next call rebuild.
      if (nLinkTag == kNext) bFresh = k->nextFrom.emplace(nKey, pPrevLast).second;
      if (nLinkTag == kChild) bFresh = k->childFrom.emplace(nKey, pParentRecord).second;
      // Remembers the new end of the level, so the next insert under this parent need not walk it.
      k->lastOf[pParentRecord] = r;
      if (bFresh) k->nGeneration = m_nGeneration;
    } catch (const std::bad_alloc&) {
      k->bValid = false;
    }
  }
  return r;
}

void VDicomDS::DeleteKey(pDICOMELEMENT pRecord) {
  pDICOMELEMENT r = GetItemKey(pRecord);
  if (!r) return;
  try {
    // Neighbours are looked up first, while the links around the record are still whole.
    pDICOMELEMENT pParent = GetParentKey(r);
    pDICOMELEMENT pPrev = GetPrevKey(r, TRUE);
    pDICOMELEMENT pNext = GetNextKey(r, TRUE);
    // Records that must outlive the deletion: the record's ancestors and neighbours, which
    // hostile links may make look like its descendants.
    std::unordered_set<pDICOMELEMENT> keep{r};
    const V_UINT32 nBound = VK_BOUND();
    // The climb ends at the root or at the first ancestor met twice.
    for (pDICOMELEMENT a = pParent; a && keep.size() <= nBound; a = GetParentKey(a))
      if (!keep.insert(a).second) break;
    if (pPrev) keep.insert(pPrev);
    if (pNext) keep.insert(pNext);

    // Every record below, collected without recursion.
    std::vector<pDICOMELEMENT> below;
    // Starting with r itself keeps a link back to it from being followed again.
    std::unordered_set<pDICOMELEMENT> seen{r};
    std::vector<pDICOMELEMENT> todo;
    if (pDICOMELEMENT c = GetChildKey(r)) todo.push_back(c);
    while (!todo.empty()) {
      pDICOMELEMENT c = todo.back();
      todo.pop_back();
      // The lower level of c, record by record.
      for (V_UINT32 i = 0; c && i < nBound; ++i) {
        if (!seen.insert(c).second) break;
        if (!keep.count(c)) below.push_back(c);
        if (pDICOMELEMENT cc = GetChildKey(c)) todo.push_back(cc);
        c = RecordOfKey(LinkOf(FindAtLevel(c, kNext)));
      }
    }
    // Read before the deletions, so the relinking below does not depend on pNext.
    const V_UINT32 nNextKey = pNext ? pNext->nRecordOffset : 0;
    for (pDICOMELEMENT d : below) DeleteElement(d);
    // Closes the gap: the link that led to r, in its predecessor, its parent or the root, now
    // leads to the next record, or to none with key 0. Missing link attributes are not created.
    if (pPrev)
      SetLink(pPrev, kNext, nNextKey, FALSE);
    else if (pParent)
      SetLink(pParent, kChild, nNextKey, FALSE);
    else
      SetLink(nullptr, kRootFirst, nNextKey, FALSE);
    // Only the removal of the last root record moves this link, to the predecessor or to 0 when
    // the directory becomes empty.
    if (!pParent && !pNext) SetLink(nullptr, kRootLast, pPrev ? pPrev->nRecordOffset : 0, FALSE);
    DeleteElement(r);
  } catch (const std::bad_alloc&) {
    // Nothing was deleted before the collections were complete.
  }
  // The maps still point to deleted records, so they must be rebuilt before their next use.
  if (m_pKeys) m_pKeys->bValid = false;
}

void VDicomDS::RefreshKeys() {
  pDICOMELEMENT pSeq = FindAtLevel(nullptr, kRecordSequence);
  if (!pSeq || pSeq->nLength != vkd::kUndefinedLength) return;
  // Records by key once: the refresh only edits attributes inside records.
  std::unordered_map<V_UINT32, pDICOMELEMENT> byKey;
  // Of records sharing a key the first is kept, as in the index. If memory runs out here, no
  // record has been changed.
  try {
    for (pDICOMELEMENT r = pSeq->pChild; r; r = r->pNext)
      if (r->nTag == vkd::kItemTag && r->nRecordOffset) byKey.emplace(r->nRecordOffset, r);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (pDICOMELEMENT r = pSeq->pChild; r; r = r->pNext) {
    if (r->nTag != vkd::kItemTag || r->nRecordOffset == 0) continue;
    pDICOMELEMENT e = FindAtLevel(r, kMRDR);
    if (!e) continue;
    // Taken before the element is deleted. The attribute goes even when its target turns out to be
    // missing.
    const V_UINT32 nLink = e->nRecordOffset;
    DeleteElement(e);
    if (nLink == 0) continue;
    auto it = byKey.find(nLink);
    // A reference to no record or to the record itself has nothing to copy.
    if (it == byKey.end() || it->second == r) continue;
    pDICOMELEMENT pID = FindAtLevel(it->second, kFileID);
    if (!pID || pID->nLength == vkd::kUndefinedLength || pID->nLength == 0) continue;
    auto* p = static_cast<V_UINT8*>(VK_ALLOC(pID->nLength));
    if (!p) continue;
    // The file ID of the referenced record is copied into the referring one, replacing what it
    // had, so the record names its file without the indirection.
    if (GetBinaryValue(pID, p, 0, pID->nLength)) {
      pDICOMELEMENT pDst = FindAtLevel(r, kFileID);
      if (!pDst) pDst = InsertElement(r, TRUE, kFileID, pID->nVR, FALSE, 0xFFFFFFFF);
      if (pDst && pDst->nLength != vkd::kUndefinedLength) SetBinaryValue(pDst, p, pID->nLength);
    }
    VK_FREE(p);
  }
}

// ------------------------------------------------------------------ C interface

VKDICOM_API pDICOMELEMENT V_DicomGetFirstKey(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel) {
  // As in the other functions of this interface, a null data set gives a null result.
  return pDS ? pDS->GetFirstKey(pElement, bLevel) : nullptr;
}
VKDICOM_API pDICOMELEMENT V_DicomGetLastKey(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel) {
  return pDS ? pDS->GetLastKey(pElement, bLevel) : nullptr;
}
VKDICOM_API pDICOMELEMENT V_DicomGetNextKey(VDicomDS* pDS, pDICOMELEMENT pRecord, BOOL bLevel) {
  return pDS ? pDS->GetNextKey(pRecord, bLevel) : nullptr;
}
VKDICOM_API pDICOMELEMENT V_DicomGetPrevKey(VDicomDS* pDS, pDICOMELEMENT pRecord, BOOL bLevel) {
  return pDS ? pDS->GetPrevKey(pRecord, bLevel) : nullptr;
}
VKDICOM_API pDICOMELEMENT V_DicomGetChildKey(VDicomDS* pDS, pDICOMELEMENT pRecord) {
  return pDS ? pDS->GetChildKey(pRecord) : nullptr;
}
VKDICOM_API pDICOMELEMENT V_DicomGetParentKey(VDicomDS* pDS, pDICOMELEMENT pRecord) {
  return pDS ? pDS->GetParentKey(pRecord) : nullptr;
}
VKDICOM_API pDICOMELEMENT V_DicomGetRootKey(VDicomDS* pDS, pDICOMELEMENT pRecord) {
  return pDS ? pDS->GetRootKey(pRecord) : nullptr;
}
VKDICOM_API V_WCHAR* V_DicomGetValueKey(VDicomDS* pDS, pDICOMELEMENT pRecord) {
  // The text belongs to the data set and lasts until the next call for a key's value; the caller
  // must not free it.
  return pDS ? pDS->GetValueKey(pRecord) : nullptr;
}
VKDICOM_API pDICOMELEMENT V_DicomFindFirstKey(VDicomDS* pDS, pDICOMELEMENT pElement, const char* pszType,
                                              BOOL bLevel) {
  return pDS ? pDS->FindFirstKey(pElement, pszType, bLevel) : nullptr;
}
VKDICOM_API pDICOMELEMENT V_DicomFindLastKey(VDicomDS* pDS, pDICOMELEMENT pElement, const char* pszType,
                                             BOOL bLevel) {
  return pDS ? pDS->FindLastKey(pElement, pszType, bLevel) : nullptr;
}
VKDICOM_API pDICOMELEMENT V_DicomFindNextKey(VDicomDS* pDS, pDICOMELEMENT pRecord, BOOL bLevel) {
  return pDS ? pDS->FindNextKey(pRecord, bLevel) : nullptr;
}
VKDICOM_API pDICOMELEMENT V_DicomFindPrevKey(VDicomDS* pDS, pDICOMELEMENT pRecord, BOOL bLevel) {
  return pDS ? pDS->FindPrevKey(pRecord, bLevel) : nullptr;
}
VKDICOM_API pDICOMELEMENT V_DicomInsertKey(VDicomDS* pDS, pDICOMELEMENT pParent, const char* pszType, BOOL bKeys) {
  if (!pDS) return nullptr;
  // bad_alloc is turned into null here, so it does not pass through the C interface.
  try {
    return pDS->InsertKey(pParent, pszType, bKeys);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
VKDICOM_API void V_DicomDeleteKey(VDicomDS* pDS, pDICOMELEMENT pRecord) {
  // The records below go with the given one; callers must drop pointers they hold to any of them.
  if (pDS) pDS->DeleteKey(pRecord);
}
