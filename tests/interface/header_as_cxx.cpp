// The C header must also compile as C++, alone and with the class headers.
#include <VKDicom/VKDicom.h>
#include <VKDicom/VDicomTree.hpp>

int vk_header_as_cxx_marker = DICOM_ERROR_MEMORY;
