#pragma once
// An allocator that asks for exactly the size of what it holds.
#include <cstddef>
#include <new>

namespace harbolite::http {

// The readiness wait of an idle connection, allocated at its own size: asio's
// per-thread recycling would hand it whatever larger block another operation
// gave back, and the wait may be held for a minute.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, n * sizeof(T)); }
  friend bool operator==(const ExactAllocator&, const ExactAllocator&) { return true; }
};

}  // namespace harbolite::http
