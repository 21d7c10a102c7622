// Prints the typed values of loaded data sets through the public interface only.
// usage: vk_typedwalk FILE...
// Per file a header "@<TAB>file<TAB>load result", then per element with a numeric, date,
// time or string VR one line "path<TAB>VR<TAB>count<TAB>value…" (values tab-separated):
//   DS, FD, FL      the double (FL widened), shortest round-trip text
//   IS, SL, SS      signed integers; US, UL unsigned; AT the tag as one integer
//   DA              y-m-d, or "unset" for a value that is a range
//   TM              h:m:s.fraction, or "unset"
//   strings         the bytes of each GetStringValueA string in hexadecimal
// A value that cannot be read gives "count" = "x". Paths: "gggg,eeee" steps joined by
// "/", items as "[i]".
#include <VKDicom/VDicomDS.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr V_UINT16 VR(const char (&s)[3]) {
  return static_cast<V_UINT16>((static_cast<unsigned char>(s[0]) << 8) | static_cast<unsigned char>(s[1]));
}

std::string Step(pDICOMELEMENT p) {
  char buf[32];
  if (p->nTag == 0xFFFEE000u) {
    unsigned i = 0;
    for (pDICOMELEMENT q = p->pPrev; q; q = q->pPrev) ++i;
    snprintf(buf, sizeof buf, "[%u]", i);
  } else {
    snprintf(buf, sizeof buf, "%04x,%04x", p->nTag >> 16, p->nTag & 0xFFFF);
  }
  return buf;
}

std::string Number(double d) {
  char t[40];
  const auto r = std::to_chars(t, t + sizeof t, d);
  return std::string(t, r.ptr);
}

bool IsString(V_UINT16 nVR) {
  for (V_UINT16 v : {VR("AE"), VR("CS"), VR("LO"), VR("LT"), VR("SH"), VR("ST"), VR("UI"), VR("UT"), VR("PN"),
                     VR("UC"), VR("UR")})
    if (v == nVR) return true;
  return false;
}

bool IsTyped(V_UINT16 nVR) {
  for (V_UINT16 v : {VR("DS"), VR("IS"), VR("US"), VR("SS"), VR("UL"), VR("SL"), VR("FL"), VR("FD"), VR("AT"),
                     VR("DA"), VR("TM")})
    if (v == nVR) return true;
  return IsString(nVR);
}

std::string Values(VDicomDS* ds, pDICOMELEMENT p) {
  const V_UINT32 n = ds->GetCountValue(p);
  if (n == 0 && p->nLength != 0) return "x";
  std::string out = std::to_string(n);
  if (n == 0) return out;
  const V_UINT16 nVR = p->nVR;
  auto add = [&](const std::string& s) {
    out += '\t';
    out += s;
  };
  if (nVR == VR("DS") || nVR == VR("FD")) {
    const double* v = ds->GetDoubleValue(p, 0, n);
    if (!v) return "x";
    for (V_UINT32 i = 0; i < n; ++i) add(Number(v[i]));
  } else if (nVR == VR("FL")) {
    const float* v = ds->GetFloatValue(p, 0, n);
    if (!v) return "x";
    for (V_UINT32 i = 0; i < n; ++i) add(Number(double(v[i])));
  } else if (nVR == VR("IS") || nVR == VR("SL") || nVR == VR("UL") || nVR == VR("AT")) {
    const V_UINT32* v = ds->GetLongValue(p, 0, n);
    if (!v) return "x";
    for (V_UINT32 i = 0; i < n; ++i)
      add(nVR == VR("IS") || nVR == VR("SL") ? std::to_string(V_INT32(v[i])) : std::to_string(v[i]));
  } else if (nVR == VR("US") || nVR == VR("SS")) {
    const V_UINT16* v = ds->GetShortValue(p, 0, n);
    if (!v) return "x";
    for (V_UINT32 i = 0; i < n; ++i) add(nVR == VR("SS") ? std::to_string(V_INT16(v[i])) : std::to_string(v[i]));
  } else if (nVR == VR("DA")) {
    for (V_UINT32 i = 0; i < n; ++i) {
      const VALUEDATE* d = ds->GetDateValue(p, i, 1);
      add(d ? std::to_string(d->nYear) + "-" + std::to_string(d->nMonth) + "-" + std::to_string(d->nDay) : "unset");
    }
  } else if (nVR == VR("TM")) {
    for (V_UINT32 i = 0; i < n; ++i) {
      const VALUETIME* t = ds->GetTimeValue(p, i, 1);
      add(t ? std::to_string(t->nHours) + ":" + std::to_string(t->nMinutes) + ":" + std::to_string(t->nSeconds) +
                  "." + std::to_string(t->nFractions)
            : "unset");
    }
  } else {
    const char* s = ds->GetStringValueA(p, 0, n);
    if (!s) return "x";
    for (V_UINT32 i = 0; i < n; ++i) {
      std::string hex;
      for (const char* c = s; *c; ++c) {
        char b[4];
        snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*c));
        hex += b;
      }
      add(hex.empty() ? "-" : hex);
      s += strlen(s) + 1;
    }
  }
  return out;
}

void WalkLevel(VDicomDS* ds, pDICOMELEMENT pFirst, const std::string& prefix) {
  for (pDICOMELEMENT p = pFirst; p; p = ds->GetNextElement(p, TRUE, TRUE)) {
    const std::string path = prefix + Step(p);
    if (p->nLength == 0xFFFFFFFFu) {
      if (pDICOMELEMENT c = ds->GetChildElement(p, TRUE)) WalkLevel(ds, c, path + "/");
      continue;
    }
    if (!IsTyped(p->nVR)) continue;
    printf("%s\t%c%c\t%s\n", path.c_str(), p->nVR >> 8, p->nVR & 0xFF, Values(ds, p).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    VDicomDS* ds = V_DicomCreateDS(nullptr);
    if (!ds) return 2;
    const std::string path = argv[i];
    std::vector<V_WCHAR> wide(path.begin(), path.end());  // the corpus paths are ASCII
    wide.push_back(0);
    const V_UINT16 nResult = V_DicomLoadDS(ds, wide.data(), 0);
    printf("@\t%s\t%u\n", argv[i], nResult);
    WalkLevel(ds, ds->GetFirstElement(nullptr, TRUE, TRUE), "");
    V_DicomFreeDS(ds);
  }
  return 0;
}
