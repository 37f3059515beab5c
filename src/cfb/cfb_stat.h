// The STATSTG record of one entry of a loaded CompoundFile, shared by the
// storage, stream and enumerator objects.
#ifndef SRC_CFB_CFB_STAT_H_
#define SRC_CFB_CFB_STAT_H_

#include <cstdint>

#include "kelsyscompfile/types.h"
#include "src/cfb/cfb_file.h"

namespace kel {
namespace cfb {

// Fills *stat for `entry` of stream size `size` as opened with `mode`,
// without a name.
void FillEntryStat(const Entry& entry, uint64_t size, uint32_t mode, STATSTG* stat);
// A KELNmdTaskMemAlloc copy of `entry`'s name, or null when out of memory.
KELCHAR* TaskNameOfEntry(const Entry& entry);
// Fills *stat for entry `id` as opened with `mode`, without a name.
void FillStat(const CompoundFile& file, uint32_t id, uint32_t mode, STATSTG* stat);
// A KELNmdTaskMemAlloc copy of entry `id`'s name, or null when out of memory.
KELCHAR* TaskNameOf(const CompoundFile& file, uint32_t id);

}  // namespace cfb
}  // namespace kel

#endif  // SRC_CFB_CFB_STAT_H_
