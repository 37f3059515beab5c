// A change stopped by a signal at any moment leaves its document either as it
// was or as the whole change makes it, with no other file behind. The moment
// the signal comes varies; what is asserted holds for every moment.
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <tuple>

#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

namespace fs = std::filesystem;

// Folder "src": enough bytes that the commands take a while.
HostTree SourceFiles() {
  HostTree files;
  for (int i = 0; i < 24; ++i) {
    files["f" + std::to_string(i)] = std::string(100000, static_cast<char>('a' + i));
  }
  files["sub/"] = "";
  files["sub/leaf"] = "leaf";
  return files;
}

DocTree AsDocTree(const HostTree& files) {
  DocTree tree;
  for (const auto& item : files) tree["/" + item.first] = item.second;
  return tree;
}

DocTree Merged(DocTree a, const DocTree& b) {
  for (const auto& item : b) a[item.first] = item.second;
  return a;
}

struct InterruptCase {
  const char* name;
  Args args;
  const char* doc;  // the document the command changes or makes
  bool makesDocument;
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

const InterruptCase kInterruptCases[] = {
    {"ImportIntoADocument", {"import", "d.k3", "src"}, "d.k3", false},
    {"ImportIntoANewDocument", {"import", "new.k3", "src"}, "new.k3", true},
    {"CopyIntoANewDocument", {"copy", "big.k3", "new.k3"}, "new.k3", true},
    {"CopyIntoADocument", {"copy", "big.k3", "d.k3"}, "d.k3", false},
    {"Compact", {"compact", "big.k3"}, "big.k3", false},
};

// Microseconds from the start to the signal.
const long kDelays[] = {0, 3000, 30000};

class KelcfInterrupt : public KelcfTest,
                       public ::testing::WithParamInterface<std::tuple<InterruptCase, long>> {};

TEST_P(KelcfInterrupt, LeavesTheOldOrTheWholeNewDocument) {
  const InterruptCase& c = std::get<0>(GetParam());
  MakeSample();
  WriteTree("src", SourceFiles());
  // big.k3: the sample and the folder, with free space for compact to drop.
  ASSERT_EQ(Kelcf({"copy", "d.k3", "big.k3"}).status, 0);
  ASSERT_EQ(Kelcf({"put", "big.k3", "/gone"}, std::string(300000, 'g')).status, 0);
  ASSERT_EQ(Kelcf({"import", "big.k3", "src"}).status, 0);
  ASSERT_EQ(Kelcf({"rm", "big.k3", "/gone"}).status, 0);
  const DocTree big = Merged(SampleTree(), AsDocTree(SourceFiles()));
  ASSERT_EQ(Tree("big.k3"), big);

  const DocTree before = c.makesDocument ? DocTree() : Tree(c.doc);
  DocTree after;
  if (c.args[0] == "import") after = Merged(before, AsDocTree(SourceFiles()));
  if (c.args[0] == "copy") after = Merged(before, big);
  if (c.args[0] == "compact") after = big;

  const ProgramResult r = Kelcf(c.args, "", {}, std::get<1>(GetParam()));
  EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGTERM) << r.status << ": " << r.err;
  EXPECT_EQ(r.err.find("kelcf: cannot"), std::string::npos) << r.err;

  if (c.makesDocument && !FileExists(At(c.doc))) {
    EXPECT_NE(r.status, 0);
  } else {
    const DocTree now = Tree(c.doc);
    EXPECT_TRUE(now == before || now == after) << "a document between the two";
    if (r.status == 0) {
      EXPECT_EQ(now, after);
    }
    EXPECT_EQ(Kelcf({"check", c.doc}).status, 0);
  }
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(Work(), error)) {
    names.insert(entry.path().filename().string());
  }
  std::set<std::string> expected = {"d.k3", "big.k3", "src"};
  if (FileExists(At(c.doc))) expected.insert(c.doc);
  EXPECT_EQ(names, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, KelcfInterrupt,
                         ::testing::Combine(::testing::ValuesIn(kInterruptCases),
                                            ::testing::ValuesIn(kDelays)),
                         [](const ::testing::TestParamInfo<std::tuple<InterruptCase, long>>& info) {
                           return std::string(std::get<0>(info.param).name) + "After" +
                                  std::to_string(std::get<1>(info.param)) + "us";
                         });

}  // namespace
}  // namespace test
}  // namespace kel
