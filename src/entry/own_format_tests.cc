/*
 * Both tests read the start of their input into a zeroed buffer and compare it with the current
 * own signature; a short file is an error, while a short byte array is compared with its missing
 * bytes as zero.
 */
#include "src/entry/own_format_tests.h"

#include "kelsyscompfile/functions.h"
#include "src/contracts/own_signature.h"
#include "src/platform/platform.h"

namespace kel {

HRESULT OwnIsStorageFile(const KELCHAR* path) {
  if (path == nullptr) return STG_E_INVALIDNAME;
  // The test reads the file under its narrow spelling: only ASCII paths pass.
  for (const KELCHAR* unit = path; *unit != 0; ++unit) {
    if (*unit >= 0x80) return STG_E_INVALIDNAME;
  }
  uint8_t prefix[kOwnSignatureSize] = {0};
  uint32_t read = 0;
  int32_t error = platform::Platform::Get().ReadFilePrefix(path, prefix, sizeof(prefix), &read);
  // An error counts only when no byte came. An empty file read without error, or one that ends
  // after 3 bytes, gives STG_E_READFAULT below.
  if (error != platform::kOk && read == 0) return KELNmdMapOsError(error, nullptr);
  if (read < sizeof(prefix)) return STG_E_READFAULT;
  return ReadOwnSignature(prefix) == OwnSignature::kCurrent ? S_OK : S_FALSE;
}

HRESULT OwnIsStorageILockBytes(KELILockBytes* bytes) {
  if (bytes == nullptr) return E_FAIL;
  uint8_t prefix[kOwnSignatureSize] = {0};
  uint32_t read = 0;
  ULARGE_INTEGER offset;
  offset.QuadPart = 0;
  HRESULT rc = bytes->ReadAt(offset, prefix, sizeof(prefix), &read);
  if (KEL_FAILED(rc)) return rc;
  return ReadOwnSignature(prefix) == OwnSignature::kCurrent ? S_OK : S_FALSE;
}

}  // namespace kel
