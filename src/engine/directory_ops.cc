/*
 * Handles directories together with the open handles of their children: attaching, dropping,
 * cloning and publishing them, and building the record for a save. The name index is a hash table
 * with linear probing whose slots point at entries the directory still owns. Find builds it once
 * the list is long enough. From then on each change to the list must be reported through Added or
 * Removing, or the index dropped with Reset, because a slot would otherwise point at a deleted
 * entry or miss a new one.
 */
#include "src/engine/directory_ops.h"

#include <cstring>
#include <new>

#include "src/container/element.h"
#include "src/engine/element_handle.h"
#include "src/engine/storage_handle.h"

namespace kel {

void DropHandle(KELNmdElementHandle* handle) {
  if (handle == nullptr) return;
  handle->Close(1);
  // Another holder may keep the handle alive after this release, so its link to the parent storage
  // is cut first.
  handle->parent = nullptr;
  handle->Release();
}

// The entry must not hold a handle yet, since an earlier reference would be overwritten without
// being released.
void AttachHandle(KELNmdDirEntry* entry, KELNmdElementHandle* handle) {
  handle->AddRef();
  entry->handle = handle;
}

void DestroyDirectory(KELNmdDirectory* directory) {
  if (directory == nullptr) return;
  for (KELNmdDirEntry* entry = directory->firstEntry; entry != nullptr; entry = entry->next) {
    KELNmdElementHandle* handle = entry->handle;
    // The slot is emptied before the drop, so nothing reached by the close finds a reference that
    // is being given back. It also meets the destructor's condition that entries hold no handles.
    entry->handle = nullptr;
    DropHandle(handle);
  }
  delete directory;
}

// Unlike AddEntry, this does not search the list, so its cost does not grow with the number of
// children. The caller must already know that the id and name are new. A null name is refused, not
// stored as empty.
HRESULT LinkNewEntry(KELNmdDirectory* directory, const KELCHAR* name, uint32_t id, uint16_t kind,
                     KELNmdDirEntry** added) {
  *added = nullptr;
  if (name == nullptr) return STG_E_INVALIDNAME;
  if (NameUnits(name) > kMaxNameUnits) return STG_E_INVALIDNAME;
  std::unique_ptr<KELNmdDirEntry> entry(new (std::nothrow) KELNmdDirEntry());
  if (entry == nullptr) return STG_E_INSUFFICIENTMEMORY;
  entry->name.reset(CopyName(name));
  if (entry->name == nullptr) return STG_E_INSUFFICIENTMEMORY;
  entry->id = id;
  entry->kind = kind;
  entry->next = directory->firstEntry;
  directory->firstEntry = entry.release();
  ++directory->count;
  *added = directory->firstEntry;
  return S_OK;
}

HRESULT SnapshotDirectory(const KELNmdDirectory& source, KELNmdStorageHandle* owner,
                          KELNmdDirectory** copy) {
  *copy = nullptr;
  // Each entry is linked as soon as it is made, so a failure part way gives
  // up the entries and clones made so far with the copy.
  DirectoryOwner result(new (std::nothrow) KELNmdDirectory(owner, source.id));
  if (result == nullptr) return STG_E_INSUFFICIENTMEMORY;
  // tail is the link to fill next, so the copy keeps the source's order, where pushing at the
  // front would reverse it.
  KELNmdDirEntry** tail = &result->firstEntry;
  for (const KELNmdDirEntry* from = source.firstEntry; from != nullptr; from = from->next) {
    KELNmdDirEntry* entry = new (std::nothrow) KELNmdDirEntry();
    if (entry == nullptr) return STG_E_INSUFFICIENTMEMORY;
    *tail = entry;
    tail = &entry->next;
    ++result->count;
    entry->id = from->id;
    entry->kind = from->kind;
    entry->name.reset(CopyName(from->name.get()));
    if (from->name != nullptr && entry->name == nullptr) return STG_E_INSUFFICIENTMEMORY;
    if (from->handle != nullptr) {
      KELNmdElementHandle* clone = nullptr;
      HRESULT rc = from->handle->Clone(&clone);
      if (rc != S_OK) return rc;
      // The clone belongs to the snapshot's storage, not to the one its original was opened
      // through.
      clone->parent = owner;
      entry->handle = clone;  // the clone's one reference
    }
  }
  *copy = result.release();
  return S_OK;
}

// A child with an open handle publishes itself through it; one without is only marked live under
// this directory's id, or skipped when reach is null. The first failure ends the walk, leaving
// later children unvisited.
HRESULT FlushChildren(const KELNmdDirectory& directory, KELNmdElement* reach) {
  for (const KELNmdDirEntry* entry = directory.firstEntry; entry != nullptr; entry = entry->next) {
    HRESULT rc = S_OK;
    if (entry->handle != nullptr) {
      rc = entry->handle->Publish(directory.id);
    } else if (reach != nullptr) {
      rc = reach->MarkLive(entry->id, directory.id);
    }
    if (rc != S_OK) return rc;
  }
  return S_OK;
}

HRESULT BuildRecord(const KELNmdDirectory& directory, std::unique_ptr<uint8_t[]>* buffer,
                    uint32_t* size) {
  *size = 0;
  buffer->reset();
  uint32_t length = directory.RecordSize();
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[length]);
  if (bytes == nullptr) return STG_E_INSUFFICIENTMEMORY;
  std::memset(bytes.get(), 0, length);
  directory.WriteRecord(bytes.get());
  *buffer = std::move(bytes);
  *size = length;
  return S_OK;
}

// Mixes in whole 16-bit units in the manner of FNV-1a, wrapping at 32 bits. The name must not be
// null; an empty one gives the starting value.
uint32_t KELNmdNameIndex::Hash(const KELCHAR* name) {
  uint32_t h = 2166136261u;
  for (; *name != 0; ++name) {
    h ^= static_cast<uint16_t>(*name);
    h *= 16777619u;
  }
  return h;
}

KELNmdNameIndex::Slot* KELNmdNameIndex::Locate(const KELCHAR* name, uint32_t hash) const {
  if (_capacity == 0) return nullptr;
  // Capacities are powers of two, so the mask acts as a modulo: with 64 slots, hash 130 starts at
  // slot 2.
  const size_t mask = _capacity - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = _slots[i];
    if (slot.entry == nullptr) {
      // Only a slot that was never used ends the probe. A removed one is passed over, because a
      // name that collided with it may lie further on.
      if (!slot.removed) return nullptr;
      continue;
    }
    if (slot.hash == hash && SameName(slot.entry->name.get(), name)) return &slot;
  }
}

bool KELNmdNameIndex::Rehash(size_t capacity) {
  std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[capacity]);
  if (slots == nullptr) return false;
  for (size_t i = 0; i < capacity; ++i) slots[i] = Slot{nullptr, 0, false};
  const size_t mask = capacity - 1;
  for (size_t k = 0; k < _capacity; ++k) {
    const Slot& from = _slots[k];
    if (from.entry == nullptr) continue;
    size_t i = from.hash & mask;
    while (slots[i].entry != nullptr) i = (i + 1) & mask;
    slots[i] = from;
  }
  _slots = std::move(slots);
  _capacity = capacity;
  // Removed slots were not carried over, so the slots in use are again just the live ones.
  _used = _live;
  return true;
}

bool KELNmdNameIndex::Insert(KELNmdDirEntry* entry, bool replace) {
  const KELCHAR* name = entry->name.get();
  const uint32_t hash = Hash(name);
  if (Slot* found = Locate(name, hash)) {
    if (replace) found->entry = entry;
    return true;
  }
  // At most half the slots in use, so that every probe ends at an empty one.
  if ((_used + 1) * 2 > _capacity) {
    // The new size depends on live entries alone. With 64 slots in use by 32 live entries, the
    // next insert grows the table to 256; with 32 used but only 10 live, it stays at 64 and just
    // sheds the removed slots.
    size_t capacity = _capacity < 64 ? 64 : _capacity;
    while ((_live + 1) * 4 > capacity) capacity *= 2;
    if (!Rehash(capacity)) return false;
  }
  const size_t mask = _capacity - 1;
  size_t i = hash & mask;
  while (_slots[i].entry != nullptr) i = (i + 1) & mask;
  // A removed slot on the way is taken over; an empty one adds to the use.
  if (!_slots[i].removed) ++_used;
  _slots[i] = Slot{entry, hash, false};
  ++_live;
  return true;
}

KELNmdDirEntry* KELNmdNameIndex::Find(const KELNmdDirectory* directory, const KELCHAR* name) {
  if (directory == nullptr || name == nullptr) return nullptr;
  if (!_built && directory->count >= kIndexThreshold) {
    // Sized so that no insert below has to grow the table: 100 entries give 256 slots.
    size_t capacity = 64;
    while (capacity < static_cast<size_t>(directory->count) * 2) capacity *= 2;
    bool made = Rehash(capacity);
    for (KELNmdDirEntry* entry = directory->firstEntry; made && entry != nullptr;
         entry = entry->next) {
      // Names are unique; should a damaged record repeat one, the first in
      // list order wins, as along the list.
      if (entry->name != nullptr) made = Insert(entry, false);
    }
    if (made) {
      _built = true;
    } else {
      Reset();
    }
  }
  // The list answers while it is short or when memory for the index ran out; in the latter case
  // the next call tries to build again.
  if (!_built) return directory->Find(name);
  Slot* found = Locate(name, Hash(name));
  return found == nullptr ? nullptr : found->entry;
}

void KELNmdNameIndex::Added(KELNmdDirEntry* entry) {
  if (!_built || entry->name == nullptr) return;
  // A new entry replaces one of the same name, as it comes first in the list too. If it cannot be
  // inserted, the index would miss it, so the index is dropped and Find uses the list.
  if (!Insert(entry, true)) Reset();
}

// Call this before the entry is deleted, since Locate reads the name through the entry.
void KELNmdNameIndex::Removing(const KELCHAR* name) {
  if (!_built || name == nullptr) return;
  Slot* found = Locate(name, Hash(name));
  if (found == nullptr) return;
  found->entry = nullptr;
  found->removed = true;
  // _used stays as it is, because a removed slot still lengthens probes until a rehash or reuse.
  --_live;
}

void KELNmdNameIndex::Reset() {
  _slots.reset();
  _capacity = 0;
  _live = 0;
  _used = 0;
  _built = false;
}

}  // namespace kel
