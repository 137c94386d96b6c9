/*
 * Defines std::unexpected, std::unexpect and std::expected, with a void specialization, but only
 * when clang lacks the library's own expected. expected<T, E> keeps either the value at variant
 * index 0 or the error at index 1, and has_value tests that index. Accessors go through std::get,
 * so reading the side that is not held throws std::bad_variant_access. An unexpected<G> converts
 * into an expected holding G as E. The void form keeps an E beside a flag that is true unless it
 * was built from an unexpected.
 */
#pragma once
// clang 14 cannot use libstdc++ 12's <expected> (its concepts level is too
// old), so fuzz builds force-include this small stand-in with the subset of
// std::expected the parsers use. Normal builds never see it.
#if defined(__clang__) && !defined(__cpp_lib_expected)
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(const E& e) : e_(e) {}
  constexpr explicit unexpected(E&& e) : e_(std::move(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// This deduction guide lets unexpected(std::string("x")) deduce E as std::string.
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  // A default-constructed expected holds a value-initialized T.
  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // This excludes expected itself and unexpected<E>, so those reach the copy and error
  // constructors; a returned "abc" becomes the value of an expected<std::string, E>.
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> && std::is_constructible_v<T, U&&> &&
           !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>) constexpr expected(U&& u)
      : v_(std::in_place_index<0>, std::forward<U>(u)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error())) {}
  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  constexpr T value_or(U&& u) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(u));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  // This defaults to success; e_ is still default-constructed, so E must be default-constructible.
  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(u.error()), ok_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::move(u.error())), ok_(false) {}
  constexpr bool has_value() const { return ok_; }
  constexpr explicit operator bool() const { return ok_; }
  // Neither operator* nor value checks ok_.
  constexpr void operator*() const {}
  constexpr void value() const {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }

 private:
  E e_{};
  bool ok_ = true;
};

}  // namespace std
#endif
