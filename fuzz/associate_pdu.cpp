// A-ASSOCIATE-RQ/-AC decoding and encoding.
//
// Input: one mode byte; with bit 0 set, a 16-bit length and that many bytes that are
// decoded into a reference record first (the request an accept is read against); the
// rest is the PDU. Checks: the sizing call and the bytes written agree, and on the
// request path encode(decode(encode(decode(x)))) == encode(decode(x)).
#include <VKDicom/VDicomAssociate.hpp>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

bool Encode(const VDicomAssociate& a, std::vector<uint8_t>& out) {
  V_UINT32 n = 0;
  if (a.GetBinary(nullptr, &n) != DICOM_SUCCESS) return false;
  out.assign(n, 0);
  V_UINT32 nWritten = n;
  if (a.GetBinary(out.data(), &nWritten) != DICOM_SUCCESS || nWritten != n) abort();
  const uint32_t nField = uint32_t(out[2]) << 24 | uint32_t(out[3]) << 16 | uint32_t(out[4]) << 8 | out[5];
  if (nField != n - 6) abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t nMode = data[0];
  ++data;
  --size;
  VDicomAssociate reference(TRUE);
  const VDicomAssociate* pReference = nullptr;
  if (nMode & 1) {
    if (size < 2) return 0;
    size_t n = size_t(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    if (n > size) n = size;
    const V_UINT32 nRef = V_UINT32(n);
    reference.SetBinary(data, &nRef, nullptr);
    pReference = &reference;
    data += n;
    size -= n;
  }
  VDicomAssociate a(FALSE);
  const V_UINT32 n = V_UINT32(size);
  if (a.SetBinary(data, &n, pReference) != DICOM_SUCCESS) return 0;
  std::vector<uint8_t> first;
  if (!Encode(a, first)) return 0;
  if (a.IsRequest() && !pReference) {
    VDicomAssociate b(FALSE);
    const V_UINT32 nFirst = V_UINT32(first.size());
    if (b.SetBinary(first.data(), &nFirst, nullptr) != DICOM_SUCCESS) abort();
    std::vector<uint8_t> second;
    if (!Encode(b, second) || second != first) abort();
  }
  // Deep copies outlive their source.
  VDicomAssociate copy(a);
  a.Reset(TRUE);
  std::vector<uint8_t> again;
  if (!Encode(copy, again) || again != first) abort();
  return 0;
}
