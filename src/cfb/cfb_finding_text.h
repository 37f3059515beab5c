// The English sentences of the examination's findings: what each fault or
// note means, naming the entry (by number and name) and the sectors.
#ifndef SRC_CFB_CFB_FINDING_TEXT_H_
#define SRC_CFB_CFB_FINDING_TEXT_H_

#include <cstdint>
#include <string>

#include "src/cfb/cfb_file.h"

namespace kel {
namespace cfb {

// The sentence for a finding of exported kind `kind` (KEL_CFB_...) about
// `entry` and `count` sectors from `sector` (mini sectors when `mini`).
// `file` is the partly loaded file, or null when its header was refused.
// May throw std::bad_alloc.
std::string DescribeFinding(const CompoundFile* file, uint32_t kind, uint32_t entry,
                            uint32_t sector, uint32_t count, bool mini);

}  // namespace cfb
}  // namespace kel

#endif  // SRC_CFB_CFB_FINDING_TEXT_H_
