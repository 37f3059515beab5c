// The standard compound file's records as they lie in the file: the header
// and the 128-byte directory entry, every integer little-endian. Each decoder
// is told how many bytes it may read and checks nothing beyond its record's
// own fields; what the records say about one another is checked by
// CompoundFile (cfb_file.h).
#ifndef SRC_CFB_CFB_FORMAT_H_
#define SRC_CFB_CFB_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "kelsyscompfile/types.h"

namespace kel {
namespace cfb {

// Sector numbers at and above these are markers, not sectors.
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFAu;
constexpr uint32_t kDifatSector = 0xFFFFFFFCu;  // a sector of the DIFAT chain
constexpr uint32_t kFatSector = 0xFFFFFFFDu;    // a sector of the FAT itself
constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr uint32_t kFreeSector = 0xFFFFFFFFu;
constexpr uint32_t kNoStream = 0xFFFFFFFFu;  // an empty directory link
constexpr uint32_t kMaxRegularId = 0xFFFFFFFAu;

constexpr uint32_t kHeaderBytes = 512;  // the header's fields (a version 4 header sector is padded)
constexpr uint32_t kHeaderDifatEntries = 109;
constexpr uint32_t kEntryBytes = 128;
constexpr uint32_t kNameUnits = 32;  // the terminator included
constexpr uint32_t kMiniStreamCutoff = 4096;
constexpr uint32_t kMiniSectorShift = 6;

extern const uint8_t kSignature[8];

// Directory entry kinds.
constexpr uint8_t kUnusedEntry = 0;
constexpr uint8_t kStorageEntry = 1;
constexpr uint8_t kStreamEntry = 2;
constexpr uint8_t kRootEntry = 5;

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Le64(const uint8_t* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(uint8_t* p, uint64_t v) {
  PutLe32(p, static_cast<uint32_t>(v));
  PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The header, at offset 0 (kHeaderBytes bytes):
//   0 signature (8)        8 class id (16)          24 minor version (2)
//  26 major version (2)   28 byte order FFFE (2)    30 sector shift (2)
//  32 mini sector shift(2) 34 reserved (6)          40 directory sectors (4)
//  44 FAT sectors (4)     48 first directory sector 52 transaction signature
//  56 mini stream cutoff  60 first mini FAT sector  64 mini FAT sectors
//  68 first DIFAT sector  72 DIFAT sectors          76 DIFAT (109 x 4)
struct Header {
  CLSID clsid;
  uint16_t minorVersion;
  uint16_t majorVersion;
  uint16_t byteOrder;
  uint16_t sectorShift;
  uint16_t miniSectorShift;
  uint32_t directorySectors;
  uint32_t fatSectors;
  uint32_t firstDirectorySector;
  uint32_t transactionSignature;
  uint32_t miniStreamCutoff;
  uint32_t firstMiniFatSector;
  uint32_t miniFatSectors;
  uint32_t firstDifatSector;
  uint32_t difatSectors;
  uint32_t difat[kHeaderDifatEntries];
};

// True when the first eight of `length` bytes are the signature.
bool HasSignature(const uint8_t* bytes, size_t length);

// Decodes the header from `length` bytes. S_FALSE when the signature is not
// there (not a compound file); STG_E_INVALIDHEADER when it is but a fixed
// field does not hold (fewer than kHeaderBytes bytes, the byte order, a major
// version other than 3 or 4, a sector shift other than that version's 9 or
// 12, a mini sector shift other than 6, a mini stream cutoff other than
// 4096). Any minor version is taken. *header is filled only on S_OK.
HRESULT DecodeHeader(const uint8_t* bytes, size_t length, Header* header);
// Encodes `header` into kHeaderBytes bytes at `out` (reserved fields zero).
void EncodeHeader(const Header& header, uint8_t* out);
// A header of a new, empty file of version 3 (shift 9) or 4 (shift 12):
// no FAT, directory, mini FAT or DIFAT sectors yet, every DIFAT slot free.
Header NewHeader(uint16_t sectorShift);

// One directory entry (kEntryBytes bytes):
//   0 name, UTF-16LE (64)  64 name length in bytes, terminator included (2)
//  66 kind (1)             67 colour (1)             68 left sibling (4)
//  72 right sibling (4)    76 child (4)              80 class id (16)
//  96 state bits (4)      100 creation time (8)     108 modification time (8)
// 116 first sector (4)    120 size (8)
struct Entry {
  KELCHAR name[kNameUnits];  // NUL-terminated when nameOk
  uint16_t nameBytes;        // as stored
  uint8_t nameUnits;         // units before the terminator, when nameOk
  bool nameOk;               // the length is even, 2 to 64, and the terminator is where it says
  uint8_t kind;
  uint8_t colour;
  uint32_t left;
  uint32_t right;
  uint32_t child;
  CLSID clsid;
  uint32_t stateBits;
  FILETIME created;
  FILETIME modified;
  uint32_t firstSector;
  uint64_t size;  // as stored (a version 3 reader uses the low half)
};

// Decodes one entry from `length` bytes (at least kEntryBytes, else false).
bool DecodeEntry(const uint8_t* bytes, size_t length, Entry* entry);
// Encodes `entry` into kEntryBytes bytes at `out`. An unused entry is all
// zeros but for its three links, which are kNoStream; a used one stores
// nameUnits units of its name, zeros after them.
void EncodeEntry(const Entry& entry, uint8_t* out);
// An unused entry as EncodeEntry writes it.
Entry UnusedEntry();

// Colours of the sibling trees' nodes.
constexpr uint8_t kRed = 0;
constexpr uint8_t kBlack = 1;

// A class id from its 16 stored bytes (Data1 to Data3 little-endian), and back.
CLSID DecodeClsid(const uint8_t* bytes);
void EncodeClsid(const CLSID& id, uint8_t* out);

}  // namespace cfb
}  // namespace kel

#endif  // SRC_CFB_CFB_FORMAT_H_
