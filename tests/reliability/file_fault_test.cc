// Documents in files while each file call of the platform fails in turn:
// commits in direct and transacted mode and a safe save of the path. Every
// failure comes back as a result code, no file handle stays open, and after
// the recovery of docs/safe-save.md the document opens with the state last
// committed or the one being committed.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "tests/reliability/commit_loop.h"
#include "tests/reliability/safe_save_recovery.h"
#include "tests/reliability/workload.h"
#include "tests/support/faulty_platform.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_dump.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// Step n (0 to 3) leaves the document in LoopState(n): made and committed,
// changed and committed direct, changed and committed transacted, and safely
// saved through the wrapper.
HRESULT RunStep(int step, const std::u16string& path) {
  switch (step) {
    case 0: {
      Ref<KELIStorage> root;
      HRESULT rc = KELNmdCreateDocFile(path.c_str(), kRW | STGM_CREATE, 0, root.out());
      return rc != S_OK ? rc : WriteFirstLoopState(root.get());
    }
    case 1:
    case 2: {
      const uint32_t mode = step == 2 ? kRW | STGM_TRANSACTED : kRW;
      Ref<KELIStorage> root;
      HRESULT rc = KELNmdOpenStorage(path.c_str(), nullptr, mode, nullptr, 0, root.out());
      if (rc != S_OK) return rc;
      Ref<KELIStorage> box;
      rc = root->OpenStorage(u"box", nullptr, mode, nullptr, 0, box.out());
      return rc != S_OK ? rc
                        : WriteLoopState(root.get(), box.get(), static_cast<uint32_t>(step), mode);
    }
    default: {
      KELNmdStorage* root = nullptr;
      HRESULT rc = KELNmdStorage::OpenRootStg(path.c_str(), STGM_READWRITE, root, 1);
      if (rc != S_OK) return rc;
      rc = WrapperWrite(root, u"counter", CounterText(3));
      if (rc == S_OK) rc = WrapperWrite(root, u"data", DataOf(3));
      if (rc == S_OK) {
        KELNmdStorage* box = nullptr;
        rc = root->OpenStorage(u"box", STGM_READWRITE, box);
        if (rc == S_OK) {
          rc = WrapperWrite(box, u"item3", LoopState(3)["/box/item3"].substr(7));
          box->Close(0);
        }
      }
      if (rc != S_OK) {
        root->Close(1);
        return rc;
      }
      return root->Close(0);
    }
  }
}
constexpr int kSteps = 4;

int OpenDescriptors() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++count;
  closedir(d);
  return count;
}

TEST(FileFaults, EachFailedFileCallLeavesACommittedDocument) {
  // Counts the file calls made while armed and fails the chosen one; closing
  // and unlocking still happen when they "fail", as they do on a real system.
  FaultyPlatform fails;
  uint32_t total = 0;
  std::map<std::string, int> failedAt;
  std::map<HRESULT, int> codes;
  std::map<std::string, int> recoveries;
  int strays = 0;
  int absorbed = 0;
  std::map<std::string, int> absorbedCalls;
  for (uint32_t n = 0; n == 0 || n <= total; ++n) {
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::u16string path = dir.WideFile("doc.kel");
    const int descriptors = OpenDescriptors();
    fails.FailNth(n);
    int failedStep = kSteps;
    HRESULT failure = S_OK;
    for (int step = 0; step < kSteps && failedStep == kSteps; ++step) {
      fails.Arm(true);
      const HRESULT rc = RunStep(step, path);
      fails.Arm(false);
      if (rc != S_OK) {
        failedStep = step;
        failure = rc;
      }
    }
    if (n == 0) {
      total = fails.CallsCounted();
      ASSERT_EQ(kSteps, failedStep) << failedStep << " " << std::hex << failure;
    }
    const std::string where =
        failedStep == kSteps ? "(none)" : "step " + std::to_string(failedStep);
    ++failedAt[where];
    if (failedStep == kSteps) {
      ++absorbed;
      if (n != 0) ++absorbedCalls[fails.failedCall];
    } else {
      ++codes[failure];
      EXPECT_TRUE(KEL_FAILED(failure)) << "call " << n << " at " << where << ": " << failure;
    }
    EXPECT_EQ(descriptors, OpenDescriptors()) << "call " << n << " at " << where;

    ++recoveries[RecoveryName(RecoverSafeSave(dir.Path(), "doc.kel"))];
    for (const std::string& entry : FolderNames(dir.Path())) {
      if (entry == "doc.kel") continue;
      EXPECT_TRUE(IsTemporaryName(entry)) << "call " << n << " at " << where << ": " << entry;
      ++strays;
    }
    std::string bytes;
    TreeDump found;
    const HRESULT rc =
        ReadWholeFile(dir.File("doc.kel"), &bytes) ? DumpImage(bytes, &found) : STG_E_FILENOTFOUND;
    const int done = failedStep == kSteps ? kSteps - 1 : failedStep;
    const bool before = failedStep > 0 && failedStep < kSteps &&
                        found == LoopState(static_cast<uint32_t>(failedStep - 1));
    const bool after = found == LoopState(static_cast<uint32_t>(done));
    if (failedStep == 0 && HoldsNothingCommitted(rc, found)) continue;
    EXPECT_EQ(S_OK, rc) << "call " << n << " at " << where;
    if (rc == S_OK) {
      EXPECT_EQ("", VerifyImage(bytes)) << "call " << n << " at " << where;
    }
    EXPECT_TRUE(before || after) << "call " << n << " of " << total << " failed at " << where
                                 << "; the document holds\n"
                                 << Describe(found);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf(
      "file faults: %u file calls failed in turn, %d absorbed, %d stray temporary "
      "documents;",
      total, absorbed, strays);
  for (const auto& f : failedAt) std::printf(" %s %d;", f.first.c_str(), f.second);
  for (const auto& r : recoveries) std::printf(" %s %d;", r.first.c_str(), r.second);
  for (const auto& c : codes) std::printf(" %08x x%d;", static_cast<unsigned>(c.first), c.second);
  std::printf(" absorbed:");
  for (const auto& a : absorbedCalls) std::printf(" %s %d;", a.first.c_str(), a.second);
  std::printf("\n");
}

}  // namespace
}  // namespace test
}  // namespace kel
