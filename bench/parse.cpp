// Parsing files into element trees, through the public interface only: each file is
// loaded, every element is visited (tag, VR and length, no value), and the tree is freed.
// bench/run times this program beside the peers' dump tools, one process per row.
//
// usage: bench_parse [--load-close] [--tags] PATH...
//   PATH: a file, or a folder whose files (recursively) are all parsed.
//   --load-close  load with DS_LOAD_CLOSE (every value copied into the value file)
//   --tags        also read (0010,0010), (0008,0018) as text and (0028,0010) as a number
// Prints the files, elements and a checksum of what was touched, so that nothing is
// optimised away; exit status 1 when a file failed to load.
#include <VKDicom/VKDicom.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// UTF-8 to the interface's UTF-16 (paths only; an invalid byte is taken as Latin-1).
std::u16string Wide(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) n = 4, cp = c & 0x07;
    else if (c >= 0xE0) n = 3, cp = c & 0x0F;
    else if (c >= 0xC0) n = 2, cp = c & 0x1F;
    if (n > 1 && i + n <= s.size()) {
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    } else {
      n = 1;
      cp = c;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += n;
  }
  return out;
}

void Collect(const std::string& path, std::vector<std::string>& files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "bench_parse: %s: not found\n", path.c_str());
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(path);
    return;
  }
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) Collect(path + "/" + n, files);
}

}  // namespace

int main(int argc, char** argv) {
  V_UINT16 nFlags = 0;
  bool bTags = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--load-close") == 0) {
      nFlags |= DS_LOAD_CLOSE;
    } else if (strcmp(argv[i], "--tags") == 0) {
      bTags = true;
    } else if (argv[i][0] == '-') {
      fprintf(stderr, "usage: %s [--load-close] [--tags] PATH...\n", argv[0]);
      return 2;
    } else {
      Collect(argv[i], files);
    }
  }
  if (files.empty()) {
    fprintf(stderr, "usage: %s [--load-close] [--tags] PATH...\n", argv[0]);
    return 2;
  }

  VDicomDS* ds = V_DicomCreateDS(nullptr);
  if (!ds) {
    fprintf(stderr, "bench_parse: no data set\n");
    return 1;
  }
  uint64_t nElements = 0, nSum = 0;
  int nFailed = 0;
  for (const std::string& path : files) {
    const std::u16string w = Wide(path);
    if (V_DicomLoadDS(ds, w.c_str(), nFlags) != DICOM_SUCCESS) {
      fprintf(stderr, "bench_parse: %s: not loaded\n", path.c_str());
      ++nFailed;
      continue;
    }
    for (pDICOMELEMENT p = V_DicomGetFirstElement(ds, nullptr, FALSE, TRUE); p;
         p = V_DicomGetNextElement(ds, p, FALSE, TRUE)) {
      ++nElements;
      nSum += p->nTag ^ p->nVR ^ p->nLength;
    }
    if (bTags) {
      for (V_UINT32 tag : {0x00100010u, 0x00080018u}) {
        if (pDICOMELEMENT p = V_DicomFindFirstElement(ds, nullptr, tag, TRUE))
          if (const char* s = V_DicomGetStringValueA(ds, p, 0, 1)) nSum += strlen(s);
      }
      if (pDICOMELEMENT p = V_DicomFindFirstElement(ds, nullptr, 0x00280010u, TRUE))
        if (const V_UINT16* v = V_DicomGetShortValue(ds, p, 0, 1)) nSum += *v;
    }
    V_DicomResetDS(ds);
  }
  V_DicomFreeDS(ds);
  printf("%zu files, %llu elements, checksum %llu\n", files.size(), static_cast<unsigned long long>(nElements),
         static_cast<unsigned long long>(nSum));
  return nFailed ? 1 : 0;
}
