// The name of a catalogue entry: NUL-terminated UTF-16 units in room of the
// container's arena (for the names a load decodes) or of the heap, freed as
// its room requires. Move-only.
#ifndef SRC_CONTAINER_ENTRY_NAME_H_
#define SRC_CONTAINER_ENTRY_NAME_H_

#include <cstdint>

#include "kelsyscompfile/types.h"
#include "src/container/arena.h"

namespace kel {

class EntryName {
 public:
  EntryName() = default;
  ~EntryName() { FreeTagged(_units); }
  EntryName(EntryName&& other) noexcept : _units(other._units), _count(other._count) {
    other._units = nullptr;
    other._count = 0;
  }
  EntryName& operator=(EntryName&& other) noexcept {
    if (this != &other) {
      FreeTagged(_units);
      _units = other._units;
      _count = other._count;
      other._units = nullptr;
      other._count = 0;
    }
    return *this;
  }
  EntryName(const EntryName&) = delete;
  EntryName& operator=(const EntryName&) = delete;

  // A copy of `name` placed in `arena` (null: the heap); empty for a null
  // name and when out of memory.
  static EntryName Copy(const KELCHAR* name, KELNmdArena* arena = nullptr);
  // Decodes a stored name of nameLength bytes (see DecodeName) into room of
  // `arena` (null: the heap). STG_E_DOCFILECORRUPT, STG_E_INSUFFICIENTMEMORY;
  // *out empty on failure.
  static HRESULT Decode(const uint8_t* in, uint32_t available, uint32_t nameLength,
                        KELNmdArena* arena, EntryName* out);

  const KELCHAR* get() const { return _units; }
  explicit operator bool() const { return _units != nullptr; }
  // StoredNameLength of the name, kept rather than counted again.
  uint32_t StoredLength() const { return 2 * (_count + 1); }

 private:
  KELCHAR* _units = nullptr;
  uint32_t _count = 0;  // units before the terminator
};

}  // namespace kel

#endif  // SRC_CONTAINER_ENTRY_NAME_H_
