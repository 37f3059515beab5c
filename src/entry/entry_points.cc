// The exported entry points: back-end selection for creating and testing,
// selection by content for opening, and the class id functions.
#include <new>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/int_storage.h"
#include "src/contracts/settings.h"
#include "src/entry/own_format_tests.h"
#include "src/platform/platform.h"

namespace {

// Refreshes the selector from STGFORMAT (when set) and says whether the own
// back-end is selected.
bool OwnBackEndSelected() { return kel::RefreshBackEndSelector() == 'D'; }

// Builds the own storage object and hands it over, or disposes of it.
HRESULT MakeOwnStorage(KELILockBytes* bytes, const KELCHAR* path, uint32_t mode, uint16_t create,
                       KELIStorage** storage) {
  HRESULT rc = S_OK;
  // The constructor reports its outcome through rc, so a non-null object can still be a failed
  // one; nothrow turns a failed allocation into null instead of an exception.
  KELNmdIntStg* made = new (std::nothrow) KELNmdIntStg(bytes, path, mode, nullptr, rc, create);
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  if (rc != S_OK) {
    // The failed object is given up through its reference count, and *storage is not written, so
    // the null that each caller stored first stands.
    made->Release();
    return rc;
  }
  *storage = made;
  return S_OK;
}

}  // namespace

HRESULT KEL_CALL KELNmdCreateDocFile(const KELCHAR* path, uint32_t mode, uint32_t reserved,
                                     KELIStorage** storage) {
  if (!OwnBackEndSelected()) {
    return kel::platform::StgCreateDocfile(path, mode, reserved, storage);
  }
  // Checked only on the own path; the platform branch above receives a null storage as it came.
  // The own path also ignores reserved.
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  return MakeOwnStorage(nullptr, path, mode, 1, storage);
}

HRESULT KEL_CALL KELNmdOpenStorage(const KELCHAR* path, KELIStorage* priority, uint32_t mode,
                                   SNB exclude, uint32_t reserved, KELIStorage** storage) {
  // Content decides here, not the selector. Only S_OK leads to the platform: S_FALSE and a failed
  // test, such as one for a missing file, both go on to the own back-end, whose error the caller
  // then sees. That path drops priority, exclude and reserved.
  if (kel::platform::StgIsStorageFile(path) == S_OK) {
    return kel::platform::StgOpenStorage(path, priority, mode, exclude, reserved, storage);
  }
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  return MakeOwnStorage(nullptr, path, mode, 0, storage);
}

HRESULT KEL_CALL KELNmdIsStorageFile(const KELCHAR* path) {
  // Unlike opening, the test follows the selector, so with the own back-end selected a file that
  // KELNmdOpenStorage would open through the platform can still give S_FALSE.
  if (!OwnBackEndSelected()) return kel::platform::StgIsStorageFile(path);
  return kel::OwnIsStorageFile(path);
}

HRESULT KEL_CALL KELNmdCreateOnILockBytes(KELILockBytes* bytes, uint32_t mode, uint32_t reserved,
                                          KELIStorage** storage) {
  if (!OwnBackEndSelected()) {
    return kel::platform::StgCreateDocfileOnILockBytes(bytes, mode, reserved, storage);
  }
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  return MakeOwnStorage(bytes, nullptr, mode, 1, storage);
}

HRESULT KEL_CALL KELNmdOpenOnILockBytes(KELILockBytes* bytes, KELIStorage* priority, uint32_t mode,
                                        SNB exclude, uint32_t reserved, KELIStorage** storage) {
  // The null test comes first so that the platform is never asked about a null byte array; null
  // goes on to the own back-end, with a null path as well.
  if (bytes != nullptr && kel::platform::StgIsStorageILockBytes(bytes) == S_OK) {
    return kel::platform::StgOpenStorageOnILockBytes(bytes, priority, mode, exclude, reserved,
                                                     storage);
  }
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  return MakeOwnStorage(bytes, nullptr, mode, 0, storage);
}

HRESULT KEL_CALL KELNmdIsStorageILockBytes(KELILockBytes* bytes) {
  if (!OwnBackEndSelected()) return kel::platform::StgIsStorageILockBytes(bytes);
  return kel::OwnIsStorageILockBytes(bytes);
}

HRESULT KEL_CALL KELNmdCreateCompoundFile(const KELCHAR* path, uint32_t mode,
                                          uint32_t sectorSize, KELIStorage** storage) {
  // The selector is not consulted: a create with a sector size goes to the platform even when the
  // own back-end is selected.
  return kel::platform::StgCreateDocfileSized(path, mode, sectorSize, storage);
}

HRESULT KEL_CALL KELNmdCreateCompoundOnILockBytes(KELILockBytes* bytes, uint32_t mode,
                                                  uint32_t sectorSize, KELIStorage** storage) {
  return kel::platform::StgCreateDocfileOnILockBytesSized(bytes, mode, sectorSize, storage);
}

HRESULT KEL_CALL KELReadClassStg(KELIStorage* storage, CLSID* clsid) {
  if (storage == nullptr) return E_FAIL;
  if (clsid == nullptr) return STG_E_INVALIDPOINTER;
  STATSTG stat;
  // Cleared before the call because pwcsName is freed below whatever Stat returns.
  KELNmdClearStatStg(&stat);
  HRESULT rc = storage->Stat(&stat, STATFLAG_NONAME);
  // A back-end that hands out a name anyway must not leak it.
  KELNmdTaskMemFree(stat.pwcsName);
  // Any result other than S_OK, a failure or S_FALSE alike, leaves the caller's *clsid as it was.
  if (rc == S_OK) *clsid = stat.clsid;
  return rc;
}

HRESULT KEL_CALL KELWriteClassStg(KELIStorage* storage, REFCLSID clsid) {
  if (storage == nullptr) return E_FAIL;
  return storage->SetClass(clsid);
}

// Touches neither argument, so *clsid keeps its old value.
HRESULT KEL_CALL KELReadClassStm(KELIFStream*, CLSID*) { return STG_E_UNIMPLEMENTEDFUNCTION; }
