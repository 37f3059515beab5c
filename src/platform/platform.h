// The operating system behind one interface: files and their locks, time,
// process identity, the network adapter, file security, code pages, the
// environment and the platform's structured-storage service. Nothing outside
// src/platform/ includes a system header; tests may install a fake.
//
// Failures are reported as Windows error numbers (0 = success): the platform
// turns its own error numbers into those, and callers map them to result
// codes with KELNmdMapOsError.
#ifndef SRC_PLATFORM_PLATFORM_H_
#define SRC_PLATFORM_PLATFORM_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace platform {

using FileHandle = intptr_t;
constexpr FileHandle kInvalidFile = -1;

// Windows error numbers that the platform produces.
enum OsError : int32_t {
  kOk = 0,
  kErrFileNotFound = 2,
  kErrPathNotFound = 3,
  kErrTooManyOpenFiles = 4,
  kErrAccessDenied = 5,
  kErrNotSameDevice = 17,
  kErrWriteFault = 29,
  kErrSharingViolation = 32,
  kErrLockViolation = 33,
  kErrNotSupported = 50,
  kErrFileExists = 80,
  kErrDiskFull = 112,
  kErrInvalidName = 123,
  kErrNegativeSeek = 131,
  kErrAlreadyExists = 183,
  kErrFilenameTooLong = 206,
};

enum class FileAccess { kRead, kReadWrite };
enum class FileDisposition { kCreateNew, kCreateAlways, kOpenExisting };

struct FileTimes {
  FILETIME creation;
  FILETIME access;
  FILETIME write;
};

// Device and inode (or the platform's equivalent) of a file.
struct FileIdentity {
  uint64_t device;
  uint64_t inode;
};

// Whose a file is and its permission bits, with the file it was read from.
struct FileSecurity {
  FileIdentity identity;
  uint32_t owner;
  uint32_t group;
  uint32_t mode;  // permission bits
};

// While one lives, OpenFile in the calling thread records the file it creates
// (not one it merely opens) and, when asked, makes new files owner-only from
// the start. Records nest: every one of them is told, and a new file is
// owner-only when any of them asks.
class CreatedFileRecord {
 public:
  explicit CreatedFileRecord(bool ownerOnly);
  ~CreatedFileRecord();
  CreatedFileRecord(const CreatedFileRecord&) = delete;
  CreatedFileRecord& operator=(const CreatedFileRecord&) = delete;

  // The innermost record of the calling thread, or null; the next one out.
  static CreatedFileRecord* Current();
  CreatedFileRecord* Outer() const { return _outer; }

  const bool ownerOnly;
  bool made = false;  // a file was created
  FileIdentity identity{0, 0};

 private:
  CreatedFileRecord* _outer;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The platform in use: the POSIX one unless a test installed another.
  static Platform& Get();
  // Installs `replacement` (not owned), or the default again for null.
  static void SetForTesting(Platform* replacement);

  // --- Files. Paths are UTF-16 and handed to the system as UTF-8. ---------
  // Opens or creates the file. `handle` receives the handle (kInvalidFile on
  // failure). Never truncates: see TruncateFile.
  virtual int32_t OpenFile(const KELCHAR* path, FileAccess access, FileDisposition disposition,
                           FileHandle* handle) = 0;
  // Takes the lock on bytes 0 to 7 of an open file without waiting: shared
  // for a reader, exclusive for a writer. A conflict is kErrSharingViolation.
  virtual int32_t LockFile(FileHandle handle, bool exclusive) = 0;
  virtual int32_t UnlockFile(FileHandle handle) = 0;
  virtual int32_t CloseFile(FileHandle handle) = 0;
  // One positioned read; a short count at the end of the file is success.
  virtual int32_t ReadFileAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t count,
                             uint32_t* read) = 0;
  // One positioned write of the whole count (a short write is a failure).
  virtual int32_t WriteFileAt(FileHandle handle, uint64_t offset, const void* buffer,
                              uint32_t count, uint32_t* written) = 0;
  virtual int32_t TruncateFile(FileHandle handle, uint64_t size) = 0;
  virtual int32_t GetFileSize(FileHandle handle, uint64_t* size) = 0;
  virtual int32_t GetFileTimes(FileHandle handle, FileTimes* times) = 0;
  // Makes the file's data durable.
  virtual int32_t SyncFile(FileHandle handle) = 0;

  // --- Whole files. --------------------------------------------------------
  // Moves without ever replacing: an existing target is kErrAlreadyExists.
  virtual int32_t MoveFile(const KELCHAR* source, const KELCHAR* target) = 0;
  virtual int32_t DeleteFile(const KELCHAR* path) = 0;
  // A second name for an existing file (a hard link); an existing name is
  // kErrAlreadyExists, a file system without such names kErrNotSupported.
  virtual int32_t LinkFile(const KELCHAR* existing, const KELCHAR* newName) = 0;
  // Moves `source` to `target` in one step, replacing a file at `target`:
  // every look at the name finds the one file or the other.
  virtual int32_t ReplaceFile(const KELCHAR* source, const KELCHAR* target) = 0;
  // The path of the file that `path` names with every link resolved, in
  // *resolved (new[], the caller frees it). kErrInvalidName when it cannot be
  // spelled in UTF-16.
  virtual int32_t ResolvePath(const KELCHAR* path, KELCHAR** resolved) = 0;
  // Copies owner, group and permission bits, read from and applied to open
  // descriptors; a target that is a link is refused (kErrAccessDenied).
  virtual int32_t CopyFileSecurity(const KELCHAR* source, const KELCHAR* target) = 0;
  // The security of the regular file that `path` resolves to, read from a
  // descriptor opened on it.
  virtual int32_t GetFileSecurity(const KELCHAR* path, FileSecurity* security) = 0;
  // Which file the name itself is: a link is not followed.
  virtual int32_t GetNameIdentity(const KELCHAR* path, FileIdentity* identity) = 0;
  // Gives the file at `path` the owner, group and permission bits of
  // `wanted`, on a descriptor, only when the name is not a link and the file
  // is `expected`, owned by this process and has no other name; else
  // kErrAccessDenied with nothing changed. A refused change of owner (only a
  // privileged process may give a file away) is not an error.
  virtual int32_t ApplyFileSecurity(const KELCHAR* path, const FileIdentity& expected,
                                    const FileSecurity& wanted) = 0;
  // Reads the first `count` bytes of a file opened for reading as a stream
  // (fopen/fread); `read` receives how many came.
  virtual int32_t ReadFilePrefix(const KELCHAR* path, void* buffer, uint32_t count,
                                 uint32_t* read) = 0;
  // 0 when the path names an existing file, else the error of the look-up.
  virtual int32_t GetFileIdentity(const KELCHAR* path, FileIdentity* identity) = 0;
  // Makes the entries of the folder that holds `path` durable.
  virtual int32_t SyncParentFolder(const KELCHAR* path) = 0;

  // --- Time and identity. --------------------------------------------------
  // 100-ns ticks since 1601-01-01 UTC.
  virtual FILETIME CurrentFileTime() = 0;
  // Seconds since 1970-01-01 UTC.
  virtual int64_t CurrentUnixTime() = 0;
  virtual uint32_t ProcessId() = 0;
  // Fills `buffer` from the system's random source. 0, or the error when
  // that source cannot be read (the buffer is then zero).
  virtual int32_t FillRandom(void* buffer, uint32_t count) = 0;
  // Bytes 2 to 5 of the hardware address of the first non-loopback network
  // interface, in that order from the most significant byte; 0 when none.
  virtual uint32_t AdapterBytes() = 0;

  // --- Environment. --------------------------------------------------------
  // The variable's value, or null when it is not set.
  virtual const char* GetEnv(const char* name) = 0;

  // --- Code pages (Windows code page numbers). ----------------------------
  virtual bool IsCodePageInstalled(int32_t codePage) = 0;
  // The code page of the process's codeset.
  virtual int32_t SystemCodePage() = 0;
  // The code page of the user's codeset as the environment names it, learned
  // without changing the process's locale; 0 when the environment names a
  // locale that is not installed.
  virtual int32_t UserCodePage() = 0;
  // Converts `length` bytes (-1: up to and including the NUL) to UTF-16.
  // With a null output returns the units needed; otherwise converts into at
  // most `capacity` units and returns the units written. 0 on failure.
  virtual int32_t CodePageToUtf16(int32_t codePage, const char* input, int32_t length,
                                  KELCHAR* output, int32_t capacity) = 0;
  // The reverse; characters the code page lacks become '?'.
  virtual int32_t Utf16ToCodePage(int32_t codePage, const KELCHAR* input, int32_t length,
                                  char* output, int32_t capacity) = 0;
};

// The platform's structured-storage service, declared here for the entry
// points and defined by the build for its system: on POSIX by the standard
// compound file back-end (src/cfb/storage_service.cc), which reads, creates
// and changes such files (direct mode only so far).
HRESULT StgCreateDocfile(const KELCHAR* path, uint32_t mode, uint32_t reserved,
                         KELIStorage** storage);
HRESULT StgOpenStorage(const KELCHAR* path, KELIStorage* priority, uint32_t mode, SNB exclude,
                       uint32_t reserved, KELIStorage** storage);
HRESULT StgIsStorageFile(const KELCHAR* path);
HRESULT StgCreateDocfileOnILockBytes(KELILockBytes* bytes, uint32_t mode, uint32_t reserved,
                                     KELIStorage** storage);
HRESULT StgOpenStorageOnILockBytes(KELILockBytes* bytes, KELIStorage* priority, uint32_t mode,
                                   SNB exclude, uint32_t reserved, KELIStorage** storage);
HRESULT StgIsStorageILockBytes(KELILockBytes* bytes);
// The creates with a sector size of 512 or 4096 bytes (STG_E_INVALIDPARAMETER
// otherwise); the plain creates take 512. On Windows: StgCreateStorageEx with
// the sector size among its options.
HRESULT StgCreateDocfileSized(const KELCHAR* path, uint32_t mode, uint32_t sectorSize,
                              KELIStorage** storage);
HRESULT StgCreateDocfileOnILockBytesSized(KELILockBytes* bytes, uint32_t mode,
                                          uint32_t sectorSize, KELIStorage** storage);

}  // namespace platform
}  // namespace kel

#endif  // SRC_PLATFORM_PLATFORM_H_
