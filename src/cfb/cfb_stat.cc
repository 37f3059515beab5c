/*
 * Builds the STATSTG of a directory entry and, separately, a copy of its name, so a caller that
 * wants no name allocates nothing. The forms that take a file and an id look the entry up and pass
 * it to the forms that take an entry; the id must be one the file holds.
 */
#include "src/cfb/cfb_stat.h"

#include "kelsyscompfile/functions.h"

namespace kel {
namespace cfb {

void FillStat(const CompoundFile& file, uint32_t id, uint32_t mode, STATSTG* stat) {
  FillEntryStat(file.EntryAt(id), file.StreamSize(id), mode, stat);
}

KELCHAR* TaskNameOf(const CompoundFile& file, uint32_t id) {
  return TaskNameOfEntry(file.EntryAt(id));
}

void FillEntryStat(const Entry& entry, uint64_t size, uint32_t mode, STATSTG* stat) {
  KELNmdClearStatStg(stat);
  const bool stream = entry.kind == kStreamEntry;
  stat->type = stream ? STGTY_STREAM : STGTY_STORAGE;
  // Anything but a stream reports size 0, the root included, although its entry stores the mini
  // stream's size.
  stat->cbSize.QuadPart = stream ? size : 0;
  stat->mtime = entry.modified;
  stat->ctime = entry.created;
  stat->grfMode = mode;
  stat->clsid = entry.clsid;
  stat->grfStateBits = entry.stateBits;
}

KELCHAR* TaskNameOfEntry(const Entry& entry) {
  // The root's name is as stored too; a damaged one reads as empty.
  const uint32_t units = entry.nameOk ? entry.nameUnits : 0;
  // One unit more than the name, for the terminator; an empty name still gets a block of its own,
  // so null means only out of memory.
  auto* name = static_cast<KELCHAR*>(KELNmdTaskMemAlloc((units + 1) * sizeof(KELCHAR)));
  if (name == nullptr) return nullptr;
  for (uint32_t i = 0; i < units; ++i) name[i] = entry.name[i];
  name[units] = 0;
  return name;
}

}  // namespace cfb
}  // namespace kel
