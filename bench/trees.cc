// The trees of the workloads and the content of their streams.
#include <cstring>

#include "bench/contender.h"

namespace kelbench {

namespace {

// Folds the path in byte by byte with xor and a wrapping multiply, so byte order counts.
// StreamContent stamps the result and LooksRight recomputes it, so both must use the same hash.
uint64_t PathHash(const std::string& path) {
  uint64_t h = 1469598103934665603ull;
  for (char c : path) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

// Fills `node` with `levels` storage levels and hands out streams e00000..
// round-robin to the leaves, in creation order.
void Branch(Node* node, int levels, int fanout, std::vector<Node*>* leaves) {
  // Each level multiplies the leaves by fanout: 2 levels of 3 give 9. With 0 levels the node
  // itself is the leaf.
  if (levels == 0) {
    leaves->push_back(node);
    return;
  }
  for (int i = 0; i < fanout; ++i) {
    Node child;
    child.name = Numbered("d", i, 2);
    child.storage = true;
    node->children.push_back(child);
  }
  // Descends only once all children are in place: a later push_back could move them and leave
  // dangling pointers in leaves.
  for (Node& child : node->children) Branch(&child, levels - 1, fanout, leaves);
}

}  // namespace

Node ManyStreamsTree(const Config& config) {
  Node root;
  root.storage = true;
  for (int i = 0; i < config.w2Storages; ++i) {
    Node dir;
    dir.name = Numbered("dir", i, 3);
    dir.storage = true;
    for (int j = 0; j < config.w2Streams; ++j) {
      Node s;
      s.name = Numbered("s", j, 3);
      s.size = config.w2Size;
      dir.children.push_back(s);
    }
    root.children.push_back(dir);
  }
  return root;
}

Node ScaleTree(const Config& config, int count, bool deep) {
  Node root;
  root.storage = true;
  std::vector<Node*> leaves;
  if (deep) {
    Branch(&root, config.w4Levels, config.w4Fanout, &leaves);
  } else {
    leaves.push_back(&root);
  }
  for (int i = 0; i < count; ++i) {
    Node s;
    s.name = Numbered("e", i, 5);
    s.size = config.w4Size;
    // With 9 leaves, stream 10 lands in leaf 1. Growing a leaf's children does not move the leaf
    // itself.
    leaves[static_cast<size_t>(i) % leaves.size()]->children.push_back(s);
  }
  return root;
}

std::vector<std::string> SmallChangePath(const Config& config) {
  // Halving rounds down, so the index exists for any count from 1: 5 gives 2, 1 gives 0.
  return {Numbered("dir", config.w2Storages / 2, 3), Numbered("s", config.w2Streams / 2, 3)};
}

void StreamContent(const std::string& path, uint32_t size, uint8_t* out) {
  uint64_t h = PathHash(path);
  FillPattern(h, out, size);
  std::memcpy(out, &h, size < 8 ? size : 8);
}

bool LooksRight(const std::string& path, const uint8_t* data, uint32_t size, uint32_t want) {
  if (size != want) return false;
  uint64_t h = PathHash(path);
  // Only the leading hash is compared, not the pattern after it; below 8 bytes, just the part that
  // fits.
  return std::memcmp(data, &h, size < 8 ? size : 8) == 0;
}

void RewriteContent(uint64_t generation, uint32_t size, uint8_t* out) {
  FillPattern(generation + 77, out, size);
  std::memcpy(out, &generation, size < 8 ? size : 8);
}

}  // namespace kelbench
