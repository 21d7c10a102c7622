// Internal services of the library frame: accounted memory, text conversion, the
// process-wide spin lock, code pages, error texts and socket-error translation.
#pragma once

#include <VKDicom/VKDicom.h>
#include <VKDicom/VKKernel.h>

#include <cstddef>
#include <new>
#include <utility>

// Fixed accounting source name of a file of Common/, e.g. VK_SOURCE_NAME(Tree) is
// u".\\Common\\Tree.cpp". Each source file defines VK_SOURCE before using the macros.
#define VK_SOURCE_NAME(stem) u".\\Common\\" #stem ".cpp"

namespace vkd {

// Accounted allocation through the current memory mode (1 or 2).
void* MemAlloc(size_t nSize, int nLine, const V_WCHAR* pszFile);
void* MemRealloc(void* pMem, size_t nSize, int nLine, const V_WCHAR* pszFile);
void MemFree(void* pMem, int nLine, const V_WCHAR* pszFile);
V_UINT16 MemoryMode();

// Objects (kind 4) and arrays (kind 5) made with new, registered with the kernel.
template <class T, class... Args>
T* AccountedNew(int nLine, const V_WCHAR* pszFile, Args&&... args) {
  T* p = new (std::nothrow) T(std::forward<Args>(args)...);
  if (p) V_KrnRegisterObject(KRN_KIND_OBJECT, p, nLine, pszFile);
  return p;
}
template <class T>
void AccountedDelete(T* p, int nLine, const V_WCHAR* pszFile) {
  if (!p) return;
  V_KrnUnregisterObject(KRN_KIND_OBJECT, p, nLine, pszFile);
  delete p;
}
template <class T>
T* AccountedNewArray(size_t n, int nLine, const V_WCHAR* pszFile) {
  T* p = new (std::nothrow) T[n]();
  if (p) V_KrnRegisterObject(KRN_KIND_ARRAY, p, nLine, pszFile);
  return p;
}
template <class T>
void AccountedDeleteArray(T* p, int nLine, const V_WCHAR* pszFile) {
  if (!p) return;
  V_KrnUnregisterObject(KRN_KIND_ARRAY, p, nLine, pszFile);
  delete[] p;
}

}  // namespace vkd

#define VK_ALLOC(n) ::vkd::MemAlloc((n), __LINE__, VK_SOURCE)
#define VK_REALLOC(p, n) ::vkd::MemRealloc((p), (n), __LINE__, VK_SOURCE)
#define VK_FREE(p) ::vkd::MemFree((p), __LINE__, VK_SOURCE)
#define VK_NEW(T, ...) ::vkd::AccountedNew<T>(__LINE__, VK_SOURCE __VA_OPT__(, ) __VA_ARGS__)
#define VK_DELETE(p) ::vkd::AccountedDelete((p), __LINE__, VK_SOURCE)
#define VK_NEW_ARRAY(T, n) ::vkd::AccountedNewArray<T>((n), __LINE__, VK_SOURCE)
#define VK_DELETE_ARRAY(p) ::vkd::AccountedDeleteArray((p), __LINE__, VK_SOURCE)

// UTF16_HELPERS: length, compare, copy, duplicate, trims (filled in by the frame).
// TEXT_CONVERSION: U2A_Class, A2U_Class.
// SPIN_LOCK, CODE_PAGES, ERRORS, MODULE_PATH.
