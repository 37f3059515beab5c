/*
 * Builds EntryName objects either from a name in memory or from its stored bytes, in tagged room
 * that the object frees itself.
 */
#include "src/container/entry_name.h"

#include <utility>

#include "src/container/layout_codec.h"
#include "src/contracts/names.h"

namespace kel {

EntryName EntryName::Copy(const KELCHAR* name, KELNmdArena* arena) {
  EntryName copy;
  if (name == nullptr) return copy;
  // The terminator is counted here: "abc" takes 4 units, while _count keeps 3.
  const uint32_t units = NameUnits(name) + 1;
  auto* room = static_cast<KELCHAR*>(AllocateTagged(units * sizeof(KELCHAR), arena));
  if (room == nullptr) return copy;
  for (uint32_t i = 0; i < units; ++i) room[i] = name[i];
  copy._units = room;
  copy._count = units - 1;
  return copy;
}

HRESULT EntryName::Decode(const uint8_t* in, uint32_t available, uint32_t nameLength,
                          KELNmdArena* arena, EntryName* out) {
  *out = EntryName();
  if (!StoredNameFits(available, nameLength)) return STG_E_DOCFILECORRUPT;
  auto* room = static_cast<KELCHAR*>(AllocateTagged(nameLength, arena));
  if (room == nullptr) return STG_E_INSUFFICIENTMEMORY;
  // decoded owns the room before decoding starts, so a failed decode frees it on return and *out
  // stays empty.
  EntryName decoded;
  decoded._units = room;
  decoded._count = nameLength / 2 - 1;
  HRESULT rc = DecodeNameInto(in, available, nameLength, room);
  if (rc == S_OK) *out = std::move(decoded);
  return rc;
}

}  // namespace kel
