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
#include "src/container/container.h"
#include "src/container/element.h"
#include "src/container/envelope.h"
#include "src/container/extent.h"
#include "src/container/file_context.h"
#include "src/container/free_space.h"
#include "src/container/layout_codec.h"

namespace kel {

namespace {


bool IsSeparator(KELCHAR c) {
#ifdef _WIN32
  return c == u'\\' || c == u'/';
#else
  return c == u'/';
#endif
}

// The last component of a path must be plain printable ASCII without the
// characters that file systems reserve.
bool NameIsAcceptable(const KELCHAR* path, uint32_t units) {
  uint32_t start = 0;
  for (uint32_t i = 0; i < units; ++i) {
    if (IsSeparator(path[i])) start = i + 1;
  }
  static const char kReserved[] = "\"*/:<>?|";
  for (uint32_t i = start; i < units; ++i) {
    KELCHAR c = path[i];
    if (c < 0x20 || c > 0x7F) return false;
    if (std::strchr(kReserved, static_cast<char>(c)) != nullptr) return false;
  }
  return true;
}

void DropName(KELCHAR** name) {
  delete[] * name;
  *name = nullptr;
}

// One entry record as read, before the catalogue takes it. The catalogue
// entry is made as its record is read (its element joins it once the block
// is found sound), so that each entry lies beside its own name and element.
struct ParsedEntry {
  std::unique_ptr<KELNmdCatalogEntry> entry;  // without element until then
  KELNmdElement* element = nullptr;           // owned unless it is the root element
};

// Loaded elements of a refused block are destroyed without their runs
// going anywhere: the free list must stay as it was.
void DiscardParsed(std::vector<ParsedEntry>* parsed, KELNmdElement* root, size_t from) {
  for (size_t i = from; i < parsed->size(); ++i) {
    if ((*parsed)[i].element != root) delete (*parsed)[i].element;
    (*parsed)[i].element = nullptr;
    (*parsed)[i].entry.reset();
  }
}

struct Run {
  uint64_t begin;
  uint64_t end;
};

// Orders runs by their first byte. The check that follows only compares
// neighbours, and every run is non-empty, so the order among equal firsts
// does not change its verdict. A block's runs are mostly in order already,
// and an ordered list is left as it is.
void SortRuns(std::vector<Run>* runs) {
  auto byBegin = [](const Run& x, const Run& y) { return x.begin < y.begin; };
  if (std::is_sorted(runs->begin(), runs->end(), byBegin)) return;
  std::sort(runs->begin(), runs->end(), byBegin);
}

// Clips a free run to the byte array: the part at or past its end was cut
// off by the end rule after the block was written.
bool ClipToArray(uint32_t offset, uint32_t length, uint32_t arraySize, uint32_t* clipped) {
  if (offset >= arraySize || length == 0) return false;
  uint64_t runEnd = static_cast<uint64_t>(offset) + length;
  *clipped = runEnd > arraySize ? arraySize - offset : length;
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
  return tail != nullptr ? FreeRun(c, tail, nullptr) : STG_E_INSUFFICIENTMEMORY;
}

// A container created and released without a save opens as what it held:
// the root storage alone, named anew as a create names it. Every byte past
// the envelope is free room.
HRESULT OpenNeverSaved(KELNmdFileContext* context, KELCHAR** rootName,
                       KELNmdContainer** container) {
  KELNmdMakeUniqueSuffix(rootName);
  if (*rootName == nullptr) return STG_E_INSUFFICIENTMEMORY;
  HRESULT rc = S_OK;
  *container = new (std::nothrow) KELNmdContainer(context, *rootName, rc, 1);
  if (*container == nullptr) return STG_E_INSUFFICIENTMEMORY;
  if (rc != S_OK) return rc;
  KELNmdContainer* c = *container;
  uint32_t arraySize = kEnvelopeSize;
  context->GetSize(&arraySize);  // a byte array without a size is taken as the envelope alone
  if (arraySize < kEnvelopeSize) arraySize = kEnvelopeSize;
  c->end = arraySize;
  if (!IsWritable(context->mode)) {
    c->trimEnd = 0;
    return S_OK;
  }
  return FreeTail(c, kEnvelopeSize, arraySize);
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
  if (byteArray != nullptr) {
    void* asked = nullptr;
    HRESULT rc = byteArray->QueryInterface(IID_ILockBytes, &asked);
    if (rc != S_OK) return rc;
    if (asked != nullptr) static_cast<KELILockBytes*>(asked)->Release();
  }
  *rootName = nullptr;
  if (create != 0) {
    KELNmdMakeUniqueSuffix(rootName);
    if (*rootName == nullptr) return STG_E_INSUFFICIENTMEMORY;
  }
  if (path == nullptr) {
    if (create == 0 && byteArray == nullptr) return E_INVALIDARG;
    path = *rootName;
  }

  if (path != nullptr && !NameIsAcceptable(path, NameUnits(path))) {
    DropName(rootName);
    return STG_E_INVALIDNAME;
  }

  if (byteArray != nullptr) {
    byteArray->AddRef();
    context->byteArray = byteArray;
  } else {
    // The file byte array works on the UTF-16 path alone.
    HRESULT rc = S_OK;
    KELNmdFileLockBytes* file =
        new (std::nothrow) KELNmdFileLockBytes(path, nullptr, mode, create, rc);
    if (file == nullptr) {
      DropName(rootName);
      return STG_E_INSUFFICIENTMEMORY;
    }
    if (rc != S_OK) {
      delete file;
      DropName(rootName);
      return rc;
    }
    context->byteArray = file;
  }
  context->mode = mode;

  HRESULT rc = S_OK;
  if (create == 0) {
    // Positions are 32-bit: a byte array of 4 GiB or more holds bytes no
    // record can name, and a save would cut or misplace them. Refused before
    // anything is read or changed.
    STATSTG whole = {};
    rc = context->byteArray->Stat(&whole, STATFLAG_NONAME);
    if (rc == S_OK && whole.cbSize.QuadPart > UINT32_MAX) rc = STG_E_DOCFILETOOLARGE;
    if (rc != S_OK) {
      DropName(rootName);
      return rc;
    }
  }
  if (create != 0) {
    rc = WriteNewEnvelope(context);
    if (rc != S_OK) return rc;
    *container = new (std::nothrow) KELNmdContainer(context, *rootName, rc, 1);
    if (*container == nullptr) return STG_E_INSUFFICIENTMEMORY;
    if (rc != S_OK) return rc;
  } else if (IsNeverSaved(context)) {
    rc = OpenNeverSaved(context, rootName, container);
    if (rc != S_OK) return rc;
  } else {
    *container = new (std::nothrow) KELNmdContainer(context, nullptr, rc, 0);
    if (*container == nullptr) return STG_E_INSUFFICIENTMEMORY;
    if (rc != S_OK) {
      DropName(rootName);
      return rc;
    }
    // Room at the end of a container opened only for reading is never cut
    // off: another container on the same byte array may be writing there.
    if (!IsWritable(mode)) (*container)->trimEnd = 0;
    rc = LoadCatalogue(*container, root, rootName);
    if (rc != S_OK) return rc;
  }
  STATSTG stat = {};
  rc = context->byteArray->Stat(&stat, STATFLAG_NONAME);
  return rc;
}

HRESULT LoadCatalogue(KELNmdContainer* c, KELNmdElement* root, KELCHAR** rootName) {
  if (c == nullptr || root == nullptr || c->block == nullptr || c->freeSpace == nullptr) {
    return E_INVALIDARG;
  }
  KELNmdElement* blockElement = c->block;
  KELNmdFileContext* context = blockElement->context;
  const KELNmdExtent* blockRun = blockElement->extents;
  if (context == nullptr || blockRun == nullptr) return STG_E_DOCFILECORRUPT;

  uint32_t arraySize = kEnvelopeSize;
  context->GetSize(&arraySize);  // a byte array without a size is taken as the envelope alone
  // Nothing is sized from the block's fields beyond what the array holds.
  uint64_t size64 = blockElement->stat.cbSize.QuadPart;
  if (size64 > arraySize || blockRun->offset < kEnvelopeSize ||
      static_cast<uint64_t>(blockRun->offset) + blockRun->length > arraySize ||
      size64 > blockRun->length || size64 < kBlockHeaderSize) {
    return STG_E_DOCFILECORRUPT;
  }
  const uint32_t size = static_cast<uint32_t>(size64);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer) return STG_E_INSUFFICIENTMEMORY;
  blockElement->position = 0;
  uint32_t got = 0;
  HRESULT rc = blockElement->ReadData(buffer.get(), size, &got);
  if (rc != S_OK) return rc;
  if (got < size) return STG_E_READFAULT;
  const uint8_t* b = buffer.get();

  BlockHeader header;
  rc = DecodeBlockHeader(b, size, &header);
  if (rc != S_OK) return rc;
  // Ids 0 to 2 are fixed: a counter below the root's id would hand them out.
  if (header.lastId < kRootId) return STG_E_DOCFILECORRUPT;

  KELNmdElement freeRecord;
  uint32_t q = kBlockHeaderSize;
  uint32_t recordLength = 0;
  rc = DecodeRecord(&freeRecord, b + q, size - q, &recordLength);
  if (rc != S_OK) return rc;
  q += recordLength;
  if (size - q < kOldBlockPairSize) return STG_E_DOCFILECORRUPT;
  const uint32_t oldOffset = GetU32(b + q);
  const uint32_t oldLength = GetU32(b + q + 4);
  if (header.entryCount == 0) return STG_E_INVALIDHEADER;
  q += kOldBlockPairSize;

  std::vector<ParsedEntry> parsed;
  std::vector<Run> runs;
  try {
    parsed.reserve(std::min<size_t>(header.entryCount, (size - q) / (kEntryFixedSize + 2)));
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  uint32_t previousId = kRootId;
  for (uint32_t i = 0; i < header.entryCount; ++i) {
    ParsedEntry entry;
    entry.entry.reset(new (std::nothrow) KELNmdCatalogEntry());
    if (!entry.entry) {
      DiscardParsed(&parsed, root, 0);
      return STG_E_INSUFFICIENTMEMORY;
    }
    KELNmdCatalogEntry* made = entry.entry.get();
    uint32_t nameLength = 0;
    rc = DecodeEntryHead(b + q, size - q, &made->parentId, &made->stat, &nameLength);
    if (rc == S_OK && nameLength > kMaxStoredNameLength) rc = STG_E_DOCFILECORRUPT;
    KELCHAR* name = nullptr;
    if (rc == S_OK)
      rc = DecodeName(b + q + kEntryFixedSize, size - q - kEntryFixedSize, nameLength, &name);
    made->name.reset(name);
    if (rc == S_OK) {
      q += kEntryFixedSize + nameLength;
      // The first entry is the root, and only the root has parent id 0.
      if ((i == 0) != (made->parentId == 0)) rc = STG_E_DOCFILECORRUPT;
    }
    if (rc == S_OK) {
      if (i == 0) {
        KELNmdExtent::ReleaseList(root->extents);
        root->extents = nullptr;
        root->extentCount = 0;
        entry.element = root;
      } else {
        entry.element = KELNmdElement::NewLoaded(*root);
        if (entry.element == nullptr) rc = STG_E_INSUFFICIENTMEMORY;
      }
    }
    if (rc == S_OK) {
      entry.element->container = c;
      entry.element->context = context;
      rc = DecodeRecord(entry.element, b + q, size - q, &recordLength);
      uint32_t id = entry.element->id;
      // Positions within an element are 32-bit: a size of 4 GiB or more
      // would wrap a reader's position and start it over for ever.
      if (rc == S_OK && (made->stat.cbSize.QuadPart > UINT32_MAX ||
                         entry.element->stat.cbSize.QuadPart > UINT32_MAX)) {
        rc = STG_E_DOCFILECORRUPT;
      }
      if (rc == S_OK) DropEmptyExtents(entry.element);
      if (rc == S_OK) {
        q += recordLength;
        bool idOk =
            i == 0 ? id == kRootId : id >= kFirstChildId && id > previousId && id <= header.lastId;
        if (!idOk) rc = STG_E_DOCFILECORRUPT;
        previousId = id;
      }
    }
    if (rc == S_OK && i == 0 && rootName != nullptr) {
      delete[] * rootName;
      *rootName = CopyName(made->name.get());
      if (*rootName == nullptr) rc = STG_E_INSUFFICIENTMEMORY;
    }
    if (rc == S_OK) {
      try {
        parsed.push_back(std::move(entry));
      } catch (...) {
        rc = STG_E_INSUFFICIENTMEMORY;
      }
    }
    if (rc != S_OK) {
      if (entry.element != root) delete entry.element;
      DiscardParsed(&parsed, root, 0);
      return rc;
    }
  }
  rc = DecodeTrailer(b + q, size - q, q);
  if (rc != S_OK) {
    DiscardParsed(&parsed, root, 0);
    return rc;
  }

  // Every run the block names must be named once: a run named twice would
  // be freed twice. Free runs (and the previous block) past the array's end
  // were cut off by the end rule and are dropped.
  std::vector<KELNmdExtent*> freeRuns;
  uint32_t oldClipped = 0;
  bool oldFree =
      oldOffset != 0 && oldLength != 0 && ClipToArray(oldOffset, oldLength, arraySize, &oldClipped);
  rc = S_OK;
  try {
    runs.push_back({0, kEnvelopeSize});
    runs.push_back({blockRun->offset, static_cast<uint64_t>(blockRun->offset) + blockRun->length});
    for (const ParsedEntry& entry : parsed) {
      for (const KELNmdExtent* e = entry.element->extents; e != nullptr; e = e->next) {
        uint64_t runEnd = static_cast<uint64_t>(e->offset) + e->length;
        if (runEnd > arraySize) rc = STG_E_DOCFILECORRUPT;
        if (e->length != 0) runs.push_back({e->offset, runEnd});
      }
    }
    for (KELNmdExtent* e = freeRecord.extents; e != nullptr; e = e->next) {
      uint32_t clipped = 0;
      if (!ClipToArray(e->offset, e->length, arraySize, &clipped)) continue;
      if (clipped != e->length) {
        e->length = clipped;
        e->used = clipped;
      }
      freeRuns.push_back(e);
      runs.push_back({e->offset, static_cast<uint64_t>(e->offset) + e->length});
    }
    if (oldFree) runs.push_back({oldOffset, static_cast<uint64_t>(oldOffset) + oldClipped});
    SortRuns(&runs);
  } catch (...) {
    rc = STG_E_INSUFFICIENTMEMORY;
  }
  // The reach: the first byte past everything the block names. What lies
  // beyond it was written by changes never committed.
  uint64_t reach = 0;
  for (size_t i = 0; rc == S_OK && i < runs.size(); ++i) {
    if (i > 0 && runs[i].begin < runs[i - 1].end) rc = STG_E_DOCFILECORRUPT;
    if (runs[i].end > reach) reach = runs[i].end;
  }
  if (rc != S_OK) {
    DiscardParsed(&parsed, root, 0);
    return rc;
  }

  // The block is sound: build the container from it.
  c->entryCount = header.entryCount;
  c->lastId = header.lastId;
  c->streamBytes = header.streamBytes;
  c->end = arraySize;

  // The free list, ascending and without the runs that were dropped.
  std::sort(freeRuns.begin(), freeRuns.end(),
            [](const KELNmdExtent* x, const KELNmdExtent* y) { return x->offset < y->offset; });
  // Records of dropped runs go; the others move into the free list.
  std::vector<KELNmdExtent*> keptRecords;
  try {
    keptRecords = freeRuns;
  } catch (...) {
    DiscardParsed(&parsed, root, 0);
    return STG_E_INSUFFICIENTMEMORY;
  }
  std::sort(keptRecords.begin(), keptRecords.end());
  KELNmdExtent* decoded = freeRecord.extents;
  freeRecord.extents = nullptr;
  freeRecord.extentCount = 0;
  for (KELNmdExtent* e = decoded; e != nullptr;) {
    KELNmdExtent* next = e->next;
    e->next = nullptr;
    if (!std::binary_search(keptRecords.begin(), keptRecords.end(), e)) e->Release();
    e = next;
  }
  KELNmdElement* space = c->freeSpace;
  KELNmdExtent::ReleaseList(space->extents);
  space->extents = nullptr;
  space->extentCount = 0;
  c->freeIndex.Clear();
  c->lastFree = nullptr;
  KELNmdExtent* tail = nullptr;
  for (size_t i = 0; i < freeRuns.size(); ++i) {
    KELNmdExtent* e = freeRuns[i];
    if (rc != S_OK || !c->freeIndex.Add(e)) {
      rc = STG_E_INSUFFICIENTMEMORY;
      e->Release();
      continue;
    }
    if (tail == nullptr) {
      space->extents = e;
    } else {
      tail->next = e;
    }
    tail = e;
    ++space->extentCount;
  }
  c->lastFree = tail;
  c->oldBlockOffset = oldOffset;
  c->oldBlockLength = oldLength;
  if (rc == S_OK && oldFree) {
    KELNmdExtent* run = KELNmdExtent::Make(oldOffset, oldClipped);
    rc = run != nullptr ? FreeRun(c, run, nullptr) : STG_E_INSUFFICIENTMEMORY;
  }
  if (rc == S_OK && reach < arraySize && IsWritable(context->mode)) {
    // The tail is free room, and the end rule gives it back to the byte
    // array; a reader leaves it alone, since a writer may still be using it.
    rc = FreeTail(c, static_cast<uint32_t>(reach), arraySize);
  }

  for (size_t i = 0; i < parsed.size(); ++i) {
    ParsedEntry& p = parsed[i];
    if (rc != S_OK) {
      DiscardParsed(&parsed, root, i);
      return rc;
    }
    KELNmdCatalogEntry* entry = p.entry.release();
    entry->id = p.element->id;
    entry->kind = p.element->kind;
    entry->stat.pwcsName = nullptr;
    entry->element = p.element;
    if (p.element == root) root->AddRef();
    p.element = nullptr;
    rc = c->AppendEntry(entry);
  }
  return rc;
}

}  // namespace kel
