// The exported file byte array for readers of files past 2 GiB: it reads
// where KELNmdFileLockBytes stops, takes the reader's lock, and refuses to
// write.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kelsyscompfile/file_lock_bytes.h"
#include "kelsyscompfile/functions.h"
#include "tests/support/temp_dir.h"

namespace {

using kel::test::TempDir;

// Fills all 64 bits, which the offset of 2.5 GiB below depends on.
ULARGE_INTEGER At(uint64_t v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}

// The mode of a plain reader, which lets other readers in but no writer.
constexpr uint32_t kRead = STGM_READ | STGM_SHARE_DENY_WRITE;

TEST(LargeFileBytes, ReadsPast2GiBWhereTheOwnFileByteArrayStops) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  // This is 0xA0000000, above the 0x7FFFFFFF at which KELNmdFileLockBytes stops.
  const uint64_t far = (5ull << 30) / 2;  // 2.5 GiB
  {
    // Seeking past the end before writing leaves a gap that many file systems do not store. The
    // inner block closes the stream, so the bytes are on file before the array opens it.
    std::ofstream out(dir.File("big"), std::ios::binary);
    out.seekp(static_cast<std::streamoff>(far));
    out.write("far away", 8);
    ASSERT_TRUE(static_cast<bool>(out));
  }
  const std::u16string path = dir.WideFile("big");
  // Starts as a value that is not null, so the open has to replace it.
  KELILockBytes* bytes = reinterpret_cast<KELILockBytes*>(1);
  ASSERT_EQ(S_OK, KELNmdOpenLargeFileLockBytes(path.c_str(), kRead, &bytes));
  char got[8] = {0};
  uint32_t read = 0;
  EXPECT_EQ(S_OK, bytes->ReadAt(At(far), got, sizeof got, &read));
  EXPECT_EQ(8u, read);
  EXPECT_EQ(std::string("far away"), std::string(got, sizeof got));
  STATSTG stat;
  EXPECT_EQ(S_OK, bytes->Stat(&stat, STATFLAG_NONAME));
  // The whole 64-bit size must come back: 2684354560 plus the 8 bytes written.
  EXPECT_EQ(far + 8, stat.cbSize.QuadPart);
  EXPECT_EQ(STG_E_INVALIDFLAG, bytes->SetSize(At(0)));

  // A writer of the same file is refused while the reader holds it.
  HRESULT rc = E_FAIL;
  auto* writer =
      new KELNmdFileLockBytes(path.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, rc);
  EXPECT_EQ(STG_E_ACCESSDENIED, rc);
  // The refused array still has its one reference, so it is released as well.
  writer->Release();
  EXPECT_EQ(0u, bytes->Release());
}

TEST(LargeFileBytes, RefusesWritersAndBadArguments) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  ASSERT_TRUE(kel::test::WriteWholeFile(dir.File("doc"), "bytes"));
  const std::u16string path = dir.WideFile("doc");
  KELILockBytes* bytes = reinterpret_cast<KELILockBytes*>(1);
  for (uint32_t mode : {STGM_READWRITE | STGM_SHARE_EXCLUSIVE, STGM_WRITE | STGM_SHARE_EXCLUSIVE}) {
    EXPECT_EQ(STG_E_INVALIDFLAG, KELNmdOpenLargeFileLockBytes(path.c_str(), mode, &bytes));
    // Each refusal sets the output to null instead of leaving the caller's old value in place.
    EXPECT_EQ(nullptr, bytes);
  }
  // Set again because the loop left it null, which would hide a call that does not touch it.
  bytes = reinterpret_cast<KELILockBytes*>(1);
  EXPECT_EQ(STG_E_INVALIDNAME, KELNmdOpenLargeFileLockBytes(nullptr, kRead, &bytes));
  EXPECT_EQ(nullptr, bytes);
  const std::u16string missing = dir.WideFile("missing");
  EXPECT_EQ(STG_E_FILENOTFOUND, KELNmdOpenLargeFileLockBytes(missing.c_str(), kRead, &bytes));
  EXPECT_EQ(nullptr, bytes);
  // With nowhere to put the array, the call reports the pointer itself, although path and mode are
  // good.
  EXPECT_EQ(STG_E_INVALIDPOINTER, KELNmdOpenLargeFileLockBytes(path.c_str(), kRead, nullptr));
}

}  // namespace
