#include "src/contracts/names.h"
#include "src/container/examine.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/container/catalogue_block.h"
#include "src/container/element.h"
#include "src/container/envelope.h"
#include "src/container/extent.h"
#include "src/container/file_context.h"
#include "src/container/layout_codec.h"

namespace kel {

namespace {


// Passes each fault to the host's callback and counts them.
class FaultSink : public BlockFaults {
 public:
  FaultSink(KELNmdFaultCallback callback, void* context) : _callback(callback), _context(context) {}
  uint32_t Count() const { return _count; }

 protected:
  void Take(HRESULT, const KELNmdContainerFault& fault) override {
    ++_count;
    if (_callback != nullptr) _callback(_context, &fault);
  }

 private:
  KELNmdFaultCallback _callback;
  void* _context;
  uint32_t _count = 0;
};

// Faults found while only inspecting are not reported anywhere.
class NoFaults : public BlockFaults {
 protected:
  void Take(HRESULT, const KELNmdContainerFault&) override {}
};

// The envelope and the current catalogue block, decoded as far as they go.
class BlockView {
 public:
  // Takes a reference on `bytes` for its own life.
  explicit BlockView(KELILockBytes* bytes) {
    bytes->AddRef();
    _context.byteArray = bytes;
  }

  // Reads the envelope and the block and decodes its records. A failure code
  // when the block cannot be had at all; S_OK otherwise, with complete()
  // false (and a fault given to `sink`) if a record stopped the decoding.
  HRESULT Read(BlockFaults* sink);

  bool complete() const { return block.complete; }
  BlockPlace Place() const { return {blockOffset, blockLength, arraySize}; }
  // The first byte past everything the envelope, the block and the runs it
  // names reach, at most the array's size.
  uint64_t Reach() const;
  KELNmdFileContext* context() { return &_context; }

  char envelope[8] = {};
  bool neverCommitted = false;  // the envelope names no block yet
  uint32_t previousOffset = 0;
  uint32_t previousLength = 0;
  uint32_t blockOffset = 0;
  uint32_t blockLength = 0;
  uint64_t arraySize = 0;
  CatalogueBlock block;

 private:
  KELNmdFileContext _context;
  std::unique_ptr<uint8_t[]> _block;
};

HRESULT BlockView::Read(BlockFaults* sink) {
  STATSTG stat = {};
  HRESULT rc = _context.byteArray->Stat(&stat, STATFLAG_NONAME);
  if (rc != S_OK) return rc;
  arraySize = stat.cbSize.QuadPart;

  uint8_t preamble[kEnvelopeSize] = {};
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  uint32_t got = 0;
  rc = _context.byteArray->ReadAt(at, preamble, kEnvelopeSize, &got);
  if (rc != S_OK || got < kEnvelopeSize) return STG_E_READFAULT;
  if (IsNeverSavedPreamble(preamble)) {
    // Created and released without a commit: the root storage alone.
    neverCommitted = true;
    std::memcpy(envelope, kOwnSignatureCurrent, kOwnSignatureSize);
    blockOffset = GetU32(preamble + 8);
    blockLength = GetU32(preamble + 12);
    previousOffset = GetU32(preamble + 16);
    previousLength = GetU32(preamble + 20);
    return S_OK;
  }
  uint32_t size = 0;
  rc = DetectEnvelope(&_context, &size, &blockOffset, &blockLength);
  if (rc != S_OK) return rc;
  if (ReadOwnSignature(preamble) == OwnSignature::kCurrent) {
    std::memcpy(envelope, kOwnSignatureCurrent, kOwnSignatureSize);
    previousOffset = GetU32(preamble + 16);
    previousLength = GetU32(preamble + 20);
  } else {
    std::memcpy(envelope, kOwnSignatureOlder, kOwnSignatureSize);
  }

  // The block must lie inside the array to be read at all.
  if (static_cast<uint64_t>(blockOffset) + blockLength > arraySize) return STG_E_DOCFILECORRUPT;
  if (blockLength < kBlockHeaderSize) return STG_E_INVALIDHEADER;
  _block.reset(new (std::nothrow) uint8_t[blockLength]);
  if (!_block) return STG_E_INSUFFICIENTMEMORY;
  rc = _context.Read(blockOffset, blockLength, 0, blockLength, _block.get(), &got);
  if (rc != S_OK) return rc;
  if (got < blockLength) return STG_E_READFAULT;
  return block.Decode(_block.get(), blockLength, Place(), sink);
}

uint64_t BlockView::Reach() const {
  if (neverCommitted) return std::min<uint64_t>(kEnvelopeSize, arraySize);
  return BlockReach(block, Place());
}

// A stream's writers cover every byte up to its size: each write lands at or
// before the end. Bytes that no run holds are a size claimed with nothing
// behind it (they would read as zeros, as many as the claim says).
void CheckHoles(const BlockView& view, BlockFaults* sink) {
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  for (const CatalogueEntryRecord& entry : view.block.entries) {
    const KELNmdElement& el = *entry.element;
    if (el.kind != STGTY_STREAM) continue;
    const uint64_t size = entry.stat.cbSize.QuadPart;
    if (size == 0) continue;
    pieces.clear();
    try {
      for (const KELNmdExtent* e = el.extents; e != nullptr; e = e->next) {
        if (e->length != 0) pieces.emplace_back(e->dataOffset, uint64_t{e->dataOffset} + e->length);
      }
    } catch (...) {
      return;  // without memory this check is left out; the others stand
    }
    std::sort(pieces.begin(), pieces.end());
    uint64_t covered = 0;
    uint64_t missing = 0;
    uint64_t first = 0;
    for (const auto& piece : pieces) {
      if (covered >= size) break;
      if (piece.first > covered) {
        const uint64_t gapEnd = piece.first < size ? piece.first : size;
        if (missing == 0) first = covered;
        missing += gapEnd - covered;
      }
      if (piece.second > covered) covered = piece.second;
    }
    if (covered < size) {
      if (missing == 0) first = covered;
      missing += size - covered;
    }
    if (missing != 0) {
      sink->Report(S_OK, KEL_FAULT_HOLE, el.id, 0, 0, 0, 0, 0,
                   "stream %u claims %llu bytes, of which %llu (from %llu on) lie in no run",
                   el.id, static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(missing), static_cast<unsigned long long>(first));
    }
  }
}

// Storages are opened at most 256 levels below the root: a deeper one cannot
// be reached. Depth follows the entries' parent ids, which a damaged block
// may loop; a loop is no depth and is left to the other checks.
void CheckDepth(const BlockView& view, BlockFaults* sink) {
  constexpr uint32_t kMaxDepth = 256;
  std::unordered_map<uint32_t, uint32_t> parentOf;
  std::unordered_map<uint32_t, uint32_t> depthOf;
  try {
    for (const CatalogueEntryRecord& entry : view.block.entries) parentOf[entry.element->id] = entry.parentId;
    std::vector<uint32_t> path;
    for (const CatalogueEntryRecord& entry : view.block.entries) {
      if (entry.element->kind != STGTY_STORAGE) continue;
      path.clear();
      uint32_t id = entry.element->id;
      uint32_t depth = 0;
      bool known = false;
      while (id != kRootId && path.size() <= view.block.entries.size()) {
        auto done = depthOf.find(id);
        if (done != depthOf.end()) {
          depth = done->second;
          known = true;
          break;
        }
        auto up = parentOf.find(id);
        if (up == parentOf.end()) break;
        path.push_back(id);
        id = up->second;
      }
      if (!known && id != kRootId) continue;  // no way up to the root
      for (size_t i = path.size(); i-- > 0;) depthOf[path[i]] = ++depth;
      const uint32_t own = depthOf.count(entry.element->id) ? depthOf[entry.element->id] : 0;
      if (own == kMaxDepth + 1) {
        sink->Report(S_OK, KEL_FAULT_DEPTH, entry.element->id, 0, 0, entry.parentId, 0, 0,
                     "storage %u lies %u levels below the root, deeper than the %u that open",
                     entry.element->id, own, kMaxDepth);
      }
    }
  } catch (...) {
    return;
  }
}

void CheckSums(const BlockView& view, BlockFaults* sink) {
  // The header keeps the sum of the low halves, modulo 2^32.
  uint32_t sum = 0;
  for (const CatalogueEntryRecord& entry : view.block.entries) {
    if (entry.element->kind == STGTY_STREAM) sum += static_cast<uint32_t>(entry.stat.cbSize.QuadPart);
    // An opened element takes the entry's size, not its record's: a storage
    // whose two sizes differ reads its directory short or long.
    const uint64_t recorded = entry.element->stat.cbSize.QuadPart;
    if (entry.stat.cbSize.QuadPart != recorded) {
      sink->Report(S_OK, KEL_FAULT_RECORD, entry.element->id, 0, 0, 0, 0, 0,
                   "the entry of id %u gives size %llu, its element record %llu", entry.element->id,
                   static_cast<unsigned long long>(entry.stat.cbSize.QuadPart),
                   static_cast<unsigned long long>(recorded));
    }
  }
  if (view.complete() && sum != view.block.header.streamBytes) {
    sink->Report(S_OK, KEL_FAULT_STREAM_BYTES, kBlockId, 0, 0, 0, 0, 0,
                 "the header gives streamBytes %u, the stream entries sum to %u",
                 view.block.header.streamBytes, sum);
  }
}

// An element is read by its kind: a type in either stat that says otherwise
// is damage, and a kind that is neither a storage's nor a stream's leaves the
// element unreadable.
void CheckKinds(const BlockView& view, BlockFaults* sink) {
  for (const CatalogueEntryRecord& entry : view.block.entries) {
    const KELNmdElement& el = *entry.element;
    if (el.kind != STGTY_STORAGE && el.kind != STGTY_STREAM) {
      sink->Report(S_OK, KEL_FAULT_RECORD, el.id, 0, 0, 0, 0, 0,
                   "the element record of id %u has kind %u, neither a storage's nor a stream's",
                   el.id, el.kind);
    } else if (entry.stat.type != el.kind) {
      sink->Report(S_OK, KEL_FAULT_RECORD, el.id, 0, 0, 0, 0, 0,
                   "the entry of id %u gives type %u, its element record kind %u", el.id,
                   entry.stat.type, el.kind);
    } else if (el.stat.type != el.kind) {
      sink->Report(S_OK, KEL_FAULT_RECORD, el.id, 0, 0, 0, 0, 0,
                   "the element record of id %u gives type %u for its kind %u", el.id,
                   el.stat.type, el.kind);
    }
  }
}

void CheckFreeOrder(const BlockView& view, BlockFaults* sink) {
  const KELNmdExtent* before = view.block.freeRecord.extents;
  if (before == nullptr) return;
  for (const KELNmdExtent* e = before->next; e != nullptr; before = e, e = e->next) {
    uint64_t beforeEnd = static_cast<uint64_t>(before->offset) + before->length;
    if (e->offset <= before->offset) {
      sink->Report(S_OK, KEL_FAULT_FREE_UNSORTED, kFreeId, e->offset, e->length, kFreeId, before->offset,
                   before->length, "free run %u+%u follows free run %u+%u out of order", e->offset,
                   e->length, before->offset, before->length);
    } else if (beforeEnd == e->offset) {
      sink->Report(S_OK, KEL_FAULT_FREE_UNMERGED, kFreeId, e->offset, e->length, kFreeId, before->offset,
                   before->length,
                   "free run %u+%u begins where free run %u+%u ends and was not merged", e->offset,
                   e->length, before->offset, before->length);
    }
  }
}

// Each element's kind and parent: a save keeps what the parent ids reach,
// so a listed child whose entry names another parent is lost by it.
using KindsAndParents = std::unordered_map<uint32_t, std::pair<uint16_t, uint32_t>>;

// Looks each child that a directory record lists up in the catalogue.
HRESULT CheckListing(const KELNmdElement& el, const uint8_t* data, uint32_t available,
                     const KindsAndParents& kinds, BlockFaults* sink) {
  uint32_t storedId = 0;
  uint32_t count = 0;
  if (DecodeDirHeader(data, available, &storedId, &count) != S_OK) {
    sink->Report(S_OK, KEL_FAULT_DIRECTORY, el.id, 0, 0, 0, 0, 0,
                 "the directory of storage %u has no readable header", el.id);
    return S_OK;
  }
  if (storedId != el.id) {
    sink->Report(S_OK, KEL_FAULT_DIRECTORY, el.id, 0, 0, storedId, 0, 0,
                 "the directory of storage %u names storage %u as its own", el.id, storedId);
  }
  uint32_t q = kDirHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t childId = 0;
    uint16_t kind = 0;
    KELCHAR* name = nullptr;
    uint32_t advance = 0;
    // The decoder answers an over-long name as it would a failed
    // allocation; only the second is no fault of the document.
    const bool nameFits =
        available - q < kDirEntryFixedSize || GetU32(data + q + 10) <= kMaxStoredNameLength;
    HRESULT rc = DecodeDirEntry(data + q, available - q, &childId, &kind, &name, &advance);
    delete[] name;
    if (rc == STG_E_INSUFFICIENTMEMORY && nameFits) return rc;
    if (rc != S_OK) {
      sink->Report(S_OK, KEL_FAULT_DIRECTORY, el.id, 0, 0, 0, 0, 0,
                   "entry %u of %u in the directory of storage %u cannot be read", i + 1, count,
                   el.id);
      return S_OK;
    }
    q += advance;
    auto found = kinds.find(childId);
    if (found == kinds.end()) {
      sink->Report(S_OK, KEL_FAULT_DIR_MISSING, childId, 0, 0, el.id, 0, 0,
                   "storage %u lists id %u, which the catalogue does not hold", el.id, childId);
    } else if (found->second.first != kind) {
      sink->Report(S_OK, KEL_FAULT_DIR_KIND, childId, 0, 0, el.id, 0, 0,
                   "storage %u lists id %u as kind %u, the catalogue holds kind %u", el.id,
                   childId, kind, found->second.first);
    } else if (found->second.second != el.id) {
      sink->Report(S_OK, KEL_FAULT_DIR_PARENT, childId, 0, 0, el.id, 0, 0,
                   "storage %u lists id %u, whose entry names %u as its parent", el.id, childId,
                   found->second.second);
    }
  }
  return S_OK;
}

// Reads every storage's directory record as the engine does and checks its
// listing.
HRESULT CheckDirectories(BlockView& view, BlockFaults* sink) {
  KindsAndParents kinds;
  try {
    for (const CatalogueEntryRecord& entry : view.block.entries) {
      kinds.emplace(entry.element->id, std::make_pair(entry.element->kind, entry.parentId));
    }
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  // Sound directories never share bytes, so together they fit in the array
  // once; a document that claims more is not read further.
  uint64_t budget = view.arraySize;
  for (CatalogueEntryRecord& entry : view.block.entries) {
    KELNmdElement& el = *entry.element;
    if (el.kind != STGTY_STORAGE) continue;
    uint64_t size = el.stat.cbSize.QuadPart;
    if (size == 0) continue;
    if (size > view.arraySize || size > budget) {
      sink->Report(S_OK, KEL_FAULT_DIRECTORY, el.id, 0, 0, 0, 0, 0,
                   "the directory of storage %u claims %llu bytes, more than the byte array holds",
                   el.id, static_cast<unsigned long long>(size));
      continue;
    }
    budget -= size;
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
    if (!data) return STG_E_INSUFFICIENTMEMORY;
    el.context = view.context();
    el.stat.type = STGTY_STORAGE;
    el.position = 0;
    uint32_t got = 0;
    HRESULT rc = el.ReadData(data.get(), static_cast<uint32_t>(size), &got);
    el.context = nullptr;
    if (rc == STG_E_INSUFFICIENTMEMORY) return rc;
    if (rc != S_OK || got < size) {
      sink->Report(S_OK, KEL_FAULT_DIRECTORY, el.id, 0, 0, 0, 0, 0,
                   "the directory of storage %u cannot be read in full (%u of %llu bytes)", el.id,
                   got, static_cast<unsigned long long>(size));
      continue;
    }
    rc = CheckListing(el, data.get(), static_cast<uint32_t>(size), kinds, sink);
    if (rc != S_OK) return rc;
  }
  return S_OK;
}

}  // namespace

HRESULT InspectContainer(KELILockBytes* bytes, KELNmdContainerInfo* info) {
  if (info != nullptr) std::memset(info, 0, sizeof *info);
  if (bytes == nullptr || info == nullptr) return E_INVALIDARG;
  BlockView view(bytes);
  NoFaults ignored;
  HRESULT rc = view.Read(&ignored);
  info->byteArraySize = view.arraySize;
  std::memcpy(info->envelope, view.envelope, sizeof info->envelope);
  info->envelope[sizeof info->envelope - 1] = '\0';
  info->previousOffset = view.previousOffset;
  info->previousLength = view.previousLength;
  info->blockOffset = view.blockOffset;
  info->blockLength = view.blockLength;
  if (rc != S_OK) return rc;
  // Records not read may name room past what was read: no tail is claimed.
  if (view.complete()) {
    info->reach = view.Reach();
    info->tailBytes = view.arraySize - info->reach;
  }
  if (view.neverCommitted) {
    info->neverCommitted = 1;
    info->elementCount = 1;
    info->storageCount = 1;
    return S_OK;
  }
  info->entryCount = view.block.header.entryCount;
  info->lastId = view.block.header.lastId;
  info->streamBytes = view.block.header.streamBytes;
  info->end = view.block.header.end;
  info->oldBlockOffset = view.block.oldOffset;
  info->oldBlockLength = view.block.oldLength;
  for (const KELNmdExtent* e = view.block.freeRecord.extents; e != nullptr; e = e->next) {
    ++info->freeRuns;
    info->freeBytes += e->length;
  }
  for (const CatalogueEntryRecord& entry : view.block.entries) {
    ++info->elementCount;
    if (entry.element->kind == STGTY_STORAGE) ++info->storageCount;
    if (entry.element->kind == STGTY_STREAM) {
      ++info->streamCount;
      info->streamBytesTotal += entry.stat.cbSize.QuadPart;
    }
  }
  return view.complete() ? S_OK : STG_E_DOCFILECORRUPT;
}

HRESULT VerifyContainer(KELILockBytes* bytes, KELNmdFaultCallback callback, void* context) {
  if (bytes == nullptr) return E_INVALIDARG;
  FaultSink sink(callback, context);
  BlockView view(bytes);
  HRESULT rc = view.Read(&sink);
  if (rc != S_OK) return rc;
  if (view.neverCommitted) return S_OK;  // nothing stored that could disagree
  rc = CheckCatalogueBlock(view.block, view.Place(), &sink);
  if (rc != S_OK) return rc;
  CheckSums(view, &sink);
  CheckKinds(view, &sink);
  CheckHoles(view, &sink);
  CheckDepth(view, &sink);
  CheckFreeOrder(view, &sink);
  rc = CheckDirectories(view, &sink);
  if (rc != S_OK) return rc;
  return sink.Count() == 0 ? S_OK : S_FALSE;
}

}  // namespace kel
