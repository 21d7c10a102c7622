// VDicomAssociate: the A-ASSOCIATE-RQ/-AC record, its PDU encoding and decoding, and its
// C functions. Every length read from a PDU is checked against the bytes that hold it.
#define VK_SOURCE VK_SOURCE_NAME(Associat)
#include "Utils.hpp"

#include <VKDicom/VDicomAssociate.hpp>
#include <VKDicom/VDicomUID.hpp>

#include <cstring>
#include <string>
#include <utility>

namespace vkd::assoc {

// One presentation context, held by pointer in m_ppContexts. AddContext and CloneContext take raw
// memory and zero it, so no constructor runs: a new member must be valid as all-zero bytes, be
// copied in CloneContext and, if it owns memory, be released in FreeContext.
struct Context {
  // The key for lookups. AddContext and SetPresentation refuse a value already in the list, so
  // FindPresentation has at most one match.
  V_UINT8 nID;
  V_UINT8 nResult;
  // Stays empty after decoding an item without a 0x30 sub-item; GetBinary writes that sub-item for
  // a request and leaves it out of an accept.
  Text abstract;
  // Owned array of nTransferCapacity slots, of which the first nTransfers hold texts; the slots
  // behind them are uninitialised.
  Text* pTransfers;
  V_UINT32 nTransfers;
  V_UINT32 nTransferCapacity;
  // Decides whether GetBinary writes a 0x54 sub-item for this context. The two role bytes below
  // keep their values even while this is FALSE.
  BOOL bRole;
  V_UINT8 nUserRole;
  V_UINT8 nProviderRole;
  // Byte count of pExtended. Zero goes with a null pointer and means that no 0x56 sub-item is
  // written.
  V_UINT32 nExtended;
  V_UINT8* pExtended;
};

// A user information sub-item kept as raw bytes: one added by the caller, or one whose type
// DecodeUserInfo has no case for. The 16-bit length matches the length field of a PDU item, so a
// stored entry fits its own header.
struct UserInfo {
  V_UINT8 nType;
  V_UINT16 nLength;
  // Owned copy, null when nLength is 0.
  V_UINT8* pData;
};

}  // namespace vkd::assoc

using vkd::assoc::Context;
using vkd::assoc::Text;
using vkd::assoc::UserInfo;

namespace {

// Limit in bytes for UIDs. The setters for the called and calling titles use it too, although
// GetBinary writes at most kAETitleField bytes of those.
constexpr size_t kMaxText = 64;
constexpr size_t kMaxVersionName = 16;
// Fixed width of a title in the PDU header, padded with spaces on the right.
constexpr size_t kAETitleField = 16;
// The fixed part before the first item: type 1, reserved 1, length 4, version 2, reserved 2, two
// titles of 16 and 32 reserved bytes, 74 in total.
constexpr size_t kHeaderSize = 74;
// Largest value of an item's 16-bit length field, which does not count the 4-byte item header.
constexpr size_t kMaxItem = 0xFFFF;
// The default application context is static: a reset never needs memory.
constinit const char kDefaultApplication[] = "1.2.840.10008.3.1.1.1";

// ---------------------------------------------------------------- texts

void TextFree(Text& t) {
  // The default application text is static storage, recognised by its address and not by its
  // contents, so it must never reach VK_FREE. A heap copy with the same characters is freed
  // normally.
  if (t.p && t.p != kDefaultApplication) VK_FREE(t.p);
  t.p = nullptr;
  t.n = 0;
}

// Replaces t with a copy of n bytes; false (t unchanged) when memory runs out.
bool TextSet(Text& t, const char* p, size_t n) {
  // Empty text is stored as a null pointer with length 0, not as an allocated "". Code that reads
  // t.p directly has to allow for null; p itself may be null here because it is not read.
  if (n == 0) {
    TextFree(t);
    return true;
  }
  // One byte more than n for the terminator, which lets TextC hand the stored bytes out as a C
  // string.
  char* q = static_cast<char*>(VK_ALLOC(n + 1));
  if (!q) return false;
  std::memcpy(q, p, n);
  q[n] = '\0';
  // The old text goes only after the copy is complete, so p may point into t itself, as when a
  // caller passes a getter's result back to the setter.
  TextFree(t);
  t.p = q;
  t.n = V_UINT32(n);
  return true;
}

// Points t at the static text instead of copying it. The const_cast relies on texts being replaced
// as a whole and not edited in place: writing through t.p would modify a constant.
void TextSetDefaultApplication(Text& t) {
  TextFree(t);
  t.p = const_cast<char*>(kDefaultApplication);
  // sizeof counts the terminator, so this is 22 - 1 = 21.
  t.n = sizeof kDefaultApplication - 1;
}

// Turns the null pointer of an empty text into "", so that null stays free to mean an unknown
// context or index in GetAbstractA and GetTransferA.
const char* TextC(const Text& t) { return t.p ? t.p : ""; }

// The length is compared first and memcmp is skipped for 0, since an empty text has a null
// pointer.
bool TextEquals(const Text& t, const char* p, size_t n) { return t.n == n && (n == 0 || std::memcmp(t.p, p, n) == 0); }

// The bytes without the spaces (0x20) at both ends.
void StripSpaces(const char*& p, size_t& n) {
  while (n > 0 && p[0] == ' ') ++p, --n;
  while (n > 0 && p[n - 1] == ' ') --n;
}

// Stored bytes as wide text: UTF-8 when they are UTF-8, else the fall-back code page,
// else one unit per byte. Never fails for lack of a conversion.
void ToWide(const Text& t, std::u16string& out) {
  out.clear();
  if (t.n == 0) return;
  if (vkd::Utf8ToUtf16(t.p, t.n, out)) return;
  if (vkd::CodePageToUtf16(vkd::FallbackCodePage(), t.p, t.n, out).ok()) return;
  out.assign(t.n, u'\0');
  // The cast to unsigned char prevents sign extension where char is signed: byte 0xE9 becomes
  // 0x00E9 and not 0xFFE9.
  for (size_t i = 0; i < t.n; ++i) out[i] = V_WCHAR(static_cast<unsigned char>(t.p[i]));
}

// Zero-fills the caller's buffer and writes as much of the text as fits before a
// terminator, never splitting a surrogate pair.
int CopyOut(const Text& t, V_WCHAR* pszBuffer, V_UINT32 nLength) {
  // A length of 0 succeeds even with a null buffer; null is an error only when there is something
  // to fill. nLength counts V_WCHAR units, not bytes.
  if (nLength == 0) return DICOM_SUCCESS;
  if (!pszBuffer) return DICOM_ERROR_PARAMETER;
  std::memset(pszBuffer, 0, size_t(nLength) * sizeof(V_WCHAR));
  // The conversion allocates, and the C functions pass this result straight on, so running out of
  // memory is turned into an error code here.
  try {
    std::u16string w;
    ToWide(t, w);
    // One unit is reserved for the terminator: a buffer of 8 takes at most 7 units. Truncation is
    // not reported, the result is still DICOM_SUCCESS.
    size_t n = w.size() < size_t(nLength) - 1 ? w.size() : size_t(nLength) - 1;
    // Applies only when the text was cut. With a buffer of 4 and two letters followed by a
    // surrogate pair, n starts as 3, w[2] is the high half, and n drops to 2. The zero fill above
    // supplies the terminator either way.
    if (n > 0 && n < w.size() && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
    std::memcpy(pszBuffer, w.data(), n * sizeof(V_WCHAR));
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
  return DICOM_SUCCESS;
}

// A wide argument as UTF-8 for a setter: 9 when null or above nLimit bytes.
int FromWide(const V_WCHAR* psz, size_t nLimit, vkd::U2A_Class& a) {
  // The order matters: null is reported as a parameter error before the converter's own state is
  // looked at, and the length is used only once the conversion is known to have had memory.
  if (!psz) return DICOM_ERROR_PARAMETER;
  if (a.NoMemory()) return DICOM_ERROR_MEMORY;
  // The limit counts UTF-8 bytes, not characters. A text of 33 letters that take two bytes each
  // has 66 bytes and is refused at a limit of 64.
  if (a.Length() > nLimit) return DICOM_ERROR_PARAMETER;
  return DICOM_SUCCESS;
}

// Null is refused but an empty string is accepted, and through TextSet it clears the text.
int SetLimited(Text& t, const char* p, size_t n, size_t nLimit) {
  if (!p) return DICOM_ERROR_PARAMETER;
  if (n > nLimit) return DICOM_ERROR_PARAMETER;
  return TextSet(t, p, n) ? DICOM_SUCCESS : DICOM_ERROR_MEMORY;
}

// ---------------------------------------------------------------- contexts

void FreeContext(Context* c) {
  // Releases the contents before the block that points to them. It also serves CloneContext for a
  // half-built context, which works because nTransfers counts only the texts already stored.
  if (!c) return;
  TextFree(c->abstract);
  for (V_UINT32 i = 0; i < c->nTransfers; ++i) TextFree(c->pTransfers[i]);
  VK_FREE(c->pTransfers);
  VK_FREE(c->pExtended);
  VK_FREE(c);
}

void FreeUserInfo(UserInfo* u) {
  if (!u) return;
  VK_FREE(u->pData);
  VK_FREE(u);
}

// Makes room for one more pointer in an array grown geometrically.
template <class T>
bool Reserve(T**& pp, V_UINT32 nCount, V_UINT32& nCapacity) {
  // Capacity runs 8, 16, 32 and so on. The array holds pointers, so growing it may move the array
  // but leaves the objects where they are, and a Context* obtained earlier stays valid.
  if (nCount < nCapacity) return true;
  // Keeps the doubling below from overflowing 32 bits.
  if (nCapacity >= 0x7FFFFFFFu) return false;
  const V_UINT32 nNew = nCapacity ? nCapacity * 2 : 8;
  // The result goes into q first: on failure pp still owns the old block and the list is
  // unchanged.
  T** q = static_cast<T**>(VK_REALLOC(pp, size_t(nNew) * sizeof(T*)));
  if (!q) return false;
  pp = q;
  nCapacity = nNew;
  return true;
}

// Same growth as Reserve, but this array holds Text values, so growing it can move them. A Text*
// into the array is invalid afterwards, while the character pointers handed out by GetTransferA
// survive, because the strings are separate blocks.
bool ReserveTransfers(Context* c) {
  if (c->nTransfers < c->nTransferCapacity) return true;
  if (c->nTransferCapacity >= 0x7FFFFFFFu) return false;
  const V_UINT32 nNew = c->nTransferCapacity ? c->nTransferCapacity * 2 : 4;
  Text* q = static_cast<Text*>(VK_REALLOC(c->pTransfers, size_t(nNew) * sizeof(Text)));
  if (!q) return false;
  c->pTransfers = q;
  c->nTransferCapacity = nNew;
  return true;
}

// Does not check the length; the callers hold it to kMaxText. The count rises only after the copy
// has succeeded, so a failure leaves the list as it was.
int AppendTransfer(Context* c, const char* p, size_t n) {
  if (!ReserveTransfers(c)) return DICOM_ERROR_MEMORY;
  // The text is built in a local because TextSet frees the previous contents of its target, and a
  // fresh slot in the array holds garbage. The assignment below hands ownership to the slot.
  Text t{nullptr, 0};
  if (!TextSet(t, p, n)) return DICOM_ERROR_MEMORY;
  c->pTransfers[c->nTransfers++] = t;
  return DICOM_SUCCESS;
}

// The new bytes are copied before the old block is freed, so a failure keeps the old data and
// pBytes may point into it. Length 0 removes the data and leaves a null pointer.
int ReplaceExtended(Context* c, const V_UINT8* pBytes, V_UINT32 nLength) {
  if (nLength > 0 && !pBytes) return DICOM_ERROR_PARAMETER;
  V_UINT8* q = nullptr;
  if (nLength > 0) {
    q = static_cast<V_UINT8*>(VK_ALLOC(nLength));
    if (!q) return DICOM_ERROR_MEMORY;
    std::memcpy(q, pBytes, nLength);
  }
  VK_FREE(c->pExtended);
  c->pExtended = q;
  c->nExtended = nLength;
  return DICOM_SUCCESS;
}

Context* CloneContext(const Context* s) {
  Context* c = static_cast<Context*>(VK_ALLOC(sizeof(Context)));
  if (!c) return nullptr;
  // Zeroing lets FreeContext run at whichever step below fails, and gives TextSet an empty text to
  // replace.
  std::memset(c, 0, sizeof *c);
  c->nID = s->nID;
  c->nResult = s->nResult;
  c->bRole = s->bRole;
  c->nUserRole = s->nUserRole;
  c->nProviderRole = s->nProviderRole;
  // Once ok is false the later steps are skipped, so there is a single clean-up point below and
  // the caller gets either a full copy or null.
  bool ok = TextSet(c->abstract, s->abstract.p, s->abstract.n);
  for (V_UINT32 i = 0; ok && i < s->nTransfers; ++i)
    ok = AppendTransfer(c, s->pTransfers[i].p, s->pTransfers[i].n) == DICOM_SUCCESS;
  if (ok) ok = ReplaceExtended(c, s->pExtended, s->nExtended) == DICOM_SUCCESS;
  if (!ok) {
    FreeContext(c);
    return nullptr;
  }
  return c;
}

// ---------------------------------------------------------------- bytes

inline V_UINT16 Get16(const V_UINT8* p) { return V_UINT16((p[0] << 8) | p[1]); }
// PDU numbers are big-endian: 00 00 40 00 reads as 16384. The casts come before the shifts because
// a byte of 0x80 or more shifted by 24 would not fit a signed int.
inline V_UINT32 Get32(const V_UINT8* p) {
  return (V_UINT32(p[0]) << 24) | (V_UINT32(p[1]) << 16) | (V_UINT32(p[2]) << 8) | p[3];
}

// Appends big-endian fields at a moving pointer without knowing where the buffer ends. GetBinary
// must therefore compare the buffer with EncodedSize before the first write, and the two must
// agree on every byte.
class Writer {
public:
  explicit Writer(V_UINT8* p) : m_p(p) {}
  void U8(V_UINT8 v) { *m_p++ = v; }
  void U16(V_UINT16 v) {
    U8(V_UINT8(v >> 8));
    U8(V_UINT8(v));
  }
  void U32(V_UINT32 v) {
    U16(V_UINT16(v >> 16));
    U16(V_UINT16(v));
  }
  void Bytes(const void* p, size_t n) {
    // Empty texts and empty user information carry a null pointer, which must not be passed to
    // memcpy.
    if (n) std::memcpy(m_p, p, n);
    m_p += n;
  }
  void Fill(V_UINT8 v, size_t n) {
    std::memset(m_p, v, n);
    m_p += n;
  }
  // A 4-byte item header: type, 0, 16-bit length.
  void Item(V_UINT8 nType, size_t nLength) {
    U8(nType);
    U8(0);
    U16(V_UINT16(nLength));
  }
  // Writes the length and the bytes without padding. The parameter type is spelled in full because
  // this method's name hides Text inside the class.
  void Text(V_UINT8 nType, const vkd::assoc::Text& t) {
    Item(nType, t.n);
    Bytes(t.p, t.n);
  }

private:
  V_UINT8* m_p;
};

}  // namespace

// ---------------------------------------------------------------- life

VDicomAssociate::VDicomAssociate(BOOL bRequest)
    : m_bRequest(TRUE),
      m_nVersion(1),
      m_called{nullptr, 0},
      m_calling{nullptr, 0},
      m_application{nullptr, 0},
      m_bMaxLength(TRUE),
      m_nMaxLength(16384),
      m_bImplementClass(FALSE),
      m_implementClass{nullptr, 0},
      m_bAsync(FALSE),
      m_nInvoked(1),
      m_nPerformed(1),
      m_bImplementVersion(FALSE),
      m_implementVersion{nullptr, 0},
      m_ppContexts(nullptr),
      m_nContexts(0),
      m_nContextCapacity(0),
      m_ppUserInfo(nullptr),
      m_nUserInfo(0),
      m_nUserInfoCapacity(0) {
  // The initialisers above must run first: Reset begins with Clear, which frees what the members
  // point to and therefore needs null pointers and zero counts.
  Reset(bRequest);
}

// Delegating to the other constructor makes the object complete before CopyFrom runs, so if
// CopyFrom throws, the destructor is still called and frees the two pointer arrays.
VDicomAssociate::VDicomAssociate(const VDicomAssociate& other) : VDicomAssociate(TRUE) {
  CopyFrom(other);
}

VDicomAssociate& VDicomAssociate::operator=(const VDicomAssociate& other) {
  if (this == &other) return *this;
  // The only step that can throw, taken while this object is still untouched. The swaps below
  // cannot fail, and the old contents are released by the destructor of copy.
  VDicomAssociate copy(other);
  // A new member needs a swap here as well as a line in CopyFrom; without the swap, assignment
  // would silently keep the old value. Array, count and capacity must travel together.
  std::swap(m_bRequest, copy.m_bRequest);
  std::swap(m_nVersion, copy.m_nVersion);
  std::swap(m_called, copy.m_called);
  std::swap(m_calling, copy.m_calling);
  std::swap(m_application, copy.m_application);
  std::swap(m_bMaxLength, copy.m_bMaxLength);
  std::swap(m_nMaxLength, copy.m_nMaxLength);
  std::swap(m_bImplementClass, copy.m_bImplementClass);
  std::swap(m_implementClass, copy.m_implementClass);
  std::swap(m_bAsync, copy.m_bAsync);
  std::swap(m_nInvoked, copy.m_nInvoked);
  std::swap(m_nPerformed, copy.m_nPerformed);
  std::swap(m_bImplementVersion, copy.m_bImplementVersion);
  std::swap(m_implementVersion, copy.m_implementVersion);
  std::swap(m_ppContexts, copy.m_ppContexts);
  std::swap(m_nContexts, copy.m_nContexts);
  std::swap(m_nContextCapacity, copy.m_nContextCapacity);
  std::swap(m_ppUserInfo, copy.m_ppUserInfo);
  std::swap(m_nUserInfo, copy.m_nUserInfo);
  std::swap(m_nUserInfoCapacity, copy.m_nUserInfoCapacity);
  return *this;
}

VDicomAssociate::~VDicomAssociate() {
  // Clear releases the entries but keeps the two pointer arrays for reuse, so they are freed here.
  Clear();
  VK_FREE(m_ppContexts);
  VK_FREE(m_ppUserInfo);
}

// Frees the contents and zeroes the counts, which makes a second call harmless; a failed copy does
// call it twice, from CopyFrom and from the destructor. Capacities, flags and numbers are left
// alone, so Reset sets the latter two itself.
void VDicomAssociate::Clear() {
  for (V_UINT32 i = 0; i < m_nContexts; ++i) FreeContext(m_ppContexts[i]);
  m_nContexts = 0;
  for (V_UINT32 i = 0; i < m_nUserInfo; ++i) FreeUserInfo(m_ppUserInfo[i]);
  m_nUserInfo = 0;
  TextFree(m_called);
  TextFree(m_calling);
  TextFree(m_application);
  TextFree(m_implementClass);
  TextFree(m_implementVersion);
}

// Expects empty lists, as the copy constructor provides: entries of o are appended, not
// substituted. Throws std::bad_alloc after dropping what was copied so far.
void VDicomAssociate::CopyFrom(const VDicomAssociate& o) {
  bool ok = TextSet(m_called, o.m_called.p, o.m_called.n) && TextSet(m_calling, o.m_calling.p, o.m_calling.n) &&
            TextSet(m_implementClass, o.m_implementClass.p, o.m_implementClass.n) &&
            TextSet(m_implementVersion, o.m_implementVersion.p, o.m_implementVersion.n);
  if (ok) {
    // Compared by address. Sharing the static text spares an allocation and keeps TextFree's
    // address test meaningful for the copy.
    if (o.m_application.p == kDefaultApplication)
      TextSetDefaultApplication(m_application);
    else
      ok = TextSet(m_application, o.m_application.p, o.m_application.n);
  }
  for (V_UINT32 i = 0; ok && i < o.m_nContexts; ++i) {
    // The slot is reserved before the clone is made, so a finished clone always has a place and
    // cannot be lost to a failed growth.
    ok = Reserve(m_ppContexts, m_nContexts, m_nContextCapacity);
    Context* c = ok ? CloneContext(o.m_ppContexts[i]) : nullptr;
    if (c)
      m_ppContexts[m_nContexts++] = c;
    else
      ok = false;
  }
  for (V_UINT32 i = 0; ok && i < o.m_nUserInfo; ++i)
    ok = AddRaw(o.m_ppUserInfo[i]->nType, o.m_ppUserInfo[i]->pData, o.m_ppUserInfo[i]->nLength) == DICOM_SUCCESS;
  if (!ok) {
    Clear();
    throw std::bad_alloc();
  }
  m_bRequest = o.m_bRequest;
  m_nVersion = o.m_nVersion;
  m_bMaxLength = o.m_bMaxLength;
  m_nMaxLength = o.m_nMaxLength;
  m_bImplementClass = o.m_bImplementClass;
  m_bAsync = o.m_bAsync;
  m_nInvoked = o.m_nInvoked;
  m_nPerformed = o.m_nPerformed;
  m_bImplementVersion = o.m_bImplementVersion;
}

// Needs no memory and so cannot fail. The array capacities survive, which lets a reused object
// decode again without growing from nothing.
void VDicomAssociate::Reset(BOOL bRequest) {
  Clear();
  m_bRequest = bRequest ? TRUE : FALSE;
  m_nVersion = 1;
  TextSetDefaultApplication(m_application);
  m_bMaxLength = TRUE;
  m_nMaxLength = 16384;
  m_bImplementClass = FALSE;
  m_bAsync = FALSE;
  m_nInvoked = 1;
  m_nPerformed = 1;
  m_bImplementVersion = FALSE;
}

int VDicomAssociate::Default() {
  // The request/accept kind is kept; everything else starts from the Reset state.
  Reset(m_bRequest);
  try {
    // UID table entries are gathered once and reused for each context below. Transfer syntaxes
    // beyond the 64th are not offered.
    std::string transfers[64];
    size_t nTransfers = 0;
    for (pDICOMUID u = VDicomUID::GetFirst(); u && nTransfers < 64; u = VDicomUID::GetNext(u))
      if (u->nType == DICOM_UID_TYPE_TRANSFER_NATIVE && u->pszUID)
        vkd::Utf16ToUtf8(u->pszUID, vkd::WLen(u->pszUID), transfers[nTransfers++]);
    // Identifiers are odd: 1, 3, 5 up to 255, so at most 128 contexts are made. The counter is
    // wider than a byte so that 255 + 2 = 257 ends the loop; a V_UINT8 would wrap round to 1.
    unsigned nID = 1;
    for (pDICOMUID u = VDicomUID::GetFirst(); u && nID <= 255; u = VDicomUID::GetNext(u)) {
      if ((u->nType != DICOM_UID_TYPE_CLASS && u->nType != DICOM_UID_TYPE_META_CLASS) || !u->pszUID) continue;
      std::string uid;
      vkd::Utf16ToUtf8(u->pszUID, vkd::WLen(u->pszUID), uid);
      // Skipped before an identifier is used up, so the numbering has no gaps and position k holds
      // identifier 2k + 1, which FindNextAbstractA relies on.
      if (uid.size() > kMaxText) continue;
      int r = AddContext(V_UINT8(nID), 0, uid.data(), uid.size());
      if (r != DICOM_SUCCESS) return r;
      // AddContext appends at the end, so the last entry is the one just made.
      Context* c = m_ppContexts[m_nContexts - 1];
      for (size_t i = 0; i < nTransfers; ++i) {
        if (transfers[i].size() > kMaxText) continue;
        r = AppendTransfer(c, transfers[i].data(), transfers[i].size());
        // Returning here leaves the contexts built so far in place; a caller that goes on using
        // the object after an error should reset it.
        if (r != DICOM_SUCCESS) return r;
      }
      // Offers both roles for each class, which adds a 0x54 sub-item per context to the encoded
      // request.
      c->bRole = TRUE;
      c->nUserRole = 1;
      c->nProviderRole = 1;
      nID += 2;
    }
  } catch (const std::bad_alloc&) {
    // The string conversions can throw, and V_DicomDefaultAssociate has no handler of its own.
    return DICOM_ERROR_MEMORY;
  }
  return DICOM_SUCCESS;
}

// ---------------------------------------------------------------- simple fields

void VDicomAssociate::SetRequest(BOOL bRequest) { m_bRequest = bRequest ? TRUE : FALSE; }
BOOL VDicomAssociate::IsRequest() const { return m_bRequest; }
void VDicomAssociate::SetVersion(V_UINT16 nVersion) { m_nVersion = nVersion; }
V_UINT16 VDicomAssociate::GetVersion() const { return m_nVersion; }

// Generates a setter that converts to UTF-8, checks the result against the limit and stores it. On
// an error the old text stays.
#define VK_WIDE_SETTER(name, member, limit)                    \
  int VDicomAssociate::name(const V_WCHAR* psz) {              \
    vkd::U2A_Class a(psz);                                     \
    int r = FromWide(psz, limit, a);                           \
    if (r != DICOM_SUCCESS) return r;                          \
    return SetLimited(member, a.Get(), a.Length(), limit);     \
  }
VK_WIDE_SETTER(SetCalled, m_called, kMaxText)
VK_WIDE_SETTER(SetCalling, m_calling, kMaxText)
VK_WIDE_SETTER(SetApplication, m_application, kMaxText)
#undef VK_WIDE_SETTER

int VDicomAssociate::GetCalled(V_WCHAR* b, V_UINT32 n) const { return CopyOut(m_called, b, n); }
int VDicomAssociate::GetCalling(V_WCHAR* b, V_UINT32 n) const { return CopyOut(m_calling, b, n); }
int VDicomAssociate::GetApplication(V_WCHAR* b, V_UINT32 n) const { return CopyOut(m_application, b, n); }

int VDicomAssociate::SetMaxLength(BOOL bPresent, V_UINT32 nLength) {
  // Checked even when bPresent is FALSE, so switching the item off still needs an even value of at
  // least 8. DecodeUserInfo stores a received value without this check, so GetMaxLength can return
  // others, for example 0.
  if (nLength < 8 || (nLength & 1)) return DICOM_ERROR_PARAMETER;
  m_bMaxLength = bPresent ? TRUE : FALSE;
  m_nMaxLength = nLength;
  return DICOM_SUCCESS;
}
V_UINT32 VDicomAssociate::GetMaxLength() const { return m_nMaxLength; }
BOOL VDicomAssociate::IsMaxLength() const { return m_bMaxLength; }

int VDicomAssociate::SetImplementClass(BOOL bPresent, const V_WCHAR* psz) {
  vkd::U2A_Class a(psz);
  int r = FromWide(psz, kMaxText, a);
  if (r != DICOM_SUCCESS) return r;
  // The narrow setter measures the text again with strlen, and it is the one place where text and
  // flag change together.
  return SetImplementClassA(bPresent, a.Get());
}
int VDicomAssociate::SetImplementClassA(BOOL bPresent, const char* psz) {
  // A null psz gets length 0 so that strlen is not called on it, and SetLimited then refuses it.
  // Switching the item off therefore still takes a string, which may be "".
  int r = SetLimited(m_implementClass, psz, psz ? std::strlen(psz) : 0, kMaxText);
  // The flag follows only a successful store, so a refused text leaves both text and flag as they
  // were.
  if (r == DICOM_SUCCESS) m_bImplementClass = bPresent ? TRUE : FALSE;
  return r;
}
int VDicomAssociate::GetImplementClass(V_WCHAR* b, V_UINT32 n) const { return CopyOut(m_implementClass, b, n); }
// Points into this object: valid until the text is set again, the object is reset, decoded into or
// assigned to, or destroyed.
const char* VDicomAssociate::GetImplementClassA() const { return TextC(m_implementClass); }
BOOL VDicomAssociate::IsImplementClass() const { return m_bImplementClass; }

int VDicomAssociate::SetImplementVersion(BOOL bPresent, const V_WCHAR* psz) {
  vkd::U2A_Class a(psz);
  // The limit is 16 bytes of UTF-8 here, against 64 for the class UID.
  int r = FromWide(psz, kMaxVersionName, a);
  if (r != DICOM_SUCCESS) return r;
  return SetImplementVersionA(bPresent, a.Get());
}
int VDicomAssociate::SetImplementVersionA(BOOL bPresent, const char* psz) {
  int r = SetLimited(m_implementVersion, psz, psz ? std::strlen(psz) : 0, kMaxVersionName);
  if (r == DICOM_SUCCESS) m_bImplementVersion = bPresent ? TRUE : FALSE;
  return r;
}
int VDicomAssociate::GetImplementVersion(V_WCHAR* b, V_UINT32 n) const { return CopyOut(m_implementVersion, b, n); }
const char* VDicomAssociate::GetImplementVersionA() const { return TextC(m_implementVersion); }
BOOL VDicomAssociate::IsImplementVersion() const { return m_bImplementVersion; }

// Stores both numbers as given, also when bPresent is FALSE, and always succeeds.
int VDicomAssociate::SetAsyncOperations(BOOL bPresent, V_UINT16 nInvoked, V_UINT16 nPerformed) {
  m_bAsync = bPresent ? TRUE : FALSE;
  m_nInvoked = nInvoked;
  m_nPerformed = nPerformed;
  return DICOM_SUCCESS;
}
V_UINT16 VDicomAssociate::GetInvokedOperations() const { return m_nInvoked; }
V_UINT16 VDicomAssociate::GetPerformedOperations() const { return m_nPerformed; }
BOOL VDicomAssociate::IsAsyncOperations() const { return m_bAsync; }

// ---------------------------------------------------------------- presentation contexts

V_UINT32 VDicomAssociate::IndexOf(V_UINT8 nID) const {
  // Linear search. A result equal to m_nContexts means not found, a convention shared with
  // SearchFrom.
  for (V_UINT32 i = 0; i < m_nContexts; ++i)
    if (m_ppContexts[i]->nID == nID) return i;
  return m_nContexts;
}

// Returns a modifiable context from a const method, and the setters depend on this. The pointer
// stays valid while contexts are added and ends with DelPresentation, Reset or SetBinary.
Context* VDicomAssociate::FindPresentation(V_UINT8 nID) const {
  V_UINT32 i = IndexOf(nID);
  return i < m_nContexts ? m_ppContexts[i] : nullptr;
}

int VDicomAssociate::AddContext(V_UINT8 nID, V_UINT8 nResult, const char* psz, size_t n) {
  // An empty abstract syntax is allowed: DecodeContext adds the context first and fills in the
  // text when it meets the sub-item.
  if (!psz || n > kMaxText) return DICOM_ERROR_PARAMETER;
  if (FindPresentation(nID)) return DICOM_ERROR_PARAMETER;
  // Room is made before the context is allocated, so storing the pointer at the end cannot fail.
  if (!Reserve(m_ppContexts, m_nContexts, m_nContextCapacity)) return DICOM_ERROR_MEMORY;
  Context* c = static_cast<Context*>(VK_ALLOC(sizeof(Context)));
  if (!c) return DICOM_ERROR_MEMORY;
  std::memset(c, 0, sizeof *c);
  c->nID = nID;
  c->nResult = nResult;
  if (!TextSet(c->abstract, psz, n)) {
    // A plain free is enough, since the zeroed context owns nothing else yet.
    VK_FREE(c);
    return DICOM_ERROR_MEMORY;
  }
  m_ppContexts[m_nContexts++] = c;
  return DICOM_SUCCESS;
}

int VDicomAssociate::AddPresentation(V_UINT8 nID, V_UINT8 nResult, const V_WCHAR* psz) {
  vkd::U2A_Class a(psz);
  int r = FromWide(psz, kMaxText, a);
  if (r != DICOM_SUCCESS) return r;
  return AddContext(nID, nResult, a.Get(), a.Length());
}

int VDicomAssociate::AddPresentationA(V_UINT8 nID, V_UINT8 nResult, const char* psz) {
  return AddContext(nID, nResult, psz, psz ? std::strlen(psz) : 0);
}

void VDicomAssociate::DelPresentation(V_UINT8 nID) {
  V_UINT32 i = IndexOf(nID);
  // An unknown identifier is ignored without a report.
  if (i >= m_nContexts) return;
  FreeContext(m_ppContexts[i]);
  // Closes the gap to keep the order. Deleting position 1 of 3 moves 3 - 1 - 1 = 1 pointer. Later
  // contexts move down one position, so code that walks by index must not step forward after a
  // deletion.
  std::memmove(m_ppContexts + i, m_ppContexts + i + 1, size_t(m_nContexts - i - 1) * sizeof(Context*));
  --m_nContexts;
}

int VDicomAssociate::SetPresentation(V_UINT32 nIndex, V_UINT8 nNewID) {
  // The first argument is a list position, the second an identifier. An identifier in use is
  // refused, including the one this context already has.
  if (nIndex >= m_nContexts || FindPresentation(nNewID)) return DICOM_ERROR_PARAMETER;
  m_ppContexts[nIndex]->nID = nNewID;
  return DICOM_SUCCESS;
}

V_UINT8 VDicomAssociate::GetPresentation(V_UINT32 nIndex) const {
  return nIndex < m_nContexts ? m_ppContexts[nIndex]->nID : 0;
}

V_UINT32 VDicomAssociate::GetPresentationCount() const { return m_nContexts; }

int VDicomAssociate::SetAbstract(V_UINT8 nID, const V_WCHAR* psz) {
  vkd::U2A_Class a(psz);
  int r = FromWide(psz, kMaxText, a);
  if (r != DICOM_SUCCESS) return r;
  return SetAbstractA(nID, a.Get());
}

int VDicomAssociate::SetAbstractA(V_UINT8 nID, const char* psz) {
  Context* c = FindPresentation(nID);
  if (!c) return DICOM_ERROR_PARAMETER;
  // An empty string clears the abstract syntax; null is refused and keeps it.
  return SetLimited(c->abstract, psz, psz ? std::strlen(psz) : 0, kMaxText);
}

int VDicomAssociate::GetAbstract(V_UINT8 nID, V_WCHAR* b, V_UINT32 n) const {
  Context* c = FindPresentation(nID);
  if (!c) return DICOM_ERROR_PARAMETER;
  return CopyOut(c->abstract, b, n);
}

const char* VDicomAssociate::GetAbstractA(V_UINT8 nID) const {
  Context* c = FindPresentation(nID);
  // Null means there is no such context, "" a context with an empty abstract syntax.
  return c ? TextC(c->abstract) : nullptr;
}

// List position of the first context from nStart whose abstract syntax is the text;
// m_nContexts when none.
V_UINT32 VDicomAssociate::SearchFrom(V_UINT32 nStart, const char* psz, size_t n) const {
  // A start at or past the end is allowed: the loop does not run and the result is m_nContexts.
  // FindNextAbstractA needs this, as identifier 255 gives a start of 128.
  for (V_UINT32 i = nStart; i < m_nContexts; ++i)
    if (TextEquals(m_ppContexts[i]->abstract, psz, n)) return i;
  return m_nContexts;
}

V_UINT8 VDicomAssociate::FindAbstractA(const char* psz) const {
  if (!psz) return 0;
  V_UINT32 i = SearchFrom(0, psz, std::strlen(psz));
  return i < m_nContexts ? m_ppContexts[i]->nID : 0;
}

V_UINT8 VDicomAssociate::FindAbstract(const V_WCHAR* psz) const {
  vkd::U2A_Class a(psz);
  return a.Get() ? FindAbstractA(a.Get()) : 0;
}

// Turns the identifier into a position instead of looking it up. With contexts numbered 1, 3, 5,
// identifier 2k + 1 sits at position k, so the search begins at nID / 2 + 1: after identifier 5 it
// begins at 3. The identifier need not exist.
V_UINT8 VDicomAssociate::FindNextAbstractA(V_UINT8 nID, const char* psz) const {
  if (!psz) return 0;
  V_UINT32 i = SearchFrom(V_UINT32(nID / 2 + 1), psz, std::strlen(psz));
  return i < m_nContexts ? m_ppContexts[i]->nID : 0;
}

V_UINT8 VDicomAssociate::FindNextAbstract(V_UINT8 nID, const V_WCHAR* psz) const {
  vkd::U2A_Class a(psz);
  return a.Get() ? FindNextAbstractA(nID, a.Get()) : 0;
}

V_UINT32 VDicomAssociate::GetAbstractCountA(const char* psz) const {
  if (!psz) return 0;
  const size_t n = std::strlen(psz);
  // FindAbstract, then FindNextAbstract from each identifier found. With identifiers
  // that do not follow the 2k + 1 numbering the next search may start at or before the
  // context just found; counting stops there instead of going round for ever.
  V_UINT32 nCount = 0;
  // With identifiers 1, 3, 5 and the text at positions 0 and 2, the search restarts at 1 / 2 + 1 =
  // 1, finds 2, restarts at 5 / 2 + 1 = 3 and finds the end: the count is 2.
  V_UINT32 i = SearchFrom(0, psz, n);
  while (i < m_nContexts) {
    ++nCount;
    const V_UINT32 nNext = SearchFrom(V_UINT32(m_ppContexts[i]->nID / 2 + 1), psz, n);
    // Example: identifiers 3, 5, 1 in that order, all with this text. Position 0 leads to 2, whose
    // identifier 1 restarts the search at 1; that finds position 1, which is not beyond 2, and the
    // loop ends.
    if (nNext <= i) break;
    i = nNext;
  }
  return nCount;
}

V_UINT32 VDicomAssociate::GetAbstractCount(const V_WCHAR* psz) const {
  vkd::U2A_Class a(psz);
  return a.Get() ? GetAbstractCountA(a.Get()) : 0;
}

int VDicomAssociate::SetResult(V_UINT8 nID, V_UINT8 nResult) {
  Context* c = FindPresentation(nID);
  if (!c) return DICOM_ERROR_PARAMETER;
  c->nResult = nResult;
  return DICOM_SUCCESS;
}

V_UINT8 VDicomAssociate::GetResult(V_UINT8 nID) const {
  Context* c = FindPresentation(nID);
  // An unknown identifier reads as 0, the same as a stored 0. GetAbstractA tells the two apart,
  // since it is null only for an unknown one.
  return c ? c->nResult : 0;
}

int VDicomAssociate::AddTransfer(V_UINT8 nID, const V_WCHAR* psz) {
  vkd::U2A_Class a(psz);
  int r = FromWide(psz, kMaxText, a);
  if (r != DICOM_SUCCESS) return r;
  return AddTransferA(nID, a.Get());
}

int VDicomAssociate::AddTransferA(V_UINT8 nID, const char* psz) {
  Context* c = FindPresentation(nID);
  if (!c || !psz) return DICOM_ERROR_PARAMETER;
  const size_t n = std::strlen(psz);
  // Checked here because AppendTransfer takes whatever length it is given.
  if (n > kMaxText) return DICOM_ERROR_PARAMETER;
  return AppendTransfer(c, psz, n);
}

int VDicomAssociate::SetTransfer(V_UINT8 nID, V_UINT32 nIndex, const V_WCHAR* psz) {
  vkd::U2A_Class a(psz);
  int r = FromWide(psz, kMaxText, a);
  if (r != DICOM_SUCCESS) return r;
  return SetTransferA(nID, nIndex, a.Get());
}

int VDicomAssociate::SetTransferA(V_UINT8 nID, V_UINT32 nIndex, const char* psz) {
  Context* c = FindPresentation(nID);
  if (!c || nIndex >= c->nTransfers) return DICOM_ERROR_PARAMETER;
  // Replaces the text in place, so the order of the list is kept; an index equal to the count is
  // refused and does not append.
  return SetLimited(c->pTransfers[nIndex], psz, psz ? std::strlen(psz) : 0, kMaxText);
}

int VDicomAssociate::GetTransfer(V_UINT8 nID, V_UINT32 nIndex, V_WCHAR* b, V_UINT32 n) const {
  Context* c = FindPresentation(nID);
  if (!c || nIndex >= c->nTransfers) return DICOM_ERROR_PARAMETER;
  return CopyOut(c->pTransfers[nIndex], b, n);
}

const char* VDicomAssociate::GetTransferA(V_UINT8 nID, V_UINT32 nIndex) const {
  Context* c = FindPresentation(nID);
  if (!c || nIndex >= c->nTransfers) return nullptr;
  // The pointer belongs to the context and lasts until this entry is replaced or deleted or the
  // context goes.
  return TextC(c->pTransfers[nIndex]);
}

int VDicomAssociate::DelTransfer(V_UINT8 nID, V_UINT32 nIndex) {
  Context* c = FindPresentation(nID);
  if (!c || nIndex >= c->nTransfers) return DICOM_ERROR_PARAMETER;
  TextFree(c->pTransfers[nIndex]);
  // Moves the Text values byte by byte, which hands their strings over to the new slots; the stale
  // last slot falls outside the count and is not freed again. Later indexes drop by one.
  std::memmove(c->pTransfers + nIndex, c->pTransfers + nIndex + 1, size_t(c->nTransfers - nIndex - 1) * sizeof(Text));
  --c->nTransfers;
  return DICOM_SUCCESS;
}

V_UINT32 VDicomAssociate::GetTransferCount(V_UINT8 nID) const {
  Context* c = FindPresentation(nID);
  return c ? c->nTransfers : 0;
}

int VDicomAssociate::SetRoleSelect(V_UINT8 nID, BOOL bPresent, V_UINT8 nUserRole, V_UINT8 nProviderRole) {
  Context* c = FindPresentation(nID);
  if (!c) return DICOM_ERROR_PARAMETER;
  c->bRole = bPresent ? TRUE : FALSE;
  // The role bytes are stored unchecked and also when bPresent is FALSE, but they reach the PDU
  // only while bRole is TRUE.
  c->nUserRole = nUserRole;
  c->nProviderRole = nProviderRole;
  return DICOM_SUCCESS;
}

BOOL VDicomAssociate::IsRoleSelect(V_UINT8 nID) const {
  Context* c = FindPresentation(nID);
  return c ? c->bRole : FALSE;
}

V_UINT8 VDicomAssociate::GetUserRole(V_UINT8 nID) const {
  Context* c = FindPresentation(nID);
  return c ? c->nUserRole : 0;
}

V_UINT8 VDicomAssociate::GetProviderRole(V_UINT8 nID) const {
  Context* c = FindPresentation(nID);
  return c ? c->nProviderRole : 0;
}

int VDicomAssociate::SetExtended(V_UINT8 nID, const V_UINT8* pBytes, V_UINT32 nLength) {
  Context* c = FindPresentation(nID);
  if (!c) return DICOM_ERROR_PARAMETER;
  // The length is not held to 16 bits here. If abstract syntax and data together outgrow an item,
  // it is EncodedSize that refuses, and so GetBinary that fails.
  return ReplaceExtended(c, pBytes, nLength);
}

const V_UINT8* VDicomAssociate::GetExtended(V_UINT8 nID) const {
  Context* c = FindPresentation(nID);
  // Null both for an unknown context and for one without data. The pointer ends with the next
  // SetExtended on this context.
  return c ? c->pExtended : nullptr;
}

V_UINT32 VDicomAssociate::GetLengthExtended(V_UINT8 nID) const {
  Context* c = FindPresentation(nID);
  return c ? c->nExtended : 0;
}

// ---------------------------------------------------------------- user information

int VDicomAssociate::AddRaw(V_UINT8 nType, const V_UINT8* pBytes, V_UINT16 nLength) {
  if (nLength > 0 && !pBytes) return DICOM_ERROR_PARAMETER;
  // As in AddContext, the slot comes first, so the final store cannot fail and no entry is lost.
  if (!Reserve(m_ppUserInfo, m_nUserInfo, m_nUserInfoCapacity)) return DICOM_ERROR_MEMORY;
  UserInfo* u = static_cast<UserInfo*>(VK_ALLOC(sizeof(UserInfo)));
  if (!u) return DICOM_ERROR_MEMORY;
  u->nType = nType;
  u->nLength = nLength;
  // This block is not zeroed, so each field is set by hand, and pData stays null for a length of
  // 0.
  u->pData = nullptr;
  if (nLength > 0) {
    u->pData = static_cast<V_UINT8*>(VK_ALLOC(nLength));
    if (!u->pData) {
      VK_FREE(u);
      return DICOM_ERROR_MEMORY;
    }
    std::memcpy(u->pData, pBytes, nLength);
  }
  m_ppUserInfo[m_nUserInfo++] = u;
  return DICOM_SUCCESS;
}

int VDicomAssociate::AddUserInfo(V_UINT8 nType, const V_UINT8* pBytes, V_UINT16 nLength) {
  // The type is not restricted. An entry with a type that DecodeUserInfo knows, such as 0x51,
  // comes back from a decoded PDU as the matching field and not as a raw entry.
  return AddRaw(nType, pBytes, nLength);
}

int VDicomAssociate::SetUserInfo(V_UINT32 nIndex, V_UINT8 nType, const V_UINT8* pBytes, V_UINT16 nLength) {
  if (nIndex >= m_nUserInfo || (nLength > 0 && !pBytes)) return DICOM_ERROR_PARAMETER;
  // The copy is made before the old data is freed: running out of memory leaves the entry
  // unchanged, and pBytes may point into the old data.
  V_UINT8* q = nullptr;
  if (nLength > 0) {
    q = static_cast<V_UINT8*>(VK_ALLOC(nLength));
    if (!q) return DICOM_ERROR_MEMORY;
    std::memcpy(q, pBytes, nLength);
  }
  UserInfo* u = m_ppUserInfo[nIndex];
  VK_FREE(u->pData);
  u->pData = q;
  u->nType = nType;
  u->nLength = nLength;
  return DICOM_SUCCESS;
}

int VDicomAssociate::DelUserInfo(V_UINT32 nIndex) {
  if (nIndex >= m_nUserInfo) return DICOM_ERROR_PARAMETER;
  FreeUserInfo(m_ppUserInfo[nIndex]);
  // Later entries move down by one index.
  std::memmove(m_ppUserInfo + nIndex, m_ppUserInfo + nIndex + 1, size_t(m_nUserInfo - nIndex - 1) * sizeof(UserInfo*));
  --m_nUserInfo;
  return DICOM_SUCCESS;
}

V_UINT8 VDicomAssociate::GetTypeUserInfo(V_UINT32 i) const { return i < m_nUserInfo ? m_ppUserInfo[i]->nType : 0; }
V_UINT16 VDicomAssociate::GetLengthUserInfo(V_UINT32 i) const {
  return i < m_nUserInfo ? m_ppUserInfo[i]->nLength : 0;
}
const V_UINT8* VDicomAssociate::GetDataUserInfo(V_UINT32 i) const {
  return i < m_nUserInfo ? m_ppUserInfo[i]->pData : nullptr;
}
V_UINT32 VDicomAssociate::GetUserInfoCount() const { return m_nUserInfo; }

// ---------------------------------------------------------------- encoding

// The size of the PDU; false when an item would exceed its 16-bit length or the PDU its
// 32-bit one.
bool VDicomAssociate::EncodedSize(size_t* pnSize) const {
  // Header plus the application context item. With the default text of 21 bytes this is 74 + 4 +
  // 21 = 99.
  size_t n = kHeaderSize + 4 + m_application.n;
  bool bUserInfo = m_bMaxLength || m_bImplementClass || m_bAsync || m_bImplementVersion || m_nUserInfo > 0;
  size_t nUser = 0;
  for (V_UINT32 i = 0; i < m_nContexts; ++i) {
    const Context* c = m_ppContexts[i];
    // Four bytes for identifier, result and two reserved bytes, then the abstract syntax sub-item
    // for a request. With a 17-byte abstract syntax and one 17-byte transfer syntax, a request
    // needs 4 + 21 + 21 = 46 and an accept 4 + 21 = 25, each plus the item header.
    size_t nItem = 4 + (m_bRequest ? 4 + size_t(c->abstract.n) : 0);
    for (V_UINT32 k = 0; k < c->nTransfers; ++k) nItem += 4 + size_t(c->pTransfers[k].n);
    if (nItem > kMaxItem) return false;
    n += 4 + nItem;
    if (c->bRole) {
      // Item header, 16-bit UID length, UID and the two role bytes.
      nUser += 4 + 2 + c->abstract.n + 2;
      bUserInfo = true;
    }
    if (c->nExtended > 0) {
      // The 2 is the UID length field. The sum is made in size_t, so a large nExtended is compared
      // in full rather than after being cut to 16 bits.
      const size_t nSub = 2 + size_t(c->abstract.n) + c->nExtended;
      if (nSub > kMaxItem) return false;
      nUser += 4 + nSub;
      bUserInfo = true;
    }
  }
  // A 4-byte header and a 4-byte value; the asynchronous operations item has the same size.
  if (m_bMaxLength) nUser += 8;
  if (m_bImplementClass) nUser += 4 + m_implementClass.n;
  if (m_bAsync) nUser += 8;
  if (m_bImplementVersion) nUser += 4 + m_implementVersion.n;
  for (V_UINT32 i = 0; i < m_nUserInfo; ++i) nUser += 4 + size_t(m_ppUserInfo[i]->nLength);
  if (bUserInfo) {
    // All sub-items share one 0x50 item, so their sum has to fit 16 bits even when each of them
    // does.
    if (nUser > kMaxItem) return false;
    n += 4 + nUser;
  }
  // The PDU length field does not count the first 6 bytes. n is at least 78 here, so the
  // subtraction cannot wrap.
  if (n - 6 > 0xFFFFFFFFu) return false;
  *pnSize = n;
  return true;
}

int VDicomAssociate::GetBinary(V_UINT8* pBuffer, V_UINT32* pnLength) const {
  if (!pnLength) return DICOM_ERROR_PARAMETER;
  size_t nSize = 0;
  // Used in two steps: a call with a null buffer returns the size, a second call writes. A buffer
  // that is too small gives a parameter error and leaves *pnLength as it was, so the needed size
  // has to come from the first kind of call.
  if (!EncodedSize(&nSize)) return DICOM_ERROR_PARAMETER;
  if (!pBuffer) {
    *pnLength = V_UINT32(nSize);
    return DICOM_SUCCESS;
  }
  if (*pnLength < nSize) return DICOM_ERROR_PARAMETER;

  Writer w(pBuffer);
  w.U8(m_bRequest ? 0x01 : 0x02);
  w.U8(0);
  // A freshly reset object takes 99 bytes plus 4 + 8 for the maximum length item, 111 in all, so
  // 105 is written here.
  w.U32(V_UINT32(nSize - 6));
  w.U16(m_nVersion);
  w.U16(0);
  // Called before calling, the order Decode reads them in. Longer titles are cut to 16 bytes,
  // shorter ones padded, and an empty one becomes 16 spaces.
  for (const Text* t : {&m_called, &m_calling}) {
    const size_t n = t->n < kAETitleField ? t->n : kAETitleField;
    w.Bytes(t->p, n);
    w.Fill(' ', kAETitleField - n);
  }
  w.Fill(0, 32);
  w.Text(0x10, m_application);

  size_t nUser = 0;
  // This arithmetic repeats EncodedSize and has to match it term by term. Writer has no bound of
  // its own, so a sub-item added in one place and not in the other would give wrong lengths or run
  // past the buffer.
  bool bUserInfo = m_bMaxLength || m_bImplementClass || m_bAsync || m_bImplementVersion || m_nUserInfo > 0;
  for (V_UINT32 i = 0; i < m_nContexts; ++i) {
    const Context* c = m_ppContexts[i];
    size_t nItem = 4 + (m_bRequest ? 4 + size_t(c->abstract.n) : 0);
    for (V_UINT32 k = 0; k < c->nTransfers; ++k) nItem += 4 + size_t(c->pTransfers[k].n);
    w.Item(m_bRequest ? 0x20 : 0x21, nItem);
    w.U8(c->nID);
    w.U8(0);
    // Written for a request too, with whatever nResult holds.
    w.U8(c->nResult);
    w.U8(0);
    if (m_bRequest) w.Text(0x30, c->abstract);
    for (V_UINT32 k = 0; k < c->nTransfers; ++k) w.Text(0x40, c->pTransfers[k]);
    if (c->bRole) nUser += 4 + 2 + c->abstract.n + 2, bUserInfo = true;
    if (c->nExtended > 0) nUser += 4 + 2 + c->abstract.n + c->nExtended, bUserInfo = true;
  }
  if (!bUserInfo) {
    *pnLength = V_UINT32(nSize);
    return DICOM_SUCCESS;
  }
  if (m_bMaxLength) nUser += 8;
  if (m_bImplementClass) nUser += 4 + m_implementClass.n;
  if (m_bAsync) nUser += 8;
  if (m_bImplementVersion) nUser += 4 + m_implementVersion.n;
  for (V_UINT32 i = 0; i < m_nUserInfo; ++i) nUser += 4 + size_t(m_ppUserInfo[i]->nLength);

  // The length must be known before the sub-items are written, which is why nUser was summed up
  // beforehand.
  w.Item(0x50, nUser);
  if (m_bMaxLength) {
    w.Item(0x51, 4);
    w.U32(m_nMaxLength);
  }
  if (m_bImplementClass) w.Text(0x52, m_implementClass);
  if (m_bAsync) {
    w.Item(0x53, 4);
    w.U16(m_nInvoked);
    w.U16(m_nPerformed);
  }
  for (V_UINT32 i = 0; i < m_nContexts; ++i) {
    const Context* c = m_ppContexts[i];
    if (!c->bRole) continue;
    // The 4 is the 2-byte UID length plus the two role bytes. The sub-item names the abstract
    // syntax and not the context identifier, so the decoder has to search for the context.
    w.Item(0x54, size_t(c->abstract.n) + 4);
    w.U16(V_UINT16(c->abstract.n));
    w.Bytes(c->abstract.p, c->abstract.n);
    w.U8(c->nUserRole);
    w.U8(c->nProviderRole);
  }
  for (V_UINT32 i = 0; i < m_nContexts; ++i) {
    const Context* c = m_ppContexts[i];
    // The same test as in the size calculation: a context without data gets no sub-item.
    if (c->nExtended == 0) continue;
    w.Item(0x56, 2 + size_t(c->abstract.n) + c->nExtended);
    w.U16(V_UINT16(c->abstract.n));
    w.Bytes(c->abstract.p, c->abstract.n);
    w.Bytes(c->pExtended, c->nExtended);
  }
  if (m_bImplementVersion) w.Text(0x55, m_implementVersion);
  // Raw entries come last, in list order, with the type they were given.
  for (V_UINT32 i = 0; i < m_nUserInfo; ++i) {
    const UserInfo* u = m_ppUserInfo[i];
    w.Item(u->nType, u->nLength);
    w.Bytes(u->pData, u->nLength);
  }
  *pnLength = V_UINT32(nSize);
  return DICOM_SUCCESS;
}

// ---------------------------------------------------------------- decoding

int VDicomAssociate::SetBinary(const V_UINT8* pBuffer, const V_UINT32* pnLength, const VDicomAssociate* pReference) {
  // Checked before Reset, so a null argument leaves the object's contents alone.
  if (!pBuffer || !pnLength) return DICOM_ERROR_PARAMETER;
  Reset(TRUE);
  // Reset switches the maximum length item on, but after decoding the flag must tell whether the
  // PDU carried one. The value stays at 16384 if it did not.
  m_bMaxLength = FALSE;
  m_bImplementClass = FALSE;
  m_bAsync = FALSE;
  m_bImplementVersion = FALSE;
  // An accept written by GetBinary has no abstract syntaxes, so its role and extended sub-items
  // can be matched only through the request given as pReference. Without one, this object's own
  // contexts are searched. After an error the object keeps what was decoded up to that point.
  return Decode(pBuffer, *pnLength, pReference ? pReference : this);
}

int VDicomAssociate::Decode(const V_UINT8* p, V_UINT32 n, const VDicomAssociate* pRef) {
  if (n < kHeaderSize) return DICOM_ERROR_PDU_LENGTH;
  // Type 0x01 is a request; every other value is taken as an accept.
  m_bRequest = p[0] == 0x01 ? TRUE : FALSE;
  m_nVersion = Get16(p + 6);
  for (int k = 0; k < 2; ++k) {
    // The called title is at offset 10, the calling title at 26. A field of 16 spaces becomes an
    // empty text.
    const char* s = reinterpret_cast<const char*>(p + 10 + 16 * k);
    size_t len = kAETitleField;
    StripSpaces(s, len);
    if (!TextSet(k == 0 ? m_called : m_calling, s, len)) return DICOM_ERROR_MEMORY;
  }
  size_t pos = kHeaderSize;
  while (pos < n) {
    if (n - pos < 4) return DICOM_ERROR_PDU_LENGTH;
    const V_UINT8 nType = p[pos];
    const size_t nLen = Get16(p + pos + 2);
    // The check above guarantees 4 bytes for the header, so the subtraction cannot wrap. With 10
    // bytes left, an item may hold at most 6.
    if (nLen > n - pos - 4) return DICOM_ERROR_PDU_LENGTH;
    const V_UINT8* body = p + pos + 4;
    int r = DICOM_SUCCESS;
    switch (nType) {
      case 0x10: {
        if (nLen > kMaxText) return DICOM_ERROR_PDU_LENGTH;
        const char* s = reinterpret_cast<const char*>(body);
        size_t len = nLen;
        StripSpaces(s, len);
        if (!TextSet(m_application, s, len)) return DICOM_ERROR_MEMORY;
        break;
      }
      // Both item types are read alike, whatever the PDU type, because DecodeContext takes the
      // sub-items as they come.
      case 0x20:
      case 0x21:
        r = DecodeContext(body, nLen);
        break;
      case 0x50:
        // When pRef is this object, only contexts decoded before this item can be found. That
        // suits GetBinary, which writes the contexts ahead of the user information.
        r = DecodeUserInfo(body, nLen, pRef);
        break;
      default:
        // Unknown items stop decoding at this level, whereas DecodeContext skips unknown sub-items
        // and DecodeUserInfo keeps them as raw entries.
        return DICOM_ERROR_PDU_TYPE;
    }
    if (r != DICOM_SUCCESS) return r;
    pos += 4 + nLen;
  }
  return DICOM_SUCCESS;
}

int VDicomAssociate::DecodeContext(const V_UINT8* p, size_t n) {
  if (n < 4) return DICOM_ERROR_PDU_LENGTH;
  // Added with an empty abstract syntax, to be filled in below. An identifier that occurs twice in
  // the PDU is refused by AddContext, and that ends the decoding.
  int r = AddContext(p[0], p[2], "", 0);
  if (r != DICOM_SUCCESS) return r;
  Context* c = m_ppContexts[m_nContexts - 1];
  size_t pos = 4;
  while (pos < n) {
    if (n - pos < 4) return DICOM_ERROR_PDU_LENGTH;
    const V_UINT8 nType = p[pos];
    const size_t nLen = Get16(p + pos + 2);
    if (nLen > n - pos - 4) return DICOM_ERROR_PDU_LENGTH;
    const char* s = reinterpret_cast<const char*>(p + pos + 4);
    // Longer names are cut to 64 bytes rather than refused, unlike the UIDs in the user
    // information. The position still advances by the full nLen, so the next sub-item is found.
    size_t len = nLen < kMaxText ? nLen : kMaxText;
    StripSpaces(s, len);
    if (nType == 0x30) {
      // A second abstract syntax sub-item replaces the first, while transfer syntaxes add up in
      // the order received.
      if (!TextSet(c->abstract, s, len)) return DICOM_ERROR_MEMORY;
    } else if (nType == 0x40) {
      r = AppendTransfer(c, s, len);
      if (r != DICOM_SUCCESS) return r;
    }
    pos += 4 + nLen;
  }
  return DICOM_SUCCESS;
}

int VDicomAssociate::DecodeUserInfo(const V_UINT8* p, size_t n, const VDicomAssociate* pRef) {
  size_t pos = 0;
  while (pos < n) {
    if (n - pos < 4) return DICOM_ERROR_PDU_LENGTH;
    const V_UINT8 nType = p[pos];
    const size_t nLen = Get16(p + pos + 2);
    if (nLen > n - pos - 4) return DICOM_ERROR_PDU_LENGTH;
    const V_UINT8* body = p + pos + 4;
    const char* s = reinterpret_cast<const char*>(body);
    int r = DICOM_SUCCESS;
    switch (nType) {
      case 0x51:
        // At least 4 bytes are needed; further bytes are ignored and stepped over through nLen.
        if (nLen < 4) return DICOM_ERROR_PDU_LENGTH;
        m_bMaxLength = TRUE;
        m_nMaxLength = Get32(body);
        break;
      case 0x52: {
        if (nLen > kMaxText) return DICOM_ERROR_PDU_LENGTH;
        size_t len = nLen;
        StripSpaces(s, len);
        if (!TextSet(m_implementClass, s, len)) return DICOM_ERROR_MEMORY;
        m_bImplementClass = TRUE;
        break;
      }
      case 0x53:
        if (nLen < 4) return DICOM_ERROR_PDU_LENGTH;
        m_bAsync = TRUE;
        m_nInvoked = Get16(body);
        m_nPerformed = Get16(body + 2);
        break;
      case 0x54: {
        if (nLen < 2) return DICOM_ERROR_PDU_LENGTH;
        const size_t nUid = Get16(body);
        // The exact match puts the two role bytes inside the sub-item: for a 17-byte UID nLen must
        // be 21, and the roles are body[19] and body[20].
        if (nUid > kMaxText || nUid + 4 != nLen) return DICOM_ERROR_PDU_LENGTH;
        const char* u = s + 2;
        size_t len = nUid;
        StripSpaces(u, len);
        // Takes the first context with this abstract syntax. Decoded contexts had their spaces
        // stripped as well, so padding does not prevent a match.
        const V_UINT32 i = pRef->SearchFrom(0, u, len);
        if (i < pRef->m_nContexts) {
          // The identifier comes from the reference, but the roles are stored in this object. If
          // this object has no context with that identifier, the parameter error ends the
          // decoding; an abstract syntax unknown to the reference is just passed over.
          r = SetRoleSelect(pRef->m_ppContexts[i]->nID, TRUE, body[2 + nUid], body[3 + nUid]);
          if (r != DICOM_SUCCESS) return r;
        }
        break;
      }
      case 0x55: {
        if (nLen > kMaxText) return DICOM_ERROR_PDU_LENGTH;
        // Names of up to 64 bytes are accepted, but only the first 16 are kept, the most that
        // SetImplementVersion allows.
        size_t len = nLen < kMaxVersionName ? nLen : kMaxVersionName;
        StripSpaces(s, len);
        if (!TextSet(m_implementVersion, s, len)) return DICOM_ERROR_MEMORY;
        m_bImplementVersion = TRUE;
        break;
      }
      case 0x56: {
        if (nLen < 2) return DICOM_ERROR_PDU_LENGTH;
        const size_t nUid = Get16(body);
        // Data follows the UID, so the length only has to reach beyond it. With nLen 25 and a
        // 17-byte UID, 25 - 17 - 2 = 6 bytes start at body + 19; a remainder of 0 stores no data.
        if (nUid > kMaxText || nUid + 2 > nLen) return DICOM_ERROR_PDU_LENGTH;
        const char* u = s + 2;
        size_t len = nUid;
        StripSpaces(u, len);
        const V_UINT32 i = pRef->SearchFrom(0, u, len);
        if (i < pRef->m_nContexts) {
          r = SetExtended(pRef->m_ppContexts[i]->nID, body + 2 + nUid, V_UINT32(nLen - nUid - 2));
          if (r != DICOM_SUCCESS) return r;
        }
        break;
      }
      default:
        // Kept as raw bytes so that GetBinary can write the sub-item again. The cast loses
        // nothing, since nLen was read from a 16-bit field.
        r = AddRaw(nType, body, V_UINT16(nLen));
        if (r != DICOM_SUCCESS) return r;
        break;
    }
    pos += 4 + nLen;
  }
  return DICOM_SUCCESS;
}

// ---------------------------------------------------------------- C functions

VKDICOM_API VDicomAssociate* V_DicomCreateAssociate(BOOL bRequest) {
  // Keeps the exception from crossing the C interface; the caller sees null instead.
  try {
    return VK_NEW(VDicomAssociate, bRequest);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
VKDICOM_API void V_DicomFreeAssociate(VDicomAssociate* a) { VK_DELETE(a); }
// From here on the functions use the handle without testing it, so it must not be null. Results
// and error codes are those of the methods.
VKDICOM_API void V_DicomResetAssociate(VDicomAssociate* a, BOOL b) { a->Reset(b); }
VKDICOM_API int V_DicomDefaultAssociate(VDicomAssociate* a) { return a->Default(); }
VKDICOM_API void V_DicomSetRequest(VDicomAssociate* a, BOOL b) { a->SetRequest(b); }
VKDICOM_API BOOL V_DicomIsRequest(VDicomAssociate* a) { return a->IsRequest(); }
VKDICOM_API void V_DicomSetVersion(VDicomAssociate* a, V_UINT16 n) { a->SetVersion(n); }
VKDICOM_API V_UINT16 V_DicomGetVersion(VDicomAssociate* a) { return a->GetVersion(); }
VKDICOM_API int V_DicomSetCalled(VDicomAssociate* a, const V_WCHAR* s) { return a->SetCalled(s); }
VKDICOM_API int V_DicomSetCalling(VDicomAssociate* a, const V_WCHAR* s) { return a->SetCalling(s); }
VKDICOM_API int V_DicomSetApplication(VDicomAssociate* a, const V_WCHAR* s) { return a->SetApplication(s); }
// n is the size of b in V_WCHAR units, including the terminator, here and in the other functions
// that fill a text buffer.
VKDICOM_API int V_DicomGetCalled(VDicomAssociate* a, V_WCHAR* b, V_UINT32 n) { return a->GetCalled(b, n); }
VKDICOM_API int V_DicomGetCalling(VDicomAssociate* a, V_WCHAR* b, V_UINT32 n) { return a->GetCalling(b, n); }
VKDICOM_API int V_DicomGetApplication(VDicomAssociate* a, V_WCHAR* b, V_UINT32 n) {
  return a->GetApplication(b, n);
}
VKDICOM_API int V_DicomSetMaxLength(VDicomAssociate* a, BOOL b, V_UINT32 n) { return a->SetMaxLength(b, n); }
VKDICOM_API V_UINT32 V_DicomGetMaxLength(VDicomAssociate* a) { return a->GetMaxLength(); }
VKDICOM_API BOOL V_DicomIsMaxLength(VDicomAssociate* a) { return a->IsMaxLength(); }
VKDICOM_API int V_DicomSetImplementClass(VDicomAssociate* a, BOOL b, const V_WCHAR* s) {
  return a->SetImplementClass(b, s);
}
VKDICOM_API int V_DicomGetImplementClass(VDicomAssociate* a, V_WCHAR* b, V_UINT32 n) {
  return a->GetImplementClass(b, n);
}
VKDICOM_API BOOL V_DicomIsImplementClass(VDicomAssociate* a) { return a->IsImplementClass(); }
VKDICOM_API int V_DicomSetImplementVersion(VDicomAssociate* a, BOOL b, const V_WCHAR* s) {
  return a->SetImplementVersion(b, s);
}
VKDICOM_API int V_DicomGetImplementVersion(VDicomAssociate* a, V_WCHAR* b, V_UINT32 n) {
  return a->GetImplementVersion(b, n);
}
VKDICOM_API BOOL V_DicomIsImplementVersion(VDicomAssociate* a) { return a->IsImplementVersion(); }
VKDICOM_API int V_DicomSetAsyncOperations(VDicomAssociate* a, BOOL b, V_UINT16 i, V_UINT16 p) {
  return a->SetAsyncOperations(b, i, p);
}
VKDICOM_API V_UINT16 V_DicomGetInvokedOperations(VDicomAssociate* a) { return a->GetInvokedOperations(); }
VKDICOM_API V_UINT16 V_DicomGetPerformedOperations(VDicomAssociate* a) { return a->GetPerformedOperations(); }
VKDICOM_API BOOL V_DicomIsAsyncOperations(VDicomAssociate* a) { return a->IsAsyncOperations(); }
VKDICOM_API int V_DicomAddPresentation(VDicomAssociate* a, V_UINT8 id, V_UINT8 r, const V_WCHAR* s) {
  return a->AddPresentation(id, r, s);
}
VKDICOM_API void V_DicomDelPresentation(VDicomAssociate* a, V_UINT8 id) { a->DelPresentation(id); }
VKDICOM_API int V_DicomSetPresentation(VDicomAssociate* a, V_UINT32 i, V_UINT8 id) {
  return a->SetPresentation(i, id);
}
// In these functions i is a position in a list and id a context identifier. Walk the contexts by
// position from 0 to the count and pass the identifier returned here to the others.
VKDICOM_API V_UINT8 V_DicomGetPresentation(VDicomAssociate* a, V_UINT32 i) { return a->GetPresentation(i); }
VKDICOM_API V_UINT32 V_DicomGetPresentationCount(VDicomAssociate* a) { return a->GetPresentationCount(); }
VKDICOM_API int V_DicomSetAbstract(VDicomAssociate* a, V_UINT8 id, const V_WCHAR* s) { return a->SetAbstract(id, s); }
VKDICOM_API int V_DicomGetAbstract(VDicomAssociate* a, V_UINT8 id, V_WCHAR* b, V_UINT32 n) {
  return a->GetAbstract(id, b, n);
}
VKDICOM_API V_UINT8 V_DicomFindAbstract(VDicomAssociate* a, const V_WCHAR* s) { return a->FindAbstract(s); }
VKDICOM_API V_UINT8 V_DicomFindNextAbstract(VDicomAssociate* a, V_UINT8 id, const V_WCHAR* s) {
  return a->FindNextAbstract(id, s);
}
VKDICOM_API V_UINT32 V_DicomGetAbstractCount(VDicomAssociate* a, const V_WCHAR* s) { return a->GetAbstractCount(s); }
VKDICOM_API int V_DicomSetResult(VDicomAssociate* a, V_UINT8 id, V_UINT8 r) { return a->SetResult(id, r); }
VKDICOM_API V_UINT8 V_DicomGetResult(VDicomAssociate* a, V_UINT8 id) { return a->GetResult(id); }
VKDICOM_API int V_DicomAddTransfer(VDicomAssociate* a, V_UINT8 id, const V_WCHAR* s) { return a->AddTransfer(id, s); }
VKDICOM_API int V_DicomSetTransfer(VDicomAssociate* a, V_UINT8 id, V_UINT32 i, const V_WCHAR* s) {
  return a->SetTransfer(id, i, s);
}
VKDICOM_API int V_DicomGetTransfer(VDicomAssociate* a, V_UINT8 id, V_UINT32 i, V_WCHAR* b, V_UINT32 n) {
  return a->GetTransfer(id, i, b, n);
}
VKDICOM_API int V_DicomDelTransfer(VDicomAssociate* a, V_UINT8 id, V_UINT32 i) { return a->DelTransfer(id, i); }
VKDICOM_API V_UINT32 V_DicomGetTransferCount(VDicomAssociate* a, V_UINT8 id) { return a->GetTransferCount(id); }
VKDICOM_API int V_DicomSetRoleSelect(VDicomAssociate* a, V_UINT8 id, BOOL b, V_UINT8 u, V_UINT8 p) {
  return a->SetRoleSelect(id, b, u, p);
}
VKDICOM_API BOOL V_DicomIsRoleSelect(VDicomAssociate* a, V_UINT8 id) { return a->IsRoleSelect(id); }
VKDICOM_API V_UINT8 V_DicomGetUserRole(VDicomAssociate* a, V_UINT8 id) { return a->GetUserRole(id); }
VKDICOM_API V_UINT8 V_DicomGetProviderRole(VDicomAssociate* a, V_UINT8 id) { return a->GetProviderRole(id); }
VKDICOM_API int V_DicomSetExtended(VDicomAssociate* a, V_UINT8 id, const V_UINT8* p, V_UINT32 n) {
  return a->SetExtended(id, p, n);
}
// The bytes stay owned by the associate and must not be freed by the caller;
// V_DicomGetLengthExtended gives their number.
VKDICOM_API const V_UINT8* V_DicomGetExtended(VDicomAssociate* a, V_UINT8 id) { return a->GetExtended(id); }
VKDICOM_API V_UINT32 V_DicomGetLengthExtended(VDicomAssociate* a, V_UINT8 id) { return a->GetLengthExtended(id); }
// The bytes are copied, so the caller's buffer may be released after the call.
VKDICOM_API int V_DicomAddUserInfo(VDicomAssociate* a, V_UINT8 t, const V_UINT8* p, V_UINT16 n) {
  return a->AddUserInfo(t, p, n);
}
VKDICOM_API int V_DicomSetUserInfo(VDicomAssociate* a, V_UINT32 i, V_UINT8 t, const V_UINT8* p, V_UINT16 n) {
  return a->SetUserInfo(i, t, p, n);
}
VKDICOM_API int V_DicomDelUserInfo(VDicomAssociate* a, V_UINT32 i) { return a->DelUserInfo(i); }
VKDICOM_API V_UINT8 V_DicomGetTypeUserInfo(VDicomAssociate* a, V_UINT32 i) { return a->GetTypeUserInfo(i); }
VKDICOM_API V_UINT16 V_DicomGetLengthUserInfo(VDicomAssociate* a, V_UINT32 i) { return a->GetLengthUserInfo(i); }
// Points to the entry's own storage, and is null for an entry of length 0 as well as for an index
// out of range. It is no longer valid after the entry is set or deleted.
VKDICOM_API const V_UINT8* V_DicomGetDataUserInfo(VDicomAssociate* a, V_UINT32 i) { return a->GetDataUserInfo(i); }
VKDICOM_API V_UINT32 V_DicomGetUserInfoCount(VDicomAssociate* a) { return a->GetUserInfoCount(); }
