/*
 * Upper-cases single units by fixed ranges, without the locale, and builds the name order on that,
 * so the same two names compare alike on every machine.
 */
#include "src/cfb/cfb_names.h"

namespace kel {
namespace cfb {

namespace {

// Latin Extended-A pairs its letters as (upper, lower) from an even unit in
// these ranges, and from an odd unit in the others.
bool LatinExtendedEvenPair(KELCHAR unit) {
  // 0x0138, 0x0149 and 0x0178 lie between the ranges and belong to no even pair.
  return (unit >= 0x0100 && unit <= 0x0137) || (unit >= 0x014A && unit <= 0x0177);
}

}  // namespace

KELCHAR UpperUnit(KELCHAR unit) {
  if (unit >= u'a' && unit <= u'z') return static_cast<KELCHAR>(unit - 0x20);
  if (unit < 0x00B5) return unit;
  if (unit == 0x00B5) return 0x039C;
  // 0x00F7 is the division sign, which sits among the letters but has no case.
  if (unit >= 0x00E0 && unit <= 0x00FE && unit != 0x00F7) return static_cast<KELCHAR>(unit - 0x20);
  if (unit == 0x00FF) return 0x0178;
  if (unit >= 0x0100 && unit <= 0x017F) {
    // Must come before the pair rule, which would turn 0x0131 into 0x0130.
    if (unit == 0x0131) return u'I';
    if (unit == 0x017F) return u'S';
    // Clearing the low bit gives the upper letter: 0x0101 becomes 0x0100.
    if (LatinExtendedEvenPair(unit)) return static_cast<KELCHAR>(unit & ~1u);
    if ((unit >= 0x0139 && unit <= 0x0148) || (unit >= 0x0179 && unit <= 0x017E)) {
      // Here the upper letter is the odd one: 0x013A becomes 0x0139.
      return (unit & 1u) == 0 ? static_cast<KELCHAR>(unit - 1) : unit;
    }
    return unit;
  }
  if (unit >= 0x03B1 && unit <= 0x03CB && unit != 0x03C2) return static_cast<KELCHAR>(unit - 0x20);
  // Final sigma shares its capital with 0x03C3; subtracting 0x20 would give 0x03A2, which is no
  // letter.
  if (unit == 0x03C2) return 0x03A3;
  if (unit >= 0x0430 && unit <= 0x044F) return static_cast<KELCHAR>(unit - 0x20);
  if (unit >= 0x0450 && unit <= 0x045F) return static_cast<KELCHAR>(unit - 0x50);
  if (unit >= 0xFF41 && unit <= 0xFF5A) return static_cast<KELCHAR>(unit - 0x20);
  return unit;
}

int CompareNames(const KELCHAR* a, uint32_t aUnits, const KELCHAR* b, uint32_t bUnits) {
  // Length decides before any letter does: "b" sorts before "aa".
  if (aUnits != bUnits) return aUnits < bUnits ? -1 : 1;
  for (uint32_t i = 0; i < aUnits; ++i) {
    const KELCHAR ua = UpperUnit(a[i]);
    const KELCHAR ub = UpperUnit(b[i]);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  return 0;
}

}  // namespace cfb
}  // namespace kel
