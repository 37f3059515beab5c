// Test helpers of the document wrapper: documents described as a flat map of
// element paths, written into and read back from storages through the
// interfaces only (never through the wrapper under test), and a forwarding
// storage that records what reaches it and fails on demand.
#ifndef TESTS_WRAPPER_DOC_TREE_H_
#define TESTS_WRAPPER_DOC_TREE_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace test {

// "a/b/s" -> the bytes of stream s in storage b in storage a; a storage is an
// entry whose value is kStorageMark (needed only for empty storages).
using Tree = std::map<std::string, std::string>;
extern const char kStorageMark[];

// Writes `tree` into `root` (streams replaced, storages made and committed);
// the root itself is not committed.
HRESULT WriteTree(KELIStorage* root, const Tree& tree);
// Every element below `root`, storages included as kStorageMark.
HRESULT ReadTree(KELIStorage* root, Tree* tree);

// Document files and memory documents holding `tree`, saved.
HRESULT MakeDocFile(const std::u16string& path, const Tree& tree);
HRESULT ReadDocFile(const std::u16string& path, Tree* tree);
// A memory byte array holding a saved document; the caller owns one reference.
KELILockBytes* MakeMemDoc(const Tree& tree);
HRESULT ReadMemDoc(KELILockBytes* bytes, Tree* tree);
// The bytes of a memory byte array.
std::string MemBytes(KELILockBytes* bytes);

// The names in a folder.
std::set<std::string> FolderEntries(const std::string& folder);

// A storage that hands every call to another and remembers the modes it was
// asked for; chosen calls can be made to fail. Reference count 1 at birth.
class ProbeStorage final : public KELIStorage {
 public:
  explicit ProbeStorage(KELIStorage* inner);  // adds a reference to inner
  ProbeStorage(const ProbeStorage&) = delete;
  ProbeStorage& operator=(const ProbeStorage&) = delete;
  uint32_t RefCount() const { return _refCount; }

  uint32_t openStorageMode = 0;
  uint32_t createStorageMode = 0;
  uint32_t openStreamMode = 0;
  uint32_t createStreamMode = 0;
  int enumCalls = 0;
  HRESULT enumFailure = S_OK;    // EnumElements answers this when set
  HRESULT commitFailure = S_OK;  // Commit answers this when set
  HRESULT statFailure = S_OK;    // Stat answers this when set
  std::u16string failName;       // OpenStream / OpenStorage of this name fail
  HRESULT openFailure = STG_E_ACCESSDENIED;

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

 private:
  ~ProbeStorage();
  KELIStorage* _inner;
  uint32_t _refCount = 1;
};

}  // namespace test
}  // namespace kel

#endif  // TESTS_WRAPPER_DOC_TREE_H_
