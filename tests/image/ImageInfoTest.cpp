/*
 * Builds small data sets in memory, loads them, and checks how their pixel data is described,
 * counted and located. The attribute tests go through Describe, which loads a set, queries it and
 * hands back the results, while the frame tests keep the set open because they compare element
 * pointers inside it. Native frames come from dividing the value by the frame size; encapsulated
 * ones come from the child items of the pixel data element. Further tests edit those items between
 * two counts, repeat the queries through the C functions, and let two threads read one set at
 * once.
 */
#include "DSImage.hpp"
#include "ImageFixture.hpp"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using namespace vkimgtest;

constexpr uint32_t T(uint16_t g, uint16_t e) { return MakeTag(g, e); }

// rc is the result of the call that fills image; info comes from a second call on the same data
// set whose result is not kept.
struct Described {
  V_UINT16 rc;
  DICOMIMAGE image;
  vkd::IMAGEINFO info;
};

// The loaded data set goes away when this returns, so info.pFrameElement in the result must not be
// followed. Sizes, counts and flags are copies and stay usable. Tests that need the element
// pointer load the set themselves.
Described Describe(const ImageAttrs& a, V_UINT32 nFrame = 0) {
  Loaded l(a.Bytes());
  EXPECT_EQ(l.rc, DICOM_SUCCESS);
  // Starting from zero means that a field which a failing call does not reach reads as 0 instead
  // of leftover stack bytes.
  Described d{};
  d.rc = l.ds->GetInfoImage(l.PixelData(), &d.image, nFrame);
  l.ds->GetInfoImage(l.PixelData(), &d.info, nFrame, FALSE);
  return d;
}

TEST(ImageInfo, AttributesGiveTheDescription) {
  struct Case {
    const char* name;
    ImageAttrs attrs;
    V_UINT16 rc;
    V_UINT32 bits;
    V_UINT32 gray;
  };
  // Changes the photometric text and leaves the one sample per pixel from Gray in place. That is
  // why the RGB cases below set (0028,0002) to 3 themselves, and why CMYK without that step is
  // rejected.
  auto withPhotometric = [](const char* text, uint16_t bits = 8) {
    return ImageAttrs::Gray(4, 4, bits).Text(T(0x28, 0x04), "CS", text);
  };
  // A descriptor holds the entry count, the first mapped pixel value and the bits per entry. With
  // 256 entries an 8-bit index is enough and the image is described as 8 bits; with 4096 it is
  // not, and the image is described by its 24-bit colour.
  auto palette = [&](uint16_t entries) {
    return withPhotometric("PALETTE COLOR")
        .Numbers(T(0x28, 0x1101), "US", {entries, 0, 16})
        .Numbers(T(0x28, 0x1102), "US", {entries, 0, 16})
        .Numbers(T(0x28, 0x1103), "US", {entries, 0, 16});
  };
  // Gray takes rows, columns, bits and the byte count of the pixel data. Rows of 1-bit pixels are
  // padded to whole bytes: 100 columns take 13 bytes, and 10 rows make 130. Pixels of 12 bits are
  // packed: 16 of them take 24 bytes. The case over the cap asks for 65535 x 65535 x 3 samples x 2
  // bytes, about 25.8 billion bytes, which would wrap in a 32-bit product and could then look
  // small enough.
  Case cases[] = {
      {"no photometric: MONOCHROME1", ImageAttrs::Gray(4, 4).Remove(T(0x28, 0x04)), DICOM_SUCCESS, 8, TRUE},
      {"1-bit MONOCHROME2", ImageAttrs::Gray(10, 100, 1, 130), DICOM_SUCCESS, 1, FALSE},
      {"palette of 256", palette(256), DICOM_SUCCESS, 8, FALSE},
      {"palette of 4096", palette(4096), DICOM_SUCCESS, 24, FALSE},
      {"gray 12", ImageAttrs::Gray(4, 4, 12, 24), DICOM_SUCCESS, 12, TRUE},
      {"gray 16", ImageAttrs::Gray(4, 4, 16), DICOM_SUCCESS, 16, TRUE},
      {"gray 32", ImageAttrs::Gray(4, 4, 32), DICOM_SUCCESS, 32, TRUE},
      {"gray 24", ImageAttrs::Gray(4, 4, 24), DICOM_ERROR_IMAGE, 8, TRUE},
      {"unknown text", withPhotometric("HSV"), DICOM_ERROR_PHOTOMETRIC, 0, 0},
      {"native YBR_FULL_422",
       withPhotometric("YBR_FULL_422").Numbers(T(0x28, 0x02), "US", {3}).Native(48), DICOM_ERROR_PHOTOMETRIC, 0, 0},
      {"no rows", ImageAttrs::Gray(4, 4).Remove(T(0x28, 0x10)), DICOM_ERROR_BAD_ELEMENT, 0, 0},
      {"rows 0", ImageAttrs::Gray(0, 4), DICOM_ERROR_IMAGE, 8, TRUE},
      {"bits stored above allocated", ImageAttrs::Gray(4, 4).Numbers(T(0x28, 0x101), "US", {9}), DICOM_ERROR_IMAGE, 8, TRUE},
      {"bits allocated 7", ImageAttrs::Gray(4, 4).Numbers(T(0x28, 0x100), "US", {7}), DICOM_ERROR_IMAGE, 8, TRUE},
      {"high bit below bits stored - 1", ImageAttrs::Gray(4, 4, 16).Numbers(T(0x28, 0x102), "US", {10}),
       DICOM_ERROR_IMAGE, 16, TRUE},
      {"high bit at bits allocated", ImageAttrs::Gray(4, 4).Numbers(T(0x28, 0x102), "US", {8}), DICOM_ERROR_IMAGE, 8, TRUE},
      {"two samples", ImageAttrs::Gray(4, 4).Numbers(T(0x28, 0x02), "US", {2}), DICOM_ERROR_IMAGE, 8, TRUE},
      {"CMYK with one sample", withPhotometric("CMYK"), DICOM_ERROR_IMAGE, 0, 0},
      {"12 bits with 3 samples", withPhotometric("RGB", 12).Numbers(T(0x28, 0x02), "US", {3}), DICOM_ERROR_IMAGE, 24, FALSE},
      {"over the frame cap", withPhotometric("RGB", 16).Numbers(T(0x28, 0x02), "US", {3})
                                  .Numbers(T(0x28, 0x10), "US", {65535}).Numbers(T(0x28, 0x11), "US", {65535}),
       DICOM_ERROR_IMAGE, 24, FALSE},
  };
  for (Case& c : cases) {
    const Described d = Describe(c.attrs);
    EXPECT_EQ(d.rc, c.rc) << c.name;
    // A width of 0 marks a case whose description is not compared. Failing cases with a width are
    // compared too: with 0 rows the call returns DICOM_ERROR_IMAGE but still reports 8 bits and
    // gray, so callers can see the format of an image that was refused.
    if (c.bits) {
      EXPECT_EQ(d.image.nBitsPerPixel, c.bits) << c.name;
      EXPECT_EQ(d.image.bGray, c.gray) << c.name;
    }
  }
}

TEST(ImageInfo, DetailsOfTheDescription) {
  const Described mono1 = Describe(ImageAttrs::Gray(4, 4).Remove(T(0x28, 0x04)));
  EXPECT_EQ(mono1.image.nPhotometric, V_UINT32(PHOTOMETRIC_MONOCHROME1));
  EXPECT_EQ(std::u16string(mono1.image.szPhotometric), u"MONOCHROME1");
  EXPECT_EQ(mono1.image.nPaletteEntries, 0u) << "absent descriptors give no entries";

  // The frame size shows the row padding: 1000 pixels packed without it would take 125 bytes, not
  // 130. The 260 bytes then hold two frames.
  const Described bit1 = Describe(ImageAttrs::Gray(10, 100, 1, 260));
  EXPECT_EQ(bit1.info.nFrameSize, 130u);
  EXPECT_EQ(bit1.image.nFrames, 2u);

  // Spacing is in millimetres with the row distance first, so the first number gives the vertical
  // resolution. 25.4 / 0.5 is 50.8 and rounds to 51 dots per inch; 25.4 / 0.25 is 101.6 and rounds
  // to 102.
  const Described spacing = Describe(ImageAttrs::Gray(4, 4).Text(T(0x28, 0x30), "DS", "0.5\\0.25"));
  EXPECT_EQ(spacing.image.nYResolution, 51u);
  EXPECT_EQ(spacing.image.nXResolution, 102u);
  // With no (0028,0030) present, the spacing is taken from (0018,1164) in the same order: 25.4 /
  // 0.254 is 100 and 25.4 / 0.127 is 200.
  const Described imager = Describe(ImageAttrs::Gray(4, 4).Text(T(0x18, 0x1164), "DS", "0.254\\0.127"));
  EXPECT_EQ(imager.image.nYResolution, 100u);
  EXPECT_EQ(imager.image.nXResolution, 200u);

  // Pixel representation 1 makes the pixel range signed, so both limits are stored as SS. The pair
  // covers the ends of the 16-bit range; read as unsigned, -32768 would come out as 32768.
  const Described range = Describe(ImageAttrs::Gray(4, 4, 16)
                                       .Numbers(T(0x28, 0x103), "US", {1})
                                       .Set(T(0x28, 0x106), [](ByteBuilder& b) { b.SS(T(0x28, 0x106), {-32768}); })
                                       .Set(T(0x28, 0x107), [](ByteBuilder& b) { b.SS(T(0x28, 0x107), {32767}); }));
  EXPECT_EQ(range.image.nSmallestPixelValue, -32768);
  EXPECT_EQ(range.image.nLargestPixelValue, 32767);
  EXPECT_TRUE(range.image.bSmallestPixelValue && range.image.bLargestPixelValue);

  // The descriptor stores -1024 as 64512, and pixel representation 1 turns it back into a negative
  // first index. The entry count cannot hold 65536 in 16 bits, so 0 stands for it. That differs
  // from the absent descriptor above, which gives no entries.
  const Described signedPalette = Describe(ImageAttrs::Gray(4, 4, 16)
                                               .Text(T(0x28, 0x04), "CS", "PALETTE COLOR")
                                               .Numbers(T(0x28, 0x103), "US", {1})
                                               .Numbers(T(0x28, 0x1101), "US", {0, uint16_t(-1024), 16})
                                               .Numbers(T(0x28, 0x1102), "US", {0, uint16_t(-1024), 16})
                                               .Numbers(T(0x28, 0x1103), "US", {0, uint16_t(-1024), 16}));
  EXPECT_EQ(signedPalette.image.nRedEntries, 65536u) << "a present 0 means 65536";
  EXPECT_EQ(signedPalette.image.nPaletteFirst, -1024);
  EXPECT_EQ(signedPalette.image.nBitsPerPixel, 24u);
}

TEST(ImageFrames, Location) {
  struct Case {
    const char* name;
    ImageAttrs attrs;
    V_UINT32 frame;
    V_UINT16 rc;
    V_UINT32 frames;
    int frameItem;  // which child item starts the frame (-1: the element itself)
  };
  // FF4F and FF51 are the markers that open a JPEG 2000 codestream. The other 96 bytes are zero,
  // so finding the frame rests on this start and not on data that could be decoded.
  const std::vector<uint8_t> j2kSmall = [] {
    std::vector<uint8_t> v(100, 0);
    const uint8_t soc[] = {0xFF, 0x4F, 0xFF, 0x51};
    std::memcpy(v.data(), soc, 4);
    return v;
  }();
  // A native frame here is 4 x 4 x 1 = 16 bytes: 40 bytes give 2 frames with the rest ignored,
  // while 8 bytes still count as one. In the two-frame JPEG case child 0 is the empty offset table
  // and children 1 and 3 start frames, so frame 1 is at child 3. When a JPEG item stands alone in
  // the place of the offset table, it is taken as the frame itself. For the unknown codec the
  // three items after the table are one frame each.
  Case cases[] = {
      {"native 2.5 frames", ImageAttrs::Gray(4, 4, 8, 40), 1, DICOM_SUCCESS, 2, -1},
      {"native half a frame", ImageAttrs::Gray(4, 4, 8, 8), 0, DICOM_SUCCESS, 1, -1},
      {"JPEG: empty table, 2 frames of 2 fragments",
       ImageAttrs::Gray(4, 4, 8, 0, vkfix::kJpegBaseline).Fragments({{}, JpegItem(), {1, 2}, JpegItem(), {3, 4}}), 1,
       DICOM_SUCCESS, 2, 3},
      {"only the offset table", ImageAttrs::Gray(4, 4, 8, 0, vkfix::kJpegBaseline).Fragments({JpegItem(8)}), 0,
       DICOM_SUCCESS, 1, 0},
      {"one item under 4 bytes", ImageAttrs::Gray(4, 4, 8, 0, vkfix::kJpegBaseline).Fragments({{1, 2}}), 0,
       DICOM_ERROR_IMAGE, 0, 0},
      {"a 100-byte J2K codestream", ImageAttrs::Gray(4, 4, 8, 0, "1.2.840.10008.1.2.4.90").Fragments({{}, j2kSmall}), 0,
       DICOM_SUCCESS, 1, 1},
      {"an unknown codec counts every item",
       ImageAttrs::Gray(4, 4, 8, 0, "1.2.840.10008.1.2.4.999").Fragments({{}, {1, 2}, {3, 4}, {5, 6}}), 2, DICOM_SUCCESS,
       3, 3},
      {"native data with undefined length", ImageAttrs::Gray(4, 4).Fragments({{}, {1, 2}}), 0, DICOM_ERROR_IMAGE, 0, 0},
      {"an index past the end", ImageAttrs::Gray(4, 4, 8, 32), 2, DICOM_ERROR_IMAGE, 2, 0},
  };
  for (Case& c : cases) {
    Loaded l(c.attrs.Bytes());
    ASSERT_EQ(l.rc, DICOM_SUCCESS) << c.name;
    vkd::IMAGEINFO info;
    EXPECT_EQ(l.ds->GetInfoImage(l.PixelData(), &info, c.frame, FALSE), c.rc) << c.name;
    // The count is compared on failure as well: asking for index 2 of a 32-byte value fails, yet
    // the two frames that exist are reported.
    EXPECT_EQ(info.nFrames, c.frames) << c.name;
    if (c.rc != DICOM_SUCCESS) continue;
    pDICOMELEMENT expected = l.PixelData();
    // Walks the siblings from the first child, which is number 0 even when it is the offset table.
    // Error cases have left the loop by now, so their frameItem has no meaning.
    if (c.frameItem >= 0) {
      expected = l.ds->GetChildElement(l.PixelData(), TRUE);
      for (int i = 0; i < c.frameItem; ++i) expected = l.ds->GetNextElement(expected, TRUE, TRUE);
    }
    EXPECT_EQ(info.pFrameElement, expected) << c.name;
  }
}

TEST(ImageFrames, IconsAndSums) {
  // A 3-frame image with a 2-frame icon, then the 2-frame element inside another sequence.
  for (uint32_t seqTag : {T(0x0088, 0x0200), T(0x0040, 0x0555)}) {
    // 12 bytes at 2 x 2 x 1 byte make the three outer frames; the 8 bytes inside the sequence make
    // two.
    ImageAttrs a = ImageAttrs::Gray(2, 2, 8, 12);
    a.Set(seqTag, [seqTag](ByteBuilder& b) {
      b.BeginSequence(seqTag).BeginItem();
      b.US(T(0x28, 0x02), {1}).Text(T(0x28, 0x04), "CS", "MONOCHROME2");
      b.US(T(0x28, 0x10), {2}).US(T(0x28, 0x11), {2}).US(T(0x28, 0x100), {8}).US(T(0x28, 0x101), {8});
      b.US(T(0x28, 0x102), {7}).Element(vkfix::kPixelDataTag, "OB", std::vector<uint8_t>(8, 0));
      b.EndItem().EndSequence();
    });
    Loaded l(a.Bytes());
    ASSERT_EQ(l.rc, DICOM_SUCCESS);
    // FALSE lets the search enter nested levels, and the nested element comes first because both
    // sequence tags sort before (7FE0,0010). TRUE stays on the top level and finds the outer
    // element.
    pDICOMELEMENT pNested = l.ds->FindFirstElement(nullptr, vkfix::kPixelDataTag, FALSE);
    pDICOMELEMENT pTop = l.ds->FindFirstElement(nullptr, vkfix::kPixelDataTag, TRUE);
    ASSERT_NE(pNested, pTop);
    EXPECT_EQ(l.ds->GetCountImage(pTop), 3u);
    EXPECT_EQ(l.ds->GetCountImage(pNested), 2u) << "a named icon stays readable";
    const bool bIcon = seqTag == T(0x0088, 0x0200);
    // A null element asks for the sum over the data set. Pixel data inside the icon sequence
    // (0088,0200) is left out, giving 3; inside the other sequence it is added, giving 3 + 2 = 5.
    EXPECT_EQ(l.ds->GetCountImage(nullptr), bIcon ? 3u : 5u);
  }
}

TEST(ImageFrames, IndexFollowsEdits) {
  Loaded l(ImageAttrs::Gray(4, 4, 8, 0, vkfix::kJpegBaseline).Fragments({{}, JpegItem(), JpegItem()}).Bytes());
  ASSERT_EQ(l.rc, DICOM_SUCCESS);
  pDICOMELEMENT px = l.PixelData();
  // Counting before the edits matters: if a result were kept from this call and not renewed, the
  // counts below would still be 2.
  EXPECT_EQ(l.ds->GetCountImage(px), 2u);
  const std::vector<uint8_t> jpeg = JpegItem();
  // The new item goes behind the existing children, so once it holds a JPEG start it must become
  // the last frame, index 2.
  pDICOMELEMENT pNew = l.ds->InsertElement(px, TRUE, vkfix::kItemTag, 0x4F42, FALSE, 0xFFFFFFFF);
  ASSERT_NE(pNew, nullptr);
  ASSERT_TRUE(l.ds->SetBinaryValue(pNew, jpeg.data(), V_UINT32(jpeg.size())));
  EXPECT_EQ(l.ds->GetCountImage(px), 3u);
  vkd::IMAGEINFO info;
  ASSERT_EQ(l.ds->GetInfoImage(px, &info, 2, FALSE), DICOM_SUCCESS);
  EXPECT_EQ(info.pFrameElement, pNew);
  // A fragment that stops being a frame start, then a deleted frame.
  const uint8_t plain[4] = {1, 2, 3, 4};
  // Replacing the value keeps the item but takes away its JPEG start. It then counts as a
  // continuation of the frame before it, and the count drops without a child being removed.
  ASSERT_TRUE(l.ds->SetBinaryValue(pNew, plain, 4));
  EXPECT_EQ(l.ds->GetCountImage(px), 2u);
  // The first child is the empty offset table, so its next sibling is the first frame. What
  // remains is the table, one JPEG item and the plain fragment: one frame.
  l.ds->DeleteElement(l.ds->GetNextElement(l.ds->GetChildElement(px, TRUE), TRUE, TRUE));
  EXPECT_EQ(l.ds->GetCountImage(px), 1u);
}

TEST(ImageFrames, ChildrenThatAreNotUsableItems) {
  Loaded l(ImageAttrs::Gray(4, 4, 8, 0, vkfix::kJpegBaseline).Fragments({{}, JpegItem()}).Bytes());
  ASSERT_EQ(l.rc, DICOM_SUCCESS);
  pDICOMELEMENT px = l.PixelData();
  // The TRUE argument makes this an item that holds elements instead of bytes, with undefined
  // length, so it cannot be a fragment. Frame 0 itself is untouched, yet the whole element is
  // refused until the odd child is deleted.
  pDICOMELEMENT pOdd = l.ds->InsertElement(px, TRUE, vkfix::kItemTag, 0x4F42, TRUE, 0xFFFFFFFF);
  ASSERT_NE(pOdd, nullptr);
  vkd::IMAGEINFO info;
  EXPECT_EQ(l.ds->GetInfoImage(px, &info, 0, FALSE), DICOM_ERROR_IMAGE) << "an item of undefined length";
  l.ds->DeleteElement(pOdd);
  EXPECT_EQ(l.ds->GetInfoImage(px, &info, 0, FALSE), DICOM_SUCCESS);
  // A child with an ordinary tag has the same effect, so the children are checked beyond the frame
  // that was asked for.
  ASSERT_NE(l.ds->InsertElement(px, TRUE, T(0x0008, 0x0016), 0x5549, FALSE, 0xFFFFFFFF), nullptr);
  EXPECT_EQ(l.ds->GetInfoImage(px, &info, 0, FALSE), DICOM_ERROR_IMAGE) << "a child that is not an item";
}

TEST(ImageInfo, CInterfaceAndForeignElements) {
  Loaded l(ImageAttrs::Gray(4, 4, 8, 32).Bytes());
  DICOMIMAGE image{};
  EXPECT_EQ(V_DicomGetInfoImage(l.ds.get(), l.PixelData(), &image, 1), DICOM_SUCCESS);
  EXPECT_EQ(image.nFrames, 2u);
  EXPECT_EQ(V_DicomGetCountImage(l.ds.get(), nullptr), 2u);
  EXPECT_EQ(V_DicomGetInfoImage(nullptr, l.PixelData(), &image, 0), DICOM_ERROR_PARAMETER);
  int nCalls = 0;
  // Counts just the reports with code 256, so a report for some other reason cannot satisfy the
  // check at the end.
  l.ds->SetDebugDS([](pDICOMELEMENT, V_UINT16 nCode, void* p) -> V_INT32 {
    if (nCode == 256) ++*static_cast<int*>(p);
    return 1;
  }, &nCalls);
  // An element that was never inserted into this data set. It must be turned down as a bad
  // parameter and reported to the callback exactly once.
  DICOMELEMENT foreign{};
  EXPECT_EQ(l.ds->GetInfoImage(&foreign, &image, 0), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(nCalls, 1);
}

}  // namespace

namespace {

// Readers on two threads share the frame index of one data set.
TEST(ImageFrames, TwoReaderThreads) {
  // The list starts with one empty item, the offset table, followed by 40 JPEG items that are each
  // one frame.
  std::vector<std::vector<uint8_t>> items = {{}};
  for (int i = 0; i < 40; ++i) items.push_back(vkimgtest::JpegItem(8 + i));
  vkimgtest::Loaded l(vkimgtest::ImageAttrs::Gray(4, 4, 8, 0, vkfix::kJpegBaseline).Fragments(items).Bytes());
  ASSERT_EQ(l.rc, DICOM_SUCCESS);
  std::atomic<int> nBad{0};
  // Nothing asks for a frame before the threads start, so both may be the first to need the index.
  // 500 rounds pass over the 40 frames twelve times and then reach frame 19. Failures go into an
  // atomic counter, which the main thread compares once both threads have been joined.
  auto run = [&] {
    for (int k = 0; k < 500; ++k) {
      vkd::IMAGEINFO info;
      if (l.ds->GetInfoImage(l.PixelData(), &info, V_UINT32(k % 40), FALSE) != DICOM_SUCCESS || info.nFrames != 40)
        ++nBad;
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(nBad.load(), 0);
}

}  // namespace
