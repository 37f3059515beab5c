// The states of a root that never rewrite its medium, on each medium a root
// opens on (a memory byte array and a file): transacted, transacted by QXDIR
// and read-only, each closed with Close(0) and Close(1). The medium must
// then hold exactly what was committed, never a copy or a backup beside it.
// The states that rewrite (the safe save of a file, the safe rewrite of a
// byte array) have suites of their own: file_root_test.cc, mem_root_test.cc.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "tests/support/qxdir_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/wrapper/doc_tree.h"
#include "tests/wrapper/wrapper_io.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kRW = STGM_READWRITE;
const Tree kOld = {{"s", "old stream"}, {"sub", kStorageMark}, {"sub/t", std::string(3000, 'q')}};

// Where a document lives, made afresh for each test.
class Medium {
 public:
  virtual ~Medium() = default;
  // Makes the medium hold a saved document of `tree` (and nothing else).
  virtual void Reset(const Tree& tree) = 0;
  virtual HRESULT Open(uint32_t mode, KELNmdStorage*& root, int copy) = 0;
  // The document's exact bytes.
  virtual std::string Bytes() = 0;
  // The saved document's tree, read without the wrapper.
  virtual Tree Saved() = 0;
  // What lies beside the document (temporary documents, backups): nothing.
  virtual std::set<std::string> Beside() = 0;
};

class MemoryMedium final : public Medium {
 public:
  ~MemoryMedium() override {
    if (_doc != nullptr) _doc->Release();
  }
  void Reset(const Tree& tree) override {
    if (_doc != nullptr) {
      EXPECT_EQ(_doc->Release(), 0u);  // no root kept a reference
    }
    _doc = MakeMemDoc(tree);
    ASSERT_NE(_doc, nullptr);
  }
  HRESULT Open(uint32_t mode, KELNmdStorage*& root, int copy) override {
    return KELNmdStorage::OpenRootStg(_doc, mode, root, copy);
  }
  std::string Bytes() override { return MemBytes(_doc); }
  Tree Saved() override {
    Tree tree;
    EXPECT_EQ(ReadMemDoc(_doc, &tree), S_OK);
    return tree;
  }
  std::set<std::string> Beside() override { return {}; }

 private:
  KELILockBytes* _doc = nullptr;
};

class FileMedium final : public Medium {
 public:
  void Reset(const Tree& tree) override {
    ASSERT_FALSE(_dir.Path().empty());
    _path = _dir.WideFile("plan.doc");
    ASSERT_EQ(MakeDocFile(_path, tree), S_OK);
  }
  HRESULT Open(uint32_t mode, KELNmdStorage*& root, int copy) override {
    return KELNmdStorage::OpenRootStg(_path.c_str(), mode, root, copy);
  }
  std::string Bytes() override {
    std::string bytes;
    EXPECT_TRUE(ReadWholeFile(_dir.File("plan.doc"), &bytes));
    return bytes;
  }
  Tree Saved() override {
    Tree tree;
    EXPECT_EQ(ReadDocFile(_path, &tree), S_OK);
    return tree;
  }
  std::set<std::string> Beside() override {
    std::set<std::string> entries = FolderEntries(_dir.Path());
    entries.erase("plan.doc");
    return entries;
  }

 private:
  TempDir _dir;
  std::u16string _path;
};

enum class MediumKind { kMemory, kFile };

const char* NameOf(MediumKind kind) { return kind == MediumKind::kMemory ? "Memory" : "File"; }
void PrintTo(MediumKind kind, std::ostream* os) { *os << NameOf(kind); }

class RootStates : public ::testing::TestWithParam<MediumKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MediumKind::kMemory) {
      _medium.reset(new MemoryMedium());
    } else {
      _medium.reset(new FileMedium());
    }
    ASSERT_NO_FATAL_FAILURE(Reset());
  }
  void Reset() {
    _medium->Reset(kOld);
    _oldBytes = _medium->Bytes();
  }
  // While a root is open and after it closed: the medium was not rewritten
  // (its envelope is the old one) and nothing lies beside the document.
  void ExpectNotRewritten(const char* when) {
    EXPECT_EQ(_medium->Bytes().substr(0, 64), _oldBytes.substr(0, 64)) << when;
    EXPECT_EQ(_medium->Beside(), std::set<std::string>()) << when;
  }

  QxdirGuard _qxdir{'d'};
  std::unique_ptr<Medium> _medium;
  std::string _oldBytes;
};

TEST_P(RootStates, TransactedKeepsExactlyWhatWasCommitted) {
  for (int discard = 0; discard <= 1; ++discard) {
    SCOPED_TRACE(discard);
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(_medium->Open(kRW | STGM_TRANSACTED, root, 1), S_OK);
    ExpectNotRewritten("open");
    EXPECT_EQ(TreeOf(root), kOld);
    PutStream(root, u"dropped", "x", kRW | STGM_TRANSACTED);
    EXPECT_EQ(root->Close(discard), S_OK);
    ExpectNotRewritten("closed");
    EXPECT_EQ(_medium->Saved(), kOld);

    ASSERT_EQ(_medium->Open(kRW | STGM_TRANSACTED, root, 0), S_OK);
    PutStream(root, u"kept", "y", kRW | STGM_TRANSACTED);
    EXPECT_EQ(root->Commit(), S_OK);
    EXPECT_EQ(root->Close(discard), S_OK);
    EXPECT_EQ(_medium->Beside(), std::set<std::string>());
    Tree expected = kOld;
    expected["kept"] = "y";
    EXPECT_EQ(_medium->Saved(), expected);
    ASSERT_NO_FATAL_FAILURE(Reset());
  }
}

// The setting turns the safe save or rewrite into a transaction, which a
// keeping Close commits: the host's writes are never dropped silently.
TEST_P(RootStates, QxdirTMakesOpensTransactedAndNeverCopies) {
  _qxdir.Set('T');
  for (int discard = 1; discard >= 0; --discard) {
    SCOPED_TRACE(discard);
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(_medium->Open(kRW, root, 1), S_OK);
    ExpectNotRewritten("open");
    PutStream(root, u"s", "changed");
    EXPECT_EQ(root->Close(discard), S_OK);
    EXPECT_EQ(_medium->Beside(), std::set<std::string>());
    Tree expected = kOld;
    if (discard == 0) expected["s"] = "changed";
    EXPECT_EQ(_medium->Saved(), expected);
  }
}

TEST_P(RootStates, ReadOnlyLeavesTheBytesAlone) {
  for (int discard = 0; discard <= 1; ++discard) {
    SCOPED_TRACE(discard);
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(_medium->Open(STGM_READ, root, 1), S_OK);
    ExpectNotRewritten("open");
    EXPECT_EQ(TreeOf(root), kOld);
    EXPECT_EQ(root->CopyTo(0, nullptr, nullptr, nullptr), S_OK);  // nothing to copy
    EXPECT_EQ(root->Close(discard), S_OK);
    EXPECT_EQ(_medium->Beside(), std::set<std::string>());
    EXPECT_EQ(_medium->Bytes(), _oldBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Media, RootStates,
                         ::testing::Values(MediumKind::kMemory, MediumKind::kFile),
                         [](const ::testing::TestParamInfo<MediumKind>& info) {
                           return std::string(NameOf(info.param));
                         });

}  // namespace
}  // namespace test
}  // namespace kel
