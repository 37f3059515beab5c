// Ref, the holder of one counted reference to a library object.
#ifndef TOOLS_KELCF_REF_H_
#define TOOLS_KELCF_REF_H_

namespace kelcf {

// Counted references, released when the holder goes.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : _p(p) {}
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : _p(o._p) { o._p = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Reset();
      _p = o._p;
      o._p = nullptr;
    }
    return *this;
  }
  T* get() const { return _p; }
  T* operator->() const { return _p; }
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

}  // namespace kelcf

#endif  // TOOLS_KELCF_REF_H_
