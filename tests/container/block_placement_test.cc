// Where the next catalogue block goes when the free record it must hold grows
// past the run reserved for it: the run goes back, the block goes to the end
// of the byte array, and no block is placed where positions pass 4 GiB.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "src/container/catalog.h"
#include "src/container/element.h"
#include "src/container/extent.h"
#include "src/container/free_space.h"
#include "src/container/layout_codec.h"
#include "src/container/save_catalogue.h"
#include "tests/container/container_fixture.h"

namespace kel {
namespace {

using test::RunList;

constexpr uint32_t kArraySize = 8192;
// A free run with room given up on both sides of it, which waits aside until
// the next switch. While the run is free the three merge into one record of
// the block; once the run is taken for the block they are two.
constexpr uint32_t kBefore = 1000;
constexpr uint32_t kRun = 1500;
constexpr uint32_t kRunLength = 2500;
constexpr uint32_t kAfter = kRun + kRunLength;
constexpr uint32_t kAside = 500;

// The root's name puts the block's content just below a whole kilobyte with
// one free record (1018 bytes: a 2048-byte block, which the run holds) and
// just above it with two (1038 bytes: 3072, which it does not).
constexpr size_t kRootNameUnits = 330;

class OutgrownRun : public ::testing::Test {
 protected:
  OutgrownRun() : b(kArraySize, kArraySize) {}

  void SetUp() override {
    KELNmdContainer* c = b.container.get();
    std::u16string rootName(kRootNameUnits, u'r');
    c->catalogue.Root()->name = EntryName::Copy(rootName.c_str());
    KELNmdElement* version = KELNmdElement::NewLoaded(*c->block);
    ASSERT_NE(nullptr, version);
    version->id = 2;
    c->catalogue.Root()->element = version;
    c->catalogue.Root()->live = 1;
    b.Free(kRun, kRunLength);
    // Room the current block still names: it goes aside, not to the free list.
    ASSERT_EQ(S_OK, ReleaseRun(c, KELNmdExtent::Make(kBefore, kAside)));
    ASSERT_EQ(S_OK, ReleaseRun(c, KELNmdExtent::Make(kAfter, kAside)));
    ASSERT_EQ((RunList{{kRun, kRunLength}}), b.Runs());
    ASSERT_EQ((RunList{{kBefore, kAside}, {kAfter, kAside}}), b.Pending());
  }

  test::BareContainer b;
};

TEST_F(OutgrownRun, TheRunGoesBackAndTheBlockGoesToTheEnd) {
  KELNmdContainer* c = b.container.get();
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t size = 0;
  ASSERT_EQ(S_OK, ReserveBlock(c, &offset, &length, &size));
  EXPECT_EQ(kArraySize, offset);
  EXPECT_EQ(2048u, length);
  EXPECT_EQ(2048u, size);
  EXPECT_EQ(kArraySize, c->blockOffset);
  EXPECT_EQ(2048u, c->blockLength);
  // Neither the run nor the room beside it was written over or lost.
  EXPECT_EQ((RunList{{kRun, kRunLength}}), b.Runs());
  EXPECT_EQ((RunList{{kBefore, kAside}, {kAfter, kAside}}), b.Pending());
  EXPECT_EQ(kArraySize + 2048u, c->space.End());
}

TEST_F(OutgrownRun, TheSavedBlockLiesAtTheEndAndRecordsTheRoomAsOneRun) {
  KELNmdContainer* c = b.container.get();
  ASSERT_EQ(S_OK, SaveCatalogue(c));
  const std::vector<uint8_t>& bytes = b.bytes.bytes;
  ASSERT_EQ(kArraySize + 2048u, bytes.size());
  EXPECT_EQ(kArraySize, GetU32(&bytes[8]));
  EXPECT_EQ(2048u, GetU32(&bytes[12]));
  // The block's free record: the run and the room beside it, merged.
  const uint8_t* freeRecord = &bytes[kArraySize + kBlockHeaderSize];
  ASSERT_EQ(1u, GetU32(freeRecord + 82));
  EXPECT_EQ(kBefore, GetU32(freeRecord + kRecordFixedSize));
  EXPECT_EQ(2 * kAside + kRunLength, GetU32(freeRecord + kRecordFixedSize + 4));
  // Nothing was written inside the run or the room beside it.
  for (const auto& call : b.bytes.Calls('W')) {
    EXPECT_TRUE(call.offset + call.count <= kBefore || call.offset >= kAfter + kAside)
        << call.offset << "+" << call.count;
  }
  // After the switch the room waiting aside is free and joins the run.
  EXPECT_EQ((RunList{{kBefore, 2 * kAside + kRunLength}}), b.Runs());
  EXPECT_TRUE(b.Pending().empty());
}

TEST_F(OutgrownRun, ABlockThatWouldPass4GiBAtTheEndIsRefused) {
  KELNmdContainer* c = b.container.get();
  // The byte array reports 1024 bytes short of 4 GiB: a block of 2048 at its
  // end would reach past what 32-bit positions name.
  b.bytes.reportedExtra = (uint64_t{1} << 32) - 1024 - kArraySize;
  uint32_t offset = 1;
  uint32_t length = 1;
  uint32_t size = 1;
  EXPECT_EQ(STG_E_MEDIUMFULL, ReserveBlock(c, &offset, &length, &size));
  // The run is back, the room aside untouched, nothing reserved or grown.
  EXPECT_EQ((RunList{{kRun, kRunLength}}), b.Runs());
  EXPECT_EQ((RunList{{kBefore, kAside}, {kAfter, kAside}}), b.Pending());
  EXPECT_EQ(kArraySize, c->space.End());
  EXPECT_EQ(0u, offset);
  EXPECT_EQ(0u, length);
  EXPECT_EQ(0u, size);
  // Once the array reports its true size the same reservation succeeds.
  b.bytes.reportedExtra = 0;
  ASSERT_EQ(S_OK, ReserveBlock(c, &offset, &length, &size));
  EXPECT_EQ(kArraySize, offset);
  EXPECT_EQ(2048u, length);
}

TEST_F(OutgrownRun, ASaveThatWouldPass4GiBWritesNothing) {
  KELNmdContainer* c = b.container.get();
  b.bytes.reportedExtra = (uint64_t{1} << 32) - 1024 - kArraySize;
  EXPECT_EQ(STG_E_MEDIUMFULL, SaveCatalogue(c));
  EXPECT_TRUE(b.bytes.Calls('W').empty());
  EXPECT_TRUE(b.bytes.Calls('S').empty());
  EXPECT_EQ(kArraySize, b.bytes.bytes.size());
  EXPECT_EQ((RunList{{kRun, kRunLength}}), b.Runs());
  EXPECT_EQ((RunList{{kBefore, kAside}, {kAfter, kAside}}), b.Pending());
}

}  // namespace
}  // namespace kel
