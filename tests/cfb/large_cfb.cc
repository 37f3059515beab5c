/*
 * Works out any byte of a compound file from a few layout numbers, without keeping the file
 * anywhere. Plan has to run first, since the other functions rely on the sector positions it fills
 * in. LargeCfbBytes then cuts a requested range at sector borders, takes stream data straight from
 * StreamByte and has Sector make the header, FAT, DIFAT, directory or free sectors. The byte array
 * and BuildLargeCfb both read through it, so they give the same bytes for the same layout.
 */
#include "tests/cfb/large_cfb.h"

#include <algorithm>
#include <cstring>

#include "kelsyscompfile/functions.h"

namespace kel {
namespace test {

namespace {

constexpr uint32_t kFree = 0xFFFFFFFFu;
constexpr uint32_t kEnd = 0xFFFFFFFEu;

// Low byte first, as the format wants, whatever the host's byte order or the alignment of `at`.
void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void Put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// Rounds up: with 512-byte sectors 513 bytes take 2, and an empty stream takes none.
uint32_t StreamSectors(const LargeCfb& l) {
  return static_cast<uint32_t>((l.streamBytes + l.SectorSize() - 1) >> l.shift);
}

// The tests follow the order of the layout. The stream's sectors lie in a row, so each one links
// to the next and the last ends the chain: three sectors from 10 give 11, 12, kEnd.
uint32_t FatEntry(const LargeCfb& l, uint32_t sector) {
  if (sector < l.fatSectors) return 0xFFFFFFFDu;
  if (sector < l.fatSectors + l.difatSectors) return 0xFFFFFFFCu;
  if (sector == l.directory) return kEnd;
  const uint32_t count = StreamSectors(l);
  if (sector >= l.streamFirst && sector < l.streamFirst + count) {
    return sector + 1 == l.streamFirst + count ? kEnd : sector + 1;
  }
  return kFree;
}

// Writes just the fields that are not 0; Sector has cleared the buffer before.
void Header(const LargeCfb& l, uint8_t* h) {
  static const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(h, kSignature, 8);
  Put16(h + 24, 0x3E);
  Put16(h + 26, l.shift == 9 ? 3 : 4);
  Put16(h + 28, 0xFFFE);
  Put16(h + 30, static_cast<uint16_t>(l.shift));
  Put16(h + 32, 6);
  // The number of directory sectors; version 3 requires 0 here, whatever the real number.
  Put32(h + 40, l.shift == 9 ? 0 : 1);
  Put32(h + 44, l.fatSectors);
  Put32(h + 48, l.directory);
  Put32(h + 56, 4096);
  Put32(h + 60, kEnd);
  Put32(h + 68, l.difatSectors > 0 ? l.fatSectors : kEnd);
  Put32(h + 72, l.difatSectors);
  // The header has room for the first 109 FAT sectors. They start the file, so FAT sector i is
  // simply sector i; the rest are listed in the DIFAT chain.
  for (uint32_t i = 0; i < 109; ++i) Put32(h + 76 + 4 * i, i < l.fatSectors ? i : kFree);
}

void Entry(uint8_t* e, const char* name, uint8_t kind, uint32_t child, uint32_t start,
           uint64_t size) {
  size_t units = std::strlen(name);
  for (size_t i = 0; i < units; ++i) Put16(e + 2 * i, static_cast<uint16_t>(name[i]));
  // The length is in bytes and counts the terminator: 8 for "big". The terminator itself comes
  // from the cleared buffer.
  Put16(e + 64, static_cast<uint16_t>(2 * (units + 1)));
  e[66] = kind;
  e[67] = 1;
  Put32(e + 68, kFree);
  Put32(e + 72, kFree);
  Put32(e + 76, child);
  Put32(e + 116, start);
  Put32(e + 120, static_cast<uint32_t>(size));
  Put32(e + 124, static_cast<uint32_t>(size >> 32));
}

// One whole sector of the file (sector -1 is the header).
void Sector(const LargeCfb& l, int64_t sector, uint8_t* out) {
  const uint32_t size = l.SectorSize();
  std::memset(out, 0, size);
  if (sector < 0) return Header(l, out);
  const uint32_t s = static_cast<uint32_t>(sector);
  const uint32_t per = size / 4;
  if (s < l.fatSectors) {
    for (uint32_t j = 0; j < per; ++j) {
      const uint64_t covered = static_cast<uint64_t>(s) * per + j;
      // The last FAT sector can have room for more sectors than the file has; those entries are
      // marked free.
      Put32(out + 4 * j, covered < l.sectors ? FatEntry(l, static_cast<uint32_t>(covered)) : kFree);
    }
  } else if (s < l.fatSectors + l.difatSectors) {
    const uint32_t k = s - l.fatSectors;
    for (uint32_t j = 0; j + 1 < per; ++j) {
      // A DIFAT sector lists per - 1 FAT sectors and keeps its last slot for the link. With
      // 512-byte sectors that is 127, so the second one (k = 1) starts at FAT sector 236.
      const uint64_t fat = 109 + static_cast<uint64_t>(k) * (per - 1) + j;
      Put32(out + 4 * j, fat < l.fatSectors ? static_cast<uint32_t>(fat) : kFree);
    }
    Put32(out + 4 * (per - 1), k + 1 < l.difatSectors ? s + 1 : kEnd);
  } else if (s == l.directory) {
    Entry(out, "Root Entry", 5, l.streamBytes > 0 ? 1 : kFree, kEnd, 0);
    if (l.streamBytes > 0) Entry(out + 128, "big", 2, kFree, l.streamFirst, l.streamBytes);
    // Unused entries stay zero but for their three links, where 0 would mean entry 0 and not
    // "none".
    for (uint32_t e = l.streamBytes > 0 ? 2 : 1; e < size / 128; ++e) {
      Put32(out + 128 * e + 68, kFree);
      Put32(out + 128 * e + 72, kFree);
      Put32(out + 128 * e + 76, kFree);
    }
  } else if (s >= l.streamFirst && s < l.streamFirst + StreamSectors(l)) {
    const uint64_t base = static_cast<uint64_t>(s - l.streamFirst) << l.shift;
    for (uint32_t i = 0; i < size; ++i) out[i] = StreamByte(base + i);
  }
}

class LargeCfbLockBytes final : public KELILockBytes {
 public:
  explicit LargeCfbLockBytes(const LargeCfb& layout) : _l(layout), _sector(layout.SectorSize()) {}
  HRESULT KEL_CALL QueryInterface(REFIID, void** ppv) override {
    if (ppv != nullptr) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t KEL_CALL AddRef() override { return ++_count; }
  uint32_t KEL_CALL Release() override {
    // Kept in a local because `_count` is gone after the delete.
    const uint32_t left = --_count;
    if (left == 0) delete this;
    return left;
  }
  HRESULT KEL_CALL ReadAt(ULARGE_INTEGER offset, void* buffer, uint32_t count,
                          uint32_t* read) override {
    const uint64_t size = _l.Size();
    const uint64_t at = offset.QuadPart;
    const uint32_t give =
        at >= size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, size - at));
    LargeCfbBytes(_l, at, static_cast<uint8_t*>(buffer), give);
    if (read != nullptr) *read = give;
    return S_OK;
  }
  HRESULT KEL_CALL WriteAt(ULARGE_INTEGER, const void*, uint32_t, uint32_t*) override {
    return STG_E_ACCESSDENIED;
  }
  HRESULT KEL_CALL Flush() override { return S_OK; }
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t) override {
    KELNmdClearStatStg(stat);
    stat->type = STGTY_LOCKBYTES;
    stat->cbSize.QuadPart = _l.Size();
    return S_OK;
  }

 private:
  ~LargeCfbLockBytes() = default;
  // A copy, so the caller's layout need not outlive this object.
  LargeCfb _l;
  uint32_t _sector;
  uint32_t _count = 1;
};

}  // namespace

bool Plan(LargeCfb* l) {
  const uint32_t per = l->SectorSize() / 4;
  // `sectors` counts the FAT's own sectors too, so one division is enough. With 512-byte sectors
  // and 20000 of them: 157 FAT sectors, 1 DIFAT sector for the 48 beyond 109, the directory at 158
  // and the stream from 159.
  l->fatSectors = (l->sectors + per - 1) / per;
  l->difatSectors = l->fatSectors > 109 ? (l->fatSectors - 109 + per - 2) / (per - 1) : 0;
  l->directory = l->fatSectors + l->difatSectors;
  l->streamFirst = l->directory + 1;
  // Added in 64 bits so that a large stream cannot wrap round and seem to fit.
  return static_cast<uint64_t>(l->streamFirst) + StreamSectors(*l) <= l->sectors;
}

uint8_t StreamByte(uint64_t offset) {
  // 251 does not divide a sector size, so the run is out of step from sector to sector, and the
  // second part changes every 4096 bytes: offset 4096 gives 80 ^ 1 = 81.
  return static_cast<uint8_t>((offset % 251) ^ (offset >> 12));
}

void LargeCfbBytes(const LargeCfb& l, uint64_t offset, uint8_t* out, uint32_t count) {
  // Large enough for the bigger sector size, shift 12.
  uint8_t sector[4096];
  const uint32_t size = l.SectorSize();
  while (count > 0) {
    // The header takes up the first sector's room, so offset 0 gives -1. With shift 9, offset 1000
    // is in sector 0 at byte 488, and at most 24 bytes are taken in this turn.
    const int64_t index = static_cast<int64_t>(offset >> l.shift) - 1;
    const uint32_t within = static_cast<uint32_t>(offset & (size - 1));
    const uint32_t take = std::min(count, size - within);
    const bool streamData =
        index >= l.streamFirst && index < static_cast<int64_t>(l.streamFirst) + StreamSectors(l);
    if (streamData) {
      const uint64_t base = (static_cast<uint64_t>(index - l.streamFirst) << l.shift) + within;
      for (uint32_t i = 0; i < take; ++i) out[i] = StreamByte(base + i);
    } else {
      Sector(l, index, sector);
      std::memcpy(out, sector + within, take);
    }
    out += take;
    offset += take;
    count -= take;
  }
}

std::string BuildLargeCfb(const LargeCfb& l) {
  std::string file(l.Size(), '\0');
  // The count is 32 bits wide, so this is for files below 4 GiB; NewLargeCfbLockBytes serves
  // larger ones.
  LargeCfbBytes(l, 0, reinterpret_cast<uint8_t*>(&file[0]), static_cast<uint32_t>(file.size()));
  return file;
}

KELILockBytes* NewLargeCfbLockBytes(const LargeCfb& layout) {
  return new LargeCfbLockBytes(layout);
}

}  // namespace test
}  // namespace kel
