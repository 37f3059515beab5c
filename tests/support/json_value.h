// A small JSON reader for the expected-content files of the test fixtures:
// objects, arrays, strings (\u escapes and surrogate pairs become UTF-8),
// numbers kept as their literal text, true, false and null.
#ifndef TESTS_SUPPORT_JSON_VALUE_H_
#define TESTS_SUPPORT_JSON_VALUE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kel {
namespace test {

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  std::string text;  // a string's UTF-8, or a number's literal
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member `key`, or null when there is none (or this is no object).
  const JsonValue* Find(const std::string& key) const;
  // The member `key`; a null value when there is none.
  const JsonValue& operator[](const std::string& key) const;
  // A number as an unsigned 64-bit integer (0 for anything else).
  uint64_t AsUint() const;
};

// Parses `text`; false with *error set when it is not one JSON value.
bool ParseJson(const std::string& text, JsonValue* value, std::string* error);

}  // namespace test
}  // namespace kel

#endif  // TESTS_SUPPORT_JSON_VALUE_H_
