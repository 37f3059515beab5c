// Examining a sound document while each allocation fails in turn: running out
// of memory is answered as such, never as damage of the document.
#include <gtest/gtest.h>

#include <cstdio>

#include "kelsyscompfile/examine.h"
#include "kelsyscompfile/functions.h"
#include "tests/reliability/commit_loop.h"
#include "tests/reliability/workload.h"
#include "tests/support/alloc_hook.h"

namespace kel {
namespace test {
namespace {

// The context must point to an int, which goes up by one for each fault reported.
void CountFault(void* context, const KELNmdContainerFault*) { ++*static_cast<int*>(context); }

TEST(AllocationFailure, ExaminingASoundDocumentNeverReportsDamage) {
  constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  Ref<KELILockBytes> bytes;
  ASSERT_EQ(S_OK, KELNmdCreateMemILockBytes(bytes.out(), nullptr, 0, 1));
  {
    // The scope releases the storages before the examination, which then works on the bytes alone.
    Ref<KELIStorage> root;
    ASSERT_EQ(S_OK, KELNmdCreateOnILockBytes(bytes.get(), kRW | STGM_CREATE, 0, root.out()));
    ASSERT_EQ(S_OK, WriteFirstLoopState(root.get()));
    Ref<KELIStorage> box;
    ASSERT_EQ(S_OK, root->OpenStorage(u"box", nullptr, kRW, nullptr, 0, box.out()));
    for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(S_OK, WriteLoopState(root.get(), box.get(), n));
  }
  int faults = 0;
  KELNmdContainerInfo info;
  // Without any failure the document must pass, or the answers below would prove nothing.
  ASSERT_EQ(S_OK, KELNmdVerifyContainer(bytes.get(), CountFault, &faults));
  ASSERT_EQ(S_OK, KELNmdInspectContainer(bytes.get(), &info));

  uint64_t total = 0;
  // Round 0 fails no allocation and counts those made by both calls; round n then fails the nth.
  // With a total of 4, the loop runs rounds 0 to 4.
  for (uint64_t n = 0; n == 0 || n <= total; ++n) {
    ResetAllocHook(n);
    ArmAllocHook(true);
    faults = 0;
    const HRESULT verified = KELNmdVerifyContainer(bytes.get(), CountFault, &faults);
    const HRESULT inspected = KELNmdInspectContainer(bytes.get(), &info);
    // Disarmed before the checks, whose own allocations must neither be counted nor fail.
    ArmAllocHook(false);
    if (n == 0) total = AllocationsCounted();
    ResetAllocHook(0);
    EXPECT_TRUE(verified == S_OK || verified == STG_E_INSUFFICIENTMEMORY)
        << "allocation " << n << ": verification answered " << std::hex << verified;
    // Running out of memory may end the verification early, but must not be reported as a fault.
    EXPECT_EQ(0, faults) << "allocation " << n;
    EXPECT_TRUE(inspected == S_OK || inspected == STG_E_INSUFFICIENTMEMORY)
        << "allocation " << n << ": the layout examination answered " << std::hex << inspected;
  }
  // A total of 0 would end the loop after round 0 with nothing tested.
  EXPECT_GT(total, 0u);
  std::printf("allocation failure, examination: %llu allocations failed in turn\n",
              static_cast<unsigned long long>(total));
}

}  // namespace
}  // namespace test
}  // namespace kel
