// Standard compound files made by other writers, changed in place through
// the library and committed: olefile must find every element the changes
// did not touch exactly as it was (bytes, class ids, state bits, times), and
// the changed ones as the test made them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cfb_peers/authoring.h"
#include "tests/cfb_peers/peer_documents.h"
#include "tests/support/temp_dir.h"

#ifndef KEL_TEST_DATA
#error "KEL_TEST_DATA must name the tests' data folder"
#endif

namespace kel {
namespace test {
namespace {

struct InPlaceCase {
  const char* name;
  const char* fixture;  // a file of tests/data/cfb, or null: made by gsf createole
};
void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class ChangedInPlace : public ::testing::TestWithParam<InPlaceCase> {
 protected:
  void SetUp() override {
    std::string missing = MissingPeer(Writer::kCreateOle);
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_FALSE(_dir.Path().empty());
    _document = _dir.File("changed.cfb");
    if (GetParam().fixture != nullptr) {
      std::error_code error;
      std::filesystem::copy_file(std::string(KEL_TEST_DATA "/cfb/") + GetParam().fixture, _document,
                                 error);
      ASSERT_FALSE(error) << error.message();
    } else {
      const std::string source = _dir.File("source");
      ASSERT_TRUE(WriteSourceTree(source, {{"", true, 0}}) &&
                  WriteSourceTree(source, SourceTree(Recipe::kManySmall)));
      ASSERT_EQ("", MakeDocument(Writer::kCreateOle, source, _document, _dir.Path()));
    }
    ASSERT_EQ("", ReadWithPeer(_document, _dir.Path(), &_before));
  }

  TempDir _dir;
  std::string _document;
  Listing _before;
};

// The streams of `listing` by UTF-8 path, with their sizes.
std::vector<std::pair<std::string, uint64_t>> Streams(const Listing& listing) {
  std::vector<std::pair<std::string, uint64_t>> streams;
  for (const auto& [key, line] : listing) {
    if (line.compare(0, 7, "stream ") == 0) {
      streams.emplace_back(PathOfListing(key), std::stoull(line.substr(7)));
    }
  }
  return streams;
}

TEST_P(ChangedInPlace, KeepsEveryUntouchedStreamByteForByte) {
  const auto streams = Streams(_before);
  ASSERT_GE(streams.size(), 4u);
  // A small stream replaced by one past the cutoff, the last destroyed, one
  // in the middle renamed; a stream and a storage with a stream added.
  size_t small = 0;
  while (small + 1 < streams.size() &&
         (streams[small].second == 0 || streams[small].second >= 4096)) {
    ++small;
  }
  const size_t renamed = small == streams.size() / 2 ? small + 1 : streams.size() / 2;
  ASSERT_NE(renamed, streams.size() - 1);
  Author author;
  ASSERT_EQ("", author.Open(_document, _before));
  EXPECT_EQ("", author.Replace(streams[small].first, 6000));
  EXPECT_EQ("", author.Destroy(streams.back().first));
  EXPECT_EQ("", author.Rename(streams[renamed].first, "renamed by the library"));
  EXPECT_EQ("", author.Stream("added stream", 5000));
  EXPECT_EQ("", author.Storage("added storage"));
  EXPECT_EQ("", author.Stream("added storage/inner", 100));
  ASSERT_EQ("", author.Close());

  Listing after;
  ASSERT_EQ("", ReadWithPeer(_document, _dir.Path(), &after));
  EXPECT_EQ("", ModelDifference(author.Model(), after));
  size_t untouched = 0;
  for (const auto& [key, line] : after) untouched += _before.count(key) && _before.at(key) == line;
  EXPECT_GE(untouched + 3, _before.size()) << "fewer elements kept than the changes allow";
}

const InPlaceCase kCases[] = {
    {"MadeByCreateOle", nullptr},
    {"WordProcessorDocument", "lo_hello_from_txt.doc"},
    {"PresentationDocument", "lo_slides_from_fodp.ppt"},
    {"Version4WithAFatSectorPastTheEnd", "gsf_tree_v4_4096_libgsf_bug.cfb"},
    {"CompatibilityLayerFile", "wine_small_v3_512.cfb"},
};
INSTANTIATE_TEST_SUITE_P(Peers, ChangedInPlace, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<InPlaceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace kel
