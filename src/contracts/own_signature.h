// The own format's signature: the first eight bytes of every own container,
// "K3_CFV2" and a NUL for the current envelope, "K3_CFV1" and a NUL for the
// older layout that is still read. Every floor that tells an own container by
// its first bytes asks here.
#ifndef SRC_CONTRACTS_OWN_SIGNATURE_H_
#define SRC_CONTRACTS_OWN_SIGNATURE_H_

#include <cstdint>

namespace kel {

constexpr uint32_t kOwnSignatureSize = 8;
extern const uint8_t kOwnSignatureCurrent[kOwnSignatureSize];  // "K3_CFV2" and a zero byte
extern const uint8_t kOwnSignatureOlder[kOwnSignatureSize];    // "K3_CFV1" and a zero byte

enum class OwnSignature { kNone, kCurrent, kOlder };

// Which signature the bytes at `head` carry. REQUIRES: kOwnSignatureSize
// readable bytes at `head`.
OwnSignature ReadOwnSignature(const uint8_t* head);

}  // namespace kel

#endif  // SRC_CONTRACTS_OWN_SIGNATURE_H_
