/*
 * Turns flat path maps into nested storages and back, for document files and for documents in
 * memory. Writing groups the map's paths level by level and recurses into each storage; reading
 * enumerates a storage, recurses the same way and rebuilds the paths. The file and memory helpers
 * open or create a root, hand it to that shared walk and release it, with a commit after a write
 * that succeeded. The forwarding storage at the end passes calls to a wrapped one, noting open and
 * create modes and answering with preset failures before the wrapped storage is reached.
 */
#include "tests/wrapper/doc_tree.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace test {

// The mark shares the value space with stream contents, so a stream holding exactly these bytes
// would be written as a storage.
const char kStorageMark[] = "<storage>";

namespace {

constexpr uint32_t kWriteMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;
constexpr uint32_t kReadMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

// Keeps the low byte of each unit, so only ASCII names survive: U+0141 would come out as "A"
// (0x41). A null name gives an empty string.
std::string Narrow(const KELCHAR* name) {
  std::string out;
  for (; name != nullptr && *name != 0; ++name) out.push_back(static_cast<char>(*name));
  return out;
}

HRESULT WriteStream(KELIStorage* storage, const std::u16string& name, const std::string& bytes) {
  KELIFStream* stream = nullptr;
  HRESULT rc = storage->CreateStream(name.c_str(), kWriteMode, 0, 0, &stream);
  if (rc != S_OK) return rc;
  ULARGE_INTEGER size;
  size.QuadPart = 0;
  stream->SetSize(size);
  uint32_t written = 0;
  if (!bytes.empty())
    rc = stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
  if (rc == S_OK) rc = stream->Commit(STGC_DEFAULT);
  stream->Release();
  return rc;
}

// Writes the entries of `tree` below `prefix` into `storage`.
HRESULT WriteLevel(KELIStorage* storage, const Tree& tree, const std::string& prefix) {
  // Collected in a map because many paths can share one storage: "a/s" and "a/t" both yield the
  // single child "a".
  std::map<std::string, bool> children;  // name -> is storage
  std::map<std::string, std::string> streams;
  for (const auto& entry : tree) {
    if (entry.first.compare(0, prefix.size(), prefix) != 0) continue;
    // With "a/b/s", prefix "" leaves "a/b/s" and names child "a"; prefix "a/" leaves "b/s" and
    // names child "b"; prefix "a/b/" leaves "s", which is a stream. The entry "a" itself does not
    // match the prefix "a/" and is skipped there.
    std::string rest = entry.first.substr(prefix.size());
    if (rest.empty()) continue;
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
      children[rest.substr(0, slash)] = true;
    } else if (entry.second == kStorageMark) {
      children[rest] = true;
    } else {
      streams[rest] = entry.second;
    }
  }
  for (const auto& stream : streams) {
    HRESULT rc = WriteStream(storage, Widen(stream.first), stream.second);
    if (rc != S_OK) return rc;
  }
  for (const auto& child : children) {
    KELIStorage* sub = nullptr;
    std::u16string name = Widen(child.first);
    // Tried without STGM_CREATE first, so that a storage already there keeps the elements the tree
    // does not mention. Creating is the fallback, since kWriteMode would replace an existing
    // element.
    HRESULT rc =
        storage->OpenStorage(name.c_str(), nullptr, kWriteMode & ~STGM_CREATE, nullptr, 0, &sub);
    if (rc != S_OK) rc = storage->CreateStorage(name.c_str(), kWriteMode, 0, 0, &sub);
    if (rc != S_OK) return rc;
    rc = WriteLevel(sub, tree, prefix + child.first + "/");
    // Each storage is committed after its own children, so in transacted mode their changes are in
    // it before it passes them up to its parent. The root's commit is left to the caller.
    if (rc == S_OK) rc = sub->Commit(STGC_DEFAULT);
    sub->Release();
    if (rc != S_OK) return rc;
  }
  return S_OK;
}

// Adds the elements below `storage` to `tree` without clearing it, since the recursive calls share
// one map. On a failure the entries read so far stay in the map.
HRESULT ReadLevel(KELIStorage* storage, const std::string& prefix, Tree* tree) {
  // Children of a transacted storage can only be opened transacted.
  STATSTG own;
  KELNmdClearStatStg(&own);
  storage->Stat(&own, STATFLAG_NONAME);
  if (own.pwcsName != nullptr) KELNmdTaskMemFree(own.pwcsName);
  const uint32_t childMode = kReadMode | (own.grfMode & STGM_TRANSACTION_MASK);
  KELIEnumSTATSTG* enumerator = nullptr;
  HRESULT rc = storage->EnumElements(0, nullptr, 0, &enumerator);
  if (rc == E_FAIL) return S_OK;  // a storage without children
  if (rc != S_OK) return rc;
  // All records are gathered before any child is opened. Each holds a name allocated by the
  // enumerator, which this function must free.
  std::vector<STATSTG> records;
  for (;;) {
    STATSTG stat;
    KELNmdClearStatStg(&stat);
    uint32_t got = 0;
    HRESULT next = enumerator->Next(1, &stat, &got);
    if (next != S_OK || got == 0) {
      if (stat.pwcsName != nullptr) KELNmdTaskMemFree(stat.pwcsName);
      break;
    }
    records.push_back(stat);
  }
  enumerator->Release();
  rc = S_OK;
  // After a failure the loop still runs to its end, opening nothing more, because the remaining
  // names have to be freed.
  for (STATSTG& stat : records) {
    std::string name = prefix + Narrow(stat.pwcsName);
    if (rc == S_OK && stat.type == STGTY_STORAGE) {
      (*tree)[name] = kStorageMark;
      KELIStorage* sub = nullptr;
      rc = storage->OpenStorage(stat.pwcsName, nullptr, childMode, nullptr, 0, &sub);
      if (rc == S_OK) {
        rc = ReadLevel(sub, name + "/", tree);
        sub->Release();
      }
    } else if (rc == S_OK) {
      KELIFStream* stream = nullptr;
      rc = storage->OpenStream(stat.pwcsName, nullptr, childMode, 0, &stream);
      if (rc == S_OK) {
        std::string bytes(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
        uint32_t got = 0;
        if (!bytes.empty()) {
          rc = stream->Read(&bytes[0], static_cast<uint32_t>(bytes.size()), &got);
        }
        // Cut to what was really read, so a short read leaves no padding zeros in the result.
        bytes.resize(got);
        (*tree)[name] = bytes;
        stream->Release();
      }
    }
    KELNmdTaskMemFree(stat.pwcsName);
  }
  return rc;
}

bool SameIid(const IID& a, const IID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

HRESULT WriteTree(KELIStorage* root, const Tree& tree) { return WriteLevel(root, tree, ""); }

HRESULT ReadTree(KELIStorage* root, Tree* tree) {
  tree->clear();
  return ReadLevel(root, "", tree);
}

HRESULT MakeDocFile(const std::u16string& path, const Tree& tree) {
  KELIStorage* root = nullptr;
  HRESULT rc = KELNmdCreateDocFile(path.c_str(), kWriteMode, 0, &root);
  if (rc != S_OK) return rc;
  rc = WriteTree(root, tree);
  if (rc == S_OK) rc = root->Commit(STGC_DEFAULT);
  root->Release();
  return rc;
}

HRESULT ReadDocFile(const std::u16string& path, Tree* tree) {
  tree->clear();
  KELIStorage* root = nullptr;
  HRESULT rc = KELNmdOpenStorage(path.c_str(), nullptr, kReadMode, nullptr, 0, &root);
  if (rc != S_OK) return rc;
  rc = ReadTree(root, tree);
  root->Release();
  return rc;
}

// The root is released before returning, so the byte array is all the caller has to release. Any
// failure releases the array here and gives null.
KELILockBytes* MakeMemDoc(const Tree& tree) {
  KELILockBytes* bytes = nullptr;
  if (KELNmdCreateMemILockBytes(&bytes, nullptr, 0, 1) != S_OK) return nullptr;
  KELIStorage* root = nullptr;
  HRESULT rc = KELNmdCreateOnILockBytes(bytes, kWriteMode, 0, &root);
  if (rc == S_OK) {
    rc = WriteTree(root, tree);
    if (rc == S_OK) rc = root->Commit(STGC_DEFAULT);
    root->Release();
  }
  if (rc != S_OK) {
    bytes->Release();
    return nullptr;
  }
  return bytes;
}

HRESULT ReadMemDoc(KELILockBytes* bytes, Tree* tree) {
  tree->clear();
  KELIStorage* root = nullptr;
  HRESULT rc = KELNmdOpenOnILockBytes(bytes, nullptr, kReadMode, nullptr, 0, &root);
  if (rc != S_OK) return rc;
  rc = ReadTree(root, tree);
  root->Release();
  return rc;
}

// Copies the block by its size, so zero bytes inside the document are kept and the string does not
// depend on the array's lifetime. A failed call gives an empty string.
std::string MemBytes(KELILockBytes* bytes) {
  void* block = nullptr;
  uint64_t size = 0;
  if (KELNmdGetMemFromILockBytes(bytes, &block, &size) != S_OK || block == nullptr) return "";
  return std::string(static_cast<const char*>(block), static_cast<size_t>(size));
}

std::set<std::string> FolderEntries(const std::string& folder) {
  std::set<std::string> names;
  std::error_code error;
  // With the error code passed in, a folder that cannot be opened gives an empty set instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

ProbeStorage::ProbeStorage(KELIStorage* inner) : _inner(inner) { _inner->AddRef(); }

// Private, so the object must live on the heap and end through Release, which also gives back the
// reference taken on the inner storage.
ProbeStorage::~ProbeStorage() { _inner->Release(); }

HRESULT ProbeStorage::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return STG_E_INVALIDPOINTER;
  *ppv = nullptr;
  // Answered here rather than by the inner storage, which would hand out itself and let later
  // calls bypass the probe.
  if (SameIid(riid, IID_IStorage) || SameIid(riid, IID_IUnknown)) {
    AddRef();
    *ppv = static_cast<KELIStorage*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

uint32_t ProbeStorage::AddRef() { return ++_refCount; }

uint32_t ProbeStorage::Release() {
  if (_refCount == 1) {
    delete this;
    return 0;
  }
  return --_refCount;
}

HRESULT ProbeStorage::CreateStream(const KELCHAR* name, uint32_t mode, uint32_t reserved1,
                                   uint32_t reserved2, KELIFStream** stream) {
  // Noted before forwarding, so the mode is recorded even when the inner call fails; a later call
  // overwrites it.
  createStreamMode = mode;
  return _inner->CreateStream(name, mode, reserved1, reserved2, stream);
}

HRESULT ProbeStorage::OpenStream(const KELCHAR* name, void* reserved1, uint32_t mode,
                                 uint32_t reserved2, KELIFStream** stream) {
  openStreamMode = mode;
  // The names are compared by content, and an empty failName turns the failure off. The mode has
  // been recorded by then, so a refused open can still be checked.
  if (!failName.empty() && failName == name) {
    *stream = nullptr;
    return openFailure;
  }
  return _inner->OpenStream(name, reserved1, mode, reserved2, stream);
}

HRESULT ProbeStorage::CreateStorage(const KELCHAR* name, uint32_t mode, uint32_t reserved1,
                                    uint32_t reserved2, KELIStorage** storage) {
  createStorageMode = mode;
  return _inner->CreateStorage(name, mode, reserved1, reserved2, storage);
}

HRESULT ProbeStorage::OpenStorage(const KELCHAR* name, KELIStorage* priority, uint32_t mode,
                                  SNB exclude, uint32_t reserved, KELIStorage** storage) {
  openStorageMode = mode;
  if (!failName.empty() && failName == name) {
    *storage = nullptr;
    return openFailure;
  }
  // The storage handed back is the inner one's own child, not a probe: calls made on it are
  // neither recorded nor made to fail.
  return _inner->OpenStorage(name, priority, mode, exclude, reserved, storage);
}

HRESULT ProbeStorage::CopyTo(uint32_t excludedCount, const IID* excludedIids, SNB exclude,
                             KELIStorage* destination) {
  // The inner storage does the copying itself, so its walk over its elements does not show in
  // enumCalls or the recorded modes.
  return _inner->CopyTo(excludedCount, excludedIids, exclude, destination);
}

HRESULT ProbeStorage::MoveElementTo(const KELCHAR* name, KELIStorage* destination,
                                    const KELCHAR* newName, uint32_t flags) {
  return _inner->MoveElementTo(name, destination, newName, flags);
}

HRESULT ProbeStorage::Commit(uint32_t commitFlags) {
  // A preset failure keeps the commit from the inner storage, so its pending changes stay
  // uncommitted.
  if (commitFailure != S_OK) return commitFailure;
  return _inner->Commit(commitFlags);
}

HRESULT ProbeStorage::Revert() { return _inner->Revert(); }

HRESULT ProbeStorage::EnumElements(uint32_t reserved1, void* reserved2, uint32_t reserved3,
                                   KELIEnumSTATSTG** enumerator) {
  // Counts refused calls too. An enumFailure of E_FAIL would make ReadTree see an empty storage
  // rather than an error.
  ++enumCalls;
  if (enumFailure != S_OK) {
    *enumerator = nullptr;
    return enumFailure;
  }
  return _inner->EnumElements(reserved1, reserved2, reserved3, enumerator);
}

HRESULT ProbeStorage::DestroyElement(const KELCHAR* name) { return _inner->DestroyElement(name); }

HRESULT ProbeStorage::RenameElement(const KELCHAR* oldName, const KELCHAR* newName) {
  return _inner->RenameElement(oldName, newName);
}

HRESULT ProbeStorage::SetElementTimes(const KELCHAR* name, const FILETIME* creation,
                                      const FILETIME* access, const FILETIME* modification) {
  return _inner->SetElementTimes(name, creation, access, modification);
}

HRESULT ProbeStorage::SetClass(REFCLSID clsid) { return _inner->SetClass(clsid); }

HRESULT ProbeStorage::SetStateBits(uint32_t bits, uint32_t mask) {
  return _inner->SetStateBits(bits, mask);
}

HRESULT ProbeStorage::Stat(STATSTG* stat, uint32_t statFlag) {
  // On a preset failure `stat` is left untouched, so the caller must not rely on its fields.
  if (statFailure != S_OK) return statFailure;
  return _inner->Stat(stat, statFlag);
}

}  // namespace test
}  // namespace kel
