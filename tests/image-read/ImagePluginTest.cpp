// A copy of the library in a folder that lacks one plug-in: the missing plug-in shows
// only when it is used, with its own code.
#include "ImageReadSupport.hpp"
#include "codecs/J2kCaller.hpp"
#include "loader/Sandbox.hpp"
#include "support/Run.hpp"

#include <sstream>

namespace {

using namespace vkimgtest;

// One run's outcome: results has one number per file, in the order the files were passed, and err
// is the text for failure messages.
struct Probe {
  std::vector<int> results;
  std::string err;
};

// Runs the probe as a separate process, so each call starts with no plug-in loaded and finds only
// what its sandbox holds.
Probe RunProbe(const vktest::Sandbox& box, const std::vector<std::string>& files) {
  std::vector<std::string> args = {box.path("libVKDIC15U.so")};
  args.insert(args.end(), files.begin(), files.end());
  const vktest::RunResult r = vktest::Run(std::string(VK_BIN_DIR) + "/vk_image_plugin_probe", args);
  Probe p;
  // The exit code is kept with the error output because a probe that stops early shows up only as
  // too few results.
  p.err = "exit " + std::to_string(r.exitCode) + ": " + r.err;
  std::istringstream in(r.out);
  int v;
  while (in >> v) p.results.push_back(v);
  return p;
}

TEST(ImagePlugins, MissingPluginShowsWhenUsed) {
  const std::string lib = VK_LIB_DIR;
  const vkcodectest::Image g8 = vkcodectest::Gradient(8, 8, 8, 8, 1);
  const vkcodectest::Encoded jpeg = vkcodectest::EncodeJpeg(g8, 0);
  const FILEJ2KOPTIONS lossless = vkcodectest::LosslessOptions();
  vkcodectest::EncodeParams p;
  p.options = &lossless;
  const vkcodectest::J2kEncoded j2k = vkcodectest::J2kEncode(g8, p);
  ASSERT_EQ(jpeg.result, KRN_SUCCESS);
  ASSERT_EQ(j2k.result, KRN_SUCCESS);
  // Expected codes for the three files when one plug-in is absent. A codec plug-in affects only
  // its own format, while the first row fails for native data as well.
  struct Case {
    const char* missing;
    int native, jpeg, j2k;
  } cases[] = {
      {"libVKIMGCOR15U.so", DICOM_ERROR_IMGCOR_FUNCTION, DICOM_ERROR_IMGCOR_FUNCTION, DICOM_ERROR_IMGCOR_FUNCTION},
      {"libVFCMP15U.so", DICOM_SUCCESS, DICOM_ERROR_CODEC_FUNCTION, DICOM_SUCCESS},
      {"libVFJ2K15U.so", DICOM_SUCCESS, DICOM_SUCCESS, DICOM_ERROR_J2K_LIBRARY},
  };
  for (const Case& c : cases) {
    vktest::Sandbox box;
    ASSERT_TRUE(box.ok());
    ASSERT_TRUE(box.CopyLibraries(lib));
    // The other two plug-ins are copied, so a failure can come only from the one left out.
    for (const char* plugin : {"libVKIMGCOR15U.so", "libVFCMP15U.so", "libVFJ2K15U.so"}) {
      if (std::string(plugin) != c.missing) {
        ASSERT_TRUE(box.Copy(lib + "/" + plugin, plugin));
      }
    }
    const std::string native = box.path("native.dcm"), jp = box.path("jpeg.dcm"), jk = box.path("j2k.dcm");
    ByteBuilder b1, b2, b3;
    // Fragments replaces the pixel data that Gray set under the same tag, so the size of 1 is just
    // a placeholder. The empty first item is an empty offset table; the codestream follows as the
    // single fragment.
    std::vector<uint8_t> n1 = ImageAttrs::Gray(8, 8).Bytes(), n2 = ImageAttrs::Gray(8, 8, 8, 1, "1.2.840.10008.1.2.4.70").Fragments({{}, jpeg.data}).Bytes(),
                         n3 = ImageAttrs::Gray(8, 8, 8, 1, "1.2.840.10008.1.2.4.90").Fragments({{}, j2k.stream}).Bytes();
    b1.Raw(n1).WriteFile(native);
    b2.Raw(n2).WriteFile(jp);
    b3.Raw(n3).WriteFile(jk);
    const Probe r = RunProbe(box, {native, jp, jk});
    // This must stop the test on a mismatch, because the lines below index three results.
    ASSERT_EQ(r.results.size(), 3u) << c.missing << ": " << r.err;
    EXPECT_EQ(r.results[0], c.native) << "without " << c.missing << ": native";
    EXPECT_EQ(r.results[1], c.jpeg) << "without " << c.missing << ": JPEG";
    EXPECT_EQ(r.results[2], c.j2k) << "without " << c.missing << ": JPEG 2000";
  }
}

}  // namespace
