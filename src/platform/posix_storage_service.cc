// The platform's structured-storage service. No standard compound file
// back-end exists yet: the tests answer "not one of its files", so every open
// goes to the library's own back-end, and the creates and opens are refused.
#include "src/platform/platform.h"

namespace kel {
namespace platform {

HRESULT StgCreateDocfile(const KELCHAR*, uint32_t, uint32_t, KELIStorage** storage) {
  if (storage != nullptr) *storage = nullptr;
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT StgOpenStorage(const KELCHAR*, KELIStorage*, uint32_t, SNB, uint32_t,
                       KELIStorage** storage) {
  if (storage != nullptr) *storage = nullptr;
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT StgIsStorageFile(const KELCHAR*) { return S_FALSE; }

HRESULT StgCreateDocfileOnILockBytes(KELILockBytes*, uint32_t, uint32_t, KELIStorage** storage) {
  if (storage != nullptr) *storage = nullptr;
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT StgOpenStorageOnILockBytes(KELILockBytes*, KELIStorage*, uint32_t, SNB, uint32_t,
                                   KELIStorage** storage) {
  if (storage != nullptr) *storage = nullptr;
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT StgIsStorageILockBytes(KELILockBytes*) { return S_FALSE; }

}  // namespace platform
}  // namespace kel
