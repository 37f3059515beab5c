// Turns an errno value into the Windows error number of the same meaning.
// This is the only place where errno becomes something the library passes on.
#ifndef SRC_PLATFORM_POSIX_ERRORS_H_
#define SRC_PLATFORM_POSIX_ERRORS_H_

#include <cstdint>

namespace kel {
namespace platform {
namespace posix {

// What failed: a few errno values mean something else depending on the call.
enum class ErrnoUse {
  kGeneral,    // open, stat, ftruncate, unlink, ...
  kMove,       // a move: an existing target is "already exists"
  kWrite,      // a write: EIO is a write fault
  kOpenLock,   // the lock taken while opening: a conflict is a sharing violation
  kLaterLock,  // a lock taken on an open file: a conflict is a lock violation
};

// Values the table does not name come back as this bit together with the
// errno value, a number no Windows error uses, so they map to STG_E_UNKNOWN
// and stay recognisable. Never 0.
constexpr int32_t kUnnamedErrnoBit = 0x20000000;

int32_t OsErrorFromErrno(int errnoValue, ErrnoUse use);

}  // namespace posix
}  // namespace platform
}  // namespace kel

#endif  // SRC_PLATFORM_POSIX_ERRORS_H_
