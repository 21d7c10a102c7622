// The PDU framer. Sizes are 64-bit: 6 + a 32-bit length never wraps.
#define VK_SOURCE VK_SOURCE_NAME(Net)
#include "NetFramer.hpp"

#include "Utils.hpp"

#include <cstring>

namespace vkd::net {

namespace {

constexpr size_t kInitialBuffer = 16 * 1024;
constexpr size_t kStreamBuffer = 256 * 1024;
// After a PDU above this size the buffer is given back.
constexpr size_t kKeepBuffer = 1u << 20;

inline bool KnownType(V_UINT8 t) { return t >= 0x01 && t <= 0x07; }

// The length is big-endian in bytes 2 to 5, so 00 00 40 00 gives 16384. The caller must hold at
// least the six header bytes; Next checks this first.
inline V_UINT32 Length32(const V_UINT8* p) {
  return (V_UINT32(p[2]) << 24) | (V_UINT32(p[3]) << 16) | (V_UINT32(p[4]) << 8) | p[5];
}

}  // namespace

void Framer::SetAnnouncedLength(V_UINT32 nAnnounced) {
  if (nAnnounced == 0)
    m_nPDataCap = kLargestPduLength;
  else
    m_nPDataCap = nAnnounced > kAssociationPduCap ? (nAnnounced > kLargestPduLength ? kLargestPduLength : nAnnounced)
                                                  : kAssociationPduCap;
}

// Moves the unread bytes to the front of the buffer, which breaks pointers into it. ReadSpace and
// Append therefore return before this while a PDU is pending, and Consume clears the pending size
// first.
void Framer::Compact() {
  if (m_nStart == 0) return;
  const size_t n = m_nEnd - m_nStart;
  if (n) std::memmove(m_pBuffer, m_pBuffer + m_nStart, n);
  m_nStart = 0;
  m_nEnd = n;
}

V_UINT8* Framer::ReadSpace(bool bGrow, size_t* pnSpace) {
  *pnSpace = 0;
  if (m_nPending) return nullptr;  // a PDU being dispatched stays where it is
  if (m_nCapacity - m_nEnd < kMinRead) Compact();
  // A stream that fills every read gets a larger buffer, so that one read takes many
  // PDUs; only full reads make it grow, never a declared length.
  const bool bStreaming = bGrow && m_nCapacity < kStreamBuffer && m_nCapacity - m_nEnd < m_nCapacity / 2;
  if (m_nCapacity - m_nEnd < kMinRead || bStreaming) {
    if (!bGrow) {
      *pnSpace = m_nCapacity - m_nEnd;
      return *pnSpace ? m_pBuffer + m_nEnd : nullptr;
    }
    // Only held bytes make the buffer grow: at most twice what arrived.
    const size_t nNew = m_nCapacity < kInitialBuffer ? kInitialBuffer : m_nCapacity * 2;
    // The result goes to a local first: when the call fails, the old buffer and the bytes in it
    // stay valid.
    V_UINT8* p = static_cast<V_UINT8*>(VK_REALLOC(m_pBuffer, nNew));
    if (!p) return nullptr;
    m_pBuffer = p;
    m_nCapacity = nNew;
  }
  *pnSpace = m_nCapacity - m_nEnd;
  return m_pBuffer + m_nEnd;
}

void Framer::Commit(size_t n) { m_nEnd += n; }

bool Framer::Append(const V_UINT8* p, size_t n) {
  if (m_nPending) return false;
  if (m_nCapacity - m_nEnd < n) Compact();
  if (m_nCapacity - m_nEnd < n) {
    size_t nNew = m_nEnd + n;
    if (nNew < m_nCapacity * 2) nNew = m_nCapacity * 2;
    // Rounds up to a multiple of 1024: 100 bytes appended to an empty framer allocate 1024.
    nNew = (nNew + 1023) & ~size_t(1023);
    V_UINT8* q = static_cast<V_UINT8*>(VK_REALLOC(m_pBuffer, nNew));
    if (!q) return false;
    m_pBuffer = q;
    m_nCapacity = nNew;
  }
  std::memcpy(m_pBuffer + m_nEnd, p, n);
  m_nEnd += n;
  return true;
}

Framer::Item Framer::Next() {
  Item item;
  if (m_nPending) return item;
  for (;;) {
    // Dropping comes before any parsing, since the held bytes still belong to the rejected PDU. If
    // they run out first, the rest of the count waits for later reads.
    if (m_nSkip > 0) {
      const size_t nHeld = m_nEnd - m_nStart;
      const size_t nDrop = m_nSkip < nHeld ? size_t(m_nSkip) : nHeld;
      m_nStart += nDrop;
      m_nSkip -= nDrop;
      if (m_nStart == m_nEnd) m_nStart = m_nEnd = 0;
      if (m_nSkip > 0) return item;
    }
    const size_t nHeld = m_nEnd - m_nStart;
    if (nHeld < 6) return item;
    const V_UINT8* p = m_pBuffer + m_nStart;
    const V_UINT8 nType = p[0];
    const V_UINT32 nLength = Length32(p);
    const uint64_t nTotal = 6 + uint64_t(nLength);
    if (!KnownType(nType)) {
      // The count includes the header, which is still held: a length of 10 skips 16 bytes. The
      // loop then drops what is here and looks at the PDU behind it.
      m_nSkip = nTotal;
      continue;
    }
    if (nLength > CapOf(nType)) {
      // Set before returning, so the next call drops the body and the PDU is reported just once.
      m_nSkip = nTotal;
      item.kind = Item::Oversize;
      item.nType = nType;
      return item;
    }
    if (nHeld < nTotal) return item;
    item.kind = Item::Pdu;
    item.nType = nType;
    item.pBuffer = m_pBuffer + m_nStart;
    item.nSize = V_UINT32(nTotal);
    // From here until Consume, Next returns nothing and the buffer neither moves nor grows, which
    // keeps item.pBuffer valid.
    m_nPending = size_t(nTotal);
    return item;
  }
}

void Framer::Consume() {
  const size_t nDone = m_nPending;
  if (!nDone) return;
  m_nPending = 0;
  m_nStart += nDone;
  if (m_nStart == m_nEnd) m_nStart = m_nEnd = 0;
  if (nDone > kKeepBuffer && m_nCapacity > kKeepBuffer) {
    // The held bytes must be at the front before shrinking, because the reallocation keeps only
    // the first nNew bytes. A failed shrink just leaves the large buffer in use.
    Compact();
    size_t nNew = m_nEnd < kInitialBuffer ? kInitialBuffer : m_nEnd;
    if (nNew < m_nCapacity) {
      V_UINT8* p = static_cast<V_UINT8*>(VK_REALLOC(m_pBuffer, nNew));
      if (p) {
        m_pBuffer = p;
        m_nCapacity = nNew;
      }
    }
  }
}

void Framer::Release() {
  VK_FREE(m_pBuffer);
  m_pBuffer = nullptr;
  m_nCapacity = m_nStart = m_nEnd = 0;
  m_nSkip = 0;
  m_nPending = 0;
}

}  // namespace vkd::net
