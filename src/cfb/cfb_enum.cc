/*
 * Hands out the children of one storage from a private copy, so later changes to the file do not
 * show. Both Make overloads fill _items once, through Fill, and the calls after that work on
 * _items and _index alone. Next and Skip move _index forward, Reset takes it back to the start,
 * and Clone copies list and position. A made object starts with one reference, which belongs to
 * whoever asked for it; giving back the last one deletes it.
 */
#include "src/cfb/cfb_enum.h"

#include <new>

#include "kelsyscompfile/functions.h"
#include "src/cfb/cfb_stat.h"
#include "src/contracts/guid.h"

namespace kel {
namespace cfb {

CfbEnumerator* CfbEnumerator::Make(const CompoundFile& file, uint32_t id) {
  CfbEnumerator* made = new (std::nothrow) CfbEnumerator();
  if (made == nullptr) return nullptr;
  uint32_t count = 0;
  const uint32_t* children = file.Children(id, &count);
  try {
    made->_items.resize(count);
  } catch (const std::bad_alloc&) {
    delete made;
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    made->Fill(&made->_items[i], file.EntryAt(children[i]), file.StreamSize(children[i]));
  }
  return made;
}

CfbEnumerator* CfbEnumerator::Make(const Document& doc, uint32_t id) {
  CfbEnumerator* made = new (std::nothrow) CfbEnumerator();
  if (made == nullptr) return nullptr;
  std::vector<uint32_t> children;
  try {
    if (doc.Children(id, &children) == S_OK) made->_items.resize(children.size());
  } catch (const std::bad_alloc&) {
    delete made;
    return nullptr;
  }
  if (made->_items.size() != children.size()) {
    delete made;
    return nullptr;
  }
  for (size_t i = 0; i < children.size(); ++i) {
    made->Fill(&made->_items[i], doc.EntryAt(children[i]), doc.StreamSize(children[i]));
  }
  return made;
}

// Units past the entry's name are zeroed because Next finds the end of a name by its first zero. A
// name that fills all kNameUnits has no zero, so Next stops at that bound too.
void CfbEnumerator::Fill(Item* item, const Entry& entry, uint64_t size) {
  FillEntryStat(entry, size, 0, &item->stat);
  for (uint32_t u = 0; u < kNameUnits; ++u) item->name[u] = u < entry.nameUnits ? entry.name[u] : 0;
}

HRESULT CfbEnumerator::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  if (!SameGuid(riid, IID_IEnumSTATSTG)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<KELIEnumSTATSTG*>(this);
  return S_OK;
}

uint32_t CfbEnumerator::AddRef() { return ++_refCount; }

uint32_t CfbEnumerator::Release() {
  if (_refCount <= 1) {
    delete this;
    return 0;
  }
  return --_refCount;
}

HRESULT CfbEnumerator::Next(uint32_t count, STATSTG* records, uint32_t* delivered) {
  if (delivered != nullptr) *delivered = 0;
  if (count == 0) return S_OK;
  if (records == nullptr) return STG_E_INVALIDPOINTER;
  // Next and Skip keep _index at or below the list's size, so this subtraction cannot wrap.
  const size_t left = _items.size() - _index;
  const uint32_t give = left < count ? static_cast<uint32_t>(left) : count;
  for (uint32_t i = 0; i < give; ++i) {
    const Item& item = _items[_index + i];
    uint32_t units = 0;
    while (units < kNameUnits && item.name[units] != 0) ++units;
    auto* name = static_cast<KELCHAR*>(KELNmdTaskMemAlloc((units + 1) * sizeof(KELCHAR)));
    if (name == nullptr) {
      // Nothing is delivered: the names handed out so far go back.
      for (uint32_t j = 0; j < i; ++j) KELNmdTaskMemFree(records[j].pwcsName);
      // All `count` records are cleared so that none keeps a freed name. _index has not moved yet,
      // so the same call can be repeated.
      for (uint32_t j = 0; j < count; ++j) KELNmdClearStatStg(&records[j]);
      return STG_E_INSUFFICIENTMEMORY;
    }
    for (uint32_t u = 0; u <= units; ++u) name[u] = u < units ? item.name[u] : 0;
    records[i] = item.stat;
    records[i].pwcsName = name;
  }
  // With 5 items, _index 3 and count 4, two records are delivered, the other two are cleared and
  // the result is S_FALSE.
  for (uint32_t i = give; i < count; ++i) KELNmdClearStatStg(&records[i]);
  _index += give;
  if (delivered != nullptr) *delivered = give;
  return give == count ? S_OK : S_FALSE;
}

HRESULT CfbEnumerator::Skip(uint32_t count) {
  const size_t left = _items.size() - _index;
  if (count > left) {
    _index = _items.size();
    return S_FALSE;
  }
  _index += count;
  return S_OK;
}

HRESULT CfbEnumerator::Reset() {
  _index = 0;
  return S_OK;
}

HRESULT CfbEnumerator::Clone(KELIEnumSTATSTG** clone) {
  if (clone == nullptr) return STG_E_INVALIDPOINTER;
  *clone = nullptr;
  CfbEnumerator* made = new (std::nothrow) CfbEnumerator();
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  try {
    // Items hold their names inline, so the copy shares no storage with the source.
    made->_items = _items;
  } catch (const std::bad_alloc&) {
    delete made;
    return STG_E_INSUFFICIENTMEMORY;
  }
  made->_index = _index;
  *clone = made;
  return S_OK;
}

}  // namespace cfb
}  // namespace kel
