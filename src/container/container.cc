#include "src/container/container.h"

#include <new>

#include "src/container/catalog.h"
#include "src/container/element.h"
#include "src/container/file_context.h"
#include "src/container/save_catalogue.h"
#include "src/contracts/clock.h"
#include "src/contracts/names.h"

KELNmdContainer::KELNmdContainer(KELNmdFileContext* context, const KELCHAR* rootName,
                                 HRESULT& result, int create)
    : block(nullptr),
      oldBlockOffset(0),
      oldBlockLength(0),
      entryCount(1),
      streamBytes(0),
      blockOffset(0),
      blockLength(0),
      _tornDown(false) {
  result = S_OK;
  catalogue.UseArena(&arena);
  // Until the block element exists the file context stays its maker's.
  block = new (std::nothrow) KELNmdElement(0, context, this, result, create);
  if (block == nullptr) {
    result = STG_E_INSUFFICIENTMEMORY;
    return;
  }
  if (result != S_OK) return;
  if (!space.Ready()) {
    result = STG_E_INSUFFICIENTMEMORY;
    return;
  }
  space.Attach(context);
  if (create != 0) {
    KELNmdCatalogEntry* root = new (std::nothrow) KELNmdCatalogEntry();
    if (root == nullptr) {
      result = STG_E_INSUFFICIENTMEMORY;
      return;
    }
    root->id = 2;
    root->parentId = 0;
    root->kind = STGTY_STORAGE;
    root->name = kel::EntryName::Copy(rootName);
    if (rootName != nullptr && !root->name) {
      delete root;
      result = STG_E_INSUFFICIENTMEMORY;
      return;
    }
    result = catalogue.AppendEntry(root);
  }
}

KELNmdContainer::~KELNmdContainer() { Teardown(); }

void KELNmdContainer::Teardown() {
  if (_tornDown) return;
  _tornDown = true;
  // Room freed from here on stays in the byte array: the document on the
  // medium may still name it.
  space.StopTrimming();
  catalogue.Clear();
  // The free space is emptied before the block goes: it points at the block's
  // file context.
  space.Clear();
  space.Attach(nullptr);
  delete block;
  block = nullptr;
}

bool KELNmdContainer::FindKind(uint32_t id, uint16_t* kind) const {
  const KELNmdCatalogEntry* entry = catalogue.LookupEntry(id);
  if (entry == nullptr) return false;
  *kind = entry->kind;
  return true;
}

HRESULT KELNmdContainer::StatOf(uint32_t id, STATSTG* stat) {
  KELNmdElement* unused = nullptr;
  return catalogue.FindEntry(id, 0, stat, &unused, 1);
}

HRESULT KELNmdContainer::OpenChild(uint32_t parentId, uint32_t childId, uint32_t mode,
                                   KELNmdElement** child) {
  *child = nullptr;
  if (catalogue.Root() == nullptr) return STG_E_INVALIDHEADER;
  KELNmdCatalogEntry* entry = catalogue.LookupEntry(childId);
  if (entry == nullptr) return STG_E_FILENOTFOUND;
  // Parent ids are set when an element is made and never change: an entry
  // that is not this storage's child means a damaged directory, and following
  // it could loop back up the tree.
  if (entry->parentId != parentId || childId == parentId) return STG_E_DOCFILECORRUPT;
  // An element is a storage or a stream; a record of any other kind cannot
  // say how its data is to be read.
  if (entry->kind != STGTY_STORAGE && entry->kind != STGTY_STREAM) return STG_E_DOCFILECORRUPT;
  if (entry->element == nullptr) return STG_E_REVERTED;
  STATSTG entryStat;
  KELNmdElement* version = nullptr;
  catalogue.HandOut(entry, mode, &entryStat, &version);
  if (version == nullptr) return STG_E_REVERTED;
  kel::CopyStat(entryStat, &version->stat);
  // The kind decides how reads move (a stream's position moves on, a
  // storage's does not) and what Stat reports: it is the entry's, never a
  // type that a damaged entry record holds in its stat.
  version->kind = entry->kind;
  version->stat.type = entry->kind;
  version->stat.grfMode = mode;
  version->stat.atime = kel::Now();
  *child = version;
  return S_OK;
}

HRESULT KELNmdContainer::Publish(KELNmdElement* version, const KELCHAR* name, uint32_t parentId) {
  HRESULT rc = catalogue.UpdateEntry(name, version->id, parentId, version->kind, version,
                                     &version->stat);
  if (version->id == kel::kRootId && rc == S_OK) rc = kel::SaveCatalogue(this);
  return rc;
}

bool KELNmdContainer::GiveBack(uint32_t id, KELNmdElement* version) {
  return catalogue.GiveBack(id, version);
}

HRESULT KELNmdContainer::MarkLive(uint32_t childId, uint32_t parentId) {
  return catalogue.MarkLive(childId, parentId);
}

HRESULT KELNmdContainer::NewElementId(uint32_t* id) { return catalogue.NewElementId(id); }
