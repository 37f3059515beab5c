// KELNmdContainer: one open container of the own format. It owns its
// catalogue, the block element (and through it the file context and the byte
// array) and its free space, and offers the engine its face
// (container_face.h).
#ifndef SRC_CONTAINER_CONTAINER_H_
#define SRC_CONTAINER_CONTAINER_H_

#include <cstdint>
#include <memory>

#include "kelsyscompfile/types.h"
#include "src/container/catalog.h"
#include "src/container/container_face.h"
#include "src/container/free_space.h"

class KELNmdElement;
class KELNmdFileContext;

class KELNmdContainer : public KELNmdContainerFace {
 public:
  // Makes the block element (which takes `context`) and attaches the free
  // space to it; creating, also the root entry named with a copy of rootName.
  // `result` is the envelope detection's result when opening, or
  // STG_E_INSUFFICIENTMEMORY. A failed container is still destroyed by delete.
  KELNmdContainer(KELNmdFileContext* context, const KELCHAR* rootName, HRESULT& result, int create);
  // Tears the container down (Teardown) if that has not happened yet.
  virtual ~KELNmdContainer();

  // First, so that it goes last: the records a load placed in it are all
  // destroyed by then.
  KELNmdArena arena;
  KELNmdCatalogue catalogue;
  KELNmdElement* block;   // id 0: its extent is the current catalogue block
  KELNmdFreeSpace space;  // id 1: the free runs, the runs aside and the end rule
  uint32_t oldBlockOffset;  // block that the next save replaces
  uint32_t oldBlockLength;
  uint16_t entryCount;   // entry records of the last block read or written
  uint32_t streamBytes;  // total stream size of the last block read or written
  uint32_t blockOffset;  // region reserved for the next catalogue block
  uint32_t blockLength;
  // The bytes of the last block read or written, which the entries' savedAt
  // point into, and a buffer kept from the save before for the next one.
  std::unique_ptr<uint8_t[]> savedBlock;
  uint32_t savedSize = 0;
  std::unique_ptr<uint8_t[]> spareBlock;
  uint32_t spareSize = 0;

  // --- The engine's face ---
  bool FindKind(uint32_t id, uint16_t* kind) const override;
  HRESULT StatOf(uint32_t id, STATSTG* stat) override;
  HRESULT OpenChild(uint32_t parentId, uint32_t childId, uint32_t mode,
                    KELNmdElement** child) override;
  HRESULT Publish(KELNmdElement* version, const KELCHAR* name, uint32_t parentId) override;
  bool GiveBack(uint32_t id, KELNmdElement* version) override;
  HRESULT MarkLive(uint32_t childId, uint32_t parentId) override;
  HRESULT NewElementId(uint32_t* id) override;

  // Stops the end rule; destroys every entry (after the root, then the root)
  // with its versions, then empties the free space and destroys the block
  // element (closing the byte array). Idempotent.
  void Teardown();
  // True from the start of Teardown: the free lists are about to go, so room
  // that versions give up need not be returned to them.
  bool TornDown() const { return _tornDown; }

  KELNmdContainer(const KELNmdContainer&) = delete;
  KELNmdContainer& operator=(const KELNmdContainer&) = delete;

 private:
  bool _tornDown;
};

#endif  // SRC_CONTAINER_CONTAINER_H_
