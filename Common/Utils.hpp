// Internal services of the library frame: accounted memory, text conversion, the
// process-wide spin lock, code pages, error texts and socket-error translation.
#pragma once

#include <VKDicom/VKDicom.h>
#include <VKDicom/VKKernel.h>
#include <VKDicom/VKKernel.hpp>

#include <cstddef>
#include <new>
#include <string>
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

#define VK_WDUP(s) ::vkd::WDup((s), __LINE__, VK_SOURCE)

namespace vkd {

// ---------------------------------------------------------------- UTF-16 helpers
// Null is treated as the empty string by WLen and the comparisons.

size_t WLen(const V_WCHAR* psz);
// <0, 0, >0 by code unit; null sorts before everything else.
int WCmp(const V_WCHAR* a, const V_WCHAR* b);
int WNCmp(const V_WCHAR* a, const V_WCHAR* b, size_t n);
// Copies src with its terminator; dst must have room. Returns dst.
V_WCHAR* WCpy(V_WCHAR* dst, const V_WCHAR* src);
// Copies at most nCapacity - 1 units and always terminates (nCapacity > 0). Returns the
// number of units copied; less than WLen(src) means the text was cut.
size_t WCpyN(V_WCHAR* dst, size_t nCapacity, const V_WCHAR* src);
// Accounted copy of psz (release with VK_FREE); null for null input or no memory.
V_WCHAR* WDup(const V_WCHAR* psz, int nLine, const V_WCHAR* pszFile);
// Wide text equal to a 7-bit ASCII string (a byte above 0x7F never matches), for keywords.
bool WEqualsAscii(const V_WCHAR* pszWide, const char* pszAscii);

// The Unicode White_Space set: U+0009-000D, 0020, 0085, 00A0, 1680, 2000-200A, 2028,
// 2029, 202F, 205F, 3000. Never the locale's idea of space.
bool IsWhiteSpace(char32_t c);
// In place; null and empty are returned as they are. Both return psz.
V_WCHAR* TrimRightW(V_WCHAR* psz);
V_WCHAR* TrimLeftW(V_WCHAR* psz);

// ---------------------------------------------------------------- UTF-16 <-> UTF-8
// Locale-independent. An ill-formed sequence (lone surrogate; bad, overlong or
// truncated UTF-8, each maximal subpart) becomes U+FFFD. The return value is true when
// the input was well formed.

// Worst cases: 3 bytes per UTF-16 unit, 1 unit per byte. Callers add the terminator.
constexpr size_t kMaxUtf8PerUnit = 3;
// Writes the UTF-8 form of n units into dst (room for kMaxUtf8PerUnit * n bytes), no
// terminator; *pnOut receives the byte count.
bool Utf16ToUtf8(const V_WCHAR* p, size_t n, char* dst, size_t* pnOut);
// Writes the UTF-16 form of n bytes into dst (room for n units), no terminator.
bool Utf8ToUtf16(const char* p, size_t n, V_WCHAR* dst, size_t* pnOut);
// std::string forms (replace out). They throw std::bad_alloc like any std::string use.
bool Utf16ToUtf8(const V_WCHAR* p, size_t n, std::string& out);
bool Utf8ToUtf16(const char* p, size_t n, std::u16string& out);

// Holders for the duration of one call: an accounted array (kind 5, .\Common\Utils.cpp)
// with the converted, zero-terminated text. Null in gives Get() null.
class U2A_Class {
public:
  explicit U2A_Class(const V_WCHAR* psz);
  U2A_Class(const V_WCHAR* p, size_t nUnits);  // p need not be terminated
  ~U2A_Class();
  U2A_Class(const U2A_Class&) = delete;
  U2A_Class& operator=(const U2A_Class&) = delete;

  const char* Get() const { return m_psz; }
  operator const char*() const { return m_psz; }
  size_t Length() const { return m_nLength; }  // bytes, without the terminator
  // An ill-formed sequence was replaced by U+FFFD: paths must refuse such text.
  bool HadInvalid() const { return m_bInvalid; }
  // The input was not null but the array could not be allocated.
  bool NoMemory() const { return m_bNoMemory; }

private:
  void Convert(const V_WCHAR* p, size_t nUnits);
  char* m_psz = nullptr;
  size_t m_nLength = 0;
  bool m_bInvalid = false;
  bool m_bNoMemory = false;
};

class A2U_Class {
public:
  explicit A2U_Class(const char* psz);
  A2U_Class(const char* p, size_t nBytes);  // p need not be terminated
  ~A2U_Class();
  A2U_Class(const A2U_Class&) = delete;
  A2U_Class& operator=(const A2U_Class&) = delete;

  const V_WCHAR* Get() const { return m_psz; }
  operator const V_WCHAR*() const { return m_psz; }
  size_t Length() const { return m_nLength; }  // UTF-16 units, without the terminator
  bool HadInvalid() const { return m_bInvalid; }
  bool NoMemory() const { return m_bNoMemory; }

private:
  void Convert(const char* p, size_t nBytes);
  V_WCHAR* m_psz = nullptr;
  size_t m_nLength = 0;
  bool m_bInvalid = false;
  bool m_bNoMemory = false;
};

// ---------------------------------------------------------------- spin lock
// The process-wide lock of the sibling-library loaders: atomic increment; a result
// other than 1 is undone, the thread yields and tries again. Not recursive.
void SpinLockEnter();
void SpinLockLeave();
class SpinLockGuard {
public:
  SpinLockGuard() { SpinLockEnter(); }
  ~SpinLockGuard() { SpinLockLeave(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;
};

// ---------------------------------------------------------------- code pages
// glibc iconv with one descriptor cache per thread. Names are iconv names; SHIFT_JIS
// and its aliases are taken as CP932, and UTF-16 as UTF-16LE (no byte-order mark).
// Not for the detach hook: at exit the main thread's cache is destroyed before it runs.

enum class CodePageStatus {
  Ok,
  Unsupported,  // iconv knows no conversion between the two names
  Invalid,      // EILSEQ: an invalid input sequence, or a character the target lacks
  Incomplete,   // EINVAL: the input ends inside a multi-byte sequence
  NoMemory,
};
struct CodePageResult {
  CodePageStatus status = CodePageStatus::Ok;
  size_t nErrorOffset = 0;  // input byte where Invalid or Incomplete was found
  bool ok() const { return status == CodePageStatus::Ok; }
};

// The code page of bytes above 0x7F when a data set names no character set (a build
// setting, VK_FALLBACK_CODEPAGE; WINDOWS-1252 by default).
const char* FallbackCodePage();
// The iconv name the converter uses for pszName (CP932 for SHIFT_JIS, UTF-16LE for UTF-16).
const char* CanonicalCodePage(const char* pszName);
// Converts nIn bytes from one code page to another; out is replaced (empty on failure).
// Strict: nothing is skipped or transliterated.
CodePageResult ConvertCodePage(const char* pszFrom, const char* pszTo, const void* pIn, size_t nIn,
                               std::string& out);
// Between a code page and UTF-16 in host order. Utf16ToCodePage takes nUnits code
// units and reports nErrorOffset in units.
CodePageResult CodePageToUtf16(const char* pszFrom, const void* pIn, size_t nIn, std::u16string& out);
CodePageResult Utf16ToCodePage(const char* pszTo, const V_WCHAR* pIn, size_t nUnits, std::string& out);
// Drops the calling thread's cached descriptors (they are also closed at thread exit).
void ReleaseCodePageCache();

// ---------------------------------------------------------------- errors
// The error table's name and text of a code; null for a code not in the table.
const char* ErrorName(V_UINT16 nCode);
const char* ErrorText(V_UINT16 nCode);
// A failed socket call's errno, or a negative getaddrinfo EAI_* code, as the table's
// DICOM_ERROR_NET_* code; DICOM_ERROR_NET_UNKNOWN (29) when nothing matches.
V_UINT16 TranslateSocketError(int nError);

// ---------------------------------------------------------------- module
// Absolute, resolved path of the file this library was loaded from (the executable
// when the objects are linked into a program); empty string when it is unknown.
const char* ModulePath();
// Whether the attach hook has run and the detach hook has not.
bool IsAttached();

// ---------------------------------------------------------------- sibling libraries
// Loaded by absolute path from the folder of ModulePath(), never by bare name.
enum class SiblingModule { ImageProcessing = 0, JpegCodec, Jpeg2000, Annotation };
constexpr int kSiblingModuleCount = 4;
const char* SiblingFileName(SiblingModule m);       // "libVKIMGCOR15U.so", …
const char* SiblingComponentName(SiblingModule m);  // for messages only

// One loader for one module, with that module's entry points registered (for uses
// local to a call, like the JPEG 2000 filter). Every method holds the spin lock around
// the kernel loader. A missing library makes Load return false; callers map that to
// their own code.
class SiblingLoader {
public:
  explicit SiblingLoader(SiblingModule m) : m_module(m) {}
  ~SiblingLoader();  // unloads
  SiblingLoader(const SiblingLoader&) = delete;
  SiblingLoader& operator=(const SiblingLoader&) = delete;

  bool Load();                               // from the folder of ModulePath()
  bool LoadFrom(const char* pszModulePath);  // from the folder of another module file
  void Unload();
  bool IsLoaded() const;
  // Address of a registered entry point; null when not loaded, not registered or missing.
  void* Function(const char* pszName) const;
  bool HasFunction(const char* pszName) const { return Function(pszName) != nullptr; }
  std::string LastError() const;  // the kernel loader's last dlerror text
  SiblingModule Module() const { return m_module; }

private:
  SiblingModule m_module;
  V_DllLoader m_loader;
  bool m_bRegistered = false;
};

// The process-wide holders of the image-processing library and the JPEG codec. Each
// data set takes one use at construction and gives it back at destruction; the first
// use loads both (a missing library is no error), the last release unloads them.
void AcquireSharedSiblings();
void ReleaseSharedSiblings();
// "Is function X available" for the two shared libraries; false for other modules.
void* SharedSiblingFunction(SiblingModule m, const char* pszName);
inline bool IsSharedFunctionAvailable(SiblingModule m, const char* pszName) {
  return SharedSiblingFunction(m, pszName) != nullptr;
}
bool IsSharedSiblingLoaded(SiblingModule m);
// The holder's last loader error (dlerror text), for diagnostics; empty when none.
std::string SharedSiblingLastError(SiblingModule m);
// Number of data sets currently holding the shared libraries.
V_UINT32 SharedSiblingUses();
// Detach: unloads the shared libraries whatever uses are left.
void ShutdownSharedSiblings();

}  // namespace vkd
