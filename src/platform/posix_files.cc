// The POSIX platform: files, locks and whole-file operations.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "src/platform/posix_errors.h"
#include "src/platform/posix_platform.h"

namespace kel {
namespace platform {
namespace posix {
namespace {

constexpr uint64_t kLargestOffset = 0x7FFFFFFFFFFFFFFFull;

int32_t LastError(ErrnoUse use = ErrnoUse::kGeneral) { return OsErrorFromErrno(errno, use); }

// The UTF-8 spelling of a UTF-16 path, as the system wants it. A null path or
// one with an unpaired surrogate has no spelling and is an invalid name.
class NativePath {
 public:
  explicit NativePath(const KELCHAR* path) : _error(kErrInvalidName) {
    if (path == nullptr) return;
    size_t bytes = 0;
    for (size_t i = 0; path[i] != 0; ++i) {
      uint32_t unit = path[i];
      if (unit < 0x80) {
        bytes += 1;
      } else if (unit < 0x800) {
        bytes += 2;
      } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (path[i + 1] < 0xDC00 || path[i + 1] > 0xDFFF) return;
        bytes += 4;
        ++i;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return;
      } else {
        bytes += 3;
      }
    }
    _text.reset(new (std::nothrow) char[bytes + 1]);
    if (!_text) {
      _error = OsErrorFromErrno(ENOMEM, ErrnoUse::kGeneral);
      return;
    }
    char* out = _text.get();
    for (size_t i = 0; path[i] != 0; ++i) {
      uint32_t code = path[i];
      if (code >= 0xD800 && code <= 0xDBFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (path[i + 1] - 0xDC00);
        ++i;
      }
      if (code < 0x80) {
        *out++ = static_cast<char>(code);
      } else if (code < 0x800) {
        *out++ = static_cast<char>(0xC0 | (code >> 6));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (code >> 12));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
      } else {
        *out++ = static_cast<char>(0xF0 | (code >> 18));
        *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
      }
    }
    *out = '\0';
    _error = kOk;
  }

  // kOk, or why there is no spelling.
  int32_t error() const { return _error; }
  const char* get() const { return _text.get(); }

 private:
  std::unique_ptr<char[]> _text;
  int32_t _error;
};

// Opens without ever blocking (a FIFO would wait for a partner) and keeps the
// descriptor only for a regular file: a folder, FIFO or device is refused as
// the access it cannot give. Returns the descriptor or -1 with *error set.
int OpenRegular(const char* path, int flags, int32_t* error, mode_t permissions = 0666) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC | O_NONBLOCK, permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = LastError();
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = kErrAccessDenied;
    close(fd);
    return -1;
  }
  int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    *error = LastError();
    close(fd);
    return -1;
  }
  *error = kOk;
  return fd;
}

FileIdentity IdentityOf(const struct stat& info) {
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// Opens or creates, telling the calling thread's record which file a create
// made. A file that may already exist is first tried exclusively, so that
// only a file this call made is ever reported as made.
int OpenRecorded(const char* path, int flags, int32_t* error) {
  CreatedFileRecord* innermost = CreatedFileRecord::Current();
  bool ownerOnly = false;
  for (CreatedFileRecord* r = innermost; r != nullptr; r = r->Outer()) ownerOnly |= r->ownerOnly;
  const mode_t permissions = ownerOnly ? 0600 : 0666;
  if ((flags & O_CREAT) == 0 || innermost == nullptr) {
    return OpenRegular(path, flags, error, permissions);
  }
  const bool exclusive = (flags & O_EXCL) != 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = OpenRegular(path, flags | O_EXCL, error, permissions);
    if (fd >= 0) {
      struct stat info;
      if (fstat(fd, &info) == 0) {
        for (CreatedFileRecord* r = innermost; r != nullptr; r = r->Outer()) {
          r->made = true;
          r->identity = IdentityOf(info);
        }
      }
      return fd;
    }
    if (exclusive || *error != kErrFileExists) return -1;
    // There already: open what is there, which a create never reports as made.
    fd = OpenRegular(path, flags & ~O_CREAT, error, permissions);
    if (fd >= 0 || *error != kErrFileNotFound) return fd;
  }
  return -1;
}

int32_t SetLock(FileHandle handle, short type, ErrnoUse use) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 8;
  lock.l_pid = 0;
  int rc;
  do {
    rc = fcntl(static_cast<int>(handle), F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? kOk : LastError(use);
}

FILETIME ToFileTime(int64_t seconds, uint32_t nanoseconds) {
  FILETIME result{0, 0};
  // Times before 1601 have no FILETIME; they stay 0.
  if (seconds < -static_cast<int64_t>(kEpochDifference)) return result;
  uint64_t ticks =
      (static_cast<uint64_t>(seconds) + kEpochDifference) * kTicksPerSecond + nanoseconds / 100u;
  result.dwLowDateTime = static_cast<uint32_t>(ticks);
  result.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
  return result;
}

// The folder part of a path: everything before the last '/', "/" for a file
// at the root, "." for a bare name.
std::unique_ptr<char[]> ParentOf(const char* path) {
  size_t length = 0;
  size_t slash = SIZE_MAX;
  for (; path[length] != '\0'; ++length) {
    if (path[length] == '/') slash = length;
  }
  size_t keep = slash == SIZE_MAX ? 0 : (slash == 0 ? 1 : slash);
  std::unique_ptr<char[]> parent(new (std::nothrow) char[keep + 2]);
  if (!parent) return parent;
  if (keep == 0) {
    parent[0] = '.';
    parent[1] = '\0';
  } else {
    for (size_t i = 0; i < keep; ++i) parent[i] = path[i];
    parent[keep] = '\0';
  }
  return parent;
}

}  // namespace

int32_t PosixPlatform::OpenFile(const KELCHAR* path, FileAccess access, FileDisposition disposition,
                                FileHandle* handle) {
  *handle = kInvalidFile;
  NativePath native(path);
  if (native.error() != kOk) return native.error();
  int flags = access == FileAccess::kRead ? O_RDONLY : O_RDWR;
  switch (disposition) {
    case FileDisposition::kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
    case FileDisposition::kCreateAlways:
      // Never O_TRUNC: the caller empties the file once it holds the lock.
      flags |= O_CREAT;
      break;
    case FileDisposition::kOpenExisting:
      break;
  }
  int32_t error = kOk;
  int fd = OpenRecorded(native.get(), flags, &error);
  if (fd >= 0) *handle = fd;
  return error;
}

int32_t PosixPlatform::LockFile(FileHandle handle, bool exclusive) {
  return SetLock(handle, exclusive ? F_WRLCK : F_RDLCK, ErrnoUse::kOpenLock);
}

int32_t PosixPlatform::UnlockFile(FileHandle handle) {
  return SetLock(handle, F_UNLCK, ErrnoUse::kGeneral);
}

int32_t PosixPlatform::CloseFile(FileHandle handle) {
  // Not retried on EINTR: Linux has released the descriptor either way.
  return close(static_cast<int>(handle)) == 0 ? kOk : LastError();
}

int32_t PosixPlatform::ReadFileAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t count,
                                  uint32_t* read) {
  if (read != nullptr) *read = 0;
  if (offset > kLargestOffset) return kErrNegativeSeek;
  ssize_t got;
  do {
    got = pread(static_cast<int>(handle), buffer, count, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return LastError();
  if (read != nullptr) *read = static_cast<uint32_t>(got);
  return kOk;
}

int32_t PosixPlatform::WriteFileAt(FileHandle handle, uint64_t offset, const void* buffer,
                                   uint32_t count, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (offset > kLargestOffset) return kErrNegativeSeek;
  ssize_t put;
  do {
    put = pwrite(static_cast<int>(handle), buffer, count, static_cast<off_t>(offset));
  } while (put < 0 && errno == EINTR);
  if (put < 0) return LastError(ErrnoUse::kWrite);
  if (written != nullptr) *written = static_cast<uint32_t>(put);
  // A short write to a regular file means the medium ran out of room.
  return static_cast<uint32_t>(put) == count ? kOk : kErrDiskFull;
}

int32_t PosixPlatform::TruncateFile(FileHandle handle, uint64_t size) {
  if (size > kLargestOffset) return kErrNegativeSeek;
  int rc;
  do {
    rc = ftruncate(static_cast<int>(handle), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? kOk : LastError(ErrnoUse::kWrite);
}

int32_t PosixPlatform::GetFileSize(FileHandle handle, uint64_t* size) {
  *size = 0;
  struct stat info;
  if (fstat(static_cast<int>(handle), &info) != 0) return LastError();
  *size = static_cast<uint64_t>(info.st_size);
  return kOk;
}

int32_t PosixPlatform::GetFileTimes(FileHandle handle, FileTimes* times) {
  *times = FileTimes{};
  struct statx info {};
  unsigned int wanted = STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME;
  if (statx(static_cast<int>(handle), "", AT_EMPTY_PATH, wanted, &info) == 0) {
    // The birth time where the file system keeps one, else the change time.
    const struct statx_timestamp& born =
        (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_ctime;
    times->creation = ToFileTime(born.tv_sec, born.tv_nsec);
    times->access = ToFileTime(info.stx_atime.tv_sec, info.stx_atime.tv_nsec);
    times->write = ToFileTime(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    return kOk;
  }
  if (errno != ENOSYS && errno != EPERM) return LastError();
  // Kernels or sandboxes without statx: fstat has no birth time.
  struct stat plain;
  if (fstat(static_cast<int>(handle), &plain) != 0) return LastError();
  times->creation = ToFileTime(plain.st_ctim.tv_sec, static_cast<uint32_t>(plain.st_ctim.tv_nsec));
  times->access = ToFileTime(plain.st_atim.tv_sec, static_cast<uint32_t>(plain.st_atim.tv_nsec));
  times->write = ToFileTime(plain.st_mtim.tv_sec, static_cast<uint32_t>(plain.st_mtim.tv_nsec));
  return kOk;
}

int32_t PosixPlatform::SyncFile(FileHandle handle) {
  int rc;
  do {
    rc = fdatasync(static_cast<int>(handle));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? kOk : LastError(ErrnoUse::kWrite);
}

int32_t PosixPlatform::MoveFile(const KELCHAR* source, const KELCHAR* target) {
  NativePath from(source);
  if (from.error() != kOk) return from.error();
  NativePath to(target);
  if (to.error() != kOk) return to.error();
  if (renameat2(AT_FDCWD, from.get(), AT_FDCWD, to.get(), RENAME_NOREPLACE) == 0) return kOk;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return LastError(ErrnoUse::kMove);
  }
  // The file system refuses the flag: a hard link cannot replace either.
  if (link(from.get(), to.get()) == 0) {
    if (unlink(from.get()) == 0) return kOk;
    int32_t error = LastError(ErrnoUse::kMove);
    unlink(to.get());
    return error;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return LastError(ErrnoUse::kMove);
  // Nor hard links (FAT and the like): look before a plain rename.
  struct stat info;
  if (lstat(to.get(), &info) == 0) return kErrAlreadyExists;
  if (errno != ENOENT) return LastError(ErrnoUse::kMove);
  return rename(from.get(), to.get()) == 0 ? kOk : LastError(ErrnoUse::kMove);
}

int32_t PosixPlatform::LinkFile(const KELCHAR* existing, const KELCHAR* newName) {
  NativePath from(existing);
  if (from.error() != kOk) return from.error();
  NativePath to(newName);
  if (to.error() != kOk) return to.error();
  if (link(from.get(), to.get()) == 0) return kOk;
  switch (errno) {
    case EPERM:       // FAT and the like
    case EOPNOTSUPP:
    case ENOSYS:
    case EMLINK:
      return kErrNotSupported;
    default:
      return LastError(ErrnoUse::kMove);
  }
}

int32_t PosixPlatform::ReplaceFile(const KELCHAR* source, const KELCHAR* target) {
  NativePath from(source);
  if (from.error() != kOk) return from.error();
  NativePath to(target);
  if (to.error() != kOk) return to.error();
  return rename(from.get(), to.get()) == 0 ? kOk : LastError(ErrnoUse::kMove);
}

int32_t PosixPlatform::ResolvePath(const KELCHAR* path, KELCHAR** resolved) {
  *resolved = nullptr;
  NativePath native(path);
  if (native.error() != kOk) return native.error();
  std::unique_ptr<char, void (*)(void*)> real(realpath(native.get(), nullptr), std::free);
  if (!real) return LastError();
  // UTF-8 to UTF-16; a name that is no UTF-8 cannot be handed back.
  const unsigned char* in = reinterpret_cast<const unsigned char*>(real.get());
  const size_t length = std::strlen(real.get());
  std::unique_ptr<KELCHAR[]> out(new (std::nothrow) KELCHAR[length + 1]);
  if (!out) return OsErrorFromErrno(ENOMEM, ErrnoUse::kGeneral);
  size_t n = 0;
  for (size_t i = 0; i < length;) {
    uint32_t code = in[i];
    size_t extra = 0;
    if (code >= 0x80) {
      if ((code & 0xE0) == 0xC0) {
        extra = 1;
      } else if ((code & 0xF0) == 0xE0) {
        extra = 2;
      } else if ((code & 0xF8) == 0xF0) {
        extra = 3;
      } else {
        return kErrInvalidName;
      }
      if (extra > length - i - 1) return kErrInvalidName;
      code &= 0x3Fu >> extra;
      for (size_t k = 1; k <= extra; ++k) {
        if ((in[i + k] & 0xC0) != 0x80) return kErrInvalidName;
        code = (code << 6) | (in[i + k] & 0x3Fu);
      }
      static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
      if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return kErrInvalidName;
      }
    }
    i += extra + 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      out[n++] = static_cast<KELCHAR>(0xD800 + (code >> 10));
      out[n++] = static_cast<KELCHAR>(0xDC00 + (code & 0x3FF));
    } else {
      out[n++] = static_cast<KELCHAR>(code);
    }
  }
  out[n] = 0;
  *resolved = out.release();
  return kOk;
}

int32_t PosixPlatform::DeleteFile(const KELCHAR* path) {
  NativePath native(path);
  if (native.error() != kOk) return native.error();
  return unlink(native.get()) == 0 ? kOk : LastError();
}

namespace {

// Gives the open file `fd` (described by `current`) the owner, group and
// permission bits of `wanted`. Owner and group first (a change of owner
// clears the set-id bits), and only when they differ, since only a privileged
// process may give a file away; the permission bits are copied even when that fails.
int32_t ApplyToDescriptor(int fd, const struct stat& current, const FileSecurity& wanted) {
  int32_t error = kOk;
  if (current.st_uid != wanted.owner || current.st_gid != wanted.group) {
    if (fchown(fd, wanted.owner, wanted.group) != 0) error = LastError();
  }
  if (fchmod(fd, wanted.mode & 07777) != 0 && error == kOk) error = LastError();
  return error;
}

}  // namespace

int32_t PosixPlatform::GetFileSecurity(const KELCHAR* path, FileSecurity* security) {
  *security = FileSecurity{{0, 0}, 0, 0, 0};
  NativePath native(path);
  if (native.error() != kOk) return native.error();
  int32_t error = kOk;
  int fd = OpenRegular(native.get(), O_RDONLY, &error);
  if (fd < 0) return error;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    error = LastError();
  } else {
    *security = FileSecurity{IdentityOf(info), static_cast<uint32_t>(info.st_uid),
                             static_cast<uint32_t>(info.st_gid),
                             static_cast<uint32_t>(info.st_mode & 07777)};
  }
  close(fd);
  return error;
}

int32_t PosixPlatform::GetNameIdentity(const KELCHAR* path, FileIdentity* identity) {
  *identity = FileIdentity{0, 0};
  NativePath native(path);
  if (native.error() != kOk) return native.error();
  struct stat info;
  if (lstat(native.get(), &info) != 0) return LastError();
  *identity = IdentityOf(info);
  return kOk;
}

int32_t PosixPlatform::CopyFileSecurity(const KELCHAR* source, const KELCHAR* target) {
  FileSecurity wanted;
  int32_t error = GetFileSecurity(source, &wanted);
  if (error != kOk) return error;
  NativePath to(target);
  if (to.error() != kOk) return to.error();
  int fd = OpenRegular(to.get(), O_RDONLY | O_NOFOLLOW, &error);
  // A link in the target's place is refused (O_NOFOLLOW's ELOOP), never followed.
  if (fd < 0) return error == kErrPathNotFound ? kErrAccessDenied : error;
  struct stat current;
  if (fstat(fd, &current) != 0) {
    error = LastError();
  } else {
    error = ApplyToDescriptor(fd, current, wanted);
  }
  close(fd);
  return error;
}

int32_t PosixPlatform::ApplyFileSecurity(const KELCHAR* path, const FileIdentity& expected,
                                         const FileSecurity& wanted) {
  NativePath native(path);
  if (native.error() != kOk) return native.error();
  int32_t error = kOk;
  int fd = OpenRegular(native.get(), O_RDONLY | O_NOFOLLOW, &error);
  if (fd < 0) return kErrAccessDenied;
  struct stat current;
  const bool sound = fstat(fd, &current) == 0 &&
                     static_cast<uint64_t>(current.st_dev) == expected.device &&
                     static_cast<uint64_t>(current.st_ino) == expected.inode &&
                     current.st_uid == geteuid() && current.st_nlink == 1;
  if (!sound) {
    close(fd);
    return kErrAccessDenied;
  }
  // What cannot be given is not an error: the file stays this process's, as
  // a file it made.
  ApplyToDescriptor(fd, current, wanted);
  close(fd);
  return kOk;
}

int32_t PosixPlatform::ReadFilePrefix(const KELCHAR* path, void* buffer, uint32_t count,
                                      uint32_t* read) {
  *read = 0;
  NativePath native(path);
  if (native.error() != kOk) return native.error();
  int32_t error = kOk;
  int fd = OpenRegular(native.get(), O_RDONLY, &error);
  if (fd < 0) return error;
  FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) {
    error = LastError();
    close(fd);
    return error;
  }
  size_t got = std::fread(buffer, 1, count, stream);
  if (got < count && std::ferror(stream) != 0) error = LastError();
  std::fclose(stream);
  *read = static_cast<uint32_t>(got);
  return error;
}

int32_t PosixPlatform::GetFileIdentity(const KELCHAR* path, FileIdentity* identity) {
  *identity = FileIdentity{0, 0};
  NativePath native(path);
  if (native.error() != kOk) return native.error();
  struct stat info;
  if (stat(native.get(), &info) != 0) return LastError();
  identity->device = static_cast<uint64_t>(info.st_dev);
  identity->inode = static_cast<uint64_t>(info.st_ino);
  return kOk;
}

int32_t PosixPlatform::SyncParentFolder(const KELCHAR* path) {
  NativePath native(path);
  if (native.error() != kOk) return native.error();
  std::unique_ptr<char[]> parent = ParentOf(native.get());
  if (!parent) return OsErrorFromErrno(ENOMEM, ErrnoUse::kGeneral);
  int fd;
  do {
    fd = open(parent.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastError();
  int32_t error = kOk;
  // Some file systems cannot sync a folder (EINVAL); there is nothing more to do there.
  if (fsync(fd) != 0 && errno != EINVAL) error = LastError(ErrnoUse::kWrite);
  close(fd);
  return error;
}

}  // namespace posix
}  // namespace platform
}  // namespace kel
