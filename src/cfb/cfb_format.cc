#include "src/cfb/cfb_format.h"

#include <cstring>

namespace kel {
namespace cfb {

const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool HasSignature(const uint8_t* bytes, size_t length) {
  return length >= sizeof(kSignature) && std::memcmp(bytes, kSignature, sizeof(kSignature)) == 0;
}

CLSID DecodeClsid(const uint8_t* bytes) {
  CLSID id;
  id.Data1 = Le32(bytes);
  id.Data2 = Le16(bytes + 4);
  id.Data3 = Le16(bytes + 6);
  std::memcpy(id.Data4, bytes + 8, sizeof(id.Data4));
  return id;
}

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
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) h.difat[i] = Le32(bytes + 76 + 4 * i);
  const bool shiftHolds =
      (h.majorVersion == 3 && h.sectorShift == 9) || (h.majorVersion == 4 && h.sectorShift == 12);
  if (h.byteOrder != 0xFFFE || !shiftHolds || h.miniSectorShift != kMiniSectorShift ||
      h.miniStreamCutoff != kMiniStreamCutoff) {
    return STG_E_INVALIDHEADER;
  }
  *header = h;
  return S_OK;
}

bool DecodeEntry(const uint8_t* bytes, size_t length, Entry* entry) {
  if (length < kEntryBytes) return false;
  Entry e;
  for (uint32_t i = 0; i < kNameUnits; ++i) e.name[i] = Le16(bytes + 2 * i);
  e.nameBytes = Le16(bytes + 64);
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
