/*
 * Runs KELNmdFileLockBytes against real files in a temporary folder and checks the HRESULT of each
 * open, read, write, resize and flush together with what is left on disk. The fixture creates
 * arrays through Open(), which MustOpen() and TryOpen() wrap for tests that keep the array and
 * tests that only want the result. Locking is tried between two arrays in this process and,
 * through Child, between two processes joined by pipes. An array holds its lock until its last
 * Release(), so tests release one holder before they expect the next open to succeed. The last
 * tests put a FaultyPlatform in place before the open, to make single platform calls fail and to
 * count them.
 */
#include "kelsyscompfile/file_lock_bytes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kelsyscompfile/functions.h"
#include "src/platform/platform.h"
#include "tests/support/faulty_platform.h"
#include "tests/support/temp_dir.h"

namespace {

using kel::test::ReadWholeFile;
using kel::test::TempDir;
using kel::test::WriteWholeFile;

// Setting QuadPart fills both 32-bit halves, so offsets of 4 GiB and more reach the array whole.
ULARGE_INTEGER At(uint64_t v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}

// A narrow copy of a path as the container makes it: new[], adopted by the
// array on success only.
char* NarrowCopy(const std::string& path) {
  // One byte more than size() takes the terminating null, which c_str() guarantees to be there to
  // copy.
  char* copy = new char[path.size() + 1];
  std::memcpy(copy, path.c_str(), path.size() + 1);
  return copy;
}

// An array on a file of a fresh folder. Open() hands the narrow path over and
// takes it back when the open fails, so a leak or a double free shows up
// under the sanitizers.
class FileArray : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    path_ = dir_.File("doc.k3");
    wide_ = dir_.WideFile("doc.k3");
  }

  // On failure *out is null and nothing is left to release; on success the caller owns one
  // reference.
  HRESULT Open(uint32_t mode, int create, KELNmdFileLockBytes** out) {
    char* narrow = NarrowCopy(path_);
    // Starts as a failure, so a constructor that never sets the result cannot pass for a
    // successful open.
    HRESULT rc = E_FAIL;
    auto* bytes = new KELNmdFileLockBytes(wide_.c_str(), narrow, mode, create, rc);
    if (rc != S_OK) {
      delete[] narrow;
      // A failed open still yields an object with one reference, which has to be released like any
      // other.
      EXPECT_EQ(0u, bytes->Release());
      bytes = nullptr;
    }
    *out = bytes;
    return rc;
  }

  // Opens and expects success; released by the caller.
  KELNmdFileLockBytes* MustOpen(uint32_t mode, int create) {
    // Stays null when the open fails. EXPECT_EQ does not stop the test, so callers check the
    // pointer before using it.
    KELNmdFileLockBytes* bytes = nullptr;
    EXPECT_EQ(S_OK, Open(mode, create, &bytes));
    return bytes;
  }

  // Releases a successful open at once, so no lock is left behind to disturb the next open in the
  // same test.
  HRESULT TryOpen(uint32_t mode, int create) {
    KELNmdFileLockBytes* bytes = nullptr;
    HRESULT rc = Open(mode, create, &bytes);
    if (bytes != nullptr) bytes->Release();
    return rc;
  }

  // Reads by path and not through an array, so the tests can look at the file while an array still
  // holds it.
  std::string Content() {
    std::string content;
    EXPECT_TRUE(ReadWholeFile(path_, &content));
    return content;
  }

  // Asks without the name, so Stat allocates no string that would have to be freed here.
  uint64_t StatSize(KELILockBytes* bytes) {
    STATSTG stat;
    EXPECT_EQ(S_OK, bytes->Stat(&stat, STATFLAG_NONAME));
    return stat.cbSize.QuadPart;
  }

  // The test framework builds a new fixture for each test, so no test sees the files of another.
  // path_ and wide_ name the same file, in the two forms the constructor takes.
  TempDir dir_;
  std::string path_;
  std::u16string wide_;
};

TEST_F(FileArray, OpeningAMissingFileIsFileNotFound) {
  // Without the create argument neither access mode may bring the file into being, which the last
  // check confirms.
  EXPECT_EQ(STG_E_FILENOTFOUND, TryOpen(STGM_READ, 0));
  EXPECT_EQ(STG_E_FILENOTFOUND, TryOpen(STGM_READWRITE, 0));
  EXPECT_FALSE(kel::test::FileExists(path_));
}

// The create argument without STGM_CREATE means a new file only, so an existing one is an error
// and keeps its bytes.
TEST_F(FileArray, CreatingANewFileOverAnExistingOneIsRefusedAndKeepsIt) {
  ASSERT_TRUE(WriteWholeFile(path_, "kept"));
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, TryOpen(STGM_READWRITE, 1));
  EXPECT_EQ("kept", Content());
}

TEST_F(FileArray, CreatingWithCreateModeEmptiesAnExistingFile) {
  ASSERT_TRUE(WriteWholeFile(path_, "old content"));
  KELNmdFileLockBytes* bytes = MustOpen(STGM_READWRITE | STGM_CREATE, 1);
  ASSERT_NE(nullptr, bytes);
  // The size is already zero while the array is open; the content check after the release shows
  // the same on disk.
  EXPECT_EQ(0u, StatSize(bytes));
  EXPECT_EQ(0u, bytes->Release());
  EXPECT_EQ("", Content());
}

// Cutting a file that holds nothing costs a metadata write for nothing: a
// create over an empty or a missing file leaves its size alone.
TEST_F(FileArray, CreatingOverAnEmptyOrMissingFileCutsNothing) {
  // The missing file comes first. That round's open creates the file, and the remove at the end of
  // the body clears it for the next round.
  for (bool existing : {false, true}) {
    if (existing) {
      ASSERT_TRUE(WriteWholeFile(path_, ""));
    }
    // A new counter for each round, set up before the open, so the count covers this one open.
    kel::test::FaultyPlatform calls;
    KELNmdFileLockBytes* bytes = MustOpen(STGM_READWRITE | STGM_CREATE, 1);
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(0u, calls.Count(kel::test::FaultyPlatform::kTruncateFile)) << existing;
    EXPECT_EQ(0u, bytes->Release());
    std::remove(path_.c_str());
  }
}

// With no file in the way, the create argument is enough and STGM_CREATE is not needed.
TEST_F(FileArray, CreatingMakesAMissingFile) {
  KELNmdFileLockBytes* bytes = MustOpen(STGM_READWRITE, 1);
  ASSERT_NE(nullptr, bytes);
  EXPECT_EQ(0u, bytes->Release());
  EXPECT_TRUE(kel::test::FileExists(path_));
}

// One combination of mode bits and create argument that the constructor has to turn down.
struct RefusedMode {
  uint32_t mode;
  int create;
};

TEST_F(FileArray, RefusedModesTouchNothing) {
  // STGM_READ, STGM_WRITE and STGM_READWRITE are 0, 1 and 2, so 3 and 0xF name no access mode. The
  // other rows are flags that do not fit: STGM_CREATE without the create argument, STGM_CONVERT
  // without STGM_TRANSACTED, and STGM_PRIORITY or STGM_DELETEONRELEASE in the combinations listed.
  const RefusedMode cases[] = {
      {STGM_READWRITE | STGM_CREATE, 0},
      {STGM_READ | STGM_CREATE, 0},
      {3, 0},
      {3, 1},
      {0xF, 0},
      {STGM_READWRITE | STGM_CONVERT, 0},
      {STGM_READWRITE | STGM_CONVERT, 1},
      {STGM_READ | STGM_PRIORITY, 0},
      {STGM_READWRITE | STGM_DELETEONRELEASE, 0},
      {STGM_READWRITE | STGM_CREATE | STGM_DELETEONRELEASE, 1},
  };
  // Written once for all cases: a case that changed the file would show in its own content check.
  ASSERT_TRUE(WriteWholeFile(path_, "untouched"));
  for (const RefusedMode& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mode << " create " << c.create);
    EXPECT_EQ(STG_E_INVALIDFUNCTION, TryOpen(c.mode, c.create));
    EXPECT_EQ("untouched", Content());
  }
  // A refused create leaves no file behind either.
  std::string missing = dir_.File("missing");
  std::u16string wideMissing = dir_.WideFile("missing");
  // Starts as success, so the expected error can only come from the constructor.
  HRESULT rc = S_OK;
  // The array lives on the stack and gets no narrow path, so there is nothing to hand back after
  // the refusal.
  KELNmdFileLockBytes bytes(wideMissing.c_str(), nullptr, STGM_READWRITE | STGM_DELETEONRELEASE, 1,
                            rc);
  EXPECT_EQ(STG_E_INVALIDFUNCTION, rc);
  EXPECT_FALSE(kel::test::FileExists(missing));
}

// STGM_CONVERT is refused on its own but passes once STGM_TRANSACTED accompanies it.
TEST_F(FileArray, ConvertWithTransactedAndTransactedAloneAreAccepted) {
  ASSERT_TRUE(WriteWholeFile(path_, "x"));
  EXPECT_EQ(S_OK, TryOpen(STGM_READ | STGM_CONVERT | STGM_TRANSACTED, 0));
  EXPECT_EQ(S_OK, TryOpen(STGM_READWRITE | STGM_TRANSACTED, 0));
  EXPECT_EQ(S_OK, TryOpen(STGM_READ | STGM_SHARE_EXCLUSIVE, 0));
}

TEST_F(FileArray, TwoReadersShareTheFile) {
  ASSERT_TRUE(WriteWholeFile(path_, "shared"));
  KELNmdFileLockBytes* first = MustOpen(STGM_READ, 0);
  KELNmdFileLockBytes* second = MustOpen(STGM_READ, 0);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  char buffer[8] = {};
  uint32_t read = 0;
  // The buffer holds 8 bytes and the file 6: a read that meets the end succeeds and reports 6.
  EXPECT_EQ(S_OK, second->ReadAt(At(0), buffer, sizeof buffer, &read));
  EXPECT_EQ(6u, read);
  EXPECT_EQ(0u, first->Release());
  EXPECT_EQ(0u, second->Release());
}

// The mode of the array that is open first, and the mode then tried against it.
struct Conflict {
  uint32_t holder;
  uint32_t second;
};

// Each pair has at least one writer; two readers are covered by the test before. Both arrays live
// in this process, so a lock owned by the process as a whole, as POSIX fcntl record locks are,
// would not give these results.
TEST_F(FileArray, AWriterConflictsWithAnyHolderInEitherOrder) {
  const Conflict cases[] = {
      {STGM_READ, STGM_READWRITE}, {STGM_READ, STGM_WRITE},          {STGM_READWRITE, STGM_READ},
      {STGM_WRITE, STGM_READ},     {STGM_READWRITE, STGM_READWRITE},
  };
  ASSERT_TRUE(WriteWholeFile(path_, "held"));
  for (const Conflict& c : cases) {
    SCOPED_TRACE(testing::Message() << "holder " << c.holder << " second " << c.second);
    KELNmdFileLockBytes* holder = MustOpen(c.holder, 0);
    ASSERT_NE(nullptr, holder);
    EXPECT_EQ(STG_E_ACCESSDENIED, TryOpen(c.second, 0));
    // Has to happen before the next round, whose holder would otherwise be refused itself.
    EXPECT_EQ(0u, holder->Release());
  }
}

// Emptying must wait until the lock is held. If the open cut the file first, the refusal would
// come after the holder's bytes were gone.
TEST_F(FileArray, AHeldFileKeepsItsBytesAfterAFailedCreateOverIt) {
  ASSERT_TRUE(WriteWholeFile(path_, "precious"));
  for (uint32_t holderMode : {STGM_READ, STGM_READWRITE}) {
    KELNmdFileLockBytes* holder = MustOpen(holderMode, 0);
    ASSERT_NE(nullptr, holder);
    EXPECT_EQ(STG_E_ACCESSDENIED, TryOpen(STGM_READWRITE | STGM_CREATE, 1));
    EXPECT_EQ("precious", Content());
    EXPECT_EQ(0u, holder->Release());
  }
}

TEST_F(FileArray, AfterTheLastReleaseTheFileOpensForWritingAtOnce) {
  ASSERT_TRUE(WriteWholeFile(path_, "x"));
  KELNmdFileLockBytes* first = MustOpen(STGM_READWRITE, 0);
  ASSERT_NE(nullptr, first);
  // The count goes from 1 to 2 and back to 1. The file is still locked at 1, and only the release
  // that reaches 0 frees it for the next writer.
  EXPECT_EQ(2u, first->AddRef());
  EXPECT_EQ(1u, first->Release());
  EXPECT_EQ(STG_E_ACCESSDENIED, TryOpen(STGM_READWRITE, 0));
  EXPECT_EQ(0u, first->Release());
  EXPECT_EQ(S_OK, TryOpen(STGM_READWRITE, 0));
}

// Opens the file in a child process and reports the outcome through a pipe.
// With `hold`, the child keeps the array until the parent writes a byte.
class Child {
 public:
  // The pipes are made before the fork so that both processes inherit them. If a pipe or the fork
  // fails, pid_ is not positive, and Result() and Finish() report failure.
  Child(const std::u16string& path, uint32_t mode, bool hold) : hold_(hold) {
    if (pipe(toParent_) != 0 || pipe(toChild_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child drops the ends it does not use. If it kept the write end of toChild_, its read
      // below would not see end of file when the parent closes its own end.
      close(toParent_[0]);
      close(toChild_[1]);
      HRESULT rc = E_FAIL;
      // The child makes no test assertions; it sends the raw result to the parent, which judges
      // it.
      auto* bytes = new KELNmdFileLockBytes(path.c_str(), nullptr, mode, 0, rc);
      ssize_t ignored = write(toParent_[1], &rc, sizeof rc);
      char go = 0;
      // Blocks with the array open, and so with its lock held, until the parent writes a byte or
      // closes the pipe.
      if (hold) ignored = read(toChild_[0], &go, 1);
      (void)ignored;
      bytes->Release();
      // Ends the child without unwinding or exit handlers, so the destructors of its copies of the
      // parent's objects, the fixture among them, do not run here.
      _exit(0);
    }
    // With the parent's own write end closed, Result() meets end of file instead of waiting for
    // ever if the child dies before it reports.
    close(toParent_[1]);
    close(toChild_[0]);
  }

  // The child's open result, once it has it.
  HRESULT Result() {
    // The read blocks until the child's open is done, so after this call a holding child is known
    // to have its array. The child reports once, so call this once.
    HRESULT rc = E_FAIL;
    if (pid_ <= 0 || read(toParent_[0], &rc, sizeof rc) != sizeof rc) return E_FAIL;
    return rc;
  }

  // Lets the child go and waits for it; true when it ended normally.
  bool Finish() {
    // pid_ turns to -1 below, which makes a second call, or the destructor after an explicit call,
    // do nothing.
    if (pid_ <= 0) return false;
    // A child that does not hold has no reader on this pipe any more: writing
    // to it could raise SIGPIPE here.
    if (hold_) {
      char go = 1;
      ssize_t ignored = write(toChild_[1], &go, 1);
      (void)ignored;
    }
    close(toChild_[1]);
    close(toParent_[0]);
    int status = 0;
    pid_t done = waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal, or with another exit code, counts as a failure.
    return done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // A failed ASSERT leaves the test early; the child is then still let go and waited for here.
  ~Child() {
    if (pid_ > 0) Finish();
  }

 private:
  bool hold_;
  // Not positive means no child to talk to: before the fork, after a failed one, and after
  // Finish().
  pid_t pid_ = -1;
  // In each pair, index 0 is the read end and index 1 the write end.
  int toParent_[2] = {-1, -1};
  int toChild_[2] = {-1, -1};
};

TEST_F(FileArray, AWriterInAnotherProcessKeepsThisOneOut) {
  ASSERT_TRUE(WriteWholeFile(path_, "across"));
  Child child(wide_, STGM_READWRITE, true);
  // Waiting for the result first makes sure the other process holds the file before the opens
  // below are tried.
  ASSERT_EQ(S_OK, child.Result());
  EXPECT_EQ(STG_E_ACCESSDENIED, TryOpen(STGM_READ, 0));
  EXPECT_EQ(STG_E_ACCESSDENIED, TryOpen(STGM_READWRITE, 0));
  EXPECT_EQ(STG_E_ACCESSDENIED, TryOpen(STGM_READWRITE | STGM_CREATE, 1));
  EXPECT_EQ("across", Content());
  EXPECT_TRUE(child.Finish());
  // Finish() returns after the child has ended, so its lock is gone and a writer gets in.
  EXPECT_EQ(S_OK, TryOpen(STGM_READWRITE, 0));
}

TEST_F(FileArray, AReaderInAnotherProcessAdmitsReadersOnly) {
  ASSERT_TRUE(WriteWholeFile(path_, "across"));
  Child child(wide_, STGM_READ, true);
  ASSERT_EQ(S_OK, child.Result());
  // TryOpen releases this reader again, so the refusal on the next line is due to the child's lock
  // alone.
  EXPECT_EQ(S_OK, TryOpen(STGM_READ, 0));
  EXPECT_EQ(STG_E_ACCESSDENIED, TryOpen(STGM_READWRITE, 0));
  EXPECT_TRUE(child.Finish());
}

TEST_F(FileArray, AWriterHereKeepsAnotherProcessOut) {
  ASSERT_TRUE(WriteWholeFile(path_, "here"));
  KELNmdFileLockBytes* holder = MustOpen(STGM_READWRITE, 0);
  ASSERT_NE(nullptr, holder);
  {
    // Without hold the child releases and exits by itself once it has reported.
    Child reader(wide_, STGM_READ, false);
    EXPECT_EQ(STG_E_ACCESSDENIED, reader.Result());
    EXPECT_TRUE(reader.Finish());
  }
  {
    // Starts after the reader process has ended, so the lock here must also survive the exit of a
    // child forked while it was held.
    Child writer(wide_, STGM_READWRITE, false);
    EXPECT_EQ(STG_E_ACCESSDENIED, writer.Result());
    EXPECT_TRUE(writer.Finish());
  }
  EXPECT_EQ(0u, holder->Release());
}

// In a file of 10 bytes, a read at 10 gives 0 bytes and one at 6 gives the last 4. 0x7FFFFFFF is
// the highest offset accepted, and 0x80000000 is the first refused.
TEST_F(FileArray, ReadsAtTheEndAreEmptyAndPastTwoGigabytesAreSeekErrors) {
  ASSERT_TRUE(WriteWholeFile(path_, "0123456789"));
  KELNmdFileLockBytes* bytes = MustOpen(STGM_READ, 0);
  ASSERT_NE(nullptr, bytes);
  char buffer[16];
  uint32_t read = 99;
  EXPECT_EQ(S_OK, bytes->ReadAt(At(10), buffer, sizeof buffer, &read));
  EXPECT_EQ(0u, read);
  EXPECT_EQ(S_OK, bytes->ReadAt(At(6), buffer, sizeof buffer, &read));
  EXPECT_EQ(4u, read);
  EXPECT_EQ(0, std::memcmp(buffer, "6789", 4));
  EXPECT_EQ(S_OK, bytes->ReadAt(At(0x7FFFFFFF), buffer, sizeof buffer, &read));
  EXPECT_EQ(0u, read);
  // 0x100000000 has a low half of zero: if the high half were dropped, it would read from the
  // start of the file instead of failing.
  for (uint64_t offset : {0x80000000ull, 0xFFFFFFFFull, 0x100000000ull, ~0ull}) {
    // Set again each time, to show that the failing read clears the count.
    read = 99;
    EXPECT_EQ(STG_E_SEEKERROR, bytes->ReadAt(At(offset), buffer, sizeof buffer, &read));
    EXPECT_EQ(0u, read);
  }
  EXPECT_EQ(0u, bytes->Release());
}

// Four bytes at offset 100 make a file of 104 bytes whose first 100 read as zeros. The refused
// write clears its count and, as the final content shows, adds nothing.
TEST_F(FileArray, AWriteBeyondTheEndExtendsTheFile) {
  KELNmdFileLockBytes* bytes = MustOpen(STGM_READWRITE, 1);
  ASSERT_NE(nullptr, bytes);
  uint32_t written = 0;
  EXPECT_EQ(S_OK, bytes->WriteAt(At(100), "abcd", 4, &written));
  EXPECT_EQ(4u, written);
  EXPECT_EQ(104u, StatSize(bytes));
  EXPECT_EQ(STG_E_SEEKERROR, bytes->WriteAt(At(0x80000000ull), "abcd", 4, &written));
  EXPECT_EQ(0u, written);
  EXPECT_EQ(S_OK, bytes->Flush());
  EXPECT_EQ(0u, bytes->Release());
  EXPECT_EQ(std::string(100, '\0') + "abcd", Content());
}

TEST_F(FileArray, SetSizeFollowsInStatAndIsRefusedToAReader) {
  ASSERT_TRUE(WriteWholeFile(path_, "0123456789"));
  KELNmdFileLockBytes* reader = MustOpen(STGM_READ, 0);
  ASSERT_NE(nullptr, reader);
  EXPECT_EQ(STG_E_INVALIDFLAG, reader->SetSize(At(2)));
  uint32_t written = 0;
  EXPECT_NE(S_OK, reader->WriteAt(At(0), "x", 1, &written));
  // The reader has to go before the writer opens, or its lock would refuse the writer.
  EXPECT_EQ(0u, reader->Release());
  EXPECT_EQ("0123456789", Content());

  KELNmdFileLockBytes* writer = MustOpen(STGM_READWRITE, 0);
  ASSERT_NE(nullptr, writer);
  EXPECT_EQ(S_OK, writer->SetSize(At(4)));
  EXPECT_EQ(4u, StatSize(writer));
  // Cutting from 10 to 4 and growing to 6 must give zeros at 4 and 5, not the old digits.
  EXPECT_EQ(S_OK, writer->SetSize(At(6)));
  EXPECT_EQ(6u, StatSize(writer));
  EXPECT_EQ(STG_E_SEEKERROR, writer->SetSize(At(0x80000000ull)));
  // The low half is 4, so a size cut down to 32 bits would shorten the file; it has to stay at 6.
  EXPECT_EQ(STG_E_SEEKERROR, writer->SetSize(At(0x100000004ull)));
  EXPECT_EQ(6u, StatSize(writer));
  EXPECT_EQ(0u, writer->Release());
  // The explicit length is needed because a string built from the bare literal would stop at the
  // first null.
  EXPECT_EQ(std::string("0123\0\0", 6), Content());
}

TEST_F(FileArray, StatGivesTheCallerItsOwnCopyOfThePath) {
  ASSERT_TRUE(WriteWholeFile(path_, "x"));
  KELNmdFileLockBytes* bytes = MustOpen(STGM_READ | STGM_TRANSACTED, 0);
  ASSERT_NE(nullptr, bytes);
  STATSTG stat;
  ASSERT_EQ(S_OK, bytes->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(nullptr, stat.pwcsName);
  EXPECT_EQ(STGM_READ | STGM_TRANSACTED, stat.grfMode);
  EXPECT_EQ(1u, stat.cbSize.QuadPart);
  EXPECT_EQ(0u, stat.type);
  // The second round asks again after the first name was freed, which works only if the array kept
  // its own path apart from the copy.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(S_OK, bytes->Stat(&stat, STATFLAG_DEFAULT));
    ASSERT_NE(nullptr, stat.pwcsName);
    EXPECT_EQ(wide_, std::u16string(stat.pwcsName));
    KELNmdTaskMemFree(stat.pwcsName);
  }
  EXPECT_EQ(0u, bytes->Release());
}

TEST_F(FileArray, TimesAreReadAtOpen) {
  FILETIME before;
  // Taken before the open, so the times of the newly created file should lie close to it.
  FILETIME now = kel::platform::Platform::Get().CurrentFileTime();
  before = now;
  KELNmdFileLockBytes* bytes = MustOpen(STGM_READWRITE, 1);
  ASSERT_NE(nullptr, bytes);
  STATSTG stat;
  ASSERT_EQ(S_OK, bytes->Stat(&stat, STATFLAG_NONAME));
  // Joins the two halves into one count of 100-nanosecond ticks.
  auto ticks = [](const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // File systems keep times at their own granularity: allow a few seconds.
  const uint64_t slack = 5ull * 10000000ull;
  for (const FILETIME& t : {stat.ctime, stat.mtime, stat.atime}) {
    // The slack is added on the left, since subtracting it from an unsigned value could wrap.
    EXPECT_GE(ticks(t) + slack, ticks(before));
    EXPECT_LE(ticks(t), ticks(before) + slack);
  }
  EXPECT_EQ(0u, bytes->Release());
}

TEST_F(FileArray, AnswersTheByteArrayIdentifierOnly) {
  KELNmdFileLockBytes* bytes = MustOpen(STGM_READWRITE, 1);
  ASSERT_NE(nullptr, bytes);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(S_OK, bytes->QueryInterface(IID_ILockBytes, &out));
  // The pointer handed out must be the interface part of the object, because callers cast the void
  // pointer straight to it.
  EXPECT_EQ(static_cast<KELILockBytes*>(bytes), out);
  // A successful query added a reference, and this gives it back. The refused queries below add
  // none, which the final release to 0 confirms.
  EXPECT_EQ(1u, bytes->Release());
  for (const IID* iid : {&IID_IUnknown, &IID_KELNmdMemLockBytes, &IID_IStorage}) {
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, bytes->QueryInterface(*iid, &out));
    EXPECT_EQ(nullptr, out);
  }
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, bytes->LockRegion(At(0), At(0), 0));
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, bytes->UnlockRegion(At(0), At(0), 0));
  EXPECT_EQ(0u, bytes->Release());
}

// A default-constructed array has no file. Reading, writing, flushing and Stat report an invalid
// handle while SetSize answers STG_E_INVALIDFLAG, and the name and the read count are still
// cleared on failure.
TEST(FileArrayWithoutFile, ReportsAnInvalidHandle) {
  KELNmdFileLockBytes bytes;
  STATSTG stat;
  EXPECT_EQ(STG_E_INVALIDHANDLE, bytes.Stat(&stat, STATFLAG_DEFAULT));
  EXPECT_EQ(nullptr, stat.pwcsName);
  char buffer[4];
  uint32_t count = 9;
  EXPECT_EQ(STG_E_INVALIDHANDLE, bytes.ReadAt(At(0), buffer, 4, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(STG_E_INVALIDHANDLE, bytes.WriteAt(At(0), buffer, 4, &count));
  EXPECT_EQ(STG_E_INVALIDHANDLE, bytes.Flush());
  EXPECT_EQ(STG_E_INVALIDFLAG, bytes.SetSize(At(0)));
}

TEST_F(FileArray, AFolderOrAnInvalidPathIsRefused) {
  HRESULT rc = S_OK;
  std::u16string folder = kel::test::Widen(dir_.Path());
  KELNmdFileLockBytes onFolder(folder.c_str(), nullptr, STGM_READ, 0, rc);
  EXPECT_EQ(STG_E_ACCESSDENIED, rc);
  KELNmdFileLockBytes onNull(nullptr, nullptr, STGM_READ, 0, rc);
  EXPECT_EQ(STG_E_INVALIDNAME, rc);
  // 0xD800 is the first half of a surrogate pair, and an x follows instead of the second half, so
  // the path has no valid UTF-8 form.
  const KELCHAR loneSurrogate[] = {u'/', u't', 0xD800, u'x', 0};
  KELNmdFileLockBytes onSurrogate(loneSurrogate, nullptr, STGM_READWRITE, 1, rc);
  EXPECT_EQ(STG_E_INVALIDNAME, rc);
  std::u16string inMissingFolder = dir_.WideFile("nowhere/doc.k3");
  // The create argument makes the file but not its parent folder, so a missing folder reports as
  // file not found.
  KELNmdFileLockBytes onMissingFolder(inMissingFolder.c_str(), nullptr, STGM_READWRITE, 1, rc);
  EXPECT_EQ(STG_E_FILENOTFOUND, rc);
}

using kel::test::FaultyPlatform;

TEST_F(FileArray, FlushFailuresGoThroughTheErrorTable) {
  FaultyPlatform faults;
  KELNmdFileLockBytes* bytes = MustOpen(STGM_READWRITE, 1);
  ASSERT_NE(nullptr, bytes);
  // The fault stays in force until it is set to 0. The same platform call fails with two different
  // codes, so the result must come from the code and not from the call.
  faults.Fail(FaultyPlatform::kSyncFile, kel::platform::kErrDiskFull);
  EXPECT_EQ(STG_E_MEDIUMFULL, bytes->Flush());
  faults.Fail(FaultyPlatform::kSyncFile, kel::platform::kErrWriteFault);
  EXPECT_EQ(STG_E_WRITEFAULT, bytes->Flush());
  faults.Fail(FaultyPlatform::kSyncFile, 0);
  EXPECT_EQ(S_OK, bytes->Flush());
  EXPECT_EQ(0u, bytes->Release());
}

TEST_F(FileArray, AShortWriteIsAFailureAndTheArrayStaysUsable) {
  FaultyPlatform faults;
  KELNmdFileLockBytes* bytes = MustOpen(STGM_READWRITE, 1);
  ASSERT_NE(nullptr, bytes);
  // Half of 4 bytes would be 2, yet the caller must see 0 written when the write fails.
  faults.shortWrites = true;  // half the bytes are reported written
  faults.Fail(FaultyPlatform::kWriteFileAt, kel::platform::kErrDiskFull);
  uint32_t written = 99;
  EXPECT_EQ(STG_E_MEDIUMFULL, bytes->WriteAt(At(0), "abcd", 4, &written));
  EXPECT_EQ(0u, written);
  faults.Fail(FaultyPlatform::kWriteFileAt, 0);
  // Writing the same bytes at the same offset again succeeds once the error is cleared, so the
  // failure left no lasting state in the array.
  EXPECT_EQ(S_OK, bytes->WriteAt(At(0), "abcd", 4, &written));
  EXPECT_EQ(4u, written);
  EXPECT_EQ(0u, bytes->Release());
}

// The lock comes before the emptying, so a failed lock leaves the content whole. The single close
// shows that the opened handle is not leaked on this path.
TEST_F(FileArray, AFileThatCouldNotBeLockedIsStillClosedAndNotEmptied) {
  ASSERT_TRUE(WriteWholeFile(path_, "content"));
  FaultyPlatform faults;
  faults.Fail(FaultyPlatform::kLockFile, kel::platform::kErrLockViolation);
  EXPECT_EQ(STG_E_LOCKVIOLATION, TryOpen(STGM_READWRITE | STGM_CREATE, 1));
  EXPECT_EQ(1u, faults.Count(FaultyPlatform::kCloseFile));
  EXPECT_EQ("content", Content());
}

TEST_F(FileArray, AFailedEmptyingIsReportedAndTheFileClosed) {
  ASSERT_TRUE(WriteWholeFile(path_, "content"));
  FaultyPlatform faults;
  faults.Fail(FaultyPlatform::kTruncateFile, kel::platform::kErrAccessDenied);
  EXPECT_EQ(STG_E_ACCESSDENIED, TryOpen(STGM_READWRITE | STGM_CREATE, 1));
  EXPECT_EQ(1u, faults.Count(FaultyPlatform::kCloseFile));
  faults.Fail(FaultyPlatform::kTruncateFile, 0);
  // This open could not get its lock if the failed one still held the file. Its own release
  // accounts for the second close.
  EXPECT_EQ(S_OK, TryOpen(STGM_READWRITE, 0));
  EXPECT_EQ(2u, faults.Count(FaultyPlatform::kCloseFile));
}

}  // namespace
