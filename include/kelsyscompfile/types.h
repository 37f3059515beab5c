// Records, mode bits, identifiers and result codes shared by every part of the
// library and by its hosts. Usable from C and C++.
//
// See docs/api.md, section 1 (the mode bits the library reads) and section
// 4 (what each result code means here).
#ifndef KELSYSCOMPFILE_TYPES_H_
#define KELSYSCOMPFILE_TYPES_H_

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#include "kelsyscompfile/export.h"

typedef int32_t HRESULT;

// Names and paths are NUL-terminated strings of 16-bit UTF-16 units.
typedef char16_t KELCHAR;

typedef struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;

#ifdef __cplusplus
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
#else
typedef const GUID* REFIID;
typedef const GUID* REFCLSID;
#endif

typedef struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
} FILETIME;

// 64-bit unsigned value with its two 32-bit halves; 8-byte aligned.
typedef union ULARGE_INTEGER {
  struct {
    uint32_t LowPart;
    uint32_t HighPart;
  };
  struct {
    uint32_t LowPart;
    uint32_t HighPart;
  } u;
  uint64_t QuadPart;
} ULARGE_INTEGER;

typedef union LARGE_INTEGER {
  struct {
    uint32_t LowPart;
    int32_t HighPart;
  };
  struct {
    uint32_t LowPart;
    int32_t HighPart;
  } u;
  int64_t QuadPart;
} LARGE_INTEGER;

// Status record of a storage, stream or byte array. A name handed to a caller
// is allocated with KELNmdTaskMemAlloc and freed by the caller with
// KELNmdTaskMemFree.
typedef struct STATSTG {
  KELCHAR* pwcsName;
  uint32_t type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  uint32_t grfMode;
  uint32_t grfLocksSupported;
  CLSID clsid;
  uint32_t grfStateBits;
  uint32_t reserved;
} STATSTG;

// Exclusion list: a null-terminated array of pointers to names.
typedef KELCHAR** SNB;

// Element kinds.
#define STGTY_STORAGE 1u
#define STGTY_STREAM 2u
#define STGTY_LOCKBYTES 3u

// Stat flags.
#define STATFLAG_DEFAULT 0u
#define STATFLAG_NONAME 1u

// MoveElementTo: move the element, or copy it and keep the source.
#define STGMOVE_MOVE 0u
#define STGMOVE_COPY 1u

// Commit flags.
#define STGC_DEFAULT 0u

// Seek origins (for streams of other back-ends).
#define STREAM_SEEK_SET 0u
#define STREAM_SEEK_CUR 1u
#define STREAM_SEEK_END 2u

// Open-mode bits.
#define STGM_ACCESS_MASK 0x0000000Fu
#define STGM_READ 0x00000000u
#define STGM_WRITE 0x00000001u
#define STGM_READWRITE 0x00000002u
#define STGM_SHARE_DENY_NONE 0x00000040u
#define STGM_SHARE_DENY_READ 0x00000030u
#define STGM_SHARE_DENY_WRITE 0x00000020u
#define STGM_SHARE_EXCLUSIVE 0x00000010u
#define STGM_CREATE_MASK 0x0000F000u
#define STGM_CREATE 0x00001000u
#define STGM_TRANSACTION_MASK 0x000F0000u
#define STGM_TRANSACTED 0x00010000u
#define STGM_CONVERT 0x00020000u
#define STGM_PRIORITY 0x00040000u
#define STGM_DELETEONRELEASE 0x04000000u
#define STGM_SIMPLE 0x08000000u

// Result codes.
#define KEL_HR(v) ((HRESULT)(uint32_t)(v))
#define S_OK KEL_HR(0x00000000)
#define S_FALSE KEL_HR(0x00000001)
#define E_NOINTERFACE KEL_HR(0x80004002)
#define E_FAIL KEL_HR(0x80004005)
#define E_INVALIDARG KEL_HR(0x80070057)
#define TYPE_E_CANTCREATETMPFILE KEL_HR(0x80028CA3)
#define STG_E_INVALIDFUNCTION KEL_HR(0x80030001)
#define STG_E_FILENOTFOUND KEL_HR(0x80030002)
#define STG_E_PATHNOTFOUND KEL_HR(0x80030003)
#define STG_E_TOOMANYOPENFILES KEL_HR(0x80030004)
#define STG_E_ACCESSDENIED KEL_HR(0x80030005)
#define STG_E_INVALIDHANDLE KEL_HR(0x80030006)
#define STG_E_INSUFFICIENTMEMORY KEL_HR(0x80030008)
#define STG_E_INVALIDPOINTER KEL_HR(0x80030009)
#define STG_E_SEEKERROR KEL_HR(0x80030019)
#define STG_E_WRITEFAULT KEL_HR(0x8003001D)
#define STG_E_READFAULT KEL_HR(0x8003001E)
#define STG_E_LOCKVIOLATION KEL_HR(0x80030021)
#define STG_E_FILEALREADYEXISTS KEL_HR(0x80030050)
#define STG_E_INVALIDPARAMETER KEL_HR(0x80030057)
#define STG_E_MEDIUMFULL KEL_HR(0x80030070)
#define STG_E_INVALIDHEADER KEL_HR(0x800300FB)
#define STG_E_INVALIDNAME KEL_HR(0x800300FC)
#define STG_E_UNKNOWN KEL_HR(0x800300FD)
#define STG_E_UNIMPLEMENTEDFUNCTION KEL_HR(0x800300FE)
#define STG_E_INVALIDFLAG KEL_HR(0x800300FF)
#define STG_E_REVERTED KEL_HR(0x80030102)
#define STG_E_DOCFILECORRUPT KEL_HR(0x80030109)
// A byte array larger than the own format can address (4 GiB and more).
#define STG_E_DOCFILETOOLARGE KEL_HR(0x80030111)

#define KEL_SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define KEL_FAILED(hr) (((HRESULT)(hr)) < 0)

// Interface identifiers.
KEL_BEGIN_C
KEL_API extern const IID IID_ILockBytes;
KEL_API extern const IID IID_IStorage;
KEL_API extern const IID IID_IStream;
KEL_API extern const IID IID_IEnumSTATSTG;
KEL_API extern const IID IID_IUnknown;
KEL_API extern const IID IID_KELNmdMemLockBytes;
KEL_END_C

#endif  // KELSYSCOMPFILE_TYPES_H_
