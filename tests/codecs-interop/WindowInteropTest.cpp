// Our 8-bit render through the linear VOI window against dcmj2pnm +Ww on the same
// rescale-free file.
#include "codecs-interop/PeerSupport.hpp"

using namespace vkcodectest;
using namespace vkpeer;

namespace {

const char* kExplicit = "1.2.840.10008.1.2.1";

class WindowInterop : public CodecTest {
protected:
  WorkDir m_work;
};

TEST_F(WindowInterop, LinearWindowMatchesDcmj2pnm) {
  RequirePeer("dcmj2pnm");
  RequirePydicom();
  Plugin lib("libVKIMGCOR15U.so", {"V_ApplyLinearVOILUT"});
  const auto apply = lib.Get<pfnV_ApplyLinearVOILUT>("V_ApplyLinearVOILUT");
  ASSERT_NE(apply, nullptr);
  struct Source {
    const char* name;
    Image image;
    bool sgn;
  };
  // 128 × 32 is 4096 pixels, so the ramp holds each 12-bit pattern exactly once.
  Image signedRamp = Ramp(128, 32, 16, 12);  // 12-bit patterns, half of them negative
  const std::vector<Source> sources = {{"unsigned 12", Gradient(128, 32, 16, 12, 1, 50), false},
                                       {"signed 12", signedRamp, true}};
  struct Window {
    double c, w;
  };
  // Includes windows that miss a whole source: center -500, width 1000 ends below 0, so unsigned
  // values all saturate, and 3000 lies above the signed maximum of 2047. Width 1 leaves no slope,
  // just a threshold.
  const std::vector<Window> windows = {{2048, 4096}, {1000, 400}, {40, 80}, {3000, 1}, {-500, 1000}, {0, 2}};
  for (const Source& s : sources) {
    Attrs a;
    a.rows = s.image.h;
    a.columns = s.image.w;
    a.bitsAllocated = 16;
    a.bitsStored = 12;
    a.highBit = 11;
    a.pixelRep = s.sgn ? 1 : 0;
    // Signed values are stored sign-extended, as a peer writes them.
    Image stored = s.image;
    // Bit 11 is the sign: 0x800 becomes 0xF800, which is -2048 in 16 bits, while 0x7FF stays as it
    // is.
    if (s.sgn)
      for (uint32_t& v : stored.v) v = (v & 0x800) ? (v | 0xF000) : v;
    WriteFile(m_work / "in.raw", NativeGray(stored, 16));
    std::string err;
    ASSERT_TRUE(Wrap(m_work / "in.dcm", a, kExplicit, {m_work / "in.raw"}, &err)) << err;
    KernelBitmap bm(stored, 0, 11, s.sgn);
    // One bitmap serves all windows of a source, so each call has to replace the table left by the
    // one before.
    for (const Window& w : windows) {
      SCOPED_TRACE(std::string(s.name) + " c " + std::to_string(w.c) + " w " + std::to_string(w.w));
      const vktest::RunResult r =
          Peer("dcmj2pnm", {"+Ww", std::to_string(w.c), std::to_string(w.w), "+op", m_work / "in.dcm", m_work / "out.pgm"});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      Image theirs;
      ASSERT_TRUE(FromPnm(ReadFile(m_work / "out.pgm"), theirs));
      ASSERT_EQ(apply(bm.Get(), w.c, w.w, 0), KRN_SUCCESS);
      Image ours(s.image.w, s.image.h, 8);
      // The table is indexed by the raw 12-bit pattern, not the signed value, so the mask drops
      // the sign extension: 0xF800 reads entry 0x800. Red alone stands for the gray level.
      for (size_t i = 0; i < ours.v.size(); ++i) ours.v[i] = bm.Get()->pLUT[stored.v[i] & 0xFFF].rgbRed;
      EXPECT_LE(MaxAbsDiff(ours, theirs), 1u);
    }
  }
}

}  // namespace
