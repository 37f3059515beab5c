// The safe save of a path in a folder that someone else controls: names
// swapped for links or other files while it runs, the temporary document's
// permissions, a file that another process creates under the name of a
// failing create. What is checked is the victim's outcome: no file outside the
// save changes owner, permissions or content, and the document is never a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kelsyscompfile/storage.h"
#include "tests/support/forwarding_platform.h"
#include "tests/support/qxdir_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/wrapper/doc_tree.h"

namespace kel {
namespace test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRW = STGM_READWRITE;
const Tree kOld = {{"s", "old stream"}, {"sub", kStorageMark}};

// The temporary document of a running safe save in `folder`, or "".
std::string TempIn(const std::string& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "plan.doc" && name.size() > 4 && name.compare(name.size() - 4, 4, ".bck") != 0) {
      return entry.path().string();
    }
  }
  return "";
}

uint32_t ModeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFFFFFu;
}

class SafeSaveAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(_dir.Path().empty());
    _folder = _dir.File("shared");
    _vault = _dir.File("vault");
    fs::create_directory(_folder);
    fs::create_directory(_vault);
    _secret = _vault + "/secret";
    ASSERT_TRUE(WriteWholeFile(_secret, "s3cret"));
    chmod(_secret.c_str(), 0600);
    _path = Widen(_folder + "/plan.doc");
    ASSERT_EQ(MakeDocFile(_path, kOld), S_OK);
    chmod((_folder + "/plan.doc").c_str(), 0640);
  }

  // The protected file is as it was, and the document is no link.
  void ExpectNothingOutsideChanged() {
    std::string content;
    EXPECT_TRUE(ReadWholeFile(_secret, &content));
    EXPECT_EQ("s3cret", content);
    EXPECT_EQ(0600u, ModeOf(_secret));
    struct stat info;
    ASSERT_EQ(0, stat(_secret.c_str(), &info));
    EXPECT_EQ(geteuid(), info.st_uid);
    EXPECT_FALSE(fs::is_symlink(_folder + "/plan.doc"));
  }

  QxdirGuard _qxdir{'d'};
  TempDir _dir;
  std::string _folder, _vault, _secret;
  std::u16string _path;
};

// Swaps the temporary document for a link to the protected file, or for a
// plain file of its own, just before the save gives it the old permissions.
class SwappingPlatform : public ForwardingPlatform {
 public:
  SwappingPlatform(std::string folder, std::string secret, bool link)
      : _folder(std::move(folder)), _secret(std::move(secret)), _link(link) {}
  int32_t ApplyFileSecurity(const KELCHAR* path, const platform::FileIdentity& expected,
                            const platform::FileSecurity& wanted) override {
    const std::string temp = TempIn(_folder);
    if (!temp.empty()) {
      std::rename(temp.c_str(), (_folder + "/stolen").c_str());
      if (_link) {
        fs::create_symlink(_secret, temp);
      } else {
        WriteWholeFile(temp, "not the document");
      }
    }
    return Real().ApplyFileSecurity(path, expected, wanted);
  }

 private:
  std::string _folder, _secret;
  bool _link;
};

TEST_F(SafeSaveAttack, TemporarySwappedForALinkIsNeverFollowedNorMovedIn) {
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "other file");
    SwappingPlatform platform(_folder, _secret, link);
    KELNmdStorage* root = nullptr;
    ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
    EXPECT_EQ(STG_E_ACCESSDENIED, root->Close(0));
    ExpectNothingOutsideChanged();
    Tree tree;
    EXPECT_EQ(ReadDocFile(_path, &tree), S_OK);
    EXPECT_EQ(kOld, tree);
    EXPECT_EQ(0640u, ModeOf(_folder + "/plan.doc"));
    for (const auto& entry : fs::directory_iterator(_folder)) {
      if (entry.path().filename() != "plan.doc") fs::remove(entry.path());
    }
  }
}

TEST_F(SafeSaveAttack, TemporaryIsOwnerOnlyUntilItBecomesTheDocument) {
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1), S_OK);
  const std::string temp = TempIn(_folder);
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(0u, ModeOf(temp) & 077);
  EXPECT_EQ(S_OK, root->Close(0));
  EXPECT_EQ(0640u, ModeOf(_folder + "/plan.doc"));
  EXPECT_EQ((std::set<std::string>{"plan.doc"}), FolderEntries(_folder));
}

// Another process creates the file between the look and the create.
class ForeignCreatePlatform : public ForwardingPlatform {
 public:
  explicit ForeignCreatePlatform(std::string file) : _file(std::move(file)) {}
  int32_t OpenFile(const KELCHAR* path, platform::FileAccess access,
                   platform::FileDisposition disposition, platform::FileHandle* handle) override {
    if (disposition != platform::FileDisposition::kOpenExisting && !_done) {
      _done = true;
      WriteWholeFile(_file, "theirs");
    }
    return Real().OpenFile(path, access, disposition, handle);
  }

 private:
  std::string _file;
  bool _done = false;
};

TEST_F(SafeSaveAttack, FailedCreateLeavesAFileThatAnotherProcessMade) {
  const std::string file = _folder + "/new.doc";
  ForeignCreatePlatform platform(file);
  KELNmdStorage* root = nullptr;
  EXPECT_LT(KELNmdStorage::OpenRootStg(Widen(file).c_str(), kRW, root, 0), 0);
  EXPECT_EQ(nullptr, root);
  std::string content;
  EXPECT_TRUE(ReadWholeFile(file, &content));
  EXPECT_EQ("theirs", content);
}

// A second account that owns the folder swaps every name the save makes for
// a link to the protected file, as fast as it can, while the victim saves
// again and again.
TEST_F(SafeSaveAttack, RacingOwnerOfTheFolderGainsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the attacker as a second account";
  const uid_t attacker = 65534;
  chmod(_dir.Path().c_str(), 0711);
  ASSERT_EQ(0, chown(_folder.c_str(), attacker, attacker));
  chmod(_folder.c_str(), 0755);
  chmod(_vault.c_str(), 0700);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(attacker) != 0 || setuid(attacker) != 0) _exit(3);
    int n = 0;
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(_folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name == "plan.doc" || name.rfind("x", 0) == 0) continue;
        const std::string aside = _folder + "/x" + std::to_string(++n);
        if (std::rename(entry.path().c_str(), aside.c_str()) == 0) {
          symlink(_secret.c_str(), entry.path().c_str());
        }
      }
    }
    _exit(0);
  }
  int saves = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (!fs::exists(_folder + "/plan.doc")) break;  // the attacker took the backup away
    KELNmdStorage* root = nullptr;
    if (KELNmdStorage::OpenRootStg(_path.c_str(), kRW, root, 1) == S_OK) {
      root->Close(0);
      ++saves;
    }
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "could not become a second account";
  EXPECT_GT(saves, 0);
  ExpectNothingOutsideChanged();
}

}  // namespace
}  // namespace test
}  // namespace kel
