/*
 * Zeroes the record without freeing pwcsName, which stays the caller's task.
 */
#include <cstring>

#include "kelsyscompfile/functions.h"

void KEL_CALL KELNmdClearStatStg(STATSTG* stat) {
  if (stat != nullptr) std::memset(stat, 0, sizeof(*stat));
}
