// Standard compound files changed by every changing command, chosen by
// content; create --format.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

// Returns an empty string when the corpus file can't be read. SetUp still stops then: an empty
// document gives Kind "none", which fails its "cfb" prefix check.
std::string Fixture(const std::string& name) {
  std::string content;
  if (!ReadWholeFile(std::string(KEL_CFB_DATA) + "/" + name, &content)) content.clear();
  return content;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The first bytes of a file: "K3_CFV" for the own format, the signature of
// a standard compound file, and that file's major version.
std::string Kind(const std::string& file) {
  std::string content;
  // A missing file and one shorter than 512 bytes both give "none", so the reads at fixed offsets
  // below stay inside the content.
  if (!ReadWholeFile(file, &content) || content.size() < 512) return "none";
  if (content.compare(0, 6, "K3_CFV") == 0) return "k3";
  if (content.compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") != 0) return "other";
  // Offset 26 is the low byte of the little-endian major version: 3 goes with 512-byte sectors, 4
  // with 4096-byte ones. Any other value gives "cfb?", which still passes the prefix check in
  // SetUp.
  return content[26] == 3 ? "cfb" : content[26] == 4 ? "cfb4" : "cfb?";
}

const char* const kCorpus[] = {"gsf_small_v3_512.cfb",     "gsf_small_v4_4096.cfb",
                               "gsf_tree_v3_512.cfb",      "gsf_tree_v4_4096_libgsf_bug.cfb",
                               "gsf_createole_folder.cfb", "wine_small_v3_512.cfb",
                               "lo_hello_from_txt.doc",    "lo_sheet_from_csv.xls",
                               "lo_slides_from_fodp.ppt",  "wixl_minimal.msi"};

// Parameter names in googletest may hold only letters, digits and underscores, so
// "wixl_minimal.msi" becomes "wixl_minimal_msi". Names must also stay distinct after the
// replacement.
std::string TestName(const char* file) {
  std::string name;
  for (const char* c = file; *c != 0; ++c) name.push_back(isalnum(*c) != 0 ? *c : '_');
  return name;
}

// --- Every changing command ---------------------------------------------

// A document to change: a copy of a file of another writer, or a new one
// made by 'kelcf create --format'.
struct Subject {
  const char* file;    // a corpus file, or null
  const char* format;  // for a new one
};

// googletest finds this overload by argument-dependent lookup and uses it in failure messages.
// Subjects() sets exactly one of the two pointers, so the one printed is not null.
void PrintTo(const Subject& s, std::ostream* os) { *os << (s.file != nullptr ? s.file : s.format); }

// Two new documents and the ten corpus files make 12 subjects, and each TEST_P of the suite runs
// once for each of them.
std::vector<Subject> Subjects() {
  std::vector<Subject> all = {{nullptr, "cfb"}, {nullptr, "cfb4"}};
  for (const char* file : kCorpus) all.push_back({file, nullptr});
  return all;
}

class KelcfCfbChange : public KelcfTest, public ::testing::WithParamInterface<Subject> {
 protected:
  // A fatal failure here makes googletest skip the test body, so the tests can rely on `kind` and
  // `model` describing the document before its first change.
  void SetUp() override {
    KelcfTest::SetUp();
    if (GetParam().file != nullptr) {
      ASSERT_TRUE(WriteWholeFile(At("doc"), Fixture(GetParam().file)));
    } else {
      const ProgramResult r = Kelcf({"create", "--format", GetParam().format, "doc"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    kind = Kind(At("doc"));
    ASSERT_EQ("cfb", kind.substr(0, 3));
    model = Tree("doc");
    // Only a new document may start empty. For a corpus file an empty tree would mean nothing was
    // read, and the later comparisons could not show that its old content was kept.
    ASSERT_EQ(GetParam().file == nullptr, model.empty());
  }

  // Runs one change, then requires the document to hold `model`, to keep
  // its format and to check without faults.
  void Change(const Args& args, const std::string& input = std::string()) {
    const ProgramResult r = Kelcf(args, input);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(model, Tree("doc")) << args[0];
    EXPECT_EQ(kind, Kind(At("doc"))) << args[0];
    const ProgramResult check = Kelcf({"check", "--read", "doc"});
    EXPECT_EQ(check.status, 0) << args[0] << ": " << check.out << check.err;
  }

  std::string kind;
  DocTree model;
};

// The steps build on one another: each leaves `model` as the start for the next, so moving or
// dropping one changes what the later ones expect.
TEST_P(KelcfCfbChange, EveryChangingCommandKeepsTheRestAndTheFormat) {
  std::string large;
  // Without i / 256 the pattern would repeat every 256 bytes, because 7 * 256 is a multiple of
  // 256. The term adds one per block: byte 0 is 0, byte 256 is 1, byte 512 is 2. Sectors put in
  // the wrong order therefore change the content. At 9000 bytes the stream is also well above the
  // 4096-byte cutoff.
  for (int i = 0; i < 9000; ++i) large.push_back(static_cast<char>(i * 7 + i / 256));
  ASSERT_TRUE(WriteWholeFile(At("large"), large));
  model["/kelcf_put.bin"] = large;
  Change({"put", "doc", "/kelcf_put.bin", "large"});
  model["/kelcf_put.bin"] = "now small";  // back below the mini stream's cutoff
  Change({"put", "doc", "/kelcf_put.bin"}, "now small");
  // Storages are keys that end in '/' and hold an empty value. One mkdir must create all three
  // levels, so three keys are added for one command.
  model["/kelcf_dir/"] = "";
  model["/kelcf_dir/made/"] = "";
  model["/kelcf_dir/made/deeper/"] = "";
  Change({"mkdir", "doc", "/kelcf_dir/made/deeper"});
  // The host paths have no leading slash, and the content of "in" lands in the root of the
  // document; "in" itself does not become a storage. The 8-byte and the 9000-byte file cover both
  // sides of the cutoff in one import.
  WriteTree("in", {{"kelcf_in/", ""}, {"kelcf_in/a.txt", "imported"}, {"kelcf_top", large}});
  model["/kelcf_in/"] = "";
  model["/kelcf_in/a.txt"] = "imported";
  model["/kelcf_top"] = large;
  Change({"import", "doc", "in"});
  // The last argument of mv is a new name, not a path: the stream stays in /kelcf_in.
  model.erase("/kelcf_in/a.txt");
  model["/kelcf_in/b.txt"] = "imported";
  Change({"mv", "doc", "/kelcf_in/a.txt", "b.txt"});
  model.erase("/kelcf_dir/made/deeper/");
  Change({"rm", "doc", "/kelcf_dir/made/deeper"});
  // The model is a flat map, so the storage and the one still inside it are erased one by one,
  // while rm -r takes both in one command.
  model.erase("/kelcf_dir/");
  model.erase("/kelcf_dir/made/");
  Change({"rm", "-r", "doc", "/kelcf_dir"});
  model.erase("/kelcf_top");
  Change({"rm", "doc", "/kelcf_top"});
  MakeSample("sample.k3");
  // Assignment replaces entries of the same path and keeps the others, so the copy is expected to
  // merge into the document rather than replace its content.
  for (const auto& item : SampleTree()) model[item.first] = item.second;
  Change({"copy", "sample.k3", "doc"});
}

TEST_P(KelcfCfbChange, AFailedChangeLeavesTheBytesAsTheyWere) {
  // The inner storage is what makes the plain rm of /kelcf_dir fail below.
  ASSERT_EQ(0, Kelcf({"mkdir", "doc", "/kelcf_dir/inner"}).status);
  std::string before;
  ASSERT_TRUE(ReadWholeFile(At("doc"), &before));
  const std::vector<Args> failing = {
      {"mkdir", "doc", "/kelcf_dir"},      // already there
      {"rm", "doc", "/kelcf_dir"},         // not empty
      {"rm", "doc", "/kelcf_missing"},     // not there
      {"mv", "doc", "/kelcf_dir", "a:b"},  // a name the format refuses
      {"put", "doc", "/kelcf_dir", "-"},   // a storage, not a stream
      {"put", "doc", "/kelcf_missing/x", "no_such_file"},
  };
  // `before` is read once, ahead of the loop, so each command is held against the same bytes and
  // no small change can build up from one to the next.
  for (const Args& args : failing) {
    const ProgramResult r = Kelcf(args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args[2];
    EXPECT_FALSE(r.err.empty());
    std::string after;
    ASSERT_TRUE(ReadWholeFile(At("doc"), &after));
    // Compared with == inside EXPECT_TRUE so that a failure does not print two binary documents.
    EXPECT_TRUE(before == after) << args[0] << " " << args[2];
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, KelcfCfbChange, ::testing::ValuesIn(Subjects()),
                         [](const ::testing::TestParamInfo<Subject>& info) {
                           return TestName(info.param.file != nullptr ? info.param.file
                                                                      : info.param.format);
                         });

TEST_F(KelcfTest, AnInterruptedChangeOfACompoundFileSaysSoAndLeavesItSound) {
  ASSERT_TRUE(WriteWholeFile(At("doc"), Fixture("lo_hello_from_txt.doc")));
  // The stream exists beforehand, so the interrupted put is replacing old content and not adding a
  // new stream.
  ASSERT_EQ(0, Kelcf({"put", "doc", "/kelcf_s"}, "old bytes").status);
  // Standard input that gives a few bytes and then keeps the put waiting,
  // until the signal comes through the wait.
  const std::string fifo = At("input");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Opening the fifo for reading and writing does not wait for a peer on Linux, and holding this
  // end keeps the put from seeing end of input after the 7 bytes.
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(7, write(writer, "partial", 7));
  TempDir io;
  const ProgramResult r = RunProgram(KELCF_PROGRAM, {"put", "doc", "/kelcf_s"}, Work(), io.Path(),
                                     std::string(), {}, 2000000, 60000, fifo);
  // Closed only after the program has ended; closing earlier would end its input and let the put
  // finish normally.
  close(writer);
  EXPECT_FALSE(r.timedOut);
  // The signal takes effect once the command has said what it left.
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  // The message allows for a partial change, so the content of /kelcf_s is not compared; the test
  // only requires that the file still checks without faults.
  EXPECT_TRUE(Has(r.err, "interrupted; 'doc' was changed in place and may hold part of the change"))
      << r.err;
  const ProgramResult check = Kelcf({"check", "--read", "doc"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// --- create --format -----------------------------------------------------

struct CreateCase {
  // Placed between "create" and the file name.
  Args options;
  std::vector<std::pair<std::string, std::string>> env;
  std::string kind;
  const char* name;
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class KelcfCreateFormat : public KelcfTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(KelcfCreateFormat, MakesAnEmptyDocumentOfTheFormat) {
  Args args = {"create"};
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  args.push_back("new");
  const ProgramResult r = Kelcf(args, "", GetParam().env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(GetParam().kind, Kind(At("new")));
  EXPECT_EQ(DocTree(), Tree("new"));
  EXPECT_EQ(0, Kelcf({"check", "new"}).status);
  // An existing file is never made anew.
  EXPECT_EQ(1, Kelcf(args, "", GetParam().env).status);
}

// Both spellings, "--format x" and "--format=x", are covered. OwnOverSelector sets STGFORMAT and
// still expects "k3": the result must follow the option, not the environment.
INSTANTIATE_TEST_SUITE_P(
    Cases, KelcfCreateFormat,
    ::testing::Values(CreateCase{{}, {}, "k3", "Default"},
                      CreateCase{{"--format", "k3"}, {}, "k3", "Own"},
                      CreateCase{{"--format=k3"}, {{"STGFORMAT", "C"}}, "k3", "OwnOverSelector"},
                      CreateCase{{"--format", "cfb"}, {}, "cfb", "Version3"},
                      CreateCase{{"--format=cfb4"}, {}, "cfb4", "Version4"}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

TEST_F(KelcfTest, CreateRefusesAnUnknownFormat) {
  // The second command ends in --format with no value after it. Both are usage errors with status
  // 2, unlike the status 1 of a change that fails, and neither may leave a file behind.
  for (const Args& args :
       {Args{"create", "--format", "cfb5", "new"}, Args{"create", "new", "--format"}}) {
    const ProgramResult r = Kelcf(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Has(r.err, "k3, cfb or cfb4")) << r.err;
    EXPECT_FALSE(FileExists(At("new")));
  }
}

TEST_F(KelcfTest, CfbCreateSizesItsSectors) {
  ASSERT_EQ(0, Kelcf({"create", "--format", "cfb4", "v4"}).status);
  ASSERT_EQ(0, Kelcf({"create", "--format", "cfb", "v3"}).status);
  EXPECT_TRUE(Has(Kelcf({"info", "v4"}).out, "sector size      4096 bytes"));
  EXPECT_TRUE(Has(Kelcf({"info", "v3"}).out, "sector size      512 bytes"));
}

}  // namespace
}  // namespace test
}  // namespace kel
