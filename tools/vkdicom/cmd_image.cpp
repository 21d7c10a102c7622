// vkdicom image: one frame as an 8-bit PNG, through the data-set class.
#include "commands.hpp"
#include "support.hpp"
#include "text.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <png.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Goes to stdout with exit code 0 when help is asked for. It describes the scaling of ScaleGray
// and the exit codes of CmdImage, so a change there has to be carried over here.
constexpr char kUsage[] =
    "usage: vkdicom image IN OUT.png [--frame N] [--window C,W]\n"
    "Writes frame N of IN (counted from 1, default 1; over every pixel data element\n"
    "outside icons) as an 8-bit PNG: gray or RGB. Gray stored values are scaled linearly\n"
    "from the range their bits allow to 0-255 (the top eight bits; MONOCHROME1 inverted,\n"
    "1-bit images black and white); no modality or VOI transformation is applied yet.\n"
    "  --frame N     the frame to write\n"
    "  --window C,W  a VOI window: not supported yet\n"
    "Exit codes: 0 written; 1 IN not found, not readable, not DICOM, without that frame or\n"
    "with pixel data that cannot be decoded, or OUT not written; 2 usage error.\n";

// The tag as one number: group 7FE0 in the high 16 bits, element 0010 in the low 16.
constexpr V_UINT32 kPixelData = 0x7FE00010u;

// The frame as 8-bit rows: one sample per pixel (gray) or three (R, G, B).
struct Picture {
  // ToPicture fills pixels with width * height * channels bytes, row 0 first and no padding
  // between rows; WritePng computes its row pointers from exactly that layout.
  int width = 0, height = 0, channels = 1;
  std::vector<V_UINT8> pixels;
};

// Gray samples of a 12, 16 or 32-bit bitmap, scaled from the range of their bits.
V_UINT8 ScaleGray(V_INT64 sample, const BITMAPHANDLE& b) {
  // A negative low bit counts as 0, and a high bit below the low one falls back to the full depth
  // of the bitmap. The cap at 31 fits the samples, which are at most 32 bits wide.
  const int low = b.LowBit < 0 ? 0 : b.LowBit;
  int high = b.HighBit < low ? b.BitsPerPixel - 1 : b.HighBit;
  if (high > 31) high = 31;
  const int bits = high - low + 1;
  const V_UINT64 mask = (V_UINT64(1) << bits) - 1;
  // Drops the bits outside the stored range. With bits 4 to 15 in use, the sample 0x8000 becomes
  // 0x800 = 2048 under the mask 4095, and its level below is 2048 * 256 / 4096 = 128.
  V_INT64 v = V_INT64((V_UINT64(sample) >> low) & mask);
  V_INT64 lo = 0, hi = V_INT64(mask);
  if (b.Flags & KRN_BITMAP_SIGNED) {
    // Two's complement over the stored bits only: with 12 bits, 4095 has bit 11 set and becomes
    // 4095 - 4096 = -1. As lo is then -2048, its level is 2047 * 256 / 4096 = 127, just under
    // middle gray.
    if (v & (V_INT64(1) << (bits - 1))) v -= V_INT64(1) << bits;
    lo = -(V_INT64(1) << (bits - 1));
    hi = (V_INT64(1) << (bits - 1)) - 1;
  }
  // The top eight of the stored bits: each output level covers the same number of values.
  const V_INT64 level = (v - lo) * 256 / (hi - lo + 1);
  return V_UINT8(level > 255 ? 255 : level);
}

// Settles first, from depth and palette, whether the picture has one channel or three, then
// converts row by row. On false *pWhy holds the reason and *pic may be partly filled, so the
// caller must not write it.
bool ToPicture(const BITMAPHANDLE& b, bool invertGray, Picture* pic, std::string* pWhy) {
  pic->width = b.Width;
  pic->height = b.Height;
  const int bpp = b.BitsPerPixel;
  std::vector<V_UINT8> row(size_t(b.BytesPerLine));
  std::vector<RGBQUAD> palette(256);
  bool gray = true;
  if (bpp == 1 || bpp == 8) {
    // One palette entry with unequal red, green and blue is enough to make the whole picture RGB;
    // put() keeps just the red value of a gray one, which would lose the colour.
    const V_INT32 n = V_KrnGetBitmapColors(&b, 0, bpp == 1 ? 2 : 256, palette.data());
    for (V_INT32 i = 0; i < n; ++i)
      if (palette[size_t(i)].rgbRed != palette[size_t(i)].rgbGreen || palette[size_t(i)].rgbRed != palette[size_t(i)].rgbBlue)
        gray = false;
  } else if (bpp == 24 || (bpp == 32 && b.Order != KRN_ORDER_GRAY)) {
    // At 32 bits the order field tells gray from colour, while 12 and 16 bits are taken as gray
    // samples whatever it says.
    gray = false;
  } else if (bpp != 12 && bpp != 16 && bpp != 32) {
    *pWhy = "bitmap of " + std::to_string(bpp) + " bits per pixel";
    return false;
  }
  pic->channels = gray ? 1 : 3;
  pic->pixels.assign(size_t(b.Width) * size_t(b.Height) * size_t(pic->channels), 0);
  for (int y = 0; y < b.Height; ++y) {
    if (V_KrnGetBitmapRow(&b, row.data(), y, V_UINT32(row.size())) <= 0) {
      *pWhy = "bitmap row " + std::to_string(y) + " not readable";
      return false;
    }
    V_UINT8* out = &pic->pixels[size_t(y) * size_t(b.Width) * size_t(pic->channels)];
    for (int x = 0; x < b.Width; ++x) {
      V_UINT8* px = out + size_t(x) * size_t(pic->channels);
      auto put = [&](const RGBQUAD& q) {
        if (gray) {
          px[0] = q.rgbRed;
        } else {
          px[0] = q.rgbRed;
          px[1] = q.rgbGreen;
          px[2] = q.rgbBlue;
        }
      };
      switch (bpp) {
        // The leftmost pixel sits in the highest bit: x = 10 reads bit 7 - 2 = 5 of byte 1.
        case 1: put(palette[(row[size_t(x) / 8] >> (7 - x % 8)) & 1]); break;
        case 8: put(palette[row[size_t(x)]]); break;
        case 12: {
          // Two pixels share three bytes. From 34 12 56 (hex) the even pixel takes the first byte
          // and the low nibble of the second, 0x234; the odd one takes the high nibble and the
          // third byte, 0x561.
          const size_t k = size_t(x / 2) * 3;
          const unsigned v = x % 2 == 0 ? unsigned(row[k]) | unsigned(row[k + 1] & 0x0F) << 8
                                        : unsigned(row[k + 1] >> 4) | unsigned(row[k + 2]) << 4;
          px[0] = ScaleGray(v, b);
          break;
        }
        case 16: px[0] = ScaleGray(row[size_t(x) * 2] | row[size_t(x) * 2 + 1] << 8, b); break;
        case 24:
        case 32: {
          const V_UINT8* s = &row[size_t(x) * size_t(bpp / 8)];
          // Gray arrives here with 32 bits per pixel only, since 24 bits cleared the flag above,
          // so reading s[3] stays inside the pixel.
          if (gray) {
            px[0] = ScaleGray(V_INT64(V_UINT32(s[0]) | V_UINT32(s[1]) << 8 | V_UINT32(s[2]) << 16 | V_UINT32(s[3]) << 24), b);
          } else if (b.Order == KRN_ORDER_BGR) {
            px[0] = s[2], px[1] = s[1], px[2] = s[0];
          } else {
            px[0] = s[0], px[1] = s[1], px[2] = s[2];
          }
          break;
        }
      }
      // 8-bit gray palettes are already inverted for MONOCHROME1.
      if (gray && invertGray && bpp != 1 && bpp != 8) px[0] = V_UINT8(255 - px[0]);
    }
  }
  return true;
}

bool WritePng(const std::string& path, const Picture& pic, std::string* pWhy) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *pWhy = std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    *pWhy = "out of memory";
    return false;
  }
  // Built before setjmp because libpng leaves a failed call by longjmp, which must not skip the
  // destructor of an object created after that point.
  std::vector<png_bytep> rows(size_t(pic.height));
  // Reached a second time, with a non-zero result, when a libpng call below fails; the
  // half-written file is then closed and removed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    std::remove(path.c_str());
    *pWhy = "PNG encoding failed";
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(pic.width), png_uint_32(pic.height), 8,
               pic.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  for (int y = 0; y < pic.height; ++y)
    rows[size_t(y)] = const_cast<png_bytep>(&pic.pixels[size_t(y) * size_t(pic.width) * size_t(pic.channels)]);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered data may reach the disk only here, so a full disk can show up as a failed close. The
  // reason is taken from errno before remove() can change it.
  if (std::fclose(f) != 0) {
    *pWhy = std::strerror(errno);
    std::remove(path.c_str());
    return false;
  }
  return true;
}

// Frees the kernel bitmap whatever way the command ends.
struct BitmapGuard {
  // Starts zeroed: uStructSize stays 0 until a bitmap is filled in, and the destructor then has
  // nothing to free.
  BITMAPHANDLE b{};
  ~BitmapGuard() {
    if (b.uStructSize) V_KrnFreeBitmap(&b);
  }
};

}  // namespace

// Checks the whole command line before touching IN, then loads, counts the frames, decodes one,
// converts it and writes OUT. OUT is opened last, so a failure in any earlier step leaves an
// existing file as it was.
int CmdImage(int argc, char** argv) {
  std::vector<std::string> names;
  unsigned long frame = 1;
  bool window = false, endOfOptions = false;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" and an empty argument count as names, as does everything after "--", which is how
    // a file name starting with a dash can be given.
    if (endOfOptions || a.empty() || a[0] != '-' || a == "-") names.push_back(a);
    else if (IsHelp(argv[i])) {
      std::printf("%s", kUsage);
      return kExitOk;
    } else if (a == "--") endOfOptions = true;
    else if (a == "--frame" || a == "--window") {
      if (i + 1 >= argc) return Complain("image", a + " needs a value; see vkdicom image --help", kExitUsage);
      const std::string v = argv[++i];
      if (a == "--frame") {
        auto n = ParseCount(v);
        // The upper limit keeps the later cast to V_UINT32 from cutting the number.
        if (!n || *n == 0 || *n > 0xFFFFFFFFul)
          return Complain("image", "--frame '" + v + "' is not a frame number (1, 2, ...)", kExitUsage);
        frame = *n;
      } else {
        // Checked now so that scripts see their mistakes before the feature arrives.
        const size_t comma = v.find(',');
        double centre = 0, width = 0;
        const char* end = v.data() + v.size();
        // Each number must use up its side of the comma, so "40,400" passes and "40,400x" does
        // not. On an empty side from_chars stops where it began, which looks like a full match;
        // the tests on the comma's position catch "40," and ",400".
        const bool ok = comma != std::string::npos &&
                        std::from_chars(v.data(), v.data() + comma, centre).ptr == v.data() + comma &&
                        std::from_chars(v.data() + comma + 1, end, width).ptr == end && comma + 1 < v.size() &&
                        comma > 0 && width >= 1;
        if (!ok) return Complain("image", "--window '" + v + "' is not CENTRE,WIDTH (width at least 1)", kExitUsage);
        window = true;
      }
    } else return Complain("image", "unknown option '" + a + "'", kExitUsage);
  }
  if (names.size() != 2) return Complain("image", "takes IN and OUT.png; see vkdicom image --help", kExitUsage);
  if (window) return Complain("image", "--window is not supported yet (VOI windowing comes with the lookup tables)", kExitFailed);
  const std::string& in = names[0];
  const std::string& out = names[1];

  std::unique_ptr<VDicomDS> ds;
  try {
    ds = std::make_unique<VDicomDS>();
  } catch (const std::bad_alloc&) {
    return Complain("image", "out of memory", kExitFailed);
  }
  std::string why;
  if (!CheckReadable(in, &why)) return Complain("image", in + ": " + why, kExitFailed);
  if (const V_UINT16 lr = ds->LoadDS(FromUtf8(in).c_str(), 0); lr != DICOM_SUCCESS)
    return Complain("image", in + ": not readable as DICOM: " + ErrorText(lr), kExitFailed);
  if (!LooksLikeDicom(ds.get(), in, &why)) return Complain("image", in + ": " + why, kExitFailed);
  const V_UINT32 frames = ds->GetCountImage(nullptr);
  if (frames == 0) return Complain("image", in + ": no pixel data with frames", kExitFailed);
  if (frame > frames)
    return Complain("image", in + ": has " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") + ", not " +
                                 std::to_string(frame), kExitFailed);
  BitmapGuard bmp;
  // The index counts from 0, so --frame 3 asks for 2; the checks for 0 and for more than the count
  // have to come before the subtraction.
  const V_INT32 rc = ds->GetImage(nullptr, &bmp.b, sizeof(BITMAPHANDLE), V_UINT32(frame - 1), 0, KRN_ORDER_RGB, 0,
                                  nullptr, nullptr);
  if (rc != DICOM_SUCCESS)
    return Complain("image", in + ": frame " + std::to_string(frame) + " not decoded: " + ErrorText(rc), kExitFailed);
  // MONOCHROME1 shows low values bright; the frame's own element tells.
  bool invert = false;
  if (pDICOMELEMENT p = ds->FindFirstElement(nullptr, kPixelData, TRUE)) {
    DICOMIMAGE info{};
    if (ds->GetInfoImage(p, &info, 0) == DICOM_SUCCESS) invert = info.nPhotometric == PHOTOMETRIC_MONOCHROME1;
  }
  Picture pic;
  if (!ToPicture(bmp.b, invert, &pic, &why)) return Complain("image", in + ": frame " + std::to_string(frame) + ": " + why, kExitFailed);
  if (!WritePng(out, pic, &why)) return Complain("image", out + ": not written: " + why, kExitFailed);
  return kExitOk;
}
