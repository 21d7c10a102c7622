/* The one table of error codes shared by every operation of the toolkit.
 * Each row is X(code, name, text); expand it with your own X to build tables. */
#ifndef VKDICOM_ERRORS_H
#define VKDICOM_ERRORS_H

/* Holds each error's number, identifier and English text in one row, so that the constants and a
   table of messages cannot drift apart. Nothing is generated here: the list is inert until it is
   expanded with a macro of three arguments, as the enum below does. The rows carry no separators,
   so that macro must supply its own commas or semicolons. Codes ascend with gaps, so a code cannot
   serve as an index into an array built row by row. For example, code 2 is the second row, at
   index 1. Each row but the last must end in a backslash with nothing after it, or the list stops
   there. */
#define VKDICOM_ERROR_LIST(X) \
  X(    0, DICOM_SUCCESS                                , "the operation succeeded") \
  X(    2, DICOM_ERROR_MEMORY                           , "an allocation failed") \
  X(    3, DICOM_ERROR_OPEN                             , "a file cannot be opened, or a memory buffer cannot be attached for reading") \
  X(    4, DICOM_ERROR_READ                             , "a read failed or the data ended before the bytes that a header announced") \
  X(    5, DICOM_ERROR_WRITE                            , "a write failed, or a value or element cannot be stored in the data set") \
  X(    6, DICOM_ERROR_SEEK                             , "repositioning in a file failed") \
  X(    7, DICOM_ERROR_END                              , "the element structure is broken") \
  X(    8, DICOM_ERROR_FORMAT                           , "the data are not in an accepted form") \
  X(    9, DICOM_ERROR_PARAMETER                        , "an argument is null, empty or out of range") \
  X(   10, DICOM_ERROR_IMAGE                            , "no usable pixel data, or an image encode, decode or bitmap operation failed") \
  X(   11, DICOM_ERROR_COMPRESSION                      , "the requested compression cannot be applied to the bitmap") \
  X(   12, DICOM_ERROR_PHOTOMETRIC                      , "the photometric interpretation is not supported") \
  X(   13, DICOM_ERROR_ICON                             , "a bitmap operation of the imaging kernel failed") \
  X(   14, DICOM_ERROR_BAD_ELEMENT                      , "a required element or value is missing or invalid, or an element does not belong to the data set") \
  X(   15, DICOM_ERROR_CODEC                            , "the JPEG codec reported that the data do not fit the requested bits") \
  X(   17, DICOM_ERROR_PDU_TYPE                         , "an A-ASSOCIATE PDU holds an item of a type that is not handled") \
  X(   18, DICOM_ERROR_PDU_LENGTH                       , "a PDU, item or sub-item is shorter than its header or its declared length, or a length exceeds its limit") \
  X(   19, DICOM_ERROR_NET_TRANSFER_SYNTAX              , "a data set arrived on a presentation context without an accepted transfer syntax") \
  X(   29, DICOM_ERROR_NET_UNKNOWN                      , "a socket error that the translation table does not list") \
  X(   30, DICOM_ERROR_NET_ACCES                        , "permission denied") \
  X(   31, DICOM_ERROR_NET_ADDRINUSE                    , "address already in use") \
  X(   32, DICOM_ERROR_NET_ADDRNOTAVAIL                 , "address not available") \
  X(   33, DICOM_ERROR_NET_AFNOSUPPORT                  , "address family not supported") \
  X(   34, DICOM_ERROR_NET_CONNABORTED                  , "connection aborted") \
  X(   35, DICOM_ERROR_NET_CONNREFUSED                  , "connection refused") \
  X(   36, DICOM_ERROR_NET_CONNRESET                    , "connection reset by the peer") \
  X(   37, DICOM_ERROR_NET_DESTADDRREQ                  , "destination address required") \
  X(   38, DICOM_ERROR_NET_FAULT                        , "bad address") \
  X(   39, DICOM_ERROR_NET_INPROGRESS                   , "operation in progress") \
  X(   40, DICOM_ERROR_NET_INTR                         , "interrupted call") \
  X(   41, DICOM_ERROR_NET_INVAL                        , "invalid argument") \
  X(   42, DICOM_ERROR_NET_ISCONN                       , "already connected") \
  X(   43, DICOM_ERROR_NET_MFILE                        , "too many open files") \
  X(   44, DICOM_ERROR_NET_MSGSIZE                      , "message too long") \
  X(   45, DICOM_ERROR_NET_NETDOWN                      , "network is down") \
  X(   46, DICOM_ERROR_NET_NETRESET                     , "connection reset by the network") \
  X(   47, DICOM_ERROR_NET_NETUNREACH                   , "network unreachable") \
  X(   48, DICOM_ERROR_NET_NOBUFS                       , "no buffer space available") \
  X(   49, DICOM_ERROR_NET_NOTCONN                      , "not connected") \
  X(   50, DICOM_ERROR_NET_NOTSOCK                      , "not a socket") \
  X(   51, DICOM_ERROR_NET_OPNOTSUPP                    , "operation not supported") \
  X(   52, DICOM_ERROR_NET_PROTONOSUPPORT               , "protocol not supported") \
  X(   53, DICOM_ERROR_NET_PROTOTYPE                    , "wrong protocol type for socket") \
  X(   54, DICOM_ERROR_NET_SHUTDOWN                     , "socket has been shut down") \
  X(   55, DICOM_ERROR_NET_SOCKTNOSUPPORT               , "socket type not supported") \
  X(   56, DICOM_ERROR_NET_TIMEDOUT                     , "connection timed out") \
  X(   57, DICOM_ERROR_NET_WOULDBLOCK                   , "operation would block") \
  X(   58, DICOM_ERROR_NET_HOST_NOT_FOUND               , "host not found") \
  X(   59, DICOM_ERROR_NET_NO_DATA                      , "no address for the host name") \
  X(   60, DICOM_ERROR_NET_NO_RECOVERY                  , "non-recoverable name lookup failure") \
  X(   61, DICOM_ERROR_NET_NOTINITIALISED               , "the socket functions are not loaded") \
  X(   62, DICOM_ERROR_NET_SYSNOTREADY                  , "the network subsystem is not ready") \
  X(   63, DICOM_ERROR_NET_TRY_AGAIN                    , "temporary name lookup failure") \
  X(   64, DICOM_ERROR_NET_VERNOTSUPPORTED              , "socket interface version not supported") \
  X(   65, DICOM_ERROR_NET_65                           , "socket error 65") \
  X(   66, DICOM_ERROR_NET_TLS                          , "a TLS operation failed") \
  X(   68, DICOM_ERROR_NET_SECURE_LIBRARY               , "the secure-transport library is not loaded") \
  X(   69, DICOM_ERROR_NET_SECURITY_MODE                , "the operation belongs to another security mode") \
  X(   70, DICOM_ERROR_ANN                              , "an annotation or graphic object cannot be stored or converted") \
  X(   72, DICOM_ERROR_ANN_LIBRARY                      , "the annotation library, or one of its functions, is not available") \
  X(   73, DICOM_ERROR_ANN_CREATOR                      , "the private creator for annotation storage differs from the data set's") \
  X(   74, DICOM_ERROR_ANN_MISSING                      , "no stored annotations were found") \
  X(  100, DICOM_ERROR_ISCL_FAILURE_RESULT              , "ISCL: the peer answered with a failure result") \
  X(  101, DICOM_ERROR_ISCL_PACKET_LENGTH               , "ISCL: a packet length is wrong") \
  X(  102, DICOM_ERROR_ISCL_APP_AUTHENTICATION          , "ISCL: an authentication operation of the application failed") \
  X(  103, DICOM_ERROR_ISCL_PEER_AUTHENTICATION         , "ISCL: the peer reported a failed authentication step") \
  X(  104, DICOM_ERROR_ISCL_UNEXPECTED_PACKET           , "ISCL: a packet not expected in the current state") \
  X(  105, DICOM_ERROR_ISCL_PROTOCOL_ID                 , "ISCL: the protocol identifier differs") \
  X(  106, DICOM_ERROR_ISCL_MUTUAL_AUTH_REFUSED         , "ISCL: the mutual authentication request was refused") \
  X(  107, DICOM_ERROR_ISCL_BLOCK_LENGTH                , "ISCL: the peer's block length exceeds the own maximum") \
  X(  108, DICOM_ERROR_ISCL_AUTH_DATA_LENGTH            , "ISCL: the peer's authentication data length is not 1 to 128") \
  X(  109, DICOM_ERROR_ISCL_ALGORITHMS                  , "ISCL: the transmission request's algorithms differ") \
  X(  110, DICOM_ERROR_ISCL_TRANSMISSION_RESPONSE       , "ISCL: the transmission response does not match") \
  X(  112, DICOM_ERROR_ISCL_BLOCK_MARKER                , "ISCL: the decrypted block does not end in its marker byte") \
  X(  113, DICOM_ERROR_ISCL_MAC                         , "ISCL: the MAC does not match") \
  X(  115, DICOM_ERROR_ISCL_DISCONNECTED                , "ISCL: the line was disconnected") \
  X(  128, DICOM_ERROR_TLS_ALERT_CLOSE_NOTIFY           , "TLS alert close_notify") \
  X(  129, DICOM_ERROR_TLS_ALERT_UNEXPECTED_MESSAGE     , "TLS alert unexpected_message") \
  X(  130, DICOM_ERROR_TLS_ALERT_BAD_RECORD_MAC         , "TLS alert bad_record_mac") \
  X(  131, DICOM_ERROR_TLS_ALERT_DECRYPTION_FAILED      , "TLS alert decryption_failed") \
  X(  132, DICOM_ERROR_TLS_ALERT_RECORD_OVERFLOW        , "TLS alert record_overflow") \
  X(  133, DICOM_ERROR_TLS_ALERT_DECOMPRESSION_FAILURE  , "TLS alert decompression_failure") \
  X(  134, DICOM_ERROR_TLS_ALERT_HANDSHAKE_FAILURE      , "TLS alert handshake_failure") \
  X(  135, DICOM_ERROR_TLS_ALERT_BAD_CERTIFICATE        , "TLS alert bad_certificate, or a certificate or key cannot be loaded") \
  X(  136, DICOM_ERROR_TLS_ALERT_UNSUPPORTED_CERTIFICATE, "TLS alert unsupported_certificate") \
  X(  137, DICOM_ERROR_TLS_ALERT_CERTIFICATE_REVOKED    , "TLS alert certificate_revoked") \
  X(  138, DICOM_ERROR_TLS_ALERT_CERTIFICATE_EXPIRED    , "TLS alert certificate_expired") \
  X(  139, DICOM_ERROR_TLS_ALERT_CERTIFICATE_UNKNOWN    , "TLS alert certificate_unknown") \
  X(  140, DICOM_ERROR_TLS_ALERT_ILLEGAL_PARAMETER      , "TLS alert illegal_parameter") \
  X(  141, DICOM_ERROR_TLS_ALERT_UNKNOWN_CA             , "TLS alert unknown_ca") \
  X(  142, DICOM_ERROR_TLS_ALERT_ACCESS_DENIED          , "TLS alert access_denied") \
  X(  143, DICOM_ERROR_TLS_ALERT_DECODE_ERROR           , "TLS alert decode_error") \
  X(  144, DICOM_ERROR_TLS_ALERT_DECRYPT_ERROR          , "TLS alert decrypt_error") \
  X(  145, DICOM_ERROR_TLS_ALERT_EXPORT_RESTRICTION     , "TLS alert export_restriction") \
  X(  146, DICOM_ERROR_TLS_ALERT_PROTOCOL_VERSION       , "TLS alert protocol_version") \
  X(  147, DICOM_ERROR_TLS_ALERT_INSUFFICIENT_SECURITY  , "TLS alert insufficient_security") \
  X(  148, DICOM_ERROR_TLS_ALERT_INTERNAL_ERROR         , "TLS alert internal_error") \
  X(  149, DICOM_ERROR_TLS_ALERT_USER_CANCELED          , "TLS alert user_canceled") \
  X(  150, DICOM_ERROR_TLS_ALERT_NO_RENEGOTIATION       , "TLS alert no_renegotiation") \
  X(  151, DICOM_ERROR_NET_SOCKET_OPTION                , "a socket option cannot be set") \
  X(  152, DICOM_ERROR_NET_TLS_HANDSHAKE                , "the TLS handshake failed") \
  X(  194, DICOM_ERROR_TLS_VERIFY_BITS                  , "the TLS options ask for undefined verification bits") \
  X(  195, DICOM_ERROR_TLS_CA_FILE                      , "the CA file of the TLS options cannot be loaded") \
  X(  196, DICOM_ERROR_TLS_OPTIONS                      , "the TLS library did not accept the TLS options") \
  X(  200, DICOM_ERROR_DICOMDIR_FOLDER                  , "the media directory's destination folder is not set") \
  X(  201, DICOM_ERROR_LUT_DATA                         , "LUT data or a LUT sequence is invalid, or a file does not lie inside the directory's folder") \
  X(  202, DICOM_ERROR_DICOMDIR_FILE_ID                 , "a file ID is not valid for the media directory") \
  X(  204, DICOM_ERROR_LUT_DESCRIPTOR                   , "a LUT descriptor is missing or invalid") \
  X(  205, DICOM_ERROR_MODALITY_LUT_MISSING             , "there is no modality LUT sequence") \
  X(  206, DICOM_ERROR_LUT_DESCRIPTOR_VALUE             , "a LUT descriptor value is not supported") \
  X(  207, DICOM_ERROR_PALETTE_LUT_MISSING              , "palette colour LUT data are missing") \
  X(  208, DICOM_ERROR_UNSUPPORTED                      , "a combination of attributes or options is not supported") \
  X(  209, DICOM_ERROR_VOI_LUT_MISSING                  , "the VOI LUT or window is not present") \
  X(  210, DICOM_ERROR_OVERLAY_ATTRIBUTES               , "overlay attributes are missing or invalid") \
  X(  211, DICOM_ERROR_OVERLAY_ACTIVATION_LAYER         , "the overlay activation layer is missing") \
  X(  212, DICOM_ERROR_OVERLAY_DATA                     , "overlay data are missing or invalid") \
  X(  213, DICOM_ERROR_STRUCT_SIZE                      , "a structure declares a size other than the expected one") \
  X(  214, DICOM_ERROR_NULL_PTR                         , "a required structure pointer is null") \
  X(  215, DICOM_ERROR_IMGCOR_FUNCTION                  , "a function of the image-processing library is not available") \
  X(  216, DICOM_ERROR_CRYPTO_LIBRARY                   , "the crypto library, or one of its functions, cannot be loaded") \
  X(  217, DICOM_ERROR_MAC_TRANSFER_SYNTAX              , "the signed elements cannot be converted to the MAC transfer syntax") \
  X(  218, DICOM_ERROR_PRIVATE_KEY                      , "the private key cannot be read, or the key is not supported") \
  X(  219, DICOM_ERROR_CERTIFICATE                      , "the certificate cannot be read, or its key is not supported") \
  X(  220, DICOM_ERROR_SIGNER_CERTIFICATE               , "a signature item holds no usable certificate") \
  X(  221, DICOM_ERROR_KEY_MISMATCH                     , "the private key does not belong to the certificate") \
  X(  223, DICOM_ERROR_PROFILE_KEY_TYPE                 , "the security profile requires an RSA key") \
  X(  224, DICOM_ERROR_MAC_ID_FULL                      , "no free MAC ID number is left") \
  X(  225, DICOM_ERROR_CRYPTO_OPERATION                 , "signing, verifying or encoding in the crypto library failed") \
  X(  226, DICOM_ERROR_MAC_PARAMETERS                   , "the MAC parameters sequence, item or attributes are missing") \
  X(  227, DICOM_ERROR_MAC_ID_MISSING                   , "a signature item has no MAC ID Number") \
  X(  228, DICOM_ERROR_MAC_ALGORITHM                    , "the MAC algorithm is not supported") \
  X(  229, DICOM_ERROR_SIGNATURE_MISSING                , "a signature item has no Signature value") \
  X(  230, DICOM_ERROR_SIGNATURE_INVALID                , "the signature does not match") \
  X(  231, DICOM_ERROR_CODEC_FUNCTION                   , "a function of the codec library is not available") \
  X(  232, DICOM_ERROR_J2K_LIBRARY                      , "the JPEG 2000 filter library cannot be loaded") \
  X(  233, DICOM_ERROR_CHARSET                          , "the character set is not among the data set's Specific Character Set values") \
  X(  301, DICOM_ERROR_PRINT_SOP_CLASS                  , "no accepted presentation context for the print SOP class") \
  X(  302, DICOM_ERROR_PRINT_TIMEOUT                    , "the wait for a print operation timed out") \
  X(  303, DICOM_ERROR_PRINT_ASSOCIATION_REJECTED       , "the print association was rejected") \
  X(  304, DICOM_ERROR_PRINT_FAILURE_STATUS             , "the print server answered with a failure status") \
  X(  305, DICOM_ERROR_DICOMDIR_DUPLICATE               , "the data set is already in the media directory") \
  X(64747, DICOM_ERROR_KERNEL_STRUCT_SIZE               , "the imaging kernel refused a structure size")

/* Unnamed and unscoped, so the names land directly in the scope that includes the header and
   convert to int without a cast. Zero is the success value, and the other rows are nonzero, so a
   plain test against zero separates success from failure. A repeated name stops compilation, but a
   repeated code does not: two names would silently share one value, so check the list before
   adding a row. The largest code, 64747, exceeds 32767. A variable that stores these codes must
   therefore be wider than a signed 16-bit integer, where the value would typically turn into -789
   and no longer compare equal. */
enum {
/* Turns one row into one enumerator and drops the text, so the strings add nothing to the enum.
   The row for code 2 becomes "DICOM_ERROR_MEMORY = 2,". Because the value is written out,
   inserting or removing a row leaves the other constants as they were; with implicit counting,
   every later code would shift. The comma belongs to the macro because the list has none, which
   also leaves one after the last enumerator; C99 and C++11 accept that. Defining the macro between
   the braces is allowed, since directives are handled before the enum is parsed. */
#define VKDICOM_ERROR_ENUM_(code, name, text) name = code,
  /* The helper is passed by its bare name, without arguments; the preprocessor puts it in place of
     X in each row and then expands the results. It must still be defined at this point, so the
     #undef has to stay below this line. No comma or semicolon follows, because each row already
     brings its own comma. Only the helper is undefined afterwards, while the list stays available
     to includers. A lookup of messages can reuse it in a switch, with a macro that yields "case
     code: return text;" for each row; there, unlike here, a repeated code would be a compile
     error. */
  VKDICOM_ERROR_LIST(VKDICOM_ERROR_ENUM_)
#undef VKDICOM_ERROR_ENUM_
};

#endif
