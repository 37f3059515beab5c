// Operations on whole files and on time shared by the container and the
// document wrapper: the clock, unique identifiers and name suffixes, moving,
// deleting and copying the security of files.
#ifndef SRC_BYTEARRAYS_FILE_OPS_H_
#define SRC_BYTEARRAYS_FILE_OPS_H_

#include <cstddef>
#include <cstdint>

#include "kelsyscompfile/types.h"

// The current time in UTC.
void KELNmdGetCurrentFileTime(FILETIME* now);

// 16 bytes unique across machines, processes and calls: adapter bytes,
// process id, time in seconds and a process-wide counter, each big-endian.
// Always S_OK.
HRESULT KELNmdMakeUniqueId(uint8_t id[16]);

// A new ".%x%x%x%x" suffix made from a unique identifier; the caller frees
// *suffix with delete[]. *suffix is null only when memory ran out.
void KELNmdMakeUniqueSuffix(KELCHAR** suffix);

// Writes the suffix of identifier `id` into `out`: ".%x%x%x%x" of its four
// 4-byte groups, each read least significant byte first, NUL-terminated.
// Returns the length without the terminator (at most 33).
size_t KELNmdFormatUniqueSuffix(const uint8_t id[16], KELCHAR out[34]);

// Moves a file, never replacing an existing target (which gives
// STG_E_UNKNOWN). Errors are mapped by KELNmdMapOsError.
HRESULT KELNmdMoveFile(const KELCHAR* source, const KELCHAR* target);

// Copies owner, group and permissions from source to target.
HRESULT KELNmdCopyFileSecurity(const KELCHAR* source, const KELCHAR* target);

// S_OK, or E_FAIL whatever the cause.
HRESULT KELNmdDeleteFile(const KELCHAR* path);

#endif  // SRC_BYTEARRAYS_FILE_OPS_H_
