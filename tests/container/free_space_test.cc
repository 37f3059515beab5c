#include "src/container/free_space.h"

#include <gtest/gtest.h>

#include "tests/container/container_fixture.h"
#include "tests/support/bounded_lock_bytes.h"

namespace kel {
namespace {

using test::BareContainer;
using test::BoundedLockBytes;
using test::RunList;

// A bare container (root entry only) over a byte array of the test's.
std::unique_ptr<KELNmdContainer> ContainerOn(KELILockBytes* bytes, uint32_t end) {
  KELNmdFileContext* context = new KELNmdFileContext();
  bytes->AddRef();
  context->byteArray = bytes;
  HRESULT rc = E_FAIL;
  std::unique_ptr<KELNmdContainer> c(new KELNmdContainer(context, u"root", rc, 1));
  EXPECT_EQ(S_OK, rc);
  c->space.SetEnd(end);
  return c;
}

TEST(FreeRun, MergesWithBothNeighbours) {
  BareContainer b(8192, 8192);
  b.Free(1000, 500);
  b.Free(3000, 200);
  b.Free(1500, 1500);
  EXPECT_EQ((RunList{{1000, 2200}}), b.Runs());
  EXPECT_EQ(1u, b.container->space.FreeList().extentCount);
  EXPECT_EQ(2200u, b.container->space.LastRun()->used);
}

TEST(FreeRun, MergesBeforeOrLinksAfter) {
  BareContainer b(8192, 8192);
  b.Free(1000, 500);
  b.Free(900, 100);
  EXPECT_EQ((RunList{{900, 600}}), b.Runs());
  b.Free(1600, 100);
  EXPECT_EQ((RunList{{900, 600}, {1600, 100}}), b.Runs());
  EXPECT_EQ(1600u, b.container->space.LastRun()->offset);
  EXPECT_EQ(2u, b.container->space.FreeList().extentCount);
}

TEST(FreeRun, RoomAlreadyFreeIsNotAddedTwice) {
  BareContainer b(8192, 8192);
  b.Free(1000, 500);
  b.Free(1200, 100);  // inside
  b.Free(900, 200);   // overlapping the front
  b.Free(1000, 500);  // the same run again
  EXPECT_EQ((RunList{{1000, 500}}), b.Runs());
}

TEST(FreeRun, EndRuleShrinksTheByteArray) {
  BareContainer b(4096, 4096);
  b.Free(3072, 1024);
  EXPECT_EQ(3072u, b.bytes.bytes.size());
  EXPECT_EQ(3072u, b.container->space.End());
  EXPECT_TRUE(b.Runs().empty());
  EXPECT_EQ(nullptr, b.container->space.LastRun());
  EXPECT_EQ(0u, b.container->space.FreeList().extentCount);

  BareContainer two(4096, 4096);
  two.Free(1000, 100);
  two.Free(3072, 1024);
  EXPECT_EQ((RunList{{1000, 100}}), two.Runs());
  EXPECT_EQ(1000u, two.container->space.LastRun()->offset);
}

TEST(FreeRun, FailedShrinkStillMovesTheEnd) {
  BareContainer b(4096, 4096);
  b.bytes.failSetSize = true;
  b.Free(3072, 1024);
  EXPECT_EQ(3072u, b.container->space.End());
  EXPECT_EQ(4096u, b.bytes.bytes.size());
  EXPECT_TRUE(b.Runs().empty());
}

TEST(FreeRun, NoEndRuleWhileTearingDownOrIntoScratch) {
  BareContainer b(4096, 4096);
  b.container->space.StopTrimming();
  b.Free(3072, 1024);
  EXPECT_EQ((RunList{{3072, 1024}}), b.Runs());
  EXPECT_EQ(4096u, b.bytes.bytes.size());
  EXPECT_EQ(4096u, b.container->space.End());

  BareContainer s(4096, 4096);
  KELNmdElement scratch;
  ASSERT_EQ(S_OK, FreeRun(s.container.get(), KELNmdExtent::Make(3072, 1024), &scratch));
  ASSERT_EQ(S_OK, FreeRun(s.container.get(), KELNmdExtent::Make(2048, 1024), &scratch));
  EXPECT_EQ((RunList{{2048, 2048}}), test::RunsOf(&scratch));
  EXPECT_EQ(4096u, s.bytes.bytes.size());
}

TEST(FreeRun, WithoutFreeSpaceElement) {
  EXPECT_EQ(S_OK, FreeRun(nullptr, nullptr, nullptr));
  EXPECT_EQ(STG_E_INVALIDHEADER, FreeRun(nullptr, KELNmdExtent::Make(1, 1), nullptr));
}

TEST(Allocate, BestFitTakesTheLastOfTheShortest) {
  BareContainer b(8192, 8192);
  b.Free(1000, 300);
  b.Free(2000, 150);
  b.Free(3000, 150);
  uint32_t offset, allocated, usable;
  ASSERT_EQ(S_OK, Allocate(b.container.get(), 100, 100, &offset, &allocated, &usable, 0, nullptr));
  EXPECT_EQ(3000u, offset);
  EXPECT_EQ(100u, allocated);
  EXPECT_EQ(100u, usable);
  EXPECT_EQ((RunList{{1000, 300}, {2000, 150}, {3100, 50}}), b.Runs());
  EXPECT_EQ(50u, b.container->space.LastRun()->used);
  EXPECT_EQ(3000u, b.container->blockOffset);
  EXPECT_EQ(100u, b.container->blockLength);
}

TEST(Allocate, AtTheEndWhenNothingFits) {
  BareContainer b(8192, 8192);
  b.Free(1000, 150);
  uint32_t offset, allocated, usable;
  ASSERT_EQ(S_OK, Allocate(b.container.get(), 500, 200, &offset, &allocated, &usable, 0, nullptr));
  EXPECT_EQ(8192u, offset);
  EXPECT_EQ(500u, allocated);
  EXPECT_EQ(500u, usable);
  EXPECT_EQ(8692u, b.container->space.End());
  EXPECT_EQ(200u, b.container->blockLength);
}

TEST(Allocate, EndCoversThePieceEvenPastAStaleEnd) {
  // A failed shrink leaves the array longer than end: the piece at the
  // array's end still ends within end.
  BareContainer b(8192, 6000);
  uint32_t offset, allocated, usable;
  ASSERT_EQ(S_OK, Allocate(b.container.get(), 500, 500, &offset, &allocated, &usable, 0, nullptr));
  EXPECT_EQ(8192u, offset);
  EXPECT_EQ(8692u, b.container->space.End());
}

TEST(Allocate, ExactRunIsUnlinkedAndLastFreeMovesBack) {
  BareContainer b(8192, 8192);
  b.Free(1000, 100);
  b.Free(2000, 200);
  uint32_t offset, allocated, usable;
  ASSERT_EQ(S_OK, Allocate(b.container.get(), 200, 200, &offset, &allocated, &usable, 0, nullptr));
  EXPECT_EQ(2000u, offset);
  EXPECT_EQ((RunList{{1000, 100}}), b.Runs());
  EXPECT_EQ(1000u, b.container->space.LastRun()->offset);
  EXPECT_EQ(1u, b.container->space.FreeList().extentCount);
}

TEST(Allocate, TakenRunIsHandedOverWhole) {
  BareContainer b(8192, 8192);
  b.Free(1000, 5000);
  uint32_t offset, allocated, usable;
  KELNmdExtent* taken = nullptr;
  ASSERT_EQ(S_OK, Allocate(b.container.get(), 3072, 3072, &offset, &allocated, &usable, 0, &taken));
  ASSERT_NE(nullptr, taken);
  EXPECT_EQ(1000u, offset);
  EXPECT_EQ(5000u, allocated);
  EXPECT_EQ(5000u, taken->length);
  EXPECT_TRUE(b.Runs().empty());
  EXPECT_EQ(nullptr, b.container->space.LastRun());
  EXPECT_EQ(8192u, b.container->space.End());
  taken->Release();
}

TEST(Allocate, ReuseModeHandsOutTheReservedRegion) {
  BareContainer b(8192, 8192);
  b.container->blockOffset = 4096;
  b.container->blockLength = 2048;
  uint32_t offset, allocated, usable;
  ASSERT_EQ(S_OK,
            Allocate(b.container.get(), 1500, 1500, &offset, &allocated, &usable, 1, nullptr));
  EXPECT_EQ(4096u, offset);
  EXPECT_EQ(2048u, allocated);
  EXPECT_EQ(1500u, usable);
}

TEST(Allocate, NoSizeMeansNoPlacement) {
  BareContainer b(8192, 8192);
  b.Free(1000, 500);
  b.bytes.failStat = true;
  uint32_t offset = 1, allocated = 1, usable = 1;
  EXPECT_EQ(STG_E_ACCESSDENIED,
            Allocate(b.container.get(), 100, 100, &offset, &allocated, &usable, 0, nullptr));
  EXPECT_EQ(0u, offset);
  EXPECT_EQ(0u, usable);
  EXPECT_EQ((RunList{{1000, 500}}), b.Runs());
}

// A large stream piece at the end starts on a 64 KiB boundary, the room
// skipped becoming a free run; smaller pieces and other data keep the plain
// rule.
struct AlignCase {
  const char* name;
  uint32_t arraySize;
  uint32_t want;
  bool streamPiece;
  uint32_t offset;  // where the piece goes
  RunList free;     // the free list afterwards
};
void PrintTo(const AlignCase& c, std::ostream* os) { *os << c.name; }

class AlignedPiece : public ::testing::TestWithParam<AlignCase> {};

TEST_P(AlignedPiece, GoesWhereTheRuleSays) {
  const AlignCase& k = GetParam();
  BareContainer b(k.arraySize, k.arraySize);
  uint32_t offset, allocated, usable;
  ASSERT_EQ(S_OK, Allocate(b.container.get(), k.want, k.want, &offset, &allocated, &usable, 0,
                           nullptr, k.streamPiece));
  EXPECT_EQ(k.offset, offset);
  EXPECT_EQ(k.want, allocated);
  EXPECT_EQ(static_cast<uint64_t>(k.offset) + k.want, b.container->space.End());
  EXPECT_EQ(k.free, b.Runs());
}

INSTANTIATE_TEST_SUITE_P(
    Allocate, AlignedPiece,
    ::testing::Values(
        AlignCase{"LargeStreamPieceSkipsToTheBoundary", 8192, 0x10000, true, 0x10000,
                  RunList{{8192, 0x10000 - 8192}}},
        AlignCase{"OnTheBoundaryAlreadySkipsNothing", 0x20000, 0x30000, true, 0x20000, RunList{}},
        AlignCase{"SmallerStreamPieceStaysAtTheEnd", 8192, 0xFFFF, true, 8192, RunList{}},
        AlignCase{"OtherDataStaysAtTheEnd", 8192, 0x10000, false, 8192, RunList{}}),
    [](const ::testing::TestParamInfo<AlignCase>& info) { return std::string(info.param.name); });

TEST(Allocate, TheSkippedRoomCountsTowardsFourGigabytes) {
  BareContainer b(8192, 8192);
  uint32_t offset, allocated, usable;
  const uint32_t want = 0xFFFFFFFFu - 8192u - 100u;  // fits from 8192, not from 65536
  EXPECT_EQ(STG_E_MEDIUMFULL,
            Allocate(b.container.get(), want, want, &offset, &allocated, &usable, 0, nullptr, true));
  EXPECT_EQ(RunList{}, b.Runs());
}

TEST(Allocate, ContainerNeverPassesFourGigabytes) {
  BareContainer b(8192, 8192);
  uint32_t offset, allocated, usable;
  EXPECT_EQ(STG_E_MEDIUMFULL, Allocate(b.container.get(), 0xFFFFF000u, 0xFFFFF000u, &offset,
                                       &allocated, &usable, 0, nullptr));
}

TEST(Allocate, NeverPlacesARunPastWhatTheByteArrayAddresses) {
  // A byte array that takes a write starting below its reach and ending past
  // it (as a file does at 2 GiB) can never again have room placed or cut at
  // its end; such a run is not handed out.
  auto* bytes = new BoundedLockBytes(64 * 1024, BoundedLockBytes::Crossing::kWhole);
  bytes->bytes.assign(8192, '\0');
  {
    std::unique_ptr<KELNmdContainer> c = ContainerOn(bytes, 8192);
    ASSERT_EQ(S_OK, FreeRun(c.get(), KELNmdExtent::Make(1000, 500), nullptr));
    uint32_t offset = 1, allocated = 1, usable = 1;
    EXPECT_EQ(STG_E_MEDIUMFULL,
              Allocate(c.get(), 60000, 30000, &offset, &allocated, &usable, 0, nullptr));
    EXPECT_EQ(0u, offset);
    EXPECT_EQ(0u, allocated);
    EXPECT_EQ(8192u, c->space.End());
    EXPECT_EQ((RunList{{1000, 500}}), test::RunsOf(&c->space.FreeList()));
    // A run that ends on the last byte the array addresses is still placed,
    // and room from the free list is never in question.
    ASSERT_EQ(S_OK, Allocate(c.get(), 65536 - 8192, 65536 - 8192, &offset, &allocated, &usable, 0,
                             nullptr));
    EXPECT_EQ(8192u, offset);
    EXPECT_EQ(65536u, c->space.End());
    ASSERT_EQ(S_OK, Allocate(c.get(), 400, 400, &offset, &allocated, &usable, 0, nullptr));
    EXPECT_EQ(1000u, offset);
  }
  EXPECT_EQ(0u, bytes->Release());
}

TEST(Allocate, AByteArrayOfFourGigabytesOrMoreHasNoRoomAtItsEnd) {
  // Its size must not be taken modulo 4 GiB, which would place runs over the
  // envelope and the data.
  struct Huge : test::ScriptedLockBytes {
    HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t flag) override {
      HRESULT rc = ScriptedLockBytes::Stat(stat, flag);
      stat->cbSize.QuadPart = 0x100000000ull + 100;
      return rc;
    }
  } bytes;
  std::unique_ptr<KELNmdContainer> c = ContainerOn(&bytes, 64);
  uint32_t offset = 1, allocated = 1, usable = 1;
  EXPECT_EQ(STG_E_MEDIUMFULL,
            Allocate(c.get(), 100, 100, &offset, &allocated, &usable, 0, nullptr));
  EXPECT_EQ(0u, offset);
  uint32_t size = 0;
  EXPECT_EQ(S_OK, c->block->context->GetSize(&size));
  EXPECT_EQ(0xFFFFFFFFu, size);
  EXPECT_TRUE(bytes.Calls('W').empty());
}

TEST(FreeSpace, ManyRunsStayFast) {
  // Tens of thousands of runs: freeing and allocating go through the indexes.
  const uint32_t kRuns = 60000;
  BareContainer b(64 + 2 * kRuns * 100, 64 + 2 * kRuns * 100);
  for (uint32_t i = 0; i < kRuns; ++i) b.Free(64 + 200 * i, 100);
  EXPECT_EQ(kRuns, b.container->space.FreeList().extentCount);
  for (uint32_t i = 0; i < kRuns; ++i) b.Free(64 + 200 * i + 100, 100);
  // Every other gap closed: all but the last merged into one run cut off at the end.
  EXPECT_EQ(0u, b.container->space.FreeList().extentCount);
  EXPECT_EQ(64u, b.container->space.End());
  BareContainer c(64 + 2 * kRuns * 100, 64 + 2 * kRuns * 100 + 1);
  for (uint32_t i = 0; i < kRuns; ++i) c.Free(64 + 200 * i, 100);
  uint32_t offset, allocated, usable;
  for (uint32_t i = 0; i < kRuns; ++i) {
    ASSERT_EQ(S_OK,
              Allocate(c.container.get(), 100, 100, &offset, &allocated, &usable, 0, nullptr));
  }
  EXPECT_EQ(0u, c.container->space.FreeList().extentCount);
}

}  // namespace
}  // namespace kel

namespace kel {
namespace {

// The table of runs handed out: what is put is taken once, and only with its
// length; records gone leave room that later puts reuse, however many come.
TEST(RunTable, TakesWhatWasPutOnceAndOnlyWithItsLength) {
  RunTable table;
  EXPECT_FALSE(table.Take(4096, 100));
  for (uint32_t i = 1; i <= 5000; ++i) ASSERT_TRUE(table.Put(i * 65536, i));
  ASSERT_TRUE(table.Put(65536, 7));  // replaces what the offset held
  EXPECT_FALSE(table.Take(65536, 1));
  EXPECT_TRUE(table.Take(65536, 7));
  EXPECT_FALSE(table.Take(65536, 7));
  for (uint32_t i = 2; i <= 5000; ++i) ASSERT_TRUE(table.Take(i * 65536, i)) << i;
  // Puts and takes in turn far beyond the table's size stay found.
  for (uint32_t round = 0; round < 20000; ++round) {
    ASSERT_TRUE(table.Put(64 + round * 8, round));
    ASSERT_TRUE(table.Take(64 + round * 8, round));
  }
  ASSERT_TRUE(table.Put(4096, 1));
  table.Clear();
  EXPECT_FALSE(table.Take(4096, 1));
}

}  // namespace
}  // namespace kel
