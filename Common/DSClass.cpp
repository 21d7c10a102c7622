// Stand-ins for services of later issues, each to be replaced as a whole:
// - the class of a data set, over a built-in list of the IOD classes (issue #6 replaces
//   it with the IOD table and deletes the list);
// - the directory-key refresh after CopyDS (issue #6: RefreshKeys);
// - the character-set refresh after CopyDS (issue #7: RefreshCharacterSet).
#define VK_SOURCE VK_SOURCE_NAME(DS)
#include "DSPrivate.hpp"
#include "Utils.hpp"

#include <cstring>
#include <string_view>

namespace {

struct ClassUID {
  V_UINT32 nClass;
  const char* pszUIDs;  // backslash-separated; empty for the query/retrieve levels
};

// STAND-IN (issue #6): the IOD classes with their SOP Class UIDs, in table order.
constexpr ClassUID kClasses[] = {
    {0, "1.2.840.10008.5.1.4.1.1.1"},  // Computed Radiography Image Storage
    {1, "1.2.840.10008.5.1.4.1.1.2"},  // Computed Tomography Image Storage
    {2, "1.2.840.10008.5.1.4.1.1.4"},  // Magnetic Resonance Image Storage
    {92, "1.2.840.10008.5.1.4.1.1.4.1"},  // Enhanced MR Image Storage
    {93, "1.2.840.10008.5.1.4.1.1.4.2"},  // MR Spectroscopy Storage
    {3, "1.2.840.10008.5.1.4.1.1.20"},  // Nuclear Medicine Image Storage
    {94, "1.2.840.10008.5.1.4.1.1.66"},  // Raw Data Storage
    {5, "1.2.840.10008.5.1.4.1.1.6.1"},  // Ultrasound Image Storage
    {7, "1.2.840.10008.5.1.4.1.1.3.1"},  // Ultrasound Multi-frame Image Storage
    {9, "1.2.840.10008.5.1.4.1.1.7"},  // Secondary Capture Image Storage
    {95, "1.2.840.10008.5.1.4.1.1.7.1"},  // Secondary Capture Multi-frame Single Bit Image Storage
    {96, "1.2.840.10008.5.1.4.1.1.7.2"},  // Secondary Capture Multi-frame Grayscale Byte Image Storage
    {97, "1.2.840.10008.5.1.4.1.1.7.3"},  // Secondary Capture Multi-frame Grayscale Word Image Storage
    {98, "1.2.840.10008.5.1.4.1.1.7.4"},  // Secondary Capture Multi-Frame True Color Image Storage
    {10, "1.2.840.10008.5.1.4.1.1.8"},  // Standalone Overlay Storage
    {11, "1.2.840.10008.5.1.4.1.1.9"},  // Standalone Curve Storage
    {12, "1.2.840.10008.1.9"},  // Basic Study Descriptor
    {13, "1.2.840.10008.5.1.4.1.1.10"},  // Standalone Modality LUT Storage
    {14, "1.2.840.10008.5.1.4.1.1.11"},  // Standalone VOI LUT Storage
    {15, "1.2.840.10008.5.1.4.1.1.12.1"},  // X-Ray Angiographic Image Storage
    {17, "1.2.840.10008.5.1.4.1.1.12.2"},  // X-Ray Radiofluoroscopic Image Storage
    {18, "1.2.840.10008.5.1.4.1.1.481.1"},  // Radiotherapy Image Storage
    {19, "1.2.840.10008.5.1.4.1.1.481.2"},  // Radiotherapy Dose Storage
    {20, "1.2.840.10008.5.1.4.1.1.481.3"},  // Radiotherapy Structure Set Storage
    {21, "1.2.840.10008.5.1.4.1.1.481.5"},  // Radiotherapy Plan Storage
    {22, "1.2.840.10008.5.1.4.1.1.128"},  // Positron Emission Tomography Image Storage
    {23, "1.2.840.10008.5.1.4.1.1.129"},  // Standalone Positron Emission Tomography Curve Storage
    {24, "1.2.840.10008.5.1.1.27"},  // Stored Print Storage
    {25, "1.2.840.10008.5.1.1.29"},  // Hardcopy Grayscale Image Storage
    {26, "1.2.840.10008.5.1.1.30"},  // Hardcopy Color Image Storage
    {27, "1.2.840.10008.5.1.4.1.1.1.1"},  // Digital X-Ray Image Storage - For Presentation
    {28, "1.2.840.10008.5.1.4.1.1.1.1.1"},  // Digital X-Ray Image Storage - For Processing
    {29, "1.2.840.10008.5.1.4.1.1.1.2"},  // Digital Mammography X-Ray Image Storage - For Presentation
    {30, "1.2.840.10008.5.1.4.1.1.1.2.1"},  // Digital Mammography X-Ray Image Storage - For Processing
    {31, "1.2.840.10008.5.1.4.1.1.1.3"},  // Digital Intra-oral X-Ray Image Storage - For Presentation
    {32, "1.2.840.10008.5.1.4.1.1.1.3.1"},  // Digital Intra-oral X-Ray Image Storage - For Processing
    {33, "1.2.840.10008.5.1.4.1.1.481.4"},  // Radiotherapy Beams Treatment Record Storage
    {34, "1.2.840.10008.5.1.4.1.1.481.6"},  // Radiotherapy Brachy Treatment Record Storage
    {35, "1.2.840.10008.5.1.4.1.1.481.7"},  // Radiotherapy Treatment Summary Record Storage
    {36, "1.2.840.10008.5.1.4.1.1.77.1.1"},  // Visible Light Endoscopic Image Storage
    {37, "1.2.840.10008.5.1.4.1.1.77.1.2"},  // Visible Light Microscopic Image Storage
    {38, "1.2.840.10008.5.1.4.1.1.77.1.3"},  // Visible Light Slide-Coordinates Microscopic Image Storage
    {39, "1.2.840.10008.5.1.4.1.1.77.1.4"},  // Visible Light Photographic Image Storage
    {40, "1.2.840.10008.3.1.2.1.1"},  // Patient
    {41, "1.2.840.10008.3.1.2.2.1"},  // Visit
    {42, "1.2.840.10008.3.1.2.3.1"},  // Study
    {43, "1.2.840.10008.3.1.2.3.2"},  // Study Component
    {44, "1.2.840.10008.3.1.2.5.1"},  // Results
    {45, "1.2.840.10008.3.1.2.6.1"},  // Interpretation
    {46, "1.2.840.10008.5.1.1.1"},  // Basic Film Session
    {47, "1.2.840.10008.5.1.1.2"},  // Basic Film Box
    {48, "1.2.840.10008.5.1.1.4"},  // Basic Grayscale Image Box
    {49, "1.2.840.10008.5.1.1.4.1"},  // Basic Color Image Box
    {50, "1.2.840.10008.5.1.1.15"},  // Basic Annotation Box
    {51, "1.2.840.10008.5.1.1.14"},  // Print Job
    {52, "1.2.840.10008.5.1.1.16"},  // Printer
    {55, "1.2.840.10008.1.20.1"},  // Storage Commitment Push Model
    {56, "1.2.840.10008.1.20.2"},  // Storage Commitment Pull Model
    {57, "1.2.840.10008.5.1.1.26"},  // Print Queue
    {58, "1.2.840.10008.3.1.2.3.3"},  // Modality Performed Procedure Step
    {59, "1.2.840.10008.5.1.1.23"},  // Presentation LUT
    {60, "1.2.840.10008.5.1.1.31"},  // Pull Print Request
    {69, "1.2.840.10008.5.1.1.16.376"},  // Printer Configuration
    {70, "1.2.840.10008.5.1.1.24.1"},  // Basic Print Image Overlay Box
    {99, "1.2.840.10008.5.1.4.32.2"},  // General Purpose Scheduled Procedure Step
    {100, "1.2.840.10008.5.1.4.32.3"},  // General Purpose Performed Procedure Step
    {61, "1.2.840.10008.3.1.2.1.4"},  // Patient Meta
    {62, "1.2.840.10008.3.1.2.5.5"},  // Study Meta
    {63, "1.2.840.10008.3.1.2.5.4"},  // Results Meta
    {64, "1.2.840.10008.5.1.1.9"},  // Basic Grayscale Print Meta
    {65, "1.2.840.10008.5.1.1.18"},  // Basic Color Print Meta
    {68, "1.2.840.10008.5.1.1.32"},  // Pull Stored Print Meta
    {101, "1.2.840.10008.5.1.4.32"},  // General Purpose Worklist Management Meta
    {71, "1.2.840.10008.1.3.10"},  // Basic Directory
    {72, ""},  // Patient level for the patient root query/retrieve model
    {73, ""},  // Study level for the patient root query/retrieve model
    {74, ""},  // Series level for the patient root query/retrieve model
    {75, ""},  // Image level for the patient root query/retrieve model
    {76, ""},  // Study level for the study root query/retrieve model
    {77, ""},  // Series level for the study root query/retrieve model
    {78, ""},  // Image level for the study root query/retrieve model
    {79, ""},  // Patient level  for the patient/study only query/retrieve model
    {80, ""},  // Study level for the patient/study only query/retrieve model
    {81, "1.2.840.10008.5.1.4.1.1.88.11"},  // Basic Text Structured Reporting
    {82, "1.2.840.10008.5.1.4.1.1.88.22"},  // Enhanced Structured Reporting
    {83, "1.2.840.10008.5.1.4.1.1.88.33"},  // Comprehensive Structured Reporting
    {102, "1.2.840.10008.5.1.4.1.1.88.59"},  // Key Object Selection Document
    {103, "1.2.840.10008.5.1.4.1.1.88.50"},  // Mammography CAD SR
    {104, "1.2.840.10008.5.1.4.1.1.88.65"},  // Chest CAD SR
    {84, "1.2.840.10008.5.1.4.31"},  // Modality Worklist
    {105, "1.2.840.10008.5.1.4.32.1"},  // General Purpose Worklist
    {4, "1.2.840.10008.5.1.4.1.1.5"},  // Nuclear Medicine Image Storage (Retired)
    {6, "1.2.840.10008.5.1.4.1.1.6"},  // Ultrasound Image Storage (Retired)
    {8, "1.2.840.10008.5.1.4.1.1.3"},  // Ultrasound Multi-frame Image Storage (Retired)
    {16, "1.2.840.10008.5.1.4.1.1.12.3"},  // X-Ray Angiographic Bi-Plane Image Storage (Retired)
    {53, "1.2.840.10008.5.1.1.22"},  // VOI LUT Box (Retired)
    {54, "1.2.840.10008.5.1.1.24"},  // Image Overlay Box (Retired)
    {66, "1.2.840.10008.5.1.1.9.1"},  // Referenced Grayscale Print Meta (Retired)
    {67, "1.2.840.10008.5.1.1.18.1"},  // Referenced Color Print Meta (Retired)
    {85, "1.2.840.10008.5.1.4.1.1.11.1"},  // Grayscale Softcopy Presentation State
    {86, "1.2.840.10008.5.1.4.1.1.9.4.1"},  // Basic Voice Audio
    {87, "1.2.840.10008.5.1.4.1.1.9.1.1"},  // 12-Lead ECG
    {88, "1.2.840.10008.5.1.4.1.1.9.1.2"},  // General ECG
    {89, "1.2.840.10008.5.1.4.1.1.9.1.3"},  // Ambulatory ECG
    {90, "1.2.840.10008.5.1.4.1.1.9.2.1"},  // Hemodynamic
    {91, "1.2.840.10008.5.1.4.1.1.9.3.1"},  // Basic Cardiac EP
    {106, "1.2.840.10008.5.1.4.1.1.77.1.5.1"},  // Ophthalmic 8 bit Photography Image Storage
    {107, "1.2.840.10008.5.1.4.1.1.77.1.5.2"},  // Ophthalmic 16 bit Photography Image Storage
    {108, "1.2.840.10008.5.1.4.1.1.77.1.5.3"},  // Stereometric Relationship Storage
    {109, "1.2.840.10008.5.1.4.1.1.77.1.1.1"},  // Video Endoscopic Image Storage
    {110, "1.2.840.10008.5.1.4.1.1.77.1.2.1"},  // Video Microscopic Image Storage
    {111, "1.2.840.10008.5.1.4.1.1.77.1.4.1"},  // Video Photographic Image Storage
};
static_assert(sizeof kClasses / sizeof kClasses[0] == 112);

// The first class with a UID equal to uid, in table order; 0xFFFF when none.
V_UINT32 ClassOfUID(std::string_view uid) {
  // The query/retrieve levels list no UID: an empty UID names no class.
  if (uid.empty()) return 0xFFFF;
  for (const ClassUID& c : kClasses) {
    std::string_view rest = c.pszUIDs;
    for (;;) {
      const size_t cut = rest.find('\\');
      if (rest.substr(0, cut) == uid) return c.nClass;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return 0xFFFF;
}

}  // namespace

// STAND-IN (issue #6): the class from (0002,0002) Media Storage SOP Class UID, else
// (0008,0016) SOP Class UID, read as 8-bit text of at most 256 characters.
BOOL VDicomDS::GetClass(V_UINT32* pClass) {
  V_UINT32 nClass = 0xFFFF;
  pDICOMELEMENT p = FindAtLevel(nullptr, 0x00020002);
  if (!p) p = FindAtLevel(nullptr, 0x00080016);
  if (!p) {
    if (pClass) *pClass = nClass;
    return FALSE;
  }
  char text[256];
  V_UINT32 n = 0;
  if (p->nLength != vkd::kUndefinedLength && p->nLength) {
    n = p->nLength < sizeof text ? p->nLength : V_UINT32(sizeof text);
    if (!GetFileBinaryValue(p, text, 0, n)) n = 0;
  }
  std::string_view uid(text, n);
  if (const size_t nul = uid.find('\0'); nul != std::string_view::npos) uid = uid.substr(0, nul);
  while (!uid.empty() && uid.back() == ' ') uid.remove_suffix(1);
  while (!uid.empty() && uid.front() == ' ') uid.remove_prefix(1);
  nClass = ClassOfUID(uid);
  if (pClass) *pClass = nClass;
  return TRUE;
}

// STAND-IN (issue #6): the directory keys are not refreshed yet.
void VDicomDS::RefreshKeysAfterCopy() {}

// STAND-IN (issue #7): no character-set list is built yet.
V_UINT16 VDicomDS::RefreshCharacterSetAfterCopy() { return DICOM_SUCCESS; }
