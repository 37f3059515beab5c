/*
 * Builds numbered document states twice, as an expected tree in memory and as writes to a real
 * storage, so that a document found later can be matched to one state. Both sides take their
 * contents from the same functions of the state number. States must be written in order from 0,
 * since each later one rewrites a single item and relies on the others already there.
 */
#include "tests/reliability/commit_loop.h"

#include "tests/reliability/workload.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace test {

namespace {

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kItems = 4;

// The offset keeps item seeds apart from DataOf's seeds for states below 100000.
std::string ItemOf(uint32_t state) { return Pattern(100000u + state, 50 + state % 700u); }
std::u16string ItemName(uint32_t k) { return u"item" + Widen(std::to_string(k)); }

// A stream made anew with `data` in place of the old one.
HRESULT Replace(KELIStorage* stg, const KELCHAR* name, const std::string& data, uint32_t mode) {
  HRESULT rc = stg->DestroyElement(name);
  if (rc != S_OK) return rc;
  return PutStream(stg, name, data, mode);
}

}  // namespace

std::string CounterText(uint32_t state) { return "state " + std::to_string(state); }
// State 7 gives 4291 % 4000 = 291, so 491 bytes: lengths shrink as well as grow.
std::string DataOf(uint32_t state) { return Pattern(state, 200 + (state * 613u) % 4000u); }

TreeDump LoopState(uint32_t n) {
  TreeDump t;
  t["/"] = StorageValue(CLSID{});
  t["/counter"] = StreamValue(CounterText(n));
  t["/data"] = StreamValue(DataOf(n));
  t["/box"] = StorageValue(CLSID{});
  for (uint32_t k = 0; k < kItems; ++k) {
    // The last state at or before n that rewrote item k; state 0 wrote all.
    uint32_t last = 0;
    // For n = 6, items 0 to 3 date from states 4, 5, 6 and 3.
    for (uint32_t s = n; s > 0; --s) {
      if (s % kItems == k) {
        last = s;
        break;
      }
    }
    t["/box/item" + std::to_string(k)] = StreamValue(ItemOf(last));
  }
  return t;
}

HRESULT WriteFirstLoopState(KELIStorage* root) {
  HRESULT rc = PutStream(root, u"counter", CounterText(0));
  if (rc == S_OK) rc = PutStream(root, u"data", DataOf(0));
  if (rc != S_OK) return rc;
  Ref<KELIStorage> box;
  rc = root->CreateStorage(u"box", kRW, 0, 0, box.out());
  for (uint32_t k = 0; rc == S_OK && k < kItems; ++k) {
    rc = PutStream(box.get(), ItemName(k).c_str(), ItemOf(0));
  }
  if (rc == S_OK) rc = box->Commit(0);
  if (rc == S_OK) rc = root->Commit(0);
  return rc;
}

HRESULT WriteLoopState(KELIStorage* root, KELIStorage* box, uint32_t n, uint32_t streamMode) {
  HRESULT rc = RewriteStream(root, u"counter", CounterText(n), streamMode);
  if (rc == S_OK) rc = Replace(root, u"data", DataOf(n), streamMode);
  if (rc == S_OK) rc = Replace(box, ItemName(n % kItems).c_str(), ItemOf(n), streamMode);
  // The box commits first: when transacted, its changes reach the root only then, and the root's
  // commit would miss them otherwise.
  if (rc == S_OK) rc = box->Commit(0);
  if (rc == S_OK) rc = root->Commit(0);
  return rc;
}

}  // namespace test
}  // namespace kel
