// The PDU framer, through the socket-less test connection.
//
// Input: byte 0 chooses the receive cap (none announced, any length, 2 MiB, 16 KiB),
// byte 1 how the stream ends (open, peer close, reset), bytes 2-3 seed the chunk
// lengths; the rest is the stream. Fed in those chunks, with pumps in between, it must
// give the same events as fed in one piece.
#include <NetTestChannel.hpp>
#include <VKDicom/VDicomNet.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Event {
  int nKind;
  int nError;
  int nType;
  uint32_t nSize;
  uint64_t nHash;
  bool operator==(const Event& o) const {
    return nKind == o.nKind && nError == o.nError && nType == o.nType && nSize == o.nSize && nHash == o.nHash;
  }
};

class Collector : public VDicomNet {
public:
  Collector() : VDicomNet(nullptr, DICOM_SECURE_NONE) {}
  std::vector<Event> events;
  void OnReceive(int nError, V_UINT8 nType, V_UINT8* p, V_UINT32 n) override {
    uint64_t h = 1469598103934665603ull;
    for (V_UINT32 i = 0; p && i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    if (p == nullptr && nError == 0) abort();  // only failures come without a buffer
    // With a buffer, failures are the upper layer's reports on a P-DATA-TF's items.
    if (p != nullptr && nError != 0 && nType != 0x04) abort();
    events.push_back({1, nError, nType, n, h});
  }
  void OnClose(int nError, VDicomNet* pNet) override {
    if (pNet != this) abort();
    events.push_back({2, nError, 0, 0, 0});
  }
};

void Drain() {
  for (int i = 0; i < 100000 && VDicomNet::PumpMessages(0) > 0; ++i) {
  }
}

std::vector<Event> Run(const uint8_t* p, size_t n, uint8_t nCap, uint8_t nEnd, uint16_t nSeed, bool bChunked) {
  Collector c;
  auto ch = vkd::net::TestChannel::Attach(&c);
  if (!ch) abort();
  switch (nCap & 3) {
    case 1: vkd::net::NetAccess::SetAnnouncedLength(&c, 0); break;
    case 2: vkd::net::NetAccess::SetAnnouncedLength(&c, 2u << 20); break;
    case 3: vkd::net::NetAccess::SetAnnouncedLength(&c, 16384); break;
    default: break;
  }
  uint32_t state = nSeed | 1u;
  for (size_t pos = 0; pos < n;) {
    size_t k = n - pos;
    if (bChunked) {
      state = state * 1103515245u + 12345u;
      const size_t nMax = (nSeed & 0x100) ? 9 : 600;
      k = std::min(k, size_t(1 + (state >> 8) % nMax));
    }
    ch->Feed(p + pos, k);
    if (bChunked && (state & 0x10)) Drain();
    pos += k;
  }
  if ((nEnd % 3) == 1) ch->PeerClose();
  if ((nEnd % 3) == 2) ch->PeerReset();
  Drain();
  return c.events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  VDicomNet::StartUp();
  const uint8_t nCap = data[0], nEnd = data[1];
  const uint16_t nSeed = uint16_t(data[2] << 8 | data[3]);
  const std::vector<Event> whole = Run(data + 4, size - 4, nCap, nEnd, nSeed, false);
  const std::vector<Event> chunked = Run(data + 4, size - 4, nCap, nEnd, nSeed, true);
  if (!(whole == chunked)) abort();
  return 0;
}
