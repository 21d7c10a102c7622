// A resumable scanner for the SIZ marker segment of a JPEG 2000 codestream: it learns
// the true sample depth before anything is decoded. Bytes may come in any number of
// pieces; the state survives between feeds.
#ifndef VK_J2K_PARSER_H
#define VK_J2K_PARSER_H

#include "VKDicom/VKDicomTypes.h"

namespace vkd {

struct J2kSizComponent {
  V_UINT8 bSigned;
  V_UINT8 nDepth;  // bits, 1 … 128
  V_UINT8 nXRsiz;
  V_UINT8 nYRsiz;
};

struct J2kSiz {
  V_UINT16 nProfile;  // 0, 1, 2 (Rsiz 0), 3 (bit 15), 4, 5
  V_UINT32 nXsiz, nYsiz, nXOsiz, nYOsiz, nXTsiz, nYTsiz, nXTOsiz, nYTOsiz;
  V_UINT16 nCsiz;
  J2kSizComponent components[4];  // the first min(Csiz, 4)
  V_UINT32 nTotalDepth;           // sum of those components' depths; 0 when invalid
};

class J2kHeaderScanner {
public:
  static constexpr V_UINT32 kSegmentBufferSize = 255;

  J2kHeaderScanner();  // allocates the segment buffer (accounted); Valid() tells
  ~J2kHeaderScanner();
  J2kHeaderScanner(const J2kHeaderScanner&) = delete;
  J2kHeaderScanner& operator=(const J2kHeaderScanner&) = delete;

  bool Valid() const { return m_pSegment != nullptr; }
  // 1: a valid SIZ is complete; -1: complete but invalid; 0: the bytes ran out first.
  int Feed(const V_UINT8* pBegin, const V_UINT8* pEnd);
  const J2kSiz& Siz() const { return m_siz; }

private:
  int Finish();

  V_UINT16 m_nWindow = 0;
  int m_nState = 1;          // 1 SOC, 2 SIZ, 3-4 Lsiz, 5 segment, 6 done
  V_UINT32 m_nLength = 0;    // Lsiz - 2
  V_UINT32 m_nCollected = 0;
  bool m_bInvalid = false;
  int m_nResult = 0;
  V_UINT8* m_pSegment = nullptr;
  J2kSiz m_siz{};
};

}  // namespace vkd

#endif
