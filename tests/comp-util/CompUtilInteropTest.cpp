// Codestreams of the embedded encoder read by OpenJPEG's own tools.
#include "CompUtil.hpp"

#include "codecs/CodecTestSupport.hpp"
#include "codecs/J2kCaller.hpp"
#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vkcodectest;

TEST(CompUtilInterop, EncodedStreamsDecodeWithOpjDecompress) {
  RequirePeer("opj_decompress");
  const std::string module = std::string(VK_LIB_DIR) + "/libVKDIC15U.so";
  // One lossy and one lossless set, so the same image runs through both paths; the check at the
  // end of the loop depends on which it was.
  FILEJ2KOPTIONS options[2] = {FILEJ2KOPTIONS_DEFAULTS, LosslessOptions()};
  for (const FILEJ2KOPTIONS& o : options) {
    const Image im = Gradient(48, 40, 8, 8, 4);
    KernelBitmap bm(im, 0, 7, false);
    KRNJ2KENCODEREQUEST req{};
    req.uStructSize = sizeof req;
    req.pBitmap = bm.Get();
    req.nFormat = KRN_FORMAT_J2K;
    req.nBitsPerPixel = 8;
    req.pJ2KOptions = &o;
    req.uJ2KOptionsSize = sizeof o;
    vkd::CEmbeddedCompressionBase codec(module.c_str());
    V_UINT8* p = nullptr;
    V_UINT32 n = 0;
    ASSERT_EQ(codec.EncodeJ2K(&p, &n, &req), KRN_SUCCESS);
    // The suffixes matter: opj_decompress tells the input and output formats from the file names.
    TempFile in(".j2k"), out(".pgm");
    in.Write(std::vector<uint8_t>(p, p + n));
    // The encoder allocated this buffer and the caller has to free it. The stream was copied into
    // the file just before, so p is no longer needed.
    V_KrnFreeMemory1(p, __LINE__, u"test");
    const vktest::RunResult r = vktest::Run(vktest::FindProgram("opj_decompress"), {"-i", in.Path(), "-o", out.Path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<uint8_t> pgm = out.Read();
    // Larger and not equal, since the text header comes on top of the 1920 pixel bytes.
    ASSERT_GT(pgm.size(), size_t(48 * 40));
    // Counting back from the end avoids parsing a header of unknown length; at 8 bits each pixel
    // is one byte.
    const uint8_t* px = pgm.data() + pgm.size() - 48 * 40;  // the header is text, the pixels come last
    Image back(48, 40, 8);
    for (uint32_t i = 0; i < 48 * 40; ++i) back.v[i] = px[i];
    // Lossless must return each pixel exactly; the lossy stream only has to stay above 30 dB.
    if (o.nCompressionControl == J2K_COMPRESSION_LOSSLESS) {
      EXPECT_EQ(MaxAbsDiff(back, im), 0u);
    } else {
      EXPECT_GT(Psnr(back, im, 8), 30.0);
    }
  }
}

}  // namespace
