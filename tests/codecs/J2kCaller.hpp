// The kernel side of the JPEG 2000 filter, as a host drives it: it fills the kernel's
// records, collects the delivered rows, and serves the row services of a save from a
// kernel bitmap. Codestreams travel through temporary files (or, for the redirection
// test, through the kernel's per-thread file I/O).
#pragma once

#include "codecs/CodecTestSupport.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace vkcodectest {

// plugin must be declared before the pointers, because their initialisers already call it.
struct J2kFilter {
  Plugin plugin{"libVFJ2K15U.so", {"fltInfo", "fltLoad", "fltSave"}};
  pfnFltInfo info = plugin.Get<pfnFltInfo>("fltInfo");
  pfnFltLoad load = plugin.Get<pfnFltLoad>("fltLoad");
  pfnFltSave save = plugin.Get<pfnFltSave>("fltSave");
};

// An inline function has one static for the whole program, so test files that include this header
// share a single loaded filter.
inline J2kFilter& J2k() {
  static J2kFilter f;
  return f;
}

// A file in the temporary folder, removed with the object.
class TempFile {
public:
  explicit TempFile(const std::string& suffix = ".j2k") {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts like an unset one. mkstemps replaces the six X in place, which is why
    // the name is copied into a writable, zero-terminated buffer, and it needs the suffix length
    // to find them.
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/vkcodecXXXXXX" + suffix;
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = mkstemps(buf.data(), static_cast<int>(suffix.size()));
    // Only the unique, existing name is wanted. The file is opened again by path later, here or by
    // the filter.
    if (fd >= 0) ::close(fd);
    m_path = buf.data();
  }
  ~TempFile() { std::remove(m_path.c_str()); }
  // Two objects with the same path would each remove the file, the first while the other still
  // uses it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Path() const { return m_path; }
  void Write(const std::vector<uint8_t>& b) const {
    std::ofstream o(m_path, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // A file that can't be opened gives an empty vector, not an error.
  std::vector<uint8_t> Read() const {
    std::ifstream i(m_path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(i), std::istreambuf_iterator<char>());
  }

private:
  std::string m_path;
};

// ---------------------------------------------------------------- decoding

struct J2kDecoded {
  int result = 0;
  std::vector<uint8_t> rows;        // the delivered rows, one after another
  std::vector<V_UINT32> flags;      // per delivered row
  std::vector<V_INT32> rowNumbers;
  bool bBitmapPassedThrough = true;  // every callback saw the caller's handle, unchanged
  // Bytes taken from each delivered row, so row i of the delivery starts at i * stride in rows. It
  // must be set before the load, as the callback reads it.
  size_t stride = 0;
};

// What CollectRow needs, passed through the user pointer. snapshot holds the handle's bytes from
// before the load; out, pTarget and pInfo point at locals of J2kDecodeFile and are valid only
// while it runs.
struct LoadContext {
  J2kDecoded* out;
  pBITMAPHANDLE pTarget;
  BITMAPHANDLE snapshot;
  pKRNFILEINFO pInfo;
  int nStopAt;
  int nStopCode;
};

inline V_INT32 CollectRow(pKRNFILEINFO pInfo, pBITMAPHANDLE pBitmap, V_UINT8* pRow, V_UINT32 uFlags, V_INT32 nRow,
                          V_INT32 nLines, void* pUser) {
  LoadContext* c = static_cast<LoadContext*>(pUser);
  // Rows must come one at a time and with the caller's own file information. Otherwise the
  // callback answers -999 and records nothing.
  if (pInfo != c->pInfo || nLines != 1) return -999;
  // Compares both the address and the bytes, so a copy of the handle is noticed as well as a
  // changed field. The row is still collected.
  if (pBitmap != c->pTarget || std::memcmp(pBitmap, &c->snapshot, sizeof c->snapshot) != 0)
    c->out->bBitmapPassedThrough = false;
  // The callback is told no row length, so it relies on the filter delivering at least stride
  // bytes.
  c->out->rows.insert(c->out->rows.end(), pRow, pRow + c->out->stride);
  c->out->flags.push_back(uFlags);
  c->out->rowNumbers.push_back(nRow);
  // The row is stored before the stop code is returned, so the row at which the load stops is
  // among the results. The default -1 stands for no stop.
  if (nRow == c->nStopAt) return c->nStopCode;
  return KRN_SUCCESS;
}

// Decodes a file through fltLoad with the file information of a caller.
inline J2kDecoded J2kDecodeFile(const std::string& path, uint32_t w, uint32_t h, int bits, int order = KRN_ORDER_BGR,
                                int stopAt = -1, int stopCode = 0, int format = KRN_FORMAT_J2K) {
  J2kDecoded out;
  // The row depth is the next one up from 8, 12 and 16: 10 bits arrive in 12-bit rows and 13 bits
  // in 16-bit rows, while 24 stays 24. The file information still gets the original number.
  const int d = bits <= 8 ? 8 : bits <= 12 ? 12 : bits <= 16 ? 16 : bits;
  out.stride = Stride(w, d);
  KRNFILEINFO info{};
  info.uStructSize = sizeof info;
  info.Format = format;
  info.Width = static_cast<V_INT32>(w);
  info.Height = static_cast<V_INT32>(h);
  info.BitsPerPixel = bits;
  info.Order = order;
  info.ViewPerspective = KRN_TOP_LEFT;
  info.PageNumber = 1;
  // The target belongs to the caller: a live handle the filter must not touch.
  BITMAPHANDLE target{};
  V_KrnInitBitmap(&target, sizeof target, static_cast<V_INT32>(w), static_cast<V_INT32>(h), 8);
  // A mark that must survive the load. It has to be set before ctx copies target, or the
  // comparison in CollectRow would report a change the filter did not make.
  target.MinVal = 1234;
  LoadContext ctx{&out, &target, target, &info, stopAt, stopCode};
  KRNFILTERLOAD load{};
  load.uStructSize = sizeof load;
  load.pszFile = path.c_str();
  load.pBitmap = &target;
  load.uBitmapStructSize = sizeof target;
  load.pfnCallback = CollectRow;
  load.pFileInfo = &info;
  load.pUserData = &ctx;
  // The callbacks fill out during this call, through ctx, so out is complete only when it returns.
  out.result = J2k().load(&load);
  return out;
}

inline J2kDecoded J2kDecode(const std::vector<uint8_t>& stream, uint32_t w, uint32_t h, int bits, int order = KRN_ORDER_BGR,
                            int stopAt = -1, int stopCode = 0) {
  // The file has to outlive the decode; it is removed when f goes out of scope, after the result
  // has been built.
  TempFile f;
  f.Write(stream);
  return J2kDecodeFile(f.Path(), w, h, bits, order, stopAt, stopCode);
}

// ---------------------------------------------------------------- encoding

// A kernel bitmap holding an image, freed with the object.
class KernelBitmap {
public:
  KernelBitmap(const Image& im, int lowBit, int highBit, bool bSigned) {
    // Only 24-bit images bring their own colour order; the other depths get a fixed one.
    const int order = im.bits == 24 ? im.order : (im.bits == 8 ? KRN_ORDER_RGB : KRN_ORDER_GRAY);
    m_rc = V_KrnAllocateBitmap(&m_bm, sizeof m_bm, KRN_MEMORY_CONVENTIONAL, static_cast<V_INT32>(im.w),
                               static_cast<V_INT32>(im.h), im.bits, order, nullptr, KRN_TOP_LEFT, nullptr, 0);
    // After a failed allocation no row is written, and Result tells the caller to give up.
    if (m_rc != KRN_SUCCESS) return;
    const std::vector<uint8_t> rows = ToRows(im);
    for (uint32_t y = 0; y < im.h; ++y)
      V_KrnPutBitmapRow(&m_bm, rows.data() + y * im.StrideBytes(), static_cast<V_INT32>(y),
                        static_cast<V_UINT32>(im.StrideBytes()));
    // The allocation is not told about the field or the sign, so they are set by hand. The samples
    // are not touched: the bits are taken as the image holds them.
    m_bm.LowBit = lowBit;
    m_bm.HighBit = highBit;
    if (bSigned) m_bm.Flags |= KRN_BITMAP_SIGNED;
    m_bm.XResolution = m_bm.YResolution = 96;
  }
  ~KernelBitmap() { V_KrnFreeBitmap(&m_bm); }
  KernelBitmap(const KernelBitmap&) = delete;
  KernelBitmap& operator=(const KernelBitmap&) = delete;
  int Result() const { return m_rc; }
  BITMAPHANDLE* Get() { return &m_bm; }

private:
  BITMAPHANDLE m_bm{};
  int m_rc = 0;
};

// The row services: rows of the source bitmap converted to what Begin asked for.
struct RowServices {
  // Borrowed from the caller, and in use until the save has ended.
  BITMAPHANDLE* pSource = nullptr;
  int nBits = 0, nOrder = 0;
  // One row each, sized by Begin and reused by Rows, so a delivered row is valid only until the
  // next call of Rows.
  std::vector<uint8_t> in, out;
  // Let a test check that the filter called each service as often as it should, also after an
  // error.
  int nBegins = 0, nEnds = 0, nRowCalls = 0;
  int nFailRowsAt = -1, nFailCode = 0;  // make Rows fail at this row
  int nBeginCode = KRN_SUCCESS;         // Begin's result

  static V_INT32 Begin(void* ctx, V_INT32 nBits, V_INT32 nOrder, V_UINT32, pBITMAPHANDLE pFmt) {
    RowServices* s = static_cast<RowServices*>(ctx);
    ++s->nBegins;
    s->nBits = nBits;
    s->nOrder = nOrder;
    // Calls and the requested format are recorded before this point, so they can be examined even
    // when Begin is made to fail.
    if (s->nBeginCode != KRN_SUCCESS) return s->nBeginCode;
    const BITMAPHANDLE& src = *s->pSource;
    // Describes the rows to come, not a bitmap with memory. Depth, order and line length are those
    // the filter asked for; size, field, sign and resolution come from the source.
    std::memset(pFmt, 0, sizeof *pFmt);
    pFmt->uStructSize = sizeof *pFmt;
    pFmt->Width = src.Width;
    pFmt->Height = src.Height;
    pFmt->BitsPerPixel = nBits;
    pFmt->BytesPerLine = static_cast<V_INT32>(Stride(static_cast<uint32_t>(src.Width), nBits));
    pFmt->Order = nOrder;
    pFmt->LowBit = src.LowBit;
    pFmt->HighBit = src.HighBit;
    pFmt->Flags = src.Flags & KRN_BITMAP_SIGNED;
    pFmt->XResolution = src.XResolution;
    pFmt->YResolution = src.YResolution;
    pFmt->ViewPerspective = KRN_TOP_LEFT;
    s->in.assign(static_cast<size_t>(src.BytesPerLine), 0);
    s->out.assign(static_cast<size_t>(pFmt->BytesPerLine), 0);
    return KRN_SUCCESS;
  }
  static V_INT32 Rows(void* ctx, V_INT32 nRow, V_INT32 nCount, const V_UINT8** ppRows) {
    RowServices* s = static_cast<RowServices*>(ctx);
    ++s->nRowCalls;
    // Counted above, so the failing call is included in nRowCalls.
    if (nRow == s->nFailRowsAt) return s->nFailCode;
    // There is a single output row, so more than one row per call can't be served.
    if (nCount != 1) return KRN_ERROR_INV_PARAMETER;
    const BITMAPHANDLE& src = *s->pSource;
    V_KrnGetBitmapRow(&src, s->in.data(), nRow, static_cast<V_UINT32>(s->in.size()));
    // Clears what the previous row left behind, including the padding at the end that the loop
    // below does not write.
    std::fill(s->out.begin(), s->out.end(), 0);
    for (V_INT32 x = 0; x < src.Width; ++x) {
      if (s->nBits == 24) {
        const uint8_t* p = s->in.data() + 3 * x;
        // When the orders differ, the first and third byte change places and the middle one stays.
        // This branch reads three bytes per pixel, so it needs a 24-bit source.
        const bool swap = src.Order != s->nOrder;
        s->out[3 * x] = swap ? p[2] : p[0];
        s->out[3 * x + 1] = p[1];
        s->out[3 * x + 2] = swap ? p[0] : p[2];
      } else {
        // Changes the storage only: the sample read from a 12-bit row is handed on as the same
        // number for a 16-bit row, without scaling.
        PutSample(s->out.data(), s->nBits, static_cast<uint32_t>(x), GetSample(s->in.data(), src.BitsPerPixel, static_cast<uint32_t>(x)));
      }
    }
    *ppRows = s->out.data();
    return KRN_SUCCESS;
  }
  static V_INT32 End(void* ctx) {
    ++static_cast<RowServices*>(ctx)->nEnds;
    return KRN_SUCCESS;
  }
};

struct J2kEncoded {
  int result = 0;
  std::vector<uint8_t> stream;
  // Meant for its counters and recorded format once J2kEncode is back; pSource then refers to a
  // bitmap that lived only inside that function.
  RowServices services;
};

struct EncodeParams {
  int bits = 0;            // record bits, 0: the image's
  int quality = 0;
  const FILEJ2KOPTIONS* options = nullptr;
  // A negative highBit selects the top bit of the depth, or bit 7 for 24-bit images, where it is
  // meant per channel.
  int lowBit = 0, highBit = -1;
  bool bSigned = false;
  bool bServices = true;
  int format = KRN_FORMAT_J2K;
  int failRowsAt = -1, failCode = 0, beginCode = KRN_SUCCESS;
};

inline J2kEncoded J2kEncode(const Image& im, const EncodeParams& params = {}) {
  J2kEncoded out;
  KernelBitmap bm(im, params.lowBit, params.highBit >= 0 ? params.highBit : (im.bits == 24 ? 7 : im.bits - 1), params.bSigned);
  // The kernel's error is returned as the result, with an empty stream and without the filter
  // being called.
  if (bm.Result() != KRN_SUCCESS) {
    out.result = bm.Result();
    return out;
  }
  out.services.pSource = bm.Get();
  out.services.nFailRowsAt = params.failRowsAt;
  out.services.nFailCode = params.failCode;
  out.services.nBeginCode = params.beginCode;
  TempFile f;
  KRNFILTERSAVE save{};
  save.uStructSize = sizeof save;
  save.pszFile = f.Path().c_str();
  save.pBitmap = bm.Get();
  save.nBitsPerPixel = params.bits ? params.bits : im.bits;
  save.nFormat = params.format;
  save.nQualityFactor = params.quality;
  save.pJ2KOptions = params.options;
  // The size goes with the pointer: without options both are zero.
  save.uJ2KOptionsSize = params.options ? sizeof(FILEJ2KOPTIONS) : 0;
  KRNSAVEFILEOPTION so{};
  so.uStructSize = sizeof so;
  so.Flags = KRN_SAVEFILE_J2K_OPTIONS;
  save.pSaveOptions = &so;
  // When false, the three callbacks and their context stay null and the filter gets only the
  // bitmap.
  if (params.bServices) {
    save.pfnBegin = RowServices::Begin;
    save.pfnRows = RowServices::Rows;
    save.pfnEnd = RowServices::End;
    save.pServiceContext = &out.services;
  }
  out.result = J2k().save(&save);
  // After a failed save the stream stays empty, whatever the filter may have written to the file.
  if (out.result == KRN_SUCCESS) out.stream = f.Read();
  return out;
}

inline FILEJ2KOPTIONS LosslessOptions() {
  // Starts from the defaults so that only the compression control differs.
  FILEJ2KOPTIONS o = FILEJ2KOPTIONS_DEFAULTS;
  o.nCompressionControl = J2K_COMPRESSION_LOSSLESS;
  return o;
}

// ---------------------------------------------------------------- main header
struct J2kHeader {
  bool ok = false;
  uint32_t xsiz = 0, ysiz = 0, x0 = 0, y0 = 0, xt = 0, yt = 0, xt0 = 0, yt0 = 0;
  int nc = 0;
  int precision[4] = {}, sign[4] = {};
  // Fields starting at -1 show that their marker was not seen, since 0 can be a real value there.
  int progression = -1, layers = 0, mct = -1, levels = -1, xcb = 0, ycb = 0, wavelet = -1;
  int guardBits = -1;
};

inline J2kHeader ParseJ2kHeader(const std::vector<uint8_t>& s) {
  J2kHeader h;
  auto be16 = [&](size_t p) { return uint32_t(s[p]) << 8 | s[p + 1]; };
  auto be32 = [&](size_t p) { return be16(p) << 16 | be16(p + 2); };
  // A codestream has to begin with the SOC marker FF 4F; otherwise ok stays false.
  if (s.size() < 4 || s[0] != 0xFF || s[1] != 0x4F) return h;
  size_t p = 2;
  while (p + 4 <= s.size() && s[p] == 0xFF) {
    const uint8_t m = s[p + 1];
    if (m == 0x90) break;  // SOT: end of the main header
    // The length counts its own two bytes but not the marker, so d is where the content starts and
    // the next marker lies 2 + len further on.
    const size_t len = be16(p + 2);
    const size_t d = p + 4;
    // SIZ. The first two content bytes are skipped; then come eight 32-bit numbers, the component
    // count at 34 and three bytes per component from 36.
    if (m == 0x51) {
      h.xsiz = be32(d + 2);
      h.ysiz = be32(d + 6);
      h.x0 = be32(d + 10);
      h.y0 = be32(d + 14);
      h.xt = be32(d + 18);
      h.yt = be32(d + 22);
      h.xt0 = be32(d + 26);
      h.yt0 = be32(d + 30);
      h.nc = static_cast<int>(be16(d + 34));
      for (int c = 0; c < h.nc && c < 4; ++c) {
        // The low seven bits hold the precision less one and the top bit the sign: 0x8B means 12
        // bits, signed. Components past the fourth are not recorded, though nc still counts them.
        h.precision[c] = (s[d + 36 + 3 * c] & 0x7F) + 1;
        h.sign[c] = s[d + 36 + 3 * c] >> 7;
      }
    } else if (m == 0x52) {
      h.progression = s[d + 1];
      h.layers = static_cast<int>(be16(d + 2));
      h.mct = s[d + 4];
      h.levels = s[d + 5];
      // Code-block sizes are stored as exponents less two: a byte of 4 gives 1 << 6 = 64.
      h.xcb = 1 << (s[d + 6] + 2);
      h.ycb = 1 << (s[d + 7] + 2);
      h.wavelet = s[d + 9];
    } else if (m == 0x5C) {
      // QCD keeps the guard bits in the top three bits of its first byte: 0x40 gives 2.
      h.guardBits = s[d] >> 5;
    }
    p += 2 + len;
  }
  // Says only that SOC was found and the walk ended; a marker that did not appear leaves its
  // fields at their defaults.
  h.ok = true;
  return h;
}

}  // namespace vkcodectest
