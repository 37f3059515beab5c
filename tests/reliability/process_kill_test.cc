// A child process commits one recognisable state after another to a real
// file and is killed (SIGKILL); the file must then open, verify and hold the
// last state the child saw committed, or the one it was committing. The same
// for a safe save of a path, where after the kill the document is found as
// docs/safe-save.md tells a host to find it.
//
// Kills are aimed: the child's platform raises SIGKILL at its Nth file call,
// N running over every file call of one save, so each moment between two of
// the save's steps is met. Kills at drawn moments complement them; the child
// reports when each save begins and ends, and only kills that landed inside a
// save count.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "tests/reliability/commit_loop.h"
#include "tests/reliability/safe_save_recovery.h"
#include "tests/reliability/workload.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_dump.h"

namespace kel {
namespace test {
namespace {

using platform::FileHandle;

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr int kRounds = 10;
// Drawn kills that miss every save are drawn again, this many times at most.
constexpr int kMaxDraws = 4 * kRounds;
constexpr uint32_t kMaxDelayMicros = 30000;

// State n of the safe save loop: the counter and a data stream.
TreeDump SavedState(uint32_t n) {
  TreeDump t;
  t["/"] = StorageValue(CLSID{});
  t["/counter"] = StreamValue(CounterText(n));
  t["/data"] = StreamValue(DataOf(n));
  return t;
}

// What a child sends up the pipe: a save of `state` began (done 0) or came
// back (done 1), and the file calls it made while armed.
struct Report {
  uint32_t state;
  uint32_t done;
  uint32_t calls;
};

void Send(int fd, uint32_t state, uint32_t done, uint32_t calls) {
  const Report r = {state, done, calls};
  if (write(fd, &r, sizeof r) != sizeof r) _exit(9);
}

// Counts the file calls made while armed and raises SIGKILL instead of the
// chosen one (0: none), so that the process dies between two file calls.
class KillingPlatform final : public ForwardingPlatform {
 public:
  // `refuseLinks`: as on a file system without second names, where the safe
  // save moves the old document aside instead.
  KillingPlatform(uint32_t killAt, bool refuseLinks) : _killAt(killAt), _refuseLinks(refuseLinks) {}
  void Arm(bool armed) { _armed = armed; }
  uint32_t Calls() const { return _calls; }

  int32_t OpenFile(const KELCHAR* path, platform::FileAccess access,
                   platform::FileDisposition disposition, FileHandle* handle) override {
    Tick();
    return Real().OpenFile(path, access, disposition, handle);
  }
  int32_t LockFile(FileHandle handle, bool exclusive) override {
    Tick();
    return Real().LockFile(handle, exclusive);
  }
  int32_t UnlockFile(FileHandle handle) override {
    Tick();
    return Real().UnlockFile(handle);
  }
  int32_t CloseFile(FileHandle handle) override {
    Tick();
    return Real().CloseFile(handle);
  }
  int32_t WriteFileAt(FileHandle handle, uint64_t offset, const void* buffer, uint32_t count,
                      uint32_t* written) override {
    Tick();
    return Real().WriteFileAt(handle, offset, buffer, count, written);
  }
  int32_t TruncateFile(FileHandle handle, uint64_t size) override {
    Tick();
    return Real().TruncateFile(handle, size);
  }
  int32_t SyncFile(FileHandle handle) override {
    Tick();
    return Real().SyncFile(handle);
  }
  int32_t MoveFile(const KELCHAR* source, const KELCHAR* target) override {
    Tick();
    return Real().MoveFile(source, target);
  }
  int32_t DeleteFile(const KELCHAR* path) override {
    Tick();
    return Real().DeleteFile(path);
  }
  int32_t LinkFile(const KELCHAR* existing, const KELCHAR* newName) override {
    Tick();
    if (_refuseLinks) return platform::kErrNotSupported;
    return Real().LinkFile(existing, newName);
  }
  int32_t ReplaceFile(const KELCHAR* source, const KELCHAR* target) override {
    Tick();
    return Real().ReplaceFile(source, target);
  }
  int32_t CopyFileSecurity(const KELCHAR* source, const KELCHAR* target) override {
    Tick();
    return Real().CopyFileSecurity(source, target);
  }
  int32_t ApplyFileSecurity(const KELCHAR* path, const platform::FileIdentity& expected,
                            const platform::FileSecurity& wanted) override {
    Tick();
    return Real().ApplyFileSecurity(path, expected, wanted);
  }
  int32_t SyncParentFolder(const KELCHAR* path) override {
    Tick();
    return Real().SyncParentFolder(path);
  }

 private:
  void Tick() {
    if (!_armed) return;
    if (++_calls == _killAt) raise(SIGKILL);
  }

  uint32_t _killAt;
  bool _refuseLinks;
  bool _armed = false;
  uint32_t _calls = 0;
};

// Opens the document and, with the killer armed, turns state n - 1 into
// state n and commits it.
HRESULT CommitOnce(const std::u16string& path, uint32_t n, KillingPlatform* killer) {
  Ref<KELIStorage> root;
  HRESULT rc = KELNmdOpenStorage(path.c_str(), nullptr, kRW, nullptr, 0, root.out());
  if (rc != S_OK) return rc;
  Ref<KELIStorage> box;
  rc = root->OpenStorage(u"box", nullptr, kRW, nullptr, 0, box.out());
  if (rc != S_OK) return rc;
  killer->Arm(true);
  rc = WriteLoopState(root.get(), box.get(), n);
  killer->Arm(false);
  return rc;
}

HRESULT SafeSaveOnce(const std::u16string& path, uint32_t n, KillingPlatform* killer) {
  killer->Arm(true);
  KELNmdStorage* root = nullptr;
  HRESULT rc = KELNmdStorage::OpenRootStg(path.c_str(), STGM_READWRITE, root, 1);
  if (rc == S_OK) {
    rc = WrapperWrite(root, u"counter", CounterText(n));
    if (rc == S_OK) rc = WrapperWrite(root, u"data", DataOf(n));
    if (rc == S_OK) {
      rc = root->Close(0);
    } else {
      root->Close(1);
    }
  }
  killer->Arm(false);
  return rc;
}

using SaveOnce = HRESULT (*)(const std::u16string&, uint32_t, KillingPlatform*);

struct Child {
  int status = 0;
  std::vector<Report> reports;
};

// Runs `body` (given the pipe's write end) in a child; once `ready` (if any)
// returns, the child is killed. Waits for it and reads all it reported.
Child RunChild(const std::function<void(int)>& body, const std::function<void(int)>& ready) {
  Child result;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(fds[0]);
    return result;
  }
  if (ready) {
    ready(fds[0]);
    kill(child, SIGKILL);
  }
  waitpid(child, &result.status, 0);
  Report r;
  while (read(fds[0], &r, sizeof r) == sizeof r) result.reports.push_back(r);
  close(fds[0]);
  return result;
}

// The last state the child saw saved, starting from `from`.
uint32_t LastSaved(const Child& child, uint32_t from) {
  uint32_t last = from;
  for (const Report& r : child.reports) {
    if (r.done != 0) last = r.state;
  }
  return last;
}

// Whether the child died inside a save: its last report is a save's begin.
bool DiedInsideASave(const Child& child) {
  return WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL && !child.reports.empty() &&
         child.reports.back().done == 0;
}

// The state number the document at `path` holds, checked whole against
// `model` and verified; -1 (with a failure added) when it does not open,
// has faults or matches neither allowed state.
template <typename Model>
int64_t FoundState(const std::u16string& path, const std::string& file, uint32_t reported,
                   Model model) {
  KELIStorage* root = nullptr;
  HRESULT rc =
      KELNmdOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &root);
  if (rc != S_OK) {
    ADD_FAILURE() << "the document does not open: " << std::hex << rc;
    return -1;
  }
  TreeDump found;
  rc = DumpTree(root, &found);
  root->Release();
  EXPECT_EQ(S_OK, rc);
  std::string bytes;
  EXPECT_TRUE(ReadWholeFile(file, &bytes));
  const std::string faults = VerifyImage(bytes);
  if (!faults.empty()) {
    ADD_FAILURE() << "after state " << reported << " was committed the document has faults:\n"
                  << faults;
    return -1;
  }
  for (uint32_t n : {reported, reported + 1}) {
    if (found == model(n)) return n;
  }
  ADD_FAILURE() << "after state " << reported << " was committed the document holds\n"
                << Describe(found);
  return -1;
}

HRESULT WriteFirstState(const std::u16string& path, bool withBox) {
  KELIStorage* root = nullptr;
  HRESULT rc = KELNmdCreateDocFile(path.c_str(), kRW | STGM_CREATE, 0, &root);
  if (rc != S_OK) return rc;
  if (withBox) {
    rc = WriteFirstLoopState(root);
  } else {
    rc = PutStream(root, u"counter", CounterText(0));
    if (rc == S_OK) rc = PutStream(root, u"data", DataOf(0));
    if (rc == S_OK) rc = root->Commit(0);
  }
  root->Release();
  return rc;
}

// One kind of save: how the child saves, what the document holds after
// state n, and whether leftovers of a safe save are looked for.
struct SaveKind {
  const char* name;
  SaveOnce save;
  TreeDump (*model)(uint32_t);
  bool withBox;
  bool safeSave;
  bool moves;  // the file system has no second names
};

constexpr SaveKind kCommitLoop = {"commit loop", CommitOnce, LoopState, true, false, false};
constexpr SaveKind kSafeSave = {"safe save", SafeSaveOnce, SavedState, false, true, false};
constexpr SaveKind kSafeSaveByMoves = {"safe save by moves", SafeSaveOnce, SavedState,
                                       false, true, true};

class ProcessKill : public ::testing::Test {
 protected:
  // Writes the first state of `kind`'s document.
  void Start(const SaveKind& kind) {
    _kind = &kind;
    ASSERT_FALSE(_dir.Path().empty());
    _path = _dir.WideFile("doc.kel");
    ASSERT_EQ(S_OK, WriteFirstState(_path, kind.withBox));
  }
  void KillAtEachFileCall();
  void KillAtDrawnMoments();
  const SaveKind& Kind() const { return *_kind; }

  // After a child ended: recovers the leftovers of a safe save, checks the
  // document and says which state it holds (-1 on a failure).
  int64_t Survey(uint32_t reported) {
    if (Kind().safeSave) {
      ++_met[RecoveryName(RecoverSafeSave(_dir.Path(), "doc.kel"))];
      // A kill between making the temporary document and moving the old one
      // aside leaves a temporary document with no backup: a stray the host
      // may delete, as the document never left its path.
      for (const std::string& entry : FolderNames(_dir.Path())) {
        if (entry == "doc.kel") continue;
        EXPECT_TRUE(IsTemporaryName(entry)) << entry;
        std::remove(_dir.File(entry).c_str());
        ++_strays;
      }
    }
    return FoundState(_path, _dir.File("doc.kel"), reported, Kind().model);
  }

  void PrintMet(const char* what, int kills, uint32_t state) {
    std::printf("process kill, %s, %s: %d kills inside saves, %u states kept, %d strays;",
                Kind().name, what, kills, state, _strays);
    for (const auto& m : _met) std::printf(" %s %d;", m.first.c_str(), m.second);
    std::printf("\n");
  }

  const SaveKind* _kind = nullptr;
  TempDir _dir;
  std::u16string _path;
  std::map<std::string, int> _met;
  int _strays = 0;
};

void ProcessKill::KillAtEachFileCall() {
  const SaveKind& kind = Kind();
  // A save that is not killed counts the file calls of one save.
  uint32_t state = 0;
  const Child counted = RunChild(
      [&](int report) {
        KillingPlatform killer(0, kind.moves);
        Send(report, state + 1, 0, 0);
        if (kind.save(_path, state + 1, &killer) != S_OK) _exit(3);
        Send(report, state + 1, 1, killer.Calls());
      },
      nullptr);
  ASSERT_TRUE(WIFEXITED(counted.status) && WEXITSTATUS(counted.status) == 0) << counted.status;
  ASSERT_FALSE(counted.reports.empty());
  const uint32_t calls = counted.reports.back().calls;
  ASSERT_GT(calls, 2u);
  state = LastSaved(counted, state);
  ASSERT_EQ(static_cast<int64_t>(state), Survey(state));

  int kills = 0;
  int newer = 0;
  for (uint32_t n = 1; n <= calls; ++n) {
    const Child child = RunChild(
        [&](int report) {
          KillingPlatform killer(n, kind.moves);
          Send(report, state + 1, 0, 0);
          if (kind.save(_path, state + 1, &killer) != S_OK) _exit(3);
          Send(report, state + 1, 1, killer.Calls());
        },
        nullptr);
    // Every save makes the same file calls, so each kill lands inside one.
    EXPECT_TRUE(DiedInsideASave(child))
        << "file call " << n << " of " << calls << ": status " << child.status;
    if (DiedInsideASave(child)) ++kills;
    const uint32_t reported = LastSaved(child, state);
    const int64_t found = Survey(reported);
    ASSERT_GE(found, 0) << "killed at file call " << n << " of " << calls;
    if (static_cast<uint32_t>(found) != reported) ++newer;
    state = static_cast<uint32_t>(found);
  }
  EXPECT_EQ(static_cast<int>(calls), kills);
  // The last calls of a save come after its new state is in place.
  EXPECT_GT(newer, 0);
  PrintMet("aimed", kills, state);
}

void ProcessKill::KillAtDrawnMoments() {
  const SaveKind& kind = Kind();
  std::mt19937 rng(20261222u);
  uint32_t state = 0;
  int kills = 0;
  int draws = 0;
  for (; kills < kRounds && draws < kMaxDraws; ++draws) {
    const uint32_t delay = rng() % kMaxDelayMicros;
    const Child child = RunChild(
        [&](int report) {
          KillingPlatform killer(0, kind.moves);
          for (uint32_t n = state + 1;; ++n) {
            Send(report, n, 0, 0);
            if (kind.save(_path, n, &killer) != S_OK) _exit(3);
            Send(report, n, 1, 0);
          }
        },
        [delay](int reports) {
          // The delay runs from the first save's start, not the fork's.
          Report first;
          if (read(reports, &first, sizeof first) == sizeof first) usleep(delay);
        });
    ASSERT_TRUE(WIFSIGNALED(child.status)) << "the child ended by itself: " << child.status;
    if (DiedInsideASave(child)) ++kills;
    // The first report was read before the kill; the saves it names began.
    const uint32_t reported = LastSaved(child, state);
    const int64_t found = Survey(reported);
    ASSERT_GE(found, 0) << "draw " << draws << " killed after " << delay << " us";
    state = static_cast<uint32_t>(found);
  }
  EXPECT_EQ(kRounds, kills) << "of " << draws << " drawn kills only " << kills
                            << " landed inside a save";
  PrintMet("drawn", kills, state);
}

TEST_F(ProcessKill, CommitLoopKeepsACommittedStateAtEachFileCall) {
  Start(kCommitLoop);
  KillAtEachFileCall();
}

TEST_F(ProcessKill, CommitLoopKeepsACommittedStateAtDrawnMoments) {
  Start(kCommitLoop);
  KillAtDrawnMoments();
}

TEST_F(ProcessKill, SafeSaveOfAPathIsFoundAfterAKillAtEachFileCall) {
  Start(kSafeSave);
  KillAtEachFileCall();
}

TEST_F(ProcessKill, SafeSaveByMovesIsFoundAfterAKillAtEachFileCall) {
  Start(kSafeSaveByMoves);
  KillAtEachFileCall();
}

TEST_F(ProcessKill, SafeSaveOfAPathIsFoundAfterKillsAtDrawnMoments) {
  Start(kSafeSave);
  KillAtDrawnMoments();
}

}  // namespace
}  // namespace test
}  // namespace kel
