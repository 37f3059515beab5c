#include "src/container/free_space.h"

KELNmdFreeIndex::KELNmdFreeIndex(bool bySize) : _bySize(bySize) {}
bool KELNmdFreeIndex::Add(KELNmdExtent*) { return false; }
void KELNmdFreeIndex::Remove(KELNmdExtent*) {}
void KELNmdFreeIndex::Move(KELNmdExtent*, uint32_t, uint32_t) {}
KELNmdExtent* KELNmdFreeIndex::Floor(uint32_t) const { return nullptr; }
KELNmdExtent* KELNmdFreeIndex::Before(const KELNmdExtent*) const { return nullptr; }
KELNmdExtent* KELNmdFreeIndex::BestFit(uint32_t) const { return nullptr; }
void KELNmdFreeIndex::Clear() {}
namespace kel {
HRESULT Allocate(KELNmdContainer*, uint32_t, uint32_t, uint32_t*, uint32_t*, uint32_t*, int,
                 KELNmdExtent**) {
  return E_FAIL;
}
HRESULT FreeRun(KELNmdContainer*, KELNmdExtent*, KELNmdElement*) { return E_FAIL; }
HRESULT ReleaseRun(KELNmdContainer*, KELNmdExtent*) { return E_FAIL; }
HRESULT MergeFreeAndPending(KELNmdContainer*, KELNmdElement*) { return E_FAIL; }
void SwitchConfirmed(KELNmdContainer*) {}
void SwitchUncertain(KELNmdContainer*) {}
}  // namespace kel
