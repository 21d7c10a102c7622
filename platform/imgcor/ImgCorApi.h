/* The image-processing plug-in libVKIMGCOR15U.so: value ranges, modality and VOI
 * lookup tables, and bit shifting of gray bitmaps. Usable from C and C++.
 *
 * Every function returns KRN_SUCCESS (1) or a negative kernel code: -13 for a null or
 * unusable argument (a bitmap without image memory, a depth the function does not take),
 * KRN_ERROR_INV_STRUCT_SIZE for a handle of another size, -1 when memory runs out, and
 * KRN_ERROR_LUT_NOT_LINEAR from V_GetLinearVOILUT.
 *
 * Values. A gray sample's value is the field of bits LowBit … HighBit, sign-extended from
 * HighBit when Flags has KRN_BITMAP_SIGNED (0x200); other bits are ignored. The LUT
 * functions take 8-, 12- and 16-bit gray bitmaps (8 bits: the palette index). LUTs and
 * palettes are blocks of the kernel's allocator and belong to the bitmap.
 *
 * V_GetMinMaxVal(bm, &min, &max): the range of the values. 24 bits: over all channel
 *   bytes. 1 bit: 0 and 1. 32 bits: the full values (signed with 0x200, else unsigned,
 *   above 2^31 - 1 reported as 2^31 - 1).
 * V_ApplyLinearModalityLUT(bm, b, m, flags): v <- round(v * m + b), half away from zero,
 *   in place. IMGCOR_MODALITY_WIDEN (0x2): 0x200 is set when any result is negative
 *   (cleared otherwise), LowBit becomes 0 and HighBit widens to hold the results within
 *   the storage (results beyond it are clamped). IMGCOR_MODALITY_CLAMP (0x8), or neither
 *   flag: the results are clamped to the current field and signedness and written back
 *   into bits LowBit … HighBit. MinVal and MaxVal follow the results.
 * V_ApplyModalityLUT(bm, data, desc, flags): v <- data[clamp(v - first, 0, n - 1)]; the
 *   result is unsigned, LowBit 0, HighBit the descriptor's bits - 1 (at most the
 *   storage's), values clamped to the storage.
 * V_ApplyLinearVOILUT(bm, c, w, flags): the display LUT from scratch by PS3.3 C.11.2.1.2,
 *   output 0 … 255 as gray entries: 8 bits, the 256 palette entries; otherwise pLUT with
 *   2^(HighBit - LowBit + 1) entries indexed by the stored bit pattern, and 0x800 set. A
 *   width below 1 counts as 1. IMGCOR_VOI_INVERT (0x2) inverts.
 * V_ApplyVOILUT(bm, data, desc, flags): the same from LUT data: entry for value v is
 *   data[clamp(v - first, 0, n - 1)] scaled from the descriptor's bits to 0 … 255.
 * V_GetLinearVOILUT(bm, &c, &w): the centre and width of a linear LUT (or 8-bit palette),
 *   increasing or inverted, within ±1 of those that built it; another shape gives
 *   KRN_ERROR_LUT_NOT_LINEAR.
 * V_CountLUTColors(pLUT, len, flags, &n, &first): the smallest range [first, first + n -
 *   1] outside which the LUT repeats its end entries: every value below first has the
 *   entry of first, every value above the last that of the last (a constant LUT gives
 *   n 1 at the lowest value). IMGCOR_COUNT_UNSIGNED (0x1): values 0 … len - 1.
 *   IMGCOR_COUNT_SIGNED (0x2): values -len/2 … len/2 - 1 at index value mod len.
 * V_CountLUTColorsExt(bm, flags, &n, &first): the same over the bitmap's own pLUT and
 *   LUTLength, signed when the bitmap is.
 * V_ShiftBitmapData(src, lo, hi, dst, dlo, dbits): allocates dst (which the caller
 *   initialised; whatever it held is not freed) as a gray bitmap of dbits (8, 12, 16)
 *   bits; bits lo … hi of each source sample go to bit dlo (signed values are
 *   sign-extended above them). LowBit, HighBit, sign, MinVal, MaxVal, resolution and view
 *   follow. (0, 11, dst, 0, 16) of a 12-bit bitmap keeps the values. */
#ifndef VK_IMGCOR_API_H
#define VK_IMGCOR_API_H

#include <VKDicom/VKDicom.h>

VKDICOM_BEGIN_C

#define IMGCOR_MODALITY_WIDEN   0x0002u
#define IMGCOR_MODALITY_CLAMP   0x0008u
#define IMGCOR_VOI_INVERT       0x0002u
#define IMGCOR_COUNT_UNSIGNED   0x0001u
#define IMGCOR_COUNT_SIGNED     0x0002u

typedef V_INT32 (*pfnV_GetMinMaxVal)(const BITMAPHANDLE* pBitmap, V_INT32* pnMin, V_INT32* pnMax);
typedef V_INT32 (*pfnV_ApplyLinearModalityLUT)(pBITMAPHANDLE pBitmap, double fIntercept, double fSlope, V_UINT32 uFlags);
typedef V_INT32 (*pfnV_ApplyModalityLUT)(pBITMAPHANDLE pBitmap, const V_UINT16* pData, const DICOMLUTDESCRIPTOR* pDesc,
                                         V_UINT32 uFlags);
typedef V_INT32 (*pfnV_ApplyLinearVOILUT)(pBITMAPHANDLE pBitmap, double fCenter, double fWidth, V_UINT32 uFlags);
typedef V_INT32 (*pfnV_ApplyVOILUT)(pBITMAPHANDLE pBitmap, const V_UINT16* pData, const DICOMLUTDESCRIPTOR* pDesc,
                                    V_UINT32 uFlags);
typedef V_INT32 (*pfnV_GetLinearVOILUT)(const BITMAPHANDLE* pBitmap, double* pfCenter, double* pfWidth);
typedef V_INT32 (*pfnV_CountLUTColors)(const RGBQUAD* pLUT, V_UINT32 uLength, V_UINT32 uFlags, V_INT32* pnCount,
                                       V_INT32* pnFirst);
typedef V_INT32 (*pfnV_CountLUTColorsExt)(const BITMAPHANDLE* pBitmap, V_UINT32 uFlags, V_INT32* pnCount, V_INT32* pnFirst);
typedef V_INT32 (*pfnV_ShiftBitmapData)(const BITMAPHANDLE* pSrc, V_INT32 nLowBit, V_INT32 nHighBit, pBITMAPHANDLE pDst,
                                        V_INT32 nDstLowBit, V_INT32 nDstBits);

VKDICOM_END_C

#endif
