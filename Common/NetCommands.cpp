// The DIMSE command set templates (PS3.7 command tables), and VDicomDS::InitCS and
// GetInfoCS, which build and read command sets from them.
#define VK_SOURCE VK_SOURCE_NAME(NetCommands)
#include "NetCommands.hpp"

#include "NetUpper.hpp"
#include "Utils.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <new>

namespace vkd::net {

namespace {

// Packs the two letters of a value representation into the 16-bit code that CommandElement stores,
// by way of Vr. Being constexpr, it can be evaluated at compile time when the tables below are
// initialised.
constexpr V_UINT16 V(char a, char b) { return Vr(a, b); }

// Each row gives tag, VR, multiplicity, usage and name. The tag holds the group in its upper 16
// bits and the element in its lower 16, so 0x00001000 is (0000,1000). Usage follows PS3.7: M
// mandatory, U user option, C conditional, blank for a field whose value the protocol fixes.
// InitCS reads only the tag and VR, so optional rows such as the two Move Originator ones are
// created along with the mandatory ones. Keep rows in ascending tag order, as DICOM data sets
// require.
const CommandElement kCStoreRq[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'M', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000110, V('U', 'S'), "1", 'M', "Message ID"},
    {0x00000700, V('U', 'S'), "1", 'M', "Priority"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00001000, V('U', 'I'), "1", 'M', "Affected SOP Instance UID"},
    {0x00001030, V('A', 'E'), "1", 'U', "Move Originator Application Entity Title"},
    {0x00001031, V('U', 'S'), "1", 'U', "Move Originator Message ID"},
};
// Shows the pattern of the C- responses: 0x0120 replaces the request's 0x0110 and ties the answer
// to its request, Status is added, Priority is gone, and the SOP class drops from M to U.
const CommandElement kCStoreRsp[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'U', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000120, V('U', 'S'), "1", 'M', "Message ID Being Responded To"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00000900, V('U', 'S'), "1", 'M', "Status"},
    {0x00001000, V('U', 'I'), "1", 'U', "Affected SOP Instance UID"},
};
// Has no Move Destination, unlike kCMoveRq, because C-GET sends its results back over the same
// association.
const CommandElement kCGetRq[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'M', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000110, V('U', 'S'), "1", 'M', "Message ID"},
    {0x00000700, V('U', 'S'), "1", 'M', "Priority"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
};
// The four counters report progress of the C-STORE sub-operations that the request set off. They
// are conditional because not every status calls for them, yet InitCS creates all four.
const CommandElement kCGetRsp[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'U', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000120, V('U', 'S'), "1", 'M', "Message ID Being Responded To"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00000900, V('U', 'S'), "1", 'M', "Status"},
    {0x00001020, V('U', 'S'), "1", 'C', "Number of Remaining Sub-operations"},
    {0x00001021, V('U', 'S'), "1", 'C', "Number of Completed Sub-operations"},
    {0x00001022, V('U', 'S'), "1", 'C', "Number of Failed Sub-operations"},
    {0x00001023, V('U', 'S'), "1", 'C', "Number of Warning Sub-operations"},
};
// Row for row the same as kCGetRq; only the command code, 0x0020 against 0x0010, tells the two
// messages apart.
const CommandElement kCFindRq[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'M', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000110, V('U', 'S'), "1", 'M', "Message ID"},
    {0x00000700, V('U', 'S'), "1", 'M', "Priority"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
};
// Carries no sub-operation counters, since C-FIND returns its matches in the data sets of its
// responses and starts no C-STORE.
const CommandElement kCFindRsp[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'U', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000120, V('U', 'S'), "1", 'M', "Message ID Being Responded To"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00000900, V('U', 'S'), "1", 'M', "Status"},
};
// Move Destination names the application entity that is to receive the objects; its tag 0x0600
// places it between Message ID and Priority.
const CommandElement kCMoveRq[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'M', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000110, V('U', 'S'), "1", 'M', "Message ID"},
    {0x00000600, V('A', 'E'), "1", 'M', "Move Destination"},
    {0x00000700, V('U', 'S'), "1", 'M', "Priority"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
};
// Same rows as kCGetRsp, because both services carry out their work as C-STORE sub-operations and
// report on it in the same way.
const CommandElement kCMoveRsp[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'U', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000120, V('U', 'S'), "1", 'M', "Message ID Being Responded To"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00000900, V('U', 'S'), "1", 'M', "Status"},
    {0x00001020, V('U', 'S'), "1", 'C', "Number of Remaining Sub-operations"},
    {0x00001021, V('U', 'S'), "1", 'C', "Number of Completed Sub-operations"},
    {0x00001022, V('U', 'S'), "1", 'C', "Number of Failed Sub-operations"},
    {0x00001023, V('U', 'S'), "1", 'C', "Number of Warning Sub-operations"},
};
// The verification request has neither a Priority nor an instance UID, as it concerns no stored
// object.
const CommandElement kCEchoRq[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'M', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000110, V('U', 'S'), "1", 'M', "Message ID"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
};
const CommandElement kCEchoRsp[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'U', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000120, V('U', 'S'), "1", 'M', "Message ID Being Responded To"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00000900, V('U', 'S'), "1", 'M', "Status"},
};
// A cancel has no Message ID of its own: 0x0120 holds the ID of the request to be stopped. It
// names no SOP class, and it has no matching response table because DIMSE defines no answer to it.
const CommandElement kCCancelRq[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000120, V('U', 'S'), "1", 'M', "Message ID Being Responded To"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
};
// Event Type ID states what happened to the instance named in 0x1000. This request uses the
// Affected UID tags, where most N- requests below use the Requested ones.
const CommandElement kNEventReportRq[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'M', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000110, V('U', 'S'), "1", 'M', "Message ID"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00001000, V('U', 'I'), "1", 'M', "Affected SOP Instance UID"},
    {0x00001002, V('U', 'S'), "1", 'M', "Event Type ID"},
};
// Event Type ID turns from mandatory in the request to conditional here.
const CommandElement kNEventReportRsp[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'U', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000120, V('U', 'S'), "1", 'M', "Message ID Being Responded To"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00000900, V('U', 'S'), "1", 'M', "Status"},
    {0x00001000, V('U', 'I'), "1", 'U', "Affected SOP Instance UID"},
    {0x00001002, V('U', 'S'), "1", 'C', "Event Type ID"},
};
// The request addresses an existing object through the Requested tags 0x0003 and 0x1001, while its
// response reports through the Affected tags 0x0002 and 0x1000. The attribute list is the one row
// in these tables that may hold several values, hence "1-n"; each value is itself a tag.
const CommandElement kNGetRq[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000003, V('U', 'I'), "1", 'M', "Requested SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000110, V('U', 'S'), "1", 'M', "Message ID"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00001001, V('U', 'I'), "1", 'M', "Requested SOP Instance UID"},
    {0x00001005, V('A', 'T'), "1-n", 'U', "Attribute Identifier List"},
};
const CommandElement kNGetRsp[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'U', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000120, V('U', 'S'), "1", 'M', "Message ID Being Responded To"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00000900, V('U', 'S'), "1", 'M', "Status"},
    {0x00001000, V('U', 'I'), "1", 'U', "Affected SOP Instance UID"},
};
// The new attribute values travel in the data set that follows the command, so no row here
// describes them.
const CommandElement kNSetRq[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000003, V('U', 'I'), "1", 'M', "Requested SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000110, V('U', 'S'), "1", 'M', "Message ID"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00001001, V('U', 'I'), "1", 'M', "Requested SOP Instance UID"},
};
const CommandElement kNSetRsp[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'U', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000120, V('U', 'S'), "1", 'M', "Message ID Being Responded To"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00000900, V('U', 'S'), "1", 'M', "Status"},
    {0x00001000, V('U', 'I'), "1", 'U', "Affected SOP Instance UID"},
};
// Action Type ID selects the operation to be carried out on the requested instance.
const CommandElement kNActionRq[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000003, V('U', 'I'), "1", 'M', "Requested SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000110, V('U', 'S'), "1", 'M', "Message ID"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00001001, V('U', 'I'), "1", 'M', "Requested SOP Instance UID"},
    {0x00001008, V('U', 'S'), "1", 'M', "Action Type ID"},
};
const CommandElement kNActionRsp[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'U', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000120, V('U', 'S'), "1", 'M', "Message ID Being Responded To"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00000900, V('U', 'S'), "1", 'M', "Status"},
    {0x00001000, V('U', 'I'), "1", 'U', "Affected SOP Instance UID"},
    {0x00001008, V('U', 'S'), "1", 'C', "Action Type ID"},
};
// The instance UID is optional because the requester may leave the choice of UID to the peer that
// creates the object.
const CommandElement kNCreateRq[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'M', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000110, V('U', 'S'), "1", 'M', "Message ID"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00001000, V('U', 'I'), "1", 'U', "Affected SOP Instance UID"},
};
// The instance UID is conditional here: the response has to supply it when the request left it
// out.
const CommandElement kNCreateRsp[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'U', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000120, V('U', 'S'), "1", 'M', "Message ID Being Responded To"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00000900, V('U', 'S'), "1", 'M', "Status"},
    {0x00001000, V('U', 'I'), "1", 'C', "Affected SOP Instance UID"},
};
// Same rows as kNSetRq; the command code alone makes it a deletion.
const CommandElement kNDeleteRq[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000003, V('U', 'I'), "1", 'M', "Requested SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000110, V('U', 'S'), "1", 'M', "Message ID"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00001001, V('U', 'I'), "1", 'M', "Requested SOP Instance UID"},
};
const CommandElement kNDeleteRsp[] = {
    {0x00000000, V('U', 'L'), "1", 'M', "Command Group Length"},
    {0x00000002, V('U', 'I'), "1", 'U', "Affected SOP Class UID"},
    {0x00000100, V('U', 'S'), "1", ' ', "Command Field"},
    {0x00000120, V('U', 'S'), "1", 'M', "Message ID Being Responded To"},
    {0x00000800, V('U', 'S'), "1", ' ', "Command Data Set Type"},
    {0x00000900, V('U', 'S'), "1", 'M', "Status"},
    {0x00001000, V('U', 'I'), "1", 'U', "Affected SOP Instance UID"},
};

// Takes the row count from the array's own size, so a table can grow without a second edit: the
// nine rows of kCStoreRq give 9. The argument must be the array itself, since a pointer would make
// sizeof yield a wrong count.
#define VK_TEMPLATE(code, name, table) {code, name, table, sizeof(table) / sizeof(table[0])}
// Index of the tables by command code. Each response code is its request code with 0x8000 set, for
// example 0x0021 and 0x8021, and InitCS relies on this pairing. Codes must stay unique, because
// the lookup stops at the first match.
const CommandTemplate kTemplates[] = {
    VK_TEMPLATE(0x0001, "C Store Request", kCStoreRq),
    VK_TEMPLATE(0x8001, "C Store Response", kCStoreRsp),
    VK_TEMPLATE(0x0010, "C Get Request", kCGetRq),
    VK_TEMPLATE(0x8010, "C Get Response", kCGetRsp),
    VK_TEMPLATE(0x0020, "C Find Request", kCFindRq),
    VK_TEMPLATE(0x8020, "C Find Response", kCFindRsp),
    VK_TEMPLATE(0x0021, "C Move Request", kCMoveRq),
    VK_TEMPLATE(0x8021, "C Move Response", kCMoveRsp),
    VK_TEMPLATE(0x0030, "C Echo Request", kCEchoRq),
    VK_TEMPLATE(0x8030, "C Echo Response", kCEchoRsp),
    VK_TEMPLATE(0x0FFF, "C Cancel Request", kCCancelRq),
    VK_TEMPLATE(0x0100, "N Event Report Request", kNEventReportRq),
    VK_TEMPLATE(0x8100, "N Event Report Response", kNEventReportRsp),
    VK_TEMPLATE(0x0110, "N Get Request", kNGetRq),
    VK_TEMPLATE(0x8110, "N Get Response", kNGetRsp),
    VK_TEMPLATE(0x0120, "N Set Request", kNSetRq),
    VK_TEMPLATE(0x8120, "N Set Response", kNSetRsp),
    VK_TEMPLATE(0x0130, "N Action Request", kNActionRq),
    VK_TEMPLATE(0x8130, "N Action Response", kNActionRsp),
    VK_TEMPLATE(0x0140, "N Create Request", kNCreateRq),
    VK_TEMPLATE(0x8140, "N Create Response", kNCreateRsp),
    VK_TEMPLATE(0x0150, "N Delete Request", kNDeleteRq),
    VK_TEMPLATE(0x8150, "N Delete Response", kNDeleteRsp),
};
#undef VK_TEMPLATE

}  // namespace

// Linear search on the full 16-bit code, response bit included. The result points into static
// storage, so it stays valid for the life of the module and must not be freed.
const CommandTemplate* FindCommandTemplate(V_UINT16 nCommand) {
  for (const CommandTemplate& t : kTemplates)
    if (t.nCommand == nCommand) return &t;
  // An unlisted code yields null, which InitCS does not treat as an error.
  return nullptr;
}

// Exposes the whole index for enumeration; a caller that needs no count may pass null.
const CommandTemplate* CommandTemplates(size_t* pnCount) {
  if (pnCount) *pnCount = sizeof(kTemplates) / sizeof(kTemplates[0]);
  return kTemplates;
}

}  // namespace vkd::net

// Resets the data set, creates one element per template row except the group length, then fills in
// the Command Field. Message ID, status, UIDs and the rest get no value here and are left to the
// caller. On a memory error the data set may be only partly built.
V_UINT16 VDicomDS::InitCS(V_UINT16 nCommand, int bRequest) {
  try {
    // DICOM encodes command sets in implicit VR little endian whatever transfer syntax was
    // negotiated for the data, and they carry no file meta header.
    InitEmpty(DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_IMPLICIT_VR);
    // Turns a request code into its response code: 0x0001 becomes 0x8001, and a code that already
    // has the bit is unchanged. The bit is not cleared in the other direction, so 0x8001 with a
    // nonzero bRequest still builds a response.
    if (!bRequest) nCommand = V_UINT16(nCommand | 0x8000);
    const vkd::net::CommandTemplate* t = vkd::net::FindCommandTemplate(nCommand);
    // Without a template the call succeeds but adds no element, not even the Command Field. A
    // cancel asked for as a response ends here, as 0x0FFF becomes 0x8FFF, which is not listed.
    if (!t) return DICOM_SUCCESS;
    for (size_t i = 0; i < t->nElements; ++i) {
      const vkd::net::CommandElement& e = t->pElements[i];
      // The group length is the writer's: it is computed whenever a command set is sent.
      if (e.nTag == 0x00000000) continue;
      // The search comes first so that a tag already present is not inserted twice; a failed
      // insertion ends the build.
      if (!FindFirstElement(nullptr, e.nTag, TRUE) && !InsertElement(nullptr, FALSE, e.nTag, e.nVR, FALSE, 0xFFFFFFFF))
        return DICOM_ERROR_MEMORY;
    }
    // Uses nCommand after the response bit was applied, so GetInfoCS can later recover both the
    // command and its direction from this single value.
    return vkd::net::PutShort(this, 0x00000100, nCommand) ? DICOM_SUCCESS : DICOM_ERROR_MEMORY;
  } catch (const std::bad_alloc&) {
    // Turns an allocation failure into a return code, so that std::bad_alloc does not escape
    // through the exported V_DicomInitCS.
    return DICOM_ERROR_MEMORY;
  }
}

// Reverses the encoding made by InitCS by splitting the Command Field into base code and
// direction. Either output pointer may be null.
void VDicomDS::GetInfoCS(V_UINT16* pnCommand, int* pbRequest) {
  const V_UINT16 n = vkd::net::ReadShort(this, 0x00000100);
  // Drops the response bit, so 0x8021 and 0x0021 both report 0x0021.
  if (pnCommand) *pnCommand = V_UINT16(n & 0x7FFF);
  // Values above 0x7FFF have the top bit set and are responses: 0x8021 gives 0, 0x0021 gives 1.
  if (pbRequest) *pbRequest = n > 0x7FFF ? 0 : 1;
}

// Plain function entry to InitCS; a null data set returns DICOM_ERROR_PARAMETER.
VKDICOM_API V_UINT16 V_DicomInitCS(VDicomDS* pDS, V_UINT16 nCommand, int bRequest) {
  return pDS ? pDS->InitCS(nCommand, bRequest) : V_UINT16(DICOM_ERROR_PARAMETER);
}

// With a null data set the outputs are left untouched, and as nothing is returned, callers should
// initialise them beforehand.
VKDICOM_API void V_DicomGetInfoCS(VDicomDS* pDS, V_UINT16* pnCommand, int* pbRequest) {
  if (pDS) pDS->GetInfoCS(pnCommand, pbRequest);
}
