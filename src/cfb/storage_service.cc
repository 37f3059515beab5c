// The platform's structured-storage service on POSIX: the standard compound
// file back-end. The tests look at a header's fixed fields; the opens read,
// or change in direct mode; the creates make version 3 files (512-byte
// sectors) unless a sector size is asked for.
#include <cstdint>

#include "kelsyscompfile/functions.h"
#include "src/bytearrays/wide_file_bytes.h"
#include "src/cfb/cfb_doc_storage.h"
#include "src/cfb/cfb_format.h"
#include "src/cfb/cfb_storage.h"
#include "src/platform/platform.h"

namespace kel {
namespace platform {

namespace {

// S_OK when the first `length` bytes hold a compound file's header, S_FALSE
// otherwise (a file too short for one included).
HRESULT TestHeader(const uint8_t* bytes, uint32_t length) {
  cfb::Header header;
  return cfb::DecodeHeader(bytes, length, &header) == S_OK ? S_OK : S_FALSE;
}

// The sector shift of a sector size a create takes, or 0.
uint16_t ShiftOf(uint32_t sectorSize) {
  return sectorSize == 512 ? 9 : sectorSize == 4096 ? 12 : 0;
}

}  // namespace

HRESULT StgCreateDocfileSized(const KELCHAR* path, uint32_t mode, uint32_t sectorSize,
                              KELIStorage** storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  if (ShiftOf(sectorSize) == 0) return STG_E_INVALIDPARAMETER;
  // Refused before the file is touched.
  HRESULT rc = cfb::CheckWriteRootMode(mode, true);
  if (rc != S_OK) return rc;
  KELILockBytes* bytes = nullptr;
  rc = OpenWideFileLockBytes(path, mode & (STGM_ACCESS_MASK | 0x70u | STGM_CREATE), 1, &bytes);
  if (rc != S_OK) return rc;
  rc = cfb::CreateRoot(bytes, mode, ShiftOf(sectorSize), storage);
  bytes->Release();
  return rc;
}

HRESULT StgCreateDocfileOnILockBytesSized(KELILockBytes* bytes, uint32_t mode, uint32_t sectorSize,
                                          KELIStorage** storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  if (ShiftOf(sectorSize) == 0) return STG_E_INVALIDPARAMETER;
  return cfb::CreateRoot(bytes, mode, ShiftOf(sectorSize), storage);
}

HRESULT StgCreateDocfile(const KELCHAR* path, uint32_t mode, uint32_t, KELIStorage** storage) {
  return StgCreateDocfileSized(path, mode, 512, storage);
}

HRESULT StgOpenStorage(const KELCHAR* path, KELIStorage*, uint32_t mode, SNB, uint32_t,
                       KELIStorage** storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  HRESULT rc = cfb::CheckRootMode(mode);
  if (rc != S_OK) return rc;
  KELILockBytes* bytes = nullptr;
  // The byte array needs only the access and sharing bits.
  rc = OpenWideFileLockBytes(path, mode & (STGM_ACCESS_MASK | 0x70u), 0, &bytes);
  if (rc != S_OK) return rc;
  rc = cfb::OpenRoot(bytes, mode, storage);
  bytes->Release();
  return rc;
}

HRESULT StgIsStorageFile(const KELCHAR* path) {
  if (path == nullptr) return STG_E_INVALIDNAME;
  uint8_t head[cfb::kHeaderBytes] = {0};
  uint32_t read = 0;
  const int32_t error = Platform::Get().ReadFilePrefix(path, head, sizeof head, &read);
  if (error != kOk && read == 0) return KELNmdMapOsError(error, nullptr);
  return TestHeader(head, read);
}

HRESULT StgCreateDocfileOnILockBytes(KELILockBytes* bytes, uint32_t mode, uint32_t,
                                     KELIStorage** storage) {
  return StgCreateDocfileOnILockBytesSized(bytes, mode, 512, storage);
}

HRESULT StgOpenStorageOnILockBytes(KELILockBytes* bytes, KELIStorage*, uint32_t mode, SNB, uint32_t,
                                   KELIStorage** storage) {
  return cfb::OpenRoot(bytes, mode, storage);
}

HRESULT StgIsStorageILockBytes(KELILockBytes* bytes) {
  if (bytes == nullptr) return E_FAIL;
  uint8_t head[cfb::kHeaderBytes] = {0};
  uint32_t read = 0;
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  const HRESULT rc = bytes->ReadAt(at, head, sizeof head, &read);
  if (KEL_FAILED(rc)) return rc;
  return TestHeader(head, read < sizeof head ? read : sizeof head);
}

}  // namespace platform
}  // namespace kel
