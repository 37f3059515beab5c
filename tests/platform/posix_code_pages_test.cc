/*
 * Checks conversion between UTF-16 and numbered code pages through the shared Platform object, and
 * the code page numbers it reports for the process and for the user's environment. ToPage and
 * FromPage call each conversion twice, first without a buffer to measure and then to fill one, and
 * expect both counts to agree. A result of 0 means nothing was converted, whether the page is
 * unknown, the input is null or empty, or the buffer is too small. The tests at the end change
 * LC_ALL and the C locale, which the whole process shares, and put them back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "src/platform/platform.h"

namespace {

using kel::platform::Platform;

// A length of -2 stands for the whole string, because -1 already has a meaning for the platform
// call: read up to the terminator and include it.
std::string ToPage(int32_t codePage, const std::u16string& text, int32_t length = -2) {
  Platform& os = Platform::Get();
  int32_t units = length == -2 ? static_cast<int32_t>(text.size()) : length;
  int32_t needed = os.Utf16ToCodePage(codePage, text.c_str(), units, nullptr, 0);
  // The filler is not zero, so a byte the second call leaves unwritten shows up in the caller's
  // comparison.
  std::string out(static_cast<size_t>(needed), '\x7F');
  int32_t written = os.Utf16ToCodePage(codePage, text.c_str(), units, &out[0], needed);
  EXPECT_EQ(needed, written);
  return out;
}

std::u16string FromPage(int32_t codePage, const std::string& bytes, int32_t length = -2) {
  Platform& os = Platform::Get();
  int32_t count = length == -2 ? static_cast<int32_t>(bytes.size()) : length;
  int32_t needed = os.CodePageToUtf16(codePage, bytes.c_str(), count, nullptr, 0);
  std::u16string out(static_cast<size_t>(needed), u'\x7F');
  int32_t written = os.CodePageToUtf16(codePage, bytes.c_str(), count, &out[0], needed);
  EXPECT_EQ(needed, written);
  return out;
}

TEST(CodePages, NumbersAreInstalledWhenIconvKnowsThem) {
  Platform& os = Platform::Get();
  for (int32_t cp : {65001, 20127, 1252, 28591, 28605, 1200, 437, 932}) {
    EXPECT_TRUE(os.IsCodePageInstalled(cp)) << cp;
  }
  for (int32_t cp : {0, -1, 12345, 28602, 99999}) {
    EXPECT_FALSE(os.IsCodePageInstalled(cp)) << cp;
    EXPECT_EQ(0, os.CodePageToUtf16(cp, "a", 1, nullptr, 0)) << cp;
    EXPECT_EQ(0, os.Utf16ToCodePage(cp, u"a", 1, nullptr, 0)) << cp;
  }
}

TEST(CodePages, SingleByteCodePagesRoundTrip) {
  EXPECT_EQ("a\x80\xE9", ToPage(1252, u"a\u20AC\u00E9"));
  EXPECT_EQ(u"a\u20AC\u00E9", FromPage(1252, "a\x80\xE9"));
  EXPECT_EQ("\xE9", ToPage(28591, u"\u00E9"));
  EXPECT_EQ("\xA4", ToPage(28605, u"\u20AC"));
}

TEST(CodePages, MissingCharactersBecomeQuestionMarks) {
  EXPECT_EQ("a?b", ToPage(20127, u"a\u00E9b"));
  EXPECT_EQ("?", ToPage(28591, u"\u20AC"));
  // A surrogate pair is one character and one '?'; a lone surrogate too.
  EXPECT_EQ("x?y", ToPage(1252, u"x\U0001F600y"));
  std::u16string lone = u"a";
  lone.push_back(static_cast<char16_t>(0xDC00));
  lone += u"b";
  lone.push_back(static_cast<char16_t>(0xD800));
  EXPECT_EQ("a?b?", ToPage(1252, lone));
  EXPECT_EQ("a?b?", ToPage(65001, lone));
  // Each character takes two bytes here, low byte first, so four characters give 8. The explicit
  // length keeps the embedded zeros in the string.
  EXPECT_EQ(std::string("a\0?\0b\0?\0", 8), ToPage(1200, lone));
}

TEST(CodePages, Utf8CarriesEveryCharacter) {
  EXPECT_EQ("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ToPage(65001, u"\u00E9\u20AC\U0001F600"));
  EXPECT_EQ(u"\u00E9\u20AC\U0001F600", FromPage(65001, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
}

TEST(CodePages, UndecodableBytesBecomeReplacementCharacters) {
  // The literal is split because "\xFFb" would read the b as another hex digit.
  EXPECT_EQ(u"a\uFFFDb", FromPage(65001,
                                  "a\xFF"
                                  "b"));
  // A three-byte sequence cut after two bytes gives one replacement character, not one per byte.
  EXPECT_EQ(u"a\uFFFD", FromPage(65001, "a\xE2\x82"));
}

TEST(CodePages, LengthMinusOneIncludesTheTerminator) {
  Platform& os = Platform::Get();
  EXPECT_EQ(3, os.Utf16ToCodePage(1252, u"ab", -1, nullptr, 0));
  char bytes[3] = {1, 1, 1};
  EXPECT_EQ(3, os.Utf16ToCodePage(1252, u"ab", -1, bytes, 3));
  EXPECT_EQ(std::string("ab\0", 3), std::string(bytes, 3));
  EXPECT_EQ(3, os.CodePageToUtf16(1252, "ab", -1, nullptr, 0));
  KELCHAR units[3] = {1, 1, 1};
  EXPECT_EQ(3, os.CodePageToUtf16(1252, "ab", -1, units, 3));
  EXPECT_EQ(0, units[2]);
}

TEST(CodePages, TooLittleRoomOrNoInputConvertsNothing) {
  Platform& os = Platform::Get();
  char bytes[2];
  EXPECT_EQ(0, os.Utf16ToCodePage(65001, u"\u20AC", 1, bytes, 2));
  EXPECT_EQ(0, os.Utf16ToCodePage(20127, u"abc", 3, bytes, 2));
  KELCHAR units[2];
  EXPECT_EQ(0, os.CodePageToUtf16(1252, "abc", 3, units, 2));
  // A real buffer of size 0 gets 0, whereas a null buffer with size 0 asks for the count.
  EXPECT_EQ(0, os.CodePageToUtf16(1252, "abc", 3, units, 0));
  EXPECT_EQ(0, os.CodePageToUtf16(1252, nullptr, 3, nullptr, 0));
  EXPECT_EQ(0, os.CodePageToUtf16(1252, "abc", 0, nullptr, 0));
  EXPECT_EQ(0, os.CodePageToUtf16(1252, "abc", -7, nullptr, 0));
  EXPECT_EQ(0, os.Utf16ToCodePage(1252, nullptr, 3, nullptr, 0));
}

TEST(CodePages, MeasuringLongTextCountsAllOfIt) {
  std::u16string text(3000, u'\u00E9');
  text.push_back(static_cast<char16_t>(0xD800));
  Platform& os = Platform::Get();
  // 3000 letters of two bytes each make 6000, and the lone surrogate at the end adds one '?'.
  EXPECT_EQ(6001,
            os.Utf16ToCodePage(65001, text.c_str(), static_cast<int32_t>(text.size()), nullptr, 0));
  std::string bytes(2000, '\xFF');
  EXPECT_EQ(2000, os.CodePageToUtf16(65001, bytes.c_str(), 2000, nullptr, 0));
}

// Sets LC_ALL for one test and puts the old value back.
class UserLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("LC_ALL");
    had_ = old != nullptr;
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    if (had_) old_ = old;
  }
  void TearDown() override {
    if (had_) {
      setenv("LC_ALL", old_.c_str(), 1);
    } else {
      unsetenv("LC_ALL");
    }
  }
  // Tells an unset variable from an empty one, so that TearDown removes what was not there before.
  bool had_ = false;
  std::string old_;
};

TEST_F(UserLocale, ComesFromTheEnvironmentWithoutTouchingTheProcessLocale) {
  Platform& os = Platform::Get();
  std::string processLocale = std::setlocale(LC_ALL, nullptr);
  int32_t system = os.SystemCodePage();
  ASSERT_EQ(0, setenv("LC_ALL", "C.UTF-8", 1));
  EXPECT_EQ(65001, os.UserCodePage());
  ASSERT_EQ(0, setenv("LC_ALL", "C", 1));
  EXPECT_EQ(20127, os.UserCodePage());
  ASSERT_EQ(0, setenv("LC_ALL", "xx_NOWHERE.NOCODESET", 1));
  EXPECT_EQ(0, os.UserCodePage());
  EXPECT_EQ(processLocale, std::setlocale(LC_ALL, nullptr));
  EXPECT_EQ(system, os.SystemCodePage());
}

TEST(SystemCodePage, FollowsTheProcessCodeset) {
  Platform& os = Platform::Get();
  std::string saved = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C"));
  EXPECT_EQ(20127, os.SystemCodePage());
  // Not every system has this locale. A failed setlocale changes nothing, so the check is simply
  // skipped.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
    EXPECT_EQ(65001, os.SystemCodePage());
  }
  std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
