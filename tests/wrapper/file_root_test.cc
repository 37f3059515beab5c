// Roots from paths on real files, each test in a fresh folder: every state
// with Close(0) and Close(1), the files left on disk afterwards, and the
// failures of the safe save with their rollbacks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "kelsyscompfile/storage_tokens.h"
#include "tests/support/faulty_platform.h"
#include "tests/support/qxdir_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/wrapper/doc_tree.h"
#include "tests/wrapper/wrapper_io.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kRW = STGM_READWRITE;
const Tree kOld = {{"s", "old stream"}, {"sub", kStorageMark}, {"sub/t", std::string(3000, 'q')}};

bool IsBackupName(const std::string& base) {
  return base.size() > 4 && base.compare(base.size() - 4, 4, ".bck") == 0;
}
bool IsTempName(const std::string& base) {
  return !base.empty() && base[0] == '.' && !IsBackupName(base);
}

using Site = FaultyPlatform::Site;

class FileRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(_dir.Path().empty());
    _path = _dir.WideFile("plan.doc");
    ASSERT_EQ(MakeDocFile(_path, kOld), S_OK);
    ASSERT_TRUE(ReadWholeFile(_dir.File("plan.doc"), &_oldBytes));
  }

  std::set<std::string> Entries() { return FolderEntries(_dir.Path()); }
  std::set<std::string> OnlyDoc() { return {"plan.doc"}; }
  std::string DocBytes() {
    std::string bytes;
    EXPECT_TRUE(ReadWholeFile(_dir.File("plan.doc"), &bytes));
    return bytes;
  }
  Tree Saved() {
    Tree tree;
    EXPECT_EQ(ReadDocFile(_path, &tree), S_OK);
    return tree;
  }

  // A direct, writable open of the document (a safe save, starting from its
  // old content when `copy` is nonzero) that must fail and leave the
  // document as it was, with nothing beside it; the open's result.
  HRESULT FailedOpenLeavesTheDocument(int copy) {
    KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
    const HRESULT rc = KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, copy);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(Entries(), OnlyDoc());
    EXPECT_EQ(DocBytes(), _oldBytes);
    return rc;
  }

  QxdirGuard _qxdir{'d'};
  TempDir _dir;
  std::u16string _path;
  std::string _oldBytes;
};

// --- created ------------------------------------------------------------------

TEST_F(FileRootTest, CreatedAndKeptStaysAsASavedDocument) {
  std::u16string fresh = _dir.WideFile("new.doc");
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(fresh.c_str(), kRW, root, 1), S_OK);
  PutStream(root, u"n", "new bytes");
  EXPECT_EQ(root->Close(0), S_OK);
  EXPECT_EQ(Entries(), (std::set<std::string>{"plan.doc", "new.doc"}));
  Tree tree;
  EXPECT_EQ(ReadDocFile(fresh, &tree), S_OK);
  EXPECT_EQ(tree, (Tree{{"n", "new bytes"}}));
}

TEST_F(FileRootTest, CreatedAndDiscardedIsDeleted) {
  std::u16string fresh = _dir.WideFile("new.doc");
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(fresh.c_str(), kRW, root, 0), S_OK);
  PutStream(root, u"n", "new bytes");
  EXPECT_EQ(root->Close(1), S_OK);
  EXPECT_EQ(Entries(), OnlyDoc());
}

TEST_F(FileRootTest, CreatingReadOnlyIsAnInvalidFlag) {
  std::u16string fresh = _dir.WideFile("new.doc");
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(fresh.c_str(), STGM_READ, root, 0), STG_E_INVALIDFLAG);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(Entries(), OnlyDoc());
}

TEST_F(FileRootTest, ACreatedRootIsCommittedWhenKeptWhateverItsMode) {
  // A new document that nobody committed would otherwise stay unloadable.
  std::u16string fresh = _dir.WideFile("new.doc");
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(fresh.c_str(), kRW | STGM_TRANSACTED, root, 0), S_OK);
  PutStream(root, u"n", "committed", kRW | STGM_TRANSACTED);
  EXPECT_EQ(root->Commit(), S_OK);
  PutStream(root, u"m", "kept at close", kRW | STGM_TRANSACTED);
  EXPECT_EQ(root->Close(0), S_OK);
  Tree tree;
  EXPECT_EQ(ReadDocFile(fresh, &tree), S_OK);
  EXPECT_EQ(tree, (Tree{{"m", "kept at close"}, {"n", "committed"}}));

  std::u16string never = _dir.WideFile("never.doc");
  ASSERT_EQ(KELNmdStorage::OpenRootStg(never.c_str(), kRW | STGM_TRANSACTED, root, 0), S_OK);
  EXPECT_EQ(root->Close(0), S_OK);
  EXPECT_EQ(ReadDocFile(never, &tree), S_OK);
  EXPECT_TRUE(tree.empty());
}

// --- safe save ------------------------------------------------------------------

// A safe save of a standard compound file writes its new document in the same
// format, with the same sector size: the document must stay readable by the
// programs it came from. Before, the new document took the selector's format.
TEST_F(FileRootTest, SafeSaveOfAStandardCompoundFileKeepsItsFormat) {
  for (const char* fixture : {"gsf_small_v3_512.cfb", "gsf_small_v4_4096.cfb"}) {
    SCOPED_TRACE(fixture);
    std::string original;
    ASSERT_TRUE(ReadWholeFile(std::string(KEL_TEST_DATA) + "/cfb/" + fixture, &original));
    const std::string legacy = _dir.File("legacy.doc");
    ASSERT_TRUE(WriteWholeFile(legacy, original));
    const std::u16string path = _dir.WideFile("legacy.doc");
    Tree before;
    ASSERT_EQ(ReadDocFile(path, &before), S_OK);
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(KELNmdStorage::OpenRootStg(path.c_str(), kRW, root, 1), S_OK);
    PutStream(root, u"added", "new bytes");
    ASSERT_EQ(root->Close(0), S_OK);
    std::string saved;
    ASSERT_TRUE(ReadWholeFile(legacy, &saved));
    ASSERT_GE(saved.size(), 512u);
    EXPECT_EQ(0, std::memcmp(saved.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    // The major version (bytes 26 and 27): 3 for 512-byte sectors, 4 for 4096.
    EXPECT_EQ(original[26], saved[26]);
    Tree after;
    ASSERT_EQ(ReadDocFile(path, &after), S_OK);
    before["added"] = "new bytes";
    EXPECT_EQ(after, before);
    std::remove(legacy.c_str());
  }
}

TEST_F(FileRootTest, SafeSaveKeptPutsTheNewDocumentInPlace) {
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "second names" : "moves");
    FaultyPlatform platform;
    if (!links) platform.Fail(FaultyPlatform::kLinkFile, platform::kErrNotSupported);
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
    // While open the new document and the backup lie beside the document,
    // which keeps its name where the file system has second names (and is
    // under its backup name only where it has none).
    std::set<std::string> during = Entries();
    EXPECT_EQ(during.count("plan.doc"), links ? 1u : 0u);
    ASSERT_EQ(during.size(), links ? 3u : 2u);
    for (const std::string& name : during) {
      if (name == "plan.doc") continue;
      EXPECT_EQ(name[0], '.');
      if (IsBackupName(name)) {
        EXPECT_NE(name.find(".plan.doc.bck"), std::string::npos);
      }
    }
    if (links) {
      EXPECT_EQ(DocBytes(), _oldBytes);
    }
    EXPECT_EQ(TreeOf(root), kOld);
    EXPECT_EQ(root->Close(0), S_OK);
    EXPECT_EQ(Entries(), OnlyDoc());
    EXPECT_EQ(Saved(), kOld);
  }
}

// During the save the document stays readable at its name, by this process
// and by another, and no other writer can open it.
TEST_F(FileRootTest, SafeSaveKeepsTheDocumentReadableAndHeldAgainstWriters) {
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  PutStream(root, u"s", "new stream");
  KELIStorage* reader = nullptr;
  ASSERT_EQ(KELNmdOpenStorage(_path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr,
                              0, &reader),
            S_OK);
  reader->Release();
  KELIStorage* writer = nullptr;
  EXPECT_NE(KELNmdOpenStorage(_path.c_str(), nullptr, STGM_READWRITE | STGM_TRANSACTED, nullptr,
                              0, &writer),
            S_OK);
  EXPECT_EQ(writer, nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another process reads the old document at its name, and cannot write it.
    Tree seen;
    if (ReadDocFile(_path, &seen) != S_OK || seen != kOld) _exit(1);
    KELIStorage* other = nullptr;
    if (KELNmdOpenStorage(_path.c_str(), nullptr, STGM_READWRITE | STGM_TRANSACTED, nullptr, 0,
                          &other) == S_OK) {
      _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(root->Close(0), S_OK);
  Tree expected = kOld;
  expected["s"] = "new stream";
  EXPECT_EQ(Saved(), expected);
}

TEST_F(FileRootTest, SafeSaveKeptWithChangesStoresThem) {
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  PutStream(root, u"s", "new stream");
  EXPECT_EQ(root->DestroyElement(u"sub"), S_OK);
  EXPECT_EQ(root->Close(0), S_OK);  // not committed by the host: Close commits
  EXPECT_EQ(Entries(), OnlyDoc());
  EXPECT_EQ(Saved(), (Tree{{"s", "new stream"}}));
}

TEST_F(FileRootTest, SafeSaveDiscardedPutsTheOldFileBack) {
  for (int copy = 0; copy <= 1; ++copy) {
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, copy), S_OK);
    PutStream(root, u"s", "new stream");
    EXPECT_EQ(root->Commit(), S_OK);
    EXPECT_EQ(root->Close(1), S_OK);
    EXPECT_EQ(Entries(), OnlyDoc());
    EXPECT_EQ(DocBytes(), _oldBytes) << copy;
  }
}

TEST_F(FileRootTest, SafeSaveWithoutCopyStartsEmpty) {
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 0), S_OK);
  EXPECT_TRUE(TreeOf(root).empty());
  EXPECT_EQ(root->Close(0), S_OK);
  EXPECT_EQ(Entries(), OnlyDoc());
  EXPECT_TRUE(Saved().empty());
}

TEST_F(FileRootTest, SafeSaveKeepsTheDocumentsPermissions) {
  namespace fs = std::filesystem;
  fs::permissions(_dir.File("plan.doc"),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  EXPECT_EQ(root->Close(0), S_OK);
  EXPECT_EQ(fs::status(_dir.File("plan.doc")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A name that the system code page cannot spell is still found: STGM_CREATE
// must not empty an existing document.
TEST_F(FileRootTest, NameOutsideTheCodePageIsFoundAndNotEmptied) {
  // Document names themselves are ASCII; the folder's need not be.
  std::filesystem::create_directory(_dir.File("d\xC3\xA4t \xE6\x96\x87"));
  std::u16string odd = _dir.WideFile("d\xC3\xA4t \xE6\x96\x87/odd.doc");
  ASSERT_EQ(MakeDocFile(odd, kOld), S_OK);
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(odd.c_str(), kRW | STGM_CREATE, root, 1), S_OK);
  EXPECT_EQ(TreeOf(root), kOld);
  EXPECT_EQ(root->Close(0), S_OK);
  Tree tree;
  EXPECT_EQ(ReadDocFile(odd, &tree), S_OK);
  EXPECT_EQ(tree, kOld);
  EXPECT_EQ(FolderEntries(_dir.File("d\xC3\xA4t \xE6\x96\x87")),
            (std::set<std::string>{"odd.doc"}));
}

// --- bad input and failures ------------------------------------------------------

TEST_F(FileRootTest, PathsThatCannotBeOpenedLeaveOutNull) {
  std::u16string noFolder = _dir.WideFile("missing/dir/x.doc");
  std::filesystem::create_directory(_dir.File("folder"));
  std::u16string folder = _dir.WideFile("folder");
  const std::u16string paths[] = {noFolder, folder};
  for (const std::u16string& path : paths) {
    for (uint32_t mode : {kRW, kRW | STGM_TRANSACTED, static_cast<uint32_t>(STGM_READ)}) {
      KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
      EXPECT_LT(KELNmdStorage::OpenRootStg(path.c_str(), mode | STGM_CREATE, root, 1), 0);
      EXPECT_EQ(root, nullptr);
      EXPECT_EQ(Entries(), (std::set<std::string>{"plan.doc", "folder"}));
    }
  }
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(static_cast<const KELCHAR*>(nullptr), kRW, root, 0),
            STG_E_INVALIDPOINTER);
  EXPECT_EQ(root, nullptr);
}

TEST_F(FileRootTest, FailedCreateDeletesTheFileItMadeAndFailedCommitKeepsIt) {
  FaultyPlatform platform;
  // The new document's first save cannot be made durable.
  platform.Fail(FaultyPlatform::kSyncFile, platform::kErrWriteFault);
  std::u16string fresh = _dir.WideFile("new.doc");
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  // The create itself saves nothing; the commit of the kept document fails,
  // which is returned, and the created file stays as it is.
  ASSERT_EQ(KELNmdStorage::OpenRootStg(fresh.c_str(), kRW, root, 0), S_OK);
  EXPECT_EQ(root->Close(0), STG_E_WRITEFAULT);
  EXPECT_EQ(Entries().count("new.doc"), 1u);
  platform.Fail(FaultyPlatform::kSyncFile, 0);
  platform.When(FaultyPlatform::kOpenFile, [](const Site& site) {
    return site.base == "other.doc" ? platform::kErrDiskFull : -1;
  });
  std::u16string other = _dir.WideFile("other.doc");
  root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(other.c_str(), kRW, root, 0), STG_E_MEDIUMFULL);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(Entries().count("other.doc"), 0u);

  // The create opens the new file and then fails to write it.
  platform.When(FaultyPlatform::kOpenFile, nullptr);
  platform.When(FaultyPlatform::kWriteFileAt, [](const Site& site) {
    return site.base == "third.doc" ? platform::kErrDiskFull : -1;
  });
  std::u16string third = _dir.WideFile("third.doc");
  root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(third.c_str(), kRW, root, 0), STG_E_MEDIUMFULL);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(Entries().count("third.doc"), 0u);
}

// When the existence test misses a file (another process made it just then),
// the create that fails on it never deletes it.
TEST_F(FileRootTest, FailedCreateNeverDeletesAFileThatWasThereBefore) {
  FaultyPlatform platform;
  platform.When(FaultyPlatform::kGetFileIdentity,
                [](const Site& site) { return site.nth == 1 ? platform::kErrFileNotFound : -1; });
  FailedOpenLeavesTheDocument(0);
}

TEST_F(FileRootTest, TemporaryThatCannotBeCreatedLeavesTheDocumentUntouched) {
  FaultyPlatform platform;
  platform.When(FaultyPlatform::kOpenFile, [](const Site& site) {
    return IsTempName(site.base) ? platform::kErrAccessDenied : -1;
  });
  EXPECT_EQ(FailedOpenLeavesTheDocument(1), TYPE_E_CANTCREATETMPFILE);
}

TEST_F(FileRootTest, DocumentThatCannotBeMovedAsideIsLeftInPlace) {
  FaultyPlatform platform;
  platform.Fail(FaultyPlatform::kLinkFile, platform::kErrNotSupported);
  platform.When(FaultyPlatform::kMoveFile, [](const Site& site) {
    return IsBackupName(site.target) ? platform::kErrAccessDenied : -1;
  });
  EXPECT_EQ(FailedOpenLeavesTheDocument(1), STG_E_ACCESSDENIED);
}

TEST_F(FileRootTest, BackupNameThatCannotBeMadeLeavesTheDocumentAlone) {
  FaultyPlatform platform;
  platform.Fail(FaultyPlatform::kLinkFile, platform::kErrAccessDenied);
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), STG_E_ACCESSDENIED);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(Entries(), OnlyDoc());
  EXPECT_EQ(DocBytes(), _oldBytes);
}

// Through a link the file it leads to is saved anew, beside itself, and the
// link stays a link.
TEST_F(FileRootTest, SafeSaveThroughALinkSavesWhatItLeadsToAndKeepsTheLink) {
  namespace fs = std::filesystem;
  const std::string elsewhere = _dir.File("elsewhere");
  fs::create_directory(elsewhere);
  fs::rename(_dir.File("plan.doc"), elsewhere + "/real.doc");
  fs::create_symlink("elsewhere/real.doc", _dir.File("plan.doc"));
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  EXPECT_EQ(FolderEntries(elsewhere).size(), 3u);  // the document, its backup, the new one
  PutStream(root, u"s", "new stream");
  EXPECT_EQ(root->Close(0), S_OK);
  EXPECT_TRUE(fs::is_symlink(_dir.File("plan.doc")));
  EXPECT_EQ(fs::read_symlink(_dir.File("plan.doc")), fs::path("elsewhere/real.doc"));
  EXPECT_EQ(FolderEntries(elsewhere), (std::set<std::string>{"real.doc"}));
  Tree expected = kOld;
  expected["s"] = "new stream";
  EXPECT_EQ(Saved(), expected);
}

TEST_F(FileRootTest, BackupThatCannotBeOpenedIsMovedBack) {
  FaultyPlatform platform;
  platform.When(FaultyPlatform::kOpenFile, [](const Site& site) {
    return IsBackupName(site.base) ? platform::kErrSharingViolation : -1;
  });
  EXPECT_EQ(FailedOpenLeavesTheDocument(1), STG_E_ACCESSDENIED);
}

TEST_F(FileRootTest, FailedMoveBackInARollbackLeavesBothFilesAndItsCode) {
  FaultyPlatform platform;
  platform.Fail(FaultyPlatform::kLinkFile, platform::kErrNotSupported);
  platform.When(FaultyPlatform::kOpenFile, [](const Site& site) {
    return IsBackupName(site.base) ? platform::kErrSharingViolation : -1;
  });
  platform.When(FaultyPlatform::kMoveFile, [](const Site& site) {
    return IsBackupName(site.base) ? platform::kErrDiskFull : -1;
  });
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), STG_E_MEDIUMFULL);
  EXPECT_EQ(root, nullptr);
  std::set<std::string> left = Entries();
  ASSERT_EQ(left.size(), 2u);
  for (const std::string& name : left) {
    if (IsBackupName(name)) {
      std::string bytes;
      EXPECT_TRUE(ReadWholeFile(_dir.File(name), &bytes));
      EXPECT_EQ(bytes, _oldBytes);  // the document waits under its backup name
    } else {
      EXPECT_TRUE(IsTempName(name)) << name;
    }
  }
}

// Reads of the backup, counted; from the `failFrom`th on (0: never) they fail.
FaultyPlatform::Rule BackupReads(uint32_t* reads, uint32_t failFrom) {
  return [reads, failFrom](const Site& site) -> int32_t {
    if (!IsBackupName(site.base)) return -1;
    ++*reads;
    return failFrom != 0 && *reads >= failFrom ? platform::kErrLockViolation : -1;
  };
}

TEST_F(FileRootTest, FailedCopyFailsTheOpenAndPutsTheDocumentBack) {
  uint32_t openReads = 0;
  {
    FaultyPlatform platform;
    platform.When(FaultyPlatform::kReadFileAt, BackupReads(&openReads, 0));
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 0), S_OK);
    EXPECT_EQ(root->Close(1), S_OK);
  }
  FaultyPlatform platform;
  uint32_t reads = 0;
  platform.When(FaultyPlatform::kReadFileAt, BackupReads(&reads, openReads + 1));
  FailedOpenLeavesTheDocument(1);
  EXPECT_GT(reads, openReads);
}

TEST_F(FileRootTest, NewDocumentThatCannotBeMovedInPutsTheOldOneBack) {
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "second names" : "moves");
    FaultyPlatform platform;
    if (!links) platform.Fail(FaultyPlatform::kLinkFile, platform::kErrNotSupported);
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
    PutStream(root, u"s", "new stream");
    // The move in, or the one-step replace of a save with a second name.
    auto refuseTemp = [](const Site& site) {
      return IsTempName(site.base) ? platform::kErrAccessDenied : -1;
    };
    platform.When(FaultyPlatform::kMoveFile, refuseTemp);
    platform.When(FaultyPlatform::kReplaceFile, refuseTemp);
    EXPECT_EQ(root->Close(0), TYPE_E_CANTCREATETMPFILE);
    EXPECT_EQ(Entries(), OnlyDoc());
    EXPECT_EQ(DocBytes(), _oldBytes);
  }
}

// A new document's name is made durable with its first commit: a folder that
// cannot be synced fails that commit, and the old document stays.
TEST_F(FileRootTest, FolderThatCannotBeSyncedFailsTheNewDocumentsCommit) {
  FaultyPlatform platform;
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  PutStream(root, u"s", "new stream");
  platform.Fail(FaultyPlatform::kSyncParentFolder, platform::kErrWriteFault);
  EXPECT_EQ(root->Close(0), STG_E_WRITEFAULT);
  EXPECT_EQ(Entries(), OnlyDoc());
  EXPECT_EQ(DocBytes(), _oldBytes);
}

TEST_F(FileRootTest, FolderThatCannotBeSyncedAfterTheMoveKeepsTheBackupAndSaysSo) {
  FaultyPlatform platform;
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  PutStream(root, u"s", "new stream");
  // Only the syncs for the document's own name: the new document's first
  // commit makes its name durable in the same folder before.
  platform.When(FaultyPlatform::kSyncParentFolder, [](const Site& site) {
    return site.base == "plan.doc" ? platform::kErrWriteFault : -1;
  });
  // The new document is in place, but a power loss could still undo the move:
  // the old one stays under its backup name and the failure is returned.
  EXPECT_EQ(root->Close(0), STG_E_WRITEFAULT);
  std::set<std::string> left = Entries();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left.count("plan.doc"), 1u);
  for (const std::string& name : left) {
    if (name != "plan.doc") {
      EXPECT_TRUE(IsBackupName(name)) << name;
    }
  }
  Tree saved = Saved();
  EXPECT_NE(saved, kOld);
  EXPECT_EQ(saved.at("s"), "new stream");
}

TEST_F(FileRootTest, NeitherDocumentMovableLeavesBothFilesAndTheMovesCode) {
  FaultyPlatform platform;
  platform.Fail(FaultyPlatform::kLinkFile, platform::kErrNotSupported);
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  platform.Fail(FaultyPlatform::kMoveFile, platform::kErrDiskFull);
  EXPECT_EQ(root->Close(0), STG_E_MEDIUMFULL);
  std::set<std::string> left = Entries();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(left.count("plan.doc"), 0u);
  Tree tree;
  for (const std::string& name : left) {
    if (IsTempName(name)) {
      EXPECT_EQ(ReadDocFile(_dir.WideFile(name), &tree), S_OK);
      EXPECT_EQ(tree, kOld);  // the new document was saved before the moves
    }
  }
}

TEST_F(FileRootTest, FailedCommitAtCloseKeepPutsTheOldDocumentBack) {
  FaultyPlatform platform;
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  PutStream(root, u"s", "new stream");
  platform.Fail(FaultyPlatform::kSyncFile, platform::kErrWriteFault);
  EXPECT_EQ(root->Close(0), STG_E_WRITEFAULT);
  platform.Fail(FaultyPlatform::kSyncFile, 0);
  EXPECT_EQ(Entries(), OnlyDoc());
  EXPECT_EQ(DocBytes(), _oldBytes);
}

TEST_F(FileRootTest, TokenRootClosesWithEitherArgumentByReleasingOnly) {
  for (int discard = 0; discard <= 1; ++discard) {
    KELIStorage* host = nullptr;
    ASSERT_EQ(KELNmdOpenStorage(_path.c_str(), nullptr,
                                kRW | STGM_TRANSACTED | STGM_SHARE_EXCLUSIVE, nullptr, 0, &host),
              S_OK);
    KELCHAR token[9];
    ASSERT_EQ(KELNmdRegisterStorageToken(host, token), S_OK);
    std::u16string path = std::u16string(u"ISTO:") + token;
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(KELNmdStorage::OpenRootStg(path.c_str(), kRW, root, 1), S_OK);
    EXPECT_EQ(TreeOf(root), kOld);
    EXPECT_EQ(root->CopyTo(0, nullptr, nullptr, nullptr), S_OK);  // no old content
    EXPECT_EQ(root->Close(discard), S_OK);
    EXPECT_EQ(KELNmdRevokeStorageToken(token), S_OK);
    EXPECT_EQ(host->Release(), 0u);
    EXPECT_EQ(Entries(), OnlyDoc());
    EXPECT_EQ(DocBytes(), _oldBytes);
  }
}

}  // namespace
}  // namespace test
}  // namespace kel
