// KELNmdStorage: the members that reach the storage behind the wrapper. The
// root openings are in file_root.cc and mem_root.cc, CopyTo in
// recursive_copy.cc.
#include "kelsyscompfile/storage.h"

#include "src/contracts/owners.h"
#include "src/contracts/settings.h"
#include "src/wrapper/holders.h"
#include "src/wrapper/modes.h"
#include "src/wrapper/wrapper_access.h"

using kel::wrapper::WrapperGuard;

KELNmdStorage::KELNmdStorage() : _holder(nullptr) {}

KELNmdStorage::~KELNmdStorage() { delete _holder; }

KELNmdStorage::KELNmdStorage(const KELNmdStorage& other) : _holder(other._holder) {}

KELNmdStorage& KELNmdStorage::operator=(const KELNmdStorage& other) {
  _holder = other._holder;
  return *this;
}

// Opens the named child, or creates it when there is none. The recursive copy relies on this: it
// only opens destination elements and never creates them itself. Wrapper and holder are allocated
// before the storage is called, so running out of memory for them leaves the document untouched.
HRESULT KELNmdStorage::OpenStorage(const KELCHAR* name, uint32_t mode, KELNmdStorage*& out) {
  out = nullptr;
  if (_holder == nullptr || _holder->storage == nullptr) return STG_E_INVALIDHANDLE;
  WrapperGuard<KELNmdStorage> child(KELNmdWrapperAccess::NewStorage());
  if (child.get() == nullptr) return STG_E_INSUFFICIENTMEMORY;
  KELNmdStgHolder* holder = new (std::nothrow) KELNmdStgHolder();
  if (holder == nullptr) return STG_E_INSUFFICIENTMEMORY;
  // From here the guard frees the holder together with the wrapper on every early return.
  KELNmdWrapperAccess::Holder(child.get()) = holder;

  // For example 0xF0000002 becomes 0x12, and 0x10012 when the setting is 'T'. The same mode serves
  // both the open and the create.
  uint32_t childMode = kel::wrapper::ChildStorageMode(mode, kel::QxdirSetting());
  HRESULT rc =
      _holder->storage->OpenStorage(name, nullptr, childMode, nullptr, 0, &holder->storage);
  // Only a missing element leads to creation; any other failure, such as a refused access, goes
  // back to the caller.
  if (rc == STG_E_FILENOTFOUND) {
    holder->storage = nullptr;
    rc = _holder->storage->CreateStorage(name, childMode, 0, 0, &holder->storage);
  }
  // A failing call hands out nothing, whatever it left in the field.
  if (rc != S_OK) {
    holder->storage = nullptr;
    return rc;
  }
  // The guard lets go only after success, and from then on the caller ends the child with Close.
  out = child.Release();
  return S_OK;
}

HRESULT KELNmdStorage::OpenStream(const KELCHAR* name, uint32_t mode, KELNmdStream*& out) {
  out = nullptr;
  if (_holder == nullptr || _holder->storage == nullptr) return STG_E_INVALIDHANDLE;
  WrapperGuard<KELNmdStream> child(KELNmdWrapperAccess::NewStream());
  if (child.get() == nullptr) return STG_E_INSUFFICIENTMEMORY;
  KELNmdStreamHolder* holder = new (std::nothrow) KELNmdStreamHolder();
  if (holder == nullptr) return STG_E_INSUFFICIENTMEMORY;
  KELNmdWrapperAccess::Holder(child.get()) = holder;

  // Streams take the mode without the QXDIR setting, so STGM_TRANSACTED is not added for them as
  // it is for storages.
  uint32_t childMode = kel::wrapper::ChildStreamMode(mode);
  HRESULT rc = _holder->storage->OpenStream(name, nullptr, childMode, 0, &holder->stream);
  if (rc == STG_E_FILENOTFOUND) {
    holder->stream = nullptr;
    rc = _holder->storage->CreateStream(name, childMode, 0, 0, &holder->stream);
  }
  if (rc != S_OK) {
    holder->stream = nullptr;
    return rc;
  }
  out = child.Release();
  return S_OK;
}

// Gives one element a call; the position lives in the enumerator kept in the holder. The code of
// Next is passed on unchanged, and CopyStep stops at anything but S_OK. An enumerator that has
// reached its end is kept, so a second pass needs a nonzero `restart`.
HRESULT KELNmdStorage::EnumElements(STATSTG* stat, short restart) {
  if (_holder == nullptr || _holder->storage == nullptr) return STG_E_INVALIDHANDLE;
  if (restart != 0 || _holder->enumerator == nullptr) {
    // Cleared before asking again, so a failed restart leaves no released
    // enumerator behind.
    kel::ReleaseInto(&_holder->enumerator);
    // Stored only after success, so after a failure the next call asks the storage again.
    KELIEnumSTATSTG* fresh = nullptr;
    HRESULT rc = _holder->storage->EnumElements(0, nullptr, 0, &fresh);
    if (rc != S_OK) return rc;
    _holder->enumerator = fresh;
  }
  uint32_t fetched = 0;
  return _holder->enumerator->Next(1, stat, &fetched);
}

HRESULT KELNmdStorage::Stat(STATSTG* stat, uint32_t statFlag) {
  if (_holder == nullptr || _holder->storage == nullptr) return STG_E_INVALIDHANDLE;
  return _holder->storage->Stat(stat, statFlag);
}

HRESULT KELNmdStorage::RenameElement(const KELCHAR* oldName, const KELCHAR* newName) {
  if (_holder == nullptr || _holder->storage == nullptr) return STG_E_INVALIDHANDLE;
  return _holder->storage->RenameElement(oldName, newName);
}

HRESULT KELNmdStorage::DestroyElement(const KELCHAR* name) {
  if (_holder == nullptr || _holder->storage == nullptr) return STG_E_INVALIDHANDLE;
  return _holder->storage->DestroyElement(name);
}

// Changes in a transacted child reach only its parent, so nested storages are committed from the
// innermost outwards, as CopyStorage does.
HRESULT KELNmdStorage::Commit() {
  if (_holder == nullptr || _holder->storage == nullptr) return STG_E_INVALIDHANDLE;
  return _holder->storage->Commit(STGC_DEFAULT);
}

HRESULT KELNmdStorage::Revert() {
  if (_holder == nullptr || _holder->storage == nullptr) return STG_E_INVALIDHANDLE;
  return _holder->storage->Revert();
}

// Ends the wrapper's life even when it returns a failure, so the pointer must not be used
// afterwards. It suits only wrappers made with new; the local one in CopyTo is left to its
// destructor.
HRESULT KELNmdStorage::Close(int discard) {
  HRESULT rc = _holder != nullptr ? _holder->Close(discard) : S_OK;
  // The destructor frees the holder and whatever it still holds, whatever
  // Close answered.
  delete this;
  return rc;
}

// The pointer comes without a new reference: a caller that keeps it beyond this wrapper's Close
// must AddRef it first.
KELIStorage* KELNmdStorage::GetPtrToStgInf() {
  return _holder != nullptr ? _holder->storage : nullptr;
}
