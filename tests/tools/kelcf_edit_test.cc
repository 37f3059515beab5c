// The commands that change a document: what each does on its main path, and
// that each failure reports itself and leaves the document as it was.
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

// Drives the modifying commands against documents in a work folder and compares the resulting
// tree, or a full dump, with an expected value. Two tables carry most cases: a row of kEditCases
// states what a series of commands removes from and adds to the sample tree, and a row of
// kFailedEditCases states the exact message of a refused command. Both parameterised tests call
// MakeSample first, because their rows are written for "d.k3" as it leaves it. Both end with a run
// of check, so a tree that reads right on a faulty structure still fails.
TEST_F(KelcfTest, CreateMakesAnEmptyDocumentThatChecks) {
  const ProgramResult r = Kelcf({"create", "new.k3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(Tree("new.k3"), DocTree());
  // Tree has no entry for the root, so an empty DocTree cannot show it; the dump can, as its
  // single line.
  EXPECT_EQ(Dump("new.k3"), "/ id0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.\n");
  EXPECT_EQ(Kelcf({"check", "new.k3"}).status, 0);
}

TEST_F(KelcfTest, PutReadsAFileStandardInputOrDash) {
  ASSERT_EQ(Kelcf({"create", "d.k3"}).status, 0);
  // The length 9 is passed because the text holds a zero byte: built from the pointer alone it
  // would end after "from", and the test would not show that put carries such bytes.
  ASSERT_TRUE(WriteWholeFile(At("host.bin"), std::string("from\0file", 9)));
  EXPECT_EQ(Kelcf({"put", "d.k3", "/a", "host.bin"}).status, 0);
  // Two rules at once: without a file operand put reads standard input, and a path without a
  // leading slash counts from the root, so "b" is expected as "/b".
  EXPECT_EQ(Kelcf({"put", "d.k3", "b"}, "implicit stdin").status, 0);
  EXPECT_EQ(Kelcf({"put", "d.k3", "/c", "-"}, "dash").status, 0);
  const DocTree expected = {
      {"/a", std::string("from\0file", 9)}, {"/b", "implicit stdin"}, {"/c", "dash"}};
  EXPECT_EQ(Tree("d.k3"), expected);
}

// Each case starts from the sample document; the commands succeed silently
// and the tree changes by exactly `removed` and `added`.
struct EditCase {
  const char* name;
  std::vector<Args> commands;
  // Given to every command of the row as standard input, so two puts in one row would store the
  // same bytes.
  std::string input;
  // Keys as Tree spells them, a storage with a trailing '/'. Removing a storage means listing
  // everything below it too.
  std::vector<std::string> removed;
  // Applied after `removed`, so a path may stand in both: "/text" does in PutReplacesAStream. A
  // storage is a key ending in '/' with empty content.
  DocTree added;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EditCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface only adds the parameter. TestWithParam would bring a second ::testing::Test
// base beside the one of the fixture.
class KelcfEdit : public KelcfTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(KelcfEdit, ChangesExactlyWhatItSays) {
  MakeSample();
  for (const Args& command : GetParam().commands) {
    const ProgramResult r = Kelcf(command, GetParam().input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  DocTree expected = SampleTree();
  // erase returns the number of keys removed, so a misspelt path in a row fails here, not as a
  // puzzling difference between trees.
  for (const std::string& path : GetParam().removed) EXPECT_EQ(expected.erase(path), 1u) << path;
  for (const auto& item : GetParam().added) expected[item.first] = item.second;
  EXPECT_EQ(Tree("d.k3"), expected);
  const ProgramResult check = Kelcf({"check", "d.k3"});
  EXPECT_EQ(check.status, 0) << check.out;
}

// Commands take raw UTF-8, while the expected keys use Tree's escapes in UTF-16 units. The bytes
// F0 9F 8C 8D are U+1F30D; less 0x10000 that is 0xF30D, whose top ten bits give D83C and low ten
// bits DF0D. The literal is split before "e/" because a hex escape takes every hex digit that
// follows, and "\x9Fe" would be one escape. The last operand of mv is a bare name: the element
// stays in its storage, so "/dir/inner" becomes "/dir/outer".
const EditCase kEditCases[] = {
    {"PutMakesTheStoragesOnTheWay",
     {{"put", "d.k3", "/new/a/b.bin"}},
     "nested",
     {},
     {{"/new/", ""}, {"/new/a/", ""}, {"/new/a/b.bin", "nested"}}},
    {"PutReplacesAStream", {{"put", "d.k3", "/text", "-"}}, "bye", {"/text"}, {{"/text", "bye"}}},
    {"PutAnEmptyStream", {{"put", "d.k3", "/dir/zero"}}, "", {}, {{"/dir/zero", ""}}},
    {"PutANameAboveU+FFFF",
     {{"put", "d.k3",
       "/Gr\xC3\xBC\xC3\x9F"
       "e/\xF0\x9F\x8C\x8D.txt"}},
     "globe",
     {},
     {{"/Gr\\u00FC\\u00DFe/", ""}, {"/Gr\\u00FC\\u00DFe/\\uD83C\\uDF0D.txt", "globe"}}},
    {"MkdirMakesTheStoragesOnTheWay",
     {{"mkdir", "d.k3", "/a/b/c"}},
     "",
     {},
     {{"/a/", ""}, {"/a/b/", ""}, {"/a/b/c/", ""}}},
    {"MkdirWithATrailingSlash", {{"mkdir", "d.k3", "dir/made/"}}, "", {}, {{"/dir/made/", ""}}},
    {"RmAStream", {{"rm", "d.k3", "/dir/inner"}}, "", {"/dir/inner"}, {}},
    {"RmAnEmptyStorage", {{"rm", "d.k3", "/empty"}}, "", {"/empty/"}, {}},
    {"RmRecursive",
     {{"rm", "-r", "d.k3", "/dir"}},
     "",
     {"/dir/", "/dir/inner", "/dir/sub/", "/dir/sub/deep"},
     {}},
    {"RmRecursiveOfAStream", {{"rm", "-r", "d.k3", "/text"}}, "", {"/text"}, {}},
    {"MvAStream",
     {{"mv", "d.k3", "/dir/inner", "outer"}},
     "",
     {"/dir/inner"},
     {{"/dir/outer", "inner bytes"}}},
    {"MvAStorageWithItsTree",
     {{"mv", "d.k3", "/dir", "folder"}},
     "",
     {"/dir/", "/dir/inner", "/dir/sub/", "/dir/sub/deep"},
     {{"/folder/", ""},
      {"/folder/inner", "inner bytes"},
      {"/folder/sub/", ""},
      {"/folder/sub/deep", "deep bytes"}}},
    {"MvToANameAboveU+FFFF",
     {{"mv", "d.k3", "/text", "\xF0\x9D\x84\x9E"}},
     "",
     {"/text"},
     {{"/\\uD834\\uDD1E", "hello\n"}}},
    {"SeveralCommandsInARow",
     {{"mkdir", "d.k3", "/x"}, {"put", "d.k3", "/x/y"}, {"rm", "-r", "d.k3", "/empty"}},
     "y",
     {"/empty/"},
     {{"/x/", ""}, {"/x/y", "y"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, KelcfEdit, ::testing::ValuesIn(kEditCases),
                         [](const ::testing::TestParamInfo<EditCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             // GoogleTest accepts only letters, digits and underscores in the name
                             // of a case, so "PutANameAboveU+FFFF" is registered as
                             // "PutANameAboveU_FFFF".
                             if (c == '+') c = '_';
                           }
                           return name;
                         });

// A modifying command that fails says why on standard error, writes nothing
// on standard output and leaves every element, time and byte of content as
// it was.
struct FailedEditCase {
  const char* name;
  Args args;
  HostTree files;  // made in Work() first
  // The whole of standard error, final newline included, since it is compared for equality.
  const char* message;
};
void PrintTo(const FailedEditCase& c, std::ostream* os) { *os << c.name; }

class KelcfFailedEdit : public KelcfTest, public ::testing::WithParamInterface<FailedEditCase> {};

TEST_P(KelcfFailedEdit, ReportsAndLeavesTheDocumentAsItWas) {
  MakeSample();
  WriteTree(".", GetParam().files);
  const std::string before = Dump("d.k3");
  // Two empty dumps would compare equal later and prove nothing, so the test stops here if there
  // is none.
  ASSERT_NE(before, "");
  // Every row gets input, so a put without a file operand fails for the reason its row names and
  // not for want of data.
  const ProgramResult r = Kelcf(GetParam().args, "input");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().message);
  // Comparing dumps and not the bytes of the file leaves room for traces of an abandoned change
  // that do not alter the document.
  EXPECT_EQ(Dump("d.k3"), before);
  EXPECT_EQ(Kelcf({"check", "d.k3"}).status, 0);
}

// A message names the element that stopped the command, not the path as typed: "/text/x/y" fails
// at "/text", and "/nope/x" at "/nope". In ImportWithAStorageInTheWay the new bytes of "binary"
// would show in the dump if the earlier part of the import were kept.
const FailedEditCase kFailedEditCases[] = {
    {"CreateOverADocument",
     {"create", "d.k3"},
     {},
     "kelcf: cannot create 'd.k3': STG_E_FILEALREADYEXISTS (0x80030050): the name already "
     "exists\n"},
    {"CreateInAMissingFolder",
     {"create", "nodir/x.k3"},
     {},
     "kelcf: cannot create 'nodir/x.k3': STG_E_FILENOTFOUND (0x80030002): no such file or "
     "element\n"},
    {"PutOverAStorage",
     {"put", "d.k3", "/dir"},
     {},
     "kelcf: cannot write 'd.k3:/dir': STG_E_INVALIDFUNCTION (0x80030001): it is a storage, "
     "not a stream\n"},
    {"PutBelowAStream",
     {"put", "d.k3", "/text/x"},
     {},
     "kelcf: cannot create 'd.k3:/text': STG_E_INVALIDFUNCTION (0x80030001): it is a stream, "
     "not a storage\n"},
    {"PutFromAMissingFile",
     {"put", "d.k3", "/new", "nofile"},
     {},
     "kelcf: cannot read 'nofile': STG_E_FILENOTFOUND (0x80030002): no such file or element\n"},
    {"PutFromAFolder",
     {"put", "d.k3", "/new", "folder"},
     {{"folder/", ""}},
     "kelcf: cannot read 'folder': STG_E_INVALIDFUNCTION (0x80030001): operation not possible "
     "here\n"},
    {"MkdirOverAStorage",
     {"mkdir", "d.k3", "/dir/sub"},
     {},
     "kelcf: cannot make 'd.k3:/dir/sub': STG_E_FILEALREADYEXISTS (0x80030050): the name "
     "already exists\n"},
    {"MkdirOverAStream",
     {"mkdir", "d.k3", "/text"},
     {},
     "kelcf: cannot make 'd.k3:/text': STG_E_FILEALREADYEXISTS (0x80030050): the name already "
     "exists\n"},
    {"MkdirBelowAStream",
     {"mkdir", "d.k3", "/text/x/y"},
     {},
     "kelcf: cannot create 'd.k3:/text': STG_E_INVALIDFUNCTION (0x80030001): it is a stream, "
     "not a storage\n"},
    {"RmAMissingElement",
     {"rm", "d.k3", "/dir/nope"},
     {},
     "kelcf: cannot remove 'd.k3:/dir/nope': STG_E_FILENOTFOUND (0x80030002): no such file or "
     "element\n"},
    {"RmInAMissingStorage",
     {"rm", "-r", "d.k3", "/nope/x"},
     {},
     "kelcf: cannot open 'd.k3:/nope': STG_E_FILENOTFOUND (0x80030002): no such file or "
     "element\n"},
    {"RmAStorageThatIsNotEmpty",
     {"rm", "d.k3", "/dir"},
     {},
     "kelcf: cannot remove 'd.k3:/dir': STG_E_ACCESSDENIED (0x80030005): the storage is not "
     "empty (use 'rm -r')\n"},
    {"MvAMissingElement",
     {"mv", "d.k3", "/dir/nope", "x"},
     {},
     "kelcf: cannot rename 'd.k3:/dir/nope': STG_E_FILENOTFOUND (0x80030002): no such file or "
     "element\n"},
    {"MvOntoATakenName",
     {"mv", "d.k3", "/text", "dir"},
     {},
     "kelcf: cannot rename 'd.k3:/text': STG_E_FILEALREADYEXISTS (0x80030050): '/dir' already "
     "exists\n"},
    {"ImportWithAStorageInTheWay",
     {"import", "d.k3", "src"},
     // "a.txt" and "binary" are imported before "dir" stops the import.
     {{"src/a.txt", "a"}, {"src/binary", "replaced"}, {"src/dir", "a file"}, {"src/z", "z"}},
     "kelcf: cannot import 'd.k3:/dir': STG_E_FILEALREADYEXISTS (0x80030050): a storage of that "
     "name is in the way\n"},
    {"ImportWithAStreamInTheWay",
     {"import", "d.k3", "src"},
     {{"src/dir/new", "new"}, {"src/text/x", "x"}},
     "kelcf: cannot import 'd.k3:/text': STG_E_FILEALREADYEXISTS (0x80030050): a stream of that "
     "name is in the way\n"},
    {"CopyFromAFileThatIsNoDocument",
     {"copy", "notes.txt", "d.k3"},
     {{"notes.txt", std::string(200, 'n')}},
     "kelcf: cannot open 'notes.txt': STG_E_INVALIDHEADER (0x800300FB): not a document of this "
     "format\n"},
    {"ImportAMissingFolder",
     {"import", "d.k3", "nodir"},
     {},
     "kelcf: cannot read 'nodir': STG_E_PATHNOTFOUND (0x80030003): no such folder\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, KelcfFailedEdit, ::testing::ValuesIn(kFailedEditCases),
                         [](const ::testing::TestParamInfo<FailedEditCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace kel
