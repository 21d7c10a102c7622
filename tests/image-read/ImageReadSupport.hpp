// Loading frames through GetImage and reading them back as sample values.
#pragma once

#include "ImageFixture.hpp"
#include "codecs/CodecTestSupport.hpp"

namespace vkimgtest {

// One load's outcome, which outlives the bitmap. The image and palette are filled only on success,
// so check rc before indexing them.
struct Frame {
  V_INT32 rc = -999;
  BITMAPHANDLE bm{};            // the fields as loaded (memory already released)
  vkcodectest::Image image;     // 24 bits: R, G, B values
  std::vector<RGBQUAD> palette;
};

inline Frame LoadFrame(VDicomDS& ds, pDICOMELEMENT px, V_UINT32 nFrame = 0, V_INT32 nBits = 0, V_UINT32 nFlags = 0,
                       pKRNFILEREADCALLBACK cb = nullptr, void* user = nullptr) {
  Frame f;
  BITMAPHANDLE bm{};
  f.rc = ds.GetImage(px, &bm, sizeof bm, nFrame, nBits, 0, nFlags, cb, user);
  // The fields are copied before the bitmap is freed below, so tests can still read sizes, bits
  // and flags.
  f.bm = bm;
  if (f.rc == DICOM_SUCCESS) {
    // Rows are stored BytesPerLine apart, which may be more than the pixels need. The size_t cast
    // keeps the product out of 32-bit arithmetic.
    std::vector<uint8_t> rows(size_t(bm.BytesPerLine) * bm.Height);
    for (V_INT32 y = 0; y < bm.Height; ++y)
      V_KrnGetBitmapRow(&bm, rows.data() + size_t(y) * bm.BytesPerLine, y, V_UINT32(bm.BytesPerLine));
    // One-bit rows are unpacked with the first pixel in the highest bit: x = 9 reads byte 1,
    // shifted right by 6.
    if (bm.BitsPerPixel == 1) {
      f.image = vkcodectest::Image(uint32_t(bm.Width), uint32_t(bm.Height), 8);
      for (V_INT32 y = 0; y < bm.Height; ++y)
        for (V_INT32 x = 0; x < bm.Width; ++x)
          f.image.At(uint32_t(x), uint32_t(y)) = (rows[size_t(y) * bm.BytesPerLine + x / 8] >> (7 - x % 8)) & 1;
    } else {
      f.image = vkcodectest::FromRows(rows.data(), uint32_t(bm.Width), uint32_t(bm.Height), bm.BitsPerPixel, bm.Order);
    }
    f.palette.resize(size_t(bm.nColors));
    if (bm.nColors) V_KrnGetBitmapColors(&bm, 0, bm.nColors, f.palette.data());
  } else {
    EXPECT_EQ(bm.uStructSize, 0u) << "a failed load leaves the handle zeroed";
  }
  V_KrnFreeBitmap(&bm);
  return f;
}

// The data set lives only inside this call; the returned Frame holds its own copies of the samples
// and palette.
inline Frame LoadFrame(const ImageAttrs& a, V_UINT32 nFrame = 0, V_INT32 nBits = 0, V_UINT32 nFlags = 0) {
  Loaded l(a.Bytes());
  EXPECT_EQ(l.rc, DICOM_SUCCESS);
  return LoadFrame(*l.ds, l.PixelData(), nFrame, nBits, nFlags);
}

// Little-endian bytes of 16-bit samples.
inline std::vector<uint8_t> Le16(const std::vector<uint16_t>& v) {
  // 0x1234 becomes 0x34, 0x12 whatever the host's byte order.
  std::vector<uint8_t> b;
  for (uint16_t x : v) b.push_back(uint8_t(x)), b.push_back(uint8_t(x >> 8));
  return b;
}

// Takes bytes in little-endian order. The swap is decided when the element is written, since only
// the builder knows the byte order by then. OB bytes are never swapped, and an odd last byte stays
// in place.
inline ImageAttrs WithPixels(ImageAttrs a, std::vector<uint8_t> bytes, const char* vr = "OW") {
  std::string v = vr;
  return a.Set(vkfix::kPixelDataTag, [bytes, v](ByteBuilder& b) {
    if (b.BigEndian() && v == "OW") {
      std::vector<uint8_t> s(bytes);
      for (size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
      b.Element(vkfix::kPixelDataTag, v, s);
    } else {
      b.Element(vkfix::kPixelDataTag, v, bytes);
    }
  });
}

// Starts from a gray image and overrides what differs. Its one byte of pixel data is a placeholder
// that callers replace through WithPixels or Fragments.
inline ImageAttrs Color(uint16_t rows, uint16_t cols, const char* photometric, uint16_t samples, uint16_t bits,
                        uint16_t planar, std::string ts = vkfix::kExplicitLittleEndian) {
  ImageAttrs a = ImageAttrs::Gray(rows, cols, bits, 1, std::move(ts));
  a.Numbers(MakeTag(0x28, 0x02), "US", {samples});
  a.Text(MakeTag(0x28, 0x04), "CS", photometric);
  a.Numbers(MakeTag(0x28, 0x06), "US", {planar});
  return a;
}

}  // namespace vkimgtest
