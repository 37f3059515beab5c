/*
 * Scans names unit by unit up to the zero terminator, which non-null input must have.
 */
#include "src/contracts/names.h"

#include <new>

namespace kel {

uint32_t NameUnits(const KELCHAR* name) {
  uint32_t units = 0;
  if (name != nullptr) {
    while (name[units] != 0) ++units;
  }
  return units;
}

KELCHAR* CopyName(const KELCHAR* name) {
  if (name == nullptr) return nullptr;
  const uint32_t units = NameUnits(name);
  KELCHAR* copy = new (std::nothrow) KELCHAR[units + 1];
  if (copy == nullptr) return nullptr;
  // The bound i <= units copies the terminator too, so "ab" takes three units.
  for (uint32_t i = 0; i <= units; ++i) copy[i] = name[i];
  return copy;
}

bool SameName(const KELCHAR* a, const KELCHAR* b) {
  // Null matches only null, not an empty name.
  if (a == nullptr || b == nullptr) return a == b;
  for (uint32_t i = 0;; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
}

}  // namespace kel
