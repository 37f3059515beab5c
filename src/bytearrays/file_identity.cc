#include "src/bytearrays/file_identity.h"

#include "kelsyscompfile/functions.h"
#include "src/platform/platform.h"

HRESULT KELNmdGetFileIdentity(const KELCHAR* path, KELNmdFileIdentity* identity) {
  using kel::platform::Platform;
  KELNmdFileIdentity none{0, 0};
  if (identity != nullptr) *identity = none;
  if (path == nullptr || identity == nullptr) return STG_E_INVALIDPARAMETER;
  kel::platform::FileIdentity found{0, 0};
  int32_t error = Platform::Get().GetFileIdentity(path, &found);
  if (error == kel::platform::kOk) {
    identity->device = found.device;
    identity->inode = found.inode;
    return S_OK;
  }
  if (error == kel::platform::kErrFileNotFound || error == kel::platform::kErrPathNotFound) {
    return S_FALSE;
  }
  return KELNmdMapOsError(error, nullptr);
}

HRESULT KELNmdSyncParentFolder(const KELCHAR* path) {
  if (path == nullptr) return STG_E_INVALIDPARAMETER;
  int32_t error = kel::platform::Platform::Get().SyncParentFolder(path);
  return error == kel::platform::kOk ? S_OK : KELNmdMapOsError(error, nullptr);
}
