/*
 * Edits red-black trees whose links are indexes into one entry array, with parents kept beside it
 * in _up. Insert and Remove make a plain search-tree change first and then call a fixup that
 * recolours and rotates until the colour rules hold again. They change links and colours through
 * SetTop, SetLeft, SetRight and Paint, which also record the entry and, for links, keep _up in
 * step. _up must therefore be right before either is called, through LinkParents for a tree that
 * was loaded. ValidSiblingTree, Find and InOrder withstand damaged links; the editing methods do
 * not.
 */
#include "src/cfb/cfb_tree.h"

#include <utility>

#include "src/cfb/cfb_names.h"

namespace kel {
namespace cfb {

namespace {

int Order(const Entry& a, const Entry& b) {
  return CompareNames(a.name, a.nameUnits, b.name, b.nameUnits);
}

}  // namespace

// An entry changed several times in one operation is listed several times. A null list turns
// recording off.
void SiblingTree::Touch(uint32_t id) {
  if (id != kNoStream && _touched != nullptr) _touched->push_back(id);
}

void SiblingTree::SetTop(uint32_t id) {
  _e[_storage].child = id;
  Touch(_storage);
  // Replace knows the top by its missing parent, so a stale value here would send it to a wrong
  // node.
  if (id != kNoStream) _up[id] = kNoStream;
}

void SiblingTree::Paint(uint32_t id, uint8_t colour) {
  // Ignoring kNoStream lets the fixups paint a child that may be absent, and skipping an equal
  // colour keeps unchanged entries off the list.
  if (id == kNoStream || _e[id].colour == colour) return;
  _e[id].colour = colour;
  Touch(id);
}

bool SiblingTree::Less(uint32_t a, uint32_t b) const { return Order(_e[a], _e[b]) < 0; }

void SiblingTree::SetLeft(uint32_t node, uint32_t child) {
  _e[node].left = child;
  Touch(node);
  if (child != kNoStream) _up[child] = node;
}

void SiblingTree::SetRight(uint32_t node, uint32_t child) {
  _e[node].right = child;
  Touch(node);
  if (child != kNoStream) _up[child] = node;
}

// Changes only the parent's side: the links and the _up slot of `node` stay as they were, and
// Remove still reads the links afterwards.
void SiblingTree::Replace(uint32_t node, uint32_t with) {
  const uint32_t parent = _up[node];
  if (parent == kNoStream) {
    SetTop(with);
  } else if (_e[parent].left == node) {
    SetLeft(parent, with);
  } else {
    SetRight(parent, with);
  }
}

// Needs a right child. With 10 above 20 and 15 as the left child of 20, the result is 20 above 10,
// with 15 to the right of 10. Replace must come first, while _up[x] still names the old parent,
// and y's left child must be handed over before SetLeft overwrites that link.
void SiblingTree::RotateLeft(uint32_t x) {
  const uint32_t y = _e[x].right;
  Replace(x, y);
  SetRight(x, _e[y].left);
  SetLeft(y, x);
}

void SiblingTree::RotateRight(uint32_t x) {
  const uint32_t y = _e[x].left;
  Replace(x, y);
  SetLeft(x, _e[y].right);
  SetRight(y, x);
}

uint32_t SiblingTree::Find(const KELCHAR* name, uint32_t units) const {
  uint32_t at = Top();
  // A valid tree is no deeper than twice the log of its size; the bound
  // only guards against damage.
  for (size_t steps = 0; at != kNoStream && at < _e.size() && steps <= _e.size(); ++steps) {
    const int order = CompareNames(name, units, _e[at].name, _e[at].nameUnits);
    if (order == 0) return at;
    at = order < 0 ? _e[at].left : _e[at].right;
  }
  return kNoStream;
}

void SiblingTree::Insert(uint32_t id) {
  uint32_t parent = kNoStream;
  uint32_t at = Top();
  while (at != kNoStream) {
    parent = at;
    at = Less(id, at) ? _e[at].left : _e[at].right;
  }
  _e[id].left = kNoStream;
  _e[id].right = kNoStream;
  // A red leaf leaves the black count of every path as it was, so the only rule it can break is
  // the one against a red node under a red parent.
  _e[id].colour = kRed;
  Touch(id);
  if (parent == kNoStream) {
    SetTop(id);
  } else if (Less(id, parent)) {
    SetLeft(parent, id);
  } else {
    SetRight(parent, id);
  }
  InsertFixup(id);
}

void SiblingTree::InsertFixup(uint32_t z) {
  while (z != Top() && Red(_up[z])) {
    uint32_t p = _up[z];
    const uint32_t g = _up[p];  // a red node is never the top
    const bool leftSide = _e[g].left == p;
    const uint32_t uncle = leftSide ? _e[g].right : _e[g].left;
    // With both red, the black of g moves down to p and the uncle. Black counts hold, but g is now
    // red and may clash with its own parent, so the check moves up to g.
    if (Red(uncle)) {
      Paint(p, kBlack);
      Paint(uncle, kBlack);
      Paint(g, kRed);
      z = g;
      continue;
    }
    // An inner grandchild is first turned to the outside, or the rotation at g would only move the
    // clash. The old parent becomes z, so p is read again.
    if (leftSide && z == _e[p].right) {
      z = p;
      RotateLeft(z);
      p = _up[z];
    } else if (!leftSide && z == _e[p].left) {
      z = p;
      RotateRight(z);
      p = _up[z];
    }
    // Inserting 1, 2, 3 in turn arrives here with p = 2 and g = 1: 2 turns black, 1 turns red, and
    // the left rotation puts 2 on top of two red children.
    Paint(p, kBlack);
    Paint(g, kRed);
    if (leftSide) {
      RotateRight(g);
    } else {
      RotateLeft(g);
    }
  }
  Paint(Top(), kBlack);
}

void SiblingTree::Remove(uint32_t z) {
  uint32_t x = kNoStream;
  // Kept apart from x, because x may be kNoStream, which has no slot in _up.
  uint32_t xParent = kNoStream;
  uint8_t removedColour = _e[z].colour;
  if (_e[z].left == kNoStream || _e[z].right == kNoStream) {
    x = _e[z].left == kNoStream ? _e[z].right : _e[z].left;
    xParent = _up[z];
    Replace(z, x);
  } else {
    // With two children, the next node in order takes z's place. Nodes are relinked rather than
    // their contents copied, so each id still means the same entry.
    uint32_t y = _e[z].right;
    while (_e[y].left != kNoStream) y = _e[y].left;
    removedColour = _e[y].colour;
    x = _e[y].right;
    if (_up[y] == z) {
      // y moves up together with its right child, so the parent of x will be y and not z, which is
      // leaving.
      xParent = y;
    } else {
      xParent = _up[y];
      Replace(y, x);
      SetRight(y, _e[z].right);
    }
    Replace(z, y);
    SetLeft(y, _e[z].left);
    // By taking z's colour, y hides the loss at the top of this subtree; what is missing is y's
    // old colour at y's old place.
    Paint(y, _e[z].colour);
  }
  _e[z].left = kNoStream;
  _e[z].right = kNoStream;
  _up[z] = kNoStream;
  Touch(z);
  if (removedColour == kBlack) RemoveFixup(x, xParent);
}

// Paths through x are one black short. The sibling w therefore exists, as its side has at least
// one black more, and this also makes the test for the side sound when x is kNoStream.
void SiblingTree::RemoveFixup(uint32_t x, uint32_t parent) {
  while (x != Top() && !Red(x)) {
    const bool leftSide = _e[parent].left == x;
    uint32_t w = leftSide ? _e[parent].right : _e[parent].left;
    // Rotating a red sibling up gives x a black one, which the cases below need.
    if (Red(w)) {
      Paint(w, kBlack);
      Paint(parent, kRed);
      if (leftSide) {
        RotateLeft(parent);
      } else {
        RotateRight(parent);
      }
      w = leftSide ? _e[parent].right : _e[parent].left;
    }
    uint32_t nearChild = leftSide ? _e[w].left : _e[w].right;
    uint32_t farChild = leftSide ? _e[w].right : _e[w].left;
    if (!Red(nearChild) && !Red(farChild)) {
      // Reddening w makes its side equally short, so the shortage now belongs to the whole subtree
      // at parent. If parent is red, the loop ends and the last Paint repairs it.
      Paint(w, kRed);
      x = parent;
      parent = _up[x];
      continue;
    }
    // Only the near child is red here, so it is turned to the far side, where the final rotation
    // can use it.
    if (!Red(farChild)) {
      Paint(nearChild, kBlack);
      Paint(w, kRed);
      if (leftSide) {
        RotateRight(w);
      } else {
        RotateLeft(w);
      }
      w = leftSide ? _e[parent].right : _e[parent].left;
      farChild = leftSide ? _e[w].right : _e[w].left;
    }
    Paint(w, _e[parent].colour);
    Paint(parent, kBlack);
    Paint(farChild, kBlack);
    if (leftSide) {
      RotateLeft(parent);
    } else {
      RotateRight(parent);
    }
    x = Top();
    break;
  }
  // A red x turned black supplies the missing black; at the top, the shortage is shared by all
  // paths and simply vanishes.
  Paint(x, kBlack);
}

uint32_t SiblingTree::BuildRange(const std::vector<uint32_t>& sorted, size_t low, size_t high,
                                 uint32_t depth, uint32_t redDepth) {
  if (low >= high) return kNoStream;
  const size_t middle = low + (high - low) / 2;
  const uint32_t id = sorted[middle];
  // Written without Paint, as the Touch below records each entry once for its colour and links
  // together.
  _e[id].colour = depth == redDepth ? kRed : kBlack;
  const uint32_t left = BuildRange(sorted, low, middle, depth + 1, redDepth);
  const uint32_t right = BuildRange(sorted, middle + 1, high, depth + 1, redDepth);
  _e[id].left = left;
  _e[id].right = right;
  if (left != kNoStream) _up[left] = id;
  if (right != kNoStream) _up[right] = id;
  Touch(id);
  return id;
}

void SiblingTree::Build(const std::vector<uint32_t>& sorted) {
  // Halving gives every level but the last its full width: the last level is
  // red when it is not full, and every path down then meets as many blacks.
  uint32_t levels = 0;
  while ((static_cast<uint64_t>(1) << levels) - 1 < sorted.size()) ++levels;
  const bool full = (static_cast<uint64_t>(1) << levels) - 1 == sorted.size();
  // Five entries need 3 levels and do not fill them, so depth 2 is red: index 2 is on top, 1 and 4
  // are black below it, 0 and 3 are red. Seven entries fill 3 levels and all stay black.
  const uint32_t redDepth = full || levels == 0 ? UINT32_MAX : levels - 1;
  SetTop(BuildRange(sorted, 0, sorted.size(), 0, redDepth));
}

bool SiblingTree::InOrder(std::vector<uint32_t>* out, uint32_t limit) const {
  std::vector<uint32_t> stack;
  uint32_t at = Top();
  uint32_t visited = 0;
  while (at != kNoStream || !stack.empty()) {
    while (at != kNoStream) {
      // Counting every node pushed also ends a walk caught in a cycle. On false, `out` keeps the
      // ids gathered so far.
      if (at >= _e.size() || ++visited > limit) return false;
      stack.push_back(at);
      at = _e[at].left;
    }
    at = stack.back();
    stack.pop_back();
    out->push_back(at);
    at = _e[at].right;
  }
  return true;
}

// Links are used as indexes unchecked, so they must already be known to lie within the entries.
void SiblingTree::LinkParents() {
  if (Top() == kNoStream) return;
  _up[Top()] = kNoStream;
  std::vector<uint32_t> stack(1, Top());
  while (!stack.empty()) {
    const uint32_t at = stack.back();
    stack.pop_back();
    for (uint32_t child : {_e[at].left, _e[at].right}) {
      if (child == kNoStream) continue;
      _up[child] = at;
      stack.push_back(child);
    }
  }
}

bool ValidSiblingTree(const std::vector<Entry>& entries, uint32_t storage) {
  const uint32_t top = entries[storage].child;
  if (top == kNoStream) return true;
  if (top >= entries.size() || entries[top].colour != kBlack) return false;
  std::vector<bool> seen(entries.size(), false);
  // Down every path with the number of blacks met so far.
  std::vector<std::pair<uint32_t, uint32_t>> stack(1, {top, 0});
  uint32_t blacks = UINT32_MAX;
  while (!stack.empty()) {
    const auto [at, above] = stack.back();
    stack.pop_back();
    // A node met twice means a cycle or two parents sharing a child.
    if (at >= entries.size() || seen[at]) return false;
    seen[at] = true;
    const Entry& e = entries[at];
    if (e.colour != kRed && e.colour != kBlack) return false;
    const uint32_t count = above + (e.colour == kBlack ? 1 : 0);
    for (uint32_t child : {e.left, e.right}) {
      if (child == kNoStream) {
        // The first missing child sets the black count that every other path end must match.
        if (blacks == UINT32_MAX) blacks = count;
        if (blacks != count) return false;
        continue;
      }
      if (child >= entries.size()) return false;
      if (e.colour == kRed && entries[child].colour == kRed) return false;
      stack.push_back({child, count});
    }
  }
  // In order, every name sorts after the one before it.
  std::vector<uint32_t> pending;
  uint32_t at = top;
  uint32_t previous = kNoStream;
  while (at != kNoStream || !pending.empty()) {
    while (at != kNoStream) {
      pending.push_back(at);
      at = entries[at].left;
    }
    at = pending.back();
    pending.pop_back();
    // Equal names fail as well. This walk checks no bounds and relies on the first one having
    // passed.
    if (previous != kNoStream && Order(entries[previous], entries[at]) >= 0) return false;
    previous = at;
    at = entries[at].right;
  }
  return true;
}

}  // namespace cfb
}  // namespace kel
