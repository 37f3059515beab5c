/*
 * Wraps the platform layer's path operations as functions that return result codes. Each one
 * checks its paths for null, makes one call on the Platform singleton and turns the error number
 * into an HRESULT. The two identity look-ups and the link also answer S_FALSE for an outcome that
 * is no failure, so callers must compare with S_OK rather than just test for an error. No state is
 * kept between calls.
 */
#include "src/bytearrays/file_identity.h"

#include "kelsyscompfile/functions.h"
#include "src/platform/platform.h"

HRESULT KELNmdGetFileIdentity(const KELCHAR* path, KELNmdFileIdentity* identity) {
  using kel::platform::Platform;
  KELNmdFileIdentity none{0, 0};
  // Cleared before the arguments are checked, so even a null path leaves a zero identity and not
  // the caller's old one.
  if (identity != nullptr) *identity = none;
  if (path == nullptr || identity == nullptr) return STG_E_INVALIDPARAMETER;
  kel::platform::FileIdentity found{0, 0};
  int32_t error = Platform::Get().GetFileIdentity(path, &found);
  if (error == kel::platform::kOk) {
    identity->device = found.device;
    identity->inode = found.inode;
    return S_OK;
  }
  // A missing folder on the way counts as an absent file; other errors leave the question open and
  // go back as failures.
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

// Works as KELNmdGetFileIdentity does but asks about the name itself, so for a symbolic link the
// two can give different identities.
HRESULT KELNmdGetNameIdentity(const KELCHAR* path, KELNmdFileIdentity* identity) {
  KELNmdFileIdentity none{0, 0};
  if (identity != nullptr) *identity = none;
  if (path == nullptr || identity == nullptr) return STG_E_INVALIDPARAMETER;
  kel::platform::FileIdentity found{0, 0};
  int32_t error = kel::platform::Platform::Get().GetNameIdentity(path, &found);
  if (error == kel::platform::kOk) {
    *identity = KELNmdFileIdentity{found.device, found.inode};
    return S_OK;
  }
  if (error == kel::platform::kErrFileNotFound || error == kel::platform::kErrPathNotFound) {
    return S_FALSE;
  }
  return KELNmdMapOsError(error, nullptr);
}

HRESULT KELNmdGetFileSecurity(const KELCHAR* path, KELNmdFileSecurity* security) {
  if (path == nullptr || security == nullptr) return STG_E_INVALIDPARAMETER;
  int32_t error = kel::platform::Platform::Get().GetFileSecurity(path, security);
  return error == kel::platform::kOk ? S_OK : KELNmdMapOsError(error, nullptr);
}

HRESULT KELNmdApplyFileSecurity(const KELCHAR* path, const KELNmdFileIdentity& expected,
                                const KELNmdFileSecurity& wanted) {
  if (path == nullptr) return STG_E_INVALIDPARAMETER;
  const kel::platform::FileIdentity which{expected.device, expected.inode};
  // The expected identity goes down with the request; comparing it here would leave a gap between
  // look-up and change.
  int32_t error = kel::platform::Platform::Get().ApplyFileSecurity(path, which, wanted);
  return error == kel::platform::kOk ? S_OK : KELNmdMapOsError(error, nullptr);
}

HRESULT KELNmdLinkFile(const KELCHAR* existing, const KELCHAR* newName) {
  if (existing == nullptr || newName == nullptr) return STG_E_INVALIDPARAMETER;
  int32_t error = kel::platform::Platform::Get().LinkFile(existing, newName);
  if (error == kel::platform::kOk) return S_OK;
  if (error == kel::platform::kErrNotSupported) return S_FALSE;
  // Sorted out ahead of the general mapping, so that a taken name has a code of its own.
  if (error == kel::platform::kErrAlreadyExists) return STG_E_FILEALREADYEXISTS;
  return KELNmdMapOsError(error, nullptr);
}

HRESULT KELNmdReplaceFile(const KELCHAR* source, const KELCHAR* target) {
  if (source == nullptr || target == nullptr) return STG_E_INVALIDPARAMETER;
  int32_t error = kel::platform::Platform::Get().ReplaceFile(source, target);
  return error == kel::platform::kOk ? S_OK : KELNmdMapOsError(error, nullptr);
}

HRESULT KELNmdResolvePath(const KELCHAR* path, std::unique_ptr<KELCHAR[]>* resolved) {
  // `resolved` must not be null, and `path` must not point into the array it holds, which this
  // frees.
  resolved->reset();
  if (path == nullptr) return STG_E_INVALIDPARAMETER;
  KELCHAR* made = nullptr;
  int32_t error = kel::platform::Platform::Get().ResolvePath(path, &made);
  if (error != kel::platform::kOk) return KELNmdMapOsError(error, nullptr);
  // The unique_ptr frees with delete[], so the platform's block has to come from new[].
  resolved->reset(made);
  return S_OK;
}
