// KELNmdCodePage over the real platform (with the system's and the user's
// code page named by the test where the choice between them is tested).
#include <ostream>
#include <string>

#include "gtest/gtest.h"
#include "kelsyscompfile/code_page.h"
#include "src/platform/platform.h"
#include "tests/support/forwarding_platform.h"

namespace {

std::string Encode(KELNmdCodePage& converter, const std::u16string& text) {
  std::string out(4 * text.size() + 4, '\x5A');
  int outLength = -7;
  converter.ConvertUcsToStr(text.data(), static_cast<int>(text.size()), &out[0], &outLength);
  EXPECT_GE(outLength, 0);
  EXPECT_EQ('\0', out[outLength]);
  out.resize(outLength < 0 ? 0 : outLength);
  return out;
}

std::u16string Decode(KELNmdCodePage& converter, const std::string& bytes) {
  std::u16string out(bytes.size() + 1, u'\x5A5A');
  int outLength = -7;
  converter.ConvertStrToUcs(bytes.data(), static_cast<int>(bytes.size()), &out[0], &outLength);
  EXPECT_GE(outLength, 0);
  out.resize(outLength < 0 ? 0 : outLength);
  return out;
}

struct RoundTripCase {
  const char* name;
  const char* page;
  std::u16string text;
  std::string bytes;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class PosixCodePageTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PosixCodePageTest, RoundTrips) {
  KELNmdCodePage converter(GetParam().page);
  EXPECT_EQ(GetParam().bytes, Encode(converter, GetParam().text));
  EXPECT_EQ(GetParam().text, Decode(converter, GetParam().bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PosixCodePageTest,
    ::testing::Values(RoundTripCase{"Utf8", "65001", u"a\u00E9\u20AC", "a\xC3\xA9\xE2\x82\xAC"},
                      RoundTripCase{"Utf8SurrogatePair", "65001", u"\U0001F600",
                                    "\xF0\x9F\x98\x80"},
                      RoundTripCase{"Ansi1252", "1252", u"a\u00E9\u20AC", "a\xE9\x80"},
                      RoundTripCase{"Latin1", "28591", u"a\u00E9\u00FF", "a\xE9\xFF"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

TEST(PosixCodePage, MissingCharacterBecomesQuestionMark) {
  KELNmdCodePage latin("28591");
  EXPECT_EQ("x?y", Encode(latin, u"x\u20ACy"));
  KELNmdCodePage ansi("1252");
  EXPECT_EQ("?", Encode(ansi, u"\u4E2D"));
}

TEST(PosixCodePage, WholeStringKeepsBothTerminators) {
  KELNmdCodePage converter("65001");
  char out[8] = {'\x5A', '\x5A', '\x5A', '\x5A', '\x5A', '\x5A', '\x5A', '\x5A'};
  int outLength = -7;
  converter.ConvertUcsToStr(u"\u00E9", -1, out, &outLength);
  EXPECT_EQ(3, outLength);
  EXPECT_EQ(std::string("\xC3\xA9\0\0", 4), std::string(out, 4));
  EXPECT_EQ('\x5A', out[4]);
}

// The real conversions, with the system's and the user's code page named by
// the test, so that which one a converter took shows in how it spells a
// character the pages spell differently: U+20AC is 0x80 in 1252, missing
// ('?') in 28591 and three bytes in 65001.
class ChosenPages final : public kel::test::ForwardingPlatform {
 public:
  int32_t system = 28591;
  int32_t user = 1252;
  int32_t SystemCodePage() override { return system; }
  int32_t UserCodePage() override { return user; }
};

TEST(PosixCodePage, UnknownNumberFallsBackToSystemPage) {
  ChosenPages pages;
  for (const char* name : {"99999", "", "CP1252", static_cast<const char*>(nullptr)}) {
    KELNmdCodePage converter(name);
    EXPECT_EQ("a\xE9?", Encode(converter, u"a\u00E9\u20AC")) << (name ? name : "null");
  }
  pages.system = 65001;
  KELNmdCodePage unknown("99999");
  EXPECT_EQ("a\xC3\xA9\xE2\x82\xAC", Encode(unknown, u"a\u00E9\u20AC"));
}

TEST(PosixCodePage, UnknownNumberSpellsAsTheSystemPageDoes) {
  // Over the real platform alone: the fallback and the system's page by its
  // number are the same converter.
  const int32_t system = kel::platform::Platform::Get().SystemCodePage();
  KELNmdCodePage unknown("99999");
  KELNmdCodePage bySystemNumber(std::to_string(system).c_str());
  const std::u16string text = u"path/\u00E9\u20AC\u00FF.doc";
  EXPECT_EQ(Encode(bySystemNumber, text), Encode(unknown, text)) << "system page " << system;
  EXPECT_EQ("abc", Encode(unknown, u"abc"));  // ASCII, whatever the system page is
}

TEST(PosixCodePage, DefaultConverterTakesTheUserPageElseTheSystemPage) {
  ChosenPages pages;
  KELNmdCodePage user;
  EXPECT_EQ("a\xE9\x80", Encode(user, u"a\u00E9\u20AC"));
  EXPECT_EQ(u"a\u00E9\u20AC", Decode(user, "a\xE9\x80"));
  pages.user = 0;  // the environment names a locale that is not installed
  KELNmdCodePage system;
  EXPECT_EQ("a\xE9?", Encode(system, u"a\u00E9\u20AC"));
  EXPECT_EQ(u"a\u00E9\u0080", Decode(system, "a\xE9\x80"));
}

TEST(PosixCodePage, DefaultConverterSpellsAscii) {
  KELNmdCodePage converter;
  EXPECT_EQ("path/x.doc", Encode(converter, u"path/x.doc"));
  EXPECT_EQ(u"path/x.doc", Decode(converter, "path/x.doc"));
}

}  // namespace
