// The one unit that turns the container's on-disk records into bytes and back.
// Every integer is big-endian; 64-bit values are two 32-bit halves, low half
// first. Each record has one encoder and one decoder; a decoder is given the
// number of bytes it may read and never reads past them.
#ifndef SRC_CONTAINER_LAYOUT_CODEC_H_
#define SRC_CONTAINER_LAYOUT_CODEC_H_

#include <cstdint>

#include "kelsyscompfile/types.h"
#include "src/contracts/names.h"
#include "src/contracts/own_signature.h"

class KELNmdArena;
class KELNmdElement;

namespace kel {

// Sizes of the fixed parts of the layout (docs/format.md).
constexpr uint32_t kEnvelopeSize = 64;
constexpr uint32_t kBlockHeaderSize = 64;
constexpr uint32_t kBlockTrailerSize = 12;
constexpr uint32_t kOldBlockPairSize = 8;
constexpr uint32_t kStatBlockSize = 72;
constexpr uint32_t kRecordFixedSize = 86;
constexpr uint32_t kExtentRecordSize = 20;
constexpr uint32_t kEntryFixedSize = 80;
constexpr uint32_t kMaxStoredNameLength = 1024;  // bytes, zero unit included
constexpr uint32_t kMaxNameUnits = kMaxStoredNameLength / 2 - 1;
constexpr uint32_t kDirHeaderSize = 12;
constexpr uint32_t kDirEntryFixedSize = 14;
constexpr uint32_t kUnsetPosition = 0xFFFFFFFFu;  // envelope position not yet written
constexpr uint16_t kBlockVersion = 1000;
constexpr uint8_t kBlockMark = 0x4E;

extern const uint8_t kBlockMagic[16];      // "VELOX_K3 CB0001" and a zero byte
extern const uint8_t kTrailerMarker[8];    // "CB__END" and a zero byte
extern const uint8_t kEnvelopeTail[4];     // "_\r\n" and a zero byte

// Big-endian helpers. REQUIRES: p has room for the value.
void PutU32(uint8_t* p, uint32_t value);
void PutU16(uint8_t* p, uint16_t value);
uint32_t GetU32(const uint8_t* p);
uint16_t GetU16(const uint8_t* p);

// Copies byteLength bytes (REQUIRES: even) exchanging the two bytes of every
// 16-bit unit; its own inverse. `from` and `to` may be the same buffer.
void SwapUnits(const uint8_t* from, uint8_t* to, uint32_t byteLength);

// Number of units of a NUL-terminated name, without the terminator (0 for null).
// Stored length of a name: 2 x (units + 1).
uint32_t StoredNameLength(const KELCHAR* name);
// Writes the name big-endian with its zero unit. REQUIRES: room for
// StoredNameLength(name) bytes.
void EncodeName(const KELCHAR* name, uint8_t* out);
// Reads a stored name of nameLength bytes into a new[] string (*name, owned by
// the caller). STG_E_DOCFILECORRUPT when nameLength is 0, odd or above
// `available`, or the last unit is not zero; STG_E_INSUFFICIENTMEMORY. *name
// is null on failure.
HRESULT DecodeName(const uint8_t* in, uint32_t available, uint32_t nameLength, KELCHAR** name);
// Whether nameLength can be a stored name's length within `available` bytes
// (not 0, even, not above available).
bool StoredNameFits(uint32_t available, uint32_t nameLength);
// DecodeName into `out` (room for nameLength / 2 units); the failures of
// DecodeName but the memory's.
HRESULT DecodeNameInto(const uint8_t* in, uint32_t available, uint32_t nameLength, KELCHAR* out);

// Counters of the catalogue block header.
struct BlockHeader {
  uint16_t entryCount;
  uint16_t lastId;
  uint32_t streamBytes;
  uint32_t end;
};
// Writes the 64-byte header: magic, mark, 1000, 64, 12, the counters, zeros.
void EncodeBlockHeader(const BlockHeader& header, uint8_t* out);
// STG_E_DOCFILECORRUPT when available < 64; STG_E_INVALIDHEADER for a wrong
// magic or fixed value (the mark is not checked). *header untouched on failure.
HRESULT DecodeBlockHeader(const uint8_t* in, uint32_t available, BlockHeader* header);

// Writes the 12-byte trailer of a trailer placed at trailerOffset in its block.
void EncodeTrailer(uint32_t trailerOffset, uint8_t* out);
// S_OK when the 12 bytes at `in` are the trailer of a trailer at trailerOffset;
// STG_E_INVALIDHEADER otherwise (also when fewer than 12 bytes are available).
HRESULT DecodeTrailer(const uint8_t* in, uint32_t available, uint32_t trailerOffset);

// 86 + 20 x extentCount.
uint32_t RecordLength(const KELNmdElement& element);
// Writes the 72-byte stat block (bytes 68 to 71 zero).
void EncodeStat(const STATSTG& stat, uint8_t* out);
// Fills every field but pwcsName from 72 bytes. REQUIRES: 72 readable bytes.
void DecodeStat(const uint8_t* in, STATSTG* stat);
// Writes the element record. REQUIRES: RecordLength(element) bytes of room.
// Returns S_OK.
HRESULT EncodeRecord(const KELNmdElement& element, uint8_t* out);
// Decodes the record at `in` (`available` bytes readable) into the element: id,
// kind, stat (pwcsName kept), a new extent list and extentCount; the old list is
// not consulted (the caller must have none there). *recordLength receives the
// stored length whenever 4 bytes could be read (0 otherwise).
// STG_E_DOCFILECORRUPT when the record is shorter than 86 bytes, its length is
// not 86 + 20 x n or goes past `available`; the element then has no extents.
// STG_E_INSUFFICIENTMEMORY when an extent cannot be made.
// The extents are placed in `arena` (null: the heap).
HRESULT DecodeRecord(KELNmdElement* element, const uint8_t* in, uint32_t available,
                     uint32_t* recordLength, KELNmdArena* arena = nullptr);

// The 80 bytes before an entry's name: parent id, stat block, nameLength.
void EncodeEntryHead(uint32_t parentId, const STATSTG& stat, uint32_t nameLength, uint8_t* out);
// STG_E_DOCFILECORRUPT when fewer than 80 bytes are available. On success the
// stat's pwcsName is kept.
HRESULT DecodeEntryHead(const uint8_t* in, uint32_t available, uint32_t* parentId, STATSTG* stat,
                        uint32_t* nameLength);

// The 64-byte preamble of a new container: magic, both positions unset, zeros,
// and the tail at 60.
void EncodeNewEnvelope(uint8_t* out);
// Points a 64-byte preamble at a new block: bytes 0 to 7 the "K3_CFV2" magic,
// 8..15 copied to 16..23, offset at 8, length at 12. A preamble that did not
// carry the "K3_CFV2" magic also gets the tail at 60..63; 24..59 are kept.
void SwitchEnvelope(uint8_t* envelope, uint32_t offset, uint32_t length);

// Directory record (a storage's data): header and entries.
void EncodeDirHeader(uint32_t totalSize, uint32_t id, uint32_t count, uint8_t* out);
// STG_E_DOCFILECORRUPT when available < 12.
HRESULT DecodeDirHeader(const uint8_t* in, uint32_t available, uint32_t* id, uint32_t* count);
// Size of a directory entry: 14 + StoredNameLength(name).
uint32_t DirEntrySize(const KELCHAR* name);
// Writes one entry. REQUIRES: DirEntrySize(name) bytes of room.
void EncodeDirEntry(uint32_t id, uint16_t kind, const KELCHAR* name, uint8_t* out);
// Reads one entry; *advance = 14 + n. STG_E_INSUFFICIENTMEMORY for a name byte
// count above 1024 (or no memory); STG_E_DOCFILECORRUPT when the entry does
// not fit in `available`, or its name count is 0, odd or lacks its zero unit.
// *name (new[], caller owns) is null on failure.
HRESULT DecodeDirEntry(const uint8_t* in, uint32_t available, uint32_t* id, uint16_t* kind,
                       KELCHAR** name, uint32_t* advance);

}  // namespace kel

#endif  // SRC_CONTAINER_LAYOUT_CODEC_H_
