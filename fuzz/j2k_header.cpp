// The resumable SIZ scanner, fed the input in pieces chosen by its first byte: every
// split must give the same answer as one feed.
#include "../Filters/J2k/read_j2k_header/j2k_parser.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  vkd::J2kHeaderScanner whole;
  const int r = whole.Feed(p, p + n);
  vkd::J2kHeaderScanner split;
  const size_t step = 1 + data[0] % 17;
  int s = 0;
  for (size_t at = 0; at < n && s == 0; at += step) s = split.Feed(p + at, p + (at + step < n ? at + step : n));
  if (s != r) std::abort();
  if (r == 1 && std::memcmp(&whole.Siz(), &split.Siz(), sizeof(vkd::J2kSiz)) != 0) std::abort();
  if (r != 1 && whole.Siz().nTotalDepth != 0) std::abort();
  return 0;
}
