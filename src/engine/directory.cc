/*
 * Keeps a storage's children as a singly linked list and converts it to and from the byte record
 * held as the storage element's data. Load checks the size, the header and each entry before
 * linking that entry. For saving, RecordSize gives the room WriteRecord needs, and the list must
 * not change between the two calls. Handles are only stored or passed on here; closing and
 * releasing them is left to the callers.
 */
#include "src/engine/directory.h"

#include <memory>
#include <new>
#include <utility>

#include "src/container/container_face.h"
#include "src/container/element.h"
#include "src/container/file_context.h"
#include "src/container/layout_codec.h"
#include "src/contracts/names.h"

using kel::kRootId;

KELNmdDirEntry::KELNmdDirEntry() : id(0), kind(0), handle(nullptr), next(nullptr) {}

KELNmdDirectory::KELNmdDirectory(KELNmdStorageHandle* owner, uint32_t id)
    : id(id), owner(owner), count(0), firstEntry(nullptr) {}

KELNmdDirectory::~KELNmdDirectory() {
  KELNmdDirEntry* e = firstEntry;
  while (e != nullptr) {
    // The link is read first, because the delete frees the entry that holds it.
    KELNmdDirEntry* next = e->next;
    delete e;
    e = next;
  }
  firstEntry = nullptr;
  count = 0;
}

bool KELNmdDirectory::IsChildAllowed(const KELNmdContainerFace* catalogue, uint32_t childId,
                                     uint16_t kind) const {
  // The block (0), the free space (1) and the root (2) are no one's child,
  // and a storage cannot hold itself: following such an entry would hand out
  // an element that is not a child, or go round the tree.
  if (childId <= kRootId || childId == id) return false;
  // A child is read as what its entry says it is: a storage's directory, or a
  // stream's bytes.
  if (kind != STGTY_STORAGE && kind != STGTY_STREAM) return false;
  uint16_t held = 0;
  // A child for which FindKind returns false is let through; only a recorded kind that differs
  // from the entry's is refused.
  return catalogue == nullptr || !catalogue->FindKind(childId, &held) || held == kind;
}

HRESULT KELNmdDirectory::Load(KELNmdElement* element) {
  if (element == nullptr) return E_FAIL;
  STATSTG stat;
  element->Stat(&stat);
  // No data at all means an empty directory, so it succeeds without looking for a header.
  if (stat.cbSize.QuadPart == 0) return S_OK;
  // Nothing is sized from a stored size beyond what the byte array holds.
  uint32_t arraySize = 0;
  if (element->context == nullptr || element->context->GetSize(&arraySize) != S_OK ||
      stat.cbSize.QuadPart > arraySize) {
    return STG_E_DOCFILECORRUPT;
  }
  // LowPart loses nothing, as the size was just found to be no larger than a 32-bit array size.
  const uint32_t size = stat.cbSize.LowPart;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer) return STG_E_INSUFFICIENTMEMORY;
  uint32_t got = 0;
  HRESULT rc = element->ReadData(buffer.get(), size, &got);
  if (rc != S_OK) return rc;
  if (got < size) return STG_E_READFAULT;

  const uint8_t* b = buffer.get();
  uint32_t storedId = 0;
  uint32_t entries = 0;
  rc = kel::DecodeDirHeader(b, size, &storedId, &entries);
  if (rc != S_OK) return rc;
  // The record belongs to the storage whose data it is. A damaged one that
  // names another storage must not re-parent the children: the save keeps
  // only children whose parent is the storage listing them.
  if (id == 0) id = storedId;
  const KELNmdContainerFace* catalogue = element->Face();
  uint32_t q = kel::kDirHeaderSize;
  for (uint32_t i = 0; i < entries; ++i) {
    uint32_t childId = 0;
    uint16_t kind = 0;
    KELCHAR* name = nullptr;
    uint32_t advance = 0;
    // q starts behind the header and moves on by the length of each decoded entry. Passing size -
    // q tells the decoder how many bytes are left, so it can refuse an entry that runs beyond
    // them.
    rc = kel::DecodeDirEntry(b + q, size - q, &childId, &kind, &name, &advance);
    if (rc != S_OK) return rc;
    // The name is owned from here on, so the failure returns below free it.
    std::unique_ptr<KELCHAR[]> owned(name);
    if (!IsChildAllowed(catalogue, childId, kind)) return STG_E_DOCFILECORRUPT;
    KELNmdDirEntry* entry = new (std::nothrow) KELNmdDirEntry();
    if (entry == nullptr) return STG_E_INSUFFICIENTMEMORY;
    entry->id = childId;
    entry->kind = kind;
    entry->name = std::move(owned);
    // Pushing at the front reverses the record: entries stored as A, B, C are held as C, B, A.
    entry->next = firstEntry;
    firstEntry = entry;
    ++count;
    q += advance;
  }
  return S_OK;
}

uint32_t KELNmdDirectory::RecordSize() const {
  uint32_t size = kel::kDirHeaderSize;
  for (const KELNmdDirEntry* e = firstEntry; e != nullptr; e = e->next) {
    size += kel::DirEntrySize(e->name.get());
  }
  return size;
}

void KELNmdDirectory::WriteRecord(uint8_t* buffer) const {
  uint32_t q = kel::kDirHeaderSize;
  uint32_t entries = 0;
  for (const KELNmdDirEntry* e = firstEntry; e != nullptr; e = e->next) {
    kel::EncodeDirEntry(e->id, e->kind, e->name.get(), buffer + q);
    q += kel::DirEntrySize(e->name.get());
    ++entries;
  }
  // The header comes last because the total length q and the number of entries are known only
  // after the walk.
  kel::EncodeDirHeader(q, id, entries, buffer);
}

KELNmdDirEntry* KELNmdDirectory::Find(const KELCHAR* name) const {
  for (KELNmdDirEntry* e = firstEntry; e != nullptr; e = e->next) {
    if (kel::SameName(e->name.get(), name)) return e;
  }
  return nullptr;
}

HRESULT KELNmdDirectory::AddEntry(const KELCHAR* name, uint32_t childId, uint16_t kind,
                                  KELNmdDirEntry** added) {
  if (added != nullptr) *added = nullptr;
  // The id alone decides whether the child is already listed. A match returns the existing entry
  // with its old name and kind, and the name passed in is ignored. Names are not compared, so a
  // caller that needs them unique has to look with Find first.
  for (KELNmdDirEntry* e = firstEntry; e != nullptr; e = e->next) {
    if (e->id == childId) {
      if (added != nullptr) *added = e;
      return S_OK;
    }
  }
  // The directory record holds names of at most 511 units.
  if (kel::NameUnits(name) > kel::kMaxNameUnits) return STG_E_INVALIDNAME;
  std::unique_ptr<KELNmdDirEntry> entry(new (std::nothrow) KELNmdDirEntry());
  if (entry == nullptr) return STG_E_INSUFFICIENTMEMORY;
  // A null name is stored as an empty one.
  entry->name.reset(kel::CopyName(name != nullptr ? name : u""));
  if (!entry->name) return STG_E_INSUFFICIENTMEMORY;
  entry->id = childId;
  entry->kind = kind;
  entry->next = firstEntry;
  // The entry joins the list only when it is complete, so an earlier failure leaves the list and
  // count as they were.
  firstEntry = entry.release();
  ++count;
  if (added != nullptr) *added = firstEntry;
  return S_OK;
}

HRESULT KELNmdDirectory::RemoveEntry(const KELCHAR* name, KELNmdElementHandle** detached) {
  if (detached != nullptr) *detached = nullptr;
  KELNmdDirEntry* prev = nullptr;
  for (KELNmdDirEntry* e = firstEntry; e != nullptr; prev = e, e = e->next) {
    if (!kel::SameName(e->name.get(), name)) continue;
    if (prev != nullptr) {
      prev->next = e->next;
    } else {
      firstEntry = e->next;
    }
    // The reference moves to the caller without being released, and the entry is deleted without
    // it.
    if (detached != nullptr) *detached = e->handle;
    e->handle = nullptr;
    delete e;
    --count;
    return S_OK;
  }
  return STG_E_FILENOTFOUND;
}

HRESULT KELNmdDirectory::RenameEntry(const KELCHAR* oldName, const KELCHAR* newName) {
  if (firstEntry == nullptr) return STG_E_FILENOTFOUND;
  KELNmdDirEntry* target = nullptr;
  for (KELNmdDirEntry* e = firstEntry; e != nullptr; e = e->next) {
    // The walk covers the whole list before anything changes, so a listed newName outweighs a
    // missing oldName: with only B listed, renaming A to B gives STG_E_FILEALREADYEXISTS, not
    // STG_E_FILENOTFOUND.
    if (kel::SameName(e->name.get(), newName)) return STG_E_FILEALREADYEXISTS;
    if (target == nullptr && kel::SameName(e->name.get(), oldName)) target = e;
  }
  if (target == nullptr) return STG_E_FILENOTFOUND;
  if (kel::NameUnits(newName) > kel::kMaxNameUnits) return STG_E_INVALIDNAME;
  KELCHAR* copy = kel::CopyName(newName != nullptr ? newName : u"");
  if (copy == nullptr) return STG_E_INSUFFICIENTMEMORY;
  // The old name is freed only once the copy exists. Id, kind, handle and place in the list stay
  // the same.
  target->name.reset(copy);
  return S_OK;
}
