/*
 * Puts the KELIStorage interface on top of a counted storage handle: the supported calls check the
 * output pointer, if there is one, and the handle, then forward. Children are built by
 * constructors that create or open their element under this object's handle and report through an
 * HRESULT reference, so both the pointer and that code are tested before a child is handed out.
 * Without a handle, calls that would forward answer STG_E_REVERTED. The reference counts of object
 * and handle move together.
 */
#include "kelsyscompfile/int_storage.h"

#include <memory>
#include <new>

#include "src/contracts/guid.h"
#include "src/contracts/owners.h"
#include "src/contracts/settings.h"
#include "src/engine/enum_statstg.h"
#include "src/engine/int_stream.h"
#include "src/engine/storage_handle.h"

KELNmdIntStg::KELNmdIntStg(KELILockBytes* byteArray, const KELCHAR* name, uint32_t mode,
                           KELNmdIntStg* parent, HRESULT& result, uint16_t create)
    : handle(nullptr), refCount(1) {
  KELNmdStorageHandle* parentHandle = parent != nullptr ? parent->handle : nullptr;
  // Passing a null handle on would look like a call without a parent, so a parent that has none is
  // refused here.
  if (parent != nullptr && parentHandle == nullptr) {
    result = STG_E_REVERTED;
    return;
  }
  // Null beforehand, so handle gets a defined value even if the call fails without setting it.
  KELNmdElementHandle* made = nullptr;
  if (create == 1) {
    result = kel::CreateElement(byteArray, name, mode, STGTY_STORAGE, parentHandle, &made);
  } else {
    result = kel::OpenElement(byteArray, name, mode, STGTY_STORAGE, parentHandle, &made);
  }
  // Kind 1 handles are always storage handles.
  handle = static_cast<KELNmdStorageHandle*>(made);
}

KELNmdIntStg::~KELNmdIntStg() {
  // Gives up one reference without closing: after the last Release the handle is already closed,
  // after a failed construction it is not.
  if (handle != nullptr) handle->Release();
  handle = nullptr;
}

HRESULT KELNmdIntStg::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  if (!kel::SameGuid(riid, IID_IStorage)) return E_NOINTERFACE;
  // This reference belongs to the caller and raises the handle's count too.
  AddRef();
  *ppv = static_cast<KELIStorage*>(this);
  return S_OK;
}

uint32_t KELNmdIntStg::AddRef() {
  if (handle != nullptr) handle->AddRef();
  return ++refCount;
}

uint32_t KELNmdIntStg::Release() {
  if (refCount <= 1) {
    // Close comes first because it needs the handle, which may go with the destructor's Release.
    // That Release gives up this object's own reference, so none is given up here: with one AddRef
    // and two Releases the handle sees +1, -1 and, on deletion, the last -1.
    if (handle != nullptr) handle->Close(0);
    delete this;
    return 0;
  }
  if (handle != nullptr) handle->Release();
  return --refCount;
}

namespace {

// Streams that the own storage object opens or creates are transacted when
// the process-wide settings ask for it at that open.
uint32_t StreamMode(uint32_t mode) {
  // The setting only adds the flag; a caller's own STGM_TRANSACTED is kept when the setting is
  // off.
  return kel::OwnStreamsTransacted() ? mode | STGM_TRANSACTED : mode;
}

}  // namespace

HRESULT KELNmdIntStg::CreateStream(const KELCHAR* name, uint32_t mode, uint32_t, uint32_t,
                                   KELIFStream** stream) {
  if (stream == nullptr) return STG_E_INVALIDPOINTER;
  *stream = nullptr;
  if (handle == nullptr) return STG_E_REVERTED;
  HRESULT rc = S_OK;
  kel::Reference<KELNmdIntStream> made(new (std::nothrow)
                                           KELNmdIntStream(name, StreamMode(mode), handle, rc, 1));
  // Tested before rc: when the allocation fails the constructor never ran and rc still reads S_OK.
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  if (rc != S_OK) return rc;
  *stream = made.release();
  return S_OK;
}

HRESULT KELNmdIntStg::OpenStream(const KELCHAR* name, void*, uint32_t mode, uint32_t,
                                 KELIFStream** stream) {
  // *stream is written only on success; until then it keeps the caller's value.
  if (stream == nullptr) return STG_E_INVALIDPOINTER;
  if (handle == nullptr) return STG_E_REVERTED;
  HRESULT rc = S_OK;
  kel::Reference<KELNmdIntStream> made(new (std::nothrow)
                                           KELNmdIntStream(name, StreamMode(mode), handle, rc, 0));
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  if (rc != S_OK) return rc;
  *stream = made.release();
  return S_OK;
}

HRESULT KELNmdIntStg::CreateStorage(const KELCHAR* name, uint32_t mode, uint32_t, uint32_t,
                                    KELIStorage** storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  if (handle == nullptr) return STG_E_REVERTED;
  HRESULT rc = S_OK;
  // A failed child is deleted, not released: that gives up whatever handle
  // construction left, without closing it.
  std::unique_ptr<KELNmdIntStg> made(new (std::nothrow)
                                         KELNmdIntStg(nullptr, name, mode, this, rc, 1));
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  if (rc != S_OK) return rc;
  *storage = made.release();
  return S_OK;
}

HRESULT KELNmdIntStg::OpenStorage(const KELCHAR* name, KELIStorage*, uint32_t mode, SNB, uint32_t,
                                  KELIStorage** storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  if (handle == nullptr) return STG_E_REVERTED;
  HRESULT rc = S_OK;
  std::unique_ptr<KELNmdIntStg> made(new (std::nothrow)
                                         KELNmdIntStg(nullptr, name, mode, this, rc, 0));
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  if (rc != S_OK) return rc;  // deleted as in CreateStorage
  *storage = made.release();
  return S_OK;
}

HRESULT KELNmdIntStg::CopyTo(uint32_t, const IID*, SNB, KELIStorage*) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT KELNmdIntStg::MoveElementTo(const KELCHAR*, KELIStorage*, const KELCHAR*, uint32_t) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

// The flags argument is ignored, so every value commits in the same way.
HRESULT KELNmdIntStg::Commit(uint32_t) {
  return handle != nullptr ? handle->Commit() : STG_E_REVERTED;
}

HRESULT KELNmdIntStg::Revert() { return STG_E_UNIMPLEMENTEDFUNCTION; }

HRESULT KELNmdIntStg::EnumElements(uint32_t, void*, uint32_t, KELIEnumSTATSTG** enumerator) {
  if (enumerator == nullptr) return STG_E_INVALIDPOINTER;
  if (handle == nullptr) return STG_E_REVERTED;
  // Null beforehand, so the failure branch can tell whether there is an enumerator to give up.
  KELNmdEnumSTATSTG* made = nullptr;
  HRESULT rc = handle->EnumElements(&made);
  if (rc != S_OK) {
    if (made != nullptr) made->Release();
    return rc;
  }
  *enumerator = made;
  return S_OK;
}

HRESULT KELNmdIntStg::DestroyElement(const KELCHAR* name) {
  return handle != nullptr ? handle->DestroyElement(name) : STG_E_REVERTED;
}

HRESULT KELNmdIntStg::RenameElement(const KELCHAR* oldName, const KELCHAR* newName) {
  return handle != nullptr ? handle->RenameElement(oldName, newName) : STG_E_REVERTED;
}

// Element times cannot be set: all arguments are ignored and nothing changes.
HRESULT KELNmdIntStg::SetElementTimes(const KELCHAR*, const FILETIME*, const FILETIME*,
                                      const FILETIME*) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT KELNmdIntStg::SetClass(REFCLSID clsid) {
  return handle != nullptr ? handle->SetClass(clsid) : STG_E_REVERTED;
}

HRESULT KELNmdIntStg::SetStateBits(uint32_t, uint32_t) { return STG_E_UNIMPLEMENTEDFUNCTION; }

HRESULT KELNmdIntStg::Stat(STATSTG* stat, uint32_t statFlag) {
  // A missing record gives E_FAIL even without a handle, matching KELNmdElementHandle::Stat, which
  // also tests the record before the handle's state.
  if (handle == nullptr) return stat == nullptr ? E_FAIL : STG_E_REVERTED;
  return handle->Stat(stat, statFlag);
}
