// Element names and ids shared by every floor that handles them: names are
// NUL-terminated UTF-16 units compared exactly; the ids of the two special
// elements and of the root.
#ifndef SRC_CONTRACTS_NAMES_H_
#define SRC_CONTRACTS_NAMES_H_

#include <cstdint>

#include "kelsyscompfile/types.h"

namespace kel {

constexpr uint32_t kBlockId = 0;       // the catalogue block
constexpr uint32_t kFreeId = 1;        // the free space
constexpr uint32_t kRootId = 2;        // the root storage
constexpr uint32_t kFirstChildId = 3;  // the first element a container gives out

// Units before the terminator (0 for null).
uint32_t NameUnits(const KELCHAR* name);
// A new[] copy of a NUL-terminated name (null for null); null when out of memory.
KELCHAR* CopyName(const KELCHAR* name);
// Exact comparison of two names, unit by unit up to the terminator.
bool SameName(const KELCHAR* a, const KELCHAR* b);

// Whether the platform's paths use the backslash as a separator too.
#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif
// A separator of path components: '/', and '\' under Windows rules.
inline bool IsPathSeparator(KELCHAR c, bool windowsRules = kWindowsPaths) {
  return c == u'/' || (windowsRules && c == u'\\');
}

}  // namespace kel

#endif  // SRC_CONTRACTS_NAMES_H_
