// Small helpers on identifiers and result codes used throughout the library.
#ifndef SRC_CONTRACTS_GUID_H_
#define SRC_CONTRACTS_GUID_H_

#include <cstring>

#include "kelsyscompfile/types.h"

namespace kel {

inline bool SameGuid(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

}  // namespace kel

#endif  // SRC_CONTRACTS_GUID_H_
