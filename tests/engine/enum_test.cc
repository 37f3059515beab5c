// The enumerator: its snapshot order, Next, and Skip, Reset and Clone moving
// through the records.
#include <gtest/gtest.h>

#include <cstring>

#include "kelsyscompfile/functions.h"
#include "tests/engine/engine_fixture.h"

namespace kel {
namespace test {
namespace {

// Every test starts with a new document whose root has no children.
class EnumTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, doc.Create()); }
  // The caller releases the enumerator.
  KELIEnumSTATSTG* Enumerate() {
    KELIEnumSTATSTG* e = nullptr;
    EXPECT_EQ(S_OK, doc.root()->EnumElements(0, nullptr, 0, &e));
    return e;
  }
  // The name of the next record, or "" at the end.
  static std::u16string NextName(KELIEnumSTATSTG* e) {
    STATSTG st;
    // Any code but S_OK counts as the end here, so a test that cares about the exact code calls
    // Next itself.
    if (e->Next(1, &st, nullptr) != S_OK) return u"";
    std::u16string name = st.pwcsName != nullptr ? st.pwcsName : u"?";
    KELNmdTaskMemFree(st.pwcsName);
    return name;
  }
  MemDoc doc;
};

// Regression: a storage without children had no enumerator (E_FAIL).
TEST_F(EnumTest, EmptyStorageGivesAnEmptyEnumerator) {
  KELIEnumSTATSTG* e = Enumerate();
  ASSERT_NE(nullptr, e);
  STATSTG st;
  uint32_t n = 9;
  // The count starts at 9 so that the 0 below must have been written by Next.
  EXPECT_EQ(S_FALSE, e->Next(1, &st, &n));
  EXPECT_EQ(0u, n);
  // Asking for no records succeeds even at the end, where asking for one gives S_FALSE.
  EXPECT_EQ(S_OK, e->Next(0, &st, &n));
  e->Release();
}

TEST_F(EnumTest, NewestFirstThenReversedByAReopen) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"E1", "1"));
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"E2", "22"));
  std::vector<Listed> listed = List(doc.root());
  ASSERT_EQ(2u, listed.size());
  // E2 was made last and is listed first; its size of 2 is the length of "22".
  EXPECT_EQ(std::u16string(u"E2"), listed[0].name);
  EXPECT_EQ(2u, listed[0].size);
  EXPECT_EQ(STGTY_STREAM, listed[0].type);
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  listed = List(doc.root());
  ASSERT_EQ(2u, listed.size());
  // After the commit and reopen the order is turned round, so E1 with its single byte now leads.
  EXPECT_EQ(std::u16string(u"E1"), listed[0].name);
  EXPECT_EQ(1u, listed[0].size);
}

TEST_F(EnumTest, NextBeyondTheEndZeroesTheRestAndThenTouchesNothing) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "1"));
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"b", "2"));
  KELIEnumSTATSTG* e = Enumerate();
  STATSTG st[3];
  // The 0xAB fill tells a record that Next zeroed from one it left alone.
  std::memset(st, 0xAB, sizeof(st));
  uint32_t n = 0;
  // Three records are asked for and two exist: S_FALSE, a count of 2, and the third record zeroed.
  EXPECT_EQ(S_FALSE, e->Next(3, st, &n));
  EXPECT_EQ(2u, n);
  STATSTG zero;
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(0, std::memcmp(&zero, &st[2], sizeof(zero)));
  KELNmdTaskMemFree(st[0].pwcsName);
  KELNmdTaskMemFree(st[1].pwcsName);
  // Filled again for the second half: with the enumerator already at the end, Next sets the count
  // to 0 but leaves the records as they are, so the first byte is still 0xAB.
  std::memset(st, 0xAB, sizeof(st));
  EXPECT_EQ(S_FALSE, e->Next(3, st, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(0xABu, reinterpret_cast<uint8_t*>(st)[0]);
  e->Release();
}

TEST_F(EnumTest, OneAtATimeAndWithoutACount) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "1"));
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"b", "2"));
  KELIEnumSTATSTG* e = Enumerate();
  // NextName passes no count pointer, which Next accepts when one record is asked for.
  EXPECT_EQ(std::u16string(u"b"), NextName(e));
  EXPECT_EQ(std::u16string(u"a"), NextName(e));
  EXPECT_EQ(std::u16string(u""), NextName(e));
  e->Release();
}

// Regression: Skip and Reset did nothing and Clone left its out-pointer unwritten.
TEST_F(EnumTest, SkipResetAndCloneMoveThroughTheRecords) {
  for (const char16_t* name : {u"a", u"b", u"c"}) ASSERT_EQ(S_OK, PutStream(doc.root(), name, "x"));
  KELIEnumSTATSTG* e = Enumerate();
  // The records stand as c, b, a, newest first. Skip(1) passes c, so the next name is b and the
  // clone below is made standing at a.
  EXPECT_EQ(S_OK, e->Skip(1));
  EXPECT_EQ(std::u16string(u"b"), NextName(e));
  KELIEnumSTATSTG* copy = nullptr;
  ASSERT_EQ(S_OK, e->Clone(&copy));
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(std::u16string(u"a"), NextName(e));
  EXPECT_EQ(std::u16string(u""), NextName(e));
  EXPECT_EQ(std::u16string(u"a"), NextName(copy));  // independent, from where it was made
  EXPECT_EQ(S_OK, e->Reset());
  EXPECT_EQ(std::u16string(u"c"), NextName(e));
  // Only b and a are left after c, so a skip of 5 falls short: it answers S_FALSE and leaves the
  // enumerator at the end.
  EXPECT_EQ(S_FALSE, e->Skip(5));
  EXPECT_EQ(std::u16string(u""), NextName(e));
  // Skipping nothing succeeds, even at the end.
  EXPECT_EQ(S_OK, e->Skip(0));
  EXPECT_EQ(STG_E_INVALIDPOINTER, e->Clone(nullptr));
  e->Release();  // the clone outlives its source
  // Reset takes the clone to the first record, c, and not back to a, where it was cloned.
  EXPECT_EQ(S_OK, copy->Reset());
  EXPECT_EQ(std::u16string(u"c"), NextName(copy));
  copy->Release();
}

TEST_F(EnumTest, ReferenceCountingAndInterface) {
  KELIEnumSTATSTG* e = Enumerate();
  void* out = nullptr;
  ASSERT_EQ(S_OK, e->QueryInterface(IID_IEnumSTATSTG, &out));
  EXPECT_EQ(static_cast<void*>(e), out);
  // A refused query clears the out-pointer and adds no reference.
  EXPECT_EQ(E_NOINTERFACE, e->QueryInterface(IID_IStorage, &out));
  EXPECT_EQ(nullptr, out);
  // One reference from Enumerate, one from the successful query and this one make 3, so three
  // releases follow.
  EXPECT_EQ(3u, e->AddRef());
  EXPECT_EQ(2u, e->Release());
  EXPECT_EQ(1u, e->Release());
  EXPECT_EQ(0u, e->Release());
}

// An open child renamed is listed, and names itself, by the name it is found by.
TEST_F(EnumTest, OpenChildIsListedUnderItsNewName) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"old", "1"));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));  // the catalogue knows it
  KELIFStream* s = nullptr;
  // The stream stays open across the rename, so both the listing and the open stream's own Stat
  // have to follow it.
  ASSERT_EQ(S_OK, doc.root()->OpenStream(u"old", nullptr, kRW, 0, &s));
  ASSERT_EQ(S_OK, doc.root()->RenameElement(u"old", u"new"));
  EXPECT_EQ(std::u16string(u"new"), List(doc.root())[0].name);
  STATSTG st;
  ASSERT_EQ(S_OK, s->Stat(&st, 0));
  EXPECT_EQ(std::u16string(u"new"), std::u16string(st.pwcsName));
  KELNmdTaskMemFree(st.pwcsName);
  s->Release();
  // The new name still holds once the stream has been released.
  EXPECT_EQ(std::u16string(u"new"), List(doc.root())[0].name);
}

TEST_F(EnumTest, SnapshotDoesNotFollowLaterChanges) {
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "1"));
  KELIEnumSTATSTG* e = Enumerate();
  // Neither the new b nor the destroyed a changes the enumerator made before them: it still
  // delivers a and then ends.
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"b", "2"));
  ASSERT_EQ(S_OK, doc.root()->DestroyElement(u"a"));
  EXPECT_EQ(std::u16string(u"a"), NextName(e));
  EXPECT_EQ(std::u16string(u""), NextName(e));
  e->Release();
}

TEST_F(EnumTest, StoragesAndUnpublishedChildrenReportTheirKindAndSize) {
  KELIStorage* p = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"p", kRW, 0, 0, &p));
  p->Release();
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"s", "abc"));
  std::vector<Listed> listed = List(doc.root());
  ASSERT_EQ(2u, listed.size());
  // Nothing has been committed by the root, yet the size of 3 for "abc" is already listed. The
  // extra parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ((Listed{u"s", STGTY_STREAM, 3}), listed[0]);
  EXPECT_EQ(STGTY_STORAGE, listed[1].type);
}

}  // namespace
}  // namespace test
}  // namespace kel
