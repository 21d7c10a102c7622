// The sibling libraries: which file each module is, which entry points it offers,
// the process-wide holders shared by all data sets, and loaders local to one use.
// Every call into the kernel loader runs under the spin lock.
#define VK_SOURCE VK_SOURCE_NAME(DS)
#include "Utils.hpp"

#include <cstring>
#include <new>

namespace vkd {

namespace {

constexpr const char* kImageProcessingFunctions[] = {
    "V_ApplyModalityLUT", "V_ApplyLinearModalityLUT", "V_ApplyVOILUT",
    "V_ApplyLinearVOILUT", "V_GetMinMaxVal",           "V_GetLinearVOILUT",
    "V_CountLUTColors",   "V_CountLUTColorsExt",      "V_ShiftBitmapData",
};
constexpr const char* kJpegCodecFunctions[] = {"fltLoadBuffer", "fltSaveBuffer"};
constexpr const char* kJpeg2000Functions[] = {"fltInfo", "fltLoad", "fltSave"};
constexpr const char* kAnnotationFunctions[] = {
    "V_AnnLoadMemory", "V_AnnSaveMemory", "V_AnnDeletePageMemory", "V_AnnGetPoints",
    "V_AnnGetPointCount", "V_AnnGetFillMode", "V_AnnGetTextLen", "V_AnnGetText",
    "V_AnnGetRect", "V_AnnGetType", "V_AnnCreate", "V_AnnSetPoints",
    "V_AnnDefine", "V_AnnSetRect", "V_AnnSetFillMode", "V_AnnSetText",
};

struct ModuleInfo {
  const char* pszFile;
  const char* pszComponent;  // for messages only
  const char* const* ppszFunctions;
  size_t nFunctions;
};

template <size_t N>
constexpr ModuleInfo Module(const char* pszFile, const char* pszComponent, const char* const (&names)[N]) {
  return {pszFile, pszComponent, names, N};
}

// The one table of module names and files, indexed by SiblingModule.
constexpr ModuleInfo kModules[kSiblingModuleCount] = {
    Module("libVKIMGCOR15U.so", "Velmkit.ImageProcessing.Core.ImageProcessingCoreFunctions",
           kImageProcessingFunctions),
    Module("libVFCMP15U.so", "Velmkit.Codecs.Cmp.CmpCodec", kJpegCodecFunctions),
    Module("libVFJ2K15U.so", "libVFJ2K15U.so", kJpeg2000Functions),
    Module("libVKANN15U.so", "libVKANN15U.so", kAnnotationFunctions),
};

const ModuleInfo& Info(SiblingModule m) { return kModules[static_cast<int>(m)]; }

// Callers hold the spin lock.
bool LoadLocked(V_DllLoader& loader, bool& bRegistered, SiblingModule m, const char* pszModulePath) {
  if (loader.IsLoaded()) return true;
  if (!pszModulePath || !*pszModulePath) return false;
  const ModuleInfo& info = Info(m);
  // The JPEG 2000 filter is loaded for each frame: keeping it mapped spares remapping
  // its codec library every time.
  const V_UINT32 nFlags = m == SiblingModule::Jpeg2000 ? V_DLL_LOAD_NODELETE : 0u;
  if (!loader.LoadWithPath(pszModulePath, info.pszFile, info.pszComponent, nFlags)) return false;
  if (!bRegistered) {
    for (size_t i = 0; i < info.nFunctions; ++i) loader.AddFunction(info.ppszFunctions[i]);
    bRegistered = true;
  }
  return true;
}

bool IsRegistered(SiblingModule m, const char* pszName) {
  if (!pszName) return false;
  const ModuleInfo& info = Info(m);
  for (size_t i = 0; i < info.nFunctions; ++i)
    if (std::strcmp(info.ppszFunctions[i], pszName) == 0) return true;
  return false;
}

// ---------------------------------------------------------------- shared holders
// Plain storage, constant-initialised: the holders are built by the first data set and
// destroyed by the last, never by a static destructor at exit.

struct SharedHolder {
  alignas(V_DllLoader) unsigned char storage[sizeof(V_DllLoader)];
  V_DllLoader* pLoader;
  bool bRegistered;
};

constexpr SiblingModule kShared[] = {SiblingModule::ImageProcessing, SiblingModule::JpegCodec};
constinit SharedHolder g_holders[2] = {};
constinit V_UINT32 g_nSharedUses = 0;  // guarded by the spin lock

SharedHolder* SharedFor(SiblingModule m) {
  for (size_t i = 0; i < 2; ++i)
    if (kShared[i] == m) return &g_holders[i];
  return nullptr;
}

void DestroyHoldersLocked() {
  for (SharedHolder& h : g_holders) {
    if (!h.pLoader) continue;
    h.pLoader->Unload();
    h.pLoader->~V_DllLoader();
    h.pLoader = nullptr;
    h.bRegistered = false;
  }
}

}  // namespace

const char* SiblingFileName(SiblingModule m) { return Info(m).pszFile; }

const char* SiblingComponentName(SiblingModule m) { return Info(m).pszComponent; }

// ---------------------------------------------------------------- SiblingLoader

SiblingLoader::~SiblingLoader() { Unload(); }

bool SiblingLoader::Load() { return LoadFrom(ModulePath()); }

bool SiblingLoader::LoadFrom(const char* pszModulePath) {
  SpinLockGuard lock;
  return LoadLocked(m_loader, m_bRegistered, m_module, pszModulePath);
}

void SiblingLoader::Unload() {
  SpinLockGuard lock;
  if (m_loader.IsLoaded()) m_loader.Unload();
}

bool SiblingLoader::IsLoaded() const {
  SpinLockGuard lock;
  return m_loader.IsLoaded();
}

void* SiblingLoader::Function(const char* pszName) const {
  if (!IsRegistered(m_module, pszName)) return nullptr;
  SpinLockGuard lock;
  return m_loader.IsLoaded() ? m_loader.Function(pszName) : nullptr;
}

std::string SiblingLoader::LastError() const {
  std::string s;
  SpinLockGuard lock;
  const char* psz = m_loader.LastError();
  if (psz) s = psz;
  return s;
}

// ---------------------------------------------------------------- shared holders

void AcquireSharedSiblings() {
  SpinLockGuard lock;
  if (g_nSharedUses > 0) {
    ++g_nSharedUses;
    return;
  }
  // A failed construction leaves nothing behind: the count stays 0.
  try {
    for (SharedHolder& h : g_holders)
      if (!h.pLoader) h.pLoader = new (h.storage) V_DllLoader();
  } catch (...) {
    DestroyHoldersLocked();
    throw;
  }
  // A missing library is no error here: its functions are simply not available.
  for (size_t i = 0; i < 2; ++i)
    LoadLocked(*g_holders[i].pLoader, g_holders[i].bRegistered, kShared[i], ModulePath());
  g_nSharedUses = 1;
}

void ReleaseSharedSiblings() {
  SpinLockGuard lock;
  if (g_nSharedUses == 0) return;
  if (--g_nSharedUses == 0) DestroyHoldersLocked();
}

void* SharedSiblingFunction(SiblingModule m, const char* pszName) {
  SharedHolder* h = SharedFor(m);
  if (!h || !IsRegistered(m, pszName)) return nullptr;
  SpinLockGuard lock;
  return h->pLoader && h->pLoader->IsLoaded() ? h->pLoader->Function(pszName) : nullptr;
}

bool IsSharedSiblingLoaded(SiblingModule m) {
  SharedHolder* h = SharedFor(m);
  if (!h) return false;
  SpinLockGuard lock;
  return h->pLoader && h->pLoader->IsLoaded();
}

std::string SharedSiblingLastError(SiblingModule m) {
  std::string s;
  SharedHolder* h = SharedFor(m);
  if (!h) return s;
  SpinLockGuard lock;
  if (h->pLoader) {
    const char* psz = h->pLoader->LastError();
    if (psz) s = psz;
  }
  return s;
}

V_UINT32 SharedSiblingUses() {
  SpinLockGuard lock;
  return g_nSharedUses;
}

void ShutdownSharedSiblings() {
  SpinLockGuard lock;
  DestroyHoldersLocked();
  g_nSharedUses = 0;
}

}  // namespace vkd
