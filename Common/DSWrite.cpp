// Writing the element tree as a Part 10 file or a bare data set.
//
// A save first lays the whole output out in one pass (Layout): the position of every
// header, every container's and group's length, and where each directory record goes.
// The write pass then streams headers and values through a write-behind buffer (and,
// for the deflated syntax, through the deflater) without computing anything again, and
// checks at each header that it is where the layout put it. GetLength* and
// GetOffsetElement read the same layout, kept until the tree or the flags change.
//
// Values are copied from where they live (the source file, the value file) in bounded
// blocks; nothing large is held in memory. Positions are 64-bit: an output that would
// not fit the 32-bit positions of the format is refused before anything is written.
#define VK_SOURCE VK_SOURCE_NAME(DSWrite)
#include "DSPrivate.hpp"
#include "Deflate.hpp"
#include "SendRecipe.hpp"
#include "DictVR.hpp"
#include "Utils.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

using vkd::VRCode;

constexpr V_UINT16 kVR_UN = VRCode("UN");
constexpr V_UINT16 kVR_UL = VRCode("UL");
constexpr V_UINT16 kVR_UI = VRCode("UI");
constexpr V_UINT16 kVR_AT = VRCode("AT");
constexpr V_UINT16 kVR_SQ = VRCode("SQ");
constexpr V_UINT16 kVR_OB = VRCode("OB");

constexpr V_UINT32 kItemDelimiter = 0xFFFEE00Du;
constexpr V_UINT32 kSequenceDelimiter = 0xFFFEE0DDu;
constexpr V_UINT32 kTransferSyntaxTag = 0x00020010u;
constexpr V_UINT32 kRecordSequenceTag = 0x00041220u;
constexpr V_UINT32 kNoGroup = 0xFFFFFFFFu;
constexpr V_UINT32 kNone = 0xFFFFFFFFu;
constexpr V_UINT64 kMaxOutput = 0xFFFFFFFFull;

// Value copies move in blocks of this size (a smaller buffer for short values).
constexpr V_UINT32 kCopyBlock = 51200;
constexpr V_UINT32 kSmallBlock = 1024;
// The write-behind buffer of a save.
constexpr size_t kSinkBuffer = 256 * 1024;
// Shorter values are copied into the message: a range of its own costs a read per PDU.
constexpr V_UINT32 kReferenceMin = 65536;

bool HasLongForm(V_UINT16 nVR) {
  switch (nVR) {
    case VRCode("OB"): case VRCode("OW"): case VRCode("OF"): case VRCode("SQ"): case VRCode("UT"):
    case VRCode("UN"): case VRCode("OD"): case VRCode("OL"): case VRCode("OV"): case VRCode("SV"):
    case VRCode("UC"): case VRCode("UR"): case VRCode("UV"):
      return true;
    default:
      return false;
  }
}

bool IsCapitalVR(V_UINT16 nVR) {
  const V_UINT8 a = V_UINT8(nVR >> 8), b = V_UINT8(nVR);
  return a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z';
}

bool IsDirectoryOffsetTag(V_UINT32 nTag) {
  return nTag == 0x00041200u || nTag == 0x00041202u || nTag == 0x00041400u || nTag == 0x00041420u ||
         nTag == 0x00041504u;
}

bool IsItemOrDelimiter(V_UINT32 nTag) { return (nTag >> 16) == 0xFFFE; }

V_UINT32 UnitOfVR(V_UINT16 nVR) {
  if (nVR == kVR_AT) return 2;
  const V_UINT32 n = vkd::GetVRUnitSize(nVR);
  return n ? n : 1;
}

// The VR an explicit header shows: the element's own when it can be written, else UN (a
// code that is not two capitals, or a value or container that a 2-byte length cannot
// carry).
// The pad of an odd value: a space for text, 0x00 for UI and binary VRs.
V_UINT8 PadByteOf(V_UINT16 nVR) {
  switch (nVR) {
    case VRCode("AE"): case VRCode("AS"): case VRCode("CS"): case VRCode("DA"): case VRCode("DS"):
    case VRCode("DT"): case VRCode("IS"): case VRCode("LO"): case VRCode("LT"): case VRCode("PN"):
    case VRCode("SH"): case VRCode("ST"): case VRCode("TM"): case VRCode("UC"): case VRCode("UR"):
    case VRCode("UT"):
      return ' ';
    default:
      return 0;
  }
}

V_UINT16 WrittenVR(V_UINT16 nVR, V_UINT32 nLength) {
  if (!IsCapitalVR(nVR)) return kVR_UN;
  if (!HasLongForm(nVR) && nLength > 0xFFFF) return kVR_UN;
  return nVR;
}

V_UINT32 HeaderSize(V_UINT32 nTag, V_UINT16 nWrittenVR, bool bExplicit) {
  if (IsItemOrDelimiter(nTag)) return 8;
  if (bExplicit || (nTag >> 16) == 0x0002) return HasLongForm(nWrittenVR) ? 12 : 8;
  return 8;
}

struct Encoding {
  bool bLittle;
  bool bExplicit;
};

// The one reading of the encoding bits: little endian unless big endian is asked,
// explicit unless implicit is asked.
Encoding EncodingOf(V_UINT16 nFlags) {
  return {(nFlags & DS_BIG_ENDIAN) == 0, (nFlags & DS_IMPLICIT_VR) == 0};
}

void Put16(V_UINT8* p, V_UINT16 v, bool bLittle) {
  if (bLittle) {
    p[0] = V_UINT8(v);
    p[1] = V_UINT8(v >> 8);
  } else {
    p[0] = V_UINT8(v >> 8);
    p[1] = V_UINT8(v);
  }
}
void Put32(V_UINT8* p, V_UINT32 v, bool bLittle) {
  if (bLittle) {
    Put16(p, V_UINT16(v), true);
    Put16(p + 2, V_UINT16(v >> 16), true);
  } else {
    Put16(p, V_UINT16(v >> 16), false);
    Put16(p + 2, V_UINT16(v), false);
  }
}

// One header as bytes; returns its size. Group 0002 is always explicit little endian.
V_UINT32 FormatHeader(V_UINT8* out, V_UINT32 nTag, V_UINT16 nVR, V_UINT32 nLength, bool bLittle, bool bExplicit) {
  if ((nTag >> 16) == 0x0002) bLittle = bExplicit = true;
  Put16(out, V_UINT16(nTag >> 16), bLittle);
  Put16(out + 2, V_UINT16(nTag), bLittle);
  if (IsItemOrDelimiter(nTag) || !bExplicit) {
    Put32(out + 4, nLength, bLittle);
    return 8;
  }
  const V_UINT16 vr = WrittenVR(nVR, nLength);
  out[4] = V_UINT8(vr >> 8);
  out[5] = V_UINT8(vr);
  if (HasLongForm(vr)) {
    out[6] = out[7] = 0;
    Put32(out + 8, nLength, bLittle);
    return 12;
  }
  Put16(out + 6, V_UINT16(nLength), bLittle);
  return 8;
}

// Bytes [0, n) of src into dst with each whole unit reversed.
void CopySwapped(V_UINT8* dst, const V_UINT8* src, size_t n, V_UINT32 nUnit) {
  size_t i = 0;
  switch (nUnit) {
    case 2:
      for (; i + 2 <= n; i += 2) dst[i] = src[i + 1], dst[i + 1] = src[i];
      break;
    case 4:
      for (; i + 4 <= n; i += 4) {
        V_UINT32 v;
        memcpy(&v, src + i, 4);
        v = __builtin_bswap32(v);
        memcpy(dst + i, &v, 4);
      }
      break;
    case 8:
      for (; i + 8 <= n; i += 8) {
        V_UINT64 v;
        memcpy(&v, src + i, 8);
        v = __builtin_bswap64(v);
        memcpy(dst + i, &v, 8);
      }
      break;
    default:
      for (; i + nUnit <= n; i += nUnit)
        for (V_UINT32 k = 0; k < nUnit; ++k) dst[i + k] = src[i + nUnit - 1 - k];
  }
  // A trailing part unit goes out as it is.
  if (i < n) memcpy(dst + i, src + i, n - i);
}

}  // namespace

namespace vkd {

// One element as the writer puts it out.
struct WriteEntry {
  pDICOMELEMENT p;
  V_UINT64 nSpan;         // where its group length element goes, else its header
  V_UINT64 nHeader;
  V_UINT64 nContent;      // after the header
  V_UINT64 nEnd;          // after its value, or after its content and delimiter
  V_UINT32 nGroupLength;  // value of the group length element before it
  V_UINT32 nLength;       // length in the header
  V_UINT32 nSubtreeEnd;   // index after its last descendant
  V_UINT16 nVR;           // VR of an explicit header
  V_UINT8 nFlags;
};

enum : V_UINT8 {
  kEntryLittle = 1,
  kEntryExplicit = 2,
  kEntryContainer = 4,
  kEntryDelimiter = 8,      // a delimiter follows the content
  kEntryGroupLength = 16,   // a group length element precedes the header
  kEntryLink = 32,          // a directory offset: the value is a record's position
  kEntryContentLittle = 64,
  kEntryContentExplicit = 128,
};

struct Layout {
  bool bValid = false;
  V_UINT16 nFlags = 0;
  V_UINT16 nCompression = 0;
  V_UINT64 nGeneration = 0;
  V_UINT64 nBase = 0;
  V_UINT64 nTotal = 0;
  bool bTooLarge = false;
  bool bBadLink = false;
  std::vector<WriteEntry> entries;
  std::unordered_map<V_UINT32, V_UINT64> records;  // record key -> its item's header position
  std::unordered_map<pDICOMELEMENT, V_UINT32> index;
  bool bIndexed = false;

  void Clear() {
    bValid = bTooLarge = bBadLink = bIndexed = false;
    entries.clear();
    records.clear();
    index.clear();
  }
  V_UINT32 Find(pDICOMELEMENT p) {
    if (!bIndexed) {
      index.reserve(entries.size());
      for (V_UINT32 i = 0; i < entries.size(); ++i) index.emplace(entries[i].p, i);
      bIndexed = true;
    }
    auto it = index.find(p);
    return it == index.end() ? kNone : it->second;
  }
};

class Sink;

// Read-ahead over a source file for short values, which a loaded data set keeps side by
// side: one read serves many of them. Valid for one write only (Reset).
struct SourceWindow {
  static constexpr V_UINT32 kSize = 65536;
  static constexpr V_UINT32 kLargest = 16384;  // longer values are read directly
  VDicomFile* pFile = nullptr;
  V_UINT64 nStart = 0;
  V_UINT32 nHave = 0;
  V_UINT8* pBytes = nullptr;
  ~SourceWindow() { VK_FREE(pBytes); }
  void Reset() {
    pFile = nullptr;
    nHave = 0;
  }
  // Copies n bytes at nAt of pFile (known to hold nSize bytes) into pDest.
  bool Read(VDicomFile* f, V_UINT64 nSize, V_UINT64 nAt, V_UINT8* pDest, V_UINT32 n) {
    if (nAt > nSize || n > nSize - nAt) return false;
    if (f != pFile || nAt < nStart || nAt + n > nStart + nHave) {
      if (!pBytes && !(pBytes = static_cast<V_UINT8*>(VK_ALLOC(kSize)))) return false;
      const V_UINT32 nWant = V_UINT32(std::min<V_UINT64>(kSize, nSize - nAt));
      pFile = nullptr;
      if (!f->ReadAbsolute(nAt, pBytes, nWant)) return false;
      pFile = f;
      nStart = nAt;
      nHave = nWant;
    }
    memcpy(pDest, pBytes + (nAt - nStart), n);
    return true;
  }
};

struct WriteState {
  Layout layout;
  // The save in progress: writes to pFile go through pSink.
  VDicomFile* pFile = nullptr;
  Sink* pSink = nullptr;
  SourceWindow window;
};

WriteStateHolder::~WriteStateHolder() {
  if (p) VK_DELETE(p);
}

// The output of one write: a write-behind buffer in front of the file, and from
// BeginDeflate on the deflater between the two. Positions are those of the bytes as
// written before deflating.
class Sink {
public:
  // nExpected: about how many bytes the write makes; a small output gets a small buffer.
  explicit Sink(VDicomFile* pFile, V_UINT64 nPosition, SendRecipe* pRecipe = nullptr,
                V_UINT64 nExpected = kSinkBuffer)
      : m_pFile(pFile),
        m_pRecipe(pRecipe),
        m_nPosition(nPosition),
        m_nCapacity(size_t(std::clamp<V_UINT64>(nExpected, 4096, kSinkBuffer))) {}
  ~Sink() { VK_FREE(m_pBuffer); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  V_UINT64 Position() const { return m_nPosition; }
  bool Failed() const { return m_bFailed; }

  bool Put(const void* pData, size_t n) { return Take(static_cast<const V_UINT8*>(pData), n, 1); }
  // The bytes with each unit reversed (nUnit 1: as they are).
  bool PutSwapped(const void* pData, size_t n, V_UINT32 nUnit) {
    return Take(static_cast<const V_UINT8*>(pData), n, nUnit);
  }

  // A message for the network: values of read-only source files may be sent in place.
  bool CanReference() const { return m_pRecipe && !m_bDeflating && !m_bFailed; }
  bool CanReference(const VDicomFile* pSource) const { return CanReference() && m_pRecipe->Prepare(pSource); }
  bool Reference(const VDicomFile* pSource, V_UINT64 nOffset, V_UINT64 nLength, V_UINT32 nUnit) {
    if (!CanReference() || !Flush() || !m_pRecipe->Reference(pSource, nOffset, nLength, nUnit)) return Fail();
    m_nPosition += nLength;
    return true;
  }

  bool BeginDeflate() {
    if (m_bFailed || !Flush()) return Fail();
    if (!m_deflater.Start()) return Fail();
    m_bDeflating = true;
    return true;
  }
  bool Finish() {
    if (m_bFailed || !Flush()) return Fail();
    if (m_bDeflating && !m_deflater.Finish(true, Target(), Context())) return Fail();
    m_bDeflating = false;
    return true;
  }

private:
  bool Fail() {
    m_bFailed = true;
    return false;
  }
  static bool ToFile(void* pContext, const V_UINT8* pData, V_UINT32 n) {
    // Never a count of 0: the file layer truncates on it.
    return n == 0 || static_cast<VDicomFile*>(pContext)->Write(pData, n);
  }
  static bool ToRecipe(void* pContext, const V_UINT8* pData, V_UINT32 n) {
    return static_cast<SendRecipe*>(pContext)->Append(pData, n);
  }
  DeflateSink Target() const { return m_pRecipe ? &Sink::ToRecipe : &Sink::ToFile; }
  void* Context() const { return m_pRecipe ? static_cast<void*>(m_pRecipe) : static_cast<void*>(m_pFile); }
  bool Out(const V_UINT8* p, size_t n) {
    if (m_bDeflating) return m_deflater.Feed(p, n, Target(), Context());
    while (n) {
      const V_UINT32 k = V_UINT32(std::min<size_t>(n, 1u << 30));
      if (!Target()(Context(), p, k)) return false;
      p += k;
      n -= k;
    }
    return true;
  }
  bool Flush() {
    if (!m_nUsed) return true;
    const size_t n = m_nUsed;
    m_nUsed = 0;
    return Out(m_pBuffer, n);
  }
  bool Take(const V_UINT8* p, size_t n, V_UINT32 nUnit) {
    if (m_bFailed) return false;
    if (!n) return true;
    if (!m_pBuffer && !(m_pBuffer = static_cast<V_UINT8*>(VK_ALLOC(m_nCapacity)))) return Fail();
    while (n) {
      if (m_nUsed == m_nCapacity && !Flush()) return Fail();
      // Whole units only, so that a unit is never split between two flushes.
      size_t k = std::min(n, m_nCapacity - m_nUsed);
      if (nUnit > 1 && k < n) {
        k -= k % nUnit;
        if (!k) {
          if (!Flush()) return Fail();
          continue;
        }
      }
      if (nUnit > 1)
        CopySwapped(m_pBuffer + m_nUsed, p, k, nUnit);
      else
        memcpy(m_pBuffer + m_nUsed, p, k);
      m_nUsed += k;
      p += k;
      n -= k;
      m_nPosition += k;
    }
    return true;
  }

  VDicomFile* m_pFile;
  SendRecipe* m_pRecipe;
  V_UINT64 m_nPosition;
  size_t m_nCapacity;
  V_UINT8* m_pBuffer = nullptr;
  size_t m_nUsed = 0;
  bool m_bFailed = false;
  bool m_bDeflating = false;
  Deflater m_deflater;
};

namespace {

// Lays out the whole data set as the writer writes it with nFlags.
void BuildLayout(VDicomDS* pDS, Layout& L, V_UINT16 nFlags, V_UINT16 nCompression) {
  L.Clear();
  L.nFlags = nFlags;
  L.nCompression = nCompression;
  L.nGeneration = pDS->GetEditGeneration();
  const Encoding top = EncodingOf(nFlags);
  const bool bExclude = nFlags & DS_EXCLUDE_METAHEADER_GROUP;
  const bool bGroupLengths = nFlags & DS_GROUP_LENGTHS;
  const bool bMeta = nFlags & DS_METAHEADER_PRESENT;
  const bool bDefined = nFlags & DS_LENGTH_EXPLICIT;
  L.nBase = bMeta ? 132 : 0;
  V_UINT64 pos = L.nBase;

  struct Open {
    V_UINT32 nEntry;        // the container, kNone for the top level
    pDICOMELEMENT pNext;    // the next element of the level
    V_UINT32 nGroup;        // the current group
    V_UINT32 nGroupEntry;   // the first element of the group, when it has a group length
    bool bLittle, bExplicit;
    bool bImplicitUN;       // inside the content of an explicit UN of undefined length
    bool bRecords;          // the top-level directory record sequence
    V_UINT16 nVR;           // the container's VR as written (0 for the top level)
  };
  // A file's meta group follows "DICM" even when the tree holds lower groups (0000,
  // 0001: invalid, but read): those are written after it. The top level is walked through
  // this list; the levels below through their links.
  std::vector<pDICOMELEMENT> top0;
  pDICOMELEMENT pFirst = pDS->GetFirstElement(nullptr, TRUE, TRUE);
  if (bMeta && pFirst && (pFirst->nTag >> 16) < 0x0002) {
    for (pDICOMELEMENT p = pFirst; p; p = p->pNext)
      if ((p->nTag >> 16) == 0x0002) top0.push_back(p);
    for (pDICOMELEMENT p = pFirst; p; p = p->pNext)
      if ((p->nTag >> 16) != 0x0002) top0.push_back(p);
  }
  size_t nTopNext = 0;
  auto nextTop = [&](pDICOMELEMENT p) -> pDICOMELEMENT {
    if (top0.empty()) return p ? p->pNext : nullptr;
    return nTopNext < top0.size() ? top0[nTopNext++] : nullptr;
  };
  std::vector<Open> stack;
  stack.push_back({kNone, top0.empty() ? pFirst : nextTop(nullptr), kNoGroup, kNone, top.bLittle, top.bExplicit,
                   false, false, 0});
  auto closeGroup = [&](Open& o) {
    if (o.nGroupEntry == kNone) return;
    WriteEntry& g = L.entries[o.nGroupEntry];
    g.nGroupLength = V_UINT32(std::min<V_UINT64>(pos - g.nHeader, kMaxOutput));
    o.nGroupEntry = kNone;
  };
  while (!stack.empty()) {
    Open& o = stack.back();
    pDICOMELEMENT p = o.pNext;
    if (!p) {
      closeGroup(o);
      const V_UINT32 c = o.nEntry;
      stack.pop_back();
      if (c == kNone) break;
      WriteEntry& e = L.entries[c];
      if (e.nFlags & kEntryDelimiter)
        pos += 8;
      else
        e.nLength = V_UINT32(std::min<V_UINT64>(pos - e.nContent, kMaxOutput));
      e.nEnd = pos;
      e.nSubtreeEnd = V_UINT32(L.entries.size());
      continue;
    }
    o.pNext = stack.size() == 1 ? nextTop(p) : p->pNext;
    const V_UINT32 nGroup = p->nTag >> 16;
    const bool bMetaElement = nGroup == 0x0002;
    if (bMetaElement && bExclude) continue;
    const bool bLittle = bMetaElement || o.bLittle, bExplicit = bMetaElement || o.bExplicit;
    const bool bItem = p->nTag == kItemTag;
    const bool bContainer = p->nLength == kUndefinedLength;
    const V_UINT32 nIndex = V_UINT32(L.entries.size());
    WriteEntry e{};
    e.p = p;
    e.nFlags = V_UINT8((bLittle ? kEntryLittle : 0) | (bExplicit ? kEntryExplicit : 0));
    e.nSpan = pos;
    if (!bItem && nGroup != o.nGroup) {
      closeGroup(o);
      o.nGroup = nGroup;
      if (bGroupLengths || (bMeta && bMetaElement)) {
        e.nFlags |= kEntryGroupLength;
        pos += 12;
        o.nGroupEntry = nIndex;
      }
    }
    e.nHeader = pos;
    if (bContainer) {
      e.nVR = bItem ? p->nVR : WrittenVR(p->nVR, kUndefinedLength);
      e.nFlags |= kEntryContainer;
      // CP-246: the content of a UN of undefined length in explicit data is implicit
      // little endian. Level by level as the reader takes it: a group 0002 container has
      // explicit little-endian content, and an item has the VR of its sequence (OB
      // under SQ), so an item of a UN container in explicit data starts implicit content
      // too. Everything inside UN content keeps undefined lengths.
      const V_UINT16 nReadVR = bItem ? (o.nVR && o.nVR != kVR_SQ ? o.nVR : kVR_OB) : e.nVR;
      const bool bStartsUN = o.bExplicit && nReadVR == kVR_UN;
      const bool bInUN = o.bImplicitUN || bStartsUN;
      const bool cLittle = bStartsUN || bLittle;
      const bool cExplicit = !bStartsUN && bExplicit;
      e.nFlags |= V_UINT8((cLittle ? kEntryContentLittle : 0) | (cExplicit ? kEntryContentExplicit : 0));
      e.nLength = kUndefinedLength;
      if (bDefined && !bInUN) {
        // Only a sequence or an item in one is read back as a container when its length
        // is defined: anything else (encapsulated pixel data, an OB or UN container)
        // keeps the undefined length, or its content would be taken for a value.
        // So does an item outside any sequence (at the top level).
        const bool bKeepsUndefined = (p->nTag == kPixelDataTag && nCompression) || (!bItem && p->nVR != kVR_SQ) ||
                                     (bItem && stack.size() == 1);
        if (!p->pChild)
          e.nLength = 0;
        else if (!bKeepsUndefined)
          e.nLength = 0;  // set when the content is laid out
        else
          e.nFlags |= kEntryDelimiter;
      } else {
        e.nFlags |= kEntryDelimiter;
      }
      pos += HeaderSize(p->nTag, e.nVR, bExplicit);
      e.nContent = pos;
      if (bItem && o.bRecords && p->nRecordOffset) L.records.emplace(p->nRecordOffset, e.nHeader);
      L.entries.push_back(e);
      if (bDefined && !bInUN && !p->pChild) {
        // Written with length 0 and nothing after it.
        L.entries.back().nEnd = pos;
        L.entries.back().nSubtreeEnd = nIndex + 1;
        continue;
      }
      stack.push_back({nIndex, p->pChild, kNoGroup, kNone, cLittle, cExplicit, bInUN,
                       !bItem && stack.size() == 1 && p->nTag == kRecordSequenceTag, e.nVR});
      continue;
    }
    // A value. Directory offsets name records; their value is a 4-byte position.
    const bool bLink = IsDirectoryOffsetTag(p->nTag) && (p->nLength == 4 || (p->nLength == 0 && p->nRecordOffset));
    // DICOM values have even lengths: an odd value held in memory (built byte by byte)
    // is written with one pad byte.
    const V_UINT32 nLength = bLink ? 4 : p->nLength + (p->nLength & 1u);
    if (bLink) e.nFlags |= kEntryLink;
    e.nVR = bItem ? p->nVR : WrittenVR(p->nVR, nLength);
    e.nLength = nLength;
    pos += HeaderSize(p->nTag, e.nVR, bExplicit);
    e.nContent = pos;
    pos += nLength;
    e.nEnd = pos;
    e.nSubtreeEnd = nIndex + 1;
    if (bItem && o.bRecords && p->nRecordOffset) L.records.emplace(p->nRecordOffset, e.nHeader);
    L.entries.push_back(e);
  }
  L.nTotal = pos;
  L.bTooLarge = pos > kMaxOutput;
  for (const WriteEntry& e : L.entries)
    if ((e.nFlags & kEntryLink) && e.p->nRecordOffset && !L.records.count(e.p->nRecordOffset)) L.bBadLink = true;
  L.bValid = true;
}

const char* UidOf(V_UINT16 nFlags, V_UINT16 nCompression) {
  switch (nCompression) {
    case 0: {
      if (nFlags & DS_DEFLATED) return "1.2.840.10008.1.2.1.99";
      const Encoding enc = EncodingOf(nFlags);
      if (!enc.bLittle) return "1.2.840.10008.1.2.2";
      return enc.bExplicit ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2";
    }
    case 1: return "1.2.840.10008.1.2.5";
    case 2: return "1.2.840.10008.1.2.4.70";
    case 3: return "1.2.840.10008.1.2.4.50";
    case 4: return "1.2.840.10008.1.2.4.80";
    case 5: return "1.2.840.10008.1.2.4.81";
    case 6: return "1.2.840.10008.1.2.4.90";
    case 7: return "1.2.840.10008.1.2.4.91";
    default: return nullptr;
  }
}

// (0002,0010) as it was before a save: its segments (not its bytes, which may be large
// and live in the source), or that there was none.
struct SavedValue {
  bool bExisted = false;
  V_UINT16 nVR = 0;
  V_UINT32 nLength = 0;
  std::vector<VDicomFile*> files;
  std::vector<V_UINT32> offsets, lengths;
};

}  // namespace

}  // namespace vkd

using vkd::Layout;
using vkd::Sink;
using vkd::WriteEntry;

namespace {

// The writer's state of a data set, made on first use.
vkd::WriteState* StateOf(vkd::WriteStateHolder& h) {
  if (!h.p) h.p = VK_NEW(vkd::WriteState);
  return h.p;
}

// Writes entries [i0, iEnd) of the layout (whole subtrees), closing containers as their
// subtrees end. nDeflateAt: the index before which deflating starts (kNone: never).
class RangeWriter {
public:
  RangeWriter(VDicomDS* pDS, Layout& L, Sink& sink, VDicomFile* pFile)
      : m_pDS(pDS), m_L(L), m_sink(sink), m_pFile(pFile) {}

  V_UINT16 Run(V_UINT32 i0, V_UINT32 iEnd, V_UINT32 nDeflateAt) {
    std::vector<V_UINT32> open;
    for (V_UINT32 i = i0; i < iEnd; ++i) {
      while (!open.empty() && m_L.entries[open.back()].nSubtreeEnd <= i) {
        if (!Close(open.back())) return DICOM_ERROR_WRITE;
        open.pop_back();
      }
      if (i == nDeflateAt && !m_sink.BeginDeflate()) return DICOM_ERROR_WRITE;
      const WriteEntry& e = m_L.entries[i];
      if (!Element(e)) return DICOM_ERROR_WRITE;
      if (e.nFlags & kContainerFlag) open.push_back(i);
    }
    while (!open.empty()) {
      if (!Close(open.back())) return DICOM_ERROR_WRITE;
      open.pop_back();
    }
    if (nDeflateAt == iEnd && !m_sink.BeginDeflate()) return DICOM_ERROR_WRITE;
    return DICOM_SUCCESS;
  }

private:
  static constexpr V_UINT8 kContainerFlag = vkd::kEntryContainer;

  bool Header(V_UINT32 nTag, V_UINT16 nVR, V_UINT32 nLength, bool bLittle, bool bExplicit) {
    V_UINT8 b[12];
    const V_UINT32 n = FormatHeader(b, nTag, nVR, nLength, bLittle, bExplicit);
    return m_sink.Put(b, n);
  }

  bool Element(const WriteEntry& e) {
    const bool bLittle = e.nFlags & vkd::kEntryLittle, bExplicit = e.nFlags & vkd::kEntryExplicit;
    const pDICOMELEMENT p = e.p;
    // The layout and the bytes must agree, or every later position would be wrong.
    if (m_sink.Position() != e.nSpan) return false;
    if ((e.nFlags & vkd::kEntryGroupLength) &&
        !(Header(p->nTag & 0xFFFF0000u, kVR_UL, 4, bLittle, bExplicit) && Value32(e.nGroupLength, bLittle)))
      return false;
    if (!Header(p->nTag, e.nVR, e.nLength, bLittle, bExplicit)) return false;
    if (e.nFlags & vkd::kEntryContainer) return true;
    if (e.nFlags & vkd::kEntryLink) {
      V_UINT64 at = 0;
      if (p->nRecordOffset) {
        auto it = m_L.records.find(p->nRecordOffset);
        if (it == m_L.records.end() || it->second > kMaxOutput) return false;
        at = it->second;
      }
      return Value32(V_UINT32(at), bLittle);
    }
    if (!e.nLength) return true;
    if (p->nLength && !m_pDS->CopyFileBinaryValue(p, 0, p->nLength, p->nVR, bLittle ? TRUE : FALSE, m_pFile,
                                                  e.nContent, bExplicit ? TRUE : FALSE))
      return false;
    if (e.nLength == p->nLength) return true;
    const V_UINT8 pad = PadByteOf(p->nVR);
    return m_sink.Put(&pad, 1);
  }

  bool Value32(V_UINT32 v, bool bLittle) {
    V_UINT8 b[4];
    Put32(b, v, bLittle);
    return m_sink.Put(b, 4);
  }

  bool Close(V_UINT32 c) {
    const WriteEntry& e = m_L.entries[c];
    if (!(e.nFlags & vkd::kEntryDelimiter)) return m_sink.Position() == e.nEnd;
    const V_UINT32 nTag = e.p->nTag == vkd::kItemTag ? kItemDelimiter : kSequenceDelimiter;
    if (!Header(nTag, 0, 0, e.nFlags & vkd::kEntryContentLittle, false)) return false;
    return m_sink.Position() == e.nEnd;
  }

  VDicomDS* m_pDS;
  Layout& m_L;
  Sink& m_sink;
  VDicomFile* m_pFile;
};

// Routes Write calls on pFile into the sink while a write runs; undone on every path.
class ActiveWrite {
public:
  ActiveWrite(vkd::WriteState* pState, VDicomFile* pFile, Sink* pSink) : m_pState(pState) {
    pState->window.Reset();
    m_pPrevFile = pState->pFile;
    m_pPrevSink = pState->pSink;
    pState->pFile = pFile;
    pState->pSink = pSink;
  }
  ~ActiveWrite() {
    m_pState->window.Reset();
    m_pState->pFile = m_pPrevFile;
    m_pState->pSink = m_pPrevSink;
  }
  ActiveWrite(const ActiveWrite&) = delete;
  ActiveWrite& operator=(const ActiveWrite&) = delete;

private:
  vkd::WriteState* m_pState;
  VDicomFile* m_pPrevFile;
  Sink* m_pPrevSink;
};

}  // namespace

// ---------------------------------------------------------------- element writing

V_UINT16 VDicomDS::WriteElement(VDicomFile* pFile, V_UINT32 nTag, V_UINT16 nVR, V_UINT32 nLength,
                                BOOL bLittleEndian, BOOL bExplicitVR) {
  if (!pFile) return DICOM_ERROR_PARAMETER;
  V_UINT8 b[12];
  const V_UINT32 n = FormatHeader(b, nTag, nVR, nLength, bLittleEndian, bExplicitVR);
  vkd::WriteState* s = m_write.p;
  if (s && s->pSink && s->pFile == pFile) return s->pSink->Put(b, n) ? DICOM_SUCCESS : DICOM_ERROR_WRITE;
  return pFile->Write(b, n) ? DICOM_SUCCESS : DICOM_ERROR_WRITE;
}

BOOL VDicomDS::Write(VDicomFile* pFile, const void* pBuffer, V_UINT32 nLength, V_UINT16 nVR, BOOL bLittleEndian) {
  if (!pFile || (!pBuffer && nLength)) return FALSE;
  if (!nLength) return TRUE;
  const V_UINT32 nUnit = bLittleEndian ? 1 : UnitOfVR(nVR);
  vkd::WriteState* s = m_write.p;
  if (s && s->pSink && s->pFile == pFile) return s->pSink->PutSwapped(pBuffer, nLength, nUnit) ? TRUE : FALSE;
  const auto* src = static_cast<const V_UINT8*>(pBuffer);
  if (nUnit <= 1) return pFile->Write(src, nLength);
  // The caller's bytes are only read: they are swapped into a scratch copy.
  constexpr V_UINT32 kScratch = 65536;
  V_UINT8* pScratch = static_cast<V_UINT8*>(VK_ALLOC(kScratch));
  if (!pScratch) return FALSE;
  BOOL ok = TRUE;
  for (V_UINT32 done = 0; ok && done < nLength;) {
    V_UINT32 n = std::min(kScratch, nLength - done);
    if (n < nLength - done) n -= n % nUnit;
    CopySwapped(pScratch, src + done, n, nUnit);
    ok = pFile->Write(pScratch, n);
    done += n;
  }
  VK_FREE(pScratch);
  return ok;
}

BOOL VDicomDS::CopyFileBinaryValue(pDICOMELEMENT pElement, V_UINT32 nOffset, V_UINT32 nCount, V_UINT16 nVR,
                                   BOOL bLittleEndian, VDicomFile* pFile, V_UINT64 nPosition, BOOL /*bExplicitVR*/) {
  if (nCount == 0) return TRUE;
  if (!pElement || !pFile || pElement->nLength == vkd::kUndefinedLength || nOffset > pElement->nLength ||
      nCount > pElement->nLength - nOffset)
    return FALSE;
  vkd::WriteState* s = m_write.p;
  const bool bStream = s && s->pSink && s->pFile == pFile;
  if (bStream && s->pSink->Position() != nPosition) return FALSE;
  if (bStream && nOffset == 0 && nCount >= kReferenceMin && s->pSink->CanReference()) {
    switch (ReferenceValue(pElement, nCount, nVR, bLittleEndian, s->pSink)) {
      case vkd::Referenced::kYes: return TRUE;
      case vkd::Referenced::kFailed: return FALSE;
      case vkd::Referenced::kNo: break;
    }
  }
  if (bStream && nOffset == 0 && nCount <= vkd::SourceWindow::kLargest) {
    // A short value wholly in source files: through the read-ahead window.
    std::lock_guard<std::recursive_mutex> guard(m_valueLock);
    V_UINT8 buf[vkd::SourceWindow::kLargest];
    V_UINT32 done = 0;
    bool ok = pElement->nSegmentCount > 0;
    for (V_UINT32 i = 0; ok && i < pElement->nSegmentCount && done < nCount; ++i) {
      VDicomFile* f = pElement->pSegmentFiles[i];
      const V_UINT32 n = std::min(pElement->pSegmentLengths[i], nCount - done);
      if (!n) continue;
      if (!f || f == &m_valueFile || pElement->pSegmentOffsets[i] == vkd::kNoData) {
        ok = false;
        break;
      }
      ok = s->window.Read(f, f->nSize, pElement->pSegmentOffsets[i], buf + done, n);
      done += n;
    }
    if (ok && done == nCount) {
      // Stored order to little endian, as GetFileBinaryValue gives it.
      ConvertFileBinaryValue(buf, nCount, pElement->nVR, UnitOf(pElement) <= 1 ? TRUE : FALSE);
      return Write(pFile, buf, nCount, nVR, bLittleEndian);
    }
    // Anything else (the value file, a value past its file's end) takes the plain path.
  }
  V_UINT8 small[kSmallBlock];
  V_UINT8* pBlock = nCount >= kSmallBlock ? static_cast<V_UINT8*>(VK_ALLOC(kCopyBlock)) : nullptr;
  const V_UINT32 nBlock = pBlock ? kCopyBlock : kSmallBlock;
  V_UINT8* buf = pBlock ? pBlock : small;
  BOOL ok = TRUE;
  for (V_UINT32 done = 0; ok && done < nCount;) {
    const V_UINT32 n = std::min(nBlock, nCount - done);
    ok = GetFileBinaryValue(pElement, buf, nOffset + done, n);
    if (ok && !bStream) ok = pFile->SeekTo(nPosition + done);
    if (ok) ok = Write(pFile, buf, n, nVR, bLittleEndian);
    done += n;
  }
  VK_FREE(pBlock);
  return ok;
}

// A large value wholly in a read-only source file goes into the message as a range of
// that file; the bytes are read when its PDUs are made.
vkd::Referenced VDicomDS::ReferenceValue(pDICOMELEMENT p, V_UINT32 nCount, V_UINT16 nVR, BOOL bLittleEndian,
                                         vkd::Sink* pSink) {
  std::lock_guard<std::recursive_mutex> guard(m_valueLock);
  if (p->nLength != nCount || !SegmentsInFiles(p)) return vkd::Referenced::kNo;
  // Stored order to little endian, then to the output order: units are reversed when
  // exactly one of the two turns them.
  const V_UINT32 nVRUnit = UnitOfVR(nVR);
  const bool bSwap = nVRUnit > 1 && ((UnitOf(p) > 1) != !bLittleEndian);
  const V_UINT32 nUnit = bSwap ? nVRUnit : 1;
  const V_UINT32 n = p->nSegmentCount;
  V_UINT64 nSum = 0;
  for (V_UINT32 i = 0; i < n && nSum < nCount; ++i) {
    const V_UINT32 nLen = std::min(p->pSegmentLengths[i], V_UINT32(nCount - nSum));
    if (!nLen) continue;
    // Units must not straddle two segments.
    if (!pSink->CanReference(p->pSegmentFiles[i]) || (nSum % nUnit) != 0) return vkd::Referenced::kNo;
    nSum += nLen;
  }
  if (nSum != nCount) return vkd::Referenced::kNo;
  nSum = 0;
  for (V_UINT32 i = 0; i < n && nSum < nCount; ++i) {
    const V_UINT32 nLen = std::min(p->pSegmentLengths[i], V_UINT32(nCount - nSum));
    if (!nLen) continue;
    if (!pSink->Reference(p->pSegmentFiles[i], p->pSegmentOffsets[i], nLen, nUnit)) return vkd::Referenced::kFailed;
    nSum += nLen;
  }
  return vkd::Referenced::kYes;
}

// ---------------------------------------------------------------- lengths and positions

namespace {

// The layout for nFlags: the save's own while one runs, else the kept one, rebuilt when
// the tree or the flags changed.
Layout& LayoutFor(VDicomDS* pDS, vkd::WriteState* s, V_UINT16 nFlags) {
  Layout& L = s->layout;
  if (L.bValid && L.nFlags == nFlags && L.nGeneration == pDS->GetEditGeneration()) return L;
  V_UINT16 nTS = 0, nCompression = 0;
  pDS->GetTS(&nTS, &nCompression, nullptr);
  vkd::BuildLayout(pDS, L, nFlags, nCompression);
  return L;
}

V_UINT32 Clamp(V_UINT64 n) { return V_UINT32(std::min<V_UINT64>(n, kMaxOutput)); }

}  // namespace

V_UINT32 VDicomDS::GetLengthGroup(pDICOMELEMENT pElement, V_UINT16 nFlags) {
  try {
    if (!pElement || IsForeignElement(pElement)) return 0;
    Layout& L = LayoutFor(this, StateOf(m_write), nFlags);
    const V_UINT32 i = L.Find(pElement);
    if (i == kNone) return 0;
    const V_UINT32 nGroup = pElement->nTag >> 16;
    V_UINT32 last = i;
    for (pDICOMELEMENT p = pElement->pNext; p && (p->nTag >> 16) == nGroup; p = p->pNext) {
      const V_UINT32 k = L.Find(p);
      if (k != kNone) last = k;
    }
    return Clamp(L.entries[last].nEnd - L.entries[i].nHeader);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

V_UINT32 VDicomDS::GetLengthSequence(pDICOMELEMENT pElement, V_UINT16 nFlags) {
  try {
    if (IsForeignElement(pElement)) return 0;
    Layout& L = LayoutFor(this, StateOf(m_write), nFlags);
    pDICOMELEMENT pParent = pElement ? pElement->pParent : nullptr;
    if (!pParent) return Clamp(L.nTotal - L.nBase);
    const V_UINT32 c = L.Find(pParent);
    if (c == kNone) return 0;
    const WriteEntry& e = L.entries[c];
    return Clamp(e.nEnd - ((e.nFlags & vkd::kEntryDelimiter) ? 8 : 0) - e.nContent);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

V_UINT32 VDicomDS::GetOffsetElement(pDICOMELEMENT pElement, V_UINT16 nFlags) {
  try {
    if (!pElement || IsForeignElement(pElement)) return 0;
    Layout& L = LayoutFor(this, StateOf(m_write), nFlags);
    const V_UINT32 i = L.Find(pElement);
    return i == kNone ? 0 : Clamp(L.entries[i].nHeader);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// ---------------------------------------------------------------- sequences

V_UINT16 VDicomDS::WriteSequence(VDicomFile* pFile, pDICOMELEMENT pElement, V_UINT16 nFlags) {
  if (!pFile) return DICOM_ERROR_PARAMETER;
  try {
    if (IsForeignElement(pElement)) return DICOM_ERROR_PARAMETER;
    vkd::WriteState* s = StateOf(m_write);
    Layout& L = LayoutFor(this, s, nFlags);
    if (L.bTooLarge || L.bBadLink) return DICOM_ERROR_WRITE;
    pDICOMELEMENT pParent = pElement ? pElement->pParent : nullptr;
    V_UINT32 i0 = 0, iEnd = V_UINT32(L.entries.size());
    if (pParent) {
      const V_UINT32 c = L.Find(pParent);
      if (c == kNone) return DICOM_SUCCESS;  // a level that is not written
      i0 = c + 1;
      iEnd = L.entries[c].nSubtreeEnd;
    }
    if (i0 >= iEnd) return DICOM_SUCCESS;
    if (s->pSink && s->pFile == pFile) {
      RangeWriter w(this, L, *s->pSink, pFile);
      return w.Run(i0, iEnd, kNone);
    }
    Sink sink(pFile, L.entries[i0].nSpan);
    ActiveWrite active(s, pFile, &sink);
    RangeWriter w(this, L, sink, pFile);
    const V_UINT16 r = w.Run(i0, iEnd, kNone);
    if (r != DICOM_SUCCESS) return r;
    return sink.Finish() ? DICOM_SUCCESS : DICOM_ERROR_WRITE;
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}

// ---------------------------------------------------------------- transfer syntax

BOOL VDicomDS::SetTS(V_UINT16 nFlags, V_UINT16 nCompression) {
  try {
    const char* pszUid = vkd::UidOf(nFlags, nCompression);
    if (!pszUid) return FALSE;
    pDICOMELEMENT p = FindFirstElement(nullptr, kTransferSyntaxTag, TRUE);
    if (!p) p = InsertElement(nullptr, FALSE, kTransferSyntaxTag, kVR_UI, FALSE, 0xFFFFFFFF);
    if (!p || p->nLength == vkd::kUndefinedLength) return FALSE;
    if (!SetBinaryValue(p, pszUid, V_UINT32(strlen(pszUid)))) return FALSE;
    FreeValue(p);
    return TRUE;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
}

// ---------------------------------------------------------------- saving

namespace {

// The flags a save writes with: nFlags completed from the data set (see SaveDS).
V_UINT16 EffectiveFlags(V_UINT16 nFlags, V_UINT16 nOwn, V_UINT16 nCompression, V_UINT16* pF) {
  constexpr V_UINT16 kOrder = DS_LITTLE_ENDIAN | DS_BIG_ENDIAN, kVR = DS_IMPLICIT_VR | DS_EXPLICIT_VR;
  constexpr V_UINT16 kHeader = DS_METAHEADER_PRESENT | DS_METAHEADER_ABSENT;
  if ((nFlags & kOrder) == kOrder || (nFlags & kVR) == kVR) return DICOM_ERROR_PARAMETER;
  V_UINT16 F = nFlags & V_UINT16(~DS_DEFLATED);
  if (!(nFlags & kHeader)) F |= nOwn & kHeader;
  if (F & DS_METAHEADER_PRESENT) F &= V_UINT16(~DS_METAHEADER_ABSENT);
  bool bDeflate = (nFlags & DS_DEFLATED) || (!(nFlags & (kOrder | kVR)) && (nOwn & DS_DEFLATED));
  if (nCompression) {
    // No transfer syntax pairs encapsulated pixel data with another encoding, or deflate.
    F = V_UINT16((F & ~(kOrder | kVR)) | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
  } else {
    if (bDeflate) {
      if (nFlags & (DS_BIG_ENDIAN | DS_IMPLICIT_VR)) return DICOM_ERROR_PARAMETER;
      F |= DS_LITTLE_ENDIAN | DS_EXPLICIT_VR | DS_DEFLATED;
    }
    if (!(F & kOrder)) F |= nOwn & kOrder;
    if (!(F & kVR)) F |= nOwn & kVR;
    if ((F & kOrder) == kOrder || (F & kVR) == kVR) return DICOM_ERROR_PARAMETER;
    if (!(F & kOrder)) F |= DS_LITTLE_ENDIAN;
    if (!(F & kVR)) F |= DS_EXPLICIT_VR;
    if ((F & DS_BIG_ENDIAN) && (F & DS_IMPLICIT_VR)) return DICOM_ERROR_PARAMETER;
  }
  *pF = F;
  return DICOM_SUCCESS;
}

}  // namespace

V_UINT16 VDicomDS::SaveDS(const V_WCHAR* pszFile, V_UINT16 nFlags) {
  if (!pszFile) return DICOM_ERROR_PARAMETER;
  try {
    V_UINT16 nTS = 0, nCompression = 0, F = 0;
    GetTS(&nTS, &nCompression, nullptr);
    V_UINT16 r = EffectiveFlags(nFlags, m_nFlags, nCompression, &F);
    if (r != DICOM_SUCCESS) return r;
    // The save buffers its own output: the file writes straight through, so that every
    // failed write shows at once and closing can fail only in the rename.
    VDicomFile out;
    out.SetBuffering(FALSE);
    if (!out.Open(pszFile, DICOM_FILE_CREATE | DICOM_FILE_WRITE | DICOM_FILE_KERNEL | DICOM_FILE_OWNED))
      return DICOM_ERROR_OPEN;
    r = SaveEffective(&out, F, nCompression);
    if (r != DICOM_SUCCESS) {
      out.Abandon();
      out.Close(TRUE);
      return r;
    }
    return out.Close(FALSE) ? DICOM_SUCCESS : DICOM_ERROR_OPEN;
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}

V_UINT16 VDicomDS::SaveDS(VDicomFile* pFile, V_UINT16 nFlags) {
  if (!pFile) return DICOM_ERROR_PARAMETER;
  V_UINT16 r;
  try {
    V_UINT16 nTS = 0, nCompression = 0, F = 0;
    GetTS(&nTS, &nCompression, nullptr);
    r = EffectiveFlags(nFlags, m_nFlags, nCompression, &F);
    if (r == DICOM_SUCCESS) r = SaveEffective(pFile, F, nCompression);
  } catch (const std::bad_alloc&) {
    r = DICOM_ERROR_MEMORY;
  }
  if (!pFile->Close(FALSE) && r == DICOM_SUCCESS) r = DICOM_ERROR_WRITE;
  return r;
}

V_UINT16 VDicomDS::SaveEffective(VDicomFile* pFile, V_UINT16 F, V_UINT16 nCompression, vkd::SendRecipe* pRecipe) {
  vkd::WriteState* s = StateOf(m_write);
  // (0002,0010) names what is written, for the length of the save.
  bool bSwapTS = nCompression == 0 && !(F & DS_EXCLUDE_METAHEADER_GROUP);
  vkd::SavedValue saved;
  pDICOMELEMENT pTS = nullptr;
  if (bSwapTS) {
    pTS = FindFirstElement(nullptr, kTransferSyntaxTag, TRUE);
    // Already the UID written (an identity save): nothing to store or put back, and no
    // value file to open for it.
    const char* pszUid = vkd::UidOf(F, 0);
    const V_UINT32 nUid = V_UINT32(strlen(pszUid));
    char have[66];
    if (pTS && (pTS->nLength == nUid || pTS->nLength == nUid + 1) && GetFileBinaryValue(pTS, have, 0, pTS->nLength) &&
        memcmp(have, pszUid, nUid) == 0 && (pTS->nLength == nUid || have[nUid] == '\0'))
      bSwapTS = false;
  }
  if (bSwapTS) {
    if (pTS) {
      if (pTS->nLength == vkd::kUndefinedLength) return DICOM_ERROR_WRITE;
      saved.bExisted = true;
      saved.nVR = pTS->nVR;
      saved.nLength = pTS->nLength;
      const V_UINT32 n = pTS->nLength ? pTS->nSegmentCount : 0;
      for (V_UINT32 i = 0; i < n; ++i) {
        saved.files.push_back(pTS->pSegmentFiles[i]);
        saved.offsets.push_back(pTS->pSegmentOffsets[i]);
        saved.lengths.push_back(pTS->pSegmentLengths[i]);
      }
    }
  }
  // Puts (0002,0010) back as it was; FALSE when memory ran out doing so.
  auto restore = [&]() -> bool {
    if (!bSwapTS || (!saved.bExisted && !(F & DS_METAHEADER_PRESENT))) return true;
    pDICOMELEMENT p = FindFirstElement(nullptr, kTransferSyntaxTag, TRUE);
    if (!saved.bExisted) {
      if (p) DeleteElement(p);
      return true;
    }
    if (!p) return false;
    vkd::ReleaseSegments(p);
    vkd::ReleaseCaches(p);
    p->nLength = 0;
    p->nVR = saved.nVR;
    bool ok = true;
    for (size_t i = 0; i < saved.files.size(); ++i)
      if (saved.lengths[i] && !AttachSegment(p, saved.files[i], saved.offsets[i], saved.lengths[i])) ok = false;
    // A declared length that no segment backs (a value cut off by the end of its file)
    // comes back too.
    if (ok) p->nLength = saved.nLength;
    return ok;
  };
  // A bare data set without (0002,0010) gets none: a lone meta element would make the
  // output look like a file with a broken meta group.
  const bool bStoreTS = bSwapTS && (saved.bExisted || (F & DS_METAHEADER_PRESENT));
  if (bStoreTS && !SetTS(F, 0)) {
    restore();
    return DICOM_ERROR_WRITE;
  }
  V_UINT16 r = DICOM_SUCCESS;
  try {
    Layout& L = LayoutFor(this, s, F);
    if (L.bTooLarge || L.bBadLink) {
      r = DICOM_ERROR_WRITE;
    } else {
      Sink sink(pFile, 0, pRecipe, L.nTotal + 132);
      ActiveWrite active(s, pFile, &sink);
      if (F & DS_METAHEADER_PRESENT) {
        if (!sink.Put(m_preamble, 128) || !sink.Put("DICM", 4)) r = DICOM_ERROR_WRITE;
      }
      V_UINT32 nDeflateAt = kNone;
      if (F & DS_DEFLATED) {
        // Group 0002 stays plain in a file; a bare data set is deflated from its first byte.
        nDeflateAt = 0;
        if (F & DS_METAHEADER_PRESENT) {
          while (nDeflateAt < L.entries.size() && (L.entries[nDeflateAt].p->nTag >> 16) == 0x0002)
            nDeflateAt = L.entries[nDeflateAt].nSubtreeEnd;
        }
      }
      if (r == DICOM_SUCCESS) {
        RangeWriter w(this, L, sink, pFile);
        r = w.Run(0, V_UINT32(L.entries.size()), nDeflateAt);
      }
      if (r == DICOM_SUCCESS && !sink.Finish()) r = DICOM_ERROR_WRITE;
    }
  } catch (const std::bad_alloc&) {
    r = DICOM_ERROR_MEMORY;
  }
  if (!restore() && r == DICOM_SUCCESS) r = DICOM_ERROR_MEMORY;
  return r;
}

VKDICOM_API V_UINT16 V_DicomSaveDS(VDicomDS* pDS, const V_WCHAR* pszFile, V_UINT16 nFlags) {
  if (!pDS) return DICOM_ERROR_PARAMETER;
  return pDS->SaveDS(pszFile, nFlags);
}
