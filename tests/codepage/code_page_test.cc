// KELNmdCodePage over a fake platform: single-byte pages that map bytes to the
// first 256 units, a double-byte page, a page whose conversions fail and one
// whose measure claims more units than the input has bytes.
#include "kelsyscompfile/code_page.h"

#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/codepage/shared_converter.h"
#include "src/platform/platform.h"

namespace {

using kel::platform::FileHandle;
using kel::platform::FileIdentity;
using kel::platform::FileTimes;
using kel::platform::Platform;

// The page numbers all differ, so the one that reaches the platform tells which rule chose it. 437
// is absent from the installed set below, so a converter that uses it got it from SystemCodePage
// and not from a name.
constexpr int32_t kSystemPage = 437;
constexpr int32_t kUserPage = 850;
constexpr int32_t kDoubleBytePage = 932;
// Both conversions return 0 for this page, after recording that they were asked.
constexpr int32_t kFailingPage = 1250;
// Decoding measures two units per input byte for this page, although one unit per byte is all it
// would write.
constexpr int32_t kGreedyPage = 1251;
constexpr char kGuard = '\x5A';
// The same guard byte twice. No expected result contains either guard, so a changed guard means a
// write past the result.
constexpr KELCHAR kGuardUnit = 0x5A5A;

// Stands in for the operating system with conversions simple enough to work out by hand. It
// records the page of the latest conversion call, which is how the tests see a converter's choice
// without access to its private state.
class FakePlatform final : public Platform {
 public:
  std::set<int32_t> installed{1252, 28591, kUserPage, kDoubleBytePage, kFailingPage, kGreedyPage};
  // Set to 0 by a test to act as a system without a usable user page.
  int32_t userPage = kUserPage;
  // Only the two conversions set this, measuring calls included; asking whether a page is
  // installed leaves it alone. Tests reset it to 0, so 0 afterwards means no conversion was
  // requested.
  int32_t lastCodePage = 0;

  bool IsCodePageInstalled(int32_t codePage) override { return installed.count(codePage) != 0; }
  int32_t SystemCodePage() override { return kSystemPage; }
  int32_t UserCodePage() override { return userPage; }

  // Follows the convention of the Windows call MultiByteToWideChar: a null output only measures,
  // length -1 takes the input up to and including its NUL, and 0 means failure, including too
  // small a buffer.
  int32_t CodePageToUtf16(int32_t codePage, const char* input, int32_t length, KELCHAR* output,
                          int32_t capacity) override {
    // Recorded before any early return, so that a failed conversion still shows which page was
    // asked.
    lastCodePage = codePage;
    if (codePage == kFailingPage) return 0;
    size_t count = length == -1 ? std::strlen(input) + 1 : static_cast<size_t>(length);
    // For "abc" with length -1 the count is 4, so an ordinary page needs 4 units and the greedy
    // page claims 8.
    int32_t needed = static_cast<int32_t>(codePage == kGreedyPage ? 2 * count : count);
    if (output == nullptr) return needed;
    if (capacity < needed) return 0;
    // The cast to unsigned makes byte 0xE9 the unit 0x00E9; a signed char would give 0xFFE9.
    for (size_t i = 0; i < count; ++i) output[i] = static_cast<uint8_t>(input[i]);
    // The units really written, which for the greedy page is half of what measuring reported.
    return static_cast<int32_t>(count);
  }

  // The opposite direction under the same convention for null output, length -1 and failure. The
  // double-byte page writes each byte twice, so "ab" becomes "aabb" and a buffer sized by units
  // alone would be too short.
  int32_t Utf16ToCodePage(int32_t codePage, const KELCHAR* input, int32_t length, char* output,
                          int32_t capacity) override {
    lastCodePage = codePage;
    if (codePage == kFailingPage) return 0;
    size_t count = 0;
    if (length == -1) {
      while (input[count] != 0) ++count;
      // The terminator counts as input when the length is -1, so u"abc" gives 4.
      ++count;
    } else {
      count = static_cast<size_t>(length);
    }
    int width = codePage == kDoubleBytePage ? 2 : 1;
    int32_t needed = static_cast<int32_t>(width * count);
    // Measuring has to come before the capacity check, since a measuring call may pass a capacity
    // of 0.
    if (output == nullptr) return needed;
    if (capacity < needed) return 0;
    for (size_t i = 0; i < count; ++i) {
      // Units above 0xFF have no byte in these pages: 0x20AC becomes '?', while 0x00E9 stays the
      // byte E9.
      char byte = input[i] > 0xFF ? '?' : static_cast<char>(input[i]);
      for (int w = 0; w < width; ++w) output[width * i + w] = byte;
    }
    return needed;
  }

  // Nothing else is used by the converter.
  int32_t OpenFile(const KELCHAR*, kel::platform::FileAccess, kel::platform::FileDisposition,
                   FileHandle* handle) override {
    *handle = kel::platform::kInvalidFile;
    return kel::platform::kErrAccessDenied;
  }
  // These calls report an error without touching a file, and leave output parameters as they were;
  // only opening a file and resolving a path set theirs, to an invalid handle and to null.
  int32_t LockFile(FileHandle, bool) override { return kel::platform::kErrAccessDenied; }
  int32_t UnlockFile(FileHandle) override { return kel::platform::kErrAccessDenied; }
  int32_t CloseFile(FileHandle) override { return kel::platform::kErrAccessDenied; }
  int32_t ReadFileAt(FileHandle, uint64_t, void*, uint32_t, uint32_t*) override {
    return kel::platform::kErrAccessDenied;
  }
  int32_t WriteFileAt(FileHandle, uint64_t, const void*, uint32_t, uint32_t*) override {
    return kel::platform::kErrAccessDenied;
  }
  int32_t TruncateFile(FileHandle, uint64_t) override { return kel::platform::kErrAccessDenied; }
  int32_t GetFileSize(FileHandle, uint64_t*) override { return kel::platform::kErrAccessDenied; }
  int32_t GetFileTimes(FileHandle, FileTimes*) override { return kel::platform::kErrAccessDenied; }
  int32_t SyncFile(FileHandle) override { return kel::platform::kErrAccessDenied; }
  int32_t MoveFile(const KELCHAR*, const KELCHAR*) override {
    return kel::platform::kErrAccessDenied;
  }
  int32_t DeleteFile(const KELCHAR*) override { return kel::platform::kErrAccessDenied; }
  int32_t CopyFileSecurity(const KELCHAR*, const KELCHAR*) override {
    return kel::platform::kErrAccessDenied;
  }
  int32_t LinkFile(const KELCHAR*, const KELCHAR*) override {
    return kel::platform::kErrAccessDenied;
  }
  int32_t ReplaceFile(const KELCHAR*, const KELCHAR*) override {
    return kel::platform::kErrAccessDenied;
  }
  int32_t ResolvePath(const KELCHAR*, KELCHAR** resolved) override {
    *resolved = nullptr;
    return kel::platform::kErrAccessDenied;
  }
  int32_t GetFileSecurity(const KELCHAR*, kel::platform::FileSecurity*) override {
    return kel::platform::kErrAccessDenied;
  }
  // The two identity queries answer that the file does not exist, not that access is denied.
  int32_t GetNameIdentity(const KELCHAR*, FileIdentity*) override {
    return kel::platform::kErrFileNotFound;
  }
  int32_t ApplyFileSecurity(const KELCHAR*, const FileIdentity&,
                            const kel::platform::FileSecurity&) override {
    return kel::platform::kErrAccessDenied;
  }
  int32_t ReadFilePrefix(const KELCHAR*, void*, uint32_t, uint32_t*) override {
    return kel::platform::kErrAccessDenied;
  }
  int32_t GetFileIdentity(const KELCHAR*, FileIdentity*) override {
    return kel::platform::kErrFileNotFound;
  }
  int32_t SyncParentFolder(const KELCHAR*) override { return kel::platform::kErrAccessDenied; }
  // Clock, process id and environment are constants, so no result depends on the machine or the
  // moment.
  FILETIME CurrentFileTime() override { return FILETIME{}; }
  int64_t CurrentUnixTime() override { return 0; }
  uint32_t ProcessId() override { return 1; }
  int32_t FillRandom(void*, uint32_t) override { return kel::platform::kErrAccessDenied; }
  uint32_t AdapterBytes() override { return 0; }
  const char* GetEnv(const char*) override { return nullptr; }
};

#if defined(__x86_64__) || defined(__aarch64__)
// The exported layout: the table pointer, the code page, then the two
// pointers to members of two words each.
static_assert(sizeof(KELNmdCodePage) == 48, "KELNmdCodePage layout changed");
#endif

// Puts the fake in place of the platform for the length of one test. Converters are built in the
// test bodies, after SetUp, so their constructors already see the fake pages.
class CodePageTest : public ::testing::Test {
 protected:
  void SetUp() override { Platform::SetForTesting(&fake_); }
  // Must happen before fake_ is destroyed with the fixture, or the platform would be left pointing
  // at a dead object.
  void TearDown() override { Platform::SetForTesting(nullptr); }

  // The code page a converter hands to the platform.
  int32_t PageOf(KELCHAR* units, KELNmdCodePage& converter) {
    // Clears what an earlier conversion recorded, so a converter that never calls the platform
    // yields 0 and not an old page.
    fake_.lastCodePage = 0;
    // Room for the worst case of one unit: two bytes from the double-byte page and the NUL.
    char out[4];
    // The null count is deliberate: the conversion has to work when the caller does not want the
    // length.
    converter.ConvertUcsToStr(units, 1, out, nullptr);
    return fake_.lastCodePage;
  }
  int32_t PageOf(KELNmdCodePage& converter) {
    KELCHAR unit[] = u"a";
    return PageOf(unit, converter);
  }

  FakePlatform fake_;
};

TEST_F(CodePageTest, DefaultConstructorTakesUserCodePage) {
  KELNmdCodePage converter;
  EXPECT_EQ(kUserPage, PageOf(converter));
}

TEST_F(CodePageTest, DefaultConstructorFallsBackToSystemCodePage) {
  // Set before the converter is built, because the constructor is what chooses the page.
  fake_.userPage = 0;
  KELNmdCodePage converter;
  EXPECT_EQ(kSystemPage, PageOf(converter));
}

// A code page name as passed to the constructor, possibly null, and the page expected to reach the
// platform.
struct NameCase {
  const char* name;
  int32_t page;
};

// Streaming a null char pointer is undefined behavior, so the null row is printed as a word.
void PrintTo(const NameCase& c, std::ostream* os) { *os << (c.name ? c.name : "null"); }

class NamedCodePageTest : public CodePageTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NamedCodePageTest, KeepsOnlyInstalledNumbers) {
  KELNmdCodePage converter(GetParam().name);
  EXPECT_EQ(GetParam().page, PageOf(converter)) << (GetParam().name ? GetParam().name : "null");
}

// A leading blank, a plus sign and text after the digits are accepted. "1253" is a proper number
// but not installed. "4294968548" is 2^32 + 1252, which would pass for 1252 if cut to 32 bits, and
// the row of twenty nines exceeds 64 bits as well. All rejected names end at the system page.
INSTANTIATE_TEST_SUITE_P(
    Names, NamedCodePageTest,
    ::testing::Values(NameCase{"1252", 1252}, NameCase{"28591", 28591}, NameCase{" 1252", 1252},
                      NameCase{"+1252", 1252}, NameCase{"1252 (ANSI - Latin I)", 1252},
                      NameCase{"1253", kSystemPage}, NameCase{"0", kSystemPage},
                      NameCase{"", kSystemPage}, NameCase{"CP1252", kSystemPage},
                      NameCase{"-1252", kSystemPage}, NameCase{"4294968548", kSystemPage},
                      NameCase{"99999999999999999999", kSystemPage},
                      NameCase{nullptr, kSystemPage}));

TEST_F(CodePageTest, CopiesKeepTheCodePage) {
  KELNmdCodePage latin("28591");
  KELNmdCodePage copy(latin);
  EXPECT_EQ(28591, PageOf(copy));
  KELNmdCodePage assigned;
  // The target began with the user page 850, so seeing 28591 shows that assignment replaced it.
  assigned = latin;
  EXPECT_EQ(28591, PageOf(assigned));
}

// One conversion per row: a converter of `page` converts `input` (null: a
// null pointer) with `length` into a buffer of `room` units filled with the
// guard (0: a null buffer). The row says what `outLength` receives (when
// `counted`; else a null outLength is passed), the units the buffer then
// starts with, the guard in the rest of it, and the code page the platform
// was asked about (0: the platform was not asked).
constexpr int kWholeString = INT32_MIN;  // the decode without a length

// The expected count leaves out the NUL appended after the result, while `written` includes it, so
// `written` is one byte longer than the count wherever there is a buffer.
struct EncodeCase {
  const char* name;
  const char* page;
  const KELCHAR* input;
  int length;
  size_t room;
  int outLength;
  std::string written;  // the bytes produced and the NUL after them
  int32_t asked;
};

// Unlike encoding, decoding appends no terminator, so `written` ends with the last converted unit
// and the guard must follow directly.
struct DecodeCase {
  const char* name;
  const char* page;
  const char* input;
  int length;  // kWholeString: the overload for a NUL-terminated input
  size_t room;
  // Not compared when `counted` is false, as no address is passed then.
  int outLength;
  std::u16string written;
  int32_t asked;
  bool counted;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeTable : public CodePageTest, public ::testing::WithParamInterface<EncodeCase> {};
class DecodeTable : public CodePageTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(EncodeTable, WritesTheBytesTheNulAndNothingElse) {
  const EncodeCase& c = GetParam();
  KELNmdCodePage converter(c.page);
  std::string out(c.room, kGuard);
  // No row expects -7, so a converter that leaves the count unset is noticed.
  int outLength = -7;
  fake_.lastCodePage = 0;
  converter.ConvertUcsToStr(c.input, c.length, c.room == 0 ? nullptr : &out[0], &outLength);
  EXPECT_EQ(c.outLength, outLength);
  EXPECT_EQ(c.asked, fake_.lastCodePage);
  // Has to stop the test: with a longer expectation the size subtraction below would wrap around
  // and substr would throw.
  ASSERT_LE(c.written.size(), out.size());
  EXPECT_EQ(c.written, out.substr(0, c.written.size()));
  EXPECT_EQ(std::string(out.size() - c.written.size(), kGuard), out.substr(c.written.size()));
}

TEST_P(DecodeTable, WritesTheUnitsAndNothingElse) {
  const DecodeCase& c = GetParam();
  KELNmdCodePage converter(c.page);
  std::u16string out(c.room, kGuardUnit);
  KELCHAR* output = c.room == 0 ? nullptr : &out[0];
  int outLength = -7;
  int* count = c.counted ? &outLength : nullptr;
  fake_.lastCodePage = 0;
  // INT32_MIN is used by no row as a real length, so it can select the overload without a length
  // while -1, -2 and -1000 still go through the other one.
  if (c.length == kWholeString) {
    converter.ConvertStrToUcs(c.input, output, count);
  } else {
    converter.ConvertStrToUcs(c.input, c.length, output, count);
  }
  // Without a count pointer the local variable must still hold its starting value.
  EXPECT_EQ(c.counted ? c.outLength : -7, outLength);
  EXPECT_EQ(c.asked, fake_.lastCodePage);
  ASSERT_LE(c.written.size(), out.size());
  EXPECT_EQ(c.written, out.substr(0, c.written.size()));
  EXPECT_EQ(std::u16string(out.size() - c.written.size(), kGuardUnit),
            out.substr(c.written.size()));
}

// One ordinary character, one above 0xFF that the fake replaces, and one that fits only as an
// unsigned byte.
const KELCHAR kWithMissing[] = {u'x', 0x20AC, 0x00E9, 0};

// std::string("abc", 4) takes in the literal's own NUL as the appended one. With length -1, "abc"
// converts to 4 bytes and gets another NUL, so 5 bytes are written and 4 are counted. Where
// nothing can be converted but a buffer exists, a single NUL is still expected, so the caller gets
// an empty string; for bad lengths and null pointers the platform must not be asked at all.
INSTANTIATE_TEST_SUITE_P(
    Conversions, EncodeTable,
    ::testing::Values(
        EncodeCase{"GivenLengthWritesBytesAndNul", "1252", u"abcd", 3, 8, 3, std::string("abc", 4),
                   1252},
        // The converted terminator counts; the appended NUL does not.
        EncodeCase{"WholeStringConvertsTerminatorAndAppendsAnother", "1252", u"abc", -1, 8, 4,
                   std::string("abc\0\0", 5), 1252},
        EncodeCase{"ReplacesMissingCharacters", "28591", kWithMissing, 3, 4, 3,
                   std::string("x?\xE9", 4), 28591},
        EncodeCase{"DoubleBytePageNeedsBytesPlusOne", "932", u"ab", 2, 6, 4, std::string("aabb", 5),
                   932},
        EncodeCase{"FailureLeavesEmptyString", "1250", u"abc", 3, 4, 0, std::string(1, '\0'), 1250},
        EncodeCase{"LengthZeroConvertsNothing", "1252", u"abc", 0, 4, 0, std::string(1, '\0'), 0},
        EncodeCase{"LengthMinusTwoConvertsNothing", "1252", u"abc", -2, 4, 0, std::string(1, '\0'),
                   0},
        EncodeCase{"LengthMinusThousandConvertsNothing", "1252", u"abc", -1000, 4, 0,
                   std::string(1, '\0'), 0},
        EncodeCase{"NullOutputIsSafe", "1252", u"abc", 3, 0, 0, "", 0},
        EncodeCase{"NullInputIsSafe", "1252", nullptr, 3, 2, 0, std::string(1, '\0'), 0}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// In the greedy row "abc" with length -1 is 4 input bytes, measured as 8 units, for a buffer of 5.
// Offered no more than 4, the fake refuses and the count is 0. Had 8 been offered, it would have
// converted and the count would be 4, so the count exposes the mistake even though the fake writes
// only 4 units.
INSTANTIATE_TEST_SUITE_P(
    Conversions, DecodeTable,
    ::testing::Values(
        DecodeCase{"NulTerminatedStringWritesNoTerminator", "1252", "abc", kWholeString, 5, 3,
                   u"abc", 1252, true},
        DecodeCase{"WholeStringConvertsAndCountsTerminator", "1252", "ab\xE9", -1, 6, 4,
                   std::u16string(u"ab\u00E9\0", 4), 1252, true},
        DecodeCase{"GivenLengthStopsThere", "1252", "abc", 2, 3, 2, u"ab", 1252, true},
        DecodeCase{"LengthZeroConvertsNothing", "1252", "abc", 0, 2, 0, u"", 0, true},
        DecodeCase{"LengthMinusTwoConvertsNothing", "1252", "abc", -2, 2, 0, u"", 0, true},
        DecodeCase{"LengthMinusThousandConvertsNothing", "1252", "abc", -1000, 2, 0, u"", 0, true},
        DecodeCase{"FailureReportsZero", "1250", "abc", kWholeString, 4, 0, u"", 1250, true},
        DecodeCase{"NullOutputIsSafe", "1252", "abc", 3, 0, 0, u"", 0, true},
        DecodeCase{"NullInputIsSafe", "1252", nullptr, kWholeString, 2, 0, u"", 0, true},
        DecodeCase{"NullInputOfWholeStringIsSafe", "1252", nullptr, -1, 2, 0, u"", 0, true},
        DecodeCase{"NoCountWantedStillConverts", "1252", "a", 1, 2, 0, u"a", 1252, false},
        // A measure above one unit per input byte must never become the
        // capacity of the caller's buffer, which holds just that many units.
        DecodeCase{"NeverOffersMoreThanOneUnitPerInputByte", "1251", "abc", -1, 5, 0, u"", 1251,
                   true}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Compares addresses only: the second call must return the same object, and the global pointer,
// read after the first call, must refer to it too.
TEST_F(CodePageTest, SharedConverterIsMadeOnceAndPublished) {
  KELNmdCodePage* first = kel::codepage::SharedConverter();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, NmdCPConverter);
  EXPECT_EQ(first, kel::codepage::SharedConverter());
}

}  // namespace
