/*
 * Opens a compound file's root and serves its storages for reading. OpenRoot checks the mode,
 * hands writing modes to OpenWritableRoot, and otherwise loads the file and wraps entry 0 in a
 * CfbStorage. Each CfbStorage is an entry number plus a counted reference to the shared
 * CompoundFile, so opening a child storage reads no new copy of the file. Opens go through
 * FindChild, and the methods that would change the document refuse.
 */
#include "src/cfb/cfb_storage.h"

#include <new>

#include "src/cfb/cfb_doc_storage.h"
#include "src/cfb/cfb_enum.h"
#include "src/cfb/cfb_stat.h"
#include "src/cfb/cfb_stream.h"
#include "src/contracts/guid.h"
#include "src/contracts/modes.h"
#include "src/contracts/names.h"

namespace kel {
namespace cfb {

namespace {

// Bits that no open of an existing document takes.
constexpr uint32_t kNotForOpening = STGM_CREATE | STGM_CONVERT | STGM_DELETEONRELEASE;

// S_OK for a read open; the code that refuses any other.
HRESULT CheckReadMode(uint32_t mode) {
  // Malformed modes are sorted out first, so STG_E_ACCESSDENIED below means a well-formed mode
  // that asks for writing. CheckRootMode depends on that difference.
  if (AccessOf(mode) > STGM_READWRITE || (mode & kNotForOpening) != 0) return STG_E_INVALIDFLAG;
  return AccessOf(mode) == STGM_READ ? S_OK : STG_E_ACCESSDENIED;
}

}  // namespace

HRESULT CheckRootMode(uint32_t mode) {
  const HRESULT rc = CheckReadMode(mode);
  // Access denied is not final for a root: it only says that the mode writes, and the rules for
  // writable roots then decide.
  return rc == STG_E_ACCESSDENIED ? CheckWriteRootMode(mode, false) : rc;
}

HRESULT OpenRoot(KELILockBytes* bytes, uint32_t mode, KELIStorage** storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  if (bytes == nullptr) return STG_E_INVALIDPOINTER;
  // The mode is judged before `bytes` is used, so a bad mode is reported without reading the file.
  HRESULT rc = CheckRootMode(mode);
  if (rc != S_OK) return rc;
  if (AccessOf(mode) != STGM_READ) return OpenWritableRoot(bytes, mode, storage);
  CompoundFile* file = nullptr;
  rc = CompoundFile::Load(bytes, LoadOptions(), &file, nullptr);
  // Compared with S_OK and not tested for failure, so a success code such as S_FALSE also returns
  // here, with *storage still null.
  if (rc != S_OK) return rc;
  *storage = CfbStorage::Make(file, 0, mode);
  // The storage took its own reference in its constructor, so this gives up only the one held
  // here. It runs before the result is tested so that the file is let go when Make failed too.
  file->Release();
  return *storage != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

CfbStorage::CfbStorage(CompoundFile* file, uint32_t id, uint32_t mode)
    : _file(file), _id(id), _mode(mode) {
  // Keeps the file alive for as long as this object; the destructor gives the reference back.
  _file->AddRef();
}

CfbStorage::~CfbStorage() { _file->Release(); }

CfbStorage* CfbStorage::Make(CompoundFile* file, uint32_t id, uint32_t mode) {
  // Null when out of memory; callers turn that into STG_E_INSUFFICIENTMEMORY.
  return new (std::nothrow) CfbStorage(file, id, mode);
}

HRESULT CfbStorage::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  if (!SameGuid(riid, IID_IStorage)) return E_NOINTERFACE;
  // The pointer handed out carries its own reference, which the caller must release.
  AddRef();
  *ppv = static_cast<KELIStorage*>(this);
  return S_OK;
}

uint32_t CfbStorage::AddRef() { return ++_refCount; }

uint32_t CfbStorage::Release() {
  if (_refCount <= 1) {
    // No member may be touched after this, so 0 is returned as a constant.
    delete this;
    return 0;
  }
  return --_refCount;
}

// Shared by OpenStream and OpenStorage. The name is checked first, then the mode, then the
// directory, so a bad name is reported even when the mode is bad too. *id is meaningful only on
// S_OK.
HRESULT CfbStorage::FindChild(const KELCHAR* name, uint32_t mode, uint8_t kind,
                              uint32_t* id) const {
  if (name == nullptr) return STG_E_INVALIDNAME;
  const uint32_t units = NameUnits(name);
  // kNameUnits counts the terminator, so 31 units is the longest name that can be looked up.
  if (units == 0 || units >= kNameUnits) return STG_E_INVALIDNAME;
  const HRESULT rc = CheckReadMode(mode);
  if (rc != S_OK) return rc;
  *id = _file->FindChild(_id, name, units);
  // A child of the other kind counts as not found, so OpenStream on a storage's name gives
  // STG_E_FILENOTFOUND. kNoStream is tested first because it is no entry to look up.
  if (*id == kNoStream || _file->EntryAt(*id).kind != kind) return STG_E_FILENOTFOUND;
  return S_OK;
}

HRESULT CfbStorage::CreateStream(const KELCHAR*, uint32_t, uint32_t, uint32_t,
                                 KELIFStream** stream) {
  // Clears the result even though the call is refused, so the caller is not left with a stale
  // pointer.
  if (stream != nullptr) *stream = nullptr;
  return STG_E_ACCESSDENIED;
}

HRESULT CfbStorage::OpenStream(const KELCHAR* name, void*, uint32_t mode, uint32_t,
                               KELIFStream** stream) {
  if (stream == nullptr) return STG_E_INVALIDPOINTER;
  *stream = nullptr;
  uint32_t id = kNoStream;
  HRESULT rc = FindChild(name, mode, kStreamEntry, &id);
  if (rc != S_OK) return rc;
  *stream = CfbStream::Make(_file, id, mode, 0);
  return *stream != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

HRESULT CfbStorage::CreateStorage(const KELCHAR*, uint32_t, uint32_t, uint32_t,
                                  KELIStorage** storage) {
  if (storage != nullptr) *storage = nullptr;
  return STG_E_ACCESSDENIED;
}

// The child takes its own reference to the file, so it stays usable after this storage is
// released. The priority storage and the exclusion list are ignored.
HRESULT CfbStorage::OpenStorage(const KELCHAR* name, KELIStorage*, uint32_t mode, SNB, uint32_t,
                                KELIStorage** storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  uint32_t id = kNoStream;
  HRESULT rc = FindChild(name, mode, kStorageEntry, &id);
  if (rc != S_OK) return rc;
  *storage = Make(_file, id, mode);
  return *storage != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

HRESULT CfbStorage::CopyTo(uint32_t, const IID*, SNB, KELIStorage*) {
  return STG_E_UNIMPLEMENTEDFUNCTION;
}

HRESULT CfbStorage::MoveElementTo(const KELCHAR*, KELIStorage*, const KELCHAR*, uint32_t) {
  return STG_E_ACCESSDENIED;
}

// Succeeds because there are never changes to write: the methods that would make them refuse.
// Revert succeeds for the same reason.
HRESULT CfbStorage::Commit(uint32_t) { return S_OK; }

HRESULT CfbStorage::Revert() { return S_OK; }

HRESULT CfbStorage::EnumElements(uint32_t, void*, uint32_t, KELIEnumSTATSTG** enumerator) {
  if (enumerator == nullptr) return STG_E_INVALIDPOINTER;
  *enumerator = CfbEnumerator::Make(*_file, _id);
  return *enumerator != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

// Refused without looking at the name, so a missing element gives access denied too and not file
// not found.
HRESULT CfbStorage::DestroyElement(const KELCHAR*) { return STG_E_ACCESSDENIED; }

HRESULT CfbStorage::RenameElement(const KELCHAR*, const KELCHAR*) { return STG_E_ACCESSDENIED; }

HRESULT CfbStorage::SetElementTimes(const KELCHAR*, const FILETIME*, const FILETIME*,
                                    const FILETIME*) {
  return STG_E_ACCESSDENIED;
}

HRESULT CfbStorage::SetClass(REFCLSID) { return STG_E_ACCESSDENIED; }

HRESULT CfbStorage::SetStateBits(uint32_t, uint32_t) { return STG_E_ACCESSDENIED; }

HRESULT CfbStorage::Stat(STATSTG* stat, uint32_t statFlag) {
  if (stat == nullptr) return E_FAIL;
  FillStat(*_file, _id, _mode, stat);
  // Any flag other than STATFLAG_NONAME gets the name, whose block then belongs to the caller.
  if (statFlag == STATFLAG_NONAME) return S_OK;
  stat->pwcsName = TaskNameOf(*_file, _id);
  // When the copy fails, the other fields of *stat are already filled and only the name is null.
  return stat->pwcsName != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

}  // namespace cfb
}  // namespace kel
