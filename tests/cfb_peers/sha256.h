// SHA-256 over bytes given piece by piece, so that a test can hash a stream
// as it reads it and compare with a peer's digest without holding it whole.
#ifndef TESTS_CFB_PEERS_SHA256_H_
#define TESTS_CFB_PEERS_SHA256_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace kel {
namespace test {

class Sha256 {
 public:
  Sha256();
  void Add(const void* data, size_t size);
  // The digest as 64 lower-case hexadecimal digits; the object is spent.
  std::string HexDigest();

 private:
  void Block(const uint8_t* block);

  uint32_t _state[8];
  uint8_t _pending[64];
  size_t _pendingSize = 0;
  uint64_t _totalBytes = 0;
};

// The digest of `bytes` in one call.
std::string Sha256Hex(const std::string& bytes);

}  // namespace test
}  // namespace kel

#endif  // TESTS_CFB_PEERS_SHA256_H_
