// A small stand-in for std::expected, force-included only into the fuzz build: that build
// uses clang 14, whose language level hides libstdc++'s <expected>. It covers what the
// parser and util code use and nothing more.
#pragma once
#include <expected>
#if !defined(__cpp_lib_expected)
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

// Index 0 of the variant is the value and index 1 the error. Access goes by index, so T and E may
// be the same type, and reading the side not held throws std::bad_variant_access.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  expected() : v_(in_place_index<0>) {}
  // The exclusions leave copies, moves and unexpected<E> to the other constructors, even when T
  // could be built from those types.
  template <class U = T, enable_if_t<is_constructible_v<T, U&&> && !is_same_v<remove_cvref_t<U>, expected> &&
                                         !is_same_v<remove_cvref_t<U>, unexpected<E>>, int> = 0>
  expected(U&& u) : v_(in_place_index<0>, std::forward<U>(u)) {}
  // G may differ from E: an unexpected<const char*> can fill an expected<T, std::string>, since E
  // is constructed from the G.
  template <class G>
  expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  // Returns by value, so the held T is copied; the fallback is converted to T only when there is
  // an error.
  template <class U>
  T value_or(U&& d) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(d)); }

 private:
  variant<T, E> v_;
};

// With no value to store, an empty optional means success, so a default-constructed object is a
// success.
template <class E>
class expected<void, E> {
 public:
  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : e_(u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : e_(std::move(u).error()) {}
  bool has_value() const { return !e_; }
  explicit operator bool() const { return has_value(); }
  void operator*() const {}
  // Dereferences without a check, unlike the primary template: call error() only after has_value()
  // returned false.
  const E& error() const& { return *e_; }
  E& error() & { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  optional<E> e_;
};

}  // namespace std
#endif
