// base/: what every room leans on. Failures as values (expected.h), the cancellation of the call
// a thread serves (cancel.h), the memory a call holds (call_memory.h), time units, UTF-8, and, in
// the static executables only, the C library's name lookups answered through c-ares
// (static_lookup.cc). It uses the C and C++ libraries (and c-ares, for those lookups) and knows
// no other room: nothing here includes json/ or anything above it.
//
// lumo::expected — failures as values.
//
// g++ 12 ships std::expected; clang 14 (the compiler of our libFuzzer builds) cannot compile
// libstdc++'s <expected>, so the fuzz build gets a small stand-in with the same surface that
// the project uses: construction from a value, from lumo::unexpected or from an expected whose
// value and error convert, has_value(), operator bool, value(), error(), operator*,
// operator->, value_or(), and expected<void, E>.
//
//   lumo::expected<int, std::string> parse(std::string_view s);
//   if (auto v = parse("4"); !v) return lumo::unexpected(v.error());
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace lumo {
using std::expected;
using std::unexpected;
}  // namespace lumo
#else
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumo {

template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E e) : error_(std::move(e)) {}
  constexpr const E& error() const& { return error_; }
  constexpr E& error() & { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, expected>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  // From an expected of another error type that converts (std::expected's converting move).
  template <class U, class G>
    requires(!std::is_same_v<expected<U, G>, expected>) && std::is_constructible_v<T, U&&> &&
            std::is_constructible_v<E, G&&>
  constexpr expected(expected<U, G>&& o)
      : v_(o.has_value() ? std::variant<T, E>(std::in_place_index<0>, std::move(*o))
                         : std::variant<T, E>(std::in_place_index<1>, std::move(o).error())) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr T& value() & { check(); return std::get<0>(v_); }
  constexpr const T& value() const& { check(); return std::get<0>(v_); }
  constexpr T&& value() && { check(); return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  constexpr T value_or(U&& d) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(d)); }

 private:
  constexpr void check() const { if (!has_value()) std::abort(); }
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(u.error()), ok_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::move(u).error()), ok_(false) {}
  constexpr bool has_value() const { return ok_; }
  constexpr explicit operator bool() const { return ok_; }
  constexpr void value() const { if (!ok_) std::abort(); }
  constexpr void operator*() const {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_{};
  bool ok_ = true;
};

}  // namespace lumo
#endif
