/*
 * Keeps the FAT, mini FAT, directory and header of a compound file in memory and changes the file
 * through them. Open copies these from a loaded CompoundFile, and Create builds them around a new
 * root entry. A change enters through a public method, runs in Guard as its Do counterpart, edits
 * the tables and marks the affected sectors dirty; WriteBack then writes those sectors and, last,
 * the header. Stream bytes skip the dirty lists: Transfer sends them straight to the byte array,
 * before the tables that describe them. Cursors held by callers stay usable while their epoch
 * equals _epoch, which moves on when chains are freed or replaced.
 */
#include "src/cfb/cfb_document.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "src/cfb/cfb_file.h"
#include "src/cfb/cfb_names.h"
#include "src/cfb/cfb_tree.h"
#include "src/contracts/clock.h"

namespace kel {
namespace cfb {

namespace {

constexpr uint32_t kMiniSize = 1u << kMiniSectorShift;
// The sector of a version 4 file that holds the bytes 0x7FFFFF00 to
// 0x7FFFFFFF, kept out of use for the lock ranges of other implementations.
constexpr uint32_t kRangeLockSector = (0x7FFFFF00u >> 12) - 1;
// A version 3 file ends at 2 GiB.
constexpr uint32_t kVersion3Sectors = (0x80000000u >> 9) - 1;

// Dividing first avoids the overflow that adding unit - 1 to a large value could cause. 513 bytes
// in units of 512 give 2, and 0 gives 0.
uint64_t CeilDiv(uint64_t value, uint64_t unit) { return value / unit + (value % unit != 0); }

const KELCHAR kRootName[] = u"Root Entry";

}  // namespace

// One piece mirrors one table sector on disk. Growing the list moves pointers and not the values,
// and a new piece starts all free, so the sectors it covers count as unused until something marks
// them.
void Document::Table::AddPiece() {
  const size_t count = static_cast<size_t>(1) << _shift;
  std::unique_ptr<uint32_t[]> piece(new uint32_t[count]);
  std::fill(piece.get(), piece.get() + count, kFreeSector);
  _pieces.push_back(std::move(piece));
}

// The flags keep a slot from being listed twice, so a sector changed many times in one call is
// written once.
void Document::DirtyList::Mark(uint32_t slot) {
  if (slot >= marked.size()) marked.resize(slot + 1, false);
  if (marked[slot]) return;
  marked[slot] = true;
  items.push_back(slot);
}

Document::Document(KELILockBytes* bytes) : _bytes(bytes) { _bytes->AddRef(); }

Document::~Document() { _bytes->Release(); }

uint32_t Document::Release() {
  if (_refCount <= 1) {
    delete this;
    return 0;
  }
  return --_refCount;
}

// The limit is exclusive. For version 3 it is 4194303, so the last usable sector is 4194302; with
// the header's 512 bytes in front, the file then ends exactly at 2 GiB.
uint32_t Document::SectorLimit() const {
  return _h.majorVersion == 3 ? kVersion3Sectors : kMaxRegularSector;
}

// --- Opening and creating ---------------------------------------------------

void Document::StartEmpty(uint16_t sectorShift) {
  _h = NewHeader(sectorShift);
  // Table values take four bytes, so a sector of 2^9 bytes holds 2^7 = 128 of them, and one of
  // 2^12 bytes holds 1024.
  _fat.Reset(sectorShift - 2);
  _miniFat.Reset(sectorShift - 2);
  _dirtyHeader = true;
}

HRESULT Document::Create(KELILockBytes* bytes, uint16_t sectorShift, Document** doc) {
  if (doc == nullptr) return STG_E_INVALIDPOINTER;
  *doc = nullptr;
  if (bytes == nullptr) return STG_E_INVALIDPOINTER;
  if (sectorShift != 9 && sectorShift != 12) return STG_E_INVALIDPARAMETER;
  Document* made = new (std::nothrow) Document(bytes);
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  HRESULT rc = S_OK;
  try {
    made->StartEmpty(sectorShift);
    ULARGE_INTEGER empty;
    empty.QuadPart = 0;
    // The old content is dropped before anything is written, so it is gone even when a later step
    // fails. ZeroUnit also relies on this, since it skips sectors past the array's end.
    rc = bytes->SetSize(empty);
    uint32_t root = kNoStream;
    // The directory is still empty, so this gives entry 0 and allocates its first sector. The
    // directory takes sector 0 and the FAT sector needed to cover it takes sector 1.
    if (rc == S_OK) rc = made->AllocateEntry(&root);
    if (rc == S_OK) {
      Entry& e = made->_entries[root];
      for (uint32_t i = 0; i < 10; ++i) e.name[i] = kRootName[i];
      e.nameUnits = 10;
      // Ten units and the terminator, two bytes each: 22.
      e.nameBytes = 22;
      e.nameOk = true;
      e.kind = kRootEntry;
      e.colour = kBlack;
      e.firstSector = kEndOfChain;
      made->MarkEntry(root);
      rc = made->WriteBack();
    }
  } catch (const std::bad_alloc&) {
    rc = STG_E_INSUFFICIENTMEMORY;
  }
  if (rc != S_OK) {
    made->Release();
    return rc;
  }
  *doc = made;
  return S_OK;
}

HRESULT Document::Open(KELILockBytes* bytes, Document** doc) {
  if (doc == nullptr) return STG_E_INVALIDPOINTER;
  *doc = nullptr;
  if (bytes == nullptr) return STG_E_INVALIDPOINTER;
  CompoundFile* file = nullptr;
  HRESULT rc = CompoundFile::Load(bytes, LoadOptions(), &file, nullptr);
  if (rc != S_OK) return rc;
  Document* made = new (std::nothrow) Document(bytes);
  if (made == nullptr) {
    file->Release();
    return STG_E_INSUFFICIENTMEMORY;
  }
  try {
    rc = made->Adopt(file);
  } catch (const std::bad_alloc&) {
    rc = STG_E_INSUFFICIENTMEMORY;
  }
  // Adopt has copied what it needs, so the loaded file is released whether or not that succeeded.
  file->Release();
  if (rc != S_OK) {
    made->Release();
    return rc;
  }
  *doc = made;
  return S_OK;
}

HRESULT Document::ReadFatSlots(CompoundFile* file) {
  // The slots the loader read, in DIFAT order: those in the header, then
  // those of the DIFAT sectors (one entry fewer than they have room for).
  const uint32_t per = PerSector();
  const uint32_t needed = static_cast<uint32_t>(CeilDiv(_sectorCount, per));
  // A header may claim more FAT sectors than the file can use. With 300 sectors and 128 values in
  // each FAT sector, 3 are enough and further slots are ignored.
  const uint32_t listed = std::min(_h.fatSectors, needed);
  std::vector<uint8_t> buffer(SectorSize());
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < listed && i < kHeaderDifatEntries; ++i) slots.push_back(_h.difat[i]);
  for (uint32_t sector : file->DifatSectors()) {
    HRESULT rc = ReadAt(OffsetOf(sector), buffer.data(), SectorSize());
    if (rc != S_OK) return rc;
    for (uint32_t j = 0; j + 1 < per && slots.size() < listed; ++j) {
      slots.push_back(Le32(buffer.data() + 4 * j));
    }
  }
  // A slot past the end of the file holds nothing; such slots can only be
  // dropped at the end of the list, where they leave sectors uncovered (free).
  while (!slots.empty() && slots.back() >= _sectorCount) slots.pop_back();
  // A slot's place in the list decides which sectors it covers. Dropping a bad one from the middle
  // would shift the coverage of all later slots, so the file is refused instead.
  for (uint32_t sector : slots) {
    if (sector >= _sectorCount) return STG_E_DOCFILECORRUPT;
  }
  if (slots.size() != _h.fatSectors) _dirtyHeader = true;
  _fatSectors = slots;
  _difatSectors = file->DifatSectors();
  return S_OK;
}

// Gives each storage the loader reached a sibling tree that can be edited. A tree that passes the
// check keeps its shape and only gets its parent links; otherwise it is rebuilt from the loader's
// list of children. Entries changed by a rebuild are marked dirty here and reach the file with the
// first change, not on opening.
void Document::PrepareTrees(CompoundFile* file) {
  const uint32_t count = EntryCount();
  _up.assign(count, kNoStream);
  _generation.assign(count, 0);
  std::vector<uint32_t> sorted;
  for (uint32_t id = 0; id < count; ++id) {
    const uint8_t kind = _entries[id].kind;
    if ((kind != kStorageEntry && kind != kRootEntry) || !file->Reached(id)) continue;
    SiblingTree tree(&_entries, &_up, id, &_touched);
    if (ValidSiblingTree(_entries, id)) {
      tree.LinkParents();
      continue;
    }
    uint32_t children = 0;
    const uint32_t* list = file->Children(id, &children);
    sorted.assign(list, list + children);
    tree.Build(sorted);
  }
  for (uint32_t id : _touched) MarkEntry(id);
  _touched.clear();
}

// Turns the loader's result into editable state. The header and sector count come first because
// ReadFatSlots, SetFat and Next depend on them. Nothing is written: corrections made on the way
// are marked dirty and wait for the first WriteBack.
HRESULT Document::Adopt(CompoundFile* file) {
  _h = file->header();
  _arraySize = file->ByteArraySize();
  _sectorCount = file->SectorCount();
  HRESULT rc = ReadFatSlots(file);
  if (rc != S_OK) return rc;
  const uint32_t perShift = _h.sectorShift - 2;
  _fat.Reset(perShift);
  for (size_t k = 0; k < _fatSectors.size(); ++k) _fat.AddPiece();
  const std::vector<uint32_t>& fat = file->Fat();
  for (size_t i = 0; i < fat.size() && i < _fat.size(); ++i) _fat[i] = fat[i];
  // The FAT's own sectors are marked as such whatever the writer stored, so
  // that no allocation can take one.
  for (uint32_t sector : _fatSectors) {
    if (sector < _fat.size()) SetFat(sector, kFatSector);
  }
  for (uint32_t sector : _difatSectors) {
    if (sector < _fat.size()) SetFat(sector, kDifatSector);
  }
  if (_h.majorVersion == 4 && kRangeLockSector < _sectorCount &&
      Next(false, kRangeLockSector) == kFreeSector) {
    SetFat(kRangeLockSector, kEndOfChain);
  }
  _directorySectors = file->DirectorySectors();
  _miniFatSectors = file->MiniFatSectors();
  _miniStreamSectors = file->MiniStreamSectors();
  _miniFat.Reset(perShift);
  for (size_t k = 0; k < _miniFatSectors.size(); ++k) _miniFat.AddPiece();
  const std::vector<uint32_t>& mini = file->MiniFat();
  for (size_t i = 0; i < mini.size() && i < _miniFat.size(); ++i) _miniFat[i] = mini[i];
  _entries.resize(file->EntryCount());
  for (uint32_t id = 0; id < file->EntryCount(); ++id) {
    _entries[id] = file->EntryAt(id);
    Entry& e = _entries[id];
    // A storage or stream entry stays taken even if the loader did not reach it, so its id is not
    // handed out for a new element.
    const bool inUse = file->Reached(id) || e.kind == kStorageEntry || e.kind == kStreamEntry;
    if (!inUse) {
      e.kind = kUnusedEntry;  // never reached: free for reuse
      continue;
    }
    // IsMini and the chain lengths are worked out from e.size, so it has to agree with the size
    // the loader settled on.
    if (e.size != file->StreamSize(id)) {
      e.size = file->StreamSize(id);
      MarkEntry(id);
    }
  }
  // The mini stream ends on a whole mini sector, so that each of its mini
  // sectors can be used whole.
  Entry& root = _entries[0];
  // A root size of 100 becomes 128, two whole mini sectors. AllocateMini divides this size by the
  // mini sector size and depends on there being no remainder.
  const uint64_t rounded = CeilDiv(root.size, kMiniSize) * kMiniSize;
  if (rounded != root.size) {
    root.size = rounded;
    MarkEntry(0);
  }
  // The SetFat calls above adjusted the counter before it had a true starting value, so it is
  // counted afresh. Sectors the FAT does not cover are included, since Next reports them as free.
  _freeCount = 0;
  for (uint32_t s = 0; s < _sectorCount; ++s) _freeCount += Next(false, s) == kFreeSector;
  PrepareTrees(file);
  // Counts the writer left wrong are put right with the first change.
  const Header loaded = _h;
  SyncHeader();
  const bool same = loaded.fatSectors == _h.fatSectors && loaded.difatSectors == _h.difatSectors &&
                    loaded.firstDifatSector == _h.firstDifatSector &&
                    loaded.miniFatSectors == _h.miniFatSectors &&
                    loaded.firstMiniFatSector == _h.firstMiniFatSector &&
                    loaded.firstDirectorySector == _h.firstDirectorySector &&
                    loaded.directorySectors == _h.directorySectors &&
                    std::equal(loaded.difat, loaded.difat + kHeaderDifatEntries, _h.difat);
  if (!same) _dirtyHeader = true;
  return S_OK;
}

// --- Tables -------------------------------------------------------------------

uint32_t Document::Next(bool mini, uint32_t unit) const {
  const Table& table = mini ? _miniFat : _fat;
  return unit < table.size() ? table[unit] : kFreeSector;
}

void Document::SetNext(bool mini, uint32_t unit, uint32_t value) {
  if (!mini) {
    SetFat(unit, value);
    return;
  }
  _miniFat[unit] = value;
  _dirtyMiniFat.Mark(unit / PerSector());
  // Keeps the rule that no free mini sector lies below the hint, which lets AllocateMini start its
  // search there.
  if (value == kFreeSector && unit < _miniHint) _miniHint = unit;
}

// Changes one FAT value and keeps _freeCount and _freeHint in step. A value set to what it already
// was marks nothing dirty and does not disturb the count. Go through here rather than assigning to
// _fat, or allocation will work from a wrong count.
void Document::SetFat(uint32_t sector, uint32_t value) {
  const uint32_t old = _fat[sector];
  if (old == value) return;
  _fat[sector] = value;
  _dirtyFat.Mark(sector / PerSector());
  if (sector >= _sectorCount) return;
  if (old == kFreeSector) --_freeCount;
  if (value == kFreeSector) {
    ++_freeCount;
    if (sector < _freeHint) _freeHint = sector;
  }
}

// With 512-byte sectors, four 128-byte entries share a sector, so entry 9 marks directory sector
// 2.
void Document::MarkEntry(uint32_t id) { _dirtyDirectory.Mark(id / (SectorSize() / kEntryBytes)); }

// Checks for room without taking any, so that a change can be refused before it begins. The
// estimate is generous: with 128 values per sector, no free sectors and 1000 wanted, tables is
// 1000 / 127 + 2 = 9, then 9 + 9 / 127 + 2 = 11, and 1011 sectors must fit below the limit.
HRESULT Document::Reserve(uint64_t sectors) const {
  if (sectors <= _freeCount) return S_OK;
  const uint64_t grow = sectors - _freeCount;
  // The FAT sectors that cover the growth, the DIFAT sectors that list
  // them, and the sector kept out of use.
  uint64_t tables = grow / (PerSector() - 1) + 2;
  tables += tables / (PerSector() - 1) + 2;
  // The minimum keeps the subtraction from wrapping when the file is already longer than the
  // limit.
  const uint64_t room = SectorLimit() - std::min(_sectorCount, SectorLimit());
  return grow + tables <= room ? S_OK : STG_E_MEDIUMFULL;
}

// Adds a sector number at the end of the file without touching the FAT, which may not reach that
// far yet. Values to be stored later collect in marks, and Cover applies them once the table is
// long enough.
HRESULT Document::AppendRaw(Marks* marks, uint32_t* sector) {
  uint32_t at = _sectorCount;
  // The reserved sector is stepped over and marked as used, so that it belongs to no stream and no
  // search finds it free.
  if (_h.majorVersion == 4 && at == kRangeLockSector) {
    marks->push_back({at, kEndOfChain});
    ++_sectorCount;
    ++_freeCount;
    ++at;
  }
  if (at >= SectorLimit()) return STG_E_MEDIUMFULL;
  ++_sectorCount;
  // The new sector's FAT value is still free, so it counts as such until SetFat gives it another
  // value and takes it off again.
  ++_freeCount;
  *sector = at;
  return S_OK;
}

// Adds one FAT sector at the file's end and records where it lies: in the header while there is
// room, otherwise in a DIFAT sector, which may itself have to be appended. The new sectors can lie
// beyond the coverage they bring, so the caller checks again.
HRESULT Document::AddFatSector(Marks* marks) {
  uint32_t sector = 0;
  HRESULT rc = AppendRaw(marks, &sector);
  if (rc != S_OK) return rc;
  const uint32_t slot = static_cast<uint32_t>(_fatSectors.size());
  _fatSectors.push_back(sector);
  _fat.AddPiece();
  _dirtyFat.Mark(slot);
  marks->push_back({sector, kFatSector});
  _dirtyHeader = true;
  if (slot < kHeaderDifatEntries) {
    _h.difat[slot] = sector;
    return S_OK;
  }
  // The header lists the first 109 slots and a 512-byte DIFAT sector 127 more. Slot 236 gives (236
  // - 109) / 127 = 1, the second DIFAT sector.
  const uint32_t index = (slot - kHeaderDifatEntries) / (PerSector() - 1);
  if (index >= _difatSectors.size()) {
    uint32_t difat = 0;
    rc = AppendRaw(marks, &difat);
    if (rc != S_OK) return rc;
    // The former last DIFAT sector ends with a link to the next one, so it must be written again
    // when a successor appears.
    if (!_difatSectors.empty()) _dirtyDifat.Mark(static_cast<uint32_t>(_difatSectors.size() - 1));
    _difatSectors.push_back(difat);
    marks->push_back({difat, kDifatSector});
  }
  _dirtyDifat.Mark(index);
  return S_OK;
}

HRESULT Document::Cover(uint32_t sector, Marks* marks) {
  while (true) {
    // The highest number is taken anew on each pass because AddFatSector appends sectors that need
    // cover too. If the FAT covers 128 sectors and sector 128 is wanted, sector 129 becomes a FAT
    // sector, the table grows to 256 and the loop ends.
    uint32_t highest = sector;
    for (const auto& mark : *marks) highest = std::max(highest, mark.first);
    if (highest < _fat.size()) break;
    const HRESULT rc = AddFatSector(marks);
    if (rc != S_OK) return rc;
  }
  for (const auto& mark : *marks) SetFat(mark.first, mark.second);
  marks->clear();
  return S_OK;
}

// Takes the lowest free sector or, failing that, a new one at the end, and returns it as a chain
// of one. Linking it behind a predecessor is the caller's task, done afterwards, so a failed
// allocation leaves the caller's chain unchanged.
HRESULT Document::AllocateSector(uint32_t* sector) {
  Marks marks;
  uint32_t found = kFreeSector;
  if (_freeCount > 0) {
    // No usable free sector lies below the hint: it moves up past each sector taken, and SetFat
    // lowers it when an earlier one is freed.
    for (uint32_t s = _freeHint; s < _sectorCount; ++s) {
      if (Next(false, s) == kFreeSector && !(_h.majorVersion == 4 && s == kRangeLockSector)) {
        found = s;
        break;
      }
    }
  }
  if (found == kFreeSector) {
    _freeHint = _sectorCount;
    HRESULT rc = AppendRaw(&marks, &found);
    if (rc != S_OK) return rc;
  }
  // Needed for a reused sector as well, since one that the FAT does not cover also reads as free.
  HRESULT rc = Cover(found, &marks);
  if (rc != S_OK) return rc;
  _freeHint = found + 1;
  SetFat(found, kEndOfChain);
  *sector = found;
  return S_OK;
}

// The mini FAT is an ordinary chain of sectors in the FAT, with its start in the header. Chain,
// sector list and table must grow together, because WriteBack finds the sector of a piece by its
// index in the list.
HRESULT Document::AddMiniFatSector() {
  uint32_t sector = 0;
  HRESULT rc = AllocateSector(&sector);
  if (rc != S_OK) return rc;
  if (_miniFatSectors.empty()) {
    _h.firstMiniFatSector = sector;
  } else {
    SetFat(_miniFatSectors.back(), sector);
  }
  _miniFatSectors.push_back(sector);
  _miniFat.AddPiece();
  _dirtyMiniFat.Mark(static_cast<uint32_t>(_miniFatSectors.size() - 1));
  _h.miniFatSectors = static_cast<uint32_t>(_miniFatSectors.size());
  _dirtyHeader = true;
  return S_OK;
}

// Makes the mini stream long enough to contain this mini sector. For unit 8 the end is 9 * 64 =
// 576, so with 512-byte sectors a second one is chained on and the root's size becomes 576, still
// a whole number of mini sectors.
HRESULT Document::GrowMiniStream(uint32_t unit) {
  Entry& root = _entries[0];
  const uint64_t end = (static_cast<uint64_t>(unit) + 1) * kMiniSize;
  while (end > static_cast<uint64_t>(_miniStreamSectors.size()) * SectorSize()) {
    uint32_t sector = 0;
    HRESULT rc = AllocateSector(&sector);
    if (rc != S_OK) return rc;
    if (_miniStreamSectors.empty()) {
      root.firstSector = sector;
    } else {
      SetFat(_miniStreamSectors.back(), sector);
    }
    _miniStreamSectors.push_back(sector);
  }
  if (end > root.size) {
    root.size = end;
    MarkEntry(0);
  }
  return S_OK;
}

// Searches the mini sectors that already lie within the mini stream; a result equal to inStream
// means one must be added at its end. The table grows first, then the stream, and the unit is
// marked as used last, so a failure on the way leaves it free.
HRESULT Document::AllocateMini(uint32_t* unit) {
  const uint32_t inStream = static_cast<uint32_t>(_entries[0].size / kMiniSize);
  uint32_t found = inStream;
  for (uint32_t m = _miniHint; m < inStream; ++m) {
    if (Next(true, m) == kFreeSector) {
      found = m;
      break;
    }
  }
  if (found == inStream) {
    _miniHint = inStream;
    if (found >= kMaxRegularSector) return STG_E_MEDIUMFULL;
  }
  // This can also run for a reused unit, as the mini FAT may be shorter than the mini stream.
  while (found >= _miniFat.size()) {
    const HRESULT rc = AddMiniFatSector();
    if (rc != S_OK) return rc;
  }
  if (found == inStream) {
    const HRESULT rc = GrowMiniStream(found);
    if (rc != S_OK) return rc;
  }
  _miniHint = found + 1;
  SetNext(true, found, kEndOfChain);
  *unit = found;
  return S_OK;
}

HRESULT Document::AllocateEntry(uint32_t* id) {
  uint32_t found = EntryCount();
  // The search starts at 1 because entry 0 belongs to the root; a directory without entries is the
  // one case that yields 0.
  for (uint32_t i = std::max(_entryHint, 1u); i < EntryCount(); ++i) {
    if (_entries[i].kind == kUnusedEntry) {
      found = i;
      break;
    }
  }
  if (EntryCount() == 0) found = 0;
  if (found == EntryCount()) {
    const uint32_t perSector = SectorSize() / kEntryBytes;
    if (static_cast<uint64_t>(EntryCount()) + perSector > kMaxRegularId) return STG_E_MEDIUMFULL;
    uint32_t sector = 0;
    HRESULT rc = AllocateSector(&sector);
    if (rc != S_OK) return rc;
    if (_directorySectors.empty()) {
      _h.firstDirectorySector = sector;
    } else {
      SetFat(_directorySectors.back(), sector);
    }
    _directorySectors.push_back(sector);
    // The directory grows by a whole sector of entries. The first is returned and the others stay
    // unused for later calls. The resize may move the array, so references to entries taken before
    // this call are no longer valid. _up and _generation are indexed by the same ids and must keep
    // the same length.
    _entries.resize(EntryCount() + perSector, UnusedEntry());
    _up.resize(EntryCount(), kNoStream);
    _generation.resize(EntryCount(), 0);
    _dirtyDirectory.Mark(static_cast<uint32_t>(_directorySectors.size() - 1));
    if (_h.majorVersion == 4) _h.directorySectors = static_cast<uint32_t>(_directorySectors.size());
    _dirtyHeader = true;
  }
  _entryHint = found + 1;
  *id = found;
  return S_OK;
}

// Frees every unit from first to the end of the chain, reading each link before it is overwritten.
// A start of kEndOfChain frees nothing. A chain that loops also ends, since a unit already freed
// no longer links on. The new epoch makes cursors start again from the entry's first sector
// instead of using a freed one.
void Document::FreeChain(bool mini, uint32_t first) {
  const size_t limit = mini ? _miniFat.size() : _fat.size();
  uint32_t at = first;
  for (size_t steps = 0; at < limit && steps < limit; ++steps) {
    const uint32_t next = Next(mini, at);
    SetNext(mini, at, kFreeSector);
    at = next;
  }
  ++_epoch;
}

// --- Streams ------------------------------------------------------------------

uint64_t Document::MiniOffset(uint32_t unit, uint32_t within) const {
  // For mini sector 9 and byte 5, inMini is 9 * 64 + 5 = 581: with 512-byte sectors, byte 69 of
  // the mini stream's second sector.
  const uint64_t inMini = static_cast<uint64_t>(unit) * kMiniSize + within;
  const uint64_t k = inMini >> _h.sectorShift;
  // Zero can stand for failure because the header is at offset 0, so no mini sector starts there.
  if (k >= _miniStreamSectors.size()) return 0;
  return OffsetOf(_miniStreamSectors[k]) + (inMini & (SectorSize() - 1));
}

// Brings the cursor to the unit with this index in the stream's chain. It walks on from where it
// stands when it can, which spares sequential access a walk from the start; a changed epoch,
// another entry, the other kind of chain or a backward move sends it back to the first sector. A
// chain that ends before the index is answered as corrupt.
HRESULT Document::Reach(uint32_t id, bool mini, Cursor* c, uint32_t index) {
  if (c->epoch != _epoch || c->entry != id || c->mini != mini || c->index == UINT32_MAX ||
      index < c->index) {
    c->epoch = _epoch;
    c->entry = id;
    c->mini = mini;
    c->index = 0;
    c->sector = _entries[id].firstSector;
  }
  const size_t limit = mini ? _miniFat.size() : _fat.size();
  while (c->index < index) {
    if (c->sector >= limit) return STG_E_DOCFILECORRUPT;
    c->sector = Next(mini, c->sector);
    ++c->index;
  }
  return c->sector < limit ? S_OK : STG_E_DOCFILECORRUPT;
}

// Moves bytes between data and the stream's units. With sectors 7, 8, 9, offset 600 and count 900,
// it starts at byte 88 of sector 8; that sector offers 424 bytes, the adjoining one raises the run
// to 936, and one call moves all 900. Mini sectors go one at a time. The range must lie within the
// chain, and data is left unchanged when write is true, which the callers' const_casts depend on.
HRESULT Document::Transfer(uint32_t id, bool mini, Cursor* c, uint64_t offset, uint8_t* data,
                           uint32_t count, bool write) {
  const uint32_t shift = mini ? kMiniSectorShift : _h.sectorShift;
  const uint32_t unit = 1u << shift;
  while (count > 0) {
    HRESULT rc = Reach(id, mini, c, static_cast<uint32_t>(offset >> shift));
    if (rc != S_OK) return rc;
    const uint32_t within = static_cast<uint32_t>(offset & (unit - 1));
    // The loop below moves the cursor to the last sector of the run, so the first one is kept for
    // the offset.
    const uint32_t start = c->sector;
    uint64_t run = unit - within;
    // Sectors that follow one another in the file go in one piece.
    while (!mini && run < count && Next(false, c->sector) == c->sector + 1) {
      ++c->sector;
      ++c->index;
      run += unit;
    }
    const uint32_t take = run < count ? static_cast<uint32_t>(run) : count;
    const uint64_t at = mini ? MiniOffset(start, within) : OffsetOf(start) + within;
    if (at == 0) return STG_E_DOCFILECORRUPT;
    rc = write ? WriteAt(at, data, take) : ReadAt(at, data, take);
    if (rc != S_OK) return rc;
    data += take;
    offset += take;
    count -= take;
  }
  return S_OK;
}

HRESULT Document::ZeroUnit(bool mini, uint32_t unit) {
  static const uint8_t kZeros[4096] = {0};
  if (mini) return WriteAt(MiniOffset(unit, 0), kZeros, kMiniSize);
  // A sector that lies wholly past the byte array's end reads as zeros once
  // the array reaches it.
  if (OffsetOf(unit) >= _arraySize) return S_OK;
  // A reused sector can still hold the bytes of a former stream, so it is cleared whole.
  return WriteAt(OffsetOf(unit), kZeros, SectorSize());
}

// Lengthens a chain from have to units, taking each unit before linking it. The caller must have
// checked the room with ReserveFor. With zero false the new units keep whatever bytes they held,
// so the caller has to fill them.
HRESULT Document::Extend(uint32_t id, bool mini, Cursor* c, uint32_t have, uint32_t units,
                         bool zero) {
  uint32_t last = kEndOfChain;
  if (have > 0) {
    HRESULT rc = Reach(id, mini, c, have - 1);
    if (rc != S_OK) return rc;
    last = c->sector;
    const uint32_t rest = Next(mini, last);
    if (rest != kEndOfChain) {
      // A chain longer than its stream needs: the rest goes first.
      SetNext(mini, last, kEndOfChain);
      FreeChain(mini, rest);
      // The cursor stands on the last unit kept, which is still valid, so it takes the new epoch;
      // other cursors start again.
      c->epoch = _epoch;
    }
  }
  for (uint32_t i = have; i < units; ++i) {
    uint32_t unit = 0;
    HRESULT rc = mini ? AllocateMini(&unit) : AllocateSector(&unit);
    if (rc != S_OK) return rc;
    if (last == kEndOfChain) {
      _entries[id].firstSector = unit;
      MarkEntry(id);
      ++_epoch;  // places taken in the empty stream name no sector
    } else {
      SetNext(mini, last, unit);
    }
    last = unit;
    if (zero) {
      rc = ZeroUnit(mini, unit);
      if (rc != S_OK) return rc;
    }
  }
  return S_OK;
}

// Shortens a chain and frees the rest. A stream of 200 bytes has 4 mini sectors; cut to 100 it
// needs 2, so the one at index 1 becomes the end and the last two are freed. The size is left to
// the caller.
HRESULT Document::Cut(uint32_t id, bool mini, Cursor* c, uint32_t have, uint32_t units) {
  if (units >= have) return S_OK;
  if (units == 0) {
    FreeChain(mini, _entries[id].firstSector);
    _entries[id].firstSector = kEndOfChain;
    MarkEntry(id);
    return S_OK;
  }
  const HRESULT rc = Reach(id, mini, c, units - 1);
  if (rc != S_OK) return rc;
  const uint32_t rest = Next(mini, c->sector);
  SetNext(mini, c->sector, kEndOfChain);
  FreeChain(mini, rest);
  return S_OK;
}

// Carries the first keep bytes over between regular sectors and the mini stream. They are read
// into the buffer first, because the old chain is freed before the new one is built and its
// sectors may be used again at once. The buffer suffices since one of the two sizes is below the
// cutoff and keep is the smaller. Going from 5000 to 3000 bytes frees 10 sectors of 512 and takes
// 47 mini sectors.
HRESULT Document::Move(uint32_t id, bool toMini, uint64_t keep) {
  uint8_t buffer[kMiniStreamCutoff];
  Entry& e = _entries[id];
  const bool fromMini = !toMini;
  const uint32_t fromUnit = fromMini ? kMiniSize : SectorSize();
  const uint32_t toUnit = toMini ? kMiniSize : SectorSize();
  Cursor c;
  HRESULT rc = Transfer(id, fromMini, &c, 0, buffer, static_cast<uint32_t>(keep), false);
  if (rc != S_OK) return rc;
  if (CeilDiv(e.size, fromUnit) > 0) FreeChain(fromMini, e.firstSector);
  e.firstSector = kEndOfChain;
  e.size = keep;
  MarkEntry(id);
  ++_epoch;
  rc = Extend(id, toMini, &c, 0, static_cast<uint32_t>(CeilDiv(keep, toUnit)), false);
  if (rc == S_OK) rc = Transfer(id, toMini, &c, 0, buffer, static_cast<uint32_t>(keep), true);
  return rc;
}

HRESULT Document::ReserveFor(uint32_t id, uint64_t size) const {
  const uint64_t units = CeilDiv(size, SectorSize());
  // Keeps unit counts within 32 bits, which the casts in Resize and Transfer rely on.
  if (units >= kMaxRegularSector) return STG_E_MEDIUMFULL;
  if (IsMini(id, size)) {
    // The mini stream and the mini FAT may each grow by a little.
    return Reserve(CeilDiv(kMiniStreamCutoff, SectorSize()) + 4);
  }
  const uint64_t old = _entries[id].size;
  // A stream now in the mini stream owns no regular sectors, so its whole new chain has to be
  // counted.
  const uint64_t have = IsMini(id, old) ? 0 : CeilDiv(old, SectorSize());
  return Reserve(units > have ? units - have : 0);
}

// Brings a stream to a new size: check the room, change the kind of chain if the cutoff is
// crossed, then grow or cut. From 100 to 5000 bytes with 512-byte sectors, Move leaves the 100
// bytes in one regular sector and Extend adds nine. With zero false, the bytes between the old
// size and the new are undefined until the caller writes them.
HRESULT Document::Resize(uint32_t id, Cursor* c, uint64_t size, bool zero) {
  HRESULT rc = ReserveFor(id, size);
  if (rc != S_OK) return rc;
  uint64_t old = _entries[id].size;
  const bool mini = IsMini(id, size);
  if (IsMini(id, old) != mini) {
    old = std::min(old, size);
    rc = Move(id, mini, old);
    if (rc != S_OK) return rc;
  }
  const uint32_t unit = mini ? kMiniSize : SectorSize();
  const uint32_t have = static_cast<uint32_t>(CeilDiv(old, unit));
  const uint32_t want = static_cast<uint32_t>(CeilDiv(size, unit));
  if (size > old) {
    // The last unit may hold old bytes behind the stream's end, which would become visible when
    // the size grows over them.
    if (zero && old % unit != 0) {
      static const uint8_t kZeros[kMiniStreamCutoff] = {0};
      const uint64_t end = std::min<uint64_t>(size, static_cast<uint64_t>(have) * unit);
      rc = Transfer(id, mini, c, old, const_cast<uint8_t*>(kZeros),
                    static_cast<uint32_t>(end - old), true);
    }
    if (rc == S_OK) rc = Extend(id, mini, c, have, want, zero);
    // ZeroUnit skips sectors past the array's end, so the array is grown over them here, before
    // anything reads them.
    if (rc == S_OK && zero) rc = EnsureArraySize(OffsetOf(_sectorCount));
  } else if (size < old) {
    rc = Cut(id, mini, c, have, want);
  }
  if (rc != S_OK) return rc;
  // A failed Extend or Cut above returns before this line, so the entry does not claim bytes that
  // its chain lacks.
  _entries[id].size = size;
  MarkEntry(id);
  return S_OK;
}

HRESULT Document::ReadStream(uint32_t id, Cursor* c, uint64_t offset, void* buffer, uint32_t count,
                             uint32_t* read) {
  *read = 0;
  const uint64_t size = _entries[id].size;
  if (offset >= size || count == 0) return S_OK;
  const uint64_t left = size - offset;
  const uint32_t want = left < count ? static_cast<uint32_t>(left) : count;
  const HRESULT rc =
      Transfer(id, IsMini(id, size), c, offset, static_cast<uint8_t*>(buffer), want, false);
  // After a failed transfer the count stays 0, although part of the buffer may have been filled.
  if (rc == S_OK) *read = want;
  return rc;
}

HRESULT Document::DoWriteStream(uint32_t id, Cursor* c, uint64_t offset, const void* buffer,
                                uint32_t count, uint32_t* written) {
  *written = 0;
  if (count == 0) return S_OK;
  const uint64_t end = offset + count;
  // The sum wraps when the offset is near the top of the 64-bit range.
  if (end < offset) return STG_E_MEDIUMFULL;
  // The whole growth is checked before any of it is made.
  HRESULT rc = ReserveFor(id, std::max(end, _entries[id].size));
  // Growth takes two steps so that only the gap is zeroed. With 100 bytes, offset 300 and count
  // 50, the stream first grows to 300 with zeros, then to 350 without, as the data covers those
  // last 50.
  if (rc == S_OK && offset > _entries[id].size) rc = Resize(id, c, offset, true);
  if (rc == S_OK && end > _entries[id].size) rc = Resize(id, c, end, false);
  if (rc == S_OK) {
    rc = Transfer(id, IsMini(id, _entries[id].size), c, offset,
                  const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), count, true);
  }
  if (rc == S_OK) *written = count;
  // Runs even after an error, because the tables in memory may have changed by then and the file
  // has to follow them. The earlier error is the one returned.
  const HRESULT back = WriteBack();
  return rc != S_OK ? rc : back;
}

HRESULT Document::DoSetStreamSize(uint32_t id, Cursor* c, uint64_t size) {
  if (size == _entries[id].size) return S_OK;
  HRESULT rc = Resize(id, c, size, true);
  const HRESULT back = WriteBack();
  return rc != S_OK ? rc : back;
}

// --- Directory ------------------------------------------------------------------

HRESULT Document::Children(uint32_t id, std::vector<uint32_t>* out) const {
  // SiblingTree takes pointers it could change the arrays through, hence the cast. No list of
  // touched entries is passed, unlike in the methods that edit a tree.
  auto* self = const_cast<Document*>(this);
  SiblingTree tree(&self->_entries, &self->_up, id, nullptr);
  try {
    return tree.InOrder(out, EntryCount()) ? S_OK : STG_E_DOCFILECORRUPT;
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

uint32_t Document::FindChild(uint32_t id, const KELCHAR* name, uint32_t units) const {
  auto* self = const_cast<Document*>(this);
  SiblingTree tree(&self->_entries, &self->_up, id, nullptr);
  return tree.Find(name, units);
}

// S_OK means inner lies below outer or is the same entry, S_FALSE that it does not. As S_FALSE is
// not a failure code, callers have to compare with S_OK.
HRESULT Document::Within(uint32_t inner, uint32_t outer) const {
  try {
    return WithinWalk(inner, outer) ? S_OK : S_FALSE;
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

bool Document::WithinWalk(uint32_t inner, uint32_t outer) const {
  std::vector<uint32_t> pending(1, outer);
  // The step limit ends the walk when damaged links form a loop.
  for (size_t steps = 0; !pending.empty() && steps <= _entries.size(); ++steps) {
    const uint32_t at = pending.back();
    pending.pop_back();
    if (at == inner) return true;
    const Entry& e = _entries[at];
    // Below `outer` every sibling link leads to another child of a storage
    // inside it; `outer`'s own siblings are not below it.
    if (at != outer) {
      if (e.left != kNoStream) pending.push_back(e.left);
      if (e.right != kNoStream) pending.push_back(e.right);
    }
    if (e.kind != kStreamEntry && e.child != kNoStream) pending.push_back(e.child);
  }
  return false;
}

void Document::TakeTouched() {
  for (uint32_t id : _touched) MarkEntry(id);
  _touched.clear();
}

void Document::NameEntry(uint32_t id, const KELCHAR* name, uint32_t units) {
  Entry& e = _entries[id];
  // The places behind the name are zeroed so that nothing of a longer earlier name remains.
  for (uint32_t i = 0; i < kNameUnits; ++i) e.name[i] = i < units ? name[i] : 0;
  e.nameUnits = static_cast<uint8_t>(units);
  // The stored length counts the terminator: a name of 3 units gives 8 bytes.
  e.nameBytes = static_cast<uint16_t>(2 * (units + 1));
  e.nameOk = true;
}

HRESULT Document::DoCreateChild(uint32_t parent, const KELCHAR* name, uint32_t units, uint8_t kind,
                                uint32_t* id) {
  HRESULT rc = Reserve(2);
  if (rc == S_OK) rc = AllocateEntry(id);
  if (rc != S_OK) return rc;
  // Taken after AllocateEntry, which may have moved the array.
  Entry& e = _entries[*id];
  e = UnusedEntry();
  NameEntry(*id, name, units);
  e.kind = kind;
  e.firstSector = kEndOfChain;
  if (kind == kStorageEntry) {
    e.created = Now();
    e.modified = e.created;
  }
  MarkEntry(*id);
  // The entry needs its name by now, since siblings are ordered by name.
  SiblingTree(&_entries, &_up, parent, &_touched).Insert(*id);
  TakeTouched();
  return WriteBack();
}

// Releases an entry and everything below it. The caller must already have taken it out of its
// parent's tree; its own sibling links are not followed, as those lead to elements that remain.
// Links and chain are read before the entry is reset.
void Document::FreeSubtree(uint32_t id) {
  std::vector<uint32_t> pending(1, id);
  for (size_t steps = 0; !pending.empty() && steps <= _entries.size(); ++steps) {
    const uint32_t at = pending.back();
    pending.pop_back();
    Entry& e = _entries[at];
    if (at != id) {
      if (e.left != kNoStream) pending.push_back(e.left);
      if (e.right != kNoStream) pending.push_back(e.right);
    }
    if (e.kind == kStorageEntry && e.child != kNoStream) pending.push_back(e.child);
    if (e.kind == kStreamEntry && e.size > 0) FreeChain(IsMini(at, e.size), e.firstSector);
    e = UnusedEntry();
    // Objects opened on this entry compare generations, so from here on they see it as destroyed,
    // even after the id is reused.
    ++_generation[at];
    _up[at] = kNoStream;
    MarkEntry(at);
    _entryHint = std::min(_entryHint, at);
  }
}

// Unlinking comes first because it needs the entry's name and links, which FreeSubtree wipes. The
// stream's bytes are not overwritten; their sectors merely become free.
HRESULT Document::DoDestroy(uint32_t parent, uint32_t id) {
  SiblingTree(&_entries, &_up, parent, &_touched).Remove(id);
  TakeTouched();
  FreeSubtree(id);
  return WriteBack();
}

// Moves or renames an element; from and to may be the same storage. It leaves the old tree before
// its name changes, because its place there depends on the old name. Id and generation stay, so
// open objects remain valid and no content is copied.
HRESULT Document::DoRelink(uint32_t from, uint32_t id, uint32_t to, const KELCHAR* name,
                           uint32_t units) {
  SiblingTree(&_entries, &_up, from, &_touched).Remove(id);
  NameEntry(id, name, units);
  MarkEntry(id);
  SiblingTree(&_entries, &_up, to, &_touched).Insert(id);
  TakeTouched();
  return WriteBack();
}

HRESULT Document::DoSetClass(uint32_t id, const CLSID& clsid) {
  _entries[id].clsid = clsid;
  MarkEntry(id);
  return WriteBack();
}

HRESULT Document::DoSetStateBits(uint32_t id, uint32_t bits, uint32_t mask) {
  Entry& e = _entries[id];
  // Bits outside the mask keep their value. Old bits 0011 with bits 0101 and mask 0110 give 0001 |
  // 0100 = 0101.
  e.stateBits = (e.stateBits & ~mask) | (bits & mask);
  MarkEntry(id);
  return WriteBack();
}

HRESULT Document::DoSetTimes(uint32_t id, const FILETIME* created, const FILETIME* modified) {
  // A null time leaves the stored one as it is.
  if (created != nullptr) _entries[id].created = *created;
  if (modified != nullptr) _entries[id].modified = *modified;
  MarkEntry(id);
  return WriteBack();
}

// --- Changes, each refused once memory ran out in the middle of one ---------------

HRESULT Document::WriteStream(uint32_t id, Cursor* c, uint64_t offset, const void* buffer,
                              uint32_t count, uint32_t* written) {
  *written = 0;
  // The count is zeroed outside Guard, so a call that Guard refuses also reports 0.
  return Guard([&] { return DoWriteStream(id, c, offset, buffer, count, written); });
}

HRESULT Document::SetStreamSize(uint32_t id, Cursor* c, uint64_t size) {
  return Guard([&] { return DoSetStreamSize(id, c, size); });
}

HRESULT Document::CreateChild(uint32_t parent, const KELCHAR* name, uint32_t units, uint8_t kind,
                              uint32_t* id) {
  return Guard([&] { return DoCreateChild(parent, name, units, kind, id); });
}

HRESULT Document::Destroy(uint32_t parent, uint32_t id) {
  return Guard([&] { return DoDestroy(parent, id); });
}

HRESULT Document::Relink(uint32_t from, uint32_t id, uint32_t to, const KELCHAR* name,
                         uint32_t units) {
  return Guard([&] { return DoRelink(from, id, to, name, units); });
}

HRESULT Document::SetClass(uint32_t id, const CLSID& clsid) {
  return Guard([&] { return DoSetClass(id, clsid); });
}

HRESULT Document::SetStateBits(uint32_t id, uint32_t bits, uint32_t mask) {
  return Guard([&] { return DoSetStateBits(id, bits, mask); });
}

HRESULT Document::SetTimes(uint32_t id, const FILETIME* created, const FILETIME* modified) {
  return Guard([&] { return DoSetTimes(id, created, modified); });
}

HRESULT Document::Flush() {
  const HRESULT rc = _bytes->Flush();
  // A byte array that does not implement Flush counts as flushed.
  return rc == STG_E_UNIMPLEMENTEDFUNCTION ? S_OK : rc;
}

// --- Bytes ------------------------------------------------------------------------

HRESULT Document::WriteAt(uint64_t offset, const void* data, uint32_t count) {
  ULARGE_INTEGER at;
  at.QuadPart = offset;
  uint32_t written = 0;
  const HRESULT rc = _bytes->WriteAt(at, data, count, &written);
  // Updated even when the write failed or fell short, since ZeroUnit and EnsureArraySize need to
  // know how far the array really reaches.
  if (offset + written > _arraySize) _arraySize = offset + written;
  if (KEL_FAILED(rc)) return rc;
  return written == count ? S_OK : STG_E_WRITEFAULT;
}

HRESULT Document::ReadAt(uint64_t offset, void* data, uint32_t count) {
  ULARGE_INTEGER at;
  at.QuadPart = offset;
  uint32_t got = 0;
  const HRESULT rc = _bytes->ReadAt(at, data, count, &got);
  if (KEL_FAILED(rc)) return rc;
  // A short read is an error here: callers ask for ranges that should exist in full.
  return got == count ? S_OK : STG_E_READFAULT;
}

// Grows the array and leaves a longer one alone.
HRESULT Document::EnsureArraySize(uint64_t size) {
  if (_arraySize >= size) return S_OK;
  ULARGE_INTEGER to;
  to.QuadPart = size;
  const HRESULT rc = _bytes->SetSize(to);
  if (rc != S_OK) return rc;
  _arraySize = size;
  return S_OK;
}

HRESULT Document::WriteTableSector(uint32_t sector, const Table& table, uint32_t slot) {
  std::vector<uint8_t> buffer(SectorSize());
  const uint32_t* piece = table.Piece(slot);
  for (uint32_t j = 0; j < PerSector(); ++j) PutLe32(buffer.data() + 4 * j, piece[j]);
  return WriteAt(OffsetOf(sector), buffer.data(), SectorSize());
}

HRESULT Document::WriteDifatSector(uint32_t index) {
  std::vector<uint8_t> buffer(SectorSize());
  const uint32_t per = PerSector() - 1;
  for (uint32_t j = 0; j < per; ++j) {
    // The reverse of the calculation in AddFatSector: index 1 starts at slot 109 + 127 = 236 in a
    // file of 512-byte sectors.
    const uint64_t slot = kHeaderDifatEntries + static_cast<uint64_t>(index) * per + j;
    PutLe32(buffer.data() + 4 * j, slot < _fatSectors.size() ? _fatSectors[slot] : kFreeSector);
  }
  const uint32_t next = index + 1 < _difatSectors.size() ? _difatSectors[index + 1] : kEndOfChain;
  PutLe32(buffer.data() + 4 * per, next);
  return WriteAt(OffsetOf(_difatSectors[index]), buffer.data(), SectorSize());
}

HRESULT Document::WriteDirectorySector(uint32_t index) {
  std::vector<uint8_t> buffer(SectorSize());
  const uint32_t perSector = SectorSize() / kEntryBytes;
  for (uint32_t j = 0; j < perSector; ++j) {
    // The sector is written whole, so its unchanged and unused entries are encoded along with the
    // changed one.
    EncodeEntry(_entries[static_cast<size_t>(index) * perSector + j],
                buffer.data() + j * kEntryBytes);
  }
  return WriteAt(OffsetOf(_directorySectors[index]), buffer.data(), SectorSize());
}

// Derives the header's counts and starting sectors from the sector lists, which are the authority;
// a value set only in _h is overwritten here. Version 3 files store 0 as the number of directory
// sectors.
void Document::SyncHeader() {
  _h.fatSectors = static_cast<uint32_t>(_fatSectors.size());
  _h.difatSectors = static_cast<uint32_t>(_difatSectors.size());
  _h.firstDifatSector = _difatSectors.empty() ? kEndOfChain : _difatSectors[0];
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) {
    _h.difat[i] = i < _fatSectors.size() ? _fatSectors[i] : kFreeSector;
  }
  _h.miniFatSectors = static_cast<uint32_t>(_miniFatSectors.size());
  _h.firstMiniFatSector = _miniFatSectors.empty() ? kEndOfChain : _miniFatSectors[0];
  _h.firstDirectorySector = _directorySectors.empty() ? kEndOfChain : _directorySectors[0];
  _h.directorySectors = _h.majorVersion == 4 ? static_cast<uint32_t>(_directorySectors.size()) : 0;
}

// Writes out the dirty sectors, then the header, so the header's new pointers go out after the
// tables they lead to. The first failure stops it with all marks kept, and the next call writes
// the whole set again.
HRESULT Document::WriteBack() {
  HRESULT rc = S_OK;
  for (size_t i = 0; i < _dirtyFat.items.size() && rc == S_OK; ++i) {
    const uint32_t slot = _dirtyFat.items[i];
    rc = WriteTableSector(_fatSectors[slot], _fat, slot);
  }
  for (size_t i = 0; i < _dirtyMiniFat.items.size() && rc == S_OK; ++i) {
    const uint32_t slot = _dirtyMiniFat.items[i];
    rc = WriteTableSector(_miniFatSectors[slot], _miniFat, slot);
  }
  for (size_t i = 0; i < _dirtyDifat.items.size() && rc == S_OK; ++i) {
    rc = WriteDifatSector(_dirtyDifat.items[i]);
  }
  for (size_t i = 0; i < _dirtyDirectory.items.size() && rc == S_OK; ++i) {
    rc = WriteDirectorySector(_dirtyDirectory.items[i]);
  }
  if (rc == S_OK && _dirtyHeader) {
    SyncHeader();
    uint8_t header[kHeaderBytes];
    EncodeHeader(_h, header);
    rc = WriteAt(0, header, kHeaderBytes);
  }
  // The last sectors may have been allocated without being written, so the array is extended to
  // the end of the last one.
  if (rc == S_OK) rc = EnsureArraySize(OffsetOf(_sectorCount));
  if (rc != S_OK) return rc;
  for (DirtyList* list : {&_dirtyFat, &_dirtyMiniFat, &_dirtyDifat, &_dirtyDirectory}) {
    for (uint32_t slot : list->items) list->marked[slot] = false;
    list->items.clear();
  }
  _dirtyHeader = false;
  return S_OK;
}

}  // namespace cfb
}  // namespace kel
