// Exported free functions with C linkage.
#ifndef KELSYSCOMPFILE_FUNCTIONS_H_
#define KELSYSCOMPFILE_FUNCTIONS_H_

#include "kelsyscompfile/interfaces.h"

KEL_BEGIN_C

// --- Shared contracts -------------------------------------------------------

// Zeroes every field of a record (the name pointer becomes null; nothing is
// freed).
KEL_API void KEL_CALL KELNmdClearStatStg(STATSTG* stat);

// Turns an operating-system error number (Windows numbering) into a result
// code, stores it in *result (when result is not null) and returns it.
KEL_API HRESULT KEL_CALL KELNmdMapOsError(int32_t osError, HRESULT* result);

// The allocator of names handed out in STATSTG records: whoever receives such
// a name frees it with KELNmdTaskMemFree. Alloc returns null when out of memory.
KEL_API void* KEL_CALL KELNmdTaskMemAlloc(size_t size);
KEL_API void KEL_CALL KELNmdTaskMemFree(void* block);

// --- Memory byte arrays -----------------------------------------------------

// Makes a memory byte array over `block` (from KELNmdMemAlloc, or null with
// size 0). A non-zero `owns` makes the array free the block at its last
// Release. E_INVALIDARG when block and size disagree (*out then untouched).
KEL_API HRESULT KEL_CALL KELNmdCreateMemILockBytes(KELILockBytes** out, void* block,
                                                   uint64_t size, int owns);

// Gives the current block and size of a memory byte array; the array keeps
// the block. STG_E_INVALIDPARAMETER for null or any other kind of byte array.
KEL_API HRESULT KEL_CALL KELNmdGetMemFromILockBytes(KELILockBytes* bytes, void** block,
                                                    uint64_t* size);

// malloc of `size` into *block (null when no memory could be had); always S_OK.
KEL_API HRESULT KEL_CALL KELNmdMemAlloc(void** block, uint64_t size);

// free; STG_E_INVALIDPARAMETER for null.
KEL_API HRESULT KEL_CALL KELNmdMemFree(void* block);

KEL_END_C

#endif  // KELSYSCOMPFILE_FUNCTIONS_H_
