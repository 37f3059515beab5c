// Shared helpers of the standard compound file tests: the fixtures of
// tests/data/cfb with their expected content, memory byte arrays over
// copies of them, a reader of whole trees through the interfaces, and
// little-endian patches for damaged variants.
#ifndef TESTS_CFB_CFB_FIXTURE_H_
#define TESTS_CFB_CFB_FIXTURE_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "kelsyscompfile/interfaces.h"
#include "tests/support/json_value.h"

namespace kel {
namespace test {

// The fixture files that come with an expected-content JSON.
extern const char* const kCfbFixtures[10];

std::string CfbFixturePath(const std::string& name);
// The whole file; empty when it cannot be read.
std::string ReadCfbFixture(const std::string& name);
// The fixture's expected content; false when it cannot be read or parsed.
bool ReadCfbExpectation(const std::string& name, JsonValue* json);

// A memory byte array over a copy of `content` (count 1, the caller's).
KELILockBytes* MemoryBytesOf(const std::string& content);

// What a reader sees of one element.
struct ElementFacts {
  uint32_t type = 0;
  uint64_t size = 0;
  std::string sha256;  // streams only
  std::string clsid;   // as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
  uint32_t stateBits = 0;
  uint64_t created = 0;
  uint64_t modified = 0;
  uint32_t children = 0;  // storages only
};
bool operator==(const ElementFacts& a, const ElementFacts& b);
void PrintTo(const ElementFacts& facts, std::ostream* os);

using Tree = std::map<std::string, ElementFacts>;  // by path: UTF-8 names joined by '/'

// Every element below `storage`, each stream read whole in pieces of
// `piece` bytes and checked against its own Stat. S_OK or the first failure.
HRESULT ReadTree(KELIStorage* storage, Tree* tree, uint32_t piece = 4096);
// The facts of `storage` itself (its children counted by enumeration).
HRESULT FactsOfStorage(KELIStorage* storage, ElementFacts* facts);
// The tree and the root as the expected content states them.
void ExpectedTree(const JsonValue& json, Tree* tree, ElementFacts* root);

std::string GuidText(const GUID& id);
std::string Utf8Of(const KELCHAR* name);

void Put16(std::string* bytes, uint64_t offset, uint16_t value);
void Put32(std::string* bytes, uint64_t offset, uint32_t value);
uint32_t Get32(const std::string& bytes, uint64_t offset);

constexpr uint32_t kReadMode = STGM_READ | STGM_SHARE_DENY_WRITE;

}  // namespace test
}  // namespace kel

#endif  // TESTS_CFB_CFB_FIXTURE_H_
