// UTF-16 <-> UTF-8 for the program's own output; the library's converters are internal.
#pragma once

#include <VKDicom/VKDicomTypes.h>

#include <string>

std::string ToUtf8(const V_WCHAR* text);
std::u16string FromUtf8(const std::string& text);
