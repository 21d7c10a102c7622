// The seed corpus of fuzz/save_roundtrip: one save-flag byte, then a stream written by
// the builder (Part 10 files and bare data sets in the three encodings, with sequences,
// a UN of undefined length, encapsulated pixel data, a directory and long values).
#pragma once

#include "fixtures/ByteBuilder.hpp"

#include <string>
#include <utility>
#include <vector>

namespace saveseeds {

using vkfix::ByteBuilder;
using vkfix::MakeTag;
using vkfix::Syntax;

inline void Body(ByteBuilder& b, bool bUN) {
  b.Text(MakeTag(0x0008, 0x0016), "UI", "1.2.840.10008.5.1.4.1.1.7");
  b.BeginSequence(MakeTag(0x0008, 0x1115)).BeginItem();
  b.Text(MakeTag(0x0008, 0x1150), "UI", "1.2.3");
  b.EndItem().BeginItem().EndItem().EndSequence();
  b.BeginSequence(MakeTag(0x0008, 0x1140), true).EndSequence();
  b.Text(MakeTag(0x0010, 0x0010), "PN", "Doe^John");
  if (bUN && b.Explicit()) {
    // A UN of undefined length: its content is implicit little endian.
    b.HeaderLong(MakeTag(0x0029, 0x1010), "UN", vkfix::kUndefinedLength);
    ByteBuilder in(Syntax::ImplicitLE);
    in.ItemHeader(vkfix::kUndefinedLength).Text(MakeTag(0x0029, 0x1011), "LO", "inner").ItemDelimiter();
    in.SequenceDelimiter();
    b.Raw(in.bytes());
  }
  b.US(MakeTag(0x0028, 0x0010), {2});
  b.Element(MakeTag(0x0028, 0x1201), "OW", std::vector<uint8_t>(70000, 0x5A));
}

inline std::vector<uint8_t> WithFlags(uint8_t nFlags, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> v{nFlags};
  v.insert(v.end(), bytes.begin(), bytes.end());
  return v;
}

inline std::vector<std::pair<std::string, std::vector<uint8_t>>> Seeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  const std::pair<const char*, Syntax> syntaxes[] = {
      {"ile", Syntax::ImplicitLE}, {"ele", Syntax::ExplicitLE}, {"ebe", Syntax::ExplicitBE}};
  // Flag bytes: file/bare, each encoding, group and explicit lengths.
  const uint8_t flags[] = {0x11, 0x1D, 0x12, 0x00, 0x0E, 0x33, 0x17};
  size_t k = 0;
  for (const auto& [name, syntax] : syntaxes) {
    ByteBuilder file(Syntax::ExplicitLE);
    file.Preamble().MetaGroup(vkfix::SyntaxUid(syntax));
    Body(file, true);
    out.emplace_back(std::string("file-") + name, WithFlags(flags[k++ % 7], file.bytes()));
    ByteBuilder bare(syntax);
    Body(bare, true);
    out.emplace_back(std::string("bare-") + name, WithFlags(flags[k++ % 7], bare.bytes()));
  }
  // Encapsulated pixel data under JPEG baseline: written explicit little endian.
  ByteBuilder jpg(Syntax::ExplicitLE);
  jpg.Preamble().MetaGroup(vkfix::kJpegBaseline);
  jpg.Text(MakeTag(0x0008, 0x0016), "UI", "1.2.840.10008.5.1.4.1.1.7");
  jpg.BeginFragments().OffsetTable({0}).Fragment(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}).EndFragments();
  out.emplace_back("file-encapsulated", WithFlags(0x1E, jpg.bytes()));
  // A directory: the offsets name records.
  ByteBuilder dir(Syntax::ExplicitLE);
  dir.Preamble().MetaGroup(vkfix::kExplicitLittleEndian, "1.2.840.10008.1.3.10");
  const size_t at = dir.size();
  dir.UL(MakeTag(0x0004, 0x1200), {0}).UL(MakeTag(0x0004, 0x1202), {0});
  dir.BeginSequence(MakeTag(0x0004, 0x1220));
  const size_t r1 = dir.size();
  dir.BeginItem().UL(MakeTag(0x0004, 0x1400), {0}).Text(MakeTag(0x0004, 0x1430), "CS", "PATIENT").EndItem();
  const size_t r2 = dir.size();
  dir.BeginItem().UL(MakeTag(0x0004, 0x1400), {0}).Text(MakeTag(0x0004, 0x1430), "CS", "PATIENT").EndItem();
  dir.EndSequence();
  dir.PatchU32(at + 8, uint32_t(r1)).PatchU32(at + 20, uint32_t(r2));
  dir.PatchU32(r1 + 8 + 8, uint32_t(r2));
  out.emplace_back("file-dicomdir", WithFlags(0x11, dir.bytes()));
  return out;
}

}  // namespace saveseeds
