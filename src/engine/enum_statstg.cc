#include "src/engine/enum_statstg.h"

#include <cstring>
#include <memory>
#include <new>

#include "kelsyscompfile/functions.h"
#include "src/container/container_face.h"
#include "src/contracts/names.h"
#include "src/container/element.h"
#include "src/contracts/guid.h"
#include "src/engine/directory.h"
#include "src/engine/element_handle.h"

namespace kel {
namespace {

// A KELNmdTaskMemAlloc copy of `name` into *copy (null for null).
// STG_E_INSUFFICIENTMEMORY.
HRESULT TaskCopyName(const KELCHAR* name, KELCHAR** copy) {
  *copy = nullptr;
  if (name == nullptr) return S_OK;
  size_t bytes = (NameUnits(name) + 1) * sizeof(KELCHAR);
  auto* made = static_cast<KELCHAR*>(KELNmdTaskMemAlloc(bytes));
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  std::memcpy(made, name, bytes);
  *copy = made;
  return S_OK;
}

// A copy of `count` records with names of their own (new[]); null when out of memory.
STATSTG* CopyRecords(const STATSTG* records, uint32_t count) {
  STATSTG* copy = new (std::nothrow) STATSTG[count == 0 ? 1 : count];
  if (copy == nullptr) return nullptr;
  std::memset(copy, 0, sizeof(STATSTG) * (count == 0 ? 1 : count));
  for (uint32_t i = 0; i < count; ++i) {
    copy[i] = records[i];
    copy[i].pwcsName = nullptr;
    if (TaskCopyName(records[i].pwcsName, &copy[i].pwcsName) != S_OK) {
      FreeRecords(copy, i);
      return nullptr;
    }
  }
  return copy;
}

}  // namespace

void FreeRecords(STATSTG* records, uint32_t count) {
  if (records == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) KELNmdTaskMemFree(records[i].pwcsName);
  delete[] records;
}

HRESULT BuildEnumerator(const KELNmdDirectory& directory, KELNmdElement* reach,
                        KELNmdEnumSTATSTG** enumerator) {
  *enumerator = nullptr;
  KELNmdContainerFace* catalogue = reach != nullptr ? reach->Face() : nullptr;
  if (catalogue == nullptr) return E_FAIL;
  const uint32_t slots = directory.count;
  // The names of the snapshot share one buffer: one allocation rather than
  // one a child.
  size_t room = 1;
  for (const KELNmdDirEntry* entry = directory.firstEntry; entry != nullptr; entry = entry->next) {
    room += (entry->name != nullptr ? NameUnits(entry->name.get()) : 0) + 1;
  }
  std::unique_ptr<KELCHAR[]> names(new (std::nothrow) KELCHAR[room]);
  std::unique_ptr<STATSTG[]> records(new (std::nothrow) STATSTG[slots == 0 ? 1 : slots]);
  if (names == nullptr || records == nullptr) return STG_E_INSUFFICIENTMEMORY;
  std::memset(records.get(), 0, sizeof(STATSTG) * (slots == 0 ? 1 : slots));
  size_t used = 0;
  auto place = [&](const KELCHAR* name) -> KELCHAR* {
    if (name == nullptr) return nullptr;
    const size_t units = NameUnits(name) + 1;
    KELCHAR* at = names.get() + used;
    std::memcpy(at, name, units * sizeof(KELCHAR));
    used += units;
    return at;
  };
  uint32_t filled = 0;
  HRESULT rc = S_OK;
  for (const KELNmdDirEntry* entry = directory.firstEntry; entry != nullptr && filled < slots;
       entry = entry->next) {
    STATSTG& record = records[filled];
    const KELNmdElementHandle* handle = entry->handle;
    if (handle != nullptr && !handle->IsEnded()) {
      // A child opened through this storage, open or closed since, carries
      // its current state; the catalogue knows only what the last save kept.
      rc = handle->CurrentStat(&record);
      if (rc != S_OK) break;
    } else {
      rc = catalogue->StatOf(entry->id, &record);
      if (rc == STG_E_FILENOTFOUND) {
        // An old record may name a child that was destroyed and never
        // committed through this storage: it is not there any more.
        KELNmdClearStatStg(&record);
        rc = S_OK;
        continue;
      }
      if (rc != S_OK) break;
    }
    // The entry's name is the one the child is found by.
    record.pwcsName = place(entry->name.get());
    ++filled;
  }
  if (rc != S_OK) return rc;
  KELNmdEnumSTATSTG* made = KELNmdEnumSTATSTG::Adopt(records.get(), filled, names.get());
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  records.release();
  names.release();
  *enumerator = made;
  return S_OK;
}

}  // namespace kel

KELNmdEnumSTATSTG::KELNmdEnumSTATSTG(STATSTG* records, uint32_t count, KELCHAR* names)
    : _records(records), _names(names), _refCount(1), _count(count), _index(0) {}

KELNmdEnumSTATSTG::~KELNmdEnumSTATSTG() {
  if (_names != nullptr) {
    delete[] _records;
    delete[] _names;
  } else {
    kel::FreeRecords(_records, _count);
  }
}

KELNmdEnumSTATSTG* KELNmdEnumSTATSTG::Adopt(STATSTG* records, uint32_t count, KELCHAR* names) {
  return new (std::nothrow) KELNmdEnumSTATSTG(records, count, names);
}

HRESULT KELNmdEnumSTATSTG::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  if (!kel::SameGuid(riid, IID_IEnumSTATSTG)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<KELIEnumSTATSTG*>(this);
  return S_OK;
}

uint32_t KELNmdEnumSTATSTG::AddRef() { return ++_refCount; }

uint32_t KELNmdEnumSTATSTG::Release() {
  if (_refCount <= 1) {
    delete this;
    return 0;
  }
  return --_refCount;
}

HRESULT KELNmdEnumSTATSTG::Next(uint32_t count, STATSTG* records, uint32_t* delivered) {
  if (delivered != nullptr) *delivered = 0;
  const uint32_t remaining = _count - _index;
  if (remaining == 0 || count == 0) return count == 0 ? S_OK : S_FALSE;
  if (records == nullptr) return STG_E_INVALIDPOINTER;
  for (uint32_t k = 0; k < count; ++k) {
    if (k < remaining) {
      const STATSTG& source = _records[_index + k];
      records[k] = source;
      records[k].pwcsName = nullptr;
      if (kel::TaskCopyName(source.pwcsName, &records[k].pwcsName) != S_OK) {
        for (uint32_t j = 0; j < k; ++j) KELNmdTaskMemFree(records[j].pwcsName);
        // Every record of the call is left clear, also those not reached:
        // a caller that frees the names of all of them frees nothing of its own.
        for (uint32_t j = 0; j < count; ++j) KELNmdClearStatStg(&records[j]);
        return STG_E_INSUFFICIENTMEMORY;
      }
    } else {
      KELNmdClearStatStg(&records[k]);
    }
  }
  const uint32_t given = remaining < count ? remaining : count;
  if (delivered != nullptr) *delivered = given;
  _index += given;
  return given < count ? S_FALSE : S_OK;
}

HRESULT KELNmdEnumSTATSTG::Skip(uint32_t count) {
  const uint32_t remaining = _count - _index;
  if (count > remaining) {
    _index = _count;
    return S_FALSE;
  }
  _index += count;
  return S_OK;
}

HRESULT KELNmdEnumSTATSTG::Reset() {
  _index = 0;
  return S_OK;
}

HRESULT KELNmdEnumSTATSTG::Clone(KELIEnumSTATSTG** clone) {
  if (clone == nullptr) return STG_E_INVALIDPOINTER;
  *clone = nullptr;
  STATSTG* copy = kel::CopyRecords(_records, _count);
  if (copy == nullptr) return STG_E_INSUFFICIENTMEMORY;
  KELNmdEnumSTATSTG* made = Adopt(copy, _count);
  if (made == nullptr) {
    kel::FreeRecords(copy, _count);
    return STG_E_INSUFFICIENTMEMORY;
  }
  made->_index = _index;
  *clone = made;
  return S_OK;
}
