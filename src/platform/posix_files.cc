// The POSIX platform: files, locks and whole-file operations.
#include "src/platform/posix_platform.h"

namespace kel {
namespace platform {
namespace posix {

int32_t PosixPlatform::OpenFile(const KELCHAR*, FileAccess, FileDisposition, FileHandle* handle) {
  *handle = kInvalidFile;
  return kErrAccessDenied;
}
int32_t PosixPlatform::LockFile(FileHandle, bool) { return kErrAccessDenied; }
int32_t PosixPlatform::UnlockFile(FileHandle) { return kErrAccessDenied; }
int32_t PosixPlatform::CloseFile(FileHandle) { return kErrAccessDenied; }
int32_t PosixPlatform::ReadFileAt(FileHandle, uint64_t, void*, uint32_t, uint32_t*) {
  return kErrAccessDenied;
}
int32_t PosixPlatform::WriteFileAt(FileHandle, uint64_t, const void*, uint32_t, uint32_t*) {
  return kErrAccessDenied;
}
int32_t PosixPlatform::TruncateFile(FileHandle, uint64_t) { return kErrAccessDenied; }
int32_t PosixPlatform::GetFileSize(FileHandle, uint64_t*) { return kErrAccessDenied; }
int32_t PosixPlatform::GetFileTimes(FileHandle, FileTimes*) { return kErrAccessDenied; }
int32_t PosixPlatform::SyncFile(FileHandle) { return kErrAccessDenied; }
int32_t PosixPlatform::MoveFile(const KELCHAR*, const KELCHAR*) { return kErrAccessDenied; }
int32_t PosixPlatform::DeleteFile(const KELCHAR*) { return kErrAccessDenied; }
int32_t PosixPlatform::CopyFileSecurity(const KELCHAR*, const KELCHAR*) { return kErrAccessDenied; }
int32_t PosixPlatform::ReadFilePrefix(const KELCHAR*, void*, uint32_t, uint32_t*) {
  return kErrAccessDenied;
}
int32_t PosixPlatform::GetFileIdentity(const KELCHAR*, FileIdentity*) { return kErrFileNotFound; }
int32_t PosixPlatform::SyncParentFolder(const KELCHAR*) { return kErrAccessDenied; }

}  // namespace posix
}  // namespace platform
}  // namespace kel
