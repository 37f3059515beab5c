/*
 * Serves the storage interface over a standard compound file held in one reference-counted
 * Document. OpenWritableRoot and CreateRoot make the Document and wrap its entry 0; child storages
 * and streams opened from there work on the same Document, so a change made through one is made to
 * what the others use. A storage holds just an entry id, the generation that entry had, and its
 * mode. Methods first check that the entry is still alive, then mode and name, and only then have
 * the Document change anything. Copies go through CopyChildren and CopyElement, which also work
 * with storages of other back-ends.
 */
#include "src/cfb/cfb_doc_storage.h"

#include <new>

#include "src/cfb/cfb_copy.h"
#include "src/cfb/cfb_doc_stream.h"
#include "src/cfb/cfb_enum.h"
#include "src/cfb/cfb_stat.h"
#include "src/contracts/guid.h"
#include "src/contracts/modes.h"
#include "src/contracts/names.h"

namespace kel {
namespace cfb {

namespace {

// Covers the four STGM_SHARE_ values, 0x10 to 0x40. The bits are let through by the mode check and
// not acted on here.
constexpr uint32_t kShareBits = 0x70u;
constexpr uint32_t kUnitLimit = kNameUnits - 1;

// The units of a name a new element may take, or 0 when it may not.
uint32_t NewNameUnits(const KELCHAR* name) {
  if (name == nullptr) return 0;
  const uint32_t units = NameUnits(name);
  if (units == 0 || units > kUnitLimit) return 0;
  for (uint32_t i = 0; i < units; ++i) {
    const KELCHAR u = name[i];
    // These four units are barred from new names only. LookupUnits lets them pass, so an element
    // that already has one in its name can still be opened, renamed or destroyed.
    if (u == u'/' || u == u'\\' || u == u':' || u == u'!') return 0;
  }
  return units;
}

// The units of a name to look up, or 0 when no element can have it.
uint32_t LookupUnits(const KELCHAR* name) {
  if (name == nullptr) return 0;
  const uint32_t units = NameUnits(name);
  return units > kUnitLimit ? 0 : units;
}

// Accepts access and share bits, plus STGM_CREATE when creating; any other bit, STGM_TRANSACTED
// included, is STG_E_INVALIDFLAG. For example 0x1012 (create, exclusive, read-write) passes for a
// create but not for an open, where 0x12 is right. A create must also ask for write access.
HRESULT CheckModeBits(uint32_t mode, bool create) {
  const uint32_t allowed = STGM_ACCESS_MASK | kShareBits | (create ? STGM_CREATE : 0);
  if ((mode & ~allowed) != 0 || AccessOf(mode) > STGM_READWRITE) return STG_E_INVALIDFLAG;
  if (create && AccessOf(mode) == STGM_READ) return STG_E_INVALIDFLAG;
  return S_OK;
}

}  // namespace

HRESULT CheckWriteRootMode(uint32_t mode, bool create) { return CheckModeBits(mode, create); }

// The checks run before the byte array is touched, and *storage is null on every failure past the
// first check. A mode of STGM_READ is accepted too and gives a root that refuses changes.
HRESULT OpenWritableRoot(KELILockBytes* bytes, uint32_t mode, KELIStorage** storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  if (bytes == nullptr) return STG_E_INVALIDPOINTER;
  HRESULT rc = CheckModeBits(mode, false);
  if (rc != S_OK) return rc;
  Document* doc = nullptr;
  rc = Document::Open(bytes, &doc);
  if (rc != S_OK) return rc;
  *storage = DocStorage::Make(doc, 0, mode);
  // The new storage took its own reference, so this gives back the one from Document::Open. It
  // must also run when Make returned null, or the Document would leak.
  doc->Release();
  return *storage != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

// Works as OpenWritableRoot does, but STGM_CREATE is dropped from the mode the root keeps: it
// belongs to this call, not to the open storage.
HRESULT CreateRoot(KELILockBytes* bytes, uint32_t mode, uint16_t sectorShift,
                   KELIStorage** storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  if (bytes == nullptr) return STG_E_INVALIDPOINTER;
  HRESULT rc = CheckModeBits(mode, true);
  if (rc != S_OK) return rc;
  Document* doc = nullptr;
  rc = Document::Create(bytes, sectorShift, &doc);
  if (rc != S_OK) return rc;
  *storage = DocStorage::Make(doc, 0, mode & ~STGM_CREATE);
  doc->Release();
  return *storage != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

// The generation is read once, here. Later calls compare it through Alive, so a storage whose
// entry was destroyed answers STG_E_REVERTED instead of acting on whatever holds that id now.
DocStorage::DocStorage(Document* doc, uint32_t id, uint32_t mode)
    : _doc(doc), _id(id), _generation(doc->Generation(id)), _mode(mode) {
  _doc->AddRef();
}

DocStorage::~DocStorage() { _doc->Release(); }

DocStorage* DocStorage::Make(Document* doc, uint32_t id, uint32_t mode) {
  return new (std::nothrow) DocStorage(doc, id, mode);
}

HRESULT DocStorage::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  if (!SameGuid(riid, IID_IStorage)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<KELIStorage*>(this);
  return S_OK;
}

uint32_t DocStorage::AddRef() { return ++_refCount; }

// Deleting at a count of one or less means the decrement below never takes the count under 1. The
// destructor then gives back the Document reference.
uint32_t DocStorage::Release() {
  if (_refCount <= 1) {
    delete this;
    return 0;
  }
  return --_refCount;
}

// The gate for every change made through this storage. Being alive is tested first, so a dead
// storage says STG_E_REVERTED even when it was opened read-only.
HRESULT DocStorage::Changeable() const {
  if (!_doc->Alive(_id, _generation)) return STG_E_REVERTED;
  return AccessOf(_mode) == STGM_READ ? STG_E_ACCESSDENIED : S_OK;
}

// A child may not have more access than its parent. Under a read-only parent a writable child is
// STG_E_ACCESSDENIED; under a write-only parent only a write-only child passes, the others being
// STG_E_INVALIDFLAG; a read-write parent allows all three.
HRESULT DocStorage::ChildMode(uint32_t mode, bool create) const {
  HRESULT rc = CheckModeBits(mode, create);
  if (rc != S_OK) return rc;
  if (AccessOf(mode) != STGM_READ && AccessOf(_mode) == STGM_READ) return STG_E_ACCESSDENIED;
  if (AccessOf(mode) == STGM_READWRITE && AccessOf(_mode) == STGM_WRITE) return STG_E_INVALIDFLAG;
  if (AccessOf(mode) == STGM_READ && AccessOf(_mode) == STGM_WRITE) return STG_E_INVALIDFLAG;
  return S_OK;
}

// Finds a direct child by name. A null, empty or overlong name is STG_E_INVALIDNAME; when nothing
// matches, *id is left as kNoStream.
HRESULT DocStorage::Existing(const KELCHAR* name, uint32_t* id) const {
  if (!_doc->Alive(_id, _generation)) return STG_E_REVERTED;
  const uint32_t units = LookupUnits(name);
  if (units == 0) return STG_E_INVALIDNAME;
  *id = _doc->FindChild(_id, name, units);
  return *id == kNoStream ? STG_E_FILENOTFOUND : S_OK;
}

HRESULT DocStorage::Create(const KELCHAR* name, uint32_t mode, uint8_t kind, uint32_t* id) {
  HRESULT rc = Changeable();
  if (rc != S_OK) return rc;
  rc = ChildMode(mode, true);
  if (rc != S_OK) return rc;
  const uint32_t units = NewNameUnits(name);
  if (units == 0) return STG_E_INVALIDNAME;
  const uint32_t existing = _doc->FindChild(_id, name, units);
  if (existing != kNoStream) {
    if ((mode & STGM_CREATE) == 0) return STG_E_FILEALREADYEXISTS;
    // With STGM_CREATE the old element goes whatever its kind, so creating a stream can remove a
    // storage of that name. Mode and name were checked above, so a bad argument cannot cost the
    // old element.
    rc = _doc->Destroy(_id, existing);
    if (rc != S_OK) return rc;
  }
  return _doc->CreateChild(_id, name, units, kind, id);
}

HRESULT DocStorage::Open(const KELCHAR* name, uint32_t mode, uint8_t kind, uint32_t* id) const {
  HRESULT rc = Existing(name, id);
  // The order of these tests fixes which code wins: a dead storage or bad name first, then a bad
  // mode, and only then a missing element. Opening a missing name with a bad mode therefore
  // reports the mode.
  if (rc == STG_E_INVALIDNAME || rc == STG_E_REVERTED) return rc;
  const HRESULT modeRc = ChildMode(mode, false);
  if (modeRc != S_OK) return modeRc;
  if (rc != S_OK) return rc;
  // An element of the other kind counts as not found.
  return _doc->EntryAt(*id).kind == kind ? S_OK : STG_E_FILENOTFOUND;
}

HRESULT DocStorage::CreateStream(const KELCHAR* name, uint32_t mode, uint32_t, uint32_t,
                                 KELIFStream** stream) {
  if (stream == nullptr) return STG_E_INVALIDPOINTER;
  *stream = nullptr;
  uint32_t id = kNoStream;
  const HRESULT rc = Create(name, mode, kStreamEntry, &id);
  if (rc != S_OK) return rc;
  *stream = DocStream::Make(_doc, id, mode & ~STGM_CREATE, 0);
  return *stream != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

HRESULT DocStorage::OpenStream(const KELCHAR* name, void*, uint32_t mode, uint32_t,
                               KELIFStream** stream) {
  if (stream == nullptr) return STG_E_INVALIDPOINTER;
  *stream = nullptr;
  uint32_t id = kNoStream;
  const HRESULT rc = Open(name, mode, kStreamEntry, &id);
  if (rc != S_OK) return rc;
  *stream = DocStream::Make(_doc, id, mode, 0);
  return *stream != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

HRESULT DocStorage::CreateStorage(const KELCHAR* name, uint32_t mode, uint32_t, uint32_t,
                                  KELIStorage** storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  uint32_t id = kNoStream;
  const HRESULT rc = Create(name, mode, kStorageEntry, &id);
  if (rc != S_OK) return rc;
  *storage = Make(_doc, id, mode & ~STGM_CREATE);
  return *storage != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

HRESULT DocStorage::OpenStorage(const KELCHAR* name, KELIStorage*, uint32_t mode, SNB, uint32_t,
                                KELIStorage** storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  uint32_t id = kNoStream;
  const HRESULT rc = Open(name, mode, kStorageEntry, &id);
  if (rc != S_OK) return rc;
  *storage = Make(_doc, id, mode);
  return *storage != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

HRESULT DocStorage::CopyTo(uint32_t excludedCount, const IID* excludedIids, SNB exclude,
                           KELIStorage* destination) {
  if (destination == nullptr) return STG_E_INVALIDPOINTER;
  if (!_doc->Alive(_id, _generation)) return STG_E_REVERTED;
  // Copying has to read the children, which a write-only storage does not allow.
  if (AccessOf(_mode) == STGM_WRITE) return STG_E_ACCESSDENIED;
  if (excludedCount > 0 && excludedIids == nullptr) return STG_E_INVALIDPOINTER;
  auto* same = dynamic_cast<DocStorage*>(destination);
  if (same != nullptr && same->_doc == _doc) {
    // Within answers S_OK when the first entry lies inside the second, S_FALSE when it does not,
    // or a failure. Copying A into its own child A/B gives S_OK here and is refused. The test
    // applies only when both storages share one Document.
    const HRESULT inside = _doc->Within(same->_id, _id);
    if (inside != S_FALSE) {
      return inside == S_OK ? STG_E_ACCESSDENIED : inside;  // a copy into itself never ends
    }
  }
  Exclusions exclusions;
  for (uint32_t i = 0; i < excludedCount; ++i) {
    if (SameGuid(excludedIids[i], IID_IStream)) exclusions.streams = true;
    if (SameGuid(excludedIids[i], IID_IStorage)) exclusions.storages = true;
  }
  exclusions.names = exclude;
  return CopyChildren(this, destination, exclusions);
}

HRESULT DocStorage::MoveElementTo(const KELCHAR* name, KELIStorage* destination,
                                  const KELCHAR* newName, uint32_t flags) {
  if (destination == nullptr) return STG_E_INVALIDPOINTER;
  if (flags != STGMOVE_MOVE && flags != STGMOVE_COPY) return STG_E_INVALIDFLAG;
  uint32_t id = kNoStream;
  HRESULT rc = Existing(name, &id);
  if (rc != S_OK) return rc;
  // Only a move changes the source, so a copy works from a read-only storage.
  if (flags == STGMOVE_MOVE && (rc = Changeable()) != S_OK) return rc;
  const uint32_t units = NewNameUnits(newName);
  if (units == 0) return STG_E_INVALIDNAME;
  auto* same = dynamic_cast<DocStorage*>(destination);
  if (same != nullptr && same->_doc == _doc) {
    rc = same->Changeable();
    if (rc != S_OK) return rc;
    const HRESULT inside = _doc->Within(same->_id, id);
    if (inside != S_FALSE) return inside == S_OK ? STG_E_ACCESSDENIED : inside;
    const uint32_t taken = _doc->FindChild(same->_id, newName, units);
    // A move whose new name finds the element itself, such as "x" to "x" in the same storage, is
    // no clash and goes on to Relink. A copy to that name is refused.
    if (taken != kNoStream && !(flags == STGMOVE_MOVE && taken == id)) {
      return STG_E_FILEALREADYEXISTS;
    }
    // Within one Document a move only relinks the entry; its content is not copied. A move to any
    // other destination copies first and destroys the source afterwards.
    if (flags == STGMOVE_MOVE) return _doc->Relink(_id, id, same->_id, newName, units);
  }
  const uint32_t type = _doc->EntryAt(id).kind == kStreamEntry ? STGTY_STREAM : STGTY_STORAGE;
  rc = CopyElement(this, name, type, destination, newName);
  // A failed copy returns before the source is destroyed, so a move that fails here keeps the
  // original.
  if (rc != S_OK || flags == STGMOVE_COPY) return rc;
  // The copy may have moved entries: the source is found again by name.
  rc = Existing(name, &id);
  return rc == S_OK ? _doc->Destroy(_id, id) : rc;
}

// Flushes the whole Document, not just this storage's part of it. The flags are ignored, and a
// read-only storage has nothing to write.
HRESULT DocStorage::Commit(uint32_t) {
  if (!_doc->Alive(_id, _generation)) return STG_E_REVERTED;
  return AccessOf(_mode) == STGM_READ ? S_OK : _doc->Flush();
}

// Undoes nothing: transacted modes are refused, so no pending set of changes exists to drop. It
// only reports whether the storage is still alive.
HRESULT DocStorage::Revert() { return _doc->Alive(_id, _generation) ? S_OK : STG_E_REVERTED; }

HRESULT DocStorage::EnumElements(uint32_t, void*, uint32_t, KELIEnumSTATSTG** enumerator) {
  if (enumerator == nullptr) return STG_E_INVALIDPOINTER;
  *enumerator = nullptr;
  if (!_doc->Alive(_id, _generation)) return STG_E_REVERTED;
  *enumerator = CfbEnumerator::Make(*_doc, _id);
  return *enumerator != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

HRESULT DocStorage::DestroyElement(const KELCHAR* name) {
  uint32_t id = kNoStream;
  HRESULT rc = Existing(name, &id);
  // The look-up comes first, so a missing name is STG_E_FILENOTFOUND even on a read-only storage.
  if (rc == S_OK) rc = Changeable();
  return rc == S_OK ? _doc->Destroy(_id, id) : rc;
}

HRESULT DocStorage::RenameElement(const KELCHAR* oldName, const KELCHAR* newName) {
  uint32_t id = kNoStream;
  HRESULT rc = Existing(oldName, &id);
  if (rc == S_OK) rc = Changeable();
  if (rc != S_OK) return rc;
  const uint32_t units = NewNameUnits(newName);
  if (units == 0) return STG_E_INVALIDNAME;
  // Unlike MoveElementTo, this makes no exception for the element itself: renaming "x" to "x" is
  // STG_E_FILEALREADYEXISTS.
  if (_doc->FindChild(_id, newName, units) != kNoStream) return STG_E_FILEALREADYEXISTS;
  return _doc->Relink(_id, id, _id, newName, units);
}

// A null name means this storage itself. The access time is ignored, a stream succeeds with
// nothing changed, and for the root (id 0) the creation time is dropped and only the modification
// time is passed on.
HRESULT DocStorage::SetElementTimes(const KELCHAR* name, const FILETIME* creation, const FILETIME*,
                                    const FILETIME* modification) {
  uint32_t id = _id;
  HRESULT rc = name == nullptr ? S_OK : Existing(name, &id);
  if (rc == S_OK) rc = Changeable();
  if (rc != S_OK) return rc;
  if (_doc->EntryAt(id).kind == kStreamEntry) return S_OK;
  if (id == 0) creation = nullptr;
  return _doc->SetTimes(id, creation, modification);
}

HRESULT DocStorage::SetClass(REFCLSID clsid) {
  const HRESULT rc = Changeable();
  return rc == S_OK ? _doc->SetClass(_id, clsid) : rc;
}

HRESULT DocStorage::SetStateBits(uint32_t bits, uint32_t mask) {
  const HRESULT rc = Changeable();
  return rc == S_OK ? _doc->SetStateBits(_id, bits, mask) : rc;
}

HRESULT DocStorage::Stat(STATSTG* stat, uint32_t statFlag) {
  if (stat == nullptr) return E_FAIL;
  if (!_doc->Alive(_id, _generation)) return STG_E_REVERTED;
  FillEntryStat(_doc->EntryAt(_id), 0, _mode, stat);
  if (statFlag == STATFLAG_NONAME) return S_OK;
  // The caller frees this name with KELNmdTaskMemFree. If it cannot be allocated the call fails,
  // although the other fields are already filled.
  stat->pwcsName = TaskNameOfEntry(_doc->EntryAt(_id));
  return stat->pwcsName != nullptr ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

}  // namespace cfb
}  // namespace kel
