// What a host sees through the exported interfaces while the library does its
// own bookkeeping: a stream's position, what a storage lists and acts on, the
// names and stats it reports, and the codes of calls that do nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "tests/engine/engine_fixture.h"

namespace kel {
namespace test {
namespace {

// Lets a stream be opened so that a read is refused for lack of access; the CopyTo test adds
// STGM_TRANSACTED to it because its root is transacted.
constexpr uint32_t kWriteOnly = STGM_WRITE | STGM_SHARE_EXCLUSIVE;
// An arbitrary class to set and look for. The read-only test also relies on a storage that refused
// SetClass reporting something other than this value.
constexpr GUID kClassA = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// A short write is turned into STG_E_WRITEFAULT, so one check against S_OK covers both the result
// code and the number of bytes taken.
HRESULT WriteText(KELIFStream* s, const std::string& text) {
  uint32_t n = 0;
  HRESULT rc = s->Write(text.data(), static_cast<uint32_t>(text.size()), &n);
  if (rc == S_OK && n != text.size()) rc = STG_E_WRITEFAULT;
  return rc;
}

// Asks for no name, so there is nothing to free. A failed Stat gives the largest 64-bit value,
// which matches no size expected here, so the failure shows up in the caller's comparison.
uint64_t SizeOf(KELIFStream* s) {
  STATSTG st;
  if (s->Stat(&st, STATFLAG_NONAME) != S_OK) return ~0ull;
  return st.cbSize.QuadPart;
}

// Stat with flag 0 hands the name over to the caller, so it is copied first and then freed with
// KELNmdTaskMemFree. A failure gives "<failed>", which stays distinct from the empty string used
// for a null name.
std::u16string NameOf(KELIFStream* s) {
  STATSTG st;
  if (s->Stat(&st, 0) != S_OK) return u"<failed>";
  std::u16string name = st.pwcsName != nullptr ? st.pwcsName : u"";
  KELNmdTaskMemFree(st.pwcsName);
  return name;
}

// The record that a listing of `stg` gives for `name` (type 0 when absent).
STATSTG ListedRecord(KELIStorage* stg, const std::u16string& name) {
  // The record is cleared before anything can fail, so a failed enumeration and a name that is not
  // listed both return type 0.
  STATSTG found;
  KELNmdClearStatStg(&found);
  KELIEnumSTATSTG* e = nullptr;
  if (stg->EnumElements(0, nullptr, 0, &e) != S_OK) return found;
  STATSTG st;
  while (e->Next(1, &st, nullptr) == S_OK) {
    if (st.pwcsName != nullptr && name == st.pwcsName) {
      // The struct copy also copies the name pointer. It must be nulled here because the name is
      // freed just below, and the caller would otherwise get a dangling pointer.
      found = st;
      found.pwcsName = nullptr;
    }
    // Runs for matching and other entries alike, since each successful Next hands over a name. The
    // loop does not stop at a match, so the enumeration is walked to its end.
    KELNmdTaskMemFree(st.pwcsName);
  }
  e->Release();
  return found;
}

bool SameClass(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Keeps the order in which List returns the children, so comparing the result checks the order as
// well as the names.
std::vector<std::u16string> Names(KELIStorage* stg) {
  std::vector<std::u16string> names;
  for (const Listed& l : List(stg)) names.push_back(l.name);
  return names;
}

// --- A stream's position moves only by the host's own calls on it. ---

// Where the stream under test lives: a transacted parent committed twice
// between two writes must leave the stream where the first write ended.
struct ParentCase {
  const char* name;
  bool transactedRoot;
  bool subStorage;  // the parent is a transacted storage under the root
};

// gtest finds this by argument-dependent lookup and prints the case's name in messages instead of
// the raw bytes of the struct.
void PrintTo(const ParentCase& c, std::ostream* os) { *os << c.name; }

class PositionThroughParentCommits : public ::testing::TestWithParam<ParentCase> {};

// The first write ends at position 10, so the second must bring the size to 10 + 3 = 13. A
// position that fell back to 0 during the two parent commits could not give 13 bytes.
TEST_P(PositionThroughParentCommits, SecondWriteAppends) {
  const ParentCase& c = GetParam();
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create((c.transactedRoot ? kRWT : kRW) | STGM_CREATE));
  KELIStorage* parent = doc.root();
  KELIStorage* sub = nullptr;
  if (c.subStorage) {
    ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"T", kRWT, 0, 0, &sub));
    // In each case `parent` is now a transacted storage: either the root itself or T beneath it.
    parent = sub;
  }
  KELIFStream* a = nullptr;
  ASSERT_EQ(S_OK, parent->CreateStream(u"a", kRWT, 0, 0, &a));
  ASSERT_EQ(S_OK, WriteText(a, "0123456789"));
  ASSERT_EQ(S_OK, a->Commit(0));
  // The first commit takes over what the stream has just committed; the second finds nothing new.
  // The stream stays open across both.
  ASSERT_EQ(S_OK, parent->Commit(0));
  ASSERT_EQ(S_OK, parent->Commit(0));
  ASSERT_EQ(S_OK, WriteText(a, "abc"));
  EXPECT_EQ(13u, SizeOf(a));
  // Commits go from the inside outwards: stream, parent, then the root when the parent is T. Each
  // transacted level hands its changes only to the level above, so leaving one out would lose
  // "abc" before the reopen.
  ASSERT_EQ(S_OK, a->Commit(0));
  a->Release();
  ASSERT_EQ(S_OK, parent->Commit(0));
  if (sub != nullptr) {
    sub->Release();
    ASSERT_EQ(S_OK, doc.root()->Commit(0));
  }
  ASSERT_EQ(S_OK, doc.Reopen());
  KELIStorage* from = doc.root();
  if (c.subStorage) {
    ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"T", nullptr, kRead, nullptr, 0, &from));
  }
  EXPECT_EQ("0123456789abc", GetStream(from, u"a"));
  // The root belongs to the document, so only a storage opened here is released.
  if (from != doc.root()) from->Release();
}

INSTANTIATE_TEST_SUITE_P(Parents, PositionThroughParentCommits,
                         ::testing::Values(ParentCase{"TransactedRoot", true, false},
                                           ParentCase{"TransactedStorageInDirectRoot", false, true},
                                           ParentCase{"TransactedStorageInTransactedRoot", true,
                                                      true}),
                         [](const ::testing::TestParamInfo<ParentCase>& info) {
                           // gtest builds the test's name from this string, so each case needs a
                           // distinct name made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

// What the library does between a host's write and its next read of a direct
// stream; the read must go on from the end of what was written.
struct BookkeepingCase {
  const char* name;
  // Returns void because gtest's ASSERT macros can only be used in functions that return void. A
  // fatal failure in a step leaves the step alone; the test body still goes on.
  std::function<void(KELIStorage* root)> step;
};

void PrintTo(const BookkeepingCase& c, std::ostream* os) { *os << c.name; }

class PositionThroughBookkeeping : public ::testing::TestWithParam<BookkeepingCase> {};

// The stream is direct, so its bytes need no commit of its own and the root's commit is enough to
// save them. It stays open while the step runs.
TEST_P(PositionThroughBookkeeping, ReadGoesOnFromTheEnd) {
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create());
  KELIFStream* a = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStream(u"a", kRW, 0, 0, &a));
  const std::string data(194, 'd');
  ASSERT_EQ(S_OK, WriteText(a, data));
  GetParam().step(doc.root());
  char buffer[151];
  // Starts at a value other than 0, so a Read that never set the count would fail the check.
  uint32_t got = 99;
  // At position 194 of 194 bytes there is nothing left, and the end of the stream is S_OK with a
  // count of 0, not an error. Had the step moved the position to 0, the read would fill all 151
  // bytes.
  EXPECT_EQ(S_OK, a->Read(buffer, sizeof buffer, &got));
  EXPECT_EQ(0u, got);
  ASSERT_EQ(S_OK, WriteText(a, "xyz"));
  // 194 bytes plus the 3 of "xyz"; the empty read before must not have moved the position either.
  EXPECT_EQ(197u, SizeOf(a));
  a->Release();
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  EXPECT_EQ(data + "xyz", GetStream(doc.root(), u"a"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PositionThroughBookkeeping,
    ::testing::Values(
        BookkeepingCase{"TransactedSiblingAndRootCommit",
                        [](KELIStorage* root) {
                          // The sibling is still open and has committed nothing when the root
                          // commits, so the root saves with both a transacted and a direct stream
                          // open.
                          KELIFStream* x = nullptr;
                          ASSERT_EQ(S_OK, root->CreateStream(u"x", kRWT, 0, 0, &x));
                          ASSERT_EQ(S_OK, root->Commit(0));
                          x->Release();
                        }},
        BookkeepingCase{"RootCommittedTwice",
                        [](KELIStorage* root) {
                          ASSERT_EQ(S_OK, root->Commit(0));
                          // The second commit has nothing new to save and must still leave the
                          // open stream's position alone.
                          ASSERT_EQ(S_OK, root->Commit(0));
                        }},
        BookkeepingCase{"TransactedStorageCommittedAndListed",
                        [](KELIStorage* root) {
                          KELIStorage* t = nullptr;
                          ASSERT_EQ(S_OK, root->CreateStorage(u"T", kRWT, 0, 0, &t));
                          ASSERT_EQ(S_OK, PutStream(t, u"in", "1", kRWT));
                          ASSERT_EQ(S_OK, t->Commit(0));
                          ASSERT_EQ(S_OK, t->Commit(0));
                          t->Release();
                          ASSERT_EQ(S_OK, root->Commit(0));
                          // The result is dropped: the listing is made only for what it might do
                          // to the open stream.
                          List(root);
                        }}),
    [](const ::testing::TestParamInfo<BookkeepingCase>& info) {
      return std::string(info.param.name);
    });

// --- A direct storage acts on every child it lists. ---

struct ActCase {
  const char* name;
  // Gets the root while both children are closed. Its return code is compared with `expected`, so
  // an act that checks more than one thing has to fold the outcome into that code.
  std::function<HRESULT(KELIStorage* root)> act;
  HRESULT expected;
  std::vector<std::u16string> listed;  // newest first
};

void PrintTo(const ActCase& c, std::ostream* os) { *os << c.name; }

class DirectStorageActsOnTransactedChild : public ::testing::TestWithParam<ActCase> {};

TEST_P(DirectStorageActsOnTransactedChild, AsListed) {
  const ActCase& c = GetParam();
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create());
  // The order matters: "Sub" is made after "Other", so a listing that is newest first gives Sub,
  // Other.
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"Other", "o"));
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"Sub", "s", kRWT));
  EXPECT_EQ(c.expected, c.act(doc.root()));
  EXPECT_EQ(c.listed, Names(doc.root()));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  std::vector<std::u16string> reopened = Names(doc.root());
  // A reopened document lists its children oldest first, the reverse of the live order. After the
  // rename, {New, Other} before the save becomes {Other, New} afterwards.
  std::vector<std::u16string> expected(c.listed.rbegin(), c.listed.rend());
  EXPECT_EQ(expected, reopened);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DirectStorageActsOnTransactedChild,
    ::testing::Values(
        ActCase{"Destroy", [](KELIStorage* r) { return r->DestroyElement(u"Sub"); }, S_OK,
                {u"Other"}},
        ActCase{"Rename", [](KELIStorage* r) { return r->RenameElement(u"Sub", u"New"); }, S_OK,
                {u"New", u"Other"}},
        ActCase{"RenameOtherOntoIt",
                [](KELIStorage* r) { return r->RenameElement(u"Other", u"Sub"); },
                STG_E_FILEALREADYEXISTS,
                {u"Sub", u"Other"}},
        ActCase{"OpenDirectly",
                [](KELIStorage* r) {
                  // The child was made transacted and is opened here without STGM_TRANSACTED.
                  // Wrong content becomes E_FAIL, so the single code reports both the open and the
                  // bytes, and the stream is released on either path.
                  KELIFStream* s = nullptr;
                  HRESULT rc = r->OpenStream(u"Sub", nullptr, kRW, 0, &s);
                  if (rc == S_OK && ReadAll(s) != "s") rc = E_FAIL;
                  if (s != nullptr) s->Release();
                  return rc;
                },
                S_OK,
                {u"Sub", u"Other"}}),
    [](const ::testing::TestParamInfo<ActCase>& info) { return std::string(info.param.name); });

// --- Listings and Stat report the current state and name. ---

TEST(HostViewListing, ChildOpenDirectlyIsListedWithItsWrites) {
  // `c` stays open and neither it nor the root is committed, yet the listing must already show its
  // 21 bytes. The transacted sibling "b" is added between opening `c` and writing to it.
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create());
  KELIFStream* c = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStream(u"c", kRW, 0, 0, &c));
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"b", "b", kRWT));
  ASSERT_EQ(S_OK, WriteText(c, std::string(21, 'c')));
  EXPECT_EQ(21u, ListedRecord(doc.root(), u"c").cbSize.QuadPart);
  KELIStorage* s = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"s", kRW, 0, 0, &s));
  ASSERT_EQ(S_OK, s->SetClass(kClassA));
  EXPECT_TRUE(SameClass(ListedRecord(doc.root(), u"s").clsid, kClassA));
  ASSERT_EQ(S_OK, doc.root()->RenameElement(u"c", u"d"));
  // The rename happens while the stream is open. The new name must carry the size along, and the
  // old name must be gone, which ListedRecord reports as type 0.
  EXPECT_EQ(21u, ListedRecord(doc.root(), u"d").cbSize.QuadPart);
  EXPECT_EQ(0u, ListedRecord(doc.root(), u"c").type);
  s->Release();
  c->Release();
}

TEST(HostViewListing, ClosedChildIsListedAsLastCommittedNotAsLastSaved) {
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create());
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "12345"));
  KELIStorage* s = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"s", kRW, 0, 0, &s));
  s->Release();
  // Fixes the saved state: "a" with 5 bytes and "s" without the class. The changes below are made
  // after this save, so an answer taken from it would be out of date.
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  KELIFStream* a = nullptr;
  ASSERT_EQ(S_OK, doc.root()->OpenStream(u"a", nullptr, kRW, 0, &a));
  ASSERT_EQ(S_OK, WriteText(a, "0123456789"));
  a->Release();
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"s", nullptr, kRW, nullptr, 0, &s));
  ASSERT_EQ(S_OK, s->SetClass(kClassA));
  s->Release();
  // 10 is what the closed stream last held; 5 would be the size at the last save. No root commit
  // has happened in between.
  EXPECT_EQ(10u, ListedRecord(doc.root(), u"a").cbSize.QuadPart);
  EXPECT_EQ("0123456789", GetStream(doc.root(), u"a"));
  EXPECT_TRUE(SameClass(ListedRecord(doc.root(), u"s").clsid, kClassA));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  EXPECT_EQ(10u, ListedRecord(doc.root(), u"a").cbSize.QuadPart);
  EXPECT_TRUE(SameClass(ListedRecord(doc.root(), u"s").clsid, kClassA));
}

TEST(HostViewListing, NewChildRenamedWhileClosedIsListedAndNamedByItsNewName) {
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create());
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"b", "xy"));
  // The root has not been committed since "b" was made, so the child has no saved record under
  // either name when it is renamed.
  ASSERT_EQ(S_OK, doc.root()->RenameElement(u"b", u"c"));
  EXPECT_EQ(std::vector<std::u16string>{u"c"}, Names(doc.root()));
  KELIFStream* c = nullptr;
  ASSERT_EQ(S_OK, doc.root()->OpenStream(u"c", nullptr, kRW, 0, &c));
  EXPECT_EQ(u"c", NameOf(c));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  // Asked again because the root's commit has now saved the child while it is open, and the stream
  // must go on reporting the new name.
  EXPECT_EQ(u"c", NameOf(c));
  EXPECT_EQ(std::vector<std::u16string>{u"c"}, Names(doc.root()));
  c->Release();
  ASSERT_EQ(S_OK, doc.Reopen());
  EXPECT_EQ("xy", GetStream(doc.root(), u"c"));
}

// --- Calls that move no bytes still say why they cannot. ---

TEST(HostViewCodes, CopyToOfNothingFromAStreamThatCannotBeReadSaysWhy) {
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create(kRWT | STGM_CREATE));
  KELIStorage* t = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"T", kRWT, 0, 0, &t));
  KELIFStream* from = nullptr;
  KELIFStream* to = nullptr;
  ASSERT_EQ(S_OK, t->CreateStream(u"from", kRWT, 0, 0, &from));
  ASSERT_EQ(S_OK, t->CreateStream(u"to", kRWT, 0, 0, &to));
  t->Release();  // reverts both streams
  ULARGE_INTEGER none;
  none.QuadPart = 0;
  ULARGE_INTEGER read, written;
  // The count is 0, so no byte would move, yet the state of the source must be reported before the
  // call can end early. Both streams are still held here, so the calls and releases on them remain
  // valid after their parent is gone.
  EXPECT_EQ(STG_E_REVERTED, from->CopyTo(to, none, &read, &written));
  from->Release();
  to->Release();

  ASSERT_EQ(S_OK, PutStream(doc.root(), u"w", "w", kRWT));
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"d", "keep", kRWT));
  // The same question for a source that is alive but was opened for writing only: reading nothing
  // is still refused with an access error.
  ASSERT_EQ(S_OK, doc.root()->OpenStream(u"w", nullptr, kWriteOnly | STGM_TRANSACTED, 0, &from));
  ASSERT_EQ(S_OK, doc.root()->OpenStream(u"d", nullptr, kRWT, 0, &to));
  EXPECT_EQ(STG_E_ACCESSDENIED, from->CopyTo(to, none, &read, &written));
  to->Release();
  from->Release();
  // The refused copy must not have emptied its target.
  EXPECT_EQ("keep", GetStream(doc.root(), u"d", kRWT));
}

// A storage opened for reading changes nothing that the root's commit saves.
TEST(HostViewCodes, StorageOpenedForReadingRefusesEveryChange) {
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create());
  KELIStorage* p = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"p", kRW, 0, 0, &p));
  ASSERT_EQ(S_OK, PutStream(p, u"s", "1"));
  // A direct storage writes its list of children when it commits; without this, "s" would not be
  // in the list that later openings of "p" read.
  ASSERT_EQ(S_OK, p->Commit(0));
  p->Release();
  // Both ways of opening for reading are tried, direct and transacted, since a refusal in one does
  // not imply it in the other.
  for (uint32_t mode : {kRead, kRead | STGM_TRANSACTED}) {
    ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"p", nullptr, mode, nullptr, 0, &p));
    EXPECT_EQ(STG_E_ACCESSDENIED, p->DestroyElement(u"s"));
    // "t" is not in use, so the refusal can only come from the mode and not from a name clash.
    EXPECT_EQ(STG_E_ACCESSDENIED, p->RenameElement(u"s", u"t"));
    EXPECT_EQ(STG_E_ACCESSDENIED, p->SetClass(kClassA));
    p->Release();
  }
  // Saving and reopening shows that no refused change was kept somewhere and written later: "s"
  // still holds "1" and the class is not the one offered.
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"p", nullptr, kRead, nullptr, 0, &p));
  EXPECT_EQ("1", GetStream(p, u"s"));
  STATSTG st;
  ASSERT_EQ(S_OK, p->Stat(&st, STATFLAG_NONAME));
  EXPECT_FALSE(SameClass(st.clsid, kClassA));
  p->Release();
}

// A storage's old record can name a child that a save dropped since: that
// name is not there for any operation, whatever kind it is asked as.
class StaleEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, doc.Create());
    KELIStorage* p = nullptr;
    ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"p", kRW, 0, 0, &p));
    ASSERT_EQ(S_OK, PutStream(p, u"gone", "1"));
    ASSERT_EQ(S_OK, PutStream(p, u"kept", "2"));
    // Writes p's record with both names in it. This record is the one that goes stale below.
    ASSERT_EQ(S_OK, p->Commit(0));
    p->Release();
    ASSERT_EQ(S_OK, doc.root()->Commit(0));
    ASSERT_EQ(S_OK, doc.Reopen());
    ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"p", nullptr, kRW, nullptr, 0, &p));
    // Removes the child without a p->Commit to follow, which is what leaves the old list of
    // children in place.
    ASSERT_EQ(S_OK, p->DestroyElement(u"gone"));
    p->Release();  // p's record is never rewritten: it still names "gone"
    ASSERT_EQ(S_OK, doc.root()->Commit(0));
    ASSERT_EQ(S_OK, doc.Reopen());
    ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"p", nullptr, kRW, nullptr, 0, &p_));
  }
  // p_ is null when SetUp stopped early or when a test gave it up itself. It is released here
  // because this runs before the fixture's members are destroyed, so the storage goes before its
  // document.
  void TearDown() override {
    if (p_ != nullptr) p_->Release();
  }
  MemDoc doc;
  KELIStorage* p_ = nullptr;
};

TEST_F(StaleEntry, IsSkippedByListingsAndTheOtherChildStays) {
  // Starts as a failure, so S_OK can only have come from List. The size is asserted before
  // listed[0] is used.
  HRESULT rc = E_FAIL;
  std::vector<Listed> listed = List(p_, &rc);
  EXPECT_EQ(S_OK, rc);
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ(std::u16string(u"kept"), listed[0].name);
  EXPECT_EQ("2", GetStream(p_, u"kept"));
}

// "gone" was a stream, so asking for a storage must not end in a complaint about its kind. The
// rename goes to the unused name "back", which leaves the missing source as the only reason to
// fail.
TEST_F(StaleEntry, IsNotFoundAsEitherKindNorDestroyedNorRenamed) {
  KELIFStream* s = nullptr;
  KELIStorage* g = nullptr;
  EXPECT_EQ(STG_E_FILENOTFOUND, p_->OpenStorage(u"gone", nullptr, kRW, nullptr, 0, &g));
  EXPECT_EQ(STG_E_FILENOTFOUND, p_->OpenStream(u"gone", nullptr, kRW, 0, &s));
  EXPECT_EQ(STG_E_FILENOTFOUND, p_->DestroyElement(u"gone"));
  EXPECT_EQ(STG_E_FILENOTFOUND, p_->RenameElement(u"gone", u"back"));
  EXPECT_EQ(std::vector<std::u16string>{u"kept"}, Names(p_));
}

TEST_F(StaleEntry, ItsNameCanBeTakenByANewChildOrARename) {
  KELIStorage* g = nullptr;
  // Takes the name with a storage although the dropped child was a stream, so the stale entry must
  // neither block the name nor lend its kind to the new child.
  ASSERT_EQ(S_OK, p_->CreateStorage(u"gone", kRW, 0, 0, &g));
  g->Release();
  ASSERT_EQ(S_OK, p_->DestroyElement(u"gone"));
  ASSERT_EQ(S_OK, p_->RenameElement(u"kept", u"gone"));
  // Here p's record is written again, now with "gone" standing for the renamed stream.
  ASSERT_EQ(S_OK, p_->Commit(0));
  p_->Release();
  // Keeps TearDown from releasing the storage a second time if one of the assertions before the
  // next open fails.
  p_ = nullptr;
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"p", nullptr, kRW, nullptr, 0, &p_));
  EXPECT_EQ(std::vector<std::u16string>{u"gone"}, Names(p_));
  // "2" is the content of the renamed "kept"; the dropped stream held "1", so this tells the two
  // apart.
  EXPECT_EQ("2", GetStream(p_, u"gone"));
}

}  // namespace
}  // namespace test
}  // namespace kel
