// The UTF-8 conversions of KELNmdCodePage: the reference conversion rules
// without their validity checks, one 16-bit unit per value.
#include <climits>

#include "kelsyscompfile/code_page.h"

namespace {

// Trailing bytes that follow a lead byte; 0x80 to 0xBF stand for themselves.
int TrailingBytes(uint8_t lead) {
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  return 5;
}

// What the accumulated lead and marker bits of a sequence add to its value.
constexpr uint32_t kSequenceOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                          0x03C82080u, 0xFA082080u, 0x82082080u};

}  // namespace

int KELNmdCodePage::ConvertUCS2ToUTF8(const KELCHAR* input, int length, uint8_t* output,
                                      uint64_t* outLength) {
  uint64_t written = 0;
  if (input != nullptr && output != nullptr) {
    for (int i = 0; i < length; ++i) {
      uint32_t unit = input[i];
      if (unit < 0x80) {
        output[written++] = static_cast<uint8_t>(unit);
      } else if (unit < 0x800) {
        output[written++] = static_cast<uint8_t>(0xC0 | (unit >> 6));
        output[written++] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
      } else {
        output[written++] = static_cast<uint8_t>(0xE0 | (unit >> 12));
        output[written++] = static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F));
        output[written++] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
      }
    }
  }
  if (outLength != nullptr) *outLength = written;
  return 0;
}

int KELNmdCodePage::ConvertUTF8ToUCS2(const uint8_t* input, uint64_t length, KELCHAR* output,
                                      int* outLength) {
  if (output == nullptr) return -1;
  int result = 0;
  int written = 0;
  uint64_t position = 0;
  if (input == nullptr) length = 0;
  while (position < length) {
    int trailing = TrailingBytes(input[position]);
    if (static_cast<uint64_t>(trailing) >= length - position) {
      result = -2;
      break;
    }
    uint32_t value = 0;
    for (int i = 0; i <= trailing; ++i) {
      if (i > 0) value <<= 6;
      value += input[position++];
    }
    value -= kSequenceOffsets[trailing];
    // The output holds one unit per input byte; the count must also stay
    // within what the int output length can report.
    if (static_cast<uint64_t>(written) >= length || written == INT_MAX) {
      result = -3;
      break;
    }
    output[written++] = value > 0xFFFF ? u'?' : static_cast<KELCHAR>(value);
  }
  if (outLength != nullptr) *outLength = written;
  return result;
}
