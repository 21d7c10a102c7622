// The acceptor side of the example programs: a listening server that accepts
// associations, answers C-ECHO and stores C-STORE objects as Part 10 files. Built on the
// public interface only.
#pragma once

#include <VKDicom/VDicomNet.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vkex {

struct StoreOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 11112;
  std::string aet = "VKSTORESCP";
  std::string outDir;     // empty with ignore
  bool ignore = false;    // parse every data set, store nothing
  uint32_t maxPdu = 16384;
  std::vector<std::string> tsOrder;  // preferred transfer syntaxes, first wins
  bool promiscuous = false;
  uint32_t maxAssociations = 0;       // 0: no limit
  bool requireCalledAet = false;
  uint32_t idleTimeout = 0;           // seconds; 0: none
  bool verbose = false;
  bool studyFolders = false;          // OUT/<Study Instance UID>/<name>.dcm
};

class StoreServer;

// One accepted association.
class StoreConnection : public VDicomNet {
public:
  explicit StoreConnection(StoreServer* pServer);
  void OnReceiveAssociateRequest(VDicomAssociate* pRequest) override;
  void OnReceive(int nError, V_UINT8 nType, V_UINT8* pBuffer, V_UINT32 nBytes) override;
  void OnSend(int nError, V_UINT8 nType, V_UINT32 nBytes) override;
  void OnReceiveCEchoRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass) override;
  void OnReceiveCStoreRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, const V_WCHAR* pszInstance,
                              V_UINT16 nPriority, const V_WCHAR* pszMoveAE, V_UINT16 nMoveMessageID,
                              VDicomDS* pDS) override;
  void OnReceiveReleaseRequest() override;
  void OnReceiveAbort(V_UINT8 nSource, V_UINT8 nReason) override;

  bool counted = false;  // holds one of the server's association slots
  time_t lastActivity = 0;
  bool closeWhenSent = false;

private:
  V_UINT16 Store(V_UINT8 nID, const std::string& cls, const std::string& instance, VDicomDS* pDS);
  StoreServer* m_pServer;
};

class StoreServer : public VDicomNet {
public:
  explicit StoreServer(const StoreOptions& options);
  ~StoreServer() override;
  int Start();
  void OnAccept(int nError) override;
  void OnClose(int nError, VDicomNet* pNet) override;
  // Frees connections that have ended; closes those idle for too long.
  void Sweep();
  const StoreOptions& Options() const { return m_options; }
  uint32_t Associations() const;
  uint64_t Stored() const { return m_nStored; }
  void CountStored() { ++m_nStored; }
  std::string NextName();
  // The folder under outDir for a study; a UID that is no safe name gets a generated one,
  // the same for the whole run.
  std::string StudyFolder(const std::string& studyUid);

private:
  StoreOptions m_options;
  std::vector<StoreConnection*> m_connections;
  uint64_t m_nStored = 0;
  uint64_t m_nNames = 0;
  std::map<std::string, std::string> m_studyFolders;
};

// UTF-8 <-> UTF-16 for ASCII-range identifiers.
std::u16string Wide(const std::string& s);
std::string Narrow(const V_WCHAR* p);
// Runs the server's poll loop until SIGINT or SIGTERM; 0 on a clean exit.
int RunUntilSignal(StoreServer& server);
// The poll loop over GetMessageFd() and a signalfd: after each pump, afterPump runs and
// says whether it has more to do (then the loop polls again at once).
int RunPollLoop(const std::function<bool()>& afterPump);

}  // namespace vkex
