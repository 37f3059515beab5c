// Saving a container: a new catalogue block describing the catalogue and the
// free space is written into room that holds nothing current, made durable,
// then the envelope is switched to it and made durable, and only then does the
// room of the previous block become free.
#ifndef SRC_CONTAINER_SAVE_CATALOGUE_H_
#define SRC_CONTAINER_SAVE_CATALOGUE_H_

#include <cstdint>

#include "kelsyscompfile/types.h"

class KELNmdContainer;

namespace kel {

// Settles what the next block holds (drops versions of entries not live,
// releases previous versions), reserves its region (a multiple of 1024 bytes
// with more than 1024 spare) and records it in blockOffset/blockLength.
// *size is the block length, 0 for an empty catalogue (S_OK then). Returns the
// allocator's failure (nothing reserved) or STG_E_INSUFFICIENTMEMORY.
HRESULT ReserveBlock(KELNmdContainer* container, uint32_t* offset, uint32_t* length,
                     uint32_t* size);

// Writes the new catalogue block and switches the envelope to it.
// STG_E_INVALIDHEADER for an empty catalogue (nothing written). A failure
// before the switch leaves the envelope and the previous block as they were
// and returns the reserved region to free space; a failed envelope write or
// flush after it keeps both blocks' room out of use.
HRESULT SaveCatalogue(KELNmdContainer* container);

}  // namespace kel

#endif  // SRC_CONTAINER_SAVE_CATALOGUE_H_
