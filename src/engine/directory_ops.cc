#include "src/engine/directory_ops.h"

#include <cstring>
#include <new>

#include "src/container/catalog.h"
#include "src/container/container.h"
#include "src/container/element.h"
#include "src/engine/element_handle.h"
#include "src/engine/storage_handle.h"

namespace kel {

void DropHandle(KELNmdElementHandle* handle) {
  if (handle == nullptr) return;
  handle->Close(1);
  handle->parent = nullptr;
  handle->Release();
}

void AttachHandle(KELNmdDirEntry* entry, KELNmdElementHandle* handle) {
  handle->AddRef();
  entry->handle = handle;
}

void DestroyDirectory(KELNmdDirectory* directory) {
  if (directory == nullptr) return;
  for (KELNmdDirEntry* entry = directory->firstEntry; entry != nullptr; entry = entry->next) {
    KELNmdElementHandle* handle = entry->handle;
    entry->handle = nullptr;
    DropHandle(handle);
  }
  delete directory;
}

HRESULT LinkNewEntry(KELNmdDirectory* directory, const KELCHAR* name, uint32_t id, uint16_t kind,
                     KELNmdDirEntry** added) {
  *added = nullptr;
  if (name == nullptr) return STG_E_INVALIDNAME;
  if (NameLength(name) > kMaxNameUnits) return STG_E_INVALIDNAME;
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
  KELNmdDirectory* result = new (std::nothrow) KELNmdDirectory(owner, source.id);
  if (result == nullptr) return STG_E_INSUFFICIENTMEMORY;
  KELNmdDirEntry** tail = &result->firstEntry;
  HRESULT rc = S_OK;
  for (const KELNmdDirEntry* from = source.firstEntry; from != nullptr; from = from->next) {
    KELNmdDirEntry* entry = new (std::nothrow) KELNmdDirEntry();
    if (entry == nullptr) {
      rc = STG_E_INSUFFICIENTMEMORY;
      break;
    }
    *tail = entry;
    tail = &entry->next;
    ++result->count;
    entry->id = from->id;
    entry->kind = from->kind;
    entry->name.reset(CopyName(from->name.get()));
    if (from->name != nullptr && entry->name == nullptr) {
      rc = STG_E_INSUFFICIENTMEMORY;
      break;
    }
    if (from->handle != nullptr) {
      KELNmdElementHandle* clone = nullptr;
      rc = from->handle->Clone(&clone);
      if (rc != S_OK) break;
      clone->parent = owner;
      entry->handle = clone;  // the clone's one reference
    }
  }
  if (rc != S_OK) {
    DestroyDirectory(result);
    return rc;
  }
  *copy = result;
  return S_OK;
}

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

KELNmdDirEntry* KELNmdNameIndex::Find(const KELNmdDirectory* directory, const KELCHAR* name) {
  if (directory == nullptr || name == nullptr) return nullptr;
  if (!_built && directory->count >= kIndexThreshold) {
    try {
      _byName.reserve(directory->count * 2);
      for (KELNmdDirEntry* entry = directory->firstEntry; entry != nullptr; entry = entry->next) {
        // Names are unique; should a damaged record repeat one, the first in
        // list order wins, as along the list.
        if (entry->name != nullptr) _byName.emplace(std::u16string_view(entry->name.get()), entry);
      }
      _built = true;
    } catch (...) {
      _byName.clear();
    }
  }
  if (!_built) return directory->Find(name);
  auto found = _byName.find(std::u16string_view(name));
  return found == _byName.end() ? nullptr : found->second;
}

void KELNmdNameIndex::Added(KELNmdDirEntry* entry) {
  if (!_built || entry->name == nullptr) return;
  try {
    _byName[std::u16string_view(entry->name.get())] = entry;
  } catch (...) {
    Reset();
  }
}

void KELNmdNameIndex::Removing(const KELCHAR* name) {
  if (!_built || name == nullptr) return;
  _byName.erase(std::u16string_view(name));
}

void KELNmdNameIndex::Reset() {
  _byName.clear();
  _built = false;
}

}  // namespace kel
