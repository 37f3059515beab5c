// The whole exported face of the library.
// See docs/api.md for the reference of everything included here.
#ifndef KELSYSCOMPFILE_KELSYSCOMPFILE_H_
#define KELSYSCOMPFILE_KELSYSCOMPFILE_H_

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/examine.h"
#include "kelsyscompfile/interfaces.h"
#include "kelsyscompfile/storage_tokens.h"
#include "kelsyscompfile/types.h"

#ifdef __cplusplus
#include "kelsyscompfile/code_page.h"
#include "kelsyscompfile/file_lock_bytes.h"
#include "kelsyscompfile/int_storage.h"
#include "kelsyscompfile/mem_lock_bytes.h"
#include "kelsyscompfile/storage.h"
#endif

#endif  // KELSYSCOMPFILE_KELSYSCOMPFILE_H_
