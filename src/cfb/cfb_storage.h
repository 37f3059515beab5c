// CfbStorage: a read-only storage of the standard compound file back-end
// over one storage entry of a loaded CompoundFile, and the opening of a root.
// It holds one reference on the file, so the document stays readable while
// any of its objects lives; every call that would change the document is
// STG_E_ACCESSDENIED.
#ifndef SRC_CFB_CFB_STORAGE_H_
#define SRC_CFB_CFB_STORAGE_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"
#include "src/cfb/cfb_file.h"

namespace kel {
namespace cfb {

class CfbStorage final : public KELIStorage {
 public:
  // A storage over entry `id` (a storage or the root) of `file`, which it
  // takes a reference on; count 1. Null when out of memory.
  static CfbStorage* Make(CompoundFile* file, uint32_t id, uint32_t mode);

  HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) override;
  uint32_t KEL_CALL AddRef() override;
  uint32_t KEL_CALL Release() override;
  HRESULT KEL_CALL CreateStream(const KELCHAR* name, uint32_t mode, uint32_t reserved1,
                                uint32_t reserved2, KELIFStream** stream) override;
  // Opens a child stream for reading (direct or transacted). *stream is null
  // on failure: STG_E_INVALIDPOINTER, STG_E_INVALIDNAME, STG_E_INVALIDFLAG,
  // STG_E_ACCESSDENIED (asked for writing), STG_E_FILENOTFOUND (no stream of
  // that name), STG_E_INSUFFICIENTMEMORY.
  HRESULT KEL_CALL OpenStream(const KELCHAR* name, void* reserved1, uint32_t mode,
                              uint32_t reserved2, KELIFStream** stream) override;
  HRESULT KEL_CALL CreateStorage(const KELCHAR* name, uint32_t mode, uint32_t reserved1,
                                 uint32_t reserved2, KELIStorage** storage) override;
  // As OpenStream, for a child storage; `priority` and `exclude` are not read.
  HRESULT KEL_CALL OpenStorage(const KELCHAR* name, KELIStorage* priority, uint32_t mode,
                               SNB exclude, uint32_t reserved, KELIStorage** storage) override;
  HRESULT KEL_CALL CopyTo(uint32_t excludedCount, const IID* excludedIids, SNB exclude,
                          KELIStorage* destination) override;
  HRESULT KEL_CALL MoveElementTo(const KELCHAR* name, KELIStorage* destination,
                                 const KELCHAR* newName, uint32_t flags) override;
  // Nothing to commit or revert: S_OK.
  HRESULT KEL_CALL Commit(uint32_t commitFlags) override;
  HRESULT KEL_CALL Revert() override;
  // A snapshot of the children in the format's order.
  HRESULT KEL_CALL EnumElements(uint32_t reserved1, void* reserved2, uint32_t reserved3,
                                KELIEnumSTATSTG** enumerator) override;
  HRESULT KEL_CALL DestroyElement(const KELCHAR* name) override;
  HRESULT KEL_CALL RenameElement(const KELCHAR* oldName, const KELCHAR* newName) override;
  HRESULT KEL_CALL SetElementTimes(const KELCHAR* name, const FILETIME* creation,
                                   const FILETIME* access, const FILETIME* modification) override;
  HRESULT KEL_CALL SetClass(REFCLSID clsid) override;
  HRESULT KEL_CALL SetStateBits(uint32_t bits, uint32_t mask) override;
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) override;

  CfbStorage(const CfbStorage&) = delete;
  CfbStorage& operator=(const CfbStorage&) = delete;

 private:
  CfbStorage(CompoundFile* file, uint32_t id, uint32_t mode);
  ~CfbStorage();
  // The child named `name` of kind `kind`, or the code that refuses it.
  HRESULT FindChild(const KELCHAR* name, uint32_t mode, uint8_t kind, uint32_t* id) const;

  CompoundFile* _file;
  uint32_t _id;
  uint32_t _mode;
  uint32_t _refCount = 1;
};

// Opens the root storage of the compound file on `bytes`: for reading (a
// CfbStorage), or for writing in direct mode (a DocStorage, cfb_doc_storage.h).
// *storage is null on failure: STG_E_INVALIDPOINTER, STG_E_INVALIDFLAG (an
// access or creation bit no open takes, or a transacted open for writing:
// nothing is read or changed), the load's code.
HRESULT OpenRoot(KELILockBytes* bytes, uint32_t mode, KELIStorage** storage);

// The mode check of OpenRoot alone: S_OK for a mode it takes.
HRESULT CheckRootMode(uint32_t mode);

}  // namespace cfb
}  // namespace kel

#endif  // SRC_CFB_CFB_STORAGE_H_
