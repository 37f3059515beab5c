// The envelope: the 64-byte preamble at offset 0 that says where the current
// catalogue block lies ("K3_CFV2"), or the older layout whose block ends the
// byte array and is found from its trailer ("K3_CFV1").
#ifndef SRC_CONTAINER_ENVELOPE_H_
#define SRC_CONTAINER_ENVELOPE_H_

#include <cstdint>

#include "kelsyscompfile/types.h"

class KELNmdFileContext;

namespace kel {

// Locates the current catalogue block: its offset, its length and its size
// (equal to the length). STG_E_INVALIDPOINTER without byte array;
// STG_E_READFAULT when the preamble (or a "K3_CFV1" trailer) cannot be read in
// full; STG_E_INVALIDHEADER for an unknown magic, a bad "K3_CFV2" tail, unset
// positions, or a "K3_CFV1" array without a usable trailer. Reads only inside
// the byte array. The outputs are 0 on failure.
HRESULT DetectEnvelope(KELNmdFileContext* context, uint32_t* size, uint32_t* offset,
                       uint32_t* length);

// Scans a byte array of byteArraySize bytes backwards, in chunks of 1000, for
// the last chunk holding a trailer marker; the block is the L bytes ending with
// that trailer. STG_E_INVALIDHEADER when no marker is found or L reaches
// before the array's start; a failed read's own code. Outputs 0 on failure.
HRESULT ScanForTrailer(KELNmdFileContext* context, uint32_t byteArraySize, uint32_t* size,
                       uint32_t* offset, uint32_t* length);

// Writes the preamble of a new, never saved container at offset 0.
HRESULT WriteNewEnvelope(KELNmdFileContext* context);

// Whether the 64 bytes of `preamble` are those of a container created and
// never saved: "K3_CFV2", a tail that detection accepts, and both positions
// unset. Only a create leaves both unset (a save sets both with one write),
// and such a container holds the root storage alone.
bool IsNeverSavedPreamble(const uint8_t* preamble);

// IsNeverSavedPreamble of the byte array's first 64 bytes; false when they
// cannot be read in full.
bool IsNeverSaved(KELNmdFileContext* context);

// Reads the preamble, points it at the block (offset, length) and writes it
// back with one 64-byte write. *touched says whether the write was attempted
// (the envelope on the medium may then have changed even on failure).
HRESULT PointEnvelope(KELNmdFileContext* context, uint32_t offset, uint32_t length, bool* touched);

}  // namespace kel

#endif  // SRC_CONTAINER_ENVELOPE_H_
