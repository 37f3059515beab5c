/*
 * Reads a saved catalogue block into records, checks what those records claim against the byte
 * array, and writes a block into a buffer of fixed size. Decode goes as far as the bytes can be
 * read and clears `complete` where it has to stop; CheckCatalogueBlock then tests whatever was
 * decoded. Both send their findings to a shared BlockFaults, and the checks end early once it says
 * Stopped. Writing runs in a set order: Begin, then Entry or EntryBytes for each element, then
 * Finish. Running out of room is remembered in _fits, so a caller need only look at what Finish
 * returns.
 */
#include "src/container/catalogue_block.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "src/container/extent.h"

namespace kel {

// Formats the text into a local buffer, cutting it at 255 characters, and passes it to Take with
// the positions. The buffer is gone once Report returns, so the text can be used only during Take.
void BlockFaults::Report(HRESULT code, uint32_t kind, uint32_t id, uint32_t offset,
                         uint32_t length, uint32_t otherId, uint32_t otherOffset,
                         uint32_t otherLength, const char* format, ...) {
  char message[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  KELNmdContainerFault fault = {kind, id, offset, length, otherId, otherOffset, otherLength,
                                message};
  Take(code, fault);
}

namespace {

// A record that cannot be read ends the decoding: nothing after it has a
// known place.
void Stop(BlockFaults* faults, HRESULT code, const BlockPlace& place, uint32_t offsetInBlock,
          const char* what) {
  // The fault carries the place of the whole block in the byte array; the offset inside the block
  // appears only in the text.
  faults->Report(code, KEL_FAULT_RECORD, kBlockId, place.offset, place.length, 0, 0, 0,
                 "%s at block offset %u cannot be read; the rest of the block is not checked",
                 what, offsetInBlock);
}

// Decodes the entry record at q. S_OK with *advance set; a fault code when
// the record cannot be read; STG_E_INSUFFICIENTMEMORY.
HRESULT DecodeEntry(const uint8_t* b, uint32_t size, uint32_t q, CatalogueEntryRecord* entry,
                    uint32_t* advance, const char** what, KELNmdArena* arena) {
  // `what` is set ahead of each step, so that after a failure it names the part that was being
  // read.
  uint32_t nameLength = 0;
  *what = "an entry record (or the trailer)";
  HRESULT rc = DecodeEntryHead(b + q, size - q, &entry->parentId, &entry->stat, &nameLength);
  if (rc != S_OK) return rc;
  // A pointer has no meaning in a saved record; the name goes to entry->name instead.
  entry->stat.pwcsName = nullptr;
  *what = "the name of an entry record";
  // Tested before the length is used for decoding or added to an offset.
  if (nameLength > kMaxStoredNameLength) return STG_E_DOCFILECORRUPT;
  rc = EntryName::Decode(b + q + kEntryFixedSize, size - q - kEntryFixedSize, nameLength, arena,
                         &entry->name);
  if (rc != S_OK) return rc;
  const uint32_t nameEnd = q + kEntryFixedSize + nameLength;
  entry->element.reset(new (arena) KELNmdElement());
  if (!entry->element) return STG_E_INSUFFICIENTMEMORY;
  *what = "the element record of an entry";
  uint32_t recordLength = 0;
  rc = DecodeRecord(entry->element.get(), b + nameEnd, size - nameEnd, &recordLength, arena);
  *advance = nameEnd - q + recordLength;
  return rc;
}

}  // namespace

// Past the header, damage is not a failure of this call: it is reported to `faults`, `complete`
// becomes false and the result is S_OK, so that the entries read so far can still be checked.
// Other results mean an unreadable header, which is returned without a report, or lack of memory.
HRESULT CatalogueBlock::Decode(const uint8_t* b, uint32_t size, const BlockPlace& place,
                               BlockFaults* faults, KELNmdArena* arena) {
  HRESULT rc = DecodeBlockHeader(b, size, &header);
  if (rc != S_OK) return rc;
  uint32_t q = kBlockHeaderSize;
  uint32_t recordLength = 0;
  rc = DecodeRecord(&freeRecord, b + q, size - q, &recordLength, arena);
  if (rc == STG_E_INSUFFICIENTMEMORY) return rc;  // says nothing about the block
  if (rc != S_OK) {
    complete = false;
    Stop(faults, rc, place, q, "the free-space record");
    return S_OK;
  }
  // Set only once the record has been read in full; haveOldPair below works the same way, and
  // later code asks it before using oldOffset and oldLength.
  haveFreeRecord = true;
  q += recordLength;
  if (size - q < kOldBlockPairSize) {
    complete = false;
    Stop(faults, STG_E_DOCFILECORRUPT, place, q, "the previous block's position");
    return S_OK;
  }
  haveOldPair = true;
  oldOffset = GetU32(b + q);
  oldLength = GetU32(b + q + 4);
  q += kOldBlockPairSize;

  // Each entry record takes at least 168 bytes, so the walk ends, and no
  // more than the block can hold are made room for.
  try {
    // The header's count may be damaged, so it is capped by the bytes left: with 1680 bytes to go
    // and a count of 60000, room is made for 10 entries.
    entries.reserve(std::min<size_t>(header.entryCount,
                                     (size - q) / (kEntryFixedSize + 2 + kRecordFixedSize)));
    // The trailer ends the walk, not the header's count. A block with more or fewer entries than
    // counted is thus still read to its end, and CheckCount compares the two numbers afterwards.
    while (DecodeTrailer(b + q, size - q, q) != S_OK) {
      // Local to one pass: a record that fails halfway is dropped here, and `entries` holds only
      // records that were read in full.
      CatalogueEntryRecord entry;
      uint32_t advance = 0;
      const char* what = "";
      rc = DecodeEntry(b, size, q, &entry, &advance, &what, arena);
      if (rc == STG_E_INSUFFICIENTMEMORY) return rc;
      if (rc != S_OK) {
        complete = false;
        // Past the entries the header counts, the trailer was due here.
        if (entries.size() >= header.entryCount) rc = STG_E_INVALIDHEADER;
        Stop(faults, rc, place, q, what);
        return S_OK;
      }
      // Place and length of the raw record, counted from the start of the block, so that its bytes
      // can be found again without encoding the entry.
      entry.at = q;
      entry.length = advance;
      q += advance;
      entries.push_back(std::move(entry));
    }
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  return S_OK;
}

// Gives the end of a run, cut at the end of the array: offset 100 and length 50 in an array of 120
// bytes give 120. False, with *clippedEnd untouched, for an empty run or one that starts at or
// past the end. The sum is made in 64 bits because offset plus length can pass 32 bits.
bool ClipToArray(uint32_t offset, uint32_t length, uint64_t arraySize, uint64_t* clippedEnd) {
  if (length == 0 || offset >= arraySize) return false;
  *clippedEnd = std::min<uint64_t>(static_cast<uint64_t>(offset) + length, arraySize);
  return true;
}

namespace {

// Checks that the root comes first and that ids then ascend, which the catalogue's binary search
// by id relies on.
void CheckIds(const CatalogueBlock& block, BlockFaults* faults) {
  const uint32_t lastId = block.header.lastId;
  // Ids 0 to 2 are fixed: a counter below the root's id would hand them out.
  if (lastId < kRootId) {
    faults->Report(STG_E_DOCFILECORRUPT, KEL_FAULT_LAST_ID, kBlockId, 0, 0, 0, 0, 0,
                   "lastId %u is below the root's id 2", lastId);
  }
  // Holds the highest id met so far, not simply the last one: for ids 2, 3, 9, 4, 5 both 4 and 5
  // are reported against 9. Starting at the root's id keeps the comparison valid even when the
  // first entry is wrong.
  uint32_t previous = kRootId;
  for (size_t i = 0; i < block.entries.size() && !faults->Stopped(); ++i) {
    const CatalogueEntryRecord& entry = block.entries[i];
    const uint32_t id = entry.element->id;
    if (i == 0) {
      if (id != kRootId || entry.parentId != 0) {
        faults->Report(STG_E_DOCFILECORRUPT, KEL_FAULT_ID, id, 0, 0, 0, 0, 0,
                       "the first entry is id %u with parent %u, not the root (id 2, parent 0)",
                       id, entry.parentId);
      } else if (entry.element->kind != STGTY_STORAGE) {
        // Opened as a storage whatever its record says.
        faults->Report(S_OK, KEL_FAULT_ID, id, 0, 0, 0, 0, 0,
                       "the root entry has kind %u, not a storage's", entry.element->kind);
      }
    } else {
      if (id < kFirstChildId || id <= previous) {
        faults->Report(STG_E_DOCFILECORRUPT, KEL_FAULT_ID, id, 0, 0, previous, 0, 0,
                       "entry id %u does not follow id %u in ascending order", id, previous);
      }
      // A separate test from the order of ids, so one entry can be reported for both.
      if (entry.parentId == 0) {
        faults->Report(STG_E_DOCFILECORRUPT, KEL_FAULT_ID, id, 0, 0, 0, 0, 0,
                       "entry id %u has parent 0, which only the root may have", id);
      }
    }
    // New ids continue from lastId: with lastId 7 and an entry 8 present, the next new element
    // would be given 8 as well.
    if (id > lastId) {
      faults->Report(STG_E_DOCFILECORRUPT, KEL_FAULT_LAST_ID, id, 0, 0, 0, 0, 0,
                     "entry id %u is above lastId %u", id, lastId);
    }
    if (id > previous) previous = id;
  }
}

// Skipped for a block that was not read to its trailer, since its number of entries says nothing
// and the stop has already been reported. Too many entries give STG_E_INVALIDHEADER, the code
// Decode also uses when a record past the counted ones fails; too few give STG_E_DOCFILECORRUPT.
void CheckCount(const CatalogueBlock& block, BlockFaults* faults) {
  if (!block.complete) return;
  const size_t held = block.entries.size();
  if (held == 0) {
    faults->Report(STG_E_INVALIDHEADER, KEL_FAULT_ENTRY_COUNT, kBlockId, 0, 0, 0, 0, 0,
                   "the block holds no entry, not even the root's");
  } else if (held != block.header.entryCount) {
    // Fewer entries than counted: the trailer stands where an entry was due.
    faults->Report(held > block.header.entryCount ? STG_E_INVALIDHEADER : STG_E_DOCFILECORRUPT,
                   KEL_FAULT_ENTRY_COUNT, kBlockId, 0, 0, 0, 0, 0,
                   "the header counts %u entries, the block holds %zu", block.header.entryCount,
                   held);
  }
}

// Positions are 32-bit: no size of 4 GiB or more can be read to its end, and a
// byte array that large holds bytes no record names.
void CheckSizes(const CatalogueBlock& block, const BlockPlace& place, BlockFaults* faults) {
  if (place.arraySize > UINT32_MAX) {
    faults->Report(STG_E_DOCFILETOOLARGE, KEL_FAULT_SIZE, kBlockId, 0, 0, 0, 0, 0,
                   "the byte array holds %llu bytes, more than 4 GiB of positions reach",
                   static_cast<unsigned long long>(place.arraySize));
  }
  for (const CatalogueEntryRecord& entry : block.entries) {
    if (faults->Stopped()) return;
    const uint64_t recorded = entry.element->stat.cbSize.QuadPart;
    const uint64_t claimed = entry.stat.cbSize.QuadPart;
    // The size is stored twice, in the entry's own stat and in the element record. Testing the
    // larger covers both with a single fault per element.
    const uint64_t largest = claimed > recorded ? claimed : recorded;
    if (largest > UINT32_MAX) {
      faults->Report(STG_E_DOCFILECORRUPT, KEL_FAULT_SIZE, entry.element->id, 0, 0, 0, 0, 0,
                     "element %u claims %llu bytes, more than 4 GiB of positions reach",
                     entry.element->id, static_cast<unsigned long long>(largest));
    }
  }
}

// A run of the byte array and who holds it.
struct OwnedRun {
  // `end` is the first byte after the run. Both are 64-bit because the end of a run with 32-bit
  // offset and length may not fit in 32 bits.
  uint64_t begin;
  uint64_t end;
  uint32_t owner;  // element id; the envelope, the block and the previous block use 0
  const char* what;
};

// Every run the block names, clipped where the end rule may have cut the array.
void CollectRuns(const CatalogueBlock& block, const BlockPlace& place, BlockFaults* faults,
                 std::vector<OwnedRun>* runs) {
  // Three fixed runs plus all extents, so that the list is normally allocated once; empty runs
  // leave some of the room unused.
  size_t count = 3 + block.freeRecord.extentCount;
  for (const CatalogueEntryRecord& entry : block.entries) count += entry.element->extentCount;
  runs->reserve(count);
  runs->push_back({0, kEnvelopeSize, kBlockId, "the envelope"});
  runs->push_back({place.offset, static_cast<uint64_t>(place.offset) + place.length, kBlockId,
                   "the catalogue block"});
  uint64_t end = 0;
  // Offset 0 belongs to the envelope, so a pair with that offset names no previous block.
  if (block.haveOldPair && block.oldOffset != 0 &&
      ClipToArray(block.oldOffset, block.oldLength, place.arraySize, &end)) {
    runs->push_back({block.oldOffset, end, kBlockId, "the previous block"});
  }
  // Free runs are cut at the array's end without a fault, unlike element runs: in an array of 1000
  // bytes a free run 900+200 counts as 900 to 1000, while the same run of an element is reported
  // below.
  for (const KELNmdExtent* e = block.freeRecord.extents; e != nullptr; e = e->next) {
    if (ClipToArray(e->offset, e->length, place.arraySize, &end)) {
      runs->push_back({e->offset, end, kFreeId, "a free run"});
    }
  }
  for (const CatalogueEntryRecord& entry : block.entries) {
    const KELNmdElement& el = *entry.element;
    for (const KELNmdExtent* e = el.extents; e != nullptr; e = e->next) {
      const uint64_t runEnd = static_cast<uint64_t>(e->offset) + e->length;
      // Stopped silences only the report; the run is still collected.
      if (runEnd > place.arraySize && !faults->Stopped()) {
        faults->Report(STG_E_DOCFILECORRUPT, KEL_FAULT_RUN_OUTSIDE, el.id, e->offset, e->length,
                       0, 0, 0, "run %u+%u of element %u ends past the byte array's %llu bytes",
                       e->offset, e->length, el.id,
                       static_cast<unsigned long long>(place.arraySize));
      }
      // Kept with its full end, so a run that leaves the array is still compared with its
      // neighbours. Empty runs hold no byte and cannot overlap.
      if (e->length != 0) runs->push_back({e->offset, runEnd, el.id, "a run"});
    }
  }
}

// The owner plays no part: runs equal in both ends may come out in either order.
bool RunBefore(const OwnedRun& x, const OwnedRun& y) {
  return x.begin != y.begin ? x.begin < y.begin : x.end < y.end;
}

// Orders runs by first byte, then by end. A block's runs are mostly in order
// already, and an ordered list stays as it is; otherwise a radix sort on the
// 32-bit offsets (four stable passes of a byte each) keeps the cost linear
// in the number of runs. Runs with one first byte (damage) are then ordered
// by their ends. False when memory ran out.
bool SortRuns(std::vector<OwnedRun>* runs) {
  if (std::is_sorted(runs->begin(), runs->end(), RunBefore)) return true;
  if (runs->size() < 256) {
    std::sort(runs->begin(), runs->end(), RunBefore);
    return true;
  }
  std::vector<OwnedRun> spare;
  try {
    spare.resize(runs->size());
  } catch (...) {
    return false;
  }
  for (int shift = 0; shift < 32; shift += 8) {
    // Counts are stored one slot up, so that after the running sum counts[v] is the first position
    // for byte v. For bytes 3, 1, 3 the value 1 starts at position 0 and the value 3 at position
    // 1.
    size_t counts[257] = {};
    for (const OwnedRun& r : *runs) ++counts[((r.begin >> shift) & 0xFF) + 1];
    for (int i = 0; i < 256; ++i) counts[i + 1] += counts[i];
    // Going front to back keeps runs with the same byte in their former order, which the later
    // passes need to preserve the order of the lower bytes.
    for (const OwnedRun& r : *runs) spare[counts[(r.begin >> shift) & 0xFF]++] = r;
    // After the swap *runs holds the result of this pass, and spare is free to be overwritten by
    // the next.
    runs->swap(spare);
  }
  // The passes looked at first bytes only, so each group that shares one is now put in order of
  // its ends.
  for (size_t i = 0; i < runs->size();) {
    size_t j = i + 1;
    while (j < runs->size() && (*runs)[j].begin == (*runs)[i].begin) ++j;
    if (j - i > 1) std::sort(runs->begin() + i, runs->begin() + j, RunBefore);
    i = j;
  }
  return true;
}

// Every run must be named once: a run named twice would be freed twice.
HRESULT CheckRuns(const CatalogueBlock& block, const BlockPlace& place, BlockFaults* faults) {
  std::vector<OwnedRun> runs;
  try {
    CollectRuns(block, place, faults, &runs);
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  if (!SortRuns(&runs)) return STG_E_INSUFFICIENTMEMORY;
  // Each run is compared with the one reaching furthest among those before it.
  size_t reach = 0;
  // Comparing neighbours alone would miss overlaps: of the runs 0 to 100, 10 to 20 and 50 to 60,
  // the third clears the second but lies inside the first, which `reach` still points at.
  for (size_t i = 1; i < runs.size() && !faults->Stopped(); ++i) {
    const OwnedRun& a = runs[reach];
    const OwnedRun& r = runs[i];
    // Ends are exclusive, so a run that starts exactly where another ends does not overlap it.
    if (r.begin < a.end) {
      faults->Report(
          STG_E_DOCFILECORRUPT, KEL_FAULT_RUN_OVERLAP, r.owner, static_cast<uint32_t>(r.begin),
          static_cast<uint32_t>(r.end - r.begin), a.owner, static_cast<uint32_t>(a.begin),
          static_cast<uint32_t>(a.end - a.begin), "%s %llu+%llu (id %u) overlaps %s %llu+%llu (id %u)",
          r.what, static_cast<unsigned long long>(r.begin),
          static_cast<unsigned long long>(r.end - r.begin), r.owner, a.what,
          static_cast<unsigned long long>(a.begin),
          static_cast<unsigned long long>(a.end - a.begin), a.owner);
    }
    if (r.end > a.end) reach = i;
  }
  return S_OK;
}

}  // namespace

// Faults found do not change the result, which is S_OK unless CheckRuns lacks memory; callers
// learn of damage through `faults`. CheckRuns comes last because it alone has to collect and sort
// every run.
HRESULT CheckCatalogueBlock(const CatalogueBlock& block, const BlockPlace& place,
                            BlockFaults* faults) {
  CheckIds(block, faults);
  if (!faults->Stopped()) CheckCount(block, faults);
  if (!faults->Stopped()) CheckSizes(block, place, faults);
  if (faults->Stopped()) return S_OK;
  return CheckRuns(block, place, faults);
}

// The end of the furthest run that the block names, itself and the envelope included, but at most
// the array's size. In an array of 1000 bytes, runs ending by 800 give 800, and an element run
// ending at 1200 gives 1000.
uint64_t BlockReach(const CatalogueBlock& block, const BlockPlace& place) {
  uint64_t reach = std::max<uint64_t>(kEnvelopeSize, static_cast<uint64_t>(place.offset) + place.length);
  uint64_t end = 0;
  if (block.haveOldPair && block.oldOffset != 0 &&
      ClipToArray(block.oldOffset, block.oldLength, place.arraySize, &end)) {
    reach = std::max(reach, end);
  }
  for (const KELNmdExtent* e = block.freeRecord.extents; e != nullptr; e = e->next) {
    if (ClipToArray(e->offset, e->length, place.arraySize, &end)) reach = std::max(reach, end);
  }
  for (const CatalogueEntryRecord& entry : block.entries) {
    for (const KELNmdExtent* e = entry.element->extents; e != nullptr; e = e->next) {
      // Not clipped here; the final min brings the result back within the array.
      if (e->length != 0) reach = std::max(reach, static_cast<uint64_t>(e->offset) + e->length);
    }
  }
  return std::min(reach, place.arraySize);
}

// The same three parts that BlockWriter::Entry adds to its position, so a caller can work out the
// size of a block beforehand. The trailer is not included.
uint64_t EntryRecordLength(const KELCHAR* name, const KELNmdElement& element) {
  return kEntryFixedSize + StoredNameLength(name) + RecordLength(element);
}

// Must come before any entry, as it sets the position they are written at. Room for all three
// parts is tested first, so nothing is written when they do not fit.
void BlockWriter::Begin(const BlockHeader& header, const KELNmdElement& freeRecord,
                        uint32_t oldOffset, uint32_t oldLength) {
  const uint64_t freeLength = RecordLength(freeRecord);
  if (kBlockHeaderSize + freeLength + kOldBlockPairSize > _size) {
    _fits = false;
    return;
  }
  EncodeBlockHeader(header, _b);
  _q = kBlockHeaderSize;
  EncodeRecord(freeRecord, _b + _q);
  _q += freeLength;
  PutU32(_b + _q, oldOffset);
  PutU32(_b + _q + 4, oldLength);
  _q += kOldBlockPairSize;
}

void BlockWriter::Entry(uint32_t parentId, const STATSTG& stat, const KELCHAR* name,
                        const KELNmdElement& element) {
  if (!_fits) return;
  const uint32_t nameLength = StoredNameLength(name);
  const uint64_t recordLength = RecordLength(element);
  // Room for the trailer is kept free with every entry, so entries that fit can never push it out
  // of the buffer.
  if (_q + kEntryFixedSize + nameLength + recordLength + kBlockTrailerSize > _size) {
    _fits = false;
    return;
  }
  EncodeEntryHead(parentId, stat, nameLength, _b + _q);
  _q += kEntryFixedSize;
  EncodeName(name, _b + _q);
  _q += nameLength;
  EncodeRecord(element, _b + _q);
  _q += recordLength;
}

// Adds an entry as bytes already encoded, with the same room test as Entry. The bytes are not
// examined, so they must be one whole entry record that still says what the entry holds, and must
// not overlap the place written to.
void BlockWriter::EntryBytes(const uint8_t* record, uint32_t length) {
  if (!_fits) return;
  if (_q + length + kBlockTrailerSize > _size) {
    _fits = false;
    return;
  }
  std::memcpy(_b + _q, record, length);
  _q += length;
}

// True when the last four bytes of both stat blocks, the entry's and the element record's, are
// zero. Nothing is bounds-checked: the record must have been decoded already, with nameLength its
// stored name length in bytes.
bool RecordEncodesAsDecoded(const uint8_t* record, uint32_t nameLength) {
  // The first 4 skips what precedes the stat block; the last 4 steps back from its end. The
  // element's stat block starts 10 bytes into its record.
  const uint8_t* headStatEnd = record + 4 + kStatBlockSize - 4;
  const uint8_t* elementStatEnd = record + kEntryFixedSize + nameLength + 10 + kStatBlockSize - 4;
  return GetU32(headStatEnd) == 0 && GetU32(elementStatEnd) == 0;
}

// Returns false if any earlier call ran out of room; the buffer may then hold part of a block and
// must not be used as one.
bool BlockWriter::Finish() {
  if (!_fits || _q + kBlockTrailerSize > _size) return false;
  // The trailer is given its own offset, the same value that Decode passes to DecodeTrailer when
  // it looks for the end.
  EncodeTrailer(static_cast<uint32_t>(_q), _b + _q);
  // Clears the rest of the buffer, so that a block shorter than its room carries no leftover
  // bytes.
  std::memset(_b + _q + kBlockTrailerSize, 0, _size - (_q + kBlockTrailerSize));
  return true;
}

}  // namespace kel
