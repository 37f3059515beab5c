// The read commands on standard compound files, chosen by content with no
// option: ls, cat, export, and copy with one as the source; a change that
// fails.
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/tools/kelcf_fixture.h"

namespace kel {
namespace test {
namespace {

class KelcfCfbTest : public KelcfTest {
 protected:
  void SetUp() override {
    KelcfTest::SetUp();
    std::string content;
    ASSERT_TRUE(ReadWholeFile(std::string(KEL_CFB_DATA) + "/gsf_createole_folder.cfb", &content));
    ASSERT_TRUE(WriteWholeFile(At("doc.cfb"), content));
    tree = Tree("doc.cfb");
    ASSERT_EQ(9u, tree.size());
  }
  DocTree tree;
};

TEST_F(KelcfCfbTest, LsListsAStorage) {
  const ProgramResult r = Kelcf({"ls", "doc.cfb", "/olesrc/sub"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ("deeper/\nfive_k.txt\n", r.out);
}

TEST_F(KelcfCfbTest, CatWritesAStreamsBytes) {
  const ProgramResult r = Kelcf({"cat", "doc.cfb", "/olesrc/sub/deeper/seventy_k.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree["/olesrc/sub/deeper/seventy_k.bin"], r.out);
  EXPECT_EQ(70000u, r.out.size());
}

TEST_F(KelcfCfbTest, ExportWritesTheWholeTree) {
  const ProgramResult r = Kelcf({"export", "doc.cfb", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Tree spells units outside ASCII as escapes; the folder has the name itself.
  HostTree expected;
  for (const auto& item : tree) {
    if (item.first.find("\\u") == std::string::npos) expected[item.first.substr(1)] = item.second;
  }
  expected["olesrc/\u00dcn\u00efc\u00f6d\u00e9.txt"] = "x";
  EXPECT_EQ(expected, ReadTree("out"));
}

TEST_F(KelcfCfbTest, CopyMakesAnOwnFormatDocumentWithTheSameTree) {
  const ProgramResult r = Kelcf({"copy", "doc.cfb", "copy.k3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree, Tree("copy.k3"));
  std::string copied;
  ASSERT_TRUE(ReadWholeFile(At("copy.k3"), &copied));
  EXPECT_EQ(0, copied.compare(0, 7, "K3_CFV2"));
}

TEST_F(KelcfCfbTest, AChangeThatFailsLeavesTheDocumentAsItWas) {
  std::string before;
  ASSERT_TRUE(ReadWholeFile(At("doc.cfb"), &before));
  const ProgramResult r = Kelcf({"mkdir", "doc.cfb", "/olesrc/sub"});
  EXPECT_NE(r.status, 0);
  std::string after;
  ASSERT_TRUE(ReadWholeFile(At("doc.cfb"), &after));
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace test
}  // namespace kel
