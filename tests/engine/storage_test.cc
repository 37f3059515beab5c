// The storage object: its interface slots, reference counting, class ids, and
// how it opens children whose records or catalogue entries are not as they
// should be.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "kelsyscompfile/file_lock_bytes.h"
#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/mem_lock_bytes.h"
#include "src/engine/storage_handle.h"
#include "tests/engine/engine_fixture.h"

namespace kel {
namespace test {
namespace {

// Objects that own a handle, a file or a block cannot be copied: a copy
// would give the same thing back twice.
static_assert(!std::is_copy_constructible_v<KELNmdIntStg> &&
                  !std::is_copy_assignable_v<KELNmdIntStg>,
              "a storage object is not copyable");
static_assert(!std::is_copy_constructible_v<KELNmdFileLockBytes> &&
                  !std::is_copy_assignable_v<KELNmdFileLockBytes>,
              "a file byte array is not copyable");
static_assert(!std::is_copy_constructible_v<KELNmdMemLockBytes> &&
                  !std::is_copy_assignable_v<KELNmdMemLockBytes>,
              "a memory byte array is not copyable");

const GUID kClass = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kOther = {0x0BADF00D, 0x1111, 0x2222, {9, 9, 9, 9, 9, 9, 9, 9}};

// STATFLAG_NONAME asks for no name, so there is no string for the caller to free.
GUID ClassOf(KELIStorage* stg) {
  STATSTG st;
  EXPECT_EQ(S_OK, stg->Stat(&st, STATFLAG_NONAME));
  return st.clsid;
}

// A GUID is 4 + 2 + 2 + 8 bytes without padding, so comparing the 16 bytes compares exactly its
// fields.
bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

class StorageTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no test sees another's document.
  void SetUp() override { ASSERT_EQ(S_OK, doc.Create()); }
  MemDoc doc;
};

TEST_F(StorageTest, QueryInterfaceAnswersOnlyIStorage) {
  void* out = nullptr;
  ASSERT_EQ(S_OK, doc.root()->QueryInterface(IID_IStorage, &out));
  EXPECT_EQ(static_cast<void*>(doc.root()), out);
  // QueryInterface took a reference of its own; giving it back leaves the one the fixture holds.
  EXPECT_EQ(1u, doc.root()->Release());
  for (const IID* iid : {&IID_IStream, &IID_IUnknown, &IID_IEnumSTATSTG}) {
    // A value other than null, so the check below proves that a refusal writes null to the out
    // pointer.
    out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(E_NOINTERFACE, doc.root()->QueryInterface(*iid, &out));
    EXPECT_EQ(nullptr, out);
  }
}

TEST_F(StorageTest, RefusedSlotsAnswerWithNullArguments) {
  KELIStorage* r = doc.root();
  // The null arguments require that a refusal comes before any parameter is used. Revert is
  // refused here too, whereas on a stream it returns S_OK.
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, r->CopyTo(0, nullptr, nullptr, nullptr));
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, r->MoveElementTo(nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, r->Revert());
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, r->SetElementTimes(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, r->SetStateBits(0, 0));
}

TEST_F(StorageTest, CreateStorageUnderAReadOnlyStorageFailsAndLeavesTheOutNull) {
  KELIStorage* p = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"p", kRW, 0, 0, &p));
  p->Release();
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"p", nullptr, kRead, nullptr, 0, &p));
  // Starts as a non-null marker: a refused creation clears the out pointer, unlike a failed
  // opening, which leaves it as it was.
  KELIStorage* q = reinterpret_cast<KELIStorage*>(0x1);
  EXPECT_EQ(STG_E_INVALIDFLAG, p->CreateStorage(u"q", kRW, 0, 0, &q));
  EXPECT_EQ(nullptr, q);
  p->Release();
}

TEST_F(StorageTest, OpenStorageOfAMissingNameLeavesTheOutAlone) {
  KELIStorage* q = reinterpret_cast<KELIStorage*>(0x1);
  EXPECT_EQ(STG_E_FILENOTFOUND, doc.root()->OpenStorage(u"none", nullptr, kRW, nullptr, 0, &q));
  // The marker must survive, so callers cannot take a changed or null out pointer as the sign of a
  // missing name; they have to look at the result code.
  EXPECT_EQ(reinterpret_cast<KELIStorage*>(0x1), q);
  KELIFStream* s = reinterpret_cast<KELIFStream*>(0x1);
  EXPECT_EQ(STG_E_FILENOTFOUND, doc.root()->OpenStream(u"none", nullptr, kRW, 0, &s));
  EXPECT_EQ(reinterpret_cast<KELIFStream*>(0x1), s);
}

TEST_F(StorageTest, AddRefKeepsItOpenUntilTheLastRelease) {
  KELIStorage* p = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"p", kRW, 0, 0, &p));
  // Creation gave the first reference, so the counts run 2, 1 and finally 0, and the storage must
  // still accept a stream while one is left.
  EXPECT_EQ(2u, p->AddRef());
  EXPECT_EQ(1u, p->Release());
  EXPECT_EQ(S_OK, PutStream(p, u"s", "x"));
  STATSTG st;
  EXPECT_EQ(S_OK, p->Stat(&st, STATFLAG_NONAME));
  EXPECT_EQ(0u, p->Release());
  // Closed, it can be opened again through the root.
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"p", nullptr, kRW, nullptr, 0, &p));
  EXPECT_EQ("x", GetStream(p, u"s"));
  p->Release();
}

TEST_F(StorageTest, CommitFlagsAreNotRead) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"s", "v"));
  // All bits are set, and the commit must still write the document as it does with 0.
  ASSERT_EQ(S_OK, doc.root()->Commit(0xFFFFFFFFu));
  ASSERT_EQ(S_OK, doc.Reopen());
  EXPECT_EQ("v", GetStream(doc.root(), u"s"));
}

TEST_F(StorageTest, ClassIdsReachTheDocumentDirectAndTransacted) {
  ASSERT_EQ(S_OK, doc.root()->SetClass(kClass));
  KELIStorage* t = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"t", kRWT, 0, 0, &t));
  // A transacted storage without a working version gets one for the class.
  ASSERT_EQ(S_OK, t->SetClass(kOther));
  // The class can be read back through the same object before any commit.
  EXPECT_TRUE(Same(kOther, ClassOf(t)));
  // The class travels in two steps: this commit takes it out of the working version, and the
  // root's commit below writes it to the document. Without the first, the release would drop it.
  ASSERT_EQ(S_OK, t->Commit(0));
  t->Release();
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  EXPECT_TRUE(Same(kClass, ClassOf(doc.root())));
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"t", nullptr, kRWT, nullptr, 0, &t));
  EXPECT_TRUE(Same(kOther, ClassOf(t)));
  t->Release();
}

TEST_F(StorageTest, TransactedClassIsDroppedWithoutCommit) {
  KELIStorage* t = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"t", kRWT, 0, 0, &t));
  // This first commit, made before the class is set, gives the document a "t" to open later. The
  // class set afterwards stays in the working version and goes with the release, although the root
  // commits after it.
  ASSERT_EQ(S_OK, t->Commit(0));
  ASSERT_EQ(S_OK, t->SetClass(kOther));
  t->Release();
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"t", nullptr, kRWT, nullptr, 0, &t));
  // A storage whose class was never committed reports the all-zero GUID.
  EXPECT_TRUE(Same(GUID{}, ClassOf(t)));
  t->Release();
}

TEST_F(StorageTest, RenameAndDestroyFollowTheDirectoryRules) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "1"));
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"b", "2"));
  // The new name is looked up like any other, so renaming an element to itself finds the name
  // taken.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, doc.root()->RenameElement(u"a", u"a"));
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, doc.root()->RenameElement(u"a", u"b"));
  EXPECT_EQ(STG_E_FILENOTFOUND, doc.root()->RenameElement(u"none", u"c"));
  // Both errors apply here, a missing source and a taken target. The answer shows that the target
  // is checked first; changing that order changes the code callers get.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, doc.root()->RenameElement(u"none", u"b"));
  ASSERT_EQ(S_OK, doc.root()->RenameElement(u"a", u"c"));
  EXPECT_EQ("1", GetStream(doc.root(), u"c"));
  EXPECT_EQ("<" + Hex(STG_E_FILENOTFOUND) + ">", GetStream(doc.root(), u"a"));
  ASSERT_EQ(S_OK, doc.root()->DestroyElement(u"b"));
  EXPECT_EQ(STG_E_FILENOTFOUND, doc.root()->DestroyElement(u"b"));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  // Of the two streams one was destroyed and the other renamed, so a single entry "c" must remain
  // after reopening.
  std::vector<Listed> listed = List(doc.root());
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ(std::u16string(u"c"), listed[0].name);
  EXPECT_EQ("1", GetStream(doc.root(), u"c"));
}

TEST_F(StorageTest, NamesTooLongForTheRecordAreRefusedAtCreation) {
  // The limit lies between 511 and 512 units. With a terminator counted, as in the 4 name bytes of
  // "x" in DamagedRecordTest, 511 units take (511 + 1) * 2 = 1024 bytes.
  std::u16string longest(511, u'n');
  std::u16string tooLong(512, u'n');
  KELIFStream* s = nullptr;
  EXPECT_EQ(STG_E_INVALIDNAME, doc.root()->CreateStream(tooLong.c_str(), kRW, 0, 0, &s));
  EXPECT_EQ(nullptr, s);
  ASSERT_EQ(S_OK, PutStream(doc.root(), longest.c_str(), "ok"));
  // Renaming has to keep the same limit, or a name refused at creation could still get in this
  // way. The stream keeps its old name, under which it is read below.
  EXPECT_EQ(STG_E_INVALIDNAME, doc.root()->RenameElement(longest.c_str(), tooLong.c_str()));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  EXPECT_EQ("ok", GetStream(doc.root(), longest.c_str()));
  // A null name is answered with the same error as one that is too long.
  EXPECT_EQ(STG_E_INVALIDNAME, doc.root()->CreateStream(nullptr, kRW, 0, 0, &s));
}

// A storage "p" (id 3) whose record lists one child "x" (id 4); the record's
// entry count is then damaged in the byte array.
class DamagedRecordTest : public StorageTest {
 protected:
  // The damage needs a fixed order: commit the storage and then the root so that the record is in
  // the byte array, drop the document, change the bytes in place, and reopen so that they are read
  // anew.
  void SetUp() override {
    StorageTest::SetUp();
    KELIStorage* p = nullptr;
    ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"p", kRW, 0, 0, &p));
    ASSERT_EQ(S_OK, PutStream(p, u"x", "payload"));
    ASSERT_EQ(S_OK, p->Commit(0));
    p->Release();
    ASSERT_EQ(S_OK, doc.root()->Commit(0));
    doc.Drop();
    uint8_t* block = nullptr;
    uint64_t size = 0;
    doc.bytes()->GiveMem(&block, &size);
    // Header: size 30, id 3, count 1; entry: size 18, id 4, kind 2, 4 name bytes.
    const uint8_t record[] = {0, 0, 0, 30, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 18, 0, 0, 0, 4, 0, 2};
    uint8_t* at = nullptr;
    // The bound is written as a sum because size - sizeof(record) would wrap around for a block
    // shorter than the pattern. The search stops at the first match.
    for (uint64_t i = 0; i + sizeof(record) <= size && at == nullptr; ++i) {
      if (std::memcmp(block + i, record, sizeof(record)) == 0) at = block + i;
    }
    ASSERT_NE(nullptr, at);
    // Offset 8 is the high byte of the count, so 1 becomes 0x7F000001, or 2130706433 entries in a
    // record of 30 bytes.
    at[8] = 0x7F;  // a count far beyond the record
    // Reopening still succeeds; the damage comes to light when "p" itself is opened.
    ASSERT_EQ(S_OK, doc.Reopen());
  }
};

TEST_F(DamagedRecordTest, FailedOpenGivesTheVersionBackToTheCatalogue) {
  KELIStorage* p = reinterpret_cast<KELIStorage*>(0x1);
  const HRESULT first = doc.root()->OpenStorage(u"p", nullptr, kRW, nullptr, 0, &p);
  EXPECT_TRUE(KEL_FAILED(first));
  // STG_E_REVERTED would hide the real cause; the failure has to come from the record.
  EXPECT_NE(STG_E_REVERTED, first);
  EXPECT_EQ(reinterpret_cast<KELIStorage*>(0x1), p);
  // The catalogue still holds the element: the same failure again, not a lost version.
  EXPECT_EQ(first, doc.root()->OpenStorage(u"p", nullptr, kRW, nullptr, 0, &p));
  // A commit must not fail on the element that cannot be opened, nor repair or lose it: after
  // reopening the same error comes back and the entry is still listed as a storage.
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  EXPECT_EQ(first, doc.root()->OpenStorage(u"p", nullptr, kRW, nullptr, 0, &p));
  std::vector<Listed> listed = List(doc.root());
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ(STGTY_STORAGE, listed[0].type);
}

// A storage has one list of children whatever their modes: a stream open
// directly is open, also for a transacted opening, and keeps its data.
TEST_F(StorageTest, StreamOpenDirectlyIsNotOpenedAgainTransacted) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "1"));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  // Puts a transacted child next to "a" in the same storage, so children of both modes are
  // involved.
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"t", "t", kRWT));
  KELIFStream* direct = nullptr;
  ASSERT_EQ(S_OK, doc.root()->OpenStream(u"a", nullptr, kRW, 0, &direct));
  KELIFStream* again = reinterpret_cast<KELIFStream*>(0x1);
  // The refusal comes from the open direct stream: once it is released below, the same transacted
  // opening succeeds.
  EXPECT_EQ(STG_E_ACCESSDENIED, doc.root()->OpenStream(u"a", nullptr, kRWT, 0, &again));
  EXPECT_EQ(reinterpret_cast<KELIFStream*>(0x1), again);
  EXPECT_EQ("1", ReadAll(direct));
  direct->Release();
  EXPECT_EQ("1", GetStream(doc.root(), u"a", kRWT));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  // The refused opening must leave nothing behind that the root's commit could write in place of
  // the data.
  EXPECT_EQ("1", GetStream(doc.root(), u"a"));
  EXPECT_EQ("t", GetStream(doc.root(), u"t"));
}


}  // namespace
}  // namespace test
}  // namespace kel
