#include <gtest/gtest.h>

#include "tests/engine/engine_fixture.h"

namespace kel {
namespace test {
namespace {

TEST(Smoke, WriteCommitReopenRead) {
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create());
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"a", "hello"));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  EXPECT_EQ("hello", GetStream(doc.root(), u"a"));
}

}  // namespace
}  // namespace test
}  // namespace kel
