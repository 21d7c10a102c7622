/* C++ side of the imaging kernel: the sibling-library loader. */
#ifndef VKKERNEL_HPP
#define VKKERNEL_HPP

#include "VKKernel.h"

/* Loads one sibling library by absolute path and resolves the functions registered
   with AddFunction. Not thread-safe by itself: callers hold their own lock. */
class VKDICOM_CLASS V_DllLoader {
public:
  V_DllLoader();
  ~V_DllLoader();
  V_DllLoader(const V_DllLoader&) = delete;
  V_DllLoader& operator=(const V_DllLoader&) = delete;

  /* Loads pszFile from the folder of the module file pszModulePath (RTLD_NOW |
     RTLD_LOCAL). pszComponent names the library in messages only. */
  BOOL LoadWithPath(const char* pszModulePath, const char* pszFile, const char* pszComponent, V_UINT32 nFlags);
  /* Registers a function name; Function gives its address once loaded, else null. */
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
