// Transacted mode: working versions and working directories, what each commit
// makes visible, and a direct storage that also holds transacted children.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/engine_fixture.h"

namespace kel {
namespace test {
namespace {

class TransactedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, doc.Create());
    KELIStorage* t = nullptr;
    ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"t", kRWT, 0, 0, &t));
    ASSERT_EQ(S_OK, PutStream(t, u"s", "old", kRWT));
    ASSERT_EQ(S_OK, t->Commit(0));
    t->Release();
    ASSERT_EQ(S_OK, doc.root()->Commit(0));
    ASSERT_EQ(S_OK, doc.Reopen());
  }
  KELIStorage* OpenT() {
    KELIStorage* t = nullptr;
    EXPECT_EQ(S_OK, doc.root()->OpenStorage(u"t", nullptr, kRWT, nullptr, 0, &t));
    return t;
  }
  // "s" of "t" as the document holds it after a reopen.
  std::string Saved() {
    EXPECT_EQ(S_OK, doc.Reopen());
    KELIStorage* t = OpenT();
    std::string out = t != nullptr ? GetStream(t, u"s", kRWT) : "<no t>";
    if (t != nullptr) t->Release();
    return out;
  }
  void WriteS(KELIStorage* t, const std::string& data, bool commit) {
    KELIFStream* s = nullptr;
    ASSERT_EQ(S_OK, t->OpenStream(u"s", nullptr, kRWT, 0, &s));
    uint32_t n = 0;
    ASSERT_EQ(S_OK, s->Write(data.data(), static_cast<uint32_t>(data.size()), &n));
    if (commit) {
      ASSERT_EQ(S_OK, s->Commit(0));
    }
    s->Release();
  }
  MemDoc doc;
};

// A stream write in a transacted storage, with the storage and the root
// committed after it: saved when the stream was committed too, dropped when
// it was not.
class StreamCommit : public TransactedTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StreamCommit, IsSavedOnlyWhenCommittedAllTheWayUp) {
  const bool streamCommitted = GetParam();
  KELIStorage* t = OpenT();
  WriteS(t, "new", streamCommitted);
  ASSERT_EQ(S_OK, t->Commit(0));
  t->Release();
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  EXPECT_EQ(streamCommitted ? "new" : "old", Saved());
}

INSTANTIATE_TEST_SUITE_P(TransactedTest, StreamCommit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "StreamCommitted" : "StreamUncommitted");
                         });

TEST_F(TransactedTest, StreamCommittedAfterItsStorageWaitsForTheStoragesNextCommit) {
  KELIStorage* t = OpenT();
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, t->OpenStream(u"s", nullptr, kRWT, 0, &s));
  ASSERT_EQ(S_OK, t->Commit(0));
  uint32_t n = 0;
  ASSERT_EQ(S_OK, s->Write("new", 3, &n));
  ASSERT_EQ(S_OK, s->Commit(0));
  s->Release();
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  // Not yet: the storage's committed directory holds the stream as it was.
  KELIStorage* again = nullptr;
  t->Release();
  EXPECT_EQ("old", Saved());
  t = OpenT();
  WriteS(t, "new", true);
  ASSERT_EQ(S_OK, t->Commit(0));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  t->Release();
  (void)again;
  EXPECT_EQ("new", Saved());
}

TEST_F(TransactedTest, ChildOfAnUncommittedTransactedStorageIsLost) {
  KELIStorage* t = OpenT();
  ASSERT_EQ(S_OK, PutStream(t, u"fresh", "x", kRWT));
  // Listed while the working directory exists.
  std::vector<Listed> listed = List(t);
  ASSERT_EQ(2u, listed.size());
  EXPECT_EQ(std::u16string(u"fresh"), listed[0].name);
  t->Release();
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  t = OpenT();
  EXPECT_EQ("<" + Hex(STG_E_FILENOTFOUND) + ">", GetStream(t, u"fresh", kRWT));
  EXPECT_EQ(1u, List(t).size());
  t->Release();
}

TEST_F(TransactedTest, DestroyAndRenameInATransactedStorageWaitForItsCommit) {
  KELIStorage* t = OpenT();
  ASSERT_EQ(S_OK, t->RenameElement(u"s", u"renamed"));
  t->Release();  // dropped
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  EXPECT_EQ("old", Saved());
  t = OpenT();
  ASSERT_EQ(S_OK, t->RenameElement(u"s", u"renamed"));
  ASSERT_EQ(S_OK, t->Commit(0));
  t->Release();
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  t = OpenT();
  EXPECT_EQ("old", GetStream(t, u"renamed", kRWT));
  ASSERT_EQ(S_OK, t->DestroyElement(u"renamed"));
  ASSERT_EQ(S_OK, t->Commit(0));
  t->Release();
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  t = OpenT();
  EXPECT_TRUE(List(t).empty());
  t->Release();
}

TEST_F(TransactedTest, TransactedRootSavesOnlyAtItsCommit) {
  ASSERT_EQ(S_OK, doc.Reopen(kRWT));
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"top", "1", kRWT));
  doc.Drop();
  ASSERT_EQ(S_OK, doc.Reopen(kRWT));
  EXPECT_EQ("<" + Hex(STG_E_FILENOTFOUND) + ">", GetStream(doc.root(), u"top", kRWT));
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"top", "1", kRWT));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen(kRWT));
  EXPECT_EQ("1", GetStream(doc.root(), u"top", kRWT));
}

// A direct storage whose working directory was made for a transacted child,
// while direct children are used through its committed directory: its commit
// must lose none of them.
class MixedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, doc.Create());
    ASSERT_EQ(S_OK, PutStream(doc.root(), u"early", "early-0"));
    ASSERT_EQ(S_OK, PutStream(doc.root(), u"later", "later-0"));
    ASSERT_EQ(S_OK, doc.root()->Commit(0));
    ASSERT_EQ(S_OK, doc.Reopen());
  }
  // Makes the root's working directory: a transacted child.
  void MakeWorkingDirectory(const char16_t* name = u"tx") {
    ASSERT_EQ(S_OK, PutStream(doc.root(), name, "tx-1", kRWT));
  }
  std::string After(const char16_t* name) {
    EXPECT_EQ(S_OK, doc.root()->Commit(0));
    EXPECT_EQ(S_OK, doc.Reopen());
    return GetStream(doc.root(), name);
  }
  MemDoc doc;
};

TEST_F(MixedTest, DirectChildCreatedAfterTheWorkingDirectoryIsWritten) {
  MakeWorkingDirectory();
  KELIStorage* d = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"dir", kRW, 0, 0, &d));
  ASSERT_EQ(S_OK, PutStream(d, u"leaf", "leaf-1"));
  ASSERT_EQ(S_OK, d->Commit(0));
  d->Release();
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"plain", "plain-1"));
  EXPECT_EQ(5u, List(doc.root()).size());  // the working directory lists them too
  EXPECT_EQ("plain-1", After(u"plain"));
  EXPECT_EQ("tx-1", GetStream(doc.root(), u"tx"));
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"dir", nullptr, kRW, nullptr, 0, &d));
  EXPECT_EQ("leaf-1", GetStream(d, u"leaf"));
  d->Release();
  EXPECT_EQ(5u, List(doc.root()).size());
}

TEST_F(MixedTest, DirectChildOpenBeforeTheWorkingDirectoryKeepsItsLaterWrites) {
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, doc.root()->OpenStream(u"early", nullptr, kRW, 0, &s));
  MakeWorkingDirectory();
  uint32_t n = 0;
  ASSERT_EQ(S_OK, s->Write("early-2", 7, &n));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  // Still usable after the storage's commit.
  char buf[8];
  ASSERT_EQ(S_OK, s->Read(buf, 8, &n));
  s->Release();
  EXPECT_EQ("early-2", After(u"early"));
  EXPECT_EQ("tx-1", GetStream(doc.root(), u"tx"));
}

TEST_F(MixedTest, DirectChildFirstOpenedAfterTheWorkingDirectoryIsNotLost) {
  MakeWorkingDirectory();
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, doc.root()->OpenStream(u"later", nullptr, kRW, 0, &s));
  s->Release();  // opened and closed: its catalogue version now lives in the handle
  EXPECT_EQ("later-0", After(u"later"));
  ASSERT_EQ(S_OK, doc.root()->OpenStream(u"later", nullptr, kRW, 0, &s));
  MakeWorkingDirectory(u"tx2");
  uint32_t n = 0;
  ASSERT_EQ(S_OK, s->Write("later-3", 7, &n));
  s->Release();
  EXPECT_EQ("later-3", After(u"later"));
}

TEST_F(MixedTest, DirectRenameAndDestroyReachTheWorkingDirectory) {
  MakeWorkingDirectory();
  KELIFStream* s = nullptr;
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, doc.root()->CreateStream(u"tx", kRW, 0, 0, &s));
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, doc.root()->RenameElement(u"early", u"tx"));
  ASSERT_EQ(S_OK, doc.root()->RenameElement(u"early", u"first"));
  ASSERT_EQ(S_OK, doc.root()->DestroyElement(u"later"));
  std::vector<Listed> listed = List(doc.root());
  ASSERT_EQ(2u, listed.size());
  EXPECT_EQ("early-0", After(u"first"));
  listed = List(doc.root());
  ASSERT_EQ(2u, listed.size());
  EXPECT_EQ("<" + Hex(STG_E_FILENOTFOUND) + ">", GetStream(doc.root(), u"later"));
}

TEST_F(MixedTest, LaterTransactedCommitOfTheSameElementWins) {
  KELIFStream* direct = nullptr;
  ASSERT_EQ(S_OK, doc.root()->OpenStream(u"early", nullptr, kRW, 0, &direct));
  uint32_t n = 0;
  ASSERT_EQ(S_OK, direct->Write("early-d", 7, &n));
  direct->Release();
  KELIFStream* tx = nullptr;
  ASSERT_EQ(S_OK, doc.root()->OpenStream(u"early", nullptr, kRWT, 0, &tx));
  ASSERT_EQ(S_OK, tx->Write("early-t", 7, &n));
  ASSERT_EQ(S_OK, tx->Commit(0));
  tx->Release();
  EXPECT_EQ("early-t", After(u"early"));
}

}  // namespace
}  // namespace test
}  // namespace kel

namespace kel {
namespace test {
namespace {

// Regression: rewriting a stream of several runs from its start through a
// new version cut the older version's run list, which it shares, after its
// first run: the committed data lost its tail and its runs were never freed.
TEST(SharedRunsTest, RewritingFromTheStartLeavesTheOlderVersionWhole) {
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create());
  std::string first(100, 'a'), second(50, 'b');
  KELIFStream* s = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStream(u"s", kRWT, 0, 0, &s));
  uint32_t n = 0;
  ASSERT_EQ(S_OK, s->Write(first.data(), 100, &n));
  ASSERT_EQ(S_OK, s->Write(second.data(), 50, &n));  // two runs
  ASSERT_EQ(S_OK, s->Commit(0));
  s->Release();
  ASSERT_EQ(S_OK, doc.root()->OpenStream(u"s", nullptr, kRWT, 0, &s));
  ASSERT_EQ(S_OK, s->Write("new", 3, &n));  // a working version from position 0
  s->Release();                             // dropped
  EXPECT_EQ(first + second, GetStream(doc.root(), u"s", kRWT));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  EXPECT_EQ(first + second, GetStream(doc.root(), u"s", kRWT));
  // Direct rewrites of a stream of several runs, old versions released.
  ASSERT_EQ(S_OK, doc.root()->OpenStream(u"s", nullptr, kRW, 0, &s));
  ASSERT_EQ(S_OK, s->Write("direct", 6, &n));
  s->Release();
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  EXPECT_EQ("direct", GetStream(doc.root(), u"s"));
}

}  // namespace
}  // namespace test
}  // namespace kel
