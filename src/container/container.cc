#include "src/container/container.h"

#include <new>

#include "src/container/catalog.h"
#include "src/container/element.h"
#include "src/container/file_context.h"

KELNmdContainer::KELNmdContainer(KELNmdFileContext* context, const KELCHAR* rootName,
                                 HRESULT& result, int create)
    : entries(nullptr),
      freeSpace(nullptr),
      lastFree(nullptr),
      block(nullptr),
      oldBlockOffset(0),
      oldBlockLength(0),
      entryCount(1),
      lastId(2),
      streamBytes(0),
      end(64),
      trimEnd(1),
      blockOffset(0),
      blockLength(0),
      pending(nullptr),
      freeIndex(true),
      pendingIndex(false),
      _childrenValid(false),
      _tornDown(false),
      _visitStamp(0) {
  result = S_OK;
  // Until the block element exists the file context stays its maker's.
  block = new (std::nothrow) KELNmdElement(0, context, this, result, create);
  if (block == nullptr) {
    result = STG_E_INSUFFICIENTMEMORY;
    return;
  }
  if (result != S_OK) return;
  HRESULT ignored = S_OK;
  freeSpace = new (std::nothrow) KELNmdElement(1, context, this, ignored, create);
  pending = new (std::nothrow) KELNmdElement();
  if (freeSpace == nullptr || pending == nullptr) {
    result = STG_E_INSUFFICIENTMEMORY;
    return;
  }
  if (create != 0) {
    KELNmdCatalogEntry* root = new (std::nothrow) KELNmdCatalogEntry();
    if (root == nullptr) {
      result = STG_E_INSUFFICIENTMEMORY;
      return;
    }
    root->id = 2;
    root->parentId = 0;
    root->kind = STGTY_STORAGE;
    root->name.reset(kel::CopyName(rootName));
    if (rootName != nullptr && !root->name) {
      delete root;
      result = STG_E_INSUFFICIENTMEMORY;
      return;
    }
    result = AppendEntry(root);
  }
}

KELNmdContainer::~KELNmdContainer() { Teardown(); }

void KELNmdContainer::Teardown() {
  if (_tornDown) return;
  _tornDown = true;
  // Room freed from here on stays in the byte array: the document on the
  // medium may still name it.
  trimEnd = 0;
  for (size_t i = 1; i < _index.size(); ++i) delete _index[i];
  if (!_index.empty()) delete _index[0];
  _index.clear();
  entries = nullptr;
  ForgetChildren();
  delete block;
  block = nullptr;
  delete freeSpace;
  freeSpace = nullptr;
  lastFree = nullptr;
  freeIndex.Clear();
  delete pending;
  pending = nullptr;
  pendingIndex.Clear();
  freshRuns.clear();
}
