// The upper layer's per-connection receive state and the helpers NetUpper.cpp and
// NetDimse.cpp share.
#pragma once

#include "Inflate.hpp"
#include "SendRecipe.hpp"

#include <VKDicom/VDicomDS.hpp>
#include <VKDicom/VDicomNet.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>

namespace vkd::net {

// Commands are small: a peer that never sends the last fragment must not grow memory.
constexpr size_t kCommandCap = 1u << 20;
// A PDU length field of 1 MiB at most, whatever the peer allows.
constexpr V_UINT32 kLargestSentPdu = 1u << 20;
// Data sets above this size leave from the send file as the socket drains.
constexpr V_UINT32 kStreamThreshold = 1u << 20;

struct UpperState {
  UpperState() = default;
  ~UpperState();
  UpperState(const UpperState&) = delete;
  UpperState& operator=(const UpperState&) = delete;

  // Command fragments. The received command set is loaded straight from this block, so it
  // never moves while a command waits for its data set.
  V_UINT8* pCommand = nullptr;
  size_t nCommand = 0;
  size_t nCommandCapacity = 0;
  bool bCommandWaiting = false;  // loaded; its data set has not ended yet
  bool bCommandSkip = false;     // dropping fragments up to a command's last one

  // The data set being collected.
  bool bData = false;       // fragments of it arrived
  int nDataError = 0;       // it failed: delivered with a null data set
  bool bDeflated = false;
  Inflater* pInflater = nullptr;

  // This end sent the A-ASSOCIATE-RQ: the peer's limit is in the accept record.
  bool bRequestor = false;

  // Messages whose PDUs are made as the socket drains: the queue holds at most about two
  // PDUs of them. Each owns its recipe.
  struct PendingSet {
    SendRecipe* pRecipe;
    V_UINT32 nFragment;
    V_UINT8 nID;
    bool bCommand;
    bool bRaw;  // a whole PDU of its own (release, reject, association)
  };
  std::deque<PendingSet> pending;
  V_UINT64 nPendingBytes = 0;  // PDU bytes, headers included, not queued yet
  void PopPending();
  // Drops every pending set; the send file they spilled into is emptied.
  void DropPending(VDicomFile& sendFile);

  // Set to false when the object is deleted: a handler may delete it while the PDU that
  // raised the event is still being handled.
  bool* pAlive = nullptr;
};

// Marks the object alive for the length of one dispatch, nested ones included.
class AliveScope {
public:
  explicit AliveScope(UpperState* u) : m_u(u), m_pPrevious(u ? u->pAlive : nullptr) {
    if (u) u->pAlive = &m_bAlive;
  }
  ~AliveScope() {
    if (m_bAlive && m_u) m_u->pAlive = m_pPrevious;
  }
  AliveScope(const AliveScope&) = delete;
  AliveScope& operator=(const AliveScope&) = delete;
  bool Alive() const { return m_bAlive; }

private:
  UpperState* m_u;
  bool* m_pPrevious;
  bool m_bAlive = true;
};

// (0000,0100) and friends: numbers only when their length fits, else 0.
V_UINT16 ReadShort(VDicomDS* pDS, V_UINT32 nTag, bool* pbPresent = nullptr);
// A text value as 8-bit bytes without padding, cut at 64 bytes; pBuffer holds 65.
size_t ReadText(VDicomDS* pDS, V_UINT32 nTag, char* pBuffer);
// Inserts (or replaces) a top-level element with raw little-endian value bytes.
bool PutValue(VDicomDS* pDS, V_UINT32 nTag, V_UINT16 nVR, const void* pBytes, V_UINT32 nLength);
bool PutShort(VDicomDS* pDS, V_UINT32 nTag, V_UINT16 nValue);
// Texts padded to even length: UI with a NUL, others with a space.
bool PutText(VDicomDS* pDS, V_UINT32 nTag, V_UINT16 nVR, const char* psz, size_t n);

constexpr V_UINT16 Vr(char a, char b) { return V_UINT16((V_UINT16(V_UINT8(a)) << 8) | V_UINT8(b)); }

// Helpers of the PDU receivers and senders.
struct NetPrivate;

namespace upper {

constexpr V_UINT16 kImplicitLE = DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_IMPLICIT_VR;  // 0x0016
constexpr V_UINT16 kExplicitLE = DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR;  // 0x0026
constexpr V_UINT16 kExplicitBE = DS_METAHEADER_ABSENT | DS_BIG_ENDIAN | DS_EXPLICIT_VR;     // 0x002A
constexpr V_UINT16 kSendExtra = DS_GROUP_LENGTHS | DS_EXCLUDE_METAHEADER_GROUP;             // 0x0140

inline V_UINT32 Be32(const V_UINT8* p) {
  return (V_UINT32(p[0]) << 24) | (V_UINT32(p[1]) << 16) | (V_UINT32(p[2]) << 8) | p[3];
}
inline void PutBe32(V_UINT8* p, V_UINT32 n) {
  p[0] = V_UINT8(n >> 24);
  p[1] = V_UINT8(n >> 16);
  p[2] = V_UINT8(n >> 8);
  p[3] = V_UINT8(n);
}

// The connection's upper-layer state, made on first use (null when memory ran out).
UpperState* StateOf(NetPrivate* p);
// The accept record's first transfer syntax of a context; null when there is none.
const char* ContextSyntax(const VDicomAssociate& accept, V_UINT8 nID);
// Empties a send or receive file; a file never opened is empty.
bool Truncate(VDicomFile& f);

}  // namespace upper

}  // namespace vkd::net
