/*
 * Decides where new data goes in the byte array and takes room back. Allocate picks the best
 * fitting free run or else the array's end. Free makes room available at once, while GiveUp parks
 * it on a pending list unless it was handed out since the last switch; SwitchConfirmed moves the
 * parked runs to the free list. Both lists are linked by offset and mirrored in ordered indexes,
 * which must change together with them. RunTable is the hash table that remembers the room handed
 * out since the switch.
 */
#include "src/container/free_space.h"

#include <new>

#include "src/container/container.h"
#include "src/container/element.h"
#include "src/container/extent.h"
#include "src/container/file_context.h"
#include "src/contracts/names.h"

KELNmdFreeIndex::KELNmdFreeIndex(bool bySize) : _bySize(bySize) {}

// False when the offset is already indexed or memory runs out. The offset entry is then undone, so
// both maps describe the same runs, and the run still belongs to the caller.
bool KELNmdFreeIndex::Add(KELNmdExtent* run) {
  try {
    auto placed = _byOffset.emplace(run->offset, run);
    if (!placed.second) return false;
    if (_bySize) {
      try {
        _byLength.emplace(run->length, run->offset);
      } catch (...) {
        _byOffset.erase(placed.first);
        return false;
      }
    }
  } catch (...) {
    return false;
  }
  return true;
}

// The run must still have the offset and length it was indexed under, since both serve as keys.
void KELNmdFreeIndex::Remove(KELNmdExtent* run) {
  auto it = _byOffset.find(run->offset);
  if (it != _byOffset.end() && it->second == run) _byOffset.erase(it);
  if (_bySize) _byLength.erase(std::make_pair(run->length, run->offset));
}

void KELNmdFreeIndex::Move(KELNmdExtent* run, uint32_t offset, uint32_t length) {
  // Node handles move the entries without allocating.
  auto node = _byOffset.extract(run->offset);
  if (!node.empty()) {
    node.key() = offset;
    _byOffset.insert(std::move(node));
  }
  if (_bySize) {
    auto sized = _byLength.extract(std::make_pair(run->length, run->offset));
    if (!sized.empty()) {
      sized.value() = std::make_pair(length, offset);
      _byLength.insert(std::move(sized));
    }
  }
  // The record changes last, because its old numbers are the keys looked up above.
  run->offset = offset;
  run->length = length;
}

// upper_bound finds the first run above the offset, so the one before it is the answer. With runs
// at 100 and 300, offset 250 gives the run at 100, 300 gives the run at 300, and 50 gives null.
KELNmdExtent* KELNmdFreeIndex::Floor(uint32_t offset) const {
  auto it = _byOffset.upper_bound(offset);
  if (it == _byOffset.begin()) return nullptr;
  --it;
  return it->second;
}

KELNmdExtent* KELNmdFreeIndex::Before(const KELNmdExtent* run) const {
  auto it = _byOffset.find(run->offset);
  if (it == _byOffset.end() || it == _byOffset.begin()) return nullptr;
  --it;
  return it->second;
}

// The pairs sort by length, then offset. For a need of 50 with runs 100+60, 900+60 and 20+80,
// lower_bound finds length 60, upper_bound lands on the run of 80, and one step back gives the run
// at 900.
KELNmdExtent* KELNmdFreeIndex::BestFit(uint32_t need) const {
  auto it = _byLength.lower_bound(std::make_pair(need, 0u));
  if (it == _byLength.end()) return nullptr;
  // Among the shortest fitting runs, the one with the highest offset.
  auto last = _byLength.upper_bound(std::make_pair(it->first, UINT32_MAX));
  --last;
  auto found = _byOffset.find(last->second);
  return found == _byOffset.end() ? nullptr : found->second;
}

void KELNmdFreeIndex::Clear() {
  _byOffset.clear();
  _byLength.clear();
}

namespace {

// Last run of the list whose offset is not above `offset`.
KELNmdExtent* FloorOf(KELNmdElement* owner, KELNmdFreeIndex* index, uint32_t offset) {
  if (index != nullptr) return index->Floor(offset);
  KELNmdExtent* prev = nullptr;
  for (KELNmdExtent* e = owner->extents; e != nullptr && e->offset <= offset; e = e->next) {
    prev = e;
  }
  return prev;
}

// An indexed run must be resized through its index, or its keys would no longer match the record.
void Resize(KELNmdFreeIndex* index, KELNmdExtent* run, uint32_t offset, uint32_t length) {
  if (index != nullptr) {
    index->Move(run, offset, length);
  } else {
    run->offset = offset;
    run->length = length;
  }
}

// Computed in 64 bits, so that a run ending at 4 GiB does not appear to end at 0.
uint64_t EndOf(const KELNmdExtent* run) { return static_cast<uint64_t>(run->offset) + run->length; }

void ReleaseRecord(KELNmdExtent* run) { run->Release(); }

void EmptyList(KELNmdElement* list) {
  KELNmdExtent::ReleaseList(list->extents);
  list->extents = nullptr;
  list->extentCount = 0;
}

// Merges `run` with its neighbours or links it in between them. Returns the
// run that now ends highest among those touched, for the caller's record of
// the last run, or null when the run was dropped.
struct Placed {
  HRESULT rc = S_OK;
  KELNmdExtent* removed = nullptr;  // a run that merging took out of the list (released)
  KELNmdExtent* kept = nullptr;     // the run that now holds the room
};

// Takes over the caller's reference whatever the outcome: the run is linked in, or released after
// a merge, an overlap or a failure. Overlapping room gives S_OK with kept null. With 0+100 and
// 150+50 in the list, adding 100+50 closes the gap and leaves the single run 0+200.
Placed Insert(KELNmdElement* owner, KELNmdFreeIndex* index, KELNmdExtent* run) {
  Placed placed;
  if (owner->extents == nullptr) {
    if (index != nullptr && !index->Add(run)) {
      run->Release();
      placed.rc = STG_E_INSUFFICIENTMEMORY;
      return placed;
    }
    owner->extents = run;
    owner->extentCount = 1;
    placed.kept = run;
    return placed;
  }
  KELNmdExtent* prev = FloorOf(owner, index, run->offset);
  KELNmdExtent* next = prev != nullptr ? prev->next : owner->extents;
  // Room that is already in the list is never added twice.
  if ((prev != nullptr && EndOf(prev) > run->offset) ||
      (next != nullptr && EndOf(run) > next->offset)) {
    run->Release();
    return placed;
  }
  if (prev != nullptr && EndOf(prev) == run->offset) {
    uint32_t grown = prev->length + run->length;
    if (next != nullptr && EndOf(run) == next->offset) {
      grown += next->length;
      prev->next = next->next;
      if (index != nullptr) index->Remove(next);
      // Handed back with its reference intact, because Add still has to compare it with _lastFree.
      placed.removed = next;
      --owner->extentCount;
    }
    Resize(index, prev, prev->offset, grown);
    // used follows the new length, as it does when Allocate cuts a run or Merged joins two.
    prev->used = prev->length;
    run->Release();
    placed.kept = prev;
  } else if (next != nullptr && EndOf(run) == next->offset) {
    Resize(index, next, run->offset, next->length + run->length);
    next->used = next->length;
    run->Release();
    placed.kept = next;
  } else {
    // The index comes first because it can fail; the list is then still unchanged.
    if (index != nullptr && !index->Add(run)) {
      run->Release();
      placed.rc = STG_E_INSUFFICIENTMEMORY;
      return placed;
    }
    if (prev != nullptr) {
      run->next = prev->next;
      prev->next = run;
    } else {
      run->next = owner->extents;
      owner->extents = run;
    }
    ++owner->extentCount;
    placed.kept = run;
  }
  return placed;
}

}  // namespace

// Only the free index keeps lengths, since BestFit is asked of it alone. Either list may be null
// when memory is short: Allocate and Free then answer with a failure code for the free list, and
// GiveUp drops the run for the pending one.
KELNmdFreeSpace::KELNmdFreeSpace()
    : _free(new (std::nothrow) KELNmdElement()),
      _pending(new (std::nothrow) KELNmdElement()),
      _freeIndex(true),
      _pendingIndex(false) {
  if (_free) _free->id = kel::kFreeId;
}

KELNmdFreeSpace::~KELNmdFreeSpace() { Clear(); }

void KELNmdFreeSpace::RaiseEnd(uint64_t regionEnd) {
  if (regionEnd > _end && regionEnd <= UINT32_MAX) _end = static_cast<uint32_t>(regionEnd);
}

// Takes a run out of the free list and its index; the list's reference passes to the caller. The
// predecessor has to be looked up while the run is still indexed.
void KELNmdFreeSpace::Unlink(KELNmdExtent* run) {
  KELNmdExtent* prev = _freeIndex.Before(run);
  if (prev != nullptr) {
    prev->next = run->next;
  } else {
    _free->extents = run->next;
  }
  if (_lastFree == run) _lastFree = prev;
  _freeIndex.Remove(run);
  --_free->extentCount;
  run->next = nullptr;
}

// Free room that reaches the end of the container goes back to the byte array.
void KELNmdFreeSpace::ApplyEndRule() {
  KELNmdExtent* last = _lastFree;
  // With _end at 1000, a last free run 900+100 qualifies: the array is cut to 900 and _end becomes
  // 900. A run ending at 950 would stay.
  if (last == nullptr || EndOf(last) < _end) return;
  if (_context != nullptr) _context->SetSize(last->offset);  // a failed shrink only leaves bytes unused
  _end = last->offset;
  Unlink(last);
  last->Release();
}

// Room from a free run is cut to `need` when `taken` is null; otherwise the caller receives the
// whole run and its reference. Room at the end is `want` bytes long and leaves *taken untouched.
// Each step whose failure is returned comes before the first change to the free list, so a failed
// call loses no free room.
HRESULT KELNmdFreeSpace::Allocate(uint32_t want, uint32_t need, uint32_t* offset,
                                  uint32_t* allocated, uint32_t* usable, bool* atEnd,
                                  KELNmdExtent** taken, bool alignAtEnd) {
  if (_context == nullptr || !_free) return STG_E_INVALIDPOINTER;
  uint32_t arraySize = 0;
  HRESULT rc = _context->GetSize(&arraySize);
  if (rc != S_OK) return rc;  // no offset for a piece at the end: place nothing
  // A run of length 0 names no room, so at least one byte is placed.
  if (need == 0) need = 1;
  if (need > want) want = need;

  KELNmdExtent* run = _freeIndex.BestFit(need);
  uint32_t at = arraySize;
  uint32_t length = want;
  std::unique_ptr<KELNmdExtent, void (*)(KELNmdExtent*)> gap(nullptr, ReleaseRecord);
  if (run != nullptr) {
    at = run->offset;
    length = taken != nullptr ? run->length : need;
  } else {
    uint64_t place = arraySize;
    // A large piece starts on a page-cache boundary of the file, so that its
    // writes and reads are not split; the room skipped is a free run.
    if (alignAtEnd && want >= kel::kPieceAlignment) {
      place = (place + kel::kPieceAlignment - 1) / kel::kPieceAlignment * kel::kPieceAlignment;
    }
    // Positions are 32-bit: a container never grows past 4 GiB.
    if (place + want > UINT32_MAX) return STG_E_MEDIUMFULL;
    // Nor past what the byte array can address: a run that ends there could
    // be written, but nothing could be placed or cut after it.
    rc = _context->CheckReach(place + want - 1);
    if (rc != S_OK) return rc;
    if (place != arraySize) {
      gap.reset(KELNmdExtent::Make(arraySize, static_cast<uint32_t>(place - arraySize)));
      if (!gap) return STG_E_INSUFFICIENTMEMORY;
    }
    at = static_cast<uint32_t>(place);
  }
  // Recorded while the free run is still in place. With `taken` set this call records nothing, so
  // it gives GiveUp no reason to treat the room as fresh.
  if (taken == nullptr && !_freshRuns.Put(at, length)) return STG_E_INSUFFICIENTMEMORY;
  if (run != nullptr && run->length == length) {
    Unlink(run);
    if (taken != nullptr) {
      *taken = run;
    } else {
      run->Release();
    }
  } else if (run != nullptr) {
    // The piece is cut from the front: a need of 20 from run 100+50 yields 100+20 and leaves
    // 120+30. The run keeps its place in the list, as it still lies between the same neighbours.
    _freeIndex.Move(run, run->offset + length, run->length - length);
    run->used = run->length;
  }
  if (taken == nullptr) RaiseEnd(static_cast<uint64_t>(at) + length);
  // Freed once the end lies past it, so that the end rule leaves it be.
  if (gap) Free(gap.release());
  *offset = at;
  *allocated = length;
  *usable = run != nullptr ? need : want;
  *atEnd = run == nullptr;
  return S_OK;
}

// Adds to Insert what the free list needs besides: an up to date _lastFree and the end rule. The
// caller's reference is used up, also on failure.
HRESULT KELNmdFreeSpace::Add(KELNmdElement* owner, KELNmdFreeIndex* index, KELNmdExtent* run) {
  run->next = nullptr;
  if (run->length == 0) {
    run->Release();  // names no room
    return S_OK;
  }
  const bool isFree = owner == _free.get();
  Placed placed = Insert(owner, index, run);
  if (placed.removed != nullptr) {
    // If the merge swallowed the last run, the grown one takes its place before the old record is
    // released.
    if (isFree && _lastFree == placed.removed) _lastFree = placed.kept;
    placed.removed->Release();
  }
  if (placed.rc != S_OK) return placed.rc;
  // The list is ordered by offset, so a run without a successor is the highest.
  if (isFree && placed.kept != nullptr && placed.kept->next == nullptr) _lastFree = placed.kept;
  if (isFree && _trimEnd) ApplyEndRule();
  return S_OK;
}

// For lists without an index, whose place for the run is found by walking. The free and pending
// lists must go through Add instead, or their indexes would miss the run.
HRESULT KELNmdFreeSpace::AddToList(KELNmdElement* owner, KELNmdExtent* run) {
  run->next = nullptr;
  if (run->length == 0) {
    run->Release();
    return S_OK;
  }
  Placed placed = Insert(owner, nullptr, run);
  if (placed.removed != nullptr) placed.removed->Release();
  return placed.rc;
}

// The next Allocate may hand this room out again, so room that a saved block may still name
// belongs in GiveUp.
HRESULT KELNmdFreeSpace::Free(KELNmdExtent* run) {
  if (run == nullptr) return S_OK;
  if (!_free) {
    run->Release();
    return STG_E_INVALIDHEADER;
  }
  return Add(_free.get(), &_freeIndex, run);
}

HRESULT KELNmdFreeSpace::GiveUp(KELNmdExtent* run) {
  if (run == nullptr) return S_OK;
  run->next = nullptr;
  // Offset and length must both match what was handed out; a part of a fresh run is held back like
  // older room. A match also removes the record.
  if (_freshRuns.Take(run->offset, run->length)) {
    // Handed out since the last switch: no saved block names this room.
    return Free(run);
  }
  if (!_pending) {
    run->Release();
    return S_OK;
  }
  return Add(_pending.get(), &_pendingIndex, run);
}

// Replaces the free list with these runs in the order given and takes over their references. They
// are not sorted or merged here, so they must come in ascending offset order and without next
// links. After a failure the list holds the runs before the failing one, and the loop goes on only
// to release the rest.
HRESULT KELNmdFreeSpace::Adopt(KELNmdExtent* const* runs, size_t count) {
  EmptyList(_free.get());
  _freeIndex.Clear();
  _lastFree = nullptr;
  HRESULT rc = S_OK;
  KELNmdExtent* tail = nullptr;
  for (size_t i = 0; i < count; ++i) {
    KELNmdExtent* e = runs[i];
    if (rc != S_OK || !_freeIndex.Add(e)) {
      rc = STG_E_INSUFFICIENTMEMORY;
      e->Release();
      continue;
    }
    if (tail == nullptr) {
      _free->extents = e;
    } else {
      tail->next = e;
    }
    tail = e;
    ++_free->extentCount;
  }
  _lastFree = tail;
  return rc;
}

// Builds the free list as it would look with the pending runs added, in copies, leaving both lists
// alone. Free runs 0+100 and 300+50 with pending 100+50 give 0+150 and 300+50. On failure
// `scratch` is left empty.
HRESULT KELNmdFreeSpace::Merged(KELNmdElement* scratch) const {
  EmptyList(scratch);
  const KELNmdExtent* a = _free ? _free->extents : nullptr;
  const KELNmdExtent* b = _pending ? _pending->extents : nullptr;
  KELNmdExtent* tail = nullptr;
  while (a != nullptr || b != nullptr) {
    const KELNmdExtent* pick;
    if (b == nullptr || (a != nullptr && a->offset <= b->offset)) {
      pick = a;
      a = a->next;
    } else {
      pick = b;
      b = b->next;
    }
    // Runs that touch and runs that overlap are both joined; one lying wholly inside the tail adds
    // nothing.
    if (tail != nullptr && EndOf(tail) >= pick->offset) {
      // Neighbours from the two lists form one run.
      if (EndOf(pick) > EndOf(tail)) {
        tail->length = static_cast<uint32_t>(EndOf(pick) - tail->offset);
      }
      tail->used = tail->length;
      continue;
    }
    KELNmdExtent* copy = pick->Copy();
    if (copy == nullptr) {
      EmptyList(scratch);
      return STG_E_INSUFFICIENTMEMORY;
    }
    if (tail == nullptr) {
      scratch->extents = copy;
    } else {
      tail->next = copy;
    }
    tail = copy;
    ++scratch->extentCount;
  }
  return S_OK;
}

bool KELNmdFreeSpace::RunStartsAt(uint32_t offset) const {
  for (const KELNmdFreeIndex* index : {&_freeIndex, &_pendingIndex}) {
    // Floor gives the nearest run at or below the offset, so comparing its start settles the
    // question for this list.
    const KELNmdExtent* run = index->Floor(offset);
    if (run != nullptr && run->offset == offset) return true;
  }
  return false;
}

void KELNmdFreeSpace::SwitchConfirmed() {
  // Room handed out before the switch may be named by the block now saved, so it no longer counts
  // as fresh.
  _freshRuns.Clear();
  if (!_pending) return;
  KELNmdExtent* run = _pending->extents;
  // The list is detached before its runs are freed, because Free relinks each record into the free
  // list. For the same reason the loop reads next before the call.
  _pending->extents = nullptr;
  _pending->extentCount = 0;
  _pendingIndex.Clear();
  while (run != nullptr) {
    KELNmdExtent* next = run->next;
    Free(run);
    run = next;
  }
}

// Pending runs stay pending. Forgetting the fresh ones makes GiveUp hold their room back too,
// since either block might be the one in force.
void KELNmdFreeSpace::SwitchUncertain() { _freshRuns.Clear(); }

void KELNmdFreeSpace::Clear() {
  // Room freed from here on stays in the byte array: the document on the
  // medium may still name it.
  _trimEnd = false;
  if (_free) EmptyList(_free.get());
  _freeIndex.Clear();
  _lastFree = nullptr;
  if (_pending) EmptyList(_pending.get());
  _pendingIndex.Clear();
  _freshRuns.Clear();
}

namespace kel {

// The mask works only for a power of two, which holds because Grow starts at 64 slots and doubles.
size_t RunTable::Slot(uint32_t offset) const {
  // Fibonacci hashing spreads the offsets, which share their low bits.
  return static_cast<size_t>((static_cast<uint64_t>(offset) * 0x9E3779B97F4A7C15ull) >> 32) &
         (_slots.size() - 1);
}

// With 64 slots and 48 of them taken, 40 live records lead to 128 slots, while 20 keep the table
// at 64 and only clear out the gone ones. When memory runs out the table is unchanged.
bool RunTable::Grow() {
  // Twice the room when more than half holds records, the same room (swept
  // of records gone) otherwise.
  size_t live = 0;
  for (const auto& slot : _slots) {
    if (slot.first != kEmpty && slot.first != kGone) ++live;
  }
  const size_t size = _slots.empty() ? 64 : (live * 2 > _slots.size() ? _slots.size() * 2
                                                                      : _slots.size());
  std::vector<std::pair<uint32_t, uint32_t>> old;
  try {
    old.assign(size, {kEmpty, 0});
  } catch (...) {
    return false;
  }
  old.swap(_slots);
  _taken = 0;
  for (const auto& slot : old) {
    if (slot.first == kEmpty || slot.first == kGone) continue;
    size_t at = Slot(slot.first);
    while (_slots[at].first != kEmpty) at = (at + 1) & (_slots.size() - 1);
    _slots[at] = slot;
    ++_taken;
  }
  return true;
}

// The first search passes over gone slots and stops at an empty one, so an existing record is
// updated rather than entered twice. Only after that may a gone slot be reused.
bool RunTable::Put(uint32_t offset, uint32_t length) {
  if (!_slots.empty()) {
    for (size_t at = Slot(offset);; at = (at + 1) & (_slots.size() - 1)) {
      if (_slots[at].first == offset) {
        _slots[at].second = length;
        return true;
      }
      if (_slots[at].first == kEmpty) break;
    }
  }
  // At most three quarters taken, so that a search meets an empty slot soon.
  if ((_taken + 1) * 4 > _slots.size() * 3 && !Grow()) return false;
  // The slot is computed afresh, since Grow may have changed the table's size.
  size_t at = Slot(offset);
  while (_slots[at].first != kEmpty && _slots[at].first != kGone) {
    at = (at + 1) & (_slots.size() - 1);
  }
  // _taken counts gone slots as well, so reusing one does not raise it.
  if (_slots[at].first == kEmpty) ++_taken;
  _slots[at] = {offset, length};
  return true;
}

bool RunTable::Take(uint32_t offset, uint32_t length) {
  if (_slots.empty()) return false;
  for (size_t at = Slot(offset);; at = (at + 1) & (_slots.size() - 1)) {
    if (_slots[at].first == kEmpty) return false;
    if (_slots[at].first == offset) {
      // A different length means this is not the run handed out; its record stays.
      if (_slots[at].second != length) return false;
      // Marked gone rather than empty, or searches for records placed further along would stop
      // here too early.
      _slots[at].first = kGone;
      return true;
    }
  }
}

void RunTable::Clear() {
  // The slots keep their memory, so the next round of records can start without an allocation.
  std::fill(_slots.begin(), _slots.end(), std::make_pair(kEmpty, 0u));
  _taken = 0;
}

// The outputs are cleared first, so a failed call leaves zeros. With `reuse` set the place
// recorded in the container is given out again, without a search and without checking `need`
// against its length.
HRESULT Allocate(KELNmdContainer* c, uint32_t want, uint32_t need, uint32_t* offset,
                 uint32_t* allocated, uint32_t* usable, int reuse, KELNmdExtent** taken,
                 bool streamPiece) {
  *offset = 0;
  *allocated = 0;
  *usable = 0;
  if (taken != nullptr) *taken = nullptr;
  if (c == nullptr) return STG_E_INVALIDPOINTER;
  if (reuse != 0) {
    *offset = c->blockOffset;
    *allocated = c->blockLength;
    *usable = need;
    // The end must lie past the reused place; otherwise a free run just before it could pass for
    // the last room and the end rule would cut the array there.
    c->space.RaiseEnd(static_cast<uint64_t>(c->blockOffset) + c->blockLength);
    return S_OK;
  }
  bool atEnd = false;
  HRESULT rc = c->space.Allocate(want, need, offset, allocated, usable, &atEnd, taken, streamPiece);
  if (rc != S_OK) return rc;
  c->blockOffset = *offset;
  // At the end only the needed bytes are recorded, not the whole piece: a want of 4096 with a need
  // of 1000 sets blockLength to 1000 while *allocated is 4096.
  c->blockLength = atEnd ? (need == 0 ? 1 : need) : *allocated;
  return S_OK;
}

// With an owner the run joins that element's list and the container is not needed; without one it
// becomes free at once.
HRESULT FreeRun(KELNmdContainer* c, KELNmdExtent* run, KELNmdElement* owner) {
  if (run == nullptr) return S_OK;
  if (owner != nullptr) return KELNmdFreeSpace::AddToList(owner, run);
  if (c == nullptr) {
    run->Release();
    return STG_E_INVALIDHEADER;
  }
  return c->space.Free(run);
}

// Gives the run up through the pending list where needed. Without a container only the record is
// released, which here counts as success, unlike in FreeRun.
HRESULT ReleaseRun(KELNmdContainer* c, KELNmdExtent* run) {
  if (run == nullptr) return S_OK;
  if (c == nullptr) {
    run->next = nullptr;
    run->Release();
    return S_OK;
  }
  return c->space.GiveUp(run);
}

}  // namespace kel
