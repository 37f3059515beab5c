#include "src/container/save_catalogue.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "src/container/catalog.h"
#include "src/container/catalogue_block.h"
#include "src/container/container.h"
#include "src/container/element.h"
#include "src/container/extent.h"
#include "src/container/file_context.h"
#include "src/container/free_space.h"
#include "src/container/layout_codec.h"

namespace kel {

namespace {

constexpr uint64_t kRounding = 1024;
// Header, previous block pair and trailer.
constexpr uint64_t kBlockOverhead = kBlockHeaderSize + kOldBlockPairSize + kBlockTrailerSize;

// Block length for `content` bytes: whole kilobytes with more than one spare.
uint64_t RoundBlock(uint64_t content) { return (content / kRounding + 2) * kRounding; }

// Visits every entry once, the root first.
template <typename Visit>
void ForEachEntry(KELNmdContainer* c, Visit visit) {
  c->catalogue.ForEach(visit);
}

// Length of the free-space record the next block will hold: the free list and
// the runs waiting aside, merged.
HRESULT SavedFreeRecordLength(KELNmdContainer* c, uint64_t* length) {
  KELNmdElement scratch;
  HRESULT rc = c->space.Merged(&scratch);
  *length = RecordLength(scratch);
  return rc;
}

// How many runs the previous versions' extents form among themselves.
HRESULT PreviousRunGroups(KELNmdContainer* c, uint64_t* groups) {
  *groups = 0;
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  try {
    ForEachEntry(c, [&](KELNmdCatalogEntry* e) {
      if (e->previous == nullptr) return;
      for (const KELNmdExtent* x = e->previous->extents; x != nullptr; x = x->next) {
        if (x->length != 0) runs.emplace_back(x->offset, x->length);
      }
    });
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  std::sort(runs.begin(), runs.end());
  uint64_t groupEnd = 0;
  bool open = false;
  for (const auto& run : runs) {
    uint64_t runEnd = static_cast<uint64_t>(run.first) + run.second;
    if (open && run.first <= groupEnd) {
      if (runEnd > groupEnd) groupEnd = runEnd;
      continue;
    }
    ++*groups;
    open = true;
    groupEnd = runEnd;
  }
  return S_OK;
}

// What the block keeps: live entries with a current version. Versions of
// entries that are not live are dropped (their room waits for the switch).
// *total is the length of the entry records kept.
HRESULT SettleEntries(KELNmdContainer* c, uint64_t* total) {
  uint32_t count = 0;
  uint32_t streamBytes = 0;
  *total = 0;
  ForEachEntry(c, [&](KELNmdCatalogEntry* e) {
    if (e->element == nullptr) return;
    if (e->live != 0) {
      ++count;
      *total += EntryRecordLength(e->name, *e->element);
      // Counted by the kind that the entry's record will carry, which for a
      // damaged root may differ from the kind the entry was loaded with.
      if (e->element->kind == STGTY_STREAM) streamBytes += e->stat.cbSize.LowPart;
    } else {
      e->element->Release(0);
      e->element = nullptr;
    }
  });
  if (count > 0xFFFF) return STG_E_MEDIUMFULL;
  c->entryCount = static_cast<uint16_t>(count);
  c->streamBytes = streamBytes;
  return S_OK;
}

void ReleasePreviousVersions(KELNmdContainer* c) {
  ForEachEntry(c, [&](KELNmdCatalogEntry* e) {
    if (e->previous == nullptr) return;
    e->previous->Release(0);
    e->previous = nullptr;
  });
}

// The block goes into the free run `taken` (adopted), its leftover back to
// free space; or, when the released versions made the free record outgrow
// the run, the run goes back and the block to the end of the byte array.
HRESULT PlaceInRun(KELNmdContainer* c, KELNmdExtent* taken, uint64_t total, uint64_t freeLength,
                   uint64_t* blockSize) {
  const uint32_t runOffset = taken->offset;
  const uint64_t runEnd = static_cast<uint64_t>(taken->offset) + taken->length;
  // The leftover of the run is one more free run unless it joins one that
  // begins right where the run ends.
  bool joins = runEnd <= UINT32_MAX && c->space.RunStartsAt(static_cast<uint32_t>(runEnd));
  *blockSize = RoundBlock(freeLength + (joins ? 0 : kExtentRecordSize) + total + kBlockOverhead);
  if (*blockSize > taken->length) {
    c->space.Free(taken);
    uint32_t arraySize = 0;
    HRESULT rc = c->block->context->GetSize(&arraySize);
    if (rc == S_OK) rc = SavedFreeRecordLength(c, &freeLength);
    if (rc != S_OK) return rc;
    *blockSize = RoundBlock(freeLength + total + kBlockOverhead);
    if (static_cast<uint64_t>(arraySize) + *blockSize > UINT32_MAX) return STG_E_MEDIUMFULL;
    rc = c->block->context->CheckReach(static_cast<uint64_t>(arraySize) + *blockSize - 1);
    if (rc != S_OK) return rc;
    c->blockOffset = arraySize;
  } else {
    c->blockOffset = runOffset;
    if (taken->length <= *blockSize) {
      taken->Release();
    } else {
      taken->offset += static_cast<uint32_t>(*blockSize);
      taken->length -= static_cast<uint32_t>(*blockSize);
      c->space.Free(taken);
    }
  }
  c->blockLength = static_cast<uint32_t>(*blockSize);
  c->space.RaiseEnd(static_cast<uint64_t>(c->blockOffset) + *blockSize);
  return S_OK;
}

// A buffer of at least `size` bytes for the next block: the one kept from the
// save before when it is large enough.
std::unique_ptr<uint8_t[]> TakeBuffer(KELNmdContainer* c, uint32_t size) {
  if (c->spareBlock && c->spareSize >= size) {
    c->spareSize = 0;
    return std::move(c->spareBlock);
  }
  c->spareBlock.reset();
  c->spareSize = 0;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

// Whether an entry's record may be copied from the saved block.
bool CanCopy(const KELNmdContainer* c, const KELNmdCatalogEntry* e) {
  return c->savedBlock && e->savedAt != KELNmdCatalogEntry::kNotSaved &&
         static_cast<uint64_t>(e->savedAt) + e->savedLength <= c->savedSize;
}

// Encodes the block into `b`: the header and the free-space record anew;
// each entry record copied from the saved block when `copySaved` and it has
// not changed since, encoded otherwise. False when the content does not fit
// in `size` bytes.
bool EncodeBlock(KELNmdContainer* c, const KELNmdElement& freeRecord, bool copySaved, uint8_t* b,
                 uint32_t size) {
  BlockWriter writer(b, size);
  writer.Begin({c->entryCount, c->catalogue.LastId(), c->streamBytes, c->space.End()},
               freeRecord, c->oldBlockOffset, c->oldBlockLength);
  const uint8_t* saved = c->savedBlock.get();
  ForEachEntry(c, [&](KELNmdCatalogEntry* e) {
    if (e->element == nullptr) return;
    if (copySaved && CanCopy(c, e)) {
      writer.EntryBytes(saved + e->savedAt, e->savedLength);
    } else {
      writer.Entry(e->parentId, e->stat, e->name.get(), *e->element);
    }
  });
  return writer.Finish();
}

// EncodeBlock with the records that did not change copied.
bool WriteBlock(KELNmdContainer* c, const KELNmdElement& freeRecord, uint8_t* b, uint32_t size) {
  if (!EncodeBlock(c, freeRecord, true, b, size)) return false;
#ifndef NDEBUG
  // A copied record must be what encoding the entry gives: a change that did
  // not mark its entry would otherwise be lost without a trace.
  std::unique_ptr<uint8_t[]> full(new (std::nothrow) uint8_t[size]);
  if (!full) return true;  // no room to check in: the check is left out
  assert(EncodeBlock(c, freeRecord, false, full.get(), size) &&
         std::memcmp(full.get(), b, size) == 0);
#endif
  return true;
}

// The block just encoded becomes the saved block: each entry now points at
// its record there. The previous saved block is kept for the next save.
void KeepBlock(KELNmdContainer* c, std::unique_ptr<uint8_t[]> buffer, uint32_t size) {
  // The entry records begin past the free-space record (whose first field is
  // its length) and the previous block's position.
  uint32_t at =
      kBlockHeaderSize + GetU32(buffer.get() + kBlockHeaderSize) + kOldBlockPairSize;
  ForEachEntry(c, [&](KELNmdCatalogEntry* e) {
    if (e->element == nullptr) return;
    const uint32_t length =
        CanCopy(c, e) ? e->savedLength
                      : static_cast<uint32_t>(EntryRecordLength(e->name, *e->element));
    e->savedAt = at;
    e->savedLength = length;
    at += length;
  });
  c->spareBlock = std::move(c->savedBlock);
  c->spareSize = c->savedSize;
  c->savedBlock = std::move(buffer);
  c->savedSize = size;
}

}  // namespace

HRESULT ReserveBlock(KELNmdContainer* c, uint32_t* offset, uint32_t* length, uint32_t* size) {
  *offset = 0;
  *length = 0;
  *size = 0;
  if (c == nullptr || c->catalogue.Root() == nullptr) return S_OK;
  uint64_t total = 0;
  HRESULT rc = SettleEntries(c, &total);
  if (rc != S_OK) return rc;

  // Room for the block as if every previous version's runs were free apart.
  uint64_t groups = 0;
  rc = PreviousRunGroups(c, &groups);
  uint64_t freeLength = 0;
  if (rc == S_OK) rc = SavedFreeRecordLength(c, &freeLength);
  if (rc != S_OK) return rc;
  uint64_t estimate = RoundBlock(freeLength + kExtentRecordSize * groups + total + kBlockOverhead);
  if (estimate > UINT32_MAX) return STG_E_MEDIUMFULL;
  const uint32_t endBefore = c->space.End();
  uint32_t at = 0;
  uint32_t allocated = 0;
  uint32_t usable = 0;
  KELNmdExtent* taken = nullptr;
  rc = Allocate(c, static_cast<uint32_t>(estimate), static_cast<uint32_t>(estimate), &at,
                &allocated, &usable, 0, &taken);
  if (rc != S_OK) return rc;
  // A region at the end counts as in use while old versions are released, so
  // that the end rule cannot cut the byte array back below it.
  if (taken == nullptr) c->space.RaiseEnd(static_cast<uint64_t>(at) + estimate);

  ReleasePreviousVersions(c);
  rc = SavedFreeRecordLength(c, &freeLength);
  if (rc != S_OK) {
    if (taken != nullptr) c->space.Free(taken);
    return rc;
  }
  uint64_t blockSize = RoundBlock(freeLength + total + kBlockOverhead);
  if (taken == nullptr) {
    c->blockOffset = at;
    c->blockLength = static_cast<uint32_t>(blockSize);
    c->space.SetEnd(endBefore);
    c->space.RaiseEnd(static_cast<uint64_t>(at) + blockSize);
  } else {
    rc = PlaceInRun(c, taken, total, freeLength, &blockSize);
    if (rc != S_OK) return rc;
  }
  *offset = c->blockOffset;
  *length = c->blockLength;
  *size = static_cast<uint32_t>(blockSize);
  return S_OK;
}

HRESULT SaveCatalogue(KELNmdContainer* c) {
  if (c == nullptr || c->block == nullptr) return STG_E_INVALIDPOINTER;
  KELNmdElement* block = c->block;
  if (block->extents != nullptr) {
    // The block now current becomes the previous one.
    c->oldBlockOffset = block->extents->offset;
    c->oldBlockLength = block->extents->length;
  }
  if (c->catalogue.Root() == nullptr) return STG_E_INVALIDHEADER;

  uint32_t regionOffset = 0;
  uint32_t regionLength = 0;
  uint32_t size = 0;
  HRESULT rc = ReserveBlock(c, &regionOffset, &regionLength, &size);
  if (rc != S_OK) return rc;
  auto giveBackRegion = [&]() {
    KELNmdExtent* region = KELNmdExtent::Make(regionOffset, regionLength);
    if (region != nullptr) c->space.Free(region);
  };

  std::unique_ptr<uint8_t[]> buffer = TakeBuffer(c, size);
  KELNmdElement freeRecord;
  if (!buffer || c->space.Merged(&freeRecord) != S_OK) {
    giveBackRegion();
    return STG_E_INSUFFICIENTMEMORY;
  }
  // The free-space record: the free runs, those waiting aside included,
  // which are free once this block is current.
  freeRecord.id = kFreeId;
  uint8_t* b = buffer.get();
  if (!WriteBlock(c, freeRecord, b, size)) {
    giveBackRegion();
    return E_FAIL;  // the reservation did not account for the content
  }
  KeepBlock(c, std::move(buffer), size);

  uint32_t written = 0;
  block->position = 0;
  rc = block->WriteData(b, size, &written);
  if (rc != S_OK) {
    if (block->extents == nullptr) {
      // The envelope still names the previous block: nothing names the region.
      giveBackRegion();
    } else {
      // The envelope write failed: the medium may name either block.
      c->space.SwitchUncertain();
    }
    return rc;
  }
  // The envelope must be on the medium before the previous block's room, or
  // room that it names, can be handed out again.
  HRESULT flushed = block->context->Flush();
  if (flushed != S_OK && flushed != STG_E_UNIMPLEMENTEDFUNCTION) {
    c->space.SwitchUncertain();
    return flushed;
  }
  c->space.SwitchConfirmed();
  if (c->oldBlockOffset != 0 && c->oldBlockLength != 0) {
    KELNmdExtent* old = KELNmdExtent::Make(c->oldBlockOffset, c->oldBlockLength);
    if (old != nullptr) c->space.Free(old);
  }
  return S_OK;
}

}  // namespace kel
