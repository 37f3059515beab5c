#include "tools/kelcf/names.h"

#include <cstdint>
#include <cstdio>

namespace kelcf {

namespace {

bool IsUpperHex(char16_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Whether `n` units of `s` from `at` are upper-case hex digits.
template <typename Text>
bool HexAt(const Text& s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t k = 0; k < n; ++k) {
    const auto c = s[at + k];
    if (c < 0 || !IsUpperHex(static_cast<char16_t>(c))) return false;
  }
  return true;
}

uint32_t HexValue(const std::string& s, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[at + k];
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  return v;
}

// Whether the backslash at `i` of `name` would start an escape when written
// as it is: then it is written \x5C.
bool BackslashStartsEscape(const std::u16string& name, size_t i) {
  if (i + 1 >= name.size()) return false;
  const char16_t next = name[i + 1];
  if (next == 'x') return HexAt(name, i + 2, 2);
  if (next == 'u') return HexAt(name, i + 2, 4);
  // "\-" at the end would read as a continued folder name.
  return next == '-' && i + 2 == name.size();
}

std::string Hex(const char* format, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the well-formed UTF-8 character at `at` of `s` and its code
// point; 0 when the bytes there are not one (overlong forms, surrogates and
// values past U+10FFFF are not).
size_t Utf8At(const std::string& s, size_t at, uint32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(s[at]);
  size_t extra = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    *cp = c & 0x1F;
    extra = 1;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    *cp = c & 0x0F;
    extra = 2;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    *cp = c & 0x07;
    extra = 3;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - at <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[at + k]);
    if ((d & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (d & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return extra + 1;
}

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
// A unit that keeps a byte of a file name that is not UTF-8.
bool IsKeptByte(char16_t u) { return u >= 0xDC80 && u <= 0xDCFF; }

// Whether `bytes` (all 0x80 or more), read as a file name, give the units
// that keep them again rather than a character.
bool ReadBackAsBytes(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint32_t cp = 0;
    if (Utf8At(bytes, i, &cp) != 0) return false;
  }
  return true;
}

// The text of `name` in pieces, one per character or escape; with `host`,
// bytes kept from a file name come back as those bytes where that reads
// back the same.
std::vector<std::string> Atoms(const std::u16string& name, bool host) {
  std::vector<std::string> atoms;
  if (name.empty()) return {"\\x00"};
  if (name == u".") return {"\\x2E"};
  if (name == u"..") return {"\\x2E", "\\x2E"};
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    std::string atom;
    if (IsHigh(u) && i + 1 < name.size() && IsLow(name[i + 1])) {
      AppendUtf8(0x10000 + ((uint32_t{u} - 0xD800) << 10) + (name[i + 1] - 0xDC00), &atom);
      ++i;
    } else if (IsKeptByte(u)) {
      // A run of kept bytes is judged whole: together they could spell a
      // character.
      size_t end = i;
      std::string bytes;
      while (end < name.size() && IsKeptByte(name[end])) {
        bytes.push_back(static_cast<char>(name[end] & 0xFF));
        ++end;
      }
      const bool raw = host && ReadBackAsBytes(bytes);
      for (char b : bytes) {
        atoms.push_back(raw ? std::string(1, b) : Hex("\\x%02X", static_cast<unsigned char>(b)));
      }
      i = end - 1;
      continue;
    } else if (IsHigh(u) || IsLow(u) || (u >= 0x80 && u <= 0x9F)) {
      atom = Hex("\\u%04X", u);
    } else if (u < 0x20 || u == 0x7F || u == '/') {
      atom = Hex("\\x%02X", u);
    } else if (u == '\\' && BackslashStartsEscape(name, i)) {
      atom = "\\x5C";
    } else {
      AppendUtf8(u, &atom);
    }
    atoms.push_back(atom);
  }
  return atoms;
}

std::string Join(const std::vector<std::string>& atoms) {
  std::string out;
  for (const std::string& a : atoms) out += a;
  return out;
}

}  // namespace

std::string EscapeName(const std::u16string& name) { return Join(Atoms(name, false)); }

std::string HostNameOf(const std::u16string& name) { return Join(Atoms(name, true)); }

bool UnescapeName(const std::string& text, bool rawBytes, std::u16string* name) {
  name->clear();
  if (text == "\\x00") return true;
  if (text.empty()) return false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'x' && HexAt(text, i + 2, 2)) {
      const uint32_t v = HexValue(text, i + 2, 2);
      if (v == 0) return false;
      name->push_back(static_cast<char16_t>(v < 0x80 ? v : 0xDC00 + v));
      i += 4;
      continue;
    }
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u' && HexAt(text, i + 2, 4)) {
      const uint32_t v = HexValue(text, i + 2, 4);
      if (v == 0) return false;
      name->push_back(static_cast<char16_t>(v));
      i += 6;
      continue;
    }
    if (c == '\0') return false;
    uint32_t cp = 0;
    const size_t n = Utf8At(text, i, &cp);
    if (n == 0) {
      if (!rawBytes) return false;
      name->push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(c)));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      name->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      name->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      name->push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return true;
}

std::vector<std::string> HostNamePieces(const std::u16string& name, size_t limit) {
  const std::vector<std::string> atoms = Atoms(name, true);
  const std::string whole = Join(atoms);
  if (whole.size() <= limit) return {whole};
  const size_t marker = sizeof kContinued - 1;
  std::vector<std::vector<std::string>> pieces(1);
  size_t size = 0;
  for (const std::string& a : atoms) {
    if (!pieces.back().empty() && size + a.size() + marker > limit) {
      pieces.emplace_back();
      size = 0;
    }
    pieces.back().push_back(a);
    size += a.size();
  }
  // A last piece of "." or ".." could not be a file name: it takes the last
  // character of the piece before.
  const std::string last = Join(pieces.back());
  if ((last == "." || last == "..") && pieces.size() > 1) {
    std::vector<std::string>& before = pieces[pieces.size() - 2];
    pieces.back().insert(pieces.back().begin(), before.back());
    before.pop_back();
  }
  std::vector<std::string> out;
  for (size_t k = 0; k < pieces.size(); ++k) {
    out.push_back(Join(pieces[k]) + (k + 1 < pieces.size() ? kContinued : ""));
  }
  return out;
}

}  // namespace kelcf
