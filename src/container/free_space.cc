#include "src/container/free_space.h"

#include <new>

#include "src/container/container.h"
#include "src/container/element.h"
#include "src/container/extent.h"
#include "src/container/file_context.h"

KELNmdFreeIndex::KELNmdFreeIndex(bool bySize) : _bySize(bySize) {}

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
  run->offset = offset;
  run->length = length;
}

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

namespace kel {

namespace {

KELNmdFreeIndex* IndexOf(KELNmdContainer* container, KELNmdElement* owner) {
  if (container == nullptr) return nullptr;
  if (owner == container->freeSpace) return &container->freeIndex;
  if (owner == container->pending) return &container->pendingIndex;
  return nullptr;
}

// Last run of the list whose offset is not above `offset`.
KELNmdExtent* FloorOf(KELNmdElement* owner, KELNmdFreeIndex* index, uint32_t offset) {
  if (index != nullptr) return index->Floor(offset);
  KELNmdExtent* prev = nullptr;
  for (KELNmdExtent* e = owner->extents; e != nullptr && e->offset <= offset; e = e->next) {
    prev = e;
  }
  return prev;
}

void Resize(KELNmdFreeIndex* index, KELNmdExtent* run, uint32_t offset, uint32_t length) {
  if (index != nullptr) {
    index->Move(run, offset, length);
  } else {
    run->offset = offset;
    run->length = length;
  }
}

uint64_t EndOf(const KELNmdExtent* run) { return static_cast<uint64_t>(run->offset) + run->length; }

// Free room that reaches the end of the container goes back to the byte array.
void ApplyEndRule(KELNmdContainer* c) {
  KELNmdExtent* last = c->lastFree;
  if (last == nullptr || EndOf(last) < c->end) return;
  if (c->block != nullptr && c->block->context != nullptr) {
    c->block->context->SetSize(last->offset);  // a failed shrink only leaves bytes unused
  }
  c->end = last->offset;
  KELNmdExtent* prev = c->freeIndex.Before(last);
  if (prev != nullptr) {
    prev->next = nullptr;
  } else {
    c->freeSpace->extents = nullptr;
  }
  c->freeIndex.Remove(last);
  --c->freeSpace->extentCount;
  c->lastFree = prev;
  last->Release();
}

void NoteFresh(KELNmdContainer* c, uint32_t offset, uint32_t length) {
  c->freshRuns[offset] = length;
}

}  // namespace

HRESULT Allocate(KELNmdContainer* c, uint32_t want, uint32_t need, uint32_t* offset,
                 uint32_t* allocated, uint32_t* usable, int reuse, KELNmdExtent** taken) {
  *offset = 0;
  *allocated = 0;
  *usable = 0;
  if (taken != nullptr) *taken = nullptr;
  if (c == nullptr) return STG_E_INVALIDPOINTER;
  if (reuse != 0) {
    *offset = c->blockOffset;
    *allocated = c->blockLength;
    *usable = need;
    uint64_t regionEnd = static_cast<uint64_t>(c->blockOffset) + c->blockLength;
    if (regionEnd > c->end && regionEnd <= UINT32_MAX) c->end = static_cast<uint32_t>(regionEnd);
    return S_OK;
  }
  if (c->block == nullptr || c->block->context == nullptr) return STG_E_INVALIDPOINTER;
  uint32_t arraySize = 0;
  HRESULT rc = c->block->context->GetSize(&arraySize);
  if (rc != S_OK) return rc;  // no offset for a piece at the end: place nothing
  if (need == 0) need = 1;
  if (need > want) want = need;

  KELNmdExtent* run = c->freeSpace != nullptr ? c->freeIndex.BestFit(need) : nullptr;
  uint32_t at = 0;
  uint32_t length = 0;
  uint32_t placed = 0;
  if (run != nullptr) {
    at = run->offset;
    length = taken != nullptr ? run->length : need;
    placed = need;
  } else {
    // Positions are 32-bit: a container never grows past 4 GiB.
    if (static_cast<uint64_t>(arraySize) + want > UINT32_MAX) return STG_E_MEDIUMFULL;
    // Nor past what the byte array can address: a run that ends there could
    // be written, but nothing could be placed or cut after it.
    rc = c->block->context->CheckReach(static_cast<uint64_t>(arraySize) + want - 1);
    if (rc != S_OK) return rc;
    at = arraySize;
    length = want;
    placed = want;
  }
  if (taken == nullptr) {
    try {
      NoteFresh(c, at, length);
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
  }

  if (run != nullptr) {
    c->blockOffset = at;
    c->blockLength = length;
    if (run->length == length) {
      KELNmdExtent* prev = c->freeIndex.Before(run);
      if (prev != nullptr) {
        prev->next = run->next;
      } else {
        c->freeSpace->extents = run->next;
      }
      if (c->lastFree == run) c->lastFree = prev;
      c->freeIndex.Remove(run);
      --c->freeSpace->extentCount;
      run->next = nullptr;
      if (taken != nullptr) {
        *taken = run;
      } else {
        run->Release();
      }
    } else {
      c->freeIndex.Move(run, run->offset + length, run->length - length);
      run->used = run->length;
    }
  } else {
    c->blockOffset = at;
    c->blockLength = need;
  }
  if (taken == nullptr && static_cast<uint64_t>(at) + length > c->end) c->end = at + length;
  *offset = at;
  *allocated = length;
  *usable = placed;
  return S_OK;
}

HRESULT FreeRun(KELNmdContainer* c, KELNmdExtent* run, KELNmdElement* owner) {
  if (run == nullptr) return S_OK;
  if (owner == nullptr) {
    if (c == nullptr || c->freeSpace == nullptr) {
      run->Release();
      return STG_E_INVALIDHEADER;
    }
    owner = c->freeSpace;
  }
  run->next = nullptr;
  if (run->length == 0) {
    run->Release();  // names no room
    return S_OK;
  }
  const bool isFree = c != nullptr && owner == c->freeSpace;
  KELNmdFreeIndex* index = IndexOf(c, owner);

  if (owner->extents == nullptr) {
    if (index != nullptr && !index->Add(run)) {
      run->Release();
      return STG_E_INSUFFICIENTMEMORY;
    }
    owner->extents = run;
    owner->extentCount = 1;
    if (isFree) c->lastFree = run;
  } else {
    KELNmdExtent* prev = FloorOf(owner, index, run->offset);
    KELNmdExtent* next = prev != nullptr ? prev->next : owner->extents;
    // Room that is already in the list is never added twice.
    if ((prev != nullptr && EndOf(prev) > run->offset) ||
        (next != nullptr && EndOf(run) > next->offset)) {
      run->Release();
      return S_OK;
    }
    if (prev != nullptr && EndOf(prev) == run->offset) {
      uint32_t grown = prev->length + run->length;
      if (next != nullptr && EndOf(run) == next->offset) {
        grown += next->length;
        prev->next = next->next;
        if (isFree && c->lastFree == next) c->lastFree = prev;
        if (index != nullptr) index->Remove(next);
        next->Release();
        --owner->extentCount;
      }
      Resize(index, prev, prev->offset, grown);
      prev->used = prev->length;
      run->Release();
    } else if (next != nullptr && EndOf(run) == next->offset) {
      Resize(index, next, run->offset, next->length + run->length);
      next->used = next->length;
      run->Release();
    } else {
      if (index != nullptr && !index->Add(run)) {
        run->Release();
        return STG_E_INSUFFICIENTMEMORY;
      }
      if (prev != nullptr) {
        run->next = prev->next;
        prev->next = run;
      } else {
        run->next = owner->extents;
        owner->extents = run;
      }
      ++owner->extentCount;
      if (isFree && run->next == nullptr) c->lastFree = run;
    }
  }
  if (isFree && c->trimEnd == 1) ApplyEndRule(c);
  return S_OK;
}

HRESULT AdoptFreeList(KELNmdContainer* c, KELNmdExtent* const* runs, size_t count) {
  KELNmdElement* space = c->freeSpace;
  KELNmdExtent::ReleaseList(space->extents);
  space->extents = nullptr;
  space->extentCount = 0;
  c->freeIndex.Clear();
  c->lastFree = nullptr;
  HRESULT rc = S_OK;
  KELNmdExtent* tail = nullptr;
  for (size_t i = 0; i < count; ++i) {
    KELNmdExtent* e = runs[i];
    if (rc != S_OK || !c->freeIndex.Add(e)) {
      rc = STG_E_INSUFFICIENTMEMORY;
      e->Release();
      continue;
    }
    if (tail == nullptr) {
      space->extents = e;
    } else {
      tail->next = e;
    }
    tail = e;
    ++space->extentCount;
  }
  c->lastFree = tail;
  return rc;
}

HRESULT ReleaseRun(KELNmdContainer* c, KELNmdExtent* run) {
  if (run == nullptr) return S_OK;
  run->next = nullptr;
  if (c == nullptr) {
    run->Release();
    return S_OK;
  }
  auto fresh = c->freshRuns.find(run->offset);
  if (fresh != c->freshRuns.end() && fresh->second == run->length) {
    // Handed out since the last switch: no saved block names this room.
    c->freshRuns.erase(fresh);
    return FreeRun(c, run, nullptr);
  }
  if (c->pending == nullptr) {
    run->Release();
    return S_OK;
  }
  return FreeRun(c, run, c->pending);
}

HRESULT MergeFreeAndPending(KELNmdContainer* c, KELNmdElement* scratch) {
  KELNmdExtent::ReleaseList(scratch->extents);
  scratch->extents = nullptr;
  scratch->extentCount = 0;
  const KELNmdExtent* a = c->freeSpace != nullptr ? c->freeSpace->extents : nullptr;
  const KELNmdExtent* b = c->pending != nullptr ? c->pending->extents : nullptr;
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
      KELNmdExtent::ReleaseList(scratch->extents);
      scratch->extents = nullptr;
      scratch->extentCount = 0;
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

void SwitchConfirmed(KELNmdContainer* c) {
  c->freshRuns.clear();
  if (c->pending == nullptr) return;
  KELNmdExtent* run = c->pending->extents;
  c->pending->extents = nullptr;
  c->pending->extentCount = 0;
  c->pendingIndex.Clear();
  while (run != nullptr) {
    KELNmdExtent* next = run->next;
    FreeRun(c, run, nullptr);
    run = next;
  }
}

void SwitchUncertain(KELNmdContainer* c) { c->freshRuns.clear(); }

}  // namespace kel
