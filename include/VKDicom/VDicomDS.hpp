// A DICOM data set. For now the object holds only its life: it takes a use of the
// image-processing and JPEG codec libraries while it exists.
#ifndef VDICOMDS_HPP
#define VDICOMDS_HPP

#include "VKDicom.h"

class VKDICOM_CLASS VDicomDS {
public:
  // pszTempFolder: where the data set's value file goes (null: TMPDIR, else the
  // system default). A copy is kept. Throws std::bad_alloc when memory runs out;
  // V_DicomCreateDS turns that into null.
  explicit VDicomDS(const V_WCHAR* pszTempFolder = nullptr);
  virtual ~VDicomDS();

  VDicomDS(const VDicomDS&) = delete;
  VDicomDS& operator=(const VDicomDS&) = delete;

protected:
  // The folder given at construction; null when none was given.
  const V_WCHAR* TempFolder() const { return m_pszTempFolder; }

private:
  V_WCHAR* m_pszTempFolder;
};

#endif
