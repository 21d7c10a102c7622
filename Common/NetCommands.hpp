// The DIMSE command set templates: per message, its command elements in tag order as the
// command tables of PS3.7 list them.
#pragma once

#include <VKDicom/VKDicom.h>

#include <cstddef>

namespace vkd::net {

struct CommandElement {
  V_UINT32 nTag;
  V_UINT16 nVR;
  const char* pszVM;
  char cUsage;  // 'M', 'U', 'C', or ' ' for Command Field and Command Data Set Type
  const char* pszName;
};

struct CommandTemplate {
  V_UINT16 nCommand;
  const char* pszName;
  const CommandElement* pElements;
  size_t nElements;
};

// The 23 messages; null for a code without a template.
const CommandTemplate* FindCommandTemplate(V_UINT16 nCommand);
const CommandTemplate* CommandTemplates(size_t* pnCount);

}  // namespace vkd::net
