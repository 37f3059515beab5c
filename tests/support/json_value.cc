/*
 * Reads a JSON text into a tree of JsonValue by recursive descent. One cursor moves forward
 * through the text: Value looks at the next character and picks the reader for it, and Container
 * calls Value again for its elements. A reader that fails returns false at once and the failure
 * passes straight up, leaving the cursor near the trouble for the error message. The lookups at
 * the end walk the finished tree and give a null pointer, a null value or zero for what is not
 * there.
 */
#include "tests/support/json_value.h"

#include <cstdlib>

namespace kel {
namespace test {

namespace {

class Parser {
 public:
  // Keeps a reference, so the text has to outlive the parser.
  explicit Parser(const std::string& text) : _s(text) {}

  bool Parse(JsonValue* value, std::string* error) {
    // The comma expression skips trailing blanks before testing for the end, so "1 " is accepted
    // and "1 2" is refused.
    const bool ok = Value(value, 0) && (Space(), _at == _s.size());
    if (!ok) *error = "JSON error near offset " + std::to_string(_at);
    return ok;
  }

 private:
  void Space() {
    while (_at < _s.size() &&
           (_s[_at] == ' ' || _s[_at] == '\n' || _s[_at] == '\r' || _s[_at] == '\t')) {
      ++_at;
    }
  }
  // The cursor moves only on a full match, so a failed try leaves it in place for the next word.
  bool Literal(const char* word) {
    size_t i = 0;
    for (; word[i] != 0; ++i) {
      if (_at + i >= _s.size() || _s[_at + i] != word[i]) return false;
    }
    _at += i;
    return true;
  }
  // Example: 0xE9 takes the two-byte form, 0xC0 | 3 and 0x80 | 0x29, giving C3 A9.
  static void Utf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | (code >> 6));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xE0 | (code >> 12));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (code >> 18));
      *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  bool Hex4(uint32_t* code) {
    if (_at + 4 > _s.size()) return false;
    *code = static_cast<uint32_t>(std::strtoul(_s.substr(_at, 4).c_str(), nullptr, 16));
    _at += 4;
    return true;
  }
  bool Escape(std::string* out) {
    const char c = _s[_at++];
    switch (c) {
      case 'n':
        *out += '\n';
        return true;
      case 't':
        *out += '\t';
        return true;
      case 'r':
        *out += '\r';
        return true;
      case 'b':
        *out += '\b';
        return true;
      case 'f':
        *out += '\f';
        return true;
      case 'u':
        break;
      // A quote, a backslash and a slash stand for themselves.
      default:
        *out += c;
        return true;
    }
    uint32_t code = 0;
    if (!Hex4(&code)) return false;
    if (code >= 0xD800 && code < 0xDC00 && _s.compare(_at, 2, "\\u") == 0) {
      _at += 2;
      uint32_t low = 0;
      if (!Hex4(&low)) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    Utf8(code, out);
    return true;
  }
  bool String(std::string* out) {
    if (_s[_at] != '"') return false;
    ++_at;
    while (_at < _s.size() && _s[_at] != '"') {
      if (_s[_at] == '\\') {
        ++_at;
        if (_at >= _s.size() || !Escape(out)) return false;
      } else {
        *out += _s[_at++];
      }
    }
    if (_at >= _s.size()) return false;
    ++_at;
    return true;
  }
  bool Container(JsonValue* value, int depth) {
    const bool object = _s[_at] == '{';
    value->kind = object ? JsonValue::kObject : JsonValue::kArray;
    const char close = object ? '}' : ']';
    ++_at;
    Space();
    // An empty container has to be caught here, because the loop below demands an element first.
    // That also refuses a trailing comma, as in [1,].
    if (_at < _s.size() && _s[_at] == close) return ++_at, true;
    while (true) {
      Space();
      JsonValue item;
      std::string key;
      if (object) {
        if (_at >= _s.size() || !String(&key)) return false;
        Space();
        if (_at >= _s.size() || _s[_at++] != ':') return false;
      }
      if (!Value(&item, depth + 1)) return false;
      if (object) {
        // Duplicate keys are kept in text order; Find returns the first.
        value->members.emplace_back(key, std::move(item));
      } else {
        value->items.push_back(std::move(item));
      }
      Space();
      if (_at >= _s.size()) return false;
      const char next = _s[_at++];
      if (next == close) return true;
      if (next != ',') return false;
    }
  }
  bool Value(JsonValue* value, int depth) {
    Space();
    // Bounds the recursion: the outermost value has depth 0, and one at depth 65 is refused.
    if (_at >= _s.size() || depth > 64) return false;
    const char c = _s[_at];
    if (c == '{' || c == '[') return Container(value, depth);
    if (c == '"') {
      value->kind = JsonValue::kString;
      return String(&value->text);
    }
    if (Literal("true") || Literal("false")) {
      value->kind = JsonValue::kBool;
      // Tells the two words apart by their last letters: "true" ends in "ue", "false" in "se".
      value->boolean = _s[_at - 1] == 'e' && _s[_at - 2] == 'u';
      return true;
    }
    // The kind is already kNull, since values arrive here freshly constructed.
    if (Literal("null")) return true;
    const size_t start = _at;
    while (_at < _s.size() && std::string("+-0123456789.eE").find(_s[_at]) != std::string::npos) {
      ++_at;
    }
    value->kind = JsonValue::kNumber;
    value->text = _s.substr(start, _at - start);
    // No characters taken means that no value starts here, such as at a stray bracket.
    return _at > start;
  }

  const std::string& _s;
  size_t _at = 0;
};

}  // namespace

const JsonValue* JsonValue::Find(const std::string& key) const {
  for (const auto& member : members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

const JsonValue& JsonValue::operator[](const std::string& key) const {
  // Static, so the returned reference stays valid and chained lookups such as v["a"]["b"] work
  // when "a" is missing.
  static const JsonValue kNone;
  const JsonValue* found = Find(key);
  return found != nullptr ? *found : kNone;
}

uint64_t JsonValue::AsUint() const {
  // Converting from the literal text keeps integers above 2^53 exact, which a double would round.
  return kind == kNumber ? std::strtoull(text.c_str(), nullptr, 10) : 0;
}

bool ParseJson(const std::string& text, JsonValue* value, std::string* error) {
  *value = JsonValue();
  return Parser(text).Parse(value, error);
}

}  // namespace test
}  // namespace kel
