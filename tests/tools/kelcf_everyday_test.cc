// The smaller things a person meets first: documents made by the commands
// that need one, a stream put under its file's name, a folder given as the
// document, the version, and what the help says of limits and settings.
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

// Checks behaviour around the edges of the commands by exit status, text and resulting tree. The
// rows of kMakesCases share one test body, which never creates "new.k3", so the command under test
// has to. The single tests that follow run on the sample document, on a host folder or on no
// document at all. Status 1 stands for a command that failed and 2 for wrong usage.
struct MakesCase {
  const char* name;
  Args args;
  DocTree tree;
};
void PrintTo(const MakesCase& c, std::ostream* os) { *os << c.name; }

class KelcfMakesTheDocument : public KelcfTest, public ::testing::WithParamInterface<MakesCase> {};

TEST_P(KelcfMakesTheDocument, WhenItIsMissing) {
  // Written for every row, though only two read it. Its text differs from the standard input
  // below, so the tree shows which source the command used.
  WriteTree("in", {{"file.txt", "from a file"}});
  const ProgramResult r = Kelcf(GetParam().args, "from input");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(Tree("new.k3"), GetParam().tree);
  EXPECT_EQ(Kelcf({"check", "new.k3"}).status, 0);
}

// A path ending in '/' is completed with the last part of the host path: "/a/" and "in/file.txt"
// give "/a/file.txt". Each tree is complete, so the storages made on the way are listed too.
const MakesCase kMakesCases[] = {
    {"Put", {"put", "new.k3", "/a/b"}, {{"/a/", ""}, {"/a/b", "from input"}}},
    {"PutUnderTheFileName",
     {"put", "new.k3", "/a/", "in/file.txt"},
     {{"/a/", ""}, {"/a/file.txt", "from a file"}}},
    {"PutIntoTheRootUnderTheFileName",
     {"put", "new.k3", "/", "in/file.txt"},
     {{"/file.txt", "from a file"}}},
    {"Mkdir", {"mkdir", "new.k3", "/a/b"}, {{"/a/", ""}, {"/a/b/", ""}}},
};

INSTANTIATE_TEST_SUITE_P(Commands, KelcfMakesTheDocument, ::testing::ValuesIn(kMakesCases),
                         [](const ::testing::TestParamInfo<MakesCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(KelcfTest, AFailedMkdirLeavesNoDocumentItMade) {
  // 512 units: one more than a name holds.
  const ProgramResult r = Kelcf({"mkdir", "new.k3", "/" + std::string(512, 'n')});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("STG_E_INVALIDNAME"), std::string::npos) << r.err;
  // A document left behind would make a later create of the same name fail with
  // STG_E_FILEALREADYEXISTS.
  EXPECT_FALSE(FileExists(At("new.k3")));
}

TEST_F(KelcfTest, PutIntoAStoragePathReplacesTheStreamOfTheFileName) {
  MakeSample();
  WriteTree("in", {{"inner", "new inner"}});
  const ProgramResult r = Kelcf({"put", "d.k3", "/dir/", "in/inner"});
  EXPECT_EQ(r.status, 0) << r.err;
  DocTree expected = SampleTree();
  // The sample already holds this key, so the assignment replaces a value and the number of
  // elements stays the same.
  expected["/dir/inner"] = "new inner";
  EXPECT_EQ(Tree("d.k3"), expected);
}

TEST_F(KelcfTest, PutIntoAStoragePathFromStandardInputIsWrongUsage) {
  MakeSample();
  const ProgramResult r = Kelcf({"put", "d.k3", "/dir/", "-"}, "x");
  EXPECT_EQ(r.status, 2);
  // Only the first line is compared; what follows it on standard error is left open.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "kelcf: a PATH ending in '/' takes the name of FILE, and '-' has none");
  EXPECT_EQ(Tree("d.k3"), SampleTree());
}

TEST_F(KelcfTest, AFolderGivenAsTheDocumentIsSaidToBeOne) {
  WriteTree("folder", {{"f", "f"}});
  for (const Args& args :
       {Args{"ls", "folder"}, Args{"put", "folder", "/x"}, Args{"info", "folder"}}) {
    const ProgramResult r = Kelcf(args, "x");
    EXPECT_EQ(r.status, 1) << args[0];
    // The last ": " separates the reason from the part that names the command's target, so this
    // checks the reason alone.
    EXPECT_EQ(r.err.substr(r.err.rfind(": ") + 2), "it is a folder, not a document\n") << r.err;
    // rfind with position 0 can match only at the start, which makes it a test for a prefix.
    EXPECT_EQ(r.err.rfind("kelcf: cannot open 'folder': ", 0), 0u) << r.err;
  }
  // The folder must hold nothing new, even after put. The extra parentheses keep the comma in the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(ReadTree("folder"), (HostTree{{"f", "f"}}));
}

TEST_F(KelcfTest, VersionSaysTheProjectVersion) {
  const ProgramResult r = Kelcf({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("kelcf ", 0), 0u) << r.out;
  // Any digit will do, so a new version number needs no change here.
  EXPECT_NE(r.out.find_first_of("0123456789"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
}

// What a person must know before relying on the tool is in the overview.
TEST_F(KelcfTest, OverviewStatesTheLimitsAndTheSettingsItReads) {
  const ProgramResult r = Kelcf({"--help"});
  EXPECT_EQ(r.status, 0);
  // Short fragments, so the help may be reworded around them as long as each one stays intact.
  for (const char* needed : {"holds at most 2 GiB", "addresses 4 GiB", "STGFORMAT", "QXDIR",
                             "--wait SECONDS", "--version", "\\x2F is '/'", "\\uHHHH"}) {
    EXPECT_NE(r.out.find(needed), std::string::npos) << needed;
  }
  const ProgramResult check = Kelcf({"check", "--help"});
  EXPECT_NE(check.out.find("A structural check"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("no checksums"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("--read"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace test
}  // namespace kel
