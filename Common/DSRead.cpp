// Reading a Part 10 file, a bare data set or a memory block into the element tree.
//
// The reader never reads a value it does not need: each element gets one segment that
// points into the source. Every input is hostile: positions are 64-bit, a declared length
// is checked against the bytes left before anything is read or allocated by it, skips go
// forward only, and nesting is bounded so that the parse (a loop with its own stack)
// cannot exhaust memory or recurse.
//
// Deflated data are inflated into the value file once the meta group has been read, and
// parsed from there; their offsets are reported as if the data were stored uncompressed.
#define VK_SOURCE VK_SOURCE_NAME(DSRead)
#include "DSPrivate.hpp"
#include "DSReadImage.hpp"
#include "DictVR.hpp"
#include "Utils.hpp"

#include <VKDicom/VDicomTag.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

using vkd::VRCode;

constexpr V_UINT16 kVR_OB = VRCode("OB");
constexpr V_UINT16 kVR_OW = VRCode("OW");
constexpr V_UINT16 kVR_SQ = VRCode("SQ");
constexpr V_UINT16 kVR_UN = VRCode("UN");
constexpr V_UINT16 kVR_UL = VRCode("UL");
constexpr V_UINT16 kVR_US = VRCode("US");
constexpr V_UINT16 kVR_SS = VRCode("SS");
constexpr V_UINT16 kVR_FL = VRCode("FL");
constexpr V_UINT16 kVR_FD = VRCode("FD");
constexpr V_UINT16 kVR_SL = VRCode("SL");
constexpr V_UINT16 kVR_UT = VRCode("UT");
constexpr V_UINT16 kOpenVR = 0xFFFF;  // implicit data: resolved by GetDefaultVR

constexpr V_UINT32 kItemDelimiter = 0xFFFEE00Du;
constexpr V_UINT32 kSequenceDelimiter = 0xFFFEE0DDu;
constexpr V_UINT32 kTransferSyntaxTag = 0x00020010u;

constexpr V_UINT16 kImplicitLE = DS_LITTLE_ENDIAN | DS_IMPLICIT_VR;
constexpr V_UINT16 kExplicitLE = DS_LITTLE_ENDIAN | DS_EXPLICIT_VR;
constexpr V_UINT16 kExplicitBE = DS_BIG_ENDIAN | DS_EXPLICIT_VR;

// Bounds of nesting: sequences, and containers of any kind (items nest in items).
constexpr V_UINT32 kMaxSequenceDepth = 256;
constexpr V_UINT32 kMaxContainerDepth = 2 * kMaxSequenceDepth + 2;
// The longest transfer syntax UID value that is read; a longer one is unknown.
constexpr V_UINT32 kMaxUidRead = 256;

constexpr bool IsDelimiter(V_UINT32 nTag) { return nTag == kItemDelimiter || nTag == kSequenceDelimiter; }

// Explicit VRs with two reserved bytes and a 4-byte length.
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

// The 34 VR codes: a group 0002 element without one of them is implicit.
bool IsKnownVRCode(V_UINT16 nVR) {
  static constexpr const char kCodes[] = "AEASATCSDADSDTFDFLISLOLTOBODOFOLOVOWPNSHSLSQSSSTSVTMUCUIULUNURUSUTUV";
  for (size_t i = 0; i + 1 < sizeof kCodes; i += 2)
    if (nVR == V_UINT16(V_UINT8(kCodes[i]) << 8 | V_UINT8(kCodes[i + 1]))) return true;
  return false;
}

bool IsDirectoryOffsetTag(V_UINT32 nTag) {
  return nTag == 0x00041200u || nTag == 0x00041202u || nTag == 0x00041400u || nTag == 0x00041420u ||
         nTag == 0x00041504u;
}

V_UINT16 Load16(const V_UINT8* p, bool bLittle) {
  return bLittle ? V_UINT16(p[0] | p[1] << 8) : V_UINT16(p[0] << 8 | p[1]);
}
V_UINT32 Load32(const V_UINT8* p, bool bLittle) {
  return bLittle ? V_UINT32(p[0]) | V_UINT32(p[1]) << 8 | V_UINT32(p[2]) << 16 | V_UINT32(p[3]) << 24
                 : V_UINT32(p[3]) | V_UINT32(p[2]) << 8 | V_UINT32(p[1]) << 16 | V_UINT32(p[0]) << 24;
}

// UID text of a value: up to the first NUL, without spaces at both ends.
std::string_view TrimUid(const char* p, size_t n) {
  const void* z = memchr(p, 0, n);
  if (z) n = size_t(static_cast<const char*>(z) - p);
  while (n && p[n - 1] == ' ') --n;
  while (n && *p == ' ') ++p, --n;
  return {p, n};
}

struct TSRow {
  const char* pszSuffix;  // after "1.2.840.10008.1.2"
  V_UINT16 nFlags;
  V_UINT16 nCompression;
};

constexpr V_UINT16 kCompressionUnknown = 10;

constexpr TSRow kTransferSyntaxes[] = {
    {"", kImplicitLE, 0},           {".1", kExplicitLE, 0},         {".2", kExplicitBE, 0},
    {".5", kExplicitLE, 1},         {".1.99", kExplicitLE, 0},      {".1.98", kExplicitLE, kCompressionUnknown},
    {".4.57", kExplicitLE, 2},      {".4.58", kExplicitLE, 2},      {".4.65", kExplicitLE, 2},
    {".4.66", kExplicitLE, 2},      {".4.70", kExplicitLE, 2},      {".4.50", kExplicitLE, 3},
    {".4.51", kExplicitLE, 3},      {".4.52", kExplicitLE, 3},      {".4.53", kExplicitLE, 3},
    {".4.54", kExplicitLE, 3},      {".4.55", kExplicitLE, 3},      {".4.56", kExplicitLE, 3},
    {".4.59", kExplicitLE, 3},      {".4.60", kExplicitLE, 3},      {".4.61", kExplicitLE, 3},
    {".4.62", kExplicitLE, 3},      {".4.63", kExplicitLE, 3},      {".4.64", kExplicitLE, 3},
    {".4.80", kExplicitLE, 4},      {".4.81", kExplicitLE, 5},      {".4.90", kExplicitLE, 6},
    {".4.91", kExplicitLE, 7},      {".4.100", kExplicitLE, 8},     {".4.101", kExplicitLE, 9},
    {".4.95", kExplicitLE, 0},
};

// Encoding bits and compression index of a UID (the default row for unknown ones).
void LookUpTS(std::string_view uid, V_UINT16* pnFlags, V_UINT16* pnCompression) {
  *pnFlags = kImplicitLE;
  *pnCompression = 0;
  if (uid == "1.2.840.10008.1.20") return;
  constexpr std::string_view kBase = "1.2.840.10008.1.2";
  if (uid.substr(0, kBase.size()) != kBase) return;
  const std::string_view rest = uid.substr(kBase.size());
  for (const TSRow& r : kTransferSyntaxes) {
    if (rest == r.pszSuffix) {
      *pnFlags = r.nFlags;
      *pnCompression = r.nCompression;
      return;
    }
  }
  // Other compressed syntaxes: pixel data stay encapsulated, with no codec.
  if (rest.substr(0, 3) == ".4." && rest.size() > 3) {
    *pnFlags = kExplicitLE;
    *pnCompression = kCompressionUnknown;
  }
}

bool IsDeflateUid(std::string_view uid) { return uid == "1.2.840.10008.1.2.1.99" || uid == "1.2.840.10008.1.2.4.95"; }

// Reads the source through its positional calls with a read-ahead window of its own:
// the file's position is never used, so value reads elsewhere do not disturb the parse.
class Source {
public:
  explicit Source(VDicomFile* pFile) : m_pFile(pFile), m_nSize(pFile->nSize) {}
  V_UINT64 Size() const { return m_nSize; }
  // Reading goes on in another file (the inflated data) of nSize bytes.
  void Switch(VDicomFile* pFile, V_UINT64 nSize) {
    m_pFile = pFile;
    m_nSize = nSize;
    m_nStart = 0;
    m_nHave = 0;
  }
  // Exactly n bytes at nAt (n at most kWindow), or false.
  bool Read(V_UINT64 nAt, void* pDest, V_UINT32 n) {
    if (nAt > m_nSize || n > m_nSize - nAt) return false;
    if (nAt < m_nStart || nAt + n > m_nStart + m_nHave) {
      const V_UINT32 nWant = V_UINT32(std::min<V_UINT64>(kWindow, m_nSize - nAt));
      if (!m_pFile->ReadAbsolute(nAt, m_window, nWant)) {
        m_nHave = 0;
        return false;
      }
      m_nStart = nAt;
      m_nHave = nWant;
    }
    memcpy(pDest, m_window + (nAt - m_nStart), n);
    return true;
  }

private:
  static constexpr V_UINT32 kWindow = 16384;
  VDicomFile* m_pFile;
  V_UINT64 m_nSize;
  V_UINT64 m_nStart = 0;
  V_UINT32 m_nHave = 0;
  V_UINT8 m_window[kWindow];
};

struct Frame {
  pDICOMELEMENT pParent;  // null: the top level, or a container that was not kept
  pDICOMELEMENT pLast;    // the element read last at this level
  V_UINT64 nStart;        // where the level's content starts
  V_UINT32 nDeclared;     // its declared length (kUndefinedLength: ended by a delimiter)
  bool bLittle;
  bool bExplicit;
  bool bDiscard;          // the content of a container that could not be inserted
  bool bSequence;
};

// What one candidate encoding gave.
struct Outcome {
  V_UINT16 nResult = DICOM_SUCCESS;
  bool bOverrun = false;     // a skipped value ran past the end of the data
  V_UINT64 nOverrunAt = 0;   // where that value started
  bool bDeflated = false;    // the data after the meta group were inflated
};

constexpr V_UINT64 kNoMetaEnd = ~V_UINT64(0);

}  // namespace

V_UINT32 VDicomDS::GetLengthElement(V_UINT32 nTag, V_UINT16 nVR, V_UINT32 /*nLength*/, BOOL /*bLittleEndian*/,
                                    BOOL bExplicitVR) {
  if ((nTag >> 16) == 0xFFFE) return 8;
  if (bExplicitVR || (nTag >> 16) == 0x0002) return HasLongForm(nVR) ? 12 : 8;
  return 8;
}

BOOL VDicomDS::GetTS(V_UINT16* pnFlags, V_UINT16* pnCompression, const char* pszUID) {
  V_UINT16 nFlags = kImplicitLE, nCompression = 0;
  BOOL bFound = FALSE;
  if (pszUID) {
    LookUpTS(TrimUid(pszUID, strlen(pszUID)), &nFlags, &nCompression);
    bFound = TRUE;
  } else if (pDICOMELEMENT p = FindFirstElement(nullptr, kTransferSyntaxTag, TRUE)) {
    // Only a value known to lie inside its file is read, and at most kMaxUidRead bytes.
    if (p->nLength != vkd::kUndefinedLength && SegmentsInFiles(p)) {
      char buf[kMaxUidRead];
      if (p->nLength <= kMaxUidRead && (p->nLength == 0 || GetBinaryValue(p, buf, 0, p->nLength))) {
        LookUpTS(TrimUid(buf, p->nLength), &nFlags, &nCompression);
      }
      bFound = TRUE;
    }
  }
  if (pnFlags) *pnFlags = nFlags;
  if (pnCompression) *pnCompression = nCompression;
  return bFound;
}

V_UINT16 VDicomDS::GetDefaultVR(pDICOMELEMENT pElement, V_UINT32 nTag, BOOL bParent) {
  if ((nTag & 0xFFFF) == 0) return kVR_UL;
  if (nTag == vkd::kItemTag) {
    pDICOMELEMENT pParent = bParent ? pElement : pElement ? pElement->pParent : nullptr;
    return pParent && pParent->nVR != kVR_SQ ? pParent->nVR : kVR_OB;
  }
  if (nTag == vkd::kPixelDataTag) {
    V_UINT16 nFlags = 0, nCompression = 0;
    GetTS(&nFlags, &nCompression, nullptr);
    return nCompression ? kVR_OB : kVR_OW;
  }
  // A small number at the level of pElement: FALSE when absent or unreadable.
  auto readNumber = [&](V_UINT32 tag, V_UINT32* pValue) -> bool {
    pDICOMELEMENT pAt = bParent ? (pElement ? pElement->pChild : nullptr) : pElement;
    pDICOMELEMENT p = pAt ? FindFirstElement(pAt, tag, TRUE) : FindFirstElement(nullptr, tag, TRUE);
    if (bParent && pElement && !pAt) return false;
    if (!p || p->nLength == vkd::kUndefinedLength || p->nLength < 2 || !SegmentsInFiles(p)) return false;
    V_UINT8 b[2];
    if (!GetBinaryValue(p, b, 0, 2)) return false;
    *pValue = V_UINT32(b[0] | b[1] << 8);
    return true;
  };
  const V_UINT32 nGroup = nTag >> 16, nElement = nTag & 0xFFFF;
  V_UINT32 v = 0;
  if ((nGroup & 0xFF00) == 0x5000 && nElement == 0x200C) {
    return !readNumber((nTag & 0xFFFF0000u) | 0x2002, &v) || v > 8 ? kVR_OW : kVR_OB;
  }
  if ((nGroup & 0xFF00) == 0x5000 && nElement == 0x3000) {
    if (!readNumber((nTag & 0xFFFF0000u) | 0x0103, &v)) return kVR_US;
    static constexpr V_UINT16 kCurve[] = {kVR_US, kVR_SS, kVR_FL, kVR_FD, kVR_SL};
    return v <= 4 ? kCurve[v] : kVR_US;
  }
  if ((nGroup & 0xFF00) == 0x5400 &&
      (nElement == 0x1010 || nElement == 0x100A || nElement == 0x0110 || nElement == 0x0112)) {
    if (!(m_nFlags & DS_EXPLICIT_VR)) return kVR_OW;
    return !readNumber(0x54001004u, &v) || v > 8 ? kVR_OW : kVR_OB;
  }
  if (pDICOMTAG pTag = VDicomTag::Find(nTag)) return pTag->nVR;
  return kVR_UN;
}

namespace {

// The parse of one candidate. The data set's flags word is already set.
class Reader {
public:
  Reader(VDicomDS* pDS, VDicomFile* pFile, V_UINT16 nFlags)
      : m_pDS(pDS), m_pFile(pFile), m_src(pFile), m_nFlags(nFlags) {}

  Outcome Run(V_UINT64 nStart);

private:
  // One header at m_nPos. DICOM_ERROR_END when no header starts there.
  V_UINT16 ReadHeader(bool bLittle, bool bExplicit, V_UINT32* pTag, V_UINT16* pVR, V_UINT32* pLength);
  V_UINT16 CheckTransferSyntax(V_UINT64 nAt, V_UINT32 nLength);
  // Deflated data: TRUE once the meta group ends at m_nPos.
  bool AtMetaEnd();
  V_UINT16 Inflate();
  // A position of the stream read as the offset a reader of the uncompressed file sees.
  V_UINT64 Reported(V_UINT64 nAt) const { return V_UINT64(V_INT64(nAt) + m_nShift); }

  VDicomDS* m_pDS;
  VDicomFile* m_pFile;
  Source m_src;
  V_UINT16 m_nFlags;
  V_UINT64 m_nPos = 0;
  V_INT64 m_nShift = 0;
  bool m_bDeflatePending = false;  // the meta group named a deflated syntax
  bool m_bDeflated = false;
  V_UINT64 m_nMetaEnd = kNoMetaEnd;  // from (0002,0000)
  Frame m_stack[kMaxContainerDepth + 1];
};

V_UINT16 Reader::ReadHeader(bool bLittle, bool bExplicit, V_UINT32* pTag, V_UINT16* pVR, V_UINT32* pLength) {
  V_UINT8 b[4];
  *pVR = kVR_UN;
  if (!m_src.Read(m_nPos, b, 2)) return DICOM_ERROR_END;
  V_UINT16 nGroup = Load16(b, bLittle);
  if (bLittle && nGroup == 0x0002) bExplicit = true;
  if (!bLittle && nGroup == 0x0200) {
    // Writers that leave the meta group little endian in a big-endian file.
    nGroup = 0x0002;
    bLittle = true;
    bExplicit = true;
  }
  if (!m_src.Read(m_nPos + 2, b, 2)) return DICOM_ERROR_READ;
  const V_UINT16 nElement = Load16(b, bLittle);
  V_UINT64 at = m_nPos + 4;
  *pTag = V_UINT32(nGroup) << 16 | nElement;
  if (nGroup == 0x0002 && m_src.Read(at, b, 2)) {
    const V_UINT16 nPeek = V_UINT16(b[0] << 8 | b[1]);
    if (!IsKnownVRCode(nPeek)) bExplicit = false;
  }
  if (nGroup == 0xFFFE) {
    // Only the item and the two delimiters live in this group.
    if (*pTag != vkd::kItemTag && !IsDelimiter(*pTag)) return DICOM_ERROR_FORMAT;
    if (!m_src.Read(at, b, 4)) return DICOM_ERROR_READ;
    *pLength = IsDelimiter(*pTag) ? 0 : Load32(b, bLittle);
    *pVR = kVR_OB;
    m_nPos = at + 4;
    return DICOM_SUCCESS;
  }
  if (!bExplicit) {
    if (!m_src.Read(at, b, 4)) return DICOM_ERROR_READ;
    *pVR = kOpenVR;
    *pLength = Load32(b, bLittle);
    at += 4;
  } else {
    if (!m_src.Read(at, b, 4)) return DICOM_ERROR_READ;
    *pVR = V_UINT16(b[0] << 8 | b[1]);
    if (HasLongForm(*pVR) && !(*pVR == kVR_UT && (b[2] || b[3]))) {
      V_UINT8 l[4];
      if (!m_src.Read(at + 4, l, 4)) return DICOM_ERROR_READ;
      *pLength = Load32(l, bLittle);
      at += 8;
    } else {
      *pLength = Load16(b + 2, bLittle);
      at += 4;
    }
  }
  m_nPos = at;
  if (*pLength == vkd::kUndefinedLength || !(*pLength & 1)) return DICOM_SUCCESS;
  // Odd lengths: tolerated in a few elements of a Part 10 file (while the log has room),
  // never in bare data.
  if (!(m_nFlags & DS_METAHEADER_PRESENT) || !m_pDS->HasOddLengthRoom()) return DICOM_ERROR_FORMAT;
  return DICOM_SUCCESS;
}

// The top-level (0002,0010) must not contradict the candidate. A deflated syntax makes
// the data after the meta group be inflated.
V_UINT16 Reader::CheckTransferSyntax(V_UINT64 nAt, V_UINT32 nLength) {
  if (nLength > m_src.Size() || nAt > m_src.Size() - nLength) return DICOM_ERROR_READ;
  char buf[kMaxUidRead];
  V_UINT16 nTS = kImplicitLE, nCompression = 0;
  if (nLength <= kMaxUidRead) {
    for (V_UINT32 done = 0; done < nLength;) {
      const V_UINT32 n = std::min<V_UINT32>(nLength - done, 64);
      if (!m_src.Read(nAt + done, buf + done, n)) return DICOM_ERROR_READ;
      done += n;
    }
    const std::string_view uid = TrimUid(buf, nLength);
    LookUpTS(uid, &nTS, &nCompression);
    m_bDeflatePending = IsDeflateUid(uid) && !m_bDeflated;
  }
  return (nTS & DS_TRANSFER_SYNTAX_MASK) != (m_nFlags & DS_TRANSFER_SYNTAX_MASK) ? DICOM_ERROR_FORMAT
                                                                                 : DICOM_SUCCESS;
}

// The meta group ends where (0002,0000) says, or else at the first tag outside group
// 0002; the end of the stream ends it too.
bool Reader::AtMetaEnd() {
  if (m_nMetaEnd != kNoMetaEnd && m_nPos >= m_nMetaEnd) return true;
  V_UINT8 g[2];
  return !m_src.Read(m_nPos, g, 2) || g[0] != 0x02 || g[1] != 0x00;
}

V_UINT16 Reader::Inflate() {
  VDicomFile* pValueFile = m_pDS->GetValueFile();
  V_UINT64 nStart = 0, nEnd = 0;
  const V_UINT16 r = m_pDS->InflateIntoValueFile(m_pFile, m_nPos, &nStart, &nEnd);
  if (r != DICOM_SUCCESS) return r;
  m_nShift = V_INT64(m_nPos) - V_INT64(nStart);
  m_pFile = pValueFile;
  m_src.Switch(pValueFile, nEnd);
  m_nPos = nStart;
  m_bDeflatePending = false;
  m_bDeflated = true;
  return DICOM_SUCCESS;
}

Outcome Reader::Run(V_UINT64 nStart) {
  Outcome out;
  m_nPos = nStart;
  V_UINT32 nDepth = 0, nSequences = 0;
  m_stack[0] = {nullptr, nullptr, nStart, vkd::kUndefinedLength, (m_nFlags & DS_LITTLE_ENDIAN) != 0,
                (m_nFlags & DS_EXPLICIT_VR) != 0, false, false};
  auto fail = [&](V_UINT16 n) {
    out.nResult = n;
    return out;
  };
  for (;;) {
    Frame& f = m_stack[nDepth];
    if (!nDepth && m_bDeflatePending && AtMetaEnd()) {
      const V_UINT16 r = Inflate();
      if (r != DICOM_SUCCESS) return fail(r);
      out.bDeflated = true;
      continue;
    }
    if (nDepth && f.nDeclared != vkd::kUndefinedLength && m_nPos - f.nStart >= f.nDeclared) {
      // A defined-length level ends once its bytes are consumed, or overrun.
      if (f.bSequence) --nSequences;
      --nDepth;
      continue;
    }
    const V_UINT64 nHeader = m_nPos;
    V_UINT32 nTag = 0, nLength = 0;
    V_UINT16 nVR = 0;
    const V_UINT16 r = ReadHeader(f.bLittle, f.bExplicit, &nTag, &nVR, &nLength);
    if (r == DICOM_ERROR_END) return out;  // the data end between elements
    if (r != DICOM_SUCCESS) return fail(r);
    if (f.pParent && f.pParent->nTag == vkd::kPixelDataTag && nTag != vkd::kItemTag && nTag != kSequenceDelimiter)
      return fail(DICOM_ERROR_END);
    if (IsDelimiter(nTag)) {
      // A stray delimiter at the top level is skipped.
      if (nDepth) {
        if (f.bSequence) --nSequences;
        --nDepth;
      }
      continue;
    }
    if (nVR == kOpenVR || nTag == vkd::kItemTag || (nTag == vkd::kPixelDataTag && !f.bExplicit)) {
      pDICOMELEMENT pContext = f.pLast ? f.pLast : f.pParent;
      nVR = f.bDiscard ? (nTag == vkd::kItemTag ? kVR_OB : m_pDS->GetDefaultVR(nullptr, nTag, FALSE))
                       : m_pDS->GetDefaultVR(pContext, nTag, f.pLast ? FALSE : TRUE);
    }
    const bool bInPixelData = f.pParent && f.pParent->nTag == vkd::kPixelDataTag;
    const bool bItemContainer = nTag == vkd::kItemTag && nDepth > 0 && !bInPixelData;
    const bool bContainer = nVR == kVR_SQ || nLength == vkd::kUndefinedLength || bItemContainer;
    pDICOMELEMENT p = nullptr;
    if (!f.bDiscard) {
      p = m_pDS->InsertElement(f.pParent, TRUE, nTag, nVR, bContainer ? TRUE : FALSE, 0xFFFFFFFF);
      if (p) {
        p->nVR = nVR;
        f.pLast = p;
        if (nTag == vkd::kItemTag) p->nRecordOffset = V_UINT32(std::min<V_UINT64>(Reported(nHeader), 0xFFFFFFFFu));
        if ((m_nFlags & DS_ELEMENT_OFFSETS) && !m_pDS->RecordElementOffset(p, Reported(nHeader)))
          return fail(DICOM_ERROR_MEMORY);
        // Implicit little-endian content of a big-endian set keeps its own byte order.
        if (f.bLittle && !(m_nFlags & DS_LITTLE_ENDIAN)) vkd::Node(p)->nStoreFlags |= vkd::kStoreLittleEndian;
      }
    }
    if (bContainer) {
      const bool bSequence = nTag != vkd::kItemTag;
      if (nDepth + 1 > kMaxContainerDepth || (bSequence && nSequences + 1 > kMaxSequenceDepth))
        return fail(DICOM_ERROR_FORMAT);
      // Undefined-length UN content is implicit little endian whatever the encoding.
      const bool bImplicitUN = nVR == kVR_UN && nLength == vkd::kUndefinedLength && f.bExplicit;
      const bool bMeta = (nTag >> 16) == 0x0002;
      Frame& g = m_stack[++nDepth];
      g = {p, nullptr, m_nPos, nLength, bImplicitUN || bMeta || m_stack[nDepth - 1].bLittle,
           !bImplicitUN && (bMeta || m_stack[nDepth - 1].bExplicit), !p, bSequence};
      if (bSequence) ++nSequences;
      continue;
    }
    const V_UINT64 nValue = m_nPos;
    const V_UINT64 nEnd = nValue + nLength;
    const bool bInside = nEnd <= m_src.Size();
    if (nTag == 0x00020000u && nDepth == 0 && nLength == 4 && bInside) {
      // The meta group's length, read although the element is not kept.
      V_UINT8 b[4];
      if (m_src.Read(nValue, b, 4)) m_nMetaEnd = nEnd + Load32(b, true);
    }
    if (p) {
      // The tag table may call it a sequence (an explicit UN of defined length): the
      // element holds bytes.
      p->nLength = 0;
      if (bInside) {
        if (!m_pDS->AttachSegment(p, m_pFile, nValue, nLength)) return fail(DICOM_ERROR_MEMORY);
      } else {
        // Past the end: the declared length stays, and the value cannot be read.
        p->nLength = nLength;
      }
      // Room was there when the header was read.
      if (nLength & 1) (void)m_pDS->LogOddLength(p);
      if (nTag == kTransferSyntaxTag && nDepth == 0 && nLength) {
        const V_UINT16 n = CheckTransferSyntax(nValue, nLength);
        if (n != DICOM_SUCCESS) return fail(n);
      }
      if (IsDirectoryOffsetTag(nTag) && nLength == 4) {
        V_UINT8 b[4];
        if (!m_src.Read(nValue, b, 4)) return fail(DICOM_ERROR_READ);
        p->nRecordOffset = Load32(b, f.bLittle || (nTag >> 16) == 0x0002);
      }
    }
    if (!bInside) {
      out.bOverrun = true;
      out.nOverrunAt = nValue;
      return out;
    }
    m_nPos = nEnd;
  }
}

// Pixel data anywhere and more than 10 elements: a failure after them is forgiven.
bool LooksLikeImage(VDicomDS* pDS) {
  bool bPixel = false;
  V_UINT32 n = 0;
  for (pDICOMELEMENT p = pDS->GetFirstElement(nullptr, FALSE, TRUE); p; p = pDS->GetNextElement(p, FALSE, TRUE)) {
    if (p->nTag == vkd::kPixelDataTag) bPixel = true;
    if (++n > 10 && bPixel) return true;
  }
  return false;
}

}  // namespace

V_UINT16 VDicomDS::LoadDS(VDicomFile* pFile, V_UINT16 nFlags, BOOL bRequireImage) {
  if (!pFile) return DICOM_ERROR_PARAMETER;
  Reader* pReader = nullptr;
  V_UINT16 nResult = DICOM_SUCCESS;
  try {
    ResetDSKeepSource();
    SetCurrentSource(pFile);
    V_UINT8 head[132];
    V_UINT16 nBase = DS_METAHEADER_ABSENT;
    V_UINT64 nStart = 0;
    const bool bHaveHead = pFile->nSize >= sizeof head && pFile->ReadAbsolute(0, head, sizeof head);
    if (nFlags & DS_METAHEADER_PRESENT) {
      if (!bHaveHead)
        nResult = DICOM_ERROR_READ;
      else if (memcmp(head + 128, "DICM", 4) != 0)
        nResult = DICOM_ERROR_FORMAT;
      nBase = DS_METAHEADER_PRESENT;
      nStart = 132;
    } else if (!(nFlags & DS_METAHEADER_ABSENT) && bHaveHead) {
      if (memcmp(head + 128, "DICM", 4) == 0) {
        nBase = DS_METAHEADER_PRESENT;
        nStart = 132;
      } else if (memcmp(head, "DICM", 4) == 0) {
        nStart = 4;
      }
    }
    nBase |= nFlags & DS_LOAD_CLOSE;

    const bool bLE = nFlags & DS_LITTLE_ENDIAN, bBE = nFlags & DS_BIG_ENDIAN;
    const bool bIm = nFlags & DS_IMPLICIT_VR, bEx = nFlags & DS_EXPLICIT_VR;
    V_UINT16 candidates[3];
    V_UINT32 nCandidates = 0;
    if (bLE && bIm) candidates[nCandidates++] = kImplicitLE;
    else if (bLE && bEx) candidates[nCandidates++] = kExplicitLE;
    else if (bLE) candidates[nCandidates++] = kImplicitLE, candidates[nCandidates++] = kExplicitLE;
    else if (bBE) candidates[nCandidates++] = kExplicitBE;
    else if (bIm) candidates[nCandidates++] = kImplicitLE;
    else if (bEx) candidates[nCandidates++] = kExplicitLE, candidates[nCandidates++] = kExplicitBE;
    else candidates[nCandidates++] = kImplicitLE, candidates[nCandidates++] = kExplicitLE,
         candidates[nCandidates++] = kExplicitBE;

    const V_UINT16 nKeep = nFlags & DS_ELEMENT_OFFSETS;
    if (nResult == DICOM_SUCCESS && !(pReader = static_cast<Reader*>(VK_ALLOC(sizeof(Reader)))))
      nResult = DICOM_ERROR_MEMORY;
    // One candidate from scratch: its outcome, with the tree it built left in place.
    auto attempt = [&](V_UINT16 nCandidate) {
      ResetDSKeepSource();
      const V_UINT16 nSetFlags = V_UINT16(nBase | nCandidate | nKeep);
      SetFlagsWord(nSetFlags);
      new (pReader) Reader(this, pFile, nSetFlags);
      Outcome o = pReader->Run(nStart);
      pReader->~Reader();
      const bool bImage = (o.nResult == DICOM_SUCCESS && !bRequireImage) ? false : LooksLikeImage(this);
      if (o.nResult == DICOM_SUCCESS && bRequireImage && !bImage) o.nResult = DICOM_ERROR_FORMAT;
      else if (o.nResult != DICOM_SUCCESS && bImage) o.nResult = DICOM_SUCCESS;
      if (o.bDeflated) SetFlagsWord(GetFlagsWord() | DS_DEFLATED);
      return o;
    };
    // A run that skipped past the end is provisional: a later candidate that reads to the
    // end wins over it; among overrunning runs, the one that got furthest.
    int nBest = -1, nTaken = -1, nLast = -1;
    V_UINT64 nBestAt = 0;
    for (V_UINT32 i = 0; nResult == DICOM_SUCCESS && i < nCandidates && nTaken < 0; ++i) {
      const Outcome o = attempt(candidates[i]);
      nLast = int(i);
      if (o.nResult != DICOM_SUCCESS) continue;
      if (!o.bOverrun)
        nTaken = int(i);
      else if (nBest < 0 || o.nOverrunAt > nBestAt)
        nBest = int(i), nBestAt = o.nOverrunAt;
    }
    if (nResult == DICOM_SUCCESS && nTaken < 0) {
      // The tree in place is the last candidate's: rebuild the winner's when it differs.
      if (nBest < 0)
        nResult = DICOM_ERROR_FORMAT;
      else if (nBest != nLast)
        nResult = attempt(candidates[nBest]).nResult;
    }
    VK_FREE(pReader);
    pReader = nullptr;
    // DS_LOAD_CLOSE: the values move into the value file, and the source is closed.
    if (nResult == DICOM_SUCCESS && (nFlags & DS_LOAD_CLOSE)) nResult = CopySourceIntoValueFile(pFile);
    if (nResult == DICOM_SUCCESS) {
      if (nBase & DS_METAHEADER_PRESENT) SetPreamble(head, 128);
      RefreshKeys();
      if (nFlags & DS_LOAD_CLOSE) {
        pFile->Close(FALSE);
        SetCurrentSource(nullptr);
      }
    }
  } catch (const std::bad_alloc&) {
    VK_FREE(pReader);
    nResult = DICOM_ERROR_MEMORY;
  }
  if (nResult != DICOM_SUCCESS) ResetDS();
  // The character sets of what was loaded (of nothing, after a failure). Its result is
  // not the load's: the converters build the list again when they need it.
  (void)UpdateSpecificCharacterSet();
  if (nResult == DICOM_SUCCESS && (nFlags & DS_KEEP_PIXEL_DATA_INTACT))
    SetFlagsWord(GetFlagsWord() | DS_KEEP_PIXEL_DATA_INTACT);
  return nResult;
}

BOOL VDicomDS::IsBadPixelData(V_UINT32* pnBad, V_UINT32* pnGood) {
  V_UINT32 nBad = 0, nGood = 0;
  BOOL bResult = TRUE;
  if (pDICOMELEMENT p = FindFirstElement(nullptr, vkd::kPixelDataTag, FALSE)) {
    // At least one frame is described: pixel data that cannot be described at all
    // (no rows, say) count as bad, not as an image without frames.
    const V_UINT32 nFrames = std::max<V_UINT32>(1, vkd::ImageFrameCount(this, p));
    for (V_UINT32 i = 0; i < nFrames; ++i)
      if (vkd::DescribeImageFrame(this, p, i) != DICOM_SUCCESS) ++nBad;
    nGood = nFrames - nBad;
    bResult = nBad ? TRUE : FALSE;
  }
  if (pnBad) *pnBad = nBad;
  if (pnGood) *pnGood = nGood;
  return bResult;
}

V_UINT16 VDicomDS::LoadDS(const V_WCHAR* pszFile, V_UINT16 nFlags) {
  ResetDS();
  if (!pszFile) return DICOM_ERROR_PARAMETER;
  VDicomFile* pOwn = GetOwnFile();
  if (!pOwn->Open(pszFile, DICOM_FILE_READ | DICOM_FILE_KERNEL | DICOM_FILE_OWNED)) return DICOM_ERROR_OPEN;
  const V_UINT16 nResult = LoadDS(pOwn, nFlags, FALSE);
  return nResult == DICOM_SUCCESS ? FixBadElements() : nResult;
}

V_UINT16 VDicomDS::LoadDSMemory(const void* pBuffer, V_UINT32 nLength, V_UINT16 nFlags) {
  ResetDS();
  if (!pBuffer || !nLength) return DICOM_ERROR_PARAMETER;
  VDicomFile* pOwn = GetOwnFile();
  // Read-only: the caller's bytes are never written.
  if (!pOwn->SetMemoryBuffer(const_cast<void*>(pBuffer), nLength, TRUE)) return DICOM_ERROR_PARAMETER;
  const V_UINT16 nResult = LoadDS(pOwn, nFlags, FALSE);
  return nResult == DICOM_SUCCESS ? FixBadElements() : nResult;
}

VKDICOM_API V_UINT16 V_DicomLoadDS(VDicomDS* pDS, const V_WCHAR* pszFile, V_UINT16 nFlags) {
  if (!pDS) return DICOM_ERROR_PARAMETER;
  return pDS->LoadDS(pszFile, nFlags);
}

VKDICOM_API V_UINT16 V_DicomLoadDSMemory(VDicomDS* pDS, const void* pBuffer, V_UINT32 nLength, V_UINT16 nFlags) {
  if (!pDS) return DICOM_ERROR_PARAMETER;
  return pDS->LoadDSMemory(pBuffer, nLength, nFlags);
}

VKDICOM_API BOOL V_DicomIsBadPixelData(VDicomDS* pDS, V_UINT32* pnBad, V_UINT32* pnGood) {
  if (!pDS) return TRUE;
  return pDS->IsBadPixelData(pnBad, pnGood);
}
