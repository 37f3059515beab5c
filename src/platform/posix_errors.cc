/*
 * One switch sorts errno values into groups that share a Windows error number, and `use` picks the
 * answer where the failed call changes the meaning. Cases that break out, and values with no case
 * at all, meet at the final return, which hands back the errno itself with a marker bit.
 */
#include "src/platform/posix_errors.h"

#include <cerrno>

#include "src/platform/platform.h"

namespace kel {
namespace platform {
namespace posix {

int32_t OsErrorFromErrno(int errnoValue, ErrnoUse use) {
  switch (errnoValue) {
    case ENOENT:
      return kErrFileNotFound;
    case ENOTDIR:
    case ELOOP:
      return kErrPathNotFound;
    case ENAMETOOLONG:
      return kErrFilenameTooLong;
    case EMFILE:
    case ENFILE:
      return kErrTooManyOpenFiles;
    case EPERM:
    case EROFS:
    case EISDIR:  // a folder is no file; its own system says "access denied"
      return kErrAccessDenied;
    case EACCES:
      // fcntl answers a lock conflict with EACCES or EAGAIN.
      if (use == ErrnoUse::kOpenLock) return kErrSharingViolation;
      if (use == ErrnoUse::kLaterLock) return kErrLockViolation;
      return kErrAccessDenied;
    case EBUSY:
    case ETXTBSY:
      return kErrSharingViolation;
    case EEXIST:
      return use == ErrnoUse::kMove ? kErrAlreadyExists : kErrFileExists;
    case EXDEV:
      return kErrNotSameDevice;
    case EAGAIN:
    case EDEADLK:
      if (use == ErrnoUse::kOpenLock) return kErrSharingViolation;
      if (use == ErrnoUse::kLaterLock) return kErrLockViolation;
      break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kErrDiskFull;
    case EIO:
      if (use == ErrnoUse::kWrite) return kErrWriteFault;
      break;
    default:
      break;
  }
  // Only the low 16 bits of errno are kept, so ENOMEM (12 on Linux) becomes 0x2000000C; the marker
  // bit makes even errno 0 a failure.
  return kUnnamedErrnoBit | (errnoValue & 0xFFFF);
}

}  // namespace posix
}  // namespace platform
}  // namespace kel
