#include "src/cfb/cfb_stat.h"

#include "kelsyscompfile/functions.h"

namespace kel {
namespace cfb {

void FillStat(const CompoundFile& file, uint32_t id, uint32_t mode, STATSTG* stat) {
  const Entry& entry = file.EntryAt(id);
  KELNmdClearStatStg(stat);
  const bool stream = entry.kind == kStreamEntry;
  stat->type = stream ? STGTY_STREAM : STGTY_STORAGE;
  stat->cbSize.QuadPart = stream ? file.StreamSize(id) : 0;
  stat->mtime = entry.modified;
  stat->ctime = entry.created;
  stat->grfMode = mode;
  stat->clsid = entry.clsid;
  stat->grfStateBits = entry.stateBits;
}

KELCHAR* TaskNameOf(const CompoundFile& file, uint32_t id) {
  const Entry& entry = file.EntryAt(id);
  // The root's name is as stored too; a damaged one reads as empty.
  const uint32_t units = entry.nameOk ? entry.nameUnits : 0;
  auto* name = static_cast<KELCHAR*>(KELNmdTaskMemAlloc((units + 1) * sizeof(KELCHAR)));
  if (name == nullptr) return nullptr;
  for (uint32_t i = 0; i < units; ++i) name[i] = entry.name[i];
  name[units] = 0;
  return name;
}

}  // namespace cfb
}  // namespace kel
