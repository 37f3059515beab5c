#include "src/entry/own_format_tests.h"

#include <cstring>

#include "kelsyscompfile/functions.h"
#include "src/platform/platform.h"

namespace kel {

const unsigned char kOwnSignature[8] = {'K', '3', '_', 'C', 'F', 'V', '2', 0};

HRESULT OwnIsStorageFile(const KELCHAR* path) {
  if (path == nullptr) return STG_E_INVALIDNAME;
  // The test reads the file under its narrow spelling: only ASCII paths pass.
  for (const KELCHAR* unit = path; *unit != 0; ++unit) {
    if (*unit >= 0x80) return STG_E_INVALIDNAME;
  }
  unsigned char prefix[8] = {0};
  uint32_t read = 0;
  int32_t error = platform::Platform::Get().ReadFilePrefix(path, prefix, sizeof(prefix), &read);
  if (error != platform::kOk && read == 0) return KELNmdMapOsError(error, nullptr);
  if (read < sizeof(prefix)) return STG_E_READFAULT;
  return std::memcmp(prefix, kOwnSignature, sizeof(prefix)) == 0 ? S_OK : S_FALSE;
}

HRESULT OwnIsStorageILockBytes(KELILockBytes* bytes) {
  if (bytes == nullptr) return E_FAIL;
  unsigned char prefix[8] = {0};
  uint32_t read = 0;
  ULARGE_INTEGER offset;
  offset.QuadPart = 0;
  HRESULT rc = bytes->ReadAt(offset, prefix, sizeof(prefix), &read);
  if (KEL_FAILED(rc)) return rc;
  return std::memcmp(prefix, kOwnSignature, sizeof(prefix)) == 0 ? S_OK : S_FALSE;
}

}  // namespace kel
