// The JPEG 2000 filter (libVFJ2K15U.so, fltInfo and fltLoad), reading "DUMMY" through
// the kernel's file I/O redirected to the input, as the library drives it.
//
// Input: byte 0 chooses the row depth (8, 12, 16, 24, 32) and the order; the rest is the
// file. The request takes the size from the SIZ when there is one (capped), else 16 × 16.
#include "PluginLoad.hpp"

#include <VKDicom/VKKernel.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using FltInfo = V_INT32 (*)(pKRNFILTERINFO);
using FltLoad = V_INT32 (*)(pKRNFILTERLOAD);
// Both pointers are set once by LLVMFuzzerInitialize and then called for each input without a null
// check.
FltInfo g_info = nullptr;
FltLoad g_load = nullptr;

// A read position over the fuzz input, which it does not own. Seek may leave pos beyond n.
struct Memory {
  const uint8_t* p;
  size_t n;
  size_t pos;
};

// Rewinds, so each open of the same input reads from byte 0. The handle 5 is arbitrary, but Read,
// Seek and Close compare against it.
V_INT32 Open(void* u, const char*, V_UINT32, V_UINT32) {
  static_cast<Memory*>(u)->pos = 0;
  return 5;
}
V_INT32 Read(void* u, V_INT32 h, void* buf, V_UINT32 count) {
  Memory* m = static_cast<Memory*>(u);
  if (h != 5) return -1;
  // The inner min keeps the unsigned subtraction from wrapping after a seek past the end: with n =
  // 10 and pos = 12 it gives 10 - 10, so 0 bytes are read.
  const size_t take = std::min<size_t>(count, m->n - std::min(m->pos, m->n));
  std::memcpy(buf, m->p + m->pos, take);
  m->pos += take;
  return static_cast<V_INT32>(take);
}
V_INT32 Write(void*, V_INT32, const void*, V_UINT32) { return -1; }
V_INT64 Seek(void* u, V_INT32 h, V_INT64 off, V_INT32 origin) {
  Memory* m = static_cast<Memory*>(u);
  if (h != 5) return -1;
  const V_INT64 base = origin == 0 ? 0 : origin == 1 ? static_cast<V_INT64>(m->pos) : static_cast<V_INT64>(m->n);
  // A target before the start is refused and pos stays as it was; one past the end is accepted.
  if (base + off < 0) return -1;
  m->pos = static_cast<size_t>(base + off);
  return static_cast<V_INT64>(m->pos);
}
V_INT32 Truncate(void*, V_INT32, V_UINT64) { return -1; }
V_INT32 Close(void*, V_INT32 h) { return h == 5 ? 0 : -1; }

struct Rows {
  size_t stride;
  V_INT32 count;
};

V_INT32 OnRow(pKRNFILEINFO, pBITMAPHANDLE, V_UINT8* row, V_UINT32, V_INT32, V_INT32, void* u) {
  Rows* r = static_cast<Rows*>(u);
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < r->stride; ++i) sink ^= row[i];  // every byte of the row is readable
  (void)sink;
  ++r->count;
  return KRN_SUCCESS;
}

// Takes the first FF 51 pair anywhere in the bytes, without parsing what precedes it. Size is
// extent minus offset: xs = 100 and x0 = 20 give w = 80. On false, w and h are left untouched.
bool SizSize(const uint8_t* p, size_t n, uint32_t& w, uint32_t& h) {
  for (size_t i = 0; i + 22 < n; ++i)
    if (p[i] == 0xFF && p[i + 1] == 0x51) {
      auto be32 = [&](size_t a) { return uint32_t(p[a]) << 24 | uint32_t(p[a + 1]) << 16 | uint32_t(p[a + 2]) << 8 | p[a + 3]; };
      const uint32_t xs = be32(i + 6), ys = be32(i + 10), x0 = be32(i + 14), y0 = be32(i + 18);
      // Without this test the unsigned subtractions below could wrap to huge sizes.
      if (xs <= x0 || ys <= y0) return false;
      w = xs - x0;
      h = ys - y0;
      return true;
    }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_info = reinterpret_cast<FltInfo>(LoadPluginFunction("libVFJ2K15U.so", "fltInfo"));
  g_load = reinterpret_cast<FltLoad>(LoadPluginFunction("libVFJ2K15U.so", "fltLoad"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kBits[5] = {8, 12, 16, 24, 32};
  // Values 5 to 7 wrap round to the first three depths.
  const int bits = kBits[(data[0] & 7) % 5];
  Memory mem{data + 1, size - 1, 0};
  KRNFILEIO io{};
  io.uStructSize = sizeof io;
  io.pfnOpen = Open;
  io.pfnRead = Read;
  io.pfnWrite = Write;
  io.pfnSeek = Seek;
  io.pfnTruncate = Truncate;
  io.pfnClose = Close;
  io.pUserData = &mem;
  V_KrnSetFileIO(&io, nullptr);

  KRNFILEINFO info{};
  info.uStructSize = sizeof info;
  KRNFILTERINFO fi{};
  fi.uStructSize = sizeof fi;
  fi.hFile = -1;
  fi.pszFile = "DUMMY";
  fi.pFileInfo = &info;
  // The result is ignored and info is rebuilt below, so the load runs even when this call fails.
  g_info(&fi);

  uint32_t w = 16, h = 16;
  // The product is 64-bit because 65536 × 65536 would wrap to 0 in 32 bits and pass the cap.
  if (!SizSize(mem.p, mem.n, w, h) || uint64_t(w) * h > (1u << 20)) w = h = 16;
  info = KRNFILEINFO{};
  info.uStructSize = sizeof info;
  info.Format = KRN_FORMAT_J2K;
  info.Width = static_cast<V_INT32>(w);
  info.Height = static_cast<V_INT32>(h);
  info.BitsPerPixel = bits;
  info.Order = data[0] & 8 ? KRN_ORDER_RGB : KRN_ORDER_BGR;
  const int d = bits;
  // Rows are padded to 4 bytes: w = 5 at 24 bits is 120 bits, so 16 bytes.
  Rows rows{(size_t(w) * d + 31) / 32 * 4, 0};
  BITMAPHANDLE target{};
  KRNFILTERLOAD load{};
  load.uStructSize = sizeof load;
  load.pszFile = "DUMMY";
  load.pBitmap = &target;
  load.uBitmapStructSize = sizeof target;
  load.pfnCallback = OnRow;
  load.pFileInfo = &info;
  load.pUserData = &rows;
  const V_INT32 r = g_load(&load);
  if (r == KRN_SUCCESS && rows.count != static_cast<V_INT32>(h)) std::abort();  // success means every row
  // mem and io are locals, so the redirection must not outlast this call.
  V_KrnSetFileIO(nullptr, nullptr);
  return 0;
}
