// The time that element versions record (creation, modification, access):
// the platform's clock, so that tests can fix it.
#ifndef SRC_CONTRACTS_CLOCK_H_
#define SRC_CONTRACTS_CLOCK_H_

#include "kelsyscompfile/types.h"

namespace kel {

// Now, as a FILETIME (100 ns since 1601, UTC).
FILETIME Now();

}  // namespace kel

#endif  // SRC_CONTRACTS_CLOCK_H_
