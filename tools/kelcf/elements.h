// The elements of an open storage: its children listed or found by name, and
// a chain of storages opened down an element path and committed back up.
#ifndef TOOLS_KELCF_ELEMENTS_H_
#define TOOLS_KELCF_ELEMENTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kelsyscompfile/kelsyscompfile.h"
#include "tools/kelcf/ref.h"

namespace kelcf {

// One element of a storage as listed.
struct Child {
  std::u16string name;
  uint32_t type;
  uint64_t size;
  CLSID clsid;
  FILETIME ctime;
  FILETIME mtime;
};
// The children of `storage`, sorted by name (UTF-16 code units).
HRESULT ListChildren(KELIStorage* storage, std::vector<Child>* out);

// The record of child `name` of `storage` (name freed), or STG_E_FILENOTFOUND.
HRESULT FindChild(KELIStorage* storage, const std::u16string& name, STATSTG* stat);

// A chain of open storages from the root down, committed innermost first.
class StorageChain {
 public:
  explicit StorageChain(KELIStorage* root) : _root(root) {}
  // Opens (creating missing ones when `create`) the storages of `parts`.
  // On failure reports it about `doc` and returns the code.
  HRESULT Walk(const std::string& doc, const std::vector<std::u16string>& parts, uint32_t mode,
               bool create);
  KELIStorage* Last() const { return _chain.empty() ? _root : _chain.back().get(); }
  // Commits every storage of the chain, innermost first, then the root.
  HRESULT CommitAll();

 private:
  KELIStorage* _root;  // not owned
  std::vector<Ref<KELIStorage>> _chain;
};

}  // namespace kelcf

#endif  // TOOLS_KELCF_ELEMENTS_H_
