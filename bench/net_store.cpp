// Our SCU for bench/run's net_store entry: one association to 127.0.0.1:PORT, then either
// C-ECHO N times (--echo N) or a C-STORE of every file of DIR, one at a time as storescu
// does. Prints the wall seconds from the connect to the release response.
//
// usage: bench_net_store --port P [--pdu N] (--echo N | --dir DIR)
#include <VKDicom/VDicomNet.hpp>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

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
