// Many children in one storage: creating, committing, reopening, looking up
// and listing stay close to linear.
#include <gtest/gtest.h>

#include <ostream>

#include <map>
#include <string>

#include "tests/engine/engine_fixture.h"

namespace kel {
namespace test {
namespace {

// Each digit is widened to one char16_t, which is exact because to_string yields plain ASCII here:
// NameOf(7) is u"child-7".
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
    // Six children get a byte (0, 10000, up to 50000) and the rest stay empty, which is why the
    // end of the test reads "v" from 50000 but an empty string from the renamed child 7.
    if (i % 10000 == 0) {
      uint32_t n = 0;
      ASSERT_EQ(S_OK, s->Write("v", 1, &n));
    }
    s->Release();
  }
  KELIFStream* dup = nullptr;
  // The duplicate is tried once all the names are in, so the refusal depends on a lookup among
  // 60000 siblings.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, p->CreateStream(NameOf(1234).c_str(), kRW, 0, 0, &dup));
  ASSERT_EQ(S_OK, p->RenameElement(NameOf(7).c_str(), u"renamed"));
  ASSERT_EQ(S_OK, p->DestroyElement(NameOf(8).c_str()));
  ASSERT_EQ(S_OK, p->Commit(0));
  p->Release();
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"big", nullptr, kRW, nullptr, 0, &p));
  // The rename of child 7 keeps the count and the destruction of child 8 lowers it by one, so
  // 59999 names remain.
  EXPECT_EQ(static_cast<size_t>(kChildren - 1), List(p).size());
  // A stride of 997 samples 61 names from 0 to 59820, spread over the whole range.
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

// A storage large enough to look names up through its index, changed over and
// over: every lookup, listing and creation must agree with a plain model of
// the names, in a direct and in a transacted storage, and after reopening.
struct ChurnCase {
  // Also becomes part of the test's name, so it must hold characters that gtest accepts there.
  const char* label;
  // Used both for the storage and for the streams written into it.
  uint32_t mode;
};
// gtest finds this by argument lookup and shows the label in messages instead of the raw bytes of
// the struct.
void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.label; }

class NameChurnTest : public ::testing::TestWithParam<ChurnCase> {};

std::u16string Numbered(const char* prefix, int i) {
  std::u16string name;
  for (const char* c = prefix; *c != 0; ++c) name.push_back(static_cast<char16_t>(*c));
  for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
  return name;
}

// Cuts each unit to one char, which loses nothing for the ASCII names built here.
std::string Narrow(const std::u16string& name) { return std::string(name.begin(), name.end()); }

// The size comparison catches names the model lacks, and the loop catches names that are missing
// or lead to the wrong data. The name in gone is tested only if the model lacks it.
void ExpectMatchesModel(KELIStorage* p, const std::map<std::u16string, std::string>& model,
                        uint32_t readMode, const std::u16string& gone) {
  EXPECT_EQ(model.size(), List(p).size());
  for (const auto& named : model) {
    EXPECT_EQ(named.second, GetStream(p, named.first.c_str(), readMode)) << Narrow(named.first);
  }
  if (model.count(gone) == 0) {
    EXPECT_EQ("<" + Hex(STG_E_FILENOTFOUND) + ">", GetStream(p, gone.c_str(), readMode));
  }
}

TEST_P(NameChurnTest, LookupsAgreeWithTheNamesPresent) {
  constexpr int kChildren = 300;
  const uint32_t mode = GetParam().mode;
  const uint32_t readMode = (mode & STGM_TRANSACTED) != 0 ? (kRead | STGM_TRANSACTED) : kRead;
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create());
  KELIStorage* p = nullptr;
  ASSERT_EQ(S_OK, doc.root()->CreateStorage(u"big", mode, 0, 0, &p));
  std::map<std::u16string, std::string> model;
  for (int i = 0; i < kChildren; ++i) {
    const std::u16string name = Numbered("c", i);
    ASSERT_EQ(S_OK, PutStream(p, name.c_str(), Narrow(name), mode)) << i;
    // Each stream first holds its own name, so a lookup that lands on another entry shows up as
    // wrong data.
    model[name] = Narrow(name);
  }
  for (int round = 0; round < 6; ++round) {
    // Round 0 destroys c0, c3, c6 and so on, round 1 starts at c1. Names already renamed away or
    // destroyed are skipped through the model.
    for (int i = round % 3; i < kChildren; i += 3) {
      const std::u16string name = Numbered("c", i);
      if (model.count(name) == 0) continue;
      ASSERT_EQ(S_OK, p->DestroyElement(name.c_str())) << round << " " << i;
      model.erase(name);
    }
    for (int i = round; i < kChildren; i += 7) {
      const std::u16string from = Numbered("c", i);
      if (model.count(from) == 0) continue;
      // The target carries the round and the number, so it is always free: in round 0, c7 becomes
      // r0-7.
      const std::u16string to = Numbered(("r" + std::to_string(round) + "-").c_str(), i);
      ASSERT_EQ(S_OK, p->RenameElement(from.c_str(), to.c_str())) << round << " " << i;
      model[to] = model[from];
      // Erased after the copy, since the data has to be taken from the old key first.
      model.erase(from);
    }
    // Works on a different third than the one just destroyed. The names c0, c3 and so on go in
    // round 0, come back in round 2 and go again in round 3.
    for (int i = (round + 1) % 3; i < kChildren; i += 3) {
      const std::u16string name = Numbered("c", i);
      KELIFStream* s = nullptr;
      if (model.count(name) != 0) {
        EXPECT_EQ(STG_E_FILEALREADYEXISTS, p->CreateStream(name.c_str(), mode, 0, 0, &s));
        continue;
      }
      // The round marks the new data: c0 made again in round 2 holds "c0@2", so a return of its
      // first content would be noticed.
      const std::string data = Narrow(name) + "@" + std::to_string(round);
      ASSERT_EQ(S_OK, PutStream(p, name.c_str(), data, mode)) << round << " " << i;
      model[name] = data;
    }
    // This name is in the third destroyed at the start of the round, which the creations above do
    // not touch, so it is absent here.
    ExpectMatchesModel(p, model, readMode, Numbered("c", round % 3));
  }
  ASSERT_EQ(S_OK, p->Commit(0));
  p->Release();
  ASSERT_EQ(S_OK, doc.root()->Commit(0));
  ASSERT_EQ(S_OK, doc.Reopen());
  ASSERT_EQ(S_OK, doc.root()->OpenStorage(u"big", nullptr, mode, nullptr, 0, &p));
  // The last round is 5, and 5 % 3 is 2, so c2 is still gone after reopening.
  ExpectMatchesModel(p, model, readMode, Numbered("c", 2));
  p->Release();
}

INSTANTIATE_TEST_SUITE_P(Modes, NameChurnTest,
                         ::testing::Values(ChurnCase{"Direct", kRW}, ChurnCase{"Transacted", kRWT}),
                         [](const ::testing::TestParamInfo<ChurnCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace test
}  // namespace kel
