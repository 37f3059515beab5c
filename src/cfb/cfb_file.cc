/*
 * Reads a compound file out of a byte array, checks its tables, and then serves lookups and stream
 * reads from what it kept. CompoundFile::Load runs a Loader whose phases build on each other:
 * header, FAT with its DIFAT, directory sectors, entry tree, mini stream, and last the chain of
 * each stream. The phases share the marks in _used and _miniUsed, the first fault's code in
 * _first, and _stop, which ends the load. Afterwards FindChild turns a name into an id, PlaceOf
 * turns the id into a cursor, and ReadStream moves that cursor along the loaded tables.
 */
#include "src/cfb/cfb_file.h"

#include <algorithm>
#include <new>

#include "kelsyscompfile/functions.h"
#include "src/cfb/cfb_names.h"

namespace kel {
namespace cfb {

namespace {

// Sector numbers from here on are markers (0xFFFFFFFB is reserved).
constexpr uint32_t kFirstMarker = 0xFFFFFFFBu;
constexpr uint32_t kMiniSectorSize = 1u << kMiniSectorShift;

// Rounds up without adding to `value` first, so values near the top of the range do not overflow.
// CeilDiv(1025, 512) is 3 and CeilDiv(0, 512) is 0.
uint64_t CeilDiv(uint64_t value, uint64_t unit) { return value / unit + (value % unit != 0); }

}  // namespace

HRESULT CodeOf(FindingKind kind) {
  switch (kind) {
    case FindingKind::kNotCompoundFile:
    case FindingKind::kHeader:
      return STG_E_INVALIDHEADER;
    case FindingKind::kReadFailed:
      return STG_E_READFAULT;
    case FindingKind::kOutOfMemory:
      return STG_E_INSUFFICIENTMEMORY;
    default:
      return IsNote(kind) ? S_OK : STG_E_DOCFILECORRUPT;
  }
}

// Depends on the order of the enumeration: every kind from kMinorVersion on counts as a note, and
// CodeOf gives it S_OK. A new fault kind has to be placed before that one.
bool IsNote(FindingKind kind) { return kind >= FindingKind::kMinorVersion; }

// Builds one CompoundFile from its byte array, phase by phase. Every walker
// marks the sectors it visits in the file's `_used` (mini sectors in `_miniUsed`),
// so a sector reached twice is a loop or a crossing and nothing is visited
// twice.
class Loader {
 public:
  // `options` is kept by reference and must outlive the loader. `report` may be null; faults then
  // still set the result and the stop flag.
  Loader(CompoundFile* file, const LoadOptions& options, LoadReport* report)
      : _f(file), _options(options), _report(report) {}

  HRESULT Run();
  bool HeaderLoaded() const { return _headerLoaded; }

 private:
  // Records a fault; the load stops unless every fault is wanted, or
  // `fatal` says nothing after it can be read.
  void Fault(FindingKind kind, uint32_t entry, uint32_t sector, bool mini = false,
             bool fatal = false, HRESULT code = S_OK);
  void Note(FindingKind kind, uint32_t entry, uint32_t sector, bool mini = false);
  // Reads one sector whole into _buffer; bytes past the end of the file read
  // as `fill`. `ahead` sectors from `sector` on (the caller's next reads, when
  // they follow one another in the file) are read in one call and kept.
  bool ReadSector(uint32_t sector, uint8_t fill, uint32_t ahead = 1);
  // The DIFAT entry `index` when it needs no sector read; false otherwise.
  bool PeekDifat(uint32_t index, uint32_t* sector) const;
  bool LoadHeader();
  void LoadFat();
  bool DifatEntry(uint32_t index, uint32_t* sector);
  bool ReadDifatSector(uint32_t sector);
  // Walks a chain of the FAT from `first`. With `hasSize`, the chain must
  // hold the sectors `bytes` needs. `collect` receives its sectors.
  bool WalkChain(uint32_t first, uint32_t entry, bool hasSize, uint64_t bytes,
                 std::vector<uint32_t>* collect);
  bool WalkMiniChain(uint32_t first, uint32_t entry, uint64_t bytes);
  bool InChain(const std::vector<uint32_t>& table, uint32_t first, uint32_t steps,
               uint32_t target) const;
  void LoadDirectory();
  void WalkTree();
  bool WalkSiblings(uint32_t storage, std::vector<uint32_t>* group,
                    std::vector<uint32_t>* storages);
  void OrderChildren(uint32_t storage, std::vector<uint32_t>* group);
  void LoadMini();
  void CheckStreams();
  // Sectors and mini sectors that their table holds as taken but no chain
  // reached.
  void NoteOrphans();

  // Not owned: Load made it and decides after the run whether to keep it.
  CompoundFile* _f;
  const LoadOptions& _options;
  LoadReport* _report;
  // The code of the first fault, which Run returns even when the load went on to find more.
  HRESULT _first = S_OK;
  // Once set, the loops and later phases end early; Fault sets it, and so does a broken directory
  // chain.
  bool _stop = false;
  bool _headerLoaded = false;
  bool _treeLoaded = false;
  uint32_t _lastSectorBytes = 0;  // bytes of the file's last sector that exist
  std::vector<uint8_t> _buffer;   // one sector
  // Whole sectors read ahead: _windowCount of them from _windowFirst on.
  std::vector<uint8_t> _window;
  uint32_t _windowFirst = 0;
  // Zero means the window holds nothing, which is also the state after a failed read ahead.
  uint32_t _windowCount = 0;
  std::vector<uint8_t> _difat;    // the DIFAT sector last read
  // Starts at -1, so it works as the zero-based position in the DIFAT chain of the sector held in
  // _difat: 0 after the first read.
  int64_t _difatLoaded = -1;      // how many DIFAT sectors were read
};

// An S_OK `code` means the code follows from the kind; failed reads pass the byte array's own code
// instead. The result and the stop flag are settled before the report is looked at, so they do not
// depend on a report being there or having room.
void Loader::Fault(FindingKind kind, uint32_t entry, uint32_t sector, bool mini, bool fatal,
                   HRESULT code) {
  if (code == S_OK) code = CodeOf(kind);
  if (_first == S_OK) _first = code;
  if (!_options.allFaults || fatal) _stop = true;
  if (_report == nullptr) return;
  if (_report->faults.size() < LoadReport::kMaxFindings) {
    _report->faults.push_back(Finding{kind, code, entry, sector, mini});
  } else {
    ++_report->faultsLeftOut;
  }
}

void Loader::Note(FindingKind kind, uint32_t entry, uint32_t sector, bool mini) {
  if (_report == nullptr) return;
  if (_report->notes.size() < LoadReport::kMaxFindings) {
    _report->notes.push_back(Finding{kind, S_OK, entry, sector, mini});
  } else {
    ++_report->notesLeftOut;
  }
}

// Sectors read in one call at most: 32 KiB to 256 KiB.
constexpr uint32_t kMostAhead = 64;

// How many sectors of `list` from `from` on follow one another in the file.
uint32_t RunIn(const std::vector<uint32_t>& list, size_t from) {
  // `from` must be a valid position, as a run has at least one sector. For the list 7, 8, 9, 12
  // the result is 3 from position 0 and 1 from position 3.
  uint32_t run = 1;
  while (run < kMostAhead && from + run < list.size() && list[from + run] == list[from] + run) {
    ++run;
  }
  return run;
}

// Sector n starts at (n + 1) << shift, because the header takes up the first sector's place: with
// 512-byte sectors, sector 0 is at byte 512. The result is always left in _buffer, whether it
// comes from the window or from a read of its own.
bool Loader::ReadSector(uint32_t sector, uint8_t fill, uint32_t ahead) {
  const uint32_t size = _f->SectorSize();
  if (sector >= _windowFirst && sector - _windowFirst < _windowCount) {
    std::copy_n(_window.begin() + static_cast<size_t>(sector - _windowFirst) * size, size,
                _buffer.begin());
    return true;
  }
  // The read ahead is cut at the end of the file. A sector number at or past the count still asks
  // for 1, so the subtraction cannot wrap.
  ahead = std::min({ahead, kMostAhead, _f->_sectorCount > sector ? _f->_sectorCount - sector : 1u});
  if (ahead > 1) {
    ULARGE_INTEGER from;
    from.QuadPart = (static_cast<uint64_t>(sector) + 1) << _f->SectorShift();
    _window.resize(static_cast<size_t>(ahead) * size);
    uint32_t got = 0;
    const HRESULT rc = _f->_bytes->ReadAt(from, _window.data(), ahead * size, &got);
    _windowFirst = sector;
    // Only sectors read whole are kept; a short last one is read on its own.
    _windowCount = KEL_FAILED(rc) ? 0 : got / size;
    // The second call finds `sector` at the front of the window, so it recurses once at most. When
    // no whole sector came back, even because the read failed, control falls to the single read
    // below, which alone decides whether there is a fault.
    if (_windowCount > 0) return ReadSector(sector, fill);
  }
  ULARGE_INTEGER at;
  at.QuadPart = (static_cast<uint64_t>(sector) + 1) << _f->SectorShift();
  uint32_t got = 0;
  const HRESULT rc = _f->_bytes->ReadAt(at, _buffer.data(), size, &got);
  if (KEL_FAILED(rc)) {
    // Fatal even when all faults are wanted: the load does not go on after a failed read.
    Fault(FindingKind::kReadFailed, kNoStream, sector, false, true, rc);
    return false;
  }
  // The caller picks the fill to suit its data. Table sectors use 0xFF, which makes missing
  // entries read as free, and directory sectors use 0.
  if (got < size) std::fill(_buffer.begin() + got, _buffer.end(), fill);
  return true;
}

bool Loader::LoadHeader() {
  STATSTG stat;
  KELNmdClearStatStg(&stat);
  HRESULT rc = _f->_bytes->Stat(&stat, STATFLAG_NONAME);
  // Freed before the result is checked, so neither way out leaves a name behind.
  KELNmdTaskMemFree(stat.pwcsName);
  if (KEL_FAILED(rc)) {
    Fault(FindingKind::kReadFailed, kNoStream, kFreeSector, false, true, rc);
    return false;
  }
  _f->_byteArraySize = stat.cbSize.QuadPart;
  uint8_t head[kHeaderBytes] = {0};
  uint32_t got = 0;
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  rc = _f->_bytes->ReadAt(at, head, sizeof head, &got);
  if (KEL_FAILED(rc)) {
    Fault(FindingKind::kReadFailed, kNoStream, kFreeSector, false, true, rc);
    return false;
  }
  // S_FALSE from DecodeHeader stands for data that is no compound file at all; other failures mean
  // a header that was recognised but refused.
  rc = DecodeHeader(head, got, &_f->_header);
  if (rc != S_OK) {
    Fault(rc == S_FALSE ? FindingKind::kNotCompoundFile : FindingKind::kHeader, kNoStream,
          kFreeSector, false, true);
    return false;
  }
  _headerLoaded = true;
  if (_f->_header.minorVersion != 0x3E) Note(FindingKind::kMinorVersion, kNoStream, kFreeSector);
  const uint64_t size = _f->SectorSize();
  // What follows the header's sector; a file no longer than one sector has none. With 512-byte
  // sectors a file of 2148 bytes has a body of 1636, so 4 sectors, of which the last holds 100
  // bytes.
  const uint64_t body = _f->_byteArraySize > size ? _f->_byteArraySize - size : 0;
  // The cap keeps every valid sector number below the markers, so one comparison with _sectorCount
  // rejects both.
  _f->_sectorCount = static_cast<uint32_t>(std::min<uint64_t>(CeilDiv(body, size), kFirstMarker));
  _lastSectorBytes = static_cast<uint32_t>(body % size == 0 ? size : body % size);
  if (body % size != 0) Note(FindingKind::kUnpaddedLastSector, kNoStream, _f->_sectorCount - 1);
  // The later phases rely on these sizes: ReadSector fills _buffer in place, and the chain walkers
  // index _used after checking against _sectorCount.
  _buffer.assign(size, 0);
  _f->_used.assign(_f->_sectorCount, false);
  return true;
}

// Takes the next DIFAT sector into _difat and marks it used. It is called while more entries are
// still needed, so an end-of-chain marker here is a fault and not a normal end.
bool Loader::ReadDifatSector(uint32_t sector) {
  if (sector == kEndOfChain || sector == kFreeSector || sector >= kFirstMarker) {
    Fault(FindingKind::kDifatShort, kNoStream, sector);
    return false;
  }
  if (sector >= _f->_sectorCount) {
    Fault(FindingKind::kDifatOutside, kNoStream, sector);
    return false;
  }
  if (_f->_used[sector]) {
    const auto& seen = _f->_difatSectors;
    // Only DIFAT and FAT sectors have been marked at this stage, so a used sector that is not in
    // the DIFAT list must be a FAT sector.
    const bool loop = std::find(seen.begin(), seen.end(), sector) != seen.end();
    Fault(loop ? FindingKind::kDifatLoop : FindingKind::kFatSectorTwice, kNoStream, sector);
    return false;
  }
  _f->_used[sector] = true;
  ++_f->_usedSectors;
  _f->_difatSectors.push_back(sector);
  if (!ReadSector(sector, 0xFF)) return false;
  // A copy is needed because LoadFat reads FAT sectors into _buffer between two DIFAT lookups.
  _difat = _buffer;
  ++_difatLoaded;
  return true;
}

// Lets LoadFat look ahead without side effects: it reads nothing, marks nothing and reports no
// fault. Entries outside the header and the DIFAT sector at hand simply end the look ahead.
bool Loader::PeekDifat(uint32_t index, uint32_t* sector) const {
  if (index < kHeaderDifatEntries) {
    *sector = _f->_header.difat[index];
    return true;
  }
  const uint32_t perSector = _f->SectorSize() / 4 - 1;
  if ((index - kHeaderDifatEntries) / perSector != _difatLoaded) return false;
  *sector = Le32(_difat.data() + 4 * ((index - kHeaderDifatEntries) % perSector));
  return true;
}

// Indexes past the header's must be asked for in rising order, since just the last DIFAT sector is
// kept and the loop moves only forward. With 512-byte sectors a DIFAT sector holds 127 entries, so
// index kHeaderDifatEntries + 130 is entry 3 of the second one.
bool Loader::DifatEntry(uint32_t index, uint32_t* sector) {
  if (index < kHeaderDifatEntries) {
    *sector = _f->_header.difat[index];
    return true;
  }
  // Each DIFAT sector holds one entry fewer than it has room for: the last
  // one names the next DIFAT sector.
  const uint32_t perSector = _f->SectorSize() / 4 - 1;
  const uint32_t wanted = (index - kHeaderDifatEntries) / perSector;
  while (_difatLoaded < static_cast<int64_t>(wanted)) {
    const uint32_t next =
        _difatLoaded < 0 ? _f->_header.firstDifatSector : Le32(_difat.data() + 4 * perSector);
    if (!ReadDifatSector(next)) return false;
  }
  *sector = Le32(_difat.data() + 4 * ((index - kHeaderDifatEntries) % perSector));
  return true;
}

// Follows only as many FAT sectors as the file's sectors need, even if the header lists more. With
// 512-byte sectors one FAT sector covers 128 sectors, so a file of 300 sectors needs 3.
void Loader::LoadFat() {
  const uint32_t perSector = _f->SectorSize() / 4;
  const uint32_t count = _f->_sectorCount;
  const uint32_t needed = static_cast<uint32_t>(CeilDiv(count, perSector));
  const uint32_t listed = std::min(_f->_header.fatSectors, needed);
  if (_f->_header.fatSectors < needed) Note(FindingKind::kUncoveredSectors, kNoStream, kFreeSector);
  // Everything starts as free, so the range of a FAT sector that gets skipped stays free. A chain
  // that leads into such a range then meets a marker and is reported by WalkChain.
  _f->_fat.assign(count, kFreeSector);
  for (uint32_t i = 0; i < listed && !_stop; ++i) {
    uint32_t sector = kFreeSector;
    // DifatEntry has recorded the fault already. Without this entry the ones after it cannot be
    // located either.
    if (!DifatEntry(i, &sector)) return;
    if (sector >= kFirstMarker) {
      Fault(FindingKind::kFatSectorMarker, kNoStream, sector);
      continue;
    }
    if (sector >= count) {
      // One common writer lists a FAT sector it never wrote: nothing in it.
      Note(FindingKind::kFatSectorPastEnd, kNoStream, sector);
      continue;
    }
    if (_f->_used[sector]) {
      Fault(FindingKind::kFatSectorTwice, kNoStream, sector);
      continue;
    }
    _f->_used[sector] = true;
    ++_f->_usedSectors;
    _f->_fatSectors.push_back(sector);
    // FAT sectors that the DIFAT lists one after another in the file (most
    // writers place them so) are read in one call.
    uint32_t ahead = 1;
    uint32_t next = kFreeSector;
    // This only sizes the read. The sectors ahead are not marked here; each one gets its own
    // checks when the outer loop comes to it.
    while (ahead < kMostAhead && i + ahead < listed && PeekDifat(i + ahead, &next) &&
           next == sector + ahead && next < count) {
      ++ahead;
    }
    if (!ReadSector(sector, 0xFF, ahead)) return;
    // The covered range follows from the position in the DIFAT, not from the sector's number, so
    // skipped entries must still advance `i`. With 128 entries a sector, i = 2 fills entries 256
    // to 383, cut off at `count`.
    const uint64_t base = static_cast<uint64_t>(i) * perSector;
    for (uint32_t j = 0; j < perSector && base + j < count; ++j) {
      _f->_fat[base + j] = Le32(_buffer.data() + 4 * j);
    }
  }
}

// Tells a loop from a crossing: it retraces the `steps` sectors already walked and looks for
// `target` among them. The walkers call it only once they have met a used sector, so sound chains
// do not pay for the second walk.
bool Loader::InChain(const std::vector<uint32_t>& table, uint32_t first, uint32_t steps,
                     uint32_t target) const {
  uint32_t at = first;
  for (uint32_t i = 0; i < steps && at < table.size(); ++i, at = table[at]) {
    if (at == target) return true;
  }
  return false;
}

// Marking each sector before following its link is what ends the walk on a loop. Sectors stay
// marked when the walk fails, so with allFaults a later chain that runs into them is reported as
// crossed.
bool Loader::WalkChain(uint32_t first, uint32_t entry, bool hasSize, uint64_t bytes,
                       std::vector<uint32_t>* collect) {
  const uint64_t size = _f->SectorSize();
  const uint64_t needed = hasSize ? CeilDiv(bytes, size) : 0;
  uint32_t sector = first;
  uint32_t steps = 0;
  while (sector != kEndOfChain) {
    if (sector >= _f->_sectorCount || _f->_used[sector]) {
      // Markers are tested first because they also lie past _sectorCount and would otherwise be
      // reported as outside.
      FindingKind fault = sector >= kFirstMarker                    ? FindingKind::kChainMarker
                          : sector >= _f->_sectorCount              ? FindingKind::kChainOutside
                          : InChain(_f->_fat, first, steps, sector) ? FindingKind::kChainLoop
                                                                    : FindingKind::kChainCrossed;
      Fault(fault, entry, sector);
      return false;
    }
    _f->_used[sector] = true;
    ++_f->_usedSectors;
    if (collect != nullptr) collect->push_back(sector);
    ++steps;
    // The data of the file's last sector must be there, as far as it is used.
    if (hasSize && sector + 1 == _f->_sectorCount && steps <= needed) {
      // With 512-byte sectors and 1100 bytes, 3 sectors are needed and the third uses 1100 - 1024
      // = 76 bytes. That passes if the file's last sector has 100 bytes and fails if it has 50.
      // Since `steps` is at least 1 here, `needed` is too and the subtraction cannot wrap.
      const uint64_t usedHere = steps < needed ? size : bytes - (needed - 1) * size;
      if (usedHere > _lastSectorBytes) {
        Fault(FindingKind::kChainOutside, entry, sector);
        return false;
      }
    }
    sector = _f->_fat[sector];
  }
  if (hasSize && steps < needed) {
    Fault(FindingKind::kChainShort, entry, kFreeSector);
    return false;
  }
  // Surplus sectors do no harm to reading, so a chain that is too long is a note, while one that
  // is too short is a fault.
  if (hasSize && steps > needed) Note(FindingKind::kLongChain, entry, first);
  return true;
}

// The counterpart of WalkChain for small streams, on the mini FAT and _miniUsed. _usedSectors is
// left alone, because the regular sectors behind the mini stream were counted when LoadMini walked
// them.
bool Loader::WalkMiniChain(uint32_t first, uint32_t entry, uint64_t bytes) {
  const uint64_t needed = CeilDiv(bytes, kMiniSectorSize);
  const std::vector<uint32_t>& table = _f->_miniFat;
  uint32_t sector = first;
  uint32_t steps = 0;
  while (sector != kEndOfChain) {
    if (sector >= table.size() || _f->_miniUsed[sector]) {
      FindingKind fault = sector >= kFirstMarker                 ? FindingKind::kChainMarker
                          : sector >= table.size()               ? FindingKind::kChainOutside
                          : InChain(table, first, steps, sector) ? FindingKind::kChainLoop
                                                                 : FindingKind::kChainCrossed;
      Fault(fault, entry, sector, true);
      return false;
    }
    _f->_miniUsed[sector] = true;
    ++steps;
    // The bytes the stream uses of this mini sector lie inside the mini stream.
    if (steps <= needed) {
      const uint64_t usedHere =
          steps < needed ? kMiniSectorSize : bytes - (needed - 1) * kMiniSectorSize;
      // With 64-byte mini sectors, a stream of 100 bytes uses 36 bytes of its second one. If that
      // is mini sector 5, the mini stream must hold at least 5 * 64 + 36 = 356 bytes.
      if (static_cast<uint64_t>(sector) * kMiniSectorSize + usedHere > _f->_miniStreamSize) {
        Fault(FindingKind::kChainOutside, entry, sector, true);
        return false;
      }
    }
    sector = table[sector];
  }
  if (steps < needed) {
    Fault(FindingKind::kChainShort, entry, kFreeSector, true);
    return false;
  }
  if (steps > needed) Note(FindingKind::kLongChain, entry, first, true);
  return true;
}

void Loader::LoadDirectory() {
  std::vector<uint32_t>& sectors = _f->_directorySectors;
  if (!WalkChain(_f->_header.firstDirectorySector, kNoStream, false, 0, &sectors)) {
    _stop = true;  // no tree can be read from a broken directory chain
    return;
  }
  if (sectors.empty()) {
    Fault(FindingKind::kNoRoot, kNoStream, kFreeSector, false, true);
    return;
  }
  // A version 3 header is expected to give 0 here, other versions the true number. The chain has
  // already told the real length, so a mismatch is only noted.
  const bool countHolds = _f->_header.majorVersion == 3
                              ? _f->_header.directorySectors == 0
                              : _f->_header.directorySectors == sectors.size();
  if (!countHolds) Note(FindingKind::kDirectorySectorCount, kNoStream, kFreeSector);
  const uint32_t perSector = _f->SectorSize() / kEntryBytes;
  // The cap keeps entry ids below kMaxRegularId, clear of the special values used in links.
  const uint64_t total =
      std::min<uint64_t>(static_cast<uint64_t>(sectors.size()) * perSector, kMaxRegularId);
  _f->_entries.resize(total);
  uint64_t id = 0;
  for (size_t k = 0; k < sectors.size(); ++k) {
    if (!ReadSector(sectors[k], 0, RunIn(sectors, k))) return;
    for (uint32_t j = 0; j < perSector && id < total; ++j, ++id) {
      DecodeEntry(_buffer.data() + j * kEntryBytes, kEntryBytes, &_f->_entries[id]);
    }
  }
}

// Collects one storage's children from its left and right links, using a stack on the heap.
// `group` receives the usable entries in no particular order, and `storages` those whose own
// children WalkTree must visit later. False means the load is stopping and the group may be
// incomplete.
bool Loader::WalkSiblings(uint32_t storage, std::vector<uint32_t>* group,
                          std::vector<uint32_t>* storages) {
  std::vector<uint32_t> pending(1, _f->_entries[storage].child);
  const uint32_t count = _f->EntryCount();
  while (!pending.empty() && !_stop) {
    const uint32_t id = pending.back();
    pending.pop_back();
    if (id == kNoStream) continue;
    if (id >= count) {
      Fault(FindingKind::kLinkOutside, storage, id);
      continue;
    }
    // A parent already set means the entry was reached before, through a loop or from a second
    // storage. The root is its own parent, so a link back to it ends here as well.
    if (_f->_parent[id] != kNoStream) {
      Fault(FindingKind::kEntryTwice, id, kFreeSector);
      continue;
    }
    _f->_parent[id] = storage;
    const Entry& entry = _f->_entries[id];
    if (entry.kind != kStorageEntry && entry.kind != kStreamEntry) {
      Fault(FindingKind::kEntryKind, id, kFreeSector);
      continue;
    }
    // The links are followed before the name is checked, so a badly named entry drops out without
    // taking its siblings along.
    pending.push_back(entry.left);
    pending.push_back(entry.right);
    if (!entry.nameOk || entry.nameUnits == 0) {
      Fault(FindingKind::kBadName, id, kFreeSector);
      continue;
    }
    group->push_back(id);
    if (entry.kind == kStorageEntry) storages->push_back(id);
  }
  return !_stop;
}

// Sorts the group instead of relying on the order of the tree in the file, because FindChild's
// binary search needs it. After sorting, equal names are neighbours, so one pass finds duplicates;
// they are reported but stay in the list.
void Loader::OrderChildren(uint32_t storage, std::vector<uint32_t>* group) {
  const std::vector<Entry>& entries = _f->_entries;
  auto before = [&entries](uint32_t a, uint32_t b) {
    return CompareNames(entries[a].name, entries[a].nameUnits, entries[b].name,
                        entries[b].nameUnits) < 0;
  };
  std::sort(group->begin(), group->end(), before);
  for (size_t i = 1; i < group->size() && !_stop; ++i) {
    if (!before((*group)[i - 1], (*group)[i])) {
      Fault(FindingKind::kDuplicateName, (*group)[i], kFreeSector);
    }
  }
  // All groups lie one after another in _children. If the root has 3 children and the next storage
  // 2, their starts are 0 and 3.
  _f->_childStart[storage] = static_cast<uint32_t>(_f->_children.size());
  _f->_childCount[storage] = static_cast<uint32_t>(group->size());
  _f->_children.insert(_f->_children.end(), group->begin(), group->end());
}

// Entry 0 exists here, since LoadDirectory stops the load when the directory has no sectors. Each
// entry can be claimed by one parent only, so `storages` grows to at most one element per entry
// and the walk ends.
void Loader::WalkTree() {
  const uint32_t count = _f->EntryCount();
  if (_f->_entries[0].kind != kRootEntry) {
    Fault(FindingKind::kNoRoot, 0, kFreeSector, false, true);
    return;
  }
  _f->_parent.assign(count, kNoStream);
  _f->_childStart.assign(count, 0);
  _f->_childCount.assign(count, 0);
  _f->_parent[0] = 0;
  // Storages are taken in the order they are found; each one's sibling tree
  // is walked with a stack of its own, so no depth of nesting recurses.
  std::vector<uint32_t> storages(1, 0);
  std::vector<uint32_t> group;
  for (size_t next = 0; next < storages.size() && !_stop; ++next) {
    group.clear();
    if (!WalkSiblings(storages[next], &group, &storages)) return;
    OrderChildren(storages[next], &group);
  }
  // Stream and storage entries that no sibling tree led to are noted; their content is not checked
  // later.
  for (uint32_t id = 1; id < count; ++id) {
    const uint8_t kind = _f->_entries[id].kind;
    if ((kind == kStorageEntry || kind == kStreamEntry) && _f->_parent[id] == kNoStream) {
      Note(FindingKind::kOrphanEntry, id, kFreeSector);
    }
  }
  // Stays false on the early returns above, and Run then skips the phases that need parents and
  // children.
  _treeLoaded = true;
}

// Loads the mini stream's sectors and then the mini FAT that divides it up. The root entry's chain
// and size describe the mini stream, so this needs the directory and must come before CheckStreams
// walks any mini chain.
void Loader::LoadMini() {
  const Entry& root = _f->_entries[0];
  _f->_miniStreamSize = _f->StreamSize(0);
  if (_f->_miniStreamSize != root.size) Note(FindingKind::kHighSizeBits, 0, kFreeSector);
  if (_f->_miniStreamSize > 0 &&
      !WalkChain(root.firstSector, 0, true, _f->_miniStreamSize, &_f->_miniStreamSectors)) {
    // With the size at 0 the mini FAT below becomes empty, so when the load goes on, each mini
    // chain with a sector number is reported as unreachable instead of being followed into missing
    // data.
    _f->_miniStreamSectors.clear();
    _f->_miniStreamSize = 0;
  }
  const uint32_t first = _f->_header.firstMiniFatSector;
  std::vector<uint32_t>& sectors = _f->_miniFatSectors;
  if (first != kEndOfChain && first != kFreeSector && !_stop) {
    if (!WalkChain(first, kNoStream, false, 0, &sectors)) sectors.clear();
  }
  if (sectors.size() != _f->_header.miniFatSectors) {
    Note(FindingKind::kMiniFatSectorCount, kNoStream, kFreeSector);
  }
  // The mini FAT is sized by the mini stream and not by its own sectors: 1000 bytes make 16 mini
  // sectors of 64. Entries beyond that are ignored, and ones the mini FAT's sectors do not cover
  // stay free.
  const uint64_t miniSectors =
      std::min<uint64_t>(CeilDiv(_f->_miniStreamSize, kMiniSectorSize), kFirstMarker);
  _f->_miniFat.assign(miniSectors, kFreeSector);
  _f->_miniUsed.assign(miniSectors, false);
  const uint32_t perSector = _f->SectorSize() / 4;
  uint64_t index = 0;
  for (size_t k = 0; k < sectors.size(); ++k) {
    if (index >= miniSectors || _stop) break;
    if (!ReadSector(sectors[k], 0xFF, RunIn(sectors, k))) return;
    for (uint32_t j = 0; j < perSector && index < miniSectors; ++j, ++index) {
      _f->_miniFat[index] = Le32(_buffer.data() + 4 * j);
    }
  }
}

// Starts at 1 because LoadMini has walked the root's chain. The walkers' results can be dropped,
// as Fault has already recorded the problem and set _stop where the load should end.
void Loader::CheckStreams() {
  for (uint32_t id = 1; id < _f->EntryCount() && !_stop; ++id) {
    const Entry& entry = _f->_entries[id];
    if (entry.kind != kStreamEntry || !_f->Reached(id)) continue;
    const uint64_t size = _f->StreamSize(id);
    if (size != entry.size) Note(FindingKind::kHighSizeBits, id, kFreeSector);
    if (size == 0) continue;
    // PlaceOf makes the same choice by size when a stream is read. The two must agree, or a stream
    // would be read through a table it was not checked against.
    if (size < kMiniStreamCutoff) {
      WalkMiniChain(entry.firstSector, id, size);
    } else {
      WalkChain(entry.firstSector, id, true, size, nullptr);
    }
  }
}

// Meaningful only after all chains were walked, as it reports taken sectors without a mark. The
// exempt sector comes from the rule that sector n starts at (n + 1) * 4096: 0x7FFFFF00 >> 12 is
// 0x7FFFF, less one gives sector 0x7FFFE. In other versions kFreeSector stands in, which no sector
// number equals.
void Loader::NoteOrphans() {
  // A version 4 file keeps the sector of the bytes 0x7FFFFF00 to 0x7FFFFFFF
  // taken and out of every chain.
  const uint32_t rangeLock = _f->_header.majorVersion == 4 ? (0x7FFFFF00u >> 12) - 1 : kFreeSector;
  for (uint32_t s = 0; s < _f->_sectorCount; ++s) {
    if (_f->_fat[s] != kFreeSector && !_f->_used[s] && s != rangeLock) {
      Note(FindingKind::kOrphanSector, kNoStream, s);
    }
  }
  for (uint32_t m = 0; m < _f->_miniFat.size(); ++m) {
    if (_f->_miniFat[m] != kFreeSector && !_f->_miniUsed[m]) {
      Note(FindingKind::kOrphanSector, kNoStream, m, true);
    }
  }
}

// The order is fixed, since each phase reads what the ones before it stored. Orphans are looked
// for only with allFaults, and the result can be a failure although every phase ran.
HRESULT Loader::Run() {
  if (!LoadHeader()) return _first;
  LoadFat();
  if (!_stop) LoadDirectory();
  if (!_stop) WalkTree();
  if (_treeLoaded && !_stop) LoadMini();
  if (_treeLoaded && !_stop) CheckStreams();
  if (_treeLoaded && !_stop && _options.allFaults) NoteOrphans();
  return _first;
}

CompoundFile::~CompoundFile() {
  if (_bytes != nullptr) _bytes->Release();
}

uint32_t CompoundFile::Release() {
  if (_refCount <= 1) {
    delete this;
    return 0;
  }
  return --_refCount;
}

// Without allFaults a file comes back only with S_OK. With it, a file whose header was read is
// returned along with the first fault's code, so callers must look at *file as well as the result.
// The caller owns one reference to the file. Running out of memory leaves *file null in either
// mode.
HRESULT CompoundFile::Load(KELILockBytes* bytes, const LoadOptions& options, CompoundFile** file,
                           LoadReport* report) {
  if (file == nullptr) return STG_E_INVALIDPOINTER;
  *file = nullptr;
  if (bytes == nullptr) return STG_E_INVALIDPOINTER;
  CompoundFile* made = new (std::nothrow) CompoundFile();
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  // The file holds its own reference on the byte array. The destructor gives it back, which also
  // covers the failure path below.
  bytes->AddRef();
  made->_bytes = bytes;
  HRESULT rc = S_OK;
  bool headerLoaded = false;
  try {
    Loader loader(made, options, report);
    rc = loader.Run();
    headerLoaded = loader.HeaderLoaded();
  } catch (const std::bad_alloc&) {
    rc = STG_E_INSUFFICIENTMEMORY;
    if (report != nullptr && report->faults.size() < report->faults.capacity()) {
      // Only into room the list already has: memory has just run out.
      report->faults.push_back(
          Finding{FindingKind::kOutOfMemory, rc, kNoStream, kFreeSector, false});
    }
  }
  if (rc == S_OK || (options.allFaults && headerLoaded && rc != STG_E_INSUFFICIENTMEMORY)) {
    *file = made;
  } else {
    made->Release();
  }
  return rc;
}

// Version 3 uses just the low 32 bits of the size field, so 0x100000200 counts as 0x200 there.
// `id` must be a valid entry.
uint64_t CompoundFile::StreamSize(uint32_t id) const {
  const uint64_t size = _entries[id].size;
  return _header.majorVersion == 3 ? (size & 0xFFFFFFFFu) : size;
}

// The pointer leads into the file's own list and must not be used after the file is gone. An id
// out of range, or one without children, gives null and a count of 0.
const uint32_t* CompoundFile::Children(uint32_t id, uint32_t* count) const {
  *count = id < _childCount.size() ? _childCount[id] : 0;
  return *count == 0 ? nullptr : _children.data() + _childStart[id];
}

uint32_t CompoundFile::FindChild(uint32_t id, const KELCHAR* name, uint32_t units) const {
  uint32_t count = 0;
  const uint32_t* children = Children(id, &count);
  // The children are in the format's order: a binary search finds the match.
  uint32_t low = 0;
  // The range excludes `high`. With 5 children the first look is at position 2, the next at 1 or
  // 4.
  uint32_t high = count;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const Entry& entry = _entries[children[middle]];
    const int order = CompareNames(entry.name, entry.nameUnits, name, units);
    if (order == 0) return children[middle];
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return kNoStream;
}

StreamPlace CompoundFile::PlaceOf(uint32_t id) const {
  StreamPlace place;
  place.entry = id;
  place.size = StreamSize(id);
  // Entry 0 is the mini stream itself, which lies in regular sectors however small it is.
  place.mini = id != 0 && place.size < kMiniStreamCutoff;
  place.first = _entries[id].firstSector;
  return place;
}

// Chains can only be followed forward, so the cursor keeps its position between calls. From index
// 10, asking for 12 takes two steps, while asking for 9 starts again at the first sector. An index
// of UINT32_MAX marks a cursor that has no position yet.
HRESULT CompoundFile::Reach(StreamPlace* place, uint32_t index) const {
  const std::vector<uint32_t>& table = place->mini ? _miniFat : _fat;
  if (place->index == UINT32_MAX || index < place->index) {
    place->index = 0;
    place->sector = place->first;
  }
  while (place->index < index) {
    if (place->sector >= table.size()) return STG_E_DOCFILECORRUPT;
    place->sector = table[place->sector];
    ++place->index;
  }
  // Callers index a table with the sector or compute a file position from it, so an end marker or
  // a number past the table is refused here.
  return place->sector < table.size() ? S_OK : STG_E_DOCFILECORRUPT;
}

HRESULT CompoundFile::ReadRegular(StreamPlace* place, uint64_t offset, uint8_t* out,
                                  uint32_t count) const {
  const uint32_t shift = _header.sectorShift;
  const uint32_t size = SectorSize();
  while (count > 0) {
    HRESULT rc = Reach(place, static_cast<uint32_t>(offset >> shift));
    if (rc != S_OK) return rc;
    const uint32_t within = static_cast<uint32_t>(offset & (size - 1));
    const uint32_t start = place->sector;
    // Sectors that follow one another in the file are read in one piece.
    uint64_t run = size - within;
    // For example, with 512-byte sectors, chain 4, 5, 6, 7, offset 600 and count 1000: the read
    // starts 88 bytes into sector 5, and `run` grows from 424 to 936 to 1448, so one call takes
    // all 1000 bytes. The cursor ends on the sector of the last byte read, ready for the next
    // call.
    while (run < count && place->sector + 1 < _sectorCount &&
           _fat[place->sector] == place->sector + 1) {
      ++place->sector;
      ++place->index;
      run += size;
    }
    const uint32_t take = run < count ? static_cast<uint32_t>(run) : count;
    ULARGE_INTEGER at;
    at.QuadPart = ((static_cast<uint64_t>(start) + 1) << shift) + within;
    uint32_t got = 0;
    rc = _bytes->ReadAt(at, out, take, &got);
    if (KEL_FAILED(rc)) return rc;
    // The size was checked against the file at load, so fewer bytes than asked for count as a
    // failed read.
    if (got != take) return STG_E_READFAULT;
    out += take;
    offset += take;
    count -= take;
  }
  return S_OK;
}

HRESULT CompoundFile::ReadMini(StreamPlace* place, uint64_t offset, uint8_t* out,
                               uint32_t count) const {
  const uint32_t shift = _header.sectorShift;
  while (count > 0) {
    HRESULT rc = Reach(place, static_cast<uint32_t>(offset >> kMiniSectorShift));
    if (rc != S_OK) return rc;
    const uint32_t within = static_cast<uint32_t>(offset & (kMiniSectorSize - 1));
    const uint32_t take = std::min(kMiniSectorSize - within, count);
    // A mini sector lies inside one sector of the mini stream.
    const uint64_t inMini = static_cast<uint64_t>(place->sector) * kMiniSectorSize + within;
    // Two steps lead to the file: the mini sector gives a place in the mini stream, and that gives
    // a regular sector. With 64-byte mini sectors and 512-byte sectors, byte 20 of mini sector 10
    // is byte 660 of the mini stream, so byte 148 of its second sector.
    const uint64_t k = inMini >> shift;
    if (k >= _miniStreamSectors.size()) return STG_E_DOCFILECORRUPT;
    ULARGE_INTEGER at;
    at.QuadPart = ((static_cast<uint64_t>(_miniStreamSectors[k]) + 1) << shift) +
                  (inMini & (SectorSize() - 1));
    uint32_t got = 0;
    rc = _bytes->ReadAt(at, out, take, &got);
    if (KEL_FAILED(rc)) return rc;
    if (got != take) return STG_E_READFAULT;
    out += take;
    offset += take;
    count -= take;
  }
  return S_OK;
}

// Reads past the end are cut, not refused: with size 100, offset 90 and count 50, *read becomes
// 10, and from offset 100 on it is 0 with S_OK. On failure *read stays 0 although part of the
// buffer may have been written. `read` must not be null.
HRESULT CompoundFile::ReadStream(StreamPlace* place, uint64_t offset, void* buffer, uint32_t count,
                                 uint32_t* read) const {
  *read = 0;
  if (offset >= place->size || count == 0) return S_OK;
  const uint64_t left = place->size - offset;
  const uint32_t want = left < count ? static_cast<uint32_t>(left) : count;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  HRESULT rc =
      place->mini ? ReadMini(place, offset, out, want) : ReadRegular(place, offset, out, want);
  if (rc == S_OK) *read = want;
  return rc;
}

}  // namespace cfb
}  // namespace kel
