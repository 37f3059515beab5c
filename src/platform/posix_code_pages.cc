// The POSIX platform: code pages.
#include "src/platform/posix_platform.h"

namespace kel {
namespace platform {
namespace posix {

bool PosixPlatform::IsCodePageInstalled(int32_t) { return false; }
int32_t PosixPlatform::SystemCodePage() { return 65001; }
int32_t PosixPlatform::UserCodePage() { return 65001; }
int32_t PosixPlatform::CodePageToUtf16(int32_t, const char*, int32_t, KELCHAR*, int32_t) {
  return 0;
}
int32_t PosixPlatform::Utf16ToCodePage(int32_t, const KELCHAR*, int32_t, char*, int32_t) {
  return 0;
}

}  // namespace posix
}  // namespace platform
}  // namespace kel
