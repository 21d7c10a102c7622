// What the reader asks of the image layer about pixel data: how many frames there are,
// and whether one can be described.
//
// Stand-in until the image description is built: no frame count (0) and no description
// (DICOM_ERROR_UNSUPPORTED), so that every pixel data element counts as one bad frame.
#pragma once

#include <VKDicom/VDicomDS.hpp>

namespace vkd {

inline V_UINT32 ImageFrameCount(VDicomDS* /*pDS*/, pDICOMELEMENT /*pPixelData*/) { return 0; }

inline V_UINT16 DescribeImageFrame(VDicomDS* /*pDS*/, pDICOMELEMENT /*pPixelData*/, V_UINT32 /*nFrame*/) {
  return DICOM_ERROR_UNSUPPORTED;
}

}  // namespace vkd
