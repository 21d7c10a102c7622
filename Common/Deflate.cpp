// Compresses bytes into a raw deflate stream through zlib and pushes the result to a caller's
// callback in blocks. Start must come first, then any number of Feed calls, then Finish. Feed and
// Finish both run Drain, which holds the loop around zlib and empties the shared output block. A
// refused block or a zlib stream error sets a failed flag, which blocks both until the next Start.
#define VK_SOURCE VK_SOURCE_NAME(Deflate)
#include "Deflate.hpp"

#include "Utils.hpp"

#include <algorithm>
#include <new>
#include <zlib.h>

namespace vkd {

namespace {
z_stream* Z(void* p) { return static_cast<z_stream*>(p); }
}  // namespace

Deflater::~Deflater() { End(); }

void Deflater::End() {
  if (m_pStream) {
    deflateEnd(Z(m_pStream));
    VK_FREE(m_pStream);
    m_pStream = nullptr;
  }
  VK_FREE(m_pOut);
  m_pOut = nullptr;
}

bool Deflater::Start(int nLevel) {
  End();
  m_bFailed = false;
  m_nOut = 0;
  m_pStream = VK_ALLOC(sizeof(z_stream));
  m_pOut = static_cast<V_UINT8*>(VK_ALLOC(kOut));
  if (!m_pStream || !m_pOut) {
    End();
    return false;
  }
  z_stream* z = new (m_pStream) z_stream{};
  // Window bits -15: raw deflate, no zlib header or checksum.
  if (deflateInit2(z, nLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    // Freed here because End would call deflateEnd on a stream that was never set up; with the
    // pointer null, End only releases the output block.
    VK_FREE(m_pStream);
    m_pStream = nullptr;
    End();
    return false;
  }
  z->next_out = m_pOut;
  z->avail_out = kOut;
  return true;
}

// Runs deflate over the pending input; hands full output blocks (and, at Z_FINISH, the
// last partial one) to the sink.
bool Deflater::Drain(int nFlush, DeflateSink pfnSink, void* pContext) {
  z_stream* z = Z(m_pStream);
  for (;;) {
    const int r = deflate(z, nFlush);
    if (r == Z_STREAM_ERROR) return false;
    const bool bEnd = nFlush == Z_FINISH && r == Z_STREAM_END;
    if (z->avail_out == 0 || bEnd) {
      const V_UINT32 n = V_UINT32(kOut - z->avail_out);
      if (n && !pfnSink(pContext, m_pOut, n)) return false;
      m_nOut += n;
      z->next_out = m_pOut;
      z->avail_out = kOut;
    }
    if (nFlush == Z_FINISH) {
      if (bEnd) return true;
      continue;
    }
    // Input used up does not mean output delivered: zlib may still hold bytes and the block may be
    // part full. Both wait for later calls.
    if (z->avail_in == 0) return true;
  }
}

bool Deflater::Feed(const void* pIn, size_t nIn, DeflateSink pfnSink, void* pContext) {
  if (m_bFailed || !m_pStream) return false;
  z_stream* z = Z(m_pStream);
  const auto* p = static_cast<const V_UINT8*>(pIn);
  while (nIn) {
    // avail_in is 32-bit: feed at most 1 GiB at a time.
    const uInt n = uInt(std::min<size_t>(nIn, size_t(1) << 30));
    z->next_in = const_cast<Bytef*>(p);
    z->avail_in = n;
    if (!Drain(Z_NO_FLUSH, pfnSink, pContext)) return (m_bFailed = true), false;
    p += n;
    nIn -= n;
  }
  return true;
}

bool Deflater::Finish(bool bPadEven, DeflateSink pfnSink, void* pContext) {
  if (m_bFailed || !m_pStream) return false;
  z_stream* z = Z(m_pStream);
  z->next_in = nullptr;
  z->avail_in = 0;
  if (!Drain(Z_FINISH, pfnSink, pContext)) return (m_bFailed = true), false;
  if (bPadEven && (m_nOut & 1)) {
    const V_UINT8 zero = 0;
    if (!pfnSink(pContext, &zero, 1)) return (m_bFailed = true), false;
    ++m_nOut;
  }
  // Frees the buffers but leaves m_nOut, so TotalOut stays readable; a further Feed fails on the
  // null stream.
  End();
  return true;
}

}  // namespace vkd
