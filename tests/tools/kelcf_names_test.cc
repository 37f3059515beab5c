// Element names as kelcf writes and reads them as text: one reversible
// escape for what ls prints, every element path, the files export writes and
// the names import takes; every name that can be a file name is left as it
// is.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  const char* name;
  std::u16string element;
  std::string text;  // as ls prints it and a path takes it
  std::string file;  // as export writes it (pieces joined by '/')
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class KelcfName : public KelcfTest, public ::testing::WithParamInterface<NameCase> {};

// ls prints the text, cat finds the stream by it, export writes the file
// name, and import of what export wrote gives the same document back.
TEST_P(KelcfName, IsPrintedAddressedExportedAndImportedBack) {
  const NameCase& c = GetParam();
  ASSERT_EQ(Kelcf({"create", "d.k3"}).status, 0);
  AddStream("d.k3", c.element, "content");
  const ProgramResult ls = Kelcf({"ls", "d.k3"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, c.text + "\n");
  const ProgramResult cat = Kelcf({"cat", "d.k3", "/" + c.text});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "content");
  const ProgramResult out = Kelcf({"export", "d.k3", "out"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(ReadTree("out").count(c.file), 1u) << out.err;
  const ProgramResult in = Kelcf({"import", "back.k3", "out"});
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(Tree("back.k3"), Tree("d.k3"));
}

std::u16string Repeat(char16_t unit, size_t n) { return std::u16string(n, unit); }

const NameCase kNameCases[] = {
    {"Plain", u"notes.txt", "notes.txt", "notes.txt"},
    {"Backslash", u"back\\slash", "back\\slash", "back\\slash"},
    {"BeyondAscii", u"Gr\u00FC\u00DFe \U0001F30D",
     "Gr\xC3\xBC\xC3\x9F"
     "e \xF0\x9F\x8C\x8D",
     "Gr\xC3\xBC\xC3\x9F"
     "e \xF0\x9F\x8C\x8D"},
    {"Slash", u"a/b", "a\\x2Fb", "a\\x2Fb"},
    {"Controls", u"\u0005Summary\u0007\u007F", "\\x05Summary\\x07\\x7F", "\\x05Summary\\x07\\x7F"},
    {"ControlOfTheUpperHalf", u"a\u009Bb", "a\\u009Bb", "a\\u009Bb"},
    {"Empty", u"", "\\x00", "\\x00"},
    {"Dot", u".", "\\x2E", "\\x2E"},
    {"DotDot", u"..", "\\x2E\\x2E", "\\x2E\\x2E"},
    {"DotsInside", u"..a.", "..a.", "..a."},
    {"TextThatReadsAsAnEscape", u"a\\x41", "a\\x5Cx41", "a\\x5Cx41"},
    {"TextThatReadsAsAUnitEscape", u"\\uD800", "\\x5CuD800", "\\x5CuD800"},
    {"LowerCaseHexIsText", u"a\\x4f", "a\\x4f", "a\\x4f"},
    {"EndsLikeAContinuedFolder", u"a\\-", "a\\x5C-", "a\\x5C-"},
    {"UnpairedSurrogates", u"x\xDC00y\xDBFF", "x\\uDC00y\\uDBFF", "x\\uDC00y\\uDBFF"},
    {"LongestName", Repeat(u'n', 511), std::string(511, 'n'),
     std::string(253, 'n') + "\\-/" + std::string(253, 'n') + "\\-/" + std::string(5, 'n')},
};

INSTANTIATE_TEST_SUITE_P(Names, KelcfName, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                           return std::string(info.param.name);
                         });

// A root stream named "a/b" and the stream b of storage a were both shown as
// a/b; each has a path of its own now.
TEST_F(KelcfTest, AStreamNamedWithASlashAndAStreamInAStorageAreTold) {
  ASSERT_EQ(Kelcf({"put", "d.k3", "/a/b"}, "in a storage").status, 0);
  AddStream("d.k3", u"a/b", "with a slash");
  const ProgramResult ls = Kelcf({"ls", "-R", "d.k3"});
  EXPECT_EQ(ls.out, "a/\na/b\na\\x2Fb\n");
  EXPECT_EQ(Kelcf({"cat", "d.k3", "/a/b"}).out, "in a storage");
  EXPECT_EQ(Kelcf({"cat", "d.k3", "/a\\x2Fb"}).out, "with a slash");
  ASSERT_EQ(Kelcf({"mv", "d.k3", "/a\\x2Fb", "a\\x2Fc"}).status, 0);
  EXPECT_EQ(Tree("d.k3"),
            (DocTree{{"/a/", ""}, {"/a/b", "in a storage"}, {"/a/c", "with a slash"}}));
}

// A file name that is not UTF-8 is imported under the escape and exported as
// the same bytes.
TEST_F(KelcfTest, AFileNameThatIsNotUtf8ComesBackAsTheSameBytes) {
  WriteTree("src", {{"b\xFF", "b"}, {"c\xC3", "c"}, {"dir\xE9/", ""}, {"dir\xE9/in", "in"}});
  const ProgramResult in = Kelcf({"import", "d.k3", "src"});
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, "imported 3 files (4 bytes) and 1 folder into 'd.k3'\n");
  EXPECT_EQ(Kelcf({"ls", "-R", "d.k3"}).out, "b\\xFF\nc\\xC3\ndir\\xE9/\ndir\\xE9/in\n");
  EXPECT_EQ(Kelcf({"cat", "d.k3", "/dir\\xE9/in"}).out, "in");
  const ProgramResult out = Kelcf({"export", "d.k3", "out"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(ReadTree("out"), ReadTree("src"));
}

// Kept bytes that together would spell a character are written as escapes,
// so that import gives the same units back.
TEST_F(KelcfTest, KeptBytesThatWouldSpellACharacterAreExportedEscaped) {
  ASSERT_EQ(Kelcf({"create", "d.k3"}).status, 0);
  AddStream("d.k3", std::u16string(u"x") + char16_t(0xDCC3) + char16_t(0xDCBC), "u");
  EXPECT_EQ(Kelcf({"ls", "d.k3"}).out, "x\\xC3\\xBC\n");
  ASSERT_EQ(Kelcf({"export", "d.k3", "out"}).status, 0);
  EXPECT_EQ(ReadTree("out"), (HostTree{{"x\\xC3\\xBC", "u"}}));
  ASSERT_EQ(Kelcf({"import", "back.k3", "out"}).status, 0);
  EXPECT_EQ(Tree("back.k3"), Tree("d.k3"));
}

// A partial export is finished by a second run that keeps what is there, or
// replaces it.
TEST_F(KelcfTest, ExportSkipsOrReplacesWhatAnEarlierRunWrote) {
  MakeSample();
  WriteTree("out", {{"text", "mine"}, {"dir/", ""}, {"dir/inner", "old inner"}});
  const ProgramResult skip = Kelcf({"export", "--skip-existing", "d.k3", "out"});
  EXPECT_EQ(skip.status, 0) << skip.err;
  EXPECT_EQ(skip.err, "");
  EXPECT_EQ(skip.out,
            "exported 2 streams (266 bytes) and 3 storages to 'out'; skipped 2 already there\n");
  HostTree expected = {{"binary", SampleTree().at("/binary")},
                       {"dir/", ""},
                       {"dir/inner", "old inner"},
                       {"dir/sub/", ""},
                       {"dir/sub/deep", "deep bytes"},
                       {"empty/", ""},
                       {"text", "mine"}};
  EXPECT_EQ(ReadTree("out"), expected);
  const ProgramResult force = Kelcf({"export", "--force", "d.k3", "out"});
  EXPECT_EQ(force.status, 0) << force.err;
  EXPECT_EQ(force.out, "exported 4 streams (283 bytes) and 3 storages to 'out'; replaced 4\n");
  expected["text"] = "hello\n";
  expected["dir/inner"] = "inner bytes";
  EXPECT_EQ(ReadTree("out"), expected);
  const ProgramResult both = Kelcf({"export", "--force", "--skip-existing", "d.k3", "out"});
  EXPECT_EQ(both.status, 2);
}

class KelcfImportLinks : public KelcfTest {
 protected:
  void SetUp() override {
    KelcfTest::SetUp();
    WriteTree("src", {{"file", "plain"}, {"folder/", ""}, {"folder/inner", "inner"}});
    WriteTree("elsewhere", {{"far", "far file"}, {"farfolder/", ""}, {"farfolder/x", "x"}});
    ASSERT_EQ(symlink(At("elsewhere/far").c_str(), At("src/tofile").c_str()), 0);
    ASSERT_EQ(symlink(At("elsewhere/farfolder").c_str(), At("src/tofolder").c_str()), 0);
  }
};

TEST_F(KelcfImportLinks, AreNotFollowedByDefault) {
  const ProgramResult r = Kelcf({"import", "d.k3", "src"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "kelcf: skipping 'src/tofile': a symbolic link, not followed (-L follows links)\n"
            "kelcf: skipping 'src/tofolder': a symbolic link, not followed (-L follows links)\n");
  EXPECT_EQ(r.out, "imported 2 files (10 bytes) and 1 folder into 'd.k3'; skipped 2\n");
  EXPECT_EQ(Tree("d.k3"),
            (DocTree{{"/file", "plain"}, {"/folder/", ""}, {"/folder/inner", "inner"}}));
}

TEST_F(KelcfImportLinks, AreFollowedWithL) {
  // A link back to a folder it lies in is not walked for ever.
  ASSERT_EQ(symlink("..", At("src/folder/up").c_str()), 0);
  const ProgramResult r = Kelcf({"import", "-L", "d.k3", "src"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kelcf: skipping 'src/folder/up': a link to a folder it lies in\n");
  EXPECT_EQ(Tree("d.k3"), (DocTree{{"/file", "plain"},
                                   {"/folder/", ""},
                                   {"/folder/inner", "inner"},
                                   {"/tofile", "far file"},
                                   {"/tofolder/", ""},
                                   {"/tofolder/x", "x"}}));
}

TEST_F(KelcfTest, ImportSkipsTheDocumentItImportsInto) {
  WriteTree("src", {{"a", "a"}});
  ASSERT_EQ(Kelcf({"create", "src/d.k3"}).status, 0);
  const ProgramResult r = Kelcf({"import", "src/d.k3", "src"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kelcf: skipping 'src/d.k3': it is the document imported into\n");
  EXPECT_EQ(Tree("src/d.k3"), (DocTree{{"/a", "a"}}));
  // A new document made by the import is skipped alike.
  WriteTree("other", {{"b", "b"}});
  const ProgramResult fresh = Kelcf({"import", "other/new.k3", "other"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(Tree("other/new.k3"), (DocTree{{"/b", "b"}}));
}

}  // namespace
}  // namespace test
}  // namespace kel
