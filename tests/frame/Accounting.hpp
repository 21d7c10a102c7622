// Reading the kernel's accounting back in tests.
#pragma once

#include <VKDicom/VKKernel.h>

#include <string>
#include <vector>

namespace vktest {

struct Record {
  int nKind;
  const void* p;
  size_t nSize;
  int nLine;
  std::u16string file;
  int nFamily;
};

inline std::vector<Record> LiveRecords() {
  std::vector<Record> out;
  V_KrnAccountingForEach(
      [](const KRNACCOUNTRECORD* r, void* user) -> BOOL {
        static_cast<std::vector<Record>*>(user)->push_back(
            {r->nKind, r->pPointer, r->nSize, r->nLine, r->pszFile ? r->pszFile : u"", r->nFamily});
        return TRUE;
      },
      &out);
  return out;
}

// The live records of one pointer.
inline std::vector<Record> RecordsOf(const void* p) {
  std::vector<Record> out;
  for (const Record& r : LiveRecords())
    if (r.p == p) out.push_back(r);
  return out;
}

inline KRNACCOUNTSTATS Stats() {
  KRNACCOUNTSTATS s{};
  s.uStructSize = sizeof s;
  V_KrnAccountingLive(&s);
  return s;
}

// Detailed records on for the life of the object.
class RecordsOn {
public:
  RecordsOn() : m_bWas(V_KrnAccountingEnable(TRUE)) {}
  ~RecordsOn() { V_KrnAccountingEnable(m_bWas); }
  RecordsOn(const RecordsOn&) = delete;
  RecordsOn& operator=(const RecordsOn&) = delete;

private:
  BOOL m_bWas;
};

}  // namespace vktest
