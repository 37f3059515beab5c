#include "kelsyscompfile/functions.h"

// Windows error numbers are the common currency: the platform layer turns its
// own errors into these numbers, and hosts may pass them too.
HRESULT KEL_CALL KELNmdMapOsError(int32_t osError, HRESULT* result) {
  HRESULT code;
  switch (osError) {
    case 2:
      code = STG_E_FILENOTFOUND;
      break;
    case 3:
    case 123:
    case 206:
      code = STG_E_INVALIDNAME;
      break;
    case 4:
    case 18:
      code = STG_E_TOOMANYOPENFILES;
      break;
    case 5:
    case 32:
      code = STG_E_ACCESSDENIED;
      break;
    case 17:
    case 80:
      code = STG_E_FILEALREADYEXISTS;
      break;
    case 25:
    case 131:
      code = STG_E_SEEKERROR;
      break;
    case 29:
      code = STG_E_WRITEFAULT;
      break;
    case 33:
    case 167:
      code = STG_E_LOCKVIOLATION;
      break;
    case 39:
    case 112:
      code = STG_E_MEDIUMFULL;
      break;
    default:
      code = STG_E_UNKNOWN;
      break;
  }
  if (result != nullptr) *result = code;
  return code;
}
