// The writer: the encodings and (0002,0010) that the flags give, the length and
// position arithmetic against a plain form and against the bytes written, the mended
// faults (long values, odd VR codes, UN content, directory links, read-only buffers),
// saving over the source file and what a failed save leaves, and deflate.
#include "WriteHelpers.hpp"
#include "DSPrivate.hpp"
#include "Inflate.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace writetest;
using vkfix::MakeTag;

namespace {

constexpr V_UINT16 LE = DS_LITTLE_ENDIAN, BE = DS_BIG_ENDIAN, IM = DS_IMPLICIT_VR, EX = DS_EXPLICIT_VR;
constexpr V_UINT16 META = DS_METAHEADER_PRESENT, BARE = DS_METAHEADER_ABSENT;
constexpr uint32_t kTS = 0x00020010u;

// VRs whose explicit header has two reserved bytes and a 4-byte length, 12 bytes in all. Other VRs
// have a 2-byte length in an 8-byte header and cannot hold more than 65535 bytes.
bool LongForm(V_UINT16 vr) {
  for (const char* v : {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"})
    if (vr == VR({v[0], v[1], 0})) return true;
  return false;
}
// False for codes such as 0, which have no two letters to write and therefore go out as UN.
bool Capital(V_UINT16 vr) {
  const int a = vr >> 8, b = vr & 0xFF;
  return a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z';
}
// Directory elements whose value is a position in the file. Their bytes are worked out during the
// save from nRecordOffset, so their length needs the special case in Plain::ValueLength.
bool IsOffsetTag(uint32_t t) {
  return t == 0x00041200u || t == 0x00041202u || t == 0x00041400u || t == 0x00041420u || t == 0x00041504u;
}

// The documented algorithm, written out as documented: recursive sums over levels.
struct Plain {
  // The effective flags of the save, after the data set's own bits and the rules for encapsulated
  // data have been applied. Raw flags with bits left open would give wrong sizes.
  V_UINT16 F;
  bool bCompressed;

  bool Little() const { return !(F & BE); }
  bool Explicit() const { return !(F & IM); }
  // In memory the undefined length marks a container. It says nothing about the output, where the
  // same container may get a defined length.
  static bool Container(pDICOMELEMENT p) { return p->nLength == 0xFFFFFFFF; }
  // The VR that reaches the bytes, which decides the header size. A US value of 70000 bytes does
  // not fit a 2-byte length, so it is shown as UN and its header grows from 8 to 12 bytes. A
  // container counts as 0xFFFFFFFF long, so one with a short-form VR becomes UN as well.
  V_UINT16 ShownVR(pDICOMELEMENT p) const {
    const uint32_t n = Container(p) ? 0xFFFFFFFF : ValueLength(p);
    if (!Capital(p->nVR)) return VR("UN");
    if (!LongForm(p->nVR) && n > 0xFFFF) return VR("UN");
    return p->nVR;
  }
  static uint32_t ValueLength(pDICOMELEMENT p) {
    // An empty offset element that carries a link still takes 4 bytes, because the save fills the
    // link in. Other lengths are used as they stand, without rounding up to even, so the trees
    // measured here must hold even lengths already.
    if (IsOffsetTag(p->nTag) && (p->nLength == 4 || (p->nLength == 0 && p->nRecordOffset))) return 4;
    return p->nLength;
  }
  uint64_t Header(pDICOMELEMENT p, bool bExplicit) const {
    // Items and delimiters have no VR in any encoding: 4 bytes of tag and 4 of length.
    if ((p->nTag >> 16) == 0xFFFE) return 8;
    if (bExplicit || (p->nTag >> 16) == 2) return LongForm(ShownVR(p)) ? 12 : 8;
    return 8;
  }
  // Whether a container's content is CP-246 implicit (it or an ancestor is an explicit UN).
  bool InUN(pDICOMELEMENT p, bool /*bExplicit*/) const {
    // Starts at p itself, so a UN container counts as being inside UN. The check of the parent's
    // level matters: in a level that is already implicit no VR is written, and a UN there changes
    // nothing.
    for (pDICOMELEMENT q = p; q; q = q->pParent)
      if (q->nTag != vkfix::kItemTag && Container(q) && ShownVR(q) == VR("UN") && LevelExplicit(q->pParent))
        return true;
    return false;
  }
  // Decides whether a delimiter of 8 bytes follows the content. Without DS_LENGTH_EXPLICIT each
  // container gets one, and so does everything in UN content. With that flag an empty container is
  // just a header of length 0, while encapsulated pixel data with fragments, an item without a
  // parent and a filled container whose VR is not SQ keep the delimiter.
  bool Delimited(pDICOMELEMENT p, bool bExplicit) const {
    if (!(F & DS_LENGTH_EXPLICIT) || InUN(p, bExplicit)) return true;
    if (!p->pChild) return false;
    if (p->nTag == vkfix::kPixelDataTag && bCompressed) return true;
    if (p->nTag == vkfix::kItemTag) return p->pParent == nullptr;
    return p->nVR != VR("SQ");
  }
  bool Skipped(pDICOMELEMENT p) const { return (p->nTag >> 16) == 2 && (F & DS_EXCLUDE_METAHEADER_GROUP); }
  // A file with a meta header needs the length of group 0002 even when no other group lengths are
  // asked for.
  bool NeedsGroupLength(uint32_t group) const { return (F & DS_GROUP_LENGTHS) || ((F & META) && group == 2); }
  // The explicit-VR state of the content of p's level.
  bool LevelExplicit(pDICOMELEMENT parent) const {
    bool e = Explicit();
    std::vector<pDICOMELEMENT> chain;
    for (pDICOMELEMENT q = parent; q; q = q->pParent) chain.push_back(q);
    // The chain was gathered from the inside out and is read backwards here, because the state is
    // inherited downwards: a UN container turns explicit VR off for what lies below it, and group
    // 0002 turns it on.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      pDICOMELEMENT q = *it;
      if (q->nTag != vkfix::kItemTag && e && ShownVR(q) == VR("UN"))
        e = false;
      else if ((q->nTag >> 16) == 2)
        e = true;
    }
    return e;
  }
  // Size of one element with all it holds. In explicit VR an SQ with one empty item takes 12 + (8
  // + 8) + 8 = 36 bytes with delimiters, and 12 + 8 = 20 with DS_LENGTH_EXPLICIT.
  uint64_t Element(pDICOMELEMENT p, bool bExplicit) const {
    const bool ex = bExplicit || (p->nTag >> 16) == 2;
    uint64_t n = Header(p, ex);
    if (!Container(p)) return n + ValueLength(p);
    if (!p->pChild && !Delimited(p, ex)) return n;
    bool ce = ex;
    // A UN container has an explicit header but implicit content, so the state passed to its
    // children differs from the one used for its own header.
    if (p->nTag != vkfix::kItemTag && bExplicit && ShownVR(p) == VR("UN")) ce = false;
    n += p->pChild ? Level(p->pChild, ce) : 0;
    return n + (Delimited(p, ex) ? 8 : 0);
  }
  // Goes back to the first sibling, so any element of a level gives the size of the whole level.
  uint64_t Level(pDICOMELEMENT first, bool bExplicit) const {
    while (first && first->pPrev) first = first->pPrev;
    uint64_t n = 0;
    uint32_t group = 0xFFFFFFFF;
    for (pDICOMELEMENT p = first; p; p = p->pNext) {
      if (Skipped(p)) continue;
      const uint32_t g = p->nTag >> 16;
      if (p->nTag != vkfix::kItemTag && g != group) {
        group = g;
        // A group length element is 12 bytes in each encoding: an 8-byte header and a 4-byte
        // value. It is counted where the group changes between neighbours, which relies on
        // siblings being ordered by group. Items have no group length.
        if (NeedsGroupLength(g)) n += 12;
      }
      n += Element(p, bExplicit);
    }
    return n;
  }
  // Counts from the given element to the end of its group, not from the start of the group, and
  // leaves out the group length element itself. This is the meaning that GetLengthGroup is
  // compared with.
  uint64_t Group(pDICOMELEMENT first, bool bExplicit) const {
    uint64_t n = 0;
    for (pDICOMELEMENT p = first; p && (p->nTag >> 16) == (first->nTag >> 16); p = p->pNext)
      if (!Skipped(p)) n += Element(p, bExplicit);
    return n;
  }
  // Everything written before p's header, in tree order.
  uint64_t Offset(VDicomDS& ds, pDICOMELEMENT target) const {
    // The preamble of 128 bytes and the four letters "DICM" come before the first element.
    uint64_t pos = (F & META) ? 132 : 0;
    std::function<bool(pDICOMELEMENT, bool)> level = [&](pDICOMELEMENT first, bool ex) -> bool {
      uint32_t group = 0xFFFFFFFF;
      for (pDICOMELEMENT p = first; p; p = p->pNext) {
        if (Skipped(p)) continue;
        const uint32_t g = p->nTag >> 16;
        if (p->nTag != vkfix::kItemTag && g != group) {
          group = g;
          // Added before the test for the target below, so the offset of a group's first element
          // lies after the group length element that precedes it.
          if (NeedsGroupLength(g)) pos += 12;
        }
        // Stops before the target's own header is added; pos is then the position where that
        // header begins.
        if (p == target) return true;
        const bool pe = ex || g == 2;
        if (!Container(p)) {
          pos += Element(p, ex);
          continue;
        }
        // A container cannot be added as one sum, since the target may lie within it. Its header
        // is added first, then its children one by one, then the delimiter, and a find at any
        // depth ends all the loops.
        pos += Header(p, pe);
        bool ce = pe;
        if (p->nTag != vkfix::kItemTag && ex && ShownVR(p) == VR("UN")) ce = false;
        if (p->pChild && level(p->pChild, ce)) return true;
        if (Delimited(p, pe)) pos += 8;
      }
      return false;
    };
    // A target that the save leaves out is never met, and the result is then 0.
    return level(ds.GetFirstElement(nullptr, TRUE, TRUE), Explicit()) ? pos : 0;
  }
};

// Reads the written bytes back, guided by the tree for what is a container: every
// header the writer put where the tree says, with its tag and, for defined lengths, a
// length that ends where the content ends. Group length values are checked against the
// bytes that follow them.
struct Walker {
  // A reference, so the vector must outlive the Walker.
  const std::vector<uint8_t>& b;
  V_UINT16 F;
  // Filled by One in tree order, with the position where each header was found. The length test
  // compares these with the offsets computed by the library and by Plain.
  std::vector<std::pair<pDICOMELEMENT, uint64_t>> headers;
  std::string error;

  uint32_t U16(uint64_t at, bool le) const { return le ? b[at] | b[at + 1] << 8 : b[at] << 8 | b[at + 1]; }
  uint32_t U32(uint64_t at, bool le) const {
    return le ? U16(at, true) | U16(at + 2, true) << 16 : U16(at, false) << 16 | U16(at + 2, false);
  }
  // Keeps the first message, which comes from the innermost check and names the cause. Returning
  // false lets callers fail and leave in one statement.
  bool Fail(const std::string& s) {
    if (error.empty()) error = s;
    return false;
  }
  // One header at pos: tag, length, header size.
  bool Header(uint64_t pos, bool le, bool ex, uint32_t* tag, uint32_t* len, uint32_t* size, V_UINT16* vr) {
    if (pos + 8 > b.size()) return Fail("header past the end at " + std::to_string(pos));
    uint32_t g = U16(pos, le);
    if (g == 2) le = ex = true;
    g = U16(pos, le);
    *tag = g << 16 | U16(pos + 2, le);
    *vr = 0;
    // Without a VR the 4-byte length follows the tag directly, and *vr stays 0.
    if (g == 0xFFFE || !ex) {
      *len = U32(pos + 4, le);
      *size = 8;
      return true;
    }
    *vr = V_UINT16(b[pos + 4] << 8 | b[pos + 5]);
    // An odd code in the tree must have been turned into UN on the way out, so anything but two
    // capitals here is an error.
    if (!Capital(*vr)) return Fail("VR bytes that are not capitals at " + std::to_string(pos));
    if (LongForm(*vr)) {
      if (pos + 12 > b.size()) return Fail("long header past the end");
      *len = U32(pos + 8, le);
      *size = 12;
    } else {
      *len = U16(pos + 6, le);
      *size = 8;
    }
    return true;
  }
  // Walks the siblings in step with the bytes. Tree and output must agree element by element, and
  // pos ends just after the level.
  bool Level(pDICOMELEMENT first, uint64_t& pos, bool le, bool ex) {
    uint32_t group = 0xFFFFFFFF;
    for (pDICOMELEMENT p = first; p; p = p->pNext) {
      // Excluded elements have no bytes, so pos must not move for them.
      if ((p->nTag >> 16) == 2 && (F & DS_EXCLUDE_METAHEADER_GROUP)) continue;
      const uint32_t g = p->nTag >> 16;
      const bool pl = le || g == 2, pe = ex || g == 2;
      uint32_t tag, len, size;
      V_UINT16 vr;
      if (p->nTag != vkfix::kItemTag && g != group) {
        group = g;
        if ((F & DS_GROUP_LENGTHS) || ((F & META) && g == 2)) {
          if (!Header(pos, pl, pe, &tag, &len, &size, &vr)) return false;
          if (tag != (g << 16) || len != 4) return Fail("no group length element where one belongs");
          const uint32_t value = U32(pos + size, pl);
          // The value of a group length counts the bytes after the element itself, so counting
          // starts here and not at pos.
          uint64_t end = pos + size + 4, q = end;
          // The group's bytes: walk its elements on a copy of the position.
          Walker sub{b, F, {}, {}};
          // Measures the group with a second Walker, so that its headers are not entered twice in
          // this one's list. The elements are walked again below, where they are recorded.
          for (pDICOMELEMENT r = p; r && (r->nTag >> 16) == g; r = r->pNext) {
            pDICOMELEMENT save = r->pNext;
            (void)save;
            if (!sub.One(r, q, pl, pe)) return Fail("group walk: " + sub.error);
          }
          if (q - end != value) return Fail("group length disagrees with the bytes");
          // Only the group length element is passed here; the elements of the group still lie
          // ahead.
          pos = end;
        }
      }
      if (!One(p, pos, le, ex)) return false;
    }
    return true;
  }
  // Reads one element with its whole content and leaves pos behind it, including a delimiter. The
  // position is recorded first, because it is the start of the header that offsets refer to.
  bool One(pDICOMELEMENT p, uint64_t& pos, bool le, bool ex) {
    const uint32_t g = p->nTag >> 16;
    const bool pl = le || g == 2, pe = ex || g == 2;
    uint32_t tag, len, size;
    V_UINT16 vr;
    headers.emplace_back(p, pos);
    if (!Header(pos, pl, pe, &tag, &len, &size, &vr)) return false;
    if (tag != p->nTag) return Fail("tag mismatch at " + std::to_string(pos));
    pos += size;
    if (p->nLength != 0xFFFFFFFF) {
      // Uses the length found in the bytes rather than the one in the tree; a wrong one shows up
      // as a tag mismatch at the next element or at the end check in Run.
      pos += len;
      if (pos > b.size()) return Fail("value past the end");
      return true;
    }
    bool cl = pl, ce = pe;
    // The content of an explicit UN container is implicit little endian even when the output
    // around it is big endian.
    if (p->nTag != vkfix::kItemTag && ex && vr == VR("UN")) cl = true, ce = false;
    const uint64_t start = pos;
    if (p->pChild && !Level(p->pChild, pos, cl, ce)) return false;
    if (len == 0xFFFFFFFF) {
      uint32_t dt, dl, ds;
      V_UINT16 dv;
      // The delimiter belongs to the content, so it is read in the content's byte order. An item
      // ends with (FFFE,E00D), any other container with (FFFE,E0DD), and both have length 0.
      if (!Header(pos, cl, false, &dt, &dl, &ds, &dv)) return false;
      const uint32_t want = p->nTag == vkfix::kItemTag ? 0xFFFEE00Du : 0xFFFEE0DDu;
      if (dt != want || dl != 0) return Fail("missing delimiter at " + std::to_string(pos));
      pos += 8;
    } else if (pos - start != len) {
      return Fail("defined length disagrees with the content at " + std::to_string(start));
    }
    return true;
  }
  bool Run(VDicomDS& ds) {
    uint64_t pos = 0;
    if (F & META) {
      if (b.size() < 132 || memcmp(&b[128], "DICM", 4) != 0) return Fail("no DICM");
      pos = 132;
    }
    if (!Level(ds.GetFirstElement(nullptr, TRUE, TRUE), pos, !(F & BE), !(F & IM))) return false;
    // Bytes left over would mean that the writer put out something the tree does not explain.
    if (pos != b.size()) return Fail("bytes after the last element");
    return true;
  }
};

// A random tree: empty sequences and items, encapsulated pixel data, UN containers,
// the newer VRs, 70,000-byte values and values of odd VR codes.
void RandomTree(VDicomDS& ds, std::mt19937& rng, bool bCompressed) {
  // Draws a number from 0 to n - 1; n must not be 0.
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  auto bytes = [&](uint32_t n) {
    std::vector<uint8_t> v(n);
    for (auto& c : v) c = uint8_t(rng());
    return v;
  };
  ds.ResetDS();
  AddText(ds, nullptr, 0x00020002u, VR("UI"), "1.2.840.10008.5.1.4.1.1.7");
  // Compressed trees name JPEG baseline. The others name explicit little endian or nothing, so
  // that saves both replace an existing UID and add a missing one.
  if (bCompressed) AddText(ds, nullptr, kTS, VR("UI"), "1.2.840.10008.1.2.4.50");
  else if (pick(2)) AddText(ds, nullptr, kTS, VR("UI"), "1.2.840.10008.1.2.1");
  static const char* kVRs[] = {"LO", "US", "OB", "OD", "OL", "OV", "SV", "UV", "UC", "UR", "UT", "FD", "AT", "CS"};
  std::function<void(pDICOMELEMENT, int)> fill = [&](pDICOMELEMENT parent, int depth) {
    // Up to 8 elements at the top and up to 4 in an item; 0 is possible and gives an empty level.
    const uint32_t n = pick(depth ? 5 : 9);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t groups[] = {0x0008, 0x0010, 0x0018, 0x0029};
      const uint32_t tag = groups[pick(4)] << 16 | (0x1000 + pick(60) * 2);
      const uint32_t kind = pick(10);
      // Two draws in ten make a container, SQ or UN. From depth 3 on they fall through to the
      // plain values at the end, which bounds the recursion.
      if (kind < 2 && depth < 3) {
        pDICOMELEMENT sq = AddContainer(ds, parent, tag, kind == 0 ? VR("SQ") : VR("UN"));
        if (!sq) continue;
        const uint32_t items = pick(3);
        for (uint32_t k = 0; k < items; ++k) {
          pDICOMELEMENT item = AddItem(ds, sq);
          // About one item in three stays empty, the case where defined lengths and delimiters
          // differ most.
          if (item && pick(3)) fill(item, depth + 1);
        }
      } else if (kind == 2) {
        const char* v = kVRs[pick(14)];
        // One draw in eight takes 70000 bytes, more than a 2-byte length can state, so short-form
        // VRs have to change to UN.
        const uint32_t len = pick(8) == 0 ? 70000 : pick(40);
        std::vector<uint8_t> val = bytes(len);
        Add(ds, parent, tag, VR({v[0], v[1], 0}), val.data(), uint32_t(val.size()));
      } else if (kind == 3) {
        std::vector<uint8_t> val = bytes(6);
        Add(ds, parent, tag, 0, val.data(), 6);  // VR 0: an unknown tag without a VR
      } else {
        const char* v = kVRs[pick(14)];
        std::vector<uint8_t> val = bytes(pick(30));
        Add(ds, parent, tag, VR({v[0], v[1], 0}), val.data(), uint32_t(val.size()));
      }
    }
  };
  fill(nullptr, 0);
  // Half the trees get a pixel data container with 0 to 2 fragments. It is not tied to
  // bCompressed, so the container also occurs under uncompressed transfer syntaxes, where its
  // delimiting follows the general rule.
  if (pick(2)) {
    pDICOMELEMENT px = AddContainer(ds, nullptr, vkfix::kPixelDataTag, VR("OB"));
    if (px) {
      const uint32_t frags = pick(3);
      for (uint32_t k = 0; k < frags; ++k) {
        pDICOMELEMENT f = ds.InsertElement(px, TRUE, vkfix::kItemTag, VR("OB"), FALSE, 0xFFFFFFFF);
        // Fragment lengths are even, from 0 to 38 bytes; a length of 0 leaves the fragment empty.
        std::vector<uint8_t> val = bytes(pick(20) * 2);
        if (f && !val.empty()) ds.SetBinaryValue(f, val.data(), uint32_t(val.size()));
      }
    }
  }
}

std::vector<pDICOMELEMENT> AllElements(VDicomDS& ds) {
  std::vector<pDICOMELEMENT> v;
  // FALSE for the level argument makes the walk descend into containers, so nested elements are
  // collected too.
  for (pDICOMELEMENT p = ds.GetFirstElement(nullptr, FALSE, TRUE); p; p = ds.GetNextElement(p, FALSE, TRUE))
    v.push_back(p);
  return v;
}

TEST(WriterLengths, FastFormAgreesWithPlainFormAndWithTheBytes) {
  // A fixed seed repeats the same trees, so a failing round can be run again from the round and
  // flags in the trace.
  std::mt19937 rng(20261222);
  const V_UINT16 encodings[] = {V_UINT16(LE | IM), V_UINT16(LE | EX), V_UINT16(BE | EX)};
  const V_UINT16 headers[] = {META, BARE, V_UINT16(META | DS_EXCLUDE_METAHEADER_GROUP),
                              V_UINT16(BARE | DS_EXCLUDE_METAHEADER_GROUP)};
  VDicomDS ds;
  int checked = 0;
  for (int round = 0; round < 24; ++round) {
    // Rounds 3, 7, 11 and so on are encapsulated, six of the 24.
    const bool bCompressed = round % 4 == 3;
    RandomTree(ds, rng, bCompressed);
    for (V_UINT16 enc : encodings) {
      for (V_UINT16 head : headers) {
        for (V_UINT16 extra : {V_UINT16(0), V_UINT16(DS_GROUP_LENGTHS), V_UINT16(DS_LENGTH_EXPLICIT),
                               V_UINT16(DS_GROUP_LENGTHS | DS_LENGTH_EXPLICIT)}) {
          const V_UINT16 F = V_UINT16(enc | head | extra);
          SCOPED_TRACE("round " + std::to_string(round) + " flags " + std::to_string(F));
          // The effective encoding of an encapsulated data set is explicit little endian.
          const V_UINT16 Fw = bCompressed ? V_UINT16((F & ~(BE | IM)) | LE | EX) : F;
          // The transfer syntax written is part of the bytes: lay out what is saved.
          const bool bSwap = !bCompressed && !(F & DS_EXCLUDE_METAHEADER_GROUP) &&
                             ((F & META) || ds.FindFirstElement(nullptr, kTS, TRUE));
          V_UINT16 r = 0;
          const std::vector<uint8_t> out = SaveToBytes(ds, F, &r);
          ASSERT_EQ(r, DICOM_SUCCESS);
          // Measure against the tree as it was during the save.
          pDICOMELEMENT ts = ds.FindFirstElement(nullptr, kTS, TRUE);
          // The tree holds its old UID again after the save. These bytes are kept so that it can
          // be put back after the measuring below.
          std::vector<uint8_t> before = ts ? Value(ds, ts) : std::vector<uint8_t>{};
          const bool bHad = ts != nullptr;
          // Puts into the tree the UID that the save wrote. Its length shifts all that follows:
          // the UID of implicit little endian takes 18 bytes with its pad, that of explicit little
          // endian 20. Without this step the offsets computed from the tree would not match the
          // output.
          if (bSwap) {
            ASSERT_TRUE(ds.SetTS(Fw, 0));
          }
          Plain plain{Fw, bCompressed};
          Walker walk{out, Fw, {}, {}};
          // Has to run before the loop below, which goes through the headers that it collects.
          ASSERT_TRUE(walk.Run(ds)) << walk.error;
          for (auto& [p, at] : walk.headers) {
            // Three results are held against each other: the library's offset, the plain sum and
            // the place where the header was really found.
            ASSERT_EQ(ds.GetOffsetElement(p, Fw), at) << std::hex << p->nTag;
            ASSERT_EQ(plain.Offset(ds, p), at) << std::hex << p->nTag;
          }
          for (pDICOMELEMENT p : AllElements(ds)) {
            if (plain.Skipped(p)) continue;
            // Elements below an excluded one have no bytes either, so lengths are compared just
            // for what was written.
            bool inSkipped = false;
            for (pDICOMELEMENT q = p->pParent; q; q = q->pParent) inSkipped |= plain.Skipped(q);
            if (inSkipped) continue;
            const bool ex = plain.LevelExplicit(p->pParent);
            ASSERT_EQ(ds.GetLengthGroup(p, Fw), plain.Group(p, ex)) << std::hex << p->nTag;
            // One comparison per level is enough, as the result covers the whole level.
            if (!p->pPrev) {
              ASSERT_EQ(ds.GetLengthSequence(p, Fw), plain.Level(p, ex)) << std::hex << p->nTag;
            }
          }
          // A null element asks for the whole data set. The result does not include the preamble,
          // hence the 132 bytes added for a file.
          ASSERT_EQ(ds.GetLengthSequence(nullptr, Fw) + ((Fw & META) ? 132u : 0u), out.size());
          // Back as it was.
          if (bSwap) {
            ts = ds.FindFirstElement(nullptr, kTS, TRUE);
            // An element added for the measuring is deleted and one that was there gets its old
            // bytes back, so the next combination of flags starts from the same tree.
            if (!bHad) ds.DeleteElement(ts);
            else ds.SetBinaryValue(ts, before.data(), uint32_t(before.size()));
          }
          ++checked;
        }
      }
    }
  }
  // 24 rounds, 3 encodings, 4 header forms and 4 length forms make 1152 saves. The count shows
  // that no loop ended early.
  EXPECT_EQ(checked, 24 * 3 * 4 * 4);
}

TEST(WriterLengths, WriteSequenceOfOneLevelIsItsSliceOfTheWholeSave) {
  std::mt19937 rng(7);
  VDicomDS ds;
  for (int round = 0; round < 8; ++round) {
    RandomTree(ds, rng, false);
    // The three sets leave out the preamble and group 0002, so the output starts with the data set
    // itself and offsets count from 0.
    for (V_UINT16 F : {V_UINT16(BARE | LE | EX | DS_EXCLUDE_METAHEADER_GROUP),
                       V_UINT16(BARE | BE | EX | DS_GROUP_LENGTHS | DS_LENGTH_EXPLICIT | DS_EXCLUDE_METAHEADER_GROUP),
                       V_UINT16(BARE | LE | IM | DS_GROUP_LENGTHS | DS_EXCLUDE_METAHEADER_GROUP)}) {
      V_UINT16 r = 0;
      const std::vector<uint8_t> whole = SaveToBytes(ds, F, &r);
      ASSERT_EQ(r, DICOM_SUCCESS);
      for (pDICOMELEMENT p : AllElements(ds)) {
        // Leaves have no level to write, and group 0002 is not in the output to compare with.
        if (!p->pChild || (p->nTag >> 16) == 2) continue;
        pDICOMMEMBLOCK block = V_DicomAllocMemoryBlock(0);
        VDicomFile f;
        ASSERT_TRUE(f.SetHandle(reinterpret_cast<intptr_t>(block), DICOM_FILE_MEMORY | DICOM_FILE_WRITE));
        // Any element of the level writes the whole level, from its first.
        pDICOMELEMENT any = p->pChild->pNext ? p->pChild->pNext : p->pChild;
        // WriteSequence is given one level without its surroundings, so it has to find from the
        // parents whether the level lies in UN content and is implicit.
        ASSERT_EQ(ds.WriteSequence(&f, any, F), DICOM_SUCCESS);
        const auto* b = static_cast<const uint8_t*>(V_DicomGetMemoryBlockData(block));
        const std::vector<uint8_t> level(b, b + V_DicomGetMemoryBlockSize(block));
        V_DicomFreeMemoryBlock(block);
        const uint32_t at = ds.GetOffsetElement(p, F), len = ds.GetLengthSequence(p->pChild, F);
        ASSERT_EQ(level.size(), len);
        // The level starts after the container's header (8 or 12 bytes; implicit inside
        // a UN container).
        const Plain plain{F, false};
        // The header size cannot be fixed: 12 bytes for an explicit SQ or UN, but 8 for items and
        // for anything written without a VR.
        const uint32_t header = uint32_t(plain.Header(p, plain.LevelExplicit(p->pParent)));
        ASSERT_LE(at + header + len, whole.size());
        EXPECT_TRUE(std::equal(level.begin(), level.end(), whole.begin() + at + header)) << std::hex << p->nTag;
      }
    }
  }
}

// ---------------------------------------------------------------- flags

struct Written {
  bool bPreamble;
  bool bLittle;
  bool bExplicit;
  std::string uid;  // (0002,0010) in the output, "-" when absent
};

// Reads what a small data set of known shape was written as: group 0002 (if any), then
// (0008,0016) UI "1.2" and (0028,0010) US 512.
Written Inspect(const std::vector<uint8_t>& b) {
  // These defaults are also what the refused saves in the flag table list, and what remains when
  // nothing follows the meta group.
  Written w{false, true, true, "-"};
  size_t pos = 0;
  if (b.size() >= 132 && memcmp(&b[128], "DICM", 4) == 0) w.bPreamble = true, pos = 132;
  // Group 0002 is explicit little endian in any file, so the loop recognises it by the bytes 02 00
  // and can read it before the encoding of the rest is known.
  while (pos + 8 <= b.size() && b[pos] == 2 && b[pos + 1] == 0) {
    const uint32_t el = b[pos + 2] | b[pos + 3] << 8;
    const bool lng = LongForm(V_UINT16(b[pos + 4] << 8 | b[pos + 5]));
    const uint32_t len = lng ? (b[pos + 8] | b[pos + 9] << 8 | b[pos + 10] << 16 | uint32_t(b[pos + 11]) << 24)
                             : uint32_t(b[pos + 6] | b[pos + 7] << 8);
    const size_t hs = lng ? 12 : 8;
    if (el == 0x0010) {
      w.uid.assign(reinterpret_cast<const char*>(&b[pos + hs]), len);
      while (!w.uid.empty() && (w.uid.back() == '\0' || w.uid.back() == ' ')) w.uid.pop_back();
    }
    pos += hs + len;
  }
  if (pos + 4 > b.size()) return w;
  // The first element after the meta group is (0008,0016). Its group is written 08 00 in little
  // endian and 00 08 in big endian.
  w.bLittle = b[pos] == 0x08 && b[pos + 1] == 0;
  // In implicit VR these two bytes belong to the length, 04 00 for the padded "1.2", and cannot be
  // mistaken for the letters UI.
  w.bExplicit = b[pos + 4] == 'U' && b[pos + 5] == 'I';
  return w;
}

void SmallDataSet(VDicomDS& ds, V_UINT16 ownFlags, const char* ts, bool bCompressedPixels) {
  ds.ResetDS();
  AddText(ds, nullptr, 0x00020002u, VR("UI"), "1.2.840.10008.5.1.4.1.1.7");
  // A null ts leaves the element out, while "" makes one without a value. The two cases have
  // different results in the flag table.
  if (ts) AddText(ds, nullptr, kTS, VR("UI"), ts);
  AddText(ds, nullptr, 0x00080016u, VR("UI"), "1.2");
  const uint16_t rows = 512;
  Add(ds, nullptr, 0x00280010u, VR("US"), &rows, 2);
  if (bCompressedPixels) {
    pDICOMELEMENT px = AddContainer(ds, nullptr, vkfix::kPixelDataTag, VR("OB"));
    // One empty fragment is enough to make the pixel data encapsulated.
    ds.InsertElement(px, TRUE, vkfix::kItemTag, VR("OB"), FALSE, 0xFFFFFFFF);
  }
  // Comes after ResetDS, which gives the data set a flags word of its own.
  ds.SetFlagsWord(ownFlags);
}

TEST(WriterFlags, EncodingUidAndTransferSyntaxAfterwards) {
  constexpr const char* ELE = "1.2.840.10008.1.2.1";
  constexpr const char* ILE = "1.2.840.10008.1.2";
  constexpr const char* EBE = "1.2.840.10008.1.2.2";
  constexpr const char* DEF = "1.2.840.10008.1.2.1.99";
  constexpr const char* JPG = "1.2.840.10008.1.2.4.50";
  // One save: the flags passed and the data set's own, then the code, the form of the output and
  // the state of (0002,0010) after it. The encoding columns have no effect for refused saves.
  struct Row {
    const char* what;
    V_UINT16 nFlags;
    V_UINT16 nOwn;        // the data set's flags word
    const char* ts;       // its (0002,0010); null: none; "" empty
    V_UINT16 nResult;
    bool bPreamble, bLittle, bExplicit;
    const char* uidOut;   // "-": none written
    const char* after;    // (0002,0010) afterwards; null: none
  };
  const V_UINT16 own = META | LE | EX;
  // Each choice that nFlags leaves open is taken from nOwn. With own META, LE and EX, the flag BE
  // alone gives a file in explicit big endian, and IM alone one in implicit little endian. A
  // contradiction such as LE with BE is refused, unless encapsulated pixel data settles the
  // encoding: BE with IM fails for ELE but succeeds for JPG.
  const Row rows[] = {
      {"flags 0 keep the data set's", 0, own, ELE, DICOM_SUCCESS, true, true, true, ELE, ELE},
      {"implicit bare", V_UINT16(BARE | LE | IM), own, ELE, DICOM_SUCCESS, false, true, false, ILE, ELE},
      {"big endian", BE, own, ELE, DICOM_SUCCESS, true, false, true, EBE, ELE},
      {"byte order from the data set", EX, V_UINT16(META | BE | EX), EBE, DICOM_SUCCESS, true, false, true, EBE, EBE},
      {"JPEG forces explicit little endian", V_UINT16(BE | IM), own, JPG, DICOM_SUCCESS, true, true, true, JPG, JPG},
      {"JPEG with big endian", BE, own, JPG, DICOM_SUCCESS, true, true, true, JPG, JPG},
      {"both byte-order bits", V_UINT16(LE | BE), own, ELE, DICOM_ERROR_PARAMETER, false, true, true, "-", ELE},
      {"both VR bits", V_UINT16(IM | EX), own, ELE, DICOM_ERROR_PARAMETER, false, true, true, "-", ELE},
      {"big endian implicit", V_UINT16(BE | IM), own, ELE, DICOM_ERROR_PARAMETER, false, true, true, "-", ELE},
      {"exclude meta", V_UINT16(META | DS_EXCLUDE_METAHEADER_GROUP | IM), own, ELE, DICOM_SUCCESS, true, true, false, "-",
       ELE},
      {"no (0002,0010) before", IM, own, nullptr, DICOM_SUCCESS, true, true, false, ILE, nullptr},
      {"an empty one before", EX, own, "", DICOM_SUCCESS, true, true, true, ELE, ""},
      {"bare without one: none written", V_UINT16(BARE | IM), own, nullptr, DICOM_SUCCESS, false, true, false, "-",
       nullptr},
      {"bare with one: updated", V_UINT16(BARE | BE), own, ELE, DICOM_SUCCESS, false, false, true, EBE, ELE},
      {"deflated", DS_DEFLATED, own, ELE, DICOM_SUCCESS, true, true, true, DEF, ELE},
      {"deflated with implicit", V_UINT16(DS_DEFLATED | IM), own, ELE, DICOM_ERROR_PARAMETER, false, true, true, "-",
       ELE},
      {"deflated from the data set", 0, V_UINT16(own | DS_DEFLATED), DEF, DICOM_SUCCESS, true, true, true, DEF, DEF},
      {"deflate ignored for encapsulated pixels", DS_DEFLATED, own, JPG, DICOM_SUCCESS, true, true, true, JPG, JPG},
  };
  VDicomDS ds;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Pixels are encapsulated just for the JPEG rows, since the UID and the form of the pixel data
    // have to go together.
    SmallDataSet(ds, row.nOwn, row.ts, row.ts && std::string(row.ts) == JPG);
    V_UINT16 r = 0;
    const std::vector<uint8_t> out = SaveToBytes(ds, row.nFlags, &r);
    ASSERT_EQ(r, row.nResult);
    if (r == DICOM_SUCCESS) {
      const bool bDeflated = std::string(row.uidOut) == DEF;
      const Written w = Inspect(out);
      EXPECT_EQ(w.bPreamble, row.bPreamble);
      EXPECT_EQ(w.uid, row.uidOut);
      // After the meta group a deflated file holds compressed bytes, which Inspect cannot read as
      // an element.
      if (!bDeflated) {
        EXPECT_EQ(w.bLittle, row.bLittle);
        EXPECT_EQ(w.bExplicit, row.bExplicit);
      }
    } else {
      // Parameter errors are found before the first byte goes out, so a caller's file is not
      // touched.
      EXPECT_TRUE(out.empty());
    }
    // A save may need another UID in the output than the data set holds. The change must not
    // outlast the save: an old value returns, an empty one is empty again and an added element is
    // gone.
    pDICOMELEMENT ts = ds.FindFirstElement(nullptr, kTS, TRUE);
    if (!row.after) {
      EXPECT_EQ(ts, nullptr);
    } else {
      ASSERT_NE(ts, nullptr);
      std::string want = row.after;
      if (want.size() % 2) want += '\0';
      EXPECT_EQ(Text(ds, ts), want);
    }
    V_UINT16 flags = 0;
    ds.GetInfoDS(nullptr, &flags);
    // Flags passed to a save hold for that save alone; the data set's word must not take them
    // over.
    EXPECT_EQ(flags, row.nOwn);
  }
}

TEST(WriterFlags, SetTSStoresTheUidOfEachIndexAndLeavesTheFlags) {
  struct Row {
    V_UINT16 nFlags, nCompression;
    const char* uid;
  };
  // With nCompression of 0 the flags choose the UID. From 1 to 7 it is an index to a compressed
  // transfer syntax, and 8 lies past the last one: the call returns FALSE and adds no element.
  const Row rows[] = {{V_UINT16(LE | IM), 0, "1.2.840.10008.1.2"},    {V_UINT16(LE | EX), 0, "1.2.840.10008.1.2.1"},
                      {V_UINT16(BE | EX), 0, "1.2.840.10008.1.2.2"},  {DS_DEFLATED, 0, "1.2.840.10008.1.2.1.99"},
                      {0, 1, "1.2.840.10008.1.2.5"},                  {0, 2, "1.2.840.10008.1.2.4.70"},
                      {0, 3, "1.2.840.10008.1.2.4.50"},               {0, 4, "1.2.840.10008.1.2.4.80"},
                      {0, 5, "1.2.840.10008.1.2.4.81"},               {0, 6, "1.2.840.10008.1.2.4.90"},
                      {0, 7, "1.2.840.10008.1.2.4.91"},               {0, 8, nullptr}};
  VDicomDS ds;
  for (const Row& row : rows) {
    ds.ResetDS();
    EXPECT_EQ(ds.SetTS(row.nFlags, row.nCompression), row.uid ? TRUE : FALSE);
    pDICOMELEMENT ts = ds.FindFirstElement(nullptr, kTS, TRUE);
    if (!row.uid) {
      EXPECT_EQ(ts, nullptr);
      continue;
    }
    ASSERT_NE(ts, nullptr);
    std::string want = row.uid;
    if (want.size() % 2) want += '\0';
    EXPECT_EQ(Text(ds, ts), want);
    V_UINT16 flags = 0;
    ds.GetInfoDS(nullptr, &flags);
    // The same word for each row, as ResetDS left it, whatever encoding SetTS was asked for.
    EXPECT_EQ(flags, 0x0025);
  }
}

// ---------------------------------------------------------------- mended faults

TEST(WriterFaults, AFailedStoreOfTheTransferSyntaxFailsTheSave) {
  // The loaded set names explicit little endian, so a save with IM has to store a different UID
  // first, and that store is what fails here.
  vkfix::ByteBuilder b(vkfix::Syntax::ExplicitLE);
  b.Preamble().MetaGroup(vkfix::kExplicitLittleEndian);
  b.Text(MakeTag(0x0010, 0x0010), "PN", "Doe^John");
  VDicomDS ds;
  ASSERT_EQ(ds.LoadDSMemory(b.data(), uint32_t(b.size()), 0), DICOM_SUCCESS);
  // No room in the value file: (0002,0010) cannot name implicit VR.
  vkd::SetValueFileLimitForTest(1);
  V_UINT16 r = 0;
  const std::vector<uint8_t> out = SaveToBytes(ds, IM, &r);
  // Taken back before the checks, so that the limit does not reach the later save or other tests.
  vkd::SetValueFileLimitForTest(0);
  EXPECT_EQ(r, DICOM_ERROR_WRITE);
  EXPECT_TRUE(out.empty());
  // The failed store must leave the old UID whole: 19 characters and the pad byte.
  EXPECT_EQ(Text(ds, ds.FindFirstElement(nullptr, kTS, TRUE)), std::string("1.2.840.10008.1.2.1\0", 20));
  // The same save that needs no new UID goes through.
  EXPECT_FALSE(SaveToBytes(ds, EX, &r).empty());
  EXPECT_EQ(r, DICOM_SUCCESS);
}


TEST(WriterFaults, LongShortFormValuesOddVRCodesAndUNContent) {
  VDicomDS ds;
  ds.ResetDS();
  // 70000 bytes exceed the 65535 that the short header of a US element can state.
  std::vector<uint8_t> lut(70000);
  for (size_t i = 0; i < lut.size(); ++i) lut[i] = uint8_t(i * 7);
  Add(ds, nullptr, 0x00283006u, VR("US"), lut.data(), uint32_t(lut.size()));
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  Add(ds, nullptr, 0x00291234u, 0, six, 6);  // unknown tag inserted with VR 0
  pDICOMELEMENT un = AddContainer(ds, nullptr, 0x00431010u, VR("UN"));
  pDICOMELEMENT item = AddItem(ds, un);
  const uint16_t v = 0x1234;
  Add(ds, item, 0x00431011u, VR("US"), &v, 2);
  for (V_UINT16 enc : {V_UINT16(LE | EX), V_UINT16(BE | EX)}) {
    for (V_UINT16 extra : {V_UINT16(0), V_UINT16(DS_LENGTH_EXPLICIT | DS_GROUP_LENGTHS)}) {
      const V_UINT16 F = V_UINT16(BARE | enc | extra | DS_EXCLUDE_METAHEADER_GROUP);
      SCOPED_TRACE(F);
      V_UINT16 r = 0;
      const std::vector<uint8_t> out = SaveToBytes(ds, F, &r);
      ASSERT_EQ(r, DICOM_SUCCESS);
      // Besides checking the layout, the walk collects the header positions that the lambda below
      // looks up by tag.
      Walker walk{out, F, {}, {}};
      ASSERT_TRUE(walk.Run(ds)) << walk.error;
      auto at = [&](uint32_t tag) {
        for (auto& [p, pos] : walk.headers)
          if (p->nTag == tag) return pos;
        return uint64_t(0);
      };
      // The 70,000-byte US and the VR-0 element go out as UN with 4-byte lengths.
      const uint64_t lutAt = at(0x00283006u) + ((extra & DS_GROUP_LENGTHS) ? 0 : 0);
      EXPECT_EQ(std::string(out.begin() + lutAt + 4, out.begin() + lutAt + 6), "UN");
      EXPECT_EQ(std::string(out.begin() + at(0x00291234u) + 4, out.begin() + at(0x00291234u) + 6), "UN");
      // The UN container: undefined length whatever the flags, content implicit LE.
      const uint64_t unAt = at(0x00431010u);
      EXPECT_EQ(std::string(out.begin() + unAt + 4, out.begin() + unAt + 6), "UN");
      // The AND of the four bytes is 0xFF only if each of them is, which is the undefined length.
      // It stands at 8 because UN has the long header.
      EXPECT_EQ(out[unAt + 8] & out[unAt + 9] & out[unAt + 10] & out[unAt + 11], 0xFF);
      const uint64_t inner = at(0x00431011u);
      // Tag (0043,1011), a 4-byte length of 2 and the value 0x1234, all in little endian and
      // without a VR. The same ten bytes are expected in the big endian output.
      const std::vector<uint8_t> implicitLE = {0x43, 0x00, 0x11, 0x10, 2, 0, 0, 0, 0x34, 0x12};
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + inner, out.begin() + inner + 10), implicitLE);
      // Our reader reads it back: same tags and the same values.
      VDicomDS back;
      // A bare stream does not name its encoding, so the load is told the one used for the save.
      ASSERT_EQ(back.LoadDSMemory(out.data(), uint32_t(out.size()), V_UINT16(BARE | enc)), DICOM_SUCCESS);
      pDICOMELEMENT l = back.FindFirstElement(nullptr, 0x00283006u, TRUE);
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(l->nLength, lut.size());
      pDICOMELEMENT u = back.FindFirstElement(nullptr, 0x00431011u, FALSE);
      ASSERT_NE(u, nullptr);
      // Both byte orders must come back as the same bytes in memory.
      EXPECT_EQ(Value(back, u), (std::vector<uint8_t>{0x34, 0x12}));
    }
  }
}

TEST(WriterFaults, WriteSwapsIntoACopyOfAReadOnlyBuffer) {
  const long page = sysconf(_SC_PAGESIZE);
  void* mem = mmap(nullptr, size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* b = static_cast<uint8_t*>(mem);
  for (long i = 0; i < page; ++i) b[i] = uint8_t(i);
  // From here on a write to the page raises a signal, so swapping bytes in the caller's buffer
  // would end the test at once.
  ASSERT_EQ(mprotect(mem, size_t(page), PROT_READ), 0);
  VDicomDS ds;
  pDICOMMEMBLOCK block = V_DicomAllocMemoryBlock(0);
  VDicomFile f;
  ASSERT_TRUE(f.SetHandle(reinterpret_cast<intptr_t>(block), DICOM_FILE_MEMORY | DICOM_FILE_WRITE));
  // FALSE asks for big endian. UL is swapped in units of 4 bytes, AT in units of 2, since a tag is
  // two 16-bit numbers, and OB is not swapped.
  EXPECT_TRUE(ds.Write(&f, mem, 8, VR("UL"), FALSE));
  EXPECT_TRUE(ds.Write(&f, mem, 4, VR("AT"), FALSE));
  EXPECT_TRUE(ds.Write(&f, mem, 2, VR("OB"), FALSE));
  f.Close(FALSE);
  const auto* out = static_cast<const uint8_t*>(V_DicomGetMemoryBlockData(block));
  ASSERT_EQ(V_DicomGetMemoryBlockSize(block), 14u);
  // From the source 0, 1, 2 and so on: UL gives 3 2 1 0 7 6 5 4, AT gives 1 0 3 2 and OB gives 0
  // 1, together 14 bytes.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 14), (std::vector<uint8_t>{3, 2, 1, 0, 7, 6, 5, 4, 1, 0, 3, 2, 0, 1}));
  for (long i = 0; i < page; ++i) ASSERT_EQ(b[i], uint8_t(i));
  V_DicomFreeMemoryBlock(block);
  munmap(mem, size_t(page));
}

// A directory with two records; the first record holds an icon item whose load
// position a hostile link may name.
void Directory(VDicomDS& ds, uint32_t nFirstLink) {
  ds.ResetDS();
  const uint32_t zero = 0;
  pDICOMELEMENT first = Add(ds, nullptr, 0x00041200u, VR("UL"), &zero, 4);
  pDICOMELEMENT seq = AddContainer(ds, nullptr, 0x00041220u, VR("SQ"));
  pDICOMELEMENT r1 = AddItem(ds, seq);
  pDICOMELEMENT next = Add(ds, r1, 0x00041400u, VR("UL"), &zero, 4);
  AddText(ds, r1, 0x00041430u, VR("CS"), "PATIENT ");
  pDICOMELEMENT icon = AddContainer(ds, r1, 0x00880200u, VR("SQ"));
  pDICOMELEMENT iconItem = AddItem(ds, icon);
  AddText(ds, iconItem, 0x00280004u, VR("CS"), "MONOCHROME2 ");
  pDICOMELEMENT r2 = AddItem(ds, seq);
  AddText(ds, r2, 0x00041430u, VR("CS"), "PATIENT ");
  // On an item nRecordOffset is the position it had at load, and on a link element the position it
  // points to. The numbers serve as keys that the save matches to find the target, so they need
  // not be real positions.
  r1->nRecordOffset = 1000;
  r2->nRecordOffset = 2000;
  iconItem->nRecordOffset = 3000;
  first->nRecordOffset = 1000;
  next->nRecordOffset = nFirstLink;
}

TEST(WriterFaults, DirectoryLinksResolveToRecordsOnly) {
  struct Row {
    const char* what;
    uint32_t link;
    V_UINT16 result;
  };
  // The key 3000 does exist, but on an item of the icon sequence. A link may lead just to an item
  // of the directory's record sequence, so this row fails like the one whose key no item has.
  const Row rows[] = {{"to the next record", 2000, DICOM_SUCCESS},
                      {"none", 0, DICOM_SUCCESS},
                      {"to an icon item's position", 3000, DICOM_ERROR_WRITE},
                      {"to nothing", 4242, DICOM_ERROR_WRITE}};
  VDicomDS ds;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Directory(ds, row.link);
    const V_UINT16 F = V_UINT16(BARE | LE | EX | DS_EXCLUDE_METAHEADER_GROUP);
    V_UINT16 r = 0;
    const std::vector<uint8_t> out = SaveToBytes(ds, F, &r);
    ASSERT_EQ(r, row.result);
    if (r != DICOM_SUCCESS) continue;
    pDICOMELEMENT seq = ds.FindFirstElement(nullptr, 0x00041220u, TRUE);
    pDICOMELEMENT r1 = seq->pChild, r2 = r1->pNext;
    auto u32 = [&](uint64_t at) { return uint32_t(out[at] | out[at + 1] << 8 | out[at + 2] << 16 | uint32_t(out[at + 3]) << 24); };
    pDICOMELEMENT first = ds.FindFirstElement(nullptr, 0x00041200u, TRUE);
    // The link in the output has to be the new position of the record, not the key 1000. The value
    // stands 8 bytes after the start of the element because UL has the short header.
    EXPECT_EQ(u32(ds.GetOffsetElement(first, F) + 8), ds.GetOffsetElement(r1, F));
    pDICOMELEMENT next = ds.FindFirstElement(r1->pChild, 0x00041400u, TRUE);
    // A link of 0 means that there is no next record, and it stays 0 instead of being looked up.
    EXPECT_EQ(u32(ds.GetOffsetElement(next, F) + 8), row.link ? ds.GetOffsetElement(r2, F) : 0u);
    // Links stay keys in memory.
    EXPECT_EQ(next->nRecordOffset, row.link);
  }
}

// ---------------------------------------------------------------- files

class WriterFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // Has to be a writable array, because mkdtemp puts the final name into it.
    char tmpl[] = "/tmp/vk-writer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // Removes the files first, since rmdir works only on an empty directory.
  void TearDown() override {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") unlink((dir + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(dir.c_str());
  }
  size_t Entries() const {
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }
  // A Part 10 file with a 1 MiB pixel value, written by the builder.
  std::string Source(const std::string& name) {
    vkfix::ByteBuilder b(vkfix::Syntax::ExplicitLE);
    b.Preamble().MetaGroup(vkfix::kExplicitLittleEndian);
    b.Text(MakeTag(0x0010, 0x0010), "PN", "Doe^John");
    // 512 * 1024 values of 2 bytes make 1 MiB. The pixel data is the last element, so it forms the
    // end of the file.
    std::vector<uint16_t> px(512 * 1024);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint16_t(i * 31);
    b.OW(vkfix::kPixelDataTag, px);
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(b.WriteFile(path));
    return path;
  }
  std::string dir;
};

TEST_F(WriterFiles, SavingOverTheSourceKeepsEveryValueAndTheMode) {
  const std::string path = Source("x.dcm");
  // The mode must be carried over to the saved file; 0640 differs from what a common umask would
  // give a new one.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const std::vector<uint8_t> original = ReadFile(path);
  VDicomDS ds;
  ASSERT_EQ(ds.LoadDS(Wide(path).c_str(), 0), DICOM_SUCCESS);
  pDICOMELEMENT pn = ds.FindFirstElement(nullptr, 0x00100010u, TRUE);
  ASSERT_TRUE(ds.SetBinaryValue(pn, "Roe^Jane", 8));
  // The pixel value still comes from the file that is being saved to. Writing over it in place
  // would destroy bytes that have yet to be copied.
  ASSERT_EQ(ds.SaveDS(Wide(path).c_str(), 0), DICOM_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // One entry means that no helper file was left beside the result.
  EXPECT_EQ(Entries(), 1u);
  VDicomDS back;
  ASSERT_EQ(back.LoadDS(Wide(path).c_str(), 0), DICOM_SUCCESS);
  EXPECT_EQ(Text(back, back.FindFirstElement(nullptr, 0x00100010u, TRUE)), "Roe^Jane");
  const std::vector<uint8_t> px = Value(back, back.FindFirstElement(nullptr, vkfix::kPixelDataTag, TRUE));
  ASSERT_EQ(px.size(), 1024u * 1024u);
  // The pixel data lies at the very end of the original file, so it is compared with the last 1
  // MiB.
  EXPECT_TRUE(std::equal(px.begin(), px.end(), original.end() - px.size()));
  // The data set still reads the old bytes it was loaded from.
  EXPECT_EQ(Value(ds, ds.FindFirstElement(nullptr, vkfix::kPixelDataTag, TRUE)), px);
}

TEST_F(WriterFiles, FailedSaveLeavesTheTargetAndNoTemporary) {
  const std::string path = Source("x.dcm");
  const std::vector<uint8_t> original = ReadFile(path);
  VDicomDS ds;
  ASSERT_EQ(ds.LoadDS(Wide(path).c_str(), 0), DICOM_SUCCESS);
  // In a child: the file size limit is process-wide and SIGXFSZ is ignored there only.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With the signal ignored, a write past the limit returns an error to the library instead of
    // killing the process.
    signal(SIGXFSZ, SIG_IGN);
    // 200000 bytes are less than the 1 MiB of pixel data, so the save gets under way and fails in
    // the middle.
    rlimit lim{200000, 200000};
    setrlimit(RLIMIT_FSIZE, &lim);
    // _exit leaves without destructors or exit handlers, so the child neither tears down the
    // directory nor goes on with the parent's tests. The result of the save travels as the exit
    // status.
    _exit(ds.SaveDS(Wide(path).c_str(), DS_GROUP_LENGTHS));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), DICOM_ERROR_WRITE);
  // The target must be unchanged to the byte, not merely readable.
  EXPECT_EQ(ReadFile(path), original);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(WriterFiles, SymbolicLinkTargetIsReplacedAndNewFilesFollowTheUmask) {
  const std::string target = Source("target.dcm");
  const std::string link = dir + "/link.dcm";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  VDicomDS ds;
  ASSERT_EQ(ds.LoadDS(Wide(target).c_str(), 0), DICOM_SUCCESS);
  ASSERT_EQ(ds.SaveDS(Wide(link).c_str(), V_UINT16(IM)), DICOM_SUCCESS);
  struct stat st;
  // lstat looks at the link itself; stat would follow it and could not show whether the link had
  // been replaced by a file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  VDicomDS back;
  ASSERT_EQ(back.LoadDS(Wide(target).c_str(), 0), DICOM_SUCCESS);
  V_UINT16 flags = 0;
  back.GetInfoDS(nullptr, &flags);
  // The target was explicit before, so finding implicit VR in it shows that the save went through
  // the link to the file behind it.
  EXPECT_EQ(flags & (IM | EX), IM);
  const mode_t old = umask(027);
  const std::string fresh = dir + "/new.dcm";
  const V_UINT16 r = ds.SaveDS(Wide(fresh).c_str(), 0);
  // The umask belongs to the whole process, so it is restored before an assertion can leave the
  // test.
  umask(old);
  ASSERT_EQ(r, DICOM_SUCCESS);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // The usual mode 0666 without the bits of 027 is 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ds.SaveDS(Wide(dir + "/no/such/folder.dcm").c_str(), 0), DICOM_ERROR_OPEN);
}

TEST_F(WriterFiles, OutputBeyondFourGiBIsRefusedBeforeWriting) {
  // A sparse source holding one 2.1 GiB value; two elements use it, so the output
  // would pass 32-bit positions although each value and the source fit them.
  const uint32_t big = 2100u * 1024u * 1024u;
  vkfix::ByteBuilder b(vkfix::Syntax::ExplicitLE);
  b.HeaderLong(MakeTag(0x0009, 0x0010), "OB", big);
  const std::string path = dir + "/sparse.dcm";
  ASSERT_TRUE(b.WriteFile(path));
  // Extends the file to its full size without writing data: the 12-byte header from above and then
  // a hole for the value.
  ASSERT_EQ(truncate(path.c_str(), off_t(12) + big), 0);
  VDicomDS ds;
  VDicomFile src;
  ASSERT_TRUE(src.Open(Wide(path).c_str(), DICOM_FILE_READ));
  pDICOMELEMENT a = ds.InsertElement(nullptr, TRUE, 0x00090010u, VR("OB"), FALSE, 0xFFFFFFFF);
  pDICOMELEMENT c = ds.InsertElement(nullptr, TRUE, 0x00090012u, VR("OB"), FALSE, 0xFFFFFFFF);
  // Both elements take the same bytes at 12, after the header. Together they are 2 * 2202009600 =
  // 4404019200 bytes, more than the 4294967295 that 32 bits can hold.
  ASSERT_TRUE(ds.AttachSegment(a, &src, 12, big));
  ASSERT_TRUE(ds.AttachSegment(c, &src, 12, big));
  const V_UINT16 F = V_UINT16(BARE | LE | EX);
  // A sum that does not fit gives 0xFFFFFFFF instead of wrapping round to a small, believable
  // length.
  EXPECT_EQ(ds.GetLengthSequence(nullptr, F), 0xFFFFFFFFu);
  const std::string out = dir + "/out.dcm";
  EXPECT_EQ(ds.SaveDS(Wide(out).c_str(), F), DICOM_ERROR_WRITE);
  struct stat st;
  // stat must fail: the refusal comes before the output file appears.
  EXPECT_NE(stat(out.c_str(), &st), 0);
  EXPECT_EQ(Entries(), 1u);
  // Into a caller's file: refused before a byte is written.
  pDICOMMEMBLOCK block = V_DicomAllocMemoryBlock(0);
  VDicomFile mem;
  ASSERT_TRUE(mem.SetHandle(reinterpret_cast<intptr_t>(block), DICOM_FILE_MEMORY | DICOM_FILE_WRITE));
  EXPECT_EQ(ds.SaveDS(&mem, F), DICOM_ERROR_WRITE);
  EXPECT_EQ(V_DicomGetMemoryBlockSize(block), 0u);
  V_DicomFreeMemoryBlock(block);
  // Locals are destroyed in reverse order, src before ds. Emptying ds here drops the elements
  // attached to src while it still exists.
  ds.ResetDS();
}

// ---------------------------------------------------------------- deflate

TEST_F(WriterFiles, DeflatedOutputRoundTripsThroughOurReader) {
  VDicomDS ds;
  SmallDataSet(ds, V_UINT16(META | LE | EX), "1.2.840.10008.1.2.1", false);
  pDICOMELEMENT seq = AddContainer(ds, nullptr, 0x00081115u, VR("SQ"));
  AddText(ds, AddItem(ds, seq), 0x00081150u, VR("UI"), "1.2.3.4");
  std::vector<uint8_t> px(300000);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * i) >> 7);
  Add(ds, nullptr, vkfix::kPixelDataTag, VR("OW"), px.data(), uint32_t(px.size()));
  const std::string path = dir + "/deflated.dcm";
  ASSERT_EQ(ds.SaveDS(Wide(path).c_str(), DS_DEFLATED), DICOM_SUCCESS);
  const std::vector<uint8_t> bytes = ReadFile(path);
  // The deflated stream may end on an odd byte; the file must be even all the same.
  EXPECT_EQ(bytes.size() % 2, 0u);
  EXPECT_LT(bytes.size(), px.size());
  VDicomDS back;
  ASSERT_EQ(back.LoadDS(Wide(path).c_str(), 0), DICOM_SUCCESS);
  V_UINT16 flags = 0;
  back.GetInfoDS(nullptr, &flags);
  // The reader recognises the form from the meta group, as the load got no flags.
  EXPECT_TRUE(flags & DS_DEFLATED);
  EXPECT_EQ(Value(back, back.FindFirstElement(nullptr, vkfix::kPixelDataTag, TRUE)), px);
  EXPECT_EQ(Text(back, back.FindFirstElement(nullptr, 0x00081150u, FALSE)), std::string("1.2.3.4\0", 8));
  // Saved again with the flags it was loaded with: still deflated, same data set bytes.
  pDICOMMEMBLOCK block = V_DicomAllocMemoryBlock(0);
  VDicomFile mem;
  ASSERT_TRUE(mem.SetHandle(reinterpret_cast<intptr_t>(block), DICOM_FILE_MEMORY | DICOM_FILE_WRITE));
  // Flags of 0 keep the data set's own word, in which the load has set DS_DEFLATED.
  ASSERT_EQ(back.SaveDS(&mem, 0), DICOM_SUCCESS);
  const auto* p = static_cast<const uint8_t*>(V_DicomGetMemoryBlockData(block));
  // Compares the whole output, preamble and meta group included, so a save after a load must not
  // alter anything.
  EXPECT_EQ(std::vector<uint8_t>(p, p + V_DicomGetMemoryBlockSize(block)), bytes);
  V_DicomFreeMemoryBlock(block);
}

TEST(WriterDeflate, BareDeflatedDataSetInMemoryReloads) {
  VDicomDS ds;
  SmallDataSet(ds, V_UINT16(BARE | LE | EX), nullptr, false);
  // The only group 0002 element of this set; without it nothing of the meta group remains.
  ds.DeleteElement(ds.FindFirstElement(nullptr, 0x00020002u, TRUE));
  V_UINT16 r = 0;
  const std::vector<uint8_t> out = SaveToBytes(ds, V_UINT16(BARE | DS_DEFLATED | DS_EXCLUDE_METAHEADER_GROUP), &r);
  ASSERT_EQ(r, DICOM_SUCCESS);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.size() % 2, 0u);
  // The reader inflates only after a meta group; a bare stream (as a deflate context
  // carries it) is inflated first, as the network does.
  vkd::Inflater inflater(vkd::InflateFormat::Raw);
  std::vector<uint8_t> plain;
  size_t used = 0;
  // The callback receives the inflated data in pieces and appends them to plain, which is passed
  // as its context. After the call, used holds how many input bytes the stream took.
  const auto status = inflater.Feed(
      out.data(), out.size(),
      [](void* ctx, const V_UINT8* p, V_UINT32 n) {
        static_cast<std::vector<uint8_t>*>(ctx)->insert(static_cast<std::vector<uint8_t>*>(ctx)->end(), p, p + n);
        return true;
      },
      &plain, &used);
  // End means that the stream was closed properly and not merely cut off where the input stopped.
  ASSERT_EQ(status, vkd::InflateStatus::End);
  // Everything but the one pad byte is the stream.
  EXPECT_GE(used + 1, out.size());
  VDicomDS back;
  // Inflated data is in explicit little endian, which the load has to be told for a bare set.
  ASSERT_EQ(back.LoadDSMemory(plain.data(), uint32_t(plain.size()), V_UINT16(BARE | LE | EX)), DICOM_SUCCESS);
  EXPECT_EQ(Text(back, back.FindFirstElement(nullptr, 0x00080016u, TRUE)), std::string("1.2\0", 4));
  // The value 512 is 0x0200, in little endian the bytes 00 02.
  EXPECT_EQ(Value(back, back.FindFirstElement(nullptr, 0x00280010u, TRUE)), (std::vector<uint8_t>{0x00, 0x02}));
}

TEST(WriterArguments, NullsAndTheCFunction) {
  VDicomDS ds;
  // The casts choose between the two forms of SaveDS; a plain nullptr would fit both and not
  // compile.
  EXPECT_EQ(ds.SaveDS(static_cast<VDicomFile*>(nullptr), 0), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(ds.SaveDS(static_cast<const V_WCHAR*>(nullptr), 0), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(V_DicomSaveDS(nullptr, u"/tmp/x.dcm", 0), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(ds.WriteSequence(nullptr, nullptr, 0), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(ds.WriteElement(nullptr, 0x00100010u, VR("PN"), 0, TRUE, TRUE), DICOM_ERROR_PARAMETER);
  EXPECT_FALSE(ds.Write(nullptr, "ab", 2, VR("OB"), TRUE));
}

}  // namespace

// Values built byte by byte may have odd lengths; files never do.
TEST(WriterFaults, OddValuesAreWrittenWithOnePadByte) {
  VDicomDS ds;
  ds.ResetDS();
  pDICOMELEMENT cs = Add(ds, nullptr, 0x00041430u, VR("CS"));
  // InsertBinaryValue keeps the 7 bytes as they are, which the check of nLength below confirms.
  ASSERT_TRUE(ds.InsertBinaryValue(cs, "PATIENT", 0, 7));
  pDICOMELEMENT ui = Add(ds, nullptr, 0x00080016u, VR("UI"));
  ASSERT_TRUE(ds.InsertBinaryValue(ui, "1.2.3", 0, 5));
  pDICOMELEMENT ob = Add(ds, nullptr, 0x00091010u, VR("OB"));
  ASSERT_TRUE(ds.InsertBinaryValue(ob, "\x01\x02\x03", 0, 3));
  ASSERT_EQ(cs->nLength, 7u);
  for (V_UINT16 enc : {V_UINT16(LE | EX), V_UINT16(LE | DS_IMPLICIT_VR), V_UINT16(BE | EX)}) {
    // Group lengths are switched on so that the computed lengths have to count the pad bytes as
    // well.
    const V_UINT16 F = V_UINT16(BARE | enc | DS_EXCLUDE_METAHEADER_GROUP | DS_GROUP_LENGTHS);
    SCOPED_TRACE(F);
    V_UINT16 r = 0;
    const std::vector<uint8_t> out = SaveToBytes(ds, F, &r);
    ASSERT_EQ(r, DICOM_SUCCESS);
    EXPECT_EQ(out.size() % 2, 0u);
    VDicomDS back;
    ASSERT_EQ(back.LoadDSMemory(out.data(), uint32_t(out.size()), V_UINT16(BARE | enc)), DICOM_SUCCESS);
    // The pad depends on the VR: a space for the text of CS, a zero byte for UI and OB.
    EXPECT_EQ(Text(back, back.FindFirstElement(nullptr, 0x00041430u, TRUE)), std::string("PATIENT "));
    EXPECT_EQ(Value(back, back.FindFirstElement(nullptr, 0x00080016u, TRUE)),
              (std::vector<uint8_t>{'1', '.', '2', '.', '3', 0}));
    EXPECT_EQ(Value(back, back.FindFirstElement(nullptr, 0x00091010u, TRUE)), (std::vector<uint8_t>{1, 2, 3, 0}));
  }
  // Padding is a matter of the output; after three saves the element still has its 7 bytes.
  EXPECT_EQ(cs->nLength, 7u) << "the data set keeps its own bytes";
}
