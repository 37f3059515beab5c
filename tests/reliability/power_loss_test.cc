// A power loss after any write of the workload: the byte array keeps what was
// flushed and any subset of the writes since, each whole, lost or torn at a
// 512-byte boundary. Whatever survives must open as the last committed
// document or the one being committed, or, before the first commit, as no
// document at all; never as anything else; and what opens must verify. The
// same after a commit whose switch was left uncertain, while the open
// document goes on.
//
// The safe rewrite of the workload is left out here: on a memory byte array it
// keeps the old document in a private memory copy, which a power loss takes
// with it. The safe save of a path, which does survive one, is the process
// kill test's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "tests/reliability/commit_loop.h"
#include "tests/reliability/power_loss_lock_bytes.h"
#include "tests/reliability/switch_failing_lock_bytes.h"
#include "tests/reliability/workload.h"

namespace kel {
namespace test {
namespace {

constexpr int kSubsetsPerCut = 16;

// What a cut during each step may leave: the trees earlier commits may have
// left (none before the first commit; two after a commit whose switch was
// uncertain) and, during a commit, the tree it commits.
struct Allowed {
  bool none = true;  // no document (nothing committed for sure yet)
  std::vector<TreeDump> committed;
  bool hasCommitting = false;
  TreeDump committing;
};

// Through the step `upTo` (all when larger) of an unfailing run.
std::vector<Allowed> AllowedPerStep(const Workload& workload, size_t upTo = SIZE_MAX) {
  std::vector<Allowed> allowed;
  Allowed now;
  for (size_t i = 0; i < workload.steps().size() && i <= upTo; ++i) {
    Allowed during = now;
    if (workload.steps()[i].kind == Step::kCommit) {
      during.hasCommitting = true;
      during.committing = workload.ModelAfter(i + 1);
      now.none = false;
      now.committed = {during.committing};
    }
    allowed.push_back(during);
  }
  return allowed;
}

bool AmongThem(const std::vector<TreeDump>& trees, const TreeDump& found) {
  for (const TreeDump& t : trees) {
    if (t == found) return true;
  }
  return false;
}

// One way the pending operations may survive: subset 0 loses them all,
// subset 1 keeps them all, the others draw each operation's fate.
std::string Survivor(const std::string& durable,
                     const std::vector<const PowerLossLockBytes::Op*>& pending, int subset,
                     std::mt19937* rng) {
  std::string image = durable;
  for (const PowerLossLockBytes::Op* op : pending) {
    Survival how = subset == 0 ? Survival::kLost : Survival::kWhole;
    uint64_t tear = 0;
    if (subset > 1) {
      const std::vector<uint64_t> tears = TearPoints(*op);
      const uint32_t draw = (*rng)() % (tears.empty() ? 2u : 4u);
      how = static_cast<Survival>(draw);
      if (!tears.empty()) tear = tears[(*rng)() % tears.size()];
    }
    ApplyOp(*op, how, tear, &image);
  }
  return image;
}

// Tallies of one walk over the cut points.
struct CutTally {
  int cuts = 0;
  int subsets = 0;
  int none = 0;
  int committed = 0;
  int committing = 0;
};

// Cuts after every write of `journal`; `allowed` gives, by the step a write
// came in, what the survivors may hold; `stepName` names a step for failures.
template <typename StepName>
CutTally CutEverywhere(const std::vector<PowerLossLockBytes::Op>& journal,
                       const std::vector<Allowed>& allowed, StepName stepName) {
  CutTally tally;
  std::string durable;
  std::vector<const PowerLossLockBytes::Op*> pending;
  for (const PowerLossLockBytes::Op& op : journal) {
    if (op.kind == PowerLossLockBytes::Op::kFlush) {
      for (const PowerLossLockBytes::Op* p : pending) ApplyOp(*p, Survival::kWhole, 0, &durable);
      pending.clear();
      continue;
    }
    pending.push_back(&op);
    if (op.kind != PowerLossLockBytes::Op::kWrite) continue;
    ++tally.cuts;
    const Allowed& may = allowed[op.step];
    std::set<std::string> tried;
    std::mt19937 rng(static_cast<uint32_t>(tally.cuts) * 7919u);
    for (int subset = 0; subset < kSubsetsPerCut; ++subset) {
      const std::string image = Survivor(durable, pending, subset, &rng);
      ++tally.subsets;
      if (!tried.insert(image).second) continue;
      TreeDump found;
      const HRESULT rc = DumpImage(image, &found);
      const char* what = nullptr;
      if (may.none && HoldsNothingCommitted(rc, found)) {
        ++tally.none;
        continue;
      }
      // What opens must also be sound where the loader is lenient.
      const std::string faults = rc == S_OK ? VerifyImage(image) : std::string();
      if (rc != S_OK) {
        what = "does not open";
      } else if (!faults.empty()) {
        what = "opens with faults";
      } else if (AmongThem(may.committed, found)) {
        ++tally.committed;
        continue;
      } else if (may.hasCommitting && found == may.committing) {
        ++tally.committing;
        continue;
      } else {
        what = "opens with another tree";
      }
      ADD_FAILURE() << "cut " << tally.cuts << " (during " << stepName(op.step) << ", "
                    << pending.size() << " writes pending), subset " << subset << ": " << what
                    << " (" << std::hex << rc << std::dec << ")\n"
                    << faults << Describe(found) << "last committed:\n"
                    << (may.committed.empty() ? std::string("  (nothing)\n")
                                              : Describe(may.committed.back()));
    }
  }
  return tally;
}

void Print(const char* what, const CutTally& t) {
  std::printf(
      "power loss, %s: %d cut points, %d subsets tried; left no document %d, the last committed "
      "%d, the one being committed %d (distinct images)\n",
      what, t.cuts, t.subsets, t.none, t.committed, t.committing);
}

TEST(PowerLoss, EveryCutLeavesACommittedDocument) {
  const Workload workload(/*safeSave=*/false);
  const std::vector<Allowed> allowed = AllowedPerStep(workload);

  auto* bytes = new PowerLossLockBytes();
  Hooks hooks;
  hooks.around = [bytes](size_t step, bool armed) {
    if (armed) bytes->SetStep(step);
  };
  hooks.medium = [bytes] { return bytes->Bytes(); };
  const Outcome full = workload.Run(bytes, hooks);
  ASSERT_EQ(workload.steps().size(), full.failedStep) << std::hex << full.failure;
  EXPECT_EQ(1u, bytes->RefCount());
  const std::vector<PowerLossLockBytes::Op> journal = bytes->Journal();
  bytes->Release();

  const CutTally tally = CutEverywhere(
      journal, allowed, [&](size_t step) { return std::string(workload.steps()[step].name); });
  Print("workload", tally);
  EXPECT_GT(tally.cuts, 0);
  EXPECT_GT(tally.committing, 0);
}

// Many commits in a row, each destroying and remaking streams, so that room
// freed by one save is handed out by the next ones; every seventh state
// starts from a document loaded again, direct and transacted in turn.
TEST(PowerLoss, ACommitLoopKeepsItsLastState) {
  constexpr uint32_t kStates = 24;
  constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  auto* bytes = new PowerLossLockBytes();
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdCreateOnILockBytes(bytes, kRW | STGM_CREATE, 0, root.out()));
    ASSERT_EQ(S_OK, WriteFirstLoopState(root.get()));
  }
  for (uint32_t n = 1, session = 0; n <= kStates; ++session) {
    const uint32_t mode = session % 2 == 0 ? kRW : kRW | STGM_TRANSACTED;
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes, nullptr, mode, nullptr, 0, root.out()));
    Ref<KELIStorage> box;
    ASSERT_EQ(S_OK, root->OpenStorage(u"box", nullptr, mode, nullptr, 0, box.out()));
    do {
      bytes->SetStep(n);
      ASSERT_EQ(S_OK, WriteLoopState(root.get(), box.get(), n, mode)) << n;
    } while (n++ % 7 != 0 && n <= kStates);
  }
  EXPECT_EQ(1u, bytes->RefCount());
  const std::vector<PowerLossLockBytes::Op> journal = bytes->Journal();
  bytes->Release();

  // Step 0 made the document and committed state 0; step n commits state n.
  std::vector<Allowed> allowed(kStates + 1);
  allowed[0].hasCommitting = true;
  allowed[0].committing = LoopState(0);
  for (uint32_t n = 1; n <= kStates; ++n) {
    allowed[n].none = false;
    allowed[n].committed = {LoopState(n - 1)};
    allowed[n].hasCommitting = true;
    allowed[n].committing = LoopState(n);
  }
  const CutTally tally =
      CutEverywhere(journal, allowed, [](size_t step) { return "state " + std::to_string(step); });
  Print("commit loop", tally);
  EXPECT_GT(tally.committing, 0);
}

// A commit of the workload whose switch is left uncertain, after which the
// run goes on with the same open document: cuts during what follows must
// leave a tree that a commit may have left, never room that the document on
// the medium still names overwritten.
struct UncertainCase {
  int commit;  // which of the workload's commits, from 0
  SwitchFailingLockBytes::Moment moment;
};
void PrintTo(const UncertainCase& c, std::ostream* os) {
  *os << "commit " << c.commit + 1
      << (c.moment == SwitchFailingLockBytes::kEnvelopeWrite ? ", envelope write fails"
                                                             : ", flush after the envelope fails");
}

class PowerLossAfterAnUncertainSwitch : public ::testing::TestWithParam<UncertainCase> {};

TEST_P(PowerLossAfterAnUncertainSwitch, EveryCutLeavesACommittedDocument) {
  const UncertainCase& uc = GetParam();
  const Workload workload(/*safeSave=*/false);
  const size_t steps = workload.steps().size();
  size_t failing = steps;
  for (size_t i = 0, seen = 0; i < steps && failing == steps; ++i) {
    if (workload.steps()[i].kind == Step::kCommit && static_cast<int>(seen++) == uc.commit) {
      failing = i;
    }
  }
  ASSERT_LT(failing, steps);

  auto* journaled = new PowerLossLockBytes();
  auto* bytes = new SwitchFailingLockBytes(journaled);
  Hooks hooks;
  hooks.around = [&](size_t step, bool armed) {
    if (!armed) return;
    journaled->SetStep(step);
    if (step == failing) bytes->Arm(uc.moment, STG_E_WRITEFAULT);
  };
  hooks.medium = [journaled] { return journaled->Bytes(); };
  hooks.heal = [bytes] { bytes->Disarm(); };
  const Outcome outcome = workload.Run(bytes, hooks);
  ASSERT_EQ(failing, outcome.failedStep) << std::hex << outcome.failure;
  ASSERT_EQ(workload.continuation().size(), outcome.continued);
  EXPECT_EQ("", CheckMedium(journaled->Bytes(), outcome));
  EXPECT_EQ(1u, bytes->RefCount());
  bytes->Release();
  const std::vector<PowerLossLockBytes::Op> journal = journaled->Journal();
  EXPECT_EQ(1u, journaled->RefCount());
  journaled->Release();

  // Until the next commit switches, the medium holds the last committed tree
  // or, when the envelope was written but not flushed, the failed one's.
  std::vector<Allowed> allowed = AllowedPerStep(workload, failing);
  Allowed now = allowed[failing];
  const TreeDump failed = workload.ModelAfter(failing + 1);
  if (uc.moment != SwitchFailingLockBytes::kEnvelopeWrite) now.committed.push_back(failed);
  now.hasCommitting = false;
  allowed.resize(steps);
  for (size_t k = 0; k < workload.continuation().size(); ++k) {
    Allowed during = now;
    if (workload.continuation()[k].kind == Step::kCommit) {
      during.hasCommitting = true;
      during.committing = workload.ContinuationAfter(failed, k + 1);
      now.none = false;
      now.committed = {during.committing};
    }
    allowed.push_back(during);
  }
  const CutTally tally = CutEverywhere(journal, allowed, [&](size_t step) {
    return std::string(step < steps ? workload.steps()[step].name
                                    : workload.continuation()[step - steps].name);
  });
  EXPECT_GT(tally.committing, 0);
}

std::string UncertainName(const ::testing::TestParamInfo<UncertainCase>& info) {
  return "Commit" + std::to_string(info.param.commit + 1) +
         (info.param.moment == SwitchFailingLockBytes::kEnvelopeWrite ? "EnvelopeWriteFails"
                                                                      : "FlushFails");
}

constexpr UncertainCase kUncertainCases[] = {
    {0, SwitchFailingLockBytes::kEnvelopeWrite}, {0, SwitchFailingLockBytes::kFlushAfterEnvelope},
    {1, SwitchFailingLockBytes::kEnvelopeWrite}, {1, SwitchFailingLockBytes::kFlushAfterEnvelope},
    {2, SwitchFailingLockBytes::kEnvelopeWrite}, {2, SwitchFailingLockBytes::kFlushAfterEnvelope},
    {3, SwitchFailingLockBytes::kEnvelopeWrite}, {3, SwitchFailingLockBytes::kFlushAfterEnvelope},
};

INSTANTIATE_TEST_SUITE_P(Commits, PowerLossAfterAnUncertainSwitch,
                         ::testing::ValuesIn(kUncertainCases), UncertainName);

}  // namespace
}  // namespace test
}  // namespace kel
