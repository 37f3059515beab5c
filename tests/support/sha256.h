// SHA-256 of a byte sequence fed in pieces, for checking stream contents
// against digests recorded elsewhere.
#ifndef TESTS_SUPPORT_SHA256_H_
#define TESTS_SUPPORT_SHA256_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace kel {
namespace test {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t length);
  // The digest in lower-case hexadecimal; the object is spent afterwards.
  std::string HexDigest();

 private:
  void Block(const uint8_t* block);

  uint32_t _state[8];
  uint8_t _pending[64];
  size_t _pendingLength = 0;
  uint64_t _totalLength = 0;
};

// The digest of a whole string, in lower-case hexadecimal.
std::string Sha256Hex(const std::string& data);

}  // namespace test
}  // namespace kel

#endif  // TESTS_SUPPORT_SHA256_H_
