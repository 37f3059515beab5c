// A direct storage keeps one list of children, whichever way each was opened:
// its commit, and the root's after it, keep every child (open or closed,
// direct or transacted, new, renamed) and drop the destroyed ones, as the
// document opened again shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace kel {
namespace test {
namespace {

KELIFStream* NewStream(KELIStorage* stg, const char16_t* name, const std::string& data,
                       uint32_t mode) {
  KELIFStream* s = nullptr;
  EXPECT_EQ(S_OK, stg->CreateStream(name, mode, 0, 0, &s));
  if (s == nullptr) return nullptr;
  uint32_t written = 0;
  EXPECT_EQ(S_OK, s->Write(data.data(), static_cast<uint32_t>(data.size()), &written));
  return s;
}

KELIFStream* Open(KELIStorage* stg, const char16_t* name, uint32_t mode) {
  KELIFStream* s = nullptr;
  EXPECT_EQ(S_OK, stg->OpenStream(name, nullptr, mode, 0, &s));
  return s;
}

// "name=content" per stream and "name{...}" per storage, in listing order
// sorted by name.
std::string Tree(KELIStorage* stg) {
  std::vector<Listed> children = List(stg);
  std::vector<std::string> parts;
  for (const Listed& child : children) {
    std::string name(child.name.begin(), child.name.end());
    if (child.type == STGTY_STREAM) {
      parts.push_back(name + "=" + GetStream(stg, child.name.c_str()));
      continue;
    }
    KELIStorage* sub = nullptr;
    if (stg->OpenStorage(child.name.c_str(), nullptr, kRead, nullptr, 0, &sub) != S_OK) {
      parts.push_back(name + "{<open>}");
      continue;
    }
    parts.push_back(name + "{" + Tree(sub) + "}");
    sub->Release();
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& part : parts) out += part + ";";
  return out;
}

// The children's names, sorted; their streams may still be open.
std::string Names(KELIStorage* stg) {
  std::vector<std::string> names;
  for (const Listed& child : List(stg)) names.emplace_back(child.name.begin(), child.name.end());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += name + ";";
  return out;
}

class DirectCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, doc.Create());
    KELIStorage* p = nullptr;
    ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"p", kRW, 0, 0, &p));
    for (const char16_t* name : {u"old", u"oldT", u"ren", u"gone", u"goneT"}) {
      ASSERT_EQ(S_OK, PutStream(p, name, "0"));
    }
    ASSERT_EQ(S_OK, p->Commit(0));
    p->Release();
    ASSERT_EQ(S_OK, doc.root()->Commit(0));
    ASSERT_EQ(S_OK, doc.Reopen());
  }

  MemDoc doc;
};

TEST_F(DirectCommit, EveryKindOfChildIsKeptThroughTheRootCommitAndAReopen) {
  KELIStorage* p = nullptr;
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"p", nullptr, kRW, nullptr, 0, &p));

  // Direct children: one kept open, one closed; an older one written again.
  KELIFStream* openD = NewStream(p, u"openD", "d1", kRW);
  KELIFStream* closedD = NewStream(p, u"closedD", "d2", kRW);
  ASSERT_NE(nullptr, closedD);
  closedD->Release();
  KELIFStream* old = Open(p, u"old", kRW);
  ASSERT_NE(nullptr, old);
  uint32_t n = 0;
  ASSERT_EQ(S_OK, old->Write("1", 1, &n));
  old->Release();

  // Transacted children: committed and kept open, committed and closed, a
  // storage with a child of its own, and an older stream written again.
  KELIFStream* openT = NewStream(p, u"openT", "t1", kRWT);
  ASSERT_NE(nullptr, openT);
  ASSERT_EQ(S_OK, openT->Commit(0));
  KELIFStream* closedT = NewStream(p, u"closedT", "t2", kRWT);
  ASSERT_NE(nullptr, closedT);
  ASSERT_EQ(S_OK, closedT->Commit(0));
  closedT->Release();
  KELIStorage* subT = nullptr;
  ASSERT_EQ(S_OK, p->CreateStorage(u"subT", kRWT, 0, 0, &subT));
  ASSERT_EQ(S_OK, PutStream(subT, u"inner", "i", kRWT));
  ASSERT_EQ(S_OK, subT->Commit(0));
  subT->Release();
  KELIFStream* oldT = Open(p, u"oldT", kRWT);
  ASSERT_NE(nullptr, oldT);
  ASSERT_EQ(S_OK, oldT->Write("T", 1, &n));
  ASSERT_EQ(S_OK, oldT->Commit(0));

  // Renamed and destroyed, older and new, with direct and transacted openings.
  ASSERT_EQ(S_OK, p->RenameElement(u"ren", u"ren2"));
  KELIFStream* renT = NewStream(p, u"renT", "r", kRWT);
  ASSERT_NE(nullptr, renT);
  ASSERT_EQ(S_OK, renT->Commit(0));
  renT->Release();
  ASSERT_EQ(S_OK, p->RenameElement(u"renT", u"renT2"));
  ASSERT_EQ(S_OK, p->DestroyElement(u"gone"));
  KELIFStream* goneT = Open(p, u"goneT", kRWT);
  ASSERT_NE(nullptr, goneT);
  goneT->Release();
  ASSERT_EQ(S_OK, p->DestroyElement(u"goneT"));
  KELIFStream* newGone = NewStream(p, u"newGone", "x", kRWT);
  ASSERT_NE(nullptr, newGone);
  ASSERT_EQ(S_OK, newGone->Commit(0));
  newGone->Release();
  ASSERT_EQ(S_OK, p->DestroyElement(u"newGone"));

  const std::string names = "closedD;closedT;old;oldT;openD;openT;ren2;renT2;subT;";
  EXPECT_EQ(names, Names(p));
  ASSERT_EQ(S_OK, p->Commit(0));
  EXPECT_EQ(names, Names(p));
  // The root commits while children of p are still open.
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  EXPECT_EQ(names, Names(p));
  if (openD != nullptr) openD->Release();
  openT->Release();
  oldT->Release();
  p->Release();

  // A write at the start of a stream replaces its data: "old" keeps "1", "oldT" has "T".
  const std::string want =
      "closedD=d2;closedT=t2;old=1;oldT=T;openD=d1;openT=t1;ren2=0;renT2=r;subT{inner=i;};";
  ASSERT_EQ(S_OK, doc.Reopen());
  EXPECT_EQ("p{" + want + "};", Tree(doc.root()));
}

TEST_F(DirectCommit, ALaterCommitOfTheDirectStorageKeepsTransactedChildrenClosedSince) {
  KELIStorage* p = nullptr;
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"p", nullptr, kRW, nullptr, 0, &p));
  KELIFStream* t = NewStream(p, u"t", "t", kRWT);
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(S_OK, t->Commit(0));
  ASSERT_EQ(S_OK, p->Commit(0));
  t->Release();
  KELIFStream* d = NewStream(p, u"d", "d", kRW);
  ASSERT_NE(nullptr, d);
  d->Release();
  // A second commit, with the transacted child closed and a direct one new.
  ASSERT_EQ(S_OK, p->Commit(0));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  p->Release();
  ASSERT_EQ(S_OK, doc.Reopen());
  EXPECT_EQ("p{d=d;gone=0;goneT=0;old=0;oldT=0;ren=0;t=t;};", Tree(doc.root()));
}

// A direct storage changes the document as it goes: what was made, renamed or
// destroyed in it is kept by the root's commit even when the storage itself
// was never committed, open or released. A transacted storage keeps nothing
// it did not commit.
class DirectUncommitted : public DirectCommit, public ::testing::WithParamInterface<bool> {};

TEST_P(DirectUncommitted, TheRootCommitKeepsWhatChangedInADirectStorage) {
  const bool keepOpen = GetParam();
  {
    KELIStorage* p = nullptr;
    ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"p", nullptr, kRW, nullptr, 0, &p));
    ASSERT_EQ(S_OK, PutStream(p, u"made", "m"));
    ASSERT_EQ(S_OK, p->RenameElement(u"ren", u"ren2"));
    ASSERT_EQ(S_OK, p->DestroyElement(u"gone"));
    KELIStorage* sub = nullptr;
    ASSERT_EQ(S_OK, p->CreateStorage(u"sub", kRW, 0, 0, &sub));
    ASSERT_EQ(S_OK, PutStream(sub, u"inner", "i"));
    sub->Release();
    KELIStorage* t = nullptr;
    ASSERT_EQ(S_OK, p->CreateStorage(u"t", kRWT, 0, 0, &t));
    ASSERT_EQ(S_OK, PutStream(t, u"uncommitted", "u", kRWT));
    t->Release();
    if (!keepOpen) p->Release();
    ASSERT_EQ(S_OK, doc.root()->Commit(0));
    if (keepOpen) p->Release();
    ASSERT_EQ(S_OK, doc.Reopen());
    EXPECT_EQ("p{goneT=0;made=m;old=0;oldT=0;ren2=0;sub{inner=i;};t{};};", Tree(doc.root()));
  }
}

INSTANTIATE_TEST_SUITE_P(DirectCommit, DirectUncommitted, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "StorageOpenAtTheCommit"
                                                         : "StorageReleasedBefore");
                         });

}  // namespace
}  // namespace test
}  // namespace kel
