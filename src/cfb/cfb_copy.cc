/*
 * Copies streams and whole storage trees from one storage to another. CopyTree walks the tree with
 * a stack of frames in place of recursion: CopyLevel copies the streams of a storage at once and
 * pushes a frame for each child storage. A commit frame lying beneath those comes up when the
 * whole subtree is done, so inner storages commit before outer ones. A failed element does not
 * stop the walk; its error is remembered and returned at the end.
 */
#include "src/cfb/cfb_copy.h"

#include <new>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "src/cfb/cfb_stream.h"
#include "src/contracts/modes.h"

namespace kel {
namespace cfb {

namespace {

// Structured storage requires child elements to be opened with exclusive sharing, even for
// reading.
constexpr uint32_t kSourceMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

// Compares exactly, case included. For "ab" and "abc" the loop stops at the first one's
// terminator, and 0 against 'c' gives false.
bool SameName(const KELCHAR* a, const KELCHAR* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// The two flags leave out a whole kind; the null-terminated name list applies to streams and
// storages alike.
bool Excluded(const Exclusions& exclude, const STATSTG& stat) {
  if (stat.type == STGTY_STREAM && exclude.streams) return true;
  if (stat.type == STGTY_STORAGE && exclude.storages) return true;
  for (SNB name = exclude.names; name != nullptr && *name != nullptr; ++name) {
    if (SameName(*name, stat.pwcsName)) return true;
  }
  return false;
}

// The mode a destination's new children need: transacted under a
// transacted storage.
uint32_t ChildMode(KELIStorage* destination) {
  STATSTG stat;
  KELNmdClearStatStg(&stat);
  uint32_t mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  // When Stat fails, the mode stays direct.
  if (destination->Stat(&stat, STATFLAG_NONAME) == S_OK && IsTransacted(stat.grfMode)) {
    mode |= STGM_TRANSACTED;
  }
  KELNmdTaskMemFree(stat.pwcsName);
  return mode;
}

// Without `replace`, a taken name gives STG_E_FILEALREADYEXISTS and the existing element stays.
// With it, the element of that name is destroyed and the stream made anew, so no old bytes remain
// behind shorter content.
HRESULT CopyOneStream(KELIStorage* source, const KELCHAR* name, KELIStorage* destination,
                      const KELCHAR* newName, bool replace) {
  KELIFStream* from = nullptr;
  HRESULT rc = source->OpenStream(name, nullptr, kSourceMode, 0, &from);
  if (rc != S_OK) return rc;
  const uint32_t mode = ChildMode(destination);
  KELIFStream* to = nullptr;
  rc = destination->CreateStream(newName, mode, 0, 0, &to);
  if (rc == STG_E_FILEALREADYEXISTS && replace) {
    rc = destination->DestroyElement(newName);
    if (rc == S_OK) rc = destination->CreateStream(newName, mode, 0, 0, &to);
  }
  if (rc == S_OK) {
    ULARGE_INTEGER all;
    all.QuadPart = UINT64_MAX;
    rc = kel::cfb::CopyStream(from, to, all, nullptr, nullptr);
    // A transacted stream loses its writes when released uncommitted. After a failed copy that is
    // what happens here.
    if (rc == S_OK && IsTransacted(mode)) rc = to->Commit(STGC_DEFAULT);
    to->Release();
  }
  from->Release();
  return rc;
}

// Opens (or makes) the destination storage of a copy.
HRESULT TargetStorage(KELIStorage* destination, const KELCHAR* name, bool merge,
                      KELIStorage** out) {
  // With `merge`, an existing storage is opened and keeps its other children; without it, the
  // taken name is the caller's error.
  const uint32_t mode = ChildMode(destination);
  HRESULT rc = destination->CreateStorage(name, mode, 0, 0, out);
  if (rc != STG_E_FILEALREADYEXISTS || !merge) return rc;
  rc = destination->OpenStorage(name, nullptr, mode, nullptr, 0, out);
  if (rc == S_OK) return rc;
  // The name is a stream's: it goes.
  *out = nullptr;
  rc = destination->DestroyElement(name);
  return rc == S_OK ? destination->CreateStorage(name, mode, 0, 0, out) : rc;
}

HRESULT CopyLabels(KELIStorage* source, KELIStorage* destination) {
  STATSTG stat;
  KELNmdClearStatStg(&stat);
  HRESULT rc = source->Stat(&stat, STATFLAG_NONAME);
  KELNmdTaskMemFree(stat.pwcsName);
  if (rc != S_OK) return rc;
  // The state bits are tried even if the class failed, and the mask of all ones sets all 32 of
  // them. An error from SetClass is the one returned.
  rc = destination->SetClass(stat.clsid);
  // A destination that holds no state bits is no reason to stop.
  const HRESULT bits = destination->SetStateBits(stat.grfStateBits, 0xFFFFFFFFu);
  if (rc == S_OK && bits != STG_E_UNIMPLEMENTEDFUNCTION) rc = bits;
  return rc;
}

// A frame holds one reference on its destination and, unless it is a commit frame, one on its
// source; the loop in CopyTree releases them.
struct Frame {
  KELIStorage* source;
  KELIStorage* destination;
  bool commit;  // the copy below is done: commit the destination
};

// Copies the children of the frame's source into its destination, pushing a
// frame for each child storage.
HRESULT CopyLevel(const Frame& frame, const Exclusions* exclude, std::vector<Frame>* stack) {
  HRESULT first = CopyLabels(frame.source, frame.destination);
  KELIEnumSTATSTG* list = nullptr;
  HRESULT rc = frame.source->EnumElements(0, nullptr, 0, &list);
  if (rc != S_OK) return rc;
  STATSTG stat;
  uint32_t got = 0;
  while (list->Next(1, &stat, &got) == S_OK && got == 1) {
    rc = S_OK;
    if (exclude != nullptr && Excluded(*exclude, stat)) {
      // left out
    } else if (stat.type == STGTY_STREAM) {
      // Replaces a stream of the same name, as this copy merges into what the destination holds.
      rc = CopyOneStream(frame.source, stat.pwcsName, frame.destination, stat.pwcsName, true);
    } else {
      KELIStorage* from = nullptr;
      KELIStorage* to = nullptr;
      rc = frame.source->OpenStorage(stat.pwcsName, nullptr, kSourceMode, nullptr, 0, &from);
      if (rc == S_OK) rc = TargetStorage(frame.destination, stat.pwcsName, true, &to);
      if (rc == S_OK) {
        stack->push_back(Frame{from, to, false});
        // The frame owns both references now; null keeps the release below from dropping one of
        // them.
        from = nullptr;
      }
      if (from != nullptr) from->Release();
    }
    // Keeps the first error and goes on with the next element.
    if (first == S_OK) first = rc;
    KELNmdTaskMemFree(stat.pwcsName);
  }
  list->Release();
  return first;
}

HRESULT CopyTree(KELIStorage* source, KELIStorage* destination, const Exclusions* exclude) {
  std::vector<Frame> stack;
  // Frames release what they hold, so the caller's two storages need references of their own.
  source->AddRef();
  destination->AddRef();
  HRESULT first = S_OK;
  try {
    stack.push_back(Frame{source, destination, false});
    while (!stack.empty()) {
      // A copy, not a reference, because the pushes below may move the vector's memory.
      Frame frame = stack.back();
      stack.pop_back();
      HRESULT rc = S_OK;
      if (frame.commit) {
        STATSTG stat;
        KELNmdClearStatStg(&stat);
        // The top destination is the caller's to commit.
        if (frame.destination != destination &&
            frame.destination->Stat(&stat, STATFLAG_NONAME) == S_OK && IsTransacted(stat.grfMode)) {
          rc = frame.destination->Commit(STGC_DEFAULT);
        }
        frame.destination->Release();
      } else {
        // Exclusions apply to the top level alone; child storages are copied whole.
        const bool top = frame.source == source;
        // Pushed before CopyLevel so that it lies under the children's frames. For a root with one
        // child A, the order is: expand root, expand A, commit A, finish root. It takes over the
        // destination's reference, and its null source leaves nothing else to release.
        stack.push_back(Frame{nullptr, frame.destination, true});
        rc = CopyLevel(frame, top ? exclude : nullptr, &stack);
        frame.source->Release();
      }
      if (first == S_OK) first = rc;
    }
  } catch (const std::bad_alloc&) {
    for (const Frame& frame : stack) {
      if (frame.source != nullptr) frame.source->Release();
      frame.destination->Release();
    }
    return STG_E_INSUFFICIENTMEMORY;
  }
  return first;
}

}  // namespace

// Merges into `destination`, which is not committed here: for a transacted one that is left to the
// caller.
HRESULT CopyChildren(KELIStorage* source, KELIStorage* destination, const Exclusions& exclude) {
  return CopyTree(source, destination, &exclude);
}

// Copies one element under a name that must still be free in the destination, for a storage as for
// a stream.
HRESULT CopyElement(KELIStorage* source, const KELCHAR* name, uint32_t type,
                    KELIStorage* destination, const KELCHAR* newName) {
  if (type == STGTY_STREAM) return CopyOneStream(source, name, destination, newName, false);
  KELIStorage* from = nullptr;
  KELIStorage* to = nullptr;
  HRESULT rc = source->OpenStorage(name, nullptr, kSourceMode, nullptr, 0, &from);
  if (rc == S_OK) rc = TargetStorage(destination, newName, false, &to);
  if (rc == S_OK) rc = CopyTree(from, to, nullptr);
  if (to != nullptr) {
    STATSTG stat;
    KELNmdClearStatStg(&stat);
    // CopyTree leaves its top destination uncommitted, so the new storage is committed here, and
    // only if everything below it was copied.
    if (rc == S_OK && to->Stat(&stat, STATFLAG_NONAME) == S_OK && IsTransacted(stat.grfMode)) {
      rc = to->Commit(STGC_DEFAULT);
    }
    to->Release();
  }
  if (from != nullptr) from->Release();
  return rc;
}

}  // namespace cfb
}  // namespace kel
