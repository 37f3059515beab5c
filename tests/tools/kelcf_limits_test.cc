// The sizes a document on a file can hold: what cannot fit is refused before
// it is read, saying why; and large streams move through kelcf in bounded
// pieces.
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

}  // namespace
}  // namespace test
}  // namespace kel
