// KELNmdElementHandle: the engine's object for one created or opened element
// (a stream; KELNmdStorageHandle derives from it for storages). It checks the
// open mode, keeps the element's committed and working versions, reads and
// writes through them and publishes its committed state to the catalogue.
//
// Ownership: refCount counts the user's object (one, plus one per AddRef of
// that object) and the directory entry of its parent (one; a root has none).
// `parent` is not counted: it is the owner of the directory that holds this
// handle, and is cleared when that directory gives the handle up.
#ifndef SRC_ENGINE_ELEMENT_HANDLE_H_
#define SRC_ENGINE_ELEMENT_HANDLE_H_

#include <cstdint>
#include <memory>

#include "kelsyscompfile/types.h"
#include "src/contracts/modes.h"

class KELNmdElement;
class KELNmdStorageHandle;

class KELNmdElementHandle {
 public:
  // An open handle of `kind` (1 storage, 2 stream) without versions, refCount 1.
  explicit KELNmdElementHandle(uint16_t kind);
  // Releases the working and then the committed version.
  virtual ~KELNmdElementHandle();

  uint32_t id;
  uint16_t kind;                    // 1 storage, 2 stream
  std::unique_ptr<KELCHAR[]> name;  // the name created or first opened with
  uint32_t mode;                    // the mode of the most recent opening
  KELNmdStorageHandle* parent;      // not counted; null for a root or once given up
  KELNmdElement* committed;         // counted, or null
  KELNmdElement* working;           // counted, or null (transacted writes)
  uint16_t closed;                  // 1 once closed
  uint32_t refCount;
  // Where this opening reads and writes next. It belongs to the handle, not to
  // the version: versions are shared with clones and the catalogue, whose
  // bookkeeping must never move a host's place in the stream.
  uint32_t position;

  // Reopens (closed = 0), rewinds unless an uncommitted working version is in
  // use (it keeps its place until committed or dropped), adds one.
  uint32_t AddRef();
  // Deletes the handle at the last reference; returns the new count.
  uint32_t Release();
  int IsOpen() const { return closed != 1 ? 1 : 0; }
  void SetMode(uint32_t newMode) { mode = newMode; }
  // True once closed finally (or a root once closed): no versions are left and
  // every operation but Release answers STG_E_REVERTED, even after AddRef.
  bool IsEnded() const { return _ended; }

  // Reads from the working (else committed) version. STG_E_REVERTED;
  // STG_E_ACCESSDENIED (write only). *read counts what was delivered.
  HRESULT ReadBytes(void* buffer, uint32_t count, uint32_t* read);
  // Writes into a new version (the working one when transacted, else the
  // committed one). STG_E_REVERTED; STG_E_ACCESSDENIED (read only);
  // STG_E_INSUFFICIENTMEMORY (nothing changed). *written counts what was placed.
  HRESULT WriteBytes(const void* buffer, uint32_t count, uint32_t* written);
  // The working (else committed) version's stat, grfMode = mode, and unless
  // flags is STATFLAG_NONAME a KELNmdTaskMemAlloc copy of the name (the caller
  // frees it). E_FAIL without a record; STG_E_REVERTED when closed (unless
  // (flags & 0xF000) == 0x1000) or ended; STG_E_INSUFFICIENTMEMORY (record
  // cleared).
  HRESULT Stat(STATSTG* stat, uint32_t flags);
  // The stat of the version in use with grfMode = mode and no name, whether
  // open or closed. STG_E_REVERTED when ended (record cleared).
  HRESULT CurrentStat(STATSTG* stat) const;
  // Gives the handle the name `newName` (a rename of its directory entry).
  // STG_E_INSUFFICIENTMEMORY with the old name kept.
  HRESULT Rename(const KELCHAR* newName);

  // Transacted: the working version becomes the committed one.
  virtual HRESULT Commit();
  // Publishes the committed version to the catalogue with parent id parentId.
  virtual HRESULT Publish(uint32_t parentId);
  // Drops the working version; finalFlag also drops the committed one (ended).
  virtual HRESULT Close(int finalFlag);
  // A snapshot copy: same id, kind, mode and parent, a copy of the name,
  // a new reference to the committed version, closed, refCount 1. *clone null
  // on failure (STG_E_INSUFFICIENTMEMORY).
  virtual HRESULT Clone(KELNmdElementHandle** clone) const;

  KELNmdElementHandle(const KELNmdElementHandle&) = delete;
  KELNmdElementHandle& operator=(const KELNmdElementHandle&) = delete;

 protected:
  // Copies the fields a clone shares into `clone`.
  HRESULT CopyInto(KELNmdElementHandle* clone) const;
  // closed or ended: STG_E_REVERTED, else S_OK.
  HRESULT CheckUsable() const;
  void MarkEnded() { _ended = true; }

 private:
  bool _ended;
};

// Holds one reference on a handle and gives it up when it goes.
struct KELNmdHandleReleaser {
  void operator()(KELNmdElementHandle* handle) const {
    if (handle != nullptr) handle->Release();
  }
};
using KELNmdHandleRef = std::unique_ptr<KELNmdElementHandle, KELNmdHandleReleaser>;

#endif  // SRC_ENGINE_ELEMENT_HANDLE_H_
