// KELNmdEnumSTATSTG: the library's enumerator of a storage's children, a
// snapshot of one STATSTG per child taken when the storage's EnumElements
// ran. It holds no reference to the storage, its handles or the catalogue;
// it owns its records and their names (KELNmdTaskMemAlloc, or one buffer).
#ifndef SRC_ENGINE_ENUM_STATSTG_H_
#define SRC_ENGINE_ENUM_STATSTG_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"

class KELNmdDirectory;
class KELNmdElement;

class KELNmdEnumSTATSTG final : public KELIEnumSTATSTG {
 public:
  // Makes an enumerator that adopts `records` (an array of `count` records
  // from new[]) and their names: each from KELNmdTaskMemAlloc, or, with
  // `names`, all inside that one new[] buffer, which it adopts as well;
  // refCount 1, index 0. Null when out of memory; everything then stays the
  // caller's.
  static KELNmdEnumSTATSTG* Adopt(STATSTG* records, uint32_t count, KELCHAR* names = nullptr);

  HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) override;
  uint32_t KEL_CALL AddRef() override;
  uint32_t KEL_CALL Release() override;
  // Copies up to `count` records (names of the caller's own) from the current
  // place; records past the end are zeroed. S_FALSE when fewer remained.
  // STG_E_INVALIDPOINTER without an array (count > 0); STG_E_INSUFFICIENTMEMORY
  // (nothing delivered, the place unchanged).
  HRESULT KEL_CALL Next(uint32_t count, STATSTG* records, uint32_t* delivered) override;
  // Moves forward by `count` records; S_FALSE when fewer remained.
  HRESULT KEL_CALL Skip(uint32_t count) override;
  // Starts over at the first record.
  HRESULT KEL_CALL Reset() override;
  // An independent enumerator of the same records at the same place; *clone
  // null on failure (STG_E_INVALIDPOINTER, STG_E_INSUFFICIENTMEMORY).
  HRESULT KEL_CALL Clone(KELIEnumSTATSTG** clone) override;

  uint32_t Count() const { return _count; }
  uint32_t Index() const { return _index; }

  KELNmdEnumSTATSTG(const KELNmdEnumSTATSTG&) = delete;
  KELNmdEnumSTATSTG& operator=(const KELNmdEnumSTATSTG&) = delete;

 private:
  KELNmdEnumSTATSTG(STATSTG* records, uint32_t count, KELCHAR* names);
  ~KELNmdEnumSTATSTG();

  STATSTG* _records;
  KELCHAR* _names;  // owned buffer of every record's name, or null (names of their own)
  uint32_t _refCount;
  uint32_t _count;
  uint32_t _index;
};

namespace kel {

// Frees the names of `count` records and then the array (new[]). Null is ignored.
void FreeRecords(STATSTG* records, uint32_t count);

// Takes the snapshot of `directory` in list order: an open child's handle
// Stat, otherwise the catalogue's stat (reached through `reach`) with the
// directory entry's name; entries the catalogue does not hold are passed
// over. A storage without children gives an empty enumerator. *enumerator
// null on failure (everything copied so far is freed): E_FAIL without
// `reach`; STG_E_INSUFFICIENTMEMORY; a catalogue or handle failure.
HRESULT BuildEnumerator(const KELNmdDirectory& directory, KELNmdElement* reach,
                        KELNmdEnumSTATSTG** enumerator);

}  // namespace kel

#endif  // SRC_ENGINE_ENUM_STATSTG_H_
