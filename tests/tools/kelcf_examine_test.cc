// The commands that only look: ls, cat, info and check, on sound documents,
// on paths that lead nowhere, and on documents damaged byte by byte.
#include <cstdint>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

// Compares the text of the looking commands with exact strings or patterns, first on the sample
// document and then on documents whose bytes the test has edited. The damage tests share one path:
// the sample is read into a string, Locate finds its records, a few big-endian fields are
// overwritten through Put16 or Put32, and the string is written back before a command runs. Locate
// has to see the bytes before the damage, because it steps from record to record by the lengths
// stored in them. The offsets used for this are fixed in the tests, so a change of the format must
// be carried over to them.
struct ListCase {
  const char* name;
  Args args;
  const char* listing;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class KelcfList : public KelcfTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(KelcfList, ListsTheStorageSorted) {
  MakeSample();
  const ProgramResult r = Kelcf(GetParam().args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, GetParam().listing);
}

// Names are relative to the storage that is listed: with "-R" on "/dir" the deepest stream is
// "sub/deep", not "/dir/sub/deep". A stream given as the path is listed by its last name alone.
// "/dir" and "dir/" name the same storage, and an empty storage gives empty output with status 0.
const ListCase kListCases[] = {
    {"Root", {"ls", "d.k3"}, "binary\ndir/\nempty/\ntext\n"},
    {"RootBySlash", {"ls", "d.k3", "/"}, "binary\ndir/\nempty/\ntext\n"},
    {"WholeTree",
     {"ls", "-R", "d.k3"},
     "binary\ndir/\ndir/inner\ndir/sub/\ndir/sub/deep\nempty/\ntext\n"},
    {"AStorage", {"ls", "d.k3", "/dir"}, "inner\nsub/\n"},
    {"ATreeBelowAStorage", {"ls", "-R", "d.k3", "dir/"}, "inner\nsub/\nsub/deep\n"},
    {"OptionsAfterTheOperands", {"ls", "d.k3", "/dir", "-R"}, "inner\nsub/\nsub/deep\n"},
    {"AnEmptyStorage", {"ls", "-R", "d.k3", "/empty"}, ""},
    {"AStreamAlone", {"ls", "d.k3", "/dir/sub/deep"}, "deep\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, KelcfList, ::testing::ValuesIn(kListCases),
                         [](const ::testing::TestParamInfo<ListCase>& info) {
                           return std::string(info.param.name);
                         });

// A newline at the end of the text adds no empty last line, so the size of the result is the
// number of lines printed; empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(KelcfTest, LongListingIsInAlignedColumns) {
  MakeSample();
  // Six digits, wider than every other size in the listing, so a size column that is not padded
  // shows up as a misaligned row.
  ASSERT_EQ(Kelcf({"put", "d.k3", "/dir/big"}, std::string(123456, 'b')).status, 0);
  // Each byte has its own value, so a swapped field or byte order would change the printed id.
  const CLSID id = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
  SetClassOfChild("d.k3", u"dir", id);
  const ProgramResult r = Kelcf({"ls", "-l", "-R", "d.k3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Comparing the whole text also compares the times, so both runs have to print the ones stored
  // in the document.
  EXPECT_EQ(Kelcf({"ls", "-lR", "d.k3"}).out, r.out);
  // kind, size in bytes (right-aligned), class id, creation and modification
  // times, name
  const std::regex row(
      "(storage|stream ) +(-|[0-9]+)  (\\{[0-9A-F-]{36}\\}|- {37})  "
      "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  "
      "(.+)");
  const std::vector<std::string> lines = Lines(r.out);
  // The seven elements of the sample and "/dir/big"; the root is not listed.
  ASSERT_EQ(lines.size(), 8u) << r.out;
  std::vector<std::string> names;
  // Zero means not set yet. It cannot be a real column, because the kind stands before the size in
  // each row.
  size_t sizeEnd = 0;
  size_t nameStart = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    // Rebuilds each row as name, size and, where there is one, class id, which leaves out the
    // times that differ from run to run.
    names.push_back(m[5].str() + " " + m[2].str() + (m[3].str()[0] == '{' ? " " + m[3].str() : ""));
    // The first row fixes the two columns and the later ones are held to them, so the test does
    // not depend on how wide the columns are.
    if (sizeEnd == 0) {
      sizeEnd = static_cast<size_t>(m.position(2) + m.length(2));
      nameStart = static_cast<size_t>(m.position(5));
    }
    // Sizes are right-aligned, so their ends must agree; names are left-aligned, so their starts
    // must.
    EXPECT_EQ(static_cast<size_t>(m.position(2) + m.length(2)), sizeEnd) << line;
    EXPECT_EQ(static_cast<size_t>(m.position(5)), nameStart) << line;
  }
  const std::vector<std::string> expected = {
      "binary 256",     "dir/ - {01020304-0506-0708-090A-0B0C0D0E0F10}",
      "dir/big 123456", "dir/inner 11",
      "dir/sub/ -",     "dir/sub/deep 10",
      "empty/ -",       "text 6"};
  EXPECT_EQ(names, expected);
}

TEST_F(KelcfTest, CatWritesEveryStreamByteForByte) {
  MakeSample();
  // Both names lie outside ASCII, and the content has a zero byte and 0xFF, so a conversion of
  // text anywhere on the way would alter it. put also makes the storage that is missing.
  ASSERT_EQ(Kelcf({"put", "d.k3", "/\xF0\x9F\x8C\x8D/\xC3\xA9"}, std::string("\0x\xFF", 3)).status,
            0);
  DocTree streams = SampleTree();
  // The key is raw UTF-8, not the escaped spelling of Tree, because the loop hands it to cat as an
  // argument.
  streams["/\xF0\x9F\x8C\x8D/\xC3\xA9"] = std::string("\0x\xFF", 3);
  for (const auto& item : streams) {
    // A key ending in '/' is a storage, which cat refuses.
    if (item.first.back() == '/') continue;
    const ProgramResult r = Kelcf({"cat", "d.k3", item.first});
    EXPECT_EQ(r.status, 0) << item.first << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, item.second) << item.first;
  }
}

// Failures of the looking commands: one line on standard error, nothing on
// standard output.
struct LookFailureCase {
  const char* name;
  Args args;
  const char* message;
};
void PrintTo(const LookFailureCase& c, std::ostream* os) { *os << c.name; }

class KelcfLookFailure : public KelcfTest, public ::testing::WithParamInterface<LookFailureCase> {};

TEST_P(KelcfLookFailure, ReportsOnStandardErrorOnly) {
  MakeSample();
  // 200 bytes are more than the 64 of an envelope, so the file is refused for what it holds and
  // not for being short.
  ASSERT_TRUE(WriteWholeFile(At("notes.txt"), std::string(200, 'n')));
  const ProgramResult r = Kelcf(GetParam().args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().message);
}

// The path in a message is where the walk stopped: "/nope/x" is reported as "/nope" and "/text/x"
// as "/text". Once the walk succeeds and the element is of the wrong kind, the verb is "read" and
// the full path appears, as in CatAStorage. The byte 0xFF occurs nowhere in valid UTF-8, and the
// message repeats it unchanged.
const LookFailureCase kLookFailureCases[] = {
    {"LsAMissingElement",
     {"ls", "d.k3", "/nope"},
     "kelcf: cannot open 'd.k3:/nope': STG_E_FILENOTFOUND (0x80030002): no such file or "
     "element\n"},
    {"LsBelowAStream",
     {"ls", "-l", "d.k3", "/text/x"},
     "kelcf: cannot open 'd.k3:/text': STG_E_INVALIDFUNCTION (0x80030001): it is a stream, not "
     "a storage\n"},
    {"CatAStorage",
     {"cat", "d.k3", "/dir"},
     "kelcf: cannot read 'd.k3:/dir': STG_E_INVALIDFUNCTION (0x80030001): it is a storage, not "
     "a stream\n"},
    {"CatTheRoot",
     {"cat", "d.k3", "/"},
     "kelcf: cannot read 'd.k3:/': STG_E_INVALIDFUNCTION (0x80030001): it is a storage, not a "
     "stream\n"},
    {"CatAMissingStream",
     {"cat", "d.k3", "/dir/nope"},
     "kelcf: cannot open 'd.k3:/dir/nope': STG_E_FILENOTFOUND (0x80030002): no such file or "
     "element\n"},
    {"CatInAMissingStorage",
     {"cat", "d.k3", "/nope/x"},
     "kelcf: cannot open 'd.k3:/nope': STG_E_FILENOTFOUND (0x80030002): no such file or "
     "element\n"},
    {"CatBelowAStream",
     {"cat", "d.k3", "/text/x"},
     "kelcf: cannot open 'd.k3:/text': STG_E_INVALIDFUNCTION (0x80030001): it is a stream, not "
     "a storage\n"},
    {"LsAnEmptyDocumentPath",
     {"ls", ""},
     "kelcf: cannot open '': STG_E_INVALIDNAME (0x800300FC): the path is empty\n"},
    {"LsADocumentPathThatIsNoUtf8",
     {"ls", "d\xFF.k3"},
     "kelcf: cannot open 'd\xFF.k3': STG_E_INVALIDNAME (0x800300FC): the path is not valid "
     "UTF-8\n"},
    {"CatFromAFileThatIsNoDocument",
     {"cat", "notes.txt", "/x"},
     "kelcf: cannot open 'notes.txt': STG_E_INVALIDHEADER (0x800300FB): not a document of this "
     "format\n"},
    {"InfoOfAFileThatIsNoDocument",
     {"info", "notes.txt"},
     "kelcf: cannot inspect 'notes.txt': STG_E_INVALIDHEADER (0x800300FB): not a document of "
     "this format\n"},
    {"CheckOfAFileThatIsNoDocument",
     {"check", "notes.txt"},
     "kelcf: cannot check 'notes.txt': STG_E_INVALIDHEADER (0x800300FB): not a document of "
     "this format\n"},
    {"ExportOfAFileThatIsNoDocument",
     {"export", "notes.txt", "out"},
     "kelcf: cannot open 'notes.txt': STG_E_INVALIDHEADER (0x800300FB): not a document of this "
     "format\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, KelcfLookFailure, ::testing::ValuesIn(kLookFailureCases),
                         [](const ::testing::TestParamInfo<LookFailureCase>& info) {
                           return std::string(info.param.name);
                         });

// The sample holds 4 storages (the root included) and 4 streams of 283 bytes.
TEST_F(KelcfTest, InfoDescribesTheLayout) {
  MakeSample();
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &bytes));
  // Measured and not written down, since the size depends on the layout. The header's "end" is
  // expected to equal it, because nothing follows the last byte in use.
  const std::string size = std::to_string(bytes.size());
  const ProgramResult r = Kelcf({"info", "d.k3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string number = "[0-9]+";
  // Each entry is a regular expression, hence the escaped parentheses. Offsets and lengths are
  // left open, while totals are exact: 256 + 11 + 10 + 6 gives the 283 stream bytes.
  const std::vector<std::string> expected = {
      "document         d.k3",
      "file size        " + size + " bytes",
      "envelope         K3_CFV2",
      "  current block  offset " + number + ", length " + number,
      "  before switch  offset " + number + ", length " + number,
      "catalogue block  offset " + number + ", length " + number,
      "  replaced block offset " + number + ", length " + number,
      "header           entryCount 8, lastId 9, streamBytes 283, end " + size,
      "elements         8 \\(4 storages, 4 streams\\)",
      "stream bytes     283",
      "free space       " + number + " runs?, " + number + " bytes",
  };
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), expected.size()) << r.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // regex_match needs the whole line to fit, so extra text after a number fails as well.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
  }
}

// A "K3_CFV1" envelope: the block is found from the end of the file. The
// sample's block ends its file, so renaming the magic makes one.
TEST_F(KelcfTest, AnOlderEnvelopeIsReadAndTheFirstChangeRenewsIt) {
  MakeSample();
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &bytes));
  // Index 6 is the digit of "K3_CFV2", counting from 0.
  bytes[6] = '1';
  ASSERT_TRUE(WriteWholeFile(At("d.k3"), bytes));
  const ProgramResult info = Kelcf({"info", "d.k3"});
  EXPECT_EQ(info.status, 0) << info.err;
  // The leading newline ties the match to the start of a line.
  EXPECT_NE(info.out.find("\nenvelope         K3_CFV1\n"
                          "  current block  found by its trailer at the end of the file\n"
                          "catalogue block  offset "),
            std::string::npos)
      << info.out;
  EXPECT_EQ(Kelcf({"check", "d.k3"}).status, 0);
  EXPECT_EQ(Tree("d.k3"), SampleTree());

  // Any change would serve; this one also shows that the renewed envelope still leads to the old
  // content and not only to the new stream.
  ASSERT_EQ(Kelcf({"put", "d.k3", "/new"}, "new").status, 0);
  EXPECT_NE(Kelcf({"info", "d.k3"}).out.find("\nenvelope         K3_CFV2\n"), std::string::npos);
  DocTree expected = SampleTree();
  expected["/new"] = "new";
  EXPECT_EQ(Tree("d.k3"), expected);
  EXPECT_EQ(Kelcf({"check", "d.k3"}).status, 0);
}

TEST_F(KelcfTest, CheckPassesASoundDocument) {
  MakeSample();
  const ProgramResult r = Kelcf({"check", "d.k3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex("d\\.k3: ok: 8 elements, 283 stream bytes, [0-9]+ free runs?; no faults\n")))
      << r.out;
}

// Storages nested 300 deep (a crafted document; the library makes none deeper
// than 256): every command ends with a clear code, none runs out of stack.
TEST_F(KelcfTest, StoragesNestedDeeperThanTheLimitGiveAClearCode) {
  // The sample file is found from the path of this source, so __FILE__ must contain
  // "/tests/tools/". rfind takes the last occurrence, in case a parent folder has the same names.
  // If there is none, the path is wrong and reading it stops the test.
  const std::string file = __FILE__;
  const std::string corpus =
      file.substr(0, file.rfind("/tests/tools/")) + "/fuzz/corpus/container/nested_300_deep";
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(corpus, &bytes));
  ASSERT_TRUE(WriteWholeFile(At("deep.k3"), bytes));
  const ProgramResult ls = Kelcf({"ls", "-R", "deep.k3"});
  EXPECT_EQ(ls.status, 1);
  EXPECT_NE(ls.err.find("STG_E_TOOMANYOPENFILES"), std::string::npos) << ls.err;
  const ProgramResult check = Kelcf({"check", "deep.k3"});
  // For check the depth is a finding about the document, so it is looked for on standard output;
  // ls and copy cannot finish and report the code on standard error.
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("levels below the root"), std::string::npos) << check.out;
  const ProgramResult copy = Kelcf({"copy", "deep.k3", "copy.k3"});
  EXPECT_EQ(copy.status, 1);
  EXPECT_NE(copy.err.find("STG_E_TOOMANYOPENFILES"), std::string::npos) << copy.err;
}

// A change that died before its commit leaves bytes past the last one in use:
// free room that info and check count, and that the next change gives back.
TEST_F(KelcfTest, TheTailOfAnInterruptedChangeIsFreeRoomTheNextChangeGivesBack) {
  MakeSample();
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &bytes));
  const size_t committed = bytes.size();
  // Cuts out the "free space" line without its newlines: `at` is the newline before it, so the
  // text starts at at + 1 and runs up to the next newline. If the line is missing the result is
  // empty and the match below fails.
  const std::string freeBefore = [&] {
    const std::string out = Kelcf({"info", "d.k3"}).out;
    const size_t at = out.find("\nfree space       ");
    return at == std::string::npos ? std::string()
                                   : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  }();
  // The matches point into freeBefore, which therefore has to stay alive and unchanged until both
  // numbers are read.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(freeBefore, m,
                               std::regex("free space       ([0-9]+) runs?, ([0-9]+) bytes")))
      << freeBefore;
  const unsigned long runs = std::stoul(m[1]);
  const unsigned long long freeBytes = std::stoull(m[2]);
  // Far larger than the 8192 bytes allowed below, so a tail that stayed in the file could not go
  // unnoticed.
  bytes.append(300000, 'z');
  ASSERT_TRUE(WriteWholeFile(At("d.k3"), bytes));

  const ProgramResult info = Kelcf({"info", "d.k3"});
  EXPECT_EQ(info.status, 0) << info.err;
  // The tail counts as one more run of 300000 bytes. The word "runs" is fixed here, which relies
  // on the sample having at least one free run of its own.
  EXPECT_NE(
      info.out.find("\nfree space       " + std::to_string(runs + 1) + " runs, " +
                    std::to_string(freeBytes + 300000) +
                    " bytes\n  unused tail    300000 "
                    "bytes from offset " +
                    std::to_string(committed) + ", given back when next opened for writing\n"),
      std::string::npos)
      << info.out;
  const ProgramResult check = Kelcf({"check", "d.k3"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_TRUE(std::regex_match(
      check.out, std::regex("d\\.k3: ok: 8 elements, 283 stream bytes, [0-9]+ free runs \\(300000 "
                            "bytes at the end never committed\\); no faults\n")))
      << check.out;
  // Looking leaves the file as it is; the next change gives the tail back.
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &bytes));
  EXPECT_EQ(bytes.size(), committed + 300000);
  ASSERT_EQ(Kelcf({"put", "d.k3", "/small"}, "abc").status, 0);
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &bytes));
  // A bound and not an equality, because the put itself may need room for its stream and the new
  // block.
  EXPECT_LT(bytes.size(), committed + 8192);
  EXPECT_EQ(Kelcf({"info", "d.k3"}).out.find("unused tail"), std::string::npos);
  DocTree expected = SampleTree();
  expected["/small"] = "abc";
  EXPECT_EQ(Tree("d.k3"), expected);
}

// What a create leaves when nothing was ever committed: the envelope alone.
TEST_F(KelcfTest, ADocumentNeverCommittedIsAnEmptyOne) {
  // The length is given because the magic is followed by a zero byte, which would otherwise end up
  // missing.
  std::string envelope("K3_CFV2\0", 8);
  // 8 + 8 + 44 + 4 makes the 64 bytes. The 0xFF bytes start at offset 8, where Locate reads the
  // offset of the current block, and info shows them as "none".
  envelope += std::string(8, '\xFF') + std::string(44, '\0') + std::string("_\r\n\0", 4);
  ASSERT_EQ(envelope.size(), 64u);
  ASSERT_TRUE(WriteWholeFile(At("n.k3"), envelope));
  const ProgramResult ls = Kelcf({"ls", "n.k3"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "");
  const ProgramResult info = Kelcf({"info", "n.k3"});
  EXPECT_EQ(info.status, 0) << info.err;
  // Everything can be exact here, as there is no layout that varies. The root counts as an
  // element, so an empty document has 1 and not 0.
  EXPECT_EQ(info.out,
            "document         n.k3\n"
            "file size        64 bytes\n"
            "envelope         K3_CFV2\n"
            "  current block  none\n"
            "  before switch  none\n"
            "catalogue block  none: never committed, opens as an empty document\n"
            "elements         1 (1 storage, 0 streams)\n"
            "stream bytes     0\n"
            "free space       0 runs, 0 bytes\n");
  const ProgramResult check = Kelcf({"check", "n.k3"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out,
            "n.k3: ok: never committed, opens empty, 1 element, 0 stream bytes, 0 free runs; no "
            "faults\n");
  // The first change has no earlier block to replace, yet must leave a committed document that
  // passes check.
  ASSERT_EQ(Kelcf({"put", "n.k3", "/first"}, "one").status, 0);
  EXPECT_EQ(Tree("n.k3"), (DocTree{{"/first", "one"}}));
  EXPECT_EQ(Kelcf({"check", "n.k3"}).status, 0);
}

// --- Damage -----------------------------------------------------------------

// Where the records of a document lie (all integers big-endian).
struct Layout {
  size_t block = 0;             // the current catalogue block
  size_t freeRecord = 0;        // its free-space record
  std::vector<size_t> streams;  // element records of the streams, in block order
  // heads[i] and streams[i] belong to the same stream; Locate fills both in one step.
  std::vector<size_t> heads;    // their entry records, in the same order
};

// The cast to uint8_t comes first because char may be signed: the byte 0xFF would widen to
// 0xFFFFFFFF and overwrite the higher bytes. The caller must make sure that four bytes lie at
// `at`.
uint32_t Get32(const std::string& b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | static_cast<uint8_t>(b[at + 3]);
}
// The shift is done in int after promotion, so the result is cast back to 16 bits.
uint16_t Get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}
// Shifts by 24, 16, 8 and 0, so the highest byte comes first: 284 is stored as 00 00 01 1C. It
// overwrites in place and does not lengthen the string, so the field must exist already.
void Put32(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void Put16(std::string* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<char>(v >> 8);
  (*b)[at + 1] = static_cast<char>(v);
}

// Header fields, element record fields and extent fields, as docs/format.md lays them out.
constexpr size_t kEntryCount = 23, kLastId = 25, kStreamBytes = 27;
// Counted from the start of an element record. The kind is read as 16 bits, and the extents follow
// the four bytes of their count, 82 + 4 = 86. The first 32 bits of an extent are its start offset,
// which the damage cases overwrite. The free-space record is addressed with the same two extent
// offsets.
constexpr size_t kRecordKind = 8, kRecordExtentCount = 82, kRecordExtents = 86;

// Walks the entries of the current block. An entry record has 80 fixed bytes and then a part whose
// length stands at offset 76; its element record follows, beginning with its own length. An entry
// at 1000 with 10 at offset 76 has its element record at 1090, and if that starts with 102 the
// next entry is at 1192. Nothing is checked against the end of the string, so the document must be
// undamaged.
Layout Locate(const std::string& b) {
  Layout layout;
  layout.block = Get32(b, 8);
  layout.freeRecord = layout.block + 64;
  // The first entry lies 8 bytes beyond the length that the free-space record states for itself.
  size_t at = layout.freeRecord + Get32(b, layout.freeRecord) + 8;
  for (uint16_t i = 0, n = Get16(b, layout.block + kEntryCount); i < n; ++i) {
    const size_t record = at + 80 + Get32(b, at + 76);
    // Kind 2 is a stream. Storages are not recorded, but the walk still has to step over them.
    if (Get16(b, record + kRecordKind) == 2) {
      layout.streams.push_back(record);
      layout.heads.push_back(at);
    }
    at = record + Get32(b, record);
  }
  return layout;
}

struct DamageCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; all they need comes in
  // through the two parameters.
  void (*damage)(std::string* bytes, const Layout& layout);
  // Exactly one of the two strings is filled in each row. An empty `fault` says that check could
  // not get as far as a report.
  const char* fault;    // a line check prints, or ""
  const char* message;  // what check says on standard error, or ""
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// The header rows are off by one: 283 + 1 against a sum of 283, 7 entries against 8, lastId 8
// against an entry with id 9. The run rows change only start offsets: past the end of the file,
// onto the first stream's run, or to 0, where the 64 bytes of the envelope lie. Fault texts stop
// short where a length would depend on the layout. ASSERT_GE works inside a lambda because it
// returns void, but it leaves only the lambda and not the test.
const DamageCase kDamageCases[] = {
    {"HeaderStreamBytes",
     [](std::string* b, const Layout& l) {
       Put32(b, l.block + kStreamBytes, Get32(*b, l.block + kStreamBytes) + 1);
     },
     "d.k3: fault: the header gives streamBytes 284, the stream entries sum to 283", ""},
    {"HeaderEntryCount",
     [](std::string* b, const Layout& l) { Put16(b, l.block + kEntryCount, 7); },
     "d.k3: fault: the header counts 7 entries, the block holds 8", ""},
    {"HeaderLastId", [](std::string* b, const Layout& l) { Put16(b, l.block + kLastId, 8); },
     "d.k3: fault: entry id 9 is above lastId 8", ""},
    {"StreamRunPastTheEnd",
     [](std::string* b, const Layout& l) {
       Put32(b, l.streams[0] + kRecordExtents, static_cast<uint32_t>(b->size()) + 4096);
     },
     "ends past the byte array", ""},
    {"TwoStreamsShareARun",
     [](std::string* b, const Layout& l) {
       Put32(b, l.streams[1] + kRecordExtents, Get32(*b, l.streams[0] + kRecordExtents));
     },
     "overlaps", ""},
    {"FreeRunOverTheEnvelope",
     [](std::string* b, const Layout& l) {
       ASSERT_GE(Get32(*b, l.freeRecord + kRecordExtentCount), 1u);
       Put32(b, l.freeRecord + kRecordExtents, 0);
     },
     "d.k3: fault: the envelope 0+64 (id 0) overlaps a free run 0+", ""},
    {"BadMagic", [](std::string* b, const Layout&) { (*b)[0] = 'X'; }, "",
     "kelcf: cannot check 'd.k3': STG_E_INVALIDHEADER (0x800300FB): not a document of this "
     "format\n"},
    {"BlockPastTheEnd",
     [](std::string* b, const Layout&) { Put32(b, 8, static_cast<uint32_t>(b->size()) + 100); }, "",
     "kelcf: cannot check 'd.k3': STG_E_DOCFILECORRUPT (0x80030109): the document is damaged\n"},
};

class KelcfDamage : public KelcfTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(KelcfDamage, CheckReportsTheFaultWithAFailingStatus) {
  MakeSample();
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &bytes));
  const Layout layout = Locate(bytes);
  // The rows index streams[0] and streams[1], so the test must stop before the damage if they were
  // not found.
  ASSERT_EQ(layout.streams.size(), 4u);
  GetParam().damage(&bytes, layout);
  ASSERT_TRUE(WriteWholeFile(At("d.k3"), bytes));

  const ProgramResult r = Kelcf({"check", "d.k3"});
  EXPECT_EQ(r.status, 1);
  // A fault list is the result of check and goes to standard output. A document it cannot open is
  // an error and goes to standard error, with no partial report.
  if (GetParam().fault[0] != '\0') {
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(GetParam().fault), std::string::npos) << r.out;
    // The newline in front of the total demands a line before it, so a total without any fault
    // listed would not pass.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nd\\.k3: [0-9]+ faults? found\n$"))) << r.out;
  } else {
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, GetParam().message);
  }
}

// Whatever the damage, a read that fails writes nothing to standard output.
TEST_P(KelcfDamage, CatWritesAllOrNothing) {
  MakeSample();
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &bytes));
  GetParam().damage(&bytes, Locate(bytes));
  ASSERT_TRUE(WriteWholeFile(At("d.k3"), bytes));
  for (const char* path : {"/text", "/binary", "/dir/inner", "/dir/sub/deep"}) {
    const ProgramResult r = Kelcf({"cat", "d.k3", path});
    // Both outcomes are allowed, since a wrong total in the header need not stop a read. Only the
    // size is compared: when two streams share a run, one of them delivers the right number of
    // bytes but not its own.
    if (r.status == 0) {
      EXPECT_EQ(r.out.size(), SampleTree()[path].size()) << path;
    } else {
      EXPECT_EQ(r.status, 1) << path;
      EXPECT_EQ(r.out, "") << path;
      EXPECT_EQ(r.err.rfind("kelcf: cannot ", 0), 0u) << r.err;
    }
  }
}

// A size that no run backs: check reports it, and cat warns before it
// writes out what the document cannot hold.
TEST_F(KelcfTest, AStreamClaimingMoreThanTheDocumentIsReportedAndWarnedOf) {
  MakeSample();
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &bytes));
  const Layout layout = Locate(bytes);
  ASSERT_EQ(layout.streams.size(), 4u);
  constexpr uint32_t kClaim = 3000000;
  // The size is stored twice, at offset 8 of the entry and offset 14 of the element record. Both
  // get the same value, so that the missing runs are the fault and not a disagreement between the
  // two.
  Put32(&bytes, layout.heads[0] + 8, kClaim);     // the entry's size
  Put32(&bytes, layout.streams[0] + 14, kClaim);  // the element record's size
  ASSERT_TRUE(WriteWholeFile(At("d.k3"), bytes));

  const ProgramResult check = Kelcf({"check", "d.k3"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("lie in no run"), std::string::npos) << check.out;
  // The damaged stream is the first in the block, the text.
  const ProgramResult cat = Kelcf({"cat", "d.k3", "/text"});
  // The text ends at the parenthesis because the document's own size comes next and varies.
  EXPECT_EQ(cat.err.rfind("kelcf: warning: 'd.k3:/text' claims 3000000 bytes, more than the "
                          "whole document holds (",
                          0),
            0u)
      << cat.err;
  // What the runs cannot deliver fails the read, and nothing goes out.
  if (cat.status != 0) {
    EXPECT_EQ(cat.out, "");
  }
  // The warning belongs to the damaged stream alone: another one in the same document reads
  // without a word.
  const ProgramResult other = Kelcf({"cat", "d.k3", "/binary"});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.err, "");
}

// A stream longer than cat holds back goes out as it is read; when its read
// fails after that, cat says the output is incomplete and how much went out.
TEST_F(KelcfTest, CatSaysWhenAFailedReadLeftItsOutputIncomplete) {
  // 5 MiB of real content, more than the 4 MiB expected to have gone out below. No create comes
  // first, since put makes the document.
  constexpr uint32_t kReal = 5u << 20;
  std::string content(kReal, 'b');
  ASSERT_EQ(Kelcf({"put", "d.k3", "/big"}, content).status, 0);
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &bytes));
  const Layout layout = Locate(bytes);
  // With a single stream, heads[0] and streams[0] are sure to be "/big".
  ASSERT_EQ(layout.streams.size(), 1u);
  // The claim of 9 MiB is 4 MiB more than the runs hold, so the read starts well and fails later.
  constexpr uint32_t kClaim = 9u << 20;
  Put32(&bytes, layout.heads[0] + 8, kClaim);
  Put32(&bytes, layout.streams[0] + 14, kClaim);
  ASSERT_TRUE(WriteWholeFile(At("d.k3"), bytes));
  const ProgramResult cat = Kelcf({"cat", "d.k3", "/big"});
  EXPECT_EQ(cat.status, 1);
  // A lower bound only, because how much goes out before the failure depends on the size of the
  // reads.
  EXPECT_GE(cat.out.size(), size_t{4} << 20);
  // What did go out must be the start of the real content. substr stops at the 5 MiB there are, so
  // any invented bytes after them would make the two unequal.
  EXPECT_EQ(cat.out, content.substr(0, cat.out.size()));
  EXPECT_NE(cat.err.find("kelcf: cannot read 'd.k3:/big': "), std::string::npos) << cat.err;
  // The count in the message must match the bytes received, so a caller can tell where the output
  // breaks off.
  EXPECT_NE(cat.err.find("; the output is incomplete: " + std::to_string(cat.out.size()) +
                         " bytes went out before the failure\n"),
            std::string::npos)
      << cat.err;
}

// check --read reads every stream to its end, and names one that ends short.
TEST_F(KelcfTest, CheckReadReadsEveryStreamToItsEnd) {
  MakeSample();
  const ProgramResult sound = Kelcf({"check", "--read", "d.k3"});
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_EQ(sound.err, "");
  EXPECT_NE(sound.out.find("; no faults; 4 streams read to the end\n"), std::string::npos)
      << sound.out;
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(At("d.k3"), &bytes));
  const Layout layout = Locate(bytes);
  ASSERT_EQ(layout.streams.size(), 4u);
  // Entry and element record both get the new size, as in the test of the stream that claims too
  // much.
  Put32(&bytes, layout.heads[0] + 8, 3000000);
  Put32(&bytes, layout.streams[0] + 14, 3000000);
  ASSERT_TRUE(WriteWholeFile(At("d.k3"), bytes));
  const ProgramResult damaged = Kelcf({"check", "--read", "d.k3"});
  EXPECT_EQ(damaged.status, 1);
  // The block holds "/text" first, although a sorted listing starts with "binary". Its content
  // "hello\n" is the 6 bytes that can be read of the 3000000 claimed.
  EXPECT_NE(damaged.out.find("d.k3: fault: stream '/text' cannot be read to its end (6 of "
                             "3000000 bytes): "),
            std::string::npos)
      << damaged.out;
}

// Both tests of KelcfDamage use these rows, so each of the 8 kinds of damage runs once against
// check and once against cat.
INSTANTIATE_TEST_SUITE_P(Cases, KelcfDamage, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace kel
