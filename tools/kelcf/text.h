// Text for kelcf: UTF-8 to the library's UTF-16, the library's units as a
// string, and the display forms of times and class ids.
#ifndef TOOLS_KELCF_TEXT_H_
#define TOOLS_KELCF_TEXT_H_

#include <string>

#include "kelsyscompfile/kelsyscompfile.h"

namespace kelcf {

// UTF-8 to UTF-16, characters above U+FFFF as surrogate pairs. False (and
// *out cleared) for bytes that are not well-formed UTF-8 or a NUL.
bool Utf8ToUtf16(const std::string& in, std::u16string* out);
std::u16string FromUnits(const KELCHAR* units);  // null gives ""

// A FILETIME as "YYYY-MM-DD hh:mm:ss" UTC; "-" for zero.
std::string FormatTime(const FILETIME& time);
// A class id as {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}.
std::string FormatGuid(const GUID& id);

}  // namespace kelcf

#endif  // TOOLS_KELCF_TEXT_H_
