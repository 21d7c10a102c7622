// Accounted memory: two allocator families over one allocator, object and file
// records, counters and failure injection.
//
// Every block carries a 32-byte header (cookie, family, size) in front of the caller's
// bytes. The cookie is derived from the header's own address, so a pointer that did not
// come from here (or points into the middle of a block) is recognised without touching
// the C allocator. A release through the other family frees the block correctly and is
// counted as a mismatch; an unknown pointer is counted and left alone rather than handed
// to free().
//
// State lives in trivially destructible globals or in heap objects that are never
// destroyed: the DICOM library releases memory from its detach hook, which runs after
// the C++ static destructors at exit.

#include "KernelPrivate.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace {

struct alignas(16) BlockHeader {
  uint64_t nCookie;
  uint32_t nFamily;
  uint32_t nReserved;
  size_t nSize;
  uint64_t nPad;
};
static_assert(sizeof(BlockHeader) == 32, "the header keeps the caller's bytes 16-byte aligned");

constexpr uint64_t kCookieKey = 0x9E3779B97F4A7C15ull;
// Larger requests fail instead of wrapping the header arithmetic.
constexpr size_t kMaxBlock = (size_t(1) << 46);

uint64_t CookieOf(const BlockHeader* p) {
  uint64_t v = reinterpret_cast<uintptr_t>(p) ^ kCookieKey;
  v ^= v >> 29;
  v *= 0xBF58476D1CE4E5B9ull;
  v ^= v >> 32;
  return v | 1;  // never 0: a released header is set to 0
}

struct Counters {
  std::atomic<int64_t> nBlocks[3];
  std::atomic<int64_t> nBytes[3];
  std::atomic<int64_t> nObjects;
  std::atomic<int64_t> nFiles;
  std::atomic<int64_t> nMismatches;
  std::atomic<int64_t> nFailed;
};
constinit Counters g_counters{};
constinit std::atomic<uint32_t> g_failCountdown{0};

// ------------------------------------------------------------------ detailed records
enum RecordClass : int { kClassBlock = 0, kClassObject = 1, kClassFile = 2 };

struct RecordKey {
  int nClass;
  const void* p;
  bool operator==(const RecordKey& o) const { return nClass == o.nClass && p == o.p; }
};
struct RecordKeyHash {
  size_t operator()(const RecordKey& k) const noexcept {
    uint64_t v = reinterpret_cast<uintptr_t>(k.p) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(v ^ (v >> 31) ^ static_cast<uint64_t>(k.nClass));
  }
};
struct RecordValue {
  KRNACCOUNTRECORD rec;
  uint64_t nSequence;
};
using RecordMap = std::unordered_map<RecordKey, RecordValue, RecordKeyHash>;

static_assert(std::is_trivially_destructible_v<std::mutex>, "the lock must outlive static destructors");
constinit std::mutex g_recordLock;
constinit std::atomic<bool> g_recordsOn{false};
RecordMap* g_pRecords = nullptr;  // guarded by g_recordLock
uint64_t g_nSequence = 0;         // guarded by g_recordLock

void AddRecord(int nClass, V_INT32 nKind, const void* p, size_t nSize, V_INT32 nLine, const V_WCHAR* pszFile,
               V_INT32 nFamily) {
  if (!g_recordsOn.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_recordLock);
  if (!g_pRecords) return;
  try {
    RecordValue v{{nKind, p, nSize, nLine, pszFile, nFamily}, ++g_nSequence};
    (*g_pRecords)[RecordKey{nClass, p}] = v;
  } catch (const std::bad_alloc&) {
    // A record that cannot be kept is dropped; the counters stay exact.
  }
}

// Removes a record; returns its kind, 0 when there was none (or records are off).
V_INT32 RemoveRecord(int nClass, const void* p, KRNACCOUNTRECORD* pOld = nullptr) {
  if (!g_recordsOn.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(g_recordLock);
  if (!g_pRecords) return 0;
  auto it = g_pRecords->find(RecordKey{nClass, p});
  if (it == g_pRecords->end()) return 0;
  V_INT32 nKind = it->second.rec.nKind;
  if (pOld) *pOld = it->second.rec;
  g_pRecords->erase(it);
  return nKind;
}

void CountMismatch() { g_counters.nMismatches.fetch_add(1, std::memory_order_relaxed); }

// True when this allocation is the one V_KrnFailAllocation asked to fail.
bool InjectFailure() {
  uint32_t v = g_failCountdown.load(std::memory_order_relaxed);
  while (v != 0) {
    if (g_failCountdown.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return v == 1;
  }
  return false;
}

BlockHeader* HeaderOf(const void* pMem) {
  uintptr_t u = reinterpret_cast<uintptr_t>(pMem);
  if (u == 0 || (u & 15) != 0 || u < 4096 + sizeof(BlockHeader)) return nullptr;
  BlockHeader* h = reinterpret_cast<BlockHeader*>(u - sizeof(BlockHeader));
  if (h->nCookie != CookieOf(h)) return nullptr;
  if (h->nFamily != 1 && h->nFamily != 2) return nullptr;
  return h;
}

void* Alloc(uint32_t nFamily, size_t nSize, V_INT32 nLine, const V_WCHAR* pszFile) {
  if (nSize > kMaxBlock || InjectFailure()) {
    g_counters.nFailed.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  auto* h = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + nSize));
  if (!h) {
    g_counters.nFailed.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  h->nCookie = CookieOf(h);
  h->nFamily = nFamily;
  h->nSize = nSize;
  void* p = h + 1;
  g_counters.nBlocks[nFamily].fetch_add(1, std::memory_order_relaxed);
  g_counters.nBytes[nFamily].fetch_add(static_cast<int64_t>(nSize), std::memory_order_relaxed);
  AddRecord(kClassBlock, static_cast<V_INT32>(nFamily), p, nSize, nLine, pszFile, static_cast<V_INT32>(nFamily));
  return p;
}

// nFamily 0: release through the block's own family without a mismatch.
void Free(uint32_t nFamily, void* pMem) {
  if (!pMem) return;
  BlockHeader* h = HeaderOf(pMem);
  if (!h) {
    CountMismatch();
    return;
  }
  uint32_t nOwn = h->nFamily;
  if (nFamily != 0 && nFamily != nOwn) CountMismatch();
  RemoveRecord(kClassBlock, pMem);
  g_counters.nBlocks[nOwn].fetch_sub(1, std::memory_order_relaxed);
  g_counters.nBytes[nOwn].fetch_sub(static_cast<int64_t>(h->nSize), std::memory_order_relaxed);
  h->nCookie = 0;
  std::free(h);
}

void* Realloc(uint32_t nFamily, void* pMem, size_t nSize, V_INT32 nLine, const V_WCHAR* pszFile) {
  if (!pMem) return Alloc(nFamily, nSize, nLine, pszFile);
  BlockHeader* h = HeaderOf(pMem);
  if (!h) {
    CountMismatch();
    return nullptr;
  }
  if (nSize == 0) {
    Free(nFamily, pMem);
    return nullptr;
  }
  uint32_t nOwn = h->nFamily;
  if (nFamily != nOwn) CountMismatch();
  if (nSize > kMaxBlock || InjectFailure()) {
    g_counters.nFailed.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  size_t nOld = h->nSize;
  // The record goes before realloc: once the old address is free another thread may
  // be given it and record it.
  KRNACCOUNTRECORD old{};
  bool bHadRecord = RemoveRecord(kClassBlock, pMem, &old) != 0;
  h->nCookie = 0;  // the old address stops being a block whether or not realloc moves it
  auto* hNew = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + nSize));
  if (!hNew) {
    h->nCookie = CookieOf(h);
    if (bHadRecord) AddRecord(kClassBlock, old.nKind, pMem, old.nSize, old.nLine, old.pszFile, old.nFamily);
    g_counters.nFailed.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  hNew->nCookie = CookieOf(hNew);
  hNew->nSize = nSize;
  void* p = hNew + 1;
  if (nSize > nOld) std::memset(static_cast<char*>(p) + nOld, 0, nSize - nOld);
  g_counters.nBytes[nOwn].fetch_add(static_cast<int64_t>(nSize) - static_cast<int64_t>(nOld),
                                    std::memory_order_relaxed);
  AddRecord(kClassBlock, static_cast<V_INT32>(nOwn), p, nSize, nLine, pszFile, static_cast<V_INT32>(nOwn));
  return p;
}

const void* FileKey(int fd) { return reinterpret_cast<const void*>(static_cast<intptr_t>(fd)); }

}  // namespace

// ------------------------------------------------------------------ internal services
namespace krn {

void FreeOwnFamily(void* pMem, int, const V_WCHAR*) { Free(0, pMem); }

size_t BlockSize(const void* pMem) {
  const BlockHeader* h = HeaderOf(pMem);
  return h ? h->nSize : 0;
}

// Called by the accounted file wrapper (File.cpp).
void AccountFileOpened(int fd, V_INT32 nLine, const V_WCHAR* pszFile) {
  g_counters.nFiles.fetch_add(1, std::memory_order_relaxed);
  AddRecord(kClassFile, KRN_KIND_FILE, FileKey(fd), 0, nLine, pszFile, 0);
}
void AccountFileClosed(int fd, bool bKnown) {
  if (!bKnown) {
    CountMismatch();
    return;
  }
  g_counters.nFiles.fetch_sub(1, std::memory_order_relaxed);
  RemoveRecord(kClassFile, FileKey(fd));
}

}  // namespace krn

// ------------------------------------------------------------------ exported
extern "C" {

VKKRN_API void* V_KrnAllocMemory1(size_t nSize, V_UINT32, V_INT32 nLine, const V_WCHAR* pszFile) {
  return Alloc(1, nSize, nLine, pszFile);
}
VKKRN_API void* V_KrnReallocMemory1(void* pMem, size_t nSize, V_INT32 nLine, const V_WCHAR* pszFile) {
  return Realloc(1, pMem, nSize, nLine, pszFile);
}
VKKRN_API void V_KrnFreeMemory1(void* pMem, V_INT32, const V_WCHAR*) { Free(1, pMem); }

VKKRN_API void* V_KrnAllocMemory2(size_t nSize, V_UINT32, V_INT32 nLine, const V_WCHAR* pszFile) {
  return Alloc(2, nSize, nLine, pszFile);
}
VKKRN_API void* V_KrnReallocMemory2(void* pMem, size_t nSize, V_INT32 nLine, const V_WCHAR* pszFile) {
  return Realloc(2, pMem, nSize, nLine, pszFile);
}
VKKRN_API void V_KrnFreeMemory2(void* pMem, V_UINT32, V_INT32, const V_WCHAR*) { Free(2, pMem); }

VKKRN_API void V_KrnRegisterObject(V_INT32 nKind, const void* pObject, V_INT32 nLine, const V_WCHAR* pszFile) {
  if (!pObject) return;
  if (nKind != KRN_KIND_OBJECT && nKind != KRN_KIND_ARRAY) {
    CountMismatch();
    return;
  }
  g_counters.nObjects.fetch_add(1, std::memory_order_relaxed);
  AddRecord(kClassObject, nKind, pObject, 0, nLine, pszFile, 0);
}

VKKRN_API void V_KrnUnregisterObject(V_INT32 nKind, const void* pObject, V_INT32, const V_WCHAR*) {
  if (!pObject) return;
  if (nKind != KRN_KIND_OBJECT && nKind != KRN_KIND_ARRAY) {
    CountMismatch();
    return;
  }
  g_counters.nObjects.fetch_sub(1, std::memory_order_relaxed);
  V_INT32 nRecorded = RemoveRecord(kClassObject, pObject);
  // An object registered as a single object and released as an array (or the reverse)
  // is exactly the new/delete[] mix-up the kinds exist to catch.
  if (nRecorded != 0 && nRecorded != nKind) CountMismatch();
}

VKKRN_API BOOL V_KrnAccountingEnable(BOOL bEnable) {
  std::lock_guard<std::mutex> lock(g_recordLock);
  BOOL bWas = g_pRecords != nullptr ? TRUE : FALSE;
  if (bEnable && !g_pRecords) {
    g_pRecords = new (std::nothrow) RecordMap();
    if (!g_pRecords) return bWas;
    g_recordsOn.store(true, std::memory_order_release);
  } else if (!bEnable && g_pRecords) {
    g_recordsOn.store(false, std::memory_order_release);
    delete g_pRecords;
    g_pRecords = nullptr;
  }
  return bWas;
}

VKKRN_API V_UINT32 V_KrnAccountingForEach(pKRNACCOUNTCALLBACK pfn, void* pUserData) {
  if (!pfn) return 0;
  std::vector<RecordValue> snapshot;
  try {
    std::lock_guard<std::mutex> lock(g_recordLock);
    if (!g_pRecords) return 0;
    snapshot.reserve(g_pRecords->size());
    for (const auto& kv : *g_pRecords) snapshot.push_back(kv.second);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // Oldest first, and outside the lock: the callback may allocate.
  std::sort(snapshot.begin(), snapshot.end(),
            [](const RecordValue& a, const RecordValue& b) { return a.nSequence < b.nSequence; });
  V_UINT32 n = 0;
  for (const RecordValue& v : snapshot) {
    ++n;
    if (!pfn(&v.rec, pUserData)) break;
  }
  return n;
}

VKKRN_API BOOL V_KrnAccountingLive(pKRNACCOUNTSTATS pStats) {
  if (!pStats || pStats->uStructSize != sizeof(KRNACCOUNTSTATS)) return FALSE;
  for (int i = 0; i < 3; ++i) {
    pStats->nLiveBlocks[i] = g_counters.nBlocks[i].load(std::memory_order_relaxed);
    pStats->nLiveBytes[i] = g_counters.nBytes[i].load(std::memory_order_relaxed);
  }
  pStats->nLiveObjects = g_counters.nObjects.load(std::memory_order_relaxed);
  pStats->nLiveFiles = g_counters.nFiles.load(std::memory_order_relaxed);
  pStats->nMismatches = g_counters.nMismatches.load(std::memory_order_relaxed);
  pStats->nFailedAllocations = g_counters.nFailed.load(std::memory_order_relaxed);
  return TRUE;
}

VKKRN_API void V_KrnFailAllocation(V_UINT32 n) { g_failCountdown.store(n, std::memory_order_relaxed); }

}  // extern "C"
