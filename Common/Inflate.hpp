// Inflating deflated data sets: the raw deflate of PS3.5 A.5, and the zlib-wrapped form
// some writers produce. Push-style, so that a caller with the whole stream (the reader)
// and one that gets it piece by piece (data received on a deflate context) share it.
#pragma once

#include <VKDicom/VKDicom.h>

#include <cstddef>

namespace vkd {

// Takes each block of inflated bytes; false stops the inflation (InflateStatus::Stopped).
using InflateSink = bool (*)(void* pContext, const V_UINT8* pData, V_UINT32 nCount);

enum class InflateStatus {
  More,     // all input taken, the stream goes on
  End,      // the stream is complete; input after it was not taken
  Corrupt,  // not a deflate stream, or damaged
  Memory,   // the inflater could not get its memory
  Stopped,  // the sink refused a block
};

enum class InflateFormat {
  Raw,         // raw deflate only
  Zlib,        // zlib-wrapped only
  RawOrZlib,   // raw, or zlib when raw fails before any output and a zlib header opens the stream
};

class Inflater {
public:
  explicit Inflater(InflateFormat format = InflateFormat::RawOrZlib);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates nIn bytes, handing the output to pfnSink. *pnUsed (may be null): input bytes
  // taken, less than nIn only at End. After End, Corrupt, Memory or Stopped every further
  // call gives the same status and takes nothing.
  InflateStatus Feed(const void* pIn, size_t nIn, InflateSink pfnSink, void* pContext, size_t* pnUsed);
  // TRUE once the final block has been inflated.
  bool Ended() const { return m_status == InflateStatus::End; }
  // Whether the stream turned out to be zlib-wrapped.
  bool Wrapped() const { return m_bWrapped; }
  // Bytes handed to the sink so far.
  V_UINT64 TotalOut() const { return m_nOut; }

private:
  bool Start(bool bWrapped);
  // Runs the inflater over [p, p + n); *pnTaken gets the input consumed.
  InflateStatus Run(const V_UINT8* p, size_t n, InflateSink pfnSink, void* pContext, size_t* pnTaken);

  static constexpr size_t kOut = 65536;
  // Input kept until the first output, so that a zlib-wrapped stream can start again.
  static constexpr size_t kReplay = 4096;

  InflateFormat m_format;
  InflateStatus m_status = InflateStatus::More;
  void* m_pStream = nullptr;  // z_stream
  V_UINT8* m_pOut = nullptr;
  bool m_bStarted = false;
  bool m_bWrapped = false;
  bool m_bCanRetry = true;    // no output yet, and every byte taken is in m_replay
  V_UINT64 m_nOut = 0;
  size_t m_nReplay = 0;
  V_UINT8 m_replay[kReplay];
};

// TRUE when the two bytes open a zlib stream (deflate method, no preset dictionary).
bool IsZlibHeader(V_UINT8 nCmf, V_UINT8 nFlg);

}  // namespace vkd
