// Element handles: the mode checks of creating and opening, access checks,
// one opening per directory, closed and ended handles, commits.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "kelsyscompfile/functions.h"
#include "src/engine/int_stream.h"
#include "src/engine/storage_handle.h"
#include "tests/engine/engine_fixture.h"

namespace kel {
namespace test {
namespace {

// These casts are unchecked, so the pointer must come from the engine's own storage or stream
// class. The handle is only borrowed: no reference is added.
KELNmdStorageHandle* HandleOf(KELIStorage* stg) { return static_cast<KELNmdIntStg*>(stg)->handle; }
KELNmdElementHandle* HandleOf(KELIFStream* s) { return static_cast<KELNmdIntStream*>(s)->handle; }

// Gives each test a root with a storage "p" that holds a stream "s" of 4 bytes, "data". Only p is
// committed here, so a test that reopens the document commits the root first, or p would be lost.
class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, doc.Create());
    KELIStorage* p = nullptr;
    ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"p", kRW, 0, 0, &p));
    ASSERT_EQ(S_OK, PutStream(p, u"s", "data"));
    ASSERT_EQ(S_OK, p->Commit(0));
    p->Release();
  }
  // The storage "p" reopened with `mode`.
  KELIStorage* OpenP(uint32_t mode) {
    // The caller releases the result. EXPECT is used because ASSERT cannot leave a function that
    // returns a value.
    KELIStorage* p = nullptr;
    EXPECT_EQ(S_OK, doc.root()->OpenStorage(u"p", nullptr, mode, nullptr, 0, &p));
    return p;
  }
  MemDoc doc;
};

// One row: the mode p is opened with, the mode asked of a child, and the codes expected. Creating
// and opening have their own codes because they can differ: a read-only child of a read-write
// parent opens but cannot be created.
struct ModeCase {
  const char* what;
  uint32_t parentMode;
  uint32_t childMode;
  HRESULT create;  // CreateStream of a new name
  HRESULT open;    // OpenStream of "s"
};

// GoogleTest finds this by its name and prints the description instead of the raw bytes of the
// struct.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.what; }

class ModeTable : public HandleTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTable, CreateAndOpenFollowTheParentChecks) {
  const ModeCase& c = GetParam();
  KELIStorage* p = OpenP(c.parentMode);
  ASSERT_NE(nullptr, p);
  // A non-null marker, so the check below shows that a refused create clears the pointer.
  KELIFStream* s = reinterpret_cast<KELIFStream*>(0x1);
  // Comparing as hex text makes a mismatch print readable codes.
  EXPECT_EQ(Hex(c.create), Hex(p->CreateStream(u"new", c.childMode, 0, 0, &s))) << c.what;
  if (c.create == S_OK) {
    s->Release();
  } else {
    EXPECT_EQ(nullptr, s);
  }
  // Needed before the open: after a successful create s still points to a released stream, and the
  // test for null below would release it again.
  s = nullptr;
  EXPECT_EQ(Hex(c.open), Hex(p->OpenStream(u"s", nullptr, c.childMode, 0, &s))) << c.what;
  if (s != nullptr) s->Release();
  p->Release();
}

// The rows follow a few rules. A read-only child is never created. A child cannot ask for write
// access under a read-only parent, nor for read-write under a write-only one, though a read child
// does open there. A direct child is refused under a transacted parent, while a transacted child
// under a direct parent is fine.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTable,
    ::testing::Values(
        ModeCase{"read-only child is never created", kRW, kRead, STG_E_INVALIDFLAG, S_OK},
        ModeCase{"read-only parent", kRead, kRW, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        ModeCase{"read-only parent, read child", kRead, kRead, STG_E_INVALIDFLAG, S_OK},
        ModeCase{"write-only parent, rw child", STGM_WRITE, kRW, STG_E_INVALIDFLAG,
                 STG_E_INVALIDFLAG},
        ModeCase{"write-only parent, read child", STGM_WRITE, kRead, STG_E_INVALIDFLAG, S_OK},
        ModeCase{"write-only parent, write child", STGM_WRITE, STGM_WRITE, S_OK, S_OK},
        ModeCase{"transacted parent, direct child", kRWT, kRW, STG_E_INVALIDFLAG,
                 STG_E_INVALIDFLAG},
        ModeCase{"transacted parent, transacted child", kRWT, kRWT, S_OK, S_OK},
        ModeCase{"direct parent, transacted child", kRW, kRWT, S_OK, S_OK}),
    [](const ::testing::TestParamInfo<ModeCase>& info) {
      // Test names may hold only letters, digits and underscores, so the index is used instead of
      // the description: the first row is Case0.
      return "Case" + std::to_string(info.index);
    });

TEST_F(HandleTest, ClosedOrDirectorylessParentRefusesChildren) {
  KELNmdStorageHandle* root = HandleOf(doc.root());
  KELNmdElementHandle* child = nullptr;
  // Works on handles directly, without a storage object, so that the handle can be closed while
  // the test still holds its reference.
  ASSERT_EQ(S_OK, CreateElement(nullptr, u"q", kRW, STGTY_STORAGE, root, &child));
  auto* q = static_cast<KELNmdStorageHandle*>(child);
  q->Close(0);
  KELNmdElementHandle* out = nullptr;
  EXPECT_EQ(STG_E_REVERTED, CreateElement(nullptr, u"x", kRW, STGTY_STREAM, q, &out));
  EXPECT_EQ(STG_E_REVERTED, OpenElement(nullptr, u"x", kRW, STGTY_STREAM, q, &out));
  q->Release();

  KELNmdStorageHandle bare;  // no directories at all
  // The mode would allow the child, so the refusals come from the missing directories. Creating
  // and opening answer with different codes here.
  bare.mode = kRW;
  EXPECT_EQ(STG_E_INVALIDHANDLE, CreateElement(nullptr, u"x", kRW, STGTY_STREAM, &bare, &out));
  EXPECT_EQ(E_FAIL, OpenElement(nullptr, u"x", kRW, STGTY_STREAM, &bare, &out));
  EXPECT_EQ(nullptr, out);
}

TEST_F(HandleTest, SecondOpeningIsRefusedUntilTheFirstGoesThenTheSameHandleComesBackRewound) {
  KELIStorage* p = OpenP(kRW);
  KELIFStream* first = nullptr;
  ASSERT_EQ(S_OK, p->OpenStream(u"s", nullptr, kRW, 0, &first));
  char buf[2];
  uint32_t got = 0;
  // Reads 2 of the 4 bytes, leaving the position in the middle; the full "data" read later shows
  // that a new opening starts at the beginning.
  ASSERT_EQ(S_OK, first->Read(buf, 2, &got));
  // Kept only to compare addresses; no reference is taken.
  KELNmdElementHandle* handle = HandleOf(first);
  KELIFStream* second = reinterpret_cast<KELIFStream*>(0x1);
  EXPECT_EQ(STG_E_ACCESSDENIED, p->OpenStream(u"s", nullptr, kRW, 0, &second));
  EXPECT_EQ(reinterpret_cast<KELIFStream*>(0x1), second);  // untouched on failure
  first->Release();
  ASSERT_EQ(S_OK, p->OpenStream(u"s", nullptr, kRW, 0, &second));
  EXPECT_EQ(handle, HandleOf(second));
  EXPECT_EQ("data", ReadAll(second));
  second->Release();
  p->Release();
}

TEST_F(HandleTest, NamesOfTheOtherKindOrAlreadyPresentAreRefused) {
  KELIStorage* p = OpenP(kRW);
  KELIFStream* s = nullptr;
  KELIStorage* t = nullptr;
  // In the root "p" is a storage, so the stream calls are refused, and opening gives the same code
  // as creating. The next two calls show the reverse, with the stream "s" taken for a storage.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, doc.root()->CreateStream(u"p", kRW, 0, 0, &s));
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, doc.root()->OpenStream(u"p", nullptr, kRW, 0, &s));
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, p->CreateStorage(u"s", kRW, 0, 0, &t));
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, p->OpenStorage(u"s", nullptr, kRW, nullptr, 0, &t));
  // STGM_CREATE does not replace an existing element: the call is refused and the old data is
  // still there below.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, p->CreateStream(u"s", kRW | STGM_CREATE, 0, 0, &s));
  EXPECT_EQ(nullptr, s);
  EXPECT_EQ(nullptr, t);
  EXPECT_EQ("data", GetStream(p, u"s"));
  // Names are compared exactly: another letter case is another element.
  EXPECT_EQ(S_OK, PutStream(p, u"S", "other"));
  EXPECT_EQ("data", GetStream(p, u"s"));
  p->Release();
}

TEST_F(HandleTest, AccessModesGateReadsAndWrites) {
  KELIStorage* p = OpenP(kRW);
  char buf[4];
  // Starts at 7 so that the 0 checked after the refused write must have been set by Write.
  uint32_t n = 7;
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, p->OpenStream(u"s", nullptr, kRead, 0, &s));
  EXPECT_EQ(STG_E_ACCESSDENIED, s->Write("x", 1, &n));
  EXPECT_EQ(0u, n);
  s->Release();
  // With write access alone the roles swap: reading is refused and writing works.
  ASSERT_EQ(S_OK, p->OpenStream(u"s", nullptr, STGM_WRITE, 0, &s));
  EXPECT_EQ(STG_E_ACCESSDENIED, s->Read(buf, 4, &n));
  EXPECT_EQ(S_OK, s->Write("wxyz", 4, &n));
  s->Release();
  ASSERT_EQ(S_OK, p->OpenStream(u"s", nullptr, kRW, 0, &s));
  EXPECT_EQ(S_OK, s->Read(buf, 4, &n));
  EXPECT_EQ(0, std::memcmp(buf, "wxyz", 4));
  EXPECT_EQ(S_OK, s->Write("!", 1, &n));
  s->Release();
  p->Release();
}

TEST_F(HandleTest, ClosedHandleAnswersOnlyTheStatThatAsksForIt) {
  KELIStorage* p = OpenP(kRW);
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, p->OpenStream(u"s", nullptr, kRW, 0, &s));
  KELNmdElementHandle* h = HandleOf(s);
  // Releasing the stream object closes the handle; this extra reference keeps it alive so that its
  // closed state can be questioned.
  h->AddRef();  // outlive the stream object
  s->Release();
  STATSTG st;
  EXPECT_EQ(STG_E_REVERTED, h->Stat(&st, 0));
  // The same Stat with 0x1000 in its flags is answered on a closed handle. It gives the size of
  // "data", 4, and a name that has to be freed.
  ASSERT_EQ(S_OK, h->Stat(&st, 0x1000));
  EXPECT_EQ(4u, st.cbSize.QuadPart);
  KELNmdTaskMemFree(st.pwcsName);
  uint32_t n = 0;
  EXPECT_EQ(STG_E_REVERTED, h->WriteBytes("x", 1, &n));
  EXPECT_EQ(STG_E_REVERTED, h->Commit());
  h->Release();
  p->Release();
}

TEST_F(HandleTest, StatNamesAreFreshCopiesUnlessNoNameIsAsked) {
  KELIStorage* p = OpenP(kRW);
  STATSTG st;
  ASSERT_EQ(S_OK, p->Stat(&st, STATFLAG_NONAME));
  // Without a name there is nothing to free, while the type and the mode of the opening are still
  // filled in.
  EXPECT_EQ(nullptr, st.pwcsName);
  EXPECT_EQ(STGTY_STORAGE, st.type);
  EXPECT_EQ(kRW, st.grfMode);
  ASSERT_EQ(S_OK, p->Stat(&st, STATFLAG_DEFAULT));
  ASSERT_NE(nullptr, st.pwcsName);
  EXPECT_EQ(std::u16string(u"p"), std::u16string(st.pwcsName));
  KELNmdTaskMemFree(st.pwcsName);
  EXPECT_EQ(E_FAIL, p->Stat(nullptr, 0));
  p->Release();
}

TEST_F(HandleTest, CommitOfReadOnlyElementsDoesNothing) {
  // Puts the document on the array first, so that the read-only reopen has something to open.
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen(kRead));
  // Returns a copy of the array's bytes, so an image taken earlier does not change with the block.
  auto image = [this] {
    uint8_t* block = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(S_OK, doc.bytes()->GiveMem(&block, &size));
    return std::string(reinterpret_cast<const char*>(block), static_cast<size_t>(size));
  };
  const std::string before = image();
  ASSERT_FALSE(before.empty());
  KELIStorage* p = OpenP(kRead);
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, p->OpenStream(u"s", nullptr, kRead, 0, &s));
  EXPECT_EQ(S_OK, s->Commit(0));
  EXPECT_EQ(S_OK, p->Commit(0));
  EXPECT_EQ(S_OK, doc.root()->Commit(0));
  // Compared inside EXPECT_TRUE so that a failure does not print the whole binary image.
  EXPECT_TRUE(before == image()) << "a read-only commit wrote to the byte array";
  s->Release();
  p->Release();
  // Releases the root only; the fixture keeps its own reference to the array, which can still be
  // read.
  doc.Drop();
  EXPECT_TRUE(before == image()) << "releasing read-only elements wrote to the byte array";
}

TEST_F(HandleTest, OnlyTheRootsCommitSaves) {
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  uint8_t* block = nullptr;
  uint64_t size = 0;
  doc.bytes()->GiveMem(&block, &size);
  // A copy of the first 64 bytes. The block is asked for again after p's commit and compared with
  // this copy, showing that a commit below the root leaves them unchanged.
  std::string envelope(reinterpret_cast<char*>(block), 64);
  KELIStorage* p = OpenP(kRW);
  ASSERT_EQ(S_OK, PutStream(p, u"late", "x"));
  ASSERT_EQ(S_OK, p->Commit(0));
  doc.bytes()->GiveMem(&block, &size);
  EXPECT_EQ(envelope, std::string(reinterpret_cast<char*>(block), 64));
  p->Release();
  // Released without a commit of the root: the document is that of the last commit.
  ASSERT_EQ(S_OK, doc.Reopen());
  p = OpenP(kRW);
  // p itself is found, since the root's commit at the start saved it; only the stream added after
  // that commit is gone.
  EXPECT_EQ("<" + Hex(STG_E_FILENOTFOUND) + ">", GetStream(p, u"late"));
  p->Release();
}

TEST_F(HandleTest, DestroyingAnOpenChildEndsItForItsUser) {
  KELIStorage* p = OpenP(kRW);
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, p->OpenStream(u"s", nullptr, kRW, 0, &s));
  // Destroying succeeds although the stream is open. The user's object stays valid until its last
  // release but answers STG_E_REVERTED.
  ASSERT_EQ(S_OK, p->DestroyElement(u"s"));
  char buf[4];
  uint32_t n = 0;
  EXPECT_EQ(STG_E_REVERTED, s->Read(buf, 4, &n));
  // Reopened by AddRef, an ended handle still answers nothing but Release.
  EXPECT_EQ(2u, s->AddRef());
  EXPECT_EQ(STG_E_REVERTED, s->Read(buf, 4, &n));
  EXPECT_EQ(STG_E_REVERTED, s->Write("x", 1, &n));
  EXPECT_EQ(STG_E_REVERTED, s->Commit(0));
  STATSTG st;
  // The flag that gets an answer from a closed handle does not help with an ended one.
  EXPECT_EQ(STG_E_REVERTED, s->Stat(&st, 0x1000));
  // Reference counting goes on as usual: from 2 after the AddRef down to 1 and then 0.
  EXPECT_EQ(1u, s->Release());
  EXPECT_EQ(0u, s->Release());
  EXPECT_EQ(STG_E_FILENOTFOUND, p->DestroyElement(u"s"));
  p->Release();
}

TEST_F(HandleTest, ChildrenReleasedAfterTheRootReachNothingReleased) {
  KELIStorage* p = OpenP(kRW);
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, p->OpenStream(u"s", nullptr, kRW, 0, &s));
  KELIEnumSTATSTG* e = nullptr;
  // The root goes while p and s are still held. Their calls below all answer STG_E_REVERTED, and
  // the test must still release both.
  doc.Drop();  // ends the container
  char buf[4];
  uint32_t n = 0;
  EXPECT_EQ(STG_E_REVERTED, s->Read(buf, 4, &n));
  EXPECT_EQ(STG_E_REVERTED, p->EnumElements(0, nullptr, 0, &e));
  KELIFStream* t = nullptr;
  EXPECT_EQ(STG_E_REVERTED, p->CreateStream(u"t", kRW, 0, 0, &t));
  EXPECT_EQ(STG_E_REVERTED, p->Commit(0));
  s->Release();
  p->Release();
}

TEST_F(HandleTest, ChildKeepsWorkingAfterItsParentObjectIsReleased) {
  KELIStorage* p = OpenP(kRW);
  KELIStorage* q = nullptr;
  ASSERT_EQ(S_OK, p->CreateStorage(u"q", kRW, 0, 0, &q));
  ASSERT_EQ(S_OK, PutStream(q, u"leaf", "deep"));
  // From here q is used without any open object for its parent, and can still open, list and
  // commit its children.
  p->Release();
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, q->OpenStream(u"leaf", nullptr, kRW, 0, &s));
  EXPECT_EQ("deep", ReadAll(s));
  std::vector<Listed> listed = List(q);
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ(std::u16string(u"leaf"), listed[0].name);
  s->Release();
  // Commits go from the inside out: q, then p, then the root, whose commit saves the document. p
  // was released above, so it is opened again just to be committed.
  ASSERT_EQ(S_OK, q->Commit(0));
  q->Release();
  p = OpenP(kRW);
  ASSERT_EQ(S_OK, p->Commit(0));
  p->Release();
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  p = OpenP(kRW);
  ASSERT_EQ(S_OK, p->OpenStorage(u"q", nullptr, kRW, nullptr, 0, &q));
  // Read through a fresh root, so the leaf must have come through all three commits.
  EXPECT_EQ("deep", GetStream(q, u"leaf"));
  q->Release();
  p->Release();
}

}  // namespace
}  // namespace test
}  // namespace kel
