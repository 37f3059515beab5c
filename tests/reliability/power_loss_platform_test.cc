// The rules of the power-loss file system itself: what a cut keeps, and the
// file calls the library relies on (identities across moves, moves that
// never replace, locks).
#include "tests/support/power_loss_platform.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kel {
namespace test {
namespace {

using platform::FileAccess;
using platform::FileDisposition;
using platform::FileHandle;
using platform::kOk;

// The tests that draw seeds demand that each possible outcome turns up at least once, so this must
// be large enough for the rarest one; too few draws would fail them although the model is right.
constexpr uint32_t kDrawnSeeds = 400;

FileSystemModel OneFolder() {
  FileSystemModel fs;
  fs.AddFolder("/f");
  return fs;
}

// This and the next four helpers build operations for the model directly, without a platform, so
// the test picks the inode numbers itself and must use them consistently.
FsOp Create(const std::string& name, uint64_t inode) {
  FsOp op;
  op.kind = FsOp::kCreate;
  op.folder = "/f";
  op.name = name;
  op.inode = inode;
  return op;
}

FsOp Write(uint64_t inode, uint64_t offset, const std::string& data) {
  FsOp op;
  op.kind = FsOp::kWrite;
  op.inode = inode;
  op.offset = offset;
  op.data = data;
  return op;
}

// Both names lie in the same folder, and the inode is that of the file being moved.
FsOp Move(const std::string& from, const std::string& to, uint64_t inode) {
  FsOp op;
  op.kind = FsOp::kMove;
  op.folder = "/f";
  op.name = from;
  op.target = to;
  op.inode = inode;
  return op;
}

FsOp Sync(uint64_t inode) {
  FsOp op;
  op.kind = FsOp::kSyncFile;
  op.inode = inode;
  return op;
}

FsOp SyncFolder() {
  FsOp op;
  op.kind = FsOp::kSyncFolder;
  op.folder = "/f";
  return op;
}

// The names of /f after a cut, joined.
std::string NamesAfter(const FileSystemModel& fs) {
  // Each name is followed by a space, the last one too, so the expected strings end in one and
  // list the names in the order the model returns them.
  std::string names;
  for (const std::string& n : fs.Names("/f")) names += n + " ";
  return names;
}

TEST(PowerLossPlatform, SeedZeroKeepsWhatWasSyncedAndSeedOneEverything) {
  FileSystemModel fs = OneFolder();
  fs.Apply(Create("a", 1));
  fs.Apply(Write(1, 0, "abc"));
  fs.Apply(Sync(1));
  fs.Apply(SyncFolder());
  fs.Apply(Write(1, 0, "XYZW"));
  // The file sync covered the first write and the folder sync the create, so only the overwrite is
  // still pending.
  EXPECT_EQ(1u, fs.Pending());
  uint64_t inode = 0;
  const FileSystemModel lost = fs.Cut(0);
  ASSERT_TRUE(lost.Find("/f/a", &inode));
  // The lost overwrite was one byte longer than the synced text, so this also shows that the size
  // stays at 3.
  EXPECT_EQ("abc", lost.Content(inode));
  // What a cut leaves is durable by definition, so the new model starts with nothing pending.
  EXPECT_EQ(0u, lost.Pending());
  const FileSystemModel kept = fs.Cut(1);
  ASSERT_TRUE(kept.Find("/f/a", &inode));
  EXPECT_EQ("XYZW", kept.Content(inode));
}

TEST(PowerLossPlatform, ASyncedFileWhoseFolderWasNotSyncedMayVanish) {
  FileSystemModel fs = OneFolder();
  fs.Apply(Create("a", 1));
  fs.Apply(Write(1, 0, "abc"));
  fs.Apply(Sync(1));
  uint64_t inode = 0;
  // Syncing the file made its bytes durable but not its name, which belongs to the folder.
  EXPECT_FALSE(fs.Cut(0).Find("/f/a", &inode));
  ASSERT_TRUE(fs.Cut(1).Find("/f/a", &inode));
  EXPECT_EQ("abc", fs.Cut(1).Content(1));
}

// A durable d, then: create t, move d to b, move t to d. The last move
// needs both earlier ones; the first two are independent.
TEST(PowerLossPlatform, AnEntryOperationSurvivesOnlyWithTheEarlierOnesOnItsNames) {
  FileSystemModel fs = OneFolder();
  fs.Apply(Create("d", 1));
  fs.SyncAll();
  fs.Apply(Create("t", 2));
  fs.Apply(Move("d", "b", 1));
  fs.Apply(Move("t", "d", 2));
  // In order: nothing survives; only the create; only the move of d to b; both of these; all
  // three. The move of t to d cannot appear without the others, since t would not exist or d would
  // still be taken.
  const std::set<std::string> possible = {"d ", "d t ", "b ", "b t ", "b d "};
  std::set<std::string> seen;
  for (uint32_t seed = 0; seed < kDrawnSeeds; ++seed) {
    const std::string names = NamesAfter(fs.Cut(seed));
    EXPECT_EQ(1u, possible.count(names)) << "seed " << seed << ": " << names;
    seen.insert(names);
  }
  // The check in the loop rejects outcomes outside the set; this one also fails if an allowed
  // outcome was never drawn.
  EXPECT_EQ(possible, seen);
  uint64_t inode = 0;
  ASSERT_TRUE(fs.Cut(1).Find("/f/d", &inode));
  EXPECT_EQ(2u, inode);  // the file keeps its identity across the move
}

// A write of 1500 bytes at 100 over 2048 synced zeros: unchanged, whole, or
// torn at 512, 1024 or 1536 with the part before or from there; never
// anything else.
TEST(PowerLossPlatform, AnUnsyncedWriteIsKeptLostOrTornAtASectorBoundary) {
  FileSystemModel fs = OneFolder();
  fs.Apply(Create("a", 1));
  // The synced zeros reach past the end of the later write, so no outcome changes the file's size
  // and only the contents need comparing.
  fs.Apply(Write(1, 0, std::string(2048, '\0')));
  fs.SyncAll();
  fs.Apply(Write(1, 100, std::string(1500, 'x')));
  std::set<std::string> possible;
  // Builds the expected contents: 2048 zeros with x from the first offset up to, but not
  // including, the second.
  auto with = [](uint64_t from, uint64_t to) {
    std::string s(2048, '\0');
    for (uint64_t i = from; i < to; ++i) s[i] = 'x';
    return s;
  };
  // An empty range stands for the lost write, and 100 to 1600 for the whole one.
  possible.insert(with(0, 0));
  possible.insert(with(100, 1600));
  for (uint64_t tear : {512, 1024, 1536}) {
    possible.insert(with(100, tear));
    possible.insert(with(tear, 1600));
  }
  std::set<std::string> seen;
  for (uint32_t seed = 0; seed < kDrawnSeeds; ++seed) {
    const FileSystemModel after = fs.Cut(seed);
    uint64_t inode = 0;
    ASSERT_TRUE(after.Find("/f/a", &inode));
    EXPECT_EQ(1u, possible.count(after.Content(inode))) << "seed " << seed;
    seen.insert(after.Content(inode));
  }
  EXPECT_EQ(possible, seen);
}

// A write past the end may leave the size it gave with none of its bytes.
TEST(PowerLossPlatform, AnExtendingWriteMayLeaveItsSizeOnly) {
  FileSystemModel fs = OneFolder();
  fs.Apply(Create("a", 1));
  fs.Apply(Write(1, 0, "head"));
  fs.SyncAll();
  fs.Apply(Write(1, 4, "tail"));
  // The explicit length of 8 is needed, because a string built from the bare literal would stop at
  // the first zero byte and equal "head". Bytes 4 to 8 cross no sector boundary, so there is no
  // torn outcome here.
  const std::set<std::string> possible = {"head", "headtail", std::string("head\0\0\0\0", 8)};
  std::set<std::string> seen;
  for (uint32_t seed = 0; seed < kDrawnSeeds; ++seed) {
    const FileSystemModel after = fs.Cut(seed);
    seen.insert(after.Content(1));
  }
  EXPECT_EQ(possible, seen);
}

// Each test gets its own platform, holding just the empty folder /f, and goes through the file
// calls instead of applying operations by hand.
class PowerLossPlatformCalls : public ::testing::Test {
 protected:
  PowerLossPlatformCalls() : _fs(OneFolder()) {}

  FileHandle Open(const KELCHAR* path, FileDisposition disposition) {
    FileHandle h = platform::kInvalidFile;
    // A failed open is recorded but does not end the test, since the fatal assertions of
    // GoogleTest cannot be used in a function that returns a value.
    EXPECT_EQ(kOk, _fs.OpenFile(path, FileAccess::kReadWrite, disposition, &h));
    return h;
  }

  PowerLossPlatform _fs;
};

TEST_F(PowerLossPlatformCalls, MovesKeepIdentitiesAndNeverReplace) {
  const FileHandle a = Open(u"/f/a", FileDisposition::kCreateNew);
  const FileHandle b = Open(u"/f/b", FileDisposition::kCreateNew);
  platform::FileIdentity before{0, 0};
  platform::FileIdentity after{0, 0};
  ASSERT_EQ(kOk, _fs.GetFileIdentity(u"/f/a", &before));
  // The refused move must leave its source in place, which the next move relies on. Both files are
  // still open while they are moved.
  EXPECT_EQ(platform::kErrAlreadyExists, _fs.MoveFile(u"/f/a", u"/f/b"));
  ASSERT_EQ(kOk, _fs.MoveFile(u"/f/a", u"/f/c"));
  ASSERT_EQ(kOk, _fs.GetNameIdentity(u"/f/c", &after));
  EXPECT_EQ(before.inode, after.inode);
  // The two errors differ on purpose: here the folder exists and the name is gone, while in the
  // next check the folder itself is missing.
  EXPECT_EQ(platform::kErrFileNotFound, _fs.GetFileIdentity(u"/f/a", &after));
  EXPECT_EQ(platform::kErrPathNotFound, _fs.GetFileIdentity(u"/g/a", &after));
  _fs.CloseFile(a);
  _fs.CloseFile(b);
  EXPECT_EQ(0u, _fs.OpenHandles());
}

TEST_F(PowerLossPlatformCalls, AWriterExcludesEveryOtherLock) {
  const FileHandle first = Open(u"/f/a", FileDisposition::kCreateNew);
  // A second handle on the same file, because locks are held per handle and conflict between
  // handles.
  const FileHandle second = Open(u"/f/a", FileDisposition::kOpenExisting);
  ASSERT_EQ(kOk, _fs.LockFile(first, false));
  EXPECT_EQ(kOk, _fs.LockFile(second, false));
  // The second handle already shares the lock, but cannot make it exclusive while the first still
  // holds its share.
  EXPECT_EQ(platform::kErrSharingViolation, _fs.LockFile(second, true));
  ASSERT_EQ(kOk, _fs.UnlockFile(first));
  // With the first share gone, the second handle turns its own share into an exclusive lock
  // without unlocking first.
  EXPECT_EQ(kOk, _fs.LockFile(second, true));
  EXPECT_EQ(platform::kErrSharingViolation, _fs.LockFile(first, false));
  // No unlock comes before this close, so the exclusive lock taken next shows that closing a
  // handle drops its lock.
  _fs.CloseFile(second);
  EXPECT_EQ(kOk, _fs.LockFile(first, true));
  _fs.CloseFile(first);
}

TEST_F(PowerLossPlatformCalls, EveryChangeIsJournaledWithItsStep) {
  // Set before the file is opened, so that the create carries the step as well.
  _fs.SetStep(3);
  const FileHandle h = Open(u"/f/a", FileDisposition::kCreateNew);
  uint32_t written = 0;
  ASSERT_EQ(kOk, _fs.WriteFileAt(h, 0, "abc", 3, &written));
  ASSERT_EQ(kOk, _fs.SyncFile(h));
  ASSERT_EQ(kOk, _fs.SyncFile(h));  // nothing left to make durable
  ASSERT_EQ(kOk, _fs.SyncParentFolder(u"/f/a"));
  _fs.CloseFile(h);
  std::vector<std::string> ops;
  for (const FsOp& op : _fs.Journal()) {
    EXPECT_EQ(3, op.step);
    ops.push_back(DescribeOp(op));
  }
  // Four entries for five calls that could change or sync something: the repeated file sync adds
  // none. A write is shown as its offset and length, here 3 bytes at 0.
  EXPECT_EQ(
      (std::vector<std::string>{"create a #1", "write #1 [0, +3)", "sync #1", "sync folder /f"}),
      ops);
  // The file sync settled the write and the folder sync settled the create.
  EXPECT_EQ(0u, _fs.Now().Pending());
}

}  // namespace
}  // namespace test
}  // namespace kel
