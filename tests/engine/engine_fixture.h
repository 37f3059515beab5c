// Documents on a memory byte array driven through the own storage object, and
// small helpers to write, read and list their elements.
#ifndef TESTS_ENGINE_ENGINE_FIXTURE_H_
#define TESTS_ENGINE_ENGINE_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelsyscompfile/int_storage.h"
#include "kelsyscompfile/interfaces.h"
#include "kelsyscompfile/mem_lock_bytes.h"

namespace kel {
namespace test {

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kRWT = kRW | STGM_TRANSACTED;
constexpr uint32_t kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;

// One element as enumerated.
struct Listed {
  std::u16string name;
  uint32_t type;
  uint64_t size;
  bool operator==(const Listed& o) const {
    return name == o.name && type == o.type && size == o.size;
  }
};

class MemDoc {
 public:
  MemDoc();
  ~MemDoc();
  MemDoc(const MemDoc&) = delete;
  MemDoc& operator=(const MemDoc&) = delete;

  // Creates a new document on the byte array; the root is root().
  HRESULT Create(uint32_t mode = kRW | STGM_CREATE);
  // Releases the root (if any) and opens the document again.
  HRESULT Reopen(uint32_t mode = kRW);
  // Releases the root without committing.
  void Drop();
  KELIStorage* root() const { return _root; }
  KELNmdMemLockBytes* bytes() const { return _bytes; }

 private:
  KELNmdMemLockBytes* _bytes;
  KELIStorage* _root;
};

// A new stream written with `data` and released.
HRESULT PutStream(KELIStorage* stg, const char16_t* name, const std::string& data,
                  uint32_t mode = kRW);
// The whole content of a stream (opened and released), or "<rc>" on failure.
std::string GetStream(KELIStorage* stg, const char16_t* name, uint32_t mode = kRead);
// Everything a stream still delivers from where it stands.
std::string ReadAll(KELIFStream* stream);
// Every child in enumeration order; empty on failure (and *rc set).
std::vector<Listed> List(KELIStorage* stg, HRESULT* rc = nullptr);
std::string Hex(HRESULT rc);

}  // namespace test
}  // namespace kel

#endif  // TESTS_ENGINE_ENGINE_FIXTURE_H_
