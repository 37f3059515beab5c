/*
 * Reads the platform layer's clock afresh on each call, keeping nothing.
 */
#include "src/contracts/clock.h"

#include "src/platform/platform.h"

namespace kel {

FILETIME Now() { return platform::Platform::Get().CurrentFileTime(); }

}  // namespace kel
