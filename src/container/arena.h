// KELNmdArena: room for the records that a load makes by the thousand
// (catalogue entries, element versions, extents), taken from the heap in large
// chunks and given back whole when its container goes, instead of one heap
// block per record.
//
// Records of these kinds are placed with kel::ArenaPlaced's operators: each
// carries a tag saying where its room came from, so that `delete` works the
// same on every record (arena room waits for its arena, heap room is freed).
#ifndef SRC_CONTAINER_ARENA_H_
#define SRC_CONTAINER_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <new>

class KELNmdArena {
 public:
  KELNmdArena() = default;
  // Frees every chunk. REQUIRES: no record placed here is used any more.
  ~KELNmdArena();

  // `size` bytes aligned to 8 (what its records need), or null when no
  // chunk could be had.
  void* Allocate(size_t size) noexcept {
    size = (size + 7) & ~static_cast<size_t>(7);
    if (size > _left) return AllocateInNewChunk(size);
    void* placed = _at;
    _at += size;
    _left -= size;
    return placed;
  }

  KELNmdArena(const KELNmdArena&) = delete;
  KELNmdArena& operator=(const KELNmdArena&) = delete;

 private:
  struct Chunk {
    Chunk* next;
  };
  // REQUIRES: size is a multiple of 8.
  void* AllocateInNewChunk(size_t size) noexcept;

  Chunk* _chunks = nullptr;
  uint8_t* _at = nullptr;
  size_t _left = 0;
  size_t _nextChunk = 0x10000;  // doubles up to 1 MiB
};

namespace kel {

// Every tagged record is preceded by this much room, which keeps it aligned
// to 8 (all its kinds need) and holds the tag in its first byte.
constexpr size_t kTagRoom = 8;
constexpr uint8_t kFromHeap = 0x48;   // 'H'
constexpr uint8_t kFromArena = 0x41;  // 'A'

void* AllocateTaggedOnHeap(size_t size) noexcept;

// Room for an object of `size` bytes from `arena`, or from the heap when
// arena is null, tagged for FreeTagged. Null when none could be had.
inline void* AllocateTagged(size_t size, KELNmdArena* arena) noexcept {
  if (arena == nullptr) return AllocateTaggedOnHeap(size);
  uint8_t* room = static_cast<uint8_t*>(arena->Allocate(size + kTagRoom));
  if (room == nullptr) return nullptr;
  room[0] = kFromArena;
  return room + kTagRoom;
}
void FreeTaggedOnHeap(uint8_t* room) noexcept;

// Gives back room that AllocateTagged handed out (null is ignored).
inline void FreeTagged(void* record) noexcept {
  if (record == nullptr) return;
  uint8_t* room = static_cast<uint8_t*>(record) - kTagRoom;
  if (room[0] == kFromHeap) FreeTaggedOnHeap(room);
}

// Base of the record classes that a load places in its container's arena:
// `new (arena) T(...)` places one there (null arena: the heap), every other
// `new` uses the heap, and `delete` suits both.
struct ArenaPlaced {
  static void* operator new(size_t size) {
    void* room = AllocateTagged(size, nullptr);
    if (room == nullptr) throw std::bad_alloc();
    return room;
  }
  static void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return AllocateTagged(size, nullptr);
  }
  static void* operator new(size_t size, KELNmdArena* arena) noexcept {
    return AllocateTagged(size, arena);
  }
  static void operator delete(void* room) noexcept { FreeTagged(room); }
  static void operator delete(void* room, const std::nothrow_t&) noexcept { FreeTagged(room); }
  static void operator delete(void* room, KELNmdArena*) noexcept { FreeTagged(room); }
};

}  // namespace kel

#endif  // SRC_CONTAINER_ARENA_H_
