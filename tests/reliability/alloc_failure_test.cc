// Every allocation the workload's steps make fails in turn (alone, or with
// every later one of its step):
// the step answers a result code (an exception never leaves the library),
// nothing keeps a reference to the byte array or leaks (the sanitizer build
// checks), and the bytes open with the last committed document. After a
// failed commit allocations work again and the same open document goes on;
// the bytes then hold all that was done.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>

#include "tests/reliability/workload.h"
#include "tests/support/alloc_hook.h"
#include "tests/support/failing_lock_bytes.h"

namespace kel {
namespace test {
namespace {

Hooks Armed(FailingLockBytes* bytes) {
  Hooks hooks;
  hooks.around = [](size_t, bool armed) { ArmAllocHook(armed); };
  hooks.medium = [bytes] { return bytes->Bytes(); };
  hooks.heal = [] { ResetAllocHook(0); };
  return hooks;
}

struct AllocCase {
  const char* name;
  bool onward;  // every allocation after the chosen one fails too
};
void PrintTo(const AllocCase& c, std::ostream* os) { *os << c.name; }

class AllocationFailure : public ::testing::TestWithParam<AllocCase> {};

TEST_P(AllocationFailure, EachFailedAllocationLeavesACommittedDocument) {
  const AllocCase& ac = GetParam();
  const Workload workload;
  const size_t steps = workload.steps().size();

  ResetAllocHook(0);
  uint64_t total = 0;
  {
    auto* bytes = new FailingLockBytes();
    const Outcome outcome = workload.Run(bytes, Armed(bytes));
    total = AllocationsCounted();
    ASSERT_EQ(steps, outcome.failedStep) << std::hex << outcome.failure;
    EXPECT_EQ("", CheckMedium(bytes->Bytes(), outcome));
    EXPECT_EQ(1u, bytes->RefCount());
    bytes->Release();
  }
  ASSERT_GT(total, 0u);

  std::map<std::string, int> failedAt;
  std::map<HRESULT, int> codes;
  int absorbed = 0;
  int wentOn = 0;
  for (uint64_t n = 1; n <= total; ++n) {
    auto* bytes = new FailingLockBytes();
    ResetAllocHook(n, ac.onward);
    const Outcome outcome = workload.Run(bytes, Armed(bytes));
    ResetAllocHook(0);
    const std::string where =
        outcome.failedStep < steps ? workload.steps()[outcome.failedStep].name : "(none)";
    ++failedAt[where];
    if (outcome.continued != 0) ++wentOn;
    if (outcome.failedStep == steps) {
      ++absorbed;
    } else {
      ++codes[outcome.failure];
      EXPECT_TRUE(KEL_FAILED(outcome.failure))
          << "allocation " << n << " at " << where << ": a failure reported as " << outcome.failure;
    }
    EXPECT_FALSE(outcome.envelopeMovedOutsideCommit) << "allocation " << n << " at " << where;
    EXPECT_EQ(1u, bytes->RefCount()) << "allocation " << n << " at " << where;
    EXPECT_EQ("", CheckMedium(bytes->Bytes(), outcome))
        << "allocation " << n << " of " << total << " failed during " << where;
    bytes->Release();
    if (::testing::Test::HasFailure()) break;
  }
  // Some failed allocation must have failed a commit, so that the run went on.
  EXPECT_GT(wentOn, 0) << ac.name;
  std::printf(
      "allocation failure, %s: %llu allocations failed in turn, %d absorbed, %d went on after a "
      "failed commit;",
      ac.name, static_cast<unsigned long long>(total), absorbed, wentOn);
  for (const auto& f : failedAt) std::printf(" %s %d;", f.first.c_str(), f.second);
  for (const auto& c : codes) std::printf(" %08x x%d;", static_cast<unsigned>(c.first), c.second);
  std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Allocations, AllocationFailure,
                         ::testing::Values(AllocCase{"Nth", false}, AllocCase{"FromNthOn", true}),
                         [](const ::testing::TestParamInfo<AllocCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace kel
