// KELNmdIntStg: the library's own KELIStorage over an own-format container.
// Every storage a host holds from the own back-end, the root included, is one
// of these; the entry points construct it directly. It owns one reference to
// its storage handle (plus one per AddRef); the last Release closes the
// storage, and for a root ends the container without saving.
//
// See docs/api.md, section 9 (KELIStorage): each method, the mode it needs
// and the codes it gives.
#ifndef KELSYSCOMPFILE_INT_STORAGE_H_
#define KELSYSCOMPFILE_INT_STORAGE_H_

#include "kelsyscompfile/interfaces.h"

#ifdef __cplusplus

class KELNmdStorageHandle;

class KEL_API KELNmdIntStg final : public KELIStorage {
 public:
  // Creates (create == 1) or opens: with a parent, the child storage `name` of
  // the parent's storage; without one, the root of a container on `byteArray`
  // (which gains a reference of the container's own) or in the file at the
  // path `name`. `result` receives the outcome; refCount is 1 either way, and
  // a failed object is disposed of with Release.
  KELNmdIntStg(KELILockBytes* byteArray, const KELCHAR* name, uint32_t mode, KELNmdIntStg* parent,
               HRESULT& result, uint16_t create);
  // Gives up one reference to the handle, if any. Not virtual: the object goes
  // through its last Release.
  ~KELNmdIntStg();
  // Not copyable: a copy would release the same handle twice.
  KELNmdIntStg(const KELNmdIntStg&) = delete;
  KELNmdIntStg& operator=(const KELNmdIntStg&) = delete;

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
  HRESULT KEL_CALL CopyTo(uint32_t excludedCount, const IID* excludedIids, SNB exclude,
                          KELIStorage* destination) override;
  HRESULT KEL_CALL MoveElementTo(const KELCHAR* name, KELIStorage* destination,
                                 const KELCHAR* newName, uint32_t flags) override;
  HRESULT KEL_CALL Commit(uint32_t commitFlags) override;
  HRESULT KEL_CALL Revert() override;
  HRESULT KEL_CALL EnumElements(uint32_t reserved1, void* reserved2, uint32_t reserved3,
                                KELIEnumSTATSTG** enumerator) override;
  HRESULT KEL_CALL DestroyElement(const KELCHAR* name) override;
  HRESULT KEL_CALL RenameElement(const KELCHAR* oldName, const KELCHAR* newName) override;
  HRESULT KEL_CALL SetElementTimes(const KELCHAR* name, const FILETIME* creation,
                                   const FILETIME* access, const FILETIME* modification) override;
  HRESULT KEL_CALL SetClass(REFCLSID clsid) override;
  HRESULT KEL_CALL SetStateBits(uint32_t bits, uint32_t mask) override;
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) override;

  KELNmdStorageHandle* handle;  // one counted reference (plus one per AddRef), or null
  uint32_t refCount;            // 1 when made
};

#endif  // __cplusplus

#endif  // KELSYSCOMPFILE_INT_STORAGE_H_
