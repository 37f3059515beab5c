// The own back-end's tests of a file and of a byte array: do their first
// eight bytes carry the own-format signature ("K3_CFV2" and a NUL)? Only the
// current envelope is recognised; a test never creates or changes anything.
#ifndef SRC_ENTRY_OWN_FORMAT_TESTS_H_
#define SRC_ENTRY_OWN_FORMAT_TESTS_H_

#include "kelsyscompfile/interfaces.h"

namespace kel {

// S_OK or S_FALSE. STG_E_INVALIDNAME for a null path or a unit of 0x80 or
// more (nothing touched); the open's error through the error table
// (STG_E_FILENOTFOUND for a missing file); STG_E_READFAULT when fewer than
// eight bytes can be read.
HRESULT OwnIsStorageFile(const KELCHAR* path);
// S_OK or S_FALSE, comparing what ReadAt(0, 8) delivered (zeros where nothing
// came). E_FAIL for null; the byte array's failure unchanged.
HRESULT OwnIsStorageILockBytes(KELILockBytes* bytes);

}  // namespace kel

#endif  // SRC_ENTRY_OWN_FORMAT_TESTS_H_
