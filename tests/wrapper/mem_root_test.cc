// Roots on byte arrays: the created and rewriting states with Close(0) and
// Close(1), checked in the byte array afterwards, and the failures of the
// opening. The transacted and read-only states are in root_states_test.cc.
#include <gtest/gtest.h>

#include <string>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "tests/support/failing_lock_bytes.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/qxdir_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/wrapper/doc_tree.h"
#include "tests/wrapper/wrapper_io.h"

namespace kel {
namespace test {
namespace {

// Builds a document in a byte array, opens a root on it with OpenRootStg, changes it through
// PutStream, closes it, and then reads the array back as a tree (ReadMemDoc) or as raw bytes
// (MemBytes). The mode and the last argument of OpenRootStg, the copy flag, choose how the root
// starts, and the argument of Close chooses whether the changes are kept (0) or dropped (1). The
// failure tests use a FailingLockBytes, which returns a chosen error at a chosen call and counts
// calls and references. The QXDIR setting is shared by the whole process, so the tests that depend
// on it hold a QxdirGuard.
constexpr uint32_t kRW = STGM_READWRITE;
// The nested stream makes a copy of this tree descend into a storage: "sub" is marked as a
// storage, and "sub/t" is a stream of 3000 bytes inside it.
const Tree kOld = {{"s", "old stream"}, {"sub", kStorageMark}, {"sub/t", std::string(3000, 'q')}};

class MemRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _doc = MakeMemDoc(kOld);
    ASSERT_NE(_doc, nullptr);
    // Taken before a root is opened, so that a test can ask for the same bytes and not merely an
    // equal tree.
    _oldBytes = MemBytes(_doc);
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp has failed, and _doc is null then.
    if (_doc != nullptr) _doc->Release();
  }
  // Reads _doc itself, so the root has to be closed first. EXPECT is used because a fatal ASSERT
  // can't stand in a function that returns a value; after a failed read the tree comes back as far
  // as it was filled.
  Tree Saved() {
    Tree tree;
    EXPECT_EQ(ReadMemDoc(_doc, &tree), S_OK);
    return tree;
  }
  // Keeps kRW opens direct. Under 'T' the same mode would count as transacted, and the rewriting
  // state would not be reached.
  QxdirGuard _qxdir{'d'};
  KELILockBytes* _doc = nullptr;
  std::string _oldBytes;
};

TEST_F(MemRootTest, CreatedAndKeptIsASavedDocument) {
  KELILockBytes* bytes = nullptr;
  ASSERT_EQ(KELNmdCreateMemILockBytes(&bytes, nullptr, 0, 1), S_OK);
  KELNmdStorage* root = nullptr;
  // The array is empty, so a new document is created; the copy flag of 1 has no old content to
  // bring in.
  ASSERT_EQ(KELNmdStorage::OpenRootStg(bytes, kRW, root, 1), S_OK);
  PutStream(root, u"n", "new");
  EXPECT_EQ(root->Close(0), S_OK);  // commits the new document
  Tree tree;
  EXPECT_EQ(ReadMemDoc(bytes, &tree), S_OK);
  EXPECT_EQ(tree, (Tree{{"n", "new"}}));
  bytes->Release();
}

TEST_F(MemRootTest, CreatedAndDiscardedOnlyReleases) {
  KELILockBytes* bytes = nullptr;
  ASSERT_EQ(KELNmdCreateMemILockBytes(&bytes, nullptr, 0, 1), S_OK);
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(bytes, kRW, root, 0), S_OK);
  PutStream(root, u"n", "new");
  // Dropping a created document answers S_OK, unlike dropping a rewrite, which answers E_FAIL.
  EXPECT_EQ(root->Close(1), S_OK);
  // Never saved: the array keeps the envelope of a new container, whose
  // positions are unset, and opens as an empty document (docs/format.md).
  const std::string left = MemBytes(bytes);
  ASSERT_GE(left.size(), 64u);
  EXPECT_EQ(left.substr(8, 8), std::string(8, '\xFF'));
  Tree tree;
  EXPECT_EQ(ReadMemDoc(bytes, &tree), S_OK);
  EXPECT_TRUE(tree.empty());
  bytes->Release();
}

TEST_F(MemRootTest, RewriteWithCopyKeptHoldsTheSameTreeWrittenAnew) {
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_doc, kRW, root, 1), S_OK);
  // With the copy flag at 1 the old tree can already be read through the new root, before anything
  // is written to it.
  EXPECT_EQ(TreeOf(root), kOld);
  EXPECT_EQ(root->Close(0), S_OK);
  EXPECT_EQ(Saved(), kOld);
}

// A rewrite of a standard compound file in a byte array writes the new
// document in the same format and sector size.
TEST_F(MemRootTest, RewriteOfAStandardCompoundFileKeepsItsFormat) {
  for (const char* fixture : {"gsf_small_v3_512.cfb", "gsf_small_v4_4096.cfb"}) {
    SCOPED_TRACE(fixture);
    std::string original;
    ASSERT_TRUE(ReadWholeFile(std::string(KEL_TEST_DATA) + "/cfb/" + fixture, &original));
    KELILockBytes* bytes = nullptr;
    ASSERT_EQ(KELNmdCreateMemILockBytes(&bytes, nullptr, 0, 1), S_OK);
    ULARGE_INTEGER at;
    at.QuadPart = 0;
    uint32_t written = 0;
    ASSERT_EQ(bytes->WriteAt(at, original.data(), static_cast<uint32_t>(original.size()),
                             &written),
              S_OK);
    // Has to be read before the open, because the rewrite replaces what the array holds.
    Tree before;
    ASSERT_EQ(ReadMemDoc(bytes, &before), S_OK);
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(KELNmdStorage::OpenRootStg(bytes, kRW, root, 1), S_OK);
    PutStream(root, u"added", "new bytes");
    ASSERT_EQ(root->Close(0), S_OK);
    const std::string saved = MemBytes(bytes);
    // Keeps the reads of the first 8 bytes and of byte 26 below within range.
    ASSERT_GE(saved.size(), 512u);
    EXPECT_EQ(saved.substr(0, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    EXPECT_EQ(original[26], saved[26]);  // the major version: 3 or 4
    Tree after;
    ASSERT_EQ(ReadMemDoc(bytes, &after), S_OK);
    // The expected tree is the old one plus the added stream, so a stream lost in the copy fails
    // the comparison as well.
    before["added"] = "new bytes";
    EXPECT_EQ(after, before);
    bytes->Release();
  }
}

// Both rounds use the same _doc, so the second open relies on the first Close(1) having restored
// it. The copy flag must make no difference to what is put back.
TEST_F(MemRootTest, RewriteDiscardedPutsTheExactOldBytesBack) {
  for (int copy = 0; copy <= 1; ++copy) {
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(KELNmdStorage::OpenRootStg(_doc, kRW, root, copy), S_OK);
    PutStream(root, u"s", "overwritten");
    // A successful Commit does not make the rewrite final: the Close(1) after it still brings the
    // old bytes back.
    EXPECT_EQ(root->Commit(), S_OK);
    EXPECT_EQ(root->Close(1), E_FAIL);  // the answer of a discarded rewrite
    EXPECT_EQ(MemBytes(_doc), _oldBytes) << copy;
  }
}

TEST_F(MemRootTest, RewriteWithoutCopyKeptHoldsOnlyWhatTheHostWrote) {
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_doc, kRW, root, 0), S_OK);
  // With the copy flag at 0 the root starts empty, although the array held kOld. Closing it with 0
  // and writing nothing therefore saves an empty document.
  EXPECT_TRUE(TreeOf(root).empty());
  EXPECT_EQ(root->Close(0), S_OK);
  EXPECT_TRUE(Saved().empty());

  ASSERT_EQ(KELNmdStorage::OpenRootStg(_doc, kRW, root, 0), S_OK);
  EXPECT_EQ(root->CopyTo(0, nullptr, nullptr, nullptr), S_OK);  // the host may copy later
  PutStream(root, u"extra", "e");
  EXPECT_EQ(root->Close(0), S_OK);
  EXPECT_EQ(Saved(), (Tree{{"extra", "e"}}));
}

TEST_F(MemRootTest, OldFormatDocumentIsOpenedNotWrittenOver) {
  // A "K3_CFV1" document whose block ends the array.
  std::string bytes = _oldBytes;
  // The literal has seven characters, so a length of 8 takes in its terminating zero and the
  // replacement covers exactly the first 8 bytes, leaving the size unchanged.
  std::string v1("K3_CFV1", 8);
  bytes.replace(0, 8, v1);
  FailingLockBytes* array = new FailingLockBytes();
  array->SetBytes(bytes);
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(array, STGM_READ, root, 0), S_OK);
  EXPECT_EQ(TreeOf(root), kOld);
  EXPECT_EQ(root->Close(0), S_OK);
  // Opening and closing read-only must not convert the document to the newer form.
  EXPECT_EQ(array->Bytes(), bytes);
  // Opened direct and writable, it is rewritten from its old content.
  ASSERT_EQ(KELNmdStorage::OpenRootStg(array, kRW, root, 1), S_OK);
  EXPECT_EQ(TreeOf(root), kOld);
  EXPECT_EQ(root->Close(0), S_OK);
  Tree tree;
  EXPECT_EQ(ReadMemDoc(array, &tree), S_OK);
  EXPECT_EQ(tree, kOld);
  // Both roots have given back their references, which leaves the one held by the test.
  EXPECT_EQ(array->RefCount(), 1u);
  array->Release();
}

TEST_F(MemRootTest, DamagedDocumentFailsToOpenAndIsNotWrittenOver) {
  std::string bytes = _oldBytes.substr(0, 64);  // the envelope, and no block
  FailingLockBytes* array = new FailingLockBytes();
  array->SetBytes(bytes);
  // The three modes ask for a direct rewrite, a transacted root and a read-only root. The cast
  // gives the braced list a single element type.
  for (uint32_t mode : {kRW, kRW | STGM_TRANSACTED, static_cast<uint32_t>(STGM_READ)}) {
    // Starts as a non-null marker, so that the null check below proves OpenRootStg cleared it.
    KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
    EXPECT_LT(KELNmdStorage::OpenRootStg(array, mode, root, 1), 0) << std::hex << mode;
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(array->Bytes(), bytes);
  }
  EXPECT_EQ(array->RefCount(), 1u);
  array->Release();
}

// A platform whose environment holds only the QXDIR value given (null: unset).
class QxdirPlatform : public ForwardingPlatform {
 public:
  explicit QxdirPlatform(const char* value) : _value(value) {}
  // Answers for QXDIR alone and passes other names on to the real platform.
  const char* GetEnv(const char* name) override {
    return std::string(name) == "QXDIR" ? _value : Real().GetEnv(name);
  }

 private:
  // Borrowed, not copied: the string must outlive the platform. The tests pass literals.
  const char* _value;
};

TEST(QxdirFillTest, FirstRootOnAByteArrayFillsTheSettingOnce) {
  struct Case {
    const char* value;
    // The setting expected after the first open: 'd' when the variable is unset, otherwise its
    // first character, so "Transacted" gives 'T'.
    char filled;
  } cases[] = {{nullptr, 'd'}, {"Transacted", 'T'}, {"", 0}, {"x", 'x'}};
  QxdirGuard qxdir(0);
  for (const Case& c : cases) {
    // Zero means not yet filled. Without this reset the 'd' of the first case would stay and the
    // value of the next case would not be read.
    qxdir.Set(0);
    {
      QxdirPlatform platform(c.value);
      KELILockBytes* bytes = MakeMemDoc(kOld);
      KELNmdStorage* root = nullptr;
      ASSERT_EQ(KELNmdStorage::OpenRootStg(bytes, STGM_READ, root, 0), S_OK);
      EXPECT_EQ(QxdirSetting(), c.filled) << (c.value ? c.value : "unset");
      root->Close(0);
      bytes->Release();
    }
    // A setting still at zero counts as unfilled and would be read again, so the second half is
    // for filled cases. There, 'd' must stay 'd' although the environment now says "T".
    if (c.filled != 0) {
      QxdirPlatform later("T");  // once filled, never read again
      KELILockBytes* bytes = MakeMemDoc(kOld);
      KELNmdStorage* root = nullptr;
      ASSERT_EQ(KELNmdStorage::OpenRootStg(bytes, STGM_READ, root, 0), S_OK);
      EXPECT_EQ(QxdirSetting(), c.filled);
      root->Close(0);
      bytes->Release();
    }
  }
}

TEST(MemRootFailureTest, NullByteArrayLeavesOutUntouched) {
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(static_cast<KELILockBytes*>(nullptr), kRW, root, 0),
            STG_E_INVALIDPARAMETER);
  // The null array is refused before the out pointer is touched, so the marker survives; the other
  // failed opens here set it to null.
  EXPECT_EQ(root, reinterpret_cast<KELNmdStorage*>(1));
}

TEST(MemRootFailureTest, EmptyArrayOpenedReadOnlyIsAnInvalidFlag) {
  FailingLockBytes* array = new FailingLockBytes();
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  // An empty array would need a new document, which a read-only open can't write, so the open
  // fails and the array stays empty.
  EXPECT_EQ(KELNmdStorage::OpenRootStg(array, STGM_READ, root, 0), STG_E_INVALIDFLAG);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(array->RefCount(), 1u);
  EXPECT_TRUE(array->Bytes().empty());
  array->Release();
}

TEST(MemRootFailureTest, UnreadableArrayIsNotTakenForEmpty) {
  FailingLockBytes* array = new FailingLockBytes();
  array->SetBytes("some bytes that may be a document");
  array->FailFrom(FailingLockBytes::kReadAt, 1, STG_E_READFAULT);
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  // Even with STGM_CREATE the read error must come back as it is. Taking a failed read for an
  // empty array would create a document over the existing bytes.
  EXPECT_EQ(KELNmdStorage::OpenRootStg(array, kRW | STGM_CREATE, root, 0), STG_E_READFAULT);
  EXPECT_EQ(root, nullptr);
  array->Heal();
  EXPECT_EQ(array->Bytes(), "some bytes that may be a document");
  EXPECT_EQ(array->RefCount(), 1u);
  array->Release();
}

// Runs failing rewrites on an array that holds kOld. TearDown checks the old bytes and the single
// reference after each test, so a test body need check little more than the returned code.
class RewriteFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELILockBytes* doc = MakeMemDoc(kOld);
    ASSERT_NE(doc, nullptr);
    _oldBytes = MemBytes(doc);
    doc->Release();
    _array = new FailingLockBytes();
    _array->SetBytes(_oldBytes);
  }
  void TearDown() override {
    // Ends the injected failures before the array is examined and released.
    _array->Heal();
    EXPECT_EQ(_array->Bytes(), _oldBytes);
    EXPECT_EQ(_array->RefCount(), 1u);
    _array->Release();
  }
  // Tries one open and returns its result, checking that root is null exactly when the open fails.
  // A successful open is closed with 1, so the array ends with its old bytes either way.
  HRESULT Open(int copy) {
    KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
    HRESULT rc = KELNmdStorage::OpenRootStg(_array, kRW, root, copy);
    EXPECT_EQ(root == nullptr, rc != S_OK);
    if (rc == S_OK) root->Close(1);
    return rc;
  }
  QxdirGuard _qxdir{'d'};
  FailingLockBytes* _array = nullptr;
  std::string _oldBytes;
};

TEST_F(RewriteFailureTest, ArrayThatIsNotAMemoryByteArrayIsRefusedUntouched) {
  _array->SetPassMemIdentity(false);
  EXPECT_EQ(Open(1), STG_E_INVALIDPARAMETER);
  // The refusal comes before any write or resize, so there is nothing to restore.
  EXPECT_EQ(_array->Calls(FailingLockBytes::kWriteAt), 0u);
  EXPECT_EQ(_array->Calls(FailingLockBytes::kSetSize), 0u);
}

TEST_F(RewriteFailureTest, FailedCreateOfTheNewDocumentPutsTheOldBytesBack) {
  // Fails a single write, so writes made afterwards to restore the old bytes can succeed.
  _array->FailOnly(FailingLockBytes::kWriteAt, 1, STG_E_MEDIUMFULL);
  EXPECT_EQ(Open(1), STG_E_MEDIUMFULL);
}

TEST_F(RewriteFailureTest, FailedCopyFailsTheOpenAndPutsTheOldBytesBack) {
  // Learn how many writes a whole open makes, then fail each one after the
  // create's first in turn.
  uint32_t before = _array->Calls(FailingLockBytes::kWriteAt);
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_array, kRW, root, 1), S_OK);
  // Counted before Close(1), whose restoring may write too. If the open made 5 writes, the loop
  // would fail the 2nd, 3rd, 4th and 5th in turn; the test above covers the 1st.
  uint32_t writes = _array->Calls(FailingLockBytes::kWriteAt) - before;
  root->Close(1);
  _array->Heal();
  // Each round below starts from the old document, so a bad restore has to stop the test here.
  ASSERT_EQ(_array->Bytes(), _oldBytes);
  for (uint32_t nth = 2; nth <= writes; ++nth) {
    _array->FailOnly(FailingLockBytes::kWriteAt, nth, STG_E_WRITEFAULT);
    EXPECT_EQ(Open(1), STG_E_WRITEFAULT) << nth;
    _array->Heal();
    // Checked in every round, because TearDown sees only the state after the last one.
    EXPECT_EQ(_array->Bytes(), _oldBytes) << nth;
  }
}

TEST_F(RewriteFailureTest, FailedCommitAtCloseKeepPutsTheOldBytesBack) {
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_array, kRW, root, 1), S_OK);
  PutStream(root, u"s", "new content");
  // Set after the open and the write, so the first flush to fail is the one made by Close(0). The
  // error is returned, and TearDown then expects the old document, not "new content".
  _array->FailFrom(FailingLockBytes::kFlush, 1, STG_E_WRITEFAULT);
  EXPECT_EQ(root->Close(0), STG_E_WRITEFAULT);
}

TEST(CreatedFailureTest, FailedCommitAtCloseIsReturnedAndFreesEverything) {
  FailingLockBytes* array = new FailingLockBytes();
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(array, kRW, root, 0), S_OK);
  PutStream(root, u"n", "new");
  // The same flush failure on a created document. There are no old bytes to compare, so the checks
  // are the returned error and the reference count.
  array->FailFrom(FailingLockBytes::kFlush, 1, STG_E_WRITEFAULT);
  EXPECT_EQ(root->Close(0), STG_E_WRITEFAULT);
  EXPECT_EQ(array->RefCount(), 1u);
  array->Release();
}

TEST(CreatedFailureTest, FailingCreateLeavesOutNullAndNoReference) {
  FailingLockBytes* array = new FailingLockBytes();
  // Failing from the first write on stops the creation itself; the open must return that error,
  // clear the marker and keep no reference to the array.
  array->FailFrom(FailingLockBytes::kWriteAt, 1, STG_E_MEDIUMFULL);
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(array, kRW, root, 0), STG_E_MEDIUMFULL);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(array->RefCount(), 1u);
  array->Release();
}

}  // namespace
}  // namespace test
}  // namespace kel
