// A DICOMDIR as bytes: a Part 10 file (explicit VR little endian) whose records are laid
// out in the given order, with every offset computed. Links may be overridden after the
// layout to make hostile directories. Shared by tests, the fuzz seeds and bench/dirkeys.
#pragma once

#include "../fixtures/ByteBuilder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace dirbytes {

struct Record {
  std::string type;
  int parent = -1;       // index of the parent record, -1 at the root
  std::string fileID;    // empty: none
  int mrdr = -1;         // index of a multiply-referenced-file record, -1: none
  // Overrides, in record indexes (-1: none, -2: keep what the layout gives).
  int next = -2;
  int child = -2;
  uint32_t rawNext = 0;  // when not 0, the value written for (0004,1400) as it is
};

inline std::string Even(std::string s, char pad = ' ') {
  if (s.size() % 2) s += pad;
  return s;
}

// The record's attributes in tag order: links, type, file reference, and the keys that
// readers require of the four common record types.
inline std::vector<uint8_t> ItemBody(const Record& r, uint32_t next, uint32_t child, uint32_t mrdr) {
  vkfix::ByteBuilder b(vkfix::Syntax::ExplicitLE);
  b.UL(0x00041400, {next});
  b.US(0x00041410, {0xFFFF});
  b.UL(0x00041420, {child});
  b.Text(0x00041430, "CS", r.type);
  if (!r.fileID.empty()) {
    b.Text(0x00041500, "CS", r.fileID);
    if (r.type == "IMAGE") {
      b.Text(0x00041510, "UI", "1.2.840.10008.5.1.4.1.1.7");
      b.Text(0x00041511, "UI", "1.2.826.0.1.3680043.10.1071.7." + std::to_string(r.fileID.size()));
      b.Text(0x00041512, "UI", vkfix::kExplicitLittleEndian);
    }
  }
  if (r.mrdr >= 0) b.UL(0x00041504, {mrdr});
  if (r.type == "PATIENT") b.Text(0x00100010, "PN", "DOE^J").Text(0x00100020, "LO", "ID1");
  if (r.type == "STUDY")
    b.Text(0x00080020, "DA", "20260101").Text(0x00080030, "TM", "120000").Text(0x00080050, "SH", "A1")
        .Text(0x0020000D, "UI", "1.2.826.0.1.3680043.10.1071.1").Text(0x00200010, "SH", "S1");
  if (r.type == "SERIES")
    b.Text(0x00080060, "CS", "OT").Text(0x0020000E, "UI", "1.2.826.0.1.3680043.10.1071.2").Text(0x00200011, "IS", "1");
  if (r.type == "IMAGE") b.Text(0x00200013, "IS", "1");
  return b.Take();
}

// The whole file.
inline std::vector<uint8_t> Build(const std::vector<Record>& recs) {
  vkfix::ByteBuilder meta(vkfix::Syntax::ExplicitLE);
  {
    vkfix::ByteBuilder g(vkfix::Syntax::ExplicitLE);
    g.Element(0x00020001, "OB", {0x00, 0x01});
    g.Text(0x00020002, "UI", "1.2.840.10008.1.3.10");
    g.Text(0x00020003, "UI", "1.2.826.0.1.3680043.10.1071.99");
    g.Text(0x00020010, "UI", vkfix::kExplicitLittleEndian);
    g.Text(0x00020012, "UI", "1.2.826.0.1.3680043.10.1071");
    meta.Zeros(128).Raw("DICM");
    meta.UL(0x00020000, {uint32_t(g.size())});
    meta.Raw(g.bytes());
  }
  const size_t n = recs.size();
  // Item sizes do not depend on the link values (all UL), so one pass lays them out.
  std::vector<uint32_t> size(n), offset(n);
  for (size_t i = 0; i < n; ++i) size[i] = uint32_t(8 + ItemBody(recs[i], 0, 0, 0).size());
  const uint32_t headerBytes = uint32_t(meta.size()) + 12 /*1200*/ + 12 /*1202*/ + 12 /*1220 header*/;
  uint32_t at = headerBytes;
  for (size_t i = 0; i < n; ++i) {
    offset[i] = at;
    at += size[i];
  }
  auto off = [&](int i) -> uint32_t { return i >= 0 && size_t(i) < n ? offset[size_t(i)] : 0; };
  std::vector<int> next(n, -1), child(n, -1);
  int rootFirst = -1, rootLast = -1;
  std::vector<int> lastOf(n + 1, -1);  // by parent + 1
  for (size_t i = 0; i < n; ++i) {
    const int p = recs[i].parent;
    int& last = lastOf[size_t(p + 1)];
    if (last >= 0) next[size_t(last)] = int(i);
    else if (p >= 0) child[size_t(p)] = int(i);
    else rootFirst = int(i);
    last = int(i);
    if (p < 0) rootLast = int(i);
  }
  vkfix::ByteBuilder b(vkfix::Syntax::ExplicitLE);
  b.Raw(meta.bytes());
  b.UL(0x00041200, {off(rootFirst)});
  b.UL(0x00041202, {off(rootLast)});
  b.HeaderLong(0x00041220, "SQ", vkfix::kUndefinedLength);
  for (size_t i = 0; i < n; ++i) {
    const Record& r = recs[i];
    const int nx = r.next == -2 ? next[i] : r.next;
    const int ch = r.child == -2 ? child[i] : r.child;
    const std::vector<uint8_t> body = ItemBody(r, r.rawNext ? r.rawNext : off(nx), off(ch), off(r.mrdr));
    b.ItemHeader(uint32_t(body.size())).Raw(body);
  }
  b.SequenceDelimiter();
  return b.Take();
}

// patients x studies x series x images, images with file IDs.
inline std::vector<Record> Hierarchy(int patients, int studies, int series, int images) {
  std::vector<Record> v;
  for (int p = 0; p < patients; ++p) {
    const int ip = int(v.size());
    v.push_back({"PATIENT", -1, "", -1, -2, -2, 0});
    for (int s = 0; s < studies; ++s) {
      const int is = int(v.size());
      v.push_back({"STUDY", ip, "", -1, -2, -2, 0});
      for (int e = 0; e < series; ++e) {
        const int ie = int(v.size());
        v.push_back({"SERIES", is, "", -1, -2, -2, 0});
        for (int i = 0; i < images; ++i)
          v.push_back({"IMAGE", ie, "P" + std::to_string(p) + "\\S" + std::to_string(s) + "\\E" + std::to_string(e) +
                                        "\\I" + std::to_string(i),
                       -1, -2, -2, 0});
      }
    }
  }
  return v;
}

}  // namespace dirbytes
