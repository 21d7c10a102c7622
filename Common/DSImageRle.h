// The RLE codec of DICOM encapsulated pixel data (PS3.5 Annex G), on caller buffers.
//
// Contract:
// - A frame is in the exact native layout: little-endian samples, interleaved
//   (planar 0: pixel p, sample s at (p * samples + s) * bytes) or in planes
//   (planar 1: plane s starts at s * width * height * bytes).
// - Segment s * bytes + j holds byte j of sample s counted from the most significant
//   byte (G.2), so segment 0 of a 16-bit image holds the high bytes.
// - An item is a 64-byte header of 16 little-endian 32-bit words (the segment count,
//   then the offset of each segment from the start of the header), then the segments.
// - Results are kernel codes: KRN_SUCCESS, KRN_ERROR_INV_PARAMETER (a bad layout, a null
//   pointer, an output smaller than the frame), KRN_ERROR_FILE_FORMAT (a malformed item)
//   and KRN_ERROR_CODEC_TOO_SMALL (the encoded frame does not fit the caller's buffer).
#pragma once

#include <VKDicom/VKKernel.h>

#include <cstddef>
#include <cstdint>

namespace vkd {

struct RleLayout {
  V_UINT32 nWidth = 0;
  V_UINT32 nHeight = 0;
  V_UINT32 nSamples = 1;         // 1, 3 or 4
  V_UINT32 nBytesPerSample = 1;  // 1, 2 or 4; samples × bytes must not exceed 15
  V_UINT32 nPlanar = 0;          // planar configuration 0 or 1
};

// Bytes of one native frame of the layout; 0 when the layout is invalid or its size
// does not fit in 2^31 - 1 bytes.
size_t RleFrameSize(const RleLayout& layout);

// Decodes one frame item of len bytes into out (outLen >= RleFrameSize). Refused: a
// segment count other than samples × bytes, offsets outside 64 <= off[k] <= off[k+1]
// <= len, a literal that runs past its segment, a segment that yields fewer than
// width × height bytes. Runs are cut at the end of the plane; bytes left in a segment
// after it is full (padding) are ignored. On failure out may hold partial data.
V_INT32 RleDecodeFrame(const V_UINT8* item, size_t len, const RleLayout& layout, V_UINT8* out, size_t outLen);

// Encodes one native frame (RleFrameSize bytes). With out null, *len receives the
// encoded size. Otherwise *len is the capacity of out: on success it receives the
// encoded size; when the frame does not fit, nothing is written past the capacity, the
// result is KRN_ERROR_CODEC_TOO_SMALL and *len receives the size needed.
// Runs: replicate runs of 2 … 127 bytes, literals of 1 … 126 bytes; a literal ends
// with the first byte of an equal pair; runs cross rows; segments are not padded.
V_INT32 RleEncodeFrame(const V_UINT8* frame, const RleLayout& layout, V_UINT8* out, size_t* len);

}  // namespace vkd
