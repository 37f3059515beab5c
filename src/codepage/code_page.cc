#include "kelsyscompfile/code_page.h"

#include <cstddef>
#include <cstring>

#include "src/platform/platform.h"

namespace {

using kel::platform::Platform;

// The number that the leading digits of `name` spell, read as atoi reads it
// (blanks, then an optional sign, then digits); 0 when there are none, when
// `name` is null or when the number does not fit, since no installed code
// page has such a number.
int32_t LeadingNumber(const char* name) {
  if (name == nullptr) return 0;
  const char* p = name;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// A platform answer of units or bytes written, kept within what was offered.
int32_t WithinCapacity(int32_t written, int32_t capacity) {
  return written < 0 || written > capacity ? 0 : written;
}

}  // namespace

KELNmdCodePage::KELNmdCodePage()
    : _codePage(0), _decoder(&KELNmdCodePage::_CPtoUCS2), _encoder(&KELNmdCodePage::_UCS2toCP) {
  Platform& os = Platform::Get();
  int32_t user = os.UserCodePage();
  _codePage = user > 0 ? user : os.SystemCodePage();
}

KELNmdCodePage::KELNmdCodePage(const char* name)
    : _codePage(0), _decoder(&KELNmdCodePage::_CPtoUCS2), _encoder(&KELNmdCodePage::_UCS2toCP) {
  Platform& os = Platform::Get();
  int32_t requested = LeadingNumber(name);
  _codePage = requested > 0 && os.IsCodePageInstalled(requested) ? requested : os.SystemCodePage();
}

KELNmdCodePage::~KELNmdCodePage() = default;
KELNmdCodePage::KELNmdCodePage(const KELNmdCodePage& other) = default;
KELNmdCodePage& KELNmdCodePage::operator=(const KELNmdCodePage& other) = default;

void KELNmdCodePage::ConvertStrToUcs(const char* input, int length, KELCHAR* output,
                                     int* outLength) {
  (this->*_decoder)(input, length, output, outLength);
}

void KELNmdCodePage::ConvertStrToUcs(const char* input, KELCHAR* output, int* outLength) {
  size_t bytes = input == nullptr ? 0 : std::strlen(input);
  // A string too long to count in an int converts nothing rather than a part.
  int length = bytes > static_cast<size_t>(INT32_MAX) ? 0 : static_cast<int>(bytes);
  (this->*_decoder)(input, length, output, outLength);
}

void KELNmdCodePage::ConvertUcsToStr(const KELCHAR* input, int length, char* output,
                                     int* outLength) {
  (this->*_encoder)(input, length, output, outLength);
}

void KELNmdCodePage::_CPtoUCS2(const char* input, int length, KELCHAR* output, int* outLength) {
  int32_t written = 0;
  if (input != nullptr && output != nullptr && (length > 0 || length == -1)) {
    // The caller's room is one unit per input byte, the NUL included for -1;
    // a measure beyond that is never offered as capacity.
    size_t bytes = length == -1 ? std::strlen(input) + 1 : static_cast<size_t>(length);
    Platform& os = Platform::Get();
    int32_t needed = os.CodePageToUtf16(_codePage, input, length, nullptr, 0);
    if (needed > 0) {
      int32_t capacity = static_cast<size_t>(needed) > bytes ? static_cast<int32_t>(bytes) : needed;
      written =
          WithinCapacity(os.CodePageToUtf16(_codePage, input, length, output, capacity), capacity);
    }
  }
  if (outLength != nullptr) *outLength = written;
}

void KELNmdCodePage::_UCS2toCP(const KELCHAR* input, int length, char* output, int* outLength) {
  int32_t produced = 0;
  if (output != nullptr) {
    if (input != nullptr && (length > 0 || length == -1)) {
      Platform& os = Platform::Get();
      int32_t needed = os.Utf16ToCodePage(_codePage, input, length, nullptr, 0);
      if (needed > 0) {
        produced =
            WithinCapacity(os.Utf16ToCodePage(_codePage, input, length, output, needed), needed);
      }
    }
    output[produced] = '\0';
  }
  if (outLength != nullptr) *outLength = produced;
}
