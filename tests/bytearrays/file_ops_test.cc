/*
 * Checks the free functions that make unique ids and name suffixes, read the current time, and
 * move, delete or copy the permissions of files. Ids are tested both as the running system makes
 * them and under FixedIdentity, whose constant process id and clock let single bytes be compared.
 * The suffix tests feed hand-made ids to the formatter, so that each digit can be worked out. The
 * file tests work on real files in a temporary folder and look at the disk after each call.
 */
#include "src/bytearrays/file_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "kelsyscompfile/functions.h"
#include "src/platform/platform.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/temp_dir.h"

namespace {

using kel::test::FileExists;
using kel::test::ReadWholeFile;
using kel::test::TempDir;
using kel::test::WriteWholeFile;

// Reads four bytes with the highest first: 01 02 03 04 gives 0x01020304.
uint32_t BigEndianAt(const uint8_t* id, int at) {
  return (static_cast<uint32_t>(id[at]) << 24) | (static_cast<uint32_t>(id[at + 1]) << 16) |
         (static_cast<uint32_t>(id[at + 2]) << 8) | static_cast<uint32_t>(id[at + 3]);
}

std::u16string Suffix(const uint8_t id[16]) {
  // Room for the longest suffix of 33 characters and its terminator. The returned length leaves
  // the terminator out.
  KELCHAR text[34];
  size_t length = KELNmdFormatUniqueSuffix(id, text);
  EXPECT_EQ(0, text[length]);
  return std::u16string(text, length);
}

TEST(UniqueId, TwoInARowDifferByOneInTheCounterAndAgreeInAdapterAndProcess) {
  uint8_t first[16];
  uint8_t second[16];
  ASSERT_EQ(S_OK, KELNmdMakeUniqueId(first));
  ASSERT_EQ(S_OK, KELNmdMakeUniqueId(second));
  EXPECT_EQ(0, std::memcmp(first, second, 8));
  // The counter sits in bytes 12 to 15. The sum is unsigned 32-bit, so it also holds when the
  // counter wraps to zero between the two calls.
  EXPECT_EQ(BigEndianAt(first, 12) + 1, BigEndianAt(second, 12));
  EXPECT_EQ(kel::platform::Platform::Get().ProcessId(), BigEndianAt(first, 4));
}

TEST(UniqueSuffix, PrintsEachWordByteReversedWithoutLeadingZeros) {
  const uint8_t id[16] = {0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x01, 0x00,
                          0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
  // The first word 0A0B0C0D reversed is 0D0C0B0A and prints as d0c0b0a. The others give 10000,
  // 2000000 and, for the zero word, a single 0. Joined without separators they make the expected
  // text.
  EXPECT_EQ(u".d0c0b0a1000020000000", Suffix(id));
}

TEST(UniqueSuffix, WithoutAdapterBeginsWithDotZero) {
  const uint8_t id[16] = {0, 0, 0, 0, 0x00, 0x00, 0x30, 0x39, 0x65, 0x00, 0x00, 0x01, 0, 0, 0, 7};
  std::u16string suffix = Suffix(id);
  EXPECT_EQ(u".0", suffix.substr(0, 2));
  // The four words print as 0, 39300000, 1000065 and 7000000. A word of zero keeps one digit,
  // which gives the leading .0 here.
  EXPECT_EQ(u".03930000010000657000000", suffix);
}

TEST(UniqueSuffix, LongestSuffixHasThirtyThreeCharacters) {
  uint8_t id[16];
  // No byte has a leading zero, so each of the four words prints all 8 digits: 32 digits and the
  // dot make 33.
  std::memset(id, 0xF1, sizeof id);
  EXPECT_EQ(33u, Suffix(id).size());
}

TEST(UniqueSuffix, MadeSuffixesAreShortTerminatedAndDistinct) {
  KELCHAR* first = nullptr;
  KELCHAR* second = nullptr;
  KELNmdMakeUniqueSuffix(&first);
  KELNmdMakeUniqueSuffix(&second);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  std::u16string a(first);
  std::u16string b(second);
  EXPECT_LE(a.size(), 33u);
  EXPECT_EQ(u'.', a[0]);
  EXPECT_NE(a, b);
  // The suffixes are allocated with new[] and belong to the caller.
  delete[] first;
  delete[] second;
}

// Fixed identity so the layout of an identifier can be read off, and a
// fixed clock.
class FixedIdentity : public kel::test::ForwardingPlatform {
 public:
  uint32_t ProcessId() override { return 0x01020304u; }
  // Needs more than 32 bits on purpose: an id keeps only the low four bytes, 22 33 44 55, and
  // drops the 11.
  int64_t CurrentUnixTime() override { return 0x1122334455ll; }
  FILETIME CurrentFileTime() override { return FILETIME{0x89ABCDEFu, 0x01D2A3B4u}; }
};

TEST(CurrentFileTime, IsThePlatformsFileTime) {
  FixedIdentity fixed;
  // Starts at zero, so both halves must be filled, and the distinct values would show them
  // swapped.
  FILETIME now{0, 0};
  KELNmdGetCurrentFileTime(&now);
  EXPECT_EQ(0x89ABCDEFu, now.dwLowDateTime);
  EXPECT_EQ(0x01D2A3B4u, now.dwHighDateTime);
  KELNmdGetCurrentFileTime(nullptr);  // nothing to fill
}

TEST(CurrentFileTime, IsUnixTimeFromSixteenHundredOneInHundredNanosecondTicks) {
  // Against the system clock read around it; the slack covers a clock of
  // another grain or stepped meanwhile, and a loaded machine only widens the
  // bracket.
  constexpr int64_t kSlack = 300;
  auto systemSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = systemSeconds();
  FILETIME now;
  KELNmdGetCurrentFileTime(&now);
  const int64_t after = systemSeconds();
  uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // Ten million ticks make a second, and 11644473600 seconds lie between the start of 1601 and the
  // start of 1970.
  int64_t seconds = static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
  EXPECT_GE(seconds, before - kSlack);
  EXPECT_LE(seconds, after + kSlack);
}

TEST(UniqueId, HoldsProcessIdAndLowTimeBigEndian) {
  FixedIdentity fixed;
  uint8_t id[16];
  ASSERT_EQ(S_OK, KELNmdMakeUniqueId(id));
  // Compared from byte 4 on: the process id first, then the low half of the time. The words on
  // either side are left out because their values are not fixed here.
  const uint8_t expected[8] = {0x01, 0x02, 0x03, 0x04, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(0, std::memcmp(expected, id + 4, 8));
}

class FileOps : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a folder.
  void SetUp() override { ASSERT_FALSE(dir_.Path().empty()); }
  TempDir dir_;
};

TEST_F(FileOps, MoveRenamesAFile) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("a"), "moved"));
  EXPECT_EQ(S_OK, KELNmdMoveFile(dir_.WideFile("a").c_str(), dir_.WideFile("b").c_str()));
  std::string content;
  EXPECT_FALSE(FileExists(dir_.File("a")));
  ASSERT_TRUE(ReadWholeFile(dir_.File("b"), &content));
  EXPECT_EQ("moved", content);
}

// A move does not replace its target. Both contents are read back, since the error alone would not
// show that neither file was touched.
TEST_F(FileOps, MoveOntoAnExistingFileIsUnknownAndLeavesBoth) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("a"), "source"));
  ASSERT_TRUE(WriteWholeFile(dir_.File("b"), "target"));
  EXPECT_EQ(STG_E_UNKNOWN, KELNmdMoveFile(dir_.WideFile("a").c_str(), dir_.WideFile("b").c_str()));
  std::string content;
  ASSERT_TRUE(ReadWholeFile(dir_.File("a"), &content));
  EXPECT_EQ("source", content);
  ASSERT_TRUE(ReadWholeFile(dir_.File("b"), &content));
  EXPECT_EQ("target", content);
}

TEST_F(FileOps, MoveOfAMissingFileIsFileNotFound) {
  EXPECT_EQ(STG_E_FILENOTFOUND,
            KELNmdMoveFile(dir_.WideFile("none").c_str(), dir_.WideFile("b").c_str()));
  EXPECT_FALSE(FileExists(dir_.File("b")));
}

TEST_F(FileOps, DeleteRemovesAFileAndAnyFailureIsEFail) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("a"), "x"));
  EXPECT_EQ(S_OK, KELNmdDeleteFile(dir_.WideFile("a").c_str()));
  EXPECT_FALSE(FileExists(dir_.File("a")));
  // The file is already gone. Unlike a move, a delete does not tell a missing file from other
  // failures.
  EXPECT_EQ(E_FAIL, KELNmdDeleteFile(dir_.WideFile("a").c_str()));
  EXPECT_EQ(E_FAIL, KELNmdDeleteFile(nullptr));
}

TEST_F(FileOps, CopySecurityCopiesThePermissionBits) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("a"), "x"));
  ASSERT_TRUE(WriteWholeFile(dir_.File("b"), "y"));
  namespace fs = std::filesystem;
  fs::permissions(dir_.File("a"), fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_exec);
  // The target starts with owner execute, which the source lacks, and without group read, which
  // the source has. The copy must therefore clear bits as well as set them.
  fs::permissions(dir_.File("b"), fs::perms::owner_all);
  EXPECT_EQ(S_OK, KELNmdCopyFileSecurity(dir_.WideFile("a").c_str(), dir_.WideFile("b").c_str()));
  EXPECT_EQ(fs::status(dir_.File("a")).permissions(), fs::status(dir_.File("b")).permissions());
}

// The result is the same whether the source or the target is the missing one.
TEST_F(FileOps, CopySecurityWithAMissingFileIsFileNotFound) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("a"), "x"));
  EXPECT_EQ(STG_E_FILENOTFOUND,
            KELNmdCopyFileSecurity(dir_.WideFile("a").c_str(), dir_.WideFile("none").c_str()));
  EXPECT_EQ(STG_E_FILENOTFOUND,
            KELNmdCopyFileSecurity(dir_.WideFile("none").c_str(), dir_.WideFile("a").c_str()));
}

}  // namespace
