// Folders another user can write to: what that user plants in the folder an
// export writes to never sends a file elsewhere and never keeps the tool
// waiting.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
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
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(ReadTree("out"), (HostTree{{"binary", SampleTree().at("/binary")},
                                       {"dir/", ""},
                                       {"dir/inner", "inner bytes"},
                                       {"dir/mine", "mine"},
                                       {"dir/sub/", ""},
                                       {"dir/sub/deep", "deep bytes"},
                                       {"empty/", ""},
                                       {"text", "hello\n"}}));
}

}  // namespace
}  // namespace test
}  // namespace kel
