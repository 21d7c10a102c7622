// The JPEG plug-in's decoder (libVFCMP15U.so, fltLoadBuffer).
//
// Input: byte 0 chooses the target depth (8, 12, 16, 24); the rest is the stream. The
// request takes the size from the stream's first SOF when there is one (capped, so a
// single input cannot ask for gigabytes), else 16 × 16. The rows sit in a buffer with
// guard bytes, which must never change.
#include "PluginLoad.hpp"

#include <VKDicom/VKKernel.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using LoadBuffer = int (*)(const void*, V_UINT32, void*, V_INT32, V_INT32, V_INT32, V_INT32, V_INT32, V_INT32);
LoadBuffer g_load = nullptr;

// The size of the first SOF, if the stream has one.
bool SofSize(const uint8_t* p, size_t n, uint32_t& w, uint32_t& h) {
  for (size_t i = 0; i + 9 < n; ++i) {
    if (p[i] != 0xFF) continue;
    const uint8_t m = p[i + 1];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      h = uint32_t(p[i + 5]) << 8 | p[i + 6];
      w = uint32_t(p[i + 7]) << 8 | p[i + 8];
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_load = reinterpret_cast<LoadBuffer>(LoadPluginFunction("libVFCMP15U.so", "fltLoadBuffer"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kBits[4] = {8, 12, 16, 24};
  const int bits = kBits[data[0] & 3];
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;
  uint32_t w = 16, h = 16;
  if (!SofSize(stream, n, w, h) || w == 0 || h == 0 || uint64_t(w) * h > (1u << 20)) w = h = 16;
  const size_t stride = (size_t(w) * bits + 31) / 32 * 4;
  const size_t guard = 64;
  std::vector<uint8_t> out(stride * h + guard, 0xA5);
  g_load(stream, static_cast<V_UINT32>(n), out.data(), 0, static_cast<V_INT32>(w), static_cast<V_INT32>(h), bits, 0, 0);
  for (size_t i = stride * h; i < out.size(); ++i)
    if (out[i] != 0xA5) std::abort();  // written past the rows
  const size_t used = (size_t(w) * bits + 7) / 8;
  for (uint32_t y = 0; y < h; ++y)
    for (size_t i = used; i < stride; ++i)
      if (out[y * stride + i] != 0xA5) std::abort();  // padding written
  return 0;
}
