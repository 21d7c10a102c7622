// Our codecs in-process on frames held in memory: JPEG (8-bit DCT through libjpeg-turbo,
// lossless and 12-bit DCT of our own), RLE with memcpy of the decoded size as the
// physical limit, and JPEG 2000 through the filter. bench/run times the peers on the same
// frames, which this program writes with --write-frames DIR:
//   DIR/<case>.raw   the native frame
//   DIR/<case>.json  its image attributes
//   DIR/<case>.<jpg|rle|j2k>  our encoded frame (what the peers decode)
// Frames are generated with fixed seeds.
#include <benchmark/benchmark.h>

#include <VKDicom/VKDicom.h>
#include <VKDicom/VKKernel.hpp>

#include "../Common/DSImageRle.h"
#include "../platform/codecs/CodecApi.h"
#include "../platform/codecs/J2kFilterApi.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Derives the library directory from the location of the running program, so the working directory
// does not matter: /a/bin/bench_codecs gives /a/bin/../lib. If the link cannot be read, the
// current directory is used.
std::string LibDir() {
  char exe[4096];
  // readlink does not terminate its result, so one byte is held back for the zero added below.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return ".";
  exe[n] = '\0';
  std::string d(exe);
  d = d.substr(0, d.rfind('/'));
  return d + "/../lib";
}

// Keeps the two loaded plug-ins together with the entry points taken from them. The pointers start
// as null, and main tests all four before any codec is called.
struct Plugins {
  V_DllLoader jpeg, j2k;
  pfnFltLoadBuffer load = nullptr;
  pfnFltSaveBuffer save = nullptr;
  pfnFltLoad j2kLoad = nullptr;
  pfnFltSave j2kSave = nullptr;
  Plugins() {
    const std::string anchor = LibDir() + "/libVKKRN15U.so";
    jpeg.LoadWithPath(anchor.c_str(), "libVFCMP15U.so", "libVFCMP15U.so", 0);
    // Each name is added before Function asks for it.
    jpeg.AddFunction("fltLoadBuffer");
    jpeg.AddFunction("fltSaveBuffer");
    load = reinterpret_cast<pfnFltLoadBuffer>(jpeg.Function("fltLoadBuffer"));
    save = reinterpret_cast<pfnFltSaveBuffer>(jpeg.Function("fltSaveBuffer"));
    j2k.LoadWithPath(anchor.c_str(), "libVFJ2K15U.so", "libVFJ2K15U.so", 0);
    j2k.AddFunction("fltLoad");
    j2k.AddFunction("fltSave");
    j2kLoad = reinterpret_cast<pfnFltLoad>(j2k.Function("fltLoad"));
    j2kSave = reinterpret_cast<pfnFltSave>(j2k.Function("fltSave"));
  }
};

// The plug-ins are loaded on the first call and stay for the rest of the process.
Plugins& P() {
  static Plugins p;
  return p;
}

// Bytes per row, rounded up to a multiple of four: 5 pixels of 24 bits are 120 bits, or 15 bytes,
// and take 16. The width is widened first so that the product cannot overflow 32 bits.
size_t Stride(uint32_t w, int bits) { return (size_t(w) * bits + 31) / 32 * 4; }

// ---------------------------------------------------------------- frames

enum class Kind { Jpeg, Rle, J2k };

// One picture in three forms. JPEG and JPEG 2000 are encoded from rows, which are padded and in B,
// G, R order for colour; RLE and the memcpy limit use native, which is packed and in R, G, B
// order; encoded is what the decode benchmarks read.
struct Case {
  std::string name;
  Kind kind;
  uint32_t w, h;
  int bits;          // row depth: 8, 16, 24
  int bitsStored;    // 8, 12, 16
  int quality;       // JPEG factor (0 lossless); J2K: -1 lossless, else the factor
  Bytes rows;        // kernel rows
  Bytes native;      // DICOM native frame
  Bytes encoded;
};

// A CT-like frame: a disc of soft tissue with structures and noise in 12 bits.
void FillCt(std::vector<uint32_t>& v, uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 12);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Distances are scaled so that r = 1 is an ellipse with half-axes of w / 2.2 and h / 2.2,
      // about 233 pixels for a 512 frame.
      const double dx = (x - w / 2.0) / (w / 2.2), dy = (y - h / 2.0) / (h / 2.2);
      const double r = dx * dx + dy * dy;
      // Inside the ellipse the level stays within 60 of 1040, with 800 more near the centre;
      // outside it is 24.
      double val = r < 1 ? 1040 + 60 * std::sin(x * 0.05) * std::cos(y * 0.07) + (r < 0.1 ? 800 : 0) : 24;
      val += noise(rng);
      // Noise with a deviation of 12 can push the background of 24 below zero, and converting a
      // negative double to unsigned is undefined, so the value is clamped to the 12-bit range
      // first.
      v[size_t(y) * w + x] = static_cast<uint32_t>(std::clamp(val, 0.0, 4095.0));
    }
}

// Writes interleaved samples of a slow wave, shifted for each channel so that the channels differ.
// The wave runs from 28 to 228 and the noise adds -4 to 4, so values stay between 24 and 232.
void FillSmooth(std::vector<uint32_t>& v, uint32_t w, uint32_t h, int channels, uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        const double s = 128 + 100 * std::sin((x + 40.0 * c) * 0.021) * std::cos((y - 30.0 * c) * 0.017);
        v[(size_t(y) * w + x) * channels + c] = static_cast<uint32_t>(std::clamp(s + int(rng() % 9) - 4, 0.0, 255.0));
      }
}

// Builds rows and native from the same samples, so all codecs see the same picture. The sizes
// captured in fill must match w, h and the channel count, because the fill functions index v by
// their own sizes.
Case Make(const std::string& name, Kind kind, uint32_t w, uint32_t h, int bits, int stored, int quality,
          const std::function<void(std::vector<uint32_t>&)>& fill) {
  Case c{name, kind, w, h, bits, stored, quality, {}, {}, {}};
  const int channels = bits == 24 ? 3 : 1;
  std::vector<uint32_t> v(size_t(w) * h * channels);
  fill(v);
  const size_t stride = Stride(w, bits);
  c.rows.assign(stride * h, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* row = c.rows.data() + y * stride;
      const size_t i = size_t(y) * w + x;
      if (bits == 8) row[x] = static_cast<uint8_t>(v[i]);
      if (bits == 16) {
        // Low byte first, as in the native frame below.
        row[2 * x] = static_cast<uint8_t>(v[i]);
        row[2 * x + 1] = static_cast<uint8_t>(v[i] >> 8);
      }
      if (bits == 24) {  // B, G, R rows; R, G, B native
        row[3 * x] = static_cast<uint8_t>(v[3 * i + 2]);
        row[3 * x + 1] = static_cast<uint8_t>(v[3 * i + 1]);
        row[3 * x + 2] = static_cast<uint8_t>(v[3 * i]);
      }
    }
  // The native frame has no row padding: 640 x 480 in colour is exactly 921,600 bytes.
  for (size_t i = 0; i < v.size(); ++i) {
    c.native.push_back(static_cast<uint8_t>(v[i]));
    if (bits == 16) c.native.push_back(static_cast<uint8_t>(v[i] >> 8));
  }
  return c;
}

// Describes the frame without putting any rows into the bitmap; JpegEncode passes the pixels
// separately as a DIB. HighBit is the top bit of a sample, so 12 stored bits give 11 and colour
// gives 7.
BITMAPHANDLE Handle(const Case& c) {
  BITMAPHANDLE bm{};
  V_KrnInitBitmap(&bm, sizeof bm, static_cast<V_INT32>(c.w), static_cast<V_INT32>(c.h), c.bits);
  bm.Order = c.bits == 24 ? KRN_ORDER_BGR : (c.bits == 8 ? KRN_ORDER_RGB : KRN_ORDER_GRAY);
  bm.LowBit = 0;
  bm.HighBit = c.bits == 24 ? 7 : c.bitsStored - 1;
  return bm;
}

// Puts the header and the rows into one continuous block, the form JpegEncode hands to the
// plug-in.
Bytes Dib(const Case& c) {
  CODECDIBHEADER h{};
  h.biSize = CODEC_DIB_HEADER_SIZE;
  h.biWidth = static_cast<V_INT32>(c.w);
  // A negative height marks a DIB whose first row is the top one, which is how rows is filled.
  h.biHeight = -static_cast<V_INT32>(c.h);
  h.biPlanes = 1;
  h.biBitCount = static_cast<V_UINT16>(c.bits);
  h.biSizeImage = static_cast<V_UINT32>(c.rows.size());
  Bytes d(sizeof h + c.rows.size());
  std::memcpy(d.data(), &h, sizeof h);
  std::memcpy(d.data() + sizeof h, c.rows.data(), c.rows.size());
  return d;
}

int JpegEncode(const Case& c, const Bytes& dib, Bytes& out) {
  const BITMAPHANDLE bm = Handle(c);
  // Room for twice the raw size plus 4096 bytes. Since the vector is cut to the encoded size
  // below, a repeated call grows it again and clears the added part, and that work is included in
  // the encode time.
  out.resize(c.rows.size() * 2 + 4096);
  // Goes in as the capacity and is read back as the number of bytes written.
  V_UINT32 size = static_cast<V_UINT32>(out.size());
  const int r = P().save(dib.data(), &bm, out.data(), &size, CODEC_FORMAT_JPEG, c.quality, 0);
  out.resize(size);
  return r;
}

// Colour is three samples of one byte each; a 16-bit frame is one sample of two bytes, whatever
// its stored bits.
vkd::RleLayout RleLayoutOf(const Case& c) {
  vkd::RleLayout l;
  l.nWidth = c.w;
  l.nHeight = c.h;
  l.nSamples = c.bits == 24 ? 3 : 1;
  l.nBytesPerSample = c.bits == 16 ? 2 : 1;
  return l;
}

// ---------------------------------------------------------------- JPEG 2000 through memory
struct MemFile {
  Bytes data;
  size_t pos = 0;
};
// The callbacks find their file here instead of through their first argument. Being per thread, it
// is set only on the thread that built the Redirect, so the file calls must come from that thread.
thread_local MemFile* t_file = nullptr;
// Every open starts at the beginning. The data is kept unless truncation is asked for, which lets
// J2kDecode fill the file beforehand. The returned handle is a fixed number that the other
// callbacks ignore.
V_INT32 MOpen(void*, const char*, V_UINT32 flags, V_UINT32) {
  t_file->pos = 0;
  if (flags & KRN_O_TRUNC) t_file->data.clear();
  return 5;
}
V_INT32 MRead(void*, V_INT32, void* b, V_UINT32 n) {
  // The position may lie beyond the end after a seek; the inner minimum then gives 0 bytes instead
  // of an unsigned wrap. With 100 bytes and position 90, a request for 20 returns 10.
  const size_t take = std::min<size_t>(n, t_file->data.size() - std::min(t_file->pos, t_file->data.size()));
  std::memcpy(b, t_file->data.data() + t_file->pos, take);
  t_file->pos += take;
  return static_cast<V_INT32>(take);
}
V_INT32 MWrite(void*, V_INT32, const void* b, V_UINT32 n) {
  // Writing past the end grows the file, and a gap left by a seek is filled with zeros; writing
  // inside it overwrites without shortening.
  if (t_file->data.size() < t_file->pos + n) t_file->data.resize(t_file->pos + n);
  std::memcpy(t_file->data.data() + t_file->pos, b, n);
  t_file->pos += n;
  return static_cast<V_INT32>(n);
}
// Origin 0 counts from the start, 1 from the current position and any other value from the end, so
// -4 from the end of 100 bytes gives 96. The file itself does not grow until something is written.
V_INT64 MSeek(void*, V_INT32, V_INT64 off, V_INT32 origin) {
  const V_INT64 base = origin == 0 ? 0 : origin == 1 ? V_INT64(t_file->pos) : V_INT64(t_file->data.size());
  t_file->pos = static_cast<size_t>(base + off);
  return V_INT64(t_file->pos);
}
V_INT32 MTruncate(void*, V_INT32, V_UINT64) { return 0; }
V_INT32 MClose(void*, V_INT32) { return 0; }

// Routes the kernel's file calls to one MemFile for as long as the object lives. Declare it after
// the MemFile, as both users do, so that the callbacks are withdrawn before the data is destroyed.
// Two must not overlap, since the end of either one withdraws the callbacks for both.
class Redirect {
public:
  explicit Redirect(MemFile* f) {
    t_file = f;
    KRNFILEIO io{};
    io.uStructSize = sizeof io;
    io.pfnOpen = MOpen;
    io.pfnRead = MRead;
    io.pfnWrite = MWrite;
    io.pfnSeek = MSeek;
    io.pfnTruncate = MTruncate;
    io.pfnClose = MClose;
    V_KrnSetFileIO(&io, nullptr);
  }
  ~Redirect() { V_KrnSetFileIO(nullptr, nullptr); }
};

// Where StoreRow puts decoded rows; stride is both the distance between rows and the number of
// bytes copied for each.
struct RowSink {
  uint8_t* out;
  size_t stride;
};
V_INT32 StoreRow(pKRNFILEINFO, pBITMAPHANDLE, V_UINT8* row, V_UINT32, V_INT32 y, V_INT32, void* u) {
  RowSink* s = static_cast<RowSink*>(u);
  // The row number sets the target, so rows may arrive in any order. The buffer behind out must
  // hold stride times the frame height.
  std::memcpy(s->out + size_t(y) * s->stride, row, s->stride);
  return KRN_SUCCESS;
}

FILEJ2KOPTIONS J2kOptions(const Case& c) {
  FILEJ2KOPTIONS o = FILEJ2KOPTIONS_DEFAULTS;
  // Any other quality leaves the default compression control in place and works through the
  // quality factor set in J2kEncode.
  if (c.quality < 0) o.nCompressionControl = J2K_COMPRESSION_LOSSLESS;
  o.nTileWidth = o.nTileHeight = 4096;  // one tile, as the peers code it
  return o;
}

int J2kEncode(const Case& c, BITMAPHANDLE& bm, Bytes& out) {
  MemFile f;
  Redirect r(&f);
  FILEJ2KOPTIONS o = J2kOptions(c);
  KRNFILTERSAVE s{};
  s.uStructSize = sizeof s;
  // Just a placeholder: MOpen ignores the name and works on the current MemFile.
  s.pszFile = "DUMMY";
  s.pBitmap = &bm;
  s.nBitsPerPixel = c.bits;
  s.nFormat = KRN_FORMAT_J2K;
  // The -1 is this program's own mark for lossless and is not passed on.
  s.nQualityFactor = c.quality < 0 ? 0 : c.quality;
  s.pJ2KOptions = &o;
  s.uJ2KOptionsSize = sizeof o;
  const int rc = P().j2kSave(&s);
  out = f.data;
  return rc;
}

int J2kDecode(const Case& c, Bytes& rows) {
  MemFile f;
  // The encoded frame is copied on each call, so the copy counts towards the decode time.
  f.data = c.encoded;
  Redirect r(&f);
  KRNFILEINFO info{};
  info.uStructSize = sizeof info;
  info.Format = KRN_FORMAT_J2K;
  info.Width = static_cast<V_INT32>(c.w);
  info.Height = static_cast<V_INT32>(c.h);
  info.BitsPerPixel = c.bits == 16 ? c.bitsStored : c.bits;
  // Frames with up to 12 stored bits are received as packed 12-bit rows: 512 pixels take 768
  // bytes, not the 1024 of a 16-bit row. The buffer that Decode sizes by c->bits is therefore
  // large enough.
  const int d = c.bits == 16 ? (c.bitsStored <= 12 ? 12 : 16) : c.bits;
  RowSink sink{rows.data(), Stride(c.w, d)};
  BITMAPHANDLE target{};
  KRNFILTERLOAD l{};
  l.uStructSize = sizeof l;
  l.pszFile = "DUMMY";
  l.pBitmap = &target;
  l.uBitmapStructSize = sizeof target;
  l.pfnCallback = StoreRow;
  l.pFileInfo = &info;
  l.pUserData = &sink;
  return P().j2kLoad(&l);
}

// Unlike Handle, this bitmap has its own allocated memory with the rows put into it, as the JPEG
// 2000 save needs, and frees it at the end of its scope.
struct KernelBitmap {
  BITMAPHANDLE bm{};
  explicit KernelBitmap(const Case& c) {
    V_KrnAllocateBitmap(&bm, sizeof bm, KRN_MEMORY_CONVENTIONAL, static_cast<V_INT32>(c.w), static_cast<V_INT32>(c.h), c.bits,
                        c.bits == 24 ? KRN_ORDER_BGR : (c.bits == 8 ? KRN_ORDER_RGB : KRN_ORDER_GRAY), nullptr, 1, nullptr, 0);
    const size_t stride = Stride(c.w, c.bits);
    for (uint32_t y = 0; y < c.h; ++y)
      V_KrnPutBitmapRow(&bm, c.rows.data() + y * stride, static_cast<V_INT32>(y), static_cast<V_UINT32>(stride));
    bm.LowBit = 0;
    bm.HighBit = c.bits == 24 ? 7 : c.bitsStored - 1;
  }
  ~KernelBitmap() { V_KrnFreeBitmap(&bm); }
};

// ---------------------------------------------------------------- the cases

std::vector<Case>& Cases() {
  // Built and encoded once, on the first call. The vector is not changed afterwards, so the
  // pointers to its elements that main registers stay valid.
  static std::vector<Case> cases = [] {
    std::vector<Case> v;
    auto smooth = [](uint32_t w, uint32_t h, int ch, uint32_t seed) {
      return [=](std::vector<uint32_t>& x) { FillSmooth(x, w, h, ch, seed); };
    };
    auto ct = [](uint32_t w, uint32_t h, uint32_t seed) { return [=](std::vector<uint32_t>& x) { FillCt(x, w, h, seed); }; };
    auto noise = [](int bits, uint32_t seed) {
      return [=](std::vector<uint32_t>& x) {
        std::mt19937 rng(seed);
        // Keeps the low bits only, so 8 gives values up to 255 and 16 up to 65535.
        for (uint32_t& s : x) s = rng() & ((1u << bits) - 1);
      };
    };
    auto flat = [](uint32_t value) {
      return [=](std::vector<uint32_t>& x) {
        // Alternates 4096 samples of 0 with 4096 of the value, which is eight rows each at a width
        // of 512: long runs, the easy case for RLE.
        for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 4096) % 2 ? value : 0;
      };
    };
    // 8-bit DCT at factor 28 (libjpeg quality 90, dcmcjpeg's default).
    v.push_back(Make("jpeg8_gray512", Kind::Jpeg, 512, 512, 8, 8, 28, smooth(512, 512, 1, 1)));
    v.push_back(Make("jpeg8_rgb640", Kind::Jpeg, 640, 480, 24, 8, 28, smooth(640, 480, 3, 2)));
    v.push_back(Make("lossless_ct512", Kind::Jpeg, 512, 512, 16, 12, 0, ct(512, 512, 3)));
    v.push_back(Make("lossless_gray512", Kind::Jpeg, 512, 512, 8, 8, 0, smooth(512, 512, 1, 4)));
    v.push_back(Make("lossless_noise512", Kind::Jpeg, 512, 512, 16, 16, 0, noise(16, 5)));
    // The same 12-bit kind of frame as the lossless case, but a factor other than 0 selects the
    // DCT.
    v.push_back(Make("extended12_ct512", Kind::Jpeg, 512, 512, 16, 12, 28, ct(512, 512, 6)));
    v.push_back(Make("rle_gray512_flat", Kind::Rle, 512, 512, 8, 8, 0, flat(200)));
    v.push_back(Make("rle_gray512_noise", Kind::Rle, 512, 512, 8, 8, 0, noise(8, 7)));
    v.push_back(Make("rle_rgb640", Kind::Rle, 640, 480, 24, 8, 0, smooth(640, 480, 3, 8)));
    v.push_back(Make("rle_ct512", Kind::Rle, 512, 512, 16, 12, 0, ct(512, 512, 9)));
    v.push_back(Make("j2k_ct512_lossless", Kind::J2k, 512, 512, 16, 12, -1, ct(512, 512, 10)));
    v.push_back(Make("j2k_rgb640_lossy", Kind::J2k, 640, 480, 24, 8, 20, smooth(640, 480, 3, 11)));
    v.push_back(Make("j2k_ct2048_lossless", Kind::J2k, 2048, 2048, 16, 12, -1, ct(2048, 2048, 12)));
    for (Case& c : v) {
      if (c.kind == Kind::Jpeg) {
        JpegEncode(c, Dib(c), c.encoded);
      } else if (c.kind == Kind::Rle) {
        size_t n = 0;
        // The first call has no output buffer and only yields the size in n; the second writes
        // into the vector resized to it.
        vkd::RleEncodeFrame(c.native.data(), RleLayoutOf(c), nullptr, &n);
        c.encoded.resize(n);
        vkd::RleEncodeFrame(c.native.data(), RleLayoutOf(c), c.encoded.data(), &n);
      } else {
        KernelBitmap bm(c);
        J2kEncode(c, bm.bm, c.encoded);
      }
    }
    return v;
  }();
  return cases;
}

void Decode(benchmark::State& st, const Case* c) {
  // RLE decodes to the packed native layout, while the other two deliver padded rows.
  Bytes out(c->kind == Kind::Rle ? c->native.size() : Stride(c->w, c->bits) * c->h + 64);
  for (auto _ : st) {
    int r = 0;
    if (c->kind == Kind::Jpeg)
      r = P().load(c->encoded.data(), static_cast<V_UINT32>(c->encoded.size()), out.data(), 0, static_cast<V_INT32>(c->w),
                   static_cast<V_INT32>(c->h), c->bits, 0, 0);
    else if (c->kind == Kind::Rle)
      r = vkd::RleDecodeFrame(c->encoded.data(), c->encoded.size(), RleLayoutOf(*c), out.data(), out.size());
    else
      r = J2kDecode(*c, out);
    if (r != KRN_SUCCESS) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is counted in decoded bytes, not compressed ones, so the codecs and the memcpy
  // limit can be compared directly.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(c->native.size()));
}

void Encode(benchmark::State& st, const Case* c) {
  // The DIB and the kernel bitmap are prepared before the loop, so only the encoding is timed.
  const Bytes dib = c->kind == Kind::Jpeg ? Dib(*c) : Bytes{};
  Bytes out(c->native.size() * 2 + 4096);
  KernelBitmap bm(*c);
  for (auto _ : st) {
    int r = 0;
    if (c->kind == Kind::Jpeg) {
      r = JpegEncode(*c, dib, out);
    } else if (c->kind == Kind::Rle) {
      // Reset in every iteration, because the encoder replaces the capacity with the size it
      // wrote.
      size_t n = out.size();
      r = vkd::RleEncodeFrame(c->native.data(), RleLayoutOf(*c), out.data(), &n);
    } else {
      r = J2kEncode(*c, bm.bm, out);
    }
    if (r != KRN_SUCCESS) st.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(c->native.size()));
}

// The physical limit of an RLE decode: moving the decoded bytes once.
void Memcpy(benchmark::State& st, const Case* c) {
  Bytes out(c->native.size());
  for (auto _ : st) {
    std::memcpy(out.data(), c->native.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as observed, so the copy is not removed.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(c->native.size()));
}

const char* Extension(Kind k) { return k == Kind::Jpeg ? "jpg" : k == Kind::Rle ? "rle" : "j2k"; }

// Stops at the first frame that fails; the return value becomes the exit status of the program.
int WriteFrames(const std::string& dir) {
  for (const Case& c : Cases()) {
    auto put = [&](const std::string& name, const Bytes& b) {
      std::ofstream o(dir + "/" + name, std::ios::binary | std::ios::trunc);
      o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      return bool(o);
    };
    // An empty encoded frame is treated like a failed write, so the peers are never given one.
    if (c.encoded.empty() || !put(c.name + ".raw", c.native) || !put(c.name + "." + Extension(c.kind), c.encoded)) {
      std::fprintf(stderr, "bench_codecs: cannot write %s into %s\n", c.name.c_str(), dir.c_str());
      return 1;
    }
    std::ofstream j(dir + "/" + c.name + ".json");
    const int samples = c.bits == 24 ? 3 : 1;
    j << "{\"rows\": " << c.h << ", \"columns\": " << c.w << ", \"samples\": " << samples
      << ", \"bits_allocated\": " << (c.bits == 16 ? 16 : 8) << ", \"bits_stored\": " << c.bitsStored
      << ", \"photometric\": \"" << (samples == 3 ? "RGB" : "MONOCHROME2") << "\", \"kind\": \"" << Extension(c.kind)
      << "\", \"quality\": " << c.quality << ", \"encoded\": \"" << c.name << "." << Extension(c.kind) << "\"}\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the first use of Cases(), which already encodes through these pointers.
  if (!P().load || !P().save || !P().j2kLoad || !P().j2kSave) {
    std::fprintf(stderr, "bench_codecs: the codec plug-ins are not in %s\n", LibDir().c_str());
    return 1;
  }
  // Handled before the benchmark library reads the arguments, so nothing is timed in this mode.
  if (argc == 3 && std::string(argv[1]) == "--write-frames") return WriteFrames(argv[2]);
  // Registration must precede RunSpecifiedBenchmarks. The names take the form case/operation, such
  // as rle_ct512/memcpy, and the frame is passed by address.
  for (const Case& c : Cases()) {
    benchmark::RegisterBenchmark((c.name + "/decode").c_str(), Decode, &c)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((c.name + "/encode").c_str(), Encode, &c)->Unit(benchmark::kMillisecond);
    if (c.kind == Kind::Rle) benchmark::RegisterBenchmark((c.name + "/memcpy").c_str(), Memcpy, &c)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
