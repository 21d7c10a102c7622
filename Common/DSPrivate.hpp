// What the data-set sources share: the element as the data set allocates it, the level
// index and the segment-array blocks.
#pragma once

#include <VKDicom/VDicomDS.hpp>

#include <cstddef>

namespace vkd {

constexpr V_UINT32 kUndefinedLength = 0xFFFFFFFFu;
constexpr V_UINT32 kItemTag = 0xFFFEE000u;
constexpr V_UINT32 kPixelDataTag = 0x7FE00010u;
constexpr V_UINT32 kNoData = 0xFFFFFFFFu;  // position of a segment with nothing written
// Segment positions are 32-bit and 0xFFFFFFFF is the no-data mark: the value file stops
// before it.
constexpr V_UINT64 kValueFileLimit = 0xFFFFFFFEull;
// The cap in force: kValueFileLimit, unless a test has lowered it (0 restores it).
V_UINT64 ValueFileLimit();
void SetValueFileLimitForTest(V_UINT64 nLimit);
// The longest defined value (0xFFFFFFFF is the undefined length).
constexpr V_UINT64 kMaxValueLength = 0xFFFFFFFEull;
constexpr V_UINT32 kInlineSegments = 2;

// DSLevel::nFlags
enum : V_UINT32 {
  kLevelMaybeUnsorted = 1,  // an item was placed out of tag order: only the plain walk is exact
  kLevelHadItem = 2,        // items share a tag: no index for such a level
};
// A level gets an index once it holds this many elements.
constexpr V_UINT32 kIndexThreshold = 256;

struct NodeSlab;

// An element as the data set allocates it: the public record first, then what only the
// data set uses. Values of up to two segments (a value and its pad byte) live in the
// node itself; more segments get a block (SegmentBlock) from the accounted allocator.
// Nodes come from slabs of the data set (DS.cpp), not one allocation each.
struct ElementNode {
  DICOMELEMENT e;
  DSLevel children;       // the run below this element (beside the record: read by resets)
  NodeSlab* pSlab;        // the slab the node lives in
  V_UINT32 nIndexedTag;   // the tag under which the parent level's index holds this node
  V_UINT32 nSegCapacity;  // entries of the segment block; 0: the inline arrays (or none)
  V_UINT32 nStoreFlags;   // kStoreLittleEndian
  V_UINT32 nCacheText;    // a string cache: its text bytes, before its offsets array (DSTyped.cpp)
  VDicomFile* inlineFiles[kInlineSegments];
  V_UINT32 inlineOffsets[kInlineSegments];
  V_UINT32 inlineLengths[kInlineSegments];
};

inline ElementNode* Node(pDICOMELEMENT p) { return reinterpret_cast<ElementNode*>(p); }
inline pDICOMLINK Link(pDICOMELEMENT p) { return reinterpret_cast<pDICOMLINK>(p); }
inline pDICOMELEMENT Elem(pDICOMLINK p) { return reinterpret_cast<pDICOMELEMENT>(p); }

// ElementNode::nStoreFlags. The value is kept little endian whatever the data set's
// order: content of an undefined-length UN read as implicit little endian in a
// big-endian set.
enum : V_UINT32 { kStoreLittleEndian = 1 };

// One block holds the three public arrays of a value with many segments, and the start
// of each segment within the value for the offset search:
//   header | files[cap] | offsets[cap] | lengths[cap] | starts[cap]
struct SegmentBlock {
  V_UINT64 nCapacity;
  V_UINT64 nReserved;
};
inline SegmentBlock* BlockOf(pDICOMELEMENT p) {
  return reinterpret_cast<SegmentBlock*>(p->pSegmentFiles) - 1;
}
inline V_UINT32* StartsOf(pDICOMELEMENT p) {
  return p->pSegmentLengths + Node(p)->nSegCapacity;
}

// Releases a segment block; the arrays are left null and the count 0.
void ReleaseSegments(pDICOMELEMENT p);
// Releases the parsed-value caches (FreeValue without the element check).
void ReleaseCaches(pDICOMELEMENT p);

// ---------------------------------------------------------------- level index
// Tag -> element for a level in tag order without items (every tag at most once):
// sorted chunks, so that inserting into a large level costs O(log n) plus a short move.
// Every failure to allocate leaves the index unusable: the caller drops it and walks.
DSLevelIndex* IndexBuild(pDICOMELEMENT pFirst, V_UINT32 nCount);
void IndexFree(DSLevelIndex* pIndex);
// The element with the greatest tag <= nTag, or null.
pDICOMELEMENT IndexFloor(const DSLevelIndex* pIndex, V_UINT32 nTag);
bool IndexInsert(DSLevelIndex* pIndex, V_UINT32 nTag, pDICOMELEMENT p);
void IndexRemove(DSLevelIndex* pIndex, V_UINT32 nTag);
// For tests: the entries in order, into pOut (room for nMax); returns the count.
V_UINT32 IndexEntries(const DSLevelIndex* pIndex, pDICOMELEMENT* pOut, V_UINT32 nMax);

// ---------------------------------------------------------------- volatile tags
bool IsVolatileTag(V_UINT32 nTag);

}  // namespace vkd
