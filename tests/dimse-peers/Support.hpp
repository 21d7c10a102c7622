// Helpers of the tests where this library requests from DCMTK's servers on 127.0.0.1:
// background peers, temporary folders, synthetic objects, accounted memory and descriptors.
#pragma once

#include "interop/Peer.hpp"
#include "support/Loopback.hpp"
#include "support/Run.hpp"

#include <VKDicom/VDicomDS.hpp>
#include <VKDicom/VDicomNet.hpp>
#include <VKDicom/VKDicomIOD.h>
#include <VKDicom/VKKernel.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace peers {

// Each byte becomes one UTF-16 unit without any decoding, so the result is right for ASCII paths
// and UIDs only; a two-byte UTF-8 letter would arrive as two units.
inline std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// The way back from W: a null pointer gives an empty string, and each unit keeps only its low
// byte.
inline std::string N(const V_WCHAR* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(char(*s));
  return out;
}

using vktest::FreePort;
using vktest::WaitAccepting;
using vktest::TempDir;
using vktest::Files;
using vktest::RemoveTree;

// A temporary folder (and its log file beside it) removed however the test ends.
struct ScopedDir {
  explicit ScopedDir(const std::string& tag) : path(TempDir(tag)) {}
  // Copying is off because the destructor removes the folder: a copy going out of scope would
  // delete it under the other owner.
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
  ~ScopedDir() {
    // The log lies beside the folder, not in it, so RemoveTree would not reach it. A test that
    // never made a log is fine, since the result of unlink is ignored.
    unlink(Log().c_str());
    RemoveTree(path);
  }
  // Derived from path by appending, so a folder /tmp/x has the log /tmp/x.log.
  std::string Log() const { return path + ".log"; }
  const std::string path;
};

// A file that cannot be opened gives the same empty string as an empty file; callers that care
// must test for existence themselves.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A peer program in the background with TCP_NODELAY=1, its output in a log file; stopped
// with SIGTERM.
class Background {
public:
  // The parent returns as soon as fork does, so a server started here may not be listening yet and
  // a caller has to wait for its port. If fork fails, m_pid stays negative and the object behaves
  // like a peer that has already ended.
  Background(const std::string& program, const std::vector<std::string>& args, const std::string& log = "/dev/null") {
    m_pid = fork();
    if (m_pid == 0) {
      setenv("TCP_NODELAY", "1", 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      // execvp wants writable pointers but does not write through them. The strings belong to
      // program and args, which live until the process image is replaced.
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Both outputs share one open file and thus one offset, so their text interleaves instead of
      // overwriting. If the log cannot be opened, the child keeps the outputs of the test.
      if (out >= 0) dup2(out, 1), dup2(out, 2);
      execvp(program.c_str(), argv.data());
      // Reached only when execvp fails. _exit skips the exit handlers and buffered output copied
      // from the test process; 127 is the shell's status for a command not found.
      _exit(127);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { Stop(); }
  // Asks without blocking, and reaps the child when it has ended. From then on m_pid is -1,
  // because the system may give the number to another process, and the status is kept for Stop.
  bool Running() {
    if (m_pid <= 0) return false;
    int st = 0;
    if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
      m_pid = -1;
      m_nStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return false;
    }
    return true;
  }
  // The exit status (-1 when ended by a signal).
  int Stop() {
    // A peer already reaped, by Running or by an earlier Stop, is not signalled again; the
    // remembered status is returned. This also makes the destructor harmless after an explicit
    // Stop.
    if (m_pid <= 0) return m_nStatus;
    kill(m_pid, SIGTERM);
    int st = 0;
    // Waits without a time limit, so it relies on the peer ending on SIGTERM. A peer that does not
    // handle the signal is killed by it and gives -1, the same value as one that never started.
    waitpid(m_pid, &st, 0);
    m_pid = -1;
    m_nStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return m_nStatus;
  }

private:
  // Positive exactly while there is a child that has not been reaped.
  pid_t m_pid = -1;
  int m_nStatus = -1;
};

// Element by element with pydicom, apart from group 0002 and group lengths.
// With ts, the received file must also name that transfer syntax.
inline bool SameDataSet(const std::string& sent, const std::string& received, std::string* pWhy,
                        const std::string& ts = "") {
  std::vector<std::string> args{VK_COMPARE_SCRIPT, sent, received};
  if (!ts.empty()) args.push_back(ts);
  // The script decides by its exit status; its output goes to *pWhy on success too, so a filled
  // *pWhy alone does not mean a difference.
  const vktest::RunResult r = vktest::Run("/usr/bin/python3", args);
  *pWhy = r.out + r.err;
  return r.exitCode == 0;
}

// FNV-1a, 64 bits: the wire and a file are compared without holding either.
constexpr V_UINT64 kFnvOffset = 14695981039346656037ull;
// Takes the running hash, so pieces can be chained: hashing "ab" and then "c" from that result
// equals hashing "abc" at once. Start with kFnvOffset; the product wraps modulo 2^64 as the
// algorithm wants.
inline V_UINT64 Fnv(V_UINT64 h, const V_UINT8* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}
inline V_UINT64 FnvFile(const std::string& path, V_UINT64* pnBytes) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  V_UINT64 h = kFnvOffset;
  *pnBytes = 0;
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    // The last read is usually short and ends the loop, but its bytes still count: a 2.5 MiB file
    // is hashed as 1, 1 and 0.5 MiB. A missing file leaves kFnvOffset and a length of 0.
    const size_t n = size_t(in.gcount());
    h = Fnv(h, reinterpret_cast<const V_UINT8*>(buf.data()), n);
    *pnBytes += n;
  }
  return h;
}

inline int64_t LiveBytes() {
  KRNACCOUNTSTATS st{};
  // The size has to be filled in before the call, which receives nothing else that describes the
  // structure.
  st.uStructSize = sizeof st;
  V_KrnAccountingLive(&st);
  return st.nLiveBytes[1] + st.nLiveBytes[2];
}

// Resident bytes of this process (VmRSS).
inline int64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The kernel gives the figure in kB: from "VmRSS:    5120 kB" stoll skips the blanks, stops at
  // the unit and yields 5120, hence 5242880 bytes. Without such a line the result is 0.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

inline int OpenDescriptors() { return int(Files("/proc/self/fd").size()); }

// Descriptors of this process open on the file at path.
inline int DescriptorsOn(const std::string& path) {
  int n = 0;
  std::error_code ec;
  // The links under /proc/self/fd name resolved paths, so a path that goes through a symbolic link
  // has to be resolved before the two can be equal.
  const auto target = std::filesystem::canonical(path, ec);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkEc;
    if (std::filesystem::read_symlink(e.path(), linkEc) == target) ++n;
  }
  return n;
}

// Pumps this thread until done() or the hang guard; sample() runs after every pass.
inline bool PumpUntil(const std::function<bool()>& done, int nSeconds = 30,
                      const std::function<void()>& sample = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  // The condition is tested before the clock and before any pumping, so a condition that already
  // holds returns true at once, even with nSeconds at 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    VDicomNet::PumpMessages(20);
    if (sample) sample();
  }
  return true;
}

// ---------------------------------------------------------------- synthetic objects

constexpr V_UINT16 VR(const char (&s)[3]) { return V_UINT16((s[0] << 8) | s[1]); }

// Looks first, because InitDS may already have put the element in from its template; inserting
// blindly could make a second one. An element that is found keeps its own VR, and nVR is ignored.
inline pDICOMELEMENT Element(VDicomDS& ds, V_UINT32 nTag, V_UINT16 nVR) {
  if (pDICOMELEMENT p = ds.FindFirstElement(nullptr, nTag, TRUE)) return p;
  return ds.InsertElement(nullptr, FALSE, nTag, nVR, FALSE, 0xFFFFFFFF);
}

inline bool PutText(VDicomDS& ds, V_UINT32 nTag, V_UINT16 nVR, const std::string& value) {
  pDICOMELEMENT p = Element(ds, nTag, nVR);
  // Number strings and dates go through the converting setter, all other text through the plain
  // one. Both must report exactly one value set.
  if (nVR == VR("IS") || nVR == VR("DS") || nVR == VR("DA")) return p && ds.SetConvertValueA(p, value.c_str(), 1) == 1;
  return p && ds.SetStringValueA(p, value.c_str(), 1) == 1;
}

inline bool PutShort(VDicomDS& ds, V_UINT32 nTag, V_UINT16 value) {
  pDICOMELEMENT p = Element(ds, nTag, VR("US"));
  return p && ds.SetShortValue(p, &value, 1) == 1;
}

// The top-level text of an element without its padding; "" when absent.
inline std::string Text(VDicomDS* ds, V_UINT32 nTag) {
  pDICOMELEMENT p = ds ? ds->FindFirstElement(nullptr, nTag, TRUE) : nullptr;
  // Values above 4096 bytes, and an undefined length of 0xFFFFFFFF with them, read as absent,
  // which bounds the buffer below.
  if (!p || p->nLength == 0 || p->nLength > 4096) return {};
  std::string s(p->nLength, '\0');
  if (!ds->GetBinaryValue(p, s.data(), p->nLength)) return {};
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

// The caller fills everything in, path included, before WriteInstance, which only reads it.
struct Instance {
  std::string patientID, patientName, studyUID, seriesUID, instanceUID;
  int number = 1;
  V_UINT16 rows = 16, columns = 16, frames = 1;  // 16-bit monochrome frames
  std::string path;                              // where it was written
};

inline const char* kCtStorage = "1.2.840.10008.5.1.4.1.1.2";
inline const char* kWordScStorage = "1.2.840.10008.5.1.4.1.1.7.3";

// A CT image (one frame) or a multi-frame word secondary capture, with pixels that depend
// on the instance, written as a DICOM file with meta information in explicit VR little endian.
inline bool WriteInstance(Instance& im, std::string* pWhy) {
  // The frame count alone picks the class: 1 gives CT, 2 or more the multi-frame word secondary
  // capture, which also needs Number of Frames below.
  const bool multi = im.frames > 1;
  const char* cls = multi ? kWordScStorage : kCtStorage;
  VDicomDS ds;
  const V_UINT16 flags = DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR | DS_REQUIRED_ELEMENTS_ONLY;
  if (ds.InitDS(multi ? DICOM_IOD_CLASS_SECONDARY_CAPTURE_MULTI_FRAME_GRAYSCALE_WORD_IMAGE_STORAGE
                      : DICOM_IOD_CLASS_COMPUTED_TOMOGRAPHY_IMAGE_STORAGE,
                flags) != DICOM_SUCCESS) {
    *pWhy = "InitDS failed";
    return false;
  }
  const V_UINT8 metaVersion[2] = {0, 1};
  pDICOMELEMENT version = Element(ds, 0x00020001, VR("OB"));
  if (!version || !ds.SetBinaryValue(version, metaVersion, 2)) {
    *pWhy = "(0002,0001) not set";
    return false;
  }
  struct TextRow {
    V_UINT32 tag;
    V_UINT16 vr;
    std::string value;
  };
  // The class and instance UIDs appear twice, in the file meta group (0002) and in the data set
  // (0008). The pairs must agree, as readers may take them from either place.
  std::vector<TextRow> texts = {
      {0x00020002, VR("UI"), cls},           {0x00020003, VR("UI"), im.instanceUID},
      {0x00020012, VR("UI"), "2.25.4242"},   {0x00080016, VR("UI"), cls},
      {0x00080018, VR("UI"), im.instanceUID}, {0x00080020, VR("DA"), "20241107"},
      {0x00080060, VR("CS"), multi ? "OT" : "CT"}, {0x00100010, VR("PN"), im.patientName},
      {0x00100020, VR("LO"), im.patientID},  {0x0020000D, VR("UI"), im.studyUID},
      {0x0020000E, VR("UI"), im.seriesUID},  {0x00200013, VR("IS"), std::to_string(im.number)},
      {0x00280004, VR("CS"), "MONOCHROME2"}};
  if (multi) texts.push_back({0x00280008, VR("IS"), std::to_string(im.frames)});
  for (const TextRow& t : texts)
    if (!PutText(ds, t.tag, t.vr, t.value)) {
      *pWhy = "element " + std::to_string(t.tag) + " not set to " + t.value;
      return false;
    }
  // 16 bits allocated, 12 stored, high bit 11, unsigned: this matches the pixel formula below,
  // which stays under 4096.
  const std::pair<V_UINT32, V_UINT16> shorts[] = {{0x00280002, 1},         {0x00280010, im.rows},
                                                  {0x00280011, im.columns}, {0x00280100, 16},
                                                  {0x00280101, 12},        {0x00280102, 11},
                                                  {0x00280103, 0}};
  for (const auto& [tag, value] : shorts)
    if (!PutShort(ds, tag, value)) {
      *pWhy = "element " + std::to_string(tag) + " not set";
      return false;
    }
  const size_t n = size_t(im.rows) * im.columns * im.frames;
  std::vector<V_UINT8> pixels(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // Pixel 0 of instance 1 is 131, of instance 2 it is 262, so instances differ. Since 7 * 65536
    // is a multiple of 4096, 256 x 256 frames would all be equal without the i >> 16 term, which
    // adds 1 per 65536 pixels.
    const V_UINT16 v = V_UINT16((i * 7 + size_t(im.number) * 131 + (i >> 16)) % 4096);
    // Low byte first, in line with the little endian file written below.
    pixels[2 * i] = V_UINT8(v & 0xFF);
    pixels[2 * i + 1] = V_UINT8(v >> 8);
  }
  pDICOMELEMENT px = Element(ds, 0x7FE00010, VR("OW"));
  if (!px || !ds.SetBinaryValue(px, pixels.data(), V_UINT32(pixels.size()))) {
    *pWhy = "the pixel data could not be set";
    return false;
  }
  if (ds.SaveDS(W(im.path).c_str(), DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR) != DICOM_SUCCESS) {
    *pWhy = im.path + " not written";
    return false;
  }
  return true;
}

}  // namespace peers
