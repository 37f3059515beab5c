// DocStorage: a storage of a standard compound file open for changing
// (Document, direct mode), and the creating and opening of such roots.
// Every change is written through before the call returns; Commit makes it
// durable. It holds one reference on the document; several openings of one
// storage may live at once. Once its element is destroyed every call but
// Release answers STG_E_REVERTED.
//
// Names of new elements: 1 to 31 UTF-16 units, none of '/', '\', ':', '!'
// (else STG_E_INVALIDNAME); one that matches a child by the format's rule is
// STG_E_FILEALREADYEXISTS (CreateStream and CreateStorage with STGM_CREATE
// replace that child instead). Modes of children: access 0 to 2, the share
// bits, and STGM_CREATE for the creating calls; any other bit (transacted
// among them) is STG_E_INVALIDFLAG. A child opened for writing needs a
// writable parent (STG_E_ACCESSDENIED), and a STGM_READWRITE child a parent
// that can read (STG_E_INVALIDFLAG); a new child needs write access
// (STG_E_INVALIDFLAG).
#ifndef SRC_CFB_CFB_DOC_STORAGE_H_
#define SRC_CFB_CFB_DOC_STORAGE_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"
#include "src/cfb/cfb_document.h"

namespace kel {
namespace cfb {

class DocStorage final : public KELIStorage {
 public:
  // A storage over entry `id` of `doc` (one reference taken); count 1. Null
  // when out of memory.
  static DocStorage* Make(Document* doc, uint32_t id, uint32_t mode);

  HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) override;
  uint32_t KEL_CALL AddRef() override;
  uint32_t KEL_CALL Release() override;
  HRESULT KEL_CALL CreateStream(const KELCHAR* name, uint32_t mode, uint32_t reserved1,
                                uint32_t reserved2, KELIFStream** stream) override;
  HRESULT KEL_CALL OpenStream(const KELCHAR* name, void* reserved1, uint32_t mode,
                              uint32_t reserved2, KELIFStream** stream) override;
  HRESULT KEL_CALL CreateStorage(const KELCHAR* name, uint32_t mode, uint32_t reserved1,
                                 uint32_t reserved2, KELIStorage** storage) override;
  HRESULT KEL_CALL OpenStorage(const KELCHAR* name, KELIStorage* priority, uint32_t mode,
                               SNB exclude, uint32_t reserved, KELIStorage** storage) override;
  // Copies every child (but those excluded by kind, through IID_IStream and
  // IID_IStorage, or by name at the first level) into any storage, with this
  // storage's class id and state bits. STG_E_ACCESSDENIED for a destination
  // inside this storage.
  HRESULT KEL_CALL CopyTo(uint32_t excludedCount, const IID* excludedIids, SNB exclude,
                          KELIStorage* destination) override;
  // STGMOVE_MOVE or STGMOVE_COPY into any storage; within one document a
  // move relinks the element without copying it.
  HRESULT KEL_CALL MoveElementTo(const KELCHAR* name, KELIStorage* destination,
                                 const KELCHAR* newName, uint32_t flags) override;
  // Makes every change durable (the byte array's Flush).
  HRESULT KEL_CALL Commit(uint32_t commitFlags) override;
  // Direct: nothing to drop (S_OK).
  HRESULT KEL_CALL Revert() override;
  HRESULT KEL_CALL EnumElements(uint32_t reserved1, void* reserved2, uint32_t reserved3,
                                KELIEnumSTATSTG** enumerator) override;
  HRESULT KEL_CALL DestroyElement(const KELCHAR* name) override;
  HRESULT KEL_CALL RenameElement(const KELCHAR* oldName, const KELCHAR* newName) override;
  // Sets a child storage's creation and modification times (a null name:
  // this storage's; the root keeps a creation time of zero). Streams hold
  // no times: S_OK, nothing stored. The access time is not kept.
  HRESULT KEL_CALL SetElementTimes(const KELCHAR* name, const FILETIME* creation,
                                   const FILETIME* access, const FILETIME* modification) override;
  HRESULT KEL_CALL SetClass(REFCLSID clsid) override;
  HRESULT KEL_CALL SetStateBits(uint32_t bits, uint32_t mask) override;
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) override;

  DocStorage(const DocStorage&) = delete;
  DocStorage& operator=(const DocStorage&) = delete;

 private:
  DocStorage(Document* doc, uint32_t id, uint32_t mode);
  ~DocStorage();
  // S_OK when this storage may change: STG_E_REVERTED, STG_E_ACCESSDENIED.
  HRESULT Changeable() const;
  HRESULT ChildMode(uint32_t mode, bool create) const;
  HRESULT Existing(const KELCHAR* name, uint32_t* id) const;
  HRESULT Create(const KELCHAR* name, uint32_t mode, uint8_t kind, uint32_t* id);
  HRESULT Open(const KELCHAR* name, uint32_t mode, uint8_t kind, uint32_t* id) const;

  Document* _doc;
  uint32_t _id;
  uint32_t _generation;
  uint32_t _mode;
  uint32_t _refCount = 1;
};

// The mode check of a write open (create false) or a create of a root:
// S_OK, or STG_E_INVALIDFLAG (read-only creates, transacted, and every bit
// but access, sharing and, for creates, STGM_CREATE).
HRESULT CheckWriteRootMode(uint32_t mode, bool create);

// Opens the root of the file on `bytes` for changing, or creates a new file
// there of 512-byte (shift 9) or 4096-byte (shift 12) sectors. *storage is
// null on failure: the mode check's code, STG_E_INVALIDPOINTER, the load's
// or the byte array's code.
HRESULT OpenWritableRoot(KELILockBytes* bytes, uint32_t mode, KELIStorage** storage);
HRESULT CreateRoot(KELILockBytes* bytes, uint32_t mode, uint16_t sectorShift,
                   KELIStorage** storage);

}  // namespace cfb
}  // namespace kel

#endif  // SRC_CFB_CFB_DOC_STORAGE_H_
