// Value text: an element of a chosen VR with arbitrary bytes shown as text, and
// arbitrary text parsed into it.
//
// Input: byte 0 the VR (mod the table), byte 1 the count to parse (low 3 bits) and the
// data set's character sets (high bits), byte 2 the length of the value bytes that
// follow; the rest is UTF-16LE text. Checks: the display text fills exactly the size it
// asks for, wide buffers of several sizes stay terminated and in bounds, a pointer into
// an FD cache stays valid across the display, and for the VRs whose display is lossless,
// text shown, parsed and shown again does not change.
#include <VKDicom/VDicomDS.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

constexpr V_UINT16 VR(const char (&s)[3]) { return V_UINT16((V_UINT16(s[0]) << 8) | V_UINT16(s[1])); }

const V_UINT16 kVRs[] = {VR("AE"), VR("AS"), VR("AT"), VR("CS"), VR("DA"), VR("DS"), VR("DT"), VR("FD"),
                         VR("FL"), VR("IS"), VR("LO"), VR("LT"), VR("OB"), VR("OD"), VR("OF"), VR("OL"),
                         VR("OV"), VR("OW"), VR("PN"), VR("SH"), VR("SL"), VR("SS"), VR("ST"), VR("SV"),
                         VR("TM"), VR("UC"), VR("UI"), VR("UL"), VR("UN"), VR("UR"), VR("US"), VR("UT"),
                         VR("UV")};

const char* const kCharsets[] = {"",           "ISO_IR 100",       "ISO_IR 192",
                                 "\\ISO 2022 IR 87", "\\ISO 2022 IR 149", "GB18030",
                                 "ISO 2022 IR 13\\ISO 2022 IR 87", "ISO_IR 144"};

bool Lossless(V_UINT16 nVR) {
  for (V_UINT16 v : {VR("US"), VR("SS"), VR("SL"), VR("UL"), VR("AT"), VR("OB"), VR("UN"), VR("SV"), VR("UV"),
                     VR("LO"), VR("PN"), VR("SH")})
    if (v == nVR) return true;
  return false;
}

std::u16string Shown(VDicomDS* ds, pDICOMELEMENT p) {
  const V_UINT32 n = ds->GetConvertValue(p, nullptr, 0);
  if (!n) return {};
  std::vector<V_WCHAR> buf(size_t(n) + 1, 0xABCD);
  const V_UINT32 r = ds->GetConvertValue(p, buf.data(), n);
  Check(r >= 1 && r <= n && buf[r - 1] == 0 && buf[n] == 0xABCD);
  return std::u16string(buf.data(), r - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const V_UINT16 nVR = kVRs[data[0] % (sizeof kVRs / sizeof kVRs[0])];
  const V_UINT32 nCount = data[1] & 7u;
  const char* pszCharset = kCharsets[(data[1] >> 3) % (sizeof kCharsets / sizeof kCharsets[0])];
  size_t nValue = data[2];
  if (nValue > size - 3) nValue = size - 3;
  const uint8_t* value = data + 3;
  std::u16string text;
  for (size_t i = 3 + nValue; i + 1 < size; i += 2) {
    const char16_t c = char16_t(data[i] | (data[i + 1] << 8));
    if (!c) break;
    text += c;
  }
  const std::string text8(reinterpret_cast<const char*>(value), nValue);

  VDicomDS* ds = V_DicomCreateDS(nullptr);
  if (!ds) return 0;
  if (*pszCharset) {
    pDICOMELEMENT cs = ds->InsertElement(nullptr, FALSE, 0x00080005u, VR("CS"), FALSE, 0xFFFFFFFFu);
    if (cs) ds->SetBinaryValue(cs, pszCharset, V_UINT32(std::strlen(pszCharset)));
    ds->UpdateSpecificCharacterSet();
  }
  pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00091010u, nVR, FALSE, 0xFFFFFFFFu);
  if (!p) {
    V_DicomFreeDS(ds);
    return 0;
  }
  ds->SetBinaryValue(p, value, V_UINT32(nValue));

  // A pointer into the FD cache survives the display.
  const double* pHeld = nVR == VR("FD") ? ds->GetDoubleValue(p, 0, 1) : nullptr;
  const double held = pHeld ? *pHeld : 0;
  const V_UINT32 n = ds->GetConvertValueA(p, nullptr);
  if (n) {
    std::vector<char> buf(size_t(n) + 1, '\x7f');
    Check(ds->GetConvertValueA(p, buf.data()) == n);
    Check(buf[n - 1] == '\0' && buf[n] == '\x7f');
  }
  if (pHeld) Check(std::memcmp(pHeld, &held, sizeof held) == 0);

  const V_UINT32 w = ds->GetConvertValue(p, nullptr, 0);
  for (V_UINT32 nSize : {1u, 2u, 5u, w ? w - 1 : 0u, w, w + 3}) {
    if (!nSize) continue;
    std::vector<V_WCHAR> buf(size_t(nSize) + 1, 0xABCD);
    const V_UINT32 r = ds->GetConvertValue(p, buf.data(), nSize);
    Check(buf[nSize] == 0xABCD);
    if (r) Check(r <= nSize && buf[r - 1] == 0);
  }

  ds->SetConvertValueA(p, text8.c_str(), nCount);
  // Under ISO 2022 IR 87 a kanji may hold the byte of a backslash, which the typed
  // string values split at: no fixed point is promised there.
  const bool bJis = std::strstr(pszCharset, "IR 87") != nullptr;
  if (ds->SetConvertValue(p, text.c_str(), nCount) && Lossless(nVR) && !bJis) {
    // One pass normalises (a cut decoding, saturated numbers); after it the text is fixed.
    auto pieces = [](const std::u16string& s) {
      V_UINT32 k = 1;
      for (char16_t c : s) k += c == u'\\';
      return k;
    };
    const std::u16string once = Shown(ds, p);
    if (!once.empty() && ds->SetConvertValue(p, once.c_str(), pieces(once))) {
      const std::u16string twice = Shown(ds, p);
      if (!twice.empty() && ds->SetConvertValue(p, twice.c_str(), pieces(twice))) Check(Shown(ds, p) == twice);
    }
  }
  V_DicomFreeDS(ds);
  return 0;
}
