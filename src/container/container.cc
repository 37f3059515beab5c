#include "src/container/container.h"

KELNmdContainer::KELNmdContainer(KELNmdFileContext*, const KELCHAR*, HRESULT& result, int)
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
      _tornDown(false) {
  result = E_FAIL;
}
KELNmdContainer::~KELNmdContainer() {}
