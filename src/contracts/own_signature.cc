/*
 * Tells the container's envelope by comparing its first eight bytes with two constants. The zero
 * byte counts too, so "K3_CFV2" followed by another value gives kNone.
 */
#include "src/contracts/own_signature.h"

#include <cstring>

namespace kel {

const uint8_t kOwnSignatureCurrent[kOwnSignatureSize] = {'K', '3', '_', 'C', 'F', 'V', '2', 0};
const uint8_t kOwnSignatureOlder[kOwnSignatureSize] = {'K', '3', '_', 'C', 'F', 'V', '1', 0};

OwnSignature ReadOwnSignature(const uint8_t* head) {
  if (std::memcmp(head, kOwnSignatureCurrent, kOwnSignatureSize) == 0) {
    return OwnSignature::kCurrent;
  }
  if (std::memcmp(head, kOwnSignatureOlder, kOwnSignatureSize) == 0) return OwnSignature::kOlder;
  return OwnSignature::kNone;
}

}  // namespace kel
