// How deep storages go: a host creates and opens them down to the limit, and
// a document nested far deeper (made below the engine) opens down to the
// limit and then answers with a clear code, never exhausting the stack.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "src/engine/storage_handle.h"
#include "tests/container/doc_fixture.h"
#include "tests/engine/engine_fixture.h"

namespace kel {
namespace test {
namespace {

TEST(StorageDepth, CreatedAndOpenedDownToTheLimitAndNoDeeper) {
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create());
  std::vector<KELIStorage*> chain = {doc.root()};
  for (uint32_t level = 1; level <= kMaxStorageDepth; ++level) {
    KELIStorage* next = nullptr;
    ASSERT_EQ(S_OK, chain.back()->CreateStorage(u"d", kRW, 0, 0, &next)) << level;
    chain.push_back(next);
  }
  KELIStorage* deeper = reinterpret_cast<KELIStorage*>(1);
  EXPECT_EQ(STG_E_TOOMANYOPENFILES, chain.back()->CreateStorage(u"d", kRW, 0, 0, &deeper));
  EXPECT_EQ(nullptr, deeper);
  ASSERT_EQ(S_OK, PutStream(chain.back(), u"leaf", "deep"));
  for (size_t i = chain.size() - 1; i > 0; --i) {
    ASSERT_EQ(S_OK, chain[i]->Commit(0));
    chain[i]->Release();
  }
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen(kRead));
  chain = {doc.root()};
  for (uint32_t level = 1; level <= kMaxStorageDepth; ++level) {
    KELIStorage* next = nullptr;
    ASSERT_EQ(S_OK, chain.back()->OpenStorage(u"d", nullptr, kRead, nullptr, 0, &next)) << level;
    chain.push_back(next);
  }
  EXPECT_EQ("deep", GetStream(chain.back(), u"leaf"));
  for (size_t i = chain.size() - 1; i > 0; --i) chain[i]->Release();
}

TEST(StorageDepth, FarDeeperDocumentOpensToTheLimitWithAClearCode) {
  const std::vector<uint8_t> image = NestedImage(5000);
  ASSERT_FALSE(image.empty());
  void* block = nullptr;
  KELNmdMemAlloc(&block, image.size());
  ASSERT_NE(nullptr, block);
  std::memcpy(block, image.data(), image.size());
  KELILockBytes* bytes = nullptr;
  ASSERT_EQ(S_OK, KELNmdCreateMemILockBytes(&bytes, block, image.size(), 1));
  for (uint32_t mode : {kRead, kRW, kRWT}) {
    HRESULT opened = E_FAIL;
    KELIStorage* root = new KELNmdIntStg(bytes, nullptr, mode, nullptr, opened, 0);
    ASSERT_EQ(S_OK, opened);
    std::vector<KELIStorage*> chain = {root};
    HRESULT rc = S_OK;
    while (rc == S_OK && chain.size() <= 5000) {
      KELIStorage* next = nullptr;
      rc = chain.back()->OpenStorage(u"d", nullptr, mode, nullptr, 0, &next);
      if (rc == S_OK) chain.push_back(next);
    }
    EXPECT_EQ(STG_E_TOOMANYOPENFILES, rc);
    EXPECT_EQ(kMaxStorageDepth + 1, chain.size());
    // Committing and closing the whole open chain at once stays within bounds.
    if (mode != kRead) {
      EXPECT_EQ(S_OK, root->Commit(0));
    }
    for (size_t i = chain.size(); i-- > 0;) chain[i]->Release();
  }
  bytes->Release();
}

}  // namespace
}  // namespace test
}  // namespace kel
