#include "src/contracts/names.h"
#include "src/container/open_container.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "kelsyscompfile/file_lock_bytes.h"
#include "src/bytearrays/file_ops.h"
#include "src/container/catalog.h"
#include "src/container/catalogue_block.h"
#include "src/container/container.h"
#include "src/container/element.h"
#include "src/container/envelope.h"
#include "src/container/extent.h"
#include "src/container/file_context.h"
#include "src/container/free_space.h"
#include "src/container/layout_codec.h"

namespace kel {

namespace {

using OwnedName = std::unique_ptr<KELCHAR[]>;


// The last component of a path must be plain printable ASCII without the
// characters that file systems reserve.
bool NameIsAcceptable(const KELCHAR* path, uint32_t units) {
  uint32_t start = 0;
  for (uint32_t i = 0; i < units; ++i) {
    if (IsPathSeparator(path[i])) start = i + 1;
  }
  static const char kReserved[] = "\"*/:<>?|";
  for (uint32_t i = start; i < units; ++i) {
    KELCHAR c = path[i];
    if (c < 0x20 || c > 0x7F) return false;
    if (std::strchr(kReserved, static_cast<char>(c)) != nullptr) return false;
  }
  return true;
}

bool IsWritable(uint32_t mode) { return (mode & STGM_ACCESS_MASK) != STGM_READ; }

// Bytes from `from` to the array's end go to the free list as one run.
// Extents that hold no byte serve no position but each costs a look on every
// read: a list of many of them would make reading a stream quadratic.
void DropEmptyExtents(KELNmdElement* element) {
  KELNmdExtent** link = &element->extents;
  while (*link != nullptr) {
    KELNmdExtent* e = *link;
    if (e->length != 0) {
      link = &e->next;
      continue;
    }
    *link = e->next;
    e->next = nullptr;
    e->Release();
    --element->extentCount;
  }
}

HRESULT FreeTail(KELNmdContainer* c, uint32_t from, uint32_t arraySize) {
  if (from >= arraySize) return S_OK;
  KELNmdExtent* tail = KELNmdExtent::Make(from, arraySize - from);
  return tail != nullptr ? c->space.Free(tail) : STG_E_INSUFFICIENTMEMORY;
}

// A container created and released without a save opens as what it held:
// the root storage alone, named anew as a create names it. Every byte past
// the envelope is free room.
HRESULT OpenNeverSaved(KELNmdFileContext* context, OwnedName* rootName,
                       KELNmdContainer** container) {
  KELCHAR* made = nullptr;
  KELNmdMakeUniqueSuffix(&made);
  rootName->reset(made);
  if (made == nullptr) return STG_E_INSUFFICIENTMEMORY;
  HRESULT rc = S_OK;
  *container = new (std::nothrow) KELNmdContainer(context, made, rc, 1);
  if (*container == nullptr) return STG_E_INSUFFICIENTMEMORY;
  if (rc != S_OK) return rc;
  KELNmdContainer* c = *container;
  uint32_t arraySize = kEnvelopeSize;
  context->GetSize(&arraySize);  // a byte array without a size is taken as the envelope alone
  if (arraySize < kEnvelopeSize) arraySize = kEnvelopeSize;
  c->space.SetEnd(arraySize);
  if (!IsWritable(context->mode)) {
    c->space.StopTrimming();
    return S_OK;
  }
  return FreeTail(c, kEnvelopeSize, arraySize);
}

// A host's byte array must answer for the byte-array interface.
HRESULT CheckByteArray(KELILockBytes* byteArray) {
  if (byteArray == nullptr) return S_OK;
  void* asked = nullptr;
  HRESULT rc = byteArray->QueryInterface(IID_ILockBytes, &asked);
  if (rc != S_OK) return rc;
  if (asked != nullptr) static_cast<KELILockBytes*>(asked)->Release();
  return S_OK;
}

// The context takes a reference on the host's byte array, or a file byte
// array opened (or made) on `path`.
HRESULT AttachByteArray(KELNmdFileContext* context, KELILockBytes* byteArray, const KELCHAR* path,
                        uint32_t mode, int create) {
  if (byteArray != nullptr) {
    byteArray->AddRef();
    context->byteArray = byteArray;
  } else {
    // The file byte array works on the UTF-16 path alone.
    HRESULT rc = S_OK;
    std::unique_ptr<KELNmdFileLockBytes> file(
        new (std::nothrow) KELNmdFileLockBytes(path, nullptr, mode, create, rc));
    if (file == nullptr) return STG_E_INSUFFICIENTMEMORY;
    if (rc != S_OK) return rc;
    context->byteArray = file.release();
  }
  context->mode = mode;
  return S_OK;
}

// Positions are 32-bit: a byte array of 4 GiB or more holds bytes no record
// can name, and a save would cut or misplace them. Refused before anything
// is read or changed.
HRESULT RefuseTooLarge(KELNmdFileContext* context) {
  STATSTG whole = {};
  HRESULT rc = context->byteArray->Stat(&whole, STATFLAG_NONAME);
  if (rc == S_OK && whole.cbSize.QuadPart > UINT32_MAX) rc = STG_E_DOCFILETOOLARGE;
  return rc;
}

HRESULT OpenSaved(KELNmdFileContext* context, KELNmdElement* root, OwnedName* rootName,
                  KELNmdContainer** container) {
  HRESULT rc = S_OK;
  *container = new (std::nothrow) KELNmdContainer(context, nullptr, rc, 0);
  if (*container == nullptr) return STG_E_INSUFFICIENTMEMORY;
  if (rc != S_OK) return rc;
  // Room at the end of a container opened only for reading is never cut
  // off: another container on the same byte array may be writing there.
  if (!IsWritable(context->mode)) (*container)->space.StopTrimming();
  KELCHAR* stored = nullptr;
  rc = LoadCatalogue(*container, root, &stored);
  rootName->reset(stored);
  return rc;
}

// Reads the current block whole: `size` bytes, the length its envelope gives.
HRESULT ReadCurrentBlock(KELNmdElement* blockElement, uint32_t arraySize,
                         std::unique_ptr<uint8_t[]>* buffer, uint32_t* size) {
  const KELNmdExtent* blockRun = blockElement->extents;
  // Nothing is sized from the block's fields beyond what the array holds.
  const uint64_t size64 = blockElement->stat.cbSize.QuadPart;
  if (size64 > arraySize || blockRun->offset < kEnvelopeSize ||
      static_cast<uint64_t>(blockRun->offset) + blockRun->length > arraySize ||
      size64 > blockRun->length || size64 < kBlockHeaderSize) {
    return STG_E_DOCFILECORRUPT;
  }
  *size = static_cast<uint32_t>(size64);
  buffer->reset(new (std::nothrow) uint8_t[*size]);
  if (!*buffer) return STG_E_INSUFFICIENTMEMORY;
  blockElement->position = 0;
  uint32_t got = 0;
  HRESULT rc = blockElement->ReadData(buffer->get(), *size, &got);
  if (rc != S_OK) return rc;
  return got < *size ? STG_E_READFAULT : S_OK;
}

// The free runs of a sound block become the free list, ascending, each
// clipped to the array (the end rule may have cut it after the block was
// written); runs wholly past the array's end are dropped.
HRESULT AdoptFreeRuns(KELNmdContainer* c, KELNmdElement* freeRecord, uint32_t arraySize) {
  std::vector<KELNmdExtent*> kept;
  try {
    for (KELNmdExtent* e = freeRecord->extents; e != nullptr; e = e->next) {
      uint64_t clippedEnd = 0;
      if (!ClipToArray(e->offset, e->length, arraySize, &clippedEnd)) continue;
      if (clippedEnd - e->offset != e->length) {
        e->length = static_cast<uint32_t>(clippedEnd - e->offset);
        e->used = e->length;
      }
      kept.push_back(e);
    }
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  std::sort(kept.begin(), kept.end(),
            [](const KELNmdExtent* x, const KELNmdExtent* y) { return x->offset < y->offset; });
  // Records of dropped runs go with the decoded list; the kept ones move.
  for (KELNmdExtent* e : kept) ++e->refCount;
  KELNmdExtent::ReleaseList(freeRecord->extents);
  freeRecord->extents = nullptr;
  freeRecord->extentCount = 0;
  for (KELNmdExtent* e : kept) e->next = nullptr;
  return c->space.Adopt(kept.data(), kept.size());
}

// The root entry keeps the root element; every other entry an element of
// its own.
void PlaceRecord(KELNmdContainer* c, KELNmdElement* root, CatalogueEntryRecord* record,
                 KELNmdElement** element) {
  KELNmdElement* decoded = record->element.get();
  decoded->container = c;
  decoded->context = c->block->context;
  DropEmptyExtents(decoded);
  if (record->parentId != 0) {
    *element = record->element.release();
    return;
  }
  KELNmdExtent::ReleaseList(root->extents);
  root->id = decoded->id;
  root->kind = decoded->kind;
  KELCHAR* keptName = root->stat.pwcsName;
  root->stat = decoded->stat;
  root->stat.pwcsName = keptName;
  root->extents = decoded->extents;
  root->extentCount = decoded->extentCount;
  decoded->extents = nullptr;
  decoded->extentCount = 0;
  root->AddRef();  // the root entry's reference
  *element = root;
}

HRESULT AdoptEntries(KELNmdContainer* c, KELNmdElement* root, CatalogueBlock* block) {
  c->catalogue.Reserve(block->entries.size());
  const uint8_t* saved = c->savedBlock.get();
  for (CatalogueEntryRecord& record : block->entries) {
    std::unique_ptr<KELNmdCatalogEntry> entry(new (&c->arena) KELNmdCatalogEntry());
    if (!entry) return STG_E_INSUFFICIENTMEMORY;
    entry->parentId = record.parentId;
    entry->stat = record.stat;
    entry->name = std::move(record.name);
    const uint32_t loadedExtents = record.element->extentCount;
    const uint32_t nameLength = entry->name.StoredLength();
    PlaceRecord(c, root, &record, &entry->element);
    entry->id = entry->element->id;
    entry->kind = entry->element->kind;
    // The record read can be saved again as it is, unless the load changed
    // what it holds (empty runs dropped, the root given its open mode) or its
    // bytes hold what encoding would not write back.
    if (saved != nullptr && entry->element != root &&
        entry->element->extentCount == loadedExtents &&
        RecordEncodesAsDecoded(saved + record.at, nameLength)) {
      entry->savedAt = record.at;
      entry->savedLength = record.length;
    }
    HRESULT rc = c->catalogue.AppendEntry(entry.release());
    if (rc != S_OK) return rc;
  }
  return S_OK;
}

// Builds the container from a sound block.
HRESULT AdoptBlock(KELNmdContainer* c, KELNmdElement* root, CatalogueBlock* block,
                   const BlockPlace& place) {
  const uint32_t arraySize = static_cast<uint32_t>(place.arraySize);
  c->entryCount = block->header.entryCount;
  c->catalogue.SetLastId(block->header.lastId);
  c->streamBytes = block->header.streamBytes;
  c->space.SetEnd(arraySize);
  HRESULT rc = AdoptFreeRuns(c, &block->freeRecord, arraySize);
  c->oldBlockOffset = block->oldOffset;
  c->oldBlockLength = block->oldLength;
  uint64_t oldEnd = 0;
  if (rc == S_OK && block->oldOffset != 0 &&
      ClipToArray(block->oldOffset, block->oldLength, arraySize, &oldEnd)) {
    KELNmdExtent* run =
        KELNmdExtent::Make(block->oldOffset, static_cast<uint32_t>(oldEnd - block->oldOffset));
    rc = run != nullptr ? c->space.Free(run) : STG_E_INSUFFICIENTMEMORY;
  }
  const uint64_t reach = BlockReach(*block, place);
  if (rc == S_OK && reach < arraySize && IsWritable(c->block->context->mode)) {
    // The tail is free room, and the end rule gives it back to the byte
    // array; a reader leaves it alone, since a writer may still be using it.
    rc = FreeTail(c, static_cast<uint32_t>(reach), arraySize);
  }
  if (rc != S_OK) return rc;
  return AdoptEntries(c, root, block);
}

}  // namespace

HRESULT MakeRootElement(KELILockBytes* byteArray, const KELCHAR* path, KELCHAR** rootName,
                        uint32_t mode, int create, KELNmdElement** root) {
  *root = nullptr;
  KELCHAR* localName = nullptr;
  if (rootName == nullptr) rootName = &localName;
  *rootName = nullptr;
  KELNmdElement* element = new (std::nothrow) KELNmdElement();
  if (element == nullptr) return STG_E_INSUFFICIENTMEMORY;
  element->stat.grfMode = mode;
  KELNmdFileContext* context = new (std::nothrow) KELNmdFileContext();
  if (context == nullptr) {
    delete element;
    return STG_E_INSUFFICIENTMEMORY;
  }
  element->context = context;
  HRESULT rc =
      OpenContainer(context, byteArray, path, mode, rootName, element, &element->container, create);
  if (element->container == nullptr || element->container->block == nullptr) {
    // No block element took the file context.
    delete context;
    element->context = nullptr;
  }
  element->stat.grfMode = mode;
  element->kind = STGTY_STORAGE;
  element->id = kRootId;
  element->stat.type = STGTY_STORAGE;
  *root = element;
  delete[] localName;
  return rc;
}

HRESULT OpenContainer(KELNmdFileContext* context, KELILockBytes* byteArray, const KELCHAR* path,
                      uint32_t mode, KELCHAR** rootName, KELNmdElement* root,
                      KELNmdContainer** container, int create) {
  *container = nullptr;
  *rootName = nullptr;
  HRESULT rc = CheckByteArray(byteArray);
  if (rc != S_OK) return rc;
  OwnedName name;
  if (create != 0) {
    KELCHAR* made = nullptr;
    KELNmdMakeUniqueSuffix(&made);
    name.reset(made);
    if (!name) return STG_E_INSUFFICIENTMEMORY;
  }
  if (path == nullptr) {
    if (create == 0 && byteArray == nullptr) return E_INVALIDARG;
    path = name.get();
  }
  if (path != nullptr && !NameIsAcceptable(path, NameUnits(path))) return STG_E_INVALIDNAME;
  rc = AttachByteArray(context, byteArray, path, mode, create);
  if (rc == S_OK && create == 0) rc = RefuseTooLarge(context);
  if (rc != S_OK) return rc;

  if (create != 0) {
    rc = WriteNewEnvelope(context);
    if (rc == S_OK) {
      *container = new (std::nothrow) KELNmdContainer(context, name.get(), rc, 1);
      if (*container == nullptr) rc = STG_E_INSUFFICIENTMEMORY;
    }
  } else if (IsNeverSaved(context)) {
    rc = OpenNeverSaved(context, &name, container);
  } else {
    rc = OpenSaved(context, root, &name, container);
  }
  if (rc == S_OK) {
    STATSTG stat = {};
    rc = context->byteArray->Stat(&stat, STATFLAG_NONAME);
  }
  if (rc == S_OK) *rootName = name.release();
  return rc;
}

HRESULT LoadCatalogue(KELNmdContainer* c, KELNmdElement* root, KELCHAR** rootName) {
  if (c == nullptr || root == nullptr || c->block == nullptr) {
    return E_INVALIDARG;
  }
  KELNmdElement* blockElement = c->block;
  KELNmdFileContext* context = blockElement->context;
  if (context == nullptr || blockElement->extents == nullptr) return STG_E_DOCFILECORRUPT;
  uint32_t arraySize = kEnvelopeSize;
  context->GetSize(&arraySize);  // a byte array without a size is taken as the envelope alone

  std::unique_ptr<uint8_t[]> buffer;
  uint32_t size = 0;
  HRESULT rc = ReadCurrentBlock(blockElement, arraySize, &buffer, &size);
  if (rc != S_OK) return rc;
  const BlockPlace place = {blockElement->extents->offset, blockElement->extents->length,
                            arraySize};
  CatalogueBlock block;
  FirstRefusal refusal;
  rc = block.Decode(buffer.get(), size, place, &refusal, &c->arena);
  if (rc == S_OK && !refusal.Stopped()) rc = CheckCatalogueBlock(block, place, &refusal);
  if (rc == S_OK) rc = refusal.code;
  if (rc != S_OK) return rc;
  c->savedBlock = std::move(buffer);
  c->savedSize = size;
  if (rootName != nullptr) {
    delete[] * rootName;
    *rootName = CopyName(block.entries[0].name.get());
    if (*rootName == nullptr) return STG_E_INSUFFICIENTMEMORY;
  }
  return AdoptBlock(c, root, &block, place);
}

}  // namespace kel
