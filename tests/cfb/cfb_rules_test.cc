// The rules of the writable storage and stream objects of standard compound
// files: names, modes, replacing, destroyed elements, labels (class ids,
// state bits, times), copies with exclusions to and from the own format,
// moves, streams' positions and clones, and the memory a large write takes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "src/cfb/cfb_copy.h"
#include "tests/cfb/cfb_checker.h"
#include "tests/cfb/cfb_fixture.h"
#include "tests/entry/entry_fixture.h"
#include "tests/support/interface_ref.h"
#include "tests/support/sha256.h"
#include "tests/support/sanitized.h"

namespace kel {
namespace test {
namespace {

// Exercises storages and streams through their interfaces and, after most changes, has CheckFile
// go over the resulting bytes. RulesTest gives each test a fresh version 3 document on a memory
// byte array, holding one stream and one folder with two streams; the later expectations rest on
// those names and on the content "abc". Name and mode rules run as tables over that fixture. The
// memory test stands apart: it writes to NullBytes, which drops the content, and compares the
// process's peak memory before and after.
constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
const CLSID kClass = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    *bytes.out() = MemoryBytesOf("");
    ASSERT_EQ(S_OK, KELNmdCreateCompoundOnILockBytes(bytes.get(), kRW, 512, root.out()));
    Ref<KELIFStream> stream;
    ASSERT_EQ(S_OK, root->CreateStream(u"Existing", kRW, 0, 0, stream.out()));
    // These three bytes are what the seek and resize test later expects to find at the start of
    // the stream.
    ASSERT_EQ(S_OK, stream->Write("abc", 3, nullptr));
    Ref<KELIStorage> storage;
    ASSERT_EQ(S_OK, root->CreateStorage(u"Folder", kRW, 0, 0, storage.out()));
    ASSERT_EQ(S_OK, storage->CreateStream(u"inner", kRW, 0, 0, stream.out()));
    // Small sigma and tau, the counterpart of the "Greek capitals" case: creating the capitals
    // must collide with this name.
    ASSERT_EQ(S_OK, storage->CreateStream(u"\u03c3\u03c4", kRW, 0, 0, stream.out()));
  }
  // Lets go of the fixture's root first, so that the new opening reads what reached the byte array
  // and not the state of a live object. Openings a test holds itself must be released by the test
  // before the call.
  void Reopen(Ref<KELIStorage>* again) {
    root.Reset();
    EXPECT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes.get(), nullptr, kRW, nullptr, 0, again->out()));
  }
  // Declared before root, and members are destroyed in reverse order, so the root is let go while
  // the fixture still holds its byte array.
  Ref<KELILockBytes> bytes;
  Ref<KELIStorage> root;
};

// One expected result serves CreateStream, CreateStorage and RenameElement alike; the rename
// differs just for good names, as the test explains.
struct NameCase {
  const char* what;
  std::u16string name;
  HRESULT expected;
};

// GoogleTest finds this by argument type and shows the label in place of the struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

class NameTest : public RulesTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameTest, NewNamesFollowTheFormatsRules) {
  Ref<KELIFStream> stream;
  Ref<KELIStorage> storage;
  Ref<KELIStorage> folder;
  // Works inside "Folder" because the names to collide with, "inner" and the Greek one, live
  // there.
  ASSERT_EQ(S_OK, root->OpenStorage(u"Folder", nullptr, kRW, nullptr, 0, folder.out()));
  const KELCHAR* name = GetParam().name.c_str();
  EXPECT_EQ(GetParam().expected, folder->CreateStream(name, kRW, 0, 0, stream.out()));
  stream.Reset();
  if (GetParam().expected == S_OK) {
    // Frees the name again; otherwise the CreateStorage below would meet the stream just made and
    // answer that it exists.
    ASSERT_EQ(S_OK, folder->DestroyElement(name));
  }
  EXPECT_EQ(GetParam().expected, folder->CreateStorage(name, kRW, 0, 0, storage.out()));
  storage.Reset();
  if (GetParam().expected == S_OK) {
    // The storage created above now holds the name, so even a good name must be refused for the
    // rename.
    EXPECT_EQ(STG_E_FILEALREADYEXISTS, folder->RenameElement(u"inner", name));
  } else {
    // For "INNER" the only element in the way is the one being renamed, and the answer is still
    // that the name exists: a change of case alone is not accepted as a rename.
    EXPECT_EQ(GetParam().expected, folder->RenameElement(u"inner", name));
  }
  EXPECT_TRUE(CheckFile(bytes.get()).Clean());
}

// The directory entry's name field has room for 32 UTF-16 units including the terminator, hence 31
// pass and 32 fail. "INNER" and the Greek capitals show that names are compared without regard to
// case, beyond ASCII too; "innerr" shows that a shared beginning is no collision.
INSTANTIATE_TEST_SUITE_P(
    Names, NameTest,
    ::testing::Values(NameCase{"31 units", std::u16string(31, u'x'), S_OK},
                      NameCase{"32 units", std::u16string(32, u'x'), STG_E_INVALIDNAME},
                      NameCase{"empty", u"", STG_E_INVALIDNAME},
                      NameCase{"slash", u"a/b", STG_E_INVALIDNAME},
                      NameCase{"backslash", u"a\\b", STG_E_INVALIDNAME},
                      NameCase{"colon", u"a:b", STG_E_INVALIDNAME},
                      NameCase{"exclamation mark", u"a!b", STG_E_INVALIDNAME},
                      NameCase{"another case", u"INNER", STG_E_FILEALREADYEXISTS},
                      NameCase{"Greek capitals", u"\u03a3\u03a4", STG_E_FILEALREADYEXISTS},
                      NameCase{"non-ASCII", u"\u00e9t\u00e9 \u0436", S_OK},
                      NameCase{"a longer spelling", u"innerr", S_OK}));

// parentMode opens "Folder" and childMode is passed to its children. The `create` result holds for
// a new stream and a new storage, `open` for opening the existing stream "inner".
struct ModeCase {
  const char* what;
  uint32_t parentMode;
  uint32_t childMode;
  HRESULT create;
  HRESULT open;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.what; }

class ChildModeTest : public RulesTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ChildModeTest, ChildrenTakeOnlyTheModesThisBackEndHonours) {
  const ModeCase& c = GetParam();
  Ref<KELIStorage> folder;
  ASSERT_EQ(S_OK, root->OpenStorage(u"Folder", nullptr, c.parentMode, nullptr, 0, folder.out()));
  Ref<KELIFStream> stream;
  EXPECT_EQ(c.create, folder->CreateStream(u"new", c.childMode, 0, 0, stream.out()));
  // A refused create must also leave the out pointer null, and a successful one must fill it.
  EXPECT_EQ(c.create == S_OK, stream.get() != nullptr);
  Ref<KELIStorage> storage;
  EXPECT_EQ(c.create, folder->CreateStorage(u"new dir", c.childMode, 0, 0, storage.out()));
  EXPECT_EQ(c.open, folder->OpenStream(u"inner", nullptr, c.childMode, 0, stream.out()));
}

// Some flags depend on the call: read-only access is refused for a new child but fine for opening
// one, and STGM_CREATE is the reverse. Access the parent lacks is refused in two ways: a read-only
// parent answers access denied, a write-only parent asked for a read-write child answers invalid
// flag.
INSTANTIATE_TEST_SUITE_P(
    Modes, ChildModeTest,
    ::testing::Values(
        ModeCase{"read and write", kRW, kRW, S_OK, S_OK},
        ModeCase{"write only child", kRW, STGM_WRITE | STGM_SHARE_EXCLUSIVE, S_OK, S_OK},
        ModeCase{"transacted child", kRW, kRW | STGM_TRANSACTED, STG_E_INVALIDFLAG,
                 STG_E_INVALIDFLAG},
        ModeCase{"read-only new child", kRW, STGM_READ | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG,
                 S_OK},
        ModeCase{"convert", kRW, kRW | STGM_CONVERT, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
        ModeCase{"delete on release", kRW, kRW | STGM_DELETEONRELEASE, STG_E_INVALIDFLAG,
                 STG_E_INVALIDFLAG},
        ModeCase{"create on an open", kRW, kRW | STGM_CREATE, S_OK, STG_E_INVALIDFLAG},
        ModeCase{"writing under a reader", STGM_READ | STGM_SHARE_EXCLUSIVE, kRW,
                 STG_E_ACCESSDENIED, STG_E_ACCESSDENIED},
        ModeCase{"reading and writing under a writer", STGM_WRITE | STGM_SHARE_EXCLUSIVE, kRW,
                 STG_E_INVALIDFLAG, STG_E_INVALIDFLAG}));

TEST_F(RulesTest, CreateWithStgmCreateReplacesAnElementOfEitherKind) {
  Ref<KELIStorage> storage;
  // "EXISTING" matches the stream "Existing" despite its case; the stream gives way to a storage,
  // and the new spelling is the one kept.
  ASSERT_EQ(S_OK, root->CreateStorage(u"EXISTING", kRW | STGM_CREATE, 0, 0, storage.out()));
  STATSTG stat;
  ASSERT_EQ(S_OK, storage->Stat(&stat, STATFLAG_DEFAULT));
  EXPECT_EQ(STGTY_STORAGE, stat.type);
  EXPECT_EQ("EXISTING", Utf8Of(stat.pwcsName));
  // Stat with STATFLAG_DEFAULT allocates the name and the caller must free it; the Stat below asks
  // for STATFLAG_NONAME and so has nothing to free.
  KELNmdTaskMemFree(stat.pwcsName);
  Ref<KELIFStream> stream;
  // Replaces a storage that is not empty: "inner" and its neighbour go with it. The new stream
  // starts at size 0, and without STGM_CREATE the same name is refused.
  ASSERT_EQ(S_OK, root->CreateStream(u"folder", kRW | STGM_CREATE, 0, 0, stream.out()));
  ASSERT_EQ(S_OK, stream->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(0u, stat.cbSize.QuadPart);
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, root->CreateStream(u"folder", kRW, 0, 0, stream.out()));
  EXPECT_TRUE(CheckFile(bytes.get()).Clean());
}

TEST_F(RulesTest, ADestroyedElementsOpeningsAreReverted) {
  Ref<KELIStorage> folder;
  ASSERT_EQ(S_OK, root->OpenStorage(u"Folder", nullptr, kRW, nullptr, 0, folder.out()));
  Ref<KELIFStream> inner;
  ASSERT_EQ(S_OK, folder->OpenStream(u"inner", nullptr, kRW, 0, inner.out()));
  Ref<KELIFStream> existing;
  ASSERT_EQ(S_OK, root->OpenStream(u"Existing", nullptr, kRW, 0, existing.out()));
  // Both names are given in another case. Destroying the folder takes its contents along, while
  // `folder` and `existing` stay held as objects whose elements are gone.
  ASSERT_EQ(S_OK, root->DestroyElement(u"folder"));
  ASSERT_EQ(S_OK, root->DestroyElement(u"existing"));
  // A new element may take the freed entries: the old openings still refuse.
  Ref<KELIStorage> other;
  ASSERT_EQ(S_OK, root->CreateStorage(u"Folder", kRW, 0, 0, other.out()));
  ASSERT_EQ(S_OK, other->CreateStream(u"inner", kRW, 0, 0, inner.out()));
  inner.Reset();
  STATSTG stat;
  EXPECT_EQ(STG_E_REVERTED, folder->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(STG_E_REVERTED, existing->Write("x", 1, nullptr));
  // The STATSTG merely serves as a buffer for one byte; the call has to fail before any content
  // matters.
  EXPECT_EQ(STG_E_REVERTED, existing->Read(&stat, 1, nullptr));
  EXPECT_EQ(STG_E_REVERTED, folder->CreateStream(u"x", kRW, 0, 0, inner.out()));
  EXPECT_EQ(STG_E_FILENOTFOUND, root->DestroyElement(u"Existing"));
  EXPECT_TRUE(CheckFile(bytes.get()).Clean());
}

TEST_F(RulesTest, AccessIsCheckedOnEveryCall) {
  Ref<KELIFStream> reader;
  ASSERT_EQ(S_OK, root->OpenStream(u"Existing", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                   reader.out()));
  // Starts at 9 so that the 0 checked below proves the refused Write set the count itself.
  uint32_t written = 9;
  EXPECT_EQ(STG_E_ACCESSDENIED, reader->Write("x", 1, &written));
  EXPECT_EQ(0u, written);
  ULARGE_INTEGER size;
  size.QuadPart = 0;
  EXPECT_EQ(STG_E_ACCESSDENIED, reader->SetSize(size));
  Ref<KELIFStream> writer;
  // A second opening of the same stream is granted while `reader` lives, although both ask for
  // exclusive sharing: within one document the access rights are tracked per opening.
  ASSERT_EQ(S_OK, root->OpenStream(u"Existing", nullptr, STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0,
                                   writer.out()));
  char buffer[4];
  EXPECT_EQ(STG_E_ACCESSDENIED, writer->Read(buffer, 3, nullptr));
  Ref<KELIStorage> folder;
  ASSERT_EQ(S_OK, root->OpenStorage(u"Folder", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr,
                                    0, folder.out()));
  EXPECT_EQ(STG_E_ACCESSDENIED, folder->DestroyElement(u"inner"));
  EXPECT_EQ(STG_E_ACCESSDENIED, folder->RenameElement(u"inner", u"other"));
  EXPECT_EQ(STG_E_ACCESSDENIED, folder->SetClass(kClass));
  EXPECT_EQ(STG_E_ACCESSDENIED, folder->SetStateBits(1, 1));
  // Commit is the one call made on this read-only storage that succeeds, as it asks for no change.
  EXPECT_EQ(S_OK, folder->Commit(STGC_DEFAULT));
}

TEST_F(RulesTest, ClassIdsStateBitsAndTimesAreKept) {
  Ref<KELIStorage> folder;
  ASSERT_EQ(S_OK, root->OpenStorage(u"Folder", nullptr, kRW, nullptr, 0, folder.out()));
  ASSERT_EQ(S_OK, folder->SetClass(kClass));
  ASSERT_EQ(S_OK, folder->SetStateBits(0xF0F0, 0xFFFF));
  // Only bits inside the mask change: (0xF0F0 & ~0x00FF) | 0x000F gives 0xF00F.
  ASSERT_EQ(S_OK, folder->SetStateBits(0x000F, 0x00FF));
  ASSERT_EQ(S_OK, KELWriteClassStg(root.get(), kClass));
  const FILETIME created = {0x11111111, 0x01D00000};
  const FILETIME modified = {0x22222222, 0x01D00001};
  ASSERT_EQ(S_OK, root->SetElementTimes(u"Folder", &created, nullptr, &modified));
  // Setting times on a stream succeeds but stores nothing, so a caller cannot tell from the result
  // that they were dropped.
  ASSERT_EQ(S_OK, root->SetElementTimes(u"Existing", &created, nullptr, &modified));
  // A null name addresses the storage itself, here the root, which keeps the modification time
  // alone.
  ASSERT_EQ(S_OK, root->SetElementTimes(nullptr, &created, nullptr, &modified));
  folder.Reset();
  Ref<KELIStorage> again;
  Reopen(&again);
  Tree tree;
  ASSERT_EQ(S_OK, ReadTree(again.get(), &tree));
  EXPECT_EQ(GuidText(kClass), tree["Folder"].clsid);
  EXPECT_EQ(0xF00Fu, tree["Folder"].stateBits);  // the low byte replaced
  EXPECT_EQ(0x01D0000011111111u, tree["Folder"].created);
  EXPECT_EQ(0x01D0000122222222u, tree["Folder"].modified);
  EXPECT_EQ(0u, tree["Existing"].created);  // streams hold no times
  EXPECT_EQ(0u, tree["Existing"].modified);
  ElementFacts top;
  ASSERT_EQ(S_OK, FactsOfStorage(again.get(), &top));
  EXPECT_EQ(GuidText(kClass), top.clsid);
  EXPECT_EQ(0u, top.created);  // the root keeps none
  EXPECT_EQ(0x01D0000122222222u, top.modified);
  EXPECT_TRUE(CheckFile(bytes.get()).Clean());
}

TEST_F(RulesTest, CopyToLeavesOutWhatItIsToldAndCrossesToTheOwnFormat) {
  ASSERT_EQ(S_OK, KELWriteClassStg(root.get(), kClass));
  Ref<KELILockBytes> ownBytes;
  *ownBytes.out() = MemoryBytesOf("");
  SelectorGuard guard;
  // The own format has to be the selected back-end here, because KELNmdCreateOnILockBytes below
  // must make the other kind of document for the copy to cross formats.
  guard.Unset();
  SetBackEndSelector('D');
  Ref<KELIStorage> own;
  ASSERT_EQ(S_OK, KELNmdCreateOnILockBytes(ownBytes.get(), kRW | STGM_CREATE, 0, own.out()));
  ASSERT_EQ(S_OK, root->CopyTo(0, nullptr, nullptr, own.get()));
  Tree mine;
  Tree theirs;
  ASSERT_EQ(S_OK, ReadTree(root.get(), &mine));
  ASSERT_EQ(S_OK, ReadTree(own.get(), &theirs));
  // Equal sizes come first: the loop runs over `mine` and would not notice an extra element in
  // `theirs`.
  ASSERT_EQ(mine.size(), theirs.size());
  for (const auto& [path, facts] : mine) EXPECT_EQ(facts.sha256, theirs[path].sha256) << path;
  // And back, leaving out the streams at the top and the name "Folder".
  Ref<KELILockBytes> backBytes;
  *backBytes.out() = MemoryBytesOf("");
  Ref<KELIStorage> back;
  ASSERT_EQ(S_OK, KELNmdCreateCompoundOnILockBytes(backBytes.get(), kRW, 4096, back.out()));
  // Naming the stream interface as excluded leaves out the streams directly under the source, here
  // "Existing".
  const IID streams[] = {IID_IStream};
  // The own format offers no CopyTo: the copy this back-end uses, the other way.
  ASSERT_EQ(S_OK, cfb::CopyChildren(own.get(), back.get(), cfb::Exclusions()));
  Ref<KELIStorage> second;
  ASSERT_EQ(S_OK, back->CreateStorage(u"second", kRW, 0, 0, second.out()));
  // The list of names ends with a null pointer. Its elements are pointers to non-const characters,
  // so the name needs an array of its own and not a literal.
  KELCHAR folderName[] = u"Folder";
  KELCHAR* names[] = {folderName, nullptr};
  // The interface list drops "Existing" and the name list drops "Folder", so no child is left to
  // copy. The class id still arrives, since exclusions apply to the children here.
  ASSERT_EQ(S_OK, root->CopyTo(1, streams, names, second.get()));
  Tree copied;
  ASSERT_EQ(S_OK, ReadTree(back.get(), &copied));
  EXPECT_EQ(mine["Existing"].sha256, copied["Existing"].sha256);
  EXPECT_EQ(mine["Folder/inner"].sha256, copied["Folder/inner"].sha256);
  EXPECT_EQ(0u, copied["second"].children);
  EXPECT_EQ(0u, copied.count("second/Existing"));
  EXPECT_EQ(0u, copied.count("second/Folder"));
  EXPECT_EQ(GuidText(kClass), copied["second"].clsid);
  // Into a storage of its own would never end.
  Ref<KELIStorage> folder;
  ASSERT_EQ(S_OK, root->OpenStorage(u"Folder", nullptr, kRW, nullptr, 0, folder.out()));
  EXPECT_EQ(STG_E_ACCESSDENIED, root->CopyTo(0, nullptr, nullptr, folder.get()));
  EXPECT_TRUE(CheckFile(bytes.get()).Clean());
  EXPECT_TRUE(CheckFile(backBytes.get()).Clean());
}

TEST_F(RulesTest, MovesAndCopiesOfElements) {
  Ref<KELIStorage> folder;
  ASSERT_EQ(S_OK, root->OpenStorage(u"Folder", nullptr, kRW, nullptr, 0, folder.out()));
  Ref<KELIFStream> open;
  ASSERT_EQ(S_OK, root->OpenStream(u"Existing", nullptr, kRW, 0, open.out()));
  ASSERT_EQ(S_OK, root->MoveElementTo(u"Existing", folder.get(), u"moved", STGMOVE_MOVE));
  // Within one document the element itself moves: its opening goes on.
  STATSTG stat;
  ASSERT_EQ(S_OK, open->Stat(&stat, STATFLAG_DEFAULT));
  EXPECT_EQ("moved", Utf8Of(stat.pwcsName));
  KELNmdTaskMemFree(stat.pwcsName);
  // The copy would land beside "inner" under a name that differs in case alone, so it is refused
  // like any other duplicate.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS,
            folder->MoveElementTo(u"moved", folder.get(), u"INNER", STGMOVE_COPY));
  ASSERT_EQ(S_OK, folder->MoveElementTo(u"moved", root.get(), u"copy", STGMOVE_COPY));
  // Refused because the folder would become its own descendant and drop out of the tree under the
  // root.
  EXPECT_EQ(STG_E_ACCESSDENIED,
            root->MoveElementTo(u"Folder", folder.get(), u"into itself", STGMOVE_MOVE));
  EXPECT_EQ(STG_E_INVALIDFLAG, root->MoveElementTo(u"copy", folder.get(), u"x", 2));
  EXPECT_EQ(STG_E_FILENOTFOUND, root->MoveElementTo(u"none", folder.get(), u"x", STGMOVE_MOVE));
  // To another document a move is a copy and a destroy.
  Ref<KELILockBytes> otherBytes;
  *otherBytes.out() = MemoryBytesOf("");
  Ref<KELIStorage> other;
  ASSERT_EQ(S_OK, KELNmdCreateCompoundOnILockBytes(otherBytes.get(), kRW, 512, other.out()));
  ASSERT_EQ(S_OK, root->MoveElementTo(u"Folder", other.get(), u"Folder", STGMOVE_MOVE));
  Tree here;
  Tree there;
  ASSERT_EQ(S_OK, ReadTree(root.get(), &here));
  ASSERT_EQ(S_OK, ReadTree(other.get(), &there));
  // The first move took "Existing" away and the last one took "Folder", so just "copy" is left
  // here. The other document has four: "Folder" with "inner", the Greek stream and "moved".
  EXPECT_EQ(1u, here.size());
  EXPECT_EQ(1u, here.count("copy"));
  EXPECT_EQ(4u, there.size());
  EXPECT_EQ(here["copy"].sha256, there["Folder/moved"].sha256);
  EXPECT_TRUE(CheckFile(bytes.get()).Clean());
  EXPECT_TRUE(CheckFile(otherBytes.get()).Clean());
}

TEST_F(RulesTest, StreamsSeekCloneAndSeeOneAnothersWrites) {
  Ref<KELIFStream> a;
  ASSERT_EQ(S_OK, root->OpenStream(u"Existing", nullptr, kRW, 0, a.out()));
  Ref<KELIFStream> b;
  ASSERT_EQ(S_OK, root->OpenStream(u"Existing", nullptr, kRW, 0, b.out()));
  LARGE_INTEGER to;
  to.QuadPart = 10;
  // Seeking past the end is allowed; it is the Write below that makes the stream longer, from 3 to
  // 11 bytes.
  ASSERT_EQ(S_OK, a->Seek(to, STREAM_SEEK_SET, nullptr));
  ASSERT_EQ(S_OK, a->Write("Z", 1, nullptr));  // past the end: a gap of zeros
  Ref<KELIFStream> clone;
  // The clone starts at the position of `a`, 11, and moves on its own from there, while the
  // content stays shared.
  ASSERT_EQ(S_OK, a->Clone(clone.out()));
  char got[16] = {0};
  uint32_t read = 0;
  ASSERT_EQ(S_OK, b->Read(got, sizeof got, &read));
  // The explicit length is needed because the text holds zeros: 3 letters, 7 zeros for offsets 3
  // to 9, then Z at offset 10.
  EXPECT_EQ(std::string("abc\0\0\0\0\0\0\0Z", 11), std::string(got, read));
  ASSERT_EQ(S_OK, clone->Read(got, sizeof got, &read));
  EXPECT_EQ(0u, read);  // at the end, where `a` was
  to.QuadPart = -1;
  ULARGE_INTEGER at;
  // One back from the end of 11 bytes is offset 10; the clone stays there while `b` resizes the
  // stream below.
  ASSERT_EQ(S_OK, clone->Seek(to, STREAM_SEEK_END, &at));
  EXPECT_EQ(10u, at.QuadPart);
  ULARGE_INTEGER size;
  size.QuadPart = 2;
  ASSERT_EQ(S_OK, b->SetSize(size));
  // The clone's offset 10 now lies beyond the 2 bytes left. That is no error: the read succeeds
  // with a count of 0.
  ASSERT_EQ(S_OK, clone->Read(got, sizeof got, &read));
  EXPECT_EQ(0u, read);
  size.QuadPart = 6;
  ASSERT_EQ(S_OK, b->SetSize(size));  // grows with zeros, not with what was there
  to.QuadPart = 0;
  ASSERT_EQ(S_OK, clone->Seek(to, STREAM_SEEK_SET, nullptr));
  ASSERT_EQ(S_OK, clone->Read(got, sizeof got, &read));
  EXPECT_EQ(std::string("ab\0\0\0\0", 6), std::string(got, read));
  Ref<KELIFStream> target;
  ASSERT_EQ(S_OK, root->CreateStream(u"target", kRW, 0, 0, target.out()));
  // `to` is still 0. The read above left the clone at offset 6, so without this rewind the copy
  // would find nothing.
  ASSERT_EQ(S_OK, clone->Seek(to, STREAM_SEEK_SET, nullptr));
  ULARGE_INTEGER all;
  // Asking for the greatest count means up to the end of the stream; both counts must then report
  // the 6 bytes really moved.
  all.QuadPart = UINT64_MAX;
  ULARGE_INTEGER copiedRead;
  ULARGE_INTEGER copiedWritten;
  ASSERT_EQ(S_OK, clone->CopyTo(target.get(), all, &copiedRead, &copiedWritten));
  EXPECT_EQ(6u, copiedRead.QuadPart);
  EXPECT_EQ(6u, copiedWritten.QuadPart);
  EXPECT_TRUE(CheckFile(bytes.get()).Clean());
}

// A byte array that keeps nothing but its size: what a write costs the
// library itself shows alone.
class NullBytes final : public KELILockBytes {
 public:
  // Offers no other interface, so the library has to manage with the plain byte array methods.
  HRESULT KEL_CALL QueryInterface(REFIID, void** ppv) override {
    if (ppv != nullptr) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t KEL_CALL AddRef() override { return ++_count; }
  // Returns a literal 0 after the delete, because the member can no longer be read.
  uint32_t KEL_CALL Release() override {
    if (--_count > 0) return _count;
    delete this;
    return 0;
  }
  HRESULT KEL_CALL ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                          uint32_t* read) override {
    // Reads stop at the recorded size: with size 1000, offset 900 and count 512, 100 bytes come
    // back. At or past the end it is 0 bytes and still S_OK. What was written earlier reads back
    // as zeros.
    const uint64_t left = offset.QuadPart < _size ? _size - offset.QuadPart : 0;
    *read = left < count ? static_cast<uint32_t>(left) : count;
    std::memset(buffer, 0, *read);
    return S_OK;
  }
  HRESULT KEL_CALL WriteAt(ULARGE_INTEGER offset, const void*, uint32_t count,
                           uint32_t* written) override {
    // A write ending inside the present size changes nothing; one ending beyond it moves the size
    // to its end.
    if (offset.QuadPart + count > _size) _size = offset.QuadPart + count;
    *written = count;
    return S_OK;
  }
  HRESULT KEL_CALL Flush() override { return S_OK; }
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER size) override {
    _size = size.QuadPart;
    return S_OK;
  }
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t) override {
    std::memset(stat, 0, sizeof *stat);
    stat->cbSize.QuadPart = _size;
    return S_OK;
  }

 private:
  // Private, so that an object can end through Release and not through a stray delete or as a
  // local variable.
  ~NullBytes() = default;
  uint64_t _size = 0;
  // The creator holds the first reference, which the test hands to its Ref.
  uint32_t _count = 1;
};

#ifndef KEL_SANITIZED
// VmHWM is the highest resident size the process has reached, given in KiB. stoull skips the
// blanks after the label and stops at the unit.
uint64_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stoull(line.substr(6));
  }
  return 0;
}
#endif

TEST(CfbWriteMemory, WritingAGibibyteTakesAFewMebibytes) {
#ifdef KEL_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory hides the library's";
#else
  Ref<KELILockBytes> bytes;
  *bytes.out() = new NullBytes();
  std::vector<uint8_t> piece(64 << 10, 0x5A);
  {
    // On Linux, writing 5 here resets the peak to the present resident size. Otherwise an earlier
    // test's higher peak could hide the growth measured below. The block closes the file, and so
    // flushes the request, before the first reading.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const uint64_t before = PeakResidentKiB();
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdCreateCompoundOnILockBytes(bytes.get(), kRW, 512, root.out()));
  Ref<KELIFStream> big;
  ASSERT_EQ(S_OK, root->CreateStream(u"big", kRW, 0, 0, big.out()));
  // 1 GiB in pieces of 64 KiB makes 16384 writes from one buffer, so the test's own data does not
  // grow.
  for (int i = 0; i < (1 << 30) / (64 << 10); ++i) {
    ASSERT_EQ(S_OK, big->Write(piece.data(), static_cast<uint32_t>(piece.size()), nullptr));
  }
  // Taken while stream and storage are still open, so the tables they hold count towards the peak.
  const uint64_t after = PeakResidentKiB();
  // The FAT of a 1 GiB version 3 file is 8 MiB; nothing else grows with it.
  EXPECT_LT(after - before, 16u << 10) << before << " KiB before, " << after << " after";
#endif
}

}  // namespace
}  // namespace test
}  // namespace kel
