// Prints the structure and values of loaded data sets through the public interface only.
// usage: vk_dswalk [--offsets | --memory | --load-close] FILE...
// Per file a header "@<TAB>file<TAB>load result<TAB>flags word<TAB>compression index"
// (compression "-" without a transfer syntax UID), then one line per element in tree
// order: "path<TAB>VR<TAB>length<TAB>digest". A path is "gggg,eeee" steps joined by "/",
// items as "[i]"; VR "--" when unknown; length "u" when undefined (containers); digest
// "-" for containers, else the SHA-1 of the little-endian value bytes, or "unreadable".
// --offsets loads with DS_ELEMENT_OFFSETS and adds GetElementOffset and nRecordOffset;
// --memory loads the file's bytes with LoadDSMemory; --load-close loads with DS_LOAD_CLOSE.
// Exit status: 0 once every file was walked (the load results are in the headers), so
// that a sanitizer's report shows as a failure.
#include "Sha1.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

// Two letters; other bytes (misencoded data) in hex, so that the line stays text.
std::string Vr(V_UINT16 nVR) {
  if (nVR == 0) return "--";
  const char a = static_cast<char>(nVR >> 8), b = static_cast<char>(nVR & 0xFF);
  if (a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z') return std::string{a, b};
  char buf[8];
  snprintf(buf, sizeof buf, "0x%04x", nVR);
  return buf;
}

std::string Digest(VDicomDS* ds, pDICOMELEMENT p) {
  static std::vector<unsigned char> buf(1 << 20);
  vktest::Sha1 sha;
  for (V_UINT32 done = 0; done < p->nLength;) {
    const V_UINT32 n = std::min<V_UINT32>(p->nLength - done, static_cast<V_UINT32>(buf.size()));
    if (!ds->GetBinaryValue(p, buf.data(), done, n)) return "unreadable";
    sha.Update(buf.data(), n);
    done += n;
  }
  return sha.HexDigest();
}

enum class Mode { Path, Offsets, Memory, LoadClose };

std::vector<unsigned char> Contents(const char* file) {
  std::vector<unsigned char> out;
  if (FILE* f = fopen(file, "rb")) {
    unsigned char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    fclose(f);
  }
  return out;
}

// The load result, or -1 when no data set could be made.
int Walk(const char* file, Mode mode) {
  VDicomDS* ds = V_DicomCreateDS(nullptr);
  if (!ds) return -1;
  const bool bOffsets = mode == Mode::Offsets;
  const std::string path = file;
  std::vector<V_WCHAR> wide(path.begin(), path.end());  // the corpus paths are ASCII
  wide.push_back(0);
  std::vector<unsigned char> bytes;  // outlives the data set's use of it
  V_UINT16 r;
  if (mode == Mode::Memory) {
    bytes = Contents(file);
    r = ds->LoadDSMemory(bytes.data(), static_cast<V_UINT32>(bytes.size()), 0);
  } else {
    r = ds->LoadDS(wide.data(), bOffsets ? DS_ELEMENT_OFFSETS : mode == Mode::LoadClose ? DS_LOAD_CLOSE : 0);
  }
  V_UINT16 flags = 0, tsFlags = 0, compression = 0;
  ds->GetInfoDS(nullptr, &flags);
  const bool bTS = ds->GetTS(&tsFlags, &compression, nullptr);
  printf("@\t%s\t%u\t0x%04x\t%s\n", file, r, flags, bTS ? std::to_string(compression).c_str() : "-");
  for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, FALSE, TRUE); p; p = ds->GetNextElement(p, FALSE, TRUE)) {
    std::string s = Step(p);
    for (pDICOMELEMENT q = p->pParent; q; q = q->pParent) s = Step(q) + "/" + s;
    const bool bContainer = p->nLength == 0xFFFFFFFFu;
    printf("%s\t%s\t%s\t%s", s.c_str(), Vr(p->nVR).c_str(), bContainer ? "u" : std::to_string(p->nLength).c_str(),
           bContainer ? "-" : Digest(ds, p).c_str());
    if (bOffsets) printf("\t%u\t%u", ds->GetElementOffset(p), p->nRecordOffset);
    printf("\n");
  }
  V_DicomFreeDS(ds);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::Path;
  int first = 1;
  if (argc > 1 && argv[1][0] == '-') {
    if (std::strcmp(argv[1], "--offsets") == 0)
      mode = Mode::Offsets;
    else if (std::strcmp(argv[1], "--memory") == 0)
      mode = Mode::Memory;
    else if (std::strcmp(argv[1], "--load-close") == 0)
      mode = Mode::LoadClose;
    else
      first = argc;
    ++first;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: %s [--offsets | --memory | --load-close] FILE...\n", argv[0]);
    return 2;
  }
  for (int i = first; i < argc; ++i)
    if (Walk(argv[i], mode) < 0) return 2;
  return 0;
}
