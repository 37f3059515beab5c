#include "src/container/catalog.h"

#include <algorithm>
#include <new>

#include "src/container/element.h"
#include "src/container/layout_codec.h"
#include "src/contracts/modes.h"

namespace {

// The stat an entry hands out, without name. Its type is the entry's kind: a
// damaged entry record may hold anything in its own stat's type, and what an
// element is decides how it is read. An entry not yet published keeps its
// zeroed stat, so that a listing asks the element's handle instead.
void CopyOut(const KELNmdCatalogEntry& entry, STATSTG* stat) {
  *stat = entry.stat;
  stat->pwcsName = nullptr;
  if (entry.statKnown) stat->type = entry.kind;
}

}  // namespace

KELNmdCatalogEntry::KELNmdCatalogEntry()
    : id(0),
      parentId(0),
      kind(0),
      stat(),
      live(0),
      element(nullptr),
      previous(nullptr),
      next(nullptr),
      visitMark(0),
      statKnown(true) {}

KELNmdCatalogEntry::~KELNmdCatalogEntry() {
  if (element != nullptr) element->Release(0);
  element = nullptr;
  if (previous != nullptr) previous->Release(0);
  previous = nullptr;
}

HRESULT KELNmdCatalogue::NewElementId(uint32_t* id) {
  *id = 0;
  // A wrapped counter would give one id to two elements.
  if (_lastId == 0xFFFF) return STG_E_MEDIUMFULL;
  ++_lastId;
  *id = _lastId;
  return S_OK;
}

size_t KELNmdCatalogue::IndexPosition(uint32_t id) const {
  // After the root, the ring holds ascending ids. A new element's id is above
  // every other: it goes at the end without a search.
  if (_index.size() > 1 && _index.back()->id < id) return _index.size();
  auto it =
      std::lower_bound(_index.begin() + 1, _index.end(), id,
                       [](const KELNmdCatalogEntry* e, uint32_t value) { return e->id < value; });
  return static_cast<size_t>(it - _index.begin());
}

KELNmdCatalogEntry* KELNmdCatalogue::LookupEntry(uint32_t id) const {
  if (_index.empty()) return nullptr;
  if (_index[0]->id == id) return _index[0];
  // Ids are given out in order and rarely dropped: entry k after the root
  // most often has id k + 2.
  if (id > kel::kRootId && id - kel::kRootId < _index.size() &&
      _index[id - kel::kRootId]->id == id) {
    return _index[id - kel::kRootId];
  }
  size_t at = IndexPosition(id);
  if (at < _index.size() && _index[at]->id == id) return _index[at];
  return nullptr;
}

HRESULT KELNmdCatalogue::AppendEntry(KELNmdCatalogEntry* entry) {
  try {
    _index.push_back(entry);
  } catch (...) {
    delete entry;
    return STG_E_INSUFFICIENTMEMORY;
  }
  if (_index.size() == 1) {
    entry->next = entry;
  } else {
    KELNmdCatalogEntry* last = _index[_index.size() - 2];
    entry->next = last->next;
    last->next = entry;
  }
  ForgetChildren();
  return S_OK;
}

void KELNmdCatalogue::ForgetChildren() {
  _childStart.clear();
  _childList.clear();
  _childrenValid = false;
}

bool KELNmdCatalogue::BuildChildren() {
  uint32_t highest = 0;
  for (const KELNmdCatalogEntry* e : _index) highest = std::max(highest, e->id);
  try {
    _childStart.assign(static_cast<size_t>(highest) + 2, 0);
    // A parent id above every id (damage) names no entry: nothing asks for it.
    for (const KELNmdCatalogEntry* e : _index) {
      if (e->parentId <= highest) ++_childStart[e->parentId + 1];
    }
    for (size_t p = 1; p < _childStart.size(); ++p) _childStart[p] += _childStart[p - 1];
    _childList.assign(_childStart.back(), nullptr);
  } catch (...) {
    ForgetChildren();
    return false;
  }
  std::vector<uint32_t>& next = _childStart;  // filled in place, then shifted back
  for (KELNmdCatalogEntry* e : _index) {
    if (e->parentId <= highest) _childList[next[e->parentId]++] = e;
  }
  for (size_t p = next.size() - 1; p > 0; --p) next[p] = next[p - 1];
  next[0] = 0;
  _childrenValid = true;
  return true;
}

HRESULT KELNmdCatalogue::UpdateEntry(const KELCHAR* name, uint32_t id, uint32_t parentId,
                                     uint16_t kind, KELNmdElement* element, const STATSTG* stat) {
  if (_index.empty()) return STG_E_INVALIDHEADER;
  KELNmdCatalogEntry* found = LookupEntry(id);
  if (found != nullptr) {
    if (element != nullptr) {
      found->Touch();
      element->AddRef();
      if (found->element != nullptr) {
        if (found->previous != nullptr) found->previous->Release(0);
        found->previous = found->element;
      }
      found->element = element;
      if (stat != nullptr) {
        found->stat = *stat;
        found->stat.pwcsName = nullptr;
        found->statKnown = true;
      }
      found->live = 1;
    }
    return S_OK;
  }
  // A name the entry record cannot hold would make the saved document unreadable.
  if (kel::NameUnits(name) > kel::kMaxNameUnits) return STG_E_INVALIDNAME;
  KELNmdCatalogEntry* entry = new (_arena) KELNmdCatalogEntry();
  if (entry == nullptr) return STG_E_INSUFFICIENTMEMORY;
  entry->id = id;
  entry->parentId = parentId;
  entry->kind = kind;
  entry->statKnown = false;
  entry->name = kel::EntryName::Copy(name != nullptr ? name : u"", _arena);
  if (!entry->name) {
    delete entry;
    return STG_E_INSUFFICIENTMEMORY;
  }
  size_t at = IndexPosition(id);
  try {
    _index.insert(_index.begin() + static_cast<std::ptrdiff_t>(at), entry);
  } catch (...) {
    delete entry;
    return STG_E_INSUFFICIENTMEMORY;
  }
  KELNmdCatalogEntry* before = _index[at - 1];
  entry->next = before->next;
  before->next = entry;
  ForgetChildren();
  return S_OK;
}

HRESULT KELNmdCatalogue::FindEntry(uint32_t id, uint32_t mode, STATSTG* stat,
                                   KELNmdElement** element, int statOnly) {
  if (element != nullptr) *element = nullptr;
  if (_index.empty()) return STG_E_INVALIDHEADER;
  KELNmdCatalogEntry* found = LookupEntry(id);
  if (found == nullptr) return STG_E_FILENOTFOUND;
  if (statOnly == 0) {
    HandOut(found, mode, stat, element);
    return S_OK;
  }
  if (stat != nullptr) CopyOut(*found, stat);
  if (found->stat.grfMode != mode) found->Touch();
  found->stat.grfMode = mode;
  return S_OK;
}

void KELNmdCatalogue::HandOut(KELNmdCatalogEntry* found, uint32_t mode, STATSTG* stat,
                              KELNmdElement** element) {
  if (element != nullptr) *element = nullptr;
  if (stat != nullptr) CopyOut(*found, stat);
  // The opener changes the version it is given (its mode, its access time).
  found->Touch();
  found->stat.grfMode = mode;
  if (element != nullptr && found->element != nullptr) {
    *element = found->element;
    if (kel::IsTransacted(mode)) {
      found->element->AddRef();
    } else {
      found->element = nullptr;  // handed over until the next publish
    }
  }
}

HRESULT KELNmdCatalogue::MarkLive(uint32_t childId, uint32_t parentId) {
  if (_index.empty()) return STG_E_INVALIDHEADER;
  if (!_childrenValid && !BuildChildren()) return STG_E_INSUFFICIENTMEMORY;
  if (++_visitStamp == 0) {
    for (KELNmdCatalogEntry* e : _index) e->visitMark = 0;
    _visitStamp = 1;
  }
  // Parent ids of a damaged document may form cycles: every entry is
  // visited at most once, and the walk keeps its own stack.
  std::vector<uint32_t>& parents = _walk;
  parents.clear();
  try {
    if (childId != 0) {
      KELNmdCatalogEntry* child = LookupEntry(childId);
      if (child == nullptr || child->parentId != parentId) return S_OK;
      child->live = 1;
      child->visitMark = _visitStamp;
      if (child->kind != STGTY_STORAGE) return S_OK;
      parents.push_back(child->id);
    } else {
      parents.push_back(parentId);
    }
    while (!parents.empty()) {
      uint32_t parent = parents.back();
      parents.pop_back();
      if (static_cast<size_t>(parent) + 1 >= _childStart.size()) continue;
      for (uint32_t k = _childStart[parent]; k < _childStart[parent + 1]; ++k) {
        KELNmdCatalogEntry* e = _childList[k];
        if (e->visitMark == _visitStamp) continue;
        e->visitMark = _visitStamp;
        e->live = 1;
        parents.push_back(e->id);
      }
    }
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  return S_OK;
}

bool KELNmdCatalogue::GiveBack(uint32_t id, KELNmdElement* version) {
  KELNmdCatalogEntry* entry = LookupEntry(id);
  if (entry == nullptr || entry->element != nullptr) return false;
  entry->Touch();
  entry->element = version;
  return true;
}

KELNmdCatalogue::~KELNmdCatalogue() { Clear(); }

void KELNmdCatalogue::Reserve(size_t count) {
  try {
    _index.reserve(count);
  } catch (...) {
    // The index grows one entry at a time instead.
  }
}

void KELNmdCatalogue::Clear() {
  for (size_t i = 1; i < _index.size(); ++i) delete _index[i];
  if (!_index.empty()) delete _index[0];
  _index.clear();
  ForgetChildren();
}
