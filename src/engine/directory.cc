#include "src/engine/directory.h"

KELNmdDirEntry::KELNmdDirEntry() : id(0), kind(0), handle(nullptr), next(nullptr) {}
KELNmdDirectory::KELNmdDirectory(KELNmdStorageHandle* owner, uint32_t id)
    : id(id), owner(owner), count(0), firstEntry(nullptr) {}
KELNmdDirectory::~KELNmdDirectory() {}
HRESULT KELNmdDirectory::Load(KELNmdElement*) { return E_FAIL; }
uint32_t KELNmdDirectory::RecordSize() const { return 12; }
void KELNmdDirectory::WriteRecord(uint8_t*) const {}
KELNmdDirEntry* KELNmdDirectory::Find(const KELCHAR*) const { return nullptr; }
HRESULT KELNmdDirectory::AddEntry(const KELCHAR*, uint32_t, uint16_t, KELNmdDirEntry** added) {
  if (added != nullptr) *added = nullptr;
  return E_FAIL;
}
HRESULT KELNmdDirectory::RemoveEntry(const KELCHAR*, KELNmdElementHandle** detached) {
  if (detached != nullptr) *detached = nullptr;
  return E_FAIL;
}
HRESULT KELNmdDirectory::RenameEntry(const KELCHAR*, const KELCHAR*) { return E_FAIL; }
