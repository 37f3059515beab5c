// Replays a fuzz target's corpus through the target itself, one test per
// input, so that every input kept there (the seeds, and the findings fixed
// since) runs in the normal test run. The target stops the process when an
// input shows a fault, which fails that input's test. KEL_FUZZ_CORPUS names
// the corpus folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kel {
namespace test {
namespace {

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(KEL_FUZZ_CORPUS, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CorpusReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusReplay, InputShowsNoFault) {
  const std::string path = std::string(KEL_FUZZ_CORPUS) + "/" + GetParam();
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path;
  std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(0, LLVMFuzzerTestOneInput(input.data(), input.size()));
}

TEST(CorpusReplay, CorpusIsThere) { EXPECT_FALSE(CorpusFiles().empty()) << KEL_FUZZ_CORPUS; }

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusReplay, ::testing::ValuesIn(CorpusFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace test
}  // namespace kel
