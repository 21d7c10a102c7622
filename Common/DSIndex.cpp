// The ordered index of a large level, and the volatile tags.
#define VK_SOURCE VK_SOURCE_NAME(DS)
#include "DSPrivate.hpp"
#include "Utils.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vkd {

namespace {

// A chunk moves at most this many entries on an insert; a split halves it.
constexpr V_UINT32 kChunkEntries = 128;
// Chunks made by a build are filled to this, leaving room for inserts.
constexpr V_UINT32 kBuildFill = 96;

// Tags apart from the pointers: a search reads only the tags.
struct IndexChunk {
  // Only the first nCount entries are valid. They ascend by tag, and elements[i] belongs to
  // tags[i], so both arrays must be changed together.
  V_UINT32 nCount;
  V_UINT32 tags[kChunkEntries];
  pDICOMELEMENT elements[kChunkEntries];
};

}  // namespace

struct DSLevelIndex {
  // Chunks ascend by tag from one to the next. The index owns the chunks and both arrays, but not
  // the elements they point to.
  IndexChunk** ppChunks;
  V_UINT32* pFirstTags;  // pFirstTags[i] is the smallest tag of chunk i
  V_UINT32 nChunks;
  V_UINT32 nCapacity;
};

namespace {

IndexChunk* NewChunk() { return static_cast<IndexChunk*>(VK_ALLOC(sizeof(IndexChunk))); }

// Ensures room for nNeed chunks in both arrays, at least doubling the capacity: 0 grows to 8, then
// to 16.
bool GrowChunkArrays(DSLevelIndex* x, V_UINT32 nNeed) {
  if (nNeed <= x->nCapacity) return true;
  V_UINT32 nCap = std::max<V_UINT32>(nNeed, x->nCapacity ? x->nCapacity * 2 : 8);
  auto* ppChunks = static_cast<IndexChunk**>(VK_ALLOC(sizeof(IndexChunk*) * size_t(nCap)));
  auto* pFirst = static_cast<V_UINT32*>(VK_ALLOC(sizeof(V_UINT32) * size_t(nCap)));
  // Both new arrays must exist before an old one is freed, so a failure leaves the index as it
  // was.
  if (!ppChunks || !pFirst) {
    VK_FREE(ppChunks);
    VK_FREE(pFirst);
    return false;
  }
  if (x->nChunks) {
    memcpy(ppChunks, x->ppChunks, sizeof(IndexChunk*) * x->nChunks);
    memcpy(pFirst, x->pFirstTags, sizeof(V_UINT32) * x->nChunks);
  }
  VK_FREE(x->ppChunks);
  VK_FREE(x->pFirstTags);
  x->ppChunks = ppChunks;
  x->pFirstTags = pFirst;
  x->nCapacity = nCap;
  return true;
}

// The chunk whose range holds nTag: the last one whose first tag is <= nTag; -1 when
// nTag lies before every chunk.
long ChunkFor(const DSLevelIndex* x, V_UINT32 nTag) {
  // With first tags 10, 50 and 90, tag 60 stops at 90, place 2, and yields chunk 1; tag 5 yields
  // -1.
  const V_UINT32* p = std::upper_bound(x->pFirstTags, x->pFirstTags + x->nChunks, nTag);
  return long(p - x->pFirstTags) - 1;
}

// The place after the last entry with a tag <= nTag, so equal tags keep their order of insertion
// and the entry before it is the floor.
V_UINT32 UpperIn(const IndexChunk* c, V_UINT32 nTag) {
  return V_UINT32(std::upper_bound(c->tags, c->tags + c->nCount, nTag) - c->tags);
}

void Put(IndexChunk* c, V_UINT32 i, V_UINT32 nTag, pDICOMELEMENT p) {
  c->tags[i] = nTag;
  c->elements[i] = p;
}

// Moves entries [i, nCount) of c by one place up (bUp) or down onto i.
void Shift(IndexChunk* c, V_UINT32 i, bool bUp) {
  // Moving up needs a free place, so nCount must be below kChunkEntries. The caller adjusts nCount
  // afterwards, as the lengths here rely on the old count.
  if (bUp) {
    memmove(c->tags + i + 1, c->tags + i, sizeof(V_UINT32) * (c->nCount - i));
    memmove(c->elements + i + 1, c->elements + i, sizeof(pDICOMELEMENT) * (c->nCount - i));
  } else {
    memmove(c->tags + i, c->tags + i + 1, sizeof(V_UINT32) * (c->nCount - i - 1));
    memmove(c->elements + i, c->elements + i + 1, sizeof(pDICOMELEMENT) * (c->nCount - i - 1));
  }
}

}  // namespace

void IndexFree(DSLevelIndex* x) {
  if (!x) return;
  for (V_UINT32 i = 0; i < x->nChunks; ++i) VK_FREE(x->ppChunks[i]);
  VK_FREE(x->ppChunks);
  VK_FREE(x->pFirstTags);
  VK_FREE(x);
}

// The list must already ascend by tag, since entries are appended unsorted. nCount only sizes the
// arrays: 200 elements reserve for 200 / 96 + 1 = 3 chunks, and the loop grows them if the list is
// longer.
DSLevelIndex* IndexBuild(pDICOMELEMENT pFirst, V_UINT32 nCount) {
  auto* x = static_cast<DSLevelIndex*>(VK_ALLOC(sizeof(DSLevelIndex)));
  if (!x) return nullptr;
  memset(x, 0, sizeof *x);
  if (!GrowChunkArrays(x, nCount / kBuildFill + 1)) {
    IndexFree(x);
    return nullptr;
  }
  for (pDICOMELEMENT p = pFirst; p; p = p->pNext) {
    IndexChunk* c = x->nChunks ? x->ppChunks[x->nChunks - 1] : nullptr;
    if (!c || c->nCount == kBuildFill) {
      if (!GrowChunkArrays(x, x->nChunks + 1) || !(c = NewChunk())) {
        IndexFree(x);
        return nullptr;
      }
      c->nCount = 0;
      x->ppChunks[x->nChunks] = c;
      x->pFirstTags[x->nChunks] = p->nTag;
      ++x->nChunks;
    }
    Put(c, c->nCount++, p->nTag, p);
    // Remembers the tag the element is filed under, which IndexRemove needs even if nTag has
    // changed since.
    Node(p)->nIndexedTag = p->nTag;
  }
  return x;
}

// The last element with a tag <= nTag, or null when nTag lies before them all. The caller compares
// the tag when it wants an exact match.
pDICOMELEMENT IndexFloor(const DSLevelIndex* x, V_UINT32 nTag) {
  long c = ChunkFor(x, nTag);
  if (c < 0) return nullptr;
  const IndexChunk* chunk = x->ppChunks[c];
  V_UINT32 i = UpperIn(chunk, nTag);
  return i ? chunk->elements[i - 1] : nullptr;
}

// On false nothing was inserted and the existing entries are unchanged.
bool IndexInsert(DSLevelIndex* x, V_UINT32 nTag, pDICOMELEMENT p) {
  if (x->nChunks == 0) {
    IndexChunk* c;
    if (!GrowChunkArrays(x, 1) || !(c = NewChunk())) return false;
    c->nCount = 0;
    x->ppChunks[0] = c;
    x->pFirstTags[0] = nTag;
    x->nChunks = 1;
  }
  // A tag before every chunk goes to the front of chunk 0, whose first tag is then lowered below.
  long ci = std::max(ChunkFor(x, nTag), 0L);
  IndexChunk* c = x->ppChunks[ci];
  if (c->nCount == kChunkEntries) {
    // Split: the upper half moves to a new chunk after this one.
    IndexChunk* d;
    if (!GrowChunkArrays(x, x->nChunks + 1) || !(d = NewChunk())) return false;
    // A full chunk of 128 entries becomes two of 64. The allocations come first, so the move
    // itself cannot fail halfway.
    const V_UINT32 nKeep = kChunkEntries / 2;
    d->nCount = c->nCount - nKeep;
    memcpy(d->tags, c->tags + nKeep, sizeof(V_UINT32) * d->nCount);
    memcpy(d->elements, c->elements + nKeep, sizeof(pDICOMELEMENT) * d->nCount);
    c->nCount = nKeep;
    memmove(x->ppChunks + ci + 2, x->ppChunks + ci + 1, sizeof(IndexChunk*) * (x->nChunks - ci - 1));
    memmove(x->pFirstTags + ci + 2, x->pFirstTags + ci + 1, sizeof(V_UINT32) * (x->nChunks - ci - 1));
    x->ppChunks[ci + 1] = d;
    x->pFirstTags[ci + 1] = d->tags[0];
    ++x->nChunks;
    // The new entry belongs to the upper half if it is not below that half's first tag.
    if (nTag >= d->tags[0]) {
      ++ci;
      c = d;
    }
  }
  V_UINT32 i = UpperIn(c, nTag);
  Shift(c, i, true);
  Put(c, i, nTag, p);
  ++c->nCount;
  x->pFirstTags[ci] = c->tags[0];
  Node(p)->nIndexedTag = nTag;
  return true;
}

void IndexRemove(DSLevelIndex* x, V_UINT32 nTag) {
  long ci = ChunkFor(x, nTag);
  if (ci < 0) return;
  IndexChunk* c = x->ppChunks[ci];
  V_UINT32 i = UpperIn(c, nTag);
  // UpperIn points past the last entry with this tag, so among equal tags the last one is removed.
  if (i == 0 || c->tags[i - 1] != nTag) return;
  --i;
  Shift(c, i, false);
  --c->nCount;
  if (c->nCount) {
    x->pFirstTags[ci] = c->tags[0];
    return;
  }
  // An emptied chunk is dropped at once: an empty one would have no tags[0] to serve as its first
  // tag.
  VK_FREE(c);
  memmove(x->ppChunks + ci, x->ppChunks + ci + 1, sizeof(IndexChunk*) * (x->nChunks - ci - 1));
  memmove(x->pFirstTags + ci, x->pFirstTags + ci + 1, sizeof(V_UINT32) * (x->nChunks - ci - 1));
  --x->nChunks;
}

// Returns the total even when it exceeds nMax, so a call with nMax 0 just counts and does not
// touch pOut.
V_UINT32 IndexEntries(const DSLevelIndex* x, pDICOMELEMENT* pOut, V_UINT32 nMax) {
  V_UINT32 n = 0;
  for (V_UINT32 i = 0; i < x->nChunks; ++i)
    for (V_UINT32 j = 0; j < x->ppChunks[i]->nCount; ++j) {
      if (n < nMax) pOut[n] = x->ppChunks[i]->elements[j];
      ++n;
    }
  return n;
}

bool IsVolatileTag(V_UINT32 nTag) {
  // The attributes the image services regenerate, in ascending order.
  static constexpr V_UINT32 kVolatile[] = {
      0x00020010, 0x00041200, 0x00041202, 0x00041400, 0x00041420, 0x00280002, 0x00280004, 0x00280006,
      0x00280008, 0x00280010, 0x00280011, 0x00280030, 0x00280034, 0x00280100, 0x00280101, 0x00280102,
      0x00280103, 0x00280106, 0x00280107, 0x00281101, 0x00281102, 0x00281103, 0x00281199, 0x00281201,
      0x00281202, 0x00281203, 0x00540070, 0x00540080, 0x00540081};
  // binary_search needs the table ascending; the assertion checks the number of entries, not their
  // order.
  static_assert(sizeof kVolatile / sizeof kVolatile[0] == 29);
  return std::binary_search(std::begin(kVolatile), std::end(kVolatile), nTag);
}

}  // namespace vkd
