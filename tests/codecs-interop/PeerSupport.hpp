// Running the peer programs on our frames and theirs: a work folder, PGM/PPM files,
// and dcmframes.py (Debian's python3 with pydicom) to wrap frames into DICOM files and
// take frames and native pixels out of them.
#pragma once

#include "codecs/J2kCaller.hpp"
#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include <sys/stat.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vkpeer {

using Bytes = std::vector<uint8_t>;
using vkcodectest::Image;

inline void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream i(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(i), std::istreambuf_iterator<char>());
}

// A temporary folder, removed with its contents.
class WorkDir {
public:
  WorkDir() {
    char tmpl[] = "/tmp/vkpeerXXXXXX";
    const char* d = mkdtemp(tmpl);
    m_path = d ? d : "/tmp";
  }
  ~WorkDir() { vktest::Run("/bin/rm", {"-rf", m_path}); }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }
  const std::string& Path() const { return m_path; }

private:
  std::string m_path;
};

// Runs a peer found on PATH; the result carries its output for messages.
inline vktest::RunResult Peer(const std::string& program, const std::vector<std::string>& args) {
  const std::string path = vktest::FindProgram(program);
  if (path.empty()) return {};
  return vktest::Run(path, args);
}

inline std::string Script() { return std::string(VK_SOURCE_DIR) + "/tests/interop/dcmframes.py"; }

inline vktest::RunResult DcmFrames(std::vector<std::string> args) {
  args.insert(args.begin(), Script());
  return vktest::Run("/usr/bin/python3", args);
}

// ---------------------------------------------------------------- PGM / PPM
// Binary PNM: 8-bit samples, or 16-bit big-endian ones when maxval > 255.
inline Bytes ToPnm(const Image& im, int maxval = 255) {
  const bool colour = im.bits == 24;
  std::string head = std::string(colour ? "P6" : "P5") + "\n" + std::to_string(im.w) + " " + std::to_string(im.h) + "\n" +
                     std::to_string(maxval) + "\n";
  Bytes out(head.begin(), head.end());
  for (uint32_t v : im.v) {
    if (maxval > 255) out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Values of a PNM file (colour as R, G, B), bits 8/16 for gray or 24 for colour.
inline bool FromPnm(const Bytes& b, Image& im) {
  std::string tok[4];
  size_t p = 0;
  for (int t = 0; t < 4; ++t) {
    while (p < b.size() && (std::isspace(b[p]) || b[p] == '#')) {
      if (b[p] == '#')
        while (p < b.size() && b[p] != '\n') ++p;
      else
        ++p;
    }
    while (p < b.size() && !std::isspace(b[p])) tok[t] += static_cast<char>(b[p++]);
  }
  ++p;
  if (tok[0] != "P5" && tok[0] != "P6") return false;
  const uint32_t w = static_cast<uint32_t>(std::stoul(tok[1])), h = static_cast<uint32_t>(std::stoul(tok[2]));
  const int maxval = std::stoi(tok[3]);
  const bool colour = tok[0] == "P6";
  im = Image(w, h, colour ? 24 : (maxval > 255 ? 16 : 8));
  const size_t bytes = maxval > 255 ? 2 : 1;
  if (b.size() < p + im.v.size() * bytes) return false;
  for (size_t i = 0; i < im.v.size(); ++i)
    im.v[i] = bytes == 2 ? (uint32_t(b[p + 2 * i]) << 8 | b[p + 2 * i + 1]) : b[p + i];
  return true;
}

// ---------------------------------------------------------------- DICOM files
struct Attrs {
  uint32_t rows = 0, columns = 0;
  int samples = 1, bitsAllocated = 8, bitsStored = 8, highBit = 7, pixelRep = 0, planar = 0;
  std::string photometric = "MONOCHROME2";
};

inline std::vector<std::string> AttrArgs(const Attrs& a) {
  return {"--rows", std::to_string(a.rows), "--columns", std::to_string(a.columns), "--samples", std::to_string(a.samples),
          "--bits-allocated", std::to_string(a.bitsAllocated), "--bits-stored", std::to_string(a.bitsStored),
          "--high-bit", std::to_string(a.highBit), "--pixel-representation", std::to_string(a.pixelRep),
          "--photometric", a.photometric, "--planar", std::to_string(a.planar)};
}

// Wraps frame files (raw native, or codestreams for an encapsulated syntax) into a file.
inline bool Wrap(const std::string& out, const Attrs& a, const std::string& ts, const std::vector<std::string>& frames,
                 std::string* pErr = nullptr) {
  std::vector<std::string> args = {"wrap", out};
  for (const std::string& s : AttrArgs(a)) args.push_back(s);
  args.push_back("--transfer-syntax");
  args.push_back(ts);
  for (const std::string& f : frames) args.push_back(f);
  const vktest::RunResult r = DcmFrames(args);
  if (pErr) *pErr = r.err;
  return r.exitCode == 0;
}

// The first frame of a file, as stored (encapsulated) or as its native bytes.
inline Bytes FirstFrame(const WorkDir& w, const std::string& dcm, std::string* pErr = nullptr) {
  const std::string dir = w / ("frames-" + std::to_string(std::hash<std::string>{}(dcm)));
  const vktest::RunResult r = DcmFrames({"frames", dcm, dir});
  if (pErr) *pErr = r.err;
  if (r.exitCode != 0) return {};
  return ReadFile(dir + "/frame_0000.bin");
}

inline Bytes NativePixels(const std::string& dcm, const WorkDir& w, std::string* pErr = nullptr) {
  const std::string out = w / "native.raw";
  const vktest::RunResult r = DcmFrames({"native", dcm, out});
  if (pErr) *pErr = r.err;
  return r.exitCode == 0 ? ReadFile(out) : Bytes{};
}

inline Bytes PydicomPixels(const std::string& dcm, const WorkDir& w, std::string* pErr = nullptr) {
  const std::string out = w / "pixels.raw";
  const vktest::RunResult r = DcmFrames({"pixels", dcm, out});
  if (pErr) *pErr = r.err;
  return r.exitCode == 0 ? ReadFile(out) : Bytes{};
}

// Pixel Data without the pad byte that makes an odd frame even; a value of another
// length is returned as it is, so the comparison shows it.
inline Bytes Unpadded(Bytes b, size_t n) {
  if (b.size() == n + 1 && n % 2 == 1) b.resize(n);
  return b;
}

// Native frame bytes of a gray image: little-endian samples of bitsAllocated.
inline Bytes NativeGray(const Image& im, int bitsAllocated) {
  Bytes out;
  for (uint32_t v : im.v)
    for (int b = 0; b < bitsAllocated / 8; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
  return out;
}

// Native interleaved R, G, B bytes of a colour image.
inline Bytes NativeRgb(const Image& im) {
  Bytes out;
  for (uint32_t v : im.v) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Gray values from native little-endian bytes.
inline Image GrayFromNative(const Bytes& b, uint32_t w, uint32_t h, int bitsAllocated) {
  Image im(w, h, bitsAllocated == 8 ? 8 : (bitsAllocated == 16 ? 16 : 32));
  const size_t n = bitsAllocated / 8;
  for (size_t i = 0; i < im.v.size() && (i + 1) * n <= b.size(); ++i) {
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) v |= uint32_t(b[i * n + k]) << (8 * k);
    im.v[i] = v;
  }
  return im;
}

}  // namespace vkpeer
