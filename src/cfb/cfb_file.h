// CompoundFile: one standard compound file, loaded from a byte array and
// checked whole before anything is handed out. The load reads the header,
// the DIFAT (in the header and in its chain of sectors), the FAT, the
// directory with every sibling tree, the mini FAT and the mini stream's
// chain, and walks the chain of every stream reachable from the root; every
// allocation it makes is bounded by the byte array's size, and every sector
// is visited at most once, so the work is bounded by it too.
//
// What it holds afterwards: the FAT (4 bytes per sector of the file), the
// mini FAT (4 bytes per mini sector of the mini stream), the directory
// entries (decoded, about 140 bytes each), each storage's children in the
// format's order, the sectors of the mini stream, and the load's marks of the
// sectors in use (1 bit per sector). Stream data is never
// held: ReadStream reads it through the byte array piece by piece.
//
// The load reports what it finds through a LoadReport: faults (each with the
// code an open answers for it) and notes (departures from the format's rules
// that real writers make and that reading tolerates). An open stops at the
// first fault; an examination asks for all of them.
//
// A CompoundFile is reference counted (AddRef/Release, one owner at a time
// per thread like every object of the library) and holds one reference on its
// byte array. It is never changed after the load.
#ifndef SRC_CFB_CFB_FILE_H_
#define SRC_CFB_CFB_FILE_H_

#include <cstdint>
#include <vector>

#include "kelsyscompfile/interfaces.h"
#include "src/cfb/cfb_format.h"

namespace kel {
namespace cfb {

enum class FindingKind : uint8_t {
  // Faults.
  kNotCompoundFile,  // no signature (STG_E_INVALIDHEADER)
  kHeader,           // a fixed field of the header does not hold (STG_E_INVALIDHEADER)
  kReadFailed,       // the byte array failed a read or a Stat (its own code)
  kDifatLoop,        // a DIFAT sector comes round again
  kDifatOutside,     // a DIFAT sector lies past the end of the file
  kDifatShort,       // the DIFAT ends before the FAT sectors the header counts
  kFatSectorMarker,  // the DIFAT gives a marker for a FAT sector the file needs
  kFatSectorTwice,   // a FAT or DIFAT sector is listed twice
  kChainLoop,        // a chain comes round to one of its own sectors again
  kChainOutside,     // a chain leaves the file (or the mini stream, for a mini chain)
  kChainMarker,      // a chain runs into a free or reserved marker
  kChainCrossed,     // a chain runs into a sector of another chain
  kChainShort,       // a stream's chain holds fewer sectors than its size needs
  kNoRoot,           // the directory is empty, or its first entry is not the root
  kLinkOutside,      // a child or sibling link names no entry of the directory
  kEntryTwice,       // an entry is reached twice (a cycle, or two parents)
  kEntryKind,        // a reached entry is unused, a second root, or of no known kind
  kBadName,          // a name without its terminator, empty, or longer than 31 units
  kDuplicateName,    // two children of one storage whose names match
  kOutOfMemory,      // STG_E_INSUFFICIENTMEMORY
  // Notes: tolerated.
  kMinorVersion,          // a minor version other than 0x3E
  kFatSectorPastEnd,      // a FAT sector the header lists lies past the end: its entries are free
  kUnpaddedLastSector,    // the file ends inside its last sector
  kHighSizeBits,          // a version 3 stream size with upper 32 bits set: the low 32 are used
  kLongChain,             // a chain holds more sectors than its stream's size needs
  kDirectorySectorCount,  // the header's count of directory sectors disagrees with the chain
  kMiniFatSectorCount,    // the header's count of mini FAT sectors disagrees with the chain
  kOrphanEntry,           // an entry in use that no storage reaches
  kUncoveredSectors,      // sectors past those the FAT covers: taken as free
  kOrphanSector,          // a sector (or mini sector) its table holds as taken that no chain
                          // reaches; listed only when every fault is asked for
};

// One fault or note. `code` is what an open answers for a fault (S_OK for a
// note). `entry` is the directory entry concerned (kNoStream for none),
// `sector` the sector or mini sector (kFreeSector for none); `mini` says
// that `sector` numbers a mini sector.
struct Finding {
  FindingKind kind;
  HRESULT code;
  uint32_t entry;
  uint32_t sector;
  bool mini;
};

// What a load found. At most kMaxFindings of each list are kept; the rest
// are counted.
struct LoadReport {
  static constexpr uint32_t kMaxFindings = 1000;
  std::vector<Finding> faults;
  std::vector<Finding> notes;
  uint32_t faultsLeftOut = 0;
  uint32_t notesLeftOut = 0;
};

struct LoadOptions {
  // false: stop at the first fault (an open); true: go on and report every
  // fault that can still be reached (an examination).
  bool allFaults = false;
};

// One reader's place in a stream's chain: which sector of the chain it last
// reached, so that reading on is one FAT step per sector.
struct StreamPlace {
  uint32_t entry = kNoStream;
  uint64_t size = 0;
  bool mini = false;
  uint32_t first = kEndOfChain;
  uint32_t index = UINT32_MAX;  // position of `sector` in the chain; none yet
  uint32_t sector = kEndOfChain;
};

class CompoundFile {
 public:
  // Loads the compound file on `bytes` (one reference taken on success).
  // Returns S_OK, or the code of the first fault, with every finding in
  // *report when given. *file receives the loaded file on S_OK; with
  // allFaults also after faults, once the header could be read (its tree and
  // tables then hold what could be read), so that it can be examined; null
  // otherwise. STG_E_INVALIDPOINTER for a null `bytes` or `file`.
  static HRESULT Load(KELILockBytes* bytes, const LoadOptions& options, CompoundFile** file,
                      LoadReport* report);

  uint32_t AddRef() { return ++_refCount; }
  uint32_t Release();

  const Header& header() const { return _header; }
  uint32_t SectorShift() const { return _header.sectorShift; }
  uint32_t SectorSize() const { return 1u << _header.sectorShift; }
  uint64_t ByteArraySize() const { return _byteArraySize; }
  // Sectors that begin inside the file (the last one may be partial).
  uint32_t SectorCount() const { return _sectorCount; }
  // FAT entry of each sector of the file (kFreeSector where none is stored).
  const std::vector<uint32_t>& Fat() const { return _fat; }
  // Mini FAT entry of each mini sector of the mini stream.
  const std::vector<uint32_t>& MiniFat() const { return _miniFat; }
  // The FAT and DIFAT sectors as the header and DIFAT chain list them (only
  // those the file needs), and the sectors of the directory and mini FAT chains.
  const std::vector<uint32_t>& FatSectors() const { return _fatSectors; }
  const std::vector<uint32_t>& DifatSectors() const { return _difatSectors; }
  const std::vector<uint32_t>& DirectorySectors() const { return _directorySectors; }
  const std::vector<uint32_t>& MiniFatSectors() const { return _miniFatSectors; }
  // The regular sectors that hold the mini stream, in order.
  const std::vector<uint32_t>& MiniStreamSectors() const { return _miniStreamSectors; }
  uint64_t MiniStreamSize() const { return _miniStreamSize; }
  // Sectors the load found in use by some chain (FAT, DIFAT, directory, mini
  // FAT, mini stream, streams): their count, and for each sector of the file
  // (and each mini sector of the mini stream) whether it is one of them.
  uint32_t UsedSectors() const { return _usedSectors; }
  const std::vector<bool>& SectorsInUse() const { return _used; }
  const std::vector<bool>& MiniSectorsInUse() const { return _miniUsed; }

  uint32_t EntryCount() const { return static_cast<uint32_t>(_entries.size()); }
  // REQUIRES: id < EntryCount().
  const Entry& EntryAt(uint32_t id) const { return _entries[id]; }
  // A stream's size as reading uses it (a version 3 file keeps the low 32 bits).
  uint64_t StreamSize(uint32_t id) const;
  // True when the entry was reached from the root.
  bool Reached(uint32_t id) const { return id < _parent.size() && _parent[id] != kNoStream; }
  // The children of storage `id` in the format's order; *count receives
  // their number (0 for a stream or an entry not reached).
  const uint32_t* Children(uint32_t id, uint32_t* count) const;
  // The child of storage `id` whose name matches `name` by the format's
  // rule, or kNoStream.
  uint32_t FindChild(uint32_t id, const KELCHAR* name, uint32_t units) const;

  // A place at the start of stream `id`.
  StreamPlace PlaceOf(uint32_t id) const;
  // Reads up to `count` bytes at `offset` of the stream of `place` (none
  // past its size); *read receives how many. The place moves to the last
  // sector reached. STG_E_READFAULT when the byte array delivers less than
  // the chain holds, or the byte array's failure.
  HRESULT ReadStream(StreamPlace* place, uint64_t offset, void* buffer, uint32_t count,
                     uint32_t* read) const;

  KELILockBytes* Bytes() const { return _bytes; }

  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

 private:
  friend class Loader;
  CompoundFile() = default;
  ~CompoundFile();

  // Moves `place` to the chain's sector at `index`.
  HRESULT Reach(StreamPlace* place, uint32_t index) const;
  HRESULT ReadRegular(StreamPlace* place, uint64_t offset, uint8_t* out, uint32_t count) const;
  HRESULT ReadMini(StreamPlace* place, uint64_t offset, uint8_t* out, uint32_t count) const;

  uint32_t _refCount = 1;
  KELILockBytes* _bytes = nullptr;
  Header _header{};
  uint64_t _byteArraySize = 0;
  uint32_t _sectorCount = 0;
  uint32_t _usedSectors = 0;
  std::vector<uint32_t> _fat;
  std::vector<uint32_t> _miniFat;
  std::vector<bool> _used;
  std::vector<bool> _miniUsed;
  std::vector<uint32_t> _fatSectors;
  std::vector<uint32_t> _difatSectors;
  std::vector<uint32_t> _directorySectors;
  std::vector<uint32_t> _miniFatSectors;
  std::vector<uint32_t> _miniStreamSectors;
  uint64_t _miniStreamSize = 0;
  std::vector<Entry> _entries;
  std::vector<uint32_t> _parent;      // per entry: the storage that reaches it, kNoStream if none
  std::vector<uint32_t> _childStart;  // per entry: where its children begin in _children
  std::vector<uint32_t> _childCount;
  std::vector<uint32_t> _children;
};

// The result code an open answers for a finding of this kind (S_OK for notes).
HRESULT CodeOf(FindingKind kind);
// True for the kinds that are notes.
bool IsNote(FindingKind kind);

}  // namespace cfb
}  // namespace kel

#endif  // SRC_CFB_CFB_FILE_H_
