// KELNmdCodePage over a fake platform: single-byte pages that map bytes to the
// first 256 units, a double-byte page, a page whose conversions fail and one
// whose measure claims more units than the input has bytes.
#include "kelsyscompfile/code_page.h"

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

constexpr int32_t kSystemPage = 437;
constexpr int32_t kUserPage = 850;
constexpr int32_t kDoubleBytePage = 932;
constexpr int32_t kFailingPage = 1250;
constexpr int32_t kGreedyPage = 1251;
constexpr char kGuard = '\x5A';
constexpr KELCHAR kGuardUnit = 0x5A5A;

class FakePlatform final : public Platform {
 public:
  std::set<int32_t> installed{1252, 28591, kUserPage, kDoubleBytePage, kFailingPage, kGreedyPage};
  int32_t userPage = kUserPage;
  int32_t lastCodePage = 0;

  bool IsCodePageInstalled(int32_t codePage) override { return installed.count(codePage) != 0; }
  int32_t SystemCodePage() override { return kSystemPage; }
  int32_t UserCodePage() override { return userPage; }

  int32_t CodePageToUtf16(int32_t codePage, const char* input, int32_t length, KELCHAR* output,
                          int32_t capacity) override {
    lastCodePage = codePage;
    if (codePage == kFailingPage) return 0;
    size_t count = length == -1 ? std::strlen(input) + 1 : static_cast<size_t>(length);
    int32_t needed = static_cast<int32_t>(codePage == kGreedyPage ? 2 * count : count);
    if (output == nullptr) return needed;
    if (capacity < needed) return 0;
    for (size_t i = 0; i < count; ++i) output[i] = static_cast<uint8_t>(input[i]);
    return static_cast<int32_t>(count);
  }

  int32_t Utf16ToCodePage(int32_t codePage, const KELCHAR* input, int32_t length, char* output,
                          int32_t capacity) override {
    lastCodePage = codePage;
    if (codePage == kFailingPage) return 0;
    size_t count = 0;
    if (length == -1) {
      while (input[count] != 0) ++count;
      ++count;
    } else {
      count = static_cast<size_t>(length);
    }
    int width = codePage == kDoubleBytePage ? 2 : 1;
    int32_t needed = static_cast<int32_t>(width * count);
    if (output == nullptr) return needed;
    if (capacity < needed) return 0;
    for (size_t i = 0; i < count; ++i) {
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

class CodePageTest : public ::testing::Test {
 protected:
  void SetUp() override { Platform::SetForTesting(&fake_); }
  void TearDown() override { Platform::SetForTesting(nullptr); }

  // The code page a converter hands to the platform.
  int32_t PageOf(KELCHAR* units, KELNmdCodePage& converter) {
    fake_.lastCodePage = 0;
    char out[4];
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
  fake_.userPage = 0;
  KELNmdCodePage converter;
  EXPECT_EQ(kSystemPage, PageOf(converter));
}

struct NameCase {
  const char* name;
  int32_t page;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << (c.name ? c.name : "null"); }

class NamedCodePageTest : public CodePageTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NamedCodePageTest, KeepsOnlyInstalledNumbers) {
  KELNmdCodePage converter(GetParam().name);
  EXPECT_EQ(GetParam().page, PageOf(converter)) << (GetParam().name ? GetParam().name : "null");
}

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
  assigned = latin;
  EXPECT_EQ(28591, PageOf(assigned));
}

TEST_F(CodePageTest, EncodeGivenLengthWritesBytesAndNul) {
  KELNmdCodePage converter("1252");
  const KELCHAR input[] = u"abcd";
  char out[8];
  std::memset(out, kGuard, sizeof out);
  int outLength = -7;
  converter.ConvertUcsToStr(input, 3, out, &outLength);
  EXPECT_EQ(3, outLength);
  EXPECT_EQ(std::string("abc", 4), std::string(out, 4));
  EXPECT_EQ(kGuard, out[4]);
}

TEST_F(CodePageTest, EncodeWholeStringConvertsTerminatorAndAppendsAnother) {
  KELNmdCodePage converter("1252");
  const KELCHAR input[] = u"abc";
  char out[8];
  std::memset(out, kGuard, sizeof out);
  int outLength = -7;
  converter.ConvertUcsToStr(input, -1, out, &outLength);
  // The converted terminator counts; the appended NUL does not.
  EXPECT_EQ(4, outLength);
  EXPECT_EQ(std::string("abc\0\0", 5), std::string(out, 5));
  EXPECT_EQ(kGuard, out[5]);
}

TEST_F(CodePageTest, EncodeReplacesMissingCharacters) {
  KELNmdCodePage converter("28591");
  const KELCHAR input[] = {u'x', 0x20AC, 0x00E9};
  char out[4];
  int outLength = 0;
  converter.ConvertUcsToStr(input, 3, out, &outLength);
  EXPECT_EQ(3, outLength);
  EXPECT_EQ(std::string("x?\xE9", 4), std::string(out, 4));
}

TEST_F(CodePageTest, EncodeDoubleBytePageNeedsBytesPlusOne) {
  KELNmdCodePage converter("932");
  const KELCHAR input[] = u"ab";
  char out[6];
  std::memset(out, kGuard, sizeof out);
  int outLength = 0;
  converter.ConvertUcsToStr(input, 2, out, &outLength);
  EXPECT_EQ(4, outLength);
  EXPECT_EQ(std::string("aabb", 5), std::string(out, 5));
  EXPECT_EQ(kGuard, out[5]);
}

TEST_F(CodePageTest, EncodeFailureLeavesEmptyString) {
  KELNmdCodePage converter("1250");
  const KELCHAR input[] = u"abc";
  char out[4];
  std::memset(out, kGuard, sizeof out);
  int outLength = -7;
  converter.ConvertUcsToStr(input, 3, out, &outLength);
  EXPECT_EQ(1250, fake_.lastCodePage);
  EXPECT_EQ(0, outLength);
  EXPECT_EQ('\0', out[0]);
  EXPECT_EQ(kGuard, out[1]);
}

TEST_F(CodePageTest, EncodeLengthZeroOrBelowMinusOneConvertsNothing) {
  KELNmdCodePage converter("1252");
  const KELCHAR input[] = u"abc";
  for (int length : {0, -2, -1000}) {
    char out[4];
    std::memset(out, kGuard, sizeof out);
    int outLength = -7;
    fake_.lastCodePage = 0;
    converter.ConvertUcsToStr(input, length, out, &outLength);
    EXPECT_EQ(0, fake_.lastCodePage) << length;
    EXPECT_EQ(0, outLength) << length;
    EXPECT_EQ('\0', out[0]) << length;
    EXPECT_EQ(kGuard, out[1]) << length;
  }
}

TEST_F(CodePageTest, EncodeNullBuffersAreSafe) {
  KELNmdCodePage converter("1252");
  const KELCHAR input[] = u"abc";
  int outLength = -7;
  converter.ConvertUcsToStr(input, 3, nullptr, &outLength);
  EXPECT_EQ(0, outLength);
  char out[2] = {kGuard, kGuard};
  outLength = -7;
  converter.ConvertUcsToStr(nullptr, 3, out, &outLength);
  EXPECT_EQ(0, outLength);
  EXPECT_EQ('\0', out[0]);
}

TEST_F(CodePageTest, DecodeNulTerminatedStringWritesNoTerminator) {
  KELNmdCodePage converter("1252");
  KELCHAR out[5] = {kGuardUnit, kGuardUnit, kGuardUnit, kGuardUnit, kGuardUnit};
  int outLength = -7;
  converter.ConvertStrToUcs("abc", out, &outLength);
  EXPECT_EQ(3, outLength);
  EXPECT_EQ(u'a', out[0]);
  EXPECT_EQ(u'b', out[1]);
  EXPECT_EQ(u'c', out[2]);
  EXPECT_EQ(kGuardUnit, out[3]);
}

TEST_F(CodePageTest, DecodeWholeStringConvertsAndCountsTerminator) {
  KELNmdCodePage converter("1252");
  KELCHAR out[6] = {kGuardUnit, kGuardUnit, kGuardUnit, kGuardUnit, kGuardUnit, kGuardUnit};
  int outLength = -7;
  converter.ConvertStrToUcs("ab\xE9", -1, out, &outLength);
  EXPECT_EQ(4, outLength);
  EXPECT_EQ(std::u16string(u"ab\u00E9\0", 4), std::u16string(out, out + 4));
  EXPECT_EQ(kGuardUnit, out[4]);
}

TEST_F(CodePageTest, DecodeGivenLengthStopsThere) {
  KELNmdCodePage converter("1252");
  KELCHAR out[3] = {kGuardUnit, kGuardUnit, kGuardUnit};
  int outLength = -7;
  converter.ConvertStrToUcs("abc", 2, out, &outLength);
  EXPECT_EQ(2, outLength);
  EXPECT_EQ(kGuardUnit, out[2]);
}

TEST_F(CodePageTest, DecodeLengthZeroOrBelowMinusOneConvertsNothing) {
  KELNmdCodePage converter("1252");
  for (int length : {0, -2, -1000}) {
    KELCHAR out[2] = {kGuardUnit, kGuardUnit};
    int outLength = -7;
    fake_.lastCodePage = 0;
    converter.ConvertStrToUcs("abc", length, out, &outLength);
    EXPECT_EQ(0, fake_.lastCodePage) << length;
    EXPECT_EQ(0, outLength) << length;
    EXPECT_EQ(kGuardUnit, out[0]) << length;
  }
}

TEST_F(CodePageTest, DecodeFailureReportsZero) {
  KELNmdCodePage converter("1250");
  KELCHAR out[4] = {};
  int outLength = -7;
  converter.ConvertStrToUcs("abc", out, &outLength);
  EXPECT_EQ(1250, fake_.lastCodePage);
  EXPECT_EQ(0, outLength);
}

TEST_F(CodePageTest, DecodeNullBuffersAreSafe) {
  KELNmdCodePage converter("1252");
  int outLength = -7;
  converter.ConvertStrToUcs("abc", 3, nullptr, &outLength);
  EXPECT_EQ(0, outLength);
  KELCHAR out[2] = {kGuardUnit, kGuardUnit};
  outLength = -7;
  converter.ConvertStrToUcs(nullptr, out, &outLength);
  EXPECT_EQ(0, outLength);
  outLength = -7;
  converter.ConvertStrToUcs(nullptr, -1, out, &outLength);
  EXPECT_EQ(0, outLength);
  EXPECT_EQ(kGuardUnit, out[0]);
  converter.ConvertStrToUcs("a", 1, out, nullptr);
  EXPECT_EQ(u'a', out[0]);
}

// A measure above one unit per input byte must never become the capacity of
// the caller's buffer, which holds just that many units.
TEST_F(CodePageTest, DecodeNeverOffersMoreThanOneUnitPerInputByte) {
  KELNmdCodePage converter("1251");
  KELCHAR out[5] = {kGuardUnit, kGuardUnit, kGuardUnit, kGuardUnit, kGuardUnit};
  int outLength = -7;
  converter.ConvertStrToUcs("abc", -1, out, &outLength);
  EXPECT_EQ(1251, fake_.lastCodePage);
  EXPECT_EQ(0, outLength);
  EXPECT_EQ(kGuardUnit, out[4]);
}

TEST_F(CodePageTest, SharedConverterIsMadeOnceAndPublished) {
  KELNmdCodePage* first = kel::codepage::SharedConverter();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, NmdCPConverter);
  EXPECT_EQ(first, kel::codepage::SharedConverter());
}

}  // namespace
