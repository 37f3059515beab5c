// How the standard compound file orders and matches the names of the
// children of one storage: a shorter name comes first; names of one length
// compare unit by unit after upper-casing. Matching a name is comparing
// equal by that rule, so it ignores case.
#ifndef SRC_CFB_CFB_NAMES_H_
#define SRC_CFB_CFB_NAMES_H_

#include <cstdint>

#include "kelsyscompfile/types.h"

namespace kel {
namespace cfb {

// The simple upper case of one UTF-16 unit: the letters of Basic Latin,
// Latin-1, Latin Extended-A, Greek, Cyrillic and the full-width forms;
// every other unit is its own upper case.
KELCHAR UpperUnit(KELCHAR unit);

// Negative, zero or positive as `a` (of `aUnits` units) sorts before, with
// or after `b`.
int CompareNames(const KELCHAR* a, uint32_t aUnits, const KELCHAR* b, uint32_t bUnits);

}  // namespace cfb
}  // namespace kel

#endif  // SRC_CFB_CFB_NAMES_H_
