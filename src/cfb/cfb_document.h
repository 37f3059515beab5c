// Document: a standard compound file open for changing, in direct mode:
// every change is written through to the byte array before the call that
// makes it returns, and only the sectors it touches are written (the data it
// writes, the FAT, mini FAT, DIFAT and directory sectors whose entries
// changed, the header when one of its fields did).
//
// What it holds: the header, the FAT (4 bytes per sector of the file), the
// mini FAT, the lists of FAT, DIFAT, directory, mini FAT and mini stream
// sectors, the directory entries and each entry's parent in its sibling
// tree. Stream data is never held: reads and writes go to the byte array
// piece by piece (a stream crossing the mini stream cutoff is moved through
// one buffer of less than 4096 bytes).
//
// Allocation: a sector is taken from the free ones first (the lowest from a
// moving hint), else the file grows at its end; the FAT grows by a sector
// whenever it no longer covers the file, and the DIFAT by a sector once the
// header's 109 slots are full. A version 4 file never uses the sector that
// holds the byte range 0x7FFFFF00 to 0x7FFFFFFF (it is marked end of chain
// once the file reaches it); a version 3 file stops at 2 GiB. An operation
// that would need more room than that is refused with STG_E_MEDIUMFULL
// before it changes anything.
//
// The sibling trees are kept valid red-black trees (cfb_tree.h). A file
// whose tree under some storage is not valid is given a balanced one, in
// memory at open, written with the first change.
//
// Memory running out in the middle of a change answers
// STG_E_INSUFFICIENTMEMORY; the model may then disagree with what was
// written, so every later change is refused with that code too (the file is
// as direct mode leaves it after a failed write: reopen it).
//
// Reference counted like CompoundFile; holds one reference on its byte
// array. One thread at a time.
#ifndef SRC_CFB_CFB_DOCUMENT_H_
#define SRC_CFB_CFB_DOCUMENT_H_

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "kelsyscompfile/interfaces.h"
#include "src/cfb/cfb_format.h"

namespace kel {
namespace cfb {

class CompoundFile;

// One opening's place in a stream's chain: which unit (sector or mini
// sector) of the chain it reached last. A place is valid while the
// document's epoch is the one it was taken in (any chain that loses or
// moves sectors starts a new epoch; growing one keeps it).
struct Cursor {
  uint64_t epoch = 0;
  uint32_t entry = kNoStream;
  bool mini = false;
  uint32_t index = UINT32_MAX;
  uint32_t sector = kEndOfChain;
};

class Document {
 public:
  // Makes a new, empty file of 512-byte (shift 9) or 4096-byte (shift 12)
  // sectors on `bytes`, writing over whatever they held. *doc is null on
  // failure: STG_E_INVALIDPOINTER, STG_E_INVALIDPARAMETER (another shift),
  // STG_E_INSUFFICIENTMEMORY, the byte array's failure.
  static HRESULT Create(KELILockBytes* bytes, uint16_t sectorShift, Document** doc);
  // Loads and checks the file on `bytes` as CompoundFile::Load does, for
  // changing. STG_E_DOCFILECORRUPT also for a file whose DIFAT lists a FAT
  // sector past the end of the file before one that is inside it.
  static HRESULT Open(KELILockBytes* bytes, Document** doc);

  uint32_t AddRef() { return ++_refCount; }
  uint32_t Release();

  uint16_t MajorVersion() const { return _h.majorVersion; }
  uint32_t EntryCount() const { return static_cast<uint32_t>(_entries.size()); }
  // REQUIRES: id < EntryCount().
  const Entry& EntryAt(uint32_t id) const { return _entries[id]; }
  // Bumped whenever entry `id` is freed: an object over (id, generation)
  // whose generation is gone is over an element destroyed.
  uint32_t Generation(uint32_t id) const { return _generation[id]; }
  bool Alive(uint32_t id, uint32_t generation) const {
    return id < _entries.size() && _generation[id] == generation &&
           _entries[id].kind != kUnusedEntry;
  }
  uint64_t StreamSize(uint32_t id) const { return _entries[id].size; }
  // The children of storage `id` in the format's order.
  HRESULT Children(uint32_t id, std::vector<uint32_t>* out) const;
  // The child of storage `id` that matches `name`, or kNoStream.
  uint32_t FindChild(uint32_t id, const KELCHAR* name, uint32_t units) const;
  // S_OK when `inner` is `outer` or lies anywhere below it, else S_FALSE;
  // STG_E_INSUFFICIENTMEMORY.
  HRESULT Within(uint32_t inner, uint32_t outer) const;

  // Up to `count` bytes of stream `id` at `offset` (none past its size).
  HRESULT ReadStream(uint32_t id, Cursor* cursor, uint64_t offset, void* buffer, uint32_t count,
                     uint32_t* read);
  // Writes `count` bytes at `offset`, growing the stream (bytes between its
  // end and `offset` read as zeros). *written receives what was stored.
  HRESULT WriteStream(uint32_t id, Cursor* cursor, uint64_t offset, const void* buffer,
                      uint32_t count, uint32_t* written);
  // Grows (with zeros) or shrinks stream `id` to `size`.
  HRESULT SetStreamSize(uint32_t id, Cursor* cursor, uint64_t size);

  // A new, empty child of storage `parent`; kind kStorageEntry or
  // kStreamEntry. REQUIRES: a valid name that no child matches.
  HRESULT CreateChild(uint32_t parent, const KELCHAR* name, uint32_t units, uint8_t kind,
                      uint32_t* id);
  // Removes child `id` of `parent` with everything below it.
  HRESULT Destroy(uint32_t parent, uint32_t id);
  // Moves child `id` of `from` into storage `to` under `name`. REQUIRES: a
  // valid name that no child of `to` other than `id` matches, and `to` not
  // within `id`. Renaming is a move within one storage.
  HRESULT Relink(uint32_t from, uint32_t id, uint32_t to, const KELCHAR* name, uint32_t units);
  HRESULT SetClass(uint32_t id, const CLSID& clsid);
  HRESULT SetStateBits(uint32_t id, uint32_t bits, uint32_t mask);
  // Null times stay as they are.
  HRESULT SetTimes(uint32_t id, const FILETIME* created, const FILETIME* modified);
  // Makes what was written durable (the byte array's Flush; a byte array
  // that does not offer it is taken as durable).
  HRESULT Flush();

  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

 private:
  using Marks = std::vector<std::pair<uint32_t, uint32_t>>;
  // Sector numbers whose tables must be written back, each once.
  struct DirtyList {
    std::vector<uint32_t> items;
    std::vector<bool> marked;
    void Mark(uint32_t slot);
  };

  // A table of 4-byte entries (the FAT, the mini FAT) held in pieces of one
  // sector's worth, so that growing it never copies it.
  class Table {
   public:
    void Reset(uint32_t shift) {
      _pieces.clear();
      _shift = shift;
    }
    size_t size() const { return _pieces.size() << _shift; }
    uint32_t operator[](size_t i) const { return _pieces[i >> _shift][i & Mask()]; }
    uint32_t& operator[](size_t i) { return _pieces[i >> _shift][i & Mask()]; }
    const uint32_t* Piece(size_t k) const { return _pieces[k].get(); }
    // One piece more, every entry free.
    void AddPiece();

   private:
    size_t Mask() const { return (static_cast<size_t>(1) << _shift) - 1; }
    std::vector<std::unique_ptr<uint32_t[]>> _pieces;
    uint32_t _shift = 7;
  };

  explicit Document(KELILockBytes* bytes);
  ~Document();

  template <typename Change>
  HRESULT Guard(Change change) {
    if (_broken) return STG_E_INSUFFICIENTMEMORY;
    try {
      return change();
    } catch (const std::bad_alloc&) {
      _broken = true;
      return STG_E_INSUFFICIENTMEMORY;
    }
  }
  HRESULT DoWriteStream(uint32_t id, Cursor* cursor, uint64_t offset, const void* buffer,
                        uint32_t count, uint32_t* written);
  HRESULT DoSetStreamSize(uint32_t id, Cursor* cursor, uint64_t size);
  HRESULT DoCreateChild(uint32_t parent, const KELCHAR* name, uint32_t units, uint8_t kind,
                        uint32_t* id);
  HRESULT DoDestroy(uint32_t parent, uint32_t id);
  HRESULT DoRelink(uint32_t from, uint32_t id, uint32_t to, const KELCHAR* name, uint32_t units);
  HRESULT DoSetClass(uint32_t id, const CLSID& clsid);
  HRESULT DoSetStateBits(uint32_t id, uint32_t bits, uint32_t mask);
  HRESULT DoSetTimes(uint32_t id, const FILETIME* created, const FILETIME* modified);
  bool WithinWalk(uint32_t inner, uint32_t outer) const;

  HRESULT Adopt(CompoundFile* file);
  HRESULT ReadFatSlots(CompoundFile* file);
  void PrepareTrees(CompoundFile* file);
  void StartEmpty(uint16_t sectorShift);

  uint32_t SectorSize() const { return 1u << _h.sectorShift; }
  uint32_t PerSector() const { return SectorSize() / 4; }
  uint32_t SectorLimit() const;
  uint64_t OffsetOf(uint32_t sector) const {
    return (static_cast<uint64_t>(sector) + 1) << _h.sectorShift;
  }
  bool IsMini(uint32_t id, uint64_t size) const { return id != 0 && size < kMiniStreamCutoff; }

  // Tables.
  uint32_t Next(bool mini, uint32_t unit) const;
  void SetNext(bool mini, uint32_t unit, uint32_t value);
  void SetFat(uint32_t sector, uint32_t value);
  void MarkEntry(uint32_t id);
  HRESULT Reserve(uint64_t sectors) const;
  HRESULT AppendRaw(Marks* marks, uint32_t* sector);
  HRESULT Cover(uint32_t sector, Marks* marks);
  HRESULT AddFatSector(Marks* marks);
  HRESULT AllocateSector(uint32_t* sector);
  HRESULT AllocateMini(uint32_t* unit);
  HRESULT GrowMiniStream(uint32_t unit);
  HRESULT AddMiniFatSector();
  HRESULT AllocateEntry(uint32_t* id);
  void FreeChain(bool mini, uint32_t first);

  // Streams.
  HRESULT Reach(uint32_t id, bool mini, Cursor* cursor, uint32_t index);
  uint64_t MiniOffset(uint32_t unit, uint32_t within) const;
  HRESULT Transfer(uint32_t id, bool mini, Cursor* cursor, uint64_t offset, uint8_t* data,
                   uint32_t count, bool write);
  HRESULT ZeroUnit(bool mini, uint32_t unit);
  HRESULT Extend(uint32_t id, bool mini, Cursor* cursor, uint32_t have, uint32_t units, bool zero);
  HRESULT Cut(uint32_t id, bool mini, Cursor* cursor, uint32_t have, uint32_t units);
  HRESULT Move(uint32_t id, bool toMini, uint64_t keep);
  HRESULT Resize(uint32_t id, Cursor* cursor, uint64_t size, bool zero);
  HRESULT ReserveFor(uint32_t id, uint64_t size) const;
  void FreeSubtree(uint32_t id);
  void NameEntry(uint32_t id, const KELCHAR* name, uint32_t units);
  void TakeTouched();

  // Bytes.
  HRESULT WriteAt(uint64_t offset, const void* data, uint32_t count);
  HRESULT ReadAt(uint64_t offset, void* data, uint32_t count);
  HRESULT WriteTableSector(uint32_t sector, const Table& table, uint32_t slot);
  HRESULT WriteDifatSector(uint32_t index);
  HRESULT WriteDirectorySector(uint32_t index);
  HRESULT EnsureArraySize(uint64_t size);
  // Puts the header's counts and first sectors in line with the lists.
  void SyncHeader();
  // Writes every table sector and the header that changed since the last
  // write back.
  HRESULT WriteBack();

  uint32_t _refCount = 1;
  KELILockBytes* _bytes;
  Header _h{};
  uint64_t _arraySize = 0;
  uint32_t _sectorCount = 0;
  uint64_t _freeCount = 0;  // free sectors below _sectorCount
  uint32_t _freeHint = 0;
  uint32_t _miniHint = 0;
  uint32_t _entryHint = 1;
  uint64_t _epoch = 1;
  Table _fat;                         // one entry per slot of the FAT sectors
  std::vector<uint32_t> _fatSectors;  // FAT sector of each slot of the DIFAT
  std::vector<uint32_t> _difatSectors;
  Table _miniFat;  // one entry per slot of the mini FAT sectors
  std::vector<uint32_t> _miniFatSectors;
  std::vector<uint32_t> _miniStreamSectors;
  std::vector<uint32_t> _directorySectors;
  std::vector<Entry> _entries;
  std::vector<uint32_t> _up;  // parent in its sibling tree
  std::vector<uint32_t> _generation;
  std::vector<uint32_t> _touched;  // scratch for the trees
  DirtyList _dirtyFat;             // by slot of _fatSectors
  DirtyList _dirtyMiniFat;         // by slot of _miniFatSectors
  DirtyList _dirtyDifat;           // by index of _difatSectors
  DirtyList _dirtyDirectory;       // by index of _directorySectors
  bool _dirtyHeader = false;
  bool _broken = false;  // memory ran out in the middle of a change
};

}  // namespace cfb
}  // namespace kel

#endif  // SRC_CFB_CFB_DOCUMENT_H_
