// Raw upper-layer PDUs for tests and fuzz seeds. Writes exactly what it is told, wrong
// lengths included. Header-only, standard library only.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vknet {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, uint16_t(v >> 16));
  Put16(b, uint16_t(v));
}
inline void PutText(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// An item or sub-item: type, 0, 16-bit length of the body (given or the body's size).
inline Bytes Item(uint8_t nType, const Bytes& body) {
  Bytes b{nType, 0};
  Put16(b, uint16_t(body.size()));
  Append(b, body);
  return b;
}
inline Bytes ItemWithLength(uint8_t nType, uint16_t nLength, const Bytes& body) {
  Bytes b{nType, 0};
  Put16(b, nLength);
  Append(b, body);
  return b;
}
inline Bytes TextItem(uint8_t nType, std::string_view s) { return Item(nType, Bytes(s.begin(), s.end())); }

// A PDU: type, 0, 32-bit length of the body (given or the body's size).
inline Bytes Pdu(uint8_t nType, const Bytes& body) {
  Bytes b{nType, 0};
  Put32(b, uint32_t(body.size()));
  Append(b, body);
  return b;
}
inline Bytes PduHeader(uint8_t nType, uint32_t nLength) {
  Bytes b{nType, 0};
  Put32(b, nLength);
  return b;
}
// A PDU of nLength body bytes, each body byte = its index mod 251 (checkable).
inline Bytes PatternPdu(uint8_t nType, uint32_t nLength, uint8_t nSeed = 0) {
  Bytes b = PduHeader(nType, nLength);
  b.reserve(b.size() + nLength);
  for (uint32_t i = 0; i < nLength; ++i) b.push_back(uint8_t((i + nSeed) % 251));
  return b;
}

// The fixed 10-byte PDUs.
inline Bytes ReleaseRequest() { return Pdu(0x05, Bytes{0, 0, 0, 0}); }
inline Bytes ReleaseResponse() { return Pdu(0x06, Bytes{0, 0, 0, 0}); }
inline Bytes Abort(uint8_t nSource = 0, uint8_t nReason = 0) { return Pdu(0x07, Bytes{0, 0, nSource, nReason}); }

// The 68 fixed bytes after an A-ASSOCIATE header: version, reserved, titles, reserved.
inline Bytes AssociateFixed(std::string_view called, std::string_view calling, uint16_t nVersion = 1) {
  Bytes b;
  Put16(b, nVersion);
  Put16(b, 0);
  for (std::string_view t : {called, calling}) {
    std::string s(t.substr(0, 16));
    s.resize(16, ' ');
    PutText(b, s);
  }
  b.insert(b.end(), 32, 0);
  return b;
}

// One presentation context item of a request.
inline Bytes RequestContext(uint8_t nID, std::string_view abstractSyntax, const std::vector<std::string>& transfers) {
  Bytes body{nID, 0, 0, 0};
  Append(body, TextItem(0x30, abstractSyntax));
  for (const std::string& t : transfers) Append(body, TextItem(0x40, t));
  return Item(0x20, body);
}

inline Bytes AcceptContext(uint8_t nID, uint8_t nResult, std::string_view transfer) {
  Bytes body{nID, 0, nResult, 0};
  Append(body, TextItem(0x40, transfer));
  return Item(0x21, body);
}

inline Bytes MaxLengthSub(uint32_t n) {
  Bytes v;
  Put32(v, n);
  return Item(0x51, v);
}

inline Bytes RoleSub(std::string_view uid, uint8_t nUser, uint8_t nProvider) {
  Bytes v;
  Put16(v, uint16_t(uid.size()));
  PutText(v, uid);
  v.push_back(nUser);
  v.push_back(nProvider);
  return Item(0x54, v);
}

inline Bytes ExtendedSub(std::string_view uid, const Bytes& info) {
  Bytes v;
  Put16(v, uint16_t(uid.size()));
  PutText(v, uid);
  Append(v, info);
  return Item(0x56, v);
}

inline constexpr const char* kApplicationContext = "1.2.840.10008.3.1.1.1";
inline constexpr const char* kVerification = "1.2.840.10008.1.1";
inline constexpr const char* kCtImageStorage = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
inline constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
inline constexpr const char* kExplicitBE = "1.2.840.10008.1.2.2";

}  // namespace vknet
