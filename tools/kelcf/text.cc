/*
 * Converts text between the command line's UTF-8 and the library's 16-bit units, and renders times
 * and ids for display. The functions share no state, and a time that cannot be shown becomes a
 * dash instead of an error.
 */
#include "tools/kelcf/text.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace kelcf {

bool Utf8ToUtf16(const std::string& in, std::u16string* out) {
  out->clear();
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    // The smallest code point this length may encode: C1 81 would decode to 0x41, below 0x80, and
    // is refused.
    uint32_t min = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
      min = 0x10000;
    } else {
      out->clear();
      return false;
    }
    // Since i < n the subtraction cannot wrap, and passing this keeps in[i + k] inside the string.
    if (n - i <= extra) {
      out->clear();
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) {
        out->clear();
        return false;
      }
      // Each continuation byte adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates, values past U+10FFFF and NUL are refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) {
      out->clear();
      return false;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

std::u16string FromUnits(const KELCHAR* units) {
  return units == nullptr ? std::u16string() : std::u16string(units);
}

std::string FormatTime(const FILETIME& time) {
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  if (ticks == 0) return "-";
  // 100-nanosecond ticks since 1601-01-01.
  const uint64_t kEpochTicks = 116444736000000000ull;
  // Times before 1970 also show as a dash; the unsigned subtraction below would wrap for them.
  if (ticks < kEpochTicks) return "-";
  std::time_t seconds = static_cast<std::time_t>((ticks - kEpochTicks) / 10000000ull);
  std::tm parts{};
  const std::tm* got = std::gmtime(&seconds);
  if (got == nullptr) return "-";
  // gmtime returns storage that later calls may overwrite, hence the copy.
  parts = *got;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::string FormatGuid(const GUID& id) {
  // The text takes 38 characters and a terminating NUL, so 40 is enough.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

}  // namespace kelcf
