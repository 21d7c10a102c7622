// Prints the structure of a loaded data set, one line per element, through the public
// interface only: "path<TAB>length" for values and "path<TAB>container" for sequences
// and items. A path is "gggg,eeee" steps joined by "/", items as "[i]".
// usage: vk_dswalk FILE   (exit status: the load result)
#include <VKDicom/VDicomDS.hpp>

#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  VDicomDS* ds = V_DicomCreateDS(nullptr);
  if (!ds) return 2;
  const std::string path = argv[1];
  std::vector<V_WCHAR> wide(path.begin(), path.end());  // the corpus paths are ASCII
  wide.push_back(0);
  const V_UINT16 r = V_DicomLoadDS(ds, wide.data(), 0);
  for (pDICOMELEMENT p = V_DicomGetFirstElement(ds, nullptr, FALSE, TRUE); p;
       p = V_DicomGetNextElement(ds, p, FALSE, TRUE)) {
    std::string s = Step(p);
    for (pDICOMELEMENT q = p->pParent; q; q = q->pParent) s = Step(q) + "/" + s;
    if (p->nLength == 0xFFFFFFFFu)
      printf("%s\tcontainer\n", s.c_str());
    else
      printf("%s\t%u\n", s.c_str(), p->nLength);
  }
  V_DicomFreeDS(ds);
  return r;
}
