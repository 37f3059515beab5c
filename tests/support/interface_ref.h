// One reference to an interface, given back when the holder goes: the tests'
// owner of what the library hands out.
#ifndef TESTS_SUPPORT_INTERFACE_REF_H_
#define TESTS_SUPPORT_INTERFACE_REF_H_

namespace kel {
namespace test {

template <typename T>
class Ref {
 public:
  Ref() = default;
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return _p; }
  T* operator->() const { return _p; }
  // Where a call stores a new reference; one held before is given back first.
  T** out() {
    Reset();
    return &_p;
  }
  void Reset() {
    if (_p != nullptr) _p->Release();
    _p = nullptr;
  }

 private:
  T* _p = nullptr;
};

}  // namespace test
}  // namespace kel

#endif  // TESTS_SUPPORT_INTERFACE_REF_H_
