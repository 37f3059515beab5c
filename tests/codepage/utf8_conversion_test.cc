/*
 * These tests pin down the two conversions between 16-bit units and UTF-8 bytes at the level of
 * single units. Table cases feed each direction through a parameterized test that fills the output
 * with a guard value, compares the reported part and then checks that the rest is untouched. Plain
 * tests cover null pointers, empty lengths and a round trip over all 65536 units. The two
 * directions report differently: encoding returns 0 in every case here, while decoding returns -1
 * for a null output and -2 for input that ends inside a sequence.
 */
#include <cstdint>
#include <vector>

#include "gtest/gtest.h"
#include "kelsyscompfile/code_page.h"

namespace {

// Neither guard value occurs in an expected result below, so a guard that is still in place means
// the position was not written.
constexpr uint8_t kGuardByte = 0xA5;
constexpr KELCHAR kGuardUnit = 0xA5A5;

// The name becomes the suffix of the test's name, so it must be unique within its suite and made
// of letters and digits.
struct ToUtf8Case {
  const char* name;
  std::vector<KELCHAR> units;
  std::vector<uint8_t> bytes;
};
// GoogleTest finds this overload by argument lookup and prints the case name instead of a dump of
// the structure.
void PrintTo(const ToUtf8Case& c, std::ostream* os) { *os << c.name; }

class ToUtf8Test : public ::testing::TestWithParam<ToUtf8Case> {};

TEST_P(ToUtf8Test, WritesEachUnitOnItsOwnWithoutTerminator) {
  const ToUtf8Case& c = GetParam();
  // A 16-bit unit takes at most three bytes, so 3 * n is the largest result; the four bytes beyond
  // it catch a terminator or an overrun.
  std::vector<uint8_t> out(3 * c.units.size() + 4, kGuardByte);
  uint64_t outLength = 12345;
  EXPECT_EQ(0, KELNmdCodePage::ConvertUCS2ToUTF8(c.units.data(), static_cast<int>(c.units.size()),
                                                 out.data(), &outLength));
  // This must stop the test on a mismatch, because the next lines use outLength as an offset into
  // out.
  ASSERT_EQ(c.bytes.size(), outLength);
  EXPECT_EQ(c.bytes, std::vector<uint8_t>(out.begin(), out.begin() + outLength));
  for (size_t i = outLength; i < out.size(); ++i) EXPECT_EQ(kGuardByte, out[i]) << i;
}

// A surrogate is encoded like any other unit of 0x0800 or more: 0xD83D splits into 0xD, 0x20 and
// 0x3D, giving ED A0 BD. The pair therefore takes six bytes, not the four of standard UTF-8. The
// Boundaries case holds the last and first unit of each encoded length.
INSTANTIATE_TEST_SUITE_P(
    Units, ToUtf8Test,
    ::testing::Values(
        ToUtf8Case{
            "OneTwoAndThreeBytes", {0x0041, 0x00E9, 0x20AC}, {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
        ToUtf8Case{
            "SurrogatePairIsNotPaired", {0xD83D, 0xDE00}, {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
        ToUtf8Case{"LoneLowSurrogate", {0xDC00}, {0xED, 0xB0, 0x80}},
        ToUtf8Case{"Nul", {0x0000}, {0x00}},
        ToUtf8Case{"Boundaries",
                   {0x007F, 0x0080, 0x07FF, 0x0800, 0xFFFF},
                   {0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}}),
    [](const ::testing::TestParamInfo<ToUtf8Case>& info) { return info.param.name; });

// A length of zero or less is a success with no output, yet outLength must still be set to 0.
TEST(ToUtf8, LengthOfZeroOrLessConvertsNothing) {
  const KELCHAR units[] = {0x41, 0x42};
  for (int length : {0, -1, -100}) {
    uint8_t out[8] = {kGuardByte, kGuardByte};
    uint64_t outLength = 99;
    EXPECT_EQ(0, KELNmdCodePage::ConvertUCS2ToUTF8(units, length, out, &outLength));
    EXPECT_EQ(0u, outLength) << length;
    EXPECT_EQ(kGuardByte, out[0]) << length;
  }
}

TEST(ToUtf8, NullBuffersConvertNothing) {
  const KELCHAR units[] = {0x41};
  uint8_t out[4] = {kGuardByte};
  uint64_t outLength = 99;
  EXPECT_EQ(0, KELNmdCodePage::ConvertUCS2ToUTF8(nullptr, 1, out, &outLength));
  EXPECT_EQ(0u, outLength);
  EXPECT_EQ(kGuardByte, out[0]);
  // Reset so that the 0 left by the call before cannot satisfy the next check.
  outLength = 99;
  EXPECT_EQ(0, KELNmdCodePage::ConvertUCS2ToUTF8(units, 1, nullptr, &outLength));
  EXPECT_EQ(0u, outLength);
  EXPECT_EQ(0, KELNmdCodePage::ConvertUCS2ToUTF8(units, 1, out, nullptr));
  EXPECT_EQ(0x41, out[0]);
}

// With result -2, units holds what was converted before the incomplete sequence began.
struct FromUtf8Case {
  const char* name;
  std::vector<uint8_t> bytes;
  int result;
  std::vector<KELCHAR> units;
};
void PrintTo(const FromUtf8Case& c, std::ostream* os) { *os << c.name; }

class FromUtf8Test : public ::testing::TestWithParam<FromUtf8Case> {};

TEST_P(FromUtf8Test, ConvertsWithoutValidityChecks) {
  const FromUtf8Case& c = GetParam();
  // Each unit uses up at least one byte, so the byte count bounds the unit count; two more units
  // serve as guards.
  std::vector<KELCHAR> out(c.bytes.size() + 2, kGuardUnit);
  int outLength = 12345;
  EXPECT_EQ(c.result, KELNmdCodePage::ConvertUTF8ToUCS2(c.bytes.data(), c.bytes.size(), out.data(),
                                                        &outLength));
  ASSERT_EQ(static_cast<int>(c.units.size()), outLength);
  EXPECT_EQ(c.units, std::vector<KELCHAR>(out.begin(), out.begin() + outLength));
  for (size_t i = outLength; i < out.size(); ++i) EXPECT_EQ(kGuardUnit, out[i]) << i;
}

// Trailing bytes count as their value minus 0x80, without masking: C3 41 gives 0xC0 + (0x41 -
// 0x80) = 0x81, where masking with 0x3F would give 0xC1. Overlong forms are decoded by the same
// sum, so F0 80 81 81 is 0x40 + 1 = 0x41. Only the decoded value decides on the question mark,
// which is why an overlong six-byte form still yields 0.
INSTANTIATE_TEST_SUITE_P(
    Bytes, FromUtf8Test,
    ::testing::Values(
        FromUtf8Case{"Ascii", {0x41, 0x42}, 0, {0x41, 0x42}},
        FromUtf8Case{"TwoBytes", {0xC3, 0xA9}, 0, {0x00E9}},
        FromUtf8Case{"ThreeBytes", {0xE2, 0x82, 0xAC}, 0, {0x20AC}},
        FromUtf8Case{"MaximumUnit", {0xEF, 0xBF, 0xBF}, 0, {0xFFFF}},
        FromUtf8Case{"AboveFFFFBecomesQuestionMark", {0xF0, 0x9F, 0x98, 0x80}, 0, {0x003F}},
        FromUtf8Case{
            "FiveByteFormBecomesQuestionMark", {0xF8, 0x88, 0x80, 0x80, 0x80}, 0, {0x003F}},
        FromUtf8Case{
            "SixByteFormBecomesQuestionMark", {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 0, {0x003F}},
        FromUtf8Case{"EncodedSurrogateIsKept", {0xED, 0xA0, 0xBD}, 0, {0xD83D}},
        FromUtf8Case{"StrayContinuationStandsForItself", {0x80}, 0, {0x0080}},
        FromUtf8Case{"StrayContinuationsBetweenLetters", {0x41, 0xBF, 0x42}, 0, {0x41, 0xBF, 0x42}},
        FromUtf8Case{"OverlongTwoByteNul", {0xC0, 0x80}, 0, {0x0000}},
        FromUtf8Case{"OverlongThreeByteNul", {0xE0, 0x80, 0x80}, 0, {0x0000}},
        FromUtf8Case{"OverlongFourByteLetter", {0xF0, 0x80, 0x81, 0x81}, 0, {0x0041}},
        FromUtf8Case{"OverlongSixByteNul", {0xFC, 0x80, 0x80, 0x80, 0x80, 0x80}, 0, {0x0000}},
        FromUtf8Case{"TrailingByteIsNotChecked", {0xC3, 0x41}, 0, {0x0081}},
        FromUtf8Case{"EndsInsideSequence", {0xE2, 0x82}, -2, {}},
        FromUtf8Case{"EndsInsideSequenceKeepsUnitsSoFar",
                     {0x41, 0xC3, 0xA9, 0xF0, 0x9F},
                     -2,
                     {0x41, 0x00E9}},
        FromUtf8Case{"LoneLeadByteAtEnd", {0x41, 0xFC}, -2, {0x41}}),
    [](const ::testing::TestParamInfo<FromUtf8Case>& info) { return info.param.name; });

TEST(FromUtf8, NullOutputGivesMinusOneAndLeavesLengthAlone) {
  const uint8_t bytes[] = {0x41};
  int outLength = 77;
  EXPECT_EQ(-1, KELNmdCodePage::ConvertUTF8ToUCS2(bytes, 1, nullptr, &outLength));
  EXPECT_EQ(77, outLength);
}

// The input pointer is valid here, so the length alone must keep the byte from being read as a
// letter.
TEST(FromUtf8, LengthZeroGivesZeroUnits) {
  const uint8_t bytes[] = {0x41};
  KELCHAR out[2] = {kGuardUnit, kGuardUnit};
  int outLength = 77;
  EXPECT_EQ(0, KELNmdCodePage::ConvertUTF8ToUCS2(bytes, 0, out, &outLength));
  EXPECT_EQ(0, outLength);
  EXPECT_EQ(kGuardUnit, out[0]);
}

TEST(FromUtf8, NullInputConvertsNothing) {
  KELCHAR out[2] = {kGuardUnit, kGuardUnit};
  int outLength = 77;
  EXPECT_EQ(0, KELNmdCodePage::ConvertUTF8ToUCS2(nullptr, 5, out, &outLength));
  EXPECT_EQ(0, outLength);
  EXPECT_EQ(kGuardUnit, out[0]);
}

TEST(FromUtf8, NullOutLengthIsAllowed) {
  const uint8_t bytes[] = {0xE2, 0x82, 0xAC};
  KELCHAR out[3] = {};
  EXPECT_EQ(0, KELNmdCodePage::ConvertUTF8ToUCS2(bytes, 3, out, nullptr));
  EXPECT_EQ(0x20AC, out[0]);
}

// Surrogates are included, which works only because both directions treat them as ordinary units.
TEST(Utf8, EveryUnitSurvivesTheRoundTrip) {
  std::vector<KELCHAR> units(0x10000);
  // The counter is wider than a unit; a 16-bit one would wrap at 0xFFFF and never reach 0x10000.
  for (uint32_t u = 0; u < units.size(); ++u) units[u] = static_cast<KELCHAR>(u);
  std::vector<uint8_t> bytes(3 * units.size());
  uint64_t byteCount = 0;
  KELNmdCodePage::ConvertUCS2ToUTF8(units.data(), static_cast<int>(units.size()), bytes.data(),
                                    &byteCount);
  // The unit count is not known yet, so the buffer gets one unit per byte and is cut to the real
  // count before the comparison.
  std::vector<KELCHAR> back(byteCount);
  int unitCount = 0;
  ASSERT_EQ(0, KELNmdCodePage::ConvertUTF8ToUCS2(bytes.data(), byteCount, back.data(), &unitCount));
  back.resize(unitCount);
  EXPECT_EQ(units, back);
}

}  // namespace
