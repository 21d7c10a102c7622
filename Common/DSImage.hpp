// The image description behind the pixel-data services: what GetInfoImage reads from
// the attributes, where each frame lies, and the segmented palette decoder.
#ifndef VK_DSIMAGE_HPP
#define VK_DSIMAGE_HPP

#include "VKDicom/VDicomDS.hpp"

#include <mutex>
#include <vector>

#ifndef VK_MAX_FRAME_BYTES
#define VK_MAX_FRAME_BYTES (1ull << 30)  // a decoded frame or bitmap above this is refused
#endif

namespace vkd {

constexpr V_UINT32 kTagPixelData = 0x7FE00010;
constexpr V_UINT32 kTagItem = 0xFFFEE000;
constexpr V_UINT32 kTagIconImageSequence = 0x00880200;

struct PaletteDescriptor {
  V_UINT32 nEntries;  // 0: absent; a present 0 is 65536
  V_INT32 nFirst;
  V_UINT32 nBits;
};

struct IMAGEINFO {
  V_UINT32 nSamplesPerPixel;
  V_WCHAR szPhotometric[30];
  V_UINT32 nPhotometric;
  V_UINT32 nRows, nColumns;
  V_UINT32 nBitsAllocated, nBitsStored, nHighBit, nPixelRepresentation;
  V_UINT32 nPlanarConfiguration;
  V_UINT32 nXResolution, nYResolution;
  V_INT32 nSmallest, nLargest;
  BOOL bSmallest, bLargest;
  PaletteDescriptor red, green, blue;
  V_UINT16* pRed;  // the tables, with bLoadPalettes (accounted; FreeInfoImage)
  V_UINT16* pGreen;
  V_UINT16* pBlue;
  V_UINT32 nPaletteEntries;
  V_INT32 nPaletteFirst;
  V_UINT32 nBitsPerPixel;
  BOOL bGray;
  V_UINT32 nOrder;  // KRN_ORDER_…
  V_UINT32 nCompression;
  BOOL bIcon;       // under an Icon Image Sequence item: read as native
  V_UINT32 nFrames;
  V_UINT64 nFrameSize;
  V_UINT32 nFrameOffset;
  pDICOMELEMENT pFrameElement;  // the pixel data (native) or the item that starts the frame
  V_UINT32 nFrameIndex;
};

// The frames of encapsulated pixel data: the item that starts each frame. Readers on
// several threads share it, so it is used under its lock only.
struct FrameIndex {
  struct Entry {
    pDICOMELEMENT pPixelData;
    V_UINT32 nCompression;
    std::vector<pDICOMELEMENT> starts;  // one per frame
    V_UINT16 nError;                    // DICOM_SUCCESS, or why the items are unusable
  };
  std::mutex lock;
  V_UINT64 nGeneration = ~0ull;
  std::vector<Entry> entries;
  // A frame buffer kept between loads (fresh large blocks cost a page fault per page);
  // a load that finds it taken by another thread allocates its own.
  std::mutex spareLock;
  V_UINT8* pSpare = nullptr;
  size_t nSpare = 0;
};

// A frame buffer of nBytes: the data set's spare when it is free, else a new block.
class FrameBuffer {
public:
  FrameBuffer(VDicomDS* pDS, size_t nBytes);
  ~FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  V_UINT8* Get() const { return m_p; }

private:
  FrameIndex* m_pIndex = nullptr;  // set while the spare is held
  V_UINT8* m_p = nullptr;
};
void FreeFrameIndex(FrameIndex* pIndex);

// TRUE when pElement lies below an item of an Icon Image Sequence.
BOOL IsUnderIcon(VDicomDS* pDS, pDICOMELEMENT pElement);

// Whether an item of encapsulated pixel data of kind nCompression starts a frame.
BOOL ItemStartsFrame(VDicomDS* pDS, pDICOMELEMENT pItem, V_UINT32 nCompression);

// Decodes a segmented palette table of nWords words into pOut (nEntries entries).
// DICOM_SUCCESS, DICOM_ERROR_LUT_DATA or DICOM_ERROR_PARAMETER.
V_UINT16 DecodeSegmentedPaletteColorLUTData(const V_UINT16* pTable, V_UINT32 nWords, V_UINT16* pOut,
                                            V_UINT32 nEntries);
// The same, reading the table from element pSegmented.
V_UINT16 DecodeSegmentedPaletteColorLUTData(VDicomDS* pDS, pDICOMELEMENT pSegmented, V_UINT16* pOut,
                                            V_UINT32 nEntries);

// ---------------------------------------------------------------- loading a frame

// One frame on its way into a bitmap.
struct FrameLoad {
  VDicomDS* pDS;
  IMAGEINFO* pInfo;
  pBITMAPHANDLE pBitmap;
  V_UINT8* pFrame;       // the frame buffer, zero-filled
  size_t nFrameBytes;    // its size
  V_UINT32 nKind;        // compression kind used (native for icons)
  BOOL bDecoded;         // the buffer holds bitmap rows (JPEG, JPEG 2000)
  V_UINT32 nDecodedBits; // the depth of those rows
  BOOL bKeepIntact;      // no sign offset, full value range
  BOOL bForceScan;       // the value range is scanned whatever the attributes say
};

// The frame's bytes: its item and the following items up to the next frame start.
// DICOM_SUCCESS, DICOM_ERROR_MEMORY or DICOM_ERROR_READ; *ppData is accounted (VK_FREE).
V_UINT16 CollectFrameItems(VDicomDS* pDS, pDICOMELEMENT pFirst, V_UINT32 nKind, V_UINT8** ppData, size_t* pnSize);

// Decoders into the frame buffer. DICOM codes; JPEG gives DICOM_ERROR_CODEC for a colour
// stream that an 8-bit bitmap cannot hold.
V_UINT16 DecodeNativeFrame(FrameLoad& f);
V_UINT16 DecodeRleFrame(FrameLoad& f);
V_UINT16 DecodeJpegFrame(FrameLoad& f);
V_UINT16 DecodeJ2kFrame(FrameLoad& f);
// YBR_FULL (8-bit samples) to RGB in place: interleaved or in planes.
void YbrFullToRgb(V_UINT8* p, size_t nPixels, V_UINT32 nPlanar);

// Row conversion into the bitmap, with the row callback. A DICOM code or the callback's.
V_INT32 ConvertRows(FrameLoad& f, pKRNFILEREADCALLBACK pfnCallback, void* pUserData);

}  // namespace vkd

#endif
