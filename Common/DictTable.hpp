// The machinery shared by the process-wide dictionaries (VRs, UIDs, and later tags and
// context groups): a flat VDicomTreeEx list of malloc'ed records in table order, plus
// an index that answers Find with exactly the first match in table order.
//
// Only writers (Insert, Delete, Reset, Default) touch the index; Find only reads, so
// threads that merely look things up may run at the same time. Writers need the
// caller's own exclusion, as the list always did.
//
// Each record is allocated a little larger than the record callers see: behind it sits
// a link to the next record with the same key, so that duplicates (Insert does not
// refuse them) form a chain in table order and Delete never has to rescan the table.
#pragma once

#include <VKDicom/VDicomTree.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace vkd::dict {

// ------------------------------------------------------------------ allocation

// Every block a dictionary owns (records, string copies, indexes, the table object)
// comes from malloc and is not accounted. For tests, FailAllocation(n) makes the n-th
// next dictionary allocation fail (1: the very next one); 0 disarms it.
void FailAllocation(unsigned nNth) noexcept;
// Consumes one step of the countdown; true when this allocation must fail.
bool AllocationRefused() noexcept;
// malloc, or null when memory runs out or the countdown refuses it.
void* Alloc(size_t nSize) noexcept;
// A malloc'ed copy of a zero-terminated wide string; null for null or no memory.
V_WCHAR* Dup(const V_WCHAR* psz) noexcept;

// Length of a zero-terminated wide string, read in whole aligned 8-byte words. Such a
// word never crosses a page, so reading the bytes it holds past the terminator is safe.
size_t WideLength(const V_WCHAR* psz) noexcept;
// Hash of wide text: its length and the code units at its start, middle and end (all of
// a text of up to 16 units). Keys of one length that differ only elsewhere collide and
// are then told apart by the full comparison.
size_t HashWide(std::u16string_view s) noexcept;
// Mixes an integer key so that its low bits spread over a power-of-two table.
size_t HashInt(uint64_t n) noexcept;

// TRUE when the zero-terminated string equals the key exactly. Stops at the first
// difference, so it never reads past the end of either.
inline bool WideEquals(const V_WCHAR* psz, std::u16string_view key) noexcept {
  if (!psz) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (psz[i] != key[i]) return false;  // a shorter psz differs at its terminator
  return psz[key.size()] == 0;
}

// TRUE when the first n code units of a and b are equal; both must hold n units.
// Compares whole words inline: these keys are short and a library call costs more.
inline bool WideEqualN(const V_WCHAR* a, const V_WCHAR* b, size_t n) noexcept {
  if (n < 4) {
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  uint64_t x, y;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  std::memcpy(&x, a + n - 4, 8);  // the last four units, overlapping the loop's last word
  std::memcpy(&y, b + n - 4, 8);
  return x == y;
}

// ------------------------------------------------------------------ records

template <class Rec>
struct Node {
  Rec rec;              // what callers see; first, so a record pointer is a node pointer
  Node* pNextSame;      // next record with the same key, in table order
};

// The records that share one key, in table order.
template <class N>
struct Chain {
  N* pHead;
  N* pTail;

  void Append(N* n) noexcept {
    n->pNextSame = nullptr;
    if (pTail) pTail->pNextSame = n;
    else pHead = n;
    pTail = n;
  }
  void Remove(N* n) noexcept {
    N* prev = nullptr;
    for (N* p = pHead; p; prev = p, p = p->pNextSame) {
      if (p != n) continue;
      if (prev) prev->pNextSame = n->pNextSame;
      else pHead = n->pNextSame;
      if (pTail == n) pTail = prev;
      n->pNextSame = nullptr;
      return;
    }
  }
};

// ------------------------------------------------------------------ indexes
//
// An index type provides:
//   bool Reserve(size_t n)                  room for n keys without growing
//   const Chain<N>* Get(Key, bool& bIndexed) const
//                                           bIndexed false: the key is not covered and
//                                           the caller walks the table instead
//   bool Add(N*)                            appends the record to its key's chain
//   void Remove(N*)                         takes it out again
//   void Clear()
// Traits provide the record type, the key and how a record matches it.

// Two-letter codes ('A'..'Z' in both bytes) sit in a 26 x 26 array; any other code is
// not indexed, and its look-up walks the table.
template <class N, class Traits>
class LetterPairIndex {
public:
  using Key = typename Traits::Key;

  bool Reserve(size_t) noexcept { return true; }

  const Chain<N>* Get(Key nCode, bool& bIndexed) const noexcept {
    const int i = Cell(nCode);
    bIndexed = i >= 0;
    if (i < 0 || !m_cells[i].pHead) return nullptr;
    return &m_cells[i];
  }
  bool Add(N* n) noexcept {
    const int i = Cell(Traits::KeyOf(n->rec));
    if (i >= 0) m_cells[i].Append(n);
    return true;
  }
  void Remove(N* n) noexcept {
    const int i = Cell(Traits::KeyOf(n->rec));
    if (i >= 0) m_cells[i].Remove(n);
  }
  void Clear() noexcept {
    for (auto& c : m_cells) c = Chain<N>{};
  }

private:
  static int Cell(V_UINT16 nCode) noexcept {
    const unsigned hi = static_cast<unsigned>(nCode >> 8) - 'A';
    const unsigned lo = static_cast<unsigned>(nCode & 0xFF) - 'A';
    if (hi >= 26 || lo >= 26) return -1;
    return static_cast<int>(hi * 26 + lo);
  }

  Chain<N> m_cells[26 * 26] = {};
};

// Open addressing with linear probing over a power-of-two array, at most half full.
// Traits: Key, KeyOf(rec), Hash(Key), Matches(rec, Key), and optionally
// SameKey(rec, Key), a faster comparison that may rely on the hashes being equal.
// Deletion shifts later entries back instead of leaving tombstones, so look-ups stay
// short after churn.
template <class N, class Traits>
class HashIndex {
public:
  using Key = typename Traits::Key;

  HashIndex() = default;
  HashIndex(const HashIndex&) = delete;
  HashIndex& operator=(const HashIndex&) = delete;
  ~HashIndex() { std::free(m_pSlots); }

  bool Reserve(size_t n) noexcept {
    size_t nCap = kMinCapacity;
    while (nCap / 2 < n) {
      if (nCap > SIZE_MAX / 4 / sizeof(Slot)) return false;
      nCap <<= 1;
    }
    return nCap <= m_nCapacity || Rehash(nCap);
  }

  const Chain<N>* Get(Key key, bool& bIndexed) const noexcept {
    bIndexed = true;
    const Slot* s = Lookup(key, Traits::Hash(key));
    return s ? &s->chain : nullptr;
  }

  bool Add(N* n) noexcept {
    const Key key = Traits::KeyOf(n->rec);
    const size_t h = Traits::Hash(key);
    if (Slot* s = Lookup(key, h)) {
      s->chain.Append(n);
      return true;
    }
    if ((m_nUsed + 1) > m_nCapacity / 2) {
      if (m_nCapacity > SIZE_MAX / 4 / sizeof(Slot)) return false;
      if (!Rehash(m_nCapacity ? m_nCapacity * 2 : kMinCapacity)) return false;
    }
    Slot& s = m_pSlots[FreeSlot(h)];
    s.chain = Chain<N>{};
    s.chain.Append(n);
    s.nHash = h;
    ++m_nUsed;
    return true;
  }

  void Remove(N* n) noexcept {
    const Key key = Traits::KeyOf(n->rec);
    Slot* s = Lookup(key, Traits::Hash(key));
    if (!s) return;
    s->chain.Remove(n);
    if (s->chain.pHead) return;
    // The key is gone: close the gap so that every later probe run stays unbroken.
    const size_t nMask = m_nCapacity - 1;
    size_t i = static_cast<size_t>(s - m_pSlots);
    for (size_t j = (i + 1) & nMask; m_pSlots[j].chain.pHead; j = (j + 1) & nMask) {
      const size_t k = m_pSlots[j].nHash & nMask;  // where the entry at j wants to be
      const bool bStays = (i <= j) ? (i < k && k <= j) : (i < k || k <= j);
      if (bStays) continue;
      m_pSlots[i] = m_pSlots[j];
      i = j;
    }
    m_pSlots[i] = Slot{};
    --m_nUsed;
  }

  void Clear() noexcept {
    std::free(m_pSlots);
    m_pSlots = nullptr;
    m_nCapacity = 0;
    m_nUsed = 0;
  }

private:
  struct Slot {
    Chain<N> chain;  // empty slot: null head
    size_t nHash;
  };
  static constexpr size_t kMinCapacity = 16;

  Slot* Lookup(Key key, size_t h) const noexcept {
    if (!m_nCapacity) return nullptr;
    const size_t nMask = m_nCapacity - 1;
    for (size_t i = h & nMask;; i = (i + 1) & nMask) {
      Slot& s = m_pSlots[i];
      if (!s.chain.pHead) return nullptr;  // at most half full: an empty slot ends every run
      if (s.nHash == h && SameKey(s.chain.pHead->rec, key)) return &s;
    }
  }
  static bool SameKey(const decltype(N::rec)& r, Key key) noexcept {
    if constexpr (requires { Traits::SameKey(r, key); }) return Traits::SameKey(r, key);
    else return Traits::Matches(r, key);
  }
  size_t FreeSlot(size_t h) const noexcept {
    const size_t nMask = m_nCapacity - 1;
    size_t i = h & nMask;
    while (m_pSlots[i].chain.pHead) i = (i + 1) & nMask;
    return i;
  }
  bool Rehash(size_t nCap) noexcept {
    Slot* pNew = static_cast<Slot*>(Alloc(nCap * sizeof(Slot)));
    if (!pNew) return false;
    std::memset(static_cast<void*>(pNew), 0, nCap * sizeof(Slot));
    Slot* pOld = m_pSlots;
    const size_t nOld = m_nCapacity;
    m_pSlots = pNew;
    m_nCapacity = nCap;
    for (size_t i = 0; i < nOld; ++i)
      if (pOld[i].chain.pHead) m_pSlots[FreeSlot(pOld[i].nHash)] = pOld[i];
    std::free(pOld);
    return true;
  }

  Slot* m_pSlots = nullptr;
  size_t m_nCapacity = 0;  // zero or a power of two
  size_t m_nUsed = 0;
};

// ------------------------------------------------------------------ the table
//
// Traits of a dictionary:
//   using Rec, Key, Index
//   static Key KeyOf(const Rec&); static bool Matches(const Rec&, Key)
//   static void FreeStrings(Rec&)   frees what the record owns (fields may be null)
//   static V_WCHAR*& Name(Rec&)

template <class Traits>
class Table {
public:
  using Rec = typename Traits::Rec;
  using Key = typename Traits::Key;
  using N = Node<Rec>;

  static Table* Create() noexcept {
    void* p = Alloc(sizeof(Table));
    return p ? new (p) Table : nullptr;
  }
  static void Destroy(Table* t) noexcept {
    if (!t) return;
    t->Clear();
    t->~Table();
    std::free(t);
  }

  Rec* First() const noexcept { return AsRec(m_tree.pFirst); }
  Rec* Last() const noexcept { return AsRec(m_tree.pLast); }
  V_UINT32 Count() const noexcept { return m_nCount; }
  bool Reserve(size_t n) noexcept { return m_index.Reserve(n); }

  bool Contains(const Rec* r) const noexcept {
    for (const Rec* p = First(); p; p = p->pNext)
      if (p == r) return true;
    return false;
  }
  Rec* At(V_UINT32 nIndex) const noexcept {
    if (nIndex >= m_nCount) return nullptr;
    Rec* p = First();
    while (p && nIndex--) p = p->pNext;
    return p;
  }
  Rec* Find(Key key) const noexcept {
    bool bIndexed = false;
    const Chain<N>* c = m_index.Get(key, bIndexed);
    if (!bIndexed) return Walk(key);
    return c ? &c->pHead->rec : nullptr;
  }
  // The plain linear walk that the index must agree with.
  Rec* Walk(Key key) const noexcept {
    for (Rec* p = First(); p; p = p->pNext)
      if (Traits::Matches(*p, key)) return p;
    return nullptr;
  }

  // Appends a zeroed record that fill(Rec&) completes; fill returns false when it runs
  // out of memory (whatever it already set is freed with FreeStrings). Null on failure,
  // with the table unchanged.
  template <class Fill>
  Rec* Append(Fill&& fill) noexcept {
    if (m_nCount == UINT32_MAX || AllocationRefused()) return nullptr;
    N* n = reinterpret_cast<N*>(m_tree.Insert(nullptr, sizeof(N), 3));
    if (!n) return nullptr;
    if (!fill(n->rec) || !m_index.Add(n)) {
      Traits::FreeStrings(n->rec);
      m_tree.Delete(AsLink(n));
      return nullptr;
    }
    ++m_nCount;
    return &n->rec;
  }

  // Removes a record of this table; returns the next one, else the previous, else null.
  Rec* Remove(Rec* r) noexcept {
    Rec* pResult = r->pNext ? r->pNext : r->pPrev;
    N* n = reinterpret_cast<N*>(r);
    m_index.Remove(n);  // before FreeStrings: the key may be one of the strings
    Traits::FreeStrings(*r);
    m_tree.Delete(AsLink(n));
    --m_nCount;
    return pResult;
  }

  // Deletes every record, first to last.
  void Clear() noexcept {
    m_index.Clear();
    while (Rec* r = First()) {
      Traits::FreeStrings(*r);
      m_tree.Delete(AsLink(r));
    }
    m_nCount = 0;
  }

private:
  Table() = default;
  ~Table() = default;

  static Rec* AsRec(pDICOMLINK p) noexcept { return reinterpret_cast<Rec*>(p); }
  template <class T>
  static pDICOMLINK AsLink(T* p) noexcept { return reinterpret_cast<pDICOMLINK>(p); }

  VDicomTreeEx m_tree;
  typename Traits::Index m_index;
  V_UINT32 m_nCount = 0;
};

// ------------------------------------------------------------------ a dictionary
//
// The process-wide holder of one table. It is a plain pointer, constant-initialised
// and trivially destructible: the table outlives static destructors and is released
// only by Reset (the library's shut-down calls it from the detach hook).

template <class Traits>
class Dictionary {
public:
  using Rec = typename Traits::Rec;
  using Key = typename Traits::Key;
  using T = Table<Traits>;

  constexpr Dictionary() = default;

  Rec* First() const noexcept { return m_p ? m_p->First() : nullptr; }
  Rec* Last() const noexcept { return m_p ? m_p->Last() : nullptr; }
  V_UINT32 Count() const noexcept { return m_p ? m_p->Count() : 0; }
  BOOL Exists(const Rec* r) const noexcept { return r && m_p && m_p->Contains(r) ? TRUE : FALSE; }
  Rec* FindIndex(V_UINT32 n) const noexcept { return m_p ? m_p->At(n) : nullptr; }
  Rec* Find(Key key) const noexcept { return m_p ? m_p->Find(key) : nullptr; }
  Rec* Walk(Key key) const noexcept { return m_p ? m_p->Walk(key) : nullptr; }

  static Rec* Next(Rec* r) noexcept { return r ? r->pNext : nullptr; }
  static Rec* Prev(Rec* r) noexcept { return r ? r->pPrev : nullptr; }

  template <class Fill>
  Rec* Insert(Fill&& fill) noexcept {
    if (!m_p && !(m_p = T::Create())) return nullptr;
    return m_p->Append(fill);
  }
  Rec* Delete(Rec* r) noexcept { return r && m_p ? m_p->Remove(r) : nullptr; }

  static BOOL SetName(Rec* r, const V_WCHAR* pszName) noexcept {
    if (!r || !pszName) return FALSE;
    V_WCHAR* pszCopy = Dup(pszName);  // copy first: pszName may be the current name
    if (!pszCopy) return FALSE;
    std::free(Traits::Name(*r));
    Traits::Name(*r) = pszCopy;
    return TRUE;
  }

  void Reset() noexcept {
    T::Destroy(m_p);
    m_p = nullptr;
  }

  // Builds a complete new table from rows and swaps it in; on any failure the new rows
  // are freed and the old table stays. fill(Rec&, const Row&) as for Append.
  template <class Row, class FillRow>
  BOOL Default(const Row* pRows, size_t nRows, FillRow&& fill) noexcept {
    T* pNew = T::Create();
    if (!pNew) return FALSE;
    bool bOk = pNew->Reserve(nRows);
    for (size_t i = 0; bOk && i < nRows; ++i)
      bOk = pNew->Append([&](Rec& r) { return fill(r, pRows[i]); }) != nullptr;
    if (!bOk) {
      T::Destroy(pNew);
      return FALSE;
    }
    T* pOld = m_p;
    m_p = pNew;
    T::Destroy(pOld);
    return TRUE;
  }

private:
  T* m_p = nullptr;
};

}  // namespace vkd::dict
