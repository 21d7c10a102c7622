// Finds the SIZ marker segment in a JPEG 2000 codestream byte by byte and decodes it into a
// J2kSiz. Feed runs a state machine whose position, length and collected bytes live in the object,
// so the input may be split at any byte, even inside a marker. Once the declared length has
// arrived, Finish decodes the buffer and stores the verdict. From then on Feed reads nothing and
// returns that same verdict.
#define VK_SOURCE VK_SOURCE_NAME(j2k_parser)
#include "j2k_parser.h"

#include "Utils.hpp"

#include <cstring>

namespace vkd {

namespace {

// Big-endian fields of the segment; bytes past the collected length read as zero.
struct SegmentReader {
  const V_UINT8* p;
  V_UINT32 n;
  V_UINT32 Byte(V_UINT32 i) const { return i < n ? p[i] : 0u; }
  V_UINT32 U16(V_UINT32 i) const { return Byte(i) << 8 | Byte(i + 1); }
  V_UINT32 U32(V_UINT32 i) const { return U16(i) << 16 | U16(i + 2); }
};

// Bit 15 decides alone, before the other bits are looked at. Bit 14 is masked off, so 0x4001
// counts as 1 and gives profile 0. Any other value fails and leaves *pProfile as it was.
bool ProfileOf(V_UINT32 nRsiz, V_UINT16* pProfile) {
  if (nRsiz & 0x8000) {
    *pProfile = 3;
    return true;
  }
  switch (nRsiz & ~0x4000u) {
    case 0: *pProfile = 2; return true;
    case 1: *pProfile = 0; return true;
    case 2: *pProfile = 1; return true;
    case 3: *pProfile = 4; return true;
    case 4: *pProfile = 5; return true;
    default: return false;
  }
}

}  // namespace

J2kHeaderScanner::J2kHeaderScanner() {
  m_pSegment = static_cast<V_UINT8*>(VK_ALLOC(kSegmentBufferSize));
  if (m_pSegment) std::memset(m_pSegment, 0, kSegmentBufferSize);
}

J2kHeaderScanner::~J2kHeaderScanner() { VK_FREE(m_pSegment); }

int J2kHeaderScanner::Feed(const V_UINT8* pBegin, const V_UINT8* pEnd) {
  if (!m_pSegment) return -1;
  const V_UINT8* p = pBegin;
  while (m_nState != 6 && p && p < pEnd) {
    const V_UINT8 b = *p++;
    switch (m_nState) {
      case 1:
      case 2:
        // The window slides by one byte, so a marker is found at any offset: FF FF 4F still
        // matches on its last two bytes.
        m_nWindow = static_cast<V_UINT16>(m_nWindow << 8 | b);
        if (m_nState == 1 && m_nWindow == 0xFF4F) m_nState = 2, m_nWindow = 0;
        else if (m_nState == 2 && m_nWindow == 0xFF51) m_nState = 3;
        break;
      case 3:
        m_nLength = static_cast<V_UINT32>(b) << 8;
        m_nState = 4;
        break;
      case 4: {
        const V_UINT32 nLsiz = m_nLength | b;
        // Lsiz counts its own two bytes, so 41 leaves 39 of content. Values 0 and 1 would wrap in
        // the subtraction and become 0 instead.
        m_nLength = nLsiz >= 2 ? nLsiz - 2 : 0;
        // One component needs 39 bytes of content; more than the buffer is refused.
        m_bInvalid = m_nLength < 39 || m_nLength > kSegmentBufferSize;
        m_nState = 5;
        // State 5 compares only after counting a byte, so an empty segment has to end here.
        if (m_nLength == 0) return Finish();
        break;
      }
      case 5:
        // Bytes beyond the buffer are counted but not stored; an oversized segment is refused only
        // once its declared end is reached.
        if (m_nCollected < kSegmentBufferSize) m_pSegment[m_nCollected] = b;
        if (++m_nCollected == m_nLength) return Finish();
        break;
      default:
        break;
    }
  }
  return m_nState == 6 ? m_nResult : 0;
}

int J2kHeaderScanner::Finish() {
  m_nState = 6;
  // Cleared before the checks, so a refused segment reports a total depth of 0.
  m_siz = J2kSiz{};
  m_nResult = -1;
  if (m_bInvalid) return m_nResult;
  const SegmentReader r{m_pSegment, m_nCollected < kSegmentBufferSize ? m_nCollected : kSegmentBufferSize};
  if (!ProfileOf(r.U16(0), &m_siz.nProfile)) return m_nResult;
  m_siz.nXsiz = r.U32(2);
  m_siz.nYsiz = r.U32(6);
  m_siz.nXOsiz = r.U32(10);
  m_siz.nYOsiz = r.U32(14);
  m_siz.nXTsiz = r.U32(18);
  m_siz.nYTsiz = r.U32(22);
  m_siz.nXTOsiz = r.U32(26);
  m_siz.nYTOsiz = r.U32(30);
  // A tile size that reads negative while the image size does not means "one tile".
  if (static_cast<V_INT32>(m_siz.nXTsiz) < 0 && static_cast<V_INT32>(m_siz.nXsiz) >= 0) m_siz.nXTsiz = m_siz.nXsiz;
  if (static_cast<V_INT32>(m_siz.nYTsiz) < 0 && static_cast<V_INT32>(m_siz.nYsiz) >= 0) m_siz.nYTsiz = m_siz.nYsiz;
  m_siz.nCsiz = static_cast<V_UINT16>(r.U16(34));
  const V_UINT32 nComponents = m_siz.nCsiz < 4 ? m_siz.nCsiz : 4;
  V_UINT32 nTotal = 0;
  for (V_UINT32 c = 0; c < nComponents; ++c) {
    const V_UINT32 nSsiz = r.Byte(36 + 3 * c);
    J2kSizComponent& k = m_siz.components[c];
    // Bit 7 is the sign and the low seven bits hold the depth minus one: 0x8B means signed, 12
    // bits.
    k.bSigned = static_cast<V_UINT8>(nSsiz >> 7);
    k.nDepth = static_cast<V_UINT8>((nSsiz & 0x7F) + 1);
    k.nXRsiz = static_cast<V_UINT8>(r.Byte(37 + 3 * c));
    k.nYRsiz = static_cast<V_UINT8>(r.Byte(38 + 3 * c));
    nTotal += k.nDepth;
  }
  m_siz.nTotalDepth = nTotal;
  m_nResult = 1;
  return m_nResult;
}

}  // namespace vkd
