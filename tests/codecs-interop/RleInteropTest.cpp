// RLE against DCMTK, GDCM and pydicom, both ways. The 16-bit cases are the byte-order
// check: segment 0 must hold the most significant bytes.
#include "codecs-interop/PeerSupport.hpp"

#include "DSImageRle.h"

#include <random>

using namespace vkcodectest;
using namespace vkpeer;

namespace {

// Transfer syntax UIDs: RLE Lossless marks the files that carry our encoded items, Explicit VR
// Little Endian the native files the peers compress.
const char* kRle = "1.2.840.10008.1.2.5";
const char* kExplicit = "1.2.840.10008.1.2.1";

struct RleCase {
  std::string name;
  Attrs attrs;
  Bytes frame;  // native
};

// Builds n bytes that depend only on the arguments, so a failure repeats. Flat data steps by 13
// every 97 bytes, giving long runs: bytes 0 to 96 are 0, byte 97 is 13. As 97 is odd, a step can
// fall inside a 16-bit sample: bytes 96 and 97 make sample 48, 0x0D00, whose two halves differ.
Bytes Frame(size_t n, uint32_t seed, bool flat) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) b[i] = flat ? static_cast<uint8_t>((i / 97) * 13) : static_cast<uint8_t>(rng());
  return b;
}

std::vector<RleCase> Cases() {
  std::vector<RleCase> c;
  auto add = [&](const std::string& name, int samples, int bits, int pixelRep, bool flat, const char* photometric) {
    Attrs a;
    a.rows = 24;  // gdcmconv --rle aborts on some odd sizes (37 × 23); 37 × 24 it takes
    a.columns = 37;
    a.samples = samples;
    a.bitsAllocated = bits;
    a.bitsStored = bits;
    a.highBit = bits - 1;
    a.pixelRep = pixelRep;
    a.photometric = photometric;
    // The size is read before the push, so the seeds run from 1 to 6 and no two noise frames share
    // one. Frame sizes go from 888 bytes (24 × 37 × 1 × 1) to 3552 for 32 bits.
    c.push_back({name, a, Frame(size_t(a.rows) * a.columns * samples * (bits / 8), static_cast<uint32_t>(c.size() + 1), flat)});
  };
  add("8-bit noise", 1, 8, 0, false, "MONOCHROME2");
  add("8-bit flat", 1, 8, 0, true, "MONOCHROME2");
  add("RGB", 3, 8, 0, false, "RGB");
  add("16-bit unsigned", 1, 16, 0, false, "MONOCHROME2");
  add("16-bit signed", 1, 16, 1, true, "MONOCHROME2");
  add("32-bit", 1, 32, 0, false, "MONOCHROME2");
  return c;
}

// Must describe the same frame as the attributes given to the peers. Planar stays 0 in these
// cases, so RGB is interleaved.
vkd::RleLayout LayoutOf(const Attrs& a) {
  vkd::RleLayout l;
  l.nWidth = a.columns;
  l.nHeight = a.rows;
  l.nSamples = static_cast<V_UINT32>(a.samples);
  l.nBytesPerSample = static_cast<V_UINT32>(a.bitsAllocated / 8);
  l.nPlanar = static_cast<V_UINT32>(a.planar);
  return l;
}

class RleInterop : public CodecTest {
protected:
  WorkDir m_work;
};

TEST_F(RleInterop, PeersReadOurs) {
  RequirePeer("dcmdrle");
  RequirePeer("gdcmconv");
  RequirePydicom();
  for (const RleCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const vkd::RleLayout l = LayoutOf(c.attrs);
    size_t n = 0;
    // The null destination asks for the size alone; the second call fills a buffer of that size.
    // The whole buffer becomes the frame item, so the first answer has to be the exact length.
    ASSERT_EQ(vkd::RleEncodeFrame(c.frame.data(), l, nullptr, &n), KRN_SUCCESS);
    Bytes item(n);
    ASSERT_EQ(vkd::RleEncodeFrame(c.frame.data(), l, item.data(), &n), KRN_SUCCESS);
    WriteFile(m_work / "f.rle", item);
    std::string err;
    ASSERT_TRUE(Wrap(m_work / "ours.dcm", c.attrs, kRle, {m_work / "f.rle"}, &err)) << err;
    const vktest::RunResult d = Peer("dcmdrle", {m_work / "ours.dcm", m_work / "d.dcm"});
    ASSERT_EQ(d.exitCode, 0) << d.err;
    EXPECT_EQ(Unpadded(NativePixels(m_work / "d.dcm", m_work), c.frame.size()), c.frame) << "dcmdrle";
    const vktest::RunResult g = Peer("gdcmconv", {"--raw", m_work / "ours.dcm", m_work / "g.dcm"});
    ASSERT_EQ(g.exitCode, 0) << g.err;
    EXPECT_EQ(Unpadded(NativePixels(m_work / "g.dcm", m_work), c.frame.size()), c.frame) << "gdcmconv --raw";
    // Here pydicom decodes our RLE file itself, while the two checks above read native files the
    // peers wrote.
    EXPECT_EQ(PydicomPixels(m_work / "ours.dcm", m_work, &err), c.frame) << "pydicom " << err;
  }
}

TEST_F(RleInterop, OursReadsPeers) {
  RequirePeer("dcmcrle");
  RequirePeer("gdcmconv");
  RequirePydicom();
  for (const RleCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    WriteFile(m_work / "in.raw", c.frame);
    std::string err;
    ASSERT_TRUE(Wrap(m_work / "in.dcm", c.attrs, kExplicit, {m_work / "in.raw"}, &err)) << err;
    struct Source {
      const char* peer;
      Bytes item;
    };
    std::vector<Source> items;
    // A peer that fails adds no item, and the count below turns that into a failure. The exit code
    // also keeps a file left by the previous case from being read, since names repeat.
    if (Peer("dcmcrle", {m_work / "in.dcm", m_work / "c.dcm"}).exitCode == 0) items.push_back({"dcmcrle", FirstFrame(m_work, m_work / "c.dcm")});
    if (Peer("gdcmconv", {"--rle", m_work / "in.dcm", m_work / "g.dcm"}).exitCode == 0)
      items.push_back({"gdcmconv --rle", FirstFrame(m_work, m_work / "g.dcm")});
    // pydicom's encoder takes at most 16 bits allocated.
    const bool pydicom = c.attrs.bitsAllocated <= 16;
    if (pydicom) {
      std::vector<std::string> args = {"rle", m_work / "in.raw", m_work / "p.rle"};
      for (const std::string& s : AttrArgs(c.attrs)) args.push_back(s);
      const vktest::RunResult p = DcmFrames(args);
      ASSERT_EQ(p.exitCode, 0) << p.err;
      items.push_back({"pydicom", ReadFile(m_work / "p.rle")});
    }
    // Three items up to 16 bits; the 32-bit case expects only the DCMTK and GDCM ones.
    ASSERT_EQ(items.size(), pydicom ? 3u : 2u) << "every peer encodes";
    for (const Source& s : items) {
      SCOPED_TRACE(s.peer);
      ASSERT_FALSE(s.item.empty());
      const vkd::RleLayout l = LayoutOf(c.attrs);
      // Filled with 0xEE because flat frames begin with 97 zero bytes, which a zeroed buffer would
      // match even if the decoder wrote nothing there.
      Bytes out(c.frame.size(), 0xEE);
      EXPECT_EQ(vkd::RleDecodeFrame(s.item.data(), s.item.size(), l, out.data(), out.size()), KRN_SUCCESS);
      EXPECT_EQ(out, c.frame);
    }
  }
}

}  // namespace
