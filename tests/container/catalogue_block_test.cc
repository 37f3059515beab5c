#include "src/container/catalogue_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "src/container/extent.h"

namespace kel {
namespace {

// Collects every fault with the code an open would give.
class AllFaults : public BlockFaults {
 public:
  struct Seen {
    HRESULT code;
    KELNmdContainerFault fault;
  };
  std::vector<Seen> seen;

 protected:
  void Take(HRESULT code, const KELNmdContainerFault& fault) override {
    seen.push_back({code, fault});
  }
};

// A sound block of `count` streams, one run each, placed in shuffled order
// from offset 4096 on; the block itself lies at 1024.
void ShuffledBlock(uint32_t count, std::vector<uint32_t>* offsets, CatalogueBlock* out) {
  CatalogueBlock& block = *out;
  block.header = {static_cast<uint16_t>(count + 1), static_cast<uint16_t>(count + 2), 0, 0};
  offsets->clear();
  for (uint32_t i = 0; i < count; ++i) offsets->push_back(4096 + i * 100);
  std::mt19937 shuffle(7);
  std::shuffle(offsets->begin(), offsets->end(), shuffle);
  for (uint32_t i = 0; i <= count; ++i) {
    CatalogueEntryRecord entry;
    entry.parentId = i == 0 ? 0 : kRootId;
    entry.element.reset(new KELNmdElement());
    entry.element->id = i == 0 ? kRootId : kFirstChildId + i - 1;
    entry.element->kind = i == 0 ? STGTY_STORAGE : STGTY_STREAM;
    if (i > 0) {
      entry.element->extents = KELNmdExtent::Make((*offsets)[i - 1], 100);
      entry.element->extentCount = 1;
    }
    block.entries.push_back(std::move(entry));
  }
}

const BlockPlace kPlace = {1024, 1024, 4096 + 1000 * 100};

// Many runs out of order are ordered without a comparison sort; the verdict
// must not depend on the order they come in.
TEST(CatalogueBlockCheck, ManyShuffledRunsAreSoundAndOneSharedRunIsFound) {
  for (uint32_t count : {10u, 300u, 1000u}) {
    std::vector<uint32_t> offsets;
    CatalogueBlock sound;
    ShuffledBlock(count, &offsets, &sound);
    AllFaults none;
    ASSERT_EQ(S_OK, CheckCatalogueBlock(sound, kPlace, &none));
    EXPECT_TRUE(none.seen.empty()) << count << ": " << none.seen[0].fault.message;

    // The last entry's run, halved, moved onto the first one's second half.
    CatalogueBlock shared;
    ShuffledBlock(count, &offsets, &shared);
    shared.entries.back().element->extents->offset = offsets[0] + 50;
    shared.entries.back().element->extents->length = 50;
    AllFaults found;
    ASSERT_EQ(S_OK, CheckCatalogueBlock(shared, kPlace, &found));
    ASSERT_EQ(1u, found.seen.size()) << count;
    EXPECT_EQ(STG_E_DOCFILECORRUPT, found.seen[0].code);
    EXPECT_EQ(KEL_FAULT_RUN_OVERLAP, found.seen[0].fault.kind);
    const uint32_t ids[] = {found.seen[0].fault.id, found.seen[0].fault.otherId};
    EXPECT_NE(std::find(ids, ids + 2, kFirstChildId), ids + 2) << count;
    EXPECT_NE(std::find(ids, ids + 2, kFirstChildId + count - 1), ids + 2) << count;
  }
}

// An open stops at the first fault it refuses; what it tolerates it passes.
TEST(CatalogueBlockCheck, FirstRefusalKeepsTheFirstRefusingCode) {
  std::vector<uint32_t> offsets;
  CatalogueBlock block;
  ShuffledBlock(3, &offsets, &block);
  block.entries[0].element->kind = STGTY_STREAM;  // a root of the wrong kind is opened anyway
  FirstRefusal refusal;
  ASSERT_EQ(S_OK, CheckCatalogueBlock(block, kPlace, &refusal));
  EXPECT_EQ(S_OK, refusal.code);
  block.header.entryCount = 9;  // more than the block holds
  block.entries[2].element->id = kFirstChildId;  // out of order as well
  ASSERT_EQ(S_OK, CheckCatalogueBlock(block, kPlace, &refusal));
  EXPECT_EQ(STG_E_DOCFILECORRUPT, refusal.code);
}

}  // namespace
}  // namespace kel
