/*
 * Pins the stored bytes of block headers, names, stats, records, trailers, envelopes and directory
 * entries. Tests encode into a buffer, compare chosen offsets with literal values, and for several
 * formats decode the same buffer again or a damaged copy of it. Numbers are stored big-endian, as
 * the literal byte lists show. The encoders get no buffer size, so a caller must provide the full
 * length first, while the decoders of names, records and entries are told how many bytes they may
 * read.
 */
#include "src/container/layout_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/container/element.h"
#include "src/container/extent.h"

namespace kel {
namespace {

// Takes ints so that the byte lists need no casts; a value keeps only its low eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Links extents head first as given.
void GiveExtents(KELNmdElement* element, std::vector<KELNmdExtent*> list) {
  // Walking backwards means the successor is known when an extent is linked. An empty list gives a
  // null head and a count of 0.
  KELNmdExtent* next = nullptr;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    (*it)->next = next;
    next = *it;
  }
  element->extents = next;
  element->extentCount = static_cast<uint32_t>(list.size());
}

TEST(LayoutCodec, HeaderExampleBytes) {
  uint8_t out[64];
  // Bytes the encoder skipped would stay 0xAA, so the zero check on 35 to 63 cannot pass by luck.
  std::memset(out, 0xAA, sizeof out);
  EncodeBlockHeader({3, 4, 100, 3072}, out);
  EXPECT_EQ(0, std::memcmp(out, "VELOX_K3 CB0001", 16));  // with its zero byte
  // After the 16 bytes of magic come the mark 0x4E, then 1000 (0x03E8), 64 (0x0040), 12 (0x000C),
  // entryCount and lastId in two bytes each, then streamBytes 100 (0x64) and end 3072 (0x0C00) in
  // four. That is 1 + 5 * 2 + 2 * 4 = 19 bytes, so the fields end at 35.
  std::vector<uint8_t> expected = Bytes({0x4E, 0x03, 0xE8, 0x00, 0x40, 0x00, 0x0C, 0x00, 0x03, 0x00,
                                         0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x0C, 0x00});
  EXPECT_EQ(expected, std::vector<uint8_t>(out + 16, out + 35));
  for (int i = 35; i < 64; ++i) EXPECT_EQ(0, out[i]) << i;

  BlockHeader back = {};
  ASSERT_EQ(S_OK, DecodeBlockHeader(out, 64, &back));
  EXPECT_EQ(3, back.entryCount);
  EXPECT_EQ(4, back.lastId);
  EXPECT_EQ(100u, back.streamBytes);
  EXPECT_EQ(3072u, back.end);
}

TEST(LayoutCodec, HeaderRefusals) {
  uint8_t out[64];
  EncodeBlockHeader({1, 2, 0, 64}, out);
  BlockHeader h;
  // Too little room has a code of its own, apart from wrong contents.
  EXPECT_EQ(STG_E_DOCFILECORRUPT, DecodeBlockHeader(out, 63, &h));
  struct Case {
    int at;
    uint8_t value;
  };
  // Magic, 1000 -> 1001, 64 -> 65, 12 -> 13; the mark is not checked.
  for (Case c : {Case{0, 'X'}, Case{15, 1}, Case{18, 0xE9}, Case{20, 0x41}, Case{22, 0x0D}}) {
    // A new copy for each case leaves exactly one byte to blame for the refusal.
    uint8_t bad[64];
    std::memcpy(bad, out, 64);
    bad[c.at] = c.value;
    EXPECT_EQ(STG_E_INVALIDHEADER, DecodeBlockHeader(bad, 64, &h)) << c.at;
  }
  uint8_t mark[64];
  std::memcpy(mark, out, 64);
  mark[16] = 0;
  EXPECT_EQ(S_OK, DecodeBlockHeader(mark, 64, &h));
}

TEST(LayoutCodec, NameAIsStoredBigEndianWithZeroUnit) {
  // Two units, the letter and the closing zero, at two bytes each.
  EXPECT_EQ(4u, StoredNameLength(u"A"));
  uint8_t out[4];
  EncodeName(u"A", out);
  EXPECT_EQ(Bytes({0x00, 0x41, 0x00, 0x00}), std::vector<uint8_t>(out, out + 4));
  KELCHAR* name = nullptr;
  ASSERT_EQ(S_OK, DecodeName(out, 4, 4, &name));
  EXPECT_EQ(std::u16string(u"A"), std::u16string(name));
  // The decoded name is a new array that belongs to the caller.
  delete[] name;
}

TEST(LayoutCodec, DamagedNamesAreRefused) {
  uint8_t good[4] = {0, 0x41, 0, 0};
  uint8_t unterminated[4] = {0, 0x41, 0, 0x42};
  // Starts as a junk pointer to prove that a refusal sets it to null.
  KELCHAR* name = reinterpret_cast<KELCHAR*>(1);
  EXPECT_EQ(STG_E_DOCFILECORRUPT, DecodeName(good, 4, 0, &name));
  EXPECT_EQ(nullptr, name);
  // The second argument is the room and the third the stored length: 3 is odd, and below, 4 does
  // not fit into 3.
  EXPECT_EQ(STG_E_DOCFILECORRUPT, DecodeName(good, 4, 3, &name));
  EXPECT_EQ(STG_E_DOCFILECORRUPT, DecodeName(good, 3, 4, &name));
  EXPECT_EQ(STG_E_DOCFILECORRUPT, DecodeName(unterminated, 4, 4, &name));
}

TEST(LayoutCodec, ClassIdentifierByteOrder) {
  STATSTG stat = {};
  // The first three fields are stored as big-endian numbers, the last eight bytes in array order.
  stat.clsid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  uint8_t out[72];
  EncodeStat(stat, out);
  EXPECT_EQ(Bytes({0, 0, 0, 1, 0, 2, 0, 3, 4, 5, 6, 7, 8, 9, 0x0A, 0x0B}),
            std::vector<uint8_t>(out + 44, out + 60));
}

TEST(LayoutCodec, StatRoundTripKeepsTargetName) {
  STATSTG stat = {};
  stat.type = 2;
  stat.cbSize.QuadPart = 0x0102030405060708ull;
  stat.mtime = {0x11111111, 0x22222222};
  stat.ctime = {0x33333333, 0x44444444};
  stat.atime = {0x55555555, 0x66666666};
  stat.grfMode = 0x12;
  stat.grfLocksSupported = 7;
  stat.clsid = {0xDEADBEEF, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  stat.grfStateBits = 0xA5A5A5A5;
  stat.reserved = 9;
  uint8_t out[72];
  std::memset(out, 0xFF, sizeof out);
  EncodeStat(stat, out);
  EXPECT_EQ(Bytes({0, 0, 0, 0}), std::vector<uint8_t>(out + 68, out + 72));
  // Each half is big-endian in itself, but 0x05060708 precedes 0x01020304, so this is not one
  // 64-bit big-endian number.
  EXPECT_EQ(Bytes({0x05, 0x06, 0x07, 0x08, 0x01, 0x02, 0x03, 0x04}),
            std::vector<uint8_t>(out + 4, out + 12));  // low half first

  KELCHAR keep[] = u"kept";
  STATSTG back = {};
  // Decoding must leave the target's name pointer alone; it is cleared below only so that memcmp
  // can match the null name in stat.
  back.pwcsName = keep;
  DecodeStat(out, &back);
  EXPECT_EQ(keep, back.pwcsName);
  back.pwcsName = nullptr;
  EXPECT_EQ(0, std::memcmp(&stat, &back, sizeof stat));
}

TEST(LayoutCodec, EmptyFreeSpaceRecordIs86Bytes) {
  KELNmdElement space;
  space.id = 1;
  // Length 4, id 4, kind 2, stat 72 and extent count 4 make 86; the count sits at 82.
  EXPECT_EQ(86u, RecordLength(space));
  uint8_t out[86];
  EXPECT_EQ(S_OK, EncodeRecord(space, out));
  EXPECT_EQ(86u, GetU32(out));
  EXPECT_EQ(1u, GetU32(out + 4));
  EXPECT_EQ(0u, GetU32(out + 82));
}

TEST(LayoutCodec, ThreeExtentRecordIs146BytesInListOrder) {
  KELNmdElement element;
  element.id = 7;
  element.kind = STGTY_STREAM;
  element.stat.type = STGTY_STREAM;
  std::vector<KELNmdExtent*> list;
  for (uint32_t i = 0; i < 3; ++i) {
    KELNmdExtent* e = KELNmdExtent::Make(1000 * (i + 1), 100 + i);
    e->used = 50 + i;
    e->dataOffset = 10 * i;
    // Ordinals run 3, 2, 1 against the list, so a codec that sorted by ordinal would fail the
    // order checks below.
    e->ordinal = 3 - i;
    list.push_back(e);
  }
  GiveExtents(&element, list);
  ASSERT_EQ(146u, RecordLength(element));
  std::vector<uint8_t> out(146);
  EncodeRecord(element, out.data());
  EXPECT_EQ(146u, GetU32(&out[0]));
  EXPECT_EQ(7u, GetU32(&out[4]));
  EXPECT_EQ(2u, GetU16(&out[8]));
  EXPECT_EQ(2u, GetU32(&out[10]));  // stat.type
  EXPECT_EQ(3u, GetU32(&out[82]));
  for (uint32_t i = 0; i < 3; ++i) {
    const uint8_t* r = &out[86 + 20 * i];
    EXPECT_EQ(1000 * (i + 1), GetU32(r + 0));
    EXPECT_EQ(100 + i, GetU32(r + 4));
    EXPECT_EQ(50 + i, GetU32(r + 8));   // used before dataOffset
    EXPECT_EQ(10 * i, GetU32(r + 12));  // dataOffset
    EXPECT_EQ(3 - i, GetU32(r + 16));   // ordinal
  }

  KELNmdElement back;
  uint32_t length = 0;
  ASSERT_EQ(S_OK, DecodeRecord(&back, out.data(), 146, &length));
  EXPECT_EQ(146u, length);
  EXPECT_EQ(7u, back.id);
  ASSERT_EQ(3u, back.extentCount);
  uint32_t i = 0;
  for (KELNmdExtent* e = back.extents; e != nullptr; e = e->next, ++i) {
    EXPECT_EQ(1000 * (i + 1), e->offset);
    EXPECT_EQ(50 + i, e->used);
    EXPECT_EQ(10 * i, e->dataOffset);
    EXPECT_EQ(3 - i, e->ordinal);
    EXPECT_EQ(1u, e->refCount);
  }
  EXPECT_EQ(3u, i);
}

TEST(LayoutCodec, DamagedRecordsAreRefusedWithoutExtents) {
  KELNmdElement element;
  // One extent: 86 + 20 = 106. Zero ids and offsets pass at this level; the loader is what refuses
  // an id of 0.
  std::vector<uint8_t> rec(106, 0);
  PutU32(&rec[0], 106);
  PutU32(&rec[82], 1);
  uint32_t length = 0;
  {
    // A separate element takes the good record, so the outer one stays empty for the final checks.
    KELNmdElement ok;
    EXPECT_EQ(S_OK, DecodeRecord(&ok, rec.data(), 106, &length));
    EXPECT_EQ(1u, ok.extentCount);
  }
  EXPECT_EQ(STG_E_DOCFILECORRUPT,
            DecodeRecord(&element, rec.data(), 105, &length));  // past the block
  EXPECT_EQ(STG_E_DOCFILECORRUPT, DecodeRecord(&element, rec.data(), 85, &length));  // too short
  EXPECT_EQ(STG_E_DOCFILECORRUPT, DecodeRecord(&element, rec.data(), 3, &length));
  // Two extents would need 126 bytes, not 106.
  PutU32(&rec[82], 2);  // length disagrees with n
  EXPECT_EQ(STG_E_DOCFILECORRUPT, DecodeRecord(&element, rec.data(), 106, &length));
  EXPECT_EQ(106u, length);
  // In 32 bits, 86 + 20 * 0xFFFFFFFF wraps to 66.
  PutU32(&rec[82], 0xFFFFFFFF);  // a count that would overflow
  EXPECT_EQ(STG_E_DOCFILECORRUPT, DecodeRecord(&element, rec.data(), 106, &length));
  EXPECT_EQ(nullptr, element.extents);
  EXPECT_EQ(0u, element.extentCount);
}

TEST(LayoutCodec, TrailerCarriesItsOwnEnd) {
  uint8_t t[12];
  EncodeTrailer(458, t);
  // The stored value is the position after the trailer: 458 + 12 = 470.
  EXPECT_EQ(470u, GetU32(t));
  EXPECT_EQ(0, std::memcmp(t + 4, "CB__END", 8));
  EXPECT_EQ(S_OK, DecodeTrailer(t, 12, 458));
  EXPECT_EQ(STG_E_INVALIDHEADER, DecodeTrailer(t, 12, 459));  // off by one
  EXPECT_EQ(STG_E_INVALIDHEADER, DecodeTrailer(t, 11, 458));
  // Changes the D of the marker, which starts at byte 4.
  t[10] = 'X';
  EXPECT_EQ(STG_E_INVALIDHEADER, DecodeTrailer(t, 12, 458));
}

TEST(LayoutCodec, NewEnvelopeAndSwitch) {
  uint8_t env[64];
  EncodeNewEnvelope(env);
  EXPECT_EQ(0, std::memcmp(env, "K3_CFV2", 8));
  EXPECT_EQ(0xFFFFFFFFu, GetU32(env + 8));
  EXPECT_EQ(0xFFFFFFFFu, GetU32(env + 12));
  for (int i = 16; i < 60; ++i) EXPECT_EQ(0, env[i]) << i;
  EXPECT_EQ(Bytes({0x5F, 0x0D, 0x0A, 0x00}), std::vector<uint8_t>(env + 60, env + 64));
  env[30] = 0x77;  // kept by a switch
  // The pair at 8 and 12 moves to 16 and 20 before the new one replaces it, here still the
  // 0xFFFFFFFF of a new envelope.
  SwitchEnvelope(env, 4096, 2048);
  EXPECT_EQ(4096u, GetU32(env + 8));
  EXPECT_EQ(2048u, GetU32(env + 12));
  EXPECT_EQ(0xFFFFFFFFu, GetU32(env + 16));
  EXPECT_EQ(0xFFFFFFFFu, GetU32(env + 20));
  EXPECT_EQ(0x77, env[30]);
}

TEST(LayoutCodec, DirectoryEntryChecks) {
  // The fixed part is 14 bytes, with the name length in its last four; "A" adds 4, which gives the
  // 18 below.
  std::vector<uint8_t> e(14 + 4, 0);
  EncodeDirEntry(5, 2, u"A", e.data());
  EXPECT_EQ(18u, GetU32(&e[0]));
  EXPECT_EQ(4u, GetU32(&e[10]));
  uint32_t id = 0;
  uint16_t kind = 0;
  KELCHAR* name = nullptr;
  uint32_t advance = 0;
  ASSERT_EQ(S_OK, DecodeDirEntry(e.data(), 18, &id, &kind, &name, &advance));
  EXPECT_EQ(5u, id);
  EXPECT_EQ(2u, kind);
  EXPECT_EQ(std::u16string(u"A"), std::u16string(name));
  EXPECT_EQ(18u, advance);
  delete[] name;
  EXPECT_EQ(STG_E_DOCFILECORRUPT, DecodeDirEntry(e.data(), 17, &id, &kind, &name, &advance));
  EXPECT_EQ(STG_E_DOCFILECORRUPT, DecodeDirEntry(e.data(), 13, &id, &kind, &name, &advance));
  PutU32(&e[10], 1025);
  // 1025 is also odd, so this code shows that the limit is tested before the parity.
  EXPECT_EQ(STG_E_INSUFFICIENTMEMORY, DecodeDirEntry(e.data(), 18, &id, &kind, &name, &advance));
  PutU32(&e[10], 3);
  EXPECT_EQ(STG_E_DOCFILECORRUPT, DecodeDirEntry(e.data(), 18, &id, &kind, &name, &advance));
  PutU32(&e[10], 0);
  EXPECT_EQ(STG_E_DOCFILECORRUPT, DecodeDirEntry(e.data(), 18, &id, &kind, &name, &advance));
  // The pointer was stale after delete[], so the refusals must have reset it.
  EXPECT_EQ(nullptr, name);
}

}  // namespace
}  // namespace kel
