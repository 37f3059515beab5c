// The fuzz target's seed corpus: a few valid containers, one of each envelope
// and with directory records in their storages. The test checks that the
// committed seeds (which must all be there) still open; with
// KEL_WRITE_FUZZ_CORPUS=1 it writes them anew.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "src/engine/directory.h"
#include "tests/container/doc_fixture.h"

namespace kel {
namespace {

using test::Doc;

std::string CorpusDir() {
  std::string file = __FILE__;
  std::string root = file.substr(0, file.rfind("/tests/container/"));
  return root + "/fuzz/corpus/container/";
}

// Gives storage `id` a directory record listing `children` (name, id, kind).
void WriteDirectory(Doc* doc, uint32_t id,
                    std::vector<std::tuple<const char16_t*, uint32_t, uint16_t>> children) {
  KELNmdDirectory dir(nullptr, id);
  for (auto& c : children)
    ASSERT_EQ(S_OK, dir.AddEntry(std::get<0>(c), std::get<1>(c), std::get<2>(c)));
  std::string record(dir.RecordSize(), '\0');
  dir.WriteRecord(reinterpret_cast<uint8_t*>(&record[0]));
  doc->Rewrite(id, record);
}

std::vector<uint8_t> TreeImage() {
  Doc doc;
  EXPECT_EQ(S_OK, doc.Create());
  // The root's own element must be in the catalogue before it gets data.
  EXPECT_EQ(S_OK, doc.Save());
  uint32_t a = doc.Add(u"Alpha", std::string(300, 'a'));
  uint32_t s = doc.Add(u"Sub", std::string(), STGTY_STORAGE);
  uint32_t c = doc.Add(u"Child", std::string(20000, 'c'), STGTY_STREAM, s);
  uint32_t d = doc.Add(u"Deep", std::string(), STGTY_STORAGE, s);
  WriteDirectory(&doc, d, {});
  WriteDirectory(&doc, s, {{u"Child", c, STGTY_STREAM}, {u"Deep", d, STGTY_STORAGE}});
  WriteDirectory(&doc, 2, {{u"Alpha", a, STGTY_STREAM}, {u"Sub", s, STGTY_STORAGE}});
  EXPECT_EQ(S_OK, doc.Save());
  return doc.bytes.bytes;
}

struct Seed {
  const char* file;
  std::vector<uint8_t> bytes;
};

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  std::vector<uint8_t> tree = TreeImage();
  seeds.push_back({"v2_tree", tree});
  seeds.push_back({"v2_sample", test::SampleImage()});
  // "K3_CFV1": the block ends the array exactly, or bytes follow its trailer.
  std::vector<uint8_t> v1 = tree;
  uint32_t block = GetU32(&v1[8]);
  std::vector<uint8_t> exact(v1.begin(), v1.end());
  // Find the trailer of the block from its marker.
  size_t marker = 0;
  for (size_t i = block; i + 8 <= exact.size(); ++i) {
    if (std::memcmp(&exact[i], "CB__END", 8) == 0) {
      marker = i;
      break;
    }
  }
  EXPECT_NE(0u, marker);
  exact.resize(marker + 8);
  std::memcpy(exact.data(), "K3_CFV1", 8);
  std::memset(exact.data() + 8, 0, 56);
  seeds.push_back({"v1_exact", exact});
  std::vector<uint8_t> scanned = exact;
  scanned.resize(scanned.size() + 700, 0);
  seeds.push_back({"v1_scanned", scanned});
  return seeds;
}

TEST(FuzzCorpus, SeedsAreValidContainers) {
  std::vector<Seed> seeds = Seeds();
  for (const Seed& seed : seeds) {
    Doc doc(seed.bytes);
    EXPECT_EQ(S_OK, doc.Open()) << seed.file;
  }
  const char* write = std::getenv("KEL_WRITE_FUZZ_CORPUS");
  for (const Seed& seed : seeds) {
    std::string path = CorpusDir() + seed.file;
    if (write != nullptr && std::strcmp(write, "1") == 0) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(seed.bytes.data()),
                static_cast<std::streamsize>(seed.bytes.size()));
      ASSERT_TRUE(out.good()) << path;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      ADD_FAILURE() << "the seed " << path << " is missing from fuzz/corpus/container";
      continue;
    }
    std::vector<uint8_t> committed((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    Doc doc(committed);
    EXPECT_EQ(S_OK, doc.Open()) << path;
  }
}

TEST(FuzzCorpus, TreeSeedHoldsDirectories) {
  Doc doc(TreeImage());
  ASSERT_EQ(S_OK, doc.Open());
  KELNmdDirectory root(nullptr, 2);
  ASSERT_EQ(S_OK, root.Load(doc.root));
  ASSERT_EQ(2u, root.count);
  KELNmdDirEntry* sub = root.Find(u"Sub");
  ASSERT_NE(nullptr, sub);
  KELNmdElement* child = nullptr;
  ASSERT_EQ(S_OK, doc.root->OpenChild(sub->id, STGM_READ | STGM_TRANSACTED, &child));
  KELNmdDirectory subDir(nullptr, sub->id);
  EXPECT_EQ(S_OK, subDir.Load(child));
  EXPECT_EQ(2u, subDir.count);
  child->Release(0);
}

}  // namespace
}  // namespace kel
