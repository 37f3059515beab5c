// The own signature is told from exactly its eight bytes, the closing zero
// byte included.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "src/contracts/own_signature.h"

namespace kel {
namespace {

// A row holds exactly kOwnSignatureSize bytes, listed singly, so the closing zero is an ordinary
// element that a row can replace.
struct SignatureCase {
  const char* label;
  uint8_t bytes[kOwnSignatureSize];
  OwnSignature expected;
};
void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.label; }

class OwnSignatureTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(OwnSignatureTest, TellsTheSignatureFromItsEightBytes) {
  EXPECT_EQ(GetParam().expected, ReadOwnSignature(GetParam().bytes));
}

// The seventh byte decides between the answers: '2' is current, '1' is older, and '3' is no
// signature at all. A space in place of the last zero also gives kNone, even though the seven
// bytes before it match.
INSTANTIATE_TEST_SUITE_P(
    Table, OwnSignatureTest,
    ::testing::Values(
        SignatureCase{"current", {'K', '3', '_', 'C', 'F', 'V', '2', 0}, OwnSignature::kCurrent},
        SignatureCase{"older", {'K', '3', '_', 'C', 'F', 'V', '1', 0}, OwnSignature::kOlder},
        SignatureCase{"other version", {'K', '3', '_', 'C', 'F', 'V', '3', 0}, OwnSignature::kNone},
        SignatureCase{"no closing zero", {'K', '3', '_', 'C', 'F', 'V', '2', ' '},
                      OwnSignature::kNone},
        SignatureCase{"zeros", {0, 0, 0, 0, 0, 0, 0, 0}, OwnSignature::kNone}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) {
      std::string name;
      // GoogleTest does not accept spaces in test names, so "no closing zero" becomes
      // "no_closing_zero". Labels must stay distinct after this change.
      for (const char* c = info.param.label; *c != 0; ++c) name += *c == ' ' ? '_' : *c;
      return name;
    });

}  // namespace
}  // namespace kel
