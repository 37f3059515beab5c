#include "src/contracts/names.h"
#include "src/container/element.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kelsyscompfile/functions.h"
#include "src/contracts/clock.h"
#include "src/container/catalog.h"
#include "src/container/container.h"
#include "src/container/envelope.h"
#include "src/container/extent.h"
#include "src/container/file_context.h"
#include "src/container/free_space.h"
#include "src/container/save_catalogue.h"

using kel::kRootId;

namespace {

// Stream writes of this size or more are placed in pieces of half of what
// remains, so that free runs of at least that half can be reused.
constexpr uint32_t kSplitThreshold = 0x4000;
// Lists shorter than this are walked: an index would not pay for itself.
constexpr uint32_t kIndexedExtents = 8;

}  // namespace

KELNmdElement::KELNmdElement()
    : id(0),
      kind(0),
      stat(),
      position(0),
      extentCount(0),
      extents(nullptr),
      container(nullptr),
      context(nullptr),
      refCount(1),
      _ownsContext(false),
      _indexedHead(nullptr),
      _indexedCount(0),
      _indexUsable(false) {}

KELNmdElement::KELNmdElement(uint32_t which, KELNmdFileContext* context, KELNmdContainer* container,
                             HRESULT& result, int create)
    : KELNmdElement() {
  id = which;
  this->context = context;
  this->container = container;
  result = S_OK;
  if (which != 0) return;
  _ownsContext = true;
  kind = STGTY_STORAGE;
  if (create != 0) return;
  uint32_t size = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  result = kel::DetectEnvelope(context, &size, &offset, &length);
  if (result != S_OK) return;
  KELNmdExtent* run = KELNmdExtent::Make(offset, length);
  if (run == nullptr) {
    result = STG_E_INSUFFICIENTMEMORY;
    return;
  }
  run->used = size;
  run->ordinal = 1;
  extents = run;
  extentCount = 1;
  stat.cbSize.QuadPart = size;
}

KELNmdElement::~KELNmdElement() {
  KELNmdExtent::ReleaseList(extents);
  extents = nullptr;
  extentCount = 0;
  container = nullptr;
  if (_ownsContext) delete context;
  context = nullptr;
}

KELNmdElement* KELNmdElement::NewLoaded(const KELNmdElement& templ) {
  KELNmdElement* element = new (std::nothrow) KELNmdElement();
  if (element == nullptr) return nullptr;
  element->id = templ.id;
  element->kind = templ.kind;
  element->container = templ.container;
  element->context = templ.context;
  element->stat.type = templ.kind;
  return element;
}

HRESULT KELNmdElement::NewCopy(const KELNmdElement& source, KELNmdElement** copy) {
  *copy = nullptr;
  KELNmdElement* element = new (std::nothrow) KELNmdElement();
  if (element == nullptr) return STG_E_INSUFFICIENTMEMORY;
  element->id = source.id;
  element->kind = source.kind;
  element->stat = source.stat;
  element->position = source.position;
  element->extentCount = source.extentCount;
  element->extents = source.extents;
  element->container = source.container;
  element->context = source.context;
  for (KELNmdExtent* e = element->extents; e != nullptr; e = e->next) ++e->refCount;
  *copy = element;
  return S_OK;
}

HRESULT KELNmdElement::CreateChild(const KELCHAR* name, uint16_t kind, uint32_t mode,
                                   KELNmdElement* parent, uint32_t id, KELNmdElement** child) {
  *child = nullptr;
  KELNmdElement* element = new (std::nothrow) KELNmdElement();
  if (element == nullptr) return STG_E_INSUFFICIENTMEMORY;
  if (parent == nullptr) {
    *child = element;
    return S_OK;
  }
  element->container = parent->container;
  element->context = parent->context;
  element->kind = kind;
  element->id = id;
  element->stat.type = kind;
  element->stat.ctime = kel::Now();
  element->stat.mtime = element->stat.ctime;
  element->stat.atime = element->stat.ctime;
  element->stat.grfMode = mode;
  HRESULT rc = STG_E_INVALIDHEADER;
  if (element->container != nullptr) {
    rc = element->container->catalogue.UpdateEntry(name, id, parent->id, kind, nullptr, nullptr);
  }
  if (rc != S_OK) {
    delete element;
    return rc;
  }
  *child = element;
  return S_OK;
}

HRESULT KELNmdElement::ReadData(void* buffer, uint32_t count, uint32_t* read) {
  *read = 0;
  if (extents == nullptr || count == 0) return S_OK;
  if (position > stat.cbSize.QuadPart) return S_OK;
  if (context == nullptr) return STG_E_INVALIDPOINTER;
  uint8_t* out = static_cast<uint8_t*>(buffer);

  if (stat.type == STGTY_STORAGE) {
    // A storage's data is its directory record, written whole into one run.
    const KELNmdExtent* first = extents;
    if (position < first->dataOffset) return S_OK;
    uint32_t inRun = position - first->dataOffset;
    if (inRun >= first->length) return S_OK;
    uint32_t piece = first->length - inRun;
    if (count < piece) piece = count;
    return context->Read(first->offset, first->length, inRun, piece, out, read);
  }

  const bool moves = stat.type == STGTY_STREAM;
  if (moves) {
    // A stream ends at its size. The runs this library writes never reach
    // past it; a damaged record's that do hold no bytes of the stream.
    const uint64_t left = stat.cbSize.QuadPart - position;
    if (left < count) count = static_cast<uint32_t>(left);
    if (count == 0) return S_OK;
  }
  uint64_t p = position;
  while (*read < count) {
    // The first extent in list order that holds p serves it; extents before
    // it that begin after p take over from where they begin.
    const KELNmdExtent* holder = nullptr;
    uint64_t cut = UINT64_MAX;
    const KELNmdExtent* found = nullptr;
    bool holds = false;
    if (FindByIndex(p, &found, &holds)) {
      // Disjoint extents: none before the holder can begin inside its piece.
      if (holds) {
        holder = found;
      } else if (found != nullptr) {
        cut = found->dataOffset;
      }
    } else {
      for (const KELNmdExtent* e = extents; e != nullptr; e = e->next) {
        uint64_t begin = e->dataOffset;
        if (p >= begin && p < begin + e->length) {
          holder = e;
          break;
        }
        if (begin > p && begin < cut) cut = begin;
      }
    }
    uint64_t wanted = count - *read;
    if (holder != nullptr) {
      uint64_t inRun = p - holder->dataOffset;
      uint64_t piece = holder->length - inRun;
      if (wanted < piece) piece = wanted;
      if (cut != UINT64_MAX && cut - p < piece) piece = cut - p;
      uint32_t got = 0;
      HRESULT rc = context->Read(holder->offset, holder->length, static_cast<uint32_t>(inRun),
                                 static_cast<uint32_t>(piece), out + *read, &got);
      if (rc != S_OK) return rc;
      *read += got;
      p += got;
      if (moves) position += got;
      if (got < piece) break;
    } else {
      // A gap below a later extent reads as zeros.
      if (cut == UINT64_MAX) break;
      uint64_t fill = cut - p;
      if (wanted < fill) fill = wanted;
      std::memset(out + *read, 0, static_cast<size_t>(fill));
      *read += static_cast<uint32_t>(fill);
      p += fill;
      if (moves) position += static_cast<uint32_t>(fill);
    }
  }
  return S_OK;
}

void KELNmdElement::ForgetReadIndex() {
  _readIndex.reset();
  _indexedHead = nullptr;
  _indexedCount = 0;
  _indexUsable = false;
}

void KELNmdElement::BuildReadIndex() {
  ForgetReadIndex();
  _indexedHead = extents;
  _indexedCount = extentCount;
  if (extentCount < kIndexedExtents) return;
  // Without memory for the index the list is walked as before.
  std::unique_ptr<const KELNmdExtent*[]> index(new (std::nothrow)
                                                   const KELNmdExtent*[extentCount]);
  if (index == nullptr) return;
  uint32_t n = 0;
  for (const KELNmdExtent* e = extents; e != nullptr; e = e->next) {
    if (n == extentCount || e->length == 0) return;
    index[n++] = e;
  }
  if (n != extentCount) return;
  std::sort(index.get(), index.get() + n, [](const KELNmdExtent* a, const KELNmdExtent* b) {
    return a->dataOffset < b->dataOffset;
  });
  for (uint32_t i = 1; i < n; ++i) {
    const KELNmdExtent* before = index[i - 1];
    if (static_cast<uint64_t>(before->dataOffset) + before->length > index[i]->dataOffset) return;
  }
  _readIndex = std::move(index);
  _indexUsable = true;
}

bool KELNmdElement::FindByIndex(uint64_t p, const KELNmdExtent** found, bool* holds) {
  *found = nullptr;
  *holds = false;
  if (extentCount < kIndexedExtents) return false;
  if (_indexedHead != extents || _indexedCount != extentCount) BuildReadIndex();
  if (!_indexUsable) return false;
  const KELNmdExtent* const* first = _readIndex.get();
  const KELNmdExtent* const* last = first + _indexedCount;
  // The first extent that begins above p; the one before it may hold p.
  const KELNmdExtent* const* above =
      std::upper_bound(first, last, p, [](uint64_t value, const KELNmdExtent* e) {
        return value < e->dataOffset;
      });
  if (above != first) {
    const KELNmdExtent* e = *(above - 1);
    if (p < static_cast<uint64_t>(e->dataOffset) + e->length) {
      *found = e;
      *holds = true;
      return true;
    }
  }
  if (above != last) *found = *above;
  return true;
}

void KELNmdElement::DropExtents(bool freeRuns) {
  ForgetReadIndex();
  KELNmdExtent* e = extents;
  extents = nullptr;
  extentCount = 0;
  stat.cbSize.QuadPart = 0;
  // Versions share the tails of their lists: a record that another version
  // still holds keeps its link, or that version would lose the rest of its
  // runs. Only records held by this version alone are unlinked.
  while (e != nullptr) {
    KELNmdExtent* next = e->next;
    if (e->refCount == 1) {
      e->next = nullptr;
      if (freeRuns && container != nullptr) {
        kel::ReleaseRun(container, e);
      } else {
        e->Release();
      }
    } else {
      e->Release();
    }
    e = next;
  }
}

HRESULT KELNmdElement::WriteData(const void* buffer, uint32_t count, uint32_t* written) {
  *written = 0;
  if (_ownsContext) return WriteBlock(buffer, count, written);
  if (container == nullptr || context == nullptr) return STG_E_INVALIDPOINTER;
  if (!(kind == STGTY_STREAM && position != 0)) DropExtents(true);
  ForgetReadIndex();
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  uint32_t remaining = count;
  while (remaining > 0) {
    uint32_t need =
        (remaining >= kSplitThreshold && kind != STGTY_STORAGE) ? remaining / 2 : remaining;
    // A large piece splits only into whole multiples of the alignment, so
    // that what goes at the end stays on its boundaries: a run skipped before
    // one piece must not take half of the next.
    if (kind == STGTY_STREAM && remaining >= kel::kPieceAlignment) {
      const uint32_t whole = (need + kel::kPieceAlignment - 1) / kel::kPieceAlignment;
      need = std::min<uint64_t>(static_cast<uint64_t>(whole) * kel::kPieceAlignment, remaining);
    }
    // The record comes first, so that a run once placed always has one.
    KELNmdExtent* piece = KELNmdExtent::Make(0, 0);
    if (piece == nullptr) return STG_E_INSUFFICIENTMEMORY;
    uint32_t offset = 0;
    uint32_t allocated = 0;
    uint32_t usable = 0;
    HRESULT rc =
        kel::Allocate(container, remaining, need, &offset, &allocated, &usable, 0, nullptr,
                      kind == STGTY_STREAM);
    if (rc != S_OK) {
      piece->Release();
      return rc;
    }
    piece->offset = offset;
    piece->length = allocated;
    rc = context->Write(in + done, usable, offset);
    if (rc != S_OK) {
      // Nothing of this element lives in the run: give it back.
      kel::ReleaseRun(container, piece);
      return rc;
    }
    piece->used = usable;
    piece->dataOffset = position;
    piece->ordinal = extentCount + 1;
    piece->next = extents;
    extents = piece;
    ++extentCount;
    // A stream's size ends where its furthest byte does: bytes written over
    // existing data do not add to it.
    if (kind == STGTY_STREAM) {
      position += usable;
      if (position > stat.cbSize.QuadPart) stat.cbSize.QuadPart = position;
    } else {
      stat.cbSize.QuadPart += usable;
    }
    *written += usable;
    done += usable;
    remaining -= usable;
  }
  stat.mtime = kel::Now();
  return S_OK;
}

void KELNmdElement::UndoAppend(uint32_t keep, uint32_t oldPosition, uint64_t oldSize) {
  ForgetReadIndex();
  while (extentCount > keep && extents != nullptr) {
    KELNmdExtent* e = extents;
    extents = e->next;
    e->next = nullptr;
    --extentCount;
    if (e->refCount == 1 && container != nullptr) {
      kel::ReleaseRun(container, e);
    } else {
      e->Release();
    }
  }
  position = oldPosition;
  stat.cbSize.QuadPart = oldSize;
}

HRESULT KELNmdElement::WriteBlock(const void* buffer, uint32_t count, uint32_t* written) {
  // The run of the block now current is freed by the save once the envelope
  // names the new one, never here.
  DropExtents(false);
  if (count == 0) {
    stat.mtime = kel::Now();
    return S_OK;
  }
  if (container == nullptr || context == nullptr) return STG_E_INVALIDPOINTER;
  uint32_t offset = 0;
  uint32_t allocated = 0;
  uint32_t usable = 0;
  HRESULT rc = kel::Allocate(container, count, count, &offset, &allocated, &usable, 1, nullptr);
  if (rc != S_OK) return rc;
  // The block goes exactly into the reserved region, never past it.
  if (usable > allocated) return STG_E_INVALIDPARAMETER;
  KELNmdExtent* run = KELNmdExtent::Make(offset, allocated);
  if (run == nullptr) return STG_E_INSUFFICIENTMEMORY;
  rc = context->Write(buffer, usable, offset);
  // The block must be on the medium before the envelope names it.
  if (rc == S_OK) {
    rc = context->Flush();
    if (rc == STG_E_UNIMPLEMENTEDFUNCTION) rc = S_OK;
  }
  if (rc != S_OK) {
    run->Release();
    return rc;
  }
  run->used = usable;
  run->dataOffset = position;
  run->ordinal = 1;
  extents = run;
  extentCount = 1;
  stat.cbSize.QuadPart = usable;
  *written = usable;
  bool touched = false;
  rc = kel::PointEnvelope(context, offset, usable, &touched);
  if (rc != S_OK && !touched) {
    // The envelope was not even read: it still names the previous block.
    DropExtents(false);
    *written = 0;
  }
  stat.mtime = kel::Now();
  return rc;
}

HRESULT KELNmdElement::Flush(const KELCHAR* name, uint32_t parentId) {
  if (container == nullptr) return STG_E_INVALIDHEADER;
  return container->Publish(this, name, parentId);
}

HRESULT KELNmdElement::MarkLive(uint32_t childId, uint32_t parentId) {
  if (container == nullptr) return STG_E_INVALIDHEADER;
  return container->MarkLive(childId, parentId);
}

HRESULT KELNmdElement::NewId(uint32_t* newId) {
  *newId = 0;
  if (container == nullptr) return STG_E_INVALIDHEADER;
  return container->NewElementId(newId);
}

KELNmdContainerFace* KELNmdElement::Face() const { return container; }

void KELNmdElement::DropOneReference() {
  if (refCount <= 1) return;
  for (KELNmdExtent* e = extents; e != nullptr; e = e->next) {
    if (e->refCount > 1) --e->refCount;
  }
  --refCount;
}

uint32_t KELNmdElement::AddRef() {
  for (KELNmdExtent* e = extents; e != nullptr; e = e->next) ++e->refCount;
  return ++refCount;
}

uint32_t KELNmdElement::Release(int rootFlag) {
  if (rootFlag != 0 && id == kRootId) {
    if (container != nullptr) {
      // The root entry may hold this very element: take that reference back
      // first, so that the teardown leaves it to be destroyed once, here.
      KELNmdCatalogEntry* root = container->catalogue.Root();
      if (root != nullptr && root->element == this) {
        root->element = nullptr;
        DropOneReference();
      }
      if (root != nullptr && root->previous == this) {
        root->previous = nullptr;
        DropOneReference();
      }
      // Its runs may be records of the container's arena, which goes with it.
      KELNmdExtent::ReleaseList(extents);
      extents = nullptr;
      extentCount = 0;
      ForgetReadIndex();
      KELNmdContainer* doomed = container;
      container = nullptr;
      if (doomed->block != nullptr) context = nullptr;  // the block element owns it
      delete doomed;
    }
    delete this;
    return 0;
  }
  if (refCount <= 1) {
    // The records this version alone holds go to the free lists themselves,
    // in list order, rather than copies of them. In a teardown the free lists
    // go with the container (and the end rule is off): handing the runs back
    // would only be work thrown away.
    if (container != nullptr && !container->TornDown()) DropExtents(true);
    delete this;
    return 0;
  }
  DropOneReference();
  return refCount;
}

HRESULT KELNmdElement::OpenChild(uint32_t childId, uint32_t mode, KELNmdElement** child) {
  *child = nullptr;
  if (container == nullptr) return STG_E_INVALIDHEADER;
  return container->OpenChild(id, childId, mode, child);
}

void KELNmdElement::Rewind() { position = 0; }

HRESULT KELNmdElement::Stat(STATSTG* out) const {
  *out = stat;
  return S_OK;
}

HRESULT KELNmdElement::SetClass(const GUID& clsid) {
  stat.clsid = clsid;
  return S_OK;
}

namespace kel {

void CopyStat(const STATSTG& source, STATSTG* target) {
  KELCHAR* name = target->pwcsName;
  if (source.pwcsName != nullptr) {
    uint32_t units = 0;
    while (source.pwcsName[units] != 0) ++units;
    size_t bytes = sizeof(KELCHAR) * (static_cast<size_t>(units) + 1);
    name = static_cast<KELCHAR*>(KELNmdTaskMemAlloc(bytes));
    if (name != nullptr) std::memcpy(name, source.pwcsName, bytes);
  }
  *target = source;
  target->pwcsName = name;
}

}  // namespace kel
