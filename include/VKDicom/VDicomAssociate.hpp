// The record of one A-ASSOCIATE negotiation: the request an association requestor sends
// (A-ASSOCIATE-RQ) or the answer (A-ASSOCIATE-AC), and its PDU encoding and decoding.
//
// Texts are kept as UTF-8 bytes. The limits (64 bytes, 16 for the implementation version
// name) count those bytes; a longer text given to a setter is refused with 9. Bytes
// received from a peer that are not UTF-8 read back as wide text through the fall-back
// code page, and are encoded again exactly as received.
#ifndef VDICOMASSOCIATE_HPP
#define VDICOMASSOCIATE_HPP

#include "VKDicom.h"

#ifndef VKDICOM_HIDDEN
#define VKDICOM_HIDDEN __attribute__((visibility("hidden")))
#endif

namespace vkd::assoc {
struct Context;
struct UserInfo;
// A counted byte array (NUL bytes received from a peer are kept) followed by a
// terminator, so that the …A getters can hand it out; p is null while empty.
struct Text {
  char* p;
  V_UINT32 n;
};
}  // namespace vkd::assoc

class VKDICOM_CLASS VDicomAssociate {
public:
  // Builds an empty record: an A-ASSOCIATE-RQ when bRequest is non-zero.
  explicit VDicomAssociate(BOOL bRequest = TRUE);
  // Copies are deep: contexts, syntaxes, extended bytes and raw entries are duplicated.
  // Both throw std::bad_alloc when memory runs out.
  VDicomAssociate(const VDicomAssociate& other);
  VDicomAssociate& operator=(const VDicomAssociate& other);
  ~VDicomAssociate();

  // Deletes every context and user-information entry and restores the reset values.
  void Reset(BOOL bRequest);
  // One context per SOP class and meta SOP class of the UID table (identifiers 1, 3, 5, …,
  // at most 255), each with every uncompressed transfer syntax and SCU/SCP roles 1/1.
  int Default();

  void SetRequest(BOOL bRequest);
  BOOL IsRequest() const;
  void SetVersion(V_UINT16 nVersion);
  V_UINT16 GetVersion() const;

  // 9 when the text is null or longer than 64 bytes of UTF-8.
  int SetCalled(const V_WCHAR* pszTitle);
  int SetCalling(const V_WCHAR* pszTitle);
  int SetApplication(const V_WCHAR* pszName);
  // Write at most nLength - 1 units and a terminator (nothing when nLength is 0).
  // 9 for a null buffer with a non-zero length.
  int GetCalled(V_WCHAR* pszBuffer, V_UINT32 nLength) const;
  int GetCalling(V_WCHAR* pszBuffer, V_UINT32 nLength) const;
  int GetApplication(V_WCHAR* pszBuffer, V_UINT32 nLength) const;

  // 9 when the length is odd or below 8, whatever the present flag.
  int SetMaxLength(BOOL bPresent, V_UINT32 nLength);
  V_UINT32 GetMaxLength() const;
  BOOL IsMaxLength() const;

  int SetImplementClass(BOOL bPresent, const V_WCHAR* pszUID);
  int SetImplementClassA(BOOL bPresent, const char* pszUID);
  int GetImplementClass(V_WCHAR* pszBuffer, V_UINT32 nLength) const;
  const char* GetImplementClassA() const;
  BOOL IsImplementClass() const;

  // 9 above 16 bytes.
  int SetImplementVersion(BOOL bPresent, const V_WCHAR* pszName);
  int SetImplementVersionA(BOOL bPresent, const char* pszName);
  int GetImplementVersion(V_WCHAR* pszBuffer, V_UINT32 nLength) const;
  const char* GetImplementVersionA() const;
  BOOL IsImplementVersion() const;

  int SetAsyncOperations(BOOL bPresent, V_UINT16 nInvoked, V_UINT16 nPerformed);
  V_UINT16 GetInvokedOperations() const;
  V_UINT16 GetPerformedOperations() const;
  BOOL IsAsyncOperations() const;

  // Presentation contexts, addressed by identifier (or by 0-based list position where
  // the name says so).
  int AddPresentation(V_UINT8 nID, V_UINT8 nResult, const V_WCHAR* pszAbstract);
  int AddPresentationA(V_UINT8 nID, V_UINT8 nResult, const char* pszAbstract);
  void DelPresentation(V_UINT8 nID);
  int SetPresentation(V_UINT32 nIndex, V_UINT8 nNewID);
  V_UINT8 GetPresentation(V_UINT32 nIndex) const;  // 0 when out of range
  V_UINT32 GetPresentationCount() const;

  int SetAbstract(V_UINT8 nID, const V_WCHAR* pszAbstract);
  int SetAbstractA(V_UINT8 nID, const char* pszAbstract);
  int GetAbstract(V_UINT8 nID, V_WCHAR* pszBuffer, V_UINT32 nLength) const;
  const char* GetAbstractA(V_UINT8 nID) const;
  // Identifier of the first context in list order with that abstract syntax; 0 if none.
  V_UINT8 FindAbstract(const V_WCHAR* pszAbstract) const;
  V_UINT8 FindAbstractA(const char* pszAbstract) const;
  // The same search started at list position nID / 2 + 1.
  V_UINT8 FindNextAbstract(V_UINT8 nID, const V_WCHAR* pszAbstract) const;
  V_UINT8 FindNextAbstractA(V_UINT8 nID, const char* pszAbstract) const;
  // Contexts reached by FindAbstract and then FindNextAbstract; the walk ends where it
  // would not move forward in the list.
  V_UINT32 GetAbstractCount(const V_WCHAR* pszAbstract) const;
  V_UINT32 GetAbstractCountA(const char* pszAbstract) const;

  int SetResult(V_UINT8 nID, V_UINT8 nResult);
  V_UINT8 GetResult(V_UINT8 nID) const;

  int AddTransfer(V_UINT8 nID, const V_WCHAR* pszTransfer);
  int AddTransferA(V_UINT8 nID, const char* pszTransfer);
  int SetTransfer(V_UINT8 nID, V_UINT32 nIndex, const V_WCHAR* pszTransfer);
  int SetTransferA(V_UINT8 nID, V_UINT32 nIndex, const char* pszTransfer);
  int GetTransfer(V_UINT8 nID, V_UINT32 nIndex, V_WCHAR* pszBuffer, V_UINT32 nLength) const;
  const char* GetTransferA(V_UINT8 nID, V_UINT32 nIndex) const;
  int DelTransfer(V_UINT8 nID, V_UINT32 nIndex);
  V_UINT32 GetTransferCount(V_UINT8 nID) const;

  int SetRoleSelect(V_UINT8 nID, BOOL bPresent, V_UINT8 nUserRole, V_UINT8 nProviderRole);
  BOOL IsRoleSelect(V_UINT8 nID) const;
  V_UINT8 GetUserRole(V_UINT8 nID) const;
  V_UINT8 GetProviderRole(V_UINT8 nID) const;

  // A copy of the bytes; a length of 0 removes them.
  int SetExtended(V_UINT8 nID, const V_UINT8* pBytes, V_UINT32 nLength);
  const V_UINT8* GetExtended(V_UINT8 nID) const;
  V_UINT32 GetLengthExtended(V_UINT8 nID) const;

  // User-information sub-items the record does not interpret, kept raw.
  int AddUserInfo(V_UINT8 nType, const V_UINT8* pBytes, V_UINT16 nLength);
  int SetUserInfo(V_UINT32 nIndex, V_UINT8 nType, const V_UINT8* pBytes, V_UINT16 nLength);
  int DelUserInfo(V_UINT32 nIndex);
  V_UINT8 GetTypeUserInfo(V_UINT32 nIndex) const;
  V_UINT16 GetLengthUserInfo(V_UINT32 nIndex) const;
  const V_UINT8* GetDataUserInfo(V_UINT32 nIndex) const;
  V_UINT32 GetUserInfoCount() const;

  // Encodes the A-ASSOCIATE-RQ or -AC. With a null buffer only *pnLength receives the
  // size; 9 when an item would exceed its 16-bit length. With a buffer, *pnLength is its
  // size: 9 when that is smaller than the PDU (nothing written), else the PDU is written
  // and *pnLength becomes its size.
  int GetBinary(V_UINT8* pBuffer, V_UINT32* pnLength) const;
  // Decodes a whole PDU (header included). pReference is where the abstract syntaxes of
  // role-selection and extended-negotiation sub-items are looked up (this record when
  // null; the request when an accept is decoded). 17 or 18 for a malformed PDU; the
  // record then holds what was decoded before the fault.
  int SetBinary(const V_UINT8* pBuffer, const V_UINT32* pnLength, const VDicomAssociate* pReference);

  // For the network classes: the context with that identifier, or null.
  VKDICOM_HIDDEN vkd::assoc::Context* FindPresentation(V_UINT8 nID) const;

private:
  VKDICOM_HIDDEN void Clear();
  VKDICOM_HIDDEN void CopyFrom(const VDicomAssociate& other);
  VKDICOM_HIDDEN V_UINT32 IndexOf(V_UINT8 nID) const;
  VKDICOM_HIDDEN V_UINT32 SearchFrom(V_UINT32 nStart, const char* psz, size_t n) const;
  VKDICOM_HIDDEN int AddContext(V_UINT8 nID, V_UINT8 nResult, const char* psz, size_t n);
  VKDICOM_HIDDEN int AddRaw(V_UINT8 nType, const V_UINT8* pBytes, V_UINT16 nLength);
  VKDICOM_HIDDEN int Decode(const V_UINT8* p, V_UINT32 n, const VDicomAssociate* pReference);
  VKDICOM_HIDDEN int DecodeContext(const V_UINT8* p, size_t n);
  VKDICOM_HIDDEN int DecodeUserInfo(const V_UINT8* p, size_t n, const VDicomAssociate* pReference);
  VKDICOM_HIDDEN bool EncodedSize(size_t* pnSize) const;

  using Text = vkd::assoc::Text;

  BOOL m_bRequest;
  V_UINT16 m_nVersion;
  Text m_called;
  Text m_calling;
  Text m_application;
  BOOL m_bMaxLength;
  V_UINT32 m_nMaxLength;
  BOOL m_bImplementClass;
  Text m_implementClass;
  BOOL m_bAsync;
  V_UINT16 m_nInvoked;
  V_UINT16 m_nPerformed;
  BOOL m_bImplementVersion;
  Text m_implementVersion;
  vkd::assoc::Context** m_ppContexts;
  V_UINT32 m_nContexts;
  V_UINT32 m_nContextCapacity;
  vkd::assoc::UserInfo** m_ppUserInfo;
  V_UINT32 m_nUserInfo;
  V_UINT32 m_nUserInfoCapacity;
};

#endif
