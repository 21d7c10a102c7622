// Deflating for the deflated transfer syntax: the raw deflate of PS3.5 A.5 (no zlib
// wrapper) at zlib's default level, pushed block by block, so that a file being saved
// and a data set sent on a deflate presentation context share it.
#pragma once

#include <VKDicom/VKDicom.h>

#include <cstddef>

namespace vkd {

// Takes each block of deflated bytes; false stops the stream (every later call fails).
using DeflateSink = bool (*)(void* pContext, const V_UINT8* pData, V_UINT32 nCount);

class Deflater {
public:
  Deflater() = default;
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Starts a stream; nLevel as zlib's (-1 its default). False when zlib has no memory.
  bool Start(int nLevel = -1);
  // Deflates nIn bytes; output goes to pfnSink whenever the output block fills.
  bool Feed(const void* pIn, size_t nIn, DeflateSink pfnSink, void* pContext);
  // Ends the stream and hands over the rest; with bPadEven one 00H follows when the
  // stream's length is odd (PS3.10 wants even lengths; readers take either form).
  bool Finish(bool bPadEven, DeflateSink pfnSink, void* pContext);
  // Deflated bytes handed to the sink so far (the pad byte included).
  V_UINT64 TotalOut() const { return m_nOut; }

private:
  bool Drain(int nFlush, DeflateSink pfnSink, void* pContext);
  void End();

  static constexpr size_t kOut = 65536;
  void* m_pStream = nullptr;  // z_stream
  V_UINT8* m_pOut = nullptr;
  bool m_bFailed = false;
  V_UINT64 m_nOut = 0;
};

}  // namespace vkd
