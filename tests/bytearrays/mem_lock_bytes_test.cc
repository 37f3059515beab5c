/*
 * Exercises the byte array kept in memory, from its creation over an empty or a given block to the
 * block the host gets back. The MemArray fixture holds one array per test and checks in TearDown
 * that its last reference goes. Tests write or resize through the interface, then read back or
 * fetch the block with KELNmdGetMemFromILockBytes, whose pointer can change whenever the array
 * grows. Blocks come from KELNmdMemAlloc, and the owns argument decides whether the array or the
 * host frees them. Sizes stay below 4 GiB, and several tests use values whose low 32 bits look
 * harmless.
 */
#include "kelsyscompfile/mem_lock_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "tests/support/bounded_lock_bytes.h"
#include "tests/support/failing_lock_bytes.h"

namespace {

// Carries the full 64 bits, so offsets from 4 GiB up can be tried.
ULARGE_INTEGER At(uint64_t v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}

// A memory byte array released at the end of the test.
class MemArray : public ::testing::Test {
 protected:
  // Expecting 0 catches a test, or a call under test, that left a reference behind.
  void TearDown() override {
    if (bytes_ != nullptr) {
      EXPECT_EQ(0u, bytes_->Release());
    }
  }
  void MakeEmpty(int owns = 1) {
    ASSERT_EQ(S_OK, KELNmdCreateMemILockBytes(&bytes_, nullptr, 0, owns));
  }
  // Content must not be empty, because creation refuses a block that comes with size 0. The array
  // takes the block over, so the tests do not free it.
  void MakeWith(const std::vector<uint8_t>& content) {
    void* block = nullptr;
    KELNmdMemAlloc(&block, content.size());
    ASSERT_NE(nullptr, block);
    std::memcpy(block, content.data(), content.size());
    ASSERT_EQ(S_OK, KELNmdCreateMemILockBytes(&bytes_, block, content.size(), 1));
  }
  uint64_t Size() {
    STATSTG stat;
    EXPECT_EQ(S_OK, bytes_->Stat(&stat, STATFLAG_DEFAULT));
    // A memory array has no name even when one is asked for, so there is nothing to free.
    EXPECT_EQ(nullptr, stat.pwcsName);
    return stat.cbSize.QuadPart;
  }
  KELILockBytes* bytes_ = nullptr;
};

// Each byte equals its offset, so a read can be checked against the place it came from.
std::vector<uint8_t> Twelve() { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}; }

TEST_F(MemArray, EmptyArrayStatShowsKindSizeAndOwnership) {
  MakeEmpty(0);
  STATSTG stat;
  ASSERT_EQ(S_OK, bytes_->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(STGTY_LOCKBYTES, stat.type);
  EXPECT_EQ(0u, stat.cbSize.QuadPart);
  EXPECT_EQ(0u, stat.grfMode);
  // The first array is released before MakeEmpty overwrites the pointer; TearDown takes care of
  // the second.
  bytes_->Release();
  MakeEmpty(1);
  ASSERT_EQ(S_OK, bytes_->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(STGM_DELETEONRELEASE, stat.grfMode);
}

// A block with size 0 and a null block with size 10 are both refused. The sentinel shows that a
// refusal leaves the output pointer as it was.
TEST(MemArrayCreate, RefusesBlockAndSizeThatDisagree) {
  KELILockBytes* sentinel = reinterpret_cast<KELILockBytes*>(0x1);
  KELILockBytes* out = sentinel;
  uint8_t byte = 0;
  EXPECT_EQ(E_INVALIDARG, KELNmdCreateMemILockBytes(&out, &byte, 0, 1));
  EXPECT_EQ(sentinel, out);
  EXPECT_EQ(E_INVALIDARG, KELNmdCreateMemILockBytes(&out, nullptr, 10, 1));
  EXPECT_EQ(sentinel, out);
}

TEST_F(MemArray, ReadsAreShortAtTheEndNeverFailures) {
  MakeWith(Twelve());
  struct Case {
    uint64_t offset;
    uint32_t want;
    uint32_t expect;
  } cases[] = {{8, 10, 4}, {12, 10, 0}, {20, 10, 0}, {0, 12, 12}, {0x100000000ull, 4, 0},
               {0x100000008ull, 4, 0}};
  for (const Case& c : cases) {
    uint8_t buffer[16] = {};
    uint32_t read = 99;
    ASSERT_EQ(S_OK, bytes_->ReadAt(At(c.offset), buffer, c.want, &read)) << c.offset;
    EXPECT_EQ(c.expect, read) << c.offset;
    for (uint32_t i = 0; i < read; ++i) EXPECT_EQ(c.offset + i, buffer[i]);
  }
}

TEST_F(MemArray, EmptyArrayReadFaultsAndWriteGrowsIt) {
  MakeEmpty();
  uint8_t buffer[4] = {};
  uint32_t read = 77;
  // An array without any bytes fails the read and leaves the count at 77, whereas a read past the
  // end of a filled array succeeds with 0.
  EXPECT_EQ(STG_E_READFAULT, bytes_->ReadAt(At(0), buffer, 4, &read));
  EXPECT_EQ(77u, read);
  uint32_t written = 0;
  ASSERT_EQ(S_OK, bytes_->WriteAt(At(0), "abcd", 4, &written));
  EXPECT_EQ(4u, written);
  EXPECT_EQ(4u, Size());
}

TEST_F(MemArray, WriteBeyondTheEndGrowsAndZeroFillsTheGap) {
  MakeWith(Twelve());
  uint32_t written = 0;
  ASSERT_EQ(S_OK, bytes_->WriteAt(At(20), "WXYZ", 4, &written));
  // The write starts at 20 and is 4 long, so the size becomes 24 and bytes 12 to 19 form the gap.
  EXPECT_EQ(24u, Size());
  uint8_t buffer[24];
  uint32_t read = 0;
  ASSERT_EQ(S_OK, bytes_->ReadAt(At(0), buffer, 24, &read));
  ASSERT_EQ(24u, read);
  EXPECT_EQ(0, std::memcmp(buffer + 20, "WXYZ", 4));
  for (int i = 12; i < 20; ++i) EXPECT_EQ(0, buffer[i]) << i;
  EXPECT_EQ(11, buffer[11]);
}

TEST_F(MemArray, GrowthBySetSizeIsZeroFilled) {
  MakeWith(Twelve());
  // Cutting first leaves the old values 4 to 11 behind the end. Growing again must show zeros
  // there, not those bytes.
  ASSERT_EQ(S_OK, bytes_->SetSize(At(4)));
  ASSERT_EQ(S_OK, bytes_->SetSize(At(4096)));
  // Filled with another value, so the zeros checked below must come from the read.
  std::vector<uint8_t> buffer(4096, 0xEE);
  uint32_t read = 0;
  ASSERT_EQ(S_OK, bytes_->ReadAt(At(0), buffer.data(), 4096, &read));
  EXPECT_EQ(3, buffer[3]);
  for (size_t i = 4; i < buffer.size(); ++i) ASSERT_EQ(0, buffer[i]) << i;
}

TEST_F(MemArray, SetSizeZeroEmptiesTheArray) {
  MakeWith(Twelve());
  ASSERT_EQ(S_OK, bytes_->SetSize(At(0)));
  EXPECT_EQ(0u, Size());
  uint8_t buffer[4];
  uint32_t read = 0;
  // After a resize to zero the array behaves like one created empty, and it hands out a null block
  // of size 0.
  EXPECT_EQ(STG_E_READFAULT, bytes_->ReadAt(At(0), buffer, 4, &read));
  void* block = reinterpret_cast<void*>(0x1);
  uint64_t size = 5;
  ASSERT_EQ(S_OK, KELNmdGetMemFromILockBytes(bytes_, &block, &size));
  EXPECT_EQ(nullptr, block);
  EXPECT_EQ(0u, size);
}

TEST_F(MemArray, SizesAndWriteEndsOfFourGigabytesAreRefusedAndChangeNothing) {
  MakeWith(Twelve());
  uint32_t written = 42;
  EXPECT_EQ(STG_E_MEDIUMFULL, bytes_->SetSize(At(0x100000000ull)));
  // The low half is 5, so a size cut to 32 bits would shrink the array instead of being refused.
  EXPECT_EQ(STG_E_MEDIUMFULL, bytes_->SetSize(At(0x100000005ull)));
  // The end would be 0x100000002, which wraps to 2 in 32 bits, so the check has to be made on the
  // wider sum.
  EXPECT_EQ(STG_E_MEDIUMFULL, bytes_->WriteAt(At(0xFFFFFFFEull), "abcd", 4, &written));
  EXPECT_EQ(STG_E_MEDIUMFULL, bytes_->WriteAt(At(0x100000000ull), "a", 1, &written));
  // Refused writes leave the count alone, unlike the file array, which sets it to 0.
  EXPECT_EQ(42u, written);
  EXPECT_EQ(12u, Size());
  uint8_t buffer[12];
  uint32_t read = 0;
  ASSERT_EQ(S_OK, bytes_->ReadAt(At(0), buffer, 12, &read));
  EXPECT_EQ(0, std::memcmp(buffer, Twelve().data(), 12));
}

// The array answers these calls with an error even though nothing is wrong with the arguments, so
// callers must not take a failed Flush for lost data.
TEST_F(MemArray, UnimplementedOperationsAnswerAtOnce) {
  MakeEmpty();
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, bytes_->Flush());
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, bytes_->LockRegion(At(0), At(8), 0));
  EXPECT_EQ(STG_E_UNIMPLEMENTEDFUNCTION, bytes_->UnlockRegion(At(0), At(8), 0));
}

TEST_F(MemArray, AnswersItsTwoIdentifiersOnly) {
  MakeEmpty();
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(E_NOINTERFACE, bytes_->QueryInterface(IID_IUnknown, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(E_NOINTERFACE, bytes_->QueryInterface(IID_IStorage, &out));
  ASSERT_EQ(S_OK, bytes_->QueryInterface(IID_ILockBytes, &out));
  EXPECT_EQ(static_cast<void*>(bytes_), out);
  // Each successful query added a reference, and the count returns to 1 after it is given back.
  EXPECT_EQ(1u, bytes_->Release());
  ASSERT_EQ(S_OK, bytes_->QueryInterface(IID_KELNmdMemLockBytes, &out));
  EXPECT_EQ(1u, bytes_->Release());
}

TEST_F(MemArray, ReferenceCounting) {
  MakeEmpty();
  EXPECT_EQ(2u, bytes_->AddRef());
  EXPECT_EQ(1u, bytes_->Release());
}

TEST_F(MemArray, GetMemGivesTheCurrentBlockAndKeepsTheCount) {
  MakeWith(Twelve());
  uint32_t written = 0;
  // Growing from 12 to 16 bytes may move the block, so the pointer is fetched after the write.
  ASSERT_EQ(S_OK, bytes_->WriteAt(At(12), "more", 4, &written));
  void* block = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(S_OK, KELNmdGetMemFromILockBytes(bytes_, &block, &size));
  EXPECT_EQ(16u, size);
  EXPECT_EQ(0, std::memcmp(static_cast<uint8_t*>(block) + 12, "more", 4));
  // Going from 1 to 2 shows that fetching the block added no reference to the array.
  EXPECT_EQ(2u, bytes_->AddRef());
  EXPECT_EQ(1u, bytes_->Release());
}

TEST(MemArrayGetMem, RefusesNullAndForeignArrays) {
  void* block = reinterpret_cast<void*>(0x1);
  // This value and the marker pointer must survive each refusal, since outputs are written on
  // success only.
  uint64_t size = 3;
  EXPECT_EQ(STG_E_INVALIDPARAMETER, KELNmdGetMemFromILockBytes(nullptr, &block, &size));
  EXPECT_EQ(reinterpret_cast<void*>(0x1), block);
  EXPECT_EQ(3u, size);

  // Byte arrays of other kinds, holding bytes of their own: one that does not
  // answer the memory byte array's identifier, and one that forwards to a
  // memory byte array inside it but does not pass that identifier on.
  auto* bounded =
      new kel::test::BoundedLockBytes(1024, kel::test::BoundedLockBytes::Crossing::kRefused);
  bounded->bytes = "foreign bytes";
  auto* wrapping = new kel::test::FailingLockBytes();
  wrapping->SetBytes("wrapped bytes");
  wrapping->SetPassMemIdentity(false);
  KELILockBytes* const foreign[] = {bounded, wrapping};
  for (KELILockBytes* array : foreign) {
    EXPECT_EQ(STG_E_INVALIDPARAMETER, KELNmdGetMemFromILockBytes(array, &block, &size));
    EXPECT_EQ(reinterpret_cast<void*>(0x1), block);
    EXPECT_EQ(3u, size);
  }
  EXPECT_EQ(1u, bounded->RefCount());  // no reference kept
  EXPECT_EQ(1u, wrapping->RefCount());
  EXPECT_EQ("foreign bytes", bounded->bytes);
  EXPECT_EQ("wrapped bytes", wrapping->Bytes());
  bounded->Release();
  wrapping->Release();
}

TEST(MemArrayOwnership, ANonOwningArrayLeavesTheBlockToTheHost) {
  void* block = nullptr;
  KELNmdMemAlloc(&block, 8);
  std::memcpy(block, "12345678", 8);
  KELILockBytes* bytes = nullptr;
  // With owns 0, releasing the array does not free the block.
  ASSERT_EQ(S_OK, KELNmdCreateMemILockBytes(&bytes, block, 8, 0));
  uint32_t written = 0;
  ASSERT_EQ(S_OK, bytes->WriteAt(At(8), "9", 1, &written));  // may move the block
  void* current = nullptr;
  uint64_t size = 0;
  // Fetched before the release, because the array is the only one that knows where the block is
  // now. The pointer from the allocation may be stale after the write.
  ASSERT_EQ(S_OK, KELNmdGetMemFromILockBytes(bytes, &current, &size));
  EXPECT_EQ(0u, bytes->Release());
  ASSERT_EQ(9u, size);
  EXPECT_EQ(0, std::memcmp(current, "123456789", 9));
  // The host frees the current block, not the one it first allocated.
  EXPECT_EQ(S_OK, KELNmdMemFree(current));
}

TEST(MemArrayFunctions, MemFreeRefusesNull) {
  EXPECT_EQ(STG_E_INVALIDPARAMETER, KELNmdMemFree(nullptr));
  void* block = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(S_OK, KELNmdMemAlloc(&block, 16));
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(S_OK, KELNmdMemFree(block));
}

TEST(MemArrayDirect, ConstructedObjectsKeepTheirFields) {
  HRESULT result = E_FAIL;
  uint8_t* block = nullptr;
  KELNmdMemAlloc(reinterpret_cast<void**>(&block), 4);
  // 0x100000004 has a low half of 4, which matches the 4 bytes allocated.
  KELNmdMemLockBytes array(1, block, 0x100000004ull, result);  // only the low half counts
  EXPECT_EQ(S_OK, result);
  uint8_t* given = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(S_OK, array.GiveMem(&given, &size));
  // Nothing has grown the array, so the block given out is the very one passed in.
  EXPECT_EQ(block, given);
  EXPECT_EQ(4u, size);
}

}  // namespace
