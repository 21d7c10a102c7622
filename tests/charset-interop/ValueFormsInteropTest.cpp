// Values set from display text are saved and read by the peers: dciodvfy finds no value
// format error in them, and pydicom reads them with validation raising on any fault.
#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include <VKDicom/VDicomDS.hpp>
#include <VKDicom/VKDicom.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each row drives both sides: the writer stores text under nTag and vr, and the pydicom test looks
// keyword up and expects the string in pydicom.
struct Form {
  V_UINT32 nTag;
  const char* vr;
  const char* keyword;
  std::u16string text;
  // Number of backslash-separated values in text, handed to SetConvertValue as it is: 2 for the SV
  // row, which holds two numbers, and 1 for the others.
  V_UINT32 nCount;
  const char* pydicom;  // the value as pydicom's str() shows it
};

const std::vector<Form>& Forms() {
  // The texts are display forms, which the setter has to turn into DICOM values: "45 years"
  // becomes 045Y, and the offset +530 becomes +0530.
  static const std::vector<Form> forms = {
      {0x00080020, "DA", "StudyDate", u"01/31/2010", 1, "20100131"},
      {0x00080030, "TM", "StudyTime", u"10:15:02.5", 1, "101502.500000"},
      {0x0008002A, "DT", "AcquisitionDateTime", u"12/31/2010  23:59:59.000005+530", 1, "20101231235959.000005+0530"},
      {0x00101010, "AS", "PatientAge", u"45 years", 1, "045Y"},
      {0x00101030, "DS", "PatientWeight", u"72.5", 1, "72.5"},
      {0x00200011, "IS", "SeriesNumber", u"-12", 1, "-12"},
      {0x00720082, "SV", "SelectorSVValue", u"-9223372036854775808\\9223372036854775807", 2,
       "[-9223372036854775808, 9223372036854775807]"},
      {0x00720083, "UV", "SelectorUVValue", u"18446744073709551615", 1, "18446744073709551615"},
  };
  return forms;
}

// Frees through the library's own call, so the data set goes away on return from SavedFile, after
// the file is written.
struct FreeDS {
  void operator()(VDicomDS* p) const { V_DicomFreeDS(p); }
};

// Builds and saves the data set and returns its path; the caller removes the file. Failures here
// are non-fatal, so a path comes back even when a step has failed.
std::string SavedFile() {
  std::unique_ptr<VDicomDS, FreeDS> ds(V_DicomCreateDS(nullptr));
  // The two VR letters are packed high byte first, so "UI" becomes 0x5549.
  auto put = [&](V_UINT32 tag, const char* vr, const std::string& v) {
    pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, tag, V_UINT16((vr[0] << 8) | vr[1]), FALSE, 0xFFFFFFFFu);
    if (!p || !ds->SetBinaryValue(p, v.data(), V_UINT32(v.size()))) ADD_FAILURE() << std::hex << tag;
  };
  // The class and instance UIDs in group 0002 repeat those in group 0008, as a Part 10 file
  // requires.
  put(0x00020002, "UI", "1.2.840.10008.5.1.4.1.1.7");
  put(0x00020003, "UI", "1.2.826.0.1.3680043.10.1071.42");
  put(0x00080016, "UI", "1.2.840.10008.5.1.4.1.1.7");
  put(0x00080018, "UI", "1.2.826.0.1.3680043.10.1071.42");
  // Explicit VR puts each row's VR into the file itself. SaveDS below is given the same syntax
  // flags.
  EXPECT_TRUE(ds->SetTS(DS_EXPLICIT_VR | DS_LITTLE_ENDIAN, 0));
  for (const Form& f : Forms()) {
    pDICOMELEMENT p =
        ds->InsertElement(nullptr, FALSE, f.nTag, V_UINT16((f.vr[0] << 8) | f.vr[1]), FALSE, 0xFFFFFFFFu);
    EXPECT_NE(p, nullptr) << f.keyword;
    // EXPECT_NE does not stop the function, so this guard keeps a null element away from the
    // setter.
    if (p) {
      EXPECT_EQ(ds->SetConvertValue(p, f.text.c_str(), f.nCount), 1) << f.keyword;
    }
  }
  // The process id keeps parallel test processes apart. Both tests in one process share the name,
  // so each removes its file before it ends.
  const std::string path = "/tmp/vk-value-forms-" + std::to_string(getpid()) + ".dcm";
  const std::u16string wide(path.begin(), path.end());
  EXPECT_EQ(ds->SaveDS(wide.c_str(), DS_METAHEADER_PRESENT | DS_EXPLICIT_VR | DS_LITTLE_ENDIAN), DICOM_SUCCESS);
  return path;
}

TEST(ValueFormsDciodvfy, FindsNoValueFormatError) {
  RequirePeer("dciodvfy");
  const std::string path = SavedFile();
  const vktest::RunResult r = vktest::Run(vktest::FindProgram("dciodvfy"), {path});
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the file
  // behind.
  std::remove(path.c_str());
  const std::string all = r.out + r.err;
  // Empty output would pass the searches for error messages below, which look for text that must
  // be absent.
  ASSERT_FALSE(all.empty()) << "dciodvfy printed nothing";
  // The file was read: the IOD check names the class it took.
  EXPECT_NE(all.find("SCImage"), std::string::npos) << all;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    // Just these two messages count as failures. Other complaints are let through, as the data set
    // holds few of the attributes an image needs.
    EXPECT_EQ(line.find("invalid for this VR"), std::string::npos) << line;
    EXPECT_EQ(line.find("invalid data values"), std::string::npos) << line;
  }
}

TEST(ValueFormsPydicom, ReadsThemWithValidationRaising) {
  RequirePydicom();
  const std::string path = SavedFile();
  // Prints one line per keyword. A multiple value is turned into a list, so the SV row prints in
  // brackets; str is excluded because it can be iterated too. A validation fault raises and ends
  // the script with a non-zero exit code.
  std::string code =
      "import sys\n"
      "from pydicom import config, dcmread\n"
      "config.settings.reading_validation_mode = config.RAISE\n"
      "ds = dcmread(sys.argv[1])\n"
      "for kw in sys.argv[2:]:\n"
      "    v = ds.data_element(kw).value\n"
      "    print(kw, list(v) if not isinstance(v, (str, bytes, int, float)) and hasattr(v, '__iter__') else v)\n";
  // With -c, Python sets sys.argv[0] to "-c", so the path is argv[1] and the keywords start at
  // argv[2].
  std::vector<std::string> args = {"-c", code, path};
  for (const Form& f : Forms()) args.push_back(f.keyword);
  const vktest::RunResult r = vktest::Run("/usr/bin/python3", args);
  std::remove(path.c_str());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const Form& f : Forms()) {
    // Keyword and value are searched for as one string, so a value printed under another keyword
    // does not match.
    EXPECT_NE(r.out.find(std::string(f.keyword) + " " + f.pydicom), std::string::npos)
        << f.keyword << " in:\n" << r.out;
  }
}

}  // namespace
