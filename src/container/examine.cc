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

#include "src/container/element.h"
#include "src/container/envelope.h"
#include "src/container/extent.h"
#include "src/container/file_context.h"
#include "src/container/layout_codec.h"

namespace kel {

namespace {


// Passes each fault to the host's callback and counts them.
class FaultSink {
 public:
  FaultSink(KELNmdFaultCallback callback, void* context) : _callback(callback), _context(context) {}

  void Report(uint32_t kind, uint32_t id, uint32_t offset, uint32_t length, uint32_t otherId,
              uint32_t otherOffset, uint32_t otherLength, const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 9, 10)))
#endif
  {
    ++_count;
    if (_callback == nullptr) return;
    char message[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    KELNmdContainerFault fault = {kind,    id,          offset,      length,
                                  otherId, otherOffset, otherLength, message};
    _callback(_context, &fault);
  }
  uint32_t Count() const { return _count; }

 private:
  KELNmdFaultCallback _callback;
  void* _context;
  uint32_t _count = 0;
};

// One entry record as read from the block.
struct BlockEntry {
  uint32_t parentId = 0;
  uint64_t size = 0;                       // the entry's own stat, as the header's sum counts it
  uint32_t type = 0;                       // the type in the entry's own stat
  std::unique_ptr<KELNmdElement> element;  // id, kind, stat and runs of its record
};

// A run of the byte array and who holds it.
struct OwnedRun {
  uint64_t begin;
  uint64_t end;
  uint32_t owner;  // element id; the envelope, the block and the previous block use 0
  const char* what;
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
  // false (and a fault given to `sink`, when there is one) if a record stopped
  // the decoding.
  HRESULT Read(FaultSink* sink);

  bool complete() const { return _complete; }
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
  BlockHeader header = {};
  bool haveOldPair = false;
  uint32_t oldOffset = 0;
  uint32_t oldLength = 0;
  KELNmdElement freeRecord;  // the free runs in stored order
  bool haveFreeRecord = false;
  std::vector<BlockEntry> entries;

 private:
  void Stop(FaultSink* sink, uint32_t offsetInBlock, const char* what) {
    _complete = false;
    if (sink != nullptr) {
      sink->Report(KEL_FAULT_RECORD, kBlockId, blockOffset, blockLength, 0, 0, 0,
                   "%s at block offset %u cannot be read; the rest of the block is not checked",
                   what, offsetInBlock);
    }
  }

  KELNmdFileContext _context;
  std::unique_ptr<uint8_t[]> _block;
  bool _complete = true;
};

HRESULT BlockView::Read(FaultSink* sink) {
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
    std::memcpy(envelope, kEnvelopeMagicV2, sizeof kEnvelopeMagicV2);
    blockOffset = GetU32(preamble + 8);
    blockLength = GetU32(preamble + 12);
    previousOffset = GetU32(preamble + 16);
    previousLength = GetU32(preamble + 20);
    return S_OK;
  }
  uint32_t size = 0;
  rc = DetectEnvelope(&_context, &size, &blockOffset, &blockLength);
  if (rc != S_OK) return rc;
  if (std::memcmp(preamble, kEnvelopeMagicV2, sizeof kEnvelopeMagicV2) == 0) {
    std::memcpy(envelope, kEnvelopeMagicV2, sizeof kEnvelopeMagicV2);
    previousOffset = GetU32(preamble + 16);
    previousLength = GetU32(preamble + 20);
  } else {
    std::memcpy(envelope, kEnvelopeMagicV1, sizeof kEnvelopeMagicV1);
  }

  // The block must lie inside the array to be read at all.
  if (static_cast<uint64_t>(blockOffset) + blockLength > arraySize) return STG_E_DOCFILECORRUPT;
  if (blockLength < kBlockHeaderSize) return STG_E_INVALIDHEADER;
  _block.reset(new (std::nothrow) uint8_t[blockLength]);
  if (!_block) return STG_E_INSUFFICIENTMEMORY;
  rc = _context.Read(blockOffset, blockLength, 0, blockLength, _block.get(), &got);
  if (rc != S_OK) return rc;
  if (got < blockLength) return STG_E_READFAULT;
  const uint8_t* b = _block.get();
  rc = DecodeBlockHeader(b, blockLength, &header);
  if (rc != S_OK) return rc;

  uint32_t q = kBlockHeaderSize;
  uint32_t recordLength = 0;
  rc = DecodeRecord(&freeRecord, b + q, blockLength - q, &recordLength);
  if (rc != S_OK) {
    KELNmdExtent::ReleaseList(freeRecord.extents);
    freeRecord.extents = nullptr;
    freeRecord.extentCount = 0;
    // Running out of memory says nothing about the block.
    if (rc == STG_E_INSUFFICIENTMEMORY) return rc;
    Stop(sink, q, "the free-space record");
    return S_OK;
  }
  haveFreeRecord = true;
  q += recordLength;
  if (blockLength - q < kOldBlockPairSize) {
    Stop(sink, q, "the previous block's position");
    return S_OK;
  }
  haveOldPair = true;
  oldOffset = GetU32(b + q);
  oldLength = GetU32(b + q + 4);
  q += kOldBlockPairSize;

  // Entries run up to the trailer, whatever the header counts: the count is
  // one of the things checked. Each record takes at least 168 bytes, so the
  // walk ends.
  try {
    while (DecodeTrailer(b + q, blockLength - q, q) != S_OK) {
      BlockEntry entry;
      STATSTG entryStat = {};
      uint32_t nameLength = 0;
      if (DecodeEntryHead(b + q, blockLength - q, &entry.parentId, &entryStat, &nameLength) !=
          S_OK) {
        Stop(sink, q, "an entry record (or the trailer)");
        return S_OK;
      }
      KELCHAR* name = nullptr;
      rc = nameLength > kMaxStoredNameLength
               ? STG_E_DOCFILECORRUPT
               : DecodeName(b + q + kEntryFixedSize, blockLength - q - kEntryFixedSize, nameLength,
                            &name);
      if (rc == STG_E_INSUFFICIENTMEMORY) return rc;
      if (rc != S_OK) {
        Stop(sink, q, "the name of an entry record");
        return S_OK;
      }
      delete[] name;
      entry.size = entryStat.cbSize.QuadPart;
      entry.type = entryStat.type;
      uint32_t nameEnd = q + kEntryFixedSize + nameLength;
      entry.element.reset(new (std::nothrow) KELNmdElement());
      if (!entry.element) return STG_E_INSUFFICIENTMEMORY;
      rc = DecodeRecord(entry.element.get(), b + nameEnd, blockLength - nameEnd, &recordLength);
      if (rc == STG_E_INSUFFICIENTMEMORY) return rc;
      if (rc != S_OK) {
        Stop(sink, nameEnd, "the element record of an entry");
        return S_OK;
      }
      q = nameEnd + recordLength;
      entries.push_back(std::move(entry));
    }
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  return S_OK;
}

// Of a free run (or the previous block) only what lies inside the array
// counts: the end rule may have cut the array back after the block was written.
bool ClipToArray(uint32_t offset, uint32_t length, uint64_t arraySize, uint64_t* end) {
  if (length == 0 || offset >= arraySize) return false;
  *end = std::min<uint64_t>(static_cast<uint64_t>(offset) + length, arraySize);
  return true;
}

uint64_t BlockView::Reach() const {
  uint64_t reach = kEnvelopeSize;
  if (!neverCommitted) {
    reach = std::max<uint64_t>(reach, static_cast<uint64_t>(blockOffset) + blockLength);
  }
  uint64_t end = 0;
  if (haveOldPair && oldOffset != 0 && ClipToArray(oldOffset, oldLength, arraySize, &end)) {
    reach = std::max(reach, end);
  }
  for (const KELNmdExtent* e = freeRecord.extents; e != nullptr; e = e->next) {
    if (ClipToArray(e->offset, e->length, arraySize, &end)) reach = std::max(reach, end);
  }
  for (const BlockEntry& entry : entries) {
    for (const KELNmdExtent* e = entry.element->extents; e != nullptr; e = e->next) {
      if (e->length != 0) reach = std::max(reach, static_cast<uint64_t>(e->offset) + e->length);
    }
  }
  return std::min(reach, arraySize);
}

void CheckIds(const BlockView& view, FaultSink* sink) {
  if (view.header.lastId < kRootId) {
    sink->Report(KEL_FAULT_LAST_ID, kBlockId, 0, 0, 0, 0, 0, "lastId %u is below the root's id 2",
                 view.header.lastId);
  }
  uint32_t previous = kRootId;
  for (size_t i = 0; i < view.entries.size(); ++i) {
    const BlockEntry& entry = view.entries[i];
    uint32_t id = entry.element->id;
    if (i == 0) {
      if (id != kRootId || entry.parentId != 0) {
        sink->Report(KEL_FAULT_ID, id, 0, 0, 0, 0, 0,
                     "the first entry is id %u with parent %u, not the root (id 2, parent 0)", id,
                     entry.parentId);
      } else if (entry.element->kind != STGTY_STORAGE) {
        sink->Report(KEL_FAULT_ID, id, 0, 0, 0, 0, 0, "the root entry has kind %u, not a storage's",
                     entry.element->kind);
      }
    } else {
      if (id < kFirstChildId || id <= previous) {
        sink->Report(KEL_FAULT_ID, id, 0, 0, previous, 0, 0,
                     "entry id %u does not follow id %u in ascending order", id, previous);
      }
      if (entry.parentId == 0) {
        sink->Report(KEL_FAULT_ID, id, 0, 0, 0, 0, 0,
                     "entry id %u has parent 0, which only the root may have", id);
      }
    }
    if (id > view.header.lastId) {
      sink->Report(KEL_FAULT_LAST_ID, id, 0, 0, 0, 0, 0, "entry id %u is above lastId %u", id,
                   view.header.lastId);
    }
    if (id > previous) previous = id;
  }
}

// Positions are 32-bit: no size of 4 GiB or more can be read to its end, and a
// byte array that large holds bytes no record names.
void CheckSizes(const BlockView& view, FaultSink* sink) {
  if (view.arraySize > UINT32_MAX) {
    sink->Report(KEL_FAULT_SIZE, kBlockId, 0, 0, 0, 0, 0,
                 "the byte array holds %llu bytes, more than 4 GiB of positions reach",
                 static_cast<unsigned long long>(view.arraySize));
  }
  for (const BlockEntry& entry : view.entries) {
    const uint64_t recorded = entry.element->stat.cbSize.QuadPart;
    const uint64_t largest = entry.size > recorded ? entry.size : recorded;
    if (largest > UINT32_MAX) {
      sink->Report(KEL_FAULT_SIZE, entry.element->id, 0, 0, 0, 0, 0,
                   "element %u claims %llu bytes, more than 4 GiB of positions reach",
                   entry.element->id, static_cast<unsigned long long>(largest));
    }
  }
}

// A stream's writers cover every byte up to its size: each write lands at or
// before the end. Bytes that no run holds are a size claimed with nothing
// behind it (they would read as zeros, as many as the claim says).
void CheckHoles(const BlockView& view, FaultSink* sink) {
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  for (const BlockEntry& entry : view.entries) {
    const KELNmdElement& el = *entry.element;
    if (el.kind != STGTY_STREAM) continue;
    const uint64_t size = entry.size;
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
      sink->Report(KEL_FAULT_HOLE, el.id, 0, 0, 0, 0, 0,
                   "stream %u claims %llu bytes, of which %llu (from %llu on) lie in no run",
                   el.id, static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(missing), static_cast<unsigned long long>(first));
    }
  }
}

// Storages are opened at most 256 levels below the root: a deeper one cannot
// be reached. Depth follows the entries' parent ids, which a damaged block
// may loop; a loop is no depth and is left to the other checks.
void CheckDepth(const BlockView& view, FaultSink* sink) {
  constexpr uint32_t kMaxDepth = 256;
  std::unordered_map<uint32_t, uint32_t> parentOf;
  std::unordered_map<uint32_t, uint32_t> depthOf;
  try {
    for (const BlockEntry& entry : view.entries) parentOf[entry.element->id] = entry.parentId;
    std::vector<uint32_t> path;
    for (const BlockEntry& entry : view.entries) {
      if (entry.element->kind != STGTY_STORAGE) continue;
      path.clear();
      uint32_t id = entry.element->id;
      uint32_t depth = 0;
      bool known = false;
      while (id != kRootId && path.size() <= view.entries.size()) {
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
        sink->Report(KEL_FAULT_DEPTH, entry.element->id, 0, 0, entry.parentId, 0, 0,
                     "storage %u lies %u levels below the root, deeper than the %u that open",
                     entry.element->id, own, kMaxDepth);
      }
    }
  } catch (...) {
    return;
  }
}

void CheckSums(const BlockView& view, FaultSink* sink) {
  if (view.complete() && view.entries.size() != view.header.entryCount) {
    sink->Report(KEL_FAULT_ENTRY_COUNT, kBlockId, 0, 0, 0, 0, 0,
                 "the header counts %u entries, the block holds %zu", view.header.entryCount,
                 view.entries.size());
  }
  // The header keeps the sum of the low halves, modulo 2^32.
  uint32_t sum = 0;
  for (const BlockEntry& entry : view.entries) {
    if (entry.element->kind == STGTY_STREAM) sum += static_cast<uint32_t>(entry.size);
    // An opened element takes the entry's size, not its record's: a storage
    // whose two sizes differ reads its directory short or long.
    const uint64_t recorded = entry.element->stat.cbSize.QuadPart;
    if (entry.size != recorded) {
      sink->Report(KEL_FAULT_RECORD, entry.element->id, 0, 0, 0, 0, 0,
                   "the entry of id %u gives size %llu, its element record %llu", entry.element->id,
                   static_cast<unsigned long long>(entry.size),
                   static_cast<unsigned long long>(recorded));
    }
  }
  if (view.complete() && sum != view.header.streamBytes) {
    sink->Report(KEL_FAULT_STREAM_BYTES, kBlockId, 0, 0, 0, 0, 0,
                 "the header gives streamBytes %u, the stream entries sum to %u",
                 view.header.streamBytes, sum);
  }
}

// An element is read by its kind: a type in either stat that says otherwise
// is damage, and a kind that is neither a storage's nor a stream's leaves the
// element unreadable.
void CheckKinds(const BlockView& view, FaultSink* sink) {
  for (const BlockEntry& entry : view.entries) {
    const KELNmdElement& el = *entry.element;
    if (el.kind != STGTY_STORAGE && el.kind != STGTY_STREAM) {
      sink->Report(KEL_FAULT_RECORD, el.id, 0, 0, 0, 0, 0,
                   "the element record of id %u has kind %u, neither a storage's nor a stream's",
                   el.id, el.kind);
    } else if (entry.type != el.kind) {
      sink->Report(KEL_FAULT_RECORD, el.id, 0, 0, 0, 0, 0,
                   "the entry of id %u gives type %u, its element record kind %u", el.id,
                   entry.type, el.kind);
    } else if (el.stat.type != el.kind) {
      sink->Report(KEL_FAULT_RECORD, el.id, 0, 0, 0, 0, 0,
                   "the element record of id %u gives type %u for its kind %u", el.id,
                   el.stat.type, el.kind);
    }
  }
}

HRESULT CheckRuns(const BlockView& view, FaultSink* sink) {
  std::vector<OwnedRun> runs;
  try {
    runs.push_back({0, kEnvelopeSize, kBlockId, "the envelope"});
    runs.push_back({view.blockOffset, static_cast<uint64_t>(view.blockOffset) + view.blockLength,
                    kBlockId, "the catalogue block"});
    uint64_t end = 0;
    if (view.haveOldPair && view.oldOffset != 0 &&
        ClipToArray(view.oldOffset, view.oldLength, view.arraySize, &end)) {
      runs.push_back({view.oldOffset, end, kBlockId, "the previous block"});
    }
    for (const KELNmdExtent* e = view.freeRecord.extents; e != nullptr; e = e->next) {
      if (ClipToArray(e->offset, e->length, view.arraySize, &end)) {
        runs.push_back({e->offset, end, kFreeId, "a free run"});
      }
    }
    for (const BlockEntry& entry : view.entries) {
      const KELNmdElement& el = *entry.element;
      for (const KELNmdExtent* e = el.extents; e != nullptr; e = e->next) {
        uint64_t runEnd = static_cast<uint64_t>(e->offset) + e->length;
        if (runEnd > view.arraySize) {
          sink->Report(KEL_FAULT_RUN_OUTSIDE, el.id, e->offset, e->length, 0, 0, 0,
                       "run %u+%u of element %u ends past the byte array's %llu bytes", e->offset,
                       e->length, el.id, static_cast<unsigned long long>(view.arraySize));
        }
        if (e->length != 0) runs.push_back({e->offset, runEnd, el.id, "a run"});
      }
    }
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  std::sort(runs.begin(), runs.end(), [](const OwnedRun& x, const OwnedRun& y) {
    return x.begin != y.begin ? x.begin < y.begin : x.end < y.end;
  });
  // Each run is compared with the one reaching furthest among those before it.
  size_t reach = 0;
  for (size_t i = 1; i < runs.size(); ++i) {
    const OwnedRun& a = runs[reach];
    const OwnedRun& r = runs[i];
    if (r.begin < a.end) {
      sink->Report(KEL_FAULT_RUN_OVERLAP, r.owner, static_cast<uint32_t>(r.begin),
                   static_cast<uint32_t>(r.end - r.begin), a.owner, static_cast<uint32_t>(a.begin),
                   static_cast<uint32_t>(a.end - a.begin),
                   "%s %llu+%llu (id %u) overlaps %s %llu+%llu (id %u)", r.what,
                   static_cast<unsigned long long>(r.begin),
                   static_cast<unsigned long long>(r.end - r.begin), r.owner, a.what,
                   static_cast<unsigned long long>(a.begin),
                   static_cast<unsigned long long>(a.end - a.begin), a.owner);
    }
    if (r.end > a.end) reach = i;
  }
  return S_OK;
}

void CheckFreeOrder(const BlockView& view, FaultSink* sink) {
  const KELNmdExtent* before = view.freeRecord.extents;
  if (before == nullptr) return;
  for (const KELNmdExtent* e = before->next; e != nullptr; before = e, e = e->next) {
    uint64_t beforeEnd = static_cast<uint64_t>(before->offset) + before->length;
    if (e->offset <= before->offset) {
      sink->Report(KEL_FAULT_FREE_UNSORTED, kFreeId, e->offset, e->length, kFreeId, before->offset,
                   before->length, "free run %u+%u follows free run %u+%u out of order", e->offset,
                   e->length, before->offset, before->length);
    } else if (beforeEnd == e->offset) {
      sink->Report(KEL_FAULT_FREE_UNMERGED, kFreeId, e->offset, e->length, kFreeId, before->offset,
                   before->length,
                   "free run %u+%u begins where free run %u+%u ends and was not merged", e->offset,
                   e->length, before->offset, before->length);
    }
  }
}

// Reads every storage's directory record as the engine does and looks each
// child up in the catalogue.
HRESULT CheckDirectories(BlockView& view, FaultSink* sink) {
  // Each element's kind and parent: a save keeps what the parent ids reach,
  // so a listed child whose entry names another parent is lost by it.
  std::unordered_map<uint32_t, std::pair<uint16_t, uint32_t>> kinds;
  try {
    for (const BlockEntry& entry : view.entries) {
      kinds.emplace(entry.element->id, std::make_pair(entry.element->kind, entry.parentId));
    }
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  // Sound directories never share bytes, so together they fit in the array
  // once; a document that claims more is not read further.
  uint64_t budget = view.arraySize;
  for (BlockEntry& entry : view.entries) {
    KELNmdElement& el = *entry.element;
    if (el.kind != STGTY_STORAGE) continue;
    uint64_t size = el.stat.cbSize.QuadPart;
    if (size == 0) continue;
    if (size > view.arraySize || size > budget) {
      sink->Report(KEL_FAULT_DIRECTORY, el.id, 0, 0, 0, 0, 0,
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
      sink->Report(KEL_FAULT_DIRECTORY, el.id, 0, 0, 0, 0, 0,
                   "the directory of storage %u cannot be read in full (%u of %llu bytes)", el.id,
                   got, static_cast<unsigned long long>(size));
      continue;
    }
    const uint32_t available = static_cast<uint32_t>(size);
    uint32_t storedId = 0;
    uint32_t count = 0;
    if (DecodeDirHeader(data.get(), available, &storedId, &count) != S_OK) {
      sink->Report(KEL_FAULT_DIRECTORY, el.id, 0, 0, 0, 0, 0,
                   "the directory of storage %u has no readable header", el.id);
      continue;
    }
    if (storedId != el.id) {
      sink->Report(KEL_FAULT_DIRECTORY, el.id, 0, 0, storedId, 0, 0,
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
          available - q < kDirEntryFixedSize || GetU32(data.get() + q + 10) <= kMaxStoredNameLength;
      rc = DecodeDirEntry(data.get() + q, available - q, &childId, &kind, &name, &advance);
      delete[] name;
      if (rc == STG_E_INSUFFICIENTMEMORY && nameFits) return rc;
      if (rc != S_OK) {
        sink->Report(KEL_FAULT_DIRECTORY, el.id, 0, 0, 0, 0, 0,
                     "entry %u of %u in the directory of storage %u cannot be read", i + 1, count,
                     el.id);
        break;
      }
      q += advance;
      auto found = kinds.find(childId);
      if (found == kinds.end()) {
        sink->Report(KEL_FAULT_DIR_MISSING, childId, 0, 0, el.id, 0, 0,
                     "storage %u lists id %u, which the catalogue does not hold", el.id, childId);
      } else if (found->second.first != kind) {
        sink->Report(KEL_FAULT_DIR_KIND, childId, 0, 0, el.id, 0, 0,
                     "storage %u lists id %u as kind %u, the catalogue holds kind %u", el.id,
                     childId, kind, found->second.first);
      } else if (found->second.second != el.id) {
        sink->Report(KEL_FAULT_DIR_PARENT, childId, 0, 0, el.id, 0, 0,
                     "storage %u lists id %u, whose entry names %u as its parent", el.id, childId,
                     found->second.second);
      }
    }
  }
  return S_OK;
}

}  // namespace

HRESULT InspectContainer(KELILockBytes* bytes, KELNmdContainerInfo* info) {
  if (info != nullptr) std::memset(info, 0, sizeof *info);
  if (bytes == nullptr || info == nullptr) return E_INVALIDARG;
  BlockView view(bytes);
  HRESULT rc = view.Read(nullptr);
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
  info->entryCount = view.header.entryCount;
  info->lastId = view.header.lastId;
  info->streamBytes = view.header.streamBytes;
  info->end = view.header.end;
  info->oldBlockOffset = view.oldOffset;
  info->oldBlockLength = view.oldLength;
  for (const KELNmdExtent* e = view.freeRecord.extents; e != nullptr; e = e->next) {
    ++info->freeRuns;
    info->freeBytes += e->length;
  }
  for (const BlockEntry& entry : view.entries) {
    ++info->elementCount;
    if (entry.element->kind == STGTY_STORAGE) ++info->storageCount;
    if (entry.element->kind == STGTY_STREAM) {
      ++info->streamCount;
      info->streamBytesTotal += entry.size;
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
  CheckIds(view, &sink);
  CheckSizes(view, &sink);
  CheckSums(view, &sink);
  CheckKinds(view, &sink);
  CheckHoles(view, &sink);
  CheckDepth(view, &sink);
  rc = CheckRuns(view, &sink);
  if (rc == S_OK) {
    CheckFreeOrder(view, &sink);
    rc = CheckDirectories(view, &sink);
  }
  if (rc != S_OK) return rc;
  return sink.Count() == 0 ? S_OK : S_FALSE;
}

}  // namespace kel
