// A loop of commits whose every state can be recognised: state n holds a
// counter stream "state n", a data stream of a length of its own, and in
// storage "box" four items, of which state n rewrote item n % 4. Each new
// state destroys and remakes streams, so that saves keep freeing room and
// handing it out again.
#ifndef TESTS_RELIABILITY_COMMIT_LOOP_H_
#define TESTS_RELIABILITY_COMMIT_LOOP_H_

#include <cstdint>
#include <string>

#include "kelsyscompfile/interfaces.h"
#include "tests/support/tree_dump.h"

namespace kel {
namespace test {

std::string CounterText(uint32_t state);
std::string DataOf(uint32_t state);

// The whole tree of state n.
TreeDump LoopState(uint32_t n);
// Fills a new, empty root with state 0 and commits it.
HRESULT WriteFirstLoopState(KELIStorage* root);
// Turns state n - 1 into state n and commits the root; `box` is the root's
// "box", open for writing; streams are opened with `streamMode` (transacted
// below a transacted root).
HRESULT WriteLoopState(KELIStorage* root, KELIStorage* box, uint32_t n,
                       uint32_t streamMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE);

}  // namespace test
}  // namespace kel

#endif  // TESTS_RELIABILITY_COMMIT_LOOP_H_
