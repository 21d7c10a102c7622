// DIMSE messages of VDicomNet: one send function per C- and N- message, which fills the
// outgoing command set and queues it with its data set, and the dispatcher that turns a
// received command set into the event of its message. The library numbers nothing and
// checks no status: message IDs, statuses and counts are the caller's.
#define VK_SOURCE VK_SOURCE_NAME(NetDimse)
#include "NetLoop.hpp"
#include "NetUpper.hpp"
#include "Utils.hpp"

#include <VKDicom/VDicomNet.hpp>

#include <cstring>
#include <new>

namespace vkd::net {

// Reads a two-byte value of the command set. An absent element, an undefined length (0xFFFFFFFF),
// a value under two bytes and a failed read all give 0, so 0 alone does not prove the element is
// missing. pbPresent tells only whether the element was found; it is true even when its value
// could not be read.
V_UINT16 ReadShort(VDicomDS* pDS, V_UINT32 nTag, bool* pbPresent) {
  pDICOMELEMENT p = pDS->FindFirstElement(nullptr, nTag, TRUE);
  if (pbPresent) *pbPresent = p != nullptr;
  V_UINT8 b[2] = {0, 0};
  // A longer value is accepted, but only its first two bytes are read.
  if (!p || p->nLength == 0xFFFFFFFFu || p->nLength < 2 || !pDS->GetBinaryValue(p, b, 2)) return 0;
  // The bytes are put together by hand in little endian order, whatever the byte order of the
  // host: 30 80 gives 0x8030.
  return V_UINT16(b[0] | (V_UINT16(b[1]) << 8));
}

// Copies a text value into pBuffer, trims it in place and returns its length without the
// terminator. The buffer must hold at least 65 bytes, 64 of text and the closing NUL. The return
// value 0 stands for absent, empty, unreadable and all-blank values alike.
size_t ReadText(VDicomDS* pDS, V_UINT32 nTag, char* pBuffer) {
  // The terminator goes in first, so that the return for a missing or empty element leaves a valid
  // empty string.
  pBuffer[0] = '\0';
  pDICOMELEMENT p = pDS->FindFirstElement(nullptr, nTag, TRUE);
  if (!p || p->nLength == 0 || p->nLength == 0xFFFFFFFFu) return 0;
  // 64 is the longest UID that DICOM allows, and AE titles are shorter still. A longer value is
  // cut here instead of overrunning the caller's buffer.
  const V_UINT32 nRead = p->nLength < 64 ? p->nLength : 64;
  if (!pDS->GetBinaryValue(p, pBuffer, nRead)) return 0;
  // From here n only shrinks. The six bytes "1.2.3" plus a padding NUL end with n = 5.
  size_t n = nRead;
  // A NUL ends the text; padding and surrounding spaces are not part of it.
  for (size_t i = 0; i < n; ++i)
    if (pBuffer[i] == '\0') n = i;
  while (n && pBuffer[n - 1] == ' ') --n;
  // Leading spaces are counted after the trailing ones are gone. Two spaces, "AE1" and one space
  // make 6 bytes: the trailing step leaves n = 5, nStart becomes 2 and the result is "AE1" with n
  // = 3. An all-blank text already has n = 0, so this loop does not run.
  size_t nStart = 0;
  while (nStart < n && pBuffer[nStart] == ' ') ++nStart;
  // Source and target overlap within the one buffer, which memcpy does not allow.
  if (nStart) std::memmove(pBuffer, pBuffer + nStart, n - nStart);
  n -= nStart;
  pBuffer[n] = '\0';
  return n;
}

// Sets the value of one element, creating the element if needed, so writing the same tag twice
// replaces the first value. Returns false when the element cannot be inserted or the value cannot
// be stored.
bool PutValue(VDicomDS* pDS, V_UINT32 nTag, V_UINT16 nVR, const void* pBytes, V_UINT32 nLength) {
  pDICOMELEMENT p = pDS->FindFirstElement(nullptr, nTag, TRUE);
  // An element that exists with another VR cannot simply take the new bytes; it is deleted and
  // inserted again with the VR asked for. Clearing p is what leads to the insertion below, and
  // keeps the deleted element from being used.
  if (p && p->nVR != nVR) {
    pDS->DeleteElement(p);
    p = nullptr;
  }
  if (!p) p = pDS->InsertElement(nullptr, FALSE, nTag, nVR, FALSE, 0xFFFFFFFF);
  if (!p) return false;
  // A zero length still leaves the element in the set, with an empty value. pBytes is not used in
  // this case and may be null.
  if (nLength == 0) return pDS->SetBinaryValue(p, "", 0) != FALSE;
  return pDS->SetBinaryValue(p, pBytes, nLength) != FALSE;
}

// Writes the low byte first, the reverse of ReadShort: 0x8001 is stored as 01 80.
bool PutShort(VDicomDS* pDS, V_UINT32 nTag, V_UINT16 nValue) {
  const V_UINT8 b[2] = {V_UINT8(nValue), V_UINT8(nValue >> 8)};
  return PutValue(pDS, nTag, Vr('U', 'S'), b, 2);
}

// The value store pads an odd text itself (0x00 for UI, a space otherwise).
bool PutText(VDicomDS* pDS, V_UINT32 nTag, V_UINT16 nVR, const char* psz, size_t n) {
  // The limit keeps the cast to 32 bits from cutting off a huge length, and stays clear of
  // 0xFFFFFFFF, which marks an undefined length. Such a text is refused before the set is touched.
  return n <= 0xFFFFFFF0u && PutValue(pDS, nTag, nVR, psz, V_UINT32(n));
}

}  // namespace vkd::net

using vkd::net::Vr;

namespace {

constexpr V_UINT16 kUI = Vr('U', 'I');
constexpr V_UINT16 kAE = Vr('A', 'E');

// One outgoing command set being filled; the first failure sticks.
class Command {
public:
  // bDataSet: the message carries a data set (nDataSetType is then (0000,0800)).
  Command(VDicomDS& cs, V_UINT16 nField, bool bDataSet, V_UINT16 nDataSetType = 0x0000) : m_cs(cs) {
    // Every send function passes the same m_CommandSet, so it is reset before each message;
    // otherwise elements of the previous one could go out again. DICOM encodes command sets in
    // implicit VR little endian, whatever transfer syntax the data set uses.
    cs.InitEmpty(DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_IMPLICIT_VR);
    Short(0x00000100, nField);
    // 0x0101 is the value by which DICOM says that no data set follows; any other value announces
    // one. bDataSet must therefore agree with the data set later handed to SendMessage, which is
    // why the callers derive it from pDS != nullptr.
    Short(0x00000800, bDataSet ? nDataSetType : 0x0101);
  }
  // Does nothing once an error is recorded, so callers can write all their fields in a row and
  // test Error() once at the end.
  void Short(V_UINT32 nTag, V_UINT16 n) {
    if (!m_nError && !vkd::net::PutShort(&m_cs, nTag, n)) m_nError = DICOM_ERROR_MEMORY;
  }
  // Null text: the element stays out.
  void Text(V_UINT32 nTag, V_UINT16 nVR, const V_WCHAR* psz) {
    // Null and empty differ: a null pointer writes no element, while an empty string goes on to
    // PutText and leaves an element of zero length.
    if (m_nError || !psz) return;
    vkd::U2A_Class a(psz);
    // The conversion reports a lack of memory through NoMemory(), which must be asked before its
    // text is used.
    if (a.NoMemory() || !vkd::net::PutText(&m_cs, nTag, nVR, a.Get(), a.Length())) m_nError = DICOM_ERROR_MEMORY;
  }
  // Writes a list of attribute tags as one AT value of four bytes per tag. A null or empty list
  // writes no element at all.
  void Tags(V_UINT32 nTag, const V_UINT32* pn, V_UINT32 nCount) {
    if (m_nError || !pn || !nCount) return;
    // The byte length must fit 32 bits. 0x3FFFFFFF tags make 0xFFFFFFFC bytes, but one tag more
    // would make nCount * 4 wrap round to 0.
    if (nCount > 0x3FFFFFFFu) {
      m_nError = DICOM_ERROR_PARAMETER;
      return;
    }
    V_UINT8* b = static_cast<V_UINT8*>(VK_ALLOC(size_t(nCount) * 4));
    if (!b) {
      m_nError = DICOM_ERROR_MEMORY;
      return;
    }
    // An AT value is the group followed by the element, each little endian on its own, so it is
    // not the 32-bit number in little endian order. Tag 0x00100020 becomes 10 00 20 00.
    // ReceiveData undoes exactly this layout.
    for (V_UINT32 i = 0; i < nCount; ++i) {
      const V_UINT32 t = pn[i];
      b[4 * i] = V_UINT8(t >> 16);
      b[4 * i + 1] = V_UINT8(t >> 24);
      b[4 * i + 2] = V_UINT8(t);
      b[4 * i + 3] = V_UINT8(t >> 8);
    }
    if (!vkd::net::PutValue(&m_cs, nTag, Vr('A', 'T'), b, nCount * 4)) m_nError = DICOM_ERROR_MEMORY;
    VK_FREE(b);
  }
  int Error() const { return m_nError; }

private:
  // Refers to the caller's set and does not own it; the set must outlive this object and is still
  // needed for sending afterwards.
  VDicomDS& m_cs;
  // The tests for a recorded error, here and in VK_SEND, rely on success being zero.
  int m_nError = DICOM_SUCCESS;
};

// Received texts as wide strings; empty when absent.
class WideText {
public:
  // The raw text needs 65 bytes, as ReadText demands. The converter is created only for a text
  // that is not empty after trimming.
  WideText(VDicomDS* pCS, V_UINT32 nTag) {
    char sz[65];
    const size_t n = vkd::net::ReadText(pCS, nTag, sz);
    if (n) m_pText = VK_NEW(vkd::A2U_Class, sz, n);
  }
  ~WideText() {
    if (m_pText) VK_DELETE(m_pText);
  }
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;
  const V_WCHAR* Get() const {
    // Gives the event handlers a valid empty string instead of null when there is no text or the
    // conversion yielded none. Being static, it outlives the WideText object.
    static const V_WCHAR kEmpty[1] = {0};
    return m_pText && m_pText->Get() ? m_pText->Get() : kEmpty;
  }

private:
  // Owned by this object. Copying is deleted because two copies would free the same converter
  // twice.
  vkd::A2U_Class* m_pText = nullptr;
};

}  // namespace

// Ends a send function: it returns the first error met while filling the set, and only a complete
// set reaches SendMessage. It returns on both paths, so nothing may follow it, and it takes nID
// and m_CommandSet from the method that uses it.
#define VK_SEND(cmd, pDS)                                   \
  do {                                                      \
    if (int nError = (cmd).Error()) return nError;          \
    return SendMessage(nID, &m_CommandSet, (pDS));          \
  } while (0)

// Turns an allocation exception into a return code, so that it does not leave the send functions.
// The body is one macro argument: commas inside parentheses are fine, but one outside them, as in
// a declaration of two variables, would split it, since braces do not protect commas.
#define VK_GUARD(body)                      \
  try {                                     \
    body                                    \
  } catch (const std::bad_alloc&) {         \
    return DICOM_ERROR_MEMORY;              \
  }

// A request carries its own ID in (0000,0110). pszMoveAE names the originator when the store is
// part of a C-MOVE; null leaves that element out.
int VDicomNet::SendCStoreRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                 const V_WCHAR* pszInstance, V_UINT16 nPriority, const V_WCHAR* pszMoveAE,
                                 V_UINT16 nMoveMessageID, VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x0001, pDS != nullptr);
    c.Short(0x00000110, nMessageID);
    c.Short(0x00000700, nPriority);
    c.Short(0x00001031, nMoveMessageID);
    c.Text(0x00000002, kUI, pszClass);
    c.Text(0x00001000, kUI, pszInstance);
    c.Text(0x00001030, kAE, pszMoveAE);
    VK_SEND(c, pDS);
  })
}

// A response names the request it answers in (0000,0120), not in (0000,0110), so nMessageID must
// be the ID received with the request. The other response functions follow the same rule.
int VDicomNet::SendCStoreResponse(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                  const V_WCHAR* pszInstance, V_UINT16 nStatus) {
  VK_GUARD({
    Command c(m_CommandSet, 0x8001, false);
    c.Short(0x00000120, nMessageID);
    c.Short(0x00000900, nStatus);
    c.Text(0x00000002, kUI, pszClass);
    c.Text(0x00001000, kUI, pszInstance);
    VK_SEND(c, nullptr);
  })
}

// A data set is announced with 0x0102 here and in the C-GET and C-MOVE requests, where the other
// messages use 0x0000. Both mean that a data set follows, as only 0x0101 denies it.
int VDicomNet::SendCFindRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nPriority,
                                VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x0020, pDS != nullptr, 0x0102);
    c.Short(0x00000110, nMessageID);
    c.Short(0x00000700, nPriority);
    c.Text(0x00000002, kUI, pszClass);
    VK_SEND(c, pDS);
  })
}

// Has the same parameter types as SendCFindRequest, so the compiler does not notice when a status
// and a priority are mixed up. With a null pDS the response is marked as having no data set, as
// for a final status.
int VDicomNet::SendCFindResponse(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nStatus,
                                 VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x8020, pDS != nullptr);
    c.Short(0x00000120, nMessageID);
    c.Short(0x00000900, nStatus);
    c.Text(0x00000002, kUI, pszClass);
    VK_SEND(c, pDS);
  })
}

int VDicomNet::SendCGetRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nPriority,
                               VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x0010, pDS != nullptr, 0x0102);
    c.Short(0x00000110, nMessageID);
    c.Short(0x00000700, nPriority);
    c.Text(0x00000002, kUI, pszClass);
    VK_SEND(c, pDS);
  })
}

// The status and the four counts are neighbours of the same type, and swapping them compiles
// without a warning. The counts go to (0000,1020) to (0000,1023) in the order of the parameters
// and are written even when they are zero.
int VDicomNet::SendCGetResponse(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nStatus,
                                V_UINT16 nRemaining, V_UINT16 nCompleted, V_UINT16 nFailed, V_UINT16 nWarning,
                                VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x8010, pDS != nullptr);
    c.Short(0x00000120, nMessageID);
    c.Short(0x00000900, nStatus);
    c.Short(0x00001020, nRemaining);
    c.Short(0x00001021, nCompleted);
    c.Short(0x00001022, nFailed);
    c.Short(0x00001023, nWarning);
    c.Text(0x00000002, kUI, pszClass);
    VK_SEND(c, pDS);
  })
}

// pszDestination is the AE title that is to receive the instances, written to (0000,0600). It is
// not the title of the peer this message goes to.
int VDicomNet::SendCMoveRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nPriority,
                                const V_WCHAR* pszDestination, VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x0021, pDS != nullptr, 0x0102);
    c.Short(0x00000110, nMessageID);
    c.Short(0x00000700, nPriority);
    c.Text(0x00000002, kUI, pszClass);
    c.Text(0x00000600, kAE, pszDestination);
    VK_SEND(c, pDS);
  })
}

int VDicomNet::SendCMoveResponse(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nStatus,
                                 V_UINT16 nRemaining, V_UINT16 nCompleted, V_UINT16 nFailed, V_UINT16 nWarning,
                                 VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x8021, pDS != nullptr);
    c.Short(0x00000120, nMessageID);
    c.Short(0x00000900, nStatus);
    c.Short(0x00001020, nRemaining);
    c.Short(0x00001021, nCompleted);
    c.Short(0x00001022, nFailed);
    c.Short(0x00001023, nWarning);
    c.Text(0x00000002, kUI, pszClass);
    VK_SEND(c, pDS);
  })
}

// nMessageID is the ID of the request to be cancelled, hence (0000,0120) although this is no
// response. DICOM defines no reply to this message; the cancelled operation ends with its own
// response.
int VDicomNet::SendCCancelRequest(V_UINT8 nID, V_UINT16 nMessageID) {
  VK_GUARD({
    Command c(m_CommandSet, 0x0FFF, false);
    c.Short(0x00000120, nMessageID);
    VK_SEND(c, nullptr);
  })
}

int VDicomNet::SendCEchoRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass) {
  VK_GUARD({
    Command c(m_CommandSet, 0x0030, false);
    c.Short(0x00000110, nMessageID);
    c.Text(0x00000002, kUI, pszClass);
    VK_SEND(c, nullptr);
  })
}

int VDicomNet::SendCEchoResponse(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nStatus) {
  VK_GUARD({
    Command c(m_CommandSet, 0x8030, false);
    c.Short(0x00000120, nMessageID);
    c.Short(0x00000900, nStatus);
    c.Text(0x00000002, kUI, pszClass);
    VK_SEND(c, nullptr);
  })
}

// The event report names its object by the affected UIDs (0000,0002) and (0000,1000), unlike the
// N-GET, N-SET, N-ACTION and N-DELETE requests, which use the requested ones.
int VDicomNet::SendNReportRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                  const V_WCHAR* pszInstance, V_UINT16 nEventTypeID, VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x0100, pDS != nullptr);
    c.Short(0x00000110, nMessageID);
    c.Short(0x00001002, nEventTypeID);
    c.Text(0x00000002, kUI, pszClass);
    c.Text(0x00001000, kUI, pszInstance);
    VK_SEND(c, pDS);
  })
}

int VDicomNet::SendNReportResponse(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                   const V_WCHAR* pszInstance, V_UINT16 nStatus, V_UINT16 nEventTypeID,
                                   VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x8100, pDS != nullptr);
    c.Short(0x00000120, nMessageID);
    c.Short(0x00000900, nStatus);
    c.Short(0x00001002, nEventTypeID);
    c.Text(0x00000002, kUI, pszClass);
    c.Text(0x00001000, kUI, pszInstance);
    VK_SEND(c, pDS);
  })
}

// The object is named by the requested UIDs (0000,0003) and (0000,1001). The attribute list
// travels in the command set itself, so no data set is announced. With a null list or a zero count
// (0000,1005) stays out, which in DICOM asks for all attributes.
int VDicomNet::SendNGetRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                               const V_WCHAR* pszInstance, const V_UINT32* pnAttributes, V_UINT32 nCount) {
  VK_GUARD({
    Command c(m_CommandSet, 0x0110, false);
    c.Short(0x00000110, nMessageID);
    c.Tags(0x00001005, pnAttributes, nCount);
    c.Text(0x00000003, kUI, pszClass);
    c.Text(0x00001001, kUI, pszInstance);
    VK_SEND(c, nullptr);
  })
}

// The answer names the object by the affected UIDs, although the request used the requested ones.
// The N-SET, N-ACTION and N-DELETE pairs change over in the same way, and ReceiveData reads them
// accordingly.
int VDicomNet::SendNGetResponse(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                const V_WCHAR* pszInstance, V_UINT16 nStatus, VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x8110, pDS != nullptr);
    c.Short(0x00000120, nMessageID);
    c.Short(0x00000900, nStatus);
    c.Text(0x00000002, kUI, pszClass);
    c.Text(0x00001000, kUI, pszInstance);
    VK_SEND(c, pDS);
  })
}

int VDicomNet::SendNSetRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                               const V_WCHAR* pszInstance, VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x0120, pDS != nullptr);
    c.Short(0x00000110, nMessageID);
    c.Text(0x00000003, kUI, pszClass);
    c.Text(0x00001001, kUI, pszInstance);
    VK_SEND(c, pDS);
  })
}

int VDicomNet::SendNSetResponse(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                const V_WCHAR* pszInstance, V_UINT16 nStatus, VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x8120, pDS != nullptr);
    c.Short(0x00000120, nMessageID);
    c.Short(0x00000900, nStatus);
    c.Text(0x00000002, kUI, pszClass);
    c.Text(0x00001000, kUI, pszInstance);
    VK_SEND(c, pDS);
  })
}

int VDicomNet::SendNActionRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                  const V_WCHAR* pszInstance, V_UINT16 nActionTypeID, VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x0130, pDS != nullptr);
    c.Short(0x00000110, nMessageID);
    c.Short(0x00001008, nActionTypeID);
    c.Text(0x00000003, kUI, pszClass);
    c.Text(0x00001001, kUI, pszInstance);
    VK_SEND(c, pDS);
  })
}

int VDicomNet::SendNActionResponse(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                   const V_WCHAR* pszInstance, V_UINT16 nStatus, V_UINT16 nActionTypeID,
                                   VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x8130, pDS != nullptr);
    c.Short(0x00000120, nMessageID);
    c.Short(0x00000900, nStatus);
    c.Short(0x00001008, nActionTypeID);
    c.Text(0x00000002, kUI, pszClass);
    c.Text(0x00001000, kUI, pszInstance);
    VK_SEND(c, pDS);
  })
}

// Creation uses the affected UIDs in the request too, since the object does not exist yet. A null
// pszInstance leaves (0000,1000) out, which lets the peer assign the instance UID.
int VDicomNet::SendNCreateRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                  const V_WCHAR* pszInstance, VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x0140, pDS != nullptr);
    c.Short(0x00000110, nMessageID);
    c.Text(0x00000002, kUI, pszClass);
    c.Text(0x00001000, kUI, pszInstance);
    VK_SEND(c, pDS);
  })
}

int VDicomNet::SendNCreateResponse(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                   const V_WCHAR* pszInstance, V_UINT16 nStatus, VDicomDS* pDS) {
  VK_GUARD({
    Command c(m_CommandSet, 0x8140, pDS != nullptr);
    c.Short(0x00000120, nMessageID);
    c.Short(0x00000900, nStatus);
    c.Text(0x00000002, kUI, pszClass);
    c.Text(0x00001000, kUI, pszInstance);
    VK_SEND(c, pDS);
  })
}

int VDicomNet::SendNDeleteRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                  const V_WCHAR* pszInstance) {
  VK_GUARD({
    Command c(m_CommandSet, 0x0150, false);
    c.Short(0x00000110, nMessageID);
    c.Text(0x00000003, kUI, pszClass);
    c.Text(0x00001001, kUI, pszInstance);
    VK_SEND(c, nullptr);
  })
}

int VDicomNet::SendNDeleteResponse(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                   const V_WCHAR* pszInstance, V_UINT16 nStatus) {
  VK_GUARD({
    Command c(m_CommandSet, 0x8150, false);
    c.Short(0x00000120, nMessageID);
    c.Short(0x00000900, nStatus);
    c.Text(0x00000002, kUI, pszClass);
    c.Text(0x00001000, kUI, pszInstance);
    VK_SEND(c, nullptr);
  })
}

#undef VK_SEND
#undef VK_GUARD

// ---------------------------------------------------------------- the dispatcher

void VDicomNet::ReceiveData(V_UINT8 nID, VDicomDS* pCS, VDicomDS* pDS) {
  using vkd::net::ReadShort;
  try {
    // The fields are read without regard to the message, and those it does not carry come out as
    // 0. A set without a command field therefore gives nField = 0, which ends in OnReceiveUnknown.
    const V_UINT16 nField = ReadShort(pCS, 0x00000100);
    const V_UINT16 nMessageID = ReadShort(pCS, 0x00000110);
    const V_UINT16 nResponded = ReadShort(pCS, 0x00000120);
    const V_UINT16 nMoveMessageID = ReadShort(pCS, 0x00001031);
    const V_UINT16 nPriority = ReadShort(pCS, 0x00000700);
    const V_UINT16 nStatus = ReadShort(pCS, 0x00000900);
    const V_UINT16 nEventTypeID = ReadShort(pCS, 0x00001002);
    const V_UINT16 nActionTypeID = ReadShort(pCS, 0x00001008);
    const V_UINT16 nRemaining = ReadShort(pCS, 0x00001020);
    const V_UINT16 nCompleted = ReadShort(pCS, 0x00001021);
    const V_UINT16 nFailed = ReadShort(pCS, 0x00001022);
    const V_UINT16 nWarning = ReadShort(pCS, 0x00001023);
    // These texts are locals, so they outlive the network object if a handler deletes it. The
    // handlers receive pointers into them, valid only until ReceiveData returns; a handler that
    // needs a text longer must copy it.
    const WideText affectedClass(pCS, 0x00000002), affectedInstance(pCS, 0x00001000);
    const WideText requestedClass(pCS, 0x00000003), requestedInstance(pCS, 0x00001001);
    const WideText destination(pCS, 0x00000600), moveAE(pCS, 0x00001030);

    // A handler may delete the object; later events then stay out.
    bool* const pAlive = m_pPrivate->pUpper ? m_pPrivate->pUpper->pAlive : nullptr;
    // The attribute list: as many whole tags as the value holds.
    V_UINT32* pnTags = nullptr;
    // Stays 0 with a null pnTags unless the whole list has been decoded, so a handler does not see
    // a partly filled list.
    V_UINT32 nTags = 0;
    if (pDICOMELEMENT p = pCS->FindFirstElement(nullptr, 0x00001005, TRUE)) {
      // A length the command's bytes do not back (a cut-off value) gives no list.
      const bool bHeld = p->nLength != 0xFFFFFFFFu && p->nLength <= vkd::net::kCommandCap && pCS->SegmentsInFiles(p);
      // The division drops an incomplete last tag: a length of 10 gives n = 2 and ignores two
      // bytes.
      const V_UINT32 n = bHeld ? p->nLength / 4 : 0;
      if (n) {
        V_UINT8* b = static_cast<V_UINT8*>(VK_ALLOC(size_t(n) * 4));
        pnTags = static_cast<V_UINT32*>(VK_ALLOC(size_t(n) * sizeof(V_UINT32)));
        if (b && pnTags && pCS->GetBinaryValue(p, b, n * 4)) {
          for (V_UINT32 i = 0; i < n; ++i) {
            const V_UINT8* q = b + 4 * i;
            // Group first, then element: 10 00 20 00 gives 0x00100020. The group is cast to
            // unsigned before the shift, because a group of 0x8000 or above would overflow a
            // signed int.
            pnTags[i] = (V_UINT32(q[0] | (q[1] << 8)) << 16) | V_UINT32(q[2] | (q[3] << 8));
          }
          nTags = n;
        } else {
          VK_FREE(pnTags);
          pnTags = nullptr;
          // The failure is reported as an event, and the message is still dispatched afterwards
          // with a null list and a count of 0.
          OnReceive(DICOM_ERROR_MEMORY, 0x04, nullptr, 0);
        }
        VK_FREE(b);
        // Only the failure branch has called a handler, and there pnTags is already freed, so this
        // return leaks nothing. pAlive was fetched before any handler ran because m_pPrivate must
        // not be touched once the object is gone.
        if (pAlive && !*pAlive) return;
      }
    }

    // The general event comes first, for known and unknown messages alike, and the specific one
    // follows.
    OnReceiveData(nID, pCS, pDS);
    if (pAlive && !*pAlive) {
      VK_FREE(pnTags);
      return;
    }
    // A response has the command field of its request plus 0x8000, such as 0x0020 and 0x8020.
    // Requests pass on nMessageID and responses nResponded, matching the tags the send functions
    // write. A new message needs a case here as well as its send function.
    switch (nField) {
      case 0x0001:
        OnReceiveCStoreRequest(nID, nMessageID, affectedClass.Get(), affectedInstance.Get(), nPriority, moveAE.Get(),
                               nMoveMessageID, pDS);
        break;
      case 0x8001:
        OnReceiveCStoreResponse(nID, nResponded, affectedClass.Get(), affectedInstance.Get(), nStatus);
        break;
      case 0x0020: OnReceiveCFindRequest(nID, nMessageID, affectedClass.Get(), nPriority, pDS); break;
      case 0x8020: OnReceiveCFindResponse(nID, nResponded, affectedClass.Get(), nStatus, pDS); break;
      case 0x0010: OnReceiveCGetRequest(nID, nMessageID, affectedClass.Get(), nPriority, pDS); break;
      case 0x8010:
        OnReceiveCGetResponse(nID, nResponded, affectedClass.Get(), nStatus, nRemaining, nCompleted, nFailed, nWarning,
                              pDS);
        break;
      case 0x0021:
        OnReceiveCMoveRequest(nID, nMessageID, affectedClass.Get(), nPriority, destination.Get(), pDS);
        break;
      case 0x8021:
        OnReceiveCMoveResponse(nID, nResponded, affectedClass.Get(), nStatus, nRemaining, nCompleted, nFailed,
                               nWarning, pDS);
        break;
      // Passes nResponded, the ID of the request to be cancelled, because the message carries no
      // ID of its own.
      case 0x0FFF: OnReceiveCCancelRequest(nID, nResponded); break;
      case 0x0030: OnReceiveCEchoRequest(nID, nMessageID, affectedClass.Get()); break;
      case 0x8030: OnReceiveCEchoResponse(nID, nResponded, affectedClass.Get(), nStatus); break;
      case 0x0100:
        OnReceiveNReportRequest(nID, nMessageID, affectedClass.Get(), affectedInstance.Get(), nEventTypeID, pDS);
        break;
      case 0x8100:
        OnReceiveNReportResponse(nID, nResponded, affectedClass.Get(), affectedInstance.Get(), nStatus, nEventTypeID,
                                 pDS);
        break;
      case 0x0110:
        // The handler gets the tag list itself, not a copy; it is freed after the switch and must
        // not be kept.
        OnReceiveNGetRequest(nID, nMessageID, requestedClass.Get(), requestedInstance.Get(), pnTags, nTags);
        break;
      case 0x8110:
        OnReceiveNGetResponse(nID, nResponded, affectedClass.Get(), affectedInstance.Get(), nStatus, pDS);
        break;
      case 0x0120: OnReceiveNSetRequest(nID, nMessageID, requestedClass.Get(), requestedInstance.Get(), pDS); break;
      case 0x8120:
        OnReceiveNSetResponse(nID, nResponded, affectedClass.Get(), affectedInstance.Get(), nStatus, pDS);
        break;
      case 0x0130:
        OnReceiveNActionRequest(nID, nMessageID, requestedClass.Get(), requestedInstance.Get(), nActionTypeID, pDS);
        break;
      case 0x8130:
        OnReceiveNActionResponse(nID, nResponded, affectedClass.Get(), affectedInstance.Get(), nStatus, nActionTypeID,
                                 pDS);
        break;
      case 0x0140:
        OnReceiveNCreateRequest(nID, nMessageID, affectedClass.Get(), affectedInstance.Get(), pDS);
        break;
      case 0x8140:
        OnReceiveNCreateResponse(nID, nResponded, affectedClass.Get(), affectedInstance.Get(), nStatus, pDS);
        break;
      case 0x0150: OnReceiveNDeleteRequest(nID, nMessageID, requestedClass.Get(), requestedInstance.Get()); break;
      case 0x8150:
        OnReceiveNDeleteResponse(nID, nResponded, affectedClass.Get(), affectedInstance.Get(), nStatus);
        break;
      // Hands over the raw command set, so that the handler can look up the command field itself.
      default: OnReceiveUnknown(nID, pCS, pDS); break;
    }
    // The handler just called may have deleted the object, so from here on only locals may be
    // used, no members.
    VK_FREE(pnTags);
  } catch (const std::bad_alloc&) {
    // The method returns nothing, so a lack of memory is reported through the event.
    OnReceive(DICOM_ERROR_MEMORY, 0x04, nullptr, 0);
  }
}

// ---------------------------------------------------------------- C functions

#define VK_NET(call) return p ? p->call : DICOM_ERROR_PARAMETER

// Plain C entry to the method of the same name. A null p returns DICOM_ERROR_PARAMETER; otherwise
// the arguments are passed on unchanged and the method's own code comes back. The functions below
// work the same way.
VKDICOM_API int V_DicomSendCStoreRequest(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i,
                                         V_UINT16 pr, const V_WCHAR* ae, V_UINT16 mm, VDicomDS* ds) {
  VK_NET(SendCStoreRequest(id, m, c, i, pr, ae, mm, ds));
}
VKDICOM_API int V_DicomSendCStoreResponse(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i,
                                          V_UINT16 s) {
  VK_NET(SendCStoreResponse(id, m, c, i, s));
}
VKDICOM_API int V_DicomSendCFindRequest(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 pr,
                                        VDicomDS* ds) {
  VK_NET(SendCFindRequest(id, m, c, pr, ds));
}
VKDICOM_API int V_DicomSendCFindResponse(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 s,
                                         VDicomDS* ds) {
  VK_NET(SendCFindResponse(id, m, c, s, ds));
}
VKDICOM_API int V_DicomSendCGetRequest(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 pr,
                                       VDicomDS* ds) {
  VK_NET(SendCGetRequest(id, m, c, pr, ds));
}
// r, co, f and w become the remaining, completed, failed and warning counts, in that order.
VKDICOM_API int V_DicomSendCGetResponse(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 s,
                                        V_UINT16 r, V_UINT16 co, V_UINT16 f, V_UINT16 w, VDicomDS* ds) {
  VK_NET(SendCGetResponse(id, m, c, s, r, co, f, w, ds));
}
VKDICOM_API int V_DicomSendCMoveRequest(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 pr,
                                        const V_WCHAR* d, VDicomDS* ds) {
  VK_NET(SendCMoveRequest(id, m, c, pr, d, ds));
}
VKDICOM_API int V_DicomSendCMoveResponse(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 s,
                                         V_UINT16 r, V_UINT16 co, V_UINT16 f, V_UINT16 w, VDicomDS* ds) {
  VK_NET(SendCMoveResponse(id, m, c, s, r, co, f, w, ds));
}
// m is the ID of the request to be cancelled, not a new one.
VKDICOM_API int V_DicomSendCCancelRequest(VDicomNet* p, V_UINT8 id, V_UINT16 m) { VK_NET(SendCCancelRequest(id, m)); }
VKDICOM_API int V_DicomSendCEchoRequest(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c) {
  VK_NET(SendCEchoRequest(id, m, c));
}
VKDICOM_API int V_DicomSendCEchoResponse(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 s) {
  VK_NET(SendCEchoResponse(id, m, c, s));
}
VKDICOM_API int V_DicomSendNReportRequest(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i,
                                          V_UINT16 e, VDicomDS* ds) {
  VK_NET(SendNReportRequest(id, m, c, i, e, ds));
}
// s is the status and e the event type; both have the same type, so their order matters. The
// request has no status and takes e in that place.
VKDICOM_API int V_DicomSendNReportResponse(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i,
                                           V_UINT16 s, V_UINT16 e, VDicomDS* ds) {
  VK_NET(SendNReportResponse(id, m, c, i, s, e, ds));
}
// n counts the tags in a, not bytes. A null a or a zero n sends no attribute list.
VKDICOM_API int V_DicomSendNGetRequest(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i,
                                       const V_UINT32* a, V_UINT32 n) {
  VK_NET(SendNGetRequest(id, m, c, i, a, n));
}
VKDICOM_API int V_DicomSendNGetResponse(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i,
                                        V_UINT16 s, VDicomDS* ds) {
  VK_NET(SendNGetResponse(id, m, c, i, s, ds));
}
VKDICOM_API int V_DicomSendNSetRequest(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i,
                                       VDicomDS* ds) {
  VK_NET(SendNSetRequest(id, m, c, i, ds));
}
VKDICOM_API int V_DicomSendNSetResponse(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i,
                                        V_UINT16 s, VDicomDS* ds) {
  VK_NET(SendNSetResponse(id, m, c, i, s, ds));
}
VKDICOM_API int V_DicomSendNActionRequest(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i,
                                          V_UINT16 a, VDicomDS* ds) {
  VK_NET(SendNActionRequest(id, m, c, i, a, ds));
}
// As with the event report, the status s comes before the action type a.
VKDICOM_API int V_DicomSendNActionResponse(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i,
                                           V_UINT16 s, V_UINT16 a, VDicomDS* ds) {
  VK_NET(SendNActionResponse(id, m, c, i, s, a, ds));
}
VKDICOM_API int V_DicomSendNCreateRequest(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i,
                                          VDicomDS* ds) {
  VK_NET(SendNCreateRequest(id, m, c, i, ds));
}
VKDICOM_API int V_DicomSendNCreateResponse(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i,
                                           V_UINT16 s, VDicomDS* ds) {
  VK_NET(SendNCreateResponse(id, m, c, i, s, ds));
}
VKDICOM_API int V_DicomSendNDeleteRequest(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i) {
  VK_NET(SendNDeleteRequest(id, m, c, i));
}
// m repeats the ID of the N-DELETE request being answered.
VKDICOM_API int V_DicomSendNDeleteResponse(VDicomNet* p, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i,
                                           V_UINT16 s) {
  VK_NET(SendNDeleteResponse(id, m, c, i, s));
}

#undef VK_NET
