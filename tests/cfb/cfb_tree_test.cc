// The red-black sibling trees on their own: thousands of inserts and
// removals in a scattered order, each followed by the library's check and an
// independent one, and trees built whole from sorted children.
#include "src/cfb/cfb_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "src/cfb/cfb_names.h"

namespace kel {
namespace test {
namespace {

using cfb::Entry;
using cfb::kNoStream;

// Drives the sibling tree over a plain vector of entries, where entry 0 is the storage and its
// `child` is the top of the tree. After changes the tree is judged twice: by ValidSiblingTree and
// by Blacks, which walks the links itself. The library's check comes first because Blacks has no
// guard against a cycle. Names come from a formula over the id, so no table of names is kept.
Entry Named(const std::u16string& name) {
  Entry e = cfb::UnusedEntry();
  e.kind = cfb::kStreamEntry;
  for (size_t i = 0; i < name.size(); ++i) e.name[i] = name[i];
  e.nameUnits = static_cast<uint8_t>(name.size());
  e.nameOk = true;
  return e;
}

// Blacks on every path down from `id`, or -1 when a rule is broken; also
// counts the nodes met.
int Blacks(const std::vector<Entry>& e, uint32_t id, uint32_t* nodes) {
  // A missing child counts as one black, so an empty tree gives 1, a lone black node gives 2, and
  // callers can ask for a result above 0.
  if (id == kNoStream) return 1;
  ++*nodes;
  const int left = Blacks(e, e[id].left, nodes);
  const int right = Blacks(e, e[id].right, nodes);
  if (left < 0 || right < 0 || left != right) return -1;
  const bool red = e[id].colour == cfb::kRed;
  for (uint32_t child : {e[id].left, e[id].right}) {
    if (red && child != kNoStream && e[child].colour == cfb::kRed) return -1;
  }
  return left + (red ? 0 : 1);
}

// The number at the end differs for every k below 10007, as 7919 and 10007 are primes, so no two
// ids share a name: 7 gives "Itemxx5398" (55433 % 10007).
std::u16string NameOf(uint32_t k) {
  // Names of several lengths and cases, so that both orders count.
  std::u16string name = k % 2 ? u"Item" : u"iTEM";
  for (uint32_t i = 0; i < k % 5; ++i) name += u'x';
  for (char c : std::to_string(k * 7919 % 10007)) name += static_cast<char16_t>(c);
  return name;
}

TEST(SiblingTreeTest, InsertsAndRemovalsKeepAValidTreeInTheFormatsOrder) {
  constexpr uint32_t kCount = 1500;
  std::vector<Entry> entries(kCount + 1);
  entries[0] = Named(u"Root Entry");
  entries[0].kind = cfb::kRootEntry;
  std::vector<uint32_t> up(kCount + 1, kNoStream);
  std::vector<uint32_t> touched;
  cfb::SiblingTree tree(&entries, &up, 0, &touched);
  std::set<uint32_t> present;
  auto check = [&](const char* after, uint32_t id) {
    ASSERT_TRUE(cfb::ValidSiblingTree(entries, 0)) << after << " " << id;
    uint32_t nodes = 0;
    ASSERT_GT(Blacks(entries, entries[0].child, &nodes), 0) << after << " " << id;
    // A node lost while the tree is turned could leave a smaller tree that is still balanced; the
    // count shows it.
    ASSERT_EQ(present.size(), nodes);
    std::vector<uint32_t> order;
    ASSERT_TRUE(tree.InOrder(&order, kCount + 1));
    for (size_t i = 1; i < order.size(); ++i) {
      const Entry& a = entries[order[i - 1]];
      const Entry& b = entries[order[i]];
      ASSERT_LT(cfb::CompareNames(a.name, a.nameUnits, b.name, b.nameUnits), 0);
    }
  };
  for (uint32_t i = 0; i < kCount; ++i) {
    // 613 shares no factor with 1500, so each id from 1 to 1500 is inserted once: 1, 614, 1227,
    // 340 and so on.
    const uint32_t id = 1 + (i * 613) % kCount;
    entries[id] = Named(NameOf(id));
    tree.Insert(id);
    present.insert(id);
    if (i % 50 == 0) check("insert", id);
  }
  check("inserts", 0);
  for (uint32_t i = 0; i < kCount; i += 2) {
    // i and 1500 are both even, so the remainder is even and the ids are the 750 odd ones, each
    // once: 1, 795, 89 and so on.
    const uint32_t id = 1 + (i * 397) % kCount;
    if (present.count(id) == 0) continue;
    ASSERT_EQ(id, tree.Find(entries[id].name, entries[id].nameUnits));
    tree.Remove(id);
    present.erase(id);
    check("remove", id);
  }
  // Those left have even ids and are stored as "iTEM..."; finding them in upper case shows that
  // the order ignores case.
  for (uint32_t id : present) {
    std::u16string upper;
    for (uint32_t u = 0; u < entries[id].nameUnits; ++u) {
      upper += cfb::UpperUnit(entries[id].name[u]);
    }
    ASSERT_EQ(id, tree.Find(upper.c_str(), static_cast<uint32_t>(upper.size())));
  }
  while (!present.empty()) {
    const uint32_t id = *present.begin();
    tree.Remove(id);
    present.erase(id);
    check("emptying", id);
  }
  EXPECT_EQ(kNoStream, entries[0].child);
}

TEST(SiblingTreeTest, BuiltTreesAreValidForEveryCount) {
  for (uint32_t count = 0; count < 300; ++count) {
    std::vector<Entry> entries(count + 1);
    entries[0] = Named(u"Root Entry");
    std::vector<uint32_t> sorted;
    for (uint32_t id = 1; id <= count; ++id) {
      entries[id] = Named(NameOf(id));
      sorted.push_back(id);
    }
    std::sort(sorted.begin(), sorted.end(), [&entries](uint32_t a, uint32_t b) {
      return cfb::CompareNames(entries[a].name, entries[a].nameUnits, entries[b].name,
                               entries[b].nameUnits) < 0;
    });
    std::vector<uint32_t> up(count + 1, kNoStream);
    cfb::SiblingTree tree(&entries, &up, 0, nullptr);
    // Counts from 0 to 299 cover trees whose levels are all full (such as 255) and trees with a
    // part-filled last level.
    tree.Build(sorted);
    ASSERT_TRUE(cfb::ValidSiblingTree(entries, 0)) << count;
    uint32_t nodes = 0;
    ASSERT_GT(Blacks(entries, entries[0].child, &nodes), 0) << count;
    ASSERT_EQ(count, nodes);
  }
}

TEST(SiblingTreeTest, TheCheckRefusesWhatBreaksARule) {
  std::vector<Entry> entries = {Named(u"Root Entry"), Named(u"b"), Named(u"a"), Named(u"c")};
  entries[0].child = 1;
  entries[1].left = 2;
  entries[1].right = 3;
  entries[1].colour = cfb::kBlack;
  entries[2].colour = cfb::kRed;
  entries[3].colour = cfb::kRed;
  // The plain tree has to pass, so that a refusal below comes from the change just made; a change
  // is undone before the next one.
  EXPECT_TRUE(cfb::ValidSiblingTree(entries, 0));
  entries[1].colour = cfb::kRed;  // a red top
  EXPECT_FALSE(cfb::ValidSiblingTree(entries, 0));
  entries[1].colour = cfb::kBlack;
  entries[3].colour = cfb::kBlack;  // one path with more blacks
  EXPECT_FALSE(cfb::ValidSiblingTree(entries, 0));
  entries[3].colour = cfb::kRed;
  std::swap(entries[1].left, entries[1].right);  // out of order
  EXPECT_FALSE(cfb::ValidSiblingTree(entries, 0));
  std::swap(entries[1].left, entries[1].right);
  // Entry 1 leads to 2 and 2 back to 1, so the check must stop by itself and not follow the links
  // for ever.
  entries[2].left = 1;  // a cycle
  EXPECT_FALSE(cfb::ValidSiblingTree(entries, 0));
}

}  // namespace
}  // namespace test
}  // namespace kel
