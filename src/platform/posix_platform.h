// The POSIX implementation of Platform. Its methods are spread over the
// posix_*.cc files of this folder by subject (core, files, code pages); only
// posix_platform.cc creates the instance.
#ifndef SRC_PLATFORM_POSIX_PLATFORM_H_
#define SRC_PLATFORM_POSIX_PLATFORM_H_

#include "src/platform/platform.h"

namespace kel {
namespace platform {
namespace posix {

// Seconds from 1601-01-01 (FILETIME's start) to 1970-01-01, and FILETIME
// ticks (100 ns) per second.
constexpr uint64_t kEpochDifference = 11644473600ull;
// Multiplied in unsigned 64 bits: Unix time 0 becomes 11644473600 * 10000000 = 116444736000000000
// ticks.
constexpr uint64_t kTicksPerSecond = 10000000ull;

class PosixPlatform final : public Platform {
 public:
  // Files (posix_files.cc).
  int32_t OpenFile(const KELCHAR* path, FileAccess access, FileDisposition disposition,
                   FileHandle* handle) override;
  // Locks the first 8 bytes without waiting; a conflict returns kErrSharingViolation. The lock
  // belongs to the open file description, so closing another descriptor of the same file does not
  // drop it.
  int32_t LockFile(FileHandle handle, bool exclusive) override;
  int32_t UnlockFile(FileHandle handle) override;
  int32_t CloseFile(FileHandle handle) override;
  // Reaching the end of the file is no error: the result is kOk with a smaller *read, or 0.
  int32_t ReadFileAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t count,
                     uint32_t* read) override;
  // A partial write returns kErrDiskFull, with *written telling how many bytes were stored.
  int32_t WriteFileAt(FileHandle handle, uint64_t offset, const void* buffer, uint32_t count,
                      uint32_t* written) override;
  int32_t TruncateFile(FileHandle handle, uint64_t size) override;
  int32_t GetFileSize(FileHandle handle, uint64_t* size) override;
  int32_t GetFileTimes(FileHandle handle, FileTimes* times) override;
  int32_t SyncFile(FileHandle handle) override;
  // An existing target gives kErrAlreadyExists, whereas ReplaceFile renames over it.
  int32_t MoveFile(const KELCHAR* source, const KELCHAR* target) override;
  int32_t DeleteFile(const KELCHAR* path) override;
  int32_t LinkFile(const KELCHAR* existing, const KELCHAR* newName) override;
  int32_t ReplaceFile(const KELCHAR* source, const KELCHAR* target) override;
  // The path must exist. On success the caller owns *resolved, allocated with new[]; on failure it
  // is null.
  int32_t ResolvePath(const KELCHAR* path, KELCHAR** resolved) override;
  int32_t CopyFileSecurity(const KELCHAR* source, const KELCHAR* target) override;
  int32_t GetFileSecurity(const KELCHAR* path, FileSecurity* security) override;
  // Does not follow a symbolic link in the last path component, so it identifies the link itself;
  // GetFileIdentity follows it.
  int32_t GetNameIdentity(const KELCHAR* path, FileIdentity* identity) override;
  // Refuses with kErrAccessDenied unless the opened file matches `expected`, belongs to the
  // effective user and has one link. After that it returns kOk even if the owner or mode could not
  // be changed.
  int32_t ApplyFileSecurity(const KELCHAR* path, const FileIdentity& expected,
                            const FileSecurity& wanted) override;
  int32_t ReadFilePrefix(const KELCHAR* path, void* buffer, uint32_t count,
                         uint32_t* read) override;
  int32_t GetFileIdentity(const KELCHAR* path, FileIdentity* identity) override;
  int32_t SyncParentFolder(const KELCHAR* path) override;

  // Time, identity and environment (posix_platform.cc).
  FILETIME CurrentFileTime() override;
  int64_t CurrentUnixTime() override;
  uint32_t ProcessId() override;
  // Loops until all `count` bytes are filled; on an error the whole buffer is zeroed, so no
  // partial result remains.
  int32_t FillRandom(void* buffer, uint32_t count) override;
  // Packs the last four bytes of the hardware address, first one highest: 3, 4, 5, 6 give
  // 0x03040506. Returns 0 when no adapter qualifies.
  uint32_t AdapterBytes() override;
  // The pointer belongs to the environment and must not be freed; null means unset.
  const char* GetEnv(const char* name) override;

  // Code pages (posix_code_pages.cc).
  bool IsCodePageInstalled(int32_t codePage) override;
  int32_t SystemCodePage() override;
  int32_t UserCodePage() override;
  int32_t CodePageToUtf16(int32_t codePage, const char* input, int32_t length, KELCHAR* output,
                          int32_t capacity) override;
  int32_t Utf16ToCodePage(int32_t codePage, const KELCHAR* input, int32_t length, char* output,
                          int32_t capacity) override;
};

}  // namespace posix
}  // namespace platform
}  // namespace kel

#endif  // SRC_PLATFORM_POSIX_PLATFORM_H_
