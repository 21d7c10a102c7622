/* The JPEG 2000 filter plug-in libVFJ2K15U.so over OpenJPEG 2.5: the binding contract
 * between the filter and the kernel-side caller (the library's embedded codec, or any
 * host that drives it like the kernel does). Usable from C and C++.
 *
 * The entry points take the kernel's filter records of VKKernel.h and return KRN_SUCCESS
 * or a negative kernel code (the codes of CodecApi.h; callback results and kernel I/O
 * codes pass through). The library maps -541 (the filter cannot be loaded) to its own
 * code and every other negative result to DICOM_ERROR_IMAGE.
 *
 * I/O. Every byte goes through the kernel's file functions (V_KrnFileOpen …) under the
 * record's file name, so a caller that redirects them (V_KrnSetFileIO) decodes from and
 * encodes to memory; the library passes the name "DUMMY".
 *
 * ROWS. As in CodecApi.h: BytesPerLine = ((Width * bits + 31) / 32) * 4, top row first;
 * 8 bits one byte, 12 bits packed two pixels in three bytes, 16 bits little endian,
 * 24 bits B, G, R for Order 1 and R, G, B for Order 0, 32 bits little-endian gray.
 *
 * fltInfo(KRNFILTERINFO*): reads the open kernel file hFile (or pszFile when hFile is
 *   -1) from its start. Fills the file information: format KRN_FORMAT_J2K (164), the
 *   width and height, bits (the precision rounded as D below for one component; 24 for
 *   three), order (1 for 24 bits, 2 for 12 and 16, 0 otherwise) and 1 page. A raw
 *   codestream or a JP2 file; anything else gives -9.
 *
 * fltLoad(KRNFILTERLOAD*): decodes pszFile.
 *   - pFileInfo is required: format 164 (else -16), width, height, bits b and order.
 *   - The row depth D: 8 for b <= 8, 12 for 9 … 12, 16 for 13 … 16; 24 and 32 as they are.
 *   - Rows go from the top through pfnCallback(pFileInfo, pBitmap, row, flags, row number,
 *     1, pUserData) with flags 0x1 | 0x2, plus 0x4 on the first row and 0x8 on the last.
 *     pBitmap is handed through untouched (never initialised or allocated). A callback
 *     result other than 1 stops the decode and becomes the result.
 *   - 1 component into D 8, 12, 16, 32: the sample value; a precision above D (above 31
 *     for D 32) is mismatch; signed values are sign-extended to D bits.
 *     1 component into D 24: gray expanded, a precision above 8 shifted down to 8.
 *     3 components into D 24: after OpenJPEG's inverse MCT, B, G, R for order 1, R, G, B
 *     for order 0; a precision above 8 shifted down; signed colour is mismatch.
 *     3 components into other depths: mismatch.
 *     2, or 4 or more components, or subsampled components: unsupported.
 *   - The SIZ is checked before OpenJPEG allocates anything: its size must equal the
 *     record's width and height (else mismatch) and more than 65,535 tiles are refused.
 *   - A JP2 wrapper is accepted. Strict mode: a truncated stream fails with -7 and never
 *     gives half an image. No threads are started (opj_codec_set_threads(codec, 0)).
 *
 * fltSave(KRNFILTERSAVE*): encodes pBitmap to pszFile as a raw codestream (never JP2).
 *   - nFormat 164 (else -16); nBitsPerPixel 8, 12, 16, 24 or 32; nQualityFactor f;
 *     pJ2KOptions a FILEJ2KOPTIONS of uJ2KOptionsSize == sizeof(FILEJ2KOPTIONS) (null: the
 *     defaults).
 *   - Rows come from the row services when pfnBegin is set, else from pBitmap itself,
 *     which must then already have the depth asked for. The filter asks Begin for 8 bits
 *     (gray or palette index) for 8; 16 bits (gray) for 12 and 16; 24 bits with order 0
 *     for colour; 32 bits (gray) for 32. End runs on every path after a Begin.
 *   - Precision is HighBit - LowBit + 1 of the row format (8 for 8 bits and colour); the
 *     sign comes from flag 0x200; gray samples are taken from bits LowBit … HighBit.
 *   - Options: bColorTransform gives tcp_mct 1 for three components, else 0.
 *     nCompressionControl 0: reversible 5/3 (with RCT for colour), no rate: lossless.
 *     1: 9/7 (ICT) at fCompressionRatio : 1. 2: 9/7 at raw bytes / nTargetFileSize : 1.
 *     3: 9/7 at f / 2 : 1. Ratios below 1 become 1. nImageOffsetX/Y, the tile size and
 *     offsets (tiles always on), nDecompositionLevels (numresolution = levels + 1,
 *     lowered until 2^levels fits the smallest tile or image side), nProgressionOrder
 *     0 … 4 (LRCP, RLCP, RPCL, PCRL, CPRL), the code-block size and nGuardBits map to
 *     OpenJPEG's parameters. The nReserved fields are unused.
 *   - The wavelet and the colour transform follow compression control, not the
 *     compression kind: a writer that labels YBR_RCT or YBR_ICT decides by compression
 *     control (0 means RCT).
 *
 * Entry points never print, never exit the process and keep all state in the call. */
#ifndef VK_J2K_FILTER_API_H
#define VK_J2K_FILTER_API_H

#include <VKDicom/VKKernel.h>

VKDICOM_BEGIN_C

typedef V_INT32 (*pfnFltInfo)(pKRNFILTERINFO pInfo);
typedef V_INT32 (*pfnFltLoad)(pKRNFILTERLOAD pLoad);
typedef V_INT32 (*pfnFltSave)(pKRNFILTERSAVE pSave);

#define J2K_MAX_TILES 65535

VKDICOM_END_C

#endif
