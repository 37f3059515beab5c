// Folders another user can write to: what that user plants in the folder an
// export writes to, or swaps into the folder an import reads, never sends a
// file elsewhere and never keeps the tool waiting.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

namespace fs = std::filesystem;

// Far beyond what any run here takes, sanitized ones included: reaching it
// means the tool waits for good.
constexpr long kHangMillis = 60000;

// Everything below `base` (relative to Work()), links and FIFOs included, as
// "name kind" lines; links are not followed.
std::string Listing(const std::string& root) {
  std::set<std::string> lines;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    lines.insert(it->path().lexically_relative(root).string() + " " +
                 (fs::is_symlink(status)     ? "link"
                  : fs::is_directory(status) ? "folder"
                  : fs::is_fifo(status)      ? "fifo"
                                             : "file"));
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Ends the attacking child, however the test ends.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t child) : _child(child) {}
  ~ChildGuard() {
    if (_child <= 0) return;
    kill(_child, SIGKILL);
    int status = 0;
    waitpid(_child, &status, 0);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  // True once the child has ended by itself; it is reaped then.
  bool Ended(int* status) {
    if (_child > 0 && waitpid(_child, status, WNOHANG) == _child) _child = -1;
    return _child <= 0;
  }

 private:
  pid_t _child;
};

// The victim's folder, which a link in the export's target points to.
class KelcfSharedFolder : public KelcfTest {
 protected:
  void SetUp() override {
    KelcfTest::SetUp();
    WriteTree("victim", {{"keep", "the victim's own"}});
  }
  void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(symlink(target.c_str(), At(at).c_str()), 0) << at;
  }
  void Fifo(const std::string& at) { ASSERT_EQ(mkfifo(At(at).c_str(), 0600), 0) << at; }
  // The victim's folder is as it was.
  void ExpectVictimUntouched() {
    EXPECT_EQ(ReadTree("victim"), (HostTree{{"keep", "the victim's own"}}));
    EXPECT_EQ(Listing(At("victim")), "keep file\n");
  }
};

TEST_F(KelcfSharedFolder, ExportRefusesAFolderLinkInTheTarget) {
  ASSERT_EQ(Kelcf({"create", "d.k3"}).status, 0);
  ASSERT_EQ(Kelcf({"put", "d.k3", "/lnk/authorized_keys"}, "ssh-ed25519 AAAA intruder").status, 0);
  WriteTree("out", {});
  Link(At("victim"), "out/lnk");
  const ProgramResult r = Kelcf({"export", "d.k3", "out"}, "", {}, -1, kHangMillis);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kelcf: cannot write 'out/lnk': STG_E_FILEALREADYEXISTS (0x80030050): it is a "
            "symbolic link, which kelcf does not follow\n");
  ExpectVictimUntouched();
  EXPECT_EQ(Listing(At("out")), "lnk link\n");
}

// A link a level down, and one that points upward by a relative path.
TEST_F(KelcfSharedFolder, ExportRefusesAFolderLinkBelowTheTarget) {
  MakeSample();
  WriteTree("out", {{"dir/", ""}});
  Link("../../victim", "out/dir/sub");
  const ProgramResult r = Kelcf({"export", "d.k3", "out"}, "", {}, -1, kHangMillis);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelcf: cannot write 'out/dir/sub': STG_E_FILEALREADYEXISTS (0x80030050): it is a "
            "symbolic link, which kelcf does not follow\n");
  ExpectVictimUntouched();
  // What came before the link in name order was written, and nothing else.
  EXPECT_EQ(Listing(At("out")), "binary file\ndir folder\ndir/inner file\ndir/sub link\n");
}

TEST_F(KelcfSharedFolder, ExportRefusesAFileLinkWhereAFileWouldBeWritten) {
  MakeSample();
  WriteTree("out", {});
  // One link to a file that is not there yet, where a plain create would make
  // it, and one to a file of the victim's.
  Link(At("victim/text"), "out/text");
  Link(At("victim/keep"), "out/binary");
  const ProgramResult r = Kelcf({"export", "d.k3", "out"}, "", {}, -1, kHangMillis);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kelcf: cannot write 'out/binary': STG_E_FILEALREADYEXISTS (0x80030050): it is a "
            "symbolic link, which kelcf does not follow\n");
  ExpectVictimUntouched();

  ASSERT_EQ(Kelcf({"rm", "d.k3", "/binary"}).status, 0);
  const ProgramResult again = Kelcf({"export", "d.k3", "out"}, "", {}, -1, kHangMillis);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "kelcf: cannot write 'out/text': STG_E_FILEALREADYEXISTS (0x80030050): it is a "
            "symbolic link, which kelcf does not follow\n");
  ExpectVictimUntouched();
}

// Whatever is in the way, a FIFO too, is refused at once, never opened.
TEST_F(KelcfSharedFolder, ExportNeverOpensAFifoInTheTarget) {
  ASSERT_EQ(Kelcf({"create", "d.k3"}).status, 0);
  ASSERT_EQ(Kelcf({"put", "d.k3", "/dir/inner"}, "inner").status, 0);
  ASSERT_EQ(Kelcf({"put", "d.k3", "/text"}, "text").status, 0);
  WriteTree("out", {});
  Fifo("out/text");
  Fifo("out/dir");
  const ProgramResult r = Kelcf({"export", "d.k3", "out"}, "", {}, -1, kHangMillis);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelcf: cannot write 'out/dir': STG_E_FILEALREADYEXISTS (0x80030050): the name "
            "already exists\n");
  ASSERT_EQ(Kelcf({"rm", "-r", "d.k3", "/dir"}).status, 0);
  const ProgramResult again = Kelcf({"export", "d.k3", "out"}, "", {}, -1, kHangMillis);
  EXPECT_FALSE(again.timedOut);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "kelcf: cannot write 'out/text': STG_E_FILEALREADYEXISTS (0x80030050): the name "
            "already exists\n");
  EXPECT_EQ(Listing(At("out")), "dir fifo\ntext fifo\n");
}

// Folders that are there already are written into, as before.
TEST_F(KelcfSharedFolder, ExportAddsToFoldersThatAreThere) {
  MakeSample();
  WriteTree("out", {{"dir/sub/", ""}, {"dir/mine", "mine"}});
  const ProgramResult r = Kelcf({"export", "d.k3", "out"}, "", {}, -1, kHangMillis);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "exported 4 streams (283 bytes) and 3 storages to 'out'\n");
  EXPECT_EQ(ReadTree("out"), (HostTree{{"binary", SampleTree().at("/binary")},
                                       {"dir/", ""},
                                       {"dir/inner", "inner bytes"},
                                       {"dir/mine", "mine"},
                                       {"dir/sub/", ""},
                                       {"dir/sub/deep", "deep bytes"},
                                       {"empty/", ""},
                                       {"text", "hello\n"}}));
}

TEST_F(KelcfSharedFolder, ImportSkipsAFifoWithoutWaiting) {
  MakeSample();
  WriteTree("src", {{"a", "a"}, {"z", "z"}});
  Fifo("src/pipe");
  const ProgramResult r = Kelcf({"import", "d.k3", "src"}, "", {}, -1, kHangMillis);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "imported 2 files (2 bytes) and 0 folders into 'd.k3'; skipped 1\n");
  EXPECT_EQ(r.err, "kelcf: skipping 'src/pipe': not a plain file or folder\n");
  DocTree expected = SampleTree();
  expected["/a"] = "a";
  expected["/z"] = "z";
  EXPECT_EQ(Tree("d.k3"), expected);
}

TEST_F(KelcfSharedFolder, PutFromAFifoIsRefusedWithoutWaiting) {
  MakeSample();
  Fifo("pipe");
  const ProgramResult r = Kelcf({"put", "d.k3", "/new", "pipe"}, "", {}, -1, kHangMillis);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kelcf: cannot read 'pipe': STG_E_INVALIDFUNCTION (0x80030001): not a plain file\n");
  EXPECT_EQ(Tree("d.k3"), SampleTree());
}

TEST_F(KelcfSharedFolder, PutFromALinkIsRefused) {
  MakeSample();
  Link(At("victim/keep"), "lnk");
  const ProgramResult r = Kelcf({"put", "d.k3", "/new", "lnk"}, "", {}, -1, kHangMillis);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelcf: cannot read 'lnk': STG_E_INVALIDFUNCTION (0x80030001): it is a symbolic "
            "link, which kelcf does not follow\n");
  EXPECT_EQ(Tree("d.k3"), SampleTree());
}

// Another user swaps files of the folder being imported for FIFOs and back,
// as fast as it can, while imports run: each import ends (having taken a file
// or skipped a FIFO, or failing on a file that went), and the document
// always opens and checks sound.
// Someone who can write the source folder swaps a folder in it for a link to
// another folder (standing in for the victim's) and back, as fast as one
// rename each way, while imports run: without -L nothing from behind the link
// ever reaches the document.
TEST_F(KelcfSharedFolder, ImportNeverWalksAFolderSwappedForALink) {
  // Files listed before the folder widen the time between the listing and
  // the walk into it.
  HostTree files = {{"zsub/own", "own"}};
  for (int i = 0; i < 300; ++i) files["f" + std::to_string(1000 + i)] = std::string(2000, 'f');
  WriteTree("src", files);
  WriteTree("victim", {{"secret", "s3cret"}});
  WriteTree("stage", {});
  const std::string sub = At("src/zsub");
  const std::string aside = At("stage/sub");
  const std::string link = At("stage/link");
  const std::string victim = At("victim");
  const pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  ChildGuard guard(attacker);
  if (attacker == 0) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec >= 2) break;
      // The real folder aside, a link in its place, then the link out and
      // the folder back (a folder cannot be renamed over a link).
      if (rename(sub.c_str(), aside.c_str()) != 0) continue;
      unlink(link.c_str());
      if (symlink(victim.c_str(), link.c_str()) == 0 && rename(link.c_str(), sub.c_str()) == 0) {
        rename(sub.c_str(), link.c_str());
      }
      rename(aside.c_str(), sub.c_str());
    }
    _exit(0);
  }
  int runs = 0;
  int attackerStatus = 0;
  while (runs == 0 || !guard.Ended(&attackerStatus)) {
    std::remove(At("d.k3").c_str());
    const ProgramResult r = Kelcf({"import", "d.k3", "src"}, "", {}, -1, kHangMillis);
    ++runs;
    ASSERT_FALSE(r.timedOut) << "import run " << runs << " did not end";
    if (r.status != 0) continue;
    for (const auto& item : Tree("d.k3")) {
      EXPECT_EQ(item.first.find("secret"), std::string::npos) << "run " << runs;
    }
  }
  EXPECT_TRUE(WIFEXITED(attackerStatus));
}

TEST_F(KelcfSharedFolder, ImportEndsWhileFilesTurnIntoFifos) {
  MakeSample();
  constexpr int kBaits = 8;
  HostTree files;
  for (int i = 0; i < 16; ++i) files["plain" + std::to_string(i)] = std::string(4000, 'p');
  for (int i = 0; i < kBaits; ++i) files["bait" + std::to_string(i)] = "bait";
  WriteTree("src", files);
  WriteTree("stage", {});
  // Paths made before the fork: the attacker only makes, renames and writes.
  std::vector<std::string> baits, fifos, plains;
  for (int i = 0; i < kBaits; ++i) {
    baits.push_back(At("src/bait" + std::to_string(i)));
    fifos.push_back(At("stage/fifo" + std::to_string(i)));
    plains.push_back(At("stage/plain" + std::to_string(i)));
  }

  const pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  ChildGuard guard(attacker);
  if (attacker == 0) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec >= 2) break;
      for (int i = 0; i < kBaits; ++i) {
        // Each swap is one rename, so the name is always there.
        unlink(fifos[i].c_str());
        if (mkfifo(fifos[i].c_str(), 0644) == 0) rename(fifos[i].c_str(), baits[i].c_str());
        const int fd = open(plains[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          (void)!write(fd, "bait", 4);
          close(fd);
          rename(plains[i].c_str(), baits[i].c_str());
        }
      }
    }
    _exit(0);
  }

  int runs = 0;
  int attackerStatus = 0;
  while (runs == 0 || !guard.Ended(&attackerStatus)) {
    const ProgramResult r = Kelcf({"import", "d.k3", "src"}, "", {}, -1, kHangMillis);
    ++runs;
    ASSERT_FALSE(r.timedOut) << "import run " << runs << " did not end";
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << ": " << r.err;
    // The summary of an import that succeeded, and nothing from one that failed.
    if (r.status == 0) {
      EXPECT_EQ(r.out.rfind("imported ", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      const bool skipped = line.rfind("kelcf: skipping 'src/bait", 0) == 0 &&
                           line.find("': not a plain file or folder") != std::string::npos;
      const bool failed = line.rfind("kelcf: cannot read 'src/bait", 0) == 0;
      EXPECT_TRUE(skipped || failed) << line;
      if (failed) {
        EXPECT_EQ(r.status, 1) << r.err;
      }
    }
  }
  EXPECT_TRUE(WIFEXITED(attackerStatus));
  const DocTree tree = Tree("d.k3");
  ASSERT_FALSE(tree.empty()) << "the document no longer opens";
  for (const auto& item : SampleTree()) EXPECT_EQ(tree.at(item.first), item.second);
  EXPECT_EQ(Kelcf({"check", "d.k3"}).status, 0);
}

}  // namespace
}  // namespace test
}  // namespace kel
