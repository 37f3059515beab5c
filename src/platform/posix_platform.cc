// The POSIX platform. Placeholder bodies answer "not available" until each
// section is filled in.
#include "src/platform/platform.h"

#include <cerrno>
#include <cstdlib>

namespace kel {
namespace platform {
namespace {

class PosixPlatform final : public Platform {
 public:
  int32_t OpenFile(const KELCHAR*, FileAccess, FileDisposition, FileHandle* handle) override {
    *handle = kInvalidFile;
    return kErrAccessDenied;
  }
  int32_t LockFile(FileHandle, bool) override { return kErrAccessDenied; }
  int32_t UnlockFile(FileHandle) override { return kErrAccessDenied; }
  int32_t CloseFile(FileHandle) override { return kErrAccessDenied; }
  int32_t ReadFileAt(FileHandle, uint64_t, void*, uint32_t, uint32_t*) override {
    return kErrAccessDenied;
  }
  int32_t WriteFileAt(FileHandle, uint64_t, const void*, uint32_t, uint32_t*) override {
    return kErrAccessDenied;
  }
  int32_t TruncateFile(FileHandle, uint64_t) override { return kErrAccessDenied; }
  int32_t GetFileSize(FileHandle, uint64_t*) override { return kErrAccessDenied; }
  int32_t GetFileTimes(FileHandle, FileTimes*) override { return kErrAccessDenied; }
  int32_t SyncFile(FileHandle) override { return kErrAccessDenied; }
  int32_t MoveFile(const KELCHAR*, const KELCHAR*) override { return kErrAccessDenied; }
  int32_t DeleteFile(const KELCHAR*) override { return kErrAccessDenied; }
  int32_t CopyFileSecurity(const KELCHAR*, const KELCHAR*) override { return kErrAccessDenied; }
  int32_t ReadFilePrefix(const KELCHAR*, void*, uint32_t, uint32_t*) override {
    return kErrAccessDenied;
  }
  int32_t GetFileIdentity(const KELCHAR*, FileIdentity*) override { return kErrFileNotFound; }
  int32_t SyncParentFolder(const KELCHAR*) override { return kErrAccessDenied; }
  FILETIME CurrentFileTime() override { return FILETIME{0, 0}; }
  int64_t CurrentUnixTime() override { return 0; }
  uint32_t ProcessId() override { return 0; }
  uint32_t AdapterBytes() override { return 0; }
  const char* GetEnv(const char* name) override { return std::getenv(name); }
  bool IsCodePageInstalled(int32_t) override { return false; }
  int32_t SystemCodePage() override { return 65001; }
  int32_t UserCodePage() override { return 65001; }
  int32_t CodePageToUtf16(int32_t, const char*, int32_t, KELCHAR*, int32_t) override { return 0; }
  int32_t Utf16ToCodePage(int32_t, const KELCHAR*, int32_t, char*, int32_t) override { return 0; }
};

Platform* g_override = nullptr;

}  // namespace

Platform& Platform::Get() {
  if (g_override != nullptr) return *g_override;
  static PosixPlatform posix;
  return posix;
}

void Platform::SetForTesting(Platform* replacement) { g_override = replacement; }

}  // namespace platform
}  // namespace kel
