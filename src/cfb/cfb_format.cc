/*
 * Converts the header and the directory entries between their stored bytes and structs, field by
 * field at fixed offsets, so neither struct padding nor the machine's byte order matters. Decoders
 * check the length first, build a local record and copy it out only at the end, so a refused input
 * leaves the caller's record untouched. Encoders clear the whole record first and then fill it,
 * which leaves reserved and unused bytes zero. The offsets in each pair must stay in step.
 */
#include "src/cfb/cfb_format.h"

#include <cstring>

namespace kel {
namespace cfb {

const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool HasSignature(const uint8_t* bytes, size_t length) {
  // The length is tested first, so memcmp never reads past a short buffer.
  return length >= sizeof(kSignature) && std::memcmp(bytes, kSignature, sizeof(kSignature)) == 0;
}

CLSID DecodeClsid(const uint8_t* bytes) {
  CLSID id;
  id.Data1 = Le32(bytes);
  id.Data2 = Le16(bytes + 4);
  id.Data3 = Le16(bytes + 6);
  // Data4 is an array of bytes and has no byte order to convert.
  std::memcpy(id.Data4, bytes + 8, sizeof(id.Data4));
  return id;
}

void EncodeClsid(const CLSID& id, uint8_t* out) {
  PutLe32(out, id.Data1);
  PutLe16(out + 4, id.Data2);
  PutLe16(out + 6, id.Data3);
  std::memcpy(out + 8, id.Data4, sizeof(id.Data4));
}

// The order of the first two checks tells the two refusals apart: 100 bytes that start with the
// signature are a broken header, while 5 bytes of it, or 100 without it, are not a compound file.
HRESULT DecodeHeader(const uint8_t* bytes, size_t length, Header* header) {
  if (!HasSignature(bytes, length)) return S_FALSE;
  if (length < kHeaderBytes) return STG_E_INVALIDHEADER;
  Header h;
  h.clsid = DecodeClsid(bytes + 8);
  h.minorVersion = Le16(bytes + 24);
  h.majorVersion = Le16(bytes + 26);
  h.byteOrder = Le16(bytes + 28);
  h.sectorShift = Le16(bytes + 30);
  h.miniSectorShift = Le16(bytes + 32);
  h.directorySectors = Le32(bytes + 40);
  h.fatSectors = Le32(bytes + 44);
  h.firstDirectorySector = Le32(bytes + 48);
  h.transactionSignature = Le32(bytes + 52);
  h.miniStreamCutoff = Le32(bytes + 56);
  h.firstMiniFatSector = Le32(bytes + 60);
  h.miniFatSectors = Le32(bytes + 64);
  h.firstDifatSector = Le32(bytes + 68);
  h.difatSectors = Le32(bytes + 72);
  // The 109 slots fill the header exactly: 76 + 4 * 109 = 512 bytes.
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) h.difat[i] = Le32(bytes + 76 + 4 * i);
  // Version and shift are checked as a pair, so version 3 with shift 12 is refused although each
  // value is valid elsewhere. The sizes are 1 << 9 = 512 and 1 << 12 = 4096 bytes.
  const bool shiftHolds =
      (h.majorVersion == 3 && h.sectorShift == 9) || (h.majorVersion == 4 && h.sectorShift == 12);
  if (h.byteOrder != 0xFFFE || !shiftHolds || h.miniSectorShift != kMiniSectorShift ||
      h.miniStreamCutoff != kMiniStreamCutoff) {
    return STG_E_INVALIDHEADER;
  }
  *header = h;
  return S_OK;
}

void EncodeHeader(const Header& h, uint8_t* out) {
  // Bytes 34 to 39 are reserved and written by no line below; they are zero because of this.
  std::memset(out, 0, kHeaderBytes);
  std::memcpy(out, kSignature, sizeof(kSignature));
  EncodeClsid(h.clsid, out + 8);
  PutLe16(out + 24, h.minorVersion);
  PutLe16(out + 26, h.majorVersion);
  PutLe16(out + 28, h.byteOrder);
  PutLe16(out + 30, h.sectorShift);
  PutLe16(out + 32, h.miniSectorShift);
  PutLe32(out + 40, h.directorySectors);
  PutLe32(out + 44, h.fatSectors);
  PutLe32(out + 48, h.firstDirectorySector);
  PutLe32(out + 52, h.transactionSignature);
  PutLe32(out + 56, h.miniStreamCutoff);
  PutLe32(out + 60, h.firstMiniFatSector);
  PutLe32(out + 64, h.miniFatSectors);
  PutLe32(out + 68, h.firstDifatSector);
  PutLe32(out + 72, h.difatSectors);
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) PutLe32(out + 76 + 4 * i, h.difat[i]);
}

// Any shift other than 12 makes a version 3 header and is stored as given, so only 9 and 12 yield
// a header that DecodeHeader accepts.
Header NewHeader(uint16_t sectorShift) {
  Header h;
  std::memset(&h, 0, sizeof h);
  h.minorVersion = 0x3E;
  h.majorVersion = sectorShift == 12 ? 4 : 3;
  h.byteOrder = 0xFFFE;
  h.sectorShift = sectorShift;
  h.miniSectorShift = kMiniSectorShift;
  // Empty chains must start at the end marker, because the zero left by memset would name sector
  // 0.
  h.firstDirectorySector = kEndOfChain;
  h.miniStreamCutoff = kMiniStreamCutoff;
  h.firstMiniFatSector = kEndOfChain;
  h.firstDifatSector = kEndOfChain;
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) h.difat[i] = kFreeSector;
  return h;
}

Entry UnusedEntry() {
  Entry e;
  // Zero is also kUnusedEntry, so this sets the kind. The links need their own value, since 0
  // would point at the root entry.
  std::memset(&e, 0, sizeof e);
  e.left = kNoStream;
  e.right = kNoStream;
  e.child = kNoStream;
  return e;
}

void EncodeEntry(const Entry& e, uint8_t* out) {
  std::memset(out, 0, kEntryBytes);
  // The other fields of an unused entry are ignored, so leftovers in the struct do not reach the
  // file.
  if (e.kind == kUnusedEntry) {
    PutLe32(out + 68, kNoStream);
    PutLe32(out + 72, kNoStream);
    PutLe32(out + 76, kNoStream);
    return;
  }
  // Stops after 31 units, so the 32nd stays zero as the terminator.
  for (uint32_t i = 0; i < e.nameUnits && i + 1 < kNameUnits; ++i) PutLe16(out + 2 * i, e.name[i]);
  // The stored length is in bytes and counts the terminator: 10 units store 22.
  PutLe16(out + 64, static_cast<uint16_t>(2 * (e.nameUnits + 1)));
  out[66] = e.kind;
  out[67] = e.colour;
  PutLe32(out + 68, e.left);
  PutLe32(out + 72, e.right);
  PutLe32(out + 76, e.child);
  EncodeClsid(e.clsid, out + 80);
  PutLe32(out + 96, e.stateBits);
  PutLe32(out + 100, e.created.dwLowDateTime);
  PutLe32(out + 104, e.created.dwHighDateTime);
  PutLe32(out + 108, e.modified.dwLowDateTime);
  PutLe32(out + 112, e.modified.dwHighDateTime);
  PutLe32(out + 116, e.firstSector);
  PutLe64(out + 120, e.size);
}

// True means only that there were enough bytes. A bad name or an unknown kind is still decoded,
// and the caller has to look at nameOk and kind.
bool DecodeEntry(const uint8_t* bytes, size_t length, Entry* entry) {
  if (length < kEntryBytes) return false;
  Entry e;
  for (uint32_t i = 0; i < kNameUnits; ++i) e.name[i] = Le16(bytes + 2 * i);
  e.nameBytes = Le16(bytes + 64);
  // The range is tested before the name is indexed, which keeps the index within 0 to 31. A length
  // of 22 needs a zero at name[10].
  e.nameOk = e.nameBytes >= 2 && e.nameBytes <= 2 * kNameUnits && e.nameBytes % 2 == 0 &&
             e.name[e.nameBytes / 2 - 1] == 0;
  e.nameUnits = 0;
  if (e.nameOk) {
    e.nameUnits = static_cast<uint8_t>(e.nameBytes / 2 - 1);
    // A unit of zero inside the stored length cuts the name short: refused.
    for (uint32_t i = 0; i < e.nameUnits; ++i) {
      if (e.name[i] == 0) e.nameOk = false;
    }
  }
  e.kind = bytes[66];
  e.colour = bytes[67];
  e.left = Le32(bytes + 68);
  e.right = Le32(bytes + 72);
  e.child = Le32(bytes + 76);
  e.clsid = DecodeClsid(bytes + 80);
  e.stateBits = Le32(bytes + 96);
  e.created.dwLowDateTime = Le32(bytes + 100);
  e.created.dwHighDateTime = Le32(bytes + 104);
  e.modified.dwLowDateTime = Le32(bytes + 108);
  e.modified.dwHighDateTime = Le32(bytes + 112);
  e.firstSector = Le32(bytes + 116);
  e.size = Le64(bytes + 120);
  *entry = e;
  return true;
}

}  // namespace cfb
}  // namespace kel
