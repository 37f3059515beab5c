#include "src/container/open_container.h"

namespace kel {
HRESULT MakeRootElement(KELILockBytes*, const KELCHAR*, KELCHAR** rootName, uint32_t, int,
                        KELNmdElement** root) {
  *rootName = nullptr;
  *root = nullptr;
  return E_FAIL;
}
HRESULT OpenContainer(KELNmdFileContext*, KELILockBytes*, const KELCHAR*, uint32_t, KELCHAR**,
                      KELNmdElement*, KELNmdContainer** container, int) {
  *container = nullptr;
  return E_FAIL;
}
HRESULT LoadCatalogue(KELNmdContainer*, KELNmdElement*, KELCHAR**) { return E_FAIL; }
}  // namespace kel
