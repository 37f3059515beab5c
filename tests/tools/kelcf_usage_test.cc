// kelcf's help, its refusals of wrong usage, and its report of a document
// that is not there, the same for every command.
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

// Each test runs the tool and compares its exit status, standard output and standard error: 0 for
// help, 2 for wrong usage, 1 for a document that cannot be opened. The command list drives both
// the check of the overview and one help test per command, so a new command has to be added to it,
// while the manual page test reads its commands from the help itself. The two case tables further
// down feed parameterized fixtures, where one test body runs once per row and reads its row
// through GetParam().
const char* const kCommands[] = {"create", "ls",     "cat",  "put",   "mkdir", "rm",      "mv",
                                 "import", "export", "info", "check", "copy",  "compact", "demo",
                                 "recover"};

TEST_F(KelcfTest, OverviewNamesEveryCommand) {
  const ProgramResult r = Kelcf({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* command : kCommands) {
    // The line break and indent before the name and the space after it tie the match to an entry
    // of the list, so "cat" or "put" inside a sentence does not count.
    EXPECT_NE(r.out.find("\n  " + std::string(command) + " "), std::string::npos) << command;
  }
}

// The manual page (docs/kelcf.1, installed as man1/kelcf.1) is held against
// the help: every command the overview names has its usage line there, as
// its own help gives it, and the page names the version.
TEST_F(KelcfTest, ManualPageHasEveryCommandOfTheHelp) {
  const std::string file = __FILE__;
  std::string page;
  // Cutting at "/tests/tools/" leaves the root of the source tree, so the build has to compile
  // this file under a path that has a folder before "tests".
  ASSERT_TRUE(ReadWholeFile(file.substr(0, file.rfind("/tests/tools/")) + "/docs/kelcf.1", &page));
  // The page's text as troff spells it: backslashes and hyphens escaped.
  auto troff = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      // A usage line with "[-r]" has to stand in the page as "[\-r]"; without this step no usage
      // line with an option would match.
      if (c == '\\') {
        out += "\\e";
      } else if (c == '-') {
        out += "\\-";
      } else {
        out += c;
      }
    }
    return out;
  };
  const ProgramResult overview = Kelcf({"--help"});
  const size_t from = overview.out.find("Commands:\n");
  ASSERT_NE(from, std::string::npos);
  // The list runs up to the first blank line, which keeps indented text after it out of the loop.
  const std::string list = overview.out.substr(from, overview.out.find("\n\n", from) - from);
  int seen = 0;
  // `at` is the line break, so the name starts 3 characters on: for "\n  ls " found at 0 it starts
  // at 3, the next space is at 5, and the length is 2.
  for (size_t at = list.find("\n  "); at != std::string::npos; at = list.find("\n  ", at + 1)) {
    const std::string command = list.substr(at + 3, list.find(' ', at + 3) - (at + 3));
    // A line indented deeper has a space where the name would start, which gives an empty name and
    // ends the loop.
    if (command.empty()) break;
    const ProgramResult help = Kelcf({command, "--help"});
    const std::string usage = help.out.substr(7, help.out.find('\n') - 7);  // after "usage: "
    EXPECT_NE(page.find(".B " + troff(usage) + "\n"), std::string::npos) << usage;
    ++seen;
  }
  // Without a floor the test would pass when the loop found no command or stopped early; 15 is the
  // length of kCommands.
  EXPECT_GE(seen, 15);
  const ProgramResult version = Kelcf({"--version"});
  // Takes the last word without the line break that ends the output: "kelcf 1.2\n" has 10
  // characters and its last space at 5, so 3 characters are taken from 6 on.
  const std::string number = version.out.substr(version.out.rfind(' ') + 1,
                                                version.out.size() - version.out.rfind(' ') - 2);
  EXPECT_NE(page.find("\"kelcf " + number + "\""), std::string::npos) << number;
}

TEST_F(KelcfTest, NoCommandShowsTheOverviewAsWrongUsage) {
  const ProgramResult r = Kelcf({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(r.err.rfind("usage: kelcf COMMAND", 0), 0u) << r.err;
}

class KelcfCommandHelp : public KelcfTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KelcfCommandHelp, DescribesTheCommandAndDoesNothing) {
  const std::string command = GetParam();
  // The operands after --help are not taken as a document to work on.
  const ProgramResult r = Kelcf({command, "new.k3", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("usage: kelcf " + command, 0), 0u) << r.out;
  // The help must say more than the bare usage: for "ls" that is 13 + 2 + 20, so more than 35
  // characters.
  EXPECT_GT(r.out.size(), std::string("usage: kelcf ").size() + command.size() + 20);
  EXPECT_FALSE(FileExists(At("new.k3")));
}

INSTANTIATE_TEST_SUITE_P(Commands, KelcfCommandHelp, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

struct UsageCase {
  const char* name;
  Args args;
  const char* message;  // the first line on standard error
};
// GoogleTest finds this by argument type and shows the case name in a failure instead of the bytes
// of the struct.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class KelcfUsage : public KelcfTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(KelcfUsage, RefusedWithStatusTwoAndNothingTouched) {
  MakeSample();
  const std::string before = Dump("d.k3");
  // Two empty dumps would compare equal below and prove nothing.
  ASSERT_NE(before, "");
  const ProgramResult r = Kelcf(GetParam().args);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), GetParam().message);
  EXPECT_NE(r.err.find(" --help'."), std::string::npos) << r.err;
  EXPECT_EQ(Dump("d.k3"), before);
  // Some rows name new.k3 with a wrong number of operands, so the count has to be checked before a
  // document is made.
  EXPECT_FALSE(FileExists(At("new.k3")));
}

// The bad UTF-8 rows each break another rule: C3 lacks its continuation byte, C0 AF is an overlong
// '/', ED A0 80 encodes the surrogate U+D800, F4 90 80 80 gives U+110000, and F0 9F 8C lacks its
// fourth byte. CopyOntoItself spells one file in two ways, so comparing the operands as text would
// not catch it.
const UsageCase kUsageCases[] = {
    {"UnknownCommand", {"frobnicate", "d.k3"}, "kelcf: unknown command 'frobnicate'"},
    {"UnknownOption", {"ls", "-x", "d.k3"}, "kelcf: unknown option '-x'"},
    {"OptionNotOfTheCommand", {"cat", "-l", "d.k3", "/text"}, "kelcf: unknown option '-l'"},
    {"CreateWithoutDoc", {"create"}, "kelcf: create needs DOC"},
    {"CreateTwoDocs", {"create", "new.k3", "other.k3"}, "kelcf: create needs DOC"},
    {"LsWithoutDoc", {"ls"}, "kelcf: ls needs DOC and at most one PATH"},
    {"LsTwoPaths", {"ls", "d.k3", "/dir", "/empty"}, "kelcf: ls needs DOC and at most one PATH"},
    {"LsDotDot", {"ls", "d.k3", "/dir/.."}, "kelcf: bad element path '/dir/..'"},
    {"CatWithoutPath", {"cat", "d.k3"}, "kelcf: cat needs DOC and PATH"},
    {"CatEmptyComponent", {"cat", "d.k3", "/dir//inner"}, "kelcf: bad element path '/dir//inner'"},
    {"CatBadUtf8", {"cat", "d.k3", "/\xC3("}, "kelcf: bad element path '/\xC3('"},
    {"CatOverlongUtf8", {"cat", "d.k3", "/\xC0\xAF"}, "kelcf: bad element path '/\xC0\xAF'"},
    {"CatEncodedSurrogate",
     {"cat", "d.k3", "/\xED\xA0\x80"},
     "kelcf: bad element path '/\xED\xA0\x80'"},
    {"CatBeyondU+10FFFF",
     {"cat", "d.k3", "/\xF4\x90\x80\x80"},
     "kelcf: bad element path '/\xF4\x90\x80\x80'"},
    {"CatCutShortUtf8",
     {"cat", "d.k3", "/\xF0\x9F\x8C"},
     "kelcf: bad element path '/\xF0\x9F\x8C'"},
    {"MvNewNameBadUtf8", {"mv", "d.k3", "/text", "\xFF"}, "kelcf: NEWNAME is not valid UTF-8"},
    {"PutWithoutPath", {"put", "d.k3"}, "kelcf: put needs 3 operands"},
    {"PutOnTheRoot",
     {"put", "d.k3", "/", "-"},
     "kelcf: a PATH ending in '/' takes the name of FILE, and '-' has none"},
    {"MkdirTheRoot", {"mkdir", "d.k3", "/"}, "kelcf: PATH must name an element below the root"},
    {"RmTheRoot", {"rm", "-r", "d.k3", "/"}, "kelcf: PATH must name an element below the root"},
    {"RmDot", {"rm", "d.k3", "/./text"}, "kelcf: bad element path '/./text'"},
    {"MvWithoutNewName", {"mv", "d.k3", "/text"}, "kelcf: mv needs 3 operands"},
    {"MvNewNameWithSlash",
     {"mv", "d.k3", "/text", "dir/text"},
     "kelcf: NEWNAME must be one name, without '/'"},
    {"MvEmptyNewName", {"mv", "d.k3", "/text", ""}, "kelcf: NEWNAME must be one name, without '/'"},
    {"ImportWithoutDir", {"import", "new.k3"}, "kelcf: import needs DOC and DIR"},
    {"ExportWithoutDir", {"export", "d.k3"}, "kelcf: export needs DOC and DIR"},
    {"InfoTwoDocs", {"info", "d.k3", "d.k3"}, "kelcf: info needs DOC"},
    {"CheckWithoutDoc", {"check"}, "kelcf: check needs DOC"},
    {"CopyWithoutDestination", {"copy", "d.k3"}, "kelcf: copy needs SRC and DST"},
    {"CopyOntoItself", {"copy", "d.k3", "./d.k3"}, "kelcf: SRC and DST are the same document"},
    {"CompactWithoutDoc", {"compact"}, "kelcf: compact needs DOC"},
    {"DemoWithAnOperand", {"demo", "d.k3"}, "kelcf: unknown argument 'd.k3'"},
};

INSTANTIATE_TEST_SUITE_P(Cases, KelcfUsage, ::testing::ValuesIn(kUsageCases),
                         [](const ::testing::TestParamInfo<UsageCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             // Test names may hold only letters, digits and underscores, so
                             // "CatBeyondU+10FFFF" runs as "CatBeyondU_10FFFF".
                             if (c == '+') c = '_';
                           }
                           return name;
                         });

// Every command that takes a document names it, the code and its meaning in
// one line, and makes no document on the way.
struct MissingCase {
  const char* name;
  Args args;
};
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class KelcfMissingDocument : public KelcfTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(KelcfMissingDocument, NamesTheDocumentAndTheCode) {
  const ProgramResult r = Kelcf(GetParam().args);
  // The usage is right here and the work fails, hence 1 and not 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "kelcf: cannot open 'a.k3': STG_E_FILENOTFOUND (0x80030002): no such file or element\n");
  EXPECT_FALSE(FileExists(At("a.k3")));
  // b.k3 and out are the destinations in the copy and export rows: the source has to open before
  // either is made. A new row with another destination needs its own check here.
  EXPECT_FALSE(FileExists(At("b.k3")));
  EXPECT_FALSE(FileExists(At("out")));
}

// Each row must name a.k3 as its document, since the expected message is fixed. Rows that also
// give /x show that the missing document is reported before the path is looked up.
const MissingCase kMissingCases[] = {
    {"Ls", {"ls", "a.k3"}},
    {"LsLongTree", {"ls", "-l", "-R", "a.k3", "/x"}},
    {"Cat", {"cat", "a.k3", "/x"}},
    // put and mkdir make a missing document (kelcf_everyday_test.cc).
    {"Rm", {"rm", "-r", "a.k3", "/x"}},
    {"Mv", {"mv", "a.k3", "/x", "y"}},
    {"Export", {"export", "a.k3", "out"}},
    {"Info", {"info", "a.k3"}},
    {"Check", {"check", "a.k3"}},
    {"CopySource", {"copy", "a.k3", "b.k3"}},
    {"Compact", {"compact", "a.k3"}},
};

INSTANTIATE_TEST_SUITE_P(Commands, KelcfMissingDocument, ::testing::ValuesIn(kMissingCases),
                         [](const ::testing::TestParamInfo<MissingCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace kel
