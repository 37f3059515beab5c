// KELNmdStorage::CopyTo: what is copied, in what order, what stays, and what
// a failing element makes of the result.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "tests/support/qxdir_guard.h"
#include "tests/wrapper/doc_tree.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kOpen = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// One memory document opened direct behind a probe, wrapped as a root.
// With `sectorSize` nonzero the document is a standard compound file with
// sectors of that size.
struct Side {
  explicit Side(const Tree& tree, uint32_t sectorSize = 0) {
    if (sectorSize != 0) {
      KELIStorage* made = nullptr;
      if (KELNmdCreateMemILockBytes(&bytes, nullptr, 0, 1) != S_OK ||
          KELNmdCreateCompoundOnILockBytes(bytes, kOpen | STGM_CREATE, sectorSize, &made) !=
              S_OK ||
          WriteTree(made, tree) != S_OK) {
        ADD_FAILURE() << "no standard compound file could be made";
      }
      if (made != nullptr) made->Release();
    } else {
      bytes = MakeMemDoc(tree);
    }
    KELIStorage* inner = nullptr;
    if (bytes != nullptr &&
        KELNmdOpenOnILockBytes(bytes, nullptr, kOpen, nullptr, 0, &inner) == S_OK) {
      probe = new ProbeStorage(inner);
      inner->Release();
      KELNmdStorage::OpenRootStg(probe, root);
    }
  }
  ~Side() {
    if (root != nullptr) root->Close(0);
    if (probe != nullptr) probe->Release();
    if (bytes != nullptr) bytes->Release();
  }
  Tree Contents() {
    Tree tree;
    EXPECT_EQ(ReadTree(probe, &tree), S_OK);
    return tree;
  }
  KELILockBytes* bytes = nullptr;
  ProbeStorage* probe = nullptr;
  KELNmdStorage* root = nullptr;
};

const Tree kSource = {{"one", "first stream"},      {"two", std::string(5000, 't')},
                      {"sub", kStorageMark},        {"sub/inner", "inner bytes"},
                      {"sub/deeper", kStorageMark}, {"sub/deeper/leaf", "leaf"},
                      {"hollow", kStorageMark}};

class CopyTest : public ::testing::Test {
 protected:
  QxdirGuard _qxdir{'d'};
};

TEST_F(CopyTest, CopiesTheWholeTreeAndCommitsOnlyBelowTheTop) {
  Side source(kSource);
  Side destination({});
  ASSERT_NE(source.root, nullptr);
  ASSERT_NE(destination.root, nullptr);
  EXPECT_EQ(source.root->CopyTo(0, nullptr, nullptr, destination.root), S_OK);
  EXPECT_EQ(destination.Contents(), kSource);
  // The top destination was not committed: its saved document is still empty.
  destination.root->Close(0);
  destination.root = nullptr;
  destination.probe->Release();
  destination.probe = nullptr;
  Tree saved;
  EXPECT_EQ(ReadMemDoc(destination.bytes, &saved), S_OK);
  EXPECT_TRUE(saved.empty());
}

// The copy goes through the wrapper's operations only, so it works between
// the library's own format and standard compound files, either way.
TEST_F(CopyTest, CopiesBetweenTheTwoFormatsEitherWay) {
  struct Way {
    const char* name;
    uint32_t from;  // sector size of a standard compound file, 0 for the own format
    uint32_t to;
  };
  for (const Way& way : {Way{"own to cfb", 0, 512}, Way{"cfb to own", 512, 0},
                         Way{"cfb to cfb4", 512, 4096}, Way{"cfb4 to own", 4096, 0}}) {
    SCOPED_TRACE(way.name);
    Side source(kSource, way.from);
    Side destination({}, way.to);
    ASSERT_NE(source.root, nullptr);
    ASSERT_NE(destination.root, nullptr);
    EXPECT_EQ(source.root->CopyTo(0, nullptr, nullptr, destination.root), S_OK);
    EXPECT_EQ(destination.Contents(), kSource);
  }
}

TEST_F(CopyTest, SourceBytesReplaceAStreamBothHaveAndDestinationOnlyElementsStay) {
  Side source({{"s", "0123456789"}, {"sub/x", "new"}});
  Side destination({{"s", std::string(100, 'o')}, {"mine", "kept"}, {"sub/y", "also kept"}});
  EXPECT_EQ(source.root->CopyTo(0, nullptr, nullptr, destination.root), S_OK);
  Tree tree = destination.Contents();
  EXPECT_EQ(tree["s"], "0123456789");
  EXPECT_EQ(tree["mine"], "kept");
  EXPECT_EQ(tree["sub/x"], "new");
  EXPECT_EQ(tree["sub/y"], "also kept");
}

TEST_F(CopyTest, AStreamLargerThanOnePieceIsCopiedWhole) {
  std::string big(9u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  big += "tail!";
  const Tree tree = {{"big", big}, {"small", "x"}, {"empty", ""}};
  Side source(tree);
  Side destination(Tree{{"big", "old"}});
  ASSERT_EQ(source.root->CopyTo(0, nullptr, nullptr, destination.root), S_OK);
  // A listing shows the sizes of the last root commit.
  ASSERT_EQ(destination.probe->Commit(0), S_OK);
  Tree got = destination.Contents();
  EXPECT_EQ(got.size(), tree.size());
  for (const auto& e : tree) {
    EXPECT_EQ(got[e.first].size(), e.second.size()) << e.first;
    EXPECT_TRUE(got[e.first] == e.second) << e.first;
  }
}

// The high-water mark of this process's resident memory, in kilobytes.
long PeakKilobytes() {
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs `work` in a child process and answers its exit status: what the child
// makes of its memory is measured there, apart from whatever this process
// (and every test before) ever used. -1 when the child could not be made or
// did not exit.
int InChild(const std::function<int()>& work) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(work());
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Found by the tree fuzz target: a damaged record claimed 4 GiB for a stream
// of a few bytes, and the copy asked for (and zeroed) a buffer of the size
// claimed before reading anything.
TEST_F(CopyTest, AClaimedSizeBeyondTheDataCostsNoMoreThanTheData) {
  KELILockBytes* bytes = MakeMemDoc({{"s", std::string(100, 's')}});
  ASSERT_NE(bytes, nullptr);
  void* block = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(KELNmdGetMemFromILockBytes(bytes, &block, &size), S_OK);
  uint8_t* image = static_cast<uint8_t*>(block);
  // The entry record of "s" in the catalogue block: its nameLength (4) and
  // name, 68 bytes after the low half of the stream's size.
  const uint8_t entryName[] = {0, 0, 0, 4, 0, 's', 0, 0};
  const uint32_t blockAt = static_cast<uint32_t>(image[8]) << 24 | image[9] << 16 |
                           image[10] << 8 | image[11];
  size_t at = 0;
  for (size_t i = blockAt; i + sizeof entryName <= size && at == 0; ++i)
    if (std::memcmp(image + i, entryName, sizeof entryName) == 0) at = i;
  ASSERT_GT(at, 68u);
  const uint8_t claimed[] = {0xE0, 0, 0, 0};
  std::memcpy(image + at - 68, claimed, sizeof claimed);
  KELIStorage* inner = nullptr;
  ASSERT_EQ(KELNmdOpenOnILockBytes(bytes, nullptr, kOpen, nullptr, 0, &inner), S_OK);
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(inner, root), S_OK);
  inner->Release();
  // The copy runs in a child, whose high-water mark starts where the child
  // starts: 0 when the copy cost less than 256 MiB and copied the data, 1
  // when it failed, 2 when it cost more, 3 when it copied something else.
  const int status = InChild([root] {
    Side destination({});
    const long before = PeakKilobytes();
    if (root->CopyTo(0, nullptr, nullptr, destination.root) != S_OK) return 1;
    if (PeakKilobytes() - before >= 256 * 1024) return 2;
    Tree tree;
    if (ReadTree(destination.probe, &tree) != S_OK || tree["s"] != std::string(100, 's')) {
      return 3;
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: the copy failed, 2: it cost 256 MiB or more, 3: it copied "
                          "other bytes";
  root->Close(0);
  bytes->Release();
}

TEST_F(CopyTest, ExclusionArgumentsAreRefusedAndNothingIsCopied) {
  Side source(kSource);
  Side destination({});
  GUID iid = {};
  KELCHAR name[] = u"one";
  KELCHAR* names[] = {name, nullptr};
  EXPECT_EQ(source.root->CopyTo(1, nullptr, nullptr, destination.root), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(source.root->CopyTo(0, &iid, nullptr, destination.root), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(source.root->CopyTo(0, nullptr, names, destination.root), STG_E_INVALIDPARAMETER);
  EXPECT_TRUE(destination.Contents().empty());
}

TEST_F(CopyTest, DestinationThatCannotAnswerItsStatIsAnInvalidHandle) {
  Side source(kSource);
  Side destination({});
  destination.probe->statFailure = STG_E_ACCESSDENIED;
  EXPECT_EQ(source.root->CopyTo(0, nullptr, nullptr, destination.root), STG_E_INVALIDHANDLE);
  destination.probe->statFailure = S_OK;
  EXPECT_TRUE(destination.Contents().empty());
}

TEST_F(CopyTest, WithoutDestinationOnlyRootHoldersMayCopy) {
  Side source(kSource);
  KELNmdStorage* sub = nullptr;
  ASSERT_EQ(source.root->OpenStorage(u"sub", STGM_READWRITE, sub), S_OK);
  EXPECT_EQ(sub->CopyTo(0, nullptr, nullptr, nullptr), STG_E_INVALIDPARAMETER);
  sub->Close(0);
  EXPECT_EQ(source.root->CopyTo(0, nullptr, nullptr, nullptr), STG_E_INVALIDPARAMETER);

  // A root on a byte array in the transacted state has no old content.
  KELILockBytes* bytes = MakeMemDoc(kSource);
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(bytes, STGM_READWRITE | STGM_TRANSACTED, root, 0), S_OK);
  EXPECT_EQ(root->CopyTo(0, nullptr, nullptr, nullptr), S_OK);
  Tree tree;
  EXPECT_EQ(ReadTree(root->GetPtrToStgInf(), &tree), S_OK);
  EXPECT_EQ(tree, kSource);
  root->Close(0);
  bytes->Release();
}

TEST_F(CopyTest, CopyContinuesTheSourcesOwnEnumeration) {
  Side source({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  Side destination({});
  STATSTG stat;
  std::string taken;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(source.root->EnumElements(&stat, 0), S_OK);
    taken.push_back(static_cast<char>(stat.pwcsName[0]));
    KELNmdTaskMemFree(stat.pwcsName);
  }
  EXPECT_EQ(source.root->CopyTo(0, nullptr, nullptr, destination.root), S_OK);
  Tree tree = destination.Contents();
  EXPECT_EQ(tree.size(), 2u);
  for (char name : taken) EXPECT_EQ(tree.count(std::string(1, name)), 0u);

  Side again({});
  EXPECT_EQ(source.root->CopyTo(0, nullptr, nullptr, again.root), S_OK);
  EXPECT_TRUE(again.Contents().empty());
}

TEST_F(CopyTest, UnderQxdirTTransactedSubStoragesStillReceiveTheirContent) {
  _qxdir.Set('T');
  Side source(kSource);
  Side destination({});
  EXPECT_EQ(source.root->CopyTo(0, nullptr, nullptr, destination.root), S_OK);
  EXPECT_EQ(destination.probe->openStorageMode & STGM_TRANSACTED, STGM_TRANSACTED);
  // The transacted sub-storages were committed; their parent sees them at
  // its own commit.
  EXPECT_EQ(destination.root->Commit(), S_OK);
  EXPECT_EQ(destination.Contents(), kSource);
}

TEST_F(CopyTest, AStorageWithoutChildrenIsCopiedAsNothing) {
  Side source(Tree{{"hollow", kStorageMark}});
  KELNmdStorage* hollow = nullptr;
  ASSERT_EQ(source.root->OpenStorage(u"hollow", STGM_READWRITE, hollow), S_OK);
  Side destination({});
  EXPECT_EQ(hollow->CopyTo(0, nullptr, nullptr, destination.root), S_OK);
  EXPECT_TRUE(destination.Contents().empty());
  hollow->Close(0);
}

// The copy goes on after a failing element, and the first failure is its
// result, so that a copy that starts a safe save cannot pass for whole.
TEST_F(CopyTest, FirstFailureIsTheResultAndLaterElementsAreStillCopied) {
  Side source({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"sub/d", "4"}});
  Side destination({});
  source.probe->failName = u"b";
  EXPECT_EQ(source.root->CopyTo(0, nullptr, nullptr, destination.root), STG_E_ACCESSDENIED);
  Tree tree = destination.Contents();
  EXPECT_EQ(tree["a"], "1");
  EXPECT_EQ(tree["c"], "3");
  EXPECT_EQ(tree["sub/d"], "4");

  Side storageSide({{"a", "1"}, {"sub/d", "4"}, {"z", "26"}});
  Side target({});
  storageSide.probe->failName = u"sub";
  EXPECT_EQ(storageSide.root->CopyTo(0, nullptr, nullptr, target.root), STG_E_ACCESSDENIED);
  Tree copied = target.Contents();
  EXPECT_EQ(copied["a"], "1");
  EXPECT_EQ(copied["z"], "26");
}

TEST_F(CopyTest, AnEnumerationThatFailsForAnotherReasonIsAFailure) {
  Side source(kSource);
  Side destination({});
  source.probe->enumFailure = STG_E_INSUFFICIENTMEMORY;
  EXPECT_EQ(source.root->CopyTo(0, nullptr, nullptr, destination.root), STG_E_INSUFFICIENTMEMORY);
}

TEST_F(CopyTest, FailingDestinationStreamOpenIsReported) {
  Side source(Tree{{"a", "1"}, {"b", "2"}});
  Side destination(Tree{{"b", "old"}});
  destination.probe->failName = u"b";
  destination.probe->openFailure = STG_E_LOCKVIOLATION;
  EXPECT_EQ(source.root->CopyTo(0, nullptr, nullptr, destination.root), STG_E_LOCKVIOLATION);
  destination.probe->failName.clear();
  EXPECT_EQ(destination.Contents()["a"], "1");
}

}  // namespace
}  // namespace test
}  // namespace kel
