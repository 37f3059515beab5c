// The exported inspection and verification of standard compound files: a
// load that goes on past faults (CompoundFile::Load with allFaults), its
// report turned into the exported records, and the sectors that the tables
// hold as taken but no chain reaches, gathered into runs.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "kelsyscompfile/examine.h"
#include "src/cfb/cfb_file.h"
#include "src/cfb/cfb_finding_text.h"

namespace kel {
namespace cfb {

namespace {

// One finding as it is handed out, its message made when it is.
struct Item {
  uint32_t kind;
  bool note;
  HRESULT code;
  uint32_t entry;
  uint32_t sector;
  uint32_t count;
  bool mini;
};

uint32_t ExportedKind(FindingKind kind) {
  switch (kind) {
    case FindingKind::kHeader:
      return KEL_CFB_HEADER;
    case FindingKind::kDifatLoop:
      return KEL_CFB_DIFAT_LOOP;
    case FindingKind::kDifatOutside:
      return KEL_CFB_DIFAT_OUTSIDE;
    case FindingKind::kDifatShort:
      return KEL_CFB_DIFAT_SHORT;
    case FindingKind::kFatSectorMarker:
      return KEL_CFB_FAT_SECTOR_MARKER;
    case FindingKind::kFatSectorTwice:
      return KEL_CFB_FAT_SECTOR_TWICE;
    case FindingKind::kChainLoop:
      return KEL_CFB_CHAIN_LOOP;
    case FindingKind::kChainOutside:
      return KEL_CFB_CHAIN_OUTSIDE;
    case FindingKind::kChainMarker:
      return KEL_CFB_CHAIN_MARKER;
    case FindingKind::kChainCrossed:
      return KEL_CFB_CHAIN_CROSSED;
    case FindingKind::kChainShort:
      return KEL_CFB_CHAIN_SHORT;
    case FindingKind::kNoRoot:
      return KEL_CFB_NO_ROOT;
    case FindingKind::kLinkOutside:
      return KEL_CFB_LINK_OUTSIDE;
    case FindingKind::kEntryTwice:
      return KEL_CFB_ENTRY_TWICE;
    case FindingKind::kEntryKind:
      return KEL_CFB_ENTRY_KIND;
    case FindingKind::kBadName:
      return KEL_CFB_BAD_NAME;
    case FindingKind::kDuplicateName:
      return KEL_CFB_DUPLICATE_NAME;
    case FindingKind::kOrphanSector:
      return KEL_CFB_ORPHAN_SECTORS;
    case FindingKind::kMinorVersion:
      return KEL_CFB_MINOR_VERSION;
    case FindingKind::kFatSectorPastEnd:
      return KEL_CFB_FAT_SECTOR_PAST_END;
    case FindingKind::kUnpaddedLastSector:
      return KEL_CFB_UNPADDED_LAST_SECTOR;
    case FindingKind::kHighSizeBits:
      return KEL_CFB_HIGH_SIZE_BITS;
    case FindingKind::kLongChain:
      return KEL_CFB_LONG_CHAIN;
    case FindingKind::kDirectorySectorCount:
      return KEL_CFB_DIRECTORY_SECTOR_COUNT;
    case FindingKind::kMiniFatSectorCount:
      return KEL_CFB_MINI_FAT_SECTOR_COUNT;
    case FindingKind::kOrphanEntry:
      return KEL_CFB_ORPHAN_ENTRY;
    case FindingKind::kUncoveredSectors:
      return KEL_CFB_UNCOVERED_SECTORS;
    default:
      return 0;  // ends the examination instead (see Stopper)
  }
}

// What ends an examination with nothing reported: no compound file at all,
// a read that failed, memory that ran out.
HRESULT Stopper(const LoadReport& report) {
  for (const Finding& f : report.faults) {
    if (f.kind == FindingKind::kNotCompoundFile || f.kind == FindingKind::kReadFailed ||
        f.kind == FindingKind::kOutOfMemory) {
      return f.code;
    }
  }
  return S_OK;
}

// Loads `bytes` going on past faults. *file is null when the header could
// not be read; the result is S_OK or what ends the examination.
HRESULT Examine(KELILockBytes* bytes, CompoundFile** file, LoadReport* report) {
  LoadOptions all;
  all.allFaults = true;
  const HRESULT rc = CompoundFile::Load(bytes, all, file, report);
  if (rc == STG_E_INSUFFICIENTMEMORY || rc == STG_E_INVALIDPOINTER) return rc;
  const HRESULT stop = Stopper(*report);
  if (stop != S_OK) return stop;
  // A refused header leaves no file, only its fault to report.
  return *file != nullptr || !report->faults.empty() ? S_OK : rc;
}

// Appends the runs of sectors (or mini sectors) that `table` holds as taken
// and `used` does not mark.
void AddOrphanRuns(const std::vector<uint32_t>& table, const std::vector<bool>& used, bool mini,
                   std::vector<Item>* items) {
  const uint32_t size = static_cast<uint32_t>(table.size());
  for (uint32_t s = 0; s < size; ++s) {
    if (table[s] == kFreeSector || (s < used.size() && used[s])) continue;
    uint32_t end = s + 1;
    while (end < size && table[end] != kFreeSector && !(end < used.size() && used[end])) ++end;
    items->push_back(Item{KEL_CFB_ORPHAN_SECTORS, false, S_OK, kNoStream, s, end - s, mini});
    s = end;
  }
}

// The loader's orphan notes (in order, sectors before mini sectors), gathered
// into runs.
void AddListedOrphanRuns(const LoadReport& report, std::vector<Item>* items) {
  for (const Finding& f : report.notes) {
    if (f.kind != FindingKind::kOrphanSector) continue;
    Item* last = items->empty() ? nullptr : &items->back();
    if (last != nullptr && last->kind == KEL_CFB_ORPHAN_SECTORS && last->mini == f.mini &&
        last->sector + last->count == f.sector) {
      ++last->count;
    } else {
      items->push_back(Item{KEL_CFB_ORPHAN_SECTORS, false, S_OK, kNoStream, f.sector, 1, f.mini});
    }
  }
}

// A header may list more FAT sectors than the file needs; reading never
// looks at those, but one common writer lists one past the end of the file,
// which is worth a note.
void AddUnneededFatSectorsPastEnd(const CompoundFile& file, std::vector<Item>* items) {
  const uint32_t perSector = file.SectorSize() / 4;
  const uint32_t needed = file.SectorCount() / perSector + (file.SectorCount() % perSector != 0);
  const uint32_t listed = std::min(file.header().fatSectors, kHeaderDifatEntries);
  for (uint32_t i = needed; i < listed; ++i) {
    const uint32_t sector = file.header().difat[i];
    if (sector >= file.SectorCount() && sector < kMaxRegularSector) {
      items->push_back(Item{KEL_CFB_FAT_SECTOR_PAST_END, true, S_OK, kNoStream, sector, 1, false});
    }
  }
}

uint64_t Orphans(const std::vector<uint32_t>& table, const std::vector<bool>& used) {
  uint64_t n = 0;
  for (size_t s = 0; s < table.size(); ++s) {
    if (table[s] != kFreeSector && !(s < used.size() && used[s])) ++n;
  }
  return n;
}

// Everything an examination hands out: faults, orphan runs, notes, and what
// was left out of the report's lists.
void Collect(const CompoundFile* file, const LoadReport& report, std::vector<Item>* items) {
  for (const Finding& f : report.faults) {
    items->push_back(Item{ExportedKind(f.kind), false, f.code, f.entry, f.sector, 1, f.mini});
  }
  uint64_t orphanNotesLeftOut = 0;
  if (file != nullptr && report.faults.empty() && report.faultsLeftOut == 0) {
    // A load without faults followed every chain: the tables tell it all,
    // past the report's limit too.
    AddOrphanRuns(file->Fat(), file->SectorsInUse(), false, items);
    AddOrphanRuns(file->MiniFat(), file->MiniSectorsInUse(), true, items);
    uint64_t listed = 0;
    for (const Finding& f : report.notes) listed += f.kind == FindingKind::kOrphanSector;
    const uint64_t all = Orphans(file->Fat(), file->SectorsInUse()) +
                         Orphans(file->MiniFat(), file->MiniSectorsInUse());
    orphanNotesLeftOut = all > listed ? all - listed : 0;
  } else {
    AddListedOrphanRuns(report, items);
  }
  for (const Finding& f : report.notes) {
    if (f.kind == FindingKind::kOrphanSector) continue;
    items->push_back(Item{ExportedKind(f.kind), true, S_OK, f.entry, f.sector, 1, f.mini});
  }
  if (file != nullptr) AddUnneededFatSectorsPastEnd(*file, items);
  const uint64_t notesLeftOut =
      report.notesLeftOut > orphanNotesLeftOut ? report.notesLeftOut - orphanNotesLeftOut : 0;
  if (report.faultsLeftOut + notesLeftOut > 0) {
    items->push_back(Item{KEL_CFB_LEFT_OUT, report.faultsLeftOut == 0, S_OK, kNoStream, kFreeSector,
                          static_cast<uint32_t>(report.faultsLeftOut + notesLeftOut), false});
  }
}

void FillInfo(const CompoundFile& f, KELNmdCompoundFileInfo* info) {
  const Header& h = f.header();
  info->headerRead = 1;
  info->majorVersion = h.majorVersion;
  info->minorVersion = h.minorVersion;
  info->sectorSize = f.SectorSize();
  info->miniSectorSize = 1u << h.miniSectorShift;
  info->miniStreamCutoff = h.miniStreamCutoff;
  info->fatSectors = h.fatSectors;
  info->difatSectors = h.difatSectors;
  info->miniFatSectors = h.miniFatSectors;
  info->directorySectors = h.directorySectors;
  info->firstDirectorySector = h.firstDirectorySector;
  info->firstMiniFatSector = h.firstMiniFatSector;
  info->firstDifatSector = h.firstDifatSector;
  info->fatSectorsFound = static_cast<uint32_t>(f.FatSectors().size());
  info->difatSectorsFound = static_cast<uint32_t>(f.DifatSectors().size());
  info->miniFatSectorsFound = static_cast<uint32_t>(f.MiniFatSectors().size());
  info->directorySectorsFound = static_cast<uint32_t>(f.DirectorySectors().size());
  info->byteArraySize = f.ByteArraySize();
  info->sectorCount = f.SectorCount();
  info->usedSectors = f.UsedSectors();
  info->orphanSectors = static_cast<uint32_t>(Orphans(f.Fat(), f.SectorsInUse()));
  info->freeSectors = info->sectorCount - info->usedSectors - info->orphanSectors;
  info->miniStreamSize = f.MiniStreamSize();
  info->miniStreamSectors = static_cast<uint32_t>(f.MiniStreamSectors().size());
  info->miniSectors = static_cast<uint32_t>(f.MiniFat().size());
  for (bool used : f.MiniSectorsInUse()) info->usedMiniSectors += used ? 1 : 0;
  info->orphanMiniSectors = static_cast<uint32_t>(Orphans(f.MiniFat(), f.MiniSectorsInUse()));
  info->directoryEntries = f.EntryCount();
  for (uint32_t id = 0; id < f.EntryCount(); ++id) {
    if (!f.Reached(id)) continue;
    const uint8_t kind = f.EntryAt(id).kind;
    if (kind == kStreamEntry) {
      ++info->streamCount;
      info->streamBytes += f.StreamSize(id);
    } else if (kind == kStorageEntry || kind == kRootEntry) {
      ++info->storageCount;
    }
  }
}

HRESULT Inspect(KELILockBytes* bytes, KELNmdCompoundFileInfo* info) {
  CompoundFile* file = nullptr;
  LoadReport report;
  HRESULT rc = Examine(bytes, &file, &report);
  if (file != nullptr) FillInfo(*file, info);
  if (rc == S_OK) {
    std::vector<Item> items;
    Collect(file, report, &items);
    for (const Item& item : items) ++(item.note ? info->notes : info->faults);
    rc = file == nullptr ? STG_E_INVALIDHEADER : info->faults == 0 ? S_OK : S_FALSE;
  }
  if (file != nullptr) file->Release();
  return rc;
}

HRESULT Verify(KELILockBytes* bytes, KELNmdFindingCallback callback, void* context) {
  CompoundFile* file = nullptr;
  LoadReport report;
  HRESULT rc = Examine(bytes, &file, &report);
  std::vector<Item> items;
  std::vector<std::string> messages;
  if (rc == S_OK) {
    // Every message is made before the first call: memory running out
    // then leaves nothing reported.
    try {
      Collect(file, report, &items);
      for (const Item& i : items) {
        messages.push_back(DescribeFinding(file, i.kind, i.entry, i.sector, i.count, i.mini));
      }
    } catch (const std::bad_alloc&) {
      rc = STG_E_INSUFFICIENTMEMORY;
    }
  }
  if (rc == S_OK) {
    bool faults = false;
    for (size_t k = 0; k < items.size(); ++k) {
      const Item& item = items[k];
      faults = faults || !item.note;
      if (callback == nullptr) continue;
      const bool named =
          file != nullptr && item.entry < file->EntryCount() && file->EntryAt(item.entry).nameOk;
      const KELNmdCompoundFileFinding record{
          item.kind,           item.note ? 1u : 0u,
          item.code,           item.entry,
          item.sector,         item.count,
          item.mini ? 1u : 0u, named ? file->EntryAt(item.entry).name : nullptr,
          messages[k].c_str()};
      callback(context, &record);
    }
    rc = faults ? S_FALSE : S_OK;
  }
  if (file != nullptr) file->Release();
  return rc;
}

}  // namespace

}  // namespace cfb
}  // namespace kel

HRESULT KEL_CALL KELNmdInspectCompoundFile(KELILockBytes* bytes, KELNmdCompoundFileInfo* info) {
  if (info != nullptr) *info = KELNmdCompoundFileInfo();
  if (bytes == nullptr || info == nullptr) return E_INVALIDARG;
  try {
    return kel::cfb::Inspect(bytes, info);
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

HRESULT KEL_CALL KELNmdVerifyCompoundFile(KELILockBytes* bytes, KELNmdFindingCallback callback,
                                          void* context) {
  if (bytes == nullptr) return E_INVALIDARG;
  return kel::cfb::Verify(bytes, callback, context);
}
