// The seed corpus of fuzz/load_ds: one flag byte (vkfuzz::LoadFlagsOf), then a stream
// written by the builder. Each seed reaches a part of the reader or of the typed getters
// that the others do not.
#pragma once

#include "fixtures/ByteBuilder.hpp"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace loadseeds {

using vkfix::ByteBuilder;
using vkfix::MakeTag;
using vkfix::Syntax;

using Seed = std::pair<std::string, std::vector<uint8_t>>;

// Flag bytes (see fuzz/LoadDsWalk.hpp).
constexpr uint8_t kPlain = 0x00;
constexpr uint8_t kOffsets = 0x40;
constexpr uint8_t kLoadClose = 0x80;

inline std::vector<uint8_t> WithFlags(uint8_t nFlags, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> v(bytes.size() + 1);
  v[0] = nFlags;
  std::copy(bytes.begin(), bytes.end(), v.begin() + 1);
  return v;
}

// Values of every kind the typed getters parse, ranges included.
inline void TypedBody(ByteBuilder& b) {
  b.Text(MakeTag(0x0008, 0x0005), "CS", "ISO_IR 100");
  b.Text(MakeTag(0x0008, 0x0008), "CS", "  ORIGINAL \\PRIMARY\\\\AXIAL ");
  b.Text(MakeTag(0x0008, 0x0016), "UI", "1.2.840.10008.5.1.4.1.1.2");
  b.Text(MakeTag(0x0008, 0x0020), "DA", "20100131\\2010.01.31\\201001");
  b.Text(MakeTag(0x0008, 0x0021), "DA", "20100101-20101231\\-20100101\\20100101-");
  b.Text(MakeTag(0x0008, 0x0030), "TM", "101502.123456789\\1015\\10:15:02\\1015-1230");
  b.Text(MakeTag(0x0008, 0x002A), "DT", "20100131101502.5+0530\\20100131-0500\\2010-2011");
  b.Text(MakeTag(0x0010, 0x0010), "PN", "Doe^John\\M\xFCller");
  b.Text(MakeTag(0x0010, 0x1010), "AS", "045Y\\012M\\3D");
  b.Text(MakeTag(0x0018, 0x0050), "DS", " 2.5\\-0.0\\1e300\\abc\\6.66666666666667e-06");
  b.Text(MakeTag(0x0020, 0x0013), "IS", "2147483648\\-2147483649\\  12 \\+5\\1A\\");
  b.Text(MakeTag(0x0020, 0x4000), "LT", "  text with \\ backslash  ");
  b.US(MakeTag(0x0028, 0x0010), {512});
  b.SS(MakeTag(0x0028, 0x0106), {-1});
  b.UL(MakeTag(0x0028, 0x0009), {0x00181063});
  b.AT(MakeTag(0x0028, 0x0109), {0x00280010});
  b.FL(MakeTag(0x0018, 0x9087), {-1.7f, 2.5f});
  b.FD(MakeTag(0x0018, 0x9089), {1.0, -2.0, 3.5});
  b.SL(MakeTag(0x0018, 0x6020), {-5, 7});
}

// Explicit VR little endian only: VRs with the 4-byte length form and values over 64 KiB.
inline void LongFormBody(ByteBuilder& b) {
  const std::string big(65540, 'a');  // past what a 2-byte length can say
  b.Text(MakeTag(0x0008, 0x0119), "UC", big);
  b.Text(MakeTag(0x0008, 0x0120), "UR", "http://example.invalid/a b");
  b.Element(MakeTag(0x0066, 0x0022), "OD", std::vector<uint8_t>(16, 1));
  b.Element(MakeTag(0x0066, 0x0040), "OL", std::vector<uint8_t>(8, 2));
  b.Element(MakeTag(0x0072, 0x0081), "OV", std::vector<uint8_t>(8, 3));
  b.Element(MakeTag(0x0072, 0x0082), "SV", std::vector<uint8_t>(16, 0xFF));
  b.Element(MakeTag(0x0072, 0x0083), "UV", std::vector<uint8_t>(8, 0x7F));
}

// Raw deflate (or, with bZlib, a zlib stream) of bytes.
inline std::vector<uint8_t> Deflate(const std::vector<uint8_t>& in, bool bZlib) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, bZlib ? 15 : -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::vector<uint8_t> out(deflateBound(&z, uLong(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::vector<Seed> Seeds() {
  std::vector<Seed> out;
  const std::pair<const char*, Syntax> syntaxes[] = {
      {"ile", Syntax::ImplicitLE}, {"ele", Syntax::ExplicitLE}, {"ebe", Syntax::ExplicitBE}};
  for (auto [name, syntax] : syntaxes) {
    ByteBuilder file(Syntax::ExplicitLE);
    file.Preamble().MetaGroup(vkfix::SyntaxUid(syntax));
    TypedBody(file);
    file.BeginSequence(MakeTag(0x0008, 0x1115)).BeginItem();
    file.Text(MakeTag(0x0008, 0x1150), "UI", "1.2.3");
    file.BeginSequence(MakeTag(0x0008, 0x9215), true).BeginItem(true);
    file.Text(MakeTag(0x0008, 0x0100), "SH", "T-D1100");
    file.EndItem().EndSequence();
    file.EndItem().EndSequence();
    file.OW(vkfix::kPixelDataTag, {1, 2, 3, 4});
    out.emplace_back(std::string("typed-file-") + name, WithFlags(kOffsets, file.bytes()));
    ByteBuilder bare(syntax);
    TypedBody(bare);
    out.emplace_back(std::string("typed-bare-") + name, WithFlags(kPlain, bare.bytes()));
  }
  {
    ByteBuilder b(Syntax::ExplicitLE);
    b.Preamble().MetaGroup(vkfix::kExplicitLittleEndian);
    LongFormBody(b);
    out.emplace_back("long-form-vrs", WithFlags(kLoadClose, b.bytes()));
  }
  {
    // CP-246: explicit UN of undefined length holds implicit data, in both byte orders.
    for (auto [name, syntax] : {std::pair{"ele", Syntax::ExplicitLE}, std::pair{"ebe", Syntax::ExplicitBE}}) {
      ByteBuilder b(syntax);
      b.US(MakeTag(0x0008, 0x1000), {1});  // not in the table, before the container
      b.HeaderLong(MakeTag(0x0009, 0x1010), "UN", vkfix::kUndefinedLength);
      b.SetSyntax(Syntax::ImplicitLE).BeginItem().US(MakeTag(0x0028, 0x0010), {9});
      b.Text(MakeTag(0x0010, 0x0010), "PN", "Doe");
      b.EndItem().SequenceDelimiter().SetSyntax(syntax);
      b.Text(MakeTag(0x0010, 0x0020), "LO", "after");
      out.emplace_back(std::string("un-container-") + name, WithFlags(0x20 | (syntax == Syntax::ExplicitBE ? 0x08 : 0x04), b.bytes()));
    }
  }
  {
    // Repairs: a duplicate sequence, an item that overruns its length, a stray delimiter,
    // group lengths and trailing padding.
    ByteBuilder b(Syntax::ExplicitLE);
    b.UL(MakeTag(0x0008, 0x0000), {0});
    b.BeginSequence(MakeTag(0x0008, 0x1115)).BeginItem().Text(MakeTag(0x0008, 0x1150), "UI", "1.2").EndItem().EndSequence();
    b.BeginSequence(MakeTag(0x0008, 0x1115)).BeginItem().Text(MakeTag(0x0008, 0x1155), "UI", "3.4").EndItem().EndSequence();
    b.HeaderLong(MakeTag(0x0008, 0x1140), "SQ", vkfix::kUndefinedLength).ItemHeader(4);
    b.Text(MakeTag(0x0008, 0x1150), "UI", "1.2.3.4.5");
    b.SequenceDelimiter();
    b.SequenceDelimiter();  // stray at the top level
    b.Text(MakeTag(0x0010, 0x0010), "PN", "Doe");
    b.Element(MakeTag(0xFFFC, 0xFFFC), "OB", std::vector<uint8_t>(6, 0));
    out.emplace_back("repairs-ele", WithFlags(0x24, b.bytes()));
  }
  {
    // Odd lengths in a file, and a directory with record offsets.
    ByteBuilder b(Syntax::ExplicitLE);
    b.Preamble().MetaGroup(vkfix::kExplicitLittleEndian, "1.2.840.10008.1.3.10");
    b.UL(MakeTag(0x0004, 0x1200), {0x100});
    b.UL(MakeTag(0x0004, 0x1202), {0x200});
    b.US(MakeTag(0x0004, 0x1212), {0});
    b.Element(MakeTag(0x0004, 0x1130), "CS", {'A', 'B', 'C'});
    b.BeginSequence(MakeTag(0x0004, 0x1220)).BeginItem();
    b.UL(MakeTag(0x0004, 0x1400), {0});
    b.Element(MakeTag(0x0004, 0x1420), "UL", {1, 2});  // short offset: not read
    b.Element(MakeTag(0x0004, 0x1430), "CS", {'P', 'A', 'T', 'I', 'E', 'N', 'T'});
    b.EndItem().EndSequence();
    out.emplace_back("directory-odd-lengths", WithFlags(kOffsets | 0x01, b.bytes()));
  }
  {
    // Encapsulated pixel data with an offset table, and audio, curve and waveform data
    // whose VRs come from the values beside them (implicit).
    ByteBuilder b(Syntax::ExplicitLE);
    b.Preamble().MetaGroup(vkfix::kRleLossless);
    b.US(MakeTag(0x0028, 0x0010), {2});
    b.US(MakeTag(0x0028, 0x0011), {2});
    b.BeginFragments().OffsetTable({0, 12}).Fragment(std::vector<uint8_t>(4, 9)).Fragment(std::vector<uint8_t>(6, 8));
    b.EndFragments();
    out.emplace_back("encapsulated-two-frames", WithFlags(kOffsets, b.bytes()));
    ByteBuilder c(Syntax::ImplicitLE);
    c.US(MakeTag(0x5000, 0x0103), {2});
    c.US(MakeTag(0x5000, 0x2002), {8});
    c.Element(MakeTag(0x5000, 0x200C), "OB", {1, 2});
    c.Element(MakeTag(0x5000, 0x3000), "FL", {0, 0, 0x80, 0x3F});
    c.US(MakeTag(0x5400, 0x1004), {16});
    c.Element(MakeTag(0x5400, 0x1010), "OW", {1, 2, 3, 4});
    out.emplace_back("curves-and-waveforms-ile", WithFlags(0x14, c.bytes()));
  }
  {
    // Deflated explicit little endian, raw and zlib-wrapped.
    ByteBuilder body(Syntax::ExplicitLE);
    TypedBody(body);
    body.BeginSequence(MakeTag(0x0008, 0x1115)).BeginItem().Text(MakeTag(0x0008, 0x1150), "UI", "1.2").EndItem().EndSequence();
    for (bool bZlib : {false, true}) {
      ByteBuilder b(Syntax::ExplicitLE);
      b.Preamble().MetaGroup("1.2.840.10008.1.2.1.99");
      b.Raw(Deflate(body.bytes(), bZlib));
      out.emplace_back(bZlib ? "deflated-zlib" : "deflated-raw", WithFlags(kPlain, b.bytes()));
    }
  }
  {
    // Hostile lengths: past the end, and one that would skip backwards in 32 bits.
    ByteBuilder b(Syntax::ImplicitLE);
    b.Text(MakeTag(0x0008, 0x0020), "DA", "20100131");
    b.TagWords(MakeTag(0x0010, 0x0010)).U32(0x80000000u);
    out.emplace_back("skip-past-end-ile", WithFlags(kPlain, b.bytes()));
    ByteBuilder t(Syntax::ExplicitLE);
    t.Preamble().MetaGroup(vkfix::kExplicitLittleEndian);
    t.Text(MakeTag(0x0010, 0x0010), "PN", "Doe^John");
    t.OW(vkfix::kPixelDataTag, std::vector<uint16_t>(64, 7));
    t.Truncate(t.size() - 40);
    out.emplace_back("cut-in-pixel-data", WithFlags(kLoadClose, t.bytes()));
  }
  return out;
}

}  // namespace loadseeds
