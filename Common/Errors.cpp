// The error table's names and texts, and the translation of socket errors into it.
#define VK_SOURCE VK_SOURCE_NAME(Utils)
#include "Utils.hpp"

#include <cerrno>
#include <climits>
#include <netdb.h>

namespace vkd {

const char* ErrorName(V_UINT16 nCode) {
  switch (nCode) {
#define VK_ERROR_NAME_(code, name, text) \
  case code:                             \
    return #name;
    VKDICOM_ERROR_LIST(VK_ERROR_NAME_)
#undef VK_ERROR_NAME_
  }
  return nullptr;
}

const char* ErrorText(V_UINT16 nCode) {
  switch (nCode) {
#define VK_ERROR_TEXT_(code, name, text) \
  case code:                             \
    return text;
    VKDICOM_ERROR_LIST(VK_ERROR_TEXT_)
#undef VK_ERROR_TEXT_
  }
  return nullptr;
}

namespace {

// A row whose socket error has no counterpart here: the engine produces that code itself.
constexpr int kNoCounterpart = INT_MIN;

struct SocketRow {
  V_UINT16 nCode;
  int nError;
};

// Searched from the top; the first row whose error matches wins. The 36 rows keep their
// order, each Windows Sockets error replaced by the errno of the same name and the
// host-lookup rows by getaddrinfo's codes (negative, so they never meet an errno).
constexpr SocketRow kSocketRows[] = {
    {DICOM_ERROR_NET_ACCES, EACCES},
    {DICOM_ERROR_NET_ADDRINUSE, EADDRINUSE},
    {DICOM_ERROR_NET_ADDRNOTAVAIL, EADDRNOTAVAIL},
    {DICOM_ERROR_NET_AFNOSUPPORT, EAFNOSUPPORT},
    {DICOM_ERROR_NET_CONNABORTED, ECONNABORTED},
    {DICOM_ERROR_NET_CONNREFUSED, ECONNREFUSED},
    {DICOM_ERROR_NET_CONNRESET, ECONNRESET},
    {DICOM_ERROR_NET_DESTADDRREQ, EDESTADDRREQ},
    {DICOM_ERROR_NET_FAULT, EFAULT},
    {DICOM_ERROR_NET_INPROGRESS, EINPROGRESS},
    {DICOM_ERROR_NET_INTR, EINTR},
    {DICOM_ERROR_NET_INVAL, EINVAL},
    {DICOM_ERROR_NET_ISCONN, EISCONN},
    {DICOM_ERROR_NET_MFILE, EMFILE},
    {DICOM_ERROR_NET_MSGSIZE, EMSGSIZE},
    {DICOM_ERROR_NET_NETDOWN, ENETDOWN},
    {DICOM_ERROR_NET_NETRESET, ENETRESET},
    {DICOM_ERROR_NET_NETUNREACH, ENETUNREACH},
    {DICOM_ERROR_NET_NOBUFS, ENOBUFS},
    {DICOM_ERROR_NET_NOTCONN, ENOTCONN},
    {DICOM_ERROR_NET_NOTSOCK, ENOTSOCK},
    {DICOM_ERROR_NET_OPNOTSUPP, EOPNOTSUPP},
    {DICOM_ERROR_NET_PROTONOSUPPORT, EPROTONOSUPPORT},
    {DICOM_ERROR_NET_PROTOTYPE, EPROTOTYPE},
    {DICOM_ERROR_NET_SHUTDOWN, ESHUTDOWN},
    {DICOM_ERROR_NET_SOCKTNOSUPPORT, ESOCKTNOSUPPORT},
    {DICOM_ERROR_NET_TIMEDOUT, ETIMEDOUT},
    {DICOM_ERROR_NET_WOULDBLOCK, EWOULDBLOCK},
    {DICOM_ERROR_NET_HOST_NOT_FOUND, EAI_NONAME},
    {DICOM_ERROR_NET_NO_DATA, EAI_NODATA},
    {DICOM_ERROR_NET_NO_RECOVERY, EAI_FAIL},
    {DICOM_ERROR_NET_NOTINITIALISED, kNoCounterpart},
    {DICOM_ERROR_NET_SYSNOTREADY, kNoCounterpart},
    {DICOM_ERROR_NET_TRY_AGAIN, EAI_AGAIN},
    {DICOM_ERROR_NET_VERNOTSUPPORTED, kNoCounterpart},
    {DICOM_ERROR_NET_65, 65},
    // Linux reports these where Windows has one code.
    {DICOM_ERROR_NET_MFILE, ENFILE},
    {DICOM_ERROR_NET_NOBUFS, ENOMEM},
    {DICOM_ERROR_NET_SHUTDOWN, EPIPE},
    // connect's EINPROGRESS means "pending" and is the engine's to handle before it
    // gets here; anywhere else it is the in-progress error (the row above matches first).
    {DICOM_ERROR_NET_INPROGRESS, EINPROGRESS},
};
static_assert(sizeof kSocketRows / sizeof kSocketRows[0] == 36 + 4);

}  // namespace

V_UINT16 TranslateSocketError(int nError) {
  if (nError == kNoCounterpart) return DICOM_ERROR_NET_UNKNOWN;
  for (const SocketRow& row : kSocketRows)
    if (row.nError == nError) return row.nCode;
  return DICOM_ERROR_NET_UNKNOWN;
}

}  // namespace vkd

VKDICOM_API const char* V_DicomGetErrorNameA(V_UINT16 nCode) { return vkd::ErrorName(nCode); }

VKDICOM_API const char* V_DicomGetErrorTextA(V_UINT16 nCode) { return vkd::ErrorText(nCode); }
