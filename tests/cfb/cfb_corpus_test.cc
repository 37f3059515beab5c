// Files made by other writers open with exactly the content an independent
// reader found in them: every path, kind, size, SHA-256, class id, state
// bits and time, by path and on a byte array, and the header as stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kelsyscompfile/functions.h"
#include "src/cfb/cfb_file.h"
#include "tests/cfb/cfb_fixture.h"
#include "tests/support/interface_ref.h"
#include "tests/support/sha256.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace test {
namespace {

class CorpusTest : public ::testing::TestWithParam<const char*> {
 protected:
  // A fatal failure here keeps the test body from running, so no test compares against
  // expectations that were not loaded.
  void SetUp() override { ASSERT_TRUE(ReadCfbExpectation(GetParam(), &json)); }
  // Opens, reads everything and compares it with the expected content.
  void CheckRoot(KELIStorage* root, uint32_t piece) {
    ElementFacts rootFacts;
    ASSERT_EQ(S_OK, FactsOfStorage(root, &rootFacts));
    Tree tree;
    ASSERT_EQ(S_OK, ReadTree(root, &tree, piece));
    Tree expected;
    ElementFacts expectedRoot;
    ExpectedTree(json, &expected, &expectedRoot);
    EXPECT_EQ(expectedRoot, rootFacts);
    // The equal count, together with the lookup of every expected path below, rules out extra
    // elements as well as missing ones.
    EXPECT_EQ(expected.size(), tree.size());
    for (const auto& item : expected) {
      auto found = tree.find(item.first);
      ASSERT_NE(found, tree.end()) << item.first;
      EXPECT_EQ(item.second, found->second) << item.first;
    }
  }
  JsonValue json;
};

TEST_P(CorpusTest, OpensByPathWithExactlyTheExpectedContent) {
  std::string file;
  ASSERT_TRUE(ReadWholeFile(CfbFixturePath(GetParam()), &file));
  // The file's own hash is compared first, so a fixture that has changed can be told from a fault
  // in reading it.
  EXPECT_EQ(json["file_sha256"].text, Sha256Hex(file));
  const std::u16string path = Widen(CfbFixturePath(GetParam()));
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdOpenStorage(path.c_str(), nullptr, kReadMode, nullptr, 0, root.out()));
  CheckRoot(root.get(), 4096);
  STATSTG stat;
  ASSERT_EQ(S_OK, root->Stat(&stat, STATFLAG_DEFAULT));
  // The name is the one stored in the root entry and not the path the file was opened by.
  // STATFLAG_DEFAULT asks for it, so it has to be freed below.
  EXPECT_EQ(json["root"]["name"].text, Utf8Of(stat.pwcsName));
  EXPECT_EQ(kReadMode, stat.grfMode);
  KELNmdTaskMemFree(stat.pwcsName);
}

TEST_P(CorpusTest, OpensOnAByteArrayTransactedWithTheSameContentInOddPieces) {
  Ref<KELILockBytes> bytes;
  *bytes.out() = MemoryBytesOf(ReadCfbFixture(GetParam()));
  ASSERT_NE(nullptr, bytes.get());
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdOpenOnILockBytes(bytes.get(), nullptr, kReadMode | STGM_TRANSACTED, nullptr,
                                         0, root.out()));
  // 333 divides neither the 64-byte mini sectors nor the 512-byte and 4096-byte sectors, so reads
  // start and stop in the middle of sectors and run across their borders.
  CheckRoot(root.get(), 333);
}

TEST_P(CorpusTest, HeaderAndMiniStreamAreReadAsStored) {
  Ref<KELILockBytes> bytes;
  *bytes.out() = MemoryBytesOf(ReadCfbFixture(GetParam()));
  cfb::CompoundFile* file = nullptr;
  cfb::LoadReport report;
  // The default options are used first, and the header is compared field by field with what the
  // independent reader saw.
  ASSERT_EQ(S_OK, cfb::CompoundFile::Load(bytes.get(), cfb::LoadOptions(), &file, &report));
  const JsonValue& h = json["header"];
  const cfb::Header& header = file->header();
  EXPECT_EQ(h["minor_version"].AsUint(), header.minorVersion);
  EXPECT_EQ(h["major_version"].AsUint(), header.majorVersion);
  EXPECT_EQ(h["sector_shift"].AsUint(), header.sectorShift);
  EXPECT_EQ(h["num_fat_sectors"].AsUint(), header.fatSectors);
  EXPECT_EQ(h["first_dir_sector"].AsUint(), header.firstDirectorySector);
  EXPECT_EQ(h["first_minifat_sector"].AsUint(), header.firstMiniFatSector);
  EXPECT_EQ(h["num_minifat_sectors"].AsUint(), header.miniFatSectors);
  EXPECT_EQ(h["num_difat_sectors"].AsUint(), header.difatSectors);
  EXPECT_EQ(json["root"]["mini_stream_size"].AsUint(), file->MiniStreamSize());
  EXPECT_TRUE(report.faults.empty());
  // Released before the second load stores its own result in the same pointer.
  file->Release();
  // Asked for everything, the examination finds no fault either, and no
  // sector that the FAT holds as taken but nothing reaches.
  cfb::LoadOptions all;
  all.allFaults = true;
  cfb::LoadReport full;
  ASSERT_EQ(S_OK, cfb::CompoundFile::Load(bytes.get(), all, &file, &full));
  EXPECT_TRUE(full.faults.empty());
  // Other kinds of note are allowed; only a sector that is taken but not reached fails the test.
  for (const cfb::Finding& note : full.notes) {
    EXPECT_NE(cfb::FindingKind::kOrphanSector, note.kind) << note.sector;
  }
  // The loader's count and its map of sectors in use must tell the same story, so the set flags
  // are counted again here.
  EXPECT_EQ(file->UsedSectors(),
            std::count(file->SectorsInUse().begin(), file->SectorsInUse().end(), true));
  file->Release();
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusTest, ::testing::ValuesIn(kCfbFixtures),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "gsf_small_v3_512.cfb" becomes "gsf_small_v3_512_cfb". Fixtures that
                           // differ only in punctuation would end up with the same name, which the
                           // framework does not accept.
                           std::string name = info.param;
                           for (char& c : name) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can have.
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace test
}  // namespace kel
