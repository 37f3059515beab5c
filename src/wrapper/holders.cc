/*
 * Gives back the references a wrapper's holder owns: Close drops the storage early and leaves it
 * null, so that the destructor does not release it again.
 */
#include "src/wrapper/holders.h"

#include "src/contracts/owners.h"

KELNmdStgHolder::KELNmdStgHolder() : storage(nullptr), enumerator(nullptr) {}

KELNmdStgHolder::~KELNmdStgHolder() {
  if (enumerator != nullptr) enumerator->Release();
  if (storage != nullptr) storage->Release();
}

// A running enumerator is not released here but stays until the destructor.
HRESULT KELNmdStgHolder::Close(int /*discard*/) {
  kel::ReleaseInto(&storage);
  return S_OK;
}

int KELNmdStgHolder::IsPlain() const { return 1; }

KELIStorage* KELNmdStgHolder::OldStorage() const { return nullptr; }

KELNmdStreamHolder::KELNmdStreamHolder() : stream(nullptr), written(0) {}

KELNmdStreamHolder::~KELNmdStreamHolder() {
  if (stream != nullptr) stream->Release();
}
