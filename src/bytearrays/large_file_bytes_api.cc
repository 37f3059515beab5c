// The exported opening of file byte arrays that pass 2 GiB, for readers of
// standard compound files.
#include "kelsyscompfile/functions.h"
#include "src/bytearrays/wide_file_bytes.h"

HRESULT KEL_CALL KELNmdOpenLargeFileLockBytes(const KELCHAR* path, uint32_t mode,
                                              KELILockBytes** bytes) {
  if (bytes == nullptr) return STG_E_INVALIDPOINTER;
  *bytes = nullptr;
  if (path == nullptr) return STG_E_INVALIDNAME;
  // A writer through this array could take an own-format document past the
  // 2 GiB its file byte array reads back.
  if ((mode & STGM_ACCESS_MASK) != STGM_READ) return STG_E_INVALIDFLAG;
  return kel::OpenWideFileLockBytes(path, mode, 0, bytes);
}
