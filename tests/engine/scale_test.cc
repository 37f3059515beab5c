// Many children in one storage: creating, committing, reopening, looking up
// and listing stay close to linear.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/engine_fixture.h"

namespace kel {
namespace test {
namespace {

std::u16string NameOf(int i) {
  std::u16string name = u"child-";
  for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
  return name;
}

TEST(ScaleTest, SixtyThousandChildrenInOneStorage) {
  constexpr int kChildren = 60000;
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create());
  KELIStorage* p = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"big", kRW, 0, 0, &p));
  for (int i = 0; i < kChildren; ++i) {
    KELIFStream* s = nullptr;
    ASSERT_EQ(S_OK, p->CreateStream(NameOf(i).c_str(), kRW, 0, 0, &s)) << i;
    if (i % 10000 == 0) {
      uint32_t n = 0;
      ASSERT_EQ(S_OK, s->Write("v", 1, &n));
    }
    s->Release();
  }
  KELIFStream* dup = nullptr;
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, p->CreateStream(NameOf(1234).c_str(), kRW, 0, 0, &dup));
  ASSERT_EQ(S_OK, p->RenameElement(NameOf(7).c_str(), u"renamed"));
  ASSERT_EQ(S_OK, p->DestroyElement(NameOf(8).c_str()));
  ASSERT_EQ(S_OK, p->Commit(0));
  p->Release();
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"big", nullptr, kRW, nullptr, 0, &p));
  EXPECT_EQ(static_cast<size_t>(kChildren - 1), List(p).size());
  for (int i = 0; i < kChildren; i += 997) {
    if (i == 8) continue;
    KELIFStream* s = nullptr;
    ASSERT_EQ(S_OK, p->OpenStream(NameOf(i).c_str(), nullptr, kRW, 0, &s)) << i;
    s->Release();
  }
  EXPECT_EQ("v", GetStream(p, NameOf(50000).c_str()));
  EXPECT_EQ("", GetStream(p, u"renamed"));
  EXPECT_EQ("<" + Hex(STG_E_FILENOTFOUND) + ">", GetStream(p, NameOf(8).c_str()));
  p->Release();
}

}  // namespace
}  // namespace test
}  // namespace kel
