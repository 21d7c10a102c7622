// A-ASSOCIATE records: encoding, decoding, hostile PDUs, setters and limits.
#include "PduBuilder.hpp"

#include <VKDicom/VDicomAssociate.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <memory>
#include <string>

namespace {

using vknet::Append;
using vknet::Bytes;
using vknet::Item;
using vknet::Put16;
using vknet::Put32;
using vknet::TextItem;

// Compares VDicomAssociate with PDUs assembled separately by the vknet builder functions, so that
// encoder and decoder are not merely checked against each other. Encode sizes and then fills a
// buffer through GetBinary, and Decode feeds bytes to SetBinary, optionally with the request that
// an accept answers. Tests set up a record with setters and compare its bytes, or build bytes and
// read the decoded record with getters. Malformed input goes through a table that pairs a PDU with
// the expected result code. The later groups pin down argument checks, size limits, lookup by
// abstract syntax and copying.
Bytes Encode(const VDicomAssociate& a, int* pnResult = nullptr) {
  V_UINT32 n = 0;
  int r = a.GetBinary(nullptr, &n);
  if (pnResult) *pnResult = r;
  if (r != DICOM_SUCCESS) return {};
  Bytes b(n);
  r = a.GetBinary(b.data(), &n);
  if (pnResult) *pnResult = r;
  EXPECT_EQ(n, b.size());
  return b;
}

// pRef is the request belonging to a decoded accept. Role and extended negotiation sub-items are
// matched through it; the default null is enough for requests.
int Decode(VDicomAssociate& a, const Bytes& b, const VDicomAssociate* pRef = nullptr) {
  const V_UINT32 n = V_UINT32(b.size());
  return a.SetBinary(b.data(), &n, pRef);
}

// The 80 units hold the longest title a record takes, 64 bytes of UTF-8, together with its
// terminator.
std::u16string Called(const VDicomAssociate& a) {
  V_WCHAR buf[80] = {};
  EXPECT_EQ(a.GetCalled(buf, 80), 0);
  return buf;
}
std::u16string Calling(const VDicomAssociate& a) {
  V_WCHAR buf[80] = {};
  EXPECT_EQ(a.GetCalling(buf, 80), 0);
  return buf;
}

// An A-ASSOCIATE PDU from the fixed part and its items, with the right length.
Bytes Associate(uint8_t nType, const Bytes& items, const char* called = "ANY", const char* calling = "ME") {
  // The fixed part has 68 bytes: version, a reserved field, two titles of 16 bytes and 32 reserved
  // bytes. With the 6-byte header, a PDU without items has 74.
  Bytes body = vknet::AssociateFixed(called, calling);
  Append(body, items);
  return vknet::Pdu(nType, body);
}

Bytes AppContext() { return TextItem(0x10, vknet::kApplicationContext); }

// ---------------------------------------------------------------- encoding

TEST(AssociateEncode, ResetRecordIs111Bytes) {
  VDicomAssociate a(TRUE);
  // The length leaves out the 6-byte header: 68 fixed bytes, 25 for the application context (4 +
  // 21) and 12 for the user information (4 + 8) make 105.
  Bytes expected = vknet::PduHeader(0x01, 105);
  Append(expected, vknet::AssociateFixed("", ""));
  Append(expected, AppContext());
  Append(expected, Item(0x50, vknet::MaxLengthSub(16384)));
  ASSERT_EQ(expected.size(), 111u);
  EXPECT_EQ(Encode(a), expected);

  VDicomAssociate ac(FALSE);
  Bytes acBytes = Encode(ac);
  ASSERT_EQ(acBytes.size(), 111u);
  EXPECT_EQ(acBytes[0], 0x02);
}

// A request as PS3.8 lays it out, written by hand: two contexts (three transfer
// syntaxes in all), role selection on the second, extended negotiation on the first,
// implementation class UID and version name, and a raw 0x58 sub-item. The sub-items come
// in the order 51, 52, 54, 56, 55, then the raw ones.
TEST(AssociateEncode, HandWrittenRequestByteForByte) {
  const std::string kClass = "1.2.826.0.1.3680043.2.1";
  VDicomAssociate a(TRUE);
  ASSERT_EQ(a.SetCalled(u"STORESCP"), 0);
  ASSERT_EQ(a.SetCalling(u"MODALITY"), 0);
  ASSERT_EQ(a.AddPresentation(1, 0, u"1.2.840.10008.1.1"), 0);
  ASSERT_EQ(a.AddTransfer(1, u"1.2.840.10008.1.2"), 0);
  ASSERT_EQ(a.AddPresentation(3, 0, u"1.2.840.10008.5.1.4.1.1.2"), 0);
  ASSERT_EQ(a.AddTransfer(3, u"1.2.840.10008.1.2.1"), 0);
  ASSERT_EQ(a.AddTransfer(3, u"1.2.840.10008.1.2"), 0);
  // Role selection is set by identifier but is written with the abstract syntax UID of that
  // context, as the expected bytes below show.
  ASSERT_EQ(a.SetRoleSelect(3, TRUE, 1, 0), 0);
  const V_UINT8 ext[] = {1, 0, 1};
  // This call and the one before come ahead of the maximum length, yet 0x51 must lead in the PDU:
  // the encoder sets the order, not the caller.
  ASSERT_EQ(a.SetExtended(1, ext, 3), 0);
  ASSERT_EQ(a.SetMaxLength(TRUE, 32768), 0);
  ASSERT_EQ(a.SetImplementClassA(TRUE, kClass.c_str()), 0);
  ASSERT_EQ(a.SetImplementVersionA(TRUE, "VK_15"), 0);
  const V_UINT8 raw[] = {0x01, 0x02};
  ASSERT_EQ(a.AddUserInfo(0x58, raw, 2), 0);

  Bytes items = AppContext();
  Append(items, vknet::RequestContext(1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}));
  Append(items, vknet::RequestContext(3, "1.2.840.10008.5.1.4.1.1.2", {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
  Bytes user = vknet::MaxLengthSub(32768);
  Append(user, TextItem(0x52, kClass));
  Append(user, vknet::RoleSub("1.2.840.10008.5.1.4.1.1.2", 1, 0));
  Append(user, vknet::ExtendedSub("1.2.840.10008.1.1", Bytes{1, 0, 1}));
  Append(user, TextItem(0x55, "VK_15"));
  Append(user, Item(0x58, Bytes{0x01, 0x02}));
  Append(items, Item(0x50, user));
  const Bytes expected = Associate(0x01, items, "STORESCP", "MODALITY");
  EXPECT_EQ(Encode(a), expected);
}

TEST(AssociateEncode, AcceptWritesEveryTransferSyntaxAndNoAbstractSyntax) {
  VDicomAssociate a(FALSE);
  ASSERT_EQ(a.AddPresentation(1, 0, u"1.2.840.10008.1.1"), 0);
  ASSERT_EQ(a.AddTransfer(1, u"1.2.840.10008.1.2"), 0);
  ASSERT_EQ(a.AddTransfer(1, u"1.2.840.10008.1.2.1"), 0);
  // Without the maximum length the record has no user information left, and the expected PDU then
  // has no 0x50 item at all, not an empty one.
  a.SetMaxLength(FALSE, 16384);
  Bytes items = AppContext();
  // Identifier, reserved byte, result 0 and reserved byte come before the sub-items of an accept
  // context.
  Bytes body{1, 0, 0, 0};
  Append(body, TextItem(0x40, "1.2.840.10008.1.2"));
  Append(body, TextItem(0x40, "1.2.840.10008.1.2.1"));
  Append(items, Item(0x21, body));
  EXPECT_EQ(Encode(a), Associate(0x02, items, "", ""));
}

TEST(AssociateEncode, TitlesAreCutTo16AndPaddedWithSpaces) {
  VDicomAssociate a(TRUE);
  ASSERT_EQ(a.SetCalled(u"ABCDEFGHIJKLMNOPQRST"), 0);
  ASSERT_EQ(a.SetCalling(u"X"), 0);
  const Bytes b = Encode(a);
  // The called title starts at offset 10, after 6 header bytes, 2 of version and 2 reserved; the
  // calling title follows at 26. Of the 20 characters set, 16 are sent.
  EXPECT_EQ(std::string(b.begin() + 10, b.begin() + 26), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(std::string(b.begin() + 26, b.begin() + 42), "X               ");
  EXPECT_EQ(Called(a), u"ABCDEFGHIJKLMNOPQRST");  // the record keeps up to 64 bytes
}

// ---------------------------------------------------------------- round trips

TEST(AssociateRoundTrip, RequestComesBackWithStrippedTitles) {
  VDicomAssociate a(TRUE);
  // The setter keeps the blanks and they reach the PDU; it is the decoder that strips them, so the
  // title read back is shorter than the one set.
  ASSERT_EQ(a.SetCalled(u"  ANY  "), 0);
  ASSERT_EQ(a.SetCalling(u"ECHOSCU"), 0);
  a.SetVersion(1);
  ASSERT_EQ(a.AddPresentation(1, 0, u"1.2.840.10008.1.1"), 0);
  ASSERT_EQ(a.AddTransfer(1, u"1.2.840.10008.1.2"), 0);
  ASSERT_EQ(a.AddPresentation(5, 0, u"1.2.840.10008.5.1.4.1.1.2"), 0);
  ASSERT_EQ(a.AddTransfer(5, u"1.2.840.10008.1.2.1"), 0);
  ASSERT_EQ(a.AddTransfer(5, u"1.2.840.10008.1.2.2"), 0);
  ASSERT_EQ(a.SetMaxLength(TRUE, 0x10000), 0);
  ASSERT_EQ(a.SetImplementClass(TRUE, u"1.2.3.4"), 0);
  ASSERT_EQ(a.SetImplementVersion(TRUE, u"V1"), 0);
  ASSERT_EQ(a.SetAsyncOperations(TRUE, 3, 4), 0);
  ASSERT_EQ(a.SetRoleSelect(5, TRUE, 0, 1), 0);

  // Created as an accept on purpose of the check below: the PDU type, not the constructor
  // argument, decides what the record is after decoding.
  VDicomAssociate b(FALSE);
  ASSERT_EQ(Decode(b, Encode(a)), 0);
  EXPECT_TRUE(b.IsRequest());
  EXPECT_EQ(Called(b), u"ANY");
  EXPECT_EQ(Calling(b), u"ECHOSCU");
  ASSERT_EQ(b.GetPresentationCount(), 2u);
  EXPECT_EQ(b.GetPresentation(0), 1);
  EXPECT_EQ(b.GetPresentation(1), 5);
  EXPECT_STREQ(b.GetAbstractA(5), "1.2.840.10008.5.1.4.1.1.2");
  ASSERT_EQ(b.GetTransferCount(5), 2u);
  EXPECT_STREQ(b.GetTransferA(5, 1), "1.2.840.10008.1.2.2");
  EXPECT_TRUE(b.IsMaxLength());
  EXPECT_EQ(b.GetMaxLength(), 0x10000u);
  EXPECT_STREQ(b.GetImplementClassA(), "1.2.3.4");
  EXPECT_STREQ(b.GetImplementVersionA(), "V1");
  EXPECT_TRUE(b.IsAsyncOperations());
  EXPECT_EQ(b.GetInvokedOperations(), 3);
  EXPECT_EQ(b.GetPerformedOperations(), 4);
  EXPECT_TRUE(b.IsRoleSelect(5));
  EXPECT_FALSE(b.IsRoleSelect(1));
  EXPECT_EQ(b.GetUserRole(5), 0);
  EXPECT_EQ(b.GetProviderRole(5), 1);
  // The original still has its leading blanks and would encode differently. With the title in its
  // stripped form, both records must give the same bytes.
  a.SetCalled(u"ANY");
  EXPECT_EQ(Encode(b), Encode(a));
}

TEST(AssociateRoundTrip, AcceptGetsRoleAndExtendedNegotiationBackThroughTheRequest) {
  VDicomAssociate rq(TRUE);
  rq.AddPresentation(1, 0, u"1.2.840.10008.1.1");
  rq.AddPresentation(3, 0, u"1.2.840.10008.5.1.4.1.1.2");
  rq.AddPresentation(7, 0, u"1.2.840.10008.5.1.4.1.1.4");

  VDicomAssociate ac(rq);  // the natural way to build the answer
  ac.SetRequest(FALSE);
  ac.SetRoleSelect(3, TRUE, 1, 1);
  const V_UINT8 ext[] = {9, 8, 7, 6};
  ac.SetExtended(7, ext, 4);
  // A transfer syntax is added to context 3 alone; the other two are encoded without one and must
  // still decode.
  ac.AddTransfer(3, u"1.2.840.10008.1.2");
  const Bytes acBytes = Encode(ac);
  EXPECT_EQ(acBytes[0], 0x02);

  VDicomAssociate received(FALSE);
  // The role sub-item holds just the CT class UID. The request maps it to identifier 3, and the
  // role is then stored in the accept's context 3, although that context has no abstract syntax of
  // its own.
  ASSERT_EQ(Decode(received, acBytes, &rq), 0);
  EXPECT_FALSE(received.IsRequest());
  EXPECT_TRUE(received.IsRoleSelect(3));
  EXPECT_EQ(received.GetUserRole(3), 1);
  EXPECT_FALSE(received.IsRoleSelect(1));
  ASSERT_EQ(received.GetLengthExtended(7), 4u);
  EXPECT_EQ(std::memcmp(received.GetExtended(7), ext, 4), 0);
  // An accept carries no abstract syntax.
  EXPECT_STREQ(received.GetAbstractA(3), "");

  // Without the request as reference the role and extended sub-items find nothing.
  VDicomAssociate alone(FALSE);
  // Decoding still succeeds: a sub-item whose UID cannot be resolved is dropped and does not fail
  // the PDU.
  ASSERT_EQ(Decode(alone, acBytes), 0);
  EXPECT_FALSE(alone.IsRoleSelect(3));
  EXPECT_EQ(alone.GetLengthExtended(7), 0u);
}

TEST(AssociateRoundTrip, RawSubItemAndZeroMaxLengthSurvive) {
  // Zero stands for no limit in PS3.8. SetMaxLength refuses it with the flag set, but the decoder
  // has to take it from a peer and the encoder has to write it back.
  Bytes user = vknet::MaxLengthSub(0);
  Append(user, Item(0x58, Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  Append(user, Item(0x5A, Bytes{}));
  Bytes items = AppContext();
  Append(items, Item(0x50, user));
  const Bytes pdu = Associate(0x01, items);
  VDicomAssociate a(TRUE);
  ASSERT_EQ(Decode(a, pdu), 0);
  EXPECT_EQ(a.GetMaxLength(), 0u);
  ASSERT_EQ(a.GetUserInfoCount(), 2u);
  EXPECT_EQ(a.GetTypeUserInfo(0), 0x58);
  EXPECT_EQ(a.GetLengthUserInfo(0), 4);
  EXPECT_EQ(a.GetTypeUserInfo(1), 0x5A);
  // A sub-item without data still counts as an entry; its data pointer is null, so look at the
  // length before reading.
  EXPECT_EQ(a.GetDataUserInfo(1), nullptr);
  EXPECT_EQ(Encode(a), pdu);
}

TEST(AssociateRoundTrip, NonUtf8TitleBytesDecodeAndEncodeExactly) {
  Bytes body = vknet::AssociateFixed("", "");
  // 0xFF and 0xE9 are not valid UTF-8 here, and the NUL sits in the middle. The record must hold
  // the bytes with their length, since text cut at the NUL would lose 'C' and 0xE9.
  const uint8_t called[16] = {'A', 0xFF, 'B', 0x00, 'C', 0xE9, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  std::memcpy(body.data() + 4, called, 16);
  Append(body, AppContext());
  const Bytes pdu = vknet::Pdu(0x01, body);
  VDicomAssociate a(TRUE);
  // The PDU has no maximum length, so decoding must clear this flag; otherwise the final encoding
  // would gain a 0x50 item.
  a.SetMaxLength(TRUE, 16384);
  ASSERT_EQ(Decode(a, pdu), 0);
  V_WCHAR w[20];
  // The fill is nonzero, so the zero expected at w[3] must have been written by the getter.
  std::memset(w, 0x55, sizeof w);
  ASSERT_EQ(a.GetCalled(w, 20), 0);
  // Not UTF-8: the fall-back code page gives U+00FF; the NUL ends the wide text.
  EXPECT_EQ(w[0], u'A');
  EXPECT_EQ(w[1], u'\u00FF');
  EXPECT_EQ(w[2], u'B');
  EXPECT_EQ(w[3], 0);
  // The blanks stripped at the end of the title come back as padding, and the bytes after the NUL
  // are still there.
  EXPECT_EQ(Encode(a), pdu);
}

// ---------------------------------------------------------------- hostile PDUs

struct DecodeCase {
  const char* name;
  Bytes pdu;
  int nExpected;
};

Bytes WithContextItem(const Bytes& contextItem) {
  Bytes items = AppContext();
  Append(items, contextItem);
  return Associate(0x01, items);
}

// The bytes in before go ahead of the user information, so that a sub-item naming a UID has a
// context to match and fails for its length, not for a missing context.
Bytes WithUserSub(const Bytes& sub, const Bytes& before = {}) {
  Bytes items = AppContext();
  Append(items, before);
  Append(items, Item(0x50, sub));
  return Associate(0x01, items);
}

// The cases aim at one defect at a time, with enclosing lengths computed by the builders, so the
// expected code can be tied to that defect.
std::vector<DecodeCase> DecodeCases() {
  std::vector<DecodeCase> v;
  const std::string uid65(65, '1');
  const Bytes ctxVerification = vknet::RequestContext(1, vknet::kVerification, {vknet::kImplicitLE});
  {
    Bytes pdu = Associate(0x01, {});
    // One byte below the 74 that header and fixed part need. The length field still says 68, while
    // 67 bytes follow the header.
    pdu.resize(73);
    v.push_back({"73 bytes", pdu, DICOM_ERROR_PDU_LENGTH});
  }
  {
    // The item claims 30 bytes but 10 follow; trusting the field would read past the buffer.
    Bytes pdu = Associate(0x01, vknet::ItemWithLength(0x10, 30, Bytes(10, '1')));
    v.push_back({"item past the end", pdu, DICOM_ERROR_PDU_LENGTH});
  }
  {
    // An item header takes 4 bytes (type, reserved, 16-bit length), and 3 are left.
    Bytes pdu = Associate(0x01, Bytes{0x10, 0, 0});
    v.push_back({"item header cut", pdu, DICOM_ERROR_PDU_LENGTH});
  }
  // A transfer syntax belongs inside a presentation context. Its length is right, so the refusal
  // is about the type.
  v.push_back({"0x40 at top level", Associate(0x01, TextItem(0x40, vknet::kImplicitLE)), DICOM_ERROR_PDU_TYPE});
  {
    Bytes items = ctxVerification;
    Append(items, ctxVerification);
    v.push_back({"duplicate identifier", Associate(0x01, items), DICOM_ERROR_PARAMETER});
  }
  // A context item needs 4 bytes before its sub-items: identifier, reserved, result or reserved,
  // reserved.
  v.push_back({"0x20 of length 2", WithContextItem(Item(0x20, Bytes{1, 0})), DICOM_ERROR_PDU_LENGTH});
  {
    Bytes body{1, 0, 0, 0};
    // The outer item has the right length; the inner one claims 40 bytes where 5 follow. Sub-items
    // must be checked against their parent and not just against the end of the PDU.
    Append(body, vknet::ItemWithLength(0x30, 40, Bytes(5, '1')));
    v.push_back({"sub-item past its context", WithContextItem(Item(0x20, body)), DICOM_ERROR_PDU_LENGTH});
  }
  // The maximum length is a 32-bit value, and the 0x53 item below it holds two 16-bit counts, so
  // both need exactly 4 bytes of data.
  v.push_back({"0x51 of length 2", WithUserSub(Item(0x51, Bytes{0, 1})), DICOM_ERROR_PDU_LENGTH});
  v.push_back({"0x53 of length 0", WithUserSub(Item(0x53, Bytes{})), DICOM_ERROR_PDU_LENGTH});
  {
    Bytes sub;
    // This sub-item agrees with itself (2 + 65 + 2 bytes); it is refused because a UID may have at
    // most 64 bytes.
    Put16(sub, 65);
    vknet::PutText(sub, uid65);
    sub.push_back(1);
    sub.push_back(1);
    v.push_back({"0x54 UID length 65", WithUserSub(Item(0x54, sub), ctxVerification), DICOM_ERROR_PDU_LENGTH});
  }
  {
    Bytes sub;
    // With a UID of 10 bytes the sub-item would have 2 + 10 + 2 = 14 bytes, but it has 21. The UID
    // length must account for the whole role sub-item.
    Put16(sub, 10);  // the UID has 17 bytes
    vknet::PutText(sub, vknet::kVerification);
    sub.push_back(1);
    sub.push_back(1);
    v.push_back({"0x54 UID length mismatched", WithUserSub(Item(0x54, sub), ctxVerification),
                 DICOM_ERROR_PDU_LENGTH});
  }
  // One byte cannot even hold the 16-bit UID length, so the size has to be checked before that
  // field is read.
  v.push_back({"0x54 of 1 byte", WithUserSub(Item(0x54, Bytes{0}), ctxVerification), DICOM_ERROR_PDU_LENGTH});
  {
    Bytes sub;
    // 30 bytes are claimed and 17 follow the length field. Unlike in role selection, the bytes
    // after the UID are free data, so just a UID that is too long can be detected.
    Put16(sub, 30);
    vknet::PutText(sub, vknet::kVerification);
    v.push_back({"0x56 UID longer than its sub-item", WithUserSub(Item(0x56, sub), ctxVerification),
                 DICOM_ERROR_PDU_LENGTH});
  }
  v.push_back({"0x56 of 1 byte", WithUserSub(Item(0x56, Bytes{0})), DICOM_ERROR_PDU_LENGTH});
  // 65 bytes are one over the 64-byte limit for this text and the two below. Transfer syntaxes
  // behave differently: OverlongTextsAreKeptCut shows one of 70 bytes being shortened.
  v.push_back({"application context of 65", Associate(0x01, TextItem(0x10, uid65)), DICOM_ERROR_PDU_LENGTH});
  v.push_back({"0x52 of 65", WithUserSub(TextItem(0x52, uid65)), DICOM_ERROR_PDU_LENGTH});
  v.push_back({"0x55 of 65", WithUserSub(TextItem(0x55, uid65)), DICOM_ERROR_PDU_LENGTH});
  {
    Bytes user = vknet::MaxLengthSub(16384);
    user.push_back(0x58);  // a sub-item header cut short at the item's end
    v.push_back({"sub-item header cut", WithUserSub(user), DICOM_ERROR_PDU_LENGTH});
  }
  // The smallest PDU that passes. It lacks even the application context, so the decoder does not
  // insist on that item.
  v.push_back({"74 bytes, no items", Associate(0x01, {}), DICOM_SUCCESS});
  return v;
}

TEST(AssociateDecode, HostilePdus) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    VDicomAssociate a(TRUE);
    EXPECT_EQ(Decode(a, c.pdu), c.nExpected);
  }
}

TEST(AssociateDecode, NullArguments) {
  VDicomAssociate a(TRUE);
  const V_UINT8 b[80] = {};
  V_UINT32 n = 80;
  EXPECT_EQ(a.SetBinary(nullptr, &n, nullptr), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(a.SetBinary(b, nullptr, nullptr), DICOM_ERROR_PARAMETER);
  // Without a length pointer the sizing call has nowhere to put its result; a null buffer alone is
  // legal.
  EXPECT_EQ(a.GetBinary(nullptr, nullptr), DICOM_ERROR_PARAMETER);
}

TEST(AssociateDecode, OverlongTextsAreKeptCut) {
  const std::string version20 = "ABCDEFGHIJKLMNOPQRST";
  // The prefix has 20 characters, so 50 nines bring the UID to 70, of which the record keeps 64.
  const std::string ts70 = "1.2.840.10008.1.2.1." + std::string(50, '9');
  ASSERT_EQ(ts70.size(), 70u);
  Bytes ctx = vknet::RequestContext(1, vknet::kVerification, {ts70});
  Bytes items = AppContext();
  Append(items, ctx);
  Append(items, Item(0x50, TextItem(0x55, version20)));
  VDicomAssociate a(TRUE);
  ASSERT_EQ(Decode(a, Associate(0x01, items)), 0);
  // A version name between 17 and 64 bytes is cut to 16, while one of 65 bytes fails the whole
  // PDU, as the decode table shows.
  EXPECT_EQ(std::string(a.GetImplementVersionA()), version20.substr(0, 16));
  EXPECT_EQ(std::string(a.GetTransferA(1, 0)), ts70.substr(0, 64));
  EXPECT_FALSE(a.IsMaxLength());  // the decoder clears the present flags first
}

TEST(AssociateDecode, DecodingResetsAndStripsWhatItReads) {
  VDicomAssociate a(FALSE);
  // A leftover that must not survive: decoding replaces the contexts instead of adding to them,
  // hence the count of 1 below.
  a.AddPresentation(9, 0, u"1.2.3");
  Bytes items = TextItem(0x10, "  1.2.840.10008.3.1.1.1 ");
  Append(items, vknet::RequestContext(1, " 1.2.840.10008.1.1 ", {" 1.2.840.10008.1.2"}));
  ASSERT_EQ(Decode(a, Associate(0x01, items, " ANY", "ME  ")), 0);
  EXPECT_TRUE(a.IsRequest());
  EXPECT_EQ(a.GetPresentationCount(), 1u);
  V_WCHAR w[64];
  ASSERT_EQ(a.GetApplication(w, 64), 0);
  EXPECT_EQ(std::u16string(w), u"1.2.840.10008.3.1.1.1");
  EXPECT_STREQ(a.GetAbstractA(1), "1.2.840.10008.1.1");
  EXPECT_STREQ(a.GetTransferA(1, 0), "1.2.840.10008.1.2");
  EXPECT_EQ(Called(a), u"ANY");
  EXPECT_EQ(Calling(a), u"ME");
}

// A role reply is resolved in two steps: its UID gives an identifier in the request, and that
// identifier must exist in the accept. A miss in the first step is ignored, a miss in the second
// refuses the PDU.
TEST(AssociateDecode, AcceptRoleSubItems) {
  VDicomAssociate rq(TRUE);
  rq.AddPresentation(1, 0, u"1.2.840.10008.1.1");
  rq.AddPresentation(3, 0, u"1.2.840.10008.5.1.4.1.1.2");

  // The reference lacks the UID: ignored.
  {
    Bytes items = AppContext();
    Append(items, vknet::AcceptContext(1, 0, vknet::kImplicitLE));
    Append(items, Item(0x50, vknet::RoleSub("1.2.840.10008.5.1.4.1.1.4", 1, 1)));
    VDicomAssociate ac(FALSE);
    EXPECT_EQ(Decode(ac, Associate(0x02, items), &rq), 0);
    EXPECT_FALSE(ac.IsRoleSelect(1));
  }
  // The reference has it, this record lacks the context: 9.
  {
    Bytes items = AppContext();
    Append(items, vknet::AcceptContext(1, 0, vknet::kImplicitLE));
    Append(items, Item(0x50, vknet::RoleSub("1.2.840.10008.5.1.4.1.1.2", 1, 1)));
    VDicomAssociate ac(FALSE);
    EXPECT_EQ(Decode(ac, Associate(0x02, items), &rq), DICOM_ERROR_PARAMETER);
  }
  // Role selection goes to the first context with that abstract syntax.
  {
    VDicomAssociate twice(TRUE);
    twice.AddPresentation(1, 0, u"1.2.840.10008.1.1");
    twice.AddPresentation(3, 0, u"1.2.840.10008.1.1");
    Bytes items = AppContext();
    Append(items, vknet::AcceptContext(1, 0, vknet::kImplicitLE));
    Append(items, vknet::AcceptContext(3, 0, vknet::kImplicitLE));
    Append(items, Item(0x50, vknet::RoleSub(vknet::kVerification, 0, 1)));
    VDicomAssociate ac(FALSE);
    ASSERT_EQ(Decode(ac, Associate(0x02, items), &twice), 0);
    EXPECT_TRUE(ac.IsRoleSelect(1));
    EXPECT_FALSE(ac.IsRoleSelect(3));
  }
}

TEST(AssociateDecode, EitherContextItemTypeInEitherPdu) {
  Bytes items = AppContext();
  // An accept context (0x21) with result 3 inside a request PDU. The item type decides how the
  // context is read, so the result is kept although the PDU is a request.
  Append(items, vknet::AcceptContext(1, 3, vknet::kImplicitLE));
  VDicomAssociate a(TRUE);
  ASSERT_EQ(Decode(a, Associate(0x01, items)), 0);
  EXPECT_EQ(a.GetResult(1), 3);
  EXPECT_EQ(a.GetTransferCount(1), 1u);
}

// ---------------------------------------------------------------- setters

TEST(AssociateSetters, MaxLength) {
  struct {
    BOOL bPresent;
    V_UINT32 n;
    int nExpected;
  } cases[] = {{TRUE, 7, 9}, {TRUE, 16385, 9}, {TRUE, 0, 9}, {FALSE, 8, 0}, {FALSE, 7, 9}, {TRUE, 8, 0}};
  // The odd values 7 and 16385 are refused, and so is 0, while 8 passes. The value is checked even
  // when the flag is FALSE, as the case with 7 shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    VDicomAssociate a(TRUE);
    EXPECT_EQ(a.SetMaxLength(c.bPresent, c.n), c.nExpected);
    // A refused value leaves the reset default of 16384 in place.
    EXPECT_EQ(a.GetMaxLength(), c.nExpected == 0 ? c.n : 16384u);
  }
}

TEST(AssociateSetters, TextLimitsCountUtf8Bytes) {
  const std::u16string s64(64, u'A'), s65(65, u'A');
  // 64 characters but 65 bytes, because the accented letter takes two bytes in UTF-8. A limit
  // counted in characters would let it through.
  const std::u16string s63e = std::u16string(63, u'A') + u"\u00E9";
  struct {
    const char* name;
    int (VDicomAssociate::*set)(const V_WCHAR*);
  } setters[] = {{"called", &VDicomAssociate::SetCalled},
                 {"calling", &VDicomAssociate::SetCalling},
                 {"application", &VDicomAssociate::SetApplication}};
  for (const auto& s : setters) {
    SCOPED_TRACE(s.name);
    VDicomAssociate a(TRUE);
    EXPECT_EQ((a.*s.set)(s64.c_str()), 0);
    EXPECT_EQ((a.*s.set)(s65.c_str()), 9);
    EXPECT_EQ((a.*s.set)(s63e.c_str()), 9);
    EXPECT_EQ((a.*s.set)(nullptr), 9);
  }
  VDicomAssociate a(TRUE);
  EXPECT_EQ(a.SetCalled(s64.c_str()), 0);
  EXPECT_EQ(a.SetCalled(s65.c_str()), 9);
  EXPECT_EQ(Called(a), s64);  // a refused text leaves the old one
  EXPECT_EQ(a.SetImplementClass(TRUE, s64.c_str()), 0);
  EXPECT_EQ(a.SetImplementClass(TRUE, s65.c_str()), 9);
  EXPECT_EQ(a.SetImplementVersion(TRUE, std::u16string(16, u'V').c_str()), 0);
  EXPECT_EQ(a.SetImplementVersion(TRUE, std::u16string(17, u'V').c_str()), 9);
  EXPECT_EQ(a.SetImplementVersion(TRUE, u"ABCDEFGHIJKLMNO\u00E9"), 9);  // 16 characters, 17 bytes
  EXPECT_EQ(a.AddPresentation(1, 0, s65.c_str()), 9);
  // The refused call before must not have reserved identifier 1, or this one would fail as a
  // duplicate.
  EXPECT_EQ(a.AddPresentation(1, 0, s64.c_str()), 0);
  EXPECT_EQ(a.AddTransfer(1, s65.c_str()), 9);
  EXPECT_EQ(a.SetAbstract(1, s65.c_str()), 9);
}

TEST(AssociateSetters, Utf8TextReadsBackAsWideText) {
  VDicomAssociate a(TRUE);
  ASSERT_EQ(a.SetCalled(u"R\u00D6NTGEN"), 0);
  EXPECT_EQ(Called(a), u"R\u00D6NTGEN");
  const Bytes b = Encode(a);
  // Seven characters become eight bytes, so the comparison covers offsets 10 to 17.
  EXPECT_EQ(std::string(b.begin() + 10, b.begin() + 18), "R\xC3\x96NTGEN");
}

TEST(AssociateSetters, GettersTerminateWithinTheLength) {
  VDicomAssociate a(TRUE);
  ASSERT_EQ(a.SetCalled(u"ABCDEF"), 0);
  V_WCHAR w[8];
  // For \"ABCDEF\" a length of 1 leaves room for the terminator alone, 3 gives \"AB\", 6 gives
  // \"ABCDE\" and 7 is the first that holds the whole title.
  for (V_UINT32 n : {1u, 3u, 6u, 7u}) {
    SCOPED_TRACE(n);
    std::fill(std::begin(w), std::end(w), u'#');
    ASSERT_EQ(a.GetCalled(w, n), 0);
    EXPECT_EQ(w[n - 1], 0);
    EXPECT_EQ(std::u16string(w), std::u16string(u"ABCDEF").substr(0, n - 1));
    // The cells past the given length keep their '#', so neither padding nor a late terminator is
    // written there.
    for (V_UINT32 i = n; i < 8; ++i) EXPECT_EQ(w[i], u'#');
  }
  std::fill(std::begin(w), std::end(w), u'#');
  // Zero length is a success that writes nothing, not even a terminator; the caller must not read
  // the buffer as text afterwards.
  EXPECT_EQ(a.GetCalled(w, 0), 0);
  EXPECT_EQ(w[0], u'#');
  EXPECT_EQ(a.GetCalled(nullptr, 4), 9);
  // A surrogate pair is not split.
  ASSERT_EQ(a.SetCalling(u"A\U0001F600"), 0);
  // The text needs four units with its terminator: one for the letter, two for the pair, one for
  // the end. With three, the whole pair is dropped instead of leaving half of it.
  V_WCHAR p[3];
  ASSERT_EQ(a.GetCalling(p, 3), 0);
  EXPECT_EQ(std::u16string(p), u"A");
}

TEST(AssociateSetters, Presentations) {
  VDicomAssociate a(TRUE);
  ASSERT_EQ(a.AddPresentation(1, 0, u"1.1"), 0);
  ASSERT_EQ(a.AddPresentation(3, 0, u"1.3"), 0);
  EXPECT_EQ(a.AddPresentation(3, 0, u"1.4"), 9);
  // The first argument is a position, the second the new identifier. 3 is taken by position 1, and
  // position 2 in the next call does not exist; the third call renames context 1 to 5.
  EXPECT_EQ(a.SetPresentation(0, 3), 9);
  EXPECT_EQ(a.SetPresentation(2, 5), 9);
  EXPECT_EQ(a.SetPresentation(0, 5), 0);
  EXPECT_EQ(a.GetPresentation(0), 5);
  EXPECT_EQ(a.GetPresentation(2), 0);
  EXPECT_EQ(a.SetAbstract(7, u"1.7"), 9);
  EXPECT_EQ(a.SetResult(7, 1), 9);
  // An unknown identifier reads as 0, the same value as acceptance, so callers have to know that
  // the context exists.
  EXPECT_EQ(a.GetResult(7), 0);
  EXPECT_EQ(a.AddTransfer(7, u"1.2"), 9);
  EXPECT_EQ(a.SetRoleSelect(7, TRUE, 1, 1), 9);
  EXPECT_EQ(a.SetExtended(7, nullptr, 0), 9);
  // Null data with a nonzero length is refused. Null with length 0 is legal on an existing context
  // and clears the data, as used further down.
  EXPECT_EQ(a.SetExtended(5, nullptr, 3), 9);

  ASSERT_EQ(a.AddTransfer(5, u"1.2"), 0);
  ASSERT_EQ(a.AddTransfer(5, u"1.2.1"), 0);
  EXPECT_EQ(a.SetTransfer(5, 2, u"1.2.2"), 9);
  EXPECT_EQ(a.SetTransfer(5, 1, u"1.2.2"), 0);
  // Deleting position 0 moves \"1.2.2\" down from position 1, so the next delete at position 1
  // finds nothing.
  EXPECT_EQ(a.DelTransfer(5, 0), 0);
  EXPECT_EQ(a.DelTransfer(5, 1), 9);
  EXPECT_STREQ(a.GetTransferA(5, 0), "1.2.2");
  EXPECT_EQ(a.GetTransferA(5, 1), nullptr);
  const V_UINT8 ext[] = {1, 2};
  ASSERT_EQ(a.SetExtended(5, ext, 2), 0);
  ASSERT_EQ(a.SetExtended(5, nullptr, 0), 0);
  EXPECT_EQ(a.GetExtended(5), nullptr);
  a.DelPresentation(5);
  // Deleting an unknown identifier is silently ignored; context 3 is the one that remains.
  a.DelPresentation(99);
  EXPECT_EQ(a.GetPresentationCount(), 1u);
  EXPECT_EQ(a.GetTransferCount(5), 0u);

  EXPECT_EQ(a.AddUserInfo(0x58, nullptr, 2), 9);
  EXPECT_EQ(a.AddUserInfo(0x58, ext, 2), 0);
  // Position 1 is just past the single entry. SetUserInfo replaces existing entries and does not
  // append.
  EXPECT_EQ(a.SetUserInfo(1, 0x59, ext, 1), 9);
  EXPECT_EQ(a.SetUserInfo(0, 0x59, ext, 1), 0);
  EXPECT_EQ(a.GetTypeUserInfo(0), 0x59);
  EXPECT_EQ(a.DelUserInfo(1), 9);
  EXPECT_EQ(a.DelUserInfo(0), 0);
  EXPECT_EQ(a.GetUserInfoCount(), 0u);
}

// ---------------------------------------------------------------- limits

TEST(AssociateLimits, ItemsAbove65535BytesRefuseTheSizingCall) {
  const std::string ts60 = "1.2.840.10008.1.2.1." + std::string(40, '7');
  {
    VDicomAssociate a(TRUE);
    a.AddPresentation(1, 0, u"1.2.840.10008.1.1");
    // A syntax item takes 4 + 60 = 64 bytes, so 1100 of them need 70400, more than the 16-bit
    // length of the context item can express. The setters take them; the refusal comes from
    // GetBinary.
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(a.AddTransferA(1, ts60.c_str()), 0);
    V_UINT32 n = 0;
    EXPECT_EQ(a.GetBinary(nullptr, &n), 9);
  }
  {
    VDicomAssociate a(TRUE);
    a.AddPresentation(1, 0, u"1.2.840.10008.1.1");
    std::vector<V_UINT8> ext(70000, 0x42);
    // The setter stores 70000 bytes without complaint; the size becomes an error when the sub-item
    // would have to be encoded.
    ASSERT_EQ(a.SetExtended(1, ext.data(), V_UINT32(ext.size())), 0);
    V_UINT32 n = 0;
    EXPECT_EQ(a.GetBinary(nullptr, &n), 9);
  }
  {
    // Raw entries that fit one by one but not together in the user information item.
    VDicomAssociate a(TRUE);
    std::vector<V_UINT8> raw(40000, 1);
    a.AddUserInfo(0x58, raw.data(), 40000);
    a.AddUserInfo(0x59, raw.data(), 40000);
    V_UINT32 n = 0;
    // The two entries need 2 * (4 + 40000) = 80008 bytes, so the length of the enclosing item must
    // be checked as well as that of its parts.
    EXPECT_EQ(a.GetBinary(nullptr, &n), 9);
  }
}

TEST(AssociateLimits, ShortBufferIsRefusedAndUntouched) {
  VDicomAssociate a(TRUE);
  a.Default();
  V_UINT32 n = 0;
  ASSERT_EQ(a.GetBinary(nullptr, &n), 0);
  // The 16 extra bytes and the 0xAA fill reveal a write past the encoded size or into a refused
  // buffer.
  std::vector<V_UINT8> b(n + 16, 0xAA);
  V_UINT32 nShort = n - 1;
  EXPECT_EQ(a.GetBinary(b.data(), &nShort), 9);
  for (V_UINT8 x : b) ASSERT_EQ(x, 0xAA);
  // A longer buffer: the length field and *length are the real size, the rest untouched.
  V_UINT32 nLong = n + 16;
  ASSERT_EQ(a.GetBinary(b.data(), &nLong), 0);
  EXPECT_EQ(nLong, n);
  // Bytes 2 to 5 hold the PDU length, high byte first, without the 6 header bytes; it must follow
  // the encoded size and not the larger buffer.
  EXPECT_EQ((V_UINT32(b[2]) << 24 | V_UINT32(b[3]) << 16 | V_UINT32(b[4]) << 8 | b[5]), n - 6);
  for (size_t i = n; i < b.size(); ++i) ASSERT_EQ(b[i], 0xAA);
}

// ---------------------------------------------------------------- others

TEST(AssociateOthers, DefaultProposesEveryStorageClassWithUncompressedSyntaxes) {
  VDicomAssociate a(TRUE);
  ASSERT_EQ(a.Default(), 0);
  ASSERT_EQ(a.GetPresentationCount(), 116u);
  for (V_UINT32 i = 0; i < a.GetPresentationCount(); ++i) {
    const V_UINT8 id = a.GetPresentation(i);
    // Position i carries identifier 2 * i + 1, so the last of the 116 contexts, position 115, has
    // 231. FindNextAbstract counts on this numbering.
    ASSERT_EQ(id, 2 * i + 1);
    ASSERT_EQ(a.GetTransferCount(id), 4u);
    EXPECT_TRUE(a.IsRoleSelect(id));
    EXPECT_EQ(a.GetUserRole(id), 1);
    EXPECT_EQ(a.GetProviderRole(id), 1);
    EXPECT_EQ(a.GetResult(id), 0);
  }
  EXPECT_EQ(a.GetPresentation(115), 231);
  EXPECT_STREQ(a.GetTransferA(1, 0), "1.2.840.10008.1.2");
  EXPECT_STREQ(a.GetTransferA(1, 1), "1.2.840.10008.1.2.1");
  EXPECT_STREQ(a.GetTransferA(1, 2), "1.2.840.10008.1.2.1.99");
  EXPECT_STREQ(a.GetTransferA(1, 3), "1.2.840.10008.1.2.2");
  EXPECT_NE(a.FindAbstract(u"1.2.840.10008.1.1"), 0);
  // It keeps the request flag and starts from a reset record.
  VDicomAssociate ac(FALSE);
  // Default() must discard this context, or the count below would be 117.
  ac.AddPresentation(255, 0, u"1.2");
  ASSERT_EQ(ac.Default(), 0);
  EXPECT_FALSE(ac.IsRequest());
  EXPECT_EQ(ac.GetPresentationCount(), 116u);
  int r = -1;
  const Bytes b = Encode(a, &r);
  EXPECT_EQ(r, 0);
  VDicomAssociate back(FALSE);
  EXPECT_EQ(Decode(back, b), 0);
  EXPECT_EQ(back.GetPresentationCount(), 116u);
}

TEST(AssociateOthers, FindNextAbstractStartsAtIdDivTwoPlusOne) {
  VDicomAssociate a(TRUE);
  a.AddPresentation(1, 0, u"1.2.3");
  a.AddPresentation(3, 0, u"1.2.3");
  a.AddPresentation(5, 0, u"1.9");
  a.AddPresentation(7, 0, u"1.2.3");
  EXPECT_EQ(a.FindAbstract(u"1.2.3"), 1);
  EXPECT_EQ(a.FindNextAbstract(1, u"1.2.3"), 3);
  // The search starts at position 3 / 2 + 1 = 2, passes \"1.9\" there and finds identifier 7 at
  // position 3. For 7 it starts at position 4, past the end, and gives 0.
  EXPECT_EQ(a.FindNextAbstract(3, u"1.2.3"), 7);
  EXPECT_EQ(a.FindNextAbstract(7, u"1.2.3"), 0);
  EXPECT_EQ(a.FindNextAbstract(0, u"1.2.3"), 3);  // position 1, not 0
  EXPECT_EQ(a.GetAbstractCount(u"1.2.3"), 3u);
  EXPECT_EQ(a.GetAbstractCount(u"1.9"), 1u);
  EXPECT_EQ(a.GetAbstractCount(u"2"), 0u);
  EXPECT_EQ(a.FindAbstract(nullptr), 0);
}

TEST(AssociateOthers, AbstractCountEndsWithIrregularIdentifiers) {
  // id 1 sits at position 1: the next search starts at position 1 again.
  VDicomAssociate a(TRUE);
  a.AddPresentation(9, 0, u"1.8");
  a.AddPresentation(1, 0, u"1.2.3");
  a.AddPresentation(3, 0, u"1.2.3");
  // 1 / 2 + 1 = 1 is the position of identifier 1 itself, so the search meets the same context
  // again and the count ends at 1 although two contexts match. Counts are right when position i
  // has identifier 2 * i + 1.
  EXPECT_EQ(a.GetAbstractCount(u"1.2.3"), 1u);
}

TEST(AssociateOthers, DeepCopySurvivesResetAndDeletionOfTheOriginal) {
  auto original = std::make_unique<VDicomAssociate>(TRUE);
  original->SetCalled(u"PEER");
  original->AddPresentation(1, 0, u"1.2.840.10008.1.1");
  original->AddTransfer(1, u"1.2.840.10008.1.2");
  const V_UINT8 ext[] = {5, 6, 7};
  original->SetExtended(1, ext, 3);
  const V_UINT8 raw[] = {1};
  original->AddUserInfo(0x58, raw, 1);
  original->SetImplementClass(TRUE, u"1.2.3");
  const Bytes before = Encode(*original);

  VDicomAssociate copy(*original);
  VDicomAssociate assigned(FALSE);
  // The target starts with another context and as an accept, so assignment has to replace both the
  // old contents and the request flag.
  assigned.AddPresentation(9, 0, u"9");
  assigned = *original;
  // Resetting and then destroying the original exposes copies that share its buffers: they would
  // change or point to freed memory.
  original->Reset(FALSE);
  original.reset();
  EXPECT_EQ(Encode(copy), before);
  EXPECT_EQ(Encode(assigned), before);
  EXPECT_EQ(copy.GetExtended(1)[2], 7);
  // Self-assignment must leave the record intact; releasing the old buffers before copying would
  // destroy the source.
  assigned = assigned;
  EXPECT_EQ(Encode(assigned), before);
}

TEST(AssociateOthers, CInterfaceForwards) {
  VDicomAssociate* a = V_DicomCreateAssociate(TRUE);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(V_DicomIsRequest(a));
  EXPECT_EQ(V_DicomSetCalled(a, u"X"), 0);
  EXPECT_EQ(V_DicomAddPresentation(a, 1, 0, u"1.2"), 0);
  EXPECT_EQ(V_DicomGetPresentationCount(a), 1u);
  EXPECT_EQ(V_DicomDefaultAssociate(a), 0);
  // The context added above is gone: Default() resets through the C functions as it does through
  // the class.
  EXPECT_EQ(V_DicomGetPresentationCount(a), 116u);
  V_DicomSetVersion(a, 2);
  EXPECT_EQ(V_DicomGetVersion(a), 2);
  // A record from V_DicomCreateAssociate is given back here, and the handle is invalid afterwards.
  // Null is accepted, as the next call shows.
  V_DicomFreeAssociate(a);
  V_DicomFreeAssociate(nullptr);
}

}  // namespace
