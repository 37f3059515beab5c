// Test helpers that go through the wrapper itself: a stream written through
// KELNmdStream, and the tree of a wrapped root read back.
#ifndef TESTS_WRAPPER_WRAPPER_IO_H_
#define TESTS_WRAPPER_WRAPPER_IO_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kelsyscompfile/storage.h"
#include "tests/wrapper/doc_tree.h"

namespace kel {
namespace test {

// Writes `bytes` into the stream `name` of `root` through the wrapper.
inline void PutStream(KELNmdStorage* root, const char16_t* name, const std::string& bytes,
                      uint32_t mode = STGM_READWRITE) {
  KELNmdStream* stream = nullptr;
  ASSERT_EQ(root->OpenStream(name, mode, stream), S_OK);
  uint32_t written = 0;
  EXPECT_EQ(stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written), S_OK);
  stream->Close();
}

inline Tree TreeOf(KELNmdStorage* root) {
  Tree tree;
  EXPECT_EQ(ReadTree(root->GetPtrToStgInf(), &tree), S_OK);
  return tree;
}

}  // namespace test
}  // namespace kel

#endif  // TESTS_WRAPPER_WRAPPER_IO_H_
