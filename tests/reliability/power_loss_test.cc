// A power loss after any write of the workload: the byte array keeps what was
// flushed and any subset of the writes since, each whole, lost or torn at a
// 512-byte boundary. Whatever survives must open as the last committed
// document or the one being committed, or, before the first commit, as no
// document at all; never as anything else.
//
// The safe rewrite of the workload is left out here: on a memory byte array it
// keeps the old document in a private memory copy, which a power loss takes
// with it. The safe save of a path, which does survive one, is the process
// kill test's.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/reliability/power_loss_lock_bytes.h"
#include "tests/reliability/workload.h"

namespace kel {
namespace test {
namespace {

constexpr int kSubsetsPerCut = 16;

// What a cut during each step may leave: the last committed tree (absent
// before the first commit) and, during a commit, the tree it commits.
struct Allowed {
  bool hasCommitted = false;
  TreeDump committed;
  bool hasCommitting = false;
  TreeDump committing;
};

std::vector<Allowed> AllowedPerStep(const Workload& workload) {
  std::vector<Allowed> allowed;
  Allowed now;
  for (size_t i = 0; i < workload.steps().size(); ++i) {
    Allowed during = now;
    if (workload.steps()[i].kind == Step::kCommit) {
      during.hasCommitting = true;
      during.committing = workload.ModelAfter(i + 1);
      now.hasCommitted = true;
      now.committed = during.committing;
    }
    allowed.push_back(during);
  }
  return allowed;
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

  int cuts = 0;
  int subsets = 0;
  int sawNone = 0;
  int sawCommitted = 0;
  int sawCommitting = 0;
  std::set<size_t> flushes;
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
    ++cuts;
    const Allowed& may = allowed[op.step];
    std::set<std::string> tried;
    std::mt19937 rng(static_cast<uint32_t>(cuts) * 7919u);
    for (int subset = 0; subset < kSubsetsPerCut; ++subset) {
      const std::string image = Survivor(durable, pending, subset, &rng);
      ++subsets;
      if (!tried.insert(image).second) continue;
      TreeDump found;
      const HRESULT rc = DumpImage(image, &found);
      const char* what = nullptr;
      if (rc != S_OK) {
        if (!may.hasCommitted) {
          ++sawNone;
          continue;
        }
        what = "does not open";
      } else if (may.hasCommitted && found == may.committed) {
        ++sawCommitted;
        continue;
      } else if (may.hasCommitting && found == may.committing) {
        ++sawCommitting;
        continue;
      } else {
        what = "opens with another tree";
      }
      ADD_FAILURE() << "cut " << cuts << " (during " << workload.steps()[op.step].name
                    << ", " << pending.size() << " writes pending), subset " << subset << ": "
                    << what << " (" << std::hex << rc << std::dec << ")\n"
                    << Describe(found) << "last committed:\n"
                    << Describe(may.committed);
    }
  }
  std::printf(
      "power loss: %d cut points, %d subsets tried; left no document %d, the last committed %d, "
      "the one being committed %d (distinct images)\n",
      cuts, subsets, sawNone, sawCommitted, sawCommitting);
  EXPECT_GT(cuts, 0);
  EXPECT_GT(sawCommitting, 0);
}

}  // namespace
}  // namespace test
}  // namespace kel
