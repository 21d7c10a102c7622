// The RLE codec of the library (Common/DSImageRle).
//
// Input: bytes 0-4 choose the layout (width 1-64, height 1-16, samples 1/3/4, bytes
// 1/2/4, planar configuration); the rest is a frame item for the decoder. The same bytes,
// taken as a native frame, must also survive encode then decode unchanged, with the
// size pass agreeing with the write pass.
#include <DSImageRle.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static const V_UINT32 kSamples[3] = {1, 3, 4}, kBytes[3] = {1, 2, 4};
  vkd::RleLayout l;
  l.nWidth = 1 + data[0] % 64;
  l.nHeight = 1 + data[1] % 16;
  l.nSamples = kSamples[data[2] % 3];
  l.nBytesPerSample = kBytes[data[3] % 3];
  l.nPlanar = data[4] & 1;
  const size_t frame = vkd::RleFrameSize(l);
  if (frame == 0) return 0;
  const uint8_t* item = data + 5;
  const size_t n = size - 5;

  std::vector<uint8_t> out(frame + 16, 0xA5);
  vkd::RleDecodeFrame(item, n, l, out.data(), frame);
  for (size_t i = frame; i < out.size(); ++i)
    if (out[i] != 0xA5) std::abort();

  if (n < frame) return 0;
  size_t need = 0;
  if (vkd::RleEncodeFrame(item, l, nullptr, &need) != KRN_SUCCESS) std::abort();
  std::vector<uint8_t> enc(need + 16, 0x5A);
  size_t got = need;
  if (vkd::RleEncodeFrame(item, l, enc.data(), &got) != KRN_SUCCESS || got != need) std::abort();
  for (size_t i = need; i < enc.size(); ++i)
    if (enc[i] != 0x5A) std::abort();
  std::vector<uint8_t> back(frame);
  if (vkd::RleDecodeFrame(enc.data(), need, l, back.data(), frame) != KRN_SUCCESS) std::abort();
  if (std::memcmp(back.data(), item, frame) != 0) std::abort();
  return 0;
}
