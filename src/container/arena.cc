#include "src/container/arena.h"

#include <cstring>

namespace {

// Every tagged record is preceded by this much room, which keeps it aligned
// to 16 and holds the tag in its first byte.
constexpr size_t kTagRoom = 16;
constexpr uint8_t kFromHeap = 0x48;   // 'H'
constexpr uint8_t kFromArena = 0x41;  // 'A'
constexpr size_t kLargestChunk = 0x100000;

size_t RoundUp16(size_t size) { return (size + 15) & ~static_cast<size_t>(15); }

}  // namespace

KELNmdArena::~KELNmdArena() {
  while (_chunks != nullptr) {
    Chunk* next = _chunks->next;
    ::operator delete(_chunks);
    _chunks = next;
  }
}

void* KELNmdArena::Allocate(size_t size) noexcept {
  size = RoundUp16(size);
  if (size > _left) {
    size_t chunkSize = _nextChunk;
    const size_t needed = size + RoundUp16(sizeof(Chunk));
    if (chunkSize < needed) chunkSize = needed;
    void* room = ::operator new(chunkSize, std::nothrow);
    if (room == nullptr) return nullptr;
    Chunk* chunk = static_cast<Chunk*>(room);
    chunk->next = _chunks;
    _chunks = chunk;
    _at = static_cast<uint8_t*>(room) + RoundUp16(sizeof(Chunk));
    _left = chunkSize - RoundUp16(sizeof(Chunk));
    if (_nextChunk < kLargestChunk) _nextChunk *= 2;
  }
  void* placed = _at;
  _at += size;
  _left -= size;
  return placed;
}

namespace kel {

void* AllocateTagged(size_t size, KELNmdArena* arena) noexcept {
  uint8_t* room = nullptr;
  if (arena != nullptr) {
    room = static_cast<uint8_t*>(arena->Allocate(size + kTagRoom));
    if (room != nullptr) room[0] = kFromArena;
  } else {
    room = static_cast<uint8_t*>(::operator new(size + kTagRoom, std::nothrow));
    if (room != nullptr) room[0] = kFromHeap;
  }
  return room != nullptr ? room + kTagRoom : nullptr;
}

void FreeTagged(void* record) noexcept {
  if (record == nullptr) return;
  uint8_t* room = static_cast<uint8_t*>(record) - kTagRoom;
  if (room[0] == kFromHeap) ::operator delete(room);
}

}  // namespace kel
