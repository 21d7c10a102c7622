// Image data sets built from raw bytes: attributes are given by tag and written in tag
// order, so each case names only what it is about.
#pragma once

#include <VKDicom/VDicomDS.hpp>
#include "fixtures/ByteBuilder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vkimgtest {

using vkfix::ByteBuilder;
using vkfix::MakeTag;

// Collects one writer per tag and runs them only in Bytes, when the byte order is known. Setting a
// tag again replaces its writer, so a test can start from Gray and override single attributes.
class ImageAttrs {
public:
  explicit ImageAttrs(std::string ts = vkfix::kExplicitLittleEndian) : m_ts(std::move(ts)) {}
  ImageAttrs& Set(uint32_t tag, std::function<void(ByteBuilder&)> write) {
    m_writers[tag] = std::move(write);
    return *this;
  }
  // Removing a tag that was never set does nothing.
  ImageAttrs& Remove(uint32_t tag) {
    m_writers.erase(tag);
    return *this;
  }
  ImageAttrs& Text(uint32_t tag, const char* vr, std::string value) {
    // The writer runs later, so it captures a string copy instead of the caller's pointer.
    std::string v = vr;
    return Set(tag, [tag, v, value](ByteBuilder& b) { b.Text(tag, v, value); });
  }
  // A gray 8-bit image of the given size, native, with pixel data of nBytes.
  static ImageAttrs Gray(uint16_t rows, uint16_t cols, uint16_t bits = 8, uint32_t nBytes = 0,
                         std::string ts = vkfix::kExplicitLittleEndian) {
    ImageAttrs a(std::move(ts));
    a.Numbers(MakeTag(0x0028, 0x0002), "US", {1});
    a.Text(MakeTag(0x0028, 0x0004), "CS", "MONOCHROME2");
    a.Numbers(MakeTag(0x0028, 0x0010), "US", {rows});
    a.Numbers(MakeTag(0x0028, 0x0011), "US", {cols});
    a.Numbers(MakeTag(0x0028, 0x0100), "US", {bits});
    a.Numbers(MakeTag(0x0028, 0x0101), "US", {bits});
    // The high bit is one below the bit count, for example 11 for 12 bits, so samples start at bit
    // 0.
    a.Numbers(MakeTag(0x0028, 0x0102), "US", {uint16_t(bits - 1)});
    a.Numbers(MakeTag(0x0028, 0x0103), "US", {0});
    // Zero bytes asks for one full frame with each sample rounded up to whole bytes: 3 x 3 at 12
    // bits gives 18 bytes. Packed data needs an explicit size or its own pixel bytes.
    a.Native(nBytes ? nBytes : uint32_t(rows) * cols * ((bits + 7) / 8));
    return a;
  }
  // Also serves for OW tables, since each value is written as 16 bits in the builder's order:
  // 0x0102 is 01 02 in big-endian and 02 01 otherwise.
  ImageAttrs& Numbers(uint32_t tag, const char* vr, std::vector<uint16_t> v) {
    std::string s = vr;
    return Set(tag, [tag, s, v](ByteBuilder& b) {
      std::vector<uint8_t> bytes;
      for (uint16_t x : v) {
        if (b.BigEndian()) bytes.push_back(uint8_t(x >> 8)), bytes.push_back(uint8_t(x));
        else bytes.push_back(uint8_t(x)), bytes.push_back(uint8_t(x >> 8));
      }
      b.Element(tag, s, bytes);
    });
  }
  ImageAttrs& Native(uint32_t nBytes, uint8_t fill = 0x11) {
    return Set(vkfix::kPixelDataTag, [nBytes, fill](ByteBuilder& b) {
      b.Element(vkfix::kPixelDataTag, "OW", std::vector<uint8_t>(nBytes, fill));
    });
  }
  // The first item is the offset table, so callers pass an empty one before the compressed data.
  ImageAttrs& Fragments(std::vector<std::vector<uint8_t>> items) {
    return Set(vkfix::kPixelDataTag, [items](ByteBuilder& b) {
      b.BeginFragments();
      for (const auto& i : items) b.Fragment(i);
      b.EndFragments();
    });
  }
  std::vector<uint8_t> Bytes() const {
    ByteBuilder b;
    // The meta group comes first because it names the transfer syntax by which the rest is read.
    b.Preamble().MetaGroup(m_ts);
    for (const auto& [tag, write] : m_writers) write(b);
    return b.Take();
  }

private:
  std::string m_ts;
  // The map's ascending key order is what puts the elements in tag order, whatever order the
  // setters ran in.
  std::map<uint32_t, std::function<void(ByteBuilder&)>> m_writers;
};

// A loaded data set that keeps its bytes alive.
struct Loaded {
  // Declared before ds so that it is destroyed after it; the data set was loaded from this memory.
  std::vector<uint8_t> bytes;
  std::unique_ptr<VDicomDS> ds = std::make_unique<VDicomDS>();
  V_UINT16 rc = 0;
  explicit Loaded(std::vector<uint8_t> b) : bytes(std::move(b)) {
    // The result is kept, not asserted, so callers must check rc before using ds.
    rc = ds->LoadDSMemory(bytes.data(), V_UINT32(bytes.size()), 0);
  }
  pDICOMELEMENT PixelData() { return ds->FindFirstElement(nullptr, vkfix::kPixelDataTag, FALSE); }
};

// Begins like a JPEG stream, with a start-of-image marker and the first byte of the next, but
// holds no decodable image. n must be at least 3.
inline std::vector<uint8_t> JpegItem(size_t n = 16) {
  std::vector<uint8_t> v(n, 0x55);
  v[0] = 0xFF, v[1] = 0xD8, v[2] = 0xFF;
  return v;
}

}  // namespace vkimgtest
