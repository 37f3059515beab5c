// The registry of storages handed over for "ISTO:" tokens. Thread-safe; a
// token names a registry entry, never an address, and resolves only while it
// is registered.
#ifndef SRC_WRAPPER_TOKEN_REGISTRY_H_
#define SRC_WRAPPER_TOKEN_REGISTRY_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace wrapper {

// The five characters that start a token path.
extern const KELCHAR kTokenPrefix[6];

// Whether `path` starts with "ISTO:" exactly (case included).
bool IsTokenPath(const KELCHAR* path);

// Reads exactly eight hexadecimal digits at `text`, followed by the end of
// the string, into *value. False for anything else (*value 0).
bool ParseTokenDigits(const KELCHAR* text, uint32_t* value);

// Writes the eight lower-case digits of `value` and a NUL.
void FormatTokenDigits(uint32_t value, KELCHAR out[9]);

// The storage registered under the digits at `digits`, with a new reference
// for the caller in *storage. STG_E_FILENOTFOUND (and null) for anything not
// registered.
HRESULT ResolveStorageToken(const KELCHAR* digits, KELIStorage** storage);

}  // namespace wrapper
}  // namespace kel

#endif  // SRC_WRAPPER_TOKEN_REGISTRY_H_
