// A safe save cut short leaves the document under a backup name and a
// temporary document beside it: kelcf names them when it cannot open the
// document, and recover does what docs/safe-save.md says.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kelsyscompfile/kelsyscompfile.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

// This is the whole file name of the temporary document. Backup() starts with it too, and that
// shared start ties a backup to the temporary document of the same save.
constexpr const char* kSuffix = ".5f3a9c20e1d47b";

class KelcfRecover : public KelcfTest {
 protected:
  // The files a save of d.k3 leaves when it is killed before the new
  // document is moved in: the old one under the backup name, the new one
  // unfinished.
  void CrashBeforeTheMove() {
    MakeSample();
    // Renaming, not copying, leaves no d.k3 behind, which is what makes the backup the one to put
    // back.
    ASSERT_EQ(std::rename(At("d.k3").c_str(), At(Backup()).c_str()), 0);
    // These bytes are no document, so a recover that moved this file into place would fail the
    // comparison with SampleTree().
    ASSERT_TRUE(WriteWholeFile(At(kSuffix), "half a document"));
  }
  // For d.k3 this gives ".5f3a9c20e1d47b.d.k3.bck": the temporary document's name, the document's
  // name, then ".bck".
  static std::string Backup() { return std::string(kSuffix) + ".d.k3.bck"; }
};

// ls has to run before recover, which clears away the very files that the notes of ls name. The
// last recover finds neither file left and reports that there is nothing to do.
TEST_F(KelcfRecover, AFailedOpenNamesTheBackupAndRecoverPutsItBack) {
  CrashBeforeTheMove();
  const ProgramResult ls = Kelcf({"ls", "d.k3"});
  EXPECT_EQ(ls.status, 1);
  EXPECT_EQ(ls.err,
            "kelcf: cannot open 'd.k3': STG_E_FILENOTFOUND (0x80030002): no such file or element\n"
            "kelcf: note: './" +
                Backup() +
                "' holds 'd.k3' as it was before a safe save that did not finish (or is "
                "running); 'kelcf recover d.k3' puts it back\n"
                "kelcf: note: './" +
                kSuffix + "' is the unfinished new document of that save\n");
  const ProgramResult r = Kelcf({"recover", "d.k3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "moved './" + Backup() +
                       "' back to 'd.k3': the document as it was before the save\n"
                       "removed './" +
                       kSuffix + "': the unfinished new document of that save\n");
  EXPECT_EQ(Tree("d.k3"), SampleTree());
  EXPECT_FALSE(FileExists(At(Backup())));
  EXPECT_FALSE(FileExists(At(kSuffix)));
  EXPECT_EQ(Kelcf({"recover", "d.k3"}).out, "d.k3: nothing to recover\n");
}

// The same two leftovers as after a crash, but d.k3 exists, so the backup is deleted instead of
// moved back. Its text is no document, so putting it over d.k3 would show in the tree.
TEST_F(KelcfRecover, ABackupBesideTheDocumentIsStaleAndRemoved) {
  MakeSample();
  ASSERT_TRUE(WriteWholeFile(At(Backup()), "the old document"));
  ASSERT_TRUE(WriteWholeFile(At(kSuffix), "stale"));
  const ProgramResult r = Kelcf({"recover", "d.k3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed './" + Backup() +
                       "': a stale backup ('d.k3' is the current document)\n"
                       "removed './" +
                       kSuffix + "': the stale new document of that save\n");
  EXPECT_EQ(Tree("d.k3"), SampleTree());
  EXPECT_FALSE(FileExists(At(Backup())));
  EXPECT_FALSE(FileExists(At(kSuffix)));
}

// A temporary document with no backup at all is stale; one whose save
// backed up another document of the folder is that document's, and stays.
TEST_F(KelcfRecover, ATemporaryDocumentIsRemovedOnlyWithoutAnyBackup) {
  MakeSample();
  ASSERT_TRUE(WriteWholeFile(At(".abc123"), "orphan"));
  ASSERT_TRUE(WriteWholeFile(At(".def456"), "other's"));
  ASSERT_TRUE(WriteWholeFile(At(".def456.other.k3.bck"), "other's backup"));
  // It begins with a dot like the others, but letters such as 'p' and 'r' are not hex digits, so
  // it does not count as a temporary document.
  ASSERT_TRUE(WriteWholeFile(At(".profile"), "not hex"));
  const ProgramResult r = Kelcf({"recover", "d.k3"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, so a line about a second removed file would fail here.
  EXPECT_EQ(r.out, "removed './.abc123': a temporary document of a save that never began\n");
  EXPECT_FALSE(FileExists(At(".abc123")));
  EXPECT_TRUE(FileExists(At(".def456")));
  EXPECT_TRUE(FileExists(At(".def456.other.k3.bck")));
  EXPECT_TRUE(FileExists(At(".profile")));
}

// With d.k3 gone and two backups naming it, recover does not choose: it fails and leaves all three
// files. The ".77" backup counts although no temporary document ".77" lies beside it.
TEST_F(KelcfRecover, SeveralBackupsOfAMissingDocumentAreLeftToThePerson) {
  CrashBeforeTheMove();
  ASSERT_TRUE(WriteWholeFile(At(".77.d.k3.bck"), "another"));
  const ProgramResult r = Kelcf({"recover", "d.k3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("several backups"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(At("d.k3")));
  EXPECT_TRUE(FileExists(At(Backup())));
  EXPECT_TRUE(FileExists(At(".77.d.k3.bck")));
  EXPECT_TRUE(FileExists(At(kSuffix)));
}

// A save still running holds its files: recover touches nothing.
TEST_F(KelcfRecover, NothingIsTouchedWhileAnotherProcessHoldsTheFiles) {
  CrashBeforeTheMove();
  // The child sends one byte through ready once it has tried to open the file. Nothing is ever
  // written to release: closing it is the signal to let go.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const std::string held = At(kSuffix);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // Were the child to keep its own copy of this write end, its read below would never see the
    // end of the pipe, and waitpid would hang.
    close(release[1]);
    char* narrow = new char[held.size() + 1];
    std::copy(held.begin(), held.end(), narrow);
    narrow[held.size()] = '\0';
    HRESULT rc = S_OK;
    // The file is opened only as lock bytes, not as a storage, because its content is no document;
    // holding it is enough here.
    KELNmdFileLockBytes* bytes = new KELNmdFileLockBytes(
        Widen(held).c_str(), narrow, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, rc);
    const char answer = rc == S_OK ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(3);
    char byte;
    while (read(release[0], &byte, 1) > 0) {
    }
    bytes->Release();
    _exit(0);
  }
  // With this copy closed, a child that dies before answering ends the read below with 0 instead
  // of blocking it.
  close(ready[1]);
  close(release[0]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  // From here on the child surely holds the file, so recover cannot run ahead of it.
  ASSERT_EQ(answer, 'y');
  const ProgramResult r = Kelcf({"recover", "d.k3"}, "", {}, -1, 60000);
  // This must come before waitpid, since the child exits only after the pipe is closed.
  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelcf: cannot recover 'd.k3': STG_E_ACCESSDENIED (0x80030005): './" +
                       std::string(kSuffix) +
                       "' is in use by another process: a safe save may still be running\n");
  EXPECT_FALSE(FileExists(At("d.k3")));
  // Only the temporary document is held, yet the backup must stay as well: recover may not move it
  // back before finding the other file in use.
  EXPECT_TRUE(FileExists(At(Backup())));
  EXPECT_TRUE(FileExists(At(kSuffix)));
}

}  // namespace
}  // namespace test
}  // namespace kel
