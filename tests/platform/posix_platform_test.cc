#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "src/platform/platform.h"

namespace {

using kel::platform::Platform;

// Seconds since 1970 of the system clock, read apart from the platform.
int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Seconds since 1970 of a FILETIME.
int64_t UnixSecondsOf(FILETIME time) {
  uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
}

// How far a reading may stray from the system clock read around it: clocks
// of different grain, and a clock stepped by time synchronisation meanwhile.
// A loaded machine only widens the bracket, which the readings are taken in.
constexpr int64_t kClockSlack = 300;

TEST(PosixPlatform, FileTimeAndUnixTimeFollowTheSystemClock) {
  Platform& os = Platform::Get();
  const int64_t before = SystemSeconds();
  const int64_t fileTime = UnixSecondsOf(os.CurrentFileTime());
  const int64_t unixTime = os.CurrentUnixTime();
  const int64_t after = SystemSeconds();
  EXPECT_GE(fileTime, before - kClockSlack);
  EXPECT_LE(fileTime, after + kClockSlack);
  EXPECT_GE(unixTime, before - kClockSlack);
  EXPECT_LE(unixTime, after + kClockSlack);
  EXPECT_LE(std::llabs(fileTime - unixTime), kClockSlack);
  // Well after 2020-01-01.
  EXPECT_GT(unixTime, 1577836800);
}

TEST(PosixPlatform, ProcessIdIsThisProcessAndAdapterIsStable) {
  Platform& os = Platform::Get();
  EXPECT_EQ(static_cast<uint32_t>(getpid()), os.ProcessId());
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

}  // namespace
