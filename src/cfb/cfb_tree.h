// The sibling trees of a compound file's directory: the children of one
// storage form a red-black tree through their entries' left and right links
// and colours, ordered by the format's name order (cfb_names.h), its top
// named by the storage's child link. These functions keep such a tree valid
// on every insert and removal; `up` holds each entry's parent in its tree
// (kNoStream at the top), which the file does not store. Every entry whose
// stored fields (links, colour) change is appended to *touched, the storage
// included when its child link changes; the caller writes them back.
#ifndef SRC_CFB_CFB_TREE_H_
#define SRC_CFB_CFB_TREE_H_

#include <cstdint>
#include <vector>

#include "src/cfb/cfb_format.h"

namespace kel {
namespace cfb {

class SiblingTree {
 public:
  // The tree of `storage`'s children within `entries`; `up` has one slot
  // per entry. Both must outlive the tree object.
  SiblingTree(std::vector<Entry>* entries, std::vector<uint32_t>* up, uint32_t storage,
              std::vector<uint32_t>* touched)
      : _e(*entries), _up(*up), _storage(storage), _touched(touched) {}

  // The child whose name matches by the format's rule, or kNoStream.
  uint32_t Find(const KELCHAR* name, uint32_t units) const;
  // REQUIRES: `id` is in no tree and no child's name matches its name.
  void Insert(uint32_t id);
  // REQUIRES: `id` is in this tree. Afterwards its links are kNoStream.
  void Remove(uint32_t id);
  // Makes a balanced, valid tree of `sorted` (in the format's order).
  void Build(const std::vector<uint32_t>& sorted);
  // The children in the format's order; false when the walk meets more than
  // `limit` nodes or a link outside `entries`.
  bool InOrder(std::vector<uint32_t>* out, uint32_t limit) const;
  // Fills `up` for this tree from its links. REQUIRES: a tree without cycles.
  void LinkParents();

  SiblingTree(const SiblingTree&) = delete;
  SiblingTree& operator=(const SiblingTree&) = delete;

 private:
  uint32_t Top() const { return _e[_storage].child; }
  void SetTop(uint32_t id);
  bool Red(uint32_t id) const { return id != kNoStream && _e[id].colour == kRed; }
  void Paint(uint32_t id, uint8_t colour);
  bool Less(uint32_t a, uint32_t b) const;
  void SetLeft(uint32_t node, uint32_t child);
  void SetRight(uint32_t node, uint32_t child);
  // Puts `with` where `node` hangs from its parent.
  void Replace(uint32_t node, uint32_t with);
  void RotateLeft(uint32_t x);
  void RotateRight(uint32_t x);
  void InsertFixup(uint32_t z);
  void RemoveFixup(uint32_t x, uint32_t parent);
  uint32_t BuildRange(const std::vector<uint32_t>& sorted, size_t low, size_t high, uint32_t depth,
                      uint32_t redDepth);
  void Touch(uint32_t id);

  std::vector<Entry>& _e;
  std::vector<uint32_t>& _up;
  uint32_t _storage;
  std::vector<uint32_t>* _touched;
};

// True when the tree below `storage` is a valid red-black tree in the
// format's order: a black top, no red node with a red child, as many black
// nodes on every path down, and every left subtree before and every right
// subtree after its node. Links outside `entries`, cycles and more than
// `entries.size()` nodes make it invalid.
bool ValidSiblingTree(const std::vector<Entry>& entries, uint32_t storage);

}  // namespace cfb
}  // namespace kel

#endif  // SRC_CFB_CFB_TREE_H_
