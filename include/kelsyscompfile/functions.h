// Exported free functions with C linkage.
//
// See docs/api.md, section 12 (functions.h); ownership in section 3,
// result codes in section 4.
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
KEL_API HRESULT KEL_CALL KELNmdCreateMemILockBytes(KELILockBytes** out, void* block, uint64_t size,
                                                   int owns);

// Gives the current block and size of a memory byte array; the array keeps
// the block. STG_E_INVALIDPARAMETER for null or any other kind of byte array.
KEL_API HRESULT KEL_CALL KELNmdGetMemFromILockBytes(KELILockBytes* bytes, void** block,
                                                    uint64_t* size);

// malloc of `size` into *block (null when no memory could be had); always S_OK.
KEL_API HRESULT KEL_CALL KELNmdMemAlloc(void** block, uint64_t size);

// free; STG_E_INVALIDPARAMETER for null.
KEL_API HRESULT KEL_CALL KELNmdMemFree(void* block);

// --- File byte arrays past 2 GiB ---------------------------------------------

// Opens the existing file at `path` for reading as a byte array whose offsets
// reach 2^63, for standard compound files (version 4 files pass 4 GiB);
// KELNmdFileLockBytes stops at 2 GiB, as the own format does in a file.
// `mode` is STGM_READ with a sharing value; the reader's lock is taken as
// KELNmdFileLockBytes takes it. *bytes receives the array (count 1), null on
// failure: STG_E_INVALIDPOINTER, STG_E_INVALIDNAME (null path),
// STG_E_INVALIDFLAG (write access: a writer of the own format must not pass
// 2 GiB), the open's codes as KELNmdFileLockBytes gives them.
KEL_API HRESULT KEL_CALL KELNmdOpenLargeFileLockBytes(const KELCHAR* path, uint32_t mode,
                                                      KELILockBytes** bytes);

// --- Back-end selection ------------------------------------------------------
// The creating functions and the tests read STGFORMAT afresh: when it is set,
// its first byte becomes the selector ('D', the default, is the own back-end;
// anything else the platform's). Opening decides by content instead. Every
// function with a storage out-pointer sets it to null first and leaves it null
// on failure; a null out-pointer gives STG_E_INVALIDPOINTER.

// Creates a new document in the file at `path`.
KEL_API HRESULT KEL_CALL KELNmdCreateDocFile(const KELCHAR* path, uint32_t mode, uint32_t reserved,
                                             KELIStorage** storage);
// Opens the document in the file at `path` (the platform's when it recognises
// the file, else the own format); priority, exclude and reserved are not read.
KEL_API HRESULT KEL_CALL KELNmdOpenStorage(const KELCHAR* path, KELIStorage* priority,
                                           uint32_t mode, SNB exclude, uint32_t reserved,
                                           KELIStorage** storage);
// S_OK when the file holds a document of the selected back-end, else S_FALSE;
// STG_E_INVALIDNAME, STG_E_FILENOTFOUND, STG_E_READFAULT and the like.
KEL_API HRESULT KEL_CALL KELNmdIsStorageFile(const KELCHAR* path);
// Creates a new document on `bytes`, which the document keeps a reference to.
KEL_API HRESULT KEL_CALL KELNmdCreateOnILockBytes(KELILockBytes* bytes, uint32_t mode,
                                                  uint32_t reserved, KELIStorage** storage);
// Opens the document on `bytes`; as KELNmdOpenStorage.
KEL_API HRESULT KEL_CALL KELNmdOpenOnILockBytes(KELILockBytes* bytes, KELIStorage* priority,
                                                uint32_t mode, SNB exclude, uint32_t reserved,
                                                KELIStorage** storage);
// S_OK when `bytes` holds a document of the selected back-end, else S_FALSE;
// E_FAIL for null; the byte array's read failure.
KEL_API HRESULT KEL_CALL KELNmdIsStorageILockBytes(KELILockBytes* bytes);
// Create a standard compound file whatever STGFORMAT says, with sectors
// of `sectorSize` bytes: 512 (a version 3 file, at most 2 GiB) or 4096 (a
// version 4 file, past 4 GiB). The plain creates above make version 3 files
// when the platform's back-end is selected. STG_E_INVALIDPARAMETER for any
// other size; otherwise as KELNmdCreateDocFile and KELNmdCreateOnILockBytes.
// See docs/cfb.md for the modes these documents take.
KEL_API HRESULT KEL_CALL KELNmdCreateCompoundFile(const KELCHAR* path, uint32_t mode,
                                                  uint32_t sectorSize, KELIStorage** storage);
KEL_API HRESULT KEL_CALL KELNmdCreateCompoundOnILockBytes(KELILockBytes* bytes, uint32_t mode,
                                                          uint32_t sectorSize,
                                                          KELIStorage** storage);
// The storage's class id into *clsid (left as it was on failure). E_FAIL for
// a null storage; STG_E_INVALIDPOINTER for a null clsid; the storage's Stat failure.
KEL_API HRESULT KEL_CALL KELReadClassStg(KELIStorage* storage, CLSID* clsid);
// The storage's SetClass. E_FAIL for a null storage.
KEL_API HRESULT KEL_CALL KELWriteClassStg(KELIStorage* storage, REFCLSID clsid);
// Not offered: STG_E_UNIMPLEMENTEDFUNCTION, touching nothing.
KEL_API HRESULT KEL_CALL KELReadClassStm(KELIFStream* stream, CLSID* clsid);

KEL_END_C

#endif  // KELSYSCOMPFILE_FUNCTIONS_H_
