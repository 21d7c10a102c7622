// The sibling-library loader: one library, by absolute path, with named entry points.

#include <VKDicom/VKKernel.hpp>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Loads one shared library from the folder that holds a given module, and hands out its entry
// points by name. Names are registered through AddFunction, before or after LoadWithPath; loading
// looks up an address for each, and Function returns what was found. Unload drops the handle, the
// path and the addresses but keeps the names, so the next load resolves them again. A failed step
// leaves its text for LastError, with the component name in front when there is one. If the Impl
// itself could not be allocated, the methods report failure instead of touching it.
struct V_DllLoader::Impl {
  void* hModule = nullptr;
  std::string path;
  std::string component;
  std::vector<std::pair<std::string, void*>> functions;
  std::string lastError;

  // Clears lastError before appending, so pszWhat must not point into it. Running out of memory
  // leaves the text empty rather than half written.
  void SetError(const char* pszWhat) {
    try {
      lastError.clear();
      if (!component.empty()) {
        lastError = component;
        lastError += ": ";
      }
      lastError += pszWhat ? pszWhat : "unknown loader error";
    } catch (const std::bad_alloc&) {
      lastError.clear();
    }
  }
  // Needs a loaded hModule. The first dlerror() discards an older message, so the one read after
  // dlsym belongs to this lookup. A symbol whose address is null counts as missing.
  void Resolve(std::pair<std::string, void*>& f) {
    dlerror();
    f.second = dlsym(hModule, f.first.c_str());
    if (!f.second) {
      const char* pszErr = dlerror();
      SetError(pszErr ? pszErr : (f.first + ": symbol is null").c_str());
    }
  }
};

namespace {

// A plain file name: no folder part, no "." or "..", nothing empty.
bool IsPlainFileName(const char* psz) {
  if (!psz || !*psz) return false;
  if (std::strchr(psz, '/')) return false;
  return std::strcmp(psz, ".") != 0 && std::strcmp(psz, "..") != 0;
}

}  // namespace

V_DllLoader::V_DllLoader() : m_pImpl(new (std::nothrow) Impl()) {}

V_DllLoader::~V_DllLoader() {
  Unload();
  delete m_pImpl;
}

BOOL V_DllLoader::LoadWithPath(const char* pszModulePath, const char* pszFile, const char* pszComponent,
                               V_UINT32 nFlags) {
  if (!m_pImpl) return FALSE;
  try {
    // Runs before the arguments are checked, so a refused call also leaves nothing loaded. A
    // dlclose error still carries the previous component name.
    Unload();
    m_pImpl->component = pszComponent ? pszComponent : "";
    if (!pszModulePath || !*pszModulePath) {
      m_pImpl->SetError("no module path to load beside");
      return FALSE;
    }
    // Only a file beside the module: a folder part in the name could reach anywhere.
    if (!IsPlainFileName(pszFile)) {
      m_pImpl->SetError("the library name must be a plain file name");
      return FALSE;
    }
    char* pszReal = realpath(pszModulePath, nullptr);
    if (!pszReal) {
      m_pImpl->SetError((std::string("cannot resolve module path ") + pszModulePath + ": " + std::strerror(errno)).c_str());
      return FALSE;
    }
    std::string path(pszReal);
    free(pszReal);
    // "/opt/app/mod.so" is cut to "/opt/app", and "libx.so" then gives "/opt/app/libx.so". Since
    // realpath follows symbolic links, the folder is that of the real module, not of a link to it.
    size_t nSlash = path.rfind('/');
    path.resize(nSlash == std::string::npos ? 0 : nSlash);  // realpath is absolute: nSlash is found
    path += '/';
    path += pszFile;

    dlerror();
    // RTLD_NOW makes undefined symbols fail here instead of at a first call later.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | ((nFlags & V_DLL_LOAD_NODELETE) ? RTLD_NODELETE : 0));
    if (!h) {
      const char* pszErr = dlerror();
      m_pImpl->SetError(pszErr ? pszErr : (path + ": cannot be loaded").c_str());
      return FALSE;
    }
    m_pImpl->hModule = h;
    m_pImpl->path = std::move(path);
    // Cleared before the lookups, so a missing function's message survives although the load
    // returns TRUE.
    m_pImpl->lastError.clear();
    // A missing function is no load failure: Function() gives null for it.
    for (auto& f : m_pImpl->functions) m_pImpl->Resolve(f);
    return TRUE;
  } catch (const std::bad_alloc&) {
    m_pImpl->lastError.clear();
    return FALSE;
  }
}

// Before a load, TRUE means the name is registered; afterwards it means the address was found. A
// known name is not added twice, and a failed lookup is tried again.
BOOL V_DllLoader::AddFunction(const char* pszName) {
  if (!m_pImpl || !pszName || !*pszName) return FALSE;
  try {
    for (auto& f : m_pImpl->functions) {
      if (f.first == pszName) {
        if (m_pImpl->hModule && !f.second) m_pImpl->Resolve(f);
        return (!m_pImpl->hModule || f.second) ? TRUE : FALSE;
      }
    }
    m_pImpl->functions.emplace_back(pszName, nullptr);
    if (m_pImpl->hModule) {
      m_pImpl->Resolve(m_pImpl->functions.back());
      return m_pImpl->functions.back().second ? TRUE : FALSE;
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
}

void* V_DllLoader::Function(const char* pszName) const {
  if (!m_pImpl || !m_pImpl->hModule || !pszName) return nullptr;
  for (const auto& f : m_pImpl->functions)
    if (f.first == pszName) return f.second;
  return nullptr;
}

BOOL V_DllLoader::IsLoaded() const { return m_pImpl && m_pImpl->hModule ? TRUE : FALSE; }

void V_DllLoader::Unload() {
  if (!m_pImpl || !m_pImpl->hModule) return;
  dlerror();
  // The handle is given up even when dlclose fails; the error text is all that remains of it.
  if (dlclose(m_pImpl->hModule) != 0) m_pImpl->SetError(dlerror());
  m_pImpl->hModule = nullptr;
  m_pImpl->path.clear();
  for (auto& f : m_pImpl->functions) f.second = nullptr;
}

const char* V_DllLoader::LastError() const { return m_pImpl ? m_pImpl->lastError.c_str() : ""; }
