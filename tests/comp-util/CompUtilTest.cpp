/*
 * Exercises the in-memory file table and the JPEG 2000 encode and decode calls of
 * CEmbeddedCompressionBase with generated images. The codec tests run through two helpers: Encode
 * turns an Image into a bitmap, sends it through EncodeJ2K and copies the stream out, and Decode
 * sends a stream through DecodeJ2K and turns the bitmap back into an Image for comparison. Both
 * build a fresh codec object from the same library path, so results do not depend on an earlier
 * codec object. Decode also checks, after success and failure alike, that the thread's file I/O is
 * no longer redirected.
 */
#include "CompUtil.hpp"

#include "codecs/CodecTestSupport.hpp"
#include "codecs/J2kCaller.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace vkcodectest;

const std::string kModule = std::string(VK_LIB_DIR) + "/libVKDIC15U.so";

class CompUtil : public CodecTest {};

// ---------------------------------------------------------------- memory file

TEST_F(CompUtil, MemoryFileTable) {
  {
    vkd::MemoryFile f;
    // With both flags set, the first write can allocate a buffer from nothing and closing can trim
    // it.
    f.nFlags = vkd::kMemoryFileOwned | vkd::kMemoryFileGrowable;
    std::vector<uint8_t> data(40000, 0x5A);
    ASSERT_EQ(vkd::MemoryFileOpen(&f, "DUMMY", 0, 0), vkd::kMemoryFileHandle);
    EXPECT_EQ(vkd::MemoryFileWrite(&f, 5, data.data(), 40000), 40000);
    // 40000 bytes rounded up to the next multiple of 32768 gives 2 * 32768 = 65536.
    EXPECT_EQ(f.nCapacity, 65536u);
    EXPECT_EQ(f.nSize, 40000u);
    EXPECT_EQ(vkd::MemoryFileClose(&f, 5), 0);
    EXPECT_EQ(f.nCapacity, 40000u) << "closing trims an owned, growable buffer";
    EXPECT_EQ(f.pBuffer[39999], 0x5A);
    // Closing trims the buffer but does not free it; it is still readable above and is released
    // here with the library's own allocator.
    V_KrnFreeMemory1(f.pBuffer, __LINE__, u"test");
  }
  std::vector<uint8_t> hundred(100);
  for (int i = 0; i < 100; ++i) hundred[i] = uint8_t(i);
  vkd::MemoryFile fixed;
  // Neither flags nor a grow callback are set, so this file has to live within its 100 bytes.
  fixed.pBuffer = hundred.data();
  fixed.nCapacity = fixed.nSize = 100;
  uint8_t buf[10];
  // The 0xEE fill makes bytes that were zeroed by the read distinguishable from bytes it left
  // alone.
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(vkd::MemoryFileSeek(&fixed, 5, 95, 0), 95);
  // From position 95 just 100 - 95 = 5 bytes remain, so 5 is returned although 10 were asked for.
  EXPECT_EQ(vkd::MemoryFileRead(&fixed, 5, buf, 10), 5);
  EXPECT_EQ(buf[0], 95);
  for (int i = 5; i < 10; ++i) EXPECT_EQ(buf[i], 0) << "the rest of the caller's count is zero-filled";
  // Origin 1 counts from the current position: 100 - 1000 would be negative.
  EXPECT_EQ(vkd::MemoryFileSeek(&fixed, 5, -1000, 1), -1);
  EXPECT_EQ(fixed.nPosition, 100u) << "a failed seek leaves the position";
  // Origin 2 counts from the end: 100 - 10 = 90.
  EXPECT_EQ(vkd::MemoryFileSeek(&fixed, 5, -10, 2), 90);
  EXPECT_EQ(vkd::MemoryFileSeek(&fixed, 5, 0, 3), -1) << "unknown origin";
  // From position 90, 20 more bytes would end at 110, past the capacity of 100.
  EXPECT_EQ(vkd::MemoryFileWrite(&fixed, 5, buf, 20), KRN_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(vkd::MemoryFileRead(&fixed, 4, buf, 1), -1) << "handle other than 5";
  EXPECT_EQ(vkd::MemoryFileWrite(&fixed, 6, buf, 1), -1);
  EXPECT_EQ(vkd::MemoryFileClose(&fixed, 4), -1);
  EXPECT_EQ(vkd::MemoryFileWrite(&fixed, 5, nullptr, 1), -1);
}

TEST_F(CompUtil, MemoryFileGrowCallback) {
  struct Grower {
    std::vector<uint8_t> storage;
    int calls = 0;
    bool bAgree = true;
  } g;
  // Growth contract: return 1 after setting both the buffer and its capacity, or 0 to refuse. The
  // lambda captures nothing so that it converts to a plain function pointer; its state arrives
  // through pContext.
  auto grow = [](V_UINT64 nEnd, V_UINT8** ppBuffer, V_UINT64* pnCapacity, void* pContext) -> V_INT32 {
    Grower* p = static_cast<Grower*>(pContext);
    ++p->calls;
    if (!p->bAgree) return 0;
    // The resize keeps the bytes already written but may move them, so the new address has to be
    // handed back afterwards.
    p->storage.resize(nEnd);
    *ppBuffer = p->storage.data();
    *pnCapacity = nEnd;
    return 1;
  };
  vkd::MemoryFile f;
  f.pfnGrow = grow;
  f.pGrowContext = &g;
  const uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(vkd::MemoryFileWrite(&f, 5, bytes, 3), 3);
  EXPECT_EQ(g.calls, 1);
  EXPECT_EQ(f.nCapacity, 32768u) << "asked for the end rounded up to 32 KiB";
  g.bAgree = false;
  // Moves to the end at 3; the next write would then end at 40003, beyond the 32768 granted, which
  // forces a second call of the callback.
  vkd::MemoryFileSeek(&f, 5, 0, 2);
  std::vector<uint8_t> big(40000);
  EXPECT_EQ(vkd::MemoryFileWrite(&f, 5, big.data(), 40000), KRN_ERROR_BUFFER_TOO_SMALL)
      << "a refused growth of a fixed file";
}

// ---------------------------------------------------------------- decode and encode

struct Frame {
  int result = 0;
  std::vector<uint8_t> stream;
};

// Without pOptions the codec's defaults apply. A pBuffer must come from V_KrnAllocMemory1, because
// this helper frees whatever pointer the codec leaves behind.
Frame Encode(const Image& im, const FILEJ2KOPTIONS* pOptions = nullptr, V_UINT8* pBuffer = nullptr,
             V_UINT32 nBuffer = 0, int highBit = -1) {
  Frame out;
  // A highBit of -1 is derived from the depth: 7 for 24-bit colour, otherwise bits - 1. A 16-bit
  // image holding 12-bit samples has to pass 11 explicitly, or it would be described as using all
  // 16 bits.
  KernelBitmap bm(im, 0, highBit >= 0 ? highBit : im.bits == 24 ? 7 : im.bits - 1, false);
  KRNSAVEFILEOPTION so{};
  so.uStructSize = sizeof so;
  so.Flags = KRN_SAVEFILE_J2K_OPTIONS;
  KRNJ2KENCODEREQUEST req{};
  req.uStructSize = sizeof req;
  req.pBitmap = bm.Get();
  req.nFormat = KRN_FORMAT_J2K;
  req.nBitsPerPixel = im.bits;
  req.pJ2KOptions = pOptions;
  req.uJ2KOptionsSize = pOptions ? sizeof *pOptions : 0;
  req.pSaveOptions = &so;
  vkd::CEmbeddedCompressionBase codec(kModule.c_str());
  V_UINT8* p = pBuffer;
  V_UINT32 n = nBuffer;
  out.result = codec.EncodeJ2K(&p, &n, &req);
  // The copy must be made before the buffer is freed below; on failure the stream stays empty.
  if (out.result == KRN_SUCCESS && p) out.stream.assign(p, p + n);
  // A buffer passed in may have been moved (grown or trimmed): the caller frees what it
  // gets back.
  if (p) V_KrnFreeMemory1(p, __LINE__, u"test");
  return out;
}

struct Decoded2 {
  int result = 0;
  Image image;
};

// The width, height and bits must describe the stream, since they are passed on as its file
// information. With bReady the bitmap is allocated here, at targetBits if given; without it
// DecodeJ2K allocates the bitmap and targetBits has no effect.
Decoded2 Decode(const std::vector<uint8_t>& stream, uint32_t w, uint32_t h, int bits, bool bReady,
                int targetBits = 0) {
  Decoded2 d;
  KRNFILEINFO info{};
  info.uStructSize = sizeof info;
  info.Format = KRN_FORMAT_J2K;
  info.Width = int(w);
  info.Height = int(h);
  info.BitsPerPixel = bits;
  info.Order = bits == 24 ? KRN_ORDER_BGR : KRN_ORDER_GRAY;
  info.ViewPerspective = KRN_TOP_LEFT;
  info.PageNumber = 1;
  BITMAPHANDLE bm{};
  const int tb = targetBits ? targetBits : bits;
  if (bReady) {
    EXPECT_EQ(V_KrnAllocateBitmap(&bm, sizeof bm, KRN_MEMORY_CONVENTIONAL, int(w), int(h), tb, info.Order, nullptr,
                                  KRN_TOP_LEFT, nullptr, 0),
              KRN_SUCCESS);
  }
  KRNJ2KDECODEREQUEST req{};
  req.uStructSize = sizeof req;
  req.pBitmap = &bm;
  req.uBitmapStructSize = sizeof bm;
  req.bReady = bReady;
  req.pFileInfo = &info;
  vkd::CEmbeddedCompressionBase codec(kModule.c_str());
  d.result = codec.DecodeJ2K(stream.data(), V_UINT32(stream.size()), &req);
  EXPECT_FALSE(V_KrnIsFileIORedirected()) << "the redirection is restored";
  if (d.result == KRN_SUCCESS) {
    std::vector<uint8_t> rows(size_t(bm.BytesPerLine) * h);
    // Rows are spaced by the bitmap's own BytesPerLine, which may include padding. The depth and
    // order for FromRows also come from the bitmap, because a ready target can differ in depth
    // from the stream.
    for (uint32_t y = 0; y < h; ++y) V_KrnGetBitmapRow(&bm, rows.data() + y * bm.BytesPerLine, int(y), bm.BytesPerLine);
    d.image = FromRows(rows.data(), w, h, bm.BitsPerPixel, bm.Order);
  }
  // Runs after a failed decode too, so a bitmap allocated above for bReady does not leak.
  V_KrnFreeBitmap(&bm);
  return d;
}

TEST_F(CompUtil, LosslessRoundTripsAtEachDepth) {
  const FILEJ2KOPTIONS lossless = LosslessOptions();
  // bits is the size of the pixel in the bitmap, precision the number of bits the samples use:
  // {16, 12} is 12-bit data in 16-bit pixels.
  struct Case {
    int bits, precision;
  } cases[] = {{8, 8}, {16, 12}, {16, 16}, {24, 8}};
  for (const Case& c : cases) {
    const Image im = Gradient(37, 23, c.bits, c.precision, 7, 3);
    const Frame f = Encode(im, &lossless, nullptr, 0, c.bits == 24 ? 7 : c.precision - 1);
    ASSERT_EQ(f.result, KRN_SUCCESS) << c.bits;
    ASSERT_GE(f.stream.size(), 4u);
    // FF 4F is the start-of-codestream marker, so the output is a raw codestream without a JP2
    // file wrapper.
    EXPECT_EQ(f.stream[0], 0xFF);
    EXPECT_EQ(f.stream[1], 0x4F);
    for (bool bReady : {false, true}) {
      const Decoded2 d = Decode(f.stream, im.w, im.h, c.bits == 24 ? 24 : c.precision, bReady, c.bits);
      ASSERT_EQ(d.result, KRN_SUCCESS) << c.bits << " ready " << bReady;
      EXPECT_EQ(MaxAbsDiff(d.image, im), 0u) << c.bits << " ready " << bReady;
    }
  }
}

TEST_F(CompUtil, DefaultOptionsAreLossyButClose) {
  const Image im = Gradient(64, 64, 8, 8, 3);
  const Frame f = Encode(im);
  ASSERT_EQ(f.result, KRN_SUCCESS);
  const Decoded2 d = Decode(f.stream, 64, 64, 8, false);
  ASSERT_EQ(d.result, KRN_SUCCESS);
  // Without options the result need not be exact, so quality is held to a lower bound of 30 dB
  // instead of to equality.
  EXPECT_GT(Psnr(d.image, im, 8), 30.0);
}

TEST_F(CompUtil, RowsConvertedToATargetOfAnotherDepth) {
  // A 12-bit stream into a ready 16-bit bitmap: every value arrives unchanged.
  const FILEJ2KOPTIONS lossless = LosslessOptions();
  const Image im = Gradient(20, 10, 16, 12, 5);
  const Frame f = Encode(im, &lossless, nullptr, 0, 11);
  ASSERT_EQ(f.result, KRN_SUCCESS);
  const Decoded2 d = Decode(f.stream, 20, 10, 12, true, 16);
  ASSERT_EQ(d.result, KRN_SUCCESS);
  EXPECT_EQ(MaxAbsDiff(d.image, im), 0u);
}

TEST_F(CompUtil, EncodeIntoACallersFixedBuffer) {
  const FILEJ2KOPTIONS lossless = LosslessOptions();
  // Noise hardly compresses, which keeps the stream large, yet the 4096 source bytes are small
  // beside the 262144 byte buffer.
  const Image im = Noise(64, 64, 8, 8, 9);
  std::vector<uint8_t> roomy(256 * 1024);
  V_UINT8* pRoomy = static_cast<V_UINT8*>(V_KrnAllocMemory1(roomy.size(), 0, __LINE__, u"test"));
  const Frame ok = Encode(im, &lossless, pRoomy, V_UINT32(roomy.size()));
  EXPECT_EQ(ok.result, KRN_SUCCESS);
  EXPECT_GT(ok.stream.size(), 100u);
}

TEST_F(CompUtil, ArgumentsAndMissingFilter) {
  KRNJ2KDECODEREQUEST req{};
  uint8_t byte = 0;
  // A null module path is accepted by the constructor and reported at the first decode.
  vkd::CEmbeddedCompressionBase none(nullptr);
  EXPECT_EQ(none.DecodeJ2K(&byte, 1, &req), KRN_ERROR_INV_PARAMETER);
  vkd::CEmbeddedCompressionBase codec(kModule.c_str());
  EXPECT_EQ(codec.DecodeJ2K(&byte, 1, nullptr), KRN_ERROR_INV_PARAMETER);
  BITMAPHANDLE bm{};
  req.pBitmap = &bm;
  req.uBitmapStructSize = sizeof bm;
  req.bReady = TRUE;  // not allocated
  KRNFILEINFO info{};
  info.uStructSize = sizeof info;
  info.Format = 1;
  info.Width = info.Height = 1;
  req.pFileInfo = &info;
  EXPECT_EQ(codec.DecodeJ2K(&byte, 1, &req), KRN_ERROR_INV_PARAMETER);
  // With bReady off the same unallocated bitmap is acceptable, and the call gets as far as
  // rejecting format 1.
  req.bReady = FALSE;
  EXPECT_EQ(codec.DecodeJ2K(&byte, 1, &req), KRN_ERROR_INVALID_FORMAT);
  KRNJ2KENCODEREQUEST enc{};
  enc.pBitmap = &bm;
  enc.nFormat = 1;
  V_UINT8* p = nullptr;
  V_UINT32 n = 0;
  EXPECT_EQ(codec.EncodeJ2K(&p, &n, &enc), KRN_ERROR_INVALID_FORMAT);
  // enc still carries the bad format, so this result shows that the null buffer pointer is checked
  // first.
  EXPECT_EQ(codec.EncodeJ2K(nullptr, &n, &enc), KRN_ERROR_INV_PARAMETER);

  // A copy of the library in a folder without the filter: -541 on both paths.
  char dir[] = "/tmp/vkcompXXXXXX";
  // mkdtemp replaces the X characters in place, which is why dir is a writable array.
  ASSERT_TRUE(mkdtemp(dir));
  const std::string lone = std::string(dir) + "/libVKDIC15U.so";
  { std::ofstream(lone) << "x"; }
  vkd::CEmbeddedCompressionBase lonely(lone.c_str());
  info.Format = KRN_FORMAT_J2K;
  info.BitsPerPixel = 8;
  EXPECT_EQ(lonely.DecodeJ2K(&byte, 1, &req), KRN_ERROR_J2K_FILTER_MISSING);
  EXPECT_EQ(bm.Flags & KRN_BITMAP_ALLOCATED, 0u) << "the bitmap this call allocated is freed";
  enc.nFormat = KRN_FORMAT_J2K;
  EXPECT_EQ(lonely.EncodeJ2K(&p, &n, &enc), KRN_ERROR_J2K_FILTER_MISSING);
  EXPECT_FALSE(V_KrnIsFileIORedirected());
  // The file has to go first, because rmdir removes empty folders only.
  std::remove(lone.c_str());
  rmdir(dir);
}

TEST_F(CompUtil, CorruptStreamFailsAndFreesTheBitmap) {
  const FILEJ2KOPTIONS lossless = LosslessOptions();
  const Image im = Gradient(32, 32, 8, 8, 2);
  Frame f = Encode(im, &lossless);
  ASSERT_EQ(f.result, KRN_SUCCESS);
  f.stream.resize(f.stream.size() / 2);
  const Decoded2 d = Decode(f.stream, 32, 32, 8, false);
  // Any negative code passes; the exact one is left to the decoder.
  EXPECT_LT(d.result, 0) << "truncated streams never give half an image";
}

TEST_F(CompUtil, RedirectionIsPerThread) {
  const FILEJ2KOPTIONS lossless = LosslessOptions();
  // Both images are 24 x 16. If one thread read the other's redirected stream, the decode could
  // still succeed, and comparing the pixels would reveal it.
  const Image a = Gradient(24, 16, 8, 8, 11, 5), b = Noise(24, 16, 8, 8, 12);
  const Frame fa = Encode(a, &lossless), fb = Encode(b, &lossless);
  ASSERT_EQ(fa.result, KRN_SUCCESS);
  ASSERT_EQ(fb.result, KRN_SUCCESS);
  int badA = 0, badB = 0;
  auto run = [](const Frame& f, const Image& im, int* pBad) {
    for (int i = 0; i < 200; ++i) {
      const Decoded2 d = Decode(f.stream, im.w, im.h, 8, false);
      if (d.result != KRN_SUCCESS || MaxAbsDiff(d.image, im) != 0) ++*pBad;
    }
  };
  // Each thread writes its own counter, and both are read after the joins, so no lock is needed.
  // std::cref is needed because std::thread otherwise copies its arguments.
  std::thread ta(run, std::cref(fa), std::cref(a), &badA), tb(run, std::cref(fb), std::cref(b), &badB);
  ta.join();
  tb.join();
  EXPECT_EQ(badA, 0);
  EXPECT_EQ(badB, 0);
}

}  // namespace
