#include "src/container/catalog.h"

KELNmdCatalogEntry::KELNmdCatalogEntry()
    : id(0),
      parentId(0),
      kind(0),
      stat(),
      live(0),
      element(nullptr),
      previous(nullptr),
      next(nullptr) {}
KELNmdCatalogEntry::~KELNmdCatalogEntry() {}
HRESULT KELNmdContainer::NewElementId(uint32_t* id) {
  *id = 0;
  return E_FAIL;
}
HRESULT KELNmdContainer::UpdateEntry(const KELCHAR*, uint32_t, uint32_t, uint16_t, KELNmdElement*,
                                     const STATSTG*) {
  return E_FAIL;
}
HRESULT KELNmdContainer::FindEntry(uint32_t, uint32_t, STATSTG*, KELNmdElement** element, int) {
  *element = nullptr;
  return E_FAIL;
}
HRESULT KELNmdContainer::MarkLive(uint32_t, uint32_t) { return E_FAIL; }
KELNmdCatalogEntry* KELNmdContainer::LookupEntry(uint32_t) const { return nullptr; }
HRESULT KELNmdContainer::AppendEntry(KELNmdCatalogEntry* entry) {
  delete entry;
  return E_FAIL;
}
void KELNmdContainer::Teardown() {}
size_t KELNmdContainer::IndexPosition(uint32_t) const { return 0; }
void KELNmdContainer::ForgetChildren() {}
namespace kel {
KELCHAR* CopyName(const KELCHAR*) { return nullptr; }
bool SameName(const KELCHAR*, const KELCHAR*) { return false; }
}  // namespace kel
