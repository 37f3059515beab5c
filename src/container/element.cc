#include "src/container/element.h"

KELNmdElement::KELNmdElement()
    : id(0),
      kind(0),
      stat(),
      position(0),
      extentCount(0),
      extents(nullptr),
      container(nullptr),
      context(nullptr),
      refCount(1),
      _ownsContext(false) {}
KELNmdElement::KELNmdElement(uint32_t, KELNmdFileContext*, KELNmdContainer*, HRESULT& result, int)
    : KELNmdElement() {
  result = E_FAIL;
}
KELNmdElement::~KELNmdElement() {}
KELNmdElement* KELNmdElement::NewLoaded(const KELNmdElement&) { return nullptr; }
HRESULT KELNmdElement::NewCopy(const KELNmdElement&, KELNmdElement** copy) {
  *copy = nullptr;
  return E_FAIL;
}
HRESULT KELNmdElement::CreateChild(const KELCHAR*, uint16_t, uint32_t, KELNmdElement*, uint32_t,
                                   KELNmdElement** child) {
  *child = nullptr;
  return E_FAIL;
}
HRESULT KELNmdElement::ReadData(void*, uint32_t, uint32_t* read) {
  *read = 0;
  return E_FAIL;
}
HRESULT KELNmdElement::WriteData(const void*, uint32_t, uint32_t* written) {
  *written = 0;
  return E_FAIL;
}
HRESULT KELNmdElement::Flush(const KELCHAR*, uint32_t) { return E_FAIL; }
HRESULT KELNmdElement::MarkLive(uint32_t, uint32_t) { return E_FAIL; }
HRESULT KELNmdElement::NewId(uint32_t* id) {
  *id = 0;
  return E_FAIL;
}
uint32_t KELNmdElement::AddRef() { return ++refCount; }
uint32_t KELNmdElement::Release(int) { return 0; }
HRESULT KELNmdElement::OpenChild(uint32_t, uint32_t, KELNmdElement** child) {
  *child = nullptr;
  return E_FAIL;
}
void KELNmdElement::Rewind() { position = 0; }
HRESULT KELNmdElement::Stat(STATSTG* out) const {
  *out = stat;
  return S_OK;
}
HRESULT KELNmdElement::SetClass(const GUID& clsid) {
  stat.clsid = clsid;
  return S_OK;
}
HRESULT KELNmdElement::WriteBlock(const void*, uint32_t, uint32_t*) { return E_FAIL; }
void KELNmdElement::DropExtents(bool) {}
namespace kel {
void CopyStat(const STATSTG&, STATSTG*) {}
}  // namespace kel
