// The byte arrays' one step from a platform error number to a result code.
#ifndef SRC_BYTEARRAYS_MAPPED_H_
#define SRC_BYTEARRAYS_MAPPED_H_

#include "kelsyscompfile/functions.h"
#include "src/platform/platform.h"

namespace kel {

inline HRESULT Mapped(int32_t osError) {
  return osError == platform::kOk ? S_OK : KELNmdMapOsError(osError, nullptr);
}

}  // namespace kel

#endif  // SRC_BYTEARRAYS_MAPPED_H_
