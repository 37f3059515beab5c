// The raw contender as a program of its own works on files only: its memory
// form (a memory byte array of the library) is never reached, and the
// program must not pay for loading the library it does not use.
#include "kelsyscompfile/functions.h"

KEL_BEGIN_C
KEL_API HRESULT KEL_CALL KELNmdCreateMemILockBytes(KELILockBytes** out, void*, uint64_t, int) {
  if (out != nullptr) *out = nullptr;
  return E_FAIL;
}
KEL_END_C
