/*
 * Takes chunks from the heap and links them through a header at the start of each, so that the
 * destructor can free them all, and serves tagged records that have no arena straight from the
 * heap.
 */
#include "src/container/arena.h"

#include <cstring>

namespace {

constexpr size_t kLargestChunk = 0x100000;

size_t RoundUp8(size_t size) { return (size + 7) & ~static_cast<size_t>(7); }

}  // namespace

KELNmdArena::~KELNmdArena() {
  while (_chunks != nullptr) {
    // The link lies inside the chunk, so it is read before the chunk is freed.
    Chunk* next = _chunks->next;
    ::operator delete(_chunks);
    _chunks = next;
  }
}

void* KELNmdArena::AllocateInNewChunk(size_t size) noexcept {
  size_t chunkSize = _nextChunk;
  const size_t needed = size + RoundUp8(sizeof(Chunk));
  if (chunkSize < needed) chunkSize = needed;
  void* room = ::operator new(chunkSize, std::nothrow);
  if (room == nullptr) return nullptr;
  Chunk* chunk = static_cast<Chunk*>(room);
  chunk->next = _chunks;
  _chunks = chunk;
  // What was left of the former chunk stays unused until the arena goes.
  _at = static_cast<uint8_t*>(room) + RoundUp8(sizeof(Chunk));
  _left = chunkSize - RoundUp8(sizeof(Chunk));
  if (_nextChunk < kLargestChunk) _nextChunk *= 2;
  void* placed = _at;
  _at += size;
  _left -= size;
  return placed;
}

namespace kel {

void* AllocateTaggedOnHeap(size_t size) noexcept {
  uint8_t* room = static_cast<uint8_t*>(::operator new(size + kTagRoom, std::nothrow));
  if (room == nullptr) return nullptr;
  room[0] = kFromHeap;
  return room + kTagRoom;
}

void FreeTaggedOnHeap(uint8_t* room) noexcept { ::operator delete(room); }

}  // namespace kel
