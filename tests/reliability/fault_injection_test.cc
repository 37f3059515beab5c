// Every call the workload makes of its byte array fails in turn, one at a
// time: the failure comes back as a result code, nothing keeps a reference to
// the byte array, and the bytes left open with the last committed document
// (or with the one being committed, when its envelope reached the medium).
// After a failed commit the medium heals and the same open document goes on
// changing and committing; the medium then holds all that was done.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>

#include "tests/reliability/workload.h"
#include "tests/support/failing_lock_bytes.h"
#include "tests/support/tree_dump.h"

namespace kel {
namespace test {
namespace {

struct FaultCase {
  const char* name;
  FailingLockBytes::Op op;
  HRESULT code;
  // Every later call of the op fails as well, until the failing step returns
  // (the rollback inside the step then meets the failing medium too). Such
  // runs stop before the safe rewrite: it truncates the host's memory byte
  // array and can only put the old bytes back by writing them, which a
  // medium that keeps failing refuses.
  bool onward;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultInjection : public ::testing::TestWithParam<FaultCase> {};

Hooks MediumOf(FailingLockBytes* bytes) {
  Hooks hooks;
  hooks.medium = [bytes] { return bytes->Bytes(); };
  hooks.heal = [bytes] { bytes->Heal(); };
  return hooks;
}

// The medium heals once the step that met the first failing call returns.
Hooks HealingAfter(FailingLockBytes* bytes, FailingLockBytes::Op op, uint32_t nth) {
  Hooks hooks = MediumOf(bytes);
  hooks.around = [bytes, op, nth](size_t, bool armed) {
    if (!armed && bytes->Calls(op) >= nth) bytes->Heal();
  };
  return hooks;
}

TEST_P(FaultInjection, EachFailedCallLeavesACommittedDocument) {
  const FaultCase& fc = GetParam();
  const Workload workload(/*safeSave=*/!fc.onward);
  const size_t steps = workload.steps().size();

  // An unfailing run counts the calls.
  uint32_t total = 0;
  {
    auto* bytes = new FailingLockBytes();
    Outcome outcome = workload.Run(bytes, MediumOf(bytes));
    ASSERT_EQ(steps, outcome.failedStep)
        << workload.steps()[outcome.failedStep].name << " " << std::hex << outcome.failure;
    // What is really on the byte array is the model's tree.
    const TreeDump model = workload.ModelAfter(steps);
    TreeDump onMedium;
    ASSERT_EQ(S_OK, DumpImage(bytes->Bytes(), &onMedium));
    EXPECT_TRUE(model == onMedium) << "the medium holds\n"
                                   << Describe(onMedium) << "instead of\n"
                                   << Describe(model);
    EXPECT_EQ("", CheckMedium(bytes->Bytes(), outcome));
    EXPECT_EQ(1u, bytes->RefCount());
    total = bytes->Calls(fc.op);
    bytes->Release();
  }
  ASSERT_GT(total, 0u);

  std::map<std::string, int> failedAt;
  int absorbed = 0;
  int wentOn = 0;
  int failedCommits = 0;
  for (uint32_t n = 1; n <= total; ++n) {
    auto* bytes = new FailingLockBytes();
    if (fc.onward) {
      bytes->FailFrom(fc.op, n, fc.code);
    } else {
      bytes->FailOnly(fc.op, n, fc.code);
    }
    Outcome outcome =
        workload.Run(bytes, fc.onward ? HealingAfter(bytes, fc.op, n) : MediumOf(bytes));
    bytes->Heal();
    const std::string where = outcome.failedStep < steps ? workload.steps()[outcome.failedStep].name
                                                         : std::string("(none)");
    ++failedAt[where];
    if (outcome.failedStep == steps) ++absorbed;
    if (outcome.continued != 0) ++wentOn;
    if (outcome.failedStep < steps && workload.steps()[outcome.failedStep].kind == Step::kCommit) {
      ++failedCommits;
    }
    EXPECT_TRUE(outcome.failedStep == steps || KEL_FAILED(outcome.failure))
        << fc.name << " " << n << " at " << where << ": a failure reported as " << outcome.failure;
    EXPECT_FALSE(outcome.envelopeMovedOutsideCommit) << fc.name << " " << n << " at " << where;
    EXPECT_EQ(1u, bytes->RefCount()) << fc.name << " " << n << " at " << where;
    EXPECT_EQ("", CheckMedium(bytes->Bytes(), outcome))
        << fc.name << " call " << n << " of " << total << " failed during " << where;
    bytes->Release();
  }
  // Every failed commit went on; failed writes and flushes fail commits.
  EXPECT_EQ(failedCommits, wentOn) << fc.name;
  if (fc.op == FailingLockBytes::kWriteAt || fc.op == FailingLockBytes::kFlush) {
    EXPECT_GT(wentOn, 0) << fc.name;
  }
  std::printf(
      "fault injection, %s: %u calls failed in turn, %d absorbed, %d went on after a "
      "failed commit;",
      fc.name, total, absorbed, wentOn);
  for (const auto& f : failedAt) std::printf(" %s %d;", f.first.c_str(), f.second);
  std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FaultInjection,
    ::testing::Values(
        FaultCase{"ReadAt", FailingLockBytes::kReadAt, STG_E_READFAULT, false},
        FaultCase{"WriteAt", FailingLockBytes::kWriteAt, STG_E_WRITEFAULT, false},
        FaultCase{"SetSize", FailingLockBytes::kSetSize, STG_E_MEDIUMFULL, false},
        FaultCase{"Flush", FailingLockBytes::kFlush, STG_E_WRITEFAULT, false},
        FaultCase{"ReadAtOnward", FailingLockBytes::kReadAt, STG_E_READFAULT, true},
        FaultCase{"WriteAtOnward", FailingLockBytes::kWriteAt, STG_E_WRITEFAULT, true},
        FaultCase{"SetSizeOnward", FailingLockBytes::kSetSize, STG_E_MEDIUMFULL, true},
        FaultCase{"FlushOnward", FailingLockBytes::kFlush, STG_E_WRITEFAULT, true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace kel
