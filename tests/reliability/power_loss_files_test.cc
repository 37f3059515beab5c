// A power loss on a file system, not just in a byte array: the library runs
// once on an in-memory file system that journals every change, and that run
// is then cut after each change. A cut keeps what was synced plus a drawn
// subset of what came after (see tests/support/power_loss_platform.h): lost
// creates and moves of unsynced folders, lost or torn writes of unsynced
// files. A fresh platform over what survived reopens the document through the
// library, after the recovery that docs/safe-save.md gives hosts; it must
// open, pass verification, hold the last committed tree or the one being
// committed, and take a commit again. A killed process keeps the page cache
// and cannot show any of this.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "kelsyscompfile/examine.h"
#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "src/contracts/settings.h"
#include "tests/reliability/commit_loop.h"
#include "tests/reliability/safe_save_recovery.h"
#include "tests/support/power_loss_platform.h"
#include "tests/support/tree_dump.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
// Subset 0 keeps only what was durable, 1 every change whole, the others draw.
constexpr int kSubsetsPerCut = 128;
const char kFolder[] = "/docs";
const char kName[] = "loop.kel";
const KELCHAR kPath[] = u"/docs/loop.kel";

enum class Scenario { kDirectCommits, kTransactedCommits, kSafeSave, kSafeSaveByMoves, kNewDocument };

struct Case {
  const char* name;
  Scenario scenario;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What a cut during one step may leave at the document's path.
struct Allowed {
  bool none = false;  // no document, or one that holds nothing committed
  bool hasOld = false;
  TreeDump old;
  bool hasNew = false;
  TreeDump fresh;
};

// The uncut run: the file system it starts from, its changes, and per step
// what a cut may leave and the step's name.
struct UncutRun {
  FileSystemModel start;
  std::vector<FsOp> journal;
  std::vector<Allowed> allowed;
  std::vector<std::string> steps;
};

// State 0 with what the safe save changes: counter and data of state 1 and a
// stream of its own.
TreeDump SafeSavedState() {
  TreeDump t = LoopState(0);
  t["/counter"] = StreamValue(CounterText(1));
  t["/data"] = StreamValue(DataOf(1));
  t["/note"] = StreamValue(std::string(1500, 'n'));
  return t;
}

HRESULT WrapperWrite(KELNmdStorage* stg, const KELCHAR* name, const std::string& data) {
  KELNmdStream* s = nullptr;
  HRESULT rc = stg->OpenStream(name, STGM_READWRITE, s);
  if (rc != S_OK) return rc;
  uint32_t written = 0;
  rc = s->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
  if (rc == S_OK && written != data.size()) rc = STG_E_WRITEFAULT;
  s->Close();
  return rc;
}

FileSystemModel EmptyFileSystem() {
  FileSystemModel fs;
  fs.AddFolder(kFolder);
  return fs;
}

HRESULT CreateFirstState(uint32_t mode) {
  KELIStorage* root = nullptr;
  HRESULT rc = KELNmdCreateDocFile(kPath, mode | STGM_CREATE, 0, &root);
  if (rc != S_OK) return rc;
  rc = WriteFirstLoopState(root);
  root->Release();
  return rc;
}

// Opens the document with `mode` and commits state 1 over state 0.
HRESULT CommitSecondState(uint32_t mode) {
  KELIStorage* root = nullptr;
  HRESULT rc = KELNmdOpenStorage(kPath, nullptr, mode, nullptr, 0, &root);
  if (rc != S_OK) return rc;
  KELIStorage* box = nullptr;
  rc = root->OpenStorage(u"box", nullptr, mode, nullptr, 0, &box);
  if (rc == S_OK) {
    rc = WriteLoopState(root, box, 1, mode);
    box->Release();
  }
  root->Release();
  return rc;
}

HRESULT SafeSave() {
  KELNmdStorage* root = nullptr;
  HRESULT rc = KELNmdStorage::OpenRootStg(kPath, STGM_READWRITE, root, 1);
  if (rc != S_OK) return rc;
  rc = WrapperWrite(root, u"counter", CounterText(1));
  if (rc == S_OK) rc = WrapperWrite(root, u"data", DataOf(1));
  if (rc == S_OK) rc = WrapperWrite(root, u"note", std::string(1500, 'n'));
  const HRESULT closed = root->Close(rc == S_OK ? 0 : 1);
  return rc == S_OK ? closed : rc;
}

TreeDump NewDocumentState() {
  TreeDump t;
  t["/"] = StorageValue(CLSID{});
  t["/counter"] = StreamValue(CounterText(0));
  t["/data"] = StreamValue(DataOf(0));
  return t;
}

// KELNmdStorage::OpenRootStg on a path where no file is: a new document,
// committed by Close(0).
HRESULT NewDocumentOfAPath() {
  KELNmdStorage* root = nullptr;
  HRESULT rc = KELNmdStorage::OpenRootStg(kPath, STGM_READWRITE, root, 0);
  if (rc != S_OK) return rc;
  rc = WrapperWrite(root, u"counter", CounterText(0));
  if (rc == S_OK) rc = WrapperWrite(root, u"data", DataOf(0));
  const HRESULT closed = root->Close(rc == S_OK ? 0 : 1);
  return rc == S_OK ? closed : rc;
}

// Runs the scenario once, uncut, journaling every change.
UncutRun RunUncut(Scenario scenario) {
  UncutRun run;
  PowerLossPlatform fs(EmptyFileSystem());
  if (scenario == Scenario::kSafeSave || scenario == Scenario::kSafeSaveByMoves) {
    // The save keeps the document at its name with a second name as its
    // backup, or, without second names, moves it aside.
    fs.refuseLinks = scenario == Scenario::kSafeSaveByMoves;
    // A document that reached the disk whole before the save begins.
    EXPECT_EQ(S_OK, CreateFirstState(kRW));
    fs.Settle();
    fs.SetStep(0);
    EXPECT_EQ(S_OK, SafeSave());
    Allowed during;
    during.hasOld = true;
    during.old = LoopState(0);
    during.hasNew = true;
    during.fresh = SafeSavedState();
    run.allowed.push_back(during);
    run.steps.push_back("the safe save of state 0 into state 1");
  } else if (scenario == Scenario::kNewDocument) {
    fs.SetStep(0);
    EXPECT_EQ(S_OK, NewDocumentOfAPath());
    Allowed during;
    during.none = true;
    during.hasNew = true;
    during.fresh = NewDocumentState();
    run.allowed.push_back(during);
    run.steps.push_back("a root opened on a missing path, written and closed");
  } else {
    // The document is made direct; the second commit is the transacted one.
    const uint32_t mode = scenario == Scenario::kTransactedCommits ? kRW | STGM_TRANSACTED : kRW;
    fs.SetStep(0);
    EXPECT_EQ(S_OK, CreateFirstState(kRW));
    fs.SetStep(1);
    EXPECT_EQ(S_OK, CommitSecondState(mode));
    Allowed first;
    first.none = true;
    first.hasNew = true;
    first.fresh = LoopState(0);
    Allowed second;
    second.hasOld = true;
    second.old = LoopState(0);
    second.hasNew = true;
    second.fresh = LoopState(1);
    run.allowed = {first, second};
    run.steps = {"creating and committing state 0", "committing state 1"};
  }
  EXPECT_EQ(0u, fs.OpenHandles());
  run.start = fs.Start();
  run.journal = fs.Journal();
  return run;
}

// The recovery of docs/safe-save.md, by a host that sees the file system
// through the platform: backups go back where the document is missing and
// are deleted where it is present, with their temporary documents; then a
// temporary document that has no backup is deleted too.
Recovery Recover(PowerLossPlatform* fs, int* strays) {
  Recovery met = Recovery::kClean;
  const std::string folder = kFolder;
  const std::string tail = std::string(".") + kName + ".bck";
  auto wide = [&](const std::string& name) {
    std::u16string w;
    for (char c : folder + "/" + name) w.push_back(static_cast<unsigned char>(c));
    return w;
  };
  platform::FileIdentity id;
  for (const std::string& entry : fs->Now().Names(folder)) {
    if (entry.size() <= tail.size() ||
        entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0) {
      continue;
    }
    const std::string suffix = entry.substr(0, entry.size() - tail.size());
    if (!IsTemporaryName(suffix)) continue;
    if (fs->GetFileIdentity(kPath, &id) != platform::kOk) {
      EXPECT_EQ(platform::kOk, fs->MoveFile(wide(entry).c_str(), kPath));
      met = Recovery::kMovedBack;
    } else {
      EXPECT_EQ(platform::kOk, fs->DeleteFile(wide(entry).c_str()));
      met = Recovery::kStaleBackup;
    }
    if (fs->GetFileIdentity(wide(suffix).c_str(), &id) == platform::kOk) {
      fs->DeleteFile(wide(suffix).c_str());
    }
  }
  for (const std::string& entry : fs->Now().Names(folder)) {
    if (IsTemporaryName(entry)) {
      fs->DeleteFile(wide(entry).c_str());
      ++*strays;
    }
  }
  return met;
}

void CollectFault(void* context, const KELNmdContainerFault* fault) {
  static_cast<std::vector<std::string>*>(context)->push_back(fault->message);
}

// KELNmdVerifyContainer over the bytes of the document file.
HRESULT Verify(const std::string& bytes, std::vector<std::string>* faults) {
  KELILockBytes* copy = MemoryCopy(bytes.data(), bytes.size());
  if (copy == nullptr) return STG_E_INSUFFICIENTMEMORY;
  const HRESULT rc = KELNmdVerifyContainer(copy, CollectFault, faults);
  copy->Release();
  return rc;
}

HRESULT DumpPath(uint32_t mode, TreeDump* tree) {
  tree->clear();
  KELIStorage* root = nullptr;
  HRESULT rc = KELNmdOpenStorage(kPath, nullptr, mode, nullptr, 0, &root);
  if (rc != S_OK) return rc;
  rc = DumpTree(root, tree);
  root->Release();
  return rc;
}

// A commit of the found document, unchanged; the tree it then holds.
HRESULT CommitAgain(TreeDump* tree) {
  KELIStorage* root = nullptr;
  HRESULT rc = KELNmdOpenStorage(kPath, nullptr, kRW, nullptr, 0, &root);
  if (rc != S_OK) return rc;
  rc = root->Commit(0);
  root->Release();
  if (rc != S_OK) return rc;
  return DumpPath(STGM_READ | STGM_SHARE_EXCLUSIVE, tree);
}

std::string Hex(HRESULT rc) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(rc));
  return text;
}

struct Tally {
  int cuts = 0;
  int subsets = 0;
  int distinct = 0;
  int none = 0;
  int old = 0;
  int fresh = 0;
  int knownFault = 0;
  int strays = 0;
  std::map<std::string, int> recoveries;
};

enum class Verdict { kAllowed, kNameLost, kWrong };

// What became of the document on one post-crash file system, against what
// `may` allows; `wrong` says what is wrong. `nameInDoubt`: the document was
// created under its name and its folder has not been synced since, so a cut
// may take the name, file and all.
Verdict Judge(const FileSystemModel& crashed, const Allowed& may, bool nameInDoubt, Tally* tally,
              std::string* wrong, std::string* detail) {
  PowerLossPlatform fs(crashed);
  ++tally->recoveries[RecoveryName(Recover(&fs, &tally->strays))];
  uint64_t inode = 0;
  if (!fs.Now().Find(Utf8Path(kPath), &inode)) {
    if (may.none) {
      ++tally->none;
      return Verdict::kAllowed;
    }
    *wrong = "no document at the path";
    return nameInDoubt ? Verdict::kNameLost : Verdict::kWrong;
  }
  TreeDump found;
  const HRESULT opened = DumpPath(STGM_READ | STGM_SHARE_EXCLUSIVE, &found);
  const std::string bytes = fs.Now().Content(inode);
  std::vector<std::string> faults;
  const HRESULT verified = Verify(bytes, &faults);
  *detail = "open " + Hex(opened) + ", verify " + Hex(verified) + ", " +
            std::to_string(bytes.size()) + " bytes\n" + Describe(found);
  for (const std::string& f : faults) *detail += "fault: " + f + "\n";
  if (may.none && HoldsNothingCommitted(opened, found)) {
    ++tally->none;
    return Verdict::kAllowed;
  }
  const bool isOld = may.hasOld && found == may.old;
  const bool isNew = may.hasNew && found == may.fresh;
  if (opened != S_OK) {
    *wrong = "the document does not open";
  } else if (!isOld && !isNew) {
    *wrong = "the document holds another tree";
  } else if (verified != S_OK) {
    *wrong = "verification finds faults";
  } else {
    TreeDump again;
    const HRESULT committed = CommitAgain(&again);
    faults.clear();
    uint64_t after = 0;
    if (committed != S_OK) {
      *wrong = "a commit of the found document fails: " + Hex(committed);
    } else if (again != found) {
      *wrong = "a commit of the found document changes its tree";
    } else if (!fs.Now().Find(Utf8Path(kPath), &after) ||
               Verify(fs.Now().Content(after), &faults) != S_OK) {
      *wrong = "verification finds faults after a commit of the found document";
    } else if (fs.OpenHandles() != 0) {
      *wrong = "a file was left open";
    }
  }
  if (!wrong->empty()) return Verdict::kWrong;
  ++(isNew ? tally->fresh : tally->old);
  return Verdict::kAllowed;
}

std::string Key(const FileSystemModel& fs) {
  std::string key;
  for (const auto& file : fs.Files()) {
    key += file.first + '\0' + std::to_string(file.second.size()) + '\0' + file.second + '\0';
  }
  return key;
}

// Cuts the run after each change and once more after it ended, when only
// the last step's result may be found. With `strict`, a lost name of a
// document that was created under it fails like any other wrong outcome;
// otherwise it is only counted.
void CutEverywhere(const Case& c, bool strict) {
  const UncutRun run = RunUncut(c.scenario);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_FALSE(run.journal.empty());

  Tally tally;
  FileSystemModel now = run.start;
  bool nameInDoubt = false;
  const std::string doc = Utf8Path(kPath);
  for (size_t i = 0; i <= run.journal.size(); ++i) {
    const bool ended = i == run.journal.size();
    Allowed may;
    std::string where;
    if (!ended) {
      const FsOp& op = run.journal[i];
      now.Apply(op);
      if (op.kind == FsOp::kCreate && op.folder == kFolder && op.name == kName) nameInDoubt = true;
      if (op.kind == FsOp::kSyncFolder && op.folder == kFolder) nameInDoubt = false;
      may = run.allowed[static_cast<size_t>(op.step)];
      where = "cut " + std::to_string(i + 1) + " of " + std::to_string(run.journal.size()) +
              " (after " + DescribeOp(op) + ", " + run.steps[static_cast<size_t>(op.step)] + ")";
    } else {
      may.hasNew = true;
      may.fresh = run.allowed.back().fresh;
      where = "the cut after the run ended";
    }
    ++tally.cuts;
    std::set<std::string> tried;
    for (int subset = 0; subset < kSubsetsPerCut; ++subset) {
      ++tally.subsets;
      const uint32_t seed = subset < 2 ? static_cast<uint32_t>(subset)
                                       : static_cast<uint32_t>(i + 1) * 7919u + subset;
      std::vector<std::string> fates;
      const FileSystemModel crashed = now.Cut(seed, &fates);
      if (!tried.insert(Key(crashed)).second) continue;
      ++tally.distinct;
      std::string wrong;
      std::string detail;
      const Verdict verdict = Judge(crashed, may, nameInDoubt, &tally, &wrong, &detail);
      if (verdict == Verdict::kAllowed) continue;
      if (verdict == Verdict::kNameLost && !strict) {
        ++tally.knownFault;
        continue;
      }
      std::string lines;
      for (const std::string& f : fates) lines += "  " + f + "\n";
      ADD_FAILURE() << c.name << ", " << where << ", seed " << seed << ": " << wrong
                    << "\nchanges not yet durable:\n"
                    << lines << "found: " << detail;
    }
  }
  std::printf(
      "power loss on files, %s: %zu changes, %d cuts, %d subsets, %d distinct file systems; no "
      "document %d, the old one %d, the new one %d; the created document's name lost %d; stray "
      "temporary documents %d;",
      c.name, run.journal.size(), tally.cuts, tally.subsets, tally.distinct, tally.none, tally.old,
      tally.fresh, tally.knownFault, tally.strays);
  for (const auto& r : tally.recoveries) std::printf(" %s %d;", r.first.c_str(), r.second);
  std::printf("\n");
  EXPECT_GT(tally.fresh, 0);
}

class PowerLossFiles : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { SetQxdirSettingForTesting('d'); }
  void TearDown() override { SetQxdirSettingForTesting('d'); }
};

TEST_P(PowerLossFiles, EveryCutLeavesTheOldOrTheNewDocument) { CutEverywhere(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerLossFiles,
                         ::testing::Values(Case{"DirectCommits", Scenario::kDirectCommits},
                                           Case{"TransactedCommits", Scenario::kTransactedCommits},
                                           Case{"SafeSaveOfAPath", Scenario::kSafeSave},
                                           Case{"SafeSaveByMoves", Scenario::kSafeSaveByMoves},
                                           Case{"NewDocumentOfAPath", Scenario::kNewDocument}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace kel
