/*
 * Runs the platform's file operations against real files in a temporary folder: opening, locking,
 * positioned transfers, times, moves, deletion, permissions, identity and syncing. Files are
 * mostly prepared and inspected by means other than the platform, through the test helpers,
 * std::filesystem and plain POSIX calls, so that a mistake in the platform cannot hide itself. The
 * fixture's Open records each valid handle, Close strikes it off again, and TearDown closes
 * whatever a test left open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "src/platform/platform.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kel::platform::FileAccess;
using kel::platform::FileDisposition;
using kel::platform::FileHandle;
using kel::platform::kInvalidFile;
using kel::platform::kOk;
using kel::platform::Platform;
using kel::test::ReadWholeFile;
using kel::test::TempDir;
using kel::test::WriteWholeFile;

class PosixFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.Path().empty()); }
  void TearDown() override {
    for (FileHandle h : open_) os_.CloseFile(h);
  }

  // Whether to record the handle is decided by its value and not by the return code, so a failed
  // open must leave kInvalidFile in it.
  int32_t Open(const std::string& name, FileAccess access, FileDisposition disposition,
               FileHandle* handle) {
    int32_t rc = os_.OpenFile(dir_.WideFile(name).c_str(), access, disposition, handle);
    if (*handle != kInvalidFile) open_.push_back(*handle);
    return rc;
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
  // test goes on with kInvalidFile.
  FileHandle MustOpen(const std::string& name, FileAccess access = FileAccess::kReadWrite,
                      FileDisposition disposition = FileDisposition::kOpenExisting) {
    FileHandle h = kInvalidFile;
    EXPECT_EQ(kOk, Open(name, access, disposition, &h));
    return h;
  }

  // Removes the entry by copying the last one over it and dropping the last: closing r2 in [r1,
  // r2, w] leaves [r1, w]. The handle must be one that Open recorded, since an entry is dropped in
  // any case.
  void Close(FileHandle handle) {
    EXPECT_EQ(kOk, os_.CloseFile(handle));
    for (auto& h : open_) {
      if (h == handle) h = open_.back();
    }
    open_.pop_back();
  }

  std::string Content(const std::string& name) {
    std::string content;
    EXPECT_TRUE(ReadWholeFile(dir_.File(name), &content));
    return content;
  }

  Platform& os_ = Platform::Get();
  TempDir dir_;
  std::vector<FileHandle> open_;
};

TEST_F(PosixFiles, DispositionsCreateOrRefuseAndNeverTruncate) {
  FileHandle h = kInvalidFile;
  EXPECT_EQ(kel::platform::kErrFileNotFound,
            Open("f", FileAccess::kRead, FileDisposition::kOpenExisting, &h));
  EXPECT_EQ(kInvalidFile, h);
  h = MustOpen("f", FileAccess::kReadWrite, FileDisposition::kCreateNew);
  Close(h);
  EXPECT_EQ(kel::platform::kErrFileExists,
            Open("f", FileAccess::kReadWrite, FileDisposition::kCreateNew, &h));
  // Before this call h still held the number of the closed file, so this shows that a failed open
  // overwrites the handle.
  EXPECT_EQ(kInvalidFile, h);
  ASSERT_TRUE(WriteWholeFile(dir_.File("f"), "content"));
  // Opens the existing file and keeps its content, unlike CREATE_ALWAYS on Windows, which would
  // empty it.
  h = MustOpen("f", FileAccess::kReadWrite, FileDisposition::kCreateAlways);
  Close(h);
  EXPECT_EQ("content", Content("f"));
}

// Each open has a lock of its own, even within one process. Classic POSIX record locks belong to
// the process and would let all these requests through. The second argument of LockFile asks for
// an exclusive lock when true and a shared one when false.
TEST_F(PosixFiles, LocksOfOneProcessConflictAsOneWriterOrManyReaders) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("f"), "x"));
  FileHandle r1 = MustOpen("f", FileAccess::kRead);
  FileHandle r2 = MustOpen("f", FileAccess::kRead);
  FileHandle w = MustOpen("f", FileAccess::kReadWrite);
  EXPECT_EQ(kOk, os_.LockFile(r1, false));
  EXPECT_EQ(kOk, os_.LockFile(r2, false));
  EXPECT_EQ(kel::platform::kErrSharingViolation, os_.LockFile(w, true));
  EXPECT_EQ(kOk, os_.UnlockFile(r1));
  // r2 still holds its shared lock, so releasing r1 alone is not enough for the writer.
  EXPECT_EQ(kel::platform::kErrSharingViolation, os_.LockFile(w, true));
  Close(r2);  // closing the description releases its lock
  EXPECT_EQ(kOk, os_.LockFile(w, true));
  FileHandle r3 = MustOpen("f", FileAccess::kRead);
  EXPECT_EQ(kel::platform::kErrSharingViolation, os_.LockFile(r3, false));
}

// A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
// platform that did so would hang this test.
TEST_F(PosixFiles, FoldersAndFifosAreRefusedWithoutWaiting) {
  ASSERT_EQ(0, mkfifo(dir_.File("pipe").c_str(), 0600));
  fs::create_directory(dir_.File("sub"));
  for (const char* name : {"pipe", "sub"}) {
    SCOPED_TRACE(name);
    for (FileAccess access : {FileAccess::kRead, FileAccess::kReadWrite}) {
      FileHandle h = kInvalidFile;
      EXPECT_EQ(kel::platform::kErrAccessDenied,
                Open(name, access, FileDisposition::kOpenExisting, &h));
      EXPECT_EQ(kInvalidFile, h);
    }
    char buffer[4];
    // Starts at a value other than 0, so the check below proves that a refused read resets the
    // count.
    uint32_t read = 7;
    EXPECT_EQ(kel::platform::kErrAccessDenied,
              os_.ReadFilePrefix(dir_.WideFile(name).c_str(), buffer, 4, &read));
    EXPECT_EQ(0u, read);
  }
}

TEST_F(PosixFiles, PositionedTransfersAndSizes) {
  FileHandle h = MustOpen("f", FileAccess::kReadWrite, FileDisposition::kCreateNew);
  uint32_t count = 0;
  // Writing 3 bytes at offset 10 of an empty file leaves a gap before them and makes the size 13.
  EXPECT_EQ(kOk, os_.WriteFileAt(h, 10, "abc", 3, &count));
  EXPECT_EQ(3u, count);
  uint64_t size = 0;
  EXPECT_EQ(kOk, os_.GetFileSize(h, &size));
  EXPECT_EQ(13u, size);
  char buffer[8] = {};
  // Only offsets 11 and 12 lie before the end, so 2 of the 8 bytes asked for arrive. A short read
  // is a success, and so is one wholly past the end, with a count of 0.
  EXPECT_EQ(kOk, os_.ReadFileAt(h, 11, buffer, sizeof buffer, &count));
  EXPECT_EQ(2u, count);
  EXPECT_EQ(0, std::memcmp(buffer, "bc", 2));
  EXPECT_EQ(kOk, os_.ReadFileAt(h, 1000, buffer, sizeof buffer, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(kOk, os_.TruncateFile(h, 4));
  EXPECT_EQ(kOk, os_.GetFileSize(h, &size));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(kOk, os_.SyncFile(h));
  // As a signed file offset this value would be -1, so it has to be refused before it reaches the
  // system.
  EXPECT_EQ(kel::platform::kErrNegativeSeek, os_.ReadFileAt(h, ~0ull, buffer, 1, &count));
  EXPECT_EQ(kel::platform::kErrNegativeSeek, os_.WriteFileAt(h, ~0ull, buffer, 1, &count));
  EXPECT_EQ(kel::platform::kErrNegativeSeek, os_.TruncateFile(h, ~0ull));
}

TEST_F(PosixFiles, AReaderCannotWrite) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("f"), "x"));
  FileHandle h = MustOpen("f", FileAccess::kRead);
  uint32_t count = 9;
  int32_t rc = os_.WriteFileAt(h, 0, "y", 1, &count);
  EXPECT_NE(kOk, rc);
  EXPECT_EQ(0u, count);
  EXPECT_EQ("x", Content("f"));
}

TEST_F(PosixFiles, TimesAreThoseOfTheFile) {
  FILETIME before = os_.CurrentFileTime();
  FileHandle h = MustOpen("f", FileAccess::kReadWrite, FileDisposition::kCreateNew);
  kel::platform::FileTimes times;
  ASSERT_EQ(kOk, os_.GetFileTimes(h, &times));
  auto ticks = [](const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // FILETIME counts in steps of 100 nanoseconds, ten million to the second, so this is five
  // seconds. File stamps may come from a coarser clock than CurrentFileTime and so lie slightly
  // before it.
  const uint64_t slack = 5ull * 10000000ull;
  for (const FILETIME& t : {times.creation, times.access, times.write}) {
    EXPECT_GE(ticks(t) + slack, ticks(before));
    EXPECT_LE(ticks(t), ticks(before) + slack);
  }
}

TEST_F(PosixFiles, PathsAreSpelledInUtf8) {
  // The name mixes UTF-8 sequences of two, three and four bytes, the last from a surrogate pair.
  const std::string name = "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80";
  FileHandle h = MustOpen(name, FileAccess::kReadWrite, FileDisposition::kCreateNew);
  Close(h);
  EXPECT_TRUE(fs::exists(dir_.File(name)));
  std::u16string broken = kel::test::Widen(dir_.Path()) + u"/x";
  // A lone surrogate has no UTF-8 form. The path is refused, not spelled with a substitute, which
  // would name a different file.
  broken.push_back(static_cast<char16_t>(0xDC00));
  h = kInvalidFile;
  EXPECT_EQ(kel::platform::kErrInvalidName,
            os_.OpenFile(broken.c_str(), FileAccess::kReadWrite, FileDisposition::kCreateNew, &h));
  EXPECT_EQ(kInvalidFile, h);
  EXPECT_EQ(kel::platform::kErrInvalidName,
            os_.OpenFile(nullptr, FileAccess::kRead, FileDisposition::kOpenExisting, &h));
}

TEST_F(PosixFiles, MovesNeverReplace) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("a"), "a"));
  ASSERT_TRUE(WriteWholeFile(dir_.File("b"), "b"));
  // POSIX rename silently replaces an existing target, so this refusal has to come from the
  // platform. The contents read below show that b was left alone.
  EXPECT_EQ(kel::platform::kErrAlreadyExists,
            os_.MoveFile(dir_.WideFile("a").c_str(), dir_.WideFile("b").c_str()));
  EXPECT_EQ(kel::platform::kErrFileNotFound,
            os_.MoveFile(dir_.WideFile("none").c_str(), dir_.WideFile("c").c_str()));
  EXPECT_EQ(kOk, os_.MoveFile(dir_.WideFile("a").c_str(), dir_.WideFile("c").c_str()));
  EXPECT_EQ("a", Content("c"));
  EXPECT_EQ("b", Content("b"));
  EXPECT_FALSE(fs::exists(dir_.File("a")));
}

TEST_F(PosixFiles, DeleteUnlinksOrReportsWhy) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("a"), "a"));
  EXPECT_EQ(kOk, os_.DeleteFile(dir_.WideFile("a").c_str()));
  EXPECT_EQ(kel::platform::kErrFileNotFound, os_.DeleteFile(dir_.WideFile("a").c_str()));
}

TEST_F(PosixFiles, SecurityCopyTakesThePermissionBits) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("a"), "a"));
  ASSERT_TRUE(WriteWholeFile(dir_.File("b"), "b"));
  // Both modes are set outright because the umask shapes those of new files. They differ, so the
  // copy has to change something.
  ASSERT_EQ(0, chmod(dir_.File("a").c_str(), 0640));
  ASSERT_EQ(0, chmod(dir_.File("b").c_str(), 0777));
  EXPECT_EQ(kOk, os_.CopyFileSecurity(dir_.WideFile("a").c_str(), dir_.WideFile("b").c_str()));
  struct stat info;
  ASSERT_EQ(0, stat(dir_.File("b").c_str(), &info));
  // The mask drops the file type, which st_mode also carries.
  EXPECT_EQ(0640u, info.st_mode & 07777);
}

TEST_F(PosixFiles, PrefixReadsTakeTheFirstBytes) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("a"), "0123456789"));
  char buffer[16];
  uint32_t read = 0;
  EXPECT_EQ(kOk, os_.ReadFilePrefix(dir_.WideFile("a").c_str(), buffer, 4, &read));
  EXPECT_EQ(4u, read);
  EXPECT_EQ(0, std::memcmp(buffer, "0123", 4));
  EXPECT_EQ(kOk, os_.ReadFilePrefix(dir_.WideFile("a").c_str(), buffer, 16, &read));
  EXPECT_EQ(10u, read);
  EXPECT_EQ(kel::platform::kErrFileNotFound,
            os_.ReadFilePrefix(dir_.WideFile("none").c_str(), buffer, 4, &read));
  EXPECT_EQ(0u, read);
}

TEST_F(PosixFiles, IdentityFollowsTheFileNotTheName) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("a"), "a"));
  ASSERT_TRUE(WriteWholeFile(dir_.File("b"), "b"));
  // A hard link is a second name for the same inode, so a and a2 must agree in both device and
  // inode, while b has an inode of its own.
  fs::create_hard_link(dir_.File("a"), dir_.File("a2"));
  kel::platform::FileIdentity a, a2, b;
  ASSERT_EQ(kOk, os_.GetFileIdentity(dir_.WideFile("a").c_str(), &a));
  ASSERT_EQ(kOk, os_.GetFileIdentity(dir_.WideFile("a2").c_str(), &a2));
  ASSERT_EQ(kOk, os_.GetFileIdentity(dir_.WideFile("b").c_str(), &b));
  EXPECT_EQ(a.device, a2.device);
  EXPECT_EQ(a.inode, a2.inode);
  EXPECT_NE(a.inode, b.inode);
  EXPECT_EQ(kel::platform::kErrFileNotFound,
            os_.GetFileIdentity(dir_.WideFile("none").c_str(), &b));
}

TEST_F(PosixFiles, ParentFolderSyncs) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("a"), "a"));
  EXPECT_EQ(kOk, os_.SyncParentFolder(dir_.WideFile("a").c_str()));
  // A name without a slash has the current folder as its parent, and one directly below the root
  // has the root. Neither file is created here; only the parent matters.
  EXPECT_EQ(kOk, os_.SyncParentFolder(u"relative-name"));
  EXPECT_EQ(kOk, os_.SyncParentFolder(u"/top-level-name"));
  EXPECT_EQ(kel::platform::kErrFileNotFound, os_.SyncParentFolder(dir_.WideFile("none/a").c_str()));
}

}  // namespace
