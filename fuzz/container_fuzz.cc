// Opens arbitrary bytes as a container in a memory byte array, loads the
// catalogue, reads every element's data and every storage's directory
// record, then tears everything down. Nothing may crash, hang, read out of
// bounds or leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/memory_bytes.h"
#include "kelsyscompfile/functions.h"
#include "src/container/catalog.h"
#include "src/container/container.h"
#include "src/container/element.h"
#include "src/container/open_container.h"
#include "src/engine/directory.h"

namespace {

// Reading is bounded: holes below a late extent read as zeros, and a damaged
// size could ask for gigabytes of them.
constexpr uint32_t kReadLimit = 1u << 20;

void ReadAll(KELNmdElement* element) {
  static uint8_t buffer[4096];
  element->position = 0;
  uint32_t total = 0;
  while (total < kReadLimit) {
    uint32_t got = 0;
    if (element->ReadData(buffer, sizeof buffer, &got) != S_OK || got == 0) break;
    total += got;
    if (element->stat.type != STGTY_STREAM) break;  // only streams move on
  }
  element->position = 0;
}

// A container that was accepted and then saved must open again.
void ExpectSavedCopyOpens(KELILockBytes* bytes) {
  STATSTG stat = {};
  if (bytes->Stat(&stat, STATFLAG_NONAME) != S_OK) return;
  std::vector<uint8_t> image(static_cast<size_t>(stat.cbSize.QuadPart));
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  uint32_t got = 0;
  if (!image.empty() &&
      bytes->ReadAt(at, image.data(), static_cast<uint32_t>(image.size()), &got) != S_OK) {
    return;
  }
  KELILockBytes* copy = kel::fuzz::MemoryCopy(image.data(), image.size());
  if (copy == nullptr) return;
  KELNmdElement* root = nullptr;
  KELCHAR* name = nullptr;
  HRESULT rc = kel::MakeRootElement(copy, nullptr, &name, STGM_READ, 0, &root);
  if (rc != S_OK) __builtin_trap();
  if (root != nullptr) root->Release(1);
  delete[] name;
  copy->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  KELILockBytes* bytes = kel::fuzz::MemoryCopy(data, size);
  if (bytes == nullptr) return 0;
  KELNmdElement* root = nullptr;
  KELCHAR* name = nullptr;
  HRESULT rc = kel::MakeRootElement(bytes, nullptr, &name, STGM_READWRITE, 0, &root);
  if (rc == S_OK && root != nullptr && root->container != nullptr) {
    KELNmdContainer* c = root->container;
    KELNmdCatalogEntry* e = c->catalogue.Root();
    // Every element's data, and every storage's directory.
    while (e != nullptr) {
      if (e->element != nullptr) {
        ReadAll(e->element);
        if (e->kind == STGTY_STORAGE) {
          KELNmdDirectory directory(nullptr, e->id);
          directory.Load(e->element);
          for (KELNmdDirEntry* d = directory.firstEntry; d != nullptr; d = d->next) {
            // Opening a child the way a storage does; a damaged directory
            // must not lead anywhere but to a refusal.
            KELNmdElement* child = nullptr;
            if (e->element->OpenChild(d->id, STGM_READ | STGM_TRANSACTED, &child) == S_OK) {
              ReadAll(child);
              child->Release(0);
            }
          }
        }
      }
      e = e->next;
      if (e == c->catalogue.Root()) break;
    }
    // Saving what was accepted must give a container that opens again.
    c->MarkLive(KELNmdContainerFace::kNoChildId, 2);
    KELNmdElement* current = c->catalogue.Root() != nullptr ? c->catalogue.Root()->element : nullptr;
    if (current != nullptr && current->Flush(name, 0) == S_OK) ExpectSavedCopyOpens(bytes);
  }
  if (root != nullptr) root->Release(1);
  delete[] name;
  bytes->Release();
  return 0;
}
