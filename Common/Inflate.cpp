// Inflating deflated data sets over zlib, with its memory taken from the accounted
// allocator.
#define VK_SOURCE VK_SOURCE_NAME(Inflate)
#include "Inflate.hpp"

#include "Utils.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace vkd {

namespace {

voidpf ZAlloc(voidpf, uInt nItems, uInt nSize) { return VK_ALLOC(size_t(nItems) * nSize); }
void ZFree(voidpf, voidpf p) { VK_FREE(p); }

z_stream* StreamOf(void* p) { return static_cast<z_stream*>(p); }

}  // namespace

bool IsZlibHeader(V_UINT8 nCmf, V_UINT8 nFlg) {
  return (nCmf & 0x0F) == Z_DEFLATED && (nCmf >> 4) <= 7 && ((V_UINT32(nCmf) << 8) | nFlg) % 31 == 0 &&
         !(nFlg & 0x20);
}

Inflater::Inflater(InflateFormat format)
    : m_format(format), m_bWrapped(format == InflateFormat::Zlib), m_bCanRetry(format == InflateFormat::RawOrZlib) {}

Inflater::~Inflater() {
  if (m_bStarted) inflateEnd(StreamOf(m_pStream));
  VK_FREE(m_pStream);
  VK_FREE(m_pOut);
}

bool Inflater::Start(bool bWrapped) {
  const int nBits = bWrapped ? MAX_WBITS : -MAX_WBITS;
  if (m_bStarted) return inflateReset2(StreamOf(m_pStream), nBits) == Z_OK;
  if (!m_pStream) {
    m_pStream = VK_ALLOC(sizeof(z_stream));
    if (!m_pStream) return false;
  }
  z_stream* s = StreamOf(m_pStream);
  memset(s, 0, sizeof *s);
  s->zalloc = ZAlloc;
  s->zfree = ZFree;
  if (inflateInit2(s, nBits) != Z_OK) return false;
  m_bStarted = true;
  return true;
}

InflateStatus Inflater::Run(const V_UINT8* p, size_t n, InflateSink pfnSink, void* pContext, size_t* pnTaken) {
  z_stream* s = StreamOf(m_pStream);
  // zlib reads through a non-const pointer but never writes the input.
  s->next_in = const_cast<Bytef*>(p);
  size_t nLeft = n;
  *pnTaken = 0;
  for (;;) {
    const uInt nChunk = uInt(std::min<size_t>(nLeft, size_t(1) << 30));
    s->avail_in = nChunk;
    s->next_out = m_pOut;
    s->avail_out = uInt(kOut);
    const int r = inflate(s, Z_NO_FLUSH);
    const size_t nTaken = nChunk - s->avail_in;
    const size_t nMade = kOut - s->avail_out;
    nLeft -= nTaken;
    *pnTaken += nTaken;
    if (nMade) {
      m_bCanRetry = false;
      m_nOut += nMade;
      if (!pfnSink(pContext, m_pOut, V_UINT32(nMade))) return InflateStatus::Stopped;
    }
    if (r == Z_STREAM_END) return InflateStatus::End;
    if (r == Z_MEM_ERROR) return InflateStatus::Memory;
    if (r != Z_OK && r != Z_BUF_ERROR) return InflateStatus::Corrupt;
    if (nLeft == 0 && s->avail_out != 0) return InflateStatus::More;
    // Input left and room for output, yet nothing moved: zlib cannot go on.
    if (nTaken == 0 && nMade == 0) return InflateStatus::Corrupt;
  }
}

InflateStatus Inflater::Feed(const void* pIn, size_t nIn, InflateSink pfnSink, void* pContext, size_t* pnUsed) {
  if (pnUsed) *pnUsed = 0;
  if (m_status != InflateStatus::More) return m_status;
  if (!m_pOut && !(m_pOut = static_cast<V_UINT8*>(VK_ALLOC(kOut)))) return m_status = InflateStatus::Memory;
  if (!m_bStarted && !Start(m_bWrapped)) return m_status = InflateStatus::Memory;
  const auto* p = static_cast<const V_UINT8*>(pIn);
  size_t nUsed = 0;
  size_t nKeptHere = 0;  // bytes of this call in m_replay
  InflateStatus st = InflateStatus::More;
  while (nUsed < nIn && st == InflateStatus::More) {
    size_t nPiece = nIn - nUsed;
    if (m_bCanRetry) {
      // Before the first output the input is kept, a piece at a time, for a restart.
      const size_t nRoom = kReplay - m_nReplay;
      if (nRoom == 0) {
        m_bCanRetry = false;
      } else {
        nPiece = std::min(nPiece, nRoom);
        memcpy(m_replay + m_nReplay, p + nUsed, nPiece);
        m_nReplay += nPiece;
        nKeptHere += nPiece;
      }
    }
    size_t nTaken = 0;
    st = Run(p + nUsed, nPiece, pfnSink, pContext, &nTaken);
    nUsed += nTaken;
    if (st == InflateStatus::Corrupt && m_bCanRetry && !m_bWrapped && m_nReplay >= 2 &&
        IsZlibHeader(m_replay[0], m_replay[1])) {
      // Raw inflation failed before any output, and the stream opens like zlib: start
      // again over everything fed so far.
      if (!Start(true)) return m_status = InflateStatus::Memory;
      m_bWrapped = true;
      m_bCanRetry = false;
      size_t nReplayed = 0;
      st = Run(m_replay, m_nReplay, pfnSink, pContext, &nReplayed);
      // Of this call's input, the bytes kept and replayed count as used.
      const size_t nEarlier = m_nReplay - nKeptHere;
      nUsed = nReplayed > nEarlier ? nReplayed - nEarlier : 0;
    }
  }
  if (pnUsed) *pnUsed = nUsed;
  m_status = st;
  return st;
}

}  // namespace vkd
