// The sizes a document on a file can hold: what cannot fit is refused before
// it is read, saying why; and large streams move through kelcf in bounded
// pieces.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPastTheLimit =
    "STG_E_MEDIUMFULL (0x80030070): the document would pass the 2 GiB a document of this format "
    "can hold on a file (";

// A file of `size` bytes that takes no room on the disk: its bytes are never
// read, because kelcf refuses it by its size.
void MakeHollowFile(const std::string& path, uint64_t size) {
  ASSERT_TRUE(WriteWholeFile(path, ""));
  std::error_code error;
  fs::resize_file(path, size, error);
  ASSERT_FALSE(error) << error.message();
}

struct TooLargeCase {
  const char* name;
  uint64_t size;
  bool existing;  // into the sample document, else into a new one
};
void PrintTo(const TooLargeCase& c, std::ostream* os) { *os << c.name; }

class KelcfTooLarge : public KelcfTest, public ::testing::WithParamInterface<TooLargeCase> {};

TEST_P(KelcfTooLarge, PutIsRefusedBeforeAnythingIsWritten) {
  if (GetParam().existing) MakeSample();
  MakeHollowFile(At("big"), GetParam().size);
  const ProgramResult r = Kelcf({"put", "d.k3", "/big", "big"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(std::string("kelcf: cannot put 'big': ") + kPastTheLimit, 0), 0u) << r.err;
  if (GetParam().existing) {
    EXPECT_EQ(Tree("d.k3"), SampleTree());
  } else {
    EXPECT_FALSE(FileExists(At("d.k3")));
  }
}

TEST_P(KelcfTooLarge, ImportIsRefusedBeforeAnythingIsWritten) {
  if (GetParam().existing) MakeSample();
  WriteTree("src", {{"a.txt", "small"}});
  MakeHollowFile(At("src/big"), GetParam().size);
  const ProgramResult r = Kelcf({"import", "d.k3", "src"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(std::string("kelcf: cannot import 'src/big': ") + kPastTheLimit, 0), 0u)
      << r.err;
  if (GetParam().existing) {
    EXPECT_EQ(Tree("d.k3"), SampleTree());
  } else {
    EXPECT_FALSE(FileExists(At("d.k3")));
  }
}

const TooLargeCase kTooLargeCases[] = {
    {"TwoGiBIntoANewDocument", uint64_t{1} << 31, false},
    {"TwoGiBIntoADocument", uint64_t{1} << 31, true},
    {"NearlyTwoGiBIntoADocument", (uint64_t{1} << 31) - 4096, true},
    {"PastFourGiB", (uint64_t{1} << 32) + 1, true},
};

INSTANTIATE_TEST_SUITE_P(Sizes, KelcfTooLarge, ::testing::ValuesIn(kTooLargeCases),
                         [](const ::testing::TestParamInfo<TooLargeCase>& info) {
                           return std::string(info.param.name);
                         });

// Pseudo-random bytes, the same for the same `seed` and `at`, made piece by
// piece so that neither the test nor kelcf need hold them whole.
void FillPiece(uint64_t seed, uint64_t at, std::string* piece) {
  uint64_t x = seed ^ (at * 0x9E3779B97F4A7C15ull);
  for (char& c : *piece) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
}

// Far more than kelcf holds at a time (a few MiB); a sanitized kelcf,
// slower and keeping freed memory aside for a while, is given less data and
// a looser bound, still well below the stream's size.
#if defined(__SANITIZE_ADDRESS__)
#define KEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_SANITIZED 1
#endif
#endif
#ifdef KEL_SANITIZED
constexpr uint64_t kLargeBytes = uint64_t{128} << 20;
constexpr long kPeakBoundKiB = 64 << 10;
#else
constexpr uint64_t kLargeBytes = uint64_t{200} << 20;
constexpr long kPeakBoundKiB = 32 << 10;
#endif
constexpr uint64_t kPiece = uint64_t{1} << 20;

bool WriteLargeFile(const std::string& path, uint64_t seed) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::string piece(kPiece, '\0');
  bool ok = true;
  for (uint64_t at = 0; ok && at < kLargeBytes; at += kPiece) {
    FillPiece(seed, at, &piece);
    ok = std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  }
  return std::fclose(out) == 0 && ok;
}

bool SameAsLargeFile(const std::string& path, uint64_t seed) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  std::string piece(kPiece, '\0');
  std::string read(kPiece, '\0');
  bool same = true;
  for (uint64_t at = 0; same && at < kLargeBytes; at += kPiece) {
    FillPiece(seed, at, &piece);
    same = std::fread(&read[0], 1, read.size(), in) == read.size() && read == piece;
  }
  same = same && std::fgetc(in) == EOF;
  std::fclose(in);
  return same;
}

// A stream of 200 MiB (128 sanitized) in from standard input, out with cat, out with export and
// in again with import: kelcf's own peak stays a small part of it.
TEST_F(KelcfTest, LargeStreamsMoveInBoundedPieces) {
  ASSERT_TRUE(WriteLargeFile(At("large.bin"), 7));
  const ProgramResult put = KelcfFromFile({"put", "d.k3", "/large"}, At("large.bin"));
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_GT(put.peakKiB, 0);
  EXPECT_LT(put.peakKiB, kPeakBoundKiB);
  fs::remove(At("large.bin"));

  const ProgramResult cat = KelcfToFile({"cat", "d.k3", "/large"}, At("cat.bin"));
  ASSERT_EQ(cat.status, 0) << cat.err;
  EXPECT_LT(cat.peakKiB, kPeakBoundKiB);
  EXPECT_TRUE(SameAsLargeFile(At("cat.bin"), 7));
  fs::remove(At("cat.bin"));

  const ProgramResult out = Kelcf({"export", "d.k3", "out"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_LT(out.peakKiB, kPeakBoundKiB);
  EXPECT_TRUE(SameAsLargeFile(At("out/large"), 7));
  fs::remove(At("d.k3"));

  const ProgramResult in = Kelcf({"import", "d.k3", "out"});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_LT(in.peakKiB, kPeakBoundKiB);
  EXPECT_EQ(Kelcf({"check", "--read", "d.k3"}).status, 0);
  RecordProperty("peakKiB", std::to_string(put.peakKiB) + " " + std::to_string(cat.peakKiB) + " " +
                                std::to_string(out.peakKiB) + " " + std::to_string(in.peakKiB));
}

}  // namespace
}  // namespace test
}  // namespace kel
