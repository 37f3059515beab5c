#include "src/container/save_catalogue.h"

namespace kel {
HRESULT ReserveBlock(KELNmdContainer*, uint32_t* offset, uint32_t* length, uint32_t* size) {
  *offset = *length = *size = 0;
  return E_FAIL;
}
HRESULT SaveCatalogue(KELNmdContainer*) { return E_FAIL; }
}  // namespace kel
