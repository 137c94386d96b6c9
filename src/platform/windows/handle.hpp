#pragma once
// System handles given back when they go out of scope: one owner, and a
// closer for each kind of handle.
#include <windows.h>

#include <type_traits>
#include <utility>

namespace harbolite::platform::win {

template <class T, class Close>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T h) : h_(h) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, T{})) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, T{}));
    return *this;
  }
  ~Owned() { reset(); }
  void reset(T h = T{}) {
    if (valid()) Close{}(h_);
    h_ = h;
  }
  T get() const { return h_; }
  T* out() { return &h_; }
  T operator->() const requires std::is_class_v<std::remove_pointer_t<T>> { return h_; }
  bool valid() const {
    if constexpr (requires { Close::invalid(h_); }) {
      return h_ != T{} && !Close::invalid(h_);
    } else {
      return h_ != T{};
    }
  }

 private:
  T h_{};
};

struct CloseKernelHandle {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
  // Some calls fail with this instead of a null handle.
  static bool invalid(HANDLE h) { return h == INVALID_HANDLE_VALUE; }
};
// A kernel handle.
using Handle = Owned<HANDLE, CloseKernelHandle>;

struct CloseRegistryKey {
  void operator()(HKEY k) const { ::RegCloseKey(k); }
};
using RegistryKey = Owned<HKEY, CloseRegistryKey>;

struct ReleaseCom {
  template <class I>
  void operator()(I* p) const {
    p->Release();
  }
};
// One COM interface pointer.
template <class T>
using ComPtr = Owned<T*, ReleaseCom>;

}  // namespace harbolite::platform::win
