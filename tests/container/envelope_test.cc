/*
 * Builds small byte arrays in two formats and checks where the container inside them is found, or
 * with which error the array is refused. A "K3_CFV2" array carries offset and length in its first
 * 64 bytes, while a "K3_CFV1" array is located through a trailer at or before its end. V2 and V1
 * make the images, and Detect runs DetectEnvelope on them through a scripted array. The last test
 * goes the other way and has PointEnvelope rewrite a "K3_CFV1" start.
 */
#include "src/container/envelope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/container/file_context.h"
#include "src/container/layout_codec.h"
#include "tests/container/scripted_lock_bytes.h"

namespace kel {
namespace {

using test::ScriptedLockBytes;

struct Detected {
  HRESULT rc;
  uint32_t size, offset, length;
};

Detected Detect(ScriptedLockBytes* bytes) {
  KELNmdFileContext context;
  bytes->AddRef();
  context.byteArray = bytes;
  Detected d = {};
  d.rc = DetectEnvelope(&context, &d.size, &d.offset, &d.length);
  return d;
}

// Just the 64-byte envelope: offset and length may name a place beyond the array, as detection
// reports them without reading there.
std::vector<uint8_t> V2(uint32_t offset, uint32_t length) {
  std::vector<uint8_t> bytes(64);
  EncodeNewEnvelope(bytes.data());
  PutU32(&bytes[8], offset);
  PutU32(&bytes[12], length);
  return bytes;
}

// A "K3_CFV1" byte array of `size` bytes with a trailer of length field L
// ending at trailerEnd.
std::vector<uint8_t> V1(uint32_t size, uint32_t trailerEnd, uint32_t lengthField) {
  // Length counts back from trailerEnd and includes the 12 trailer bytes: 5000 and 2048 put the
  // container at 2952. Both 8-byte tags include their closing NUL. Keep trailerEnd at 20 or more,
  // or the trailer overwrites the leading tag.
  std::vector<uint8_t> bytes(size, 0x11);
  std::memcpy(bytes.data(), "K3_CFV1", 8);
  PutU32(&bytes[trailerEnd - 12], lengthField);
  std::memcpy(&bytes[trailerEnd - 8], "CB__END", 8);
  return bytes;
}

TEST(Envelope, V2TailMayBeZeroButNotOtherwiseWrong) {
  std::vector<uint8_t> bytes = V2(4096, 2048);
  std::memset(&bytes[60], 0, 4);
  ScriptedLockBytes zero(bytes);
  Detected d = Detect(&zero);
  EXPECT_EQ(S_OK, d.rc);
  EXPECT_EQ(4096u, d.offset);
  EXPECT_EQ(2048u, d.length);
  EXPECT_EQ(2048u, d.size);
  // Differs from the regular tail, "_\r\n" and a NUL, in the last byte only.
  bytes[60] = 0x5F;
  bytes[61] = 0x0D;
  bytes[62] = 0x0A;
  bytes[63] = 0x01;
  ScriptedLockBytes wrong(bytes);
  EXPECT_EQ(STG_E_INVALIDHEADER, Detect(&wrong).rc);
}

TEST(Envelope, NeverSavedContainerIsRefused) {
  ScriptedLockBytes unsaved(V2(0xFFFFFFFF, 0xFFFFFFFF));
  EXPECT_EQ(STG_E_INVALIDHEADER, Detect(&unsaved).rc);
  // An unset length is enough for refusal, even beside a plausible offset.
  ScriptedLockBytes half(V2(100, 0xFFFFFFFF));
  EXPECT_EQ(STG_E_INVALIDHEADER, Detect(&half).rc);
}

TEST(Envelope, ShortOrUnknownPreamble) {
  ScriptedLockBytes shortArray(std::vector<uint8_t>(63, 0));
  EXPECT_EQ(STG_E_READFAULT, Detect(&shortArray).rc);
  std::vector<uint8_t> other = V2(100, 100);
  // Turns the tag into "K3_CFV3".
  other[6] = '3';
  ScriptedLockBytes unknown(other);
  EXPECT_EQ(STG_E_INVALIDHEADER, Detect(&unknown).rc);
  KELNmdFileContext none;
  uint32_t a, b, c;
  EXPECT_EQ(STG_E_INVALIDPOINTER, DetectEnvelope(&none, &a, &b, &c));
}

TEST(Envelope, V1TrailerAtTheEnd) {
  ScriptedLockBytes bytes(V1(5000, 5000, 2048));
  Detected d = Detect(&bytes);
  EXPECT_EQ(S_OK, d.rc);
  EXPECT_EQ(2952u, d.offset);
  EXPECT_EQ(2048u, d.length);
  EXPECT_EQ(2048u, d.size);
}

TEST(Envelope, V1TrailerFoundByScanWhenBytesFollow) {
  std::vector<uint8_t> bytes = V1(5000, 5000, 2048);
  // The offset still counts from the trailer's end at 5000; counted from the new array end it
  // would be 3052.
  bytes.resize(5100, 0x22);
  ScriptedLockBytes appended(bytes);
  Detected d = Detect(&appended);
  EXPECT_EQ(S_OK, d.rc);
  EXPECT_EQ(2952u, d.offset);
  EXPECT_EQ(2048u, d.length);
}

TEST(Envelope, V1ScanReadsChunksFromTheEnd) {
  // 2500 bytes, a trailer near the start only: chunks at 1500, 500, 0.
  ScriptedLockBytes bytes(V1(2500, 300, 200));
  Detected d = Detect(&bytes);
  EXPECT_EQ(S_OK, d.rc);
  EXPECT_EQ(100u, d.offset);
  EXPECT_EQ(200u, d.length);
  std::vector<uint64_t> offsets;
  for (const auto& call : bytes.Calls('R')) {
    // Picks out the scan's reads by their size. Chunks start 1000 bytes apart but are 1008 long,
    // so an 8-byte marker across a boundary is whole in one of them. This marker starts at 292,
    // below the chunk at 500, so the start is clamped to 0 for a third read.
    if (call.count == 1008) offsets.push_back(call.offset);
  }
  EXPECT_EQ((std::vector<uint64_t>{1500, 500, 0}), offsets);
}

TEST(Envelope, V1WithoutUsableTrailerIsInvalidHeader) {
  std::vector<uint8_t> none(2500, 0);
  std::memcpy(none.data(), "K3_CFV1", 8);
  ScriptedLockBytes noMarker(none);
  EXPECT_EQ(STG_E_INVALIDHEADER, Detect(&noMarker).rc);
  ScriptedLockBytes tooLong(V1(5000, 5000, 5001));  // reaches before the start
  EXPECT_EQ(STG_E_INVALIDHEADER, Detect(&tooLong).rc);
  // One byte too long for a trailer ending at 3000, although the array itself has 5000 bytes.
  ScriptedLockBytes scannedTooLong(V1(5000, 3000, 3001));
  EXPECT_EQ(STG_E_INVALIDHEADER, Detect(&scannedTooLong).rc);
  std::vector<uint8_t> early(100, 0);
  std::memcpy(early.data(), "K3_CFV1", 8);
  std::memcpy(early.data() + 2, "CB__END", 8);  // marker with no length before it
  ScriptedLockBytes atStart(early);
  EXPECT_EQ(STG_E_INVALIDHEADER, Detect(&atStart).rc);
  ScriptedLockBytes noSize(V1(5000, 5000, 2048));
  noSize.failStat = true;
  EXPECT_EQ(STG_E_INVALIDHEADER, Detect(&noSize).rc);
  // With the size unknown, no call may reach further than a scan's 8 bytes of overlap past the
  // end.
  for (const auto& call : noSize.calls) EXPECT_LE(call.offset + call.count, 5000u + 8);
}

TEST(Envelope, PointEnvelopeTurnsV1IntoV2KeepingTheMiddle) {
  std::vector<uint8_t> bytes = V1(5000, 5000, 2048);
  // Each byte holds its own index, so the checks below show which bytes moved.
  for (int i = 8; i < 64; ++i) bytes[i] = static_cast<uint8_t>(i);
  ScriptedLockBytes array(bytes);
  KELNmdFileContext context;
  array.AddRef();
  context.byteArray = &array;
  bool touched = false;
  ASSERT_EQ(S_OK, PointEnvelope(&context, 6000, 3072, &touched));
  EXPECT_TRUE(touched);
  EXPECT_EQ(0, std::memcmp(array.bytes.data(), "K3_CFV2", 8));
  EXPECT_EQ(6000u, GetU32(&array.bytes[8]));
  EXPECT_EQ(3072u, GetU32(&array.bytes[12]));
  // Old bytes 8 to 15 move up by eight to make room for offset and length; old bytes 16 to 23 are
  // overwritten.
  for (int i = 16; i < 24; ++i) EXPECT_EQ(i - 8, array.bytes[i]) << i;
  for (int i = 24; i < 60; ++i) EXPECT_EQ(i, array.bytes[i]) << i;
  EXPECT_EQ(0, std::memcmp(&array.bytes[60], "_\r\n", 4));
  ASSERT_EQ(1u, array.Calls('W').size());
  EXPECT_EQ(64u, array.Calls('W')[0].count);
}

}  // namespace
}  // namespace kel
