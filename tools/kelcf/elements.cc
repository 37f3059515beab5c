/*
 * Finds elements by enumerating a storage one record at a time, and opens or creates nested
 * storages along a list of names. Each step of a walk looks the name up in the innermost storage
 * opened so far and then appends the result, which becomes the parent for the next step.
 * Committing runs over the same chain in the opposite direction and ends at the root.
 */
#include "tools/kelcf/elements.h"

#include <algorithm>
#include <memory>

#include "tools/kelcf/element_paths.h"
#include "tools/kelcf/errors.h"
#include "tools/kelcf/text.h"

namespace kelcf {

HRESULT ListChildren(KELIStorage* storage, std::vector<Child>* out) {
  out->clear();
  Ref<KELIEnumSTATSTG> items;
  HRESULT rc = storage->EnumElements(0, nullptr, 0, items.out());
  if (rc != S_OK) return rc;
  try {
    while (true) {
      STATSTG one;
      KELNmdClearStatStg(&one);
      uint32_t got = 0;
      rc = items->Next(1, &one, &got);
      if (KEL_FAILED(rc)) return rc;
      if (got == 0) break;
      // The enumerator hands over the name's memory. The guard frees it on each turn, even when
      // the conversion or push_back below throws.
      std::unique_ptr<KELCHAR, void (*)(void*)> name(one.pwcsName, KELNmdTaskMemFree);
      out->push_back({FromUnits(one.pwcsName), one.type, one.cbSize.QuadPart, one.clsid, one.ctime,
                      one.mtime});
    }
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  std::sort(out->begin(), out->end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  return S_OK;
}

HRESULT FindChild(KELIStorage* storage, const std::u16string& name, STATSTG* stat) {
  KELNmdClearStatStg(stat);
  Ref<KELIEnumSTATSTG> items;
  HRESULT rc = storage->EnumElements(0, nullptr, 0, items.out());
  if (rc != S_OK) return rc;
  while (true) {
    STATSTG one;
    KELNmdClearStatStg(&one);
    uint32_t got = 0;
    rc = items->Next(1, &one, &got);
    if (KEL_FAILED(rc)) return rc;
    if (got == 0) return STG_E_FILENOTFOUND;
    bool same = one.pwcsName != nullptr && name == one.pwcsName;
    // Freed before the record is copied out, so the caller receives a null pwcsName and has
    // nothing to release.
    KELNmdTaskMemFree(one.pwcsName);
    one.pwcsName = nullptr;
    if (same) {
      *stat = one;
      return S_OK;
    }
  }
}

HRESULT StorageChain::Walk(const std::string& doc, const std::vector<std::u16string>& parts,
                           uint32_t mode, bool create) {
  std::vector<std::u16string> done;
  for (const std::u16string& part : parts) {
    KELIStorage* here = Last();
    STATSTG stat;
    HRESULT rc = FindChild(here, part, &stat);
    // Added before any check, so a message names the path down to the part that failed: if "b" of
    // /a/b/c is missing, it says /a/b.
    done.push_back(part);
    Ref<KELIStorage> next;
    if (rc == S_OK && stat.type != STGTY_STORAGE) {
      Fail(create ? "create" : "open", Subject(doc, done), STG_E_INVALIDFUNCTION,
           "it is a stream, not a storage");
      return STG_E_INVALIDFUNCTION;
    }
    if (rc == S_OK) {
      rc = here->OpenStorage(part.c_str(), nullptr, mode, nullptr, 0, next.out());
    } else if (rc == STG_E_FILENOTFOUND && create) {
      rc = here->CreateStorage(part.c_str(), mode, 0, 0, next.out());
    }
    // Also catches a failed lookup: when neither branch above ran, rc still holds the code from
    // FindChild.
    if (rc != S_OK) {
      Fail(create ? "create" : "open", Subject(doc, done), rc);
      return rc;
    }
    try {
      _chain.push_back(std::move(next));
    } catch (...) {
      Fail("open", Subject(doc, done), STG_E_INSUFFICIENTMEMORY);
      return STG_E_INSUFFICIENTMEMORY;
    }
  }
  return S_OK;
}

HRESULT StorageChain::CommitAll() {
  for (auto it = _chain.rbegin(); it != _chain.rend(); ++it) {
    // Stops at the first failure, which leaves the storages further out and the root uncommitted.
    HRESULT rc = (*it)->Commit(STGC_DEFAULT);
    if (rc != S_OK) return rc;
  }
  return _root->Commit(STGC_DEFAULT);
}

}  // namespace kelcf
