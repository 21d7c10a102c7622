// Helpers of the acceptor tests on 127.0.0.1: child programs, temporary folders, synthetic
// objects written as Part 10 files, a batch comparison with pydicom, descriptors and
// accounted memory, and the storage acceptor on a thread of its own.
#pragma once

#include "interop/Peer.hpp"
#include "support/Loopback.hpp"
#include "support/Run.hpp"

#include "Acceptor.hpp"

#include <VKDicom/VDicomDS.hpp>
#include <VKDicom/VDicomNet.hpp>
#include <VKDicom/VKDicomIOD.h>
#include <VKDicom/VKKernel.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vkload {

inline std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

using vktest::FreePort;
using vktest::WaitAccepting;
using vktest::TempDir;
using vktest::Files;
using vktest::RemoveTree;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The environment of every peer program; set once, before any thread starts, because a
// child of a threaded process may only exec.
inline void PeerEnvironment() { setenv("TCP_NODELAY", "1", 1); }

// A program started in the background, its output in a log file. Only exec-safe calls
// run between fork and exec.
class Child {
public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& log = "/dev/null") {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) dup2(out, 1), dup2(out, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      Wait(5);
    }
  }
  pid_t Pid() const { return m_pid; }
  bool Running() {
    if (m_pid <= 0) return false;
    int st = 0;
    if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
      Record(st);
      return false;
    }
    return true;
  }
  // Waits at most nSeconds (the hang guard), then kills. The exit code, -1 after a signal.
  int Wait(int nSeconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    while (Running()) {
      if (std::chrono::steady_clock::now() > end) kill(m_pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_nStatus;
  }
  int Signal(int nSignal) {
    if (m_pid > 0) kill(m_pid, nSignal);
    return Wait();
  }
  int TermSignal() const { return m_nTermSignal; }

private:
  void Record(int st) {
    m_pid = -1;
    m_nStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    m_nTermSignal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  }
  pid_t m_pid = -1;
  int m_nStatus = -1;
  int m_nTermSignal = 0;
};

// A peer run to its end behind a hang guard.
inline vktest::RunResult RunPeer(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> a{"-s", "KILL", "60", program};
  a.insert(a.end(), args.begin(), args.end());
  return vktest::Run("/usr/bin/timeout", a);
}

// The same while threads of this process run: a child that only execs, its output in a log.
struct Logged {
  int exitCode;
  std::string log;
};
inline Logged RunLogged(const std::string& program, const std::vector<std::string>& args, const std::string& logPath) {
  Child c(program, args, logPath);
  const int rc = c.Wait(60);
  return {rc, ReadFile(logPath)};
}

inline std::string StoreScpProgram() { return std::string(VK_BIN_DIR) + "/vk-storescp"; }
inline std::string QrScpProgram() { return std::string(VK_BIN_DIR) + "/vk-qrscp"; }

// Pairs of (sent, received) files that pydicom must find equal, element by element, apart
// from group 0002 and group lengths, and each received file in the transfer syntax ts when
// one is given; one interpreter for all of them. Empty when all are.
inline std::string CompareAll(const std::vector<std::pair<std::string, std::string>>& pairs,
                              const std::string& ts = "") {
  const std::string dir = TempDir("pairs");
  const std::string list = dir + "/pairs.txt";
  {
    std::ofstream out(list);
    for (const auto& [a, b] : pairs) out << a << '\t' << b << (ts.empty() ? "" : "\t" + ts) << '\n';
  }
  const vktest::RunResult r = vktest::Run("/usr/bin/python3", {VK_COMPARE_SCRIPT, "--pairs", list});
  RemoveTree(dir);
  if (r.exitCode == 0) return {};
  return "compare failed (" + std::to_string(r.exitCode) + "): " + r.out.substr(0, 2000) + r.err.substr(0, 2000);
}

inline bool RaiseDescriptorLimit(rlim_t n) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= n) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < n) return false;
  r.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

inline int OpenDescriptors() { return int(Files("/proc/self/fd").size()) - 1; }  // less opendir's own

struct Accounted {
  int64_t bytes = 0, blocks = 0, files = 0, mismatches = 0;
  bool operator==(const Accounted&) const = default;
};
inline Accounted AccountedNow() {
  KRNACCOUNTSTATS st{};
  st.uStructSize = sizeof st;
  V_KrnAccountingLive(&st);
  return {st.nLiveBytes[1] + st.nLiveBytes[2], st.nLiveBlocks[1] + st.nLiveBlocks[2], st.nLiveFiles, st.nMismatches};
}
inline std::ostream& operator<<(std::ostream& o, const Accounted& a) {
  return o << a.bytes << " bytes in " << a.blocks << " blocks, " << a.files << " files, " << a.mismatches
           << " mismatches";
}

// ---------------------------------------------------------------- synthetic objects

constexpr V_UINT16 VR(const char (&s)[3]) { return V_UINT16((s[0] << 8) | s[1]); }

inline pDICOMELEMENT Element(VDicomDS& ds, V_UINT32 nTag, V_UINT16 nVR) {
  if (pDICOMELEMENT p = ds.FindFirstElement(nullptr, nTag, TRUE)) return p;
  return ds.InsertElement(nullptr, FALSE, nTag, nVR, FALSE, 0xFFFFFFFF);
}

inline bool PutText(VDicomDS& ds, V_UINT32 nTag, V_UINT16 nVR, const std::string& value) {
  pDICOMELEMENT p = Element(ds, nTag, nVR);
  if (nVR == VR("IS") || nVR == VR("DA")) return p && ds.SetConvertValueA(p, value.c_str(), 1) == 1;
  return p && ds.SetStringValueA(p, value.c_str(), 1) == 1;
}

inline bool PutShort(VDicomDS& ds, V_UINT32 nTag, V_UINT16 value) {
  pDICOMELEMENT p = Element(ds, nTag, VR("US"));
  return p && ds.SetShortValue(p, &value, 1) == 1;
}

inline const char* kCtStorage = "1.2.840.10008.5.1.4.1.1.2";
inline const char* kExplicitLE = "1.2.840.10008.1.2.1";
inline const char* kImplicitLE = "1.2.840.10008.1.2";
inline const char* kVerification = "1.2.840.10008.1.1";

struct Object {
  std::string instanceUID, studyUID = "2.25.5550001";
  int number = 1;
  V_UINT16 rows = 64, columns = 64;  // 16-bit monochrome pixels
  std::string sopClass = kCtStorage;
  std::string path;  // where it is written
};

// A one-frame monochrome image of the given class with pixels that depend on its number,
// written as a Part 10 file in explicit VR little endian.
inline bool WriteObject(const Object& o, std::string* pWhy) {
  VDicomDS ds;
  const V_UINT8 metaVersion[2] = {0, 1};
  pDICOMELEMENT version = Element(ds, 0x00020001, VR("OB"));
  if (!version || !ds.SetBinaryValue(version, metaVersion, 2)) {
    *pWhy = "(0002,0001) not set";
    return false;
  }
  const std::vector<std::pair<V_UINT32, std::pair<V_UINT16, std::string>>> texts = {
      {0x00020002, {VR("UI"), o.sopClass}},      {0x00020003, {VR("UI"), o.instanceUID}},
      {0x00020010, {VR("UI"), kExplicitLE}},     {0x00020012, {VR("UI"), "2.25.4243"}},
      {0x00080016, {VR("UI"), o.sopClass}},      {0x00080018, {VR("UI"), o.instanceUID}},
      {0x00080020, {VR("DA"), "20241107"}},      {0x00080060, {VR("CS"), "CT"}},
      {0x00100010, {VR("PN"), "Load^Test"}},     {0x00100020, {VR("LO"), "VKLOAD"}},
      {0x0020000D, {VR("UI"), o.studyUID}},      {0x0020000E, {VR("UI"), o.studyUID + ".1"}},
      {0x00200013, {VR("IS"), std::to_string(o.number)}}, {0x00280004, {VR("CS"), "MONOCHROME2"}}};
  for (const auto& [tag, t] : texts)
    if (!PutText(ds, tag, t.first, t.second)) {
      *pWhy = "element " + std::to_string(tag) + " not set to " + t.second;
      return false;
    }
  const std::pair<V_UINT32, V_UINT16> shorts[] = {{0x00280002, 1},         {0x00280010, o.rows},
                                                  {0x00280011, o.columns}, {0x00280100, 16},
                                                  {0x00280101, 12},        {0x00280102, 11},
                                                  {0x00280103, 0}};
  for (const auto& [tag, value] : shorts)
    if (!PutShort(ds, tag, value)) {
      *pWhy = "element " + std::to_string(tag) + " not set";
      return false;
    }
  const size_t n = size_t(o.rows) * o.columns;
  std::vector<V_UINT8> pixels(n * 2);
  for (size_t i = 0; i < n; ++i) {
    const V_UINT16 v = V_UINT16((i * 7 + size_t(o.number) * 131 + (i >> 12)) % 4096);
    pixels[2 * i] = V_UINT8(v & 0xFF);
    pixels[2 * i + 1] = V_UINT8(v >> 8);
  }
  pDICOMELEMENT px = Element(ds, 0x7FE00010, VR("OW"));
  if (!px || !ds.SetBinaryValue(px, pixels.data(), V_UINT32(pixels.size()))) {
    *pWhy = "the pixel data could not be set";
    return false;
  }
  if (ds.SaveDS(W(o.path).c_str(), DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR) != DICOM_SUCCESS) {
    *pWhy = o.path + " not written";
    return false;
  }
  return true;
}

// n objects numbered from nFirst in dir, with instance UIDs under root; their paths.
inline std::vector<std::string> WriteObjects(const std::string& dir, const std::string& root, int nFirst, int n,
                                             V_UINT16 rows, V_UINT16 columns, std::string* pWhy) {
  std::vector<std::string> paths;
  for (int i = nFirst; i < nFirst + n; ++i) {
    Object o;
    o.instanceUID = root + "." + std::to_string(i);
    o.number = i;
    o.rows = rows;
    o.columns = columns;
    o.path = dir + "/" + std::to_string(i) + ".dcm";
    if (!WriteObject(o, pWhy)) return {};
    paths.push_back(o.path);
  }
  return paths;
}

// (sent, stored) pairs for objects numbered from nFirst under root: the acceptor names each
// file from its instance UID.
inline std::vector<std::pair<std::string, std::string>> StoredPairs(const std::vector<std::string>& sent,
                                                                    const std::string& root, int nFirst,
                                                                    const std::string& out) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < sent.size(); ++i)
    pairs.emplace_back(sent[i], out + "/" + root + "." + std::to_string(nFirst + int(i)) + ".dcm");
  return pairs;
}

// ---------------------------------------------------------------- the acceptor on a thread

// The example acceptor, served by a thread of its own with its own pump, as a program
// would run it. Counts the closes its connections report.
class ServedAcceptor {
public:
  explicit ServedAcceptor(const vkex::StoreOptions& options) : m_options(options) {
    m_thread = std::thread([this] { Run(); });
    while (!m_bReady && !m_bFailed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServedAcceptor() { Stop(); }
  bool Failed() const { return m_bFailed; }
  // Stops once the server has no accepted connection left (or the hang guard passed).
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  std::atomic<int> nCloses{0}, nCloseErrors{0}, nLastCloseError{0};
  std::atomic<uint32_t> nClients{0};  // accepted connections still attached
  std::atomic<uint64_t> nStored{0};
  std::atomic<uint32_t> nAssociations{0};

private:
  class Server : public vkex::StoreServer {
  public:
    Server(const vkex::StoreOptions& o, ServedAcceptor* pOwner) : StoreServer(o), m_pOwner(pOwner) {}
    void OnClose(int nError, VDicomNet* pNet) override {
      if (pNet != this) {
        ++m_pOwner->nCloses;
        if (nError) ++m_pOwner->nCloseErrors;
        m_pOwner->nLastCloseError = nError;
      }
      StoreServer::OnClose(nError, pNet);
    }

  private:
    ServedAcceptor* m_pOwner;
  };

  void Run() {
    auto server = std::make_unique<Server>(m_options, this);
    if (server->Start() != 0) {
      m_bFailed = true;
      return;
    }
    m_bReady = true;
    auto guard = std::chrono::steady_clock::time_point::max();
    for (;;) {
      VDicomNet::PumpMessages(10);
      server->Sweep();
      nClients = server->GetClientCount();
      nStored = server->Stored();
      nAssociations = server->Associations();
      if (m_bStop) {
        if (guard == std::chrono::steady_clock::time_point::max())
          guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        if (server->GetClientCount() == 0 || std::chrono::steady_clock::now() > guard) break;
      }
    }
    server.reset();
  }

  vkex::StoreOptions m_options;
  std::thread m_thread;
  std::atomic<bool> m_bStop{false}, m_bReady{false}, m_bFailed{false};
};

// Waits at most nSeconds for done().
inline bool WaitFor(const std::function<bool()>& done, int nSeconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vkload
