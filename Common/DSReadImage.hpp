// What the reader and the conformance walk ask of the image layer about pixel data: how
// many frames there are, and whether one can be described.
#pragma once

#include "DSImage.hpp"

namespace vkd {

inline V_UINT32 ImageFrameCount(VDicomDS* pDS, pDICOMELEMENT pPixelData) { return pDS->GetCountImage(pPixelData); }

inline V_UINT16 DescribeImageFrame(VDicomDS* pDS, pDICOMELEMENT pPixelData, V_UINT32 nFrame) {
  IMAGEINFO info;
  return pDS->GetInfoImage(pPixelData, &info, nFrame, FALSE);
}

}  // namespace vkd
