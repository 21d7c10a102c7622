/* The JPEG codec plug-in libVFCMP15U.so: the binding contract between the plug-in and
 * the library that loads it. Usable from C and C++.
 *
 * ROWS
 *   Rows use the kernel's layout: BytesPerLine = ((Width * bits + 31) / 32) * 4, top row
 *   first. Values sit in bits LowBit … HighBit; flag 0x200 (KRN_BITMAP_SIGNED) means two's
 *   complement with the sign at HighBit; other bits may hold anything.
 *     8 bits   one byte per pixel (gray value or palette index)
 *     12 bits  two pixels in three bytes: byte 3i holds the low 8 bits of pixel 2i; byte
 *              3i+1 the high 4 bits of pixel 2i in its low nibble and the low 4 bits of
 *              pixel 2i+1 in its high nibble; byte 3i+2 the high 8 bits of pixel 2i+1
 *              (the native Bits Allocated 12 packing)
 *     16 bits  little-endian 16-bit samples
 *     24 bits  B, G, R for Order 1; R, G, B for Order 0
 *     32 bits  little-endian 32-bit gray
 *
 * RESULT CODES
 *   KRN_SUCCESS (1); KRN_ERROR_NO_MEMORY (-1); KRN_ERROR_FILE_READ (-7: the stream ends
 *   early); KRN_ERROR_FILE_FORMAT (-9: not JPEG, or corrupt); KRN_ERROR_INV_PARAMETER
 *   (-13); KRN_ERROR_INVALID_FORMAT (-16); KRN_ERROR_INV_BITS_PER_PIXEL (-27: a colour
 *   stream into a target that is not 24 bits, and nothing else); KRN_ERROR_CODEC_MISMATCH
 *   (the stream does not fit the request); KRN_ERROR_CODEC_UNSUPPORTED (a process or
 *   layout that is not implemented); KRN_ERROR_CODEC_TOO_SMALL (the encoded stream does
 *   not fit the caller's buffer). The library gives -27 its own meaning and maps every
 *   other negative result to DICOM_ERROR_IMAGE.
 *
 * DECODING: fltLoadBuffer(pData, uSize, pOut, 0, nWidth, nHeight, nBits, 0, 0)
 *   - Writes exactly nHeight rows at the stride of nBits into pOut; never the padding
 *     bytes of a row or anything beyond them. A frame of 2^31 bytes or more is refused.
 *   - Checks in order: a null pointer, a width or height outside 1 … 65535, or nBits not
 *     in {8, 12, 16, 24}: -13; no SOI at the start: -9; a SOF whose size differs from
 *     nWidth × nHeight: mismatch, before any byte is written.
 *   - Dispatch on the first SOF: SOF0, 1, 2, 9, 10 with P 8 go to libjpeg-turbo; SOF0 or
 *     1 with P 12 to our extended DCT codec; SOF3 to our lossless codec (process 14,
 *     P 2 … 16, predictors 1 … 7). Everything else is unsupported: 12-bit progressive or
 *     arithmetic, SOF11, the hierarchical SOF5 … 7 and 13 … 15, DNL (a SOF height of 0).
 *   - 1 component into 8, 12, 16: the decoded values unchanged; lossless values are
 *     shifted left by Pt; P above the target width is mismatch; an 8-bit stream into 16
 *     is widened, not scaled.
 *     1 component into 24: gray expanded to B = G = R; P > 8 is shifted right by P - 8.
 *     3 components into 8, 12, 16: -27.
 *     3 components into 24, DCT: converted to RGB and written B, G, R. YCbCr is assumed
 *     for a JFIF marker, Adobe transform 1, or ids other than 'R','G','B' (in that order of
 *     precedence); no transform for Adobe transform 0 or ids 'R','G','B'.
 *     3 components into 24, lossless: no colour transform; written in reverse stream order
 *     (C3, C2, C1): B, G, R for RGB, Cr, Cb, Y for YBR_FULL; P > 8 shifted right by P - 8.
 *     2 or 4 components: mismatch.
 *   - A premature end of data gives -7, never a partly gray success. Progressive streams
 *     are capped at 1000 scans; libjpeg-turbo's memory is bounded by the frame's size.
 *
 * ENCODING: fltSaveBuffer(pDib, pBitmap, pOut, puSize, nFormat, nQuality, uFlags)
 *   - pDib is a 40-byte DIB header (size 40, width, height -H, 1 plane, bits, no
 *     compression, image size BytesPerLine * H, resolutions in dots per metre, 0, 0)
 *     followed at once by H rows of BytesPerLine bytes. It must agree with the handle's
 *     Width, Height, BitsPerPixel and BytesPerLine, else -13. The handle supplies Order,
 *     flag 0x200, LowBit and HighBit.
 *   - nFormat other than CODEC_FORMAT_JPEG (10): -16. nQuality below 0 or above 255: -13.
 *   - Nothing is written past *puSize. On success *puSize holds the stream's length; when
 *     it does not fit, the result is too small and *puSize holds the size needed.
 *   - Quality 0 (lossless, SOF3, SV 1, Pt 0, one scan, tables optimised):
 *       8 bits: P 8, one component;
 *       12 bits (packed) or 16: one component, P the smallest precision >= max(HighBit + 1,
 *       2) holding every sample as an unsigned pattern; for 16-bit input any bit above
 *       HighBit (overlays, sign extension) forces P 16, so nothing is lost;
 *       24 bits: P 8, components R, G, B whatever Order says, one interleaved scan, no
 *       colour transform.
 *   - Quality f in 2 … 255 (1 counts as 2) measures loss: 2 the least, 255 the smallest
 *     stream. It maps to q = 100 - round(99 * (f - 2) / 253) on libjpeg's quality scale.
 *       8 bits: SOF0 baseline through libjpeg-turbo;
 *       12 bits, or 16 with HighBit - LowBit <= 11: SOF1, P 12, samples taken from LowBit
 *       up, Annex K tables scaled by q, Huffman tables optimised;
 *       24 bits: SOF0 in RGB space (ids 'R','G','B', Adobe transform 0, no subsampling).
 *   - 1 or 32 bits: -13; lossy 16-bit with more than 12 significant bits: mismatch.
 *   - uFlags CODEC_OPTION_OPTIMIZE (0x800000) optimises the Huffman tables of 8-bit DCT:
 *     identical pixels, a stream no larger, no label change.
 *
 * Every entry point is re-entrant, never prints and never exits the process. */
#ifndef VK_CODEC_API_H
#define VK_CODEC_API_H

#include <VKDicom/VKKernel.h>

VKDICOM_BEGIN_C

#define CODEC_FORMAT_JPEG       10
#define CODEC_OPTION_OPTIMIZE   0x800000u
#define CODEC_DIB_HEADER_SIZE   40

/* The 40-byte header in front of the rows given to fltSaveBuffer. */
typedef struct _CODECDIBHEADER {
  V_UINT32 biSize;          /* 40 */
  V_INT32 biWidth;
  V_INT32 biHeight;         /* -Height: rows top first */
  V_UINT16 biPlanes;        /* 1 */
  V_UINT16 biBitCount;
  V_UINT32 biCompression;   /* 0 */
  V_UINT32 biSizeImage;     /* BytesPerLine * Height */
  V_INT32 biXPelsPerMeter;
  V_INT32 biYPelsPerMeter;
  V_UINT32 biClrUsed;
  V_UINT32 biClrImportant;
} CODECDIBHEADER;

typedef int (*pfnFltLoadBuffer)(const void* pData, V_UINT32 uSize, void* pOut, V_INT32 nReserved1, V_INT32 nWidth,
                                V_INT32 nHeight, V_INT32 nBits, V_INT32 nReserved2, V_INT32 nReserved3);
typedef int (*pfnFltSaveBuffer)(const void* pDib, const BITMAPHANDLE* pBitmap, void* pOut, V_UINT32* puSize,
                                V_INT32 nFormat, V_INT32 nQuality, V_UINT32 uFlags);

VKDICOM_END_C

#endif
