/*
 * Wraps malloc and free; a zero size takes one byte, so null means failure.
 */
#include <cstdlib>

#include "kelsyscompfile/functions.h"

void* KEL_CALL KELNmdTaskMemAlloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void KEL_CALL KELNmdTaskMemFree(void* block) { std::free(block); }
