/* The 8-bit DCT path through libjpeg-turbo's libjpeg API. C, because libjpeg leaves
   its error handler by longjmp: no C++ object may live in the frames it unwinds. */
#ifndef VK_JPEG_TURBO_H
#define VK_JPEG_TURBO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VkTurboDecode {
  const unsigned char* pData;
  size_t uSize;
  unsigned char* pOut;      /* nHeight rows at uStride */
  size_t uStride;
  int nWidth;
  int nHeight;
  int nBits;                /* 8, 12, 16, 24 */
  int nComponents;          /* 1 or 3, as the SOF says */
  unsigned char* pScratch;  /* nWidth bytes, for 12 and 16 bits */
  long nMemoryLimit;        /* bytes libjpeg may use for its own arrays */
} VkTurboDecode;

/* KRN_SUCCESS or a negative kernel code. */
int vk_turbo_decode(const VkTurboDecode* pReq);

typedef struct VkTurboEncode {
  const unsigned char* pRows;
  size_t uStride;
  int nWidth;
  int nHeight;
  int nComponents;          /* 1 gray, 3 colour coded in RGB space */
  int bBgr;                 /* colour rows are B, G, R */
  int nQuality;             /* libjpeg quality 1 … 100 */
  int bOptimize;            /* optimised Huffman tables */
  unsigned char* pOut;
  size_t uCapacity;
  size_t uSize;             /* out: bytes of the stream, also when it did not fit */
} VkTurboEncode;

int vk_turbo_encode(VkTurboEncode* pReq);

#ifdef __cplusplus
}
#endif

#endif
