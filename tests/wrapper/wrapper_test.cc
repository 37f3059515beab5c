// KELNmdStorage and KELNmdStream over a host's storage: child modes, opening
// that creates, the running enumeration, writes that replace, and wrappers
// whose storage is gone.
#include <gtest/gtest.h>

#include <string>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "src/contracts/settings.h"
#include "src/wrapper/holders.h"
#include "src/wrapper/wrapper_access.h"
#include "tests/support/failing_lock_bytes.h"
#include "tests/support/qxdir_guard.h"
#include "tests/wrapper/doc_tree.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kRW = STGM_READWRITE;

// A memory document opened direct, behind a probe, wrapped as a root on a
// host's storage.
class WrapperTest : public ::testing::Test {
 protected:
  // The reference counts set up here are what TearDown checks. The test gives up its own reference
  // to `inner` once the probe has been built on it, and the root wrapper adds one to the probe.
  void SetUp() override {
    _bytes = MakeMemDoc({{"a", std::string(100, 'x')}, {"b", "bee"}, {"sub/c", "sea"}});
    ASSERT_NE(_bytes, nullptr);
    KELIStorage* inner = nullptr;
    ASSERT_EQ(
        KELNmdOpenOnILockBytes(_bytes, nullptr, kRW | STGM_SHARE_EXCLUSIVE, nullptr, 0, &inner),
        S_OK);
    _probe = new ProbeStorage(inner);
    inner->Release();
    ASSERT_EQ(KELNmdStorage::OpenRootStg(_probe, _root), S_OK);
  }
  // Order matters: the root wrapper goes first, so that the count of 1 proves it gave its
  // reference to the probe back. Then the test drops the last reference to the probe, and the byte
  // array underneath goes last. A child wrapper that a test forgets to close can show up here as a
  // count above 1.
  void TearDown() override {
    if (_root != nullptr) {
      EXPECT_EQ(_root->Close(0), S_OK);
    }
    EXPECT_EQ(_probe->RefCount(), 1u);
    _probe->Release();
    _bytes->Release();
  }
  // Asks for the size without the name (STATFLAG_NONAME), so there is no name string to free
  // afterwards.
  uint64_t StreamSize(KELNmdStream* stream) {
    STATSTG stat;
    KELNmdClearStatStg(&stat);
    EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    return stat.cbSize.QuadPart;
  }
  // Reads through the probe and not through _root, so a test sees what the host's storage itself
  // holds, independent of the wrapper under test.
  Tree Contents() {
    Tree tree;
    EXPECT_EQ(ReadTree(_probe, &tree), S_OK);
    return tree;
  }

  // Constructed with the fixture, so the setting is already 'd' when SetUp opens the root, and
  // destroyed only after TearDown. A test that needs another value changes it through this guard.
  QxdirGuard _qxdir{'d'};
  KELILockBytes* _bytes = nullptr;
  ProbeStorage* _probe = nullptr;
  KELNmdStorage* _root = nullptr;
};

// Neither "newsub" nor "inner" is in the document that SetUp makes, so both opens have to fall
// back to creating. The data is then looked up by its full path from the root.
TEST_F(WrapperTest, OpenOfMissingChildrenCreatesThem) {
  KELNmdStorage* storage = nullptr;
  ASSERT_EQ(_root->OpenStorage(u"newsub", kRW, storage), S_OK);
  ASSERT_NE(storage, nullptr);
  KELNmdStream* stream = nullptr;
  ASSERT_EQ(storage->OpenStream(u"inner", kRW, stream), S_OK);
  uint32_t written = 0;
  EXPECT_EQ(stream->Write("hi", 2, &written), S_OK);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(stream->Close(), S_OK);
  EXPECT_EQ(storage->Commit(), S_OK);
  EXPECT_EQ(storage->Close(0), S_OK);
  Tree tree = Contents();
  EXPECT_EQ(tree["newsub/inner"], "hi");
}

// The mode passed in is 0xF0000000 | 0x2 | 0x20. The top bits have to go and STGM_SHARE_EXCLUSIVE
// (0x10) has to be added to the share bits already there, which gives 0x2 | 0x20 | 0x10 = 0x32.
TEST_F(WrapperTest, ShareBitsGetExclusiveAddedAndHighBitsCleared) {
  KELNmdStream* stream = nullptr;
  ASSERT_EQ(_root->OpenStream(u"fresh", 0xF0000000u | kRW | STGM_SHARE_DENY_WRITE, stream), S_OK);
  EXPECT_EQ(_probe->openStreamMode, 0x32u);
  EXPECT_EQ(_probe->createStreamMode, 0x32u);  // created with the same mode
  stream->Close();
  KELNmdStorage* storage = nullptr;
  ASSERT_EQ(_root->OpenStorage(u"sub", kRW | STGM_SHARE_DENY_WRITE, storage), S_OK);
  EXPECT_EQ(_probe->openStorageMode, 0x32u);
  storage->Close(0);
}

// Under 'T' a child storage is opened transacted, so its changes reach the parent only through its
// own Commit. The first round skips that commit and must lose "dropped" although the root commits;
// the second round commits and must keep "kept".
TEST_F(WrapperTest, QxdirTMakesOpenedStoragesTransactedButNotStreams) {
  _qxdir.Set('T');
  KELNmdStorage* storage = nullptr;
  ASSERT_EQ(_root->OpenStorage(u"sub", kRW, storage), S_OK);
  // 0x10012 is STGM_TRANSACTED (0x10000), STGM_SHARE_EXCLUSIVE (0x10) and STGM_READWRITE (0x2);
  // the caller passed only the last of these.
  EXPECT_EQ(_probe->openStorageMode, 0x10012u);
  KELNmdStream* stream = nullptr;
  ASSERT_EQ(storage->OpenStream(u"dropped", kRW, stream), S_OK);
  uint32_t written = 0;
  EXPECT_EQ(stream->Write("1", 1, &written), S_OK);
  stream->Close();
  EXPECT_EQ(storage->Close(0), S_OK);  // Close never commits
  EXPECT_EQ(_root->Commit(), S_OK);
  EXPECT_EQ(Contents().count("sub/dropped"), 0u);

  ASSERT_EQ(_root->OpenStorage(u"sub", kRW, storage), S_OK);
  ASSERT_EQ(storage->OpenStream(u"kept", kRW, stream), S_OK);
  EXPECT_EQ(stream->Write("2", 1, &written), S_OK);
  stream->Close();
  EXPECT_EQ(storage->Commit(), S_OK);
  EXPECT_EQ(storage->Close(0), S_OK);
  // Committed state travels up one level per commit.
  EXPECT_EQ(_root->Commit(), S_OK);
  EXPECT_EQ(Contents()["sub/kept"], "2");

  // A stream opened under the same setting gets 0x12: exclusive sharing is added, but the
  // transacted bit is not.
  ASSERT_EQ(_root->OpenStream(u"b", kRW, stream), S_OK);
  EXPECT_EQ(_probe->openStreamMode, 0x12u);
  stream->Close();
}

// The root has three children (a, b, sub), so three calls succeed and further ones answer S_FALSE
// until a call passes 1 to restart. The caller owns each returned name and frees it.
TEST_F(WrapperTest, EnumerationRunsOnUntilRestarted) {
  std::string first;
  STATSTG stat;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(_root->EnumElements(&stat, 0), S_OK) << i;
    // Comparing one character is enough, because the three names start with different letters.
    if (i == 0) first = std::string(stat.pwcsName, stat.pwcsName + 1);
    KELNmdTaskMemFree(stat.pwcsName);
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(_root->EnumElements(&stat, 0), S_FALSE);
  ASSERT_EQ(_root->EnumElements(&stat, 1), S_OK);
  EXPECT_EQ(std::string(stat.pwcsName, stat.pwcsName + 1), first);
  KELNmdTaskMemFree(stat.pwcsName);
  // One enumerator for the first call and one for the restart: calls made after the end must not
  // open another.
  EXPECT_EQ(_probe->enumCalls, 2);
}

// A restart drops the old enumerator before it has a new one. When getting the new one fails, the
// next call without restart must neither use the dropped one nor report the end, but ask the
// storage again; that is why it returns the same failure until enumFailure is cleared.
TEST_F(WrapperTest, FailedRestartLeavesNoReleasedEnumeratorBehind) {
  STATSTG stat;
  ASSERT_EQ(_root->EnumElements(&stat, 0), S_OK);
  KELNmdTaskMemFree(stat.pwcsName);
  _probe->enumFailure = STG_E_INSUFFICIENTMEMORY;
  EXPECT_EQ(_root->EnumElements(&stat, 1), STG_E_INSUFFICIENTMEMORY);
  EXPECT_EQ(_root->EnumElements(&stat, 0), STG_E_INSUFFICIENTMEMORY);  // tries again
  _probe->enumFailure = S_OK;
  ASSERT_EQ(_root->EnumElements(&stat, 0), S_OK);  // a fresh enumeration
  KELNmdTaskMemFree(stat.pwcsName);
}

// A storage without children has an enumeration that is at its end at once
// (the engine gives it an empty enumerator; S_FALSE is the end, as for any
// other storage). The running enumeration does not see a child made after
// it; a restart does.
TEST_F(WrapperTest, EnumerationOfAStorageWithoutChildrenEndsAtOnceUntilRestarted) {
  KELNmdStorage* storage = nullptr;
  ASSERT_EQ(_root->OpenStorage(u"empty", kRW, storage), S_OK);
  STATSTG stat;
  EXPECT_EQ(storage->EnumElements(&stat, 0), S_FALSE);
  EXPECT_EQ(storage->EnumElements(&stat, 0), S_FALSE);
  KELNmdStream* stream = nullptr;
  ASSERT_EQ(storage->OpenStream(u"now", kRW, stream), S_OK);
  stream->Close();
  // The child exists by now, but the enumeration already running still answers that it is at its
  // end.
  EXPECT_EQ(storage->EnumElements(&stat, 0), S_FALSE);
  ASSERT_EQ(storage->EnumElements(&stat, 1), S_OK);
  EXPECT_EQ(std::u16string(stat.pwcsName), u"now");
  KELNmdTaskMemFree(stat.pwcsName);
  EXPECT_EQ(storage->EnumElements(&stat, 0), S_FALSE);
  storage->Close(0);
}

// The first write cuts the old 100 bytes down to what it writes, here 10. Later writes through the
// same wrapper append, so 10 + 5 = 15 and none of the old x's remain.
TEST_F(WrapperTest, WritesReplaceTheStreamFromItsStart) {
  KELNmdStream* stream = nullptr;
  ASSERT_EQ(_root->OpenStream(u"a", kRW, stream), S_OK);
  EXPECT_EQ(StreamSize(stream), 100u);
  uint32_t written = 0;
  EXPECT_EQ(stream->Write("0123456789", 10, &written), S_OK);
  EXPECT_EQ(StreamSize(stream), 10u);
  EXPECT_EQ(stream->Write("abcde", 5, &written), S_OK);
  EXPECT_EQ(StreamSize(stream), 15u);
  EXPECT_EQ(stream->Close(), S_OK);
  EXPECT_EQ(Contents()["a"], "0123456789abcde");
}

// An empty first write must not use up the replacing: the old 100 bytes still have to be gone
// after the later writes, which leave 3 + 1 = 4 bytes. `written` starts at 7 to show that an empty
// write does store a 0.
TEST_F(WrapperTest, FirstEmptyWriteLeavesTheNextOneToSetTheSize) {
  KELNmdStream* stream = nullptr;
  ASSERT_EQ(_root->OpenStream(u"a", kRW, stream), S_OK);
  uint32_t written = 7;
  EXPECT_EQ(stream->Write("", 0, &written), S_OK);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(stream->Write("xyz", 3, nullptr), S_OK);  // no count wanted
  EXPECT_EQ(stream->Write("!", 1, &written), S_OK);
  EXPECT_EQ(StreamSize(stream), 4u);
  stream->Close();
  EXPECT_EQ(Contents()["a"], "xyz!");
}

// Asks for 8 bytes of a 3-byte stream. The short read is still S_OK, so the length has to come
// from `read` and not from the result code.
TEST_F(WrapperTest, ReadGoesFromTheStart) {
  KELNmdStream* stream = nullptr;
  ASSERT_EQ(_root->OpenStream(u"b", STGM_READ, stream), S_OK);
  char buffer[8] = {0};
  uint32_t read = 0;
  EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "bee");
  stream->Close();
}

// The pointer is lent, not given: repeated calls leave the count as it was, so a caller must not
// release what it gets.
TEST_F(WrapperTest, PointerToTheStorageAddsNoReference) {
  uint32_t before = _probe->RefCount();
  EXPECT_EQ(_root->GetPtrToStgInf(), static_cast<KELIStorage*>(_probe));
  EXPECT_EQ(_root->GetPtrToStgInf(), static_cast<KELIStorage*>(_probe));
  EXPECT_EQ(_probe->RefCount(), before);
}

// The out pointers start as a non-null junk value, so the null checks prove that the failing call
// overwrote them. A reference leaked by a failed open would show in TearDown's count.
TEST_F(WrapperTest, FailedOpenLeavesOutNullAndNothingAllocated) {
  _probe->failName = u"b";
  KELNmdStream* stream = reinterpret_cast<KELNmdStream*>(1);
  EXPECT_EQ(_root->OpenStream(u"b", kRW, stream), STG_E_ACCESSDENIED);
  EXPECT_EQ(stream, nullptr);
  _probe->failName = u"sub";
  KELNmdStorage* storage = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(_root->OpenStorage(u"sub", kRW, storage), STG_E_ACCESSDENIED);
  EXPECT_EQ(storage, nullptr);
  _probe->failName.clear();
}

// Each injected failure is reset before the next step, because Contents and TearDown go through
// the same probe and expect S_OK. The rename and the removal show up in the tree even though the
// commit in between failed, as the document was opened direct.
TEST_F(WrapperTest, ForwardersPassTheStoragesAnswers) {
  EXPECT_EQ(_root->RenameElement(u"b", u"bb"), S_OK);
  EXPECT_EQ(_root->DestroyElement(u"a"), S_OK);
  _probe->commitFailure = STG_E_MEDIUMFULL;
  EXPECT_EQ(_root->Commit(), STG_E_MEDIUMFULL);
  _probe->commitFailure = S_OK;
  _probe->statFailure = STG_E_ACCESSDENIED;
  STATSTG stat;
  EXPECT_EQ(_root->Stat(&stat, STATFLAG_NONAME), STG_E_ACCESSDENIED);
  _probe->statFailure = S_OK;
  Tree tree = Contents();
  EXPECT_EQ(tree.count("a"), 0u);
  EXPECT_EQ(tree["bb"], "bee");
}

// The storage wrapper gets a holder with no storage in it, and the stream wrapper is used just as
// NewStream returns it. Operations on either must answer with an error instead of reaching through
// a null pointer, and Close must still succeed.
TEST(WrapperWithoutStorageTest, EveryOperationAnswersInvalidHandle) {
  KELNmdStorage* storage = KELNmdWrapperAccess::NewStorage();
  ASSERT_NE(storage, nullptr);
  KELNmdWrapperAccess::Holder(storage) = new KELNmdStgHolder();
  STATSTG stat;
  KELNmdStorage* child = reinterpret_cast<KELNmdStorage*>(1);
  KELNmdStream* stream = reinterpret_cast<KELNmdStream*>(1);
  EXPECT_EQ(storage->OpenStorage(u"x", kRW, child), STG_E_INVALIDHANDLE);
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(storage->OpenStream(u"x", kRW, stream), STG_E_INVALIDHANDLE);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(storage->EnumElements(&stat, 1), STG_E_INVALIDHANDLE);
  EXPECT_EQ(storage->Stat(&stat, 0), STG_E_INVALIDHANDLE);
  EXPECT_EQ(storage->RenameElement(u"x", u"y"), STG_E_INVALIDHANDLE);
  EXPECT_EQ(storage->DestroyElement(u"x"), STG_E_INVALIDHANDLE);
  EXPECT_EQ(storage->Commit(), STG_E_INVALIDHANDLE);
  EXPECT_EQ(storage->Revert(), STG_E_INVALIDHANDLE);
  EXPECT_EQ(storage->GetPtrToStgInf(), nullptr);
  // The exception among these answers: with these arguments CopyTo reports the invalid parameter,
  // just as it does on a live root in CloseWithOneOnlyGivesTheReferenceBack.
  EXPECT_EQ(storage->CopyTo(0, nullptr, nullptr, nullptr), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(storage->Close(1), S_OK);

  KELNmdStream* bare = KELNmdWrapperAccess::NewStream();
  ASSERT_NE(bare, nullptr);
  uint32_t count = 0;
  char byte = 0;
  EXPECT_EQ(bare->Write("x", 1, &count), STG_E_INVALIDHANDLE);
  EXPECT_EQ(bare->Read(&byte, 1, &count), STG_E_INVALIDHANDLE);
  EXPECT_EQ(bare->Stat(&stat, 0), STG_E_INVALIDHANDLE);
  EXPECT_EQ(bare->Close(), S_OK);
}

// The out pointer starts as junk, so the test also shows that it is set to null when the root is
// refused.
TEST(RootOnStorageTest, NullStorageIsRefused) {
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(static_cast<KELIStorage*>(nullptr), root), E_FAIL);
  EXPECT_EQ(root, nullptr);
}

// Close(1) on a root over a host's storage must take the wrapper's reference away and nothing
// more. The count goes from 2 (test and wrapper) to 1, and the storage can still be read
// afterwards.
TEST(RootOnStorageTest, CloseWithOneOnlyGivesTheReferenceBack) {
  KELILockBytes* bytes = MakeMemDoc({{"s", "old"}});
  ASSERT_NE(bytes, nullptr);
  KELIStorage* inner = nullptr;
  ASSERT_EQ(KELNmdOpenOnILockBytes(bytes, nullptr, kRW | STGM_SHARE_EXCLUSIVE, nullptr, 0, &inner),
            S_OK);
  ProbeStorage* host = new ProbeStorage(inner);
  inner->Release();
  QxdirGuard qxdir(0);
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(host, root), S_OK);
  EXPECT_EQ(QxdirSetting(), 0);  // not filled by a root on a storage
  EXPECT_EQ(host->RefCount(), 2u);
  KELNmdStream* stream = nullptr;
  ASSERT_EQ(root->OpenStream(u"s", kRW, stream), S_OK);
  uint32_t written = 0;
  EXPECT_EQ(stream->Write("new", 3, &written), S_OK);
  stream->Close();
  EXPECT_EQ(root->CopyTo(0, nullptr, nullptr, nullptr), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(root->Close(1), S_OK);
  EXPECT_EQ(host->RefCount(), 1u);
  Tree tree;
  EXPECT_EQ(ReadTree(host, &tree), S_OK);
  EXPECT_EQ(tree["s"], "new");  // the host's storage keeps every change
  host->Release();
  bytes->Release();
}

}  // namespace
}  // namespace test
}  // namespace kel
