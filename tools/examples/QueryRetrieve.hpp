// The query/retrieve acceptor of the example programs: C-FIND at the four levels of the
// Patient Root and Study Root models, C-MOVE to configured destinations only, C-GET over
// the storage contexts whose SCP role was accepted, C-CANCEL and C-ECHO. Built on the
// public interface only.
#pragma once

#include "Acceptor.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vkex {

struct QrOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 11113;
  std::string aet = "VKQRSCP";
  std::string db;
  std::map<std::string, std::pair<std::string, uint16_t>> dests;  // AE title -> host, port
  uint32_t maxPdu = 16384;
  bool verbose = false;
};

// One indexed file: its short top-level values (raw bytes, padding removed) and VRs.
struct QrRecord {
  std::string path;
  std::map<V_UINT32, std::string> values;
  std::map<V_UINT32, V_UINT16> vrs;
  std::string Value(V_UINT32 nTag) const {
    auto it = values.find(nTag);
    return it == values.end() ? std::string() : it->second;
  }
};

class QrServer;

class QrConnection : public VDicomNet {
public:
  explicit QrConnection(QrServer* pServer);
  ~QrConnection() override;
  void OnReceiveAssociateRequest(VDicomAssociate* pRequest) override;
  void OnReceiveCEchoRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass) override;
  void OnReceiveCFindRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nPriority,
                             VDicomDS* pDS) override;
  void OnReceiveCCancelRequest(V_UINT8 nID, V_UINT16 nMessageID) override;
  void OnReceiveCMoveRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nPriority,
                             const V_WCHAR* pszDestination, VDicomDS* pDS) override;
  void OnReceiveCGetRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nPriority,
                            VDicomDS* pDS) override;
  void OnReceiveCStoreResponse(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, const V_WCHAR* pszInstance,
                               V_UINT16 nStatus) override;
  void OnReceiveReleaseRequest() override;
  void OnReceiveAbort(V_UINT8 nSource, V_UINT8 nReason) override;
  void OnSend(int nError, V_UINT8 nType, V_UINT32 nBytes) override;
  // Sends the next piece of a C-FIND or C-GET; TRUE while work is left.
  bool Step();

private:
  struct Find;
  struct Get;
  QrServer* m_pServer;
  std::unique_ptr<Find> m_pFind;
  std::unique_ptr<Get> m_pGet;
  bool m_bCloseWhenSent = false;
};

class QrServer : public VDicomNet {
public:
  explicit QrServer(const QrOptions& options);
  ~QrServer() override;
  int Start();  // indexes the folder and listens
  void OnAccept(int nError) override;
  void Sweep();
  bool Step();
  const QrOptions& Options() const { return m_options; }
  const std::vector<QrRecord>& Records() const { return m_records; }

private:
  QrOptions m_options;
  std::vector<QrRecord> m_records;
  std::vector<QrConnection*> m_connections;
};

// The records that match an identifier at its query/retrieve level, one per entity of
// that level (the first record of each).
std::vector<const QrRecord*> Match(const std::vector<QrRecord>& records, VDicomDS* pIdentifier, std::string* pLevel);
// Every record below the matched entities.
std::vector<const QrRecord*> Instances(const std::vector<QrRecord>& records, VDicomDS* pIdentifier);

int RunUntilSignal(QrServer& server);

}  // namespace vkex
