// Values kept in files: the segment store of a data set.
//
// Every change is transactional: the new bytes (and a pad byte) are written to the value
// file first, the segment arrays are made large enough before that, and the arrays are
// edited only once every write has succeeded. A failed operation leaves the element as
// it was; only value-file space is lost, and that is never reclaimed before a reset.
//
// The value file is written through a small append buffer, so that setting many short
// values costs memory copies rather than one system call each. Bytes in the buffer count
// as written: reads and in-place overwrites see them there, and a flush that fails keeps
// them until a later one succeeds.
#define VK_SOURCE VK_SOURCE_NAME(DSValue)
#include "DSPrivate.hpp"
#include "DictVR.hpp"
#include "Utils.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
using vkd::ElementNode;
using vkd::Node;

// The value file's append buffer and the conversion scratch; also the largest overwrite
// done in place (a larger one is written anew and swapped in, see SetFileBinaryValue).
constexpr V_UINT32 kBlock = 65536;

constexpr V_UINT16 kVR_AT = vkd::VRCode("AT");
constexpr V_UINT16 kVR_OB = vkd::VRCode("OB");
constexpr V_UINT16 kVR_UI = vkd::VRCode("UI");

V_UINT8 PadByteOf(V_UINT16 nVR) { return nVR == kVR_UI || nVR == kVR_OB ? 0x00 : 0x20; }

V_UINT32 UnitOfVR(V_UINT16 nVR) { return nVR == kVR_AT ? 2 : vkd::GetVRUnitSize(nVR); }

void ReverseUnit(const V_UINT8* src, V_UINT8* dst, V_UINT32 nUnit) {
  switch (nUnit) {
    case 2: {
      V_UINT16 v;
      memcpy(&v, src, 2);
      v = __builtin_bswap16(v);
      memcpy(dst, &v, 2);
      return;
    }
    case 4: {
      V_UINT32 v;
      memcpy(&v, src, 4);
      v = __builtin_bswap32(v);
      memcpy(dst, &v, 4);
      return;
    }
    case 8: {
      V_UINT64 v;
      memcpy(&v, src, 8);
      v = __builtin_bswap64(v);
      memcpy(dst, &v, 8);
      return;
    }
    default:
      for (V_UINT32 i = 0; i < nUnit; ++i) dst[i] = src[nUnit - 1 - i];
  }
}

// Bytes [k, k + m) of the converted form of src (nSrc bytes, units counted from src):
// each whole unit reversed, a trailing part unit left as it is. src is never written.
void ConvertSlice(const V_UINT8* src, V_UINT32 nSrc, V_UINT32 k, V_UINT32 m, V_UINT32 nUnit, V_UINT8* out) {
  if (nUnit <= 1) {
    memcpy(out, src + k, m);
    return;
  }
  const V_UINT32 end = k + m;
  auto byteAt = [&](V_UINT32 t) {
    const V_UINT32 u0 = t - t % nUnit;
    return u0 + nUnit <= nSrc ? src[u0 + nUnit - 1 - (t - u0)] : src[t];
  };
  V_UINT32 t = k;
  V_UINT8* o = out;
  if (t % nUnit) {
    const V_UINT32 stop = std::min(end, t - t % nUnit + nUnit);
    for (; t < stop; ++t) *o++ = byteAt(t);
  }
  for (; t + nUnit <= end; t += nUnit, o += nUnit) ReverseUnit(src + t, o, nUnit);
  for (; t < end; ++t) *o++ = byteAt(t);
}

// ---------------------------------------------------------------- segment arrays

V_UINT32 Capacity(pDICOMELEMENT p) {
  return Node(p)->nSegCapacity ? Node(p)->nSegCapacity : vkd::kInlineSegments;
}

// A new element's one empty segment does not count: the first change removes it.
V_UINT32 LogicalCount(pDICOMELEMENT p) {
  return p->nSegmentCount == 1 && p->pSegmentLengths[0] == 0 ? 0 : p->nSegmentCount;
}

void UseInline(pDICOMELEMENT p) {
  ElementNode* n = Node(p);
  p->pSegmentFiles = n->inlineFiles;
  p->pSegmentOffsets = n->inlineOffsets;
  p->pSegmentLengths = n->inlineLengths;
  n->nSegCapacity = 0;
}

void RecomputeStarts(pDICOMELEMENT p, V_UINT32 nFrom) {
  if (!Node(p)->nSegCapacity) return;
  V_UINT32* s = vkd::StartsOf(p);
  V_UINT32 acc = nFrom ? s[nFrom - 1] + p->pSegmentLengths[nFrom - 1] : 0;
  for (V_UINT32 i = nFrom; i < p->nSegmentCount; ++i) {
    s[i] = acc;
    acc += p->pSegmentLengths[i];
  }
}

V_UINT32 StartOf(pDICOMELEMENT p, V_UINT32 i) {
  if (Node(p)->nSegCapacity) return vkd::StartsOf(p)[i];
  V_UINT32 acc = 0;
  for (V_UINT32 k = 0; k < i; ++k) acc += p->pSegmentLengths[k];
  return acc;
}

// The segment holding byte x (x below the value's length) among the first n.
V_UINT32 SegmentAt(pDICOMELEMENT p, V_UINT32 n, V_UINT32 x) {
  if (!Node(p)->nSegCapacity || n <= 8) {
    V_UINT64 acc = 0;
    for (V_UINT32 i = 0; i < n; ++i) {
      acc += p->pSegmentLengths[i];
      if (x < acc) return i;
    }
    return n ? n - 1 : 0;
  }
  const V_UINT32* s = vkd::StartsOf(p);
  return V_UINT32(std::upper_bound(s, s + n, x) - s) - 1;
}

// Room for nNeed entries, keeping the entries (and so the value) as they are.
bool Reserve(pDICOMELEMENT p, V_UINT64 nNeed) {
  if (nNeed <= Capacity(p)) {
    if (!p->pSegmentFiles) UseInline(p);
    return true;
  }
  const V_UINT64 nCap = std::max<V_UINT64>(nNeed, V_UINT64(Capacity(p)) * 2);
  if (nCap > 0x0FFFFFFF) return false;
  const size_t nBytes = sizeof(vkd::SegmentBlock) + size_t(nCap) * (sizeof(VDicomFile*) + 3 * sizeof(V_UINT32));
  auto* pBlock = static_cast<vkd::SegmentBlock*>(VK_ALLOC(nBytes));
  if (!pBlock) return false;
  pBlock->nCapacity = nCap;
  auto* files = reinterpret_cast<VDicomFile**>(pBlock + 1);
  auto* offsets = reinterpret_cast<V_UINT32*>(files + nCap);
  auto* lengths = offsets + nCap;
  const V_UINT32 n = p->pSegmentFiles ? p->nSegmentCount : 0;
  if (n) {
    memcpy(files, p->pSegmentFiles, sizeof(VDicomFile*) * n);
    memcpy(offsets, p->pSegmentOffsets, sizeof(V_UINT32) * n);
    memcpy(lengths, p->pSegmentLengths, sizeof(V_UINT32) * n);
  }
  if (Node(p)->nSegCapacity) VK_FREE(vkd::BlockOf(p));
  p->pSegmentFiles = files;
  p->pSegmentOffsets = offsets;
  p->pSegmentLengths = lengths;
  Node(p)->nSegCapacity = V_UINT32(nCap);
  RecomputeStarts(p, 0);
  return true;
}

struct Piece {
  VDicomFile* pFile;
  V_UINT32 nOffset;
  V_UINT32 nLength;
};

// Replaces bytes [x, y) of the value by the pieces given (each of non-zero length). The
// arrays must have room (Reserve with the logical count + k + 2). nLength is the caller's.
void ReplaceRange(pDICOMELEMENT p, V_UINT32 x, V_UINT32 y, const Piece* pNew, V_UINT32 k) {
  const V_UINT32 n = LogicalCount(p);
  const V_UINT32 total = n ? p->nLength : 0;
  Piece left{}, right{};
  bool bLeft = false, bRight = false;
  V_UINT32 i0 = n, j0 = n;
  if (x < total) {
    i0 = SegmentAt(p, n, x);
    const V_UINT32 a = x - StartOf(p, i0);
    if (a) {
      left = {p->pSegmentFiles[i0], p->pSegmentOffsets[i0], a};
      bLeft = true;
    }
  }
  if (y < total) {
    const V_UINT32 j = SegmentAt(p, n, y);
    const V_UINT32 c = y - StartOf(p, j);
    j0 = j;
    if (c) {
      right = {p->pSegmentFiles[j], p->pSegmentOffsets[j] + c, p->pSegmentLengths[j] - c};
      bRight = true;
      j0 = j + 1;
    }
  }
  const V_UINT32 nPieces = (bLeft ? 1 : 0) + k + (bRight ? 1 : 0);
  const V_UINT32 nAfter = n - j0;
  const V_UINT32 dst = i0 + nPieces;
  if (dst != j0 && nAfter) {
    memmove(p->pSegmentFiles + dst, p->pSegmentFiles + j0, sizeof(VDicomFile*) * nAfter);
    memmove(p->pSegmentOffsets + dst, p->pSegmentOffsets + j0, sizeof(V_UINT32) * nAfter);
    memmove(p->pSegmentLengths + dst, p->pSegmentLengths + j0, sizeof(V_UINT32) * nAfter);
  }
  V_UINT32 w = i0;
  auto put = [&](const Piece& s) {
    p->pSegmentFiles[w] = s.pFile;
    p->pSegmentOffsets[w] = s.nOffset;
    p->pSegmentLengths[w] = s.nLength;
    ++w;
  };
  if (bLeft) put(left);
  for (V_UINT32 i = 0; i < k; ++i) put(pNew[i]);
  if (bRight) put(right);
  p->nSegmentCount = dst + nAfter;
  RecomputeStarts(p, i0);
}

void AppendPiece(pDICOMELEMENT p, const Piece& s) {
  const V_UINT32 n = LogicalCount(p);
  p->pSegmentFiles[n] = s.pFile;
  p->pSegmentOffsets[n] = s.nOffset;
  p->pSegmentLengths[n] = s.nLength;
  p->nSegmentCount = n + 1;
  RecomputeStarts(p, n);
}

void ReleaseIfEmpty(pDICOMELEMENT p) {
  if (p->nSegmentCount == 0) vkd::ReleaseSegments(p);
}

}  // namespace

namespace vkd {

namespace {
std::atomic<V_UINT64> g_nValueFileTestLimit{0};
}  // namespace

V_UINT64 ValueFileLimit() {
  const V_UINT64 n = g_nValueFileTestLimit.load(std::memory_order_relaxed);
  return n && n < kValueFileLimit ? n : kValueFileLimit;
}

void SetValueFileLimitForTest(V_UINT64 nLimit) { g_nValueFileTestLimit.store(nLimit, std::memory_order_relaxed); }

void ReleaseSegments(pDICOMELEMENT p) {
  if (Node(p)->nSegCapacity) VK_FREE(BlockOf(p));
  Node(p)->nSegCapacity = 0;
  p->pSegmentFiles = nullptr;
  p->pSegmentOffsets = nullptr;
  p->pSegmentLengths = nullptr;
  p->nSegmentCount = 0;
}

}  // namespace vkd

// ---------------------------------------------------------------- byte order

V_UINT32 VDicomDS::UnitOf(pDICOMELEMENT pElement) const {
  // The mark covers the whole value, so every read and write of it agrees on the order.
  if ((m_nFlags & DS_LITTLE_ENDIAN) || (pElement->nTag >> 16) == 0x0002 ||
      (Node(pElement)->nStoreFlags & vkd::kStoreLittleEndian))
    return 1;
  return UnitOfVR(pElement->nVR);
}

void VDicomDS::ConvertFileBinaryValue(void* pBuffer, V_UINT32 nCount, V_UINT16 nVR, BOOL bLittleEndian) {
  if (bLittleEndian || !pBuffer) return;
  const V_UINT32 nUnit = UnitOfVR(nVR);
  if (nUnit <= 1) return;
  auto* p = static_cast<V_UINT8*>(pBuffer);
  for (V_UINT32 i = 0; nCount - i >= nUnit; i += nUnit) ReverseUnit(p + i, p + i, nUnit);
}

// ---------------------------------------------------------------- the value file

BOOL VDicomDS::OpenValueFile() {
  if (m_bValueFileOpen) return TRUE;
  const V_UINT16 nMode = DICOM_FILE_CREATE | DICOM_FILE_READ | DICOM_FILE_WRITE | DICOM_FILE_TEMPORARY |
                         DICOM_FILE_OWNED | DICOM_FILE_DELETE_ON_CLOSE;
  if (!m_valueFile.Open(m_pszTempFolder, nMode)) return FALSE;
  m_bValueFileOpen = TRUE;
  m_nValueFlushed = 0;
  m_nValueBuffered = 0;
  return TRUE;
}

BOOL VDicomDS::FlushValueBuffer() {
  if (!m_nValueBuffered) return TRUE;
  if (!m_valueFile.WriteAbsolute(m_nValueFlushed, m_pValueBuffer, m_nValueBuffered)) return FALSE;
  m_nValueFlushed += m_nValueBuffered;
  m_nValueBuffered = 0;
  return TRUE;
}

V_UINT8* VDicomDS::Scratch() {
  if (!m_pScratch) m_pScratch = static_cast<V_UINT8*>(VK_ALLOC(2 * size_t(kBlock)));
  return m_pScratch;
}

// Appends the converted bytes [k, k + m) of pData (zeros when pData is null), then the
// pad byte when nPad >= 0. *pPosition: where the first byte went.
BOOL VDicomDS::AppendValueBytes(const V_UINT8* pData, V_UINT32 nCount, V_UINT32 nUnit, int nPad,
                                V_UINT32* pPosition) {
  return AppendSlice(pData, nCount, 0, nCount, nUnit, nPad, pPosition);
}

BOOL VDicomDS::AppendSlice(const V_UINT8* pData, V_UINT32 nSrc, V_UINT32 k, V_UINT32 m, V_UINT32 nUnit, int nPad,
                           V_UINT32* pPosition) {
  const V_UINT64 nTotal = V_UINT64(m) + (nPad >= 0 ? 1 : 0);
  if (!OpenValueFile()) return FALSE;
  const V_UINT64 nEnd = m_nValueFlushed + m_nValueBuffered;
  const V_UINT64 nLimit = vkd::ValueFileLimit();
  if (nEnd > nLimit || nTotal > nLimit - nEnd) {
    errno = EFBIG;
    return FALSE;
  }
  if (!m_pValueBuffer && !(m_pValueBuffer = static_cast<V_UINT8*>(VK_ALLOC(kBlock)))) return FALSE;
  *pPosition = V_UINT32(nEnd);
  if (nTotal == 0) return TRUE;

  auto toBuffer = [&]() {
    V_UINT8* dst = m_pValueBuffer + m_nValueBuffered;
    if (pData)
      ConvertSlice(pData, nSrc, k, m, nUnit, dst);
    else
      memset(dst, 0, m);
    if (nPad >= 0) dst[m] = V_UINT8(nPad);
    m_nValueBuffered += V_UINT32(nTotal);
  };
  // Short values are gathered; long ones go straight to the file, where copying them
  // into the buffer first would only add work.
  const bool bShort = nTotal < kBlock / 2;
  if (bShort && nTotal <= kBlock - m_nValueBuffered) {
    toBuffer();
    return TRUE;
  }
  if (!FlushValueBuffer()) return FALSE;
  if (bShort) {
    toBuffer();
    return TRUE;
  }
  // A reservation only extends the file (a hole reads as zeros). Data that need
  // converting go through the empty buffer, which serves as scratch.
  const V_UINT64 at = m_nValueFlushed;
  if (!pData) {
    const V_UINT8 zero = 0;
    if (!m_valueFile.WriteAbsolute(at + m - 1, &zero, 1)) return FALSE;
  } else if (m) {
    for (V_UINT32 done = 0; done < m;) {
      const V_UINT32 n = std::min(kBlock, m - done);
      const V_UINT8* src = pData + k + done;
      if (nUnit > 1) {
        ConvertSlice(pData, nSrc, k + done, n, nUnit, m_pValueBuffer);
        src = m_pValueBuffer;
      }
      if (!m_valueFile.WriteAbsolute(at + done, src, n)) return FALSE;
      done += n;
    }
  }
  m_nValueFlushed = at + m;
  if (nPad >= 0) {
    m_pValueBuffer[0] = V_UINT8(nPad);
    m_nValueBuffered = 1;
  }
  return TRUE;
}

BOOL VDicomDS::ReadValueFile(V_UINT64 nPosition, V_UINT8* pDest, V_UINT32 nCount) {
  const V_UINT64 nEnd = m_nValueFlushed + m_nValueBuffered;
  if (!m_bValueFileOpen || nPosition > nEnd || nCount > nEnd - nPosition) return FALSE;
  V_UINT32 nFile = 0;
  if (nPosition < m_nValueFlushed) {
    nFile = V_UINT32(std::min<V_UINT64>(nCount, m_nValueFlushed - nPosition));
    if (!m_valueFile.ReadAbsolute(nPosition, pDest, nFile)) return FALSE;
  }
  if (nFile < nCount) memcpy(pDest + nFile, m_pValueBuffer + (nPosition + nFile - m_nValueFlushed), nCount - nFile);
  return TRUE;
}

BOOL VDicomDS::WriteValueFile(V_UINT64 nPosition, const V_UINT8* pSource, V_UINT32 nCount) {
  const V_UINT64 nEnd = m_nValueFlushed + m_nValueBuffered;
  if (!m_bValueFileOpen || nPosition > nEnd || nCount > nEnd - nPosition) return FALSE;
  V_UINT32 nFile = 0;
  if (nPosition < m_nValueFlushed) {
    nFile = V_UINT32(std::min<V_UINT64>(nCount, m_nValueFlushed - nPosition));
    if (!m_valueFile.WriteAbsolute(nPosition, pSource, nFile)) return FALSE;
  }
  if (nFile < nCount)
    memcpy(m_pValueBuffer + (nPosition + nFile - m_nValueFlushed), pSource + nFile, nCount - nFile);
  return TRUE;
}

void VDicomDS::ResetValueFile() {
  Guard guard(m_valueLock);
  m_nValueBuffered = 0;
  if (m_bValueFileOpen && m_nValueFlushed) {
    // Truncating is only a saving: the next bytes overwrite whatever stays.
    if (m_valueFile.Seek(0, 0)) (void)m_valueFile.Write(m_pValueBuffer, 0);
  }
  m_nValueFlushed = 0;
}

void VDicomDS::CloseValueFile() {
  Guard guard(m_valueLock);
  if (m_bValueFileOpen) m_valueFile.Close(TRUE);
  m_bValueFileOpen = FALSE;
  m_nValueFlushed = 0;
  m_nValueBuffered = 0;
  VK_FREE(m_pValueBuffer);
  VK_FREE(m_pScratch);
  m_pValueBuffer = nullptr;
  m_pScratch = nullptr;
}

V_UINT64 VDicomDS::FileExtent(const VDicomFile* pFile) const {
  if (pFile == &m_valueFile) return m_bValueFileOpen ? m_nValueFlushed + m_nValueBuffered : 0;
  return pFile->nSize;
}

// ---------------------------------------------------------------- reading

BOOL VDicomDS::ReadSegments(pDICOMELEMENT p, V_UINT8* pDest, V_UINT32 nOffset, V_UINT32 nCount) {
  const V_UINT32 n = LogicalCount(p);
  if (!n) return FALSE;
  V_UINT32 i = SegmentAt(p, n, nOffset);
  V_UINT32 inner = nOffset - StartOf(p, i);
  V_UINT32 done = 0;
  for (; done < nCount && i < n; ++i, inner = 0) {
    const V_UINT32 nLen = p->pSegmentLengths[i];
    if (inner >= nLen) continue;
    const V_UINT32 m = std::min(nLen - inner, nCount - done);
    VDicomFile* f = p->pSegmentFiles[i];
    const V_UINT32 nPos = p->pSegmentOffsets[i];
    if (!f || nPos == vkd::kNoData) return FALSE;
    const V_UINT64 at = V_UINT64(nPos) + inner;
    const BOOL ok = f == &m_valueFile ? ReadValueFile(at, pDest + done, m) : f->ReadAbsolute(at, pDest + done, m);
    if (!ok) return FALSE;
    done += m;
  }
  return done == nCount;
}

V_UINT32 VDicomDS::GetFileBinaryIndex(pDICOMELEMENT pElement, V_UINT32* pOffset) {
  if (!pOffset) return 0;
  if (!pElement || pElement->nLength == vkd::kUndefinedLength || pElement->nLength == 0) {
    *pOffset = 0;
    return 0;
  }
  Guard guard(m_valueLock);
  const V_UINT32 n = LogicalCount(pElement);
  if (!n) {
    *pOffset = 0;
    return 0;
  }
  V_UINT32 x = std::min(*pOffset, pElement->nLength - 1);
  const V_UINT32 i = SegmentAt(pElement, n, x);
  *pOffset = x - StartOf(pElement, i);
  return i;
}

BOOL VDicomDS::GetFileBinaryValue(pDICOMELEMENT pElement, void* pBuffer, V_UINT32 nOffset, V_UINT32 nCount) {
  if (!pElement || pElement->nLength == vkd::kUndefinedLength || nCount == 0xFFFFFFFF ||
      nOffset >= pElement->nLength || !pBuffer)
    return FALSE;
  nCount = std::min(nCount, pElement->nLength - nOffset);
  if (nCount == 0) return TRUE;
  Guard guard(m_valueLock);
  auto* dest = static_cast<V_UINT8*>(pBuffer);
  if (!ReadSegments(pElement, dest, nOffset, nCount)) return FALSE;
  const V_UINT32 nUnit = UnitOf(pElement);
  if (nUnit > 1)
    for (V_UINT32 i = 0; nCount - i >= nUnit; i += nUnit) ReverseUnit(dest + i, dest + i, nUnit);
  return TRUE;
}

BOOL VDicomDS::ReadStoredBytes(pDICOMELEMENT pElement, void* pBuffer, V_UINT32 nOffset, V_UINT32 nCount) {
  if (!pElement || pElement->nLength == vkd::kUndefinedLength || nCount == 0xFFFFFFFF ||
      nOffset >= pElement->nLength || !pBuffer)
    return FALSE;
  nCount = std::min(nCount, pElement->nLength - nOffset);
  Guard guard(m_valueLock);
  return nCount == 0 || ReadSegments(pElement, static_cast<V_UINT8*>(pBuffer), nOffset, nCount);
}

BOOL VDicomDS::SegmentsInFiles(pDICOMELEMENT pElement) {
  if (!pElement) return FALSE;
  if (pElement->nLength == vkd::kUndefinedLength) return TRUE;
  Guard guard(m_valueLock);
  const V_UINT32 n = LogicalCount(pElement);
  V_UINT64 nSum = 0;
  for (V_UINT32 i = 0; i < n; ++i) {
    const VDicomFile* f = pElement->pSegmentFiles[i];
    const V_UINT32 nPos = pElement->pSegmentOffsets[i], nLen = pElement->pSegmentLengths[i];
    nSum += nLen;
    if (!nLen) continue;
    if (!f || nPos == vkd::kNoData || V_UINT64(nPos) + nLen > FileExtent(f)) return FALSE;
  }
  return nSum == pElement->nLength;
}

// ---------------------------------------------------------------- changing

BOOL VDicomDS::InsertValue(pDICOMELEMENT p, const void* pData, V_UINT32 nOffset, V_UINT32 nCount, BOOL bPad) {
  if (!p || p->nLength == vkd::kUndefinedLength || nCount == 0 || nCount == 0xFFFFFFFF) return FALSE;
  Guard guard(m_valueLock);
  const V_UINT32 total = LogicalCount(p) ? p->nLength : 0;
  V_UINT64 nNew = V_UINT64(total) + nCount;
  const bool bAddPad = bPad && (nNew & 1);
  nNew += bAddPad ? 1 : 0;
  if (nNew > vkd::kMaxValueLength) return FALSE;
  if (!Reserve(p, V_UINT64(LogicalCount(p)) + 4)) return FALSE;
  V_UINT32 nPos;
  if (!AppendValueBytes(static_cast<const V_UINT8*>(pData), nCount, UnitOf(p), bAddPad ? PadByteOf(p->nVR) : -1,
                        &nPos))
    return FALSE;
  const V_UINT32 x = std::min(nOffset, total);
  const Piece s{&m_valueFile, nPos, nCount};
  ReplaceRange(p, x, x, &s, 1);
  if (bAddPad) AppendPiece(p, {&m_valueFile, nPos + nCount, 1});
  p->nLength = V_UINT32(nNew);
  ++m_nGeneration;
  return TRUE;
}

BOOL VDicomDS::InsertFileBinaryValue(pDICOMELEMENT pElement, const void* pData, V_UINT32 nOffset, V_UINT32 nCount) {
  return InsertValue(pElement, pData, nOffset, nCount, TRUE);
}

BOOL VDicomDS::DeleteFileBinaryValue(pDICOMELEMENT p, V_UINT32 nOffset, V_UINT32 nCount) {
  if (!p || p->nLength == vkd::kUndefinedLength) return FALSE;
  Guard guard(m_valueLock);
  const V_UINT32 total = LogicalCount(p) ? p->nLength : 0;
  if (nOffset >= total) return TRUE;
  nCount = std::min(nCount, total - nOffset);
  if (nCount == 0) return TRUE;
  const V_UINT32 nNew = total - nCount;
  const bool bAddPad = nNew & 1;
  if (!Reserve(p, V_UINT64(LogicalCount(p)) + 3)) return FALSE;
  V_UINT32 nPos = 0;
  if (bAddPad && !AppendValueBytes(nullptr, 0, 1, PadByteOf(p->nVR), &nPos)) return FALSE;
  ReplaceRange(p, nOffset, nOffset + nCount, nullptr, 0);
  if (bAddPad) AppendPiece(p, {&m_valueFile, nPos, 1});
  p->nLength = nNew + (bAddPad ? 1 : 0);
  ReleaseIfEmpty(p);
  ++m_nGeneration;
  return TRUE;
}

// Overwrites nCovered bytes at nOffset, all in value-file segments, with bytes [0,
// nCovered) of the converted pData (nSrc bytes). The old bytes are read first and put
// back when a write fails, so that a failure leaves the value as it was.
BOOL VDicomDS::OverwriteInPlace(pDICOMELEMENT p, const V_UINT8* pData, V_UINT32 nSrc, V_UINT32 nOffset,
                                V_UINT32 nCovered, V_UINT32 nUnit) {
  V_UINT8* pScratch = Scratch();
  if (!pScratch) return FALSE;
  V_UINT8* pOld = pScratch;
  V_UINT8* pNew = pScratch + kBlock;
  if (!ReadSegments(p, pOld, nOffset, nCovered)) return FALSE;
  ConvertSlice(pData, nSrc, 0, nCovered, nUnit, pNew);
  const V_UINT32 n = LogicalCount(p);
  const V_UINT32 i0 = SegmentAt(p, n, nOffset);
  auto run = [&](const V_UINT8* src, V_UINT32 nUpTo, V_UINT32* pDone) {
    V_UINT32 inner = nOffset - StartOf(p, i0);
    V_UINT32 done = 0;
    for (V_UINT32 i = i0; done < nUpTo && i < n; ++i, inner = 0) {
      const V_UINT32 m = std::min(p->pSegmentLengths[i] - inner, nUpTo - done);
      if (!m) continue;
      // A failed piece may be written in part: it counts as touched.
      *pDone = done + m;
      if (!WriteValueFile(V_UINT64(p->pSegmentOffsets[i]) + inner, src + done, m)) return false;
      done += m;
    }
    return true;
  };
  V_UINT32 nTouched = 0;
  if (run(pNew, nCovered, &nTouched)) return TRUE;
  V_UINT32 nIgnored = 0;
  (void)run(pOld, nTouched, &nIgnored);
  return FALSE;
}

BOOL VDicomDS::SetFileBinaryValue(pDICOMELEMENT p, const void* pData, V_UINT32 nOffset, V_UINT32 nCount) {
  if (!p || !pData || p->nLength == vkd::kUndefinedLength || nCount == 0xFFFFFFFF) return FALSE;
  if (nCount == 0) return DeleteFileBinaryValue(p, nOffset, 0xFFFFFFFF);
  Guard guard(m_valueLock);
  const V_UINT32 n = LogicalCount(p);
  const V_UINT32 total = n ? p->nLength : 0;
  if (nOffset >= total) return InsertValue(p, pData, 0xFFFFFFFF, nCount, TRUE);
  const auto* data = static_cast<const V_UINT8*>(pData);
  const V_UINT32 nCovered = std::min(nCount, total - nOffset);
  const V_UINT32 nTail = nCount - nCovered;
  V_UINT64 nNew = V_UINT64(total) + nTail;
  const bool bAddPad = nTail && (nNew & 1);
  nNew += bAddPad ? 1 : 0;
  if (nNew > vkd::kMaxValueLength) return FALSE;
  const V_UINT32 nUnit = UnitOf(p);
  const int nPad = bAddPad ? PadByteOf(p->nVR) : -1;

  // Bytes of a source file are never written: that range is replaced by new bytes. So is
  // a range too large to undo from memory, which keeps a failure from leaving it half new.
  bool bCopy = nCovered > kBlock;
  for (V_UINT32 i = SegmentAt(p, n, nOffset); !bCopy && i < n && StartOf(p, i) < nOffset + nCovered; ++i)
    bCopy = p->pSegmentFiles[i] != &m_valueFile;

  if (!Reserve(p, V_UINT64(n) + 4)) return FALSE;
  V_UINT32 nPos = 0, nPadPos = 0;
  if (bCopy) {
    if (!AppendValueBytes(data, nCount, nUnit, nPad, &nPos)) return FALSE;
    const Piece s{&m_valueFile, nPos, nCount};
    ReplaceRange(p, nOffset, nOffset + nCovered, &s, 1);
    nPadPos = nPos + nCount;
  } else {
    // The tail first: if the overwrite then fails, only its space is lost.
    if (nTail && !AppendSlice(data, nCount, nCovered, nTail, nUnit, nPad, &nPos)) return FALSE;
    if (!OverwriteInPlace(p, data, nCount, nOffset, nCovered, nUnit)) return FALSE;
    if (nTail) AppendPiece(p, {&m_valueFile, nPos, nTail});
    nPadPos = nPos + nTail;
  }
  if (bAddPad) AppendPiece(p, {&m_valueFile, nPadPos, 1});
  p->nLength = V_UINT32(nNew);
  ++m_nGeneration;
  return TRUE;
}

// The whole value becomes nCount bytes (padded): written first, then swapped in.
BOOL VDicomDS::ReplaceAll(pDICOMELEMENT p, const void* pData, V_UINT32 nCount) {
  if (!p || p->nLength == vkd::kUndefinedLength || nCount == 0xFFFFFFFF) return FALSE;
  if (nCount == 0) return DeleteFileBinaryValue(p, 0, 0xFFFFFFFF);
  if (!pData) return FALSE;
  Guard guard(m_valueLock);
  const bool bAddPad = nCount & 1;
  if (V_UINT64(nCount) + (bAddPad ? 1 : 0) > vkd::kMaxValueLength) return FALSE;
  V_UINT32 nPos;
  if (!AppendValueBytes(static_cast<const V_UINT8*>(pData), nCount, UnitOf(p), bAddPad ? PadByteOf(p->nVR) : -1,
                        &nPos))
    return FALSE;
  InstallStaged(p, nPos, nCount);
  return TRUE;
}

// Appends a block of a value being built (pBlock in little-endian order) to the value
// file; the pad byte follows the last block when the total is odd. *pStart and *pTotal
// track the bytes written so far, which must stay contiguous.
BOOL VDicomDS::StageValue(pDICOMELEMENT p, const V_UINT8* pBlock, V_UINT32 nCount, BOOL bLast, V_UINT64* pStart,
                          V_UINT32* pTotal) {
  Guard guard(m_valueLock);
  const V_UINT64 nTotal = V_UINT64(*pTotal) + nCount;
  const bool bAddPad = bLast && (nTotal & 1);
  if (nTotal + (bAddPad ? 1 : 0) > vkd::kMaxValueLength) return FALSE;
  V_UINT32 nPos;
  if (!AppendValueBytes(pBlock, nCount, UnitOf(p), bAddPad ? PadByteOf(p->nVR) : -1, &nPos)) return FALSE;
  if (*pTotal == 0)
    *pStart = nPos;
  else if (nPos != *pStart + *pTotal)
    return FALSE;
  *pTotal = V_UINT32(nTotal);
  return TRUE;
}

// The value becomes nTotal staged bytes at nStart, and the pad byte after them when
// nTotal is odd. Cannot fail: the inline arrays hold two segments.
BOOL VDicomDS::InstallStaged(pDICOMELEMENT p, V_UINT64 nStart, V_UINT32 nTotal) {
  Guard guard(m_valueLock);
  vkd::ReleaseSegments(p);
  UseInline(p);
  const bool bPad = nTotal & 1;
  p->pSegmentFiles[0] = &m_valueFile;
  p->pSegmentOffsets[0] = V_UINT32(nStart);
  p->pSegmentLengths[0] = nTotal;
  if (bPad) {
    p->pSegmentFiles[1] = &m_valueFile;
    p->pSegmentOffsets[1] = V_UINT32(nStart + nTotal);
    p->pSegmentLengths[1] = 1;
  }
  p->nSegmentCount = bPad ? 2 : 1;
  p->nLength = nTotal + (bPad ? 1 : 0);
  if (!nTotal) vkd::ReleaseSegments(p);
  ++m_nGeneration;
  return TRUE;
}

BOOL VDicomDS::AttachSegment(pDICOMELEMENT p, VDicomFile* pFile, V_UINT64 nPosition, V_UINT32 nLength) {
  if (!p || !pFile || p->nLength == vkd::kUndefinedLength) return FALSE;
  if (nPosition >= vkd::kNoData || nLength > vkd::kNoData - nPosition) return FALSE;
  if (nLength == 0) return TRUE;
  Guard guard(m_valueLock);
  const V_UINT32 total = LogicalCount(p) ? p->nLength : 0;
  if (V_UINT64(total) + nLength > vkd::kMaxValueLength) return FALSE;
  if (!Reserve(p, V_UINT64(LogicalCount(p)) + 1)) return FALSE;
  AppendPiece(p, {pFile, V_UINT32(nPosition), nLength});
  p->nLength = total + nLength;
  ++m_nGeneration;
  return TRUE;
}

// ---------------------------------------------------------------- public forms

BOOL VDicomDS::InsertBinaryValue(pDICOMELEMENT pElement, const void* pData, V_UINT32 nOffset, V_UINT32 nCount) {
  Guard guard(m_valueLock);
  if (IsForeignElement(pElement)) return FALSE;
  return InsertValue(pElement, pData, nOffset, nCount, FALSE);
}

BOOL VDicomDS::GetBinaryValue(pDICOMELEMENT pElement, void* pBuffer, V_UINT32 nCount) {
  Guard guard(m_valueLock);
  if (IsForeignElement(pElement)) return FALSE;
  return GetFileBinaryValue(pElement, pBuffer, 0, nCount);
}

BOOL VDicomDS::GetBinaryValue(pDICOMELEMENT pElement, void* pBuffer, V_UINT32 nOffset, V_UINT32 nCount) {
  return GetFileBinaryValue(pElement, pBuffer, nOffset, nCount);
}

BOOL VDicomDS::SetBinaryValue(pDICOMELEMENT pElement, const void* pData, V_UINT32 nCount) {
  Guard guard(m_valueLock);
  if (IsForeignElement(pElement)) return FALSE;
  return ReplaceAll(pElement, pData, nCount);
}

void VDicomDS::FreeValue(pDICOMELEMENT pElement) {
  if (!pElement || IsForeignElement(pElement)) return;
  vkd::ReleaseCaches(pElement);
}

namespace vkd {

void ReleaseCaches(pDICOMELEMENT pElement) {
  VK_FREE(pElement->pValueCache);
  VK_FREE(pElement->pWideCache);
  pElement->pValueCache = nullptr;
  pElement->pWideCache = nullptr;
  pElement->nValueCount = 0xFFFFFFFF;
}

}  // namespace vkd
