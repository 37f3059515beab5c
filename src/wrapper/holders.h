// What the wrappers hold: the interface references behind a KELNmdStorage or
// a KELNmdStream. A wrapper owns its holder; a holder owns one reference on
// each interface it holds.
#ifndef SRC_WRAPPER_HOLDERS_H_
#define SRC_WRAPPER_HOLDERS_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"

// The holder of a storage wrapper: every storage opened through OpenStorage
// and a root on a host's storage; the base of the two root holders.
class KELNmdStgHolder {
 public:
  KELNmdStgHolder();
  // Releases storage and enumerator, each if present; no file work.
  virtual ~KELNmdStgHolder();
  KELNmdStgHolder(const KELNmdStgHolder&) = delete;
  KELNmdStgHolder& operator=(const KELNmdStgHolder&) = delete;

  // Releases the storage (the argument only matters to root holders). S_OK.
  virtual HRESULT Close(int discard);
  // 1 here, 0 in the root holders.
  virtual int IsPlain() const;
  // The old document of a root in a safe save or rewrite (borrowed), or null.
  virtual KELIStorage* OldStorage() const;

  KELIStorage* storage;         // one reference; null once closed
  KELIEnumSTATSTG* enumerator;  // the wrapper's running enumeration, or null
};

// The holder of a stream wrapper.
class KELNmdStreamHolder {
 public:
  KELNmdStreamHolder();
  // Releases stream if present.
  virtual ~KELNmdStreamHolder();
  KELNmdStreamHolder(const KELNmdStreamHolder&) = delete;
  KELNmdStreamHolder& operator=(const KELNmdStreamHolder&) = delete;

  KELIFStream* stream;  // one reference; null once closed
  uint32_t written;     // bytes written through the wrapper, modulo 2^32
};

#endif  // SRC_WRAPPER_HOLDERS_H_
