// Writing and transcoding: makes the inputs of bench/run's write entry with our writer and
// converts files as the peers' command-line tools do, so that bench/run times both the
// same way (whole processes, same files).
//
// usage: bench_write make-large OUT MIB          native multi-frame, explicit VR LE
//        bench_write make-small DIR COUNT        COUNT files of about 150 elements and
//                                                512 KiB of pixels, half implicit, half explicit
//        bench_write make-meta OUT ELEMENTS      ELEMENTS elements in nested items (10 each)
//        bench_write convert FLAGS IN OUT        one load and save (FLAGS hexadecimal)
//        bench_write convert-many FLAGS DIR IN…  each IN saved into DIR, in one process
#include <VKDicom/VDicomDS.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

constexpr V_UINT16 VR(const char (&s)[3]) { return V_UINT16(V_UINT8(s[0]) << 8 | V_UINT8(s[1])); }

pDICOMELEMENT Put(VDicomDS& ds, pDICOMELEMENT parent, V_UINT32 tag, V_UINT16 vr, const void* p, V_UINT32 n) {
  pDICOMELEMENT e = ds.InsertElement(parent, TRUE, tag, vr, FALSE, 0xFFFFFFFF);
  if (e && n) ds.SetBinaryValue(e, p, n);
  return e;
}
pDICOMELEMENT Text(VDicomDS& ds, pDICOMELEMENT parent, V_UINT32 tag, V_UINT16 vr, const std::string& s) {
  return Put(ds, parent, tag, vr, s.data(), V_UINT32(s.size()));
}
void US(VDicomDS& ds, V_UINT32 tag, V_UINT16 v) { Put(ds, nullptr, tag, VR("US"), &v, 2); }

void Meta(VDicomDS& ds, const char* ts, int n) {
  const std::string inst = "1.2.826.0.1.3680043.10.1071.77." + std::to_string(n);
  Put(ds, nullptr, 0x00020001u, VR("OB"), "\0\1", 2);
  Text(ds, nullptr, 0x00020002u, VR("UI"), "1.2.840.10008.5.1.4.1.1.7");
  Text(ds, nullptr, 0x00020003u, VR("UI"), inst);
  Text(ds, nullptr, 0x00020010u, VR("UI"), ts);
  Text(ds, nullptr, 0x00020012u, VR("UI"), "1.2.826.0.1.3680043.10.1071");
  Text(ds, nullptr, 0x00080016u, VR("UI"), "1.2.840.10008.5.1.4.1.1.7");
  Text(ds, nullptr, 0x00080018u, VR("UI"), inst);
}

void Image(VDicomDS& ds, V_UINT16 rows, V_UINT16 cols, V_UINT32 frames) {
  US(ds, 0x00280002u, 1);
  Text(ds, nullptr, 0x00280004u, VR("CS"), "MONOCHROME2");
  Text(ds, nullptr, 0x00280008u, VR("IS"), std::to_string(frames));
  US(ds, 0x00280010u, rows);
  US(ds, 0x00280011u, cols);
  US(ds, 0x00280100u, 16);
  US(ds, 0x00280101u, 16);
  US(ds, 0x00280102u, 15);
  US(ds, 0x00280103u, 0);
  // Pixel data appended frame by frame: the value file holds it, never memory.
  pDICOMELEMENT px = ds.InsertElement(nullptr, TRUE, 0x7FE00010u, VR("OW"), FALSE, 0xFFFFFFFF);
  std::vector<uint16_t> frame(size_t(rows) * cols);
  for (V_UINT32 f = 0; f < frames; ++f) {
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint16_t((i * 7 + f * 13) & 0x0FFF);
    ds.InsertBinaryValue(px, frame.data(), 0xFFFFFFFF, V_UINT32(frame.size() * 2));
  }
}

int Save(VDicomDS& ds, const std::string& out, V_UINT16 flags) {
  const V_UINT16 r = ds.SaveDS(Wide(out).c_str(), flags);
  if (r != DICOM_SUCCESS) fprintf(stderr, "%s: save failed with %u\n", out.c_str(), r);
  return r == DICOM_SUCCESS ? 0 : 1;
}

int MakeLarge(const std::string& out, unsigned mib) {
  VDicomDS ds;
  Meta(ds, "1.2.840.10008.1.2.1", 0);
  Text(ds, nullptr, 0x00100010u, VR("PN"), "Bench^Large");
  const V_UINT32 frames = mib * 2;  // 512 x 1024 x 2 bytes = 1 MiB: two frames per MiB
  Image(ds, 512, 512, frames * 2);
  return Save(ds, out, DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
}

int MakeSmall(const std::string& dir, int count) {
  for (int n = 0; n < count; ++n) {
    VDicomDS ds;
    const bool bImplicit = n % 2 == 0;
    Meta(ds, bImplicit ? "1.2.840.10008.1.2" : "1.2.840.10008.1.2.1", n);
    // About 150 elements: text of the usual modules plus private numbers.
    Text(ds, nullptr, 0x00100010u, VR("PN"), "Bench^Small^" + std::to_string(n));
    Text(ds, nullptr, 0x00100020u, VR("LO"), "ID" + std::to_string(n));
    Text(ds, nullptr, 0x00080020u, VR("DA"), "20261222");
    Text(ds, nullptr, 0x00080030u, VR("TM"), "120000");
    Text(ds, nullptr, 0x00080060u, VR("CS"), "OT");
    for (V_UINT32 k = 0; k < 130; ++k) {
      const std::string v = "value " + std::to_string(k) + " of file " + std::to_string(n);
      Text(ds, nullptr, 0x00111000u + k, VR("LO"), v);
    }
    Image(ds, 512, 512, 1);
    const std::string out = dir + "/small" + std::to_string(n) + ".dcm";
    if (Save(ds, out, V_UINT16(DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | (bImplicit ? DS_IMPLICIT_VR : DS_EXPLICIT_VR))))
      return 1;
  }
  return 0;
}

int MakeMeta(const std::string& out, unsigned elements) {
  VDicomDS ds;
  Meta(ds, "1.2.840.10008.1.2.1", 0);
  // Elements in items of ten, the items in sequences nested three deep.
  const unsigned items = elements / 10;
  pDICOMELEMENT outer = ds.InsertElement(nullptr, TRUE, 0x00081115u, VR("SQ"), TRUE, 0xFFFFFFFF);
  pDICOMELEMENT outerItem = nullptr, mid = nullptr, midItem = nullptr, inner = nullptr;
  for (unsigned i = 0; i < items; ++i) {
    if (i % 100 == 0) {
      outerItem = ds.InsertElement(outer, TRUE, 0xFFFEE000u, 0, TRUE, 0xFFFFFFFF);
      mid = ds.InsertElement(outerItem, TRUE, 0x00081199u, VR("SQ"), TRUE, 0xFFFFFFFF);
    }
    if (i % 10 == 0) {
      midItem = ds.InsertElement(mid, TRUE, 0xFFFEE000u, 0, TRUE, 0xFFFFFFFF);
      inner = ds.InsertElement(midItem, TRUE, 0x0040A730u, VR("SQ"), TRUE, 0xFFFFFFFF);
    }
    pDICOMELEMENT item = ds.InsertElement(inner, TRUE, 0xFFFEE000u, 0, TRUE, 0xFFFFFFFF);
    const std::string v = std::to_string(i);
    Text(ds, item, 0x00081150u, VR("UI"), "1.2.840.10008.5.1.4.1.1.88.11");
    Text(ds, item, 0x00081155u, VR("UI"), "1.2.826.0.1.3680043.10.1071.5." + v);
    Text(ds, item, 0x0040A010u, VR("CS"), "CONTAINS");
    Text(ds, item, 0x0040A040u, VR("CS"), "TEXT");
    Text(ds, item, 0x0040A121u, VR("DA"), "20261222");
    Text(ds, item, 0x0040A122u, VR("TM"), "120000");
    Text(ds, item, 0x0040A123u, VR("PN"), "Observer^" + v);
    Text(ds, item, 0x0040A124u, VR("UI"), "1.2.826.0.1.3680043.10.1071.6." + v);
    Text(ds, item, 0x0040A160u, VR("UT"), "finding number " + v);
    Text(ds, item, 0x0040A30Au, VR("DS"), std::to_string(i % 1000));
  }
  return Save(ds, out, DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
}

int Convert(V_UINT16 flags, const std::string& in, const std::string& out) {
  VDicomDS ds;
  const V_UINT16 r = ds.LoadDS(Wide(in).c_str(), 0);
  if (r != DICOM_SUCCESS) {
    fprintf(stderr, "%s: load failed with %u\n", in.c_str(), r);
    return 1;
  }
  return Save(ds, out, flags);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make-large" && argc == 4) return MakeLarge(argv[2], unsigned(atoi(argv[3])));
  if (cmd == "make-small" && argc == 4) return MakeSmall(argv[2], atoi(argv[3]));
  if (cmd == "make-meta" && argc == 4) return MakeMeta(argv[2], unsigned(atoi(argv[3])));
  if (cmd == "convert" && argc == 5) return Convert(V_UINT16(strtoul(argv[2], nullptr, 16)), argv[3], argv[4]);
  if (cmd == "convert-many" && argc >= 4) {
    const V_UINT16 flags = V_UINT16(strtoul(argv[2], nullptr, 16));
    for (int i = 4; i < argc; ++i) {
      std::string in = argv[i];
      const std::string out = std::string(argv[3]) + "/" + in.substr(in.rfind('/') + 1);
      if (Convert(flags, in, out)) return 1;
    }
    return 0;
  }
  fprintf(stderr,
          "usage: %s make-large OUT MIB | make-small DIR COUNT | make-meta OUT ELEMENTS |\n"
          "       convert FLAGS IN OUT | convert-many FLAGS DIR IN...\n",
          argv[0]);
  return 2;
}
