// File byte arrays for formats that address more than the own format: the
// same modes, the same lock on bytes 0 to 7 (shared for a reader, exclusive
// for a writer), but offsets up to 2^63 instead of 2^31.
#ifndef SRC_BYTEARRAYS_WIDE_FILE_BYTES_H_
#define SRC_BYTEARRAYS_WIDE_FILE_BYTES_H_

#include "kelsyscompfile/interfaces.h"

namespace kel {

// Opens (create == 0) or creates (create == 1) the file at `path` with the
// STGM `mode`, as KELNmdFileLockBytes does. *bytes receives the byte array
// (count 1, the caller's), null on failure: STG_E_INVALIDPOINTER,
// STG_E_INVALIDNAME (null path), STG_E_INSUFFICIENTMEMORY, the open's code.
HRESULT OpenWideFileLockBytes(const KELCHAR* path, uint32_t mode, int create,
                              KELILockBytes** bytes);

}  // namespace kel

#endif  // SRC_BYTEARRAYS_WIDE_FILE_BYTES_H_
