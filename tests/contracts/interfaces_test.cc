/*
 * Pins the binary shape of the public interfaces and records: the order of the virtual operations,
 * the byte layout of STATSTG, the identifier values and some result codes. Layout and result codes
 * are checked by static_assert, so a mismatch stops the build, while slots, identifiers and the
 * clearing helper are checked when the tests run. The slot tests go through SlotOf, which reads a
 * slot number out of a member function pointer.
 */
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/interfaces.h"

namespace {

// Under the Itanium C++ ABI a pointer to a virtual member function holds
// 1 + the byte offset of its slot in the table of virtual operations.
template <typename F>
std::ptrdiff_t SlotOf(F member) {
  // The member pointer is two words wide. raw[0] carries the slot, and raw[1] the adjustment of
  // the object pointer, which plays no part in the result.
  std::ptrdiff_t raw[2];
  static_assert(sizeof(member) == sizeof(raw), "unexpected member pointer size");
  std::memcpy(raw, &member, sizeof(raw));
  // With 8-byte pointers, slot 3 is stored as 1 + 3 * 8 = 25, and (25 - 1) / 8 gives 3 back.
  return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// QueryInterface, AddRef and Release take slots 0 to 2 in all the interfaces tested here, so an
// interface's own operations begin at 3. Inserting or moving a virtual operation in a declaration
// shifts the slots after it and fails these tests.
TEST(InterfaceSlots, LockBytes) {
  EXPECT_EQ(0, SlotOf(&KELILockBytes::QueryInterface));
  EXPECT_EQ(1, SlotOf(&KELILockBytes::AddRef));
  EXPECT_EQ(2, SlotOf(&KELILockBytes::Release));
  EXPECT_EQ(3, SlotOf(&KELILockBytes::ReadAt));
  EXPECT_EQ(4, SlotOf(&KELILockBytes::WriteAt));
  EXPECT_EQ(5, SlotOf(&KELILockBytes::Flush));
  EXPECT_EQ(6, SlotOf(&KELILockBytes::SetSize));
  EXPECT_EQ(7, SlotOf(&KELILockBytes::LockRegion));
  EXPECT_EQ(8, SlotOf(&KELILockBytes::UnlockRegion));
  EXPECT_EQ(9, SlotOf(&KELILockBytes::Stat));
}

TEST(InterfaceSlots, Storage) {
  EXPECT_EQ(0, SlotOf(&KELIStorage::QueryInterface));
  EXPECT_EQ(1, SlotOf(&KELIStorage::AddRef));
  EXPECT_EQ(2, SlotOf(&KELIStorage::Release));
  EXPECT_EQ(3, SlotOf(&KELIStorage::CreateStream));
  EXPECT_EQ(4, SlotOf(&KELIStorage::OpenStream));
  EXPECT_EQ(5, SlotOf(&KELIStorage::CreateStorage));
  EXPECT_EQ(6, SlotOf(&KELIStorage::OpenStorage));
  EXPECT_EQ(7, SlotOf(&KELIStorage::CopyTo));
  EXPECT_EQ(8, SlotOf(&KELIStorage::MoveElementTo));
  EXPECT_EQ(9, SlotOf(&KELIStorage::Commit));
  EXPECT_EQ(10, SlotOf(&KELIStorage::Revert));
  EXPECT_EQ(11, SlotOf(&KELIStorage::EnumElements));
  EXPECT_EQ(12, SlotOf(&KELIStorage::DestroyElement));
  EXPECT_EQ(13, SlotOf(&KELIStorage::RenameElement));
  EXPECT_EQ(14, SlotOf(&KELIStorage::SetElementTimes));
  EXPECT_EQ(15, SlotOf(&KELIStorage::SetClass));
  EXPECT_EQ(16, SlotOf(&KELIStorage::SetStateBits));
  EXPECT_EQ(17, SlotOf(&KELIStorage::Stat));
}

TEST(InterfaceSlots, Stream) {
  EXPECT_EQ(0, SlotOf(&KELIFStream::QueryInterface));
  EXPECT_EQ(1, SlotOf(&KELIFStream::AddRef));
  EXPECT_EQ(2, SlotOf(&KELIFStream::Release));
  EXPECT_EQ(3, SlotOf(&KELIFStream::Read));
  EXPECT_EQ(4, SlotOf(&KELIFStream::Write));
  EXPECT_EQ(5, SlotOf(&KELIFStream::Seek));
  EXPECT_EQ(6, SlotOf(&KELIFStream::SetSize));
  EXPECT_EQ(7, SlotOf(&KELIFStream::CopyTo));
  EXPECT_EQ(8, SlotOf(&KELIFStream::Commit));
  EXPECT_EQ(9, SlotOf(&KELIFStream::Revert));
  EXPECT_EQ(10, SlotOf(&KELIFStream::LockRegion));
  EXPECT_EQ(11, SlotOf(&KELIFStream::UnlockRegion));
  EXPECT_EQ(12, SlotOf(&KELIFStream::Stat));
  EXPECT_EQ(13, SlotOf(&KELIFStream::Clone));
}

TEST(InterfaceSlots, EnumStatStg) {
  EXPECT_EQ(0, SlotOf(&KELIEnumSTATSTG::QueryInterface));
  EXPECT_EQ(1, SlotOf(&KELIEnumSTATSTG::AddRef));
  EXPECT_EQ(2, SlotOf(&KELIEnumSTATSTG::Release));
  EXPECT_EQ(3, SlotOf(&KELIEnumSTATSTG::Next));
  EXPECT_EQ(4, SlotOf(&KELIEnumSTATSTG::Skip));
  EXPECT_EQ(5, SlotOf(&KELIEnumSTATSTG::Reset));
  EXPECT_EQ(6, SlotOf(&KELIEnumSTATSTG::Clone));
}

// The records' layout, fixed at compile time.
static_assert(sizeof(STATSTG) == 80, "STATSTG size");
static_assert(offsetof(STATSTG, pwcsName) == 0, "STATSTG.pwcsName");
// An offset of 8 directly after the name pointer needs 8-byte pointers, so these layout checks
// describe a 64-bit build.
static_assert(offsetof(STATSTG, type) == 8, "STATSTG.type");
static_assert(offsetof(STATSTG, cbSize) == 16, "STATSTG.cbSize");
static_assert(offsetof(STATSTG, mtime) == 24, "STATSTG.mtime");
static_assert(offsetof(STATSTG, ctime) == 32, "STATSTG.ctime");
static_assert(offsetof(STATSTG, atime) == 40, "STATSTG.atime");
static_assert(offsetof(STATSTG, grfMode) == 48, "STATSTG.grfMode");
static_assert(offsetof(STATSTG, clsid) == 56, "STATSTG.clsid");
// clsid is a 16-byte GUID at 56, so it fills bytes 56 to 71 and this field follows without a gap.
// The record ends 8 bytes later, at 80.
static_assert(offsetof(STATSTG, grfStateBits) == 72, "STATSTG.grfStateBits");
static_assert(sizeof(GUID) == 16, "GUID size");
static_assert(alignof(ULARGE_INTEGER) == 8, "ULARGE_INTEGER alignment");
static_assert(sizeof(KELCHAR) == 2, "KELCHAR size");

TEST(Records, UlargeIntegerHalvesAliasTheQuadPart) {
  ULARGE_INTEGER v;
  // The eight bytes all differ, so swapped halves or bytes would show. On a little-endian machine
  // the low half lies first in memory, so LowPart has to come before HighPart for these values to
  // hold.
  v.QuadPart = 0x1122334455667788ull;
  EXPECT_EQ(0x55667788u, v.LowPart);
  EXPECT_EQ(0x11223344u, v.HighPart);
  EXPECT_EQ(0x55667788u, v.u.LowPart);
}

TEST(Records, ClearStatStgZeroesEverythingAndLeavesNoName) {
  STATSTG stat;
  // Makes each byte non-zero first, padding included, so the loop below finds any field or gap
  // that the clearing skipped.
  std::memset(&stat, 0xA5, sizeof(stat));
  KELNmdClearStatStg(&stat);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&stat);
  for (size_t i = 0; i < sizeof(stat); ++i) ASSERT_EQ(0, bytes[i]) << "byte " << i;
  EXPECT_EQ(nullptr, stat.pwcsName);
  KELNmdTaskMemFree(stat.pwcsName);  // freeing the cleared name is harmless
}

TEST(Identifiers, HaveTheirFixedValues) {
  // Data1 alone tells these four identifiers apart, running from 0x0A to 0x0D. The tail is sampled
  // at its first and last byte, and for IID_IStorage only.
  EXPECT_EQ(0x0000000Au, IID_ILockBytes.Data1);
  EXPECT_EQ(0x0000000Bu, IID_IStorage.Data1);
  EXPECT_EQ(0x0000000Cu, IID_IStream.Data1);
  EXPECT_EQ(0x0000000Du, IID_IEnumSTATSTG.Data1);
  EXPECT_EQ(0xC0u, IID_IStorage.Data4[0]);
  EXPECT_EQ(0x46u, IID_IStorage.Data4[7]);
  EXPECT_EQ(0x020FE718u, IID_KELNmdMemLockBytes.Data1);
  EXPECT_EQ(0x45D1u, IID_KELNmdMemLockBytes.Data2);
  EXPECT_EQ(0x11D4u, IID_KELNmdMemLockBytes.Data3);
  const uint8_t tail[8] = {0x86, 0x48, 0x00, 0x10, 0x83, 0x35, 0x44, 0x38};
  EXPECT_EQ(0, std::memcmp(tail, IID_KELNmdMemLockBytes.Data4, 8));
}

// The result codes' values and classes, fixed at compile time.
static_assert(STG_E_FILENOTFOUND == static_cast<HRESULT>(0x80030002u), "STG_E_FILENOTFOUND");
// The value is above the signed 32-bit maximum, so it is written as unsigned and then cast to
// HRESULT.
static_assert(STG_E_DOCFILECORRUPT == static_cast<HRESULT>(0x80030109u), "STG_E_DOCFILECORRUPT");
static_assert(STG_E_UNIMPLEMENTEDFUNCTION == static_cast<HRESULT>(0x800300FEu),
              "STG_E_UNIMPLEMENTEDFUNCTION");
static_assert(TYPE_E_CANTCREATETMPFILE == static_cast<HRESULT>(0x80028CA3u),
              "TYPE_E_CANTCREATETMPFILE");
static_assert(KEL_FAILED(STG_E_REVERTED), "STG_E_REVERTED is a failure");
// S_FALSE differs from S_OK yet counts as a success, so comparing a result with S_OK is a stricter
// test than KEL_SUCCEEDED.
static_assert(KEL_SUCCEEDED(S_FALSE), "S_FALSE is a success");

}  // namespace
