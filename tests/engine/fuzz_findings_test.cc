// Faults that the tree fuzz target found, each as the shortest sequence of
// storage and stream operations that shows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace kel {
namespace test {
namespace {

uint64_t SizeOf(KELIStorage* stg, const char16_t* name, uint32_t mode) {
  KELIFStream* s = nullptr;
  if (stg->OpenStream(name, nullptr, mode, 0, &s) != S_OK) return ~0ull;
  STATSTG stat = {};
  HRESULT rc = s->Stat(&stat, STATFLAG_NONAME);
  s->Release();
  return rc == S_OK ? stat.cbSize.QuadPart : ~0ull;
}

// A direct storage that has a working directory (made here by a transacted
// lookup) mirrors its direct children there by clones; a direct child written
// after its clone was taken must not show its old data to a transacted
// opening or to the listing, before or after the root's commit.
TEST(FuzzFindings, DirectChildWrittenAfterItsMirrorIsSeenWhole) {
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create());
  KELIFStream* none = nullptr;
  EXPECT_EQ(STG_E_FILENOTFOUND, doc.root()->OpenStream(u"none", nullptr, kRWT, 0, &none));
  const std::string data(1801, 'h');
  ASSERT_EQ(S_OK, PutStream(doc.root(), u"hi", data));
  EXPECT_EQ((std::vector<Listed>{{u"hi", STGTY_STREAM, 1801}}), List(doc.root()));
  EXPECT_EQ(data, GetStream(doc.root(), u"hi", kRead | STGM_TRANSACTED));
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  EXPECT_EQ(1801u, SizeOf(doc.root(), u"hi", kRead | STGM_TRANSACTED));
  EXPECT_EQ(data, GetStream(doc.root(), u"hi", kRead | STGM_TRANSACTED));
  EXPECT_EQ(data, GetStream(doc.root(), u"hi", kRead));
  ASSERT_EQ(S_OK, doc.Reopen());
  EXPECT_EQ(data, GetStream(doc.root(), u"hi", kRead | STGM_TRANSACTED));
}

}  // namespace
}  // namespace test
}  // namespace kel
