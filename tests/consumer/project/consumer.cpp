/*
 * Looks up a UID and the VR count through the C++ classes; the exit code reports both.
 */
#include <VKDicom/VDicomUID.hpp>
#include <VKDicom/VDicomVR.hpp>

#include <cstdio>

int main() {
  pDICOMUID uid = VDicomUID::Find(u"1.2.840.10008.1.2");
  bool ok = uid != nullptr && uid->nType == DICOM_UID_TYPE_TRANSFER_NATIVE && VDicomVR::GetCount() == 34;
  std::printf("consumer_cxx: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
