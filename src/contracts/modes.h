// The parts of an STGM mode that the library looks at, for every floor.
#ifndef SRC_CONTRACTS_MODES_H_
#define SRC_CONTRACTS_MODES_H_

#include <cstdint>

namespace kel {

// (mode & 0xF): 0 read, 1 write, 2 read and write.
inline uint32_t AccessOf(uint32_t mode) { return mode & 0xFu; }
// Exactly STGM_TRANSACTED among the transaction bits.
inline bool IsTransacted(uint32_t mode) { return (mode & 0xF0000u) == 0x10000u; }
// Any transaction bit.
inline bool HasTransactionBit(uint32_t mode) { return (mode & 0xF0000u) != 0; }

}  // namespace kel

#endif  // SRC_CONTRACTS_MODES_H_
