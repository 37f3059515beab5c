// The engine's view of a container: what a storage or stream handle may ask
// of the catalogue that holds its element versions. The engine reaches the
// catalogue only through this face and through the element versions it holds
// (which publish themselves, open their children and draw new ids through the
// same container), and never changes an entry itself. Another back-end that
// keeps element versions could offer the same face.
#ifndef SRC_CONTAINER_CONTAINER_FACE_H_
#define SRC_CONTAINER_CONTAINER_FACE_H_

#include <cstdint>

#include "kelsyscompfile/types.h"

class KELNmdElement;

class KELNmdContainerFace {
 public:
  // MarkLive without a child id: every child of the parent.
  static constexpr uint32_t kNoChildId = 0;

  // Whether the catalogue holds element `id`, and then in *kind the kind it
  // holds (a damaged record may hold any).
  virtual bool FindKind(uint32_t id, uint16_t* kind) const = 0;
  // The catalogue's stat of element `id` (pwcsName null; its type is the
  // entry's kind once the entry has been published or loaded).
  // STG_E_FILENOTFOUND; STG_E_INVALIDHEADER without a root entry.
  virtual HRESULT StatOf(uint32_t id, STATSTG* stat) = 0;
  // Opens element `childId` as a child of storage `parentId`: see
  // KELNmdElement::OpenChild.
  virtual HRESULT OpenChild(uint32_t parentId, uint32_t childId, uint32_t mode,
                            KELNmdElement** child) = 0;
  // Publishes `version` as the current version of its element (a new
  // reference; its stat copied); publishing the root saves the container and
  // returns the save's result.
  virtual HRESULT Publish(KELNmdElement* version, const KELCHAR* name, uint32_t parentId) = 0;
  // Gives back a version that a direct open took out of element `id`, when
  // the entry holds none since: true when the entry took the reference.
  virtual bool GiveBack(uint32_t id, KELNmdElement* version) = 0;
  // Marks element childId (a child of parentId) live for the next save, with
  // its subtree; kNoChildId marks every child of parentId.
  virtual HRESULT MarkLive(uint32_t childId, uint32_t parentId) = 0;
  // A new element id; STG_E_MEDIUMFULL (nothing changed, *id 0) when none is left.
  virtual HRESULT NewElementId(uint32_t* id) = 0;

 protected:
  ~KELNmdContainerFace() = default;
};

#endif  // SRC_CONTAINER_CONTAINER_FACE_H_
