// The wrapper floor's own way to make, destroy and look inside KELNmdStorage
// and KELNmdStream, whose constructors and destructors hosts cannot reach.
#ifndef SRC_WRAPPER_WRAPPER_ACCESS_H_
#define SRC_WRAPPER_WRAPPER_ACCESS_H_

#include <new>

#include "kelsyscompfile/storage.h"
#include "src/wrapper/holders.h"

class KELNmdWrapperAccess {
 public:
  // A wrapper without holder, or null when memory ran out.
  static KELNmdStorage* NewStorage() { return new (std::nothrow) KELNmdStorage(); }
  static KELNmdStream* NewStream() { return new (std::nothrow) KELNmdStream(); }
  // Destroys the wrapper and the holder it has (null is fine).
  static void Delete(KELNmdStorage* wrapper) { delete wrapper; }
  static void Delete(KELNmdStream* wrapper) { delete wrapper; }
  static KELNmdStgHolder*& Holder(KELNmdStorage* wrapper) { return wrapper->_holder; }
  static KELNmdStreamHolder*& Holder(KELNmdStream* wrapper) { return wrapper->_holder; }
};

namespace kel {
namespace wrapper {

// Destroys a wrapper (and its holder) at scope exit unless Release()d: the
// failure paths of the opening functions leave nothing allocated.
template <typename Wrapper>
class WrapperGuard {
 public:
  explicit WrapperGuard(Wrapper* wrapper) : _wrapper(wrapper) {}
  ~WrapperGuard() { KELNmdWrapperAccess::Delete(_wrapper); }
  WrapperGuard(const WrapperGuard&) = delete;
  WrapperGuard& operator=(const WrapperGuard&) = delete;
  Wrapper* get() const { return _wrapper; }
  Wrapper* Release() {
    Wrapper* kept = _wrapper;
    _wrapper = nullptr;
    return kept;
  }

 private:
  Wrapper* _wrapper;
};

}  // namespace wrapper
}  // namespace kel

#endif  // SRC_WRAPPER_WRAPPER_ACCESS_H_
