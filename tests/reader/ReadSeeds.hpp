// The seed corpus of fuzz/read_ds: one flag byte, then a stream written by the builder.
#pragma once

#include "ZlibFixtures.hpp"
#include "fixtures/ByteBuilder.hpp"

#include <string>
#include <utility>
#include <vector>

namespace readseeds {

using vkfix::ByteBuilder;
using vkfix::MakeTag;
using vkfix::Syntax;

// Writes in whatever syntax b is set to, so callers switch it first. Tags are deliberately not
// ascending: (0010,0010) follows (0040,0275) and (0004,1200) comes last, so the reader has to
// place elements by tag. The second sequence passes true to both Begin calls where the first takes
// the defaults, which puts both builder forms in each seed.
inline void Body(ByteBuilder& b) {
  b.Text(MakeTag(0x0008, 0x0016), "UI", "1.2.840.10008.5.1.4.1.1.7");
  b.Text(MakeTag(0x0008, 0x0020), "DA", "20100131");
  b.BeginSequence(MakeTag(0x0008, 0x1115)).BeginItem();
  b.Text(MakeTag(0x0008, 0x1150), "UI", "1.2.3");
  b.EndItem().EndSequence();
  b.BeginSequence(MakeTag(0x0040, 0x0275), true).BeginItem(true);
  b.US(MakeTag(0x0040, 0x0001), {1});
  b.EndItem().EndSequence();
  b.Text(MakeTag(0x0010, 0x0010), "PN", "Doe^John");
  b.US(MakeTag(0x0028, 0x0010), {2});
  b.US(MakeTag(0x0028, 0x0011), {2});
  b.UL(MakeTag(0x0004, 0x1200), {0x10});
}

inline std::vector<uint8_t> WithFlags(uint8_t nFlags, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> v{nFlags};
  v.insert(v.end(), bytes.begin(), bytes.end());
  return v;
}

// Gives 13 named streams: a file and a bare form for each of three syntaxes, then seven special
// cases. The names must stay distinct, since each one identifies a seed.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> Seeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  const std::pair<const char*, Syntax> syntaxes[] = {
      {"ile", Syntax::ImplicitLE}, {"ele", Syntax::ExplicitLE}, {"ebe", Syntax::ExplicitBE}};
  for (auto [name, syntax] : syntaxes) {
    // The builder starts in explicit little endian because the meta group has that encoding
    // whatever syntax it announces; SetSyntax must come after MetaGroup.
    ByteBuilder meta(Syntax::ExplicitLE);
    meta.Preamble().MetaGroup(vkfix::SyntaxUid(syntax));
    meta.SetSyntax(syntax);
    Body(meta);
    if (syntax != Syntax::ImplicitLE) {
      meta.OW(vkfix::kPixelDataTag, {1, 2, 3, 4});
    } else {
      // Element takes the value as raw bytes, so this is the little-endian words 1 and 2.
      meta.Element(vkfix::kPixelDataTag, "OW", {1, 0, 2, 0});
    }
    out.emplace_back(std::string("file-") + name, WithFlags(0, meta.bytes()));
    ByteBuilder bare(syntax);
    Body(bare);
    out.emplace_back(std::string("bare-") + name, WithFlags(0, bare.bytes()));
  }
  ByteBuilder encaps(Syntax::ExplicitLE);
  encaps.Preamble().MetaGroup(vkfix::kJpegBaseline);
  Body(encaps);
  // The single fragment is just a JPEG start marker (FF D8) and end marker (FF D9); offset 0
  // points at that first fragment.
  encaps.BeginFragments().OffsetTable({0}).Fragment(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}).EndFragments();
  out.emplace_back("file-encapsulated", WithFlags(0, encaps.bytes()));
  ByteBuilder un(Syntax::ExplicitLE);
  un.HeaderLong(MakeTag(0x0009, 0x1010), "UN", vkfix::kUndefinedLength);
  un.SetSyntax(Syntax::ImplicitLE).BeginItem().US(MakeTag(0x0028, 0x0010), {9}).EndItem().SequenceDelimiter();
  out.emplace_back("bare-ele-implicit-un", WithFlags(0x24, un.bytes()));
  ByteBuilder huge(Syntax::ImplicitLE);
  // Header only, no value. The value would start at 8, and 8 + 0xFFFFFFF8 is 0 in 32-bit
  // arithmetic, which would lead a careless skip back to the start.
  huge.TagWords(MakeTag(0x0010, 0x0010)).U32(0xFFFFFFF8u);
  out.emplace_back("bare-ile-huge-length", WithFlags(0, huge.bytes()));
  ByteBuilder odd(Syntax::ExplicitLE);
  odd.Preamble().MetaGroup(vkfix::kExplicitLittleEndian);
  odd.Element(MakeTag(0x0009, 0x1000), "LO", {'a', 'b', 'c'});
  out.emplace_back("file-odd-length", WithFlags(0x01, odd.bytes()));
  // Deflated: raw and zlib-wrapped, an odd length inside; flag 0x80 asks for offsets and
  // the copy into the value file.
  ByteBuilder body(Syntax::ExplicitLE);
  Body(body);
  body.Element(MakeTag(0x0009, 0x1000), "LO", {'a', 'b', 'c'});
  for (bool bWrapped : {false, true}) {
    ByteBuilder dfl(Syntax::ExplicitLE);
    dfl.Preamble().MetaGroup("1.2.840.10008.1.2.1.99");
    // The meta group stays uncompressed; just the data set after it is deflated.
    dfl.Raw(readtest::Compress(body.bytes(), 6, bWrapped));
    out.emplace_back(bWrapped ? "file-deflated-zlib" : "file-deflated", WithFlags(bWrapped ? 0x80 : 0, dfl.bytes()));
  }
  // CP-246 content in a big-endian file, with offsets and the copy.
  ByteBuilder ebe(Syntax::ExplicitLE);
  ebe.Preamble().MetaGroup(vkfix::kExplicitBigEndian);
  ebe.US(MakeTag(0x0028, 0x0010), {2});
  ebe.HeaderLong(MakeTag(0x0009, 0x1010), "UN", vkfix::kUndefinedLength);
  ebe.SetSyntax(Syntax::ImplicitLE).BeginItem().US(MakeTag(0x0028, 0x0011), {9}).EndItem().SequenceDelimiter();
  ebe.SetSyntax(Syntax::ExplicitBE).US(MakeTag(0x0028, 0x0100), {16});
  out.emplace_back("file-ebe-implicit-un", WithFlags(0x80, ebe.bytes()));
  return out;
}

}  // namespace readseeds
