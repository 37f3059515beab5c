// Roots from paths on real files, each test in a fresh folder: every state
// with Close(0) and Close(1), the files left on disk afterwards, and the
// failures of the safe save with their rollbacks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "kelsyscompfile/storage_tokens.h"
#include "src/contracts/settings.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/temp_dir.h"
#include "tests/wrapper/doc_tree.h"
#include "tests/wrapper/wrapper_io.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kRW = STGM_READWRITE;
const Tree kOld = {{"s", "old stream"}, {"sub", kStorageMark}, {"sub/t", std::string(3000, 'q')}};

std::string Base(const KELCHAR* path) {
  std::string name;
  for (const KELCHAR* c = path; *c != 0; ++c) {
    if (*c == u'/') {
      name.clear();
    } else {
      name.push_back(static_cast<char>(*c));
    }
  }
  return name;
}
bool IsBackupName(const std::string& base) {
  return base.size() > 4 && base.compare(base.size() - 4, 4, ".bck") == 0;
}
bool IsTempName(const std::string& base) {
  return !base.empty() && base[0] == '.' && !IsBackupName(base);
}

// A platform whose file calls can be made to fail by what the file is: the
// temporary document, the backup or the document.
class FaultPlatform : public ForwardingPlatform {
 public:
  // Return a Windows error number to fail the call, or -1 to let it pass.
  std::function<int32_t(const std::string& base, platform::FileDisposition)> onOpen;
  std::function<int32_t(const std::string& from, const std::string& to)> onMove;
  std::function<int32_t(const KELCHAR* path, int call)> onIdentity;
  bool failSync = false;
  bool failFolderSync = false;
  // Only the folder syncs made for this name fail (with failFolderSync).
  std::string failFolderSyncOf;
  // Links refused as by a file system without them: the save moves instead.
  bool refuseLinks = false;
  int32_t linkError = -1;  // a failure of the link itself, or -1
  std::string failWritesTo;  // writes to the file of this name fail
  uint32_t backupReads = 0;
  uint32_t failBackupReadFrom = 0;  // 0: never

  int32_t OpenFile(const KELCHAR* path, platform::FileAccess access,
                   platform::FileDisposition disposition, platform::FileHandle* handle) override {
    std::string base = Base(path);
    if (onOpen) {
      int32_t error = onOpen(base, disposition);
      if (error >= 0) {
        *handle = platform::kInvalidFile;
        return error;
      }
    }
    int32_t error = Real().OpenFile(path, access, disposition, handle);
    if (error == 0 && IsBackupName(base)) _backupHandles.insert(*handle);
    if (error == 0 && base == failWritesTo) _failingHandles.insert(*handle);
    return error;
  }
  int32_t WriteFileAt(platform::FileHandle handle, uint64_t offset, const void* buffer,
                      uint32_t count, uint32_t* written) override {
    if (_failingHandles.count(handle) != 0) {
      *written = 0;
      return platform::kErrDiskFull;
    }
    return Real().WriteFileAt(handle, offset, buffer, count, written);
  }
  int32_t CloseFile(platform::FileHandle handle) override {
    _backupHandles.erase(handle);
    _failingHandles.erase(handle);
    return Real().CloseFile(handle);
  }
  int32_t ReadFileAt(platform::FileHandle handle, uint64_t offset, void* buffer, uint32_t count,
                     uint32_t* read) override {
    if (_backupHandles.count(handle) != 0) {
      ++backupReads;
      if (failBackupReadFrom != 0 && backupReads >= failBackupReadFrom) {
        *read = 0;
        return platform::kErrLockViolation;
      }
    }
    return Real().ReadFileAt(handle, offset, buffer, count, read);
  }
  int32_t MoveFile(const KELCHAR* source, const KELCHAR* target) override {
    if (onMove) {
      int32_t error = onMove(Base(source), Base(target));
      if (error >= 0) return error;
    }
    return Real().MoveFile(source, target);
  }
  int32_t LinkFile(const KELCHAR* existing, const KELCHAR* newName) override {
    if (refuseLinks) return platform::kErrNotSupported;
    if (linkError >= 0) return linkError;
    return Real().LinkFile(existing, newName);
  }
  // Putting the new document in place in one step is a move too.
  int32_t ReplaceFile(const KELCHAR* source, const KELCHAR* target) override {
    if (onMove) {
      int32_t error = onMove(Base(source), Base(target));
      if (error >= 0) return error;
    }
    return Real().ReplaceFile(source, target);
  }
  int32_t SyncFile(platform::FileHandle handle) override {
    if (failSync) return platform::kErrWriteFault;
    return Real().SyncFile(handle);
  }
  int32_t SyncParentFolder(const KELCHAR* path) override {
    if (failFolderSync && (failFolderSyncOf.empty() || Base(path) == failFolderSyncOf)) {
      return platform::kErrWriteFault;
    }
    return Real().SyncParentFolder(path);
  }
  int32_t GetFileIdentity(const KELCHAR* path, platform::FileIdentity* identity) override {
    ++_identityCalls;
    if (onIdentity) {
      int32_t error = onIdentity(path, _identityCalls);
      if (error >= 0) {
        *identity = platform::FileIdentity{0, 0};
        return error;
      }
    }
    return Real().GetFileIdentity(path, identity);
  }

 private:
  std::set<platform::FileHandle> _backupHandles;
  std::set<platform::FileHandle> _failingHandles;
  int _identityCalls = 0;
};

class FileRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetQxdirSettingForTesting('d');
    ASSERT_FALSE(_dir.Path().empty());
    _path = _dir.WideFile("plan.doc");
    ASSERT_EQ(MakeDocFile(_path, kOld), S_OK);
    ASSERT_TRUE(ReadWholeFile(_dir.File("plan.doc"), &_oldBytes));
  }
  void TearDown() override { SetQxdirSettingForTesting('d'); }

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

// --- transacted and read-only -------------------------------------------------

TEST_F(FileRootTest, TransactedKeepsExactlyWhatWasCommitted) {
  for (int discard = 0; discard <= 1; ++discard) {
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW | STGM_TRANSACTED, root, 1), S_OK);
    EXPECT_EQ(Entries(), OnlyDoc());  // no temporary, no backup
    EXPECT_EQ(TreeOf(root), kOld);
    PutStream(root, u"dropped", "x", kRW | STGM_TRANSACTED);
    EXPECT_EQ(root->Close(discard), S_OK);
    EXPECT_EQ(Entries(), OnlyDoc());
    EXPECT_EQ(Saved(), kOld) << discard;
  }
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW | STGM_TRANSACTED, root, 0), S_OK);
  PutStream(root, u"kept", "y", kRW | STGM_TRANSACTED);
  EXPECT_EQ(root->Commit(), S_OK);
  EXPECT_EQ(root->Close(1), S_OK);
  Tree expected = kOld;
  expected["kept"] = "y";
  EXPECT_EQ(Saved(), expected);
}

// The setting turns the safe save into a transaction, which a keeping Close
// commits: the host's writes are never dropped silently.
TEST_F(FileRootTest, QxdirTNeverMakesATemporaryOrBackupFile) {
  SetQxdirSettingForTesting('T');
  for (int discard = 1; discard >= 0; --discard) {
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
    EXPECT_EQ(Entries(), OnlyDoc());
    PutStream(root, u"s", "changed");
    EXPECT_EQ(root->Close(discard), S_OK);
    EXPECT_EQ(Entries(), OnlyDoc());
    Tree expected = kOld;
    if (discard == 0) expected["s"] = "changed";
    EXPECT_EQ(Saved(), expected);
  }
}

TEST_F(FileRootTest, ReadOnlyLeavesTheFileAlone) {
  for (int discard = 0; discard <= 1; ++discard) {
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), STGM_READ, root, 1), S_OK);
    EXPECT_EQ(Entries(), OnlyDoc());
    EXPECT_EQ(TreeOf(root), kOld);
    EXPECT_EQ(root->Close(discard), S_OK);
    EXPECT_EQ(Entries(), OnlyDoc());
    EXPECT_EQ(DocBytes(), _oldBytes);
  }
}

// --- safe save ------------------------------------------------------------------

TEST_F(FileRootTest, SafeSaveKeptPutsTheNewDocumentInPlace) {
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "second names" : "moves");
    FaultPlatform platform;
    platform.refuseLinks = !links;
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
    Tree seen;
    _exit(ReadDocFile(_path, &seen) == S_OK && seen == kOld ? 0 : 1);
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
  FaultPlatform platform;
  platform.failSync = true;  // the new document's first save cannot be made durable
  std::u16string fresh = _dir.WideFile("new.doc");
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  // The create itself saves nothing; the commit of the kept document fails,
  // which is returned, and the created file stays as it is.
  ASSERT_EQ(KELNmdStorage::OpenRootStg(fresh.c_str(), kRW, root, 0), S_OK);
  EXPECT_EQ(root->Close(0), STG_E_WRITEFAULT);
  EXPECT_EQ(Entries().count("new.doc"), 1u);
  platform.failSync = false;
  platform.onOpen = [](const std::string& base, platform::FileDisposition) {
    return base == "other.doc" ? platform::kErrDiskFull : -1;
  };
  std::u16string other = _dir.WideFile("other.doc");
  root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(other.c_str(), kRW, root, 0), STG_E_MEDIUMFULL);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(Entries().count("other.doc"), 0u);

  // The create opens the new file and then fails to write it.
  platform.onOpen = nullptr;
  platform.failWritesTo = "third.doc";
  std::u16string third = _dir.WideFile("third.doc");
  root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(third.c_str(), kRW, root, 0), STG_E_MEDIUMFULL);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(Entries().count("third.doc"), 0u);
}

// When the existence test misses a file (another process made it just then),
// the create that fails on it never deletes it.
TEST_F(FileRootTest, FailedCreateNeverDeletesAFileThatWasThereBefore) {
  FaultPlatform platform;
  platform.onIdentity = [](const KELCHAR*, int call) {
    return call == 1 ? platform::kErrFileNotFound : -1;
  };
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_LT(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 0), 0);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(Entries(), OnlyDoc());
  EXPECT_EQ(DocBytes(), _oldBytes);
}

TEST_F(FileRootTest, TemporaryThatCannotBeCreatedLeavesTheDocumentUntouched) {
  FaultPlatform platform;
  platform.onOpen = [](const std::string& base, platform::FileDisposition) {
    return IsTempName(base) ? platform::kErrAccessDenied : -1;
  };
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), TYPE_E_CANTCREATETMPFILE);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(Entries(), OnlyDoc());
  EXPECT_EQ(DocBytes(), _oldBytes);
}

TEST_F(FileRootTest, DocumentThatCannotBeMovedAsideIsLeftInPlace) {
  FaultPlatform platform;
  platform.refuseLinks = true;
  platform.onMove = [](const std::string&, const std::string& to) {
    return IsBackupName(to) ? platform::kErrAccessDenied : -1;
  };
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), STG_E_ACCESSDENIED);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(Entries(), OnlyDoc());
  EXPECT_EQ(DocBytes(), _oldBytes);
}

TEST_F(FileRootTest, BackupNameThatCannotBeMadeLeavesTheDocumentAlone) {
  FaultPlatform platform;
  platform.linkError = platform::kErrAccessDenied;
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
  FaultPlatform platform;
  platform.onOpen = [](const std::string& base, platform::FileDisposition) {
    return IsBackupName(base) ? platform::kErrSharingViolation : -1;
  };
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), STG_E_ACCESSDENIED);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(Entries(), OnlyDoc());
  EXPECT_EQ(DocBytes(), _oldBytes);
}

TEST_F(FileRootTest, FailedMoveBackInARollbackLeavesBothFilesAndItsCode) {
  FaultPlatform platform;
  platform.refuseLinks = true;
  platform.onOpen = [](const std::string& base, platform::FileDisposition) {
    return IsBackupName(base) ? platform::kErrSharingViolation : -1;
  };
  platform.onMove = [](const std::string& from, const std::string&) {
    return IsBackupName(from) ? platform::kErrDiskFull : -1;
  };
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

TEST_F(FileRootTest, FailedCopyFailsTheOpenAndPutsTheDocumentBack) {
  uint32_t openReads = 0;
  {
    FaultPlatform platform;
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 0), S_OK);
    openReads = platform.backupReads;
    EXPECT_EQ(root->Close(1), S_OK);
  }
  FaultPlatform platform;
  platform.failBackupReadFrom = openReads + 1;
  KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_LT(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), 0);
  EXPECT_EQ(root, nullptr);
  EXPECT_GT(platform.backupReads, openReads);
  EXPECT_EQ(Entries(), OnlyDoc());
  EXPECT_EQ(DocBytes(), _oldBytes);
}

TEST_F(FileRootTest, NewDocumentThatCannotBeMovedInPutsTheOldOneBack) {
  FaultPlatform platform;
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  PutStream(root, u"s", "new stream");
  platform.onMove = [](const std::string& from, const std::string&) {
    return IsTempName(from) ? platform::kErrAccessDenied : -1;
  };
  EXPECT_EQ(root->Close(0), TYPE_E_CANTCREATETMPFILE);
  EXPECT_EQ(Entries(), OnlyDoc());
  EXPECT_EQ(DocBytes(), _oldBytes);
}

// A new document's name is made durable with its first commit: a folder that
// cannot be synced fails that commit, and the old document stays.
TEST_F(FileRootTest, FolderThatCannotBeSyncedFailsTheNewDocumentsCommit) {
  FaultPlatform platform;
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  PutStream(root, u"s", "new stream");
  platform.failFolderSync = true;
  EXPECT_EQ(root->Close(0), STG_E_WRITEFAULT);
  EXPECT_EQ(Entries(), OnlyDoc());
  EXPECT_EQ(DocBytes(), _oldBytes);
}

TEST_F(FileRootTest, FolderThatCannotBeSyncedAfterTheMoveKeepsTheBackupAndSaysSo) {
  FaultPlatform platform;
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  PutStream(root, u"s", "new stream");
  platform.failFolderSync = true;
  platform.failFolderSyncOf = "plan.doc";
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
  FaultPlatform platform;
  platform.refuseLinks = true;
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  platform.onMove = [](const std::string&, const std::string&) {
    return static_cast<int32_t>(platform::kErrDiskFull);
  };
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
  FaultPlatform platform;
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  PutStream(root, u"s", "new stream");
  platform.failSync = true;
  EXPECT_EQ(root->Close(0), STG_E_WRITEFAULT);
  platform.failSync = false;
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
