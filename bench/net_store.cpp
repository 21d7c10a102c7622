// Two programs in one for bench/run's net_store entry.
//
// The SCU: one association to 127.0.0.1:PORT, then either C-ECHO N times (--echo N) or a
// C-STORE of every file of DIR, one at a time as storescu does. Prints the wall seconds from
// the connect to the release response.
//
// The launcher (--launch): runs a program (ours or a peer) as its child and reports what the
// kernel accounted to that child alone. The harness cannot take these figures itself: a
// process started from the interpreter inherits the interpreter's peak RSS through exec,
// and its /proc entries are gone once it is reaped. Prints "pid N" as soon as the child
// runs and passes SIGTERM on to it (that is how the harness stops an SCP), then one line of
//   wall S user S sys S rss KiB status N write_bytes B cancelled_write_bytes B temp_peak B
// where write_bytes comes from /proc/PID/io, read after the exit but before the reap, and
// temp_peak is the largest total size of the files under DIR the child held open or that
// lay in DIR, sampled every 2 ms (temporary files are unlinked at once, so the folder alone
// shows nothing). The child's output goes to /dev/null.
//
// usage: bench_net_store --port P [--pdu N] (--echo N | --dir DIR)
//        bench_net_store --launch [--temp DIR] -- PROGRAM ARG...
#include <VKDicom/VDicomNet.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; }

// Total size of the distinct files under `folder` (a canonical path ending in '/') that
// `pid` holds open, deleted or not, plus those still named in the folder.
unsigned long long HeldBytes(pid_t pid, const std::string& folder) {
  std::set<std::pair<dev_t, ino_t>> seen;
  unsigned long long total = 0;
  auto add = [&](const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && seen.insert({st.st_dev, st.st_ino}).second)
      total += (unsigned long long)st.st_size;
  };
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fds.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string link = fds + "/" + e->d_name;
      char target[PATH_MAX];
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      if (size_t(n) > folder.size() && std::memcmp(target, folder.data(), folder.size()) == 0) add(link);
    }
    closedir(d);
  }
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') add(folder + e->d_name);
    closedir(d);
  }
  return total;
}

unsigned long long IoField(const std::string& io, const char* name) {
  const size_t at = io.find(name);
  return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + std::strlen(name), nullptr, 10);
}

volatile sig_atomic_t g_child = 0;

// SIGTERM to the launcher goes on to its child while the child is not reaped, so the harness
// only ever signals a process it started itself.
void Forward(int) {
  const pid_t child = g_child;
  if (child > 0) kill(child, SIGTERM);
}

int Launch(const char* temp, char** argv) {
  std::string folder;
  if (temp) {
    char* real = realpath(temp, nullptr);
    if (!real) {
      std::perror("bench_net_store: --temp");
      return 2;
    }
    folder = std::string(real) + "/";
    std::free(real);
  }
  std::fflush(stdout);
  const double start = Now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("bench_net_store: fork");
    return 2;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
      close(null);
    }
    execvp(argv[0], argv);
    _exit(127);
  }
  g_child = pid;
  struct sigaction sa{};
  sa.sa_handler = Forward;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  std::printf("pid %d\n", int(pid));
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::atomic<unsigned long long> peak{0};
  std::thread sampler;
  if (!folder.empty()) {
    // The sampler never takes the signal: only this thread clears g_child before the reap.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    sampler = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const unsigned long long held = HeldBytes(pid, folder);
        if (held > peak.load()) peak.store(held);
        usleep(2000);
      }
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  siginfo_t info{};
  while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const double wall = Now() - start;
  stop = true;
  if (sampler.joinable()) sampler.join();
  std::string io;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "re")) {
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    io.assign(buf, n);
    std::fclose(f);
  }
  int status = 0;
  rusage ru{};
  g_child = 0;
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
  std::printf("wall %.6f user %.6f sys %.6f rss %ld status %d write_bytes %llu cancelled_write_bytes %llu"
              " temp_peak %llu\n",
              wall, Seconds(ru.ru_utime), Seconds(ru.ru_stime), ru.ru_maxrss, code, IoField(io, "\nwrite_bytes: "),
              IoField(io, "cancelled_write_bytes: "), peak.load());
  return 0;
}

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Text(VDicomDS& ds, V_UINT32 nTag) {
  pDICOMELEMENT p = ds.FindFirstElement(nullptr, nTag, TRUE);
  if (!p || !p->nLength || p->nLength > 256) return {};
  std::string s(p->nLength, '\0');
  ds.GetBinaryValue(p, s.data(), p->nLength);
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

class Scu : public VDicomNet {
public:
  Scu() : VDicomNet(nullptr, DICOM_SECURE_NONE) {}
  std::vector<std::string> files;
  std::vector<std::string> classes;
  uint32_t nEchoes = 0, nPdu = 16384;
  bool done = false, failed = false;

  void OnConnect(int e) override {
    if (e) return Fail();
    VDicomAssociate rq(TRUE);
    rq.SetCalled(u"STORESCP");
    rq.SetCalling(u"VKBENCH");
    rq.SetApplication(u"1.2.840.10008.3.1.1.1");
    rq.SetMaxLength(TRUE, nPdu);
    rq.SetImplementClassA(TRUE, "2.25.1");
    rq.AddPresentationA(1, 0, "1.2.840.10008.1.1");
    rq.AddTransferA(1, "1.2.840.10008.1.2");
    V_UINT8 id = 3;
    for (const std::string& c : classes) {
      rq.AddPresentationA(id, 0, c.c_str());
      rq.AddTransferA(id, "1.2.840.10008.1.2.1");
      id = V_UINT8(id + 2);
    }
    if (SendAssociateRequest(&rq)) Fail();
  }
  void OnReceiveAssociateAccept(VDicomAssociate*) override { Next(); }
  void OnReceiveAssociateReject(V_UINT8, V_UINT8, V_UINT8) override { Fail(); }
  void OnReceiveAbort(V_UINT8, V_UINT8) override { Fail(); }
  void OnClose(int, VDicomNet*) override {
    if (!done) Fail();
  }
  void OnReceiveCEchoResponse(V_UINT8, V_UINT16, const V_WCHAR*, V_UINT16 s) override {
    if (s) failed = true;
    Next();
  }
  void OnReceiveCStoreResponse(V_UINT8, V_UINT16, const V_WCHAR*, const V_WCHAR*, V_UINT16 s) override {
    if (s) failed = true;
    Next();
  }
  void OnReceiveReleaseResponse() override {
    Close();
    done = true;
  }

private:
  void Fail() {
    failed = true;
    done = true;
  }
  void Next() {
    if (m_nEchoes < nEchoes) {
      ++m_nEchoes;
      if (SendCEchoRequest(1, V_UINT16(m_nEchoes), u"1.2.840.10008.1.1")) Fail();
      return;
    }
    if (m_nNext < files.size()) {
      VDicomDS ds;
      if (ds.LoadDS(W(files[m_nNext]).c_str(), 0)) return Fail();
      const std::string cls = Text(ds, 0x00080016), inst = Text(ds, 0x00080018);
      const auto it = std::find(classes.begin(), classes.end(), cls);
      const V_UINT8 id = V_UINT8(3 + 2 * (it - classes.begin()));
      ++m_nNext;
      if (SendCStoreRequest(id, V_UINT16(m_nNext), W(cls).c_str(), W(inst).c_str(), 0, nullptr, 0, &ds)) Fail();
      return;
    }
    SendReleaseRequest();
  }
  uint32_t m_nEchoes = 0;
  size_t m_nNext = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--launch") == 0) {
    const char* temp = nullptr;
    int i = 2;
    if (i + 1 < argc && std::strcmp(argv[i], "--temp") == 0) {
      temp = argv[i + 1];
      i += 2;
    }
    if (i + 1 >= argc || std::strcmp(argv[i], "--") != 0) return 2;
    return Launch(temp, argv + i + 1);
  }
  uint16_t port = 0;
  Scu scu;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--port") port = uint16_t(std::strtoul(argv[i + 1], nullptr, 10));
    else if (a == "--pdu") scu.nPdu = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
    else if (a == "--echo") scu.nEchoes = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
    else if (a == "--dir") dir = argv[i + 1];
  }
  if (!port) return 2;
  if (!dir.empty()) {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') scu.files.push_back(dir + "/" + e->d_name);
      closedir(d);
    }
    std::sort(scu.files.begin(), scu.files.end());
    std::set<std::string> classes;
    for (const std::string& f : scu.files) {
      VDicomDS ds;
      if (ds.LoadDS(W(f).c_str(), 0) == DICOM_SUCCESS) classes.insert(Text(ds, 0x00080016));
    }
    scu.classes.assign(classes.begin(), classes.end());
  }
  VDicomNet::StartUp();
  const auto start = std::chrono::steady_clock::now();
  if (scu.Connect(u"", 0, u"127.0.0.1", port)) return 1;
  while (!scu.done) VDicomNet::PumpMessages(1000);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f\n", s);
  return scu.failed ? 1 : 0;
}
