// Cuts a received byte stream into whole PDUs. It knows nothing of sockets: the caller
// reads into ReadSpace, commits what arrived and asks Next for something to dispatch.
//
// Memory grows only with bytes held, never with a declared length. A PDU whose length
// field is above its cap is reported once (Oversize) and its bytes are dropped as they
// arrive; PDUs of unknown types are dropped the same way without a report.
#pragma once

#include <VKDicom/VKDicom.h>

#include <cstddef>
#include <cstdint>

namespace vkd::net {

// The cap of the association PDUs (0x01-0x03, 0x05-0x07), and of P-DATA-TF before a
// maximum length was announced.
constexpr V_UINT32 kAssociationPduCap = 1u << 20;
// The largest length field whose PDU size (6 + length) still fits 32 bits.
constexpr V_UINT32 kLargestPduLength = 0xFFFFFFFFu - 6;

class Framer {
public:
  struct Item {
    enum Kind { None, Pdu, Oversize };
    Kind kind = None;
    V_UINT8 nType = 0;
    V_UINT8* pBuffer = nullptr;  // Pdu: the whole PDU, header included
    V_UINT32 nSize = 0;
  };

  Framer() = default;
  ~Framer() { Release(); }
  Framer(const Framer&) = delete;
  Framer& operator=(const Framer&) = delete;

  // The maximum P-DATA-TF length this end announced: the cap becomes the larger of it
  // and 1 MiB; 0 (any length) lifts it to kLargestPduLength.
  void SetAnnouncedLength(V_UINT32 nAnnounced);
  V_UINT32 PDataCap() const { return m_nPDataCap; }

  // Free space after the bytes held. With bGrow (the last read filled its space, so
  // more bytes are likely) it is made at least a few KiB; without, it may be small or
  // none, and the caller reads into a small buffer of its own and appends. Null when
  // there is no space (or memory ran out while growing).
  V_UINT8* ReadSpace(bool bGrow, size_t* pnSpace);
  void Commit(size_t n);
  // Copies bytes read elsewhere; grows by what arrived. False when memory runs out.
  bool Append(const V_UINT8* p, size_t n);
  static constexpr size_t kMinRead = 4 * 1024;

  // The next PDU or oversize report among the bytes held. A Pdu stays in the buffer,
  // unmoved, until Consume.
  Item Next();
  void Consume();

  // Bytes of an unfinished PDU (or of one being dropped) are held.
  bool HasPartial() const { return m_nEnd > m_nStart || m_nSkip > 0; }
  size_t Capacity() const { return m_nCapacity; }
  size_t Held() const { return m_nEnd - m_nStart; }
  void Release();

private:
  void Compact();
  V_UINT32 CapOf(V_UINT8 nType) const { return nType == 0x04 ? m_nPDataCap : kAssociationPduCap; }

  V_UINT8* m_pBuffer = nullptr;
  size_t m_nCapacity = 0;
  size_t m_nStart = 0;
  size_t m_nEnd = 0;
  uint64_t m_nSkip = 0;     // bytes still to drop
  size_t m_nPending = 0;    // size of the Pdu handed out by Next
  V_UINT32 m_nPDataCap = kAssociationPduCap;
};

}  // namespace vkd::net
