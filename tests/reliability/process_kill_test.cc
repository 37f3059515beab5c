// A child process commits one recognisable state after another to a real
// file and is killed (SIGKILL) at a drawn moment; the file must then open and
// hold the last state the child saw committed, or the one it was committing.
// The same for a safe save of a path, where after the kill the document is
// found as docs/safe-save.md tells a host to find it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "tests/reliability/commit_loop.h"
#include "tests/reliability/safe_save_recovery.h"
#include "tests/reliability/workload.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_dump.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr int kRounds = 10;
constexpr uint32_t kMaxDelayMicros = 30000;

// State n of the safe save loop: the counter and a data stream.
TreeDump SavedState(uint32_t n) {
  TreeDump t;
  t["/"] = StorageValue(CLSID{});
  t["/counter"] = StreamValue(CounterText(n));
  t["/data"] = StreamValue(DataOf(n));
  return t;
}

// Writes the states after `from` until killed; each state's number goes
// down the pipe once its commit has come back.
[[noreturn]] void CommitLoop(const std::u16string& path, uint32_t from, int report) {
  KELIStorage* root = nullptr;
  if (KELNmdOpenStorage(path.c_str(), nullptr, kRW, nullptr, 0, &root) != S_OK) _exit(2);
  KELIStorage* box = nullptr;
  if (root->OpenStorage(u"box", nullptr, kRW, nullptr, 0, &box) != S_OK) _exit(3);
  for (uint32_t n = from + 1;; ++n) {
    if (WriteLoopState(root, box, n) != S_OK) _exit(4);
    if (write(report, &n, sizeof n) != sizeof n) _exit(5);
  }
}

// Opens, rewrites and keeps the document at `path` with a safe save, once
// per state after `from`, until killed.
[[noreturn]] void SafeSaveLoop(const std::u16string& path, uint32_t from, int report) {
  for (uint32_t n = from + 1;; ++n) {
    KELNmdStorage* root = nullptr;
    if (KELNmdStorage::OpenRootStg(path.c_str(), STGM_READWRITE, root, 1) != S_OK) _exit(2);
    if (WrapperWrite(root, u"counter", CounterText(n)) != S_OK) _exit(3);
    if (WrapperWrite(root, u"data", DataOf(n)) != S_OK) _exit(4);
    if (root->Close(0) != S_OK) _exit(5);
    if (write(report, &n, sizeof n) != sizeof n) _exit(6);
  }
}

struct Round {
  uint32_t reported = 0;  // the last state the child saw committed
  int status = 0;
};

// Runs `loop` in a child for `delay` microseconds, kills it, and reads what
// it reported.
template <typename Loop>
Round KillAfter(uint32_t delay, uint32_t from, Loop loop) {
  Round round;
  round.reported = from;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return round;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    loop(fds[1]);
  }
  close(fds[1]);
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(fds[0]);
    return round;
  }
  usleep(delay);
  kill(child, SIGKILL);
  waitpid(child, &round.status, 0);
  uint32_t n = 0;
  while (read(fds[0], &n, sizeof n) == sizeof n) round.reported = n;
  close(fds[0]);
  return round;
}

// The state number the document at `path` holds, checked whole against
// `model`; -1 (with a failure added) when it does not open or matches
// neither allowed state.
template <typename Model>
int64_t FoundState(const std::u16string& path, uint32_t reported, Model model) {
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

TEST(ProcessKill, CommitLoopKeepsACommittedState) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::u16string path = dir.WideFile("loop.kel");
  ASSERT_EQ(S_OK, WriteFirstState(path, true));
  std::mt19937 rng(20261222u);
  uint32_t state = 0;
  int beingCommitted = 0;
  for (int r = 0; r < kRounds; ++r) {
    const uint32_t delay = rng() % kMaxDelayMicros;
    const Round round =
        KillAfter(delay, state, [&](int report) { CommitLoop(path, state, report); });
    ASSERT_TRUE(WIFSIGNALED(round.status)) << "the child ended by itself: " << round.status;
    const int64_t found = FoundState(path, round.reported, LoopState);
    ASSERT_GE(found, 0) << "round " << r << " killed after " << delay << " us";
    if (static_cast<uint32_t>(found) != round.reported) ++beingCommitted;
    state = static_cast<uint32_t>(found);
  }
  std::printf(
      "process kill, commit loop: %d rounds, %u states committed, %d kills left the state "
      "being committed\n",
      kRounds, state, beingCommitted);
}

TEST(ProcessKill, SafeSaveOfAPathIsFoundAfterwards) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::u16string path = dir.WideFile("saved.kel");
  ASSERT_EQ(S_OK, WriteFirstState(path, false));
  std::mt19937 rng(1222u);
  uint32_t state = 0;
  std::map<std::string, int> met;
  int strays = 0;
  for (int r = 0; r < kRounds; ++r) {
    const uint32_t delay = rng() % kMaxDelayMicros;
    const Round round =
        KillAfter(delay, state, [&](int report) { SafeSaveLoop(path, state, report); });
    ASSERT_TRUE(WIFSIGNALED(round.status)) << "the child ended by itself: " << round.status;
    ++met[RecoveryName(RecoverSafeSave(dir.Path(), "saved.kel"))];
    const int64_t found = FoundState(path, round.reported, SavedState);
    ASSERT_GE(found, 0) << "round " << r << " killed after " << delay << " us";
    state = static_cast<uint32_t>(found);
    // A kill between making the temporary document and moving the old one
    // aside leaves a temporary document with no backup: a stray the host
    // may delete, as the document never left its path.
    for (const std::string& entry : FolderNames(dir.Path())) {
      if (entry == "saved.kel") continue;
      EXPECT_TRUE(IsTemporaryName(entry)) << entry;
      std::remove(dir.File(entry).c_str());
      ++strays;
    }
  }
  std::printf("process kill, safe save: %d rounds, %u saves kept, %d stray temporary documents;",
              kRounds, state, strays);
  for (const auto& m : met) std::printf(" %s %d;", m.first.c_str(), m.second);
  std::printf("\n");
}

}  // namespace
}  // namespace test
}  // namespace kel
