// The pdata_dimse fuzz target over streams made by this library's own senders (a C-ECHO,
// a C-STORE split over three PDUs in each syntax, a C-FIND with identifier, an N-GET with
// an attribute list) and over every prefix of each, then over the committed seed corpus.
// With VK_WRITE_SEEDS=1 the made streams are written into the corpus folder.
#include "NetSupport.hpp"

#include <VKDicom/VDicomNet.hpp>

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Replays DICOM network streams through the fuzz entry point as ordinary unit tests. Stream
// connects a VDicomNet requester to a test channel, plays the accepting side by feeding an encoded
// associate PDU, runs one send call and returns the bytes written. MadeSeeds puts two leading
// bytes before such streams to form named inputs. One test runs these whole and cut short, and can
// save them under VK_FUZZ_SEEDS; the other replays the files found there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using vknet::Bytes;
using vknet::Drain;

// The first GetBinary call gets a null buffer and yields the size in n; the second fills a buffer
// of that size.
Bytes Encode(VDicomAssociate& a) {
  V_UINT32 n = 0;
  a.GetBinary(nullptr, &n);
  Bytes b(n);
  a.GetBinary(b.data(), &n);
  return b;
}

void Contexts(VDicomAssociate& a) {
  const char* const syntaxes[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2",
                                  "1.2.840.10008.1.2.1.99"};
  // Context IDs come out as 1, 3, 5 and 7, odd as DICOM requires, with one transfer syntax apiece,
  // so the ID passed to a send call also selects the encoding.
  for (V_UINT8 i = 0; i < 4; ++i) {
    a.AddPresentationA(V_UINT8(1 + 2 * i), 0, "1.2.840.10008.5.1.4.1.1.2");
    a.AddTransferA(V_UINT8(1 + 2 * i), syntaxes[i]);
  }
}

// The stream a requester writes for one message, after its association.
Bytes Stream(const std::function<int(VDicomNet&)>& send) {
  VDicomNet::StartUp();
  VDicomNet n(nullptr, DICOM_SECURE_NONE);
  auto ch = vkd::net::TestChannel::Attach(&n);
  EXPECT_TRUE(ch);
  VDicomAssociate rq(TRUE), ac(FALSE);
  for (VDicomAssociate* a : {&rq, &ac}) {
    a->SetCalled(u"SCP");
    a->SetCalling(u"SCU");
    a->SetApplication(u"1.2.840.10008.3.1.1.1");
    a->SetImplementClassA(TRUE, "1.2.3");
    a->SetMaxLength(TRUE, 16384);
    Contexts(*a);
  }
  EXPECT_EQ(n.SendAssociateRequest(&rq), 0);
  Drain();
  // Drops the association request, so the bytes returned at the end start with the message itself.
  // This must come before send runs.
  ch->TakeWritten();
  ch->Feed(Encode(ac));
  Drain();
  EXPECT_EQ(send(n), 0);
  Drain();
  return ch->TakeWritten();
}

void Fill(VDicomDS& ds, size_t nPixels) {
  ds.InitDS(0xFFFF, DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
  auto put = [&](V_UINT32 tag, const char* vr, const void* p, V_UINT32 n) {
    // The two VR letters are packed high byte first: "UI" becomes 0x5549.
    pDICOMELEMENT e = ds.InsertElement(nullptr, FALSE, tag, V_UINT16((vr[0] << 8) | vr[1]), FALSE, 0xFFFFFFFF);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(ds.SetBinaryValue(e, p, n));
  };
  // The UID has 25 characters; a length of 26 takes in the terminating NUL, which gives the even
  // length DICOM wants.
  put(0x00080016, "UI", "1.2.840.10008.5.1.4.1.1.2", 26);
  put(0x00100010, "PN", "Doe^Jane", 8);
  if (nPixels) {
    std::vector<uint8_t> px(nPixels);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i);
    put(0x7FE00010, "OW", px.data(), V_UINT32(px.size()));
  }
}

std::vector<std::pair<std::string, Bytes>> MadeSeeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  auto add = [&](const std::string& name, uint8_t nChoice, uint8_t nSeed, const Bytes& stream) {
    Bytes b{nChoice, nSeed};
    vknet::Append(b, stream);
    out.emplace_back(name, b);
  };
  add("c-echo", 0, 0, Stream([](VDicomNet& n) { return n.SendCEchoRequest(1, 1, u"1.2.840.10008.1.1"); }));
  VDicomDS ds;
  // 36000 pixel bytes exceed two PDUs of 16384 (32768), so an uncompressed data set needs a third.
  Fill(ds, 36000);
  for (V_UINT8 id : {1, 3, 5, 7}) {
    // IDs 1 and 3 give a first byte of 0, 5 and 7 give 4; the second byte runs 0x81, 0x83, 0x85,
    // 0x87.
    add("c-store-" + std::to_string(id), uint8_t(id & 4), 0x80 | id, Stream([&](VDicomNet& n) {
          return n.SendCStoreRequest(id, 2, u"1.2.840.10008.5.1.4.1.1.2", u"1.2.3", 0, nullptr, 0, &ds);
        }));
  }
  VDicomDS keys;
  Fill(keys, 0);
  add("c-find", 4, 0x81, Stream([&](VDicomNet& n) { return n.SendCFindRequest(3, 3, u"1.2.840.10008.5.1.4.1.2.2.1", 0, &keys); }));
  const V_UINT32 tags[3] = {0x00100010, 0x00100020, 0x7FE00010};
  add("n-get", 1, 0, Stream([&](VDicomNet& n) { return n.SendNGetRequest(1, 4, u"1.2", u"3.4", tags, 3); }));
  return out;
}

TEST(PDataDimseFuzz, MadeStreamsAndPrefixes) {
  const auto seeds = MadeSeeds();
  ASSERT_EQ(seeds.size(), 7u);
  const bool bWrite = std::getenv("VK_WRITE_SEEDS") && std::string(std::getenv("VK_WRITE_SEEDS")) == "1";
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    // Each stream is bigger than its association: a message was captured.
    ASSERT_GT(bytes.size(), 20u);
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    // The step grows with the size, keeping it to 64 prefixes at most: streams under 64 bytes are
    // cut at every length from 0, while a 640-byte one advances by 11.
    for (size_t n = 0; n < bytes.size(); n += 1 + bytes.size() / 64) LLVMFuzzerTestOneInput(bytes.data(), n);
    if (bWrite) {
      std::ofstream f(std::string(VK_FUZZ_SEEDS) + "/" + name, std::ios::binary);
      f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
  }
}

TEST(PDataDimseFuzz, SeedCorpus) {
  std::vector<std::string> files;
  if (DIR* d = opendir(VK_FUZZ_SEEDS)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files.push_back(std::string(VK_FUZZ_SEEDS) + "/" + e->d_name);
    closedir(d);
  }
  // A folder that cannot be opened leaves the list empty and fails here, instead of passing with
  // nothing replayed.
  ASSERT_GE(files.size(), 7u) << VK_FUZZ_SEEDS;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
  }
}

}  // namespace
