// Our T.81 decoders: lossless process 14 (Annex H) and sequential DCT at 12 bits
// (Annex F, Huffman coding). Samples are decoded into planes of 16-bit values, then
// written to the target rows as the contract says.
#include "JpegInternal.hpp"

#include <cmath>

namespace vkjpeg {

namespace {

constexpr const V_WCHAR* kSource = u"VFCMP15U\\Decode.cpp";

struct Scan {
  int ns = 0;
  int comp[4] = {};  // frame component indexes
  int td[4] = {}, ta[4] = {};
  int ss = 0, se = 0, ah = 0, al = 0;
};

// Cosine basis: M[x][u] = C(u)/2 cos((2x + 1) u pi / 16).
struct Basis {
  float m[8][8];
  Basis() {
    for (int x = 0; x < 8; ++x)
      for (int u = 0; u < 8; ++u)
        m[x][u] = static_cast<float>((u == 0 ? std::sqrt(0.5) : 1.0) / 2.0 * std::cos((2 * x + 1) * u * M_PI / 16.0));
  }
};
// Built on first use and then shared by every decoder; the language guarantees that a
// function-local static is initialised once even when threads arrive together.
const Basis& TheBasis() {
  static const Basis b;
  return b;
}

// Decodes one JPEG stream in a single call of Run, which walks the markers in file order. DHT, DQT
// and DRI update the tables and the restart interval, and each SOS decodes its components into
// 16-bit planes using whatever is in force at that point. Output runs after EOI, once every
// component has had its scan, so a stream that fails earlier leaves the target rows untouched. The
// input bytes are borrowed and must outlive the object.
class Decoder {
public:
  Decoder(const uint8_t* data, size_t size, const StreamInfo& info, const Target& t)
      : m_data(data), m_size(size), m_info(info), m_target(t), m_planes{Buffer(kSource), Buffer(kSource), Buffer(kSource), Buffer(kSource)} {}

  int Run();

private:
  int OnDHT(const uint8_t* p, size_t len);
  int OnDQT(const uint8_t* p, size_t len);
  int OnSOS(const uint8_t* p, size_t len, size_t& pos);
  int Allocate();
  int Restart(BitReader& br, int& nNext);
  int LosslessScan(const Scan& s, BitReader& br);
  int DctScan(const Scan& s, BitReader& br);
  int DecodeBlock(BitReader& br, const HuffTable& dc, const HuffTable& ac, int32_t& pred, const uint16_t* q, float* coef, int& nLast);
  void Idct(float* coef, int nLast, uint16_t* out, size_t stride);
  int Output();

  const uint8_t* m_data;
  size_t m_size;
  // Held by value because Run lets ParseAPP update it with segments found ahead of the frame
  // header; Output takes its colour decision from the result.
  StreamInfo m_info;
  Target m_target;
  bool m_bLossless = false;
  HuffTable m_dc[4], m_ac[4];
  // Kept in natural (row by column) order, not in the zigzag order of the file, so DecodeBlock can
  // use one index for both the coefficient and its quantiser.
  uint16_t m_quant[4][64] = {};
  bool m_quantDefined[4] = {};
  uint32_t m_restart = 0;
  Buffer m_planes[4];
  size_t m_planeStride[4] = {};  // samples per plane row
  uint32_t m_planeRows[4] = {};
  // Set once a component's scan has decoded without error. OnSOS refuses a second scan for it, and
  // Run requires all of them before writing output.
  bool m_done[4] = {};
  // Point transform of each component's lossless scan, undone by a left shift in Output. It stays
  // 0 for DCT.
  int m_pt[4] = {};
  uint16_t m_compQuant[4][64] = {};
  bool m_bAllocated = false;
};

// One segment may hold several tables, each with a class/id byte, 16 counts and then the symbols.
// A byte of 0x11 selects m_ac[1]. A table replaces any earlier one with the same id, and bDefined
// is set only after the decode table has been built, which is what OnSOS relies on.
int Decoder::OnDHT(const uint8_t* p, size_t len) {
  size_t i = 0;
  while (i < len) {
    if (len - i < 17) return KRN_ERROR_FILE_FORMAT;
    const int tc = p[i] >> 4, th = p[i] & 15;
    if (tc > 1 || th > 3) return KRN_ERROR_FILE_FORMAT;
    HuffTable& t = tc == 0 ? m_dc[th] : m_ac[th];
    t = HuffTable{};
    int n = 0;
    for (int l = 1; l <= 16; ++l) {
      t.bits[l] = p[i + l];
      n += t.bits[l];
    }
    i += 17;
    // The count is tested before the copy, because 16 lengths of up to 255 codes could add up to
    // far more than 256 symbols.
    if (n > 256 || len - i < static_cast<size_t>(n)) return KRN_ERROR_FILE_FORMAT;
    std::memcpy(t.vals, p + i, static_cast<size_t>(n));
    t.nVals = n;
    i += static_cast<size_t>(n);
    if (!BuildDecodeTable(t)) return KRN_ERROR_FILE_FORMAT;
    t.bDefined = true;
  }
  return KRN_SUCCESS;
}

int Decoder::OnDQT(const uint8_t* p, size_t len) {
  size_t i = 0;
  while (i < len) {
    const int pq = p[i] >> 4, tq = p[i] & 15;
    if (pq > 1 || tq > 3) return KRN_ERROR_FILE_FORMAT;
    const size_t need = pq ? 128 : 64;
    ++i;
    if (len - i < need) return KRN_ERROR_FILE_FORMAT;
    // The file lists the entries in zigzag order; 16-bit entries have the high byte first.
    for (int k = 0; k < 64; ++k)
      m_quant[tq][kZigzag[k]] = pq ? static_cast<uint16_t>(p[i + 2 * k] << 8 | p[i + 2 * k + 1]) : p[i + k];
    m_quantDefined[tq] = true;
    i += need;
  }
  return KRN_SUCCESS;
}

// Called once, from the first valid SOS, and covers all components of the frame even if that scan
// carries only one of them. Later scans reuse the planes.
int Decoder::Allocate() {
  const FrameHeader& f = m_info.frame;
  for (int c = 0; c < f.nComponents; ++c) {
    // Component size (A.1.1), padded to whole blocks of whole MCUs for DCT.
    const uint32_t xc = (f.width * f.comp[c].h + f.hMax - 1) / f.hMax;
    const uint32_t yc = (f.height * f.comp[c].v + f.vMax - 1) / f.vMax;
    size_t w = xc, h = yc;
    if (!m_bLossless) {
      // DCT writes whole 8 × 8 blocks, so the plane must cover the padding too. For width 17 with
      // h = hMax = 2, xc is 17 and mcux is 32 / 16 = 2, which makes the plane 2 * 2 * 8 = 32
      // samples wide.
      const size_t mcux = (f.width + 8 * f.hMax - 1) / (8 * f.hMax);
      const size_t mcuy = (f.height + 8 * f.vMax - 1) / (8 * f.vMax);
      w = mcux * f.comp[c].h * 8;
      h = mcuy * f.comp[c].v * 8;
      const size_t wb = (xc + 7) / 8 * 8, hb = (yc + 7) / 8 * 8;
      if (wb > w) w = wb;
      if (hb > h) h = hb;
    }
    m_planeStride[c] = w;
    m_planeRows[c] = static_cast<uint32_t>(h);
    // Computed in 64 bits and limited to 2^34 bytes per plane before the conversion to size_t,
    // which may be narrower.
    const V_UINT64 bytes = static_cast<V_UINT64>(w) * h * 2;
    if (bytes > (V_UINT64(1) << 34)) return KRN_ERROR_NO_MEMORY;
    if (!m_planes[c].Allocate(static_cast<size_t>(bytes), __LINE__)) return KRN_ERROR_NO_MEMORY;
  }
  m_bAllocated = true;
  return KRN_SUCCESS;
}

// At a restart point: the entropy segment must end with RSTn, n counting 0 … 7.
int Decoder::Restart(BitReader& br, int& nNext) {
  // Reading beyond the data is reported as a short file before the position is used to look for a
  // marker.
  if (br.Overrun()) return KRN_ERROR_FILE_READ;
  size_t pos = static_cast<size_t>(br.Position() - m_data);
  const int m = NextMarker(m_data, m_size, pos);
  // An RSTn with the wrong number means damaged order and gives a format error; another marker, or
  // none at all, means the segment ended early and gives a read error. The caller resets its own
  // predictors and interval count after success.
  if (m != 0xD0 + nNext) return (m >= 0xD0 && m <= 0xD7) ? KRN_ERROR_FILE_FORMAT : KRN_ERROR_FILE_READ;
  nNext = (nNext + 1) & 7;
  br.SetPosition(m_data + pos);
  return KRN_SUCCESS;
}

// Predictors of H.1.2.1, computed in 32 bits.
template <int SV>
inline int32_t Predict(int32_t ra, int32_t rb, int32_t rc) {
  if constexpr (SV == 1) return ra;
  if constexpr (SV == 2) return rb;
  if constexpr (SV == 3) return rc;
  if constexpr (SV == 4) return ra + rb - rc;
  // The shift rounds a negative difference down, not towards zero: ra = 10, rb = 5, rc = 8 gives
  // 10 + (-3 >> 1) = 8. A division by two would give 9 and the error would spread to later
  // samples.
  if constexpr (SV == 5) return ra + ((rb - rc) >> 1);
  if constexpr (SV == 6) return rb + ((ra - rc) >> 1);
  return (ra + rb) >> 1;
}

// One difference: the combined look-up, else the general path. Returns false for a code
// the table does not hold or a category above 16.
inline bool NextDiff(BitReader& br, const HuffTable& t, const FastDiff* fast, int32_t& diff) {
  if (br.NeedsFill()) br.Fill();
  const FastDiff& e = fast[br.Peek(kFastBits)];
  // A non-zero bits means that the entry already includes the difference, so Skip drops the code
  // and its extra bits together. Zero sends the code to the general path, with nothing consumed
  // yet.
  if (e.bits) {
    br.Skip(e.bits);
    diff = e.diff;
    return true;
  }
  const int ssss = DecodeSymbol(br, t);
  if (ssss < 0 || ssss > 16) return false;
  // Category 16 has no extra bits and stands for 32768. Reading 16 more bits here would put the
  // reader out of step.
  diff = ssss == 16 ? 32768 : (ssss ? Extend(br.Get(ssss), ssss) : 0);
  return true;
}

// One component without restart intervals: the common case, with the predictor fixed.
template <int SV>
int LosslessPlane(BitReader& br, const HuffTable& t, const FastDiff* fast, uint16_t* plane, uint32_t X, uint32_t Y,
                  int32_t init) {
  int32_t diff = 0;
  for (uint32_t y = 0; y < Y; ++y) {
    uint16_t* row = plane + static_cast<size_t>(y) * X;
    if (!NextDiff(br, t, fast, diff)) return KRN_ERROR_FILE_FORMAT;
    if (y == 0) {
      // The cast keeps the sum modulo 65536, as the lossless process requires: a prediction of
      // 40000 plus 32768 is 72768, stored as 7232.
      row[0] = static_cast<uint16_t>(init + diff);
      for (uint32_t x = 1; x < X; ++x) {
        if (!NextDiff(br, t, fast, diff)) return KRN_ERROR_FILE_FORMAT;
        row[x] = static_cast<uint16_t>(row[x - 1] + diff);
      }
    } else {
      const uint16_t* above = row - X;
      row[0] = static_cast<uint16_t>(above[0] + diff);
      for (uint32_t x = 1; x < X; ++x) {
        if (!NextDiff(br, t, fast, diff)) return KRN_ERROR_FILE_FORMAT;
        row[x] = static_cast<uint16_t>(Predict<SV>(row[x - 1], above[x], above[x - 1]) + diff);
      }
    }
    // Tested once per row to keep the inner loop short, so a row may be filled from beyond the end
    // of the data before the error is returned.
    if (br.Overrun()) return KRN_ERROR_FILE_READ;
  }
  return KRN_SUCCESS;
}

int Decoder::LosslessScan(const Scan& s, BitReader& br) {
  const FrameHeader& f = m_info.frame;
  // The fast path has no restart handling, so it is taken only when no interval is set. The
  // look-up table is built for each scan because a DHT between scans may have changed the codes.
  if (s.ns == 1 && m_restart == 0) {
    Buffer fastBuf(kSource);
    if (!fastBuf.Allocate(sizeof(FastDiff) << kFastBits, __LINE__)) return KRN_ERROR_NO_MEMORY;
    FastDiff* fast = fastBuf.As<FastDiff>();
    const HuffTable& t = m_dc[s.td[0]];
    BuildFastDiffTable(t, fast);
    const int c = s.comp[0];
    m_pt[c] = s.al;
    // Half of the range left after the point transform: precision 12 with al 0 gives 2048,
    // precision 16 with al 2 gives 8192. OnSOS ensures al < precision, so the shift count is not
    // negative.
    const int32_t init = 1 << (f.precision - s.al - 1);
    uint16_t* plane = m_planes[c].As<uint16_t>();
    switch (s.ss) {
      case 1: return LosslessPlane<1>(br, t, fast, plane, f.width, f.height, init);
      case 2: return LosslessPlane<2>(br, t, fast, plane, f.width, f.height, init);
      case 3: return LosslessPlane<3>(br, t, fast, plane, f.width, f.height, init);
      case 4: return LosslessPlane<4>(br, t, fast, plane, f.width, f.height, init);
      case 5: return LosslessPlane<5>(br, t, fast, plane, f.width, f.height, init);
      case 6: return LosslessPlane<6>(br, t, fast, plane, f.width, f.height, init);
      // OnSOS admits only 1 to 7, so the default is predictor 7.
      default: return LosslessPlane<7>(br, t, fast, plane, f.width, f.height, init);
    }
  }
  const int P = f.precision, pt = s.al, sv = s.ss;
  const int32_t init = 1 << (P - pt - 1);
  const uint32_t X = f.width, Y = f.height;
  const HuffTable* tables[4];
  uint16_t* planes[4];
  for (int i = 0; i < s.ns; ++i) {
    tables[i] = &m_dc[s.td[i]];
    planes[i] = m_planes[s.comp[i]].As<uint16_t>();
    m_pt[s.comp[i]] = pt;
  }
  // All components of a lossless scan have 1 × 1 sampling here, so an MCU is one sample
  // of each component of the scan and every plane is X × Y.
  uint32_t x0 = 0, y0 = 0;  // first sample of the current restart interval
  uint32_t nInInterval = 0;
  int nNextRst = 0;
  for (uint32_t y = 0; y < Y; ++y) {
    for (uint32_t x = 0; x < X; ++x) {
      // The test comes before a sample is decoded, so a marker is expected only when more samples
      // follow. A 10 × 10 image with an interval of 50 needs one RST, ahead of x = 0, y = 5, and
      // none after the last sample.
      if (m_restart && nInInterval == m_restart) {
        const int r = Restart(br, nNextRst);
        if (r != KRN_SUCCESS) return r;
        x0 = x;
        y0 = y;
        nInInterval = 0;
      }
      ++nInInterval;
      for (int i = 0; i < s.ns; ++i) {
        uint16_t* row = planes[i] + static_cast<size_t>(y) * X;
        int32_t px;
        // The start of an interval is predicted like the start of the image: init for its first
        // sample, then the left neighbour along that row, so that the interval does not depend on
        // samples before the marker there.
        if (y == y0 && x == x0) {
          px = init;
        } else if (y == y0) {
          px = row[x - 1];
        } else if (x == 0) {
          px = (row - X)[0];
        } else {
          const uint16_t* above = row - X;
          const int32_t ra = row[x - 1];
          const int32_t rb = above[x];
          const int32_t rc = above[x - 1];
          switch (sv) {
            case 1: px = ra; break;
            case 2: px = rb; break;
            case 3: px = rc; break;
            case 4: px = ra + rb - rc; break;
            case 5: px = ra + ((rb - rc) >> 1); break;
            case 6: px = rb + ((ra - rc) >> 1); break;
            default: px = (ra + rb) >> 1; break;
          }
        }
        // Refilled for every component, since each one takes a code and up to 15 extra bits from
        // the reader.
        if (br.NeedsFill()) br.Fill();
        const int ssss = DecodeSymbol(br, *tables[i]);
        if (ssss < 0 || ssss > 16) return KRN_ERROR_FILE_FORMAT;
        int32_t diff = 0;
        if (ssss == 16)
          diff = 32768;
        else if (ssss)
          diff = Extend(br.Get(ssss), ssss);
        row[x] = static_cast<uint16_t>(static_cast<uint32_t>(px + diff) & 0xFFFF);
      }
    }
    if (br.Overrun()) return KRN_ERROR_FILE_READ;
  }
  return KRN_SUCCESS;
}

// Decodes one block into dequantised coefficients in natural order. pred carries the DC value from
// block to block and belongs to the caller, which clears it at restarts. nLast returns the zigzag
// index of the last coded coefficient; 0 tells Idct that the block is flat.
int Decoder::DecodeBlock(BitReader& br, const HuffTable& dc, const HuffTable& ac, int32_t& pred, const uint16_t* q,
                         float* coef, int& nLast) {
  std::memset(coef, 0, 64 * sizeof(float));
  if (br.NeedsFill()) br.Fill();
  const int s = DecodeSymbol(br, dc);
  if (s < 0 || s > 15) return KRN_ERROR_FILE_FORMAT;
  const int32_t diff = s ? Extend(br.Get(s), s) : 0;
  // Added as unsigned because a damaged stream can push the running sum past the int32_t range,
  // and signed overflow is undefined.
  pred = static_cast<int32_t>(static_cast<uint32_t>(pred) + static_cast<uint32_t>(diff));
  coef[0] = static_cast<float>(pred) * q[0];
  nLast = 0;
  for (int k = 1; k < 64;) {
    if (br.NeedsFill()) br.Fill();
    const int rs = DecodeSymbol(br, ac);
    if (rs < 0) return KRN_ERROR_FILE_FORMAT;
    // The high four bits are the run of zeros to skip, the low four the size of the value. At k =
    // 1, a symbol of 0x23 skips two positions and stores a 3-bit value at k = 3.
    const int r = rs >> 4, sz = rs & 15;
    if (sz == 0) {
      if (r != 15) break;  // EOB
      k += 16;             // ZRL
      continue;
    }
    k += r;
    // The run comes from the stream, so k is checked before it indexes kZigzag, q and coef.
    if (k > 63) return KRN_ERROR_FILE_FORMAT;
    const int n = kZigzag[k];
    coef[n] = static_cast<float>(Extend(br.Get(sz), sz)) * q[n];
    nLast = k;
    ++k;
  }
  return KRN_SUCCESS;
}

// Turns coefficients into samples: rows first into tmp, then columns, then the level shift,
// rounding and clamping. The output is 8 rows, stride samples apart, so the plane must have room
// for the whole block.
void Decoder::Idct(float* coef, int nLast, uint16_t* out, size_t stride) {
  const float level = static_cast<float>(1 << (m_info.frame.precision - 1));
  const float top = static_cast<float>((1 << m_info.frame.precision) - 1);
  auto clampStore = [&](float v) -> uint16_t {
    v += level + 0.5f;
    // Clamping precedes the conversion because casting an out-of-range float to an integer is
    // undefined. The negated test also sends NaN to 0.
    if (!(v > 0.0f)) return 0;
    if (v >= top) return static_cast<uint16_t>(top);
    return static_cast<uint16_t>(v);
  };
  if (nLast == 0) {
    // With DC alone every sample is coef[0] * M[x][0] * M[y][0], and that product of basis values
    // is 1/8. At 12 bits a coefficient of 800 gives 100 + 2048 = 2148 in all 64 places.
    const uint16_t v = clampStore(coef[0] / 8.0f);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) out[y * stride + x] = v;
    return;
  }
  const auto& m = TheBasis().m;
  // Separable, each 8-point pass split into even and odd halves:
  // M[7 - n][k] = (-1)^k M[n][k], so out[n] = E + O and out[7 - n] = E - O.
  auto idct8 = [&m](const float* in, size_t step, float* out, size_t ostep) {
    for (int n = 0; n < 4; ++n) {
      const float e = m[n][0] * in[0] + m[n][2] * in[2 * step] + m[n][4] * in[4 * step] + m[n][6] * in[6 * step];
      const float o = m[n][1] * in[step] + m[n][3] * in[3 * step] + m[n][5] * in[5 * step] + m[n][7] * in[7 * step];
      out[n * ostep] = e + o;
      out[(7 - n) * ostep] = e - o;
    }
  };
  float tmp[64];
  // Rows (most are empty after quantisation), then columns.
  for (int v = 0; v < 8; ++v) {
    const float* f = coef + 8 * v;
    bool zero = true;
    for (int u = 0; u < 8; ++u) zero &= f[u] == 0.0f;
    if (zero) {
      for (int x = 0; x < 8; ++x) tmp[8 * v + x] = 0.0f;
      continue;
    }
    idct8(f, 1, tmp + 8 * v, 1);
  }
  float col[8];
  for (int x = 0; x < 8; ++x) {
    // A step of 8 walks down column x of tmp; col receives the eight results side by side.
    idct8(tmp + x, 8, col, 1);
    for (int y = 0; y < 8; ++y) out[y * stride + x] = clampStore(col[y]);
  }
}

int Decoder::DctScan(const Scan& s, BitReader& br) {
  const FrameHeader& f = m_info.frame;
  // Indexed by position in the scan, not by frame component, like s.td and s.ta.
  int32_t pred[4] = {};
  float coef[64];
  int nNextRst = 0;
  uint32_t nInInterval = 0;
  for (int i = 0; i < s.ns; ++i) {
    const int c = s.comp[i];
    // Copied at the start of the scan, so a DQT that follows it affects later scans only.
    std::memcpy(m_compQuant[c], m_quant[f.comp[c].tq], sizeof m_compQuant[c]);
  }
  auto block = [&](int i, size_t bx, size_t by) -> int {
    const int c = s.comp[i];
    int nLast = 0;
    const int r = DecodeBlock(br, m_dc[s.td[i]], m_ac[s.ta[i]], pred[i], m_compQuant[c], coef, nLast);
    if (r != KRN_SUCCESS) return r;
    // bx and by count blocks in the component's plane, and m_planeStride counts samples, hence the
    // factor 8 on both.
    uint16_t* out = m_planes[c].As<uint16_t>() + by * 8 * m_planeStride[c] + bx * 8;
    Idct(coef, nLast, out, m_planeStride[c]);
    return KRN_SUCCESS;
  };
  // Must run once before each MCU, not each block. DC prediction starts again from 0 after a
  // marker.
  auto restart = [&]() -> int {
    if (m_restart && nInInterval == m_restart) {
      const int r = Restart(br, nNextRst);
      if (r != KRN_SUCCESS) return r;
      for (int32_t& p : pred) p = 0;
      nInInterval = 0;
    }
    ++nInInterval;
    return KRN_SUCCESS;
  };
  if (s.ns == 1) {
    // Non-interleaved: one block per MCU over the component's own block grid.
    const int c = s.comp[0];
    const uint32_t xc = (f.width * f.comp[c].h + f.hMax - 1) / f.hMax;
    const uint32_t yc = (f.height * f.comp[c].v + f.vMax - 1) / f.vMax;
    // The grid covers only the component's real size, without MCU padding. Width 17 with h = hMax
    // = 2 gives 3 blocks per row here, although the plane has room for 4; walking 4 would lose
    // step with the stream.
    const size_t bw = (xc + 7) / 8, bh = (yc + 7) / 8;
    for (size_t by = 0; by < bh; ++by) {
      for (size_t bx = 0; bx < bw; ++bx) {
        int r = restart();
        if (r == KRN_SUCCESS) r = block(0, bx, by);
        if (r != KRN_SUCCESS) return r;
      }
      if (br.Overrun()) return KRN_ERROR_FILE_READ;
    }
    return KRN_SUCCESS;
  }
  const size_t mcux = (f.width + 8 * f.hMax - 1) / (8 * f.hMax);
  const size_t mcuy = (f.height + 8 * f.vMax - 1) / (8 * f.vMax);
  for (size_t my = 0; my < mcuy; ++my) {
    for (size_t mx = 0; mx < mcux; ++mx) {
      int r = restart();
      if (r != KRN_SUCCESS) return r;
      for (int i = 0; i < s.ns; ++i) {
        const Component& cp = f.comp[s.comp[i]];
        for (int v = 0; v < cp.v; ++v)
          for (int h = 0; h < cp.h; ++h) {
            // An MCU holds h × v neighbouring blocks of each component, left to right and then
            // down. With h = 2, MCU 3 covers block columns 6 and 7.
            r = block(i, mx * cp.h + h, my * cp.v + v);
            if (r != KRN_SUCCESS) return r;
          }
      }
    }
    if (br.Overrun()) return KRN_ERROR_FILE_READ;
  }
  return KRN_SUCCESS;
}

// Checks the scan header against the frame and the tables, then decodes. On entry pos is the first
// entropy-coded byte; on success it is moved to where the reader stopped, and Run looks for the
// next marker from there.
int Decoder::OnSOS(const uint8_t* p, size_t len, size_t& pos) {
  const FrameHeader& f = m_info.frame;
  if (len < 1) return KRN_ERROR_FILE_FORMAT;
  Scan s;
  s.ns = p[0];
  // One count byte, two bytes per component and three closing bytes: a scan of three components
  // has a length of 10.
  if (s.ns < 1 || s.ns > 4 || len != 4 + 2 * static_cast<size_t>(s.ns)) return KRN_ERROR_FILE_FORMAT;
  int blocks = 0;
  for (int i = 0; i < s.ns; ++i) {
    const uint8_t id = p[1 + 2 * i];
    int c = -1;
    for (int k = 0; k < f.nComponents; ++k)
      if (f.comp[k].id == id) c = k;
    // Components must exist in the frame, follow frame order and be new to both this scan and
    // earlier ones.
    if (c < 0 || m_done[c] || (i > 0 && c <= s.comp[i - 1])) return KRN_ERROR_FILE_FORMAT;
    s.comp[i] = c;
    s.td[i] = p[2 + 2 * i] >> 4;
    s.ta[i] = p[2 + 2 * i] & 15;
    if (s.td[i] > 3 || s.ta[i] > 3 || !m_dc[s.td[i]].bDefined) return KRN_ERROR_FILE_FORMAT;
    // AC and quantisation tables matter to DCT only; a lossless scan needs just its DC table.
    if (!m_bLossless && (!m_ac[s.ta[i]].bDefined || !m_quantDefined[f.comp[c].tq])) return KRN_ERROR_FILE_FORMAT;
    blocks += f.comp[c].h * f.comp[c].v;
  }
  if (s.ns > 1 && blocks > 10) return KRN_ERROR_FILE_FORMAT;
  const uint8_t* q = p + 1 + 2 * s.ns;
  s.ss = q[0];
  s.se = q[1];
  s.ah = q[2] >> 4;
  s.al = q[2] & 15;
  if (m_bLossless) {
    // In a lossless scan ss selects the predictor and al is the point transform.
    if (s.ss < 1 || s.ss > 7 || s.se != 0 || s.ah != 0 || s.al >= f.precision) return KRN_ERROR_FILE_FORMAT;
  } else if (s.ss != 0 || s.se != 63 || s.ah != 0 || s.al != 0) {
    return KRN_ERROR_FILE_FORMAT;
  }
  if (!m_bAllocated) {
    const int r = Allocate();
    if (r != KRN_SUCCESS) return r;
  }
  // A scan does not state its length, so the reader is given everything up to the end of the data.
  BitReader br(m_data + pos, m_data + m_size);
  const int r = m_bLossless ? LosslessScan(s, br) : DctScan(s, br);
  if (r != KRN_SUCCESS) return r;
  if (br.Overrun()) return KRN_ERROR_FILE_READ;
  for (int i = 0; i < s.ns; ++i) m_done[s.comp[i]] = true;
  pos = static_cast<size_t>(br.Position() - m_data);
  return KRN_SUCCESS;
}

// Starts behind the two SOI bytes. Tables and restart interval may change between scans, so
// segments have to be handled strictly in file order.
int Decoder::Run() {
  const FrameHeader& f = m_info.frame;
  m_bLossless = f.sof == 0xC3;
  size_t pos = 2;
  bool bFrame = false;
  for (;;) {
    const int m = NextMarker(m_data, m_size, pos);
    if (m < 0) return KRN_ERROR_FILE_READ;  // the EOI is missing
    const uint8_t marker = static_cast<uint8_t>(m);
    if (marker == kEOI) break;
    // Restart markers belong inside a scan, where Restart consumes them; meeting one here means
    // that the data and the interval disagree.
    if (marker == kSOI || (marker >= 0xD0 && marker <= 0xD7)) return KRN_ERROR_FILE_FORMAT;
    if (marker == 0x01) continue;  // TEM
    const uint8_t* payload = nullptr;
    size_t len = 0;
    int r = ReadSegment(m_data, m_size, pos, payload, len);
    if (r != KRN_SUCCESS) return r;
    if (IsSOF(marker)) {
      if (bFrame) return KRN_ERROR_FILE_FORMAT;  // one frame only
      bFrame = true;
      continue;  // parsed by the dispatcher
    }
    switch (marker) {
      case kDHT: r = OnDHT(payload, len); break;
      case kDQT: r = OnDQT(payload, len); break;
      case kDRI:
        if (len != 2) return KRN_ERROR_FILE_FORMAT;
        // An interval of 0 switches restarts off for the scans that follow.
        m_restart = static_cast<uint32_t>(payload[0]) << 8 | payload[1];
        break;
      case kSOS:
        if (!bFrame) return KRN_ERROR_FILE_FORMAT;
        r = OnSOS(payload, len, pos);
        break;
      case kDNL:
      case kDAC:
        return KRN_ERROR_CODEC_UNSUPPORTED;
      default:
        if (!bFrame) ParseAPP(marker, payload, len, m_info);
        break;
    }
    if (r != KRN_SUCCESS) return r;
  }
  if (!bFrame) return KRN_ERROR_FILE_FORMAT;
  for (int c = 0; c < f.nComponents; ++c)
    if (!m_done[c]) return KRN_ERROR_FILE_READ;
  return Output();
}

// Needs planes that cover t.width × t.height, as it reads them without further checks.
int Decoder::Output() {
  const FrameHeader& f = m_info.frame;
  const Target& t = m_target;
  const int P = f.precision;
  if (f.nComponents == 1) {
    const uint16_t* plane = m_planes[0].As<uint16_t>();
    const int pt = m_pt[0];
    // Only a 24-bit target is scaled to 8 bits: a 12-bit 4095 becomes 4095 >> 4 = 255. Other
    // depths keep the value and mask it to t.bits.
    const int down = (t.bits == 24 && P > 8) ? P - 8 : 0;
    const uint32_t mask = t.bits == 24 ? 0xFF : (t.bits == 16 ? 0xFFFF : (1u << t.bits) - 1);
    for (uint32_t y = 0; y < t.height; ++y) {
      const uint16_t* in = plane + y * m_planeStride[0];
      uint8_t* row = t.out + y * t.stride;
      // Direct copy when there is no shift to undo; each sample is stored low byte first.
      if (t.bits == 16 && pt == 0) {
        for (uint32_t x = 0; x < t.width; ++x) {
          row[2 * x] = static_cast<uint8_t>(in[x]);
          row[2 * x + 1] = static_cast<uint8_t>(in[x] >> 8);
        }
        continue;
      }
      for (uint32_t x = 0; x < t.width; ++x)
        PutGray(row, t.bits, x, ((static_cast<uint32_t>(in[x]) << pt) >> down) & mask);
    }
    return KRN_SUCCESS;
  }
  // Three components into 24 bits.
  const uint16_t* c1 = m_planes[0].As<uint16_t>();
  const uint16_t* c2 = m_planes[1].As<uint16_t>();
  const uint16_t* c3 = m_planes[2].As<uint16_t>();
  const int down = P > 8 ? P - 8 : 0;
  if (m_bLossless) {
    // No colour transform; the bytes are C3, C2, C1.
    for (uint32_t y = 0; y < t.height; ++y) {
      uint8_t* row = t.out + y * t.stride;
      // The planes of a lossless frame are packed at the frame width, which holds for all three
      // because DecodeOwn admits 1 × 1 sampling only.
      const size_t o = static_cast<size_t>(y) * f.width;
      for (uint32_t x = 0; x < t.width; ++x) {
        row[3 * x] = static_cast<uint8_t>(((static_cast<uint32_t>(c3[o + x]) << m_pt[2]) & 0xFFFF) >> down);
        row[3 * x + 1] = static_cast<uint8_t>(((static_cast<uint32_t>(c2[o + x]) << m_pt[1]) & 0xFFFF) >> down);
        row[3 * x + 2] = static_cast<uint8_t>(((static_cast<uint32_t>(c1[o + x]) << m_pt[0]) & 0xFFFF) >> down);
      }
    }
    return KRN_SUCCESS;
  }
  const bool ycc = ColourIsYCbCr(m_info);
  const float centre = static_cast<float>(1 << (P - 1));
  const float top = static_cast<float>((1 << P) - 1);
  // Works at full precision, before the shift down to 8 bits. At 12 bits, Y = 4000 with cr = 1000
  // gives red 5402, which is held at 4095 and stored as 255; unclamped, the byte would wrap to a
  // dark value.
  auto clamp = [&](float v) -> uint32_t {
    v += 0.5f;
    if (!(v > 0.0f)) return 0;
    if (v >= top) return static_cast<uint32_t>(top);
    return static_cast<uint32_t>(v);
  };
  for (uint32_t y = 0; y < t.height; ++y) {
    uint8_t* row = t.out + y * t.stride;
    // One offset serves all three planes, since equal sampling gives them equal strides.
    const size_t o = y * m_planeStride[0];
    for (uint32_t x = 0; x < t.width; ++x) {
      uint32_t r, g, b;
      if (ycc) {
        const float Y = c1[o + x], cb = c2[o + x] - centre, cr = c3[o + x] - centre;
        r = clamp(Y + 1.402f * cr);
        g = clamp(Y - 0.344136f * cb - 0.714136f * cr);
        b = clamp(Y + 1.772f * cb);
      } else {
        r = c1[o + x];
        g = c2[o + x];
        b = c3[o + x];
      }
      row[3 * x] = static_cast<uint8_t>(b >> down);
      row[3 * x + 1] = static_cast<uint8_t>(g >> down);
      row[3 * x + 2] = static_cast<uint8_t>(r >> down);
    }
  }
  return KRN_SUCCESS;
}

}  // namespace

// Entry point for the decoder above. Only one or three components are taken, and three must be
// unsubsampled because Output reads the planes sample for sample without upsampling. The frame
// header in info must already be parsed, as Run only steps over the SOF segment.
int DecodeOwn(const uint8_t* data, size_t size, const StreamInfo& info, const Target& target) {
  const FrameHeader& f = info.frame;
  if (f.nComponents != 1 && f.nComponents != 3) return KRN_ERROR_CODEC_MISMATCH;
  if (f.nComponents == 3)
    for (int c = 0; c < 3; ++c)
      if (f.comp[c].h != 1 || f.comp[c].v != 1) return KRN_ERROR_CODEC_UNSUPPORTED;
  Decoder d(data, size, info, target);
  return d.Run();
}

}  // namespace vkjpeg
