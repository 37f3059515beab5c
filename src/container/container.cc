#include "src/container/container.h"

#include <new>

#include "src/container/catalog.h"
#include "src/container/element.h"
#include "src/container/file_context.h"

KELNmdContainer::KELNmdContainer(KELNmdFileContext* context, const KELCHAR* rootName,
                                 HRESULT& result, int create)
    : entries(nullptr),
      block(nullptr),
      oldBlockOffset(0),
      oldBlockLength(0),
      entryCount(1),
      lastId(2),
      streamBytes(0),
      blockOffset(0),
      blockLength(0),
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
  space.StopTrimming();
  for (size_t i = 1; i < _index.size(); ++i) delete _index[i];
  if (!_index.empty()) delete _index[0];
  _index.clear();
  entries = nullptr;
  ForgetChildren();
  // The free space is emptied before the block goes: it points at the block's
  // file context.
  space.Clear();
  space.Attach(nullptr);
  delete block;
  block = nullptr;
}
