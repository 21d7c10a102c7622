// Writes the seed corpora of the network fuzz targets (fuzz/seeds/<target>/), or with
// --check compares them with what is on disk. usage: vk_net_fuzz_seeds [--check] DIR
#include "PduBuilder.hpp"

#include <VKDicom/VDicomAssociate.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vknet;

// Seeds are built in memory as pairs of name and bytes by AssociateSeeds and FramerSeeds, then
// Handle writes or compares each pair as one file in the target's directory. The content comes
// from constants, so two runs give the same bytes and the comparison can be exact. A seed starts
// with control bytes, put there by WithMode, by Config or in one case by hand, and the PDU bytes
// follow. Encode calls GetBinary twice, first with a null buffer to learn the size, then to fill;
// a failed size query gives an empty result.
Bytes Encode(const VDicomAssociate& a) {
  V_UINT32 n = 0;
  if (a.GetBinary(nullptr, &n) != 0) return {};
  Bytes b(n);
  a.GetBinary(b.data(), &n);
  return b;
}

Bytes WithMode(uint8_t nMode, const Bytes& pdu) {
  Bytes b{nMode};
  Append(b, pdu);
  return b;
}

VDicomAssociate VerificationRequest() {
  VDicomAssociate a(TRUE);
  a.SetCalled(u"ANY");
  a.SetCalling(u"ECHOSCU");
  a.AddPresentation(1, 0, u"1.2.840.10008.1.1");
  a.AddTransfer(1, u"1.2.840.10008.1.2.1");
  a.AddTransfer(1, u"1.2.840.10008.1.2.2");
  a.AddTransfer(1, u"1.2.840.10008.1.2");
  a.SetMaxLength(TRUE, 32768);
  a.SetImplementClass(TRUE, u"1.2.826.0.1.3680043.2.1143.107.104.103.115");
  a.SetImplementVersion(TRUE, u"VK_15");
  return a;
}

std::vector<std::pair<std::string, Bytes>> AssociateSeeds() {
  std::vector<std::pair<std::string, Bytes>> v;
  v.emplace_back("reset-record", WithMode(0, Encode(VDicomAssociate(TRUE))));
  VDicomAssociate def(TRUE);
  def.Default();
  v.emplace_back("default", WithMode(0, Encode(def)));
  const VDicomAssociate rq = VerificationRequest();
  v.emplace_back("verification-rq", WithMode(0, Encode(rq)));
  VDicomAssociate big(TRUE);
  for (int i = 0; i < 128; ++i) {
    const std::string uid = "1.2.840.10008.5.1.4.1.1." + std::to_string(i + 1);
    // Context IDs are the odd numbers: i = 0 gives 1 and i = 127 gives 255, the last one that fits
    // in a V_UINT8.
    big.AddPresentationA(V_UINT8(2 * i + 1), 0, uid.c_str());
    for (int k = 0; k < 38; ++k) big.AddTransferA(V_UINT8(2 * i + 1), ("1.2.840.10008.1.2.4." + std::to_string(50 + k)).c_str());
  }
  v.emplace_back("128-contexts-38-syntaxes", WithMode(0, Encode(big)));
  VDicomAssociate full(rq);
  full.AddPresentation(3, 0, u"1.2.840.10008.5.1.4.1.1.2");
  full.AddTransfer(3, u"1.2.840.10008.1.2");
  full.SetRoleSelect(3, TRUE, 1, 0);
  const V_UINT8 ext[] = {1, 0, 1};
  full.SetExtended(3, ext, 3);
  full.SetAsyncOperations(TRUE, 2, 3);
  const V_UINT8 raw[] = {0xAB, 0xCD};
  full.AddUserInfo(0x58, raw, 2);
  v.emplace_back("every-sub-item", WithMode(0, Encode(full)));
  VDicomAssociate ac(full);
  ac.SetRequest(FALSE);
  // The higher index goes first so that index 1 still means the same entry afterwards. Context 1
  // had three transfer syntaxes and keeps only the first.
  ac.DelTransfer(1, 2);
  ac.DelTransfer(1, 1);
  const Bytes rqBytes = Encode(full);
  // Mode 1 carries two PDUs, so the request's length goes in front of it, high byte first: 300
  // bytes would be stored as 1, 44. The two bytes limit the request to 65535 bytes.
  Bytes withRef{1, uint8_t(rqBytes.size() >> 8), uint8_t(rqBytes.size())};
  Append(withRef, rqBytes);
  Append(withRef, Encode(ac));
  v.emplace_back("ac-with-its-request", withRef);
  Bytes cut = Encode(rq);
  // Only the tail goes; the length field at the front still counts the 7 missing bytes.
  cut.resize(cut.size() - 7);
  v.emplace_back("cut-short", WithMode(0, cut));
  return v;
}

// Puts four control bytes before the stream, the seed with its high byte first: 0x0107 becomes 1,
// 7.
Bytes Config(uint8_t nCap, uint8_t nEnd, uint16_t nSeed, const Bytes& stream) {
  Bytes b{nCap, nEnd, uint8_t(nSeed >> 8), uint8_t(nSeed)};
  Append(b, stream);
  return b;
}

std::vector<std::pair<std::string, Bytes>> FramerSeeds() {
  std::vector<std::pair<std::string, Bytes>> v;
  Bytes two = ReleaseRequest();
  Append(two, PatternPdu(0x04, 300));
  v.emplace_back("two-pdus", Config(0, 1, 0x0107, two));
  v.emplace_back("zero-length", Config(0, 1, 0x0003, PduHeader(0x05, 0)));
  // The header announces 4294967295 bytes and only 40 follow.
  Bytes over = PduHeader(0x04, 0xFFFFFFFFu);
  Append(over, Bytes(40, 7));
  v.emplace_back("length-ffffffff", Config(0, 0, 0x0011, over));
  Bytes unknown;
  for (uint8_t t : {0x00, 0x08, 0x09, 0xFF}) Append(unknown, PatternPdu(t, 20));
  Append(unknown, ReleaseResponse());
  v.emplace_back("unknown-types", Config(0, 1, 0x0105, unknown));
  const Bytes pdata = PatternPdu(0x04, 20000);
  v.emplace_back("partial-then-close", Config(0, 1, 0x0042, Bytes(pdata.begin(), pdata.begin() + 9000)));
  // Same bytes and same seed as the entry before; only the end byte differs, 2 in place of 1. Both
  // stop after 9000 of the 20006 bytes, header included.
  v.emplace_back("partial-then-reset", Config(0, 2, 0x0042, Bytes(pdata.begin(), pdata.begin() + 9000)));
  Bytes beforeReset = PduHeader(0x05, 0);
  Append(beforeReset, PduHeader(0x14, 0x01020304));
  Append(beforeReset, Bytes(30, 3));
  v.emplace_back("pdu-then-reset-small-chunks", Config(0, 2, 0x0101, beforeReset));
  v.emplace_back("announced-16k", Config(3, 1, 0x0210, pdata));
  v.emplace_back("announced-any", Config(1, 0, 0x0013, pdata));
  v.emplace_back("association-rq", Config(0, 1, 0x0101, Encode(VerificationRequest())));
  return v;
}

// A mismatch does not stop the loop, so one check run names all the differing files of a
// directory. A file that cannot be opened reads as empty and so differs from its seed. Writing
// replaces old content but does not create the directory.
bool Handle(const std::string& dir, const std::vector<std::pair<std::string, Bytes>>& seeds, bool bCheck) {
  bool ok = true;
  for (const auto& [name, bytes] : seeds) {
    const std::string path = dir + "/" + name;
    if (bCheck) {
      std::ifstream f(path, std::ios::binary);
      const Bytes disk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (disk != bytes) {
        std::fprintf(stderr, "%s differs from its builder\n", path.c_str());
        ok = false;
      }
    } else {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      ok = ok && bool(f);
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool bCheck = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !bCheck) {
    std::fprintf(stderr, "usage: vk_net_fuzz_seeds [--check] DIR\n");
    return 2;
  }
  const std::string dir = argv[argc - 1];
  // The second directory is handled only if the first one succeeded.
  const bool ok = Handle(dir + "/associate_pdu", AssociateSeeds(), bCheck) && Handle(dir + "/pdu_framer", FramerSeeds(), bCheck);
  return ok ? 0 : 1;
}
