// What changes that were never committed leave behind, as a host sees it
// through the exported functions: room they wrote past the document's last
// byte in use goes back once the document is opened for writing, a write
// that the byte array cannot hold leaves the document writable, and a
// document created and released without a commit opens as an empty one.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/interface_ref.h"
#include "tests/entry/entry_fixture.h"
#include "tests/support/bounded_lock_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_dump.h"

namespace kel {
namespace test {
namespace {

// Checks what happens to space and content that no root commit ever covered. The tests imitate a
// process that dies by copying the file while its root is still open, or by appending raw bytes to
// a byte array, and then reopen the document. Opening for reading must leave the length alone,
// while opening for writing must give the unused room back. A byte array with a size limit covers
// writes that fail partway, and a last group covers documents created but never committed. Sizes
// are compared with the last committed length, and the surviving tree is compared with a dump.
constexpr uint32_t kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kOpenRWT = kOpenRW | STGM_TRANSACTED;

// Holds one interface reference.
// A stream of `storage` made (or replaced) with `data` and committed, in the
// storage's own mode.
HRESULT Put(KELIStorage* storage, const char16_t* name, const std::string& data, uint32_t mode) {
  // The holder releases the stream on every return path, including the early one.
  Ref<KELIFStream> stream;
  // STGM_CREATE replaces a stream of the same name, so a round can put the same name again.
  HRESULT rc = storage->CreateStream(name, mode | STGM_CREATE, 0, 0, stream.out());
  if (rc != S_OK) return rc;
  uint32_t written = 0;
  rc = stream->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
  // A short write that still reports S_OK is turned into an error, so callers need to test one
  // result only.
  if (rc == S_OK && written != data.size()) rc = STG_E_WRITEFAULT;
  // Hands the data to the storage; in a transacted root it stays uncommitted until the caller
  // commits the root.
  if (rc == S_OK) rc = stream->Commit(0);
  return rc;
}

uint64_t FileSize(const std::string& path) {
  std::string bytes;
  // Zero stands for an empty file and for one that cannot be read.
  return ReadWholeFile(path, &bytes) ? bytes.size() : 0;
}

KELNmdContainerInfo InspectFile(const std::string& path) {
  KELNmdContainerInfo info = {};
  std::string bytes;
  EXPECT_TRUE(ReadWholeFile(path, &bytes));
  // Works on a copy in memory, so inspecting cannot change the length of the file under test.
  KELILockBytes* copy = MemoryCopy(bytes.data(), bytes.size());
  EXPECT_EQ(S_OK, KELNmdInspectContainer(copy, &info));
  copy->Release();
  return info;
}

// --- Room written by changes never committed ---

TEST(UncommittedRoom, AFileDocumentShrinksBackAfterInterruptedWrites) {
  TempDir dir;
  const std::string path = dir.File("d.k3");
  const std::u16string wide = dir.WideFile("d.k3");
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdCreateDocFile(wide.c_str(), kCreateRW, 0, root.out()));
    ASSERT_EQ(S_OK, Put(root.get(), u"notes", std::string(22, 'n'), kOpenRW));
    ASSERT_EQ(S_OK, root->Commit(0));
  }
  // The baseline for the size limits below: one small stream, committed.
  const uint64_t committed = FileSize(path);
  const std::string big(1 << 20, 'b');
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Declared outside the inner block because it must outlive the root, whose release may change
    // the file.
    std::string left;
    {
      Ref<KELIStorage> root;
      ASSERT_EQ(S_OK, KELNmdOpenStorage(wide.c_str(), nullptr, kOpenRWT, nullptr, 0, root.out()));
      // Writes 1 MiB and commits the stream but never the root, so the document on disk still does
      // not name it.
      ASSERT_EQ(S_OK, Put(root.get(), u"big", big, kOpenRWT));
      // The process dies here: the file stays as it stands.
      ASSERT_TRUE(ReadWholeFile(path, &left));
    }
    // Puts back the bytes saved while the root was open, undoing whatever its release did to the
    // file.
    ASSERT_TRUE(WriteWholeFile(path, left));
    // The room one interrupted write left is what the next one reuses.
    EXPECT_LT(FileSize(path), committed + big.size() + 65536);
  }
  const KELNmdContainerInfo info = InspectFile(path);
  // The tail must hold at least the abandoned megabyte, or the shrinking checked later would prove
  // nothing.
  EXPECT_GE(info.tailBytes, big.size());
  // The bytes in use and the tail together account for the whole file.
  EXPECT_EQ(FileSize(path), info.reach + info.tailBytes);
  {
    // A reader leaves the tail where it is.
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdOpenStorage(wide.c_str(), nullptr, kRead, nullptr, 0, root.out()));
  }
  EXPECT_EQ(info.reach + info.tailBytes, FileSize(path));
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdOpenStorage(wide.c_str(), nullptr, kOpenRW, nullptr, 0, root.out()));
    ASSERT_EQ(S_OK, Put(root.get(), u"tiny", "abc", kOpenRW));
    ASSERT_EQ(S_OK, root->Commit(0));
  }
  // Allows 8 KiB over the baseline for the tiny stream and its commit, far below the megabyte that
  // was there.
  EXPECT_LT(FileSize(path), committed + 8192);
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(path, &bytes));
  TreeDump tree;
  ASSERT_EQ(S_OK, DumpImage(bytes, &tree));
  // There is no "big" entry, because no root commit ever covered it.
  EXPECT_EQ((TreeDump{{"/", StorageValue(CLSID{})},
                      {"/notes", StreamValue(std::string(22, 'n'))},
                      {"/tiny", StreamValue("abc")}}),
            tree);
}

struct ReachCase {
  const char* name;
  BoundedLockBytes::Crossing crossing;
  uint32_t mode;
};
void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

// Each entry pairs what the byte array does when a write crosses its limit with the mode the
// document is opened in.
const ReachCase kReachCases[] = {
    {"WrittenWholeDirect", BoundedLockBytes::Crossing::kWhole, kOpenRW},
    {"WrittenWholeTransacted", BoundedLockBytes::Crossing::kWhole, kOpenRWT},
    {"GrowsThenFailsDirect", BoundedLockBytes::Crossing::kGrowsThenFails, kOpenRW},
    {"GrowsThenFailsTransacted", BoundedLockBytes::Crossing::kGrowsThenFails, kOpenRWT},
    {"RefusedDirect", BoundedLockBytes::Crossing::kRefused, kOpenRW},
};

class PastTheReach : public ::testing::TestWithParam<ReachCase> {};

constexpr uint64_t kLimit = 256 * 1024;

TEST_P(PastTheReach, AWriteTheByteArrayCannotHoldLeavesTheDocumentWritable) {
  const ReachCase& c = GetParam();
  // The test owns this first reference and gives it up in the last line.
  auto* bytes = new BoundedLockBytes(kLimit, c.crossing);
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdCreateOnILockBytes(bytes, kCreateRW, 0, root.out()));
    ASSERT_EQ(S_OK, Put(root.get(), u"keep", "kept", kOpenRW));
    ASSERT_EQ(S_OK, root->Commit(0));
  }
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes, nullptr, c.mode, nullptr, 0, root.out()));
    // 300 KiB is 307200 bytes against a limit of 262144, so the data cannot fit whatever the
    // crossing does.
    EXPECT_NE(S_OK, Put(root.get(), u"big", std::string(300 * 1024, 'b'), c.mode));
    // Checked while the root is still open: the failed write must not leave the array filled up to
    // its limit.
    EXPECT_LT(bytes->Size(), kLimit);
    // One failure leaves room for the next small change and its commit.
    ASSERT_EQ(S_OK, root->DestroyElement(u"big"));
    ASSERT_EQ(S_OK, Put(root.get(), u"tiny", "abc", c.mode));
    ASSERT_EQ(S_OK, root->Commit(0));
    // A second change and commit show that the first one did not use up the last free room.
    ASSERT_EQ(S_OK, Put(root.get(), u"more", "xyz", c.mode));
    ASSERT_EQ(S_OK, root->Commit(0));
  }
  {
    Ref<KELIStorage> root;
    // Reopened in direct mode for every case, so the result does not depend on how the earlier
    // changes were made.
    ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes, nullptr, kOpenRW, nullptr, 0, root.out()));
    ASSERT_EQ(S_OK, Put(root.get(), u"later", "def", kOpenRW));
    ASSERT_EQ(S_OK, root->Commit(0));
    TreeDump tree;
    ASSERT_EQ(S_OK, DumpTree(root.get(), &tree));
    EXPECT_EQ((TreeDump{{"/", StorageValue(CLSID{})},
                        {"/keep", StreamValue("kept")},
                        {"/later", StreamValue("def")},
                        {"/more", StreamValue("xyz")},
                        {"/tiny", StreamValue("abc")}}),
              tree);
  }
  // A count of zero means every root and stream on the array gave its reference back.
  EXPECT_EQ(0u, bytes->Release());
}

INSTANTIATE_TEST_SUITE_P(Crossings, PastTheReach, ::testing::ValuesIn(kReachCases),
                         [](const ::testing::TestParamInfo<ReachCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(UncommittedRoom, AByteArrayLeftPastItsReachTakesSmallChangesOnceReopened) {
  // What a write that crossed the reach, then died, leaves: the committed
  // document, and bytes past the reach that nothing names.
  auto* bytes = new BoundedLockBytes(kLimit, BoundedLockBytes::Crossing::kWhole);
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdCreateOnILockBytes(bytes, kCreateRW, 0, root.out()));
    ASSERT_EQ(S_OK, Put(root.get(), u"keep", "kept", kOpenRW));
    ASSERT_EQ(S_OK, root->Commit(0));
  }
  const uint64_t committed = bytes->Size();
  // Grows the raw bytes behind the document's back to 266240, which is 4096 over the limit, with
  // filler that belongs to no stream.
  bytes->bytes.resize(kLimit + 4096, 'z');
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes, nullptr, kOpenRW, nullptr, 0, root.out()));
    // The array already stands past its limit, so this write depends on the open above having made
    // room.
    ASSERT_EQ(S_OK, Put(root.get(), u"tiny", "abc", kOpenRW));
    ASSERT_EQ(S_OK, root->Commit(0));
  }
  // Far under the limit, so the filler is gone and has not been built upon.
  EXPECT_LT(bytes->Size(), committed + 8192);
  EXPECT_EQ(0u, bytes->Release());
}

// --- A document created and released without a commit ---

struct NeverCommittedCase {
  const char* name;
  bool inFile;
  uint32_t mode;
};
void PrintTo(const NeverCommittedCase& c, std::ostream* os) { *os << c.name; }

const NeverCommittedCase kNeverCommittedCases[] = {
    {"FileRead", true, kRead},           {"FileReadWrite", true, kOpenRW},
    {"FileTransacted", true, kOpenRWT},  {"MemoryRead", false, kRead},
    {"MemoryReadWrite", false, kOpenRW}, {"MemoryTransacted", false, kOpenRWT},
};

class NeverCommitted : public ::testing::TestWithParam<NeverCommittedCase> {};

TEST_P(NeverCommitted, OpensAsAnEmptyDocumentThatTakesACommit) {
  const NeverCommittedCase& c = GetParam();
  TempDir dir;
  const std::u16string wide = dir.WideFile("new.k3");
  // Made for the file cases as well, so the release at the end needs no condition.
  KELNmdMemLockBytes* memory = NewOwningArray();
  // Lets the rest of the test open either medium with one call, in whatever mode it passes.
  auto open = [&](uint32_t mode, KELIStorage** root) {
    return c.inFile ? KELNmdOpenStorage(wide.c_str(), nullptr, mode, nullptr, 0, root)
                    : KELNmdOpenOnILockBytes(memory, nullptr, mode, nullptr, 0, root);
  };
  {
    Ref<KELIStorage> root;
    // The holder releases the root at the end of this block with nothing committed.
    ASSERT_EQ(S_OK, c.inFile ? KELNmdCreateDocFile(wide.c_str(), kCreateRW, 0, root.out())
                             : KELNmdCreateOnILockBytes(memory, kCreateRW, 0, root.out()));
  }
  if (c.inFile) {
    // The last test expects the same length once an abandoned write has been cleared away.
    EXPECT_EQ(64u, FileSize(dir.File("new.k3")));
    EXPECT_EQ(S_OK, KELNmdIsStorageFile(wide.c_str()));
  }
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, open(c.mode, root.out()));
    TreeDump tree;
    ASSERT_EQ(S_OK, DumpTree(root.get(), &tree));
    EXPECT_EQ((TreeDump{{"/", StorageValue(CLSID{})}}), tree);
    STATSTG stat;
    // STATFLAG_NONAME leaves the name out, so there is no block to free afterwards.
    ASSERT_EQ(S_OK, root->Stat(&stat, STATFLAG_NONAME));
    EXPECT_EQ(static_cast<uint32_t>(STGTY_STORAGE), stat.type);
    // A reader may not write, so the read cases stop here and expect the document to be still
    // empty below.
    if (c.mode != kRead) {
      ASSERT_EQ(S_OK, Put(root.get(), u"first", "one", c.mode));
      ASSERT_EQ(S_OK, root->Commit(0));
    }
  }
  Ref<KELIStorage> root;
  // A fresh read-only open shows what was really stored and not what the earlier root held in
  // memory.
  ASSERT_EQ(S_OK, open(kRead, root.out()));
  TreeDump tree;
  ASSERT_EQ(S_OK, DumpTree(root.get(), &tree));
  TreeDump expected{{"/", StorageValue(CLSID{})}};
  if (c.mode != kRead) expected["/first"] = StreamValue("one");
  EXPECT_EQ(expected, tree);
  // Closes the document before the test drops its reference to the array; the holder would
  // otherwise release the root only after that, at the end of the test.
  root.Reset();
  memory->Release();
}

INSTANTIATE_TEST_SUITE_P(Modes, NeverCommitted, ::testing::ValuesIn(kNeverCommittedCases),
                         [](const ::testing::TestParamInfo<NeverCommittedCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(NeverCommittedRoom, WhatACreateWroteBeforeItDiedGoesBackToAWriter) {
  TempDir dir;
  const std::string path = dir.File("new.k3");
  const std::u16string wide = dir.WideFile("new.k3");
  std::string left;
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdCreateDocFile(wide.c_str(), kCreateRW, 0, root.out()));
    ASSERT_EQ(S_OK, Put(root.get(), u"big", std::string(100000, 'b'), kOpenRW));
    // Taken while the root is open, so it holds the stream's data but no root commit.
    ASSERT_TRUE(ReadWholeFile(path, &left));  // the process dies here
  }
  ASSERT_TRUE(WriteWholeFile(path, left));
  // Makes sure the abandoned data really reached the file, without which the later shrink would
  // show nothing.
  ASSERT_GT(left.size(), 100000u);
  {
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdOpenStorage(wide.c_str(), nullptr, kRead, nullptr, 0, root.out()));
  }
  // Opening and closing for reading must not cut the file.
  EXPECT_EQ(left.size(), FileSize(path));
  {
    Ref<KELIStorage> root;
    // Nothing is written or committed through this root, so the shrink checked last comes from
    // opening for writing and releasing alone.
    ASSERT_EQ(S_OK, KELNmdOpenStorage(wide.c_str(), nullptr, kOpenRW, nullptr, 0, root.out()));
    TreeDump tree;
    ASSERT_EQ(S_OK, DumpTree(root.get(), &tree));
    EXPECT_EQ((TreeDump{{"/", StorageValue(CLSID{})}}), tree);
  }
  EXPECT_EQ(64u, FileSize(path));
}

}  // namespace
}  // namespace test
}  // namespace kel
