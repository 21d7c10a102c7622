// Entry points of libVFJ2K15U.so over OpenJPEG 2.5. The contract is in J2kFilterApi.h.
// The plug-in is linked with -Bsymbolic: libVKDIC15U.so exports the same three names,
// and this file never calls them itself.
#include "J2kInternal.hpp"
#include "KernelRows.hpp"

#include <VKDicom/VKDicom.h>

#include <openjpeg.h>

#include <cmath>
#include <cstdio>
#include <new>

namespace vkj2k {

namespace {

// Decodes and encodes JPEG 2000 through OpenJPEG, with the compressed stream held whole in memory
// on both paths. Info and Load fetch the file with ReadAll, locate the codestream with Identify
// and parse its SIZ; Load then checks that against the request, decodes the full image and hands
// it row by row to the callback. Save validates the options, pulls rows from RowSource into an
// OpenJPEG image, compresses into an OutStream and writes the file last. Working state lives in
// locals of one call, whose destructors release it on each early return. The exported functions at
// the end turn exceptions into kernel codes.
constexpr const V_WCHAR* kSource = u"VFJ2K15U\\J2kFilter.cpp";
// At 2^31 - 1 a length still fits both the V_UINT32 request and the signed 32-bit count that
// V_KrnFileRead returns.
constexpr uint64_t kMaxFileBytes = (uint64_t(1) << 31) - 1;

using vkcodec::Buffer;

void Quiet(const char*, void*) {}

// Call this directly after creating a codec, so that messages from the setup calls are swallowed
// too; failures then show only in return values.
void Silence(opj_codec_t* c) {
  opj_set_info_handler(c, Quiet, nullptr);
  opj_set_warning_handler(c, Quiet, nullptr);
  opj_set_error_handler(c, Quiet, nullptr);
}

// The three holders free in reverse order of declaration, so whatever a stream's callbacks point
// at must be declared before its StreamHolder.
struct CodecHolder {
  opj_codec_t* p = nullptr;
  ~CodecHolder() {
    if (p) opj_destroy_codec(p);
  }
};
struct StreamHolder {
  opj_stream_t* p = nullptr;
  ~StreamHolder() {
    if (p) opj_stream_destroy(p);
  }
};
struct ImageHolder {
  opj_image_t* p = nullptr;
  ~ImageHolder() {
    if (p) opj_image_destroy(p);
  }
};

// ---------------------------------------------------------------- kernel file I/O
struct KernelFile {
  // Handle 0 counts as valid, which is why "none" is -1. Only a handle opened here is marked as
  // owned; one passed in by the caller stays open.
  V_INT32 h = -1;
  bool bOwned = false;
  ~KernelFile() {
    if (h >= 0 && bOwned) V_KrnFileClose(h);
  }
};

// The whole file into buf: an open handle from its start, else the named file.
int ReadAll(V_INT32 hFile, const char* pszFile, Buffer& buf) {
  KernelFile f;
  if (hFile >= 0) {
    f.h = hFile;
  } else {
    if (!pszFile) return KRN_ERROR_INV_PARAMETER;
    f.h = V_KrnFileOpen(pszFile, KRN_O_RDONLY | KRN_O_BINARY, 0);
    if (f.h < 0) return KRN_ERROR_FILE_OPEN;
    f.bOwned = true;
  }
  // Origin 2 is the end of the file, so the position returned is the size. The rewind must report
  // 0, or the reads below would start at the wrong place.
  const V_INT64 size = V_KrnFileSeek(f.h, 0, 2);
  if (size < 0 || V_KrnFileSeek(f.h, 0, 0) != 0) return KRN_ERROR_FILE_LSEEK;
  if (static_cast<uint64_t>(size) > kMaxFileBytes) return KRN_ERROR_FILE_FORMAT;
  // Allocate never makes an empty block: an empty file succeeds here with one zero byte in the
  // buffer, and Identify gets to judge that.
  if (!buf.Allocate(static_cast<size_t>(size), __LINE__)) return KRN_ERROR_NO_MEMORY;
  size_t got = 0;
  // A read may return less than asked, so this loops. A zero count means the file ended before its
  // measured size, which the check after the loop turns into a read error.
  while (got < static_cast<size_t>(size)) {
    const V_UINT32 want = static_cast<V_UINT32>(static_cast<size_t>(size) - got);
    const V_INT32 n = V_KrnFileRead(f.h, buf.Data() + got, want);
    if (n < 0) return KRN_ERROR_FILE_READ;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != static_cast<size_t>(size)) return KRN_ERROR_FILE_READ;
  return KRN_SUCCESS;
}

// Creates or truncates the named file and writes all n bytes, looping over partial writes.
int WriteAll(const char* pszFile, const uint8_t* p, size_t n) {
  if (!pszFile) return KRN_ERROR_INV_PARAMETER;
  KernelFile f;
  f.h = V_KrnFileOpen(pszFile, KRN_O_WRONLY | KRN_O_CREAT | KRN_O_TRUNC | KRN_O_BINARY, KRN_S_IREAD | KRN_S_IWRITE);
  if (f.h < 0) return KRN_ERROR_FILE_OPEN;
  f.bOwned = true;
  size_t done = 0;
  while (done < n) {
    // Pieces of at most 1 GiB keep the byte count within the signed 32-bit result.
    const size_t chunk = n - done > (1u << 30) ? (1u << 30) : n - done;
    const V_INT32 w = V_KrnFileWrite(f.h, p + done, static_cast<V_UINT32>(chunk));
    // Zero counts as failure as well, since a write without progress would repeat forever.
    if (w <= 0) return KRN_ERROR_FILE_WRITE;
    done += static_cast<size_t>(w);
  }
  // Ownership is given up first, so the destructor does not close the handle a second time. The
  // close result matters because a delayed write error may appear only there.
  f.bOwned = false;
  return V_KrnFileClose(f.h) == 0 ? KRN_SUCCESS : KRN_ERROR_FILE_WRITE;
}

// ---------------------------------------------------------------- memory streams
struct InStream {
  const uint8_t* p;
  size_t size;
  size_t pos = 0;
  bool bHitEnd = false;
};

// Read callback: a short count is allowed, and (size_t)-1 is OpenJPEG's end-of-stream value. With
// size 100 and pos 90, a request for 64 bytes returns 10 and the next one returns -1.
OPJ_SIZE_T InRead(void* buf, OPJ_SIZE_T n, void* user) {
  InStream* s = static_cast<InStream*>(user);
  if (s->pos >= s->size) {
    s->bHitEnd = true;
    return static_cast<OPJ_SIZE_T>(-1);
  }
  const size_t take = n < s->size - s->pos ? n : s->size - s->pos;
  if (take < n) s->bHitEnd = true;
  std::memcpy(buf, s->p + s->pos, take);
  s->pos += take;
  return take;
}
OPJ_OFF_T InSkip(OPJ_OFF_T n, void* user) {
  InStream* s = static_cast<InStream*>(user);
  if (n < 0) {
    // A backward skip is all or nothing: going past the start fails and leaves pos where it was.
    const size_t back = static_cast<size_t>(-n);
    if (back > s->pos) return -1;
    s->pos -= back;
    return n;
  }
  if (static_cast<uint64_t>(n) > s->size - s->pos) {
    s->bHitEnd = true;
    const OPJ_OFF_T moved = static_cast<OPJ_OFF_T>(s->size - s->pos);
    s->pos = s->size;
    return moved;
  }
  s->pos += static_cast<size_t>(n);
  return n;
}
OPJ_BOOL InSeek(OPJ_OFF_T n, void* user) {
  InStream* s = static_cast<InStream*>(user);
  // Seeking exactly to size is legal; the next read then reports the end.
  if (n < 0 || static_cast<uint64_t>(n) > s->size) return OPJ_FALSE;
  s->pos = static_cast<size_t>(n);
  return OPJ_TRUE;
}

// pos is the write cursor and size the furthest byte reached. They are separate so that seeking
// back to rewrite earlier bytes does not shorten the finished stream.
struct OutStream {
  Buffer buf{kSource};
  size_t size = 0;
  size_t pos = 0;
  bool Reserve(size_t need) {
    if (need <= buf.Size()) return true;
    // Doubling keeps the number of reallocations low: a need of 200000 bytes goes 65536, 131072,
    // 262144. Grow zeroes the new tail, so freshly added bytes that are skipped over hold zeros.
    size_t cap = buf.Size() ? buf.Size() : 65536;
    while (cap < need) cap *= 2;
    return buf.Grow(cap, __LINE__);
  }
};

OPJ_SIZE_T OutWrite(void* data, OPJ_SIZE_T n, void* user) {
  OutStream* s = static_cast<OutStream*>(user);
  // Bounding n first keeps pos + n from wrapping before Reserve sees it.
  if (n > kMaxFileBytes || !s->Reserve(s->pos + n)) return static_cast<OPJ_SIZE_T>(-1);
  std::memcpy(s->buf.Data() + s->pos, data, n);
  s->pos += n;
  if (s->pos > s->size) s->size = s->pos;
  return n;
}
OPJ_OFF_T OutSkip(OPJ_OFF_T n, void* user) {
  OutStream* s = static_cast<OutStream*>(user);
  // Backward skips may not pass the start; forward skips reserve room and extend the stream just
  // as a write would.
  if (n < 0 ? static_cast<size_t>(-n) > s->pos : !s->Reserve(s->pos + static_cast<size_t>(n))) return -1;
  s->pos = static_cast<size_t>(static_cast<OPJ_OFF_T>(s->pos) + n);
  if (s->pos > s->size) s->size = s->pos;
  return n;
}
OPJ_BOOL OutSeek(OPJ_OFF_T n, void* user) {
  OutStream* s = static_cast<OutStream*>(user);
  if (n < 0 || !s->Reserve(static_cast<size_t>(n))) return OPJ_FALSE;
  s->pos = static_cast<size_t>(n);
  if (s->pos > s->size) s->size = s->pos;
  return OPJ_TRUE;
}

// ---------------------------------------------------------------- helpers
int RowDepth(V_INT32 b) {
  if (b >= 1 && b <= 8) return 8;
  if (b >= 9 && b <= 12) return 12;
  if (b >= 13 && b <= 16) return 16;
  if (b == 24 || b == 32) return b;
  return 0;
}

// Expects one or three components, which Info checks first. Three give 24 whatever their
// precision, because Load reduces colour to 8 bits per sample.
int InfoBits(const Siz& siz) {
  if (siz.nComponents == 3) return 24;
  const int p = siz.comp[0].precision;
  return p <= 8 ? 8 : p <= 12 ? 12 : p <= 16 ? 16 : 32;
}

// The SIZ against the request, before OpenJPEG allocates anything.
int CheckSiz(const Siz& siz, uint32_t w, uint32_t h, int d) {
  if (siz.Width() != w || siz.Height() != h) return KRN_ERROR_CODEC_MISMATCH;
  if (siz.nTiles > J2K_MAX_TILES) return KRN_ERROR_CODEC_UNSUPPORTED;
  if (siz.nComponents != 1 && siz.nComponents != 3) return KRN_ERROR_CODEC_UNSUPPORTED;
  // A subsampled component holds fewer than width × height samples, while the row loop in Load
  // indexes every component at full size.
  for (int c = 0; c < siz.nComponents; ++c)
    if (siz.comp[c].dx != 1 || siz.comp[c].dy != 1) return KRN_ERROR_CODEC_UNSUPPORTED;
  if (siz.nComponents == 1) {
    const int p = siz.comp[0].precision;
    // Depth 24 takes any precision here because Load shifts it down to 8 bits. Depth 32 stops at
    // 31, since samples are held as signed 32-bit integers and the range limits are built with
    // shifts by the precision.
    if (d != 24 && p > (d == 32 ? 31 : d)) return KRN_ERROR_CODEC_MISMATCH;
    return KRN_SUCCESS;
  }
  if (d != 24) return KRN_ERROR_CODEC_MISMATCH;
  for (int c = 0; c < 3; ++c)
    if (siz.comp[c].bSigned) return KRN_ERROR_CODEC_MISMATCH;
  return KRN_SUCCESS;
}

// Tests for the end-of-codestream marker FF D9 in the last two bytes. The answer does not stop a
// decode; it only decides which error a failed one returns.
bool EndsWithEoc(const uint8_t* cs, size_t n) { return n >= 2 && cs[n - 2] == 0xFF && cs[n - 1] == 0xD9; }

// ---------------------------------------------------------------- fltInfo
int Info(KRNFILTERINFO* r) {
  if (!r || r->uStructSize != sizeof(KRNFILTERINFO) || !r->pFileInfo) return KRN_ERROR_INV_PARAMETER;
  Buffer file(kSource);
  int rc = ReadAll(r->hFile, r->pszFile, file);
  if (rc != KRN_SUCCESS) return rc;
  size_t off = 0, len = 0;
  if (Identify(file.Data(), file.Size(), &off, &len) == Container::None) return KRN_ERROR_FILE_FORMAT;
  Siz siz;
  rc = ReadSiz(file.Data() + off, len, siz);
  // All parse failures become a format error here, whereas Load passes the code of ReadSiz
  // through.
  if (rc != KRN_SUCCESS) return KRN_ERROR_FILE_FORMAT;
  if (siz.nComponents != 1 && siz.nComponents != 3) return KRN_ERROR_CODEC_UNSUPPORTED;
  KRNFILEINFO* fi = r->pFileInfo;
  // The caller's structure size is the one field that survives the clearing.
  const V_UINT32 size = fi->uStructSize;
  std::memset(fi, 0, sizeof *fi);
  fi->uStructSize = size;
  fi->Format = KRN_FORMAT_J2K;
  fi->Width = static_cast<V_INT32>(siz.Width());
  fi->Height = static_cast<V_INT32>(siz.Height());
  fi->BitsPerPixel = InfoBits(siz);
  fi->Order = fi->BitsPerPixel == 24 ? KRN_ORDER_BGR : (fi->BitsPerPixel == 12 || fi->BitsPerPixel == 16 ? KRN_ORDER_GRAY : KRN_ORDER_RGB);
  // Rows are padded to four bytes: 5 pixels of 12 bits are 60 bits, so the stride is 8.
  fi->BytesPerLine = static_cast<V_INT32>(vkcodec::StrideOf(siz.Width(), fi->BitsPerPixel));
  fi->SizeDisk = file.Size();
  // Widened before multiplying, so a large image does not overflow 32 bits.
  fi->SizeMem = static_cast<V_UINT64>(fi->BytesPerLine) * siz.Height();
  const char16_t kName[] = u"JPEG2000";
  // sizeof counts the terminating zero, so the copied name is complete.
  std::memcpy(fi->Compression, kName, sizeof kName);
  fi->ViewPerspective = KRN_TOP_LEFT;
  fi->PageNumber = 1;
  fi->TotalPages = 1;
  return KRN_SUCCESS;
}

// ---------------------------------------------------------------- fltLoad
int Load(KRNFILTERLOAD* r) {
  if (!r || r->uStructSize != sizeof(KRNFILTERLOAD) || !r->pFileInfo || !r->pfnCallback) return KRN_ERROR_INV_PARAMETER;
  KRNFILEINFO* fi = r->pFileInfo;
  if (fi->Format != KRN_FORMAT_J2K) return KRN_ERROR_INVALID_FORMAT;
  if (fi->Width < 1 || fi->Height < 1 || fi->Width > 65535 * 4 || fi->Height > 65535 * 4) return KRN_ERROR_INV_PARAMETER;
  const int d = RowDepth(fi->BitsPerPixel);
  if (d == 0) return KRN_ERROR_INV_PARAMETER;
  const uint32_t w = static_cast<uint32_t>(fi->Width), h = static_cast<uint32_t>(fi->Height);
  // Anything but RGB order is written as B, G, R. This has an effect only for three components.
  const bool bgr = fi->Order != KRN_ORDER_RGB;

  Buffer file(kSource);
  int rc = ReadAll(-1, r->pszFile, file);
  if (rc != KRN_SUCCESS) return rc;
  size_t off = 0, len = 0;
  const Container kind = Identify(file.Data(), file.Size(), &off, &len);
  if (kind == Container::None) return KRN_ERROR_FILE_FORMAT;
  Siz siz;
  rc = ReadSiz(file.Data() + off, len, siz);
  if (rc != KRN_SUCCESS) return rc;
  rc = CheckSiz(siz, w, h, d);
  if (rc != KRN_SUCCESS) return rc;
  const bool complete = EndsWithEoc(file.Data() + off, len);

  CodecHolder codec;
  // The container decides the decoder: a JP2 file needs its boxes parsed, and for that reason the
  // stream below covers the whole file rather than just the codestream at off.
  codec.p = opj_create_decompress(kind == Container::Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!codec.p) return KRN_ERROR_NO_MEMORY;
  Silence(codec.p);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  if (!opj_setup_decoder(codec.p, &params)) return KRN_ERROR_FILE_FORMAT;
  opj_decoder_set_strict_mode(codec.p, OPJ_TRUE);
  opj_codec_set_threads(codec.p, 0);

  InStream in{file.Data(), file.Size()};
  StreamHolder stream;
  stream.p = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
  if (!stream.p) return KRN_ERROR_NO_MEMORY;
  // No free function is given because the state is a local; it is declared before the StreamHolder
  // and so outlives the stream.
  opj_stream_set_user_data(stream.p, &in, nullptr);
  opj_stream_set_user_data_length(stream.p, file.Size());
  opj_stream_set_read_function(stream.p, InRead);
  opj_stream_set_skip_function(stream.p, InSkip);
  opj_stream_set_seek_function(stream.p, InSeek);

  // Picks one code for all decode failures below: a stream that lacks its end marker is reported
  // as cut short, a complete one as corrupt.
  const int failed = complete ? KRN_ERROR_FILE_FORMAT : KRN_ERROR_FILE_READ;
  ImageHolder image;
  if (!opj_read_header(stream.p, codec.p, &image.p) || !image.p) return failed;
  // Ending the decompression must succeed too; otherwise no row is delivered at all.
  if (!opj_decode(codec.p, stream.p, image.p) || !opj_end_decompress(codec.p, stream.p)) return failed;

  // The decoded image must still be what the SIZ promised (a JP2 palette may change it).
  const opj_image_t* im = image.p;
  const int nc = static_cast<int>(im->numcomps);
  if (nc != 1 && nc != 3) return KRN_ERROR_CODEC_UNSUPPORTED;
  for (int c = 0; c < nc; ++c) {
    const opj_image_comp_t& cp = im->comps[c];
    if (cp.dx != 1 || cp.dy != 1) return KRN_ERROR_CODEC_UNSUPPORTED;
    // Component width equal to w is what makes the index y * w + x valid in the row loop.
    if (!cp.data || cp.w != w || cp.h != h) return KRN_ERROR_CODEC_MISMATCH;
    // The limit of 31 keeps the shifts that build lo and hi defined.
    if (cp.prec < 1 || cp.prec > 31) return KRN_ERROR_CODEC_MISMATCH;
    if (nc == 3 && (cp.sgnd || d != 24)) return KRN_ERROR_CODEC_MISMATCH;
    if (nc == 1 && d != 24 && static_cast<int>(cp.prec) > (d == 32 ? 31 : d)) return KRN_ERROR_CODEC_MISMATCH;
  }

  Buffer row(kSource);
  const size_t stride = vkcodec::StrideOf(w, d);
  // One buffer serves all rows, so a callback must take what it needs before it returns. Allocate
  // zeroed it and the loops write only pixels, so the padding stays zero.
  if (!row.Allocate(stride, __LINE__)) return KRN_ERROR_NO_MEMORY;
  uint8_t* out = row.Data();
  for (uint32_t y = 0; y < h; ++y) {
    const size_t o = static_cast<size_t>(y) * w;
    if (nc == 1) {
      const opj_image_comp_t& cp = im->comps[0];
      const int prec = static_cast<int>(cp.prec);
      // The range of the precision: 12 bits signed is -2048 … 2047, unsigned 0 … 4095. Without the
      // clamp, an overshoot to 4096 in a 12-bit row would lose its top bit and turn into 0.
      const int32_t lo = cp.sgnd ? -(1 << (prec - 1)) : 0;
      const int32_t hi = cp.sgnd ? (1 << (prec - 1)) - 1 : static_cast<int32_t>((1u << prec) - 1);
      for (uint32_t x = 0; x < w; ++x) {
        int32_t v = cp.data[o + x];
        v = v < lo ? lo : (v > hi ? hi : v);
        if (d == 24) {
          // For signed 12-bit input, -2048 becomes 0, 0 becomes 2048 >> 4 = 128 and 2047 becomes
          // 255. Precisions below 8 are not stretched: 4 bits stay within 0 … 15.
          uint32_t u = static_cast<uint32_t>(v - lo);  // offset binary for display
          if (prec > 8) u >>= prec - 8;
          out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = static_cast<uint8_t>(u);
        } else {
          // Two's complement in D bits: the sign extends to the top of the sample.
          vkrows::PutSample(out, d, x, static_cast<uint32_t>(v));
        }
      }
    } else {
      for (int c = 0; c < 3; ++c) {
        const opj_image_comp_t& cp = im->comps[c];
        const int prec = static_cast<int>(cp.prec);
        const int32_t hi = static_cast<int32_t>((1u << prec) - 1);
        // Component 0 is red, so in B, G, R rows it goes to byte 2 and blue to byte 0.
        const int byte = bgr ? 2 - c : c;
        for (uint32_t x = 0; x < w; ++x) {
          int32_t v = cp.data[o + x];
          v = v < 0 ? 0 : (v > hi ? hi : v);
          uint32_t u = static_cast<uint32_t>(v);
          if (prec > 8) u >>= prec - 8;
          out[3 * x + byte] = static_cast<uint8_t>(u);
        }
      }
    }
    V_UINT32 flags = KRN_ROW_FLAG_DATA | KRN_ROW_FLAG_TOPFIRST;
    // An image of one row carries both the first and the last flag.
    if (y == 0) flags |= KRN_ROW_FLAG_FIRST;
    if (y + 1 == h) flags |= KRN_ROW_FLAG_LAST;
    const V_INT32 res = r->pfnCallback(fi, r->pBitmap, out, flags, static_cast<V_INT32>(y), 1, r->pUserData);
    // The callback's code is returned unchanged. Rows already delivered are not taken back, so the
    // receiver may be left with a partial image.
    if (res != KRN_SUCCESS) return res;
  }
  return KRN_SUCCESS;
}

// ---------------------------------------------------------------- fltSave
bool PowerOfTwo(V_INT32 v) { return v > 0 && (v & (v - 1)) == 0; }

// Runs before the row source is started, so bad options are refused without calling the caller's
// services.
int CheckOptions(const FILEJ2KOPTIONS& o) {
  if (o.uStructSize != sizeof(FILEJ2KOPTIONS)) return KRN_ERROR_INV_PARAMETER;
  if (o.nCompressionControl < 0 || o.nCompressionControl > 3) return KRN_ERROR_INV_PARAMETER;
  if (o.nProgressionOrder < 0 || o.nProgressionOrder > 4) return KRN_ERROR_INV_PARAMETER;
  // Both sides are powers of two from 4 to 1024 with an area of at most 4096: 64 × 64 and 1024 × 4
  // pass, 128 × 64 does not. The side limits are tested first, which keeps the product within an
  // int.
  if (!PowerOfTwo(o.nCodeBlockWidth) || !PowerOfTwo(o.nCodeBlockHeight) || o.nCodeBlockWidth < 4 ||
      o.nCodeBlockHeight < 4 || o.nCodeBlockWidth > 1024 || o.nCodeBlockHeight > 1024 ||
      o.nCodeBlockWidth * o.nCodeBlockHeight > 4096)
    return KRN_ERROR_INV_PARAMETER;
  if (o.nGuardBits < 0 || o.nGuardBits > 7) return KRN_ERROR_INV_PARAMETER;
  // Save passes levels + 1 as the number of resolutions, hence the limit one below OpenJPEG's
  // maximum.
  if (o.nDecompositionLevels < 0 || o.nDecompositionLevels > OPJ_J2K_MAXRLVLS - 1) return KRN_ERROR_INV_PARAMETER;
  if (o.nTileWidth < 1 || o.nTileHeight < 1 || o.nImageOffsetX < 0 || o.nImageOffsetY < 0 || o.nTileOffsetX < 0 ||
      o.nTileOffsetY < 0)
    return KRN_ERROR_INV_PARAMETER;
  // The tile grid may not start right of or below the image, and its first tile must overlap the
  // image. With tile offset 0 and width 512, an image offset of 512 is refused. The sum is taken
  // in 64 bits so it cannot overflow.
  if (o.nTileOffsetX > o.nImageOffsetX || o.nTileOffsetY > o.nImageOffsetY) return KRN_ERROR_INV_PARAMETER;
  if (static_cast<int64_t>(o.nTileOffsetX) + o.nTileWidth <= o.nImageOffsetX ||
      static_cast<int64_t>(o.nTileOffsetY) + o.nTileHeight <= o.nImageOffsetY)
    return KRN_ERROR_INV_PARAMETER;
  // Only infinity and NaN are refused; a finite ratio below 1 is raised to 1 in Save.
  if (o.nCompressionControl == 1 && !(std::isfinite(o.fCompressionRatio))) return KRN_ERROR_INV_PARAMETER;
  // The target size is a divisor later, so it must not be zero.
  if (o.nCompressionControl == 2 && o.nTargetFileSize < 1) return KRN_ERROR_INV_PARAMETER;
  return KRN_SUCCESS;
}

// Source rows: through the caller's services, or from the bitmap itself.
class RowSource {
public:
  explicit RowSource(KRNFILTERSAVE* r) : m_r(r) {}
  // Covers the returns between Begin and the explicit Finish in Save.
  ~RowSource() { Finish(); }
  int Begin(int bits, int order) {
    if (m_r->pfnBegin) {
      if (!m_r->pfnRows) return KRN_ERROR_INV_PARAMETER;
      std::memset(&m_fmt, 0, sizeof m_fmt);
      m_fmt.uStructSize = sizeof m_fmt;
      // Set before the call, so pfnEnd also runs when pfnBegin itself fails.
      m_bBegun = true;
      const V_INT32 rc = m_r->pfnBegin(m_r->pServiceContext, bits, order, 0, &m_fmt);
      if (rc != KRN_SUCCESS) return rc;
      if (m_fmt.BitsPerPixel != bits) return KRN_ERROR_INV_PARAMETER;
    } else {
      const BITMAPHANDLE* b = m_r->pBitmap;
      if (b->uStructSize != sizeof(BITMAPHANDLE) || !(b->Flags & KRN_BITMAP_ALLOCATED)) return KRN_ERROR_INV_PARAMETER;
      // Packed 12-bit rows may stand in for 16, because Save reads samples at the depth in
      // Format() and not at the depth it asked for.
      const bool fits = b->BitsPerPixel == bits || (bits == 16 && b->BitsPerPixel == 12);
      if (!fits) return KRN_ERROR_INV_PARAMETER;
      m_fmt = *b;
      if (!m_row.Allocate(static_cast<size_t>(b->BytesPerLine), __LINE__)) return KRN_ERROR_NO_MEMORY;
    }
    // Applies to both kinds of source: the stride must match width and depth exactly, since Save
    // addresses pixels within a row from those two alone.
    if (m_fmt.Width < 1 || m_fmt.Height < 1 ||
        static_cast<size_t>(m_fmt.BytesPerLine) != vkcodec::StrideOf(static_cast<uint32_t>(m_fmt.Width), m_fmt.BitsPerPixel))
      return KRN_ERROR_INV_PARAMETER;
    return KRN_SUCCESS;
  }
  const BITMAPHANDLE& Format() const { return m_fmt; }
  // Row y, or null when the service fails (its code in *pRc).
  const uint8_t* Row(int y, int* pRc) {
    // With services the returned pointer is the service's own memory; otherwise it is m_row, which
    // the next call overwrites. Use a row up before asking for another.
    if (m_r->pfnBegin) {
      const V_UINT8* p = nullptr;
      *pRc = m_r->pfnRows(m_r->pServiceContext, y, 1, &p);
      if (*pRc != KRN_SUCCESS) return nullptr;
      if (!p) *pRc = KRN_ERROR_INV_PARAMETER;
      return p;
    }
    const V_INT32 n = V_KrnGetBitmapRow(m_r->pBitmap, m_row.Data(), y, static_cast<V_UINT32>(m_fmt.BytesPerLine));
    *pRc = n == m_fmt.BytesPerLine ? KRN_SUCCESS : KRN_ERROR_INV_PARAMETER;
    return *pRc == KRN_SUCCESS ? m_row.Data() : nullptr;
  }
  // Clearing the flag makes a second call harmless, so the explicit call and the destructor
  // together run pfnEnd once.
  void Finish() {
    if (m_bBegun && m_r->pfnEnd) m_r->pfnEnd(m_r->pServiceContext);
    m_bBegun = false;
  }

private:
  KRNFILTERSAVE* m_r;
  BITMAPHANDLE m_fmt{};
  bool m_bBegun = false;
  Buffer m_row{kSource};
};

int Save(KRNFILTERSAVE* r) {
  // The bitmap is required even when the rows come from the services.
  if (!r || r->uStructSize != sizeof(KRNFILTERSAVE) || !r->pBitmap) return KRN_ERROR_INV_PARAMETER;
  if (r->nFormat != KRN_FORMAT_J2K) return KRN_ERROR_INVALID_FORMAT;
  const int bits = r->nBitsPerPixel;
  if (bits != 8 && bits != 12 && bits != 16 && bits != 24 && bits != 32) return KRN_ERROR_INV_PARAMETER;
  FILEJ2KOPTIONS o = FILEJ2KOPTIONS_DEFAULTS;
  if (r->pJ2KOptions) {
    if (r->uJ2KOptionsSize != sizeof(FILEJ2KOPTIONS)) return KRN_ERROR_INV_PARAMETER;
    std::memcpy(&o, r->pJ2KOptions, sizeof o);
  }
  int rc = CheckOptions(o);
  if (rc != KRN_SUCCESS) return rc;

  // Packed 12-bit output is requested as 16-bit rows; the precision comes from LowBit and HighBit,
  // not from the row depth.
  const int want = bits == 12 ? 16 : bits;
  RowSource src(r);
  rc = src.Begin(want, bits == 24 ? KRN_ORDER_RGB : (bits == 8 ? KRN_ORDER_RGB : KRN_ORDER_GRAY));
  if (rc != KRN_SUCCESS) return rc;
  const BITMAPHANDLE& fmt = src.Format();
  const uint32_t w = static_cast<uint32_t>(fmt.Width), h = static_cast<uint32_t>(fmt.Height);
  const int nc = bits == 24 ? 3 : 1;
  int prec = 8, lo = 0;
  bool sgn = false;
  if (bits != 8 && bits != 24) {
    lo = fmt.LowBit;
    // LowBit 4 and HighBit 15 give precision 12 with samples shifted down by 4. Eight-bit and
    // colour rows skip this and keep precision 8 from bit 0.
    prec = fmt.HighBit - fmt.LowBit + 1;
    if (fmt.LowBit < 0 || prec < 1 || fmt.HighBit >= fmt.BitsPerPixel) return KRN_ERROR_INV_PARAMETER;
    if (prec > 31) return KRN_ERROR_CODEC_MISMATCH;
    sgn = (fmt.Flags & KRN_BITMAP_SIGNED) != 0;
  }

  opj_image_cmptparm_t cp[3];
  std::memset(cp, 0, sizeof cp);
  for (int c = 0; c < nc; ++c) {
    cp[c].dx = cp[c].dy = 1;
    cp[c].w = w;
    cp[c].h = h;
    cp[c].x0 = static_cast<OPJ_UINT32>(o.nImageOffsetX);
    cp[c].y0 = static_cast<OPJ_UINT32>(o.nImageOffsetY);
    cp[c].prec = static_cast<OPJ_UINT32>(prec);
    cp[c].sgnd = sgn ? 1 : 0;
  }
  ImageHolder image;
  image.p = opj_image_create(static_cast<OPJ_UINT32>(nc), cp, nc == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (!image.p) return KRN_ERROR_NO_MEMORY;
  image.p->x0 = static_cast<OPJ_UINT32>(o.nImageOffsetX);
  image.p->y0 = static_cast<OPJ_UINT32>(o.nImageOffsetY);
  // x1 and y1 are exclusive edges that include the offset: offset 8 and width 512 give 520.
  image.p->x1 = image.p->x0 + w;
  image.p->y1 = image.p->y0 + h;

  const uint32_t mask = prec >= 32 ? 0xFFFFFFFFu : (1u << prec) - 1;
  const int rowBits = fmt.BitsPerPixel;
  const bool bgrRows = nc == 3 && fmt.Order == KRN_ORDER_BGR;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = src.Row(static_cast<int>(y), &rc);
    if (!row) return rc;
    const size_t o2 = static_cast<size_t>(y) * w;
    if (nc == 3) {
      for (int c = 0; c < 3; ++c) {
        const int byte = bgrRows ? 2 - c : c;
        OPJ_INT32* dst = image.p->comps[c].data + o2;
        for (uint32_t x = 0; x < w; ++x) dst[x] = row[3 * x + byte];
      }
      continue;
    }
    OPJ_INT32* dst = image.p->comps[0].data + o2;
    for (uint32_t x = 0; x < w; ++x) {
      // Shifting and masking drops whatever lies outside LowBit … HighBit. For signed data with
      // bits 0 … 11, 0x0FFF has its top bit set, becomes 0xFFFFFFFF and is stored as -1.
      uint32_t v = (vkrows::GetSample(row, rowBits, x) >> lo) & mask;
      if (sgn && (v >> (prec - 1)) & 1) v |= ~mask;  // sign-extend from HighBit
      dst[x] = static_cast<OPJ_INT32>(v);
    }
  }
  // All samples are copied by now, so the caller's row service is ended before compression starts.
  src.Finish();

  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  // This only switches the transform on; whether it is the reversible or irreversible one follows
  // from the wavelet chosen on the next line.
  p.tcp_mct = static_cast<char>(nc == 3 && o.bColorTransform ? 1 : 0);
  p.irreversible = o.nCompressionControl == 0 ? 0 : 1;
  p.tcp_numlayers = 1;
  p.cp_disto_alloc = 1;
  double ratio = 0;
  // Samples count as whole bytes, so 12 bits take two: 512 × 512 gray is 524288 bytes, and a
  // target of 65536 gives ratio 8. Starting from a double avoids integer overflow.
  const double raw = static_cast<double>(w) * h * nc * ((prec + 7) / 8);
  switch (o.nCompressionControl) {
    case 1: ratio = o.fCompressionRatio; break;
    case 2: ratio = raw / o.nTargetFileSize; break;
    case 3: ratio = r->nQualityFactor / 2.0; break;
    default: break;
  }
  // Written as a negation so that NaN also becomes 1. Control 0 keeps ratio 0, which OpenJPEG
  // takes as no rate limit.
  if (o.nCompressionControl != 0 && !(ratio >= 1.0)) ratio = 1.0;
  p.tcp_rates[0] = static_cast<float>(ratio);
  p.tile_size_on = OPJ_TRUE;
  p.cp_tdx = o.nTileWidth;
  p.cp_tdy = o.nTileHeight;
  p.cp_tx0 = o.nTileOffsetX;
  p.cp_ty0 = o.nTileOffsetY;
  p.image_offset_x0 = o.nImageOffsetX;
  p.image_offset_y0 = o.nImageOffsetY;
  // OpenJPEG refuses more levels than the smallest side allows.
  uint32_t side = w < h ? w : h;
  if (static_cast<uint32_t>(o.nTileWidth) < side) side = static_cast<uint32_t>(o.nTileWidth);
  if (static_cast<uint32_t>(o.nTileHeight) < side) side = static_cast<uint32_t>(o.nTileHeight);
  // Lowers the levels until 2^levels fits the smallest side: with side 20 and 5 levels asked, 32
  // is too large and 16 fits, leaving 4 levels and 5 resolutions.
  int levels = o.nDecompositionLevels;
  while (levels > 0 && (uint64_t(1) << levels) > side) --levels;
  p.numresolution = levels + 1;
  p.prog_order = static_cast<OPJ_PROG_ORDER>(o.nProgressionOrder);
  p.cblockw_init = o.nCodeBlockWidth;
  p.cblockh_init = o.nCodeBlockHeight;

  CodecHolder codec;
  codec.p = opj_create_compress(OPJ_CODEC_J2K);
  if (!codec.p) return KRN_ERROR_NO_MEMORY;
  Silence(codec.p);
  if (!opj_setup_encoder(codec.p, &p, image.p)) return KRN_ERROR_INV_PARAMETER;
  char guard[32];
  // The encoder parameters have no field for guard bits, so they go in as a text option. That call
  // belongs after the encoder setup and before compression starts, and its list ends with a null.
  std::snprintf(guard, sizeof guard, "GUARD_BITS=%d", o.nGuardBits);
  const char* extra[] = {guard, nullptr};
  if (!opj_encoder_set_extra_options(codec.p, extra)) return KRN_ERROR_INV_PARAMETER;
  opj_codec_set_threads(codec.p, 0);

  // Declared before the stream holder, because the stream's callbacks write into it.
  OutStream out;
  StreamHolder stream;
  stream.p = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
  if (!stream.p) return KRN_ERROR_NO_MEMORY;
  opj_stream_set_user_data(stream.p, &out, nullptr);
  opj_stream_set_write_function(stream.p, OutWrite);
  opj_stream_set_skip_function(stream.p, OutSkip);
  opj_stream_set_seek_function(stream.p, OutSeek);
  // The order is fixed and the first failure skips the rest.
  if (!opj_start_compress(codec.p, image.p, stream.p) || !opj_encode(codec.p, stream.p) ||
      !opj_end_compress(codec.p, stream.p))
    return KRN_ERROR_FILE_WRITE;
  // The target is opened only once compression has succeeded, so a failed encode does not truncate
  // an existing file.
  return WriteAll(r->pszFile, out.buf.Data(), out.size);
}

}  // namespace

}  // namespace vkj2k

extern "C" {

// Exceptions must not cross the C boundary, so each entry point catches everything: failed
// allocations become the memory code, the rest a format error.
VKDICOM_EXPORT V_INT32 fltInfo(pKRNFILTERINFO pInfo) {
  try {
    return vkj2k::Info(pInfo);
  } catch (const std::bad_alloc&) {
    return KRN_ERROR_NO_MEMORY;
  } catch (...) {
    return KRN_ERROR_FILE_FORMAT;
  }
}

VKDICOM_EXPORT V_INT32 fltLoad(pKRNFILTERLOAD pLoad) {
  try {
    return vkj2k::Load(pLoad);
  } catch (const std::bad_alloc&) {
    return KRN_ERROR_NO_MEMORY;
  } catch (...) {
    return KRN_ERROR_FILE_FORMAT;
  }
}

VKDICOM_EXPORT V_INT32 fltSave(pKRNFILTERSAVE pSave) {
  try {
    return vkj2k::Save(pSave);
  } catch (const std::bad_alloc&) {
    return KRN_ERROR_NO_MEMORY;
  } catch (...) {
    return KRN_ERROR_FILE_FORMAT;
  }
}

}  // extern "C"
