// Deflated streams for the reader's tests and fuzz seeds, made with zlib itself.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace readtest {

// Raw deflate (bWrapped false) or the zlib-wrapped form. With nBreakAt, the stream is
// flushed to a byte boundary after that many input bytes and the next block's first byte
// is made 0xFF (a reserved block type): inflating fails there, after giving output.
// Empty when zlib fails.
inline std::vector<uint8_t> Compress(const std::vector<uint8_t>& in, int nLevel, bool bWrapped,
                                     size_t nBreakAt = 0) {
  z_stream s{};
  if (deflateInit2(&s, nLevel, Z_DEFLATED, bWrapped ? 15 : -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::vector<uint8_t> out(deflateBound(&s, uLong(in.size())) + 64);
  s.next_in = const_cast<Bytef*>(in.data());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  size_t nBreak = 0;
  if (nBreakAt && nBreakAt < in.size()) {
    s.avail_in = uInt(nBreakAt);
    if (deflate(&s, Z_FULL_FLUSH) != Z_OK) {
      deflateEnd(&s);
      return {};
    }
    nBreak = s.total_out;
  }
  s.avail_in = uInt(in.size() - (s.next_in - in.data()));
  const bool bEnded = deflate(&s, Z_FINISH) == Z_STREAM_END;
  out.resize(s.total_out);
  deflateEnd(&s);
  if (!bEnded) return {};
  if (nBreak) out[nBreak] = 0xFF;
  return out;
}

}  // namespace readtest
