// The commands that move whole trees: import and export between folders and
// documents, copy between documents, compact; and the demo.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

namespace fs = std::filesystem;

std::string Bytes(size_t n) {
  std::string out;
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out.push_back(static_cast<char>(x >> 16));
  }
  return out;
}

// Empty files and folders, nesting, binary content and names beyond ASCII,
// one of them above U+FFFF.
HostTree RoundTripFiles() {
  return {{"empty.bin", ""},
          {"a/", ""},
          {"a/b/", ""},
          {"a/b/c/", ""},
          {"a/b/c/leaf.txt", "three folders down\n"},
          {"a/random.bin", Bytes(70000)},
          {"a/zeros.bin", std::string(5000, '\0')},
          {"empty folder/", ""},
          {"Gr\xC3\xBC\xC3\x9F"
           "e \xF0\x9F\x8C\x8D/",
           ""},
          {"Gr\xC3\xBC\xC3\x9F"
           "e \xF0\x9F\x8C\x8D/\xF0\x9D\x84\x9E.txt",
           "clef"}};
}

TEST_F(KelcfTest, ImportThenExportGivesTheFolderBackByteForByte) {
  WriteTree("src", RoundTripFiles());
  const ProgramResult in = Kelcf({"import", "d.k3", "src"});
  EXPECT_EQ(in.status, 0) << in.err;
  // Standard error is no terminal here: no progress line, only the summary.
  EXPECT_EQ(in.err, "");
  EXPECT_EQ(in.out, "imported 5 files (75023 bytes) and 5 folders into 'd.k3'\n");
  const ProgramResult out = Kelcf({"export", "d.k3", "out/new"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out, "exported 5 streams (75023 bytes) and 5 storages to 'out/new'\n");
  EXPECT_EQ(ReadTree("out/new"), ReadTree("src"));
  EXPECT_EQ(ReadTree("src"), RoundTripFiles());
  EXPECT_EQ(Kelcf({"check", "d.k3"}).status, 0);
}

TEST_F(KelcfTest, ImportSpellsNamesAboveU_FFFFAsSurrogatePairs) {
  WriteTree("src", RoundTripFiles());
  ASSERT_EQ(Kelcf({"import", "d.k3", "src"}).status, 0);
  const DocTree tree = Tree("d.k3");
  EXPECT_EQ(tree.at("/Gr\\u00FC\\u00DFe \\uD83C\\uDF0D/\\uD834\\uDD1E.txt"), "clef");
  EXPECT_EQ(tree.at("/empty.bin"), "");
  EXPECT_EQ(tree.at("/empty folder/"), "");
  EXPECT_EQ(tree.size(), RoundTripFiles().size());
}

TEST_F(KelcfTest, ImportIntoADocumentKeepsWhatTheFolderLacks) {
  MakeSample();
  WriteTree("src", {{"text", "replaced"}, {"dir/", ""}, {"dir/added", "added"}});
  const ProgramResult r = Kelcf({"import", "d.k3", "src"});
  EXPECT_EQ(r.status, 0) << r.err;
  DocTree expected = SampleTree();
  expected["/text"] = "replaced";
  expected["/dir/added"] = "added";
  EXPECT_EQ(Tree("d.k3"), expected);
}

TEST_F(KelcfTest, FailedImportIntoANewDocumentLeavesNoDocument) {
  // A folder that continues a long name holds one entry; this one holds two.
  WriteTree("src", {{"a.txt", "a"}, {"b\\-/", ""}, {"b\\-/c", "c"}, {"b\\-/d", "d"}});
  const ProgramResult r = Kelcf({"import", "new.k3", "src"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kelcf: cannot import 'src/b\\-': STG_E_INVALIDNAME (0x800300FC): a folder whose "
            "name ends in '\\-' continues a long name, and must hold one entry\n");
  EXPECT_FALSE(FileExists(At("new.k3")));
}

TEST_F(KelcfTest, ExportNeverOverwritesAFile) {
  MakeSample();
  WriteTree("out", {{"text", "mine"}});
  const ProgramResult r = Kelcf({"export", "d.k3", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kelcf: cannot write 'out/text': STG_E_FILEALREADYEXISTS (0x80030050): the name "
            "already exists\n");
  EXPECT_EQ(ReadTree("out").at("text"), "mine");
}

// An element name with an unpaired surrogate has no UTF-8 spelling: ls shows
// it under the escape, export writes a file of that name, and import gives
// the same name back.
TEST_F(KelcfTest, ANameWithoutUtf8SpellingIsShownEscapedAndComesBackFromAFile) {
  MakeSample();
  AddStream("d.k3", std::u16string(u"a") + char16_t(0xD800) + u"b", "lone");
  const ProgramResult ls = Kelcf({"ls", "d.k3"});
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(ls.out, "a\\uD800b\nbinary\ndir/\nempty/\ntext\n");
  const ProgramResult cat = Kelcf({"cat", "d.k3", "/a\\uD800b"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "lone");
  const ProgramResult r = Kelcf({"export", "d.k3", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadTree("out").at("a\\uD800b"), "lone");
  ASSERT_EQ(Kelcf({"import", "back.k3", "out"}).status, 0);
  EXPECT_EQ(Tree("back.k3"), Tree("d.k3"));
}

TEST_F(KelcfTest, CopyMakesANewDocumentWithTheWholeTree) {
  MakeSample();
  const ProgramResult r = Kelcf({"copy", "d.k3", "copy.k3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(Tree("copy.k3"), SampleTree());
  EXPECT_EQ(Tree("d.k3"), SampleTree());
  EXPECT_EQ(Kelcf({"check", "copy.k3"}).status, 0);
}

TEST_F(KelcfTest, CopyIntoADocumentKeepsWhatTheSourceLacks) {
  MakeSample();
  ASSERT_EQ(Kelcf({"create", "to.k3"}).status, 0);
  ASSERT_EQ(Kelcf({"put", "to.k3", "/text"}, "old").status, 0);
  ASSERT_EQ(Kelcf({"put", "to.k3", "/dir/own"}, "own").status, 0);
  const ProgramResult r = Kelcf({"copy", "d.k3", "to.k3"});
  EXPECT_EQ(r.status, 0) << r.err;
  DocTree expected = SampleTree();
  expected["/dir/own"] = "own";
  EXPECT_EQ(Tree("to.k3"), expected);
  EXPECT_EQ(Kelcf({"check", "to.k3"}).status, 0);
}

// The free runs and bytes that `kelcf info` reports, or {-1, -1}.
std::pair<long long, long long> FreeSpaceOf(const std::string& info) {
  long long runs = -1;
  long long bytes = -1;
  const size_t at = info.find("\nfree space ");
  if (at != std::string::npos) {
    std::sscanf(info.c_str() + at, "\nfree space %lld runs, %lld bytes", &runs, &bytes);
  }
  return {runs, bytes};
}

// A compacted document holds no free space but the room skipped before a
// large stream, which starts on a 64 KiB boundary of the file.
TEST_F(KelcfTest, CompactLeavesOnlyTheRoomBeforeALargeStreamFree) {
  MakeSample();
  // Space freed before the last runs of the file stays in it until compacted.
  // The later stream is large too, so that it goes after the first one
  // rather than into the room skipped before a large piece.
  ASSERT_EQ(Kelcf({"put", "d.k3", "/big"}, Bytes(200000)).status, 0);
  ASSERT_EQ(Kelcf({"put", "d.k3", "/later"}, Bytes(70000)).status, 0);
  ASSERT_EQ(Kelcf({"rm", "d.k3", "/big"}).status, 0);
  ASSERT_GT(FreeSpaceOf(Kelcf({"info", "d.k3"}).out).second, 200000);
  std::error_code error;
  const uintmax_t before = fs::file_size(At("d.k3"), error);
  ASSERT_GT(before, 200000u);

  const ProgramResult r = Kelcf({"compact", "d.k3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const uintmax_t after = fs::file_size(At("d.k3"), error);
  EXPECT_LT(after, 65536u + 70000u + 10000u);
  EXPECT_EQ(r.out, "d.k3: " + std::to_string(before) + " bytes before, " + std::to_string(after) +
                       " bytes after\n");
  DocTree expected = SampleTree();
  expected["/later"] = Bytes(70000);
  EXPECT_EQ(Tree("d.k3"), expected);
  const ProgramResult info = Kelcf({"info", "d.k3"});
  const auto freeSpace = FreeSpaceOf(info.out);
  EXPECT_LE(freeSpace.first, 1) << info.out;
  EXPECT_GE(freeSpace.first, 0) << info.out;
  EXPECT_LT(freeSpace.second, 65536) << info.out;
  EXPECT_EQ(Kelcf({"check", "d.k3"}).status, 0);
}

// Without large streams nothing is skipped: compaction leaves no free space.
TEST_F(KelcfTest, CompactLeavesNoFreeSpaceAndTheSameTree) {
  MakeSample();
  ASSERT_EQ(Kelcf({"put", "d.k3", "/big"}, Bytes(60000)).status, 0);
  ASSERT_EQ(Kelcf({"put", "d.k3", "/later"}, "later").status, 0);
  ASSERT_EQ(Kelcf({"rm", "d.k3", "/big"}).status, 0);
  ASSERT_GT(FreeSpaceOf(Kelcf({"info", "d.k3"}).out).second, 50000);
  ASSERT_EQ(Kelcf({"compact", "d.k3"}).status, 0);
  DocTree expected = SampleTree();
  expected["/later"] = "later";
  EXPECT_EQ(Tree("d.k3"), expected);
  const ProgramResult info = Kelcf({"info", "d.k3"});
  EXPECT_EQ(FreeSpaceOf(info.out), std::make_pair(0LL, 0LL)) << info.out;
  EXPECT_EQ(Kelcf({"check", "d.k3"}).status, 0);
}

// The recursive copy carries names and bytes; the tool carries the class ids
// of storages, the root's included, through copy and compact. (Element times
// are new: the library cannot set them.)
TEST_F(KelcfTest, CopyAndCompactKeepClassIds) {
  MakeSample();
  const CLSID rootId = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  const CLSID dirId = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};
  SetClassOfChild("d.k3", u"", rootId);
  SetClassOfChild("d.k3", u"dir", dirId);
  const std::string kRootLine = "/ id17.17.17.17.34.34.51.51.1.2.3.4.5.6.7.8.\n";
  ASSERT_EQ(Dump("d.k3").rfind(kRootLine, 0), 0u) << Dump("d.k3");
  const std::string listing = Kelcf({"ls", "-l", "d.k3"}).out;
  ASSERT_NE(listing.find("{AAAAAAAA-BBBB-CCCC-0807-060504030201}"), std::string::npos);

  ASSERT_EQ(Kelcf({"copy", "d.k3", "copy.k3"}).status, 0);
  EXPECT_EQ(Dump("copy.k3").rfind(kRootLine, 0), 0u) << Dump("copy.k3");
  EXPECT_NE(Kelcf({"ls", "-l", "copy.k3"}).out.find("{AAAAAAAA-BBBB-CCCC-0807-060504030201}  "),
            std::string::npos);

  ASSERT_EQ(Kelcf({"compact", "d.k3"}).status, 0);
  EXPECT_EQ(Dump("d.k3").rfind(kRootLine, 0), 0u) << Dump("d.k3");
  EXPECT_NE(Kelcf({"ls", "-l", "d.k3"}).out.find("{AAAAAAAA-BBBB-CCCC-0807-060504030201}  "),
            std::string::npos);
  EXPECT_EQ(Tree("d.k3"), SampleTree());
  EXPECT_EQ(Kelcf({"check", "d.k3"}).status, 0);
}

// QXDIR makes the wrappers open storages transacted; the tool picks its own
// modes, so copy and compact save whatever the environment says.
TEST_F(KelcfTest, CopyAndCompactSaveWhateverQxdirSays) {
  MakeSample();
  ASSERT_EQ(Kelcf({"put", "d.k3", "/big"}, Bytes(50000)).status, 0);
  ASSERT_EQ(Kelcf({"put", "d.k3", "/later"}, "later").status, 0);
  ASSERT_EQ(Kelcf({"rm", "d.k3", "/big"}).status, 0);
  DocTree expected = SampleTree();
  expected["/later"] = "later";
  const ProgramResult copy = Kelcf({"copy", "d.k3", "copy.k3"}, "", {{"QXDIR", "T"}});
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(Tree("copy.k3"), expected);
  const ProgramResult compact = Kelcf({"compact", "d.k3"}, "", {{"QXDIR", "T"}});
  EXPECT_EQ(compact.status, 0) << compact.err;
  EXPECT_EQ(Tree("d.k3"), expected);
  EXPECT_NE(Kelcf({"info", "d.k3"}).out.find("\nfree space       0 runs, 0 bytes\n"),
            std::string::npos);
}

TEST_F(KelcfTest, CompactOfADamagedDocumentLeavesItAlone) {
  MakeSample();
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &bytes));
  bytes[0] = 'X';
  ASSERT_TRUE(WriteWholeFile(At("d.k3"), bytes));
  const ProgramResult r = Kelcf({"compact", "d.k3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kelcf: cannot open 'd.k3': STG_E_INVALIDHEADER (0x800300FB): not a document of this "
            "format\n");
  std::string after;
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &after));
  EXPECT_EQ(after, bytes);
}

// Document file names in any script: the tool opens them through byte arrays.
// Only compact, whose safe save goes by path, needs a plain name.
TEST_F(KelcfTest, DocumentNamesBeyondAscii) {
  const std::string doc =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x8C\x8D.k3";
  const std::string copy = "\xC3\xB6.k3";
  EXPECT_EQ(Kelcf({"create", doc}).status, 0);
  EXPECT_EQ(Kelcf({"put", doc, "/a/b"}, "bytes").status, 0);
  EXPECT_EQ(Kelcf({"ls", "-R", doc}).out, "a/\na/b\n");
  EXPECT_EQ(Kelcf({"cat", doc, "/a/b"}).out, "bytes");
  EXPECT_EQ(Kelcf({"check", doc}).status, 0);
  EXPECT_EQ(Kelcf({"info", doc}).out.rfind("document         " + doc + "\n", 0), 0u);
  EXPECT_EQ(Kelcf({"copy", doc, copy}).status, 0);
  EXPECT_EQ(Tree(copy), (DocTree{{"/a/", ""}, {"/a/b", "bytes"}}));
  EXPECT_EQ(Kelcf({"export", copy, "out"}).status, 0);
  EXPECT_EQ(ReadTree("out"), (HostTree{{"a/", ""}, {"a/b", "bytes"}}));

  const ProgramResult r = Kelcf({"compact", doc});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelcf: cannot compact '" + doc +
                       "': STG_E_INVALIDNAME (0x800300FC): the safe save takes file names of "
                       "printable ASCII only; rename the file first\n");
  EXPECT_EQ(Kelcf({"cat", doc, "/a/b"}).out, "bytes");
}

TEST_F(KelcfTest, DemoShowsTheSampleAndCleansUp) {
  const std::string tmp = At("tmp");
  ASSERT_TRUE(fs::create_directory(tmp));
  const ProgramResult r = Kelcf({"demo"}, "", {{"TMPDIR", tmp}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* shown :
       {"$ kelcf import ", "$ kelcf ls -l -R ", "$ kelcf cat ", "Hello from KELSysCompFile.",
        "$ kelcf info ", "envelope         K3_CFV2", "$ kelcf check ", "; no faults\n"}) {
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
  }
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace test
}  // namespace kel
