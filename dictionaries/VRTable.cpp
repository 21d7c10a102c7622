// The default VR table, in table order. The first 27 rows are the long-standing table,
// OF after UT included; the later VRs follow, with the flags and limits of the nearest
// older row (OF, SL/UL, LO, UT). Bits 0x0001 and 0x0002 are carried for applications;
// the library attaches no meaning to them.
#include "DictVR.hpp"

namespace vkd::dict {

using vkd::VRCode;

const VRRow kDefaultVRRows[] = {
    {VRCode("AE"), u"Application Entity", 16, 0x0201, 1},
    {VRCode("AS"), u"Age String", 4, 0x0200, 1},
    {VRCode("AT"), u"Attribute Tag", 4, 0x0100, 4},
    {VRCode("CS"), u"Code String", 16, 0x0201, 1},
    {VRCode("DA"), u"Date", 8, 0x0200, 1},
    {VRCode("DS"), u"Decimal String", 16, 0x0201, 1},
    {VRCode("DT"), u"Date Time", 26, 0x0201, 1},
    {VRCode("FD"), u"Floating Point Double", 8, 0x0100, 8},
    {VRCode("FL"), u"Floating Point Single", 4, 0x0100, 4},
    {VRCode("IS"), u"Integer String", 12, 0x0201, 1},
    {VRCode("LO"), u"Long String", 64, 0x0201, 1},
    {VRCode("LT"), u"Long Text", 10240, 0x0401, 1},
    {VRCode("OB"), u"Other Byte String", 0, 0x0103, 1},
    {VRCode("OW"), u"Other Word String", 0, 0x0103, 2},
    {VRCode("PN"), u"Person Name", 64, 0x0202, 1},
    {VRCode("SH"), u"Short String", 16, 0x0201, 1},
    {VRCode("SL"), u"Signed Long", 4, 0x0100, 4},
    {VRCode("SQ"), u"Sequence of Items", 0, 0x0004, 1},
    {VRCode("SS"), u"Signed Short", 2, 0x0100, 2},
    {VRCode("ST"), u"Short Text", 1024, 0x0401, 1},
    {VRCode("TM"), u"Time", 16, 0x0201, 1},
    {VRCode("UI"), u"Unique Identifier", 64, 0x0201, 1},
    {VRCode("UL"), u"Unsigned Long", 4, 0x0100, 4},
    {VRCode("UN"), u"Unknown", 0, 0x0103, 1},
    {VRCode("US"), u"Unsigned Short", 2, 0x0100, 2},
    {VRCode("UT"), u"Unlimited Text", 0xFFFFFFFE, 0x0401, 1},
    {VRCode("OF"), u"Other Float String", 0xFFFFFFFC, 0x0101, 4},
    {VRCode("OD"), u"Other Double", 0xFFFFFFF8, 0x0101, 8},
    {VRCode("OL"), u"Other Long", 0xFFFFFFFC, 0x0101, 4},
    {VRCode("OV"), u"Other 64-bit Very Long", 0xFFFFFFF8, 0x0101, 8},
    {VRCode("SV"), u"Signed 64-bit Very Long", 8, 0x0100, 8},
    {VRCode("UC"), u"Unlimited Characters", 0xFFFFFFFE, 0x0201, 1},
    {VRCode("UR"), u"Universal Resource Identifier or Universal Resource Locator (URI/URL)", 0xFFFFFFFE, 0x0401, 1},
    {VRCode("UV"), u"Unsigned 64-bit Very Long", 8, 0x0100, 8},
};

const size_t kDefaultVRRowCount = sizeof(kDefaultVRRows) / sizeof(kDefaultVRRows[0]);

}  // namespace vkd::dict
