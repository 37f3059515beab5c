/*
 * Derives the mode words passed to storage calls by masking and adding STGM bits, without any
 * state: the caller passes in the setting letter.
 */
#include "src/wrapper/modes.h"

#include "kelsyscompfile/types.h"

namespace kel {
namespace wrapper {

namespace {
constexpr uint32_t kHighBits = 0xF0000000u;
}  // namespace

uint32_t ChildStreamMode(uint32_t mode) { return (mode & ~kHighBits) | STGM_SHARE_EXCLUSIVE; }

uint32_t ChildStorageMode(uint32_t mode, char qxdir) {
  uint32_t child = ChildStreamMode(mode);
  if (qxdir == 'T') child |= STGM_TRANSACTED;
  return child;
}

uint32_t ExistingRootMode(uint32_t mode, char qxdir) {
  return qxdir == 'T' ? mode | STGM_TRANSACTED : mode;
}

// Whole words are compared, so a mode that already carried STGM_TRANSACTED comes back unchanged
// from ExistingRootMode and gives false.
bool MadeTransacted(uint32_t asked, uint32_t opened) {
  return asked != opened && !IsReadOnly(asked);
}

bool IsReadOnly(uint32_t mode) { return (mode & STGM_ACCESS_MASK) == 0; }

bool IsRewrite(uint32_t mode) {
  return (mode & STGM_TRANSACTION_MASK) != STGM_TRANSACTED && !IsReadOnly(mode);
}

}  // namespace wrapper
}  // namespace kel
