// The library frame: start-up and shut-down, the memory mode with its accounted
// allocator entry points, and the process-wide spin lock.
#define VK_SOURCE VK_SOURCE_NAME(Utils)
#include "Utils.hpp"
#include "DictIOD.hpp"

#include <VKDicom/VDicomContextGroup.hpp>
#include <VKDicom/VDicomIOD.hpp>
#include <VKDicom/VDicomTag.hpp>
#include <VKDicom/VDicomUID.hpp>
#include <VKDicom/VDicomVR.hpp>

#include <sched.h>

#include <atomic>

namespace {

// Mode 2's release takes a flag word the library has no use for; the entry points of
// both modes then share one shape.
void FreeMemory2(void* pMem, V_INT32 nLine, const V_WCHAR* pszFile) {
  V_KrnFreeMemory2(pMem, 0, nLine, pszFile);
}

struct AllocatorEntries {
  V_UINT16 nMode;
  void* (*pfnAlloc)(size_t, V_UINT32, V_INT32, const V_WCHAR*);
  void* (*pfnRealloc)(void*, size_t, V_INT32, const V_WCHAR*);
  void (*pfnFree)(void*, V_INT32, const V_WCHAR*);
};

const AllocatorEntries kMode1 = {1, V_KrnAllocMemory1, V_KrnReallocMemory1, V_KrnFreeMemory1};
const AllocatorEntries kMode2 = {2, V_KrnAllocMemory2, V_KrnReallocMemory2, FreeMemory2};

// Constant-initialised: usable before and after every constructor and destructor.
constinit std::atomic<const AllocatorEntries*> g_pEntries{&kMode1};

constinit std::atomic<V_INT32> g_nSpinWord{0};

}  // namespace

namespace vkd {

void* MemAlloc(size_t nSize, int nLine, const V_WCHAR* pszFile) {
  return g_pEntries.load(std::memory_order_acquire)->pfnAlloc(nSize, 1, nLine, pszFile);
}

void* MemRealloc(void* pMem, size_t nSize, int nLine, const V_WCHAR* pszFile) {
  const AllocatorEntries* p = g_pEntries.load(std::memory_order_acquire);
  if (!pMem) return p->pfnAlloc(nSize, 1, nLine, pszFile);
  return p->pfnRealloc(pMem, nSize, nLine, pszFile);
}

void MemFree(void* pMem, int nLine, const V_WCHAR* pszFile) {
  if (!pMem) return;
  g_pEntries.load(std::memory_order_acquire)->pfnFree(pMem, nLine, pszFile);
}

V_UINT16 MemoryMode() { return g_pEntries.load(std::memory_order_acquire)->nMode; }

void SpinLockEnter() {
  while (g_nSpinWord.fetch_add(1, std::memory_order_acquire) + 1 != 1) {
    g_nSpinWord.fetch_sub(1, std::memory_order_relaxed);
    sched_yield();
  }
}

void SpinLockLeave() { g_nSpinWord.fetch_sub(1, std::memory_order_release); }

}  // namespace vkd

VKDICOM_API V_UINT16 V_DicomSetMemoryAllocation(V_UINT16 nMode) {
  const AllocatorEntries* pNew = nMode == 1 ? &kMode1 : nMode == 2 ? &kMode2 : nullptr;
  if (!pNew) return 0;
  return g_pEntries.exchange(pNew, std::memory_order_acq_rel)->nMode;
}

// Either call may come at any time and any number of times: Default replaces a table,
// Reset empties it, and neither minds the state it finds.
VKDICOM_API void V_DicomEngineStartup(V_UINT32 /*nReserved*/) {
  try {
    V_DicomSetMemoryAllocation(1);
    VDicomVR::Default();
    VDicomUID::Default();
    VDicomTag::Default();
    vkd::dict::ScheduleDefaultIOD();  // built on first use
    VDicomContextGroup::Default(nullptr);  // refreshes loaded groups: none at attach
  } catch (const std::bad_alloc&) {
    // Default reports memory failure itself and keeps the old rows; nothing to add.
  }
}

VKDICOM_API void V_DicomEngineShutdown(void) {
  VDicomVR::Reset();
  VDicomUID::Reset();
  VDicomTag::Reset();
  VDicomIOD::Reset();
  VDicomContextGroup::Reset();
  // SetInitialized(FALSE) of the IOD table, then of the context groups; both do nothing.
  VDicomContextGroup::SetInitialized(FALSE);
}
