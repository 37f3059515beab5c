#include <gtest/gtest.h>

#include <cstdlib>

#include "src/platform/platform.h"

namespace {

using kel::platform::Platform;

TEST(PosixPlatform, FileTimeAndUnixTimeAgree) {
  Platform& os = Platform::Get();
  int64_t before = os.CurrentUnixTime();
  FILETIME now = os.CurrentFileTime();
  int64_t after = os.CurrentUnixTime();
  uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  int64_t seconds = static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  // Well after 2020-01-01.
  EXPECT_GT(before, 1577836800);
}

TEST(PosixPlatform, ProcessIdAndAdapterAreStable) {
  Platform& os = Platform::Get();
  EXPECT_NE(0u, os.ProcessId());
  EXPECT_EQ(os.ProcessId(), os.ProcessId());
  EXPECT_EQ(os.AdapterBytes(), os.AdapterBytes());
}

TEST(PosixPlatform, EnvironmentIsReadAsItStands) {
  Platform& os = Platform::Get();
  ASSERT_EQ(0, setenv("KEL_PLATFORM_TEST_VARIABLE", "Tvalue", 1));
  ASSERT_NE(nullptr, os.GetEnv("KEL_PLATFORM_TEST_VARIABLE"));
  EXPECT_STREQ("Tvalue", os.GetEnv("KEL_PLATFORM_TEST_VARIABLE"));
  ASSERT_EQ(0, unsetenv("KEL_PLATFORM_TEST_VARIABLE"));
  EXPECT_EQ(nullptr, os.GetEnv("KEL_PLATFORM_TEST_VARIABLE"));
}

TEST(StorageService, TestsSayNoAndCreatesAndOpensAreRefused) {
  using namespace kel::platform;
  EXPECT_EQ(S_FALSE, StgIsStorageFile(u"/tmp/any"));
  EXPECT_EQ(S_FALSE, StgIsStorageILockBytes(nullptr));
  KELIStorage* storage = reinterpret_cast<KELIStorage*>(1);
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, StgCreateDocfile(u"/tmp/any", 0, 0, &storage));
  EXPECT_EQ(nullptr, storage);
  storage = reinterpret_cast<KELIStorage*>(1);
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, StgCreateDocfileOnILockBytes(nullptr, 0, 0, &storage));
  EXPECT_EQ(nullptr, storage);
  storage = reinterpret_cast<KELIStorage*>(1);
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION,
            StgOpenStorage(u"/tmp/any", nullptr, 0, nullptr, 0, &storage));
  EXPECT_EQ(nullptr, storage);
  storage = reinterpret_cast<KELIStorage*>(1);
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION,
            StgOpenStorageOnILockBytes(nullptr, nullptr, 0, nullptr, 0, &storage));
  EXPECT_EQ(nullptr, storage);
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION,
            StgOpenStorage(u"/tmp/any", nullptr, 0, nullptr, 0, nullptr));
}

}  // namespace
