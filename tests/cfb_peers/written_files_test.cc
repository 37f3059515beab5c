// Standard compound files that the library writes, fresh and after many
// changes, read by independent peers: olefile must find exactly what the
// test wrote (tree, bytes, class ids, state bits, times where set), and
// libgsf's `gsf list` and `gsf cat` must show the same tree and bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cfb_peers/authoring.h"
#include "tests/cfb_peers/peer_documents.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace test {
namespace {

using Script = void (*)(Author*);

// One row of the suite: SetUp writes a document with this sector size by running the script, and
// each test body then hands the closed file to a peer.
struct WrittenCase {
  const char* name;
  uint32_t sectorSize;
  Script script;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of WrittenCase;
// otherwise failures print the raw bytes of the struct.
void PrintTo(const WrittenCase& c, std::ostream* os) { *os << c.name; }

// Seed 1 gives 4B454C01-1001-4321 and the bytes A1 to A8. The bytes within each field differ, so a
// reader that swaps their order gets another id.
CLSID ClassOf(uint32_t seed) {
  CLSID clsid{};
  clsid.Data1 = 0x4B454C00u + seed;
  clsid.Data2 = static_cast<uint16_t>(0x1000 + seed);
  clsid.Data3 = 0x4321;
  for (int i = 0; i < 8; ++i) clsid.Data4[i] = static_cast<uint8_t>(0xA0 + seed + i);
  return clsid;
}

// A FILETIME in 2024 and one a little later.
constexpr uint64_t kMade = 133500000000000000ull;
// FILETIME counts 100 ns units, so this is 9876.54321 seconds later, about 2 hours 44 minutes.
constexpr uint64_t kChanged = kMade + 98765432100ull;

// Each storage is made before what goes into it. Sizes 4095 and 4096 lie on either side of the
// cutoff below which a stream is kept in mini sectors.
void Fresh(Author* a) {
  EXPECT_EQ("", a->Storage("docs"));
  EXPECT_EQ("", a->Storage("docs/inner"));
  EXPECT_EQ("", a->Storage("empty storage"));
  EXPECT_EQ("", a->Stream("empty", 0));
  EXPECT_EQ("", a->Stream("one", 1));
  EXPECT_EQ("", a->Stream("docs/at_4095", 4095));
  EXPECT_EQ("", a->Stream("docs/at_4096", 4096, 4096));
  EXPECT_EQ("", a->Stream("docs/inner/big", 70000, 65536));
  EXPECT_EQ("", a->Stream("docs/inner/small", 100));
  EXPECT_EQ("", a->SetClass("", ClassOf(1)));
  EXPECT_EQ("", a->SetClass("docs", ClassOf(2)));
  EXPECT_EQ("", a->SetBits("docs", 0x12345678, 0xFFFFFFFF));
  EXPECT_EQ("", a->SetBits("docs/inner", 0xF0, 0x30));
  EXPECT_EQ("", a->SetTimes("docs", kMade, kChanged));
  EXPECT_EQ("", a->SetTimes("docs/inner", kMade + 1, kChanged + 1));
}

// Folder "s1" with 4 gives "s1/stream 4"; the root, an empty folder, gives "stream 4" without a
// leading slash.
std::string Numbered(const std::string& folder, int i) {
  return (folder.empty() ? "" : folder + "/") + "stream " + std::to_string(i);
}

// Entry 0 is the root, which exists already, so creation starts at 1. Parents must stand before
// their children.
const char* const kFolders[] = {"", "s0", "s0/t0", "s0/t0/u0", "s1", "s2", "s3", "s3/t3", "s4"};
constexpr int kFolderCount = sizeof kFolders / sizeof kFolders[0];
// Streams take size i % 8 and folder i % 9; as 8 and 9 share no factor, the first 72 streams pair
// every size with every folder.
const uint64_t kSizes[] = {0, 10, 64, 4000, 4095, 4096, 5000, 20000};

// Streams made, grown across the cutoff, shrunk, destroyed, renamed and
// moved, through two openings of the file.
void ManyChanges(Author* a) {
  for (int f = 1; f < kFolderCount; ++f) ASSERT_EQ("", a->Storage(kFolders[f]));
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ("", a->Stream(Numbered(kFolders[i % kFolderCount], i), kSizes[i % 8]));
  }
  // i % 8 is 3 here, which selects the size 4000; writing 6000 bytes at 3000 ends the stream at
  // 9000.
  for (int i = 3; i < 120; i += 8) {  // 4000 bytes grow past the cutoff by a write
    EXPECT_EQ("", a->Write(Numbered(kFolders[i % kFolderCount], i), 3000, 6000));
  }
  for (int i = 7; i < 120; i += 16) {  // 20000 bytes shrink below it
    EXPECT_EQ("", a->Resize(Numbered(kFolders[i % kFolderCount], i), 1000));
  }
  for (int i = 6; i < 120; i += 16)
    EXPECT_EQ("", a->Resize(Numbered(kFolders[i % kFolderCount], i), 4095));
  // This must follow the writes and resizes: stream 11 has just grown and stream 71 has just
  // shrunk, and both go here.
  for (int i = 1; i < 120; i += 10)
    EXPECT_EQ("", a->Destroy(Numbered(kFolders[i % kFolderCount], i)));
  EXPECT_EQ("", a->Destroy("s3"));
  EXPECT_EQ("", a->Rename("s4", "renamed storage"));
  // Number and folder have to agree with the creation loop: 4 % 9 selects "s1", and 5 % 9 selects
  // "s2" for the move below.
  EXPECT_EQ("", a->Rename(Numbered("s1", 4), "stream four, renamed"));
  EXPECT_EQ("", a->Move(Numbered("s2", 5), "s0/t0"));
  EXPECT_EQ("", a->Move("s0/t0/u0", ""));
  // The rename of "s4" must outlast this call, because the second opening sets bits on "renamed
  // storage".
  EXPECT_EQ("", a->Revert(""));
  ASSERT_EQ("", a->Close());
  ASSERT_EQ("", a->Reopen());
  // Numbers from 200 cannot clash with the first 120. The added 7 shifts the sizes, so 4095
  // becomes 4102 and crosses the cutoff.
  for (int i = 200; i < 230; ++i) EXPECT_EQ("", a->Stream(Numbered("s1", i), kSizes[i % 8] + 7));
  EXPECT_EQ("", a->Write(Numbered("s1", 200), 0, 100000));
  EXPECT_EQ("", a->Resize(Numbered("s1", 201), 0));
  EXPECT_EQ("", a->Destroy(Numbered("s1", 202)));
  // Takes again the name of the storage destroyed in the first opening.
  EXPECT_EQ("", a->Storage("s3"));
  EXPECT_EQ("", a->Stream("s3/again", 9000));
  EXPECT_EQ("", a->SetClass("s1", ClassOf(3)));
  EXPECT_EQ("", a->SetBits("renamed storage", 5, 7));
  EXPECT_EQ("", a->SetTimes("s0", kMade, kChanged));
  EXPECT_EQ("", a->SetTimes("", 0, kChanged));
}

void FromRecipe(Author* a, Recipe recipe) {
  for (const SourceEntry& entry : SourceTree(recipe)) {
    ASSERT_EQ("", entry.folder ? a->Storage(entry.path) : a->Stream(entry.path, entry.size, 65536));
  }
}

void ManySmall(Author* a) { FromRecipe(a, Recipe::kManySmall); }

void Names(Author* a) {
  FromRecipe(a, Recipe::kNames);
  // Renamed to names at the limit in other scripts.
  std::string psi = "Ψ_";
  // Two characters and these 29 make 31, the longest name a directory entry holds beside its
  // terminator; the Cyrillic name below also has 31.
  for (int i = 0; i < 29; ++i) psi += "Ψ";
  EXPECT_EQ("", a->Rename("b", psi));
  EXPECT_EQ("", a->Rename("Ordner ÄÖÜ", "ордер ордер ордер ордер ордер 1"));
}

// More FAT sectors than the header lists in a version 3 file.
void Difat(Author* a) { FromRecipe(a, Recipe::kDifat); }

// Reads little-endian from the top byte down, so bytes 01 02 00 00 give 0x0201. The cast keeps a
// byte above 0x7F from sign-extending over the others. The caller ensures that at + 3 is inside.
uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

class WrittenFiles : public ::testing::TestWithParam<WrittenCase> {
 protected:
  void SetUp() override {
    std::string missing = MissingPeer(Writer::kCreateOle);
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_FALSE(_dir.Path().empty());
    _document = _dir.File("written.cfb");
    ASSERT_EQ("", _author.Create(_document, GetParam().sectorSize));
    GetParam().script(&_author);
    // A failed ASSERT in a script returns only from that function, so the failure has to be looked
    // for here before going on.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ("", _author.Close());
    std::string bytes;
    ASSERT_TRUE(ReadDocument(_document, &bytes));
    ASSERT_GE(bytes.size(), 512u);
    EXPECT_EQ(GetParam().sectorSize == 4096 ? 4 : 3, static_cast<uint8_t>(bytes[0x1A]));
    // The header itself lists 109 FAT sectors. With 512-byte sectors these map 109 * 128 = 13952
    // sectors, about 7.1 MB, so the recipe has to write more than that.
    if (GetParam().script == Difat) {
      EXPECT_GT(Le32(bytes, 0x2C), 109u) << "FAT sectors";
      EXPECT_GE(Le32(bytes, 0x48), 1u) << "DIFAT sectors";
    }
  }

  TempDir _dir;
  std::string _document;
  Author _author;
};

TEST_P(WrittenFiles, OlefileReadsExactlyWhatWasWritten) {
  Listing found;
  ASSERT_EQ("", ReadWithPeer(_document, _dir.Path(), &found));
  EXPECT_EQ("", ModelDifference(_author.Model(), found));
  // The library reads it as the independent reader does, the times it chose too.
  Ref<KELIStorage> root;
  ASSERT_EQ(S_OK, KELNmdOpenStorage(Widen(_document).c_str(), nullptr,
                                    STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.out()));
  Listing walked;
  std::string faults;
  WalkDocument(root.get(), 4096, &walked, &faults);
  EXPECT_EQ("", faults);
  // Compares two readers with each other, which also covers times the script never set and the
  // model cannot predict.
  EXPECT_EQ("", ListingDifference(found, walked));
}

TEST_P(WrittenFiles, GsfListsTheTreeAndCatsItsStreams) {
  std::map<std::string, GsfEntry> listed;
  ASSERT_EQ("", GsfList(_document, _dir.Path(), &listed));
  std::string smallest, largest;
  uint64_t smallSize = UINT64_MAX, largeSize = 0;
  for (const auto& [key, line] : _author.Model()) {
    if (key == "/") continue;
    const std::string path = PathOfListing(key);
    SCOPED_TRACE(path);
    auto it = listed.find(path);
    ASSERT_NE(listed.end(), it) << "gsf list leaves it out";
    const bool storage = line.compare(0, 7, "storage") == 0;
    // Keys with the prefix key + "/" sort together from this position, so looking at one entry
    // suffices. The entry right after key would not do: "a-b" sorts between "a" and "a/".
    auto next = _author.Model().lower_bound(key + "/");
    const bool hasChildren =
        next != _author.Model().end() && next->first.compare(0, key.size() + 1, key + "/") == 0;
    if (storage) {
      // The tool shows a storage without children as an empty file.
      EXPECT_EQ(hasChildren ? 'd' : it->second.kind, it->second.kind);
      EXPECT_EQ(0u, it->second.size);
      continue;
    }
    const uint64_t size = std::stoull(line.substr(7));
    EXPECT_EQ('f', it->second.kind);
    EXPECT_EQ(size, it->second.size);
    // Empty streams are passed over; if there is no other, both paths stay empty and nothing is
    // extracted.
    if (size > 0 && size < smallSize) smallSize = size, smallest = path;
    if (size > largeSize) largeSize = size, largest = path;
  }
  // Every element but the root was found above, so equal counts leave no room for extra ones.
  EXPECT_EQ(_author.Model().size() - 1, listed.size()) << "gsf list shows elements not written";
  for (const std::string& path : {smallest, largest}) {
    if (path.empty() || _author.Bytes(path) == nullptr) continue;
    SCOPED_TRACE("gsf cat " + path);
    std::string bytes;
    ASSERT_EQ("", GsfCat(_document, path, _dir.Path(), &bytes));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole contents of a large
    // stream.
    EXPECT_TRUE(bytes == *_author.Bytes(path)) << bytes.size() << " bytes";
  }
}

const WrittenCase kCases[] = {
    {"Fresh512", 512, Fresh},
    {"Fresh4096", 4096, Fresh},
    {"ManyChanges512", 512, ManyChanges},
    {"ManyChanges4096", 4096, ManyChanges},
    {"ManySmall512", 512, ManySmall},
    {"ManySmall4096", 4096, ManySmall},
    {"Names512", 512, Names},
    {"Names4096", 4096, Names},
    {"FatListedOutsideTheHeader512", 512, Difat},
};
INSTANTIATE_TEST_SUITE_P(Library, WrittenFiles, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WrittenCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace kel
