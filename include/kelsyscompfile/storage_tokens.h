// Handing a storage over to KELNmdStorage::OpenRootStg by an "ISTO:" token.
//
// A host registers a storage and receives eight hexadecimal digits; the path
// "ISTO:" followed by exactly them (nothing after) opens a root on that
// storage for as long as the token stays registered. Tokens are numbers of a
// registry, drawn from the system's random source, never addresses: any
// token that is not registered opens nothing (STG_E_FILENOTFOUND). A root
// opened with a read-only mode can change nothing of the storage, whatever
// the storage itself allows.
// Both functions may be called from any thread.
//
// See docs/api.md, section 12 (storage_tokens.h) and section 13 (opening a
// root).
#ifndef KELSYSCOMPFILE_STORAGE_TOKENS_H_
#define KELSYSCOMPFILE_STORAGE_TOKENS_H_

#include "kelsyscompfile/interfaces.h"

KEL_BEGIN_C

// Registers `storage` (the registry takes one reference, kept until the token
// is withdrawn) and writes its eight digits and a NUL into `token`.
// STG_E_INVALIDPARAMETER for a null argument, STG_E_INSUFFICIENTMEMORY; on
// failure `token` (when not null) holds an empty string and nothing is kept.
KEL_API HRESULT KEL_CALL KELNmdRegisterStorageToken(KELIStorage* storage, KELCHAR token[9]);

// Withdraws a token (its digits, with or without the "ISTO:" prefix) and
// gives back the registry's reference; roots already opened on it stay open.
// STG_E_FILENOTFOUND when it is not registered, STG_E_INVALIDPARAMETER for null.
KEL_API HRESULT KEL_CALL KELNmdRevokeStorageToken(const KELCHAR* token);

KEL_END_C

#endif  // KELSYSCOMPFILE_STORAGE_TOKENS_H_
