// Small owners for the failure paths: a counted reference given back when its
// owner goes, a slot emptied before its reference is given back, and a record
// whose name (task memory) is freed when it goes.
#ifndef SRC_CONTRACTS_OWNERS_H_
#define SRC_CONTRACTS_OWNERS_H_

#include <memory>

#include "kelsyscompfile/functions.h"

namespace kel {

struct ReferenceReleaser {
  template <typename Counted>
  void operator()(Counted* object) const {
    object->Release();
  }
};

// Owns one reference on an object counted by AddRef and Release; release()
// hands it on.
template <typename Counted>
using Reference = std::unique_ptr<Counted, ReferenceReleaser>;

// Gives back the reference held at *slot, if any, emptying the slot first so
// that nothing the release reaches finds a reference already given back.
template <typename Counted>
void ReleaseInto(Counted** slot) {
  Counted* gone = *slot;
  *slot = nullptr;
  if (gone != nullptr) gone->Release();
}

// A cleared STATSTG whose name, if a Stat or a Next filled one, is freed when
// the record goes.
struct OwnedStat {
  OwnedStat() { KELNmdClearStatStg(&record); }
  ~OwnedStat() { KELNmdTaskMemFree(record.pwcsName); }
  OwnedStat(const OwnedStat&) = delete;
  OwnedStat& operator=(const OwnedStat&) = delete;

  STATSTG record;
};

}  // namespace kel

#endif  // SRC_CONTRACTS_OWNERS_H_
