// Memory running out at any allocation of an open and a whole read: each
// failure is STG_E_INSUFFICIENTMEMORY (or leaves the call's work undone with
// that code), nothing crashes, and nothing leaks.
#include <gtest/gtest.h>

#include <string>

#include "kelsyscompfile/functions.h"
#include "tests/cfb/cfb_fixture.h"
#include "tests/support/alloc_hook.h"
#include "tests/support/interface_ref.h"

namespace kel {
namespace test {
namespace {

// A run that hit a failed allocation may still end well, so S_OK passes too. Any other code, such
// as one for a damaged file, would mean that lack of memory was reported as something else.
bool Acceptable(HRESULT rc) { return rc == S_OK || rc == S_FALSE || rc == STG_E_INSUFFICIENTMEMORY; }

// Opens and reads everything with the hook armed; allocates nothing of its
// own. The first code that is not S_OK (S_FALSE ends a listing).
HRESULT OpenAndReadAll(KELILockBytes* bytes) {
  KELIStorage* root = nullptr;
  HRESULT rc = KELNmdOpenOnILockBytes(bytes, nullptr, kReadMode, nullptr, 0, &root);
  // Nothing is released on this path, so it counts on a failed open handing out no storage.
  if (rc != S_OK) return rc;
  KELIEnumSTATSTG* list = nullptr;
  rc = root->EnumElements(0, nullptr, 0, &list);
  // One code, `rc`, both drives the loop and carries the result: a failure inside the body is
  // stored there, ends the loop, and still passes through the releases below.
  while (rc == S_OK) {
    STATSTG stat;
    uint32_t got = 0;
    rc = list->Next(1, &stat, &got);
    // With no element delivered, `stat` holds nothing to open or free, so the loop must stop
    // before it is used.
    if (got == 0) break;
    KELIFStream* stream = nullptr;
    KELIStorage* storage = nullptr;
    HRESULT opened = stat.type == STGTY_STREAM
                         ? root->OpenStream(stat.pwcsName, nullptr, STGM_READ, 0, &stream)
                         : root->OpenStorage(stat.pwcsName, nullptr, STGM_READ, nullptr, 0,
                                             &storage);
    // The name belongs to the caller and is needed only for the open above, so it is freed before
    // any result is looked at.
    KELNmdTaskMemFree(stat.pwcsName);
    if (opened != S_OK) rc = opened;
    if (stream != nullptr) {
      // Static storage keeps the buffer off the heap, where it would be counted by the hook. The
      // content read is thrown away.
      static char buffer[4096];
      uint32_t read = 0;
      do {
        opened = stream->Read(buffer, sizeof buffer, &read);
      } while (opened == S_OK && read != 0);
      KELIFStream* clone = nullptr;
      // The clone is tried only after a read that reached the end, and adds its own allocations to
      // those that can fail.
      if (opened == S_OK) opened = stream->Clone(&clone);
      if (clone != nullptr) clone->Release();
      stream->Release();
      if (opened != S_OK) rc = opened;
    }
    if (storage != nullptr) {
      KELIEnumSTATSTG* inner = nullptr;
      opened = storage->EnumElements(0, nullptr, 0, &inner);
      KELIEnumSTATSTG* copy = nullptr;
      // `inner` is null unless the listing was made, so the code has to be checked before the
      // call.
      if (opened == S_OK) opened = inner->Clone(&copy);
      if (copy != nullptr) copy->Release();
      if (inner != nullptr) inner->Release();
      storage->Release();
      if (opened != S_OK) rc = opened;
    }
  }
  if (list != nullptr) list->Release();
  root->Release();
  return rc == S_FALSE ? S_OK : rc;
}

TEST(CfbAllocFailure, EachFailedAllocationGivesItsCodeAndLeaksNothing) {
  const std::string content = ReadCfbFixture("gsf_small_v3_512.cfb");
  ASSERT_FALSE(content.empty());
  uint64_t n = 1;
  // Each round fails allocation n on a fresh byte array. If a run made 40 allocations, rounds 1 to
  // 40 would each see a failure, and round 41 would go through untouched and end the loop with n
  // at 41.
  for (; n < 10000; ++n) {
    Ref<KELILockBytes> bytes;
    *bytes.out() = MemoryBytesOf(content);
    // The hook is set after the byte array is built, and disarmed before the checks, so only
    // allocations of the call under test are counted.
    ResetAllocHook(n);
    ArmAllocHook(true);
    const HRESULT rc = OpenAndReadAll(bytes.get());
    ArmAllocHook(false);
    const bool failed = AllocationFailed();
    ResetAllocHook(0);
    if (!failed) {
      EXPECT_EQ(S_OK, rc);
      break;
    }
    EXPECT_TRUE(Acceptable(rc)) << "allocation " << n << ": " << std::hex << rc;
  }
  // The lower bound shows that at least five allocations were really failed; the upper one shows
  // that the loop ended at a run without failure and not at its limit.
  EXPECT_GT(n, 5u);
  EXPECT_LT(n, 10000u);
}

// Opens the file for writing and changes it with the hook armed; allocates
// nothing of its own. Every code is S_OK or STG_E_INSUFFICIENTMEMORY; the
// first failure is returned.
HRESULT OpenAndChange(KELILockBytes* bytes) {
  constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  // At 6000 bytes the stream lies above the usual 4096-byte cutoff, and the later cut to 100 takes
  // it below, so the move into the mini stream is exercised too.
  static char piece[6000];
  KELIStorage* root = nullptr;
  HRESULT rc = KELNmdOpenOnILockBytes(bytes, nullptr, kRW, nullptr, 0, &root);
  if (rc != S_OK) return rc;
  HRESULT first = S_OK;
  // Only the first failure is kept, and the steps go on after it, so later changes also run on a
  // file where an earlier one ran out of memory.
  auto note = [&first](HRESULT code) {
    if (first == S_OK && code != S_OK) first = code;
  };
  KELIFStream* stream = nullptr;
  note(root->CreateStream(u"new stream", kRW | STGM_CREATE, 0, 0, &stream));
  if (stream != nullptr) {
    note(stream->Write(piece, sizeof piece, nullptr));
    ULARGE_INTEGER size;
    size.QuadPart = 100;
    note(stream->SetSize(size));
    stream->Release();
  }
  KELIStorage* storage = nullptr;
  note(root->CreateStorage(u"new storage", kRW | STGM_CREATE, 0, 0, &storage));
  if (storage != nullptr) {
    note(storage->SetClass(CLSID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}));
    storage->Release();
  }
  // These names are elements of the fixture. The round without a failed allocation expects S_OK,
  // so all three must exist there.
  note(root->RenameElement(u"mini_a", u"renamed"));
  note(root->DestroyElement(u"Sub"));
  note(root->MoveElementTo(u"regular_a", root, u"copied", STGMOVE_COPY));
  KELIEnumSTATSTG* list = nullptr;
  note(root->EnumElements(0, nullptr, 0, &list));
  if (list != nullptr) list->Release();
  root->Release();
  return first;
}

TEST(CfbAllocFailure, EachFailedAllocationOfAChangeGivesItsCodeAndLeaksNothing) {
  const std::string content = ReadCfbFixture("gsf_small_v3_512.cfb");
  ASSERT_FALSE(content.empty());
  uint64_t n = 1;
  for (; n < 20000; ++n) {
    Ref<KELILockBytes> bytes;
    *bytes.out() = MemoryBytesOf(content);
    ResetAllocHook(n);
    ArmAllocHook(true);
    const HRESULT rc = OpenAndChange(bytes.get());
    ArmAllocHook(false);
    const bool failed = AllocationFailed();
    ResetAllocHook(0);
    if (!failed) {
      EXPECT_EQ(S_OK, rc);
      break;
    }
    EXPECT_TRUE(Acceptable(rc)) << "allocation " << n << ": " << std::hex << rc;
  }
  EXPECT_GT(n, 20u);
  EXPECT_LT(n, 20000u);
}

}  // namespace
}  // namespace test
}  // namespace kel
