/* C++ side of the imaging kernel: the sibling-library loader. */
#ifndef VKKERNEL_HPP
#define VKKERNEL_HPP

#include "VKKernel.h"

/* Loads one sibling library by absolute path and resolves the functions registered
   with AddFunction. Not thread-safe by itself: callers hold their own lock. */
#define V_DLL_LOAD_NODELETE 0x0001u

class VKDICOM_CLASS V_DllLoader {
public:
  V_DllLoader();
  ~V_DllLoader();
  V_DllLoader(const V_DllLoader&) = delete;
  V_DllLoader& operator=(const V_DllLoader&) = delete;

  /* Loads pszFile from the folder of the module file pszModulePath (RTLD_NOW |
     RTLD_LOCAL). pszComponent names the library in messages only. pszFile must be a
     plain file name (no '/'); the module path is resolved with realpath, so a link to
     the module counts as the module's own folder. A library already loaded is unloaded
     first. Registered functions are resolved; a missing one is no failure. nFlags:
     V_DLL_LOAD_NODELETE keeps the library mapped after Unload (RTLD_NODELETE), so a
     library loaded for each use is not unmapped and remapped every time. */
  BOOL LoadWithPath(const char* pszModulePath, const char* pszFile, const char* pszComponent, V_UINT32 nFlags);
  /* Registers a function name; Function gives its address once loaded, else null.
     FALSE for a null or empty name, or when the library is loaded and lacks the
     function (the name stays registered). Names survive Unload. */
  BOOL AddFunction(const char* pszName);
  void* Function(const char* pszName) const;
  BOOL IsLoaded() const;
  void Unload();
  /* The last loader error (dlerror text or our own), empty when none. */
  const char* LastError() const;

private:
  struct Impl;
  Impl* m_pImpl;
};

#endif
