/*
 * Wraps a storage in an object that forwards reading calls to it and answers changing calls
 * itself. Opening a child storage wraps the result again through MakeReadOnlyStorage, so the
 * restriction follows the tree down. Streams are handed out as the inner storage returns them,
 * since only a read mode gets that far. A view holds one reference on its inner storage from
 * constructor to destructor and keeps a reference count of its own.
 */
#include "src/wrapper/read_only_storage.h"

#include <new>

#include "src/contracts/guid.h"

namespace kel {
namespace wrapper {
namespace {

constexpr uint32_t kAccessBits = 0xFu;

class ReadOnlyStorage final : public KELIStorage {
 public:
  explicit ReadOnlyStorage(KELIStorage* inner) : _inner(inner) { _inner->AddRef(); }
  ReadOnlyStorage(const ReadOnlyStorage&) = delete;
  ReadOnlyStorage& operator=(const ReadOnlyStorage&) = delete;

  HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_NOINTERFACE;
    *ppv = nullptr;
    if (!SameGuid(riid, IID_IStorage)) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<KELIStorage*>(this);
    return S_OK;
  }
  uint32_t KEL_CALL AddRef() override { return ++_refCount; }
  uint32_t KEL_CALL Release() override {
    // The last reference is not counted down: the object is deleted and a literal 0 returned,
    // because _refCount is gone by then.
    if (_refCount > 1) return --_refCount;
    delete this;
    return 0;
  }

  HRESULT KEL_CALL CreateStream(const KELCHAR*, uint32_t, uint32_t, uint32_t,
                                KELIFStream** stream) override {
    // The out pointer is cleared although the call is refused, so a caller that looks at the
    // pointer finds null.
    if (stream != nullptr) *stream = nullptr;
    return STG_E_INVALIDFLAG;
  }
  HRESULT KEL_CALL OpenStream(const KELCHAR* name, void* reserved1, uint32_t mode,
                              uint32_t reserved2, KELIFStream** stream) override {
    // STGM_READ is 0, so the whole low digit of the mode must be 0: 0x10 (share exclusive, read)
    // passes, 0x12 (the same with read-write) is refused before the inner storage sees it.
    if ((mode & kAccessBits) != STGM_READ) return STG_E_INVALIDFLAG;
    return _inner->OpenStream(name, reserved1, mode, reserved2, stream);
  }
  HRESULT KEL_CALL CreateStorage(const KELCHAR*, uint32_t, uint32_t, uint32_t,
                                 KELIStorage** storage) override {
    if (storage != nullptr) *storage = nullptr;
    return STG_E_INVALIDFLAG;
  }
  HRESULT KEL_CALL OpenStorage(const KELCHAR* name, KELIStorage* priority, uint32_t mode,
                               SNB exclude, uint32_t reserved, KELIStorage** storage) override {
    if ((mode & kAccessBits) != STGM_READ) return STG_E_INVALIDFLAG;
    if (storage == nullptr) return STG_E_INVALIDPOINTER;
    KELIStorage* child = nullptr;
    HRESULT rc = _inner->OpenStorage(name, priority, mode, exclude, reserved, &child);
    if (rc != S_OK) return rc;
    KELIStorage* view = nullptr;
    rc = MakeReadOnlyStorage(child, &view);
    // The view took its own reference, so the one from OpenStorage goes back here: a child that
    // starts at 1 goes to 2 with the view and back to 1. When no view could be made, this same
    // call gives up the child.
    child->Release();
    if (rc == S_OK) *storage = view;
    return rc;
  }
  // Copying out reads this storage only.
  HRESULT KEL_CALL CopyTo(uint32_t excludedCount, const IID* excludedIids, SNB exclude,
                          KELIStorage* destination) override {
    return _inner->CopyTo(excludedCount, excludedIids, exclude, destination);
  }
  HRESULT KEL_CALL MoveElementTo(const KELCHAR*, KELIStorage*, const KELCHAR*,
                                 uint32_t) override {
    return STG_E_ACCESSDENIED;
  }
  // No change goes through the view, so nothing is pending; success is answered without telling
  // the inner storage.
  HRESULT KEL_CALL Commit(uint32_t) override { return S_OK; }
  HRESULT KEL_CALL Revert() override { return S_OK; }
  HRESULT KEL_CALL EnumElements(uint32_t reserved1, void* reserved2, uint32_t reserved3,
                                KELIEnumSTATSTG** enumerator) override {
    return _inner->EnumElements(reserved1, reserved2, reserved3, enumerator);
  }
  HRESULT KEL_CALL DestroyElement(const KELCHAR*) override { return STG_E_ACCESSDENIED; }
  HRESULT KEL_CALL RenameElement(const KELCHAR*, const KELCHAR*) override {
    return STG_E_ACCESSDENIED;
  }
  HRESULT KEL_CALL SetElementTimes(const KELCHAR*, const FILETIME*, const FILETIME*,
                                   const FILETIME*) override {
    return STG_E_ACCESSDENIED;
  }
  HRESULT KEL_CALL SetClass(REFCLSID) override { return STG_E_ACCESSDENIED; }
  HRESULT KEL_CALL SetStateBits(uint32_t, uint32_t) override { return STG_E_ACCESSDENIED; }
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) override {
    HRESULT rc = _inner->Stat(stat, statFlag);
    // Keeps share and other bits and clears the access digit, so 0x12 is reported as 0x10.
    // KELNmdStorage::CopyTo opens the source's children with the mode reported here, and
    // OpenStream and OpenStorage above would refuse it if a write access were left in.
    if (rc == S_OK && stat != nullptr) stat->grfMode &= ~kAccessBits;
    return rc;
  }

 private:
  // Private, so that a view ends through Release and cannot be deleted from outside or put on the
  // stack.
  ~ReadOnlyStorage() { _inner->Release(); }

  KELIStorage* _inner;
  // Starts at 1 for the caller of MakeReadOnlyStorage, which therefore hands the view out without
  // AddRef.
  uint32_t _refCount = 1;
};

}  // namespace

HRESULT MakeReadOnlyStorage(KELIStorage* inner, KELIStorage** view) {
  *view = nullptr;
  if (inner == nullptr) return STG_E_INVALIDPOINTER;
  ReadOnlyStorage* made = new (std::nothrow) ReadOnlyStorage(inner);
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  *view = made;
  return S_OK;
}

}  // namespace wrapper
}  // namespace kel
