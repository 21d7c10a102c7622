// A DICOM network connection: an outgoing connection, a listening server or a connection
// accepted by one. Sockets are non-blocking; every event of a connection arrives as a
// call of one of the virtual members below, on the thread that called Connect, Listen or
// Accept for it, inside that thread's PumpMessages or RunMessageLoop.
//
// Threading rule: each object is used from one thread only; pump the thread that called
// Connect, Listen or Accept. A server and the connections it accepts share that thread.
// When a thread ends, its remaining connections are closed without OnClose and their
// objects may then be deleted on any thread.
#ifndef VDICOMNET_HPP
#define VDICOMNET_HPP

#include "VDicomAssociate.hpp"
#include "VDicomDS.hpp"
#include "VDicomFile.hpp"
#include "VKDicom.h"

namespace vkd::net {
class Channel;
class Loop;
struct NetPrivate;
class NetAccess;
}  // namespace vkd::net

class VKDICOM_CLASS VDicomNet {
public:
  // Builds the members and calls Initialize(pszTempFolder, nSecureMode, null).
  VDicomNet(const V_WCHAR* pszTempFolder, V_UINT32 nSecureMode);
  // Builds the members only; the caller calls Initialize.
  VDicomNet(const V_WCHAR* pszTempFolder, V_UINT32 nSecureMode, int nReserved);
  VDicomNet(const VDicomNet&) = delete;
  VDicomNet& operator=(const VDicomNet&) = delete;

  // ------------------------------------------------------------ virtual members
  // In this order: the vtable stays as it is when TLS and ISCL are supported.
  virtual void OnSecureLinkReady(int nError);
  virtual int SetVerifyTLS(int nMode, void* pCallback);
  virtual int GetChallengeISCL(V_UINT64* pnChallenge, V_UINT64 nKey);
  virtual int InternalAuthenticateISCL(V_UINT64 nChallenge, V_UINT64* pnAnswer, V_UINT64 nKey);
  virtual int ExternalAuthenticateISCL(V_UINT64 nChallenge, V_UINT64 nAnswer, V_UINT64 nKey);
  virtual void OnNonSecureSendISCL(int nError, V_UINT8 nFirstByte, V_UINT32 nLength);
  virtual void OnNonSecureReceivedISCL(int nError, V_UINT8* pBytes, V_UINT32 nLength);
  virtual void OnReceivedISCLPacket(int nError, V_UINT8* pPacket, V_UINT32 nSize);
  // Closes the connection (queued bytes the socket accepts are written first).
  virtual ~VDicomNet();
  virtual void OnConnect(int nError);
  virtual void OnAccept(int nError);
  // pNet is this object, or, on a server, the accepted connection that closed.
  virtual void OnClose(int nError, VDicomNet* pNet);
  // Every complete PDU (header included), and framing failures: 18 with a null buffer
  // for a PDU above its size limit, which is skipped.
  virtual void OnReceive(int nError, V_UINT8 nType, V_UINT8* pBuffer, V_UINT32 nBytes);
  // Once per queued PDU when its last byte has left, with the bytes of the call that
  // completed it; a send failure reports its code and leaves the PDU queued.
  virtual void OnSend(int nError, V_UINT8 nType, V_UINT32 nBytes);
  virtual void OnReceiveAssociateRequest(VDicomAssociate* pAssociate);
  virtual void OnReceiveAssociateAccept(VDicomAssociate* pAssociate);
  virtual void OnReceiveAssociateReject(V_UINT8 nResult, V_UINT8 nSource, V_UINT8 nReason);
  virtual void OnReceiveData(V_UINT8 nPresentationID, VDicomDS* pCS, VDicomDS* pDS);
  virtual void OnReceiveReleaseRequest();
  virtual void OnReceiveReleaseResponse();
  virtual void OnReceiveAbort(V_UINT8 nSource, V_UINT8 nReason);
  virtual void OnReceiveCStoreRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                                      const V_WCHAR* pszAffectedInstance, V_UINT16 nPriority,
                                      const V_WCHAR* pszMoveOriginatorAE, V_UINT16 nMoveOriginatorMessageID,
                                      VDicomDS* pDS);
  virtual void OnReceiveCStoreResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                                       const V_WCHAR* pszAffectedInstance, V_UINT16 nStatus);
  virtual void OnReceiveCFindRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                                     V_UINT16 nPriority, VDicomDS* pDS);
  virtual void OnReceiveCFindResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                                      V_UINT16 nStatus, VDicomDS* pDS);
  virtual void OnReceiveCGetRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                                    V_UINT16 nPriority, VDicomDS* pDS);
  virtual void OnReceiveCGetResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                                     V_UINT16 nStatus, V_UINT16 nRemaining, V_UINT16 nCompleted, V_UINT16 nFailed,
                                     V_UINT16 nWarning, VDicomDS* pDS);
  virtual void OnReceiveCMoveRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                                     V_UINT16 nPriority, const V_WCHAR* pszMoveDestination, VDicomDS* pDS);
  virtual void OnReceiveCMoveResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                                      V_UINT16 nStatus, V_UINT16 nRemaining, V_UINT16 nCompleted, V_UINT16 nFailed,
                                      V_UINT16 nWarning, VDicomDS* pDS);
  virtual void OnReceiveCCancelRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID);
  virtual void OnReceiveCEchoRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass);
  virtual void OnReceiveCEchoResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                                      V_UINT16 nStatus);
  virtual void OnReceiveNReportRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                                       const V_WCHAR* pszAffectedInstance, V_UINT16 nEventTypeID, VDicomDS* pDS);
  virtual void OnReceiveNReportResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                        const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                        V_UINT16 nStatus, V_UINT16 nEventTypeID, VDicomDS* pDS);
  virtual void OnReceiveNGetRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszRequestedClass,
                                    const V_WCHAR* pszRequestedInstance, V_UINT32* pnAttributes,
                                    V_UINT32 nAttributeCount);
  virtual void OnReceiveNGetResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                                     const V_WCHAR* pszAffectedInstance, V_UINT16 nStatus, VDicomDS* pDS);
  virtual void OnReceiveNSetRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszRequestedClass,
                                    const V_WCHAR* pszRequestedInstance, VDicomDS* pDS);
  virtual void OnReceiveNSetResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                                     const V_WCHAR* pszAffectedInstance, V_UINT16 nStatus, VDicomDS* pDS);
  virtual void OnReceiveNActionRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                       const V_WCHAR* pszRequestedClass, const V_WCHAR* pszRequestedInstance,
                                       V_UINT16 nActionTypeID, VDicomDS* pDS);
  virtual void OnReceiveNActionResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                        const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                        V_UINT16 nStatus, V_UINT16 nActionTypeID, VDicomDS* pDS);
  virtual void OnReceiveNCreateRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                                       const V_WCHAR* pszAffectedInstance, VDicomDS* pDS);
  virtual void OnReceiveNCreateResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                        const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                        V_UINT16 nStatus, VDicomDS* pDS);
  virtual void OnReceiveNDeleteRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                       const V_WCHAR* pszRequestedClass, const V_WCHAR* pszRequestedInstance);
  virtual void OnReceiveNDeleteResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                        const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                        V_UINT16 nStatus);
  virtual void OnReceiveUnknown(V_UINT8 nPresentationID, VDicomDS* pCS, VDicomDS* pDS);
  virtual void OnSendExt(DICOMNETDEBUGINFOONSEND* pInfo);
  virtual void OnCreateCTX(SSL_CTX* pContext);
  virtual int OnPrivateKeyPassword(V_WCHAR* pszBuffer, int nSize, int nFlag);

  // ------------------------------------------------------------ library and thread
  // Sets the started flag; idempotent. Sockets need no loading.
  static int StartUp();
  // Clears it; connections stay open.
  static void ShutDown();
  // The thread's event loop (see VKDicom.h).
  static int PumpMessages(V_UINT32 timeoutMs);
  static int RunMessageLoop();
  static void PostQuitMessage(int code);
  static int GetMessageFd();

  // ------------------------------------------------------------ set-up
  // 9 for bad TLS parameters (checked first, whatever the mode); 68 for the TLS and ISCL
  // modes, which are kept; any other mode value becomes DICOM_SECURE_NONE. Clears the
  // callback table. Temporary files are made in pszTempFolder on first use.
  int Initialize(const V_WCHAR* pszTempFolder, V_UINT32 nSecureMode, pSSL_CTX_CREATE pParameters);
  void SetCallback(const DICOMNETCALLBACK* pCallback);
  void SetCallbackExt(const DICOMNETCALLBACKEXT* pCallback);
  // Returns the previous mode. Once called, send events go to OnSendExt.
  V_UINT32 SetDebugMode(V_UINT32 nMode);
  void EnableOptimizedSend(BOOL bEnable);

  // ------------------------------------------------------------ connections
  // 0 when the connection is under way; OnConnect reports how it ended. An empty host
  // address binds to the source address of the route to the peer.
  int Connect(const V_WCHAR* pszHostAddress, V_UINT16 nHostPort, const V_WCHAR* pszPeerAddress, V_UINT16 nPeerPort);
  int Listen(const V_WCHAR* pszHostAddress, V_UINT16 nHostPort, int nPeers);
  // On a server: attaches the next pending connection to pClient, a fresh object.
  int Accept(VDicomNet* pClient);
  // Neither raises OnClose.
  void Close();
  int CloseForced(BOOL bForced);

  // ------------------------------------------------------------ queries
  VDicomNet* GetClient(V_UINT32 nIndex);
  V_UINT32 GetClientCount();
  VDicomNet* GetServer();
  V_UINT32 GetQueueSend();
  BOOL IsActivated();
  BOOL IsConnected();
  BOOL IsAssociated();
  VDicomAssociate* GetAssociate();
  int GetPeerInfo(V_WCHAR* pszAddress, V_UINT32 nLength, V_UINT16* pnPort);
  int GetHostInfo(V_WCHAR* pszAddress, V_UINT32 nLength, V_UINT16* pnPort);

  // ------------------------------------------------------------ upper layer and DIMSE
  // Each queues its PDUs (nothing leaves before the next FD_WRITE dispatch) and returns 0,
  // 9 for a bad argument or a context the accept record does not accept, 2 for memory, 18
  // when the negotiated maximum length leaves no room for a fragment, a writer error, or
  // an error of the queue. On any failure nothing of the message is queued.
  int SendAssociateRequest(VDicomAssociate* pAssociate);
  int SendAssociateAccept(VDicomAssociate* pAssociate);
  int SendAssociateReject(V_UINT8 nResult, V_UINT8 nSource, V_UINT8 nReason);
  int SendReleaseRequest();
  int SendReleaseResponse();
  int SendAbort(V_UINT8 nSource, V_UINT8 nReason);
  // (0000,0800) becomes 0x0101 without a data set, else 0x0000.
  int SendData(V_UINT8 nPresentationID, VDicomDS* pCS, VDicomDS* pDS);
  // Text arguments that are null leave their element out; numbers are always written.
  int SendCStoreRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                        const V_WCHAR* pszAffectedInstance, V_UINT16 nPriority, const V_WCHAR* pszMoveOriginatorAE,
                        V_UINT16 nMoveOriginatorMessageID, VDicomDS* pDS);
  int SendCStoreResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                         const V_WCHAR* pszAffectedInstance, V_UINT16 nStatus);
  int SendCFindRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                       V_UINT16 nPriority, VDicomDS* pDS);
  int SendCFindResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                        V_UINT16 nStatus, VDicomDS* pDS);
  int SendCGetRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                      V_UINT16 nPriority, VDicomDS* pDS);
  int SendCGetResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                       V_UINT16 nStatus, V_UINT16 nRemaining, V_UINT16 nCompleted, V_UINT16 nFailed,
                       V_UINT16 nWarning, VDicomDS* pDS);
  int SendCMoveRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                       V_UINT16 nPriority, const V_WCHAR* pszMoveDestination, VDicomDS* pDS);
  int SendCMoveResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                        V_UINT16 nStatus, V_UINT16 nRemaining, V_UINT16 nCompleted, V_UINT16 nFailed,
                        V_UINT16 nWarning, VDicomDS* pDS);
  int SendCCancelRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID);
  int SendCEchoRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass);
  int SendCEchoResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                        V_UINT16 nStatus);
  int SendNReportRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                         const V_WCHAR* pszAffectedInstance, V_UINT16 nEventTypeID, VDicomDS* pDS);
  int SendNReportResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                          const V_WCHAR* pszAffectedInstance, V_UINT16 nStatus, V_UINT16 nEventTypeID,
                          VDicomDS* pDS);
  int SendNGetRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszRequestedClass,
                      const V_WCHAR* pszRequestedInstance, const V_UINT32* pnAttributes, V_UINT32 nAttributeCount);
  int SendNGetResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                       const V_WCHAR* pszAffectedInstance, V_UINT16 nStatus, VDicomDS* pDS);
  int SendNSetRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszRequestedClass,
                      const V_WCHAR* pszRequestedInstance, VDicomDS* pDS);
  int SendNSetResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                       const V_WCHAR* pszAffectedInstance, V_UINT16 nStatus, VDicomDS* pDS);
  int SendNActionRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszRequestedClass,
                         const V_WCHAR* pszRequestedInstance, V_UINT16 nActionTypeID, VDicomDS* pDS);
  int SendNActionResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                          const V_WCHAR* pszAffectedInstance, V_UINT16 nStatus, V_UINT16 nActionTypeID,
                          VDicomDS* pDS);
  int SendNCreateRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                         const V_WCHAR* pszAffectedInstance, VDicomDS* pDS);
  int SendNCreateResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                          const V_WCHAR* pszAffectedInstance, V_UINT16 nStatus, VDicomDS* pDS);
  int SendNDeleteRequest(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszRequestedClass,
                         const V_WCHAR* pszRequestedInstance);
  int SendNDeleteResponse(V_UINT8 nPresentationID, V_UINT16 nMessageID, const V_WCHAR* pszAffectedClass,
                          const V_WCHAR* pszAffectedInstance, V_UINT16 nStatus);

  // ------------------------------------------------------------ TLS (not supported yet)
  int SetServerCertificateTLS(const V_WCHAR* pszCertificate, int nFileType, const V_WCHAR* pszKey);
  int SetClientCertificateTLS(const V_WCHAR* pszCertificate, int nFileType, const V_WCHAR* pszKey);
  int GetCiphersuiteTLS();
  int SetCipherToIndexTLS(V_UINT32 nSlot, int nSuite);
  int GetCipherFromIndexTLS(V_UINT32 nSlot);
  int GetMutualAuthKeyLengthTLS(int nSuite);
  int GetEncryptKeyLengthTLS(int nSuite);
  int GetKeyExchangeAlgorithmTLS(int nSuite);
  int GetAuthenticationAlgorithmTLS(int nSuite);
  int GetEncryptionAlgorithmTLS(int nSuite);
  int GetIntegrityAlgorithmTLS(int nSuite);
  int GetTLSStatus();
  int SetTLSStatus(int nStatus);
  BOOL GetIsSecureConnected();
  void SetIsSecureConnected(BOOL bSecure);
  int GetErrorSecure();
  int SetSLLMethodType(int nMethod);
  V_UINT32 CTXSetOptions(V_UINT32 nOptions);
  SSL_CTX* GetCTX();

  // ------------------------------------------------------------ ISCL (not supported yet)
  int SetMutualAuthKeyISCL(int nKey, V_UINT64 nValue);
  int SetEncryptKeyISCL(int nKey, V_UINT64 nValue);
  int SetIndexForMutualAuthISCL(int nKey);
  int GetIndexForMutualAuthISCL();
  int SetIndexForEncryptISCL(int nKey);
  int GetIndexForEncryptISCL();
  int SetDefaultEncryptionISCL(int nAlgorithm);
  int SetDefaultSigningISCL(int nAlgorithm);
  int SetMutualAuthAlgISCL(int nAlgorithm);
  int SetMaxMessageLengthISCL(V_UINT32 nLength);
  int SetMaxCommBlockLengthISCL(V_UINT32 nLength);
  int GetCommBlockLengthISCL();
  int GetPeerRequestedMessageLengthISCL();
  int GetPeerMACISCL();
  int GetPeerEncryptionISCL();
  int GetStatusISCL();
  int SetAuthDataISCL(const V_UINT8* pData, V_UINT32 nLength);
  int GetPeerAuthDataISCL(V_UINT8* pBuffer, V_UINT32* pnLength);
  int SendNonSecureISCL(const V_UINT8* pData, V_UINT32 nLength);
  int IsISCLQueueEmpty();

protected:
  int Initialize(const V_WCHAR* pszTempFolder, V_UINT32 nSecureMode) {
    return Initialize(pszTempFolder, nSecureMode, nullptr);
  }

  // The temporary files, opened on first use: FALSE when the file cannot be made.
  VKDICOM_HIDDEN BOOL OpenSendFile();
  VKDICOM_HIDDEN BOOL OpenDataReceiveFile();

  BOOL m_bConnected;
  BOOL m_bAssociated;
  vkd::net::NetPrivate* m_pPrivate;
  VDicomAssociate m_RequestRecord;    // the A-ASSOCIATE-RQ sent or received
  VDicomAssociate m_AcceptRecord;     // the A-ASSOCIATE-AC received or sent
  VDicomFile m_SendFile;              // temporary disk file
  VDicomDS m_CommandSet;              // outgoing command set
  VDicomFile m_CommandReceiveFile;    // in memory
  VDicomFile m_DataReceiveFile;       // temporary disk file
  VDicomDS m_ReceivedCommandSet;
  VDicomDS m_ReceivedDataSet;
  DICOMNETCALLBACK m_Callback;
  V_UINT32 m_nSecureMode;

private:
  // Queues a copy of a PDU; bytes leave from a later FD_WRITE dispatch.
  VKDICOM_HIDDEN int Send(const V_UINT8* pBuffer, V_UINT32 nLength);
  // Every complete PDU framed by the engine.
  VKDICOM_HIDDEN void Receive(int nError, V_UINT8 nType, V_UINT8* pBuffer, V_UINT32 nSize);
  VKDICOM_HIDDEN void RaiseSend(int nError, V_UINT8 nType, V_UINT32 nBytes, V_UINT8* pBuffer);
  VKDICOM_HIDDEN int SecureModeError() const;
  VKDICOM_HIDDEN int TlsOnly() const;
  VKDICOM_HIDDEN int IsclOnly() const;
  VKDICOM_HIDDEN void Detach();
  // Upper layer (NetUpper.cpp) and DIMSE (NetDimse.cpp).
  // Encodes and queues one set (command or data set) on a context.
  VKDICOM_HIDDEN int SendData(BOOL bCommand, V_UINT8 nPresentationID, VDicomDS* pDS);
  // A command set (or null) and its data set (or null) as one message: both encoded
  // before any PDU is queued.
  VKDICOM_HIDDEN int SendMessage(V_UINT8 nPresentationID, VDicomDS* pCS, VDicomDS* pDS);
  // Data-set flags word of a context's transfer syntax (commands: implicit VR LE).
  VKDICOM_HIDDEN static V_UINT16 GetTS(BOOL bCommand, const char* pszTransferSyntax);
  VKDICOM_HIDDEN void ReceivePData(V_UINT8* pBuffer, V_UINT32 nSize);
  VKDICOM_HIDDEN void ReceiveData(V_UINT8 nPresentationID, VDicomDS* pCS, VDicomDS* pDS);
  VKDICOM_HIDDEN int QueuePdus(V_UINT8 nPresentationID, const V_UINT8* pCommand, V_UINT32 nCommand,
                               const V_UINT8* pData, V_UINT32 nData);
  VKDICOM_HIDDEN V_UINT32 FragmentLimit(int* pnError);
  VKDICOM_HIDDEN void Announce(const VDicomAssociate& ours);
  // Tops the send queue up from the pending sets of the send file (RaiseSend calls it).
  VKDICOM_HIDDEN void Refill();
  // Send, but behind the PDUs of sets still being made.
  VKDICOM_HIDDEN int SendInOrder(const V_UINT8* pBuffer, V_UINT32 nLength);
  // Opens the send file for a message's spill; pNet is the VDicomNet.
  VKDICOM_HIDDEN static bool OpenSpill(void* pNet);
  VKDICOM_HIDDEN void OptimizedPump();
  // The connection is gone: what its pending sets still had to send (and the descriptors
  // they hold) is dropped, and so is a message half received, so that none of it reaches
  // or spoils the next connection.
  VKDICOM_HIDDEN void ConnectionGone();
  // The received sets emptied and reassembly started over (NetUpper.cpp).
  VKDICOM_HIDDEN void ResetReception();
  // Bytes of pending sets not queued yet.
  VKDICOM_HIDDEN V_UINT64 PendingSend() const;

  vkd::net::Channel* m_pChannel;  // null while the object has no connection

  friend class vkd::net::Channel;
  friend class vkd::net::Loop;
  friend class vkd::net::NetAccess;
};

#endif
