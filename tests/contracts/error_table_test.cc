/*
 * Pins the table that turns an operating system error number into a storage result code. Each row
 * of the parameter list becomes one run of the parameterised test, and a separate test covers the
 * call without a result pointer.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "kelsyscompfile/functions.h"

namespace {

struct Mapping {
  int32_t osError;
  HRESULT code;
};
void PrintTo(const Mapping& m, std::ostream* os) { *os << "error " << m.osError; }

class ErrorTable : public ::testing::TestWithParam<Mapping> {};

TEST_P(ErrorTable, MapsEachNumberAndStoresWhatItReturns) {
  // Starts as S_OK, which no row expects, so a mapper that returned the right code without storing
  // it would fail the second check.
  HRESULT stored = S_OK;
  EXPECT_EQ(GetParam().code, KELNmdMapOsError(GetParam().osError, &stored));
  EXPECT_EQ(GetParam().code, stored);
}

// Several numbers share one code, so each number has its own row. The smallest int32_t is written
// as -2147483647 - 1 because 2147483648 does not fit an int before the minus is applied.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorTable,
    ::testing::Values(Mapping{2, STG_E_FILENOTFOUND}, Mapping{3, STG_E_INVALIDNAME},
                      Mapping{123, STG_E_INVALIDNAME}, Mapping{206, STG_E_INVALIDNAME},
                      Mapping{4, STG_E_TOOMANYOPENFILES}, Mapping{18, STG_E_TOOMANYOPENFILES},
                      Mapping{5, STG_E_ACCESSDENIED}, Mapping{32, STG_E_ACCESSDENIED},
                      Mapping{17, STG_E_FILEALREADYEXISTS},
                      Mapping{80, STG_E_FILEALREADYEXISTS}, Mapping{25, STG_E_SEEKERROR},
                      Mapping{131, STG_E_SEEKERROR}, Mapping{29, STG_E_WRITEFAULT},
                      Mapping{33, STG_E_LOCKVIOLATION}, Mapping{167, STG_E_LOCKVIOLATION},
                      Mapping{39, STG_E_MEDIUMFULL}, Mapping{112, STG_E_MEDIUMFULL},
                      // Everything else, including success and negative numbers.
                      Mapping{0, STG_E_UNKNOWN}, Mapping{-1, STG_E_UNKNOWN},
                      Mapping{-2147483647 - 1, STG_E_UNKNOWN}, Mapping{183, STG_E_UNKNOWN},
                      Mapping{1, STG_E_UNKNOWN}, Mapping{113, STG_E_UNKNOWN}));

TEST(ErrorTableNull, AcceptsANullResultPointer) {
  EXPECT_EQ(STG_E_ACCESSDENIED, KELNmdMapOsError(32, nullptr));
}

}  // namespace
