/* A stand-in sibling library. Entry point k of a library returns
   VK_PLUGIN_VARIANT * 100 + k, so a test can tell which file and which name it reached.
   The real prototypes do not matter here: the tests call these as int (*)(void). */
#define VK_PLUGIN_EXPORT __attribute__((visibility("default")))

#define VK_PLUGIN_ENTRY(name, k) \
  VK_PLUGIN_EXPORT int name(void); \
  int name(void) { return VK_PLUGIN_VARIANT * 100 + (k); }

#ifdef VK_PLUGIN_IMGCOR
VK_PLUGIN_ENTRY(V_ApplyModalityLUT, 1)
VK_PLUGIN_ENTRY(V_ApplyLinearModalityLUT, 2)
VK_PLUGIN_ENTRY(V_ApplyVOILUT, 3)
VK_PLUGIN_ENTRY(V_ApplyLinearVOILUT, 4)
VK_PLUGIN_ENTRY(V_GetMinMaxVal, 5)
VK_PLUGIN_ENTRY(V_GetLinearVOILUT, 6)
VK_PLUGIN_ENTRY(V_CountLUTColors, 7)
VK_PLUGIN_ENTRY(V_CountLUTColorsExt, 8)
#ifndef VK_PLUGIN_OMIT_V_ShiftBitmapData
VK_PLUGIN_ENTRY(V_ShiftBitmapData, 9)
#endif
#endif

#ifdef VK_PLUGIN_CMP
VK_PLUGIN_ENTRY(fltLoadBuffer, 1)
#ifndef VK_PLUGIN_OMIT_fltSaveBuffer
VK_PLUGIN_ENTRY(fltSaveBuffer, 2)
#endif
#endif

#ifdef VK_PLUGIN_J2K
VK_PLUGIN_ENTRY(fltInfo, 1)
VK_PLUGIN_ENTRY(fltLoad, 2)
#ifndef VK_PLUGIN_OMIT_fltSave
VK_PLUGIN_ENTRY(fltSave, 3)
#endif
#endif
