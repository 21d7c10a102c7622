// vkdicom demo: the toolkit end to end on data it makes itself, with loopback as the only
// network: build a small study, write it in several encodings, read it back and check the
// pixels, write a PNG, and send the study to an acceptor of our own.
#include "commands.hpp"
#include "support.hpp"
#include "text.hpp"

#include <Acceptor.hpp>
#include <VKDicom/VDicomDS.hpp>
#include <VKDicom/VDicomNet.hpp>
#include <VKDicom/VKDicomIOD.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Generates test images, writes each in four transfer syntaxes, and verifies them twice: after
// reading the files back and after sending them to a local acceptor. RunDemo runs the steps in
// order through Steps, which times them and remembers a failure while later steps still run. The
// steps share the image list, the file list and the port. AcceptorThread serves on a second thread
// while the store step sends from the main one, and it must be stopped before its count is read.
// CheckFile does the pixel comparison for both rounds.
constexpr char kUsage[] =
    "usage: vkdicom demo [--keep DIR]\n"
    "Shows the toolkit at work on data it makes itself; needs no files and no network but\n"
    "loopback. It builds a small study (CT-like 16-bit gray images and one 8-bit RGB\n"
    "image of synthetic pixels), writes each image in implicit and explicit VR little\n"
    "endian, explicit VR big endian and deflated explicit VR little endian, reads every\n"
    "file back and compares its pixels, writes one frame as PNG, starts a storage acceptor\n"
    "on 127.0.0.1 at a port the system chooses and sends the study to it over one\n"
    "association, then checks what arrived. Prints one line per step with its time.\n"
    "  --keep DIR  build in DIR (new or empty; made when missing) and keep the files; by\n"
    "              default a temporary folder is used and removed\n"
    "Exit codes: 0 every step checked out; 1 a step failed or DIR not usable; 2 usage error.\n";

constexpr V_UINT32 kPixelData = 0x7FE00010u;
// Other numbers rest on 64: the colour ramps reach 63 * 4 = 252 and still fit a byte, and the
// image position of -16 is half the width at 0.5 spacing.
constexpr int kSide = 64;
constexpr int kGrayImages = 3;

// Takes an array of exactly three chars, so only a two-letter literal compiles. VR("US") gives
// 0x5553.
constexpr V_UINT16 VR(const char (&s)[3]) { return V_UINT16((s[0] << 8) | s[1]); }

// One way to write the study: the flags go to SaveDS, and the UID is what CheckFile expects to
// find in the file afterwards.
struct Encoding {
  const char* name;
  const char* folder;
  V_UINT16 flags;
  const char* uid;  // the transfer syntax the file must name
};
// The position in this table is part of the UIDs and is stored in File::encoding. The first entry
// also supplies the file for the PNG step.
const Encoding kEncodings[] = {
    {"implicit VR little endian", "implicit", DS_IMPLICIT_VR | DS_LITTLE_ENDIAN, "1.2.840.10008.1.2"},
    {"explicit VR little endian", "explicit", DS_EXPLICIT_VR | DS_LITTLE_ENDIAN, "1.2.840.10008.1.2.1"},
    {"explicit VR big endian", "big-endian", DS_EXPLICIT_VR | DS_BIG_ENDIAN, "1.2.840.10008.1.2.2"},
    {"deflated explicit VR little endian", "deflated", DS_DEFLATED | DS_EXPLICIT_VR | DS_LITTLE_ENDIAN,
     "1.2.840.10008.1.2.1.99"},
};

// One synthetic image: its pixels as the file holds them (little endian words or RGB bytes).
struct Image {
  // Serves as the file name without its extension.
  std::string name;
  // Decides the layout of pixels: three bytes per pixel when true, two when false. BuildDataSet
  // and CheckFile choose their attributes and comparisons by it.
  bool color = false;
  std::vector<V_UINT8> pixels;
};

// The image number shifts the values by 300 each, so images that were mixed up would not compare
// equal.
V_UINT16 GrayAt(int image, int x, int y) {
  // A ramp with a disc in the middle: every value below 4096 (12 bits stored).
  const int dx = x - kSide / 2, dy = y - kSide / 2;
  // The disc has a radius of 16 pixels, its edge excluded, and lifts the ramp by 2000.
  const int disc = dx * dx + dy * dy < (kSide / 4) * (kSide / 4) ? 2000 : 0;
  // At the centre (32,32) of image 0 the sum is 992 + 544 + 0 + 2000 = 3536. For image 2 it is
  // 4136, which the modulo wraps to 40 to stay within 12 bits.
  return V_UINT16((x * 31 + y * 17 + image * 300 + disc) % 4096);
}

// Returns the gray images first and the RGB image last. The order matters: the instance number is
// the index plus one, and the check step goes back from it to the image.
std::vector<Image> MakeImages() {
  std::vector<Image> images;
  for (int i = 0; i < kGrayImages; ++i) {
    Image im;
    im.name = "ct" + std::to_string(i + 1);
    im.pixels.resize(size_t(kSide) * kSide * 2);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const V_UINT16 v = GrayAt(i, x, y);
        const size_t k = (size_t(y) * kSide + size_t(x)) * 2;
        // Written low byte first by hand, so the layout does not depend on the host: 3536 is
        // 0x0DD0 and becomes D0 0D.
        im.pixels[k] = V_UINT8(v & 0xFF);
        im.pixels[k + 1] = V_UINT8(v >> 8);
      }
    images.push_back(std::move(im));
  }
  Image rgb;
  rgb.name = "rgb";
  rgb.color = true;
  rgb.pixels.resize(size_t(kSide) * kSide * 3);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      // Samples are interleaved, three bytes per pixel and no row padding, which agrees with the
      // planar configuration 0 that BuildDataSet sets.
      V_UINT8* p = &rgb.pixels[(size_t(y) * kSide + size_t(x)) * 3];
      p[0] = V_UINT8(x * 4);
      p[1] = V_UINT8(y * 4);
      p[2] = V_UINT8((x + y) * 2);
    }
  images.push_back(std::move(rgb));
  return images;
}

// The element at the top level, inserted when InitDS left it out.
pDICOMELEMENT Element(VDicomDS& ds, V_UINT32 nTag, V_UINT16 nVR) {
  // Looking first keeps a tag from being inserted twice when InitDS has already made it.
  if (pDICOMELEMENT p = ds.FindFirstElement(nullptr, nTag, TRUE)) return p;
  return ds.InsertElement(nullptr, FALSE, nTag, nVR, FALSE, 0xFFFFFFFF);
}

// nCount values separated by backslashes.
bool PutText(VDicomDS& ds, V_UINT32 nTag, V_UINT16 nVR, const std::string& value, V_UINT32 nCount) {
  pDICOMELEMENT p = Element(ds, nTag, nVR);
  // Numbers in text (IS, DS) and multiple values go through the conversion, which checks them.
  if (nCount > 1 || nVR == VR("IS") || nVR == VR("DS")) return p && ds.SetConvertValueA(p, value.c_str(), nCount) == 1;
  // One plain text value is stored as it is. A null element, or a result other than 1, makes the
  // call fail.
  return p && ds.SetStringValueA(p, value.c_str(), 1) == 1;
}

// For US attributes such as rows and bits allocated; the value is stored as a number and not
// converted from text.
bool PutShort(VDicomDS& ds, V_UINT32 nTag, V_UINT16 value) {
  pDICOMELEMENT p = Element(ds, nTag, VR("US"));
  return p && ds.SetShortValue(p, &value, 1) == 1;
}

// Fills ds with image im as one instance of the study.
bool BuildDataSet(VDicomDS& ds, const Image& im, const std::string& studyUid, const std::string& seriesUid,
                  const std::string& instanceUid, int number, std::string* pWhy) {
  const V_UINT32 cls = im.color ? DICOM_IOD_CLASS_SECONDARY_CAPTURE_IMAGE_STORAGE
                                : DICOM_IOD_CLASS_COMPUTED_TOMOGRAPHY_IMAGE_STORAGE;
  // These flags describe the data set as it is built. The encoding of the file is chosen later by
  // the flags given to SaveDS, so one builder serves all four syntaxes.
  const V_UINT16 flags = DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR | DS_REQUIRED_ELEMENTS_ONLY;
  if (const V_UINT16 rc = ds.InitDS(cls, flags); rc != DICOM_SUCCESS) {
    *pWhy = "InitDS failed: " + ErrorText(rc);
    return false;
  }
  const char* sopClass = im.color ? "1.2.840.10008.5.1.4.1.1.7" : "1.2.840.10008.5.1.4.1.1.2";
  // Returns a bool so that calls can be chained with &&: the chain stops at the first failure, and
  // *pWhy names that tag.
  auto text = [&](V_UINT32 nTag, V_UINT16 nVR, const std::string& value, V_UINT32 nCount = 1) {
    if (PutText(ds, nTag, nVR, value, nCount)) return true;
    *pWhy = TagText(nTag) + " could not be set to '" + value + "'";
    return false;
  };
  auto word = [&](V_UINT32 nTag, V_UINT16 value) {
    if (PutShort(ds, nTag, value)) return true;
    *pWhy = TagText(nTag) + " could not be set to " + std::to_string(value);
    return false;
  };
  const V_UINT8 metaVersion[2] = {0, 1};
  pDICOMELEMENT version = Element(ds, 0x00020001, VR("OB"));
  if (!version || !ds.SetBinaryValue(version, metaVersion, 2)) {
    *pWhy = "(0002,0001) could not be set";
    return false;
  }
  // The CT image and image plane modules want these; the secondary capture has no plane.
  const std::string z = std::to_string(number * 5);
  // For the colour image the first operand is true and the CT attributes are skipped. The slices
  // of images 1 to 3 lie at z 5, 10 and 15, and the frame of reference takes suffix .9, apart from
  // the series suffixes .1 to .4.
  const bool ct = im.color ||
                  (text(0x00080008, VR("CS"), "ORIGINAL\\PRIMARY\\AXIAL", 3) &&
                   text(0x00200052, VR("UI"), studyUid + ".9") && text(0x00280030, VR("DS"), "0.5\\0.5", 2) &&
                   text(0x00200037, VR("DS"), "1\\0\\0\\0\\1\\0", 6) &&
                   text(0x00200032, VR("DS"), "-16\\-16\\" + z, 3) && text(0x00281052, VR("DS"), "-1024") &&
                   text(0x00281053, VR("DS"), "1") && text(0x00181030, VR("LO"), "DEMO"));
  // Type 2C: present, empty, for a body part without sides and an image without orientation.
  const bool empties = Element(ds, 0x00200060, VR("CS")) && (!im.color || Element(ds, 0x00200020, VR("CS")));
  // The header's class and instance UIDs must equal those of the data set, so both pairs are set
  // from the same variables. The version name is cut to 16 characters, the limit of SH. Gray
  // pixels use 12 of 16 bits with high bit 11, which matches the modulo in GrayAt.
  const bool ok = ct && empties && (im.color || text(0x00185100, VR("CS"), "HFS")) &&
      text(0x00020012, VR("UI"), VK_IMPLEMENTATION_UID) &&
      text(0x00020013, VR("SH"), ("VKDICOM_" + std::string(VK_VERSION_STRING)).substr(0, 16)) &&
      text(0x00020002, VR("UI"), sopClass) && text(0x00020003, VR("UI"), instanceUid) &&
      text(0x00080016, VR("UI"), sopClass) && text(0x00080018, VR("UI"), instanceUid) &&
      text(0x00080060, VR("CS"), im.color ? "OT" : "CT") &&
      (!im.color || text(0x00080064, VR("CS"), "WSD")) && text(0x00100010, VR("PN"), "Demo^Patient") &&
      text(0x00100020, VR("LO"), "VKDEMO") && text(0x0020000D, VR("UI"), studyUid) &&
      text(0x0020000E, VR("UI"), seriesUid) && text(0x00200013, VR("IS"), std::to_string(number)) &&
      word(0x00280002, im.color ? 3 : 1) && text(0x00280004, VR("CS"), im.color ? "RGB" : "MONOCHROME2") &&
      (!im.color || word(0x00280006, 0)) && word(0x00280010, kSide) && word(0x00280011, kSide) &&
      word(0x00280100, im.color ? 8 : 16) && word(0x00280101, im.color ? 8 : 12) &&
      word(0x00280102, im.color ? 7 : 11) && word(0x00280103, 0);
  if (!ok) return false;
  // The RGB samples are single bytes (OB), the gray ones 16-bit words (OW).
  pDICOMELEMENT px = Element(ds, kPixelData, im.color ? VR("OB") : VR("OW"));
  if (!px || !ds.SetBinaryValue(px, im.pixels.data(), V_UINT32(im.pixels.size()))) {
    *pWhy = "the pixel data could not be set";
    return false;
  }
  return true;
}

// Frees the bitmap on each way out of CheckFile. The handle starts zeroed, so a uStructSize of 0
// means that it was never filled and there is nothing to free.
struct BitmapGuard {
  BITMAPHANDLE b{};
  ~BitmapGuard() {
    if (b.uStructSize) V_KrnFreeBitmap(&b);
  }
};

// The display text of a top-level element, "" when it has no value.
std::string FirstText(VDicomDS& ds, V_UINT32 nTag) {
  pDICOMELEMENT p = ds.FindFirstElement(nullptr, nTag, TRUE);
  // The first call, with a null buffer, only asks for the size, which includes the terminating
  // NUL; the second one fills the buffer.
  const V_UINT32 n = p ? ds.GetConvertValueA(p, nullptr) : 0;
  // A value of more than 4096 bytes is treated like a missing one.
  if (n == 0 || n > 4096) return {};
  std::string text(n, '\0');
  if (ds.GetConvertValueA(p, text.data()) == 0) return {};
  // Drops the NUL, so the string compares equal to plain text.
  text.resize(n - 1);
  return text;
}

// Loads path and compares its first frame with im, and its transfer syntax with ts unless
// null; *pWhy names the first difference.
bool CheckFile(const std::string& path, const Image& im, const char* ts, std::string* pWhy) {
  VDicomDS ds;
  if (const V_UINT16 rc = ds.LoadDS(FromUtf8(path).c_str(), 0); rc != DICOM_SUCCESS) {
    *pWhy = "not readable: " + ErrorText(rc);
    return false;
  }
  // FirstText gives "" when the element is missing, so a file without a transfer syntax fails here
  // too.
  if (ts && FirstText(ds, 0x00020010) != ts) {
    *pWhy = "transfer syntax '" + FirstText(ds, 0x00020010) + "', not " + ts;
    return false;
  }
  if (ds.GetCountImage(nullptr) != 1) {
    *pWhy = "not one frame";
    return false;
  }
  BitmapGuard bmp;
  const V_INT32 rc = ds.GetImage(nullptr, &bmp.b, sizeof(BITMAPHANDLE), 0, 0, KRN_ORDER_RGB, 0, nullptr, nullptr);
  if (rc != DICOM_SUCCESS) {
    *pWhy = "frame not decoded: " + ErrorText(rc);
    return false;
  }
  const BITMAPHANDLE& b = bmp.b;
  // Gray frames are expected in 16-bit pixels although only 12 bits are stored.
  const int want = im.color ? 24 : 16;
  if (b.Width != kSide || b.Height != kSide || b.BitsPerPixel != want) {
    *pWhy = "bitmap of " + std::to_string(b.Width) + "x" + std::to_string(b.Height) + ", " +
            std::to_string(b.BitsPerPixel) + " bits per pixel";
    return false;
  }
  // Sized by the bitmap's own line length, which may include padding. The loop below compares only
  // the first kSide pixels of it.
  std::vector<V_UINT8> row(size_t(b.BytesPerLine));
  const size_t bytesPerPixel = im.color ? 3 : 2;
  for (int y = 0; y < kSide; ++y) {
    if (V_KrnGetBitmapRow(&b, row.data(), y, V_UINT32(row.size())) <= 0) {
      *pWhy = "row " + std::to_string(y) + " not readable";
      return false;
    }
    for (int x = 0; x < kSide; ++x) {
      const V_UINT8* got = &row[size_t(x) * bytesPerPixel];
      // The expected rows are packed without padding, so the offset comes from kSide and not from
      // BytesPerLine.
      const V_UINT8* exp = &im.pixels[(size_t(y) * kSide + size_t(x)) * bytesPerPixel];
      bool same;
      // Gray is compared in the byte order of MakeImages. For colour the order reported by the
      // bitmap decides, and BGR swaps the first and third byte.
      if (!im.color) same = got[0] == exp[0] && got[1] == exp[1];
      else if (b.Order == KRN_ORDER_BGR) same = got[0] == exp[2] && got[1] == exp[1] && got[2] == exp[0];
      else same = got[0] == exp[0] && got[1] == exp[1] && got[2] == exp[2];
      if (!same) {
        *pWhy = "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") differs";
        return false;
      }
    }
  }
  return true;
}

// Runs one step, timed, and prints its line.
class Steps {
public:
  // The step fills the detail text on success as well as on failure, and its return value alone
  // decides between ok and FAIL.
  bool Run(const char* name, const std::function<bool(std::string*)>& step) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string detail;
    bool ok = false;
    try {
      // Running out of memory counts as a failed step and the demo goes on; other exceptions pass
      // through to the caller.
      ok = step(&detail);
    } catch (const std::bad_alloc&) {
      detail = "out of memory";
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-4s %-10s %8.1f ms  %s\n", ok ? "ok" : "FAIL", name, ms, detail.c_str());
    std::fflush(stdout);
    // Set once and not cleared, so a later success cannot hide an earlier failure.
    if (!ok) m_failed = true;
    return ok;
  }
  bool Failed() const { return m_failed; }

private:
  bool m_failed = false;
};

// The acceptor on its own thread (network objects belong to the thread that pumps them).
class AcceptorThread {
public:
  explicit AcceptorThread(const std::string& outDir) : m_outDir(outDir) {}
  // A std::thread that is destroyed while still joinable terminates the program, so the thread is
  // joined here when the store step did not get as far as Stop.
  ~AcceptorThread() { Stop(); }

  // The port the system gave, 0 when the acceptor did not start (*pWhy then says why).
  V_UINT16 Start(std::string* pWhy) {
    // Local to Start and used by the thread through a reference; the wait on the future below
    // keeps Start here until a port or a reason has been set.
    std::promise<std::pair<V_UINT16, std::string>> ready;
    auto started = ready.get_future();
    m_thread = std::thread([this, &ready] {
      try {
        Serve(ready);
      } catch (const std::bad_alloc&) {
        // Later, the count of stored objects stays 0 and the store step fails.
        if (!m_handed) ready.set_value({0, "out of memory"});
      }
    });
    auto [port, why] = started.get();
    if (!port) *pWhy = why;
    return port;
  }
  // Stops the acceptor; the number of objects it stored.
  V_UINT64 Stop() {
    // A second call finds the thread no longer joinable and returns the same count. The join also
    // comes before m_stored is read, which is why that field need not be atomic.
    if (m_thread.joinable()) {
      m_stop = true;
      m_thread.join();
    }
    return m_stored;
  }

private:
  void Serve(std::promise<std::pair<V_UINT16, std::string>>& ready) {
    vkex::StoreOptions o;
    o.bind = "127.0.0.1";
    // Port 0 lets the system choose a free one; GetHostInfo then tells which, once Start has
    // succeeded.
    o.port = 0;
    o.aet = "VKDEMO-SCP";
    o.outDir = m_outDir;
    vkex::StoreServer server(o);
    VDicomNet::StartUp();
    if (const int rc = server.Start()) {
      ready.set_value({0, "cannot listen on 127.0.0.1: " + ErrorText(rc)});
      return;
    }
    V_WCHAR addr[64] = {};
    V_UINT16 port = 0;
    if (server.GetHostInfo(addr, 64, &port) != DICOM_SUCCESS || port == 0) {
      ready.set_value({0, "the port in use is unknown"});
      return;
    }
    // Given only when the server is listening, so the main thread cannot connect too early.
    ready.set_value({port, {}});
    m_handed = true;
    while (!m_stop.load()) {
      // The stop flag is looked at between pumps, so Stop waits until the current one has
      // returned.
      VDicomNet::PumpMessages(50);
      server.Sweep();
    }
    // Taken once, after the loop, so the count is 0 until the thread has ended normally.
    m_stored = server.Stored();
  }

  std::string m_outDir;
  std::thread m_thread;
  // Atomic because the main thread sets it while the acceptor thread reads it.
  std::atomic<bool> m_stop{false};
  // Tells the bad_alloc handler whether the port was already passed on: a promise takes one value,
  // and a second set_value would throw.
  bool m_handed = false;  // the acceptor thread's own
  V_UINT64 m_stored = 0;
};

// With 16 digits of microseconds and at most 5 of the process number, the root has up to 26
// characters. Suffixes such as ".4.4" bring it to 30, well below the 64 that a UID may have.
std::string MakeUidRoot() {
  // 2.25 takes a decimal number of up to 128 bits; time and process make it unique enough.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const unsigned long long n =
      static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  return "2.25." + std::to_string(n) + std::to_string(unsigned(getpid()) % 100000u);
}

int RunDemo(const std::string& keep) {
  std::error_code ec;
  fs::path root;
  if (!keep.empty()) {
    root = keep;
    fs::create_directories(root, ec);
    // The test of the result decides, not the error of create_directories, so a folder that
    // already exists is accepted.
    if (!fs::is_directory(root, ec)) return Complain("demo", keep + ": not a usable folder", kExitFailed);
    // Files of an earlier run would be counted as received; nothing of the user's is overwritten.
    if (!fs::is_empty(root, ec) || ec)
      return Complain("demo", keep + ": not empty; name a new or empty folder", kExitFailed);
  } else {
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec || tmp.empty()) tmp = "/tmp";
    // mkdtemp replaces the six X in place, so it needs a writable string; afterwards tmpl holds
    // the real folder name.
    std::string tmpl = (tmp / "vkdicom-demo-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return Complain("demo", "cannot make a temporary folder", kExitFailed);
    root = tmpl;
  }
  // Removes the folder on each return below, but only a temporary one: with --keep the path is
  // empty and nothing is deleted. It is declared before the acceptor and so destroyed after it,
  // when the thread that writes there has been joined.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      if (!dir.empty()) fs::remove_all(dir, e);
    }
  } cleanup{keep.empty() ? root : fs::path()};

  std::printf("vkdicom demo in %s\n", root.string().c_str());
  Steps steps;
  const std::vector<Image> images = MakeImages();
  const std::string uidRoot = MakeUidRoot();
  const fs::path study = root / "study";
  // Holds indexes into images and kEncodings, so later steps know what each file should contain.
  struct File {
    std::string path;
    size_t image, encoding;
  };
  // Filled by the build step as each file is saved. If that step fails midway, the later ones work
  // on the files written so far.
  std::vector<File> files;

  steps.Run("build", [&](std::string* d) {
    // Each image in each encoding, each file its own instance so that all can be sent.
    size_t bytes = 0;
    for (size_t e = 0; e < std::size(kEncodings); ++e) {
      const fs::path dir = study / kEncodings[e].folder;
      fs::create_directories(dir, ec);
      for (size_t i = 0; i < images.size(); ++i) {
        VDicomDS ds;
        // The study UID is the root itself, the encoding makes the series and the image the
        // instance: encoding index 1 and image index 2 give root.2.3.
        const std::string instance = uidRoot + "." + std::to_string(e + 1) + "." + std::to_string(i + 1);
        const std::string series = uidRoot + "." + std::to_string(e + 1);
        if (!BuildDataSet(ds, images[i], uidRoot, series, instance, int(i + 1), d)) return false;
        const std::string path = (dir / (images[i].name + ".dcm")).string();
        const V_UINT16 rc = ds.SaveDS(FromUtf8(path).c_str(), DS_METAHEADER_PRESENT | kEncodings[e].flags);
        if (rc != DICOM_SUCCESS) {
          *d = path + ": not written in " + kEncodings[e].name + ": " + ErrorText(rc);
          return false;
        }
        bytes += size_t(fs::file_size(path, ec));
        files.push_back({path, i, e});
      }
    }
    *d = std::to_string(images.size()) + " images (" + std::to_string(kGrayImages) + " CT 16-bit, 1 RGB 8-bit) in " +
         std::to_string(std::size(kEncodings)) + " transfer syntaxes: " + std::to_string(files.size()) + " files, " +
         std::to_string(bytes) + " bytes";
    return true;
  });

  steps.Run("read", [&](std::string* d) {
    for (const File& f : files)
      if (!CheckFile(f.path, images[f.image], kEncodings[f.encoding].uid, d)) {
        *d = f.path + ": " + *d;
        return false;
      }
    // An empty list would pass the loop without a single check, so it is made a failure.
    if (files.empty()) {
      *d = "nothing to read";
      return false;
    }
    *d = std::to_string(files.size()) + " files read back, pixels equal";
    return true;
  });

  steps.Run("png", [&](std::string* d) {
    if (files.empty()) {
      *d = "nothing to show";
      return false;
    }
    // The first file is image ct1 in the first encoding, hence the name.
    const std::string png = (root / "ct1.png").string();
    std::string in = files.front().path;
    // CmdImage takes arguments like main, as non-const pointers, so both strings must live until
    // it returns.
    char* args[] = {in.data(), const_cast<char*>(png.c_str())};
    if (CmdImage(2, args) != kExitOk) {
      *d = "vkdicom image failed";
      return false;
    }
    *d = png + " (" + std::to_string(fs::file_size(png, ec)) + " bytes)";
    return fs::exists(png, ec);
  });

  // Kept apart from the study folder, so the store step does not send received files and the check
  // step counts nothing else.
  const fs::path received = root / "received";
  // Declared outside the step so that it keeps serving while the store step sends.
  AcceptorThread acceptor(received.string());
  V_UINT16 port = 0;
  steps.Run("listen", [&](std::string* d) {
    fs::create_directories(received, ec);
    port = acceptor.Start(d);
    if (port) *d = "storage acceptor on 127.0.0.1:" + std::to_string(port);
    return port != 0;
  });

  steps.Run("store", [&](std::string* d) {
    if (!port || files.empty()) {
      *d = "nothing to send";
      return false;
    }
    // The arguments are named strings because CmdStore gets pointers to their characters.
    std::string host = "127.0.0.1", portText = std::to_string(port), dir = study.string();
    std::string opt = "--call", call = "VKDEMO-SCP", timeout = "--timeout", secs = "20";
    char* args[] = {host.data(), portText.data(), dir.data(), opt.data(), call.data(), timeout.data(), secs.data()};
    const int rc = CmdStore(int(std::size(args)), args);
    // Stopped only after CmdStore has returned; the join makes the count final.
    const V_UINT64 stored = acceptor.Stop();
    *d = std::to_string(files.size()) + " files sent over one association, " + std::to_string(stored) + " stored";
    // Both sides must agree: the sender reports success and the acceptor has stored as many
    // objects as there are files.
    return rc == kExitOk && stored == files.size();
  });

  steps.Run("check", [&](std::string* d) {
    std::vector<std::string> missing;
    const std::vector<std::string> got = ExpandInputs({received.string()}, &missing);
    // A complete run has 4 images in 4 encodings, so 16 files. The list of missing inputs is not
    // looked at, since an absent folder shows up as a wrong count.
    if (got.empty() || got.size() != files.size()) {
      *d = std::to_string(got.size()) + " files received, " + std::to_string(files.size()) + " sent";
      return false;
    }
    // Match each received object to its image through the instance number.
    for (const std::string& path : got) {
      VDicomDS ds;
      if (!LoadFile(&ds, path, 0, d)) return false;
      // An IS value may be padded with spaces, which are removed on both sides before the text is
      // parsed.
      std::string text = FirstText(ds, 0x00200013);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      while (!text.empty() && text.front() == ' ') text.erase(0, 1);
      const auto number = ParseCount(text);
      // The tests run from left to right, so *number is read only when parsing succeeded, and
      // number - 1 is then a valid index. The number restarts at 1 in each series and so tells the
      // image but not the encoding.
      if (!number || *number < 1 || *number > images.size()) {
        *d = path + ": no instance number of the study";
        return false;
      }
      // The null skips the transfer syntax test: a received file is matched to its image only, and
      // its original encoding is not known here.
      if (!CheckFile(path, images[*number - 1], nullptr, d)) {
        *d = path + ": " + *d;
        return false;
      }
    }
    *d = std::to_string(got.size()) + " received files, pixels equal";
    return true;
  });

  if (!keep.empty()) std::printf("files kept in %s\n", root.string().c_str());
  std::printf("demo %s\n", steps.Failed() ? "FAILED" : "passed");
  return steps.Failed() ? kExitFailed : kExitOk;
}

}  // namespace

int CmdDemo(int argc, char** argv) {
  std::string keep;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (IsHelp(argv[i])) {
      std::printf("%s", kUsage);
      return kExitOk;
    }
    if (a == "--keep") {
      // An empty name is refused because RunDemo reads an empty string as the wish for a temporary
      // folder.
      if (i + 1 >= argc || !*argv[i + 1]) return Complain("demo", "--keep needs a folder", kExitUsage);
      keep = argv[++i];
    } else {
      return Complain("demo", "unexpected argument '" + a + "'; see vkdicom demo --help", kExitUsage);
    }
  }
  // Catches what Steps::Run cannot, such as a failed allocation while the images are made before
  // the first step.
  try {
    return RunDemo(keep);
  } catch (const std::bad_alloc&) {
    return Complain("demo", "out of memory", kExitFailed);
  }
}
