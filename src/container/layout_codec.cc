/*
 * Turns the container's stored structures into bytes and back: names, block header and trailer,
 * element and entry records, directory records and the envelope. Integers pass through the four
 * Put/Get helpers, which fix the byte order as most significant byte first, whatever the machine's
 * own. Encoders get no buffer size, so the caller must provide the full room beforehand. The
 * decoders that return a status compare the available byte count with the fixed part before
 * reading fields from it. Larger decoders build on smaller ones: a directory entry goes through
 * DecodeName to DecodeNameInto, and an element record through DecodeStat.
 */
#include "src/container/layout_codec.h"

#include <cstring>
#include <memory>
#include <new>

#include "src/container/element.h"
#include "src/container/extent.h"

namespace kel {

const uint8_t kBlockMagic[16] = {'V', 'E', 'L', 'O', 'X', '_', 'K', '3',
                                 ' ', 'C', 'B', '0', '0', '0', '1', 0};
const uint8_t kTrailerMarker[8] = {'C', 'B', '_', '_', 'E', 'N', 'D', 0};
const uint8_t kEnvelopeTail[4] = {'_', '\r', '\n', 0};

// Stores 0x00010203 as the bytes 00 01 02 03. Writing single bytes means `p` needs no alignment,
// which the layouts rely on: the block header has 32-bit fields at 27 and 31.
void PutU32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

void PutU16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t GetU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>((static_cast<uint32_t>(p[0]) << 8) | p[1]);
}

// Both bytes of a unit are read before either is written, so `from` and `to` may be the same
// buffer. An odd last byte is not copied: with byteLength 5, to[4] keeps its old value.
void SwapUnits(const uint8_t* from, uint8_t* to, uint32_t byteLength) {
  for (uint32_t i = 0; i + 1 < byteLength; i += 2) {
    uint8_t first = from[i];
    uint8_t second = from[i + 1];
    to[i] = second;
    to[i + 1] = first;
  }
}

// Counts bytes, terminator included: a name of 2 units takes 2 * (2 + 1) = 6.
uint32_t StoredNameLength(const KELCHAR* name) { return 2 * (NameUnits(name) + 1); }

void EncodeName(const KELCHAR* name, uint8_t* out) {
  uint32_t units = NameUnits(name);
  for (uint32_t i = 0; i < units; ++i) PutU16(out + 2 * i, static_cast<uint16_t>(name[i]));
  PutU16(out + 2 * units, 0);
}

// Even an empty name stores its two-byte terminator, so length 0 is refused. This also keeps
// `nameLength - 2` and `units - 1` in DecodeNameInto from wrapping below zero.
bool StoredNameFits(uint32_t available, uint32_t nameLength) {
  return nameLength != 0 && (nameLength & 1) == 0 && nameLength <= available;
}

// `out` needs room for nameLength / 2 units, terminator included, and may be partly written on
// failure. With nameLength 6, the loop takes units 0 and 1, and bytes 4 and 5 must be the zero.
HRESULT DecodeNameInto(const uint8_t* in, uint32_t available, uint32_t nameLength, KELCHAR* out) {
  if (!StoredNameFits(available, nameLength)) return STG_E_DOCFILECORRUPT;
  const uint32_t units = nameLength / 2;
  // A zero inside would end the name early: two such names would read alike.
  for (uint32_t i = 0; i + 1 < units; ++i) {
    out[i] = static_cast<KELCHAR>(GetU16(in + 2 * i));
    if (out[i] == 0) return STG_E_DOCFILECORRUPT;
  }
  if (GetU16(in + nameLength - 2) != 0) return STG_E_DOCFILECORRUPT;
  out[units - 1] = 0;
  return S_OK;
}

// On S_OK the caller owns the array, which came from new[]; on failure `*name` is null.
HRESULT DecodeName(const uint8_t* in, uint32_t available, uint32_t nameLength, KELCHAR** name) {
  *name = nullptr;
  // Tested before the allocation, so a damaged length cannot ask for more memory than the input
  // itself could fill.
  if (!StoredNameFits(available, nameLength)) return STG_E_DOCFILECORRUPT;
  std::unique_ptr<KELCHAR[]> copy(new (std::nothrow) KELCHAR[nameLength / 2]);
  if (copy == nullptr) return STG_E_INSUFFICIENTMEMORY;
  HRESULT rc = DecodeNameInto(in, available, nameLength, copy.get());
  if (rc == S_OK) *name = copy.release();
  return rc;
}

// Header (64 bytes): magic 0..15, mark 16, 1000 at 17, 64 at 19, 12 at 21,
// entryCount 23, lastId 25, streamBytes 27, end 31, zeros 35..63.
void EncodeBlockHeader(const BlockHeader& header, uint8_t* out) {
  // Clearing first gives the unused bytes from 35 on a fixed value instead of whatever the buffer
  // held.
  std::memset(out, 0, kBlockHeaderSize);
  std::memcpy(out, kBlockMagic, sizeof kBlockMagic);
  out[16] = kBlockMark;
  PutU16(out + 17, kBlockVersion);
  PutU16(out + 19, static_cast<uint16_t>(kBlockHeaderSize));
  PutU16(out + 21, static_cast<uint16_t>(kBlockTrailerSize));
  PutU16(out + 23, header.entryCount);
  PutU16(out + 25, header.lastId);
  PutU32(out + 27, header.streamBytes);
  PutU32(out + 31, header.end);
}

// Input too short gives STG_E_DOCFILECORRUPT, a foreign magic, version or size
// STG_E_INVALIDHEADER; `header` is untouched in both cases. The counts and the end are passed on
// as stored, so judging their range is up to the caller.
HRESULT DecodeBlockHeader(const uint8_t* in, uint32_t available, BlockHeader* header) {
  if (available < kBlockHeaderSize) return STG_E_DOCFILECORRUPT;
  if (std::memcmp(in, kBlockMagic, sizeof kBlockMagic) != 0 || GetU16(in + 17) != kBlockVersion ||
      GetU16(in + 19) != kBlockHeaderSize || GetU16(in + 21) != kBlockTrailerSize) {
    return STG_E_INVALIDHEADER;
  }
  header->entryCount = GetU16(in + 23);
  header->lastId = GetU16(in + 25);
  header->streamBytes = GetU32(in + 27);
  header->end = GetU32(in + 31);
  return S_OK;
}

// Trailer (12 bytes): used length of the block (trailer offset + 12), marker.
void EncodeTrailer(uint32_t trailerOffset, uint8_t* out) {
  // A trailer at offset 100 stores 112, which ties it to its place: DecodeTrailer refuses the same
  // bytes at another offset.
  PutU32(out, trailerOffset + kBlockTrailerSize);
  std::memcpy(out + 4, kTrailerMarker, sizeof kTrailerMarker);
}

HRESULT DecodeTrailer(const uint8_t* in, uint32_t available, uint32_t trailerOffset) {
  if (available < kBlockTrailerSize) return STG_E_INVALIDHEADER;
  if (std::memcmp(in + 4, kTrailerMarker, sizeof kTrailerMarker) != 0) return STG_E_INVALIDHEADER;
  // The sum is taken in 64 bits. In 32 bits an offset of 0xFFFFFFF8 plus 12 would wrap to 4 and
  // match a stored 4.
  if (static_cast<uint64_t>(GetU32(in)) !=
      static_cast<uint64_t>(trailerOffset) + kBlockTrailerSize) {
    return STG_E_INVALIDHEADER;
  }
  return S_OK;
}

// Three extents give 86 + 3 * 20 = 146 bytes. The result rests on extentCount, not on a walk of
// the list.
uint32_t RecordLength(const KELNmdElement& element) {
  return kRecordFixedSize + kExtentRecordSize * element.extentCount;
}

// Stat block (72 bytes): type, cbSize low/high, mtime, ctime, atime (low,
// high each), grfMode, grfLocksSupported, clsid (Data1, Data2, Data3, Data4),
// grfStateBits, reserved, and 4 zero bytes.
void EncodeStat(const STATSTG& stat, uint8_t* out) {
  PutU32(out + 0, stat.type);
  PutU32(out + 4, stat.cbSize.LowPart);
  PutU32(out + 8, stat.cbSize.HighPart);
  PutU32(out + 12, stat.mtime.dwLowDateTime);
  PutU32(out + 16, stat.mtime.dwHighDateTime);
  PutU32(out + 20, stat.ctime.dwLowDateTime);
  PutU32(out + 24, stat.ctime.dwHighDateTime);
  PutU32(out + 28, stat.atime.dwLowDateTime);
  PutU32(out + 32, stat.atime.dwHighDateTime);
  PutU32(out + 36, stat.grfMode);
  PutU32(out + 40, stat.grfLocksSupported);
  PutU32(out + 44, stat.clsid.Data1);
  PutU16(out + 48, stat.clsid.Data2);
  PutU16(out + 50, stat.clsid.Data3);
  // Data4 is an array of bytes and is copied in order; the three fields before it are integers and
  // take the stored byte order.
  std::memcpy(out + 52, stat.clsid.Data4, 8);
  PutU32(out + 60, stat.grfStateBits);
  PutU32(out + 64, stat.reserved);
  PutU32(out + 68, 0);
}

// Takes no length, so the caller must have checked that the whole stat block is there. The name
// pointer of `stat` is not set, as the block holds no name.
void DecodeStat(const uint8_t* in, STATSTG* stat) {
  stat->type = GetU32(in + 0);
  stat->cbSize.LowPart = GetU32(in + 4);
  stat->cbSize.HighPart = GetU32(in + 8);
  stat->mtime.dwLowDateTime = GetU32(in + 12);
  stat->mtime.dwHighDateTime = GetU32(in + 16);
  stat->ctime.dwLowDateTime = GetU32(in + 20);
  stat->ctime.dwHighDateTime = GetU32(in + 24);
  stat->atime.dwLowDateTime = GetU32(in + 28);
  stat->atime.dwHighDateTime = GetU32(in + 32);
  stat->grfMode = GetU32(in + 36);
  stat->grfLocksSupported = GetU32(in + 40);
  stat->clsid.Data1 = GetU32(in + 44);
  stat->clsid.Data2 = GetU16(in + 48);
  stat->clsid.Data3 = GetU16(in + 50);
  std::memcpy(stat->clsid.Data4, in + 52, 8);
  stat->grfStateBits = GetU32(in + 60);
  stat->reserved = GetU32(in + 64);
}

// Element record: length 0, id 4, kind 8, stat 10, n 82, extents from 86.
// Extent record: offset, length, used, dataOffset, ordinal.
HRESULT EncodeRecord(const KELNmdElement& element, uint8_t* out) {
  PutU32(out + 0, RecordLength(element));
  PutU32(out + 4, element.id);
  PutU16(out + 8, element.kind);
  EncodeStat(element.stat, out + 10);
  PutU32(out + 82, element.extentCount);
  uint8_t* p = out + kRecordFixedSize;
  // The list must have exactly extentCount nodes: the record length and the count at 82 come from
  // that field, while this loop writes as many records as there are nodes.
  for (const KELNmdExtent* e = element.extents; e != nullptr; e = e->next) {
    PutU32(p + 0, e->offset);
    PutU32(p + 4, e->length);
    PutU32(p + 8, e->used);
    PutU32(p + 12, e->dataOffset);
    PutU32(p + 16, e->ordinal);
    p += kExtentRecordSize;
  }
  return S_OK;
}

HRESULT DecodeRecord(KELNmdElement* element, const uint8_t* in, uint32_t available,
                     uint32_t* recordLength, KELNmdArena* arena) {
  *recordLength = 0;
  // The old pointer is overwritten, not released, so an element that still owns extents would lose
  // them here.
  element->extents = nullptr;
  element->extentCount = 0;
  if (available < 4) return STG_E_DOCFILECORRUPT;
  uint32_t length = GetU32(in);
  *recordLength = length;
  if (available < kRecordFixedSize || length > available) return STG_E_DOCFILECORRUPT;
  element->id = GetU32(in + 4);
  element->kind = GetU16(in + 8);
  DecodeStat(in + 10, &element->stat);
  // The length test that follows works in 64 bits: with n = 0x0CCCCCCD, 20 * n would wrap to 4 in
  // 32 bits and a length of 90 would pass. As the length is already known to fit in `available`,
  // passing it also keeps the extent loop inside the input.
  uint32_t n = GetU32(in + 82);
  // A record of another length is not one of ours; its extents cannot be
  // trusted, and the extent count must never disagree with the list.
  if (static_cast<uint64_t>(length) !=
      kRecordFixedSize + static_cast<uint64_t>(kExtentRecordSize) * n) {
    return STG_E_DOCFILECORRUPT;
  }
  const uint8_t* p = in + kRecordFixedSize;
  KELNmdExtent* tail = nullptr;
  for (uint32_t i = 0; i < n; ++i, p += kExtentRecordSize) {
    KELNmdExtent* e = KELNmdExtent::Make(GetU32(p + 0), GetU32(p + 4), arena);
    if (e == nullptr) {
      // The partial list goes and the count returns to 0 together, so the two still agree after a
      // failure; id, kind and stat keep the decoded values.
      KELNmdExtent::ReleaseList(element->extents);
      element->extents = nullptr;
      element->extentCount = 0;
      return STG_E_INSUFFICIENTMEMORY;
    }
    e->used = GetU32(p + 8);
    e->dataOffset = GetU32(p + 12);
    e->ordinal = GetU32(p + 16);
    if (tail == nullptr) {
      element->extents = e;
    } else {
      tail->next = e;
    }
    // Appending at the tail keeps the stored order without walking the list for each extent.
    tail = e;
    ++element->extentCount;
  }
  return S_OK;
}

// Entry record head: parentId 0, stat 4, nameLength 76; the name follows at 80.
void EncodeEntryHead(uint32_t parentId, const STATSTG& stat, uint32_t nameLength, uint8_t* out) {
  PutU32(out, parentId);
  EncodeStat(stat, out + 4);
  PutU32(out + 76, nameLength);
}

// The name length is handed back without a check against `available`; DecodeName and
// DecodeNameInto make that check when given the bytes after the head.
HRESULT DecodeEntryHead(const uint8_t* in, uint32_t available, uint32_t* parentId, STATSTG* stat,
                        uint32_t* nameLength) {
  if (available < kEntryFixedSize) return STG_E_DOCFILECORRUPT;
  *parentId = GetU32(in);
  DecodeStat(in + 4, stat);
  *nameLength = GetU32(in + 76);
  return S_OK;
}

// "K3_CFV2" preamble: magic 0..7, block offset 8, block length 12, former
// offset 16, former length 20, zeros 24..59, tail 60..63.
void EncodeNewEnvelope(uint8_t* out) {
  std::memset(out, 0, kEnvelopeSize);
  std::memcpy(out, kOwnSignatureCurrent, kOwnSignatureSize);
  // Both current fields start as unset, while the former pair stays zero from the clearing above.
  PutU32(out + 8, kUnsetPosition);
  PutU32(out + 12, kUnsetPosition);
  std::memcpy(out + 60, kEnvelopeTail, sizeof kEnvelopeTail);
}

void SwitchEnvelope(uint8_t* envelope, uint32_t offset, uint32_t length) {
  // Bytes 60 to 63 of an older envelope may hold anything, and a reader
  // refuses a nonzero byte 60 without the tail: give it the tail.
  if (ReadOwnSignature(envelope) != OwnSignature::kCurrent) {
    std::memcpy(envelope + 60, kEnvelopeTail, sizeof kEnvelopeTail);
  }
  // Must follow the test above, which reads the signature replaced here.
  std::memcpy(envelope, kOwnSignatureCurrent, kOwnSignatureSize);
  // The current pair has to move to the former place before it is overwritten. Switching a new
  // envelope to (4096, 512) leaves the unset pair as former; a second switch to (8192, 600) makes
  // (4096, 512) the former one.
  std::memmove(envelope + 16, envelope + 8, 8);
  PutU32(envelope + 8, offset);
  PutU32(envelope + 12, length);
}

// Directory record: total size 0, storage id 4, count 8, entries from 12.
// Entry: size 0 (14 + n), id 4, kind 8, n 10, name from 14.
void EncodeDirHeader(uint32_t totalSize, uint32_t id, uint32_t count, uint8_t* out) {
  PutU32(out, totalSize);
  PutU32(out + 4, id);
  PutU32(out + 8, count);
}

HRESULT DecodeDirHeader(const uint8_t* in, uint32_t available, uint32_t* id, uint32_t* count) {
  if (available < kDirHeaderSize) return STG_E_DOCFILECORRUPT;
  *id = GetU32(in + 4);
  *count = GetU32(in + 8);
  return S_OK;
}

uint32_t DirEntrySize(const KELCHAR* name) { return kDirEntryFixedSize + StoredNameLength(name); }

void EncodeDirEntry(uint32_t id, uint16_t kind, const KELCHAR* name, uint8_t* out) {
  uint32_t n = StoredNameLength(name);
  PutU32(out, kDirEntryFixedSize + n);
  PutU32(out + 4, id);
  PutU16(out + 8, kind);
  PutU32(out + 10, n);
  EncodeName(name, out + kDirEntryFixedSize);
}

// `*advance` is the step to the next entry, computed from the name length and not from the size
// stored at 0: n = 6 gives 14 + 6 = 20. On failure it is 0, `*name` is null, and id and kind are
// untouched.
HRESULT DecodeDirEntry(const uint8_t* in, uint32_t available, uint32_t* id, uint16_t* kind,
                       KELCHAR** name, uint32_t* advance) {
  *name = nullptr;
  *advance = 0;
  if (available < kDirEntryFixedSize) return STG_E_DOCFILECORRUPT;
  uint32_t n = GetU32(in + 10);
  // Comes before the comparison with `available`, so a name over the limit reports
  // STG_E_INSUFFICIENTMEMORY even when the entry is also cut short.
  if (n > kMaxStoredNameLength) return STG_E_INSUFFICIENTMEMORY;
  HRESULT rc = DecodeName(in + kDirEntryFixedSize, available - kDirEntryFixedSize, n, name);
  if (rc != S_OK) return rc;
  *id = GetU32(in + 4);
  *kind = GetU16(in + 8);
  *advance = kDirEntryFixedSize + n;
  return S_OK;
}

}  // namespace kel
